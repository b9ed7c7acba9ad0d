/*
 * Trims and compares text byte by byte with the header's constexpr helpers, so no locale or
 * Unicode rule applies. The trims return views into the caller's buffer, which must outlive them;
 * only lower allocates.
 */
#include "util/ascii.h"

namespace util::ascii {
std::string_view trim_start(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}
std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}
std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
bool istarts_with(std::string_view text, std::string_view prefix) {
  // An empty prefix matches every text, even an empty one.
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}
}  // namespace util::ascii
