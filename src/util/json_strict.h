// Strict JSON reading for every decoder: duplicate keys refused, trailing data refused,
// integer widths checked, objects-or-arrays forms. Errors are texts naming the field.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// Whether no array or object in `text` lies more than 128 levels deep, the limit parse_strict
// keeps. Meant for a peer's answer read with another parser: copying, comparing or serialising
// a value recurses once per level, so a deeper answer is refused before it is parsed. Only
// brackets outside strings count; the parse that follows judges everything else.
bool within_nesting_limit(std::string_view text);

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
  std::expected<std::optional<std::string>, std::string> optional_string(
      std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
  std::expected<std::int64_t, std::string> integer(std::string_view key, std::int64_t min,
                                                   std::int64_t max) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_integer(std::string_view key,
                                                                           std::int64_t min,
                                                                           std::int64_t max) const;
  std::expected<std::uint64_t, std::string> unsigned_integer(std::string_view key,
                                                             std::uint64_t max) const;
  std::expected<const Json*, std::string> object(std::string_view key,
                                                 std::string_view expected = "a map") const;
  std::expected<const Json*, std::string> array(std::string_view key,
                                                std::string_view expected = "a sequence") const;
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
std::expected<std::int64_t, std::string> integer_value(const Json& value, std::int64_t min,
                                                       std::int64_t max);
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
std::expected<std::string, std::string> read_string(const OrderedJson& value,
                                                    const DecodeContext& context);
std::expected<std::optional<std::string>, std::string> read_optional_string(
    const OrderedJson& value, const DecodeContext& context);
// "u8", "u16", "u32" or "u64" by `max`.
std::expected<std::uint64_t, std::string> read_unsigned(const OrderedJson& value, std::uint64_t max,
                                                        const DecodeContext& context);

// ---- record tables --------------------------------------------------------------------------
// A record is one table of rows {key, reader, writer} in the order of the record's array form;
// the same table reads the object form ({"key": value, ...}, other keys ignored) and the array
// form ([value, ...]), and writes both (write_record, write_record_array), so the key order of a
// written file is the order of its rows. The first error ends the decoding. Two sets of rules are
// in use, because the files they read were written against them and their error texts are relied
// on:
enum class RecordRules {
  // The workbench's files and requests. Object form: known keys read in their order of
  // appearance, then the first absent required row in declared order ("missing field `k`").
  // Array form: one value per row; it may end before a row with an array default ("invalid
  // length <pos>, expected struct <Name> with <n> elements" at the first other missing row); a
  // longer array is "trailing characters" for text and "invalid length <len>, expected fewer
  // elements in array" for a parsed value. A row's error is its reader's own text.
  Text,
  // The runtime control store's records. Rows read in declared order, so the first failing row
  // of the table is the error; a row's error is named "field `k`: <error>" (an absent required
  // row is "missing field `k`" alone). The array form has exactly one value per row, otherwise
  // "invalid length <len>, expected struct <Name> with <n> elements".
  Named,
};

// One row: its key, how its value is read (a null value is handed to the reader), whether an
// absent key is an error, whether a Text array form may end before it (the row then keeps its
// default), and how its value is written (needed only by tables that write).
template <class T>
struct RecordField {
  std::string_view key;
  std::expected<void, std::string> (*read)(T& record, const OrderedJson& value,
                                           const DecodeContext& context);
  bool required = true;
  bool array_default = false;
  OrderedJson (*write)(const T& record) = nullptr;
};

// Decodes `T` from an object or from the array of its field values, by `rules`.
// Anything else: "invalid type: <found>, expected struct <Name>".
template <class T>
std::expected<T, std::string> decode_record(const OrderedJson& value, std::string_view type_name,
                                            std::span<const RecordField<T>> fields,
                                            const DecodeContext& context, T record = T{},
                                            RecordRules rules = RecordRules::Text) {
  const std::string expected = "struct " + std::string(type_name);
  const bool named = rules == RecordRules::Named;
  const auto read = [&](const RecordField<T>& field,
                        const OrderedJson& v) -> std::expected<void, std::string> {
    auto r = field.read(record, v, context);
    if (!r && named) return std::unexpected("field `" + std::string(field.key) + "`: " + r.error());
    return r;
  };
  const auto missing = [&](const RecordField<T>& field) {
    return std::unexpected(context.error("missing field `" + std::string(field.key) + "`", value));
  };
  const auto wrong_length = [&](std::size_t length) {
    return std::unexpected(context.error(
        "invalid length " + std::to_string(length) + ", expected " + expected + " with " +
            std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"),
        value));
  };
  if (value.is_object() && named) {
    for (const auto& field : fields) {
      auto it = value.find(field.key);
      if (it == value.end()) {
        if (field.required) return missing(field);
        continue;
      }
      if (auto r = read(field, *it); !r) return std::unexpected(r.error());
    }
    return record;
  }
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != it.key()) continue;
        if (auto r = read(fields[i], it.value()); !r) return std::unexpected(r.error());
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].required) return missing(fields[i]);
    return record;
  }
  if (value.is_array()) {
    const std::size_t given = value.size();
    if (named && given != fields.size()) return wrong_length(given);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < given) {
        if (auto r = read(fields[i], value[i]); !r) return std::unexpected(r.error());
      } else if (!fields[i].array_default) {
        return wrong_length(i);
      }
    }
    if (given > fields.size()) {
      if (context.document != nullptr) {
        auto end = context.document->ends.find(&value[fields.size() - 1]);
        return std::unexpected(context.error_after(
            "trailing characters", end == context.document->ends.end() ? 0 : end->second));
      }
      return std::unexpected("invalid length " + std::to_string(given) +
                             ", expected fewer elements in array");
    }
    return record;
  }
  return std::unexpected(
      context.error("invalid type: " + describe_type(value) + ", expected " + expected, value));
}

