// A call's JSON body, parsed once (by simdjson): arguments are read from the parsed document
// without building a tree, a value becomes a nlohmann tree only where a command takes one, and
// JSON a command only passes on is written out again from the document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace framework {

struct ParsedBody;

// One value of a parsed body; cheap to copy, valid while its JsonBody lives. Reads see what
// nlohmann's parse of the same text would give: non-negative integers are unsigned, and of
// keys sent twice the last value counts, in the place of the first.
class BodyValue {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_boolean() const { return kind() == Kind::Boolean; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const {
    auto k = kind();
    return k == Kind::Integer || k == Kind::Unsigned || k == Kind::Float;
  }
  bool boolean() const;
  std::int64_t integer() const;
  std::uint64_t unsigned_integer() const;
  double number() const;  // any number kind, as a double
  std::string_view string() const;
  // An object's value under `key`.
  std::optional<BodyValue> find(std::string_view key) const;
  std::vector<BodyValue> elements() const;  // an array's

  nlohmann::ordered_json tree() const;
  nlohmann::json sorted_tree() const;
  // Scalars as they are, containers empty: enough to word the value in an error.
  nlohmann::ordered_json shallow() const;
  // Appends the text that nlohmann would write for tree().
  void write(std::string& out) const;

 private:
  friend struct BodyAccess;
  const void* doc_ = nullptr;
  std::size_t index_ = 0;
};

// Bytes a text may be followed by so that it is parsed where it lies rather than copied first
// (their values do not matter).
inline constexpr std::size_t kJsonBodyPadding = 64;

class JsonBody {
 public:
  JsonBody() = default;
  // The parsed text; nullopt where the fast parser declines it (see parse_json_body).
  // `padded`: kJsonBodyPadding readable bytes follow the text.
  static std::optional<JsonBody> parse(std::string_view text, bool padded = false);
  BodyValue root() const;
  std::size_t text_size() const;  // of the text it was parsed from

 private:
  std::shared_ptr<const ParsedBody> parsed_;
};

// A text argument that a command only reads: the parsed body's own string, kept alive with the
// body (a long text is not copied out of it), or a text of its own where the arguments came as
// a tree.
class ArgText {
 public:
  ArgText() = default;
  explicit ArgText(std::string text) : own_(std::move(text)) {}
  ArgText(JsonBody body, std::string_view text)
      : body_(std::move(body)), viewed_(text), is_view_(true) {}
  std::string_view view() const { return is_view_ ? viewed_ : std::string_view(own_); }

 private:
  std::string own_;
  JsonBody body_;
  std::string_view viewed_;
  bool is_view_ = false;
};

// A malloc'd buffer to read a call's body into: the one kept after the last large body, or
// none. Given back, with the size of the body it held, by keep_body_read_buffer, which frees
// it where it is not kept.
struct BodyReadBuffer {
  void* data = nullptr;
  std::size_t capacity = 0;
};
BodyReadBuffer take_body_read_buffer();
void keep_body_read_buffer(BodyReadBuffer buffer, std::size_t used);

// A call body as the call's payload: the parsed body; nlohmann's tree where simdjson declines a
// text that nlohmann takes (integers beyond 64 bits, deeper nesting than simdjson's limit, a
// leading byte order mark); nullopt when the text is not JSON.
std::optional<std::variant<nlohmann::ordered_json, JsonBody>> parse_json_body(
    std::string_view text, bool padded = false);

}  // namespace framework
