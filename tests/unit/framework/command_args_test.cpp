#include <gtest/gtest.h>

#include "framework/components/command_table.h"

namespace fw = framework;
namespace fc = framework::components;
using fw::Json;

namespace {
fc::Args args_of(fw::Payload payload) {
  fw::Invoke call;
  call.payload = std::move(payload);
  return fc::Args(call, "cmd");
}
template <class T>
std::string error_of(const std::expected<T, std::string>& read) {
  return read ? "accepted" : read.error();
}
}  // namespace

// The components read their arguments with the shell's reader: one wording for every command.
TEST(CommandArgs, ComponentErrorsUseTheReadersWording) {
  const auto args = args_of(Json{{"s", "text"}, {"i", 5}, {"f", 1.5}, {"big", 101}, {"n", nullptr}});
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

  EXPECT_EQ(args_of(Json::array({1})).shape_error(),
            "command `cmd` takes an object of arguments: invalid type: sequence, expected a map");
  EXPECT_EQ(args_of(fw::Bytes{1}).shape_error(), "command `cmd` takes JSON arguments, not bytes");
}

TEST(CommandArgs, ChannelReferencesNeedADecimalIdWithin64Bits) {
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
    EXPECT_EQ(id ? std::to_string(*id) : id.error(), want) << value.dump();
  }
}
