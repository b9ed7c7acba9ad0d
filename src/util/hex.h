#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace util {
// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_encode_lower(std::span<const std::uint8_t> bytes);
std::string hex_encode_lower(std::string_view bytes);
}  // namespace util
