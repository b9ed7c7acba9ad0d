// ASCII text helpers. Blanks are the ASCII white space of C's isspace in the "C" locale:
// space, \t, \n, \v, \f, \r. Unicode white space is utf8_text's business, not this file's.
#pragma once
#include <string>
#include <string_view>

namespace util::ascii {
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
}  // namespace util::ascii
