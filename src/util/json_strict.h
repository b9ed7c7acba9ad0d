// Strict JSON reading for every decoder: duplicate keys refused, trailing data refused,
// integer widths checked, objects-or-arrays forms. Errors are texts naming the field.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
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

// ---- record tables --------------------------------------------------------------------------
// A record decoder is one table of rows {name, reader} in the order of the record's array form;
// the same table reads the object form ({"name": value, ...}, other keys ignored) and the array
// form ([value, ...], exactly one element per row). The first error ends the decoding.

// An object as it is; an array of exactly `fields.size()` values as the object of those fields.
// Errors: "invalid type: <found>, expected struct <type_name>", "invalid length <n>, expected
// struct <type_name> with <k> elements".
std::expected<Json, std::string> record_object(const Json& value,
                                               const std::vector<std::string_view>& fields,
                                               std::string_view type_name);
// Names the member in a reader's error ("missing field `x`" names it already).
std::string field_error(std::string_view key, const std::string& error);

template <class T>
struct RecordField {
  std::string_view name;
  // Reads field `name` of the record into `out`; the reader's own error text.
  std::function<std::expected<void, std::string>(const ObjectReader&, std::string_view name, T& out)> read;
  // A nested record's error is always prefixed "field `name`: ", even a missing field of its own.
  bool nested = false;
};

template <class T>
std::expected<T, std::string> read_record(const Json& value, std::string_view type_name,
                                          const std::vector<RecordField<T>>& fields) {
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& field : fields) names.push_back(field.name);
  auto object = record_object(value, names, type_name);
  if (!object) return std::unexpected(object.error());
  ObjectReader reader(*object);
  T out{};
  for (const auto& field : fields) {
    if (auto read = field.read(reader, field.name, out); !read)
      return std::unexpected(field.nested ? "field `" + std::string(field.name) + "`: " + read.error()
                                          : field_error(field.name, read.error()));
  }
  return out;
}

// Rows for the common member kinds.
template <class T>
RecordField<T> text_field(std::string_view name, std::string T::*member) {
  return {name, [member](const ObjectReader& r, std::string_view key, T& out) -> std::expected<void, std::string> {
            auto v = r.string(key);
            if (!v) return std::unexpected(v.error());
            out.*member = std::move(*v);
            return {};
          }};
}
template <class T>
RecordField<T> optional_text_field(std::string_view name, std::optional<std::string> T::*member) {
  return {name, [member](const ObjectReader& r, std::string_view key, T& out) -> std::expected<void, std::string> {
            auto v = r.optional_string(key);
            if (!v) return std::unexpected(v.error());
            out.*member = std::move(*v);
            return {};
          }};
}
template <class T, class N>
RecordField<T> unsigned_field(std::string_view name, N T::*member) {
  return {name, [member](const ObjectReader& r, std::string_view key, T& out) -> std::expected<void, std::string> {
            auto v = r.unsigned_integer(key, std::numeric_limits<N>::max());
            if (!v) return std::unexpected(v.error());
            out.*member = static_cast<N>(*v);
            return {};
          }};
}
template <class T, class N>
RecordField<T> optional_unsigned_field(std::string_view name, std::optional<N> T::*member) {
  return {name, [member](const ObjectReader& r, std::string_view key, T& out) -> std::expected<void, std::string> {
            auto v = r.optional_integer(key, 0, static_cast<std::int64_t>(std::numeric_limits<N>::max()));
            if (!v) return std::unexpected(v.error());
            if (*v) out.*member = static_cast<N>(**v);
            return {};
          }};
}
template <class T>
RecordField<T> optional_flag_field(std::string_view name, std::optional<bool> T::*member) {
  return {name, [member](const ObjectReader& r, std::string_view key, T& out) -> std::expected<void, std::string> {
            auto v = r.optional_boolean(key);
            if (!v) return std::unexpected(v.error());
            out.*member = *v;
            return {};
          }};
}

}  // namespace util
