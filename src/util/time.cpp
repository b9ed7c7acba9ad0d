#include "util/time.h"

#include <cstdio>
#include <ctime>

namespace util {
namespace {
using namespace std::chrono;

struct Civil {
  long long year;
  unsigned month, day, hour, minute, second;
  long long nanos;  // 0 .. 999'999'999
};

Civil split_utc(system_clock::time_point t) {
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const auto since_midnight = ns - day;
  const auto secs = floor<seconds>(since_midnight);
  const hh_mm_ss<seconds> hms{secs};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count()),
               (since_midnight - secs).count()};
}

std::string format_seconds(const Civil& c) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}
}  // namespace

std::string rfc3339_utc(system_clock::time_point t) { return format_seconds(split_utc(t)) + "Z"; }

std::string rfc3339_utc_millis(system_clock::time_point t) {
  const Civil c = split_utc(t);
  char frac[24];
  std::snprintf(frac, sizeof frac, ".%03lld", c.nanos / 1'000'000);
  return format_seconds(c) + frac + "Z";
}

std::optional<std::string> rfc3339_utc_nanos(system_clock::time_point t) {
  const Civil c = split_utc(t);
  // Unreachable with a nanosecond clock (years 1677 to 2262), kept for a wider one.
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  std::string out = format_seconds(c);
  if (c.nanos != 0) {
    char frac[24];
    std::snprintf(frac, sizeof frac, ".%09lld", c.nanos);
    std::string_view f = frac;
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  return out + "Z";
}

std::string rfc3339_local(system_clock::time_point t) {
  const std::time_t secs = system_clock::to_time_t(floor<seconds>(t));
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return rfc3339_utc(t);
  long offset = tm.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, offset / 3600,
                (offset % 3600) / 60);
  return buf;
}

std::optional<long> local_utc_offset(system_clock::time_point t) {
  const std::time_t secs = system_clock::to_time_t(floor<seconds>(t));
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return std::nullopt;
  return static_cast<long>(tm.tm_gmtoff);
}

CivilTime civil_at_offset(system_clock::time_point t, long offset_seconds) {
  const Civil c = split_utc(t + seconds{offset_seconds});
  return CivilTime{c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos};
}

namespace {
std::string fraction(long long nanos) {
  if (nanos == 0) return {};
  char frac[24];
  std::snprintf(frac, sizeof frac, ".%09lld", nanos);
  std::string_view f = frac;
  while (f.back() == '0') f.remove_suffix(1);
  return std::string(f);
}
}  // namespace

std::optional<std::string> rfc3339_offset_nanos(system_clock::time_point t, long offset_seconds) {
  if (offset_seconds % 60 != 0) return std::nullopt;
  const Civil c = split_utc(t + seconds{offset_seconds});
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  std::string out = format_seconds(c) + fraction(c.nanos);
  if (offset_seconds == 0) return out + "Z";
  const long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset_seconds < 0 ? '-' : '+',
                magnitude / 3600, (magnitude % 3600) / 60);
  return out + zone;
}

std::string plain_offset_text(system_clock::time_point t, long offset_seconds) {
  const Civil c = split_utc(t + seconds{offset_seconds});
  const long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u%s %c%02ld:%02ld:%02ld", c.year,
                c.month, c.day, c.hour, c.minute, c.second, fraction(c.nanos).c_str(),
                offset_seconds < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60,
                magnitude % 60);
  return buf;
}

std::optional<std::int64_t> unique_local_instant(std::int64_t wall_seconds) {
  auto offset_at = [](std::int64_t unix) -> std::optional<long> {
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
    return static_cast<long>(tm.tm_gmtoff);
  };
  // Every offset in force within a day of the time; each that maps back onto it is one instant.
  std::optional<std::int64_t> found;
  std::optional<long> tried[3];
  int count = 0;
  const std::int64_t probes[] = {wall_seconds - 86400, wall_seconds, wall_seconds + 86400};
  for (std::size_t i = 0; i < 3; ++i) {
    auto offset = offset_at(probes[i]);
    if (!offset) return std::nullopt;
    bool seen = false;
    for (std::size_t j = 0; j < i; ++j) seen = seen || tried[j] == offset;
    tried[i] = offset;
    if (seen) continue;
    const std::int64_t candidate = wall_seconds - *offset;
    if (offset_at(candidate) == offset) {
      if (found && *found != candidate) return std::nullopt;
      if (!found) ++count;
      found = candidate;
    }
  }
  if (count != 1) return std::nullopt;
  return found;
}

std::optional<system_clock::time_point> parse_rfc3339(std::string_view s) {
  unsigned y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  const year_month_day ymd{year{static_cast<int>(y)}, month{mo}, day{d}};
  // 60 is a leap second; it is counted as the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;

  std::size_t pos = 19;
  nanoseconds frac{0};
  if (s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    long long value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past nanoseconds are beyond the clock's resolution and are dropped.
      if (pos - start < 9) value = value * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (std::size_t n = pos - start; n < 9; ++n) value *= 10;
    frac = nanoseconds{value};
  }
  if (pos >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // Whole seconds first: the clock's own tick (nanoseconds) spans only the years 1677 to 2262,
  // and a time outside that range must be refused rather than wrap around.
  const sys_seconds utc = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - offset;
  const auto lowest = ceil<seconds>(system_clock::time_point::min().time_since_epoch());
  const auto highest =
      floor<seconds>(system_clock::time_point::max().time_since_epoch()) - seconds{1};
  if (utc.time_since_epoch() < lowest || utc.time_since_epoch() > highest) return std::nullopt;
  return system_clock::time_point{} +
         duration_cast<system_clock::duration>(utc.time_since_epoch() + frac);
}

std::int64_t unix_millis(system_clock::time_point t) {
  return floor<milliseconds>(t.time_since_epoch()).count();
}
}  // namespace util
