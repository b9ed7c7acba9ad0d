/*
 * Turns bytes into hex text: both public overloads view their input as unsigned bytes and append
 * to an empty string through one shared loop.
 */
#include "util/hex.h"

namespace util {
namespace {
constexpr char kDigits[] = "0123456789abcdef";

void append_hex(std::string& out, const unsigned char* data, std::size_t size) {
  out.reserve(out.size() + size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The byte 0xaf gives 'a', then 'f'.
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
}
}  // namespace

std::string hex_encode_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes.data(), bytes.size());
  return out;
}

std::string hex_encode_lower(std::string_view bytes) {
  std::string out;
  append_hex(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}
}  // namespace util
