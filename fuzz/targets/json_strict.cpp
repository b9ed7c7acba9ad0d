// The strict JSON reader: any bytes give a value or an error with its position; both forms
// agree; a value read back from its own serialisation is the same value.
#include "util/json_strict.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto value = util::parse_strict(input);
  auto ordered = util::parse_strict_ordered(input);
  FUZZ_CHECK_EQ(value.has_value(), ordered.has_value());
  if (!value) {
    FUZZ_CHECK_EQ(value.error(), ordered.error());
    FUZZ_CHECK(value.error().find(" at line ") != std::string::npos);
    return 0;
  }
  const std::string compact = value->dump();
  FUZZ_CHECK_EQ(compact, util::Json::parse(ordered->dump()).dump());
  auto again = util::parse_strict(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *value);
  FUZZ_CHECK_EQ(again->dump(), compact);
  // Ordered values keep their key order through their own text.
  auto ordered_again = util::parse_strict_ordered(ordered->dump(2));
  FUZZ_CHECK(ordered_again.has_value());
  FUZZ_CHECK_EQ(ordered_again->dump(), ordered->dump());
  // Every reader of a field accepts or refuses without throwing.
  if (value->is_object()) {
    util::ObjectReader reader(*value, "struct Fuzz");
    for (const auto& [key, field] : value->items()) {
      (void)util::describe_type(field);
      (void)reader.string(key);
      (void)reader.optional_string(key);
      (void)reader.boolean(key);
      (void)reader.integer(key, -5, 70000);
      (void)reader.optional_integer(key, INT64_MIN, INT64_MAX);
      (void)reader.unsigned_integer(key, UINT64_MAX);
      (void)reader.unsigned_integer(key, 255);
      (void)reader.object(key);
      (void)reader.array(key);
    }
    (void)reader.unknown_field({"a", "b"});
  }
  return 0;
}
