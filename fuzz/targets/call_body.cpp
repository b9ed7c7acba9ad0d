// A call body: the parse takes exactly what nlohmann takes, and what is read from the parsed
// document (its tree, its written text, each argument's reading) is what nlohmann's tree gives.
#include "framework/components/command_table.h"
#include "framework/json_body.h"
#include "framework/json_text.h"
#include "fuzz_support.h"

namespace {
using Json = nlohmann::ordered_json;
std::string text_of(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const Json want = Json::parse(input.begin(), input.end(), nullptr, false);
  auto got = framework::parse_json_body(input);
  FUZZ_CHECK_EQ(got.has_value(), !want.is_discarded());
  if (!got) return 0;
  FUZZ_CHECK_EQ(framework::json_text(want), text_of(want));
  const auto* body = std::get_if<framework::JsonBody>(&*got);
  if (!body) {
    FUZZ_CHECK_EQ(text_of(std::get<Json>(*got)), text_of(want));
    return 0;
  }
  const framework::BodyValue root = body->root();
  std::string written;
  root.write(written);
  FUZZ_CHECK_EQ(written, text_of(want));
  FUZZ_CHECK_EQ(text_of(root.tree()), text_of(want));
  // Each argument reads as its tree does, the error texts included.
  if (want.is_object()) {
    namespace arg = framework::components::arg;
    auto same = [](const auto& a, const auto& b) {
      FUZZ_CHECK_EQ(a.has_value(), b.has_value());
      if (!a) FUZZ_CHECK_EQ(a.error(), b.error());
    };
    for (const auto& [key, value] : want.items()) {
      auto found = root.find(key);
      FUZZ_CHECK(found.has_value());
      same(arg::string_value(*found), arg::string_value(value));
      same(arg::boolean_value(*found), arg::boolean_value(value));
      same(arg::integer_value(*found, -5, 70000), arg::integer_value(value, -5, 70000));
      same(arg::unsigned_value(*found, 255), arg::unsigned_value(value, 255));
      same(arg::number_value(*found), arg::number_value(value));
      same(arg::strings_value(*found), arg::strings_value(value));
      same(arg::channel_value(*found), arg::channel_value(value));
    }
  }
  return 0;
}
