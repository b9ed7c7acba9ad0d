/*
 * Parses JSON into nlohmann values under tighter rules than the library's own parser, then reads
 * typed fields from the result. parse_with pushes the text through sax_parse into StrictBuilder,
 * whose callbacks grow the tree and find their place in the text through a pointer that the input
 * iterator keeps updated. For located documents the builder also lists where values end, and
 * assign_ends pairs that list with the finished tree in the same order. ObjectReader and the read_
 * functions check type and range, and failures come back as texts.
 */
#include "util/json_strict.h"
#include "util/error.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

namespace util {
namespace {
// Deeper documents are refused: several consumers walk values recursively.
constexpr std::size_t kMaxDepth = 128;

// Walks the text for nlohmann's input adapter and remembers how far the lexer has read, so
// errors raised from the SAX callbacks (duplicate keys, depth) can say where they stood.
struct TrackedIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p = nullptr;
  // Shared by the copies nlohmann makes of this iterator, so the builder sees progress that a
  // plain member of one copy would hide.
  const char** consumed = nullptr;
  reference operator*() const { return *p; }
  TrackedIter& operator++() {
    ++p;
    *consumed = p;
    return *this;
  }
  TrackedIter operator++(int) {
    TrackedIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackedIter& o) const { return p == o.p; }
};

std::string position_suffix(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

char last_significant_before(std::string_view text, std::size_t end) {
  while (end > 0) {
    const char c = text[--end];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return 0;
}

// nlohmann's syntax messages, reworded in the reader vocabulary our decoders report
// ("EOF while parsing a value", "trailing characters", ...).
std::string syntax_message(std::string_view text, std::size_t position, const std::string& what,
                           int id) {
  // The id nlohmann uses for a number outside the range of a double, such as 1e999.
  if (id == 406) return "number out of range";
  // The lexer counts its read of the end as one more position, so a position past the text means
  // the input ran out.
  const bool at_eof =
      position > text.size() || what.find("unexpected end of input") != std::string::npos;
  const std::size_t here = std::min(position, text.size());

  // Splits "syntax error while parsing object key - unexpected ..." into context "object key" and
  // detail "unexpected ..."; 13 and 14 are the lengths of the two fixed phrases with their
  // trailing space.
  std::string context, detail;
  const auto se = what.find("syntax error ");
  if (se != std::string::npos) {
    std::string_view rest = std::string_view(what).substr(se + 13);
    if (rest.starts_with("while parsing ")) {
      rest.remove_prefix(14);
      const auto dash = rest.find(" - ");
      context = std::string(rest.substr(0, dash));
      rest = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 3);
    } else if (rest.starts_with("- ")) {
      rest.remove_prefix(2);
    }
    detail = std::string(rest);
  }
  if (detail.ends_with("; expected end of input")) return "trailing characters";

  // String errors go before the end-of-input tests, since an unclosed string also runs to the end
  // but needs its own message.
  if (detail.starts_with("invalid string: ")) {
    if (at_eof || detail.find("missing closing quote") != std::string::npos)
      return "EOF while parsing a string";
    if (detail.find("control character") != std::string::npos)
      return "control character (\\u0000-\\u001F) found while parsing a string";
    if (detail.find("surrogate") != std::string::npos || detail.find("UTF-8") != std::string::npos)
      return "invalid unicode code point";
    return "invalid escape";
  }
  if (at_eof) {
    // The last character decides before the context does: "[1," and {"a": wait for a value, while
    // "[1" is an unfinished list and {"a" an unfinished object.
    const char before = last_significant_before(text, text.size());
    if (before == ',' || before == ':') return "EOF while parsing a value";
    if (before == '[' || context == "array") return "EOF while parsing a list";
    if (before == '{' || context == "object" || context == "object key" ||
        context == "object separator")
      return "EOF while parsing an object";
    return "EOF while parsing a value";
  }
  // `here` is one past the byte that failed, so text[here - 1] is that byte. In "[1,]" it is the
  // bracket, and the comma before it makes this a trailing comma.
  const bool closing = here > 0 && (text[here - 1] == ']' || text[here - 1] == '}');
  const bool after_comma = closing && last_significant_before(text, here - 1) == ',';
  if (context == "object key") return after_comma ? "trailing comma" : "key must be a string";
  if (context == "object separator") return "expected `:`";
  if (context == "object") return "expected `,` or `}`";
  if (context == "array") return "expected `,` or `]`";
  if (after_comma) return "trailing comma";
  if (detail.starts_with("invalid number")) return "invalid number";
  if (detail.starts_with("invalid literal") && here > 0) {
    // A word that begins like true/false/null is a misspelt literal; anything else is no value.
    std::size_t start = here - 1;
    while (start > 0 && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
    // The lexer stops at the first wrong letter: for "nulx" that is the x, and the walk back
    // reaches the n.
    const char first = text[start];
    if (first == 't' || first == 'f' || first == 'n') return "expected ident";
  }
  return "expected value";
}

// A complete but misplaced token is reported where it begins; nlohmann stands at its end.
std::size_t token_start(std::string_view text, std::size_t position, const std::string& what) {
  if (position > text.size() || what.find("- unexpected ") == std::string::npos) return position;
  std::size_t start = position;
  if (what.find("unexpected string literal") != std::string::npos) {
    // Back over the closing quote to the opening one that no backslash escapes.
    for (std::size_t i = position - 1; i-- > 0;) {
      if (text[i] != '"') continue;
      std::size_t slashes = 0;
      while (slashes < i && text[i - 1 - slashes] == '\\') ++slashes;
      // An even number of backslashes escape one another and leave the quote real. `start` is one
      // past the quote, because position_suffix reports the byte before its offset: in {"a" "b"}
      // position 8 becomes 6, the column of the second string's opening quote.
      if (slashes % 2 == 0) {
        start = i + 1;
        break;
      }
    }
  } else if (what.find("unexpected number literal") != std::string::npos) {
    while (start > 1 && std::strchr("0123456789+-.eE", text[start - 2]) != nullptr) --start;
  } else if (what.find("unexpected true literal") != std::string::npos ||
             what.find("unexpected null literal") != std::string::npos) {
    // Four letters: in "{true" position 5 becomes 2, the column of the t.
    start = position >= 3 ? position - 3 : position;
  } else if (what.find("unexpected false literal") != std::string::npos) {
    start = position >= 4 ? position - 4 : position;
  }
  return start;
}

// SAX receiver that builds the tree. Returning false from a callback ends the parse; that happens
// in open() for depth, in key() for duplicates and in parse_error(), and each of them fills error_
// first. `consumed` must be the variable the input iterators write to.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  StrictBuilder(std::string_view text, const char* const* consumed)
      : text_(text), consumed_(consumed) {}
  // Records, in creation order, the offset just past every value (located parsing).
  void track_ends(std::vector<std::size_t>* ends) { ends_ = ends; }

  bool null() { return put_scalar(J(nullptr)); }
  bool boolean(bool v) { return put_scalar(J(v)); }
  // Only "-0" reaches here as a signed zero (non-negative numbers arrive unsigned); like
  // other readers we take it as floating point, so it is no integer.
  bool number_integer(number_integer_t v) {
    return v == 0 ? put_number(J(-0.0)) : put_number(J(v));
  }
  bool number_unsigned(number_unsigned_t v) { return put_number(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put_number(J(v)); }
  bool string(string_t& v) { return put_scalar(J(std::move(v))); }
  bool binary(binary_t& v) { return put_scalar(J::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    // Looked up before operator[], which would return the existing entry and let a second value
    // replace the first: {"a":1,"a":2} fails at the second key. A new entry stays null until put()
    // fills it through slot_.
    J& object = *stack_.back();
    if (object.contains(k)) return fail("duplicate field `" + k + "`");
    slot_ = &object[k];
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    const std::string what = ex.what();
    error_ = syntax_message(text_, position, what, ex.id) +
             position_suffix(text_, token_start(text_, position, what));
    return false;
  }

  J take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  std::size_t consumed_offset() const {
    return static_cast<std::size_t>(*consumed_ - text_.data());
  }
  void note_end(std::size_t end) {
    if (ends_) ends_->push_back(end);
  }
  // The lexer has read one byte past a number unless the text ended with it.
  bool put_number(J&& v) {
    // In "[12," the lexer has taken the comma too, so 4 bytes are consumed and the last is no
    // digit: the end becomes 3. In a text of just "12" the last consumed byte is a digit and the
    // end stays 2.
    std::size_t end = consumed_offset();
    if (end > 0 && end <= text_.size() && std::strchr("0123456789", text_[end - 1]) == nullptr)
      --end;
    note_end(end);
    return put(std::move(v));
  }
  bool put_scalar(J&& v) {
    note_end(consumed_offset());
    return put(std::move(v));
  }
  // Places a value at the root, at the end of the open array, or in the entry key() prepared, and
  // returns its address so that open() can stack it.
  J* put(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool open(J&& container) {
    // Nesting of 128 is accepted; the 129th open container is refused before it is added.
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    // The container takes its place in the list before its children and gets its end in close().
    // "[1]" first stores 0, then 2 for the number, and close() turns the 0 into 3, leaving 3, 2.
    if (ends_) {
      open_.push_back(ends_->size());
      ends_->push_back(0);
    }
    stack_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (ends_) {
      (*ends_)[open_.back()] = consumed_offset();
      open_.pop_back();
    }
    return true;
  }
  bool fail(std::string message) {
    error_ = std::move(message) +
             position_suffix(text_, static_cast<std::size_t>(*consumed_ - text_.data()));
    return false;
  }

  std::string_view text_;
  const char* const* consumed_;
  J root_;
  // Open containers, outermost first. The addresses hold because a parent gets a new element only
  // after its previous child was popped, so growth moves finished siblings and nothing that is on
  // the stack.
  std::vector<J*> stack_;
  // Set by key() and used by the next put() in that object; nested keys may overwrite it
  // afterwards.
  J* slot_ = nullptr;
  std::string error_;
  std::vector<std::size_t>* ends_ = nullptr;
  std::vector<std::size_t> open_;
};

template <class J>
std::expected<J, std::string> parse_with(std::string_view text,
                                         std::vector<std::size_t>* ends = nullptr) {
  // nlohmann skips a byte-order mark; JSON text must not start with one.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("expected value at line 1 column 1"));
  const char* consumed = text.data();
  StrictBuilder<J> builder(text, &consumed);
  builder.track_ends(ends);
  TrackedIter first{text.data(), &consumed}, last{text.data() + text.size(), &consumed};
  bool ok = false;
  try {
    // The true asks for the whole text to be used, so anything but white space after the value is
    // an error; the false keeps comments from being accepted.
    ok = J::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok)
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string float_text(double v) {
  // Handled first, because the check for a point further down would turn "inf" into "inf.0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // Marks the value as floating point: 3.0 is printed as "3" and becomes "3.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string integer_expectation(std::int64_t min, std::int64_t max) {
  using L8 = std::numeric_limits<std::int8_t>;
  using L16 = std::numeric_limits<std::int16_t>;
  using L32 = std::numeric_limits<std::int32_t>;
  using L64 = std::numeric_limits<std::int64_t>;
  // A range that equals an integer type is named by it, so 0 to 255 reads "u8", while 1 to 10
  // reads "an integer from 1 to 10".
  if (min == 0 && max == std::numeric_limits<std::uint8_t>::max()) return "u8";
  if (min == 0 && max == std::numeric_limits<std::uint16_t>::max()) return "u16";
  if (min == 0 && max == std::numeric_limits<std::uint32_t>::max()) return "u32";
  if (min == L8::min() && max == L8::max()) return "i8";
  if (min == L16::min() && max == L16::max()) return "i16";
  if (min == L32::min() && max == L32::max()) return "i32";
  if (min == L64::min() && max == L64::max()) return "i64";
  return "an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

std::string unsigned_expectation(std::uint64_t max) {
  if (max == std::numeric_limits<std::uint64_t>::max()) return "u64";
  // Beyond the signed maximum the cast would go negative, so those limits are worded here.
  if (max <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return integer_expectation(0, static_cast<std::int64_t>(max));
  return "an integer from 0 to " + std::to_string(max);
}

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
}  // namespace

// A single pass without recursion that counts open brackets outside strings and does not check the
// JSON otherwise. "[[" inside a string counts nothing, a closing bracket at depth 0 is ignored,
// and depth 128 passes while 129 fails.
bool within_nesting_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::expected<Json, std::string> parse_strict(std::string_view text) {
  return parse_with<Json>(text);
}
std::expected<OrderedJson, std::string> parse_strict_ordered(std::string_view text) {
  return parse_with<OrderedJson>(text);
}

std::string type_error(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_type(found) + ", expected " + std::string(expected);
}

// Words the found value for messages: numbers, strings and booleans show their content, as in
// integer `5`, while containers show just their kind.
std::string describe_type(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::binary:
      return "byte array";
  }
  return "unknown";
}

ObjectReader::ObjectReader(const Json& object, std::string context)
    : object_(object), context_(std::move(context)) {}

bool ObjectReader::is_object() const { return object_.is_object(); }

std::expected<void, std::string> ObjectReader::require_object() const {
  // A non-empty context replaces "a map" as the expected part of the message.
  if (object_.is_object()) return {};
  return std::unexpected(
      type_error(object_, context_.empty() ? std::string_view("a map") : context_));
}

bool ObjectReader::has(std::string_view key) const { return find(key) != nullptr; }

// Answers null both for a missing key and for a value that is not an object, so required readers
// then say "missing field". Call require_object() first to get the type error instead. The pointer
// leads into the object being read.
const Json* ObjectReader::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> ObjectReader::string(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(type_error(*v, "a string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> ObjectReader::optional_string(
    std::string_view key) const {
  const Json* v = find(key);
  // Missing and null both mean no value; a wrong type is still an error.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(type_error(*v, "a string"));
  return v->get<std::string>();
}

std::expected<bool, std::string> ObjectReader::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(type_error(*v, "a boolean"));
  return v->get<bool>();
}

std::expected<std::optional<bool>, std::string> ObjectReader::optional_boolean(
    std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return std::unexpected(type_error(*v, "a boolean"));
  return v->get<bool>();
}

std::expected<std::int64_t, std::string> integer_value(const Json& v, std::int64_t min,
                                                       std::int64_t max) {
  const std::string expected = integer_expectation(min, max);
  // Tested first because is_number_integer() is also true for unsigned values, and the parser
  // delivers non-negative numbers as unsigned.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // max < 0 is tested before the cast, which would turn a negative maximum into a huge one, and
    // u is known to fit before it is cast to signed. With 0 to 255, 300 gives "invalid value:
    // integer `300`, expected u8".
    if (max < 0 || u > static_cast<std::uint64_t>(max) || static_cast<std::int64_t>(u) < min)
      return std::unexpected("invalid value: " + describe_type(v) + ", expected " + expected);
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < min || i > max)
      return std::unexpected("invalid value: " + describe_type(v) + ", expected " + expected);
    return i;
  }
  return std::unexpected(type_error(v, expected));
}

std::expected<std::uint64_t, std::string> unsigned_value(const Json& v, std::uint64_t max) {
  const std::string expected = unsigned_expectation(max);
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto u = v.get<std::uint64_t>();
    if (u > max)
      return std::unexpected("invalid value: " + describe_type(v) + ", expected " + expected);
    return u;
  }
  // A negative integer has the right type but a wrong value; 5.0 falls through to the type error.
  if (v.is_number_integer())
    return std::unexpected("invalid value: " + describe_type(v) + ", expected " + expected);
  return std::unexpected(type_error(v, expected));
}

std::expected<std::int64_t, std::string> ObjectReader::integer(std::string_view key,
                                                               std::int64_t min,
                                                               std::int64_t max) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  return integer_value(*v, min, max);
}

std::expected<std::optional<std::int64_t>, std::string> ObjectReader::optional_integer(
    std::string_view key, std::int64_t min, std::int64_t max) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>();
  auto r = integer_value(*v, min, max);
  if (!r) return std::unexpected(r.error());
  return *r;
}

std::expected<std::uint64_t, std::string> ObjectReader::unsigned_integer(std::string_view key,
                                                                         std::uint64_t max) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  return unsigned_value(*v, max);
}

std::expected<const Json*, std::string> ObjectReader::object(std::string_view key,
                                                             std::string_view expected) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_object()) return std::unexpected(type_error(*v, expected));
  return v;
}

