/*
 * Turns bytes into base64 text and back for two alphabets that share one encoder and one decoder.
 * The public functions only choose the alphabet or its table and the padding rule. Decoding checks
 * and removes the padding first, then unpacks six bits per symbol. Bad text gives an empty
 * optional, while empty text decodes to an empty vector.
 */
#include "util/base64.h"

#include <array>

namespace util {
namespace {
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

// Inverts an alphabet at compile time: the entry at a symbol's byte is its 6-bit value, so 'B'
// gives 1, and every other byte, '=' included, gives -1.
constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable table{};
  // Zero is the value of 'A', so a zeroed entry cannot stand for an unknown byte.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

std::string encode(const unsigned char* data, std::size_t size, const char* alphabet, bool pad) {
  std::string out;
  // Room for the padded length, so the tail appended at the end needs no new allocation: 4 bytes
  // reserve 8 characters, of which the resize creates 4.
  out.reserve((size + 2) / 3 * 4);
  // Whole groups are written in place: previews encode tens of megabytes.
  out.resize(size / 3 * 4);
  char* w = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t n =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    w[0] = alphabet[(n >> 18) & 63];
    w[1] = alphabet[(n >> 12) & 63];
    w[2] = alphabet[(n >> 6) & 63];
    w[3] = alphabet[n & 63];
    w += 4;
  }
  const std::size_t rest = size - i;
  // One byte spreads over two symbols, its last 2 bits followed by four zero bits: 'A' (65) gives
  // 16 and 16, so "QQ" and then "==".
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes symbols without padding; a final group of 2 or 3 symbols must leave its unused
// bits zero, so every byte string has exactly one accepted encoding.
std::optional<std::vector<std::uint8_t>> decode_symbols(std::string_view text,
                                                        const DecodeTable& table) {
  // A single leftover symbol holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bits already output shift off the top of acc; fewer than 8 are pending before each symbol,
    // so 32 bits suffice.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Two final symbols leave 4 bits and three leave 2. "QQ" ends with acc at 1040, whose low 4 bits
  // are zero, and gives 65; "QR" ends with 1041 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Splits off the padding: none, or exactly what completes the last group of four.
std::optional<std::string_view> strip_padding(std::string_view text, bool required) {
  std::size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad == 0) {
    if (required && text.size() % 4 != 0) return std::nullopt;
    return text;
  }
  if (text.size() % 4 != 0 || pad > 2) return std::nullopt;
  std::string_view body = text.substr(0, text.size() - pad);
  // "==" after three symbols (or "=" after two) is not the padding of that group.
  if ((body.size() % 4) + pad != 4) return std::nullopt;
  return body;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, const DecodeTable& table,
                                                bool padding_required) {
  auto body = strip_padding(text, padding_required);
  if (!body) return std::nullopt;
  return decode_symbols(*body, table);
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size(), kStandard, true);
}
std::string base64_encode(std::string_view bytes) {
  return encode(bytes_of(bytes), bytes.size(), kStandard, true);
}
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  return decode(text, kStandardTable, true);
}
std::string base64url_encode(std::span<const std::uint8_t> bytes, bool pad) {
  return encode(bytes.data(), bytes.size(), kUrlSafe, pad);
}
std::string base64url_encode(std::string_view bytes, bool pad) {
  return encode(bytes_of(bytes), bytes.size(), kUrlSafe, pad);
}
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafeTable, false);
}
}  // namespace util
