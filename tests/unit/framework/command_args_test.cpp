/*
 * Pins the exact wording of argument errors. The same values are read once from a JSON tree and
 * once from a body parsed out of text, and both must give the same answer. The tests cover typed
 * reads, lookups by key, payloads that are not an object, and channel references.
 */
#include <gtest/gtest.h>

#include "framework/components/command_table.h"

namespace fw = framework;
namespace fc = framework::components;
using fw::Json;

namespace {
// "cmd" is the command name that appears in the expected messages.
fc::Args args_of(fw::Payload payload) {
  fw::Invoke call;
  call.payload = std::move(payload);
  return fc::Args(call, "cmd");
}
template <class T>
std::string error_of(const std::expected<T, std::string>& read) {
  // Success becomes the word "accepted", so one table can hold both good and failing reads.
  return read ? "accepted" : read.error();
}
}  // namespace

// A page's call of the same arguments: its body as the shell parses it.
fw::Payload page_body(const Json& tree) {
  // The value goes through text and back. The result is dereferenced even if the expectation
  // fails, so the tree must dump to valid JSON.
  auto body = fw::JsonBody::parse(tree.dump());
  EXPECT_TRUE(body);
  return *body;
}

// The components read their arguments with the shell's reader: one wording for every command,
// from a tree or a page's body.
TEST(CommandArgs, ComponentErrorsUseTheReadersWording) {
  const Json sent{{"s", "text"}, {"i", 5}, {"f", 1.5}, {"big", 101}, {"n", nullptr}};
  for (const auto& payload : {fw::Payload(sent), page_body(sent)}) {
    const auto args = args_of(payload);
    // An explicit null counts as missing for a required string but is accepted for an optional
    // one. A whole number outside the range is an invalid value, as with 101 against 1 to 100,
    // whereas 1.5 is an invalid type.
    const std::pair<std::string, std::string> cases[] = {
        {error_of(args.string("i")),
         "invalid args `i` for command `cmd`: invalid type: integer `5`, expected a string"},
        {error_of(args.string("n")),
         "invalid args `n` for command `cmd`: command cmd missing required key n"},
        {error_of(args.optional_boolean("s")),
         "invalid args `s` for command `cmd`: invalid type: string \"text\", expected a boolean"},
        {error_of(args.integer("big", 1, 100)),
         "invalid args `big` for command `cmd`: invalid value: integer `101`, expected an integer "
         "from 1 to 100"},
        {error_of(args.integer("f", 1, 100)),
         "invalid args `f` for command `cmd`: invalid type: floating point `1.5`, expected an "
         "integer from 1 to 100"},
        {error_of(args.integer("i", 0, 65535)), "accepted"},
        {error_of(args.optional_number("s")),
         "invalid args `s` for command `cmd`: invalid type: string \"text\", expected a number"},
        {error_of(args.optional_string("n")), "accepted"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
    // A value a component reads as a tree is built from the body where it is asked for.
    ASSERT_NE(args.find("f"), nullptr);
    EXPECT_EQ(*args.find("f"), Json(1.5));
    // A null value and an absent key look the same to a caller of find.
    EXPECT_EQ(args.find("n"), nullptr);
    EXPECT_EQ(args.find("absent"), nullptr);
  }

  for (const auto& payload : {fw::Payload(Json::array({1})), page_body(Json::array({1}))})
    EXPECT_EQ(args_of(payload).shape_error(),
              "command `cmd` takes an object of arguments: invalid type: sequence, expected a map");
  EXPECT_EQ(args_of(page_body(Json("x"))).shape_error(),
            "command `cmd` takes an object of arguments: invalid type: string \"x\", expected a map");
  // A null body stands for a call without arguments and is no error.
  EXPECT_FALSE(args_of(page_body(Json(nullptr))).shape_error());
  EXPECT_EQ(args_of(fw::Bytes{1}).shape_error(), "command `cmd` takes JSON arguments, not bytes");
}

TEST(CommandArgs, ChannelReferencesNeedADecimalIdWithin64Bits) {
  // 18446744073709551615 is the largest 64-bit number and one more is refused. Signs and spaces
  // are refused as well. A text without the prefix is an invalid type, but a bad id after the
  // prefix is an invalid value.
  const std::pair<Json, std::string> cases[] = {
      {"__CHANNEL__:0", "0"},
      {"__CHANNEL__:18446744073709551615", "18446744073709551615"},
      {"__CHANNEL__:18446744073709551616",
       "invalid value: string \"__CHANNEL__:18446744073709551616\", expected a channel reference"},
      {"__CHANNEL__:", "invalid value: string \"__CHANNEL__:\", expected a channel reference"},
      {"__CHANNEL__:x", "invalid value: string \"__CHANNEL__:x\", expected a channel reference"},
      {"__CHANNEL__:+1", "invalid value: string \"__CHANNEL__:+1\", expected a channel reference"},
      {"__CHANNEL__:1 ", "invalid value: string \"__CHANNEL__:1 \", expected a channel reference"},
      {"x", "invalid type: string \"x\", expected a channel reference"},
      {7, "invalid type: integer `7`, expected a channel reference"},
  };
  for (const auto& [value, want] : cases) {
    auto id = fc::arg::channel_value(value);
    // The id is turned back into text so that ids and errors share one expected column.
    EXPECT_EQ(id ? std::to_string(*id) : id.error(), want) << value.dump();
    auto body = fw::JsonBody::parse(value.dump());
    ASSERT_TRUE(body);
    auto from_body = fc::arg::channel_value(body->root());
    EXPECT_EQ(from_body ? std::to_string(*from_body) : from_body.error(), want) << value.dump();
  }
}