std::expected<const Json*, std::string> ObjectReader::array(std::string_view key,
                                                            std::string_view expected) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(type_error(*v, expected));
  return v;
}

// Reports the first key that is not in `known`, in the object's own order; a value that is not an
// object has none.
std::optional<std::string> ObjectReader::unknown_field(
    std::initializer_list<std::string_view> known) const {
  if (!object_.is_object()) return std::nullopt;
  for (const auto& [k, _] : object_.items()) {
    bool found = false;
    for (std::string_view name : known) found = found || name == k;
    if (!found) return k;
  }
  return std::nullopt;
}
// ---- located documents and record fields -------------------------------------------------

namespace {
// Walks parents before children, the order in which the builder listed the ends, so `next` must
// advance once per node. For "[1]" with ends 3 and 2 the array gets 3 and the number 2. It relies
// on members being iterated in the order they were added.
void assign_ends(const OrderedJson& node, const std::vector<std::size_t>& ends, std::size_t& next,
                 std::unordered_map<const OrderedJson*, std::size_t>& out) {
  if (next < ends.size()) out.emplace(&node, ends[next]);
  ++next;
  if (node.is_object() || node.is_array())
    for (const auto& child : node) assign_ends(child, ends, next, out);
}
}  // namespace

std::string LocatedDocument::suffix_at(std::size_t offset) const {
  return position_suffix(text, offset);
}

