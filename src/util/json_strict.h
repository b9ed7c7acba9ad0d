// Strict JSON reading for every decoder: duplicate keys refused, trailing data refused,
// integer widths checked, objects-or-arrays forms. Errors are texts naming the field.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>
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
// ---- records: object and array forms, with the reader's position for text input ----------
// A document with the offset just past each of its values (a container's closing bracket), so
// that decoders of text can end a message with " at line L column C". The text must outlive it.
struct LocatedDocument {
  std::unique_ptr<OrderedJson> root;  // object keys in text order
  std::string_view text;
  std::unordered_map<const OrderedJson*, std::size_t> ends;
  // " at line L column C" for the byte offset, counted as parse_strict counts.
  std::string suffix_at(std::size_t offset) const;
};
// parse_strict's rules and messages, keeping the positions.
std::expected<LocatedDocument, std::string> parse_strict_located(std::string_view text);

// What a record decoder knows of its input: a located text document, or a parsed value (a call's
// arguments: keys in ascending order, no positions, a long array form is "invalid length").
struct DecodeContext {
  const LocatedDocument* document = nullptr;
  // `message`, plus the position just past `at` when the input is text.
  std::string error(std::string message, const OrderedJson& at) const;
  // `message`, plus the position of the first byte after `offset` that is not white space or
  // a comma (where a reader of text stands on an element it did not expect).
  std::string error_after(std::string message, std::size_t offset) const;
};

// describe_type for ordered values.
std::string describe_type(const OrderedJson& value);

// Field readers with the reader's wording; a null optional is none.
std::expected<std::string, std::string> read_string(const OrderedJson& value, const DecodeContext& context);
std::expected<std::optional<std::string>, std::string> read_optional_string(const OrderedJson& value,
                                                                            const DecodeContext& context);
// "u8", "u16", "u32" or "u64" by `max`.
std::expected<std::uint64_t, std::string> read_unsigned(const OrderedJson& value, std::uint64_t max,
                                                        const DecodeContext& context);

// One field of a record type: its key, how its value is read, whether an absent key is an error,
// and whether an array form may end before it (the field then keeps its default).
template <class T>
struct RecordField {
  std::string_view key;
  std::expected<void, std::string> (*read)(T& record, const OrderedJson& value, const DecodeContext& context);
  bool required = true;
  bool array_default = false;
};

// Decodes `T` from an object (known keys in their order of appearance, others skipped, then the
// first absent required field in declared order: "missing field `k`") or from the array of its
// field values in declared order ("invalid length <pos>, expected struct <Name> with <n> elements"
// at the first missing field without an array default; a longer array is "trailing characters"
// for text and "invalid length <len>, expected fewer elements in array" for a parsed value).
// Anything else: "invalid type: <found>, expected struct <Name>".
template <class T>
std::expected<T, std::string> decode_record(const OrderedJson& value, std::string_view type_name,
                                            std::span<const RecordField<T>> fields, const DecodeContext& context,
                                            T record = T{}) {
  const std::string expected = "struct " + std::string(type_name);
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != it.key()) continue;
        if (auto r = fields[i].read(record, it.value(), context); !r) return std::unexpected(r.error());
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].required)
        return std::unexpected(context.error("missing field `" + std::string(fields[i].key) + "`", value));
    return record;
  }
  if (value.is_array()) {
    const std::size_t given = value.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < given) {
        if (auto r = fields[i].read(record, value[i], context); !r) return std::unexpected(r.error());
      } else if (!fields[i].array_default) {
        return std::unexpected(context.error("invalid length " + std::to_string(i) + ", expected " + expected +
                                                 " with " + std::to_string(fields.size()) +
                                                 (fields.size() == 1 ? " element" : " elements"),
                                             value));
      }
    }
    if (given > fields.size()) {
      if (context.document != nullptr) {
        auto end = context.document->ends.find(&value[fields.size() - 1]);
        return std::unexpected(
            context.error_after("trailing characters", end == context.document->ends.end() ? 0 : end->second));
      }
      return std::unexpected("invalid length " + std::to_string(given) + ", expected fewer elements in array");
    }
    return record;
  }
  return std::unexpected(context.error("invalid type: " + describe_type(value) + ", expected " + expected, value));
}

// A list of records: "invalid type: <found>, expected a sequence" unless an array.
template <class T, class Decode>
std::expected<std::vector<T>, std::string> read_list(const OrderedJson& value, const DecodeContext& context,
                                                     Decode decode) {
  if (!value.is_array())
    return std::unexpected(context.error("invalid type: " + describe_type(value) + ", expected a sequence", value));
  std::vector<T> out;
  for (const auto& element : value) {
    auto item = decode(element, context);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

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
struct ReaderField {
  std::string_view name;
  // Reads field `name` of the record into `out`; the reader's own error text.
  std::function<std::expected<void, std::string>(const ObjectReader&, std::string_view name, T& out)> read;
  // A nested record's error is always prefixed "field `name`: ", even a missing field of its own.
  bool nested = false;
};

template <class T>
std::expected<T, std::string> read_record(const Json& value, std::string_view type_name,
                                          const std::vector<ReaderField<T>>& fields) {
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
ReaderField<T> text_field(std::string_view name, std::string T::*member) {
  return {name, [member](const ObjectReader& r, std::string_view key, T& out) -> std::expected<void, std::string> {
            auto v = r.string(key);
            if (!v) return std::unexpected(v.error());
            out.*member = std::move(*v);
            return {};
          }};
}
template <class T>
ReaderField<T> optional_text_field(std::string_view name, std::optional<std::string> T::*member) {
  return {name, [member](const ObjectReader& r, std::string_view key, T& out) -> std::expected<void, std::string> {
            auto v = r.optional_string(key);
            if (!v) return std::unexpected(v.error());
            out.*member = std::move(*v);
            return {};
          }};
}
template <class T, class N>
ReaderField<T> unsigned_field(std::string_view name, N T::*member) {
  return {name, [member](const ObjectReader& r, std::string_view key, T& out) -> std::expected<void, std::string> {
            auto v = r.unsigned_integer(key, std::numeric_limits<N>::max());
            if (!v) return std::unexpected(v.error());
            out.*member = static_cast<N>(*v);
            return {};
          }};
}
template <class T, class N>
ReaderField<T> optional_unsigned_field(std::string_view name, std::optional<N> T::*member) {
  return {name, [member](const ObjectReader& r, std::string_view key, T& out) -> std::expected<void, std::string> {
            auto v = r.optional_integer(key, 0, static_cast<std::int64_t>(std::numeric_limits<N>::max()));
            if (!v) return std::unexpected(v.error());
            if (*v) out.*member = static_cast<N>(**v);
            return {};
          }};
}
template <class T>
ReaderField<T> optional_flag_field(std::string_view name, std::optional<bool> T::*member) {
  return {name, [member](const ObjectReader& r, std::string_view key, T& out) -> std::expected<void, std::string> {
            auto v = r.optional_boolean(key);
            if (!v) return std::unexpected(v.error());
            out.*member = *v;
            return {};
          }};
}

}  // namespace util
