/*
 * Walks an ordered_json value recursively and appends its text to one caller-owned string, so
 * nested values need no intermediate strings. Strings and object keys go through
 * append_json_string, which checks the UTF-8 and then either bulk-copies the text or falls back to
 * the library's dump. Numbers are formatted in small stack buffers. Nothing clears the output
 * string, so a caller can build a larger text by appending several pieces in turn.
 */
#include "framework/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <simdjson.h>

namespace framework {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Eight bytes at once: is any of them a control character, a quotation mark or a backslash?
inline bool needs_escape(std::uint64_t w) {
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // Per byte, subtracting 0x20 sets the high bit when the byte is smaller: 0x1f gives 0xff, while
  // 'A' (0x41) gives 0x21. The `~w` drops bytes of 0x80 and above, so UTF-8 sequences pass. A
  // borrow can wrongly mark a higher byte, but only after a lower one truly matched, so the answer
  // for the whole word stays exact.
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
  return (control | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

inline bool is_special(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
}

void append_escape(std::string& out, char c) {
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto u = static_cast<unsigned char>(c);
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 15]};
      out.append(escaped, sizeof escaped);
    }
  }
}

void append_escaped(std::string& out, const char* p, std::size_t n) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + j, 8);
      // The word test only says that some byte matches; the byte loop below finds which one, and
      // also handles a tail shorter than eight bytes.
      if (needs_escape(w)) break;
      j += 8;
    }
    while (j < n && !is_special(p[j])) ++j;
    // For the four bytes ab"c, this copies ab, the quote is escaped, i becomes 3, and the next
    // round copies c and stops.
    out.append(p + i, j - i);
    if (j == n) break;
    append_escape(out, p[j]);
    i = j + 1;
  }
  out.push_back('"');
}

template <class T>
void append_integer(std::string& out, T value) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, bool valid_utf8) {
  if (!valid_utf8 && !simdjson::validate_utf8(text.data(), text.size())) {
    // Rare: nlohmann's own replacement of the invalid sequences.
    out += nlohmann::ordered_json(std::string(text))
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return;
  }
  append_escaped(out, text.data(), text.size());
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void append_json(std::string& out, const nlohmann::ordered_json& value) {
  using Json = nlohmann::ordered_json;
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_json(out, item);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_json_double(out, value.get<double>());
      return;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  // Binary and discarded values have no JSON form of their own, so the library decides their text.
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_text(const nlohmann::ordered_json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace framework
