/*
 * Builds the value from left to right, testing each digit before adding it; the minimum can be
 * judged only at the end.
 */
#include "util/decimal.h"

namespace util::decimal {

std::expected<std::uint64_t, Refusal> parse(std::string_view text, const Rule& rule) {
  if ((rule.flags & kAllowPlus) && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(Refusal::Empty);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::unexpected(Refusal::NotDigit);
    if (i == 1 && (rule.flags & kNoLeadingZero) && text[0] == '0')
      return std::unexpected(Refusal::LeadingZero);
    if (i == rule.max_digits) return std::unexpected(Refusal::TooManyDigits);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so nothing overflows; digit > max stops the subtraction from
    // wrapping. With max 65535 and value 6553, digit 6 fails because 65529 / 10 is 6552.
    if (digit > rule.max || value > (rule.max - digit) / 10)
      return std::unexpected(Refusal::AboveMax);
    value = value * 10 + digit;
  }
  if (value < rule.min) return std::unexpected(Refusal::BelowMin);
  return value;
}

}  // namespace util::decimal
