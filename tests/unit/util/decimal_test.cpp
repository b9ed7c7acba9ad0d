/*
 * Tests the decimal parser against a second, independent reading of its rules. `accepted_by`
 * judges a text by string operations, and the first test compares that verdict with the parser's
 * over a grid of rules, prefixes and bodies. The second test pins which refusal is reported when a
 * text has a fault.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/decimal.h"

namespace decimal = util::decimal;

namespace {

// What a rule says of a text, worked out from the rule's own words with arbitrary-length digit
// strings, not by the parser's loop.
bool accepted_by(const decimal::Rule& rule, std::string_view text) {
  // One plus at most is removed, so "++1" still holds a sign and fails the digit check below.
  if ((rule.flags & decimal::kAllowPlus) && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if ((rule.flags & decimal::kNoLeadingZero) && text.size() > 1 && text[0] == '0') return false;
  // Leading zeros count towards the length here, though they are dropped for the range check.
  if (text.size() > rule.max_digits) return false;
  // For a text of zeros the search finds nothing, and `min` turns that into the full length,
  // leaving an empty string that stands for zero.
  std::string_view significant = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  // Compares without converting, so numbers too big for 64 bits work too. The shorter string is
  // the smaller number, and at equal length text order is number order: "65536" against 65535 has
  // five digits on both sides and is greater.
  auto at_most = [&](std::uint64_t bound) {
    const std::string b = std::to_string(bound);
    return significant.size() != b.size() ? significant.size() < b.size() : significant <= b;
  };
  // A minimum of 0 is handled first because `rule.min - 1` would wrap round to the largest value.
  return at_most(rule.max) && (rule.min == 0 || !at_most(rule.min - 1));
}

}  // namespace

TEST(Decimal, EachNamedRuleAcceptsExactlyItsTexts) {
  const std::pair<const char*, decimal::Rule> rules[] = {
      {"digits", decimal::kDigits},           {"digits32", decimal::kDigits32},
      {"plus digits", decimal::kPlusDigits},  {"version number", decimal::kVersionNumber},
      {"url port", decimal::kUrlPort},        {"proxy port", decimal::kProxyPort},
      {"sidecar port", decimal::kSidecarPort}};
  // The prefix of twenty zeros makes texts much longer than their value needs, which separates
  // limits on digits from limits on value.
  const char* prefixes[] = {"", "+", "-", " ", "++", "+-", "0", "00000000000000000000"};
  const char* bodies[] = {"",
                          "0",
                          "1",
                          "00",
                          "01",
                          "10",
                          "80",
                          "00080",
                          "000080",
                          "65535",
                          "65536",
                          "99999",
                          "100000",
                          "4294967295",
                          "4294967296",
                          "18446744073709551615",
                          "18446744073709551616",
                          "99999999999999999999",
                          "1 ",
                          "1a",
                          "70000x",
                          "1.5",
                          "1e3",
                          "0x10",
                          "\xd9\xa3"};  // ARABIC-INDIC DIGIT THREE

  for (const auto& [name, rule] : rules)
    for (const char* prefix : prefixes)
      for (const char* body : bodies) {
        const std::string text = std::string(prefix) + body;
        const auto got = decimal::parse(text, rule);
        const bool expect = accepted_by(rule, text);
        EXPECT_EQ(got.has_value(), expect) << name << " on \"" << text << "\"";
        // The value is compared when both sides accept. After a disagreement `std::stoull` could
        // throw on an oversized text and hide the failure already recorded.
        if (got && expect) {
          // Skips an accepted plus sign.
          const std::string digits = text.substr(text.find_first_of("0123456789"));
          EXPECT_EQ(*got, std::stoull(digits)) << name << " on \"" << text << "\"";
        }
      }
  // A text with a NUL inside is refused whole, not read up to the NUL.
  EXPECT_FALSE(decimal::parse(std::string_view("12\0"
                                               "3",
                                               4),
                              decimal::kDigits));
}

TEST(Decimal, TheFirstFaultFromTheLeftIsTheRefusal) {
  using R = decimal::Refusal;
  // The order shows in pairs. In "70000x" the value passes 65535 before the x is reached, so it is
  // AboveMax, while "7x" is NotDigit. "000080" has six digits and is TooManyDigits for the sidecar
  // port, but "00000" fits in length and fails as BelowMin.
  const struct {
    const char* text;
    decimal::Rule rule;
    R refusal;
  } cases[] = {
      {"", decimal::kDigits, R::Empty},
      {"+", decimal::kPlusDigits, R::Empty},
      {"+1", decimal::kDigits, R::NotDigit},
      {"7x", decimal::kUrlPort, R::NotDigit},
      {"70000x", decimal::kUrlPort, R::AboveMax},
      {"65536", decimal::kUrlPort, R::AboveMax},
      {"18446744073709551616", decimal::kDigits, R::AboveMax},
      {"4294967296", decimal::kDigits32, R::AboveMax},
      {"01", decimal::kVersionNumber, R::LeadingZero},
      {"0x", decimal::kVersionNumber, R::NotDigit},
      {"000080", decimal::kSidecarPort, R::TooManyDigits},
      {"0", decimal::kSidecarPort, R::BelowMin},
      {"00000", decimal::kSidecarPort, R::BelowMin},
      {"5", {.max = 3}, R::AboveMax},
  };
  for (const auto& c : cases) {
    const auto got = decimal::parse(c.text, c.rule);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.refusal) << c.text;
  }
  // Each fallback differs from the expected value, so a refusal cannot pass as a success. The
  // inputs sit on the edges of their ranges.
  EXPECT_EQ(decimal::parse("+65535", decimal::kSidecarPort).value_or(0), 65535u);
  EXPECT_EQ(decimal::parse("0", decimal::kVersionNumber).value_or(1), 0u);
  EXPECT_EQ(decimal::parse("3", {.max = 3}).value_or(0), 3u);
}