std::expected<LocatedDocument, std::string> parse_strict_located(std::string_view text) {
  std::vector<std::size_t> ends;
  auto parsed = TRY(parse_with<OrderedJson>(text, &ends));
  LocatedDocument doc;
  // The tree moves to the heap before its node addresses become keys in doc.ends; moving the
  // document later leaves those addresses as they are.
  doc.root = std::make_unique<OrderedJson>(std::move(parsed));
  doc.text = text;
  std::size_t next = 0;
  assign_ends(*doc.root, ends, next, doc.ends);
  return doc;
}

std::string DecodeContext::error(std::string message, const OrderedJson& at) const {
  if (document == nullptr) return message;
  // Found by address, so `at` must be a node of this document; a copy is not found and reports the
  // end of the text.
  auto it = document->ends.find(&at);
  return message +
         document->suffix_at(it == document->ends.end() ? document->text.size() : it->second);
}

std::string DecodeContext::error_after(std::string message, std::size_t offset) const {
  if (document == nullptr) return message;
  const std::string_view text = document->text;
  while (offset < text.size() && std::strchr(" \t\r\n,", text[offset]) != nullptr) ++offset;
  // One past the next byte that is not white space or a comma, as position_suffix expects. In
  // {"a":1, "b":2} offset 6 skips to 8 and gives column 9, the quote that opens the second key.
  return message + document->suffix_at(std::min(offset + 1, text.size()));
}

