// Strict JSON reading for every decoder: duplicate keys refused, trailing data refused,
// integer widths checked, objects-or-arrays forms. Errors are texts naming the field.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

namespace util {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON document; "duplicate field `name`" for a repeated key in any object,
// "trailing characters" for anything but white space after the value, and syntax messages
// such as "EOF while parsing a value", "expected value", "key must be a string" or
// "trailing comma". Every error ends with " at line L column C" (column 0: before the first
// byte of the line). A byte-order mark and nesting deeper than 128 are refused; "-0" and
// integers beyond 64 bits are read as floating point.
std::expected<Json, std::string> parse_strict(std::string_view text);
std::expected<OrderedJson, std::string> parse_strict_ordered(std::string_view text);

// Field readers over a parsed object; errors "missing field `name`",
// "invalid type: <describe_type>, expected <what>" and, for integers out of range,
// "invalid value: integer `n`, expected <what>". <what> is "a string", "a boolean", the width
// for the standard integer ranges ("u8", "u16", "u32", "u64", "i8" .. "i64"), otherwise
// "an integer from <min> to <max>". A null value counts as absent for the optional readers.
class ObjectReader {
 public:
  // `context`: the expected text of the record ("struct Name"), used by require_object.
  explicit ObjectReader(const Json& object, std::string context = {});
  bool is_object() const;
  // "invalid type: <found>, expected <context>" ("a map" without context) unless an object.
  std::expected<void, std::string> require_object() const;
  bool has(std::string_view key) const;
  const Json* find(std::string_view key) const;
  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
  std::expected<std::int64_t, std::string> integer(std::string_view key, std::int64_t min, std::int64_t max) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_integer(std::string_view key, std::int64_t min, std::int64_t max) const;
  std::expected<std::uint64_t, std::string> unsigned_integer(std::string_view key, std::uint64_t max) const;
  std::expected<const Json*, std::string> object(std::string_view key, std::string_view expected = "a map") const;
  std::expected<const Json*, std::string> array(std::string_view key, std::string_view expected = "a sequence") const;
  // Keys present that are not in `known`: for decoders that refuse unknown fields.
  std::optional<std::string> unknown_field(std::initializer_list<std::string_view> known) const;
 private:
  const Json& object_;
  std::string context_;
};

// The value found, for "invalid type" texts: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"text\"", "map", "sequence".
std::string describe_type(const Json& value);
// "invalid type: <describe_type>, expected <expected>": the one wording of a type error.
std::string type_error(const Json& found, std::string_view expected);

// The integer rules of ObjectReader for a value on its own (array elements, array forms).
std::expected<std::int64_t, std::string> integer_value(const Json& value, std::int64_t min, std::int64_t max);
std::expected<std::uint64_t, std::string> unsigned_value(const Json& value, std::uint64_t max);
}  // namespace util
