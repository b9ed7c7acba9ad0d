// Unicode properties that do not change with the user's locale: lower-casing and White_Space
// from ICU's root locale, and lossy UTF-8 for names that may hold any bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <string_view>

namespace util::unicode_text {
bool is_valid_utf8(std::string_view bytes);
// Each ill-formed sequence becomes U+FFFD.
std::string lossy(std::string_view bytes);
// Full Unicode lower-casing (root locale); the input must be valid UTF-8, ill-formed
// sequences come out as U+FFFD.
std::string lower(std::string_view utf8);
// Without Unicode White_Space at both ends.
std::string_view trim(std::string_view utf8);
// The code point at `pos` and its length in bytes; -1 (length of the ill-formed part) for
// bytes that start no valid sequence.
std::pair<std::int32_t, std::size_t> next_code_point(std::string_view utf8, std::size_t pos);
// Unicode Alphabetic, or a number (general categories Nd, Nl, No).
bool is_alphanumeric(std::int32_t code_point);
bool is_white_space(std::int32_t code_point);
}  // namespace util::unicode_text