std::string describe_type(const OrderedJson& value) {
  // Containers are answered first to avoid copying a whole subtree into Json just to name its
  // kind.
  if (value.is_object()) return "map";
  if (value.is_array()) return "sequence";
  return describe_type(Json(value));
}

std::expected<std::string, std::string> read_string(const OrderedJson& value,
                                                    const DecodeContext& context) {
  if (!value.is_string())
    return std::unexpected(
        context.error("invalid type: " + describe_type(value) + ", expected a string", value));
  return value.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read_optional_string(
    const OrderedJson& value, const DecodeContext& context) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = TRY(read_string(value, context));
  return std::optional<std::string>(std::move(text));
}

std::expected<std::uint64_t, std::string> read_unsigned(const OrderedJson& value, std::uint64_t max,
                                                        const DecodeContext& context) {
  if (value.is_object() || value.is_array()) {
    const std::string width =
        max == std::numeric_limits<std::uint64_t>::max() ? "u64" : unsigned_expectation(max);
    return std::unexpected(
        context.error("invalid type: " + describe_type(value) + ", expected " + width, value));
  }
  auto number = unsigned_value(Json(value), max);
  if (!number) return std::unexpected(context.error(number.error(), value));
  return *number;
}

namespace record_row {
std::expected<bool, std::string> read_flag(const OrderedJson& value, const DecodeContext& context) {
  // Takes true or false and nothing else: 0, 1 and null are type errors.
  if (!value.is_boolean())
    return std::unexpected(
        context.error("invalid type: " + describe_type(value) + ", expected a boolean", value));
  return value.get<bool>();
}
}  // namespace record_row

}  // namespace util
