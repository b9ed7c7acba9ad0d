// Unicode properties that do not change with the user's locale, from ICU's root locale:
// lower-casing and letters-or-numbers. Validation, white space, trimming and lossy text are
// util/utf8_text's.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace util::unicode_text {
// Full Unicode lower-casing (root locale); the input must be valid UTF-8, ill-formed
// sequences come out as U+FFFD.
std::string lower(std::string_view utf8);
// Unicode Alphabetic, or a number (general categories Nd, Nl, No); false for -1.
bool is_alphanumeric(std::int32_t code_point);
}  // namespace util::unicode_text
