/*
 * Parses JSON text into a tree and reads typed fields from it, reporting failures as error text. A
 * decoder first calls parse, then fields to get one pointer per declared name, then a reader such
 * as text or u32 for each pointer. Repeated keys are noted during parsing by a marker entry inside
 * the object, and the later steps decide whether that matters: fields refuses the object, text_map
 * skips the marker.
 */
#include "server/zorvek_server/records.h"
#include "util/error.h"
#include "util/json_strict.h"

#include <limits>
#include <set>

namespace server::zorvek_server::records {

namespace {

// Input strings are valid UTF-8, so this key can only come from the parser itself.
const std::string kRepeatedMark = "\xff";

// Passes parser events on to the library's tree builder and adds the marker on the way. It has to
// happen here, because the finished tree keeps one value per key and no longer shows the
// repetition.
class MarkingSax {
 public:
  explicit MarkingSax(Json& root) : dom_(root, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(std::string& s) { return dom_.string(s); }
  bool binary(Json::binary_t& b) { return dom_.binary(b); }
  // Each open object or array has its own frame, so the same key in a nested object is not a
  // repetition.
  bool start_object(std::size_t n) {
    frames_.push_back(Frame{true, false, {}});
    return dom_.start_object(n);
  }
  // The marker goes in as a complete null entry before the repeated key, so that the key's value
  // still follows its own key. {"a":1,"a":2} is built as if it were {"a":1,"\xff":null,"a":2},
  // leaving "a" at 2. The marked flag limits this to one marker per object.
  bool key(std::string& k) {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(k).second && !frame.marked) {
      frame.marked = true;
      std::string mark = kRepeatedMark;
      if (!dom_.key(mark) || !dom_.null()) return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    frames_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    // Arrays have no keys, but need a frame so that the pop in end_array matches.
    frames_.push_back(Frame{false, false, {}});
    return dom_.start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool object;
    bool marked;
    std::set<std::string> keys;
  };
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<Frame> frames_;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse(std::string_view text) {
  if (!util::within_nesting_limit(text)) return std::unexpected(std::string("nested too deeply"));
  Json root;
  MarkingSax sax(root);
  // The last argument makes the parser refuse text after the value, such as a second object.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true);
  if (!ok) return std::unexpected(sax.error().empty() ? "invalid JSON" : sax.error());
  return root;
}

bool has_repeated_key(const Json& object) {
  return object.is_object() && object.contains(kRepeatedMark);
}

// The returned pointers lead into value, which must outlive them and stay unchanged. In object
// form a missing name gives a null pointer and unknown names are ignored; in array form the count
// must match exactly, so an optional field has to be written as null.
std::expected<std::vector<Field>, std::string> fields(const Json& value,
                                                      std::initializer_list<std::string_view> names,
                                                      std::string_view what) {
  std::vector<Field> fields;
  if (value.is_object()) {
    if (has_repeated_key(value)) return std::unexpected(std::string(what) + ": repeated key");
    for (auto name : names) {
      auto it = value.find(std::string(name));
      fields.push_back(it == value.end() ? nullptr : &*it);
    }
    return fields;
  }
  if (value.is_array()) {
    if (value.size() != names.size())
      return std::unexpected(std::string(what) + ": wrong number of elements");
    for (const auto& element : value) fields.push_back(&element);
    return fields;
  }
  return std::unexpected(std::string(what) + ": not an object or array");
}

std::expected<std::string, std::string> text(Field f, std::string_view name) {
  if (!f) return std::unexpected("missing field `" + std::string(name) + "`");
  if (!f->is_string()) return std::unexpected("`" + std::string(name) + "` must be a string");
  return f->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(Field f,
                                                                     std::string_view name) {
  if (!f || f->is_null()) return std::optional<std::string>{};
  auto value = TRY(text(f, name));
  return std::optional<std::string>(std::move(value));
}

std::expected<std::uint32_t, std::string> u32(Field f, std::string_view name) {
  if (!f) return std::unexpected("missing field `" + std::string(name) + "`");
  auto bad = [&] {
    return std::unexpected("`" + std::string(name) + "` must be an unsigned 32-bit integer");
  };
  // The parser stores non-negative integers as unsigned and negative ones as signed. 4294967295
  // passes, 4294967296 and -1 are out of range, and 1.0 is a float and is refused.
  if (f->is_number_unsigned()) {
    auto v = f->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return bad();
    return static_cast<std::uint32_t>(v);
  }
  if (f->is_number_integer()) {
    auto v = f->get<std::int64_t>();
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return bad();
    return static_cast<std::uint32_t>(v);
  }
  return bad();
}

std::expected<std::unordered_map<std::string, std::string>, std::string> text_map(
    Field f, std::string_view name) {
  if (!f) return std::unexpected("missing field `" + std::string(name) + "`");
  if (!f->is_object()) return std::unexpected("`" + std::string(name) + "` must be an object");
  std::unordered_map<std::string, std::string> map;
  for (auto it = f->begin(); it != f->end(); ++it) {
    // The marker's value is null and would fail the string check below. Skipping it lets a map
    // with a repeated key through with the last value.
    if (it.key() == kRepeatedMark) continue;
    if (!it->is_string())
      return std::unexpected("`" + std::string(name) + "` values must be strings");
    map[it.key()] = it->get<std::string>();
  }
  return map;
}

}  // namespace server::zorvek_server::records
