// Percent-escapes of URLs.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace util {
// The value of one hexadecimal digit, or -1.
int hex_digit_value(char c);
// Decodes "%XX" escapes; an escape that is not two hex digits stays as written.
std::string percent_decode(std::string_view text);
// Decodes "%XX" escapes, refusing (nullopt) an escape that is not two hex digits and one that
// decodes to NUL, as GLib's g_uri_unescape_string does.
std::optional<std::string> percent_decode_strict(std::string_view text);
}  // namespace util
