// Decimal numbers in text: one parser, and the rules the shell's fields are read by, named side
// by side because their callers really accept different texts. Nothing here skips white space
// or reads a sign other than an allowed leading '+'.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace util::decimal {

enum Flag : unsigned {
  kAllowPlus = 1u << 0,      // one leading '+' before the digits
  kNoLeadingZero = 1u << 1,  // "0" itself, but never a zero before other digits
};

struct Rule {
  unsigned flags = 0;
  std::uint64_t min = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::size_t max_digits = std::numeric_limits<std::size_t>::max();  // leading zeros count
};

enum class Refusal {
  Empty,          // no digit at all (after an allowed '+')
  NotDigit,       // a byte that is no ASCII digit
  LeadingZero,    // "0" before other digits, where the rule forbids it
  TooManyDigits,  // more digits than the rule's max_digits
  AboveMax,       // more than the rule's max (64 bits at most)
  BelowMin,       // less than the rule's min
};

// `text` read by `rule`, scanned from the left: the first fault found is the answer, so with a
// max of 65535 "70000x" is AboveMax and "7x" NotDigit.
std::expected<std::uint64_t, Refusal> parse(std::string_view text, const Rule& rule);

// ASCII digits within 64 bits: a package's Content-Length, a manifest or channel number, the
// numbers of /proc.
inline constexpr Rule kDigits{};
// ASCII digits within 32 bits: process ids, a log file's sequence number.
inline constexpr Rule kDigits32{.max = std::numeric_limits<std::uint32_t>::max()};
// An optional '+', then digits within 64 bits: the login page's Content-Length.
inline constexpr Rule kPlusDigits{.flags = kAllowPlus};
// A numeric part of a semantic version: digits within 64 bits, no leading zero.
inline constexpr Rule kVersionNumber{.flags = kNoLeadingZero};
// A web URL's port: digits, at most 65535 (leading zeros allowed, any number of them).
inline constexpr Rule kUrlPort{.max = 65535};
// A proxy URL's port: an optional '+', then digits, at most 65535.
inline constexpr Rule kProxyPort{.flags = kAllowPlus, .max = 65535};
// The port of a sidecar's loopback base URL: an optional '+', one to five digits, 1 to 65535.
inline constexpr Rule kSidecarPort{.flags = kAllowPlus, .min = 1, .max = 65535, .max_digits = 5};

}  // namespace util::decimal