namespace record_row {
template <class T>
OrderedJson written(const RecordField<T>& field, const T& record) {
  if (field.write == nullptr)
    throw std::logic_error("record row `" + std::string(field.key) + "` has no writer");
  return field.write(record);
}
}  // namespace record_row

// The object form, keys in row order. A row that is not required is left out when its value is
// null (none) or an empty list, the form every reader of the table takes back as the default.
template <class T>
OrderedJson write_record(const T& record, std::span<const RecordField<T>> fields) {
  OrderedJson out = OrderedJson::object();
  for (const auto& field : fields) {
    OrderedJson value = record_row::written(field, record);
    if (!field.required && (value.is_null() || (value.is_array() && value.empty()))) continue;
    out[std::string(field.key)] = std::move(value);
  }
  return out;
}

// The array form: one value per row, none as null.
template <class T>
OrderedJson write_record_array(const T& record, std::span<const RecordField<T>> fields) {
  OrderedJson out = OrderedJson::array();
  for (const auto& field : fields) out.push_back(record_row::written(field, record));
  return out;
}

// A parsed value (keys in ascending order, no positions) by the Named rules.
template <class T>
std::expected<T, std::string> read_record(const Json& value, std::string_view type_name,
                                          std::span<const RecordField<T>> fields) {
  return decode_record<T>(OrderedJson(value), type_name, fields, DecodeContext{}, T{},
                          RecordRules::Named);
}

// A list of records: "invalid type: <found>, expected a sequence" unless an array.
template <class T, class Decode>
std::expected<std::vector<T>, std::string> read_list(const OrderedJson& value,
                                                     const DecodeContext& context, Decode decode) {
  if (!value.is_array())
    return std::unexpected(
        context.error("invalid type: " + describe_type(value) + ", expected a sequence", value));
  std::vector<T> out;
  for (const auto& element : value) {
    auto item = decode(element, context);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Rows for the common member kinds, named by the member: text_field<&R::name>("name").
// The optional rows are not required, read null as none and write none as null.
namespace record_row {
template <class>
struct member;
template <class T, class M>
struct member<M T::*> {
  using record = T;
  using type = M;
};
template <auto P>
using record_of = typename member<decltype(P)>::record;
template <auto P>
using type_of = typename member<decltype(P)>::type;
template <class>
struct optional_of;
template <class N>
struct optional_of<std::optional<N>> {
  using type = N;
};

// The value of a row read into the member; for an optional member, null leaves it empty.
template <auto P, auto Read>
std::expected<void, std::string> read_member(record_of<P>& record, const OrderedJson& value,
                                             const DecodeContext& context) {
  if constexpr (requires { (record.*P).reset(); }) {
    if (value.is_null()) {
      (record.*P).reset();
      return {};
    }
  }
  auto read = Read(value, context);
  if (!read) return std::unexpected(read.error());
  record.*P = std::move(*read);
  return {};
}
// The member's own width: "u16", "u32", ...
template <class N>
std::expected<N, std::string> read_width(const OrderedJson& value, const DecodeContext& context) {
  auto n = read_unsigned(value, std::numeric_limits<N>::max(), context);
  if (!n) return std::unexpected(n.error());
  return static_cast<N>(*n);
}
std::expected<bool, std::string> read_flag(const OrderedJson& value, const DecodeContext& context);
// The member as a value; an empty optional as null.
template <auto P>
OrderedJson write_member(const record_of<P>& record) {
  const auto& member = record.*P;
  if constexpr (requires { member.has_value(); }) {
    return member ? OrderedJson(*member) : OrderedJson();
  } else {
    return OrderedJson(member);
  }
}
}  // namespace record_row

template <auto P>
RecordField<record_row::record_of<P>> text_field(std::string_view key) {
  return {key, record_row::read_member<P, read_string>, true, false, record_row::write_member<P>};
}
// Text that may be absent, the member then keeping its default (a text, not an optional).
template <auto P>
RecordField<record_row::record_of<P>> defaulted_text_field(std::string_view key,
                                                           bool array_default = false) {
  return {key, record_row::read_member<P, read_string>, false, array_default,
          record_row::write_member<P>};
}
template <auto P>
RecordField<record_row::record_of<P>> optional_text_field(std::string_view key,
                                                          bool array_default = false) {
  return {key, record_row::read_member<P, read_string>, false, array_default,
          record_row::write_member<P>};
}
template <auto P>
RecordField<record_row::record_of<P>> unsigned_field(std::string_view key) {
  return {key, record_row::read_member<P, record_row::read_width<record_row::type_of<P>>>, true,
          false, record_row::write_member<P>};
}
template <auto P>
RecordField<record_row::record_of<P>> optional_unsigned_field(std::string_view key,
                                                              bool array_default = false) {
  using N = typename record_row::optional_of<record_row::type_of<P>>::type;
  return {key, record_row::read_member<P, record_row::read_width<N>>, false, array_default,
          record_row::write_member<P>};
}
template <auto P>
RecordField<record_row::record_of<P>> optional_flag_field(std::string_view key,
                                                          bool array_default = false) {
  return {key, record_row::read_member<P, record_row::read_flag>, false, array_default,
          record_row::write_member<P>};
}

}  // namespace util
