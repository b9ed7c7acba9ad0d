// RFC 3339 timestamps and clocks.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {
// "2026-01-02T03:04:05Z" (UTC, seconds).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
// "2026-01-02T03:04:05.123Z" (UTC, milliseconds).
std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t);
// UTC with the sub-second part only when it is not zero: up to nine digits, trailing zeros
// removed ("2026-03-01T08:15:30.12Z"). Nothing when the year lies outside 0 to 9999.
std::optional<std::string> rfc3339_utc_nanos(std::chrono::system_clock::time_point t);
// Local time with its offset: "2026-01-02T11:04:05+08:00".
std::string rfc3339_local(std::chrono::system_clock::time_point t);
// The local UTC offset at `t` in seconds; nothing when the system cannot tell.
std::optional<long> local_utc_offset(std::chrono::system_clock::time_point t);
// A date and time of day as seen at a fixed UTC offset (in seconds).
struct CivilTime {
  long long year;
  unsigned month, day, hour, minute, second;
  long long nanos;  // 0 .. 999'999'999
};
CivilTime civil_at_offset(std::chrono::system_clock::time_point t, long offset_seconds);
// RFC 3339 at a fixed offset: "Z" for 0, else "+08:00"; the fraction as in rfc3339_utc_nanos.
// Nothing for an offset with a seconds part or a year outside 0 to 9999.
std::optional<std::string> rfc3339_offset_nanos(std::chrono::system_clock::time_point t,
                                                long offset_seconds);
// "2026-03-15 09:41:07.25 +08:00:30": the same date-time as plain text, for any offset.
std::string plain_offset_text(std::chrono::system_clock::time_point t, long offset_seconds);
// A local wall-clock time (given as seconds since the epoch as if it were UTC) as the one instant
// it names in the system's time zone; nothing inside a daylight-saving gap or overlap.
std::optional<std::int64_t> unique_local_instant(std::int64_t wall_seconds);
// Parses RFC 3339 (Z or offset, optional fraction) into a time point.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);
// Milliseconds since the Unix epoch.
std::int64_t unix_millis(std::chrono::system_clock::time_point t);
}  // namespace util
