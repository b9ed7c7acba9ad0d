#include "framework/json_body.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <glib.h>
#include <simdjson.h>

#include "framework/json_text.h"

namespace framework {

struct ParsedBody {
  simdjson::dom::document doc;
  std::size_t text_size = 0;
};

using simdjson::dom::element;
using simdjson::dom::element_type;
using Json = nlohmann::ordered_json;

// A BodyValue is an element's two words (document, tape index), kept opaque so that callers do
// not include simdjson.
static_assert(sizeof(element) == sizeof(simdjson::internal::tape_ref));
static_assert(kJsonBodyPadding >= simdjson::SIMDJSON_PADDING);
static_assert(std::is_trivially_copyable_v<element> &&
              std::is_trivially_copyable_v<simdjson::internal::tape_ref>);

struct BodyAccess {
  static element of(const BodyValue& v) {
    return std::bit_cast<element>(simdjson::internal::tape_ref(
        static_cast<const simdjson::dom::document*>(v.doc_), v.index_));
  }
  static BodyValue from(element e) {
    auto ref = std::bit_cast<simdjson::internal::tape_ref>(e);
    BodyValue v;
    v.doc_ = ref.doc;
    v.index_ = ref.json_index;
    return v;
  }
};

namespace {

// nlohmann keeps the last value of a key sent twice, where the key first stood; the paths
// that copy an object field by field take the tree's way when keys repeat.
bool has_repeated_keys(simdjson::dom::object object) {
  const std::size_t n = object.size();
  if (n < 2) return false;
  if (n <= 16) {
    std::string_view seen[16];
    std::size_t count = 0;
    for (auto field : object) {
      for (std::size_t i = 0; i < count; ++i)
        if (seen[i] == field.key) return true;
      seen[count++] = field.key;
    }
    return false;
  }
  // Sorted, repeats are neighbours: cheaper than a hash set of as many keys.
  std::vector<std::string_view> keys;
  keys.reserve(n);
  for (auto field : object) keys.push_back(field.key);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

template <class J>
J tree_of(element e) {
  switch (e.type()) {
    case element_type::ARRAY: {
      J out = J::array();
      auto& items = out.template get_ref<typename J::array_t&>();
      simdjson::dom::array array = e.get_array().value_unsafe();
      items.reserve(array.size());
      for (element item : array) items.push_back(tree_of<J>(item));
      return out;
    }
    case element_type::OBJECT: {
      J out = J::object();
      simdjson::dom::object object = e.get_object().value_unsafe();
      if constexpr (std::is_same_v<J, Json>) {
        if (!has_repeated_keys(object)) {
          auto& fields = out.template get_ref<typename J::object_t&>();
          fields.reserve(object.size());
          for (auto field : object) fields.emplace_back(std::string(field.key), tree_of<J>(field.value));
          return out;
        }
      }
      for (auto field : object) out[std::string(field.key)] = tree_of<J>(field.value);
      return out;
    }
    case element_type::INT64: {
      const std::int64_t i = e.get_int64().value_unsafe();
      if (i >= 0) return J(static_cast<std::uint64_t>(i));
      return J(i);
    }
    case element_type::UINT64:
      return J(e.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return J(e.get_double().value_unsafe());
    case element_type::STRING:
      return J(std::string(e.get_string().value_unsafe()));
    case element_type::BOOL:
      return J(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      break;
  }
  return J(nullptr);
}

template <class T>
void append_integer(std::string& out, T value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// Writes the value at `e` walking the tape in order. An object whose keys repeat is written from
// its tree instead (nlohmann's last-value rule). A small object's keys are compared as they
// come, and what was written of it is taken back at a repeated one; a larger object's keys are
// checked at once.
void write_of(element e, std::string& out) {
  const auto root = std::bit_cast<simdjson::internal::tape_ref>(e);
  const simdjson::dom::document* doc = root.doc;
  const std::uint64_t* tape = doc->tape.get();
  const std::uint8_t* strings = doc->string_buf.get();
  struct Frame {
    bool object;
    bool first = true;
    bool key_next = true;        // objects: the next value is a key
    std::size_t start = 0;       // tape index of the opening word
    std::size_t out_mark = 0;    // out's size before the opening brace
    std::size_t keys_begin = 0;  // this object's keys in `keys`
    bool keys_checked = false;   // no key repeats: nothing to compare
  };
  std::vector<Frame> stack;
  std::vector<std::string_view> keys;
  std::size_t i = root.json_index;
  do {
    const std::uint64_t word = tape[i];
    const char type = static_cast<char>(word >> 56);
    const std::uint64_t payload = word & simdjson::internal::JSON_VALUE_MASK;
    if (type == '}' || type == ']') {
      if (stack.back().object) keys.resize(stack.back().keys_begin);
      stack.pop_back();
      out.push_back(type);
      ++i;
      continue;
    }
    bool is_key = false;
    if (!stack.empty()) {
      Frame& f = stack.back();
      if (!f.object || f.key_next) {
        if (!f.first) out.push_back(',');
        f.first = false;
      } else {
        out.push_back(':');
      }
      if (f.object) {
        is_key = f.key_next;
        f.key_next = !f.key_next;
      }
    }
    switch (type) {
      case '{':
      case '[': {
        Frame frame{type == '{', true, true, i, out.size(), keys.size()};
        constexpr std::uint64_t kSmall = 16;
        if (frame.object && ((payload >> 32) & simdjson::internal::JSON_COUNT_MASK) > kSmall) {
          const element object_at = std::bit_cast<element>(simdjson::internal::tape_ref(doc, i));
          if (has_repeated_keys(object_at.get_object().value_unsafe())) {
            append_json(out, tree_of<Json>(object_at));
            i = static_cast<std::uint32_t>(payload);
            break;
          }
          frame.keys_checked = true;
        }
        stack.push_back(frame);
        out.push_back(type);
        ++i;
        break;
      }
      case '"': {
        std::uint32_t length;
        std::memcpy(&length, strings + payload, sizeof length);
        const std::string_view text(reinterpret_cast<const char*>(strings + payload + 4), length);
        if (is_key && !stack.back().keys_checked) {
          Frame& f = stack.back();
          const bool repeated =
              std::find(keys.begin() + static_cast<std::ptrdiff_t>(f.keys_begin), keys.end(),
                        text) != keys.end();
          if (repeated) {
            const Frame object = f;
            stack.pop_back();
            keys.resize(object.keys_begin);
            out.resize(object.out_mark);
            append_json(out, tree_of<Json>(std::bit_cast<element>(
                                 simdjson::internal::tape_ref(doc, object.start))));
            i = static_cast<std::uint32_t>(tape[object.start]);
            break;
          }
          keys.push_back(text);
        }
        append_json_string(out, text, true);
        ++i;
        break;
      }
      case 'l':
        append_integer(out, static_cast<std::int64_t>(tape[i + 1]));
        i += 2;
        break;
      case 'u':
        append_integer(out, tape[i + 1]);
        i += 2;
        break;
      case 'd': {
        double d;
        std::memcpy(&d, &tape[i + 1], sizeof d);
        append_json_double(out, d);
        i += 2;
        break;
      }
      case 't':
        out += "true";
        ++i;
        break;
      case 'f':
        out += "false";
        ++i;
        break;
      default:
        out += "null";
        ++i;
        break;
    }
  } while (!stack.empty());
}

// Small bodies reuse one parser per thread; large ones take turns with the spare below.
constexpr std::size_t kReusedParserUpTo = 64 * 1024;

// The read buffer, parser and document of the last large body, kept a short while for the next
// one. The first touch of fresh pages costs the kernel more than simdjson's parse itself (about
// 15 ms for the 20 MiB of one long string here), and large calls come in runs: a preview
// registered again as it is edited, a store value saved again. All three are freed once no
// large body came for kKeptFor, on the main loop at low priority; a text above kKeptUpTo is
// never kept.
class LargeSpare {
 public:
  static constexpr std::size_t kKeptUpTo = 32 * 1024 * 1024;
  // A read buffer grows by doubling: the one a text of kKeptUpTo ends in.
  static constexpr std::size_t kBufferKeptUpTo = 2 * kKeptUpTo;
  static constexpr std::size_t kBufferKeptFrom = 1024 * 1024;
  static constexpr std::chrono::milliseconds kKeptFor{2000};

  static LargeSpare& get() {
    static auto* spare = new LargeSpare;  // used from any thread, up to the process's end
    return *spare;
  }

  // A document for a text of `size` bytes (its deleter keeps it here again), and the parser.
  std::pair<std::shared_ptr<ParsedBody>, std::unique_ptr<simdjson::dom::parser>> take(
      std::size_t size) {
    std::unique_ptr<ParsedBody> doc;
    std::unique_ptr<simdjson::dom::parser> parser;
    if (size <= kKeptUpTo) {
      std::lock_guard lock(mutex_);
      doc = std::move(doc_);
      parser = std::move(parser_);
      last_used_ = Clock::now();
    }
    if (!doc) doc = std::make_unique<ParsedBody>();
    if (!parser) parser = std::make_unique<simdjson::dom::parser>();
    if (size > kKeptUpTo) return {std::shared_ptr<ParsedBody>(std::move(doc)), std::move(parser)};
    return {std::shared_ptr<ParsedBody>(doc.release(),
                                        [](ParsedBody* p) {
                                          get().keep(std::unique_ptr<ParsedBody>(p), nullptr, {},
                                                     true);
                                        }),
            std::move(parser)};
  }

  void keep_parser(std::unique_ptr<simdjson::dom::parser> parser) {
    if (parser->capacity() <= kKeptUpTo) keep(nullptr, std::move(parser), {}, true);
  }

  BodyReadBuffer take_buffer() {
    std::lock_guard lock(mutex_);
    return std::exchange(buffer_, BodyReadBuffer{});
  }

  // A small body's own buffer is freed; a small body read into the kept one leaves it kept,
  // but only a large body counts as use.
  void keep_buffer(BodyReadBuffer buffer, std::size_t used) {
    if (buffer.capacity > kBufferKeptUpTo || buffer.capacity < kBufferKeptFrom) {
      std::free(buffer.data);
      return;
    }
    keep(nullptr, nullptr, buffer, used > kReusedParserUpTo);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Each given piece is kept where it is larger than the one here; what is not kept is freed
  // after the lock, by the caller's thread. `use`: the keeping counts as use.
  void keep(std::unique_ptr<ParsedBody> doc, std::unique_ptr<simdjson::dom::parser> parser,
            BodyReadBuffer buffer, bool use) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      if (doc && (!doc_ || doc->doc.capacity() > doc_->doc.capacity())) std::swap(doc, doc_);
      if (parser && (!parser_ || parser->capacity() > parser_->capacity()))
        std::swap(parser, parser_);
      if (buffer.capacity > buffer_.capacity) std::swap(buffer, buffer_);
      if (use) last_used_ = Clock::now();
      schedule = !release_pending_;
      release_pending_ = true;
    }
    std::free(buffer.data);
    if (schedule) schedule_release(kKeptFor);
  }

  static void schedule_release(std::chrono::milliseconds after) {
    g_timeout_add_full(G_PRIORITY_LOW, static_cast<guint>(after.count()), &LargeSpare::release,
                       nullptr, nullptr);
  }

  static gboolean release(gpointer) {
    auto& self = get();
    std::unique_ptr<ParsedBody> doc;
    std::unique_ptr<simdjson::dom::parser> parser;
    BodyReadBuffer buffer;
    {
      std::lock_guard lock(self.mutex_);
      const auto idle = Clock::now() - self.last_used_;
      if (idle < kKeptFor) {
        schedule_release(std::chrono::ceil<std::chrono::milliseconds>(kKeptFor - idle));
        return G_SOURCE_REMOVE;
      }
      doc = std::move(self.doc_);
      parser = std::move(self.parser_);
      buffer = std::exchange(self.buffer_, BodyReadBuffer{});
      self.release_pending_ = false;
    }
    std::free(buffer.data);
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::unique_ptr<ParsedBody> doc_;
  std::unique_ptr<simdjson::dom::parser> parser_;
  BodyReadBuffer buffer_;
  Clock::time_point last_used_;
  bool release_pending_ = false;
};

}  // namespace

BodyValue::Kind BodyValue::kind() const {
  if (!doc_) return Kind::Null;
  element e = BodyAccess::of(*this);
  switch (e.type()) {
    case element_type::ARRAY: return Kind::Array;
    case element_type::OBJECT: return Kind::Object;
    case element_type::INT64:
      return e.get_int64().value_unsafe() >= 0 ? Kind::Unsigned : Kind::Integer;
    case element_type::UINT64: return Kind::Unsigned;
    case element_type::DOUBLE: return Kind::Float;
    case element_type::STRING: return Kind::String;
    case element_type::BOOL: return Kind::Boolean;
    case element_type::NULL_VALUE: break;
  }
  return Kind::Null;
}

bool BodyValue::boolean() const { return BodyAccess::of(*this).get_bool().value_unsafe(); }

std::int64_t BodyValue::integer() const {
  element e = BodyAccess::of(*this);
  if (e.type() == element_type::UINT64)
    return static_cast<std::int64_t>(e.get_uint64().value_unsafe());
  return e.get_int64().value_unsafe();
}

std::uint64_t BodyValue::unsigned_integer() const {
  element e = BodyAccess::of(*this);
  if (e.type() == element_type::INT64)
    return static_cast<std::uint64_t>(e.get_int64().value_unsafe());
  return e.get_uint64().value_unsafe();
}

double BodyValue::number() const {
  element e = BodyAccess::of(*this);
  switch (e.type()) {
    case element_type::INT64: return static_cast<double>(e.get_int64().value_unsafe());
    case element_type::UINT64: return static_cast<double>(e.get_uint64().value_unsafe());
    default: return e.get_double().value_unsafe();
  }
}

std::string_view BodyValue::string() const {
  return BodyAccess::of(*this).get_string().value_unsafe();
}

std::optional<BodyValue> BodyValue::find(std::string_view key) const {
  if (!doc_) return std::nullopt;
  element e = BodyAccess::of(*this);
  if (e.type() != element_type::OBJECT) return std::nullopt;
  std::optional<BodyValue> found;
  simdjson::dom::object object = e.get_object().value_unsafe();
  for (auto field : object)
    if (field.key == key) found = BodyAccess::from(field.value);
  return found;
}

std::vector<BodyValue> BodyValue::elements() const {
  std::vector<BodyValue> out;
  if (!doc_) return out;
  element e = BodyAccess::of(*this);
  if (e.type() != element_type::ARRAY) return out;
  simdjson::dom::array array = e.get_array().value_unsafe();
  for (element item : array) out.push_back(BodyAccess::from(item));
  return out;
}

nlohmann::ordered_json BodyValue::tree() const {
  return doc_ ? tree_of<Json>(BodyAccess::of(*this)) : Json(nullptr);
}

nlohmann::json BodyValue::sorted_tree() const {
  return doc_ ? tree_of<nlohmann::json>(BodyAccess::of(*this)) : nlohmann::json(nullptr);
}

nlohmann::ordered_json BodyValue::shallow() const {
  switch (kind()) {
    case Kind::Array: return Json::array();
    case Kind::Object: return Json::object();
    default: return tree();
  }
}

void BodyValue::write(std::string& out) const {
  if (doc_)
    write_of(BodyAccess::of(*this), out);
  else
    out += "null";
}

std::optional<JsonBody> JsonBody::parse(std::string_view text, bool padded) {
  // Most calls without arguments send "{}": they share one document, parsed once (a document
  // is only read once parsed).
  static const std::shared_ptr<const ParsedBody> empty = [] {
    auto parsed = std::make_shared<ParsedBody>();
    parsed->text_size = 2;
    simdjson::dom::parser parser;
    const bool ok = !parser.parse_into_document(parsed->doc, "{}", 2, true).error();
    return ok ? parsed : nullptr;
  }();
  if (empty && text == "{}") {
    JsonBody body;
    body.parsed_ = empty;
    return body;
  }
  std::shared_ptr<ParsedBody> parsed;
  simdjson::error_code error;
  if (text.size() <= kReusedParserUpTo) {
    parsed = std::make_shared<ParsedBody>();
    thread_local simdjson::dom::parser parser;
    error = parser.parse_into_document(parsed->doc, text.data(), text.size(), !padded).error();
  } else {
    auto& spare = LargeSpare::get();
    auto [doc, parser] = spare.take(text.size());
    error = parser->parse_into_document(doc->doc, text.data(), text.size(), !padded).error();
    spare.keep_parser(std::move(parser));
    parsed = std::move(doc);
  }
  parsed->text_size = text.size();
  if (error) return std::nullopt;
  JsonBody body;
  body.parsed_ = std::move(parsed);
  return body;
}

BodyValue JsonBody::root() const {
  if (!parsed_) return BodyValue();
  return BodyAccess::from(parsed_->doc.root());
}

std::size_t JsonBody::text_size() const { return parsed_ ? parsed_->text_size : 0; }

BodyReadBuffer take_body_read_buffer() { return LargeSpare::get().take_buffer(); }

void keep_body_read_buffer(BodyReadBuffer buffer, std::size_t used) {
  LargeSpare::get().keep_buffer(buffer, used);
}

std::optional<std::variant<nlohmann::ordered_json, JsonBody>> parse_json_body(
    std::string_view text, bool padded) {
  if (auto body = JsonBody::parse(text, padded)) return std::move(*body);
  Json tree = Json::parse(text.begin(), text.end(), nullptr, false);
  if (tree.is_discarded()) return std::nullopt;
  return tree;
}

}  // namespace framework
