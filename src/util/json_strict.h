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
// and the parser's text for syntax errors and trailing data.
std::expected<Json, std::string> parse_strict(std::string_view text);
std::expected<OrderedJson, std::string> parse_strict_ordered(std::string_view text);

// Field readers over a parsed object; errors "missing field `name`", "invalid type: ..., expected ...".
class ObjectReader {
 public:
  explicit ObjectReader(const Json& object, std::string context = {});
  bool is_object() const;
  bool has(std::string_view key) const;
  const Json* find(std::string_view key) const;
  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
  std::expected<std::int64_t, std::string> integer(std::string_view key, std::int64_t min, std::int64_t max) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_integer(std::string_view key, std::int64_t min, std::int64_t max) const;
  std::expected<std::uint64_t, std::string> unsigned_integer(std::string_view key, std::uint64_t max) const;
  std::expected<const Json*, std::string> object(std::string_view key) const;
  std::expected<const Json*, std::string> array(std::string_view key) const;
  // Keys present that are not in `known`: for decoders that refuse unknown fields.
  std::optional<std::string> unknown_field(std::initializer_list<std::string_view> known) const;
 private:
  const Json& object_;
  std::string context_;
};

// Describes the JSON type for error texts ("a string", "an integer", ...).
std::string describe_type(const Json& value);
}  // namespace util
