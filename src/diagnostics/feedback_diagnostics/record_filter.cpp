/*
 * Cuts a log into lines, finds a time for each, and passes those inside the window to the sink.
 * filter_records drives this with three closures that share the current line, its length and the
 * oversized flag: add gathers bytes, finish_line judges and counts the line, and reset_line clears
 * it, in that order. The path picks the dating rule once, before the first read. Whether the
 * previous line had a date, and which, carries over so that stack frames can inherit it.
 */
#include "diagnostics/feedback_diagnostics/record_filter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "util/fd.h"
#include "util/json_strict.h"
#include "util/time.h"
#include "util/utf8_text.h"

namespace diagnostics::feedback_diagnostics::record_filter {
namespace {

using namespace std::chrono;

using util::utf8_text::decode;
using util::utf8_text::is_space;
using util::utf8_text::trim;

std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Steps by the decoded length, so a multi-byte space is skipped whole. The result is a view
    // into `s`, empty when `s` holds only white space.
    auto [cp, n] = decode(s, i);
    if (!is_space(cp)) break;
    i += n;
  }
  std::size_t j = i;
  while (j < s.size()) {
    auto [cp, n] = decode(s, j);
    if (is_space(cp)) break;
    j += n;
  }
  return s.substr(i, j - i);
}

std::optional<std::int64_t> rfc3339_ms(std::string_view text) {
  auto t = util::parse_rfc3339(text);
  if (!t) return std::nullopt;
  // Floor rounds towards the past: half a millisecond before 1970 becomes -1, where a plain cast
  // would give 0.
  return floor<milliseconds>(t->time_since_epoch()).count();
}

// The caller must make sure that pos + n lies within `s`. On failure `out` may hold the digits
// read so far.
bool digits_at(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// "2026-03-01 08:15:02:123" in the local time zone, when it names exactly one instant.
std::optional<std::int64_t> local_wall_ms(std::string_view s) {
  // The size test comes first, because the fixed indexes here and in the digits_at calls rely on
  // 23 bytes.
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':' || s[19] != ':')
    return std::nullopt;
  unsigned y, mo, d, h, mi, sec, ms;
  if (!digits_at(s, 0, 4, y) || !digits_at(s, 5, 2, mo) || !digits_at(s, 8, 2, d) ||
      !digits_at(s, 11, 2, h) || !digits_at(s, 14, 2, mi) || !digits_at(s, 17, 2, sec) ||
      !digits_at(s, 20, 3, ms))
    return std::nullopt;
  const year_month_day date{year{static_cast<int>(y)}, month{mo}, day{d}};
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const std::int64_t wall =
      (sys_days{date} + hours{h} + minutes{mi} + seconds{sec}).time_since_epoch().count();
  auto instant = util::unique_local_instant(wall);
  if (!instant) return std::nullopt;
  return *instant * 1000 + ms;
}

bool is_continuation(std::string_view raw) {
  return raw.starts_with("    at ") || raw.starts_with("\tat ") || raw.starts_with("Caused by:");
}

}  // namespace

Window window_ending(std::int64_t end_ms) {
  const auto lowest = std::numeric_limits<std::int64_t>::min();
  // Compares before subtracting, because signed overflow is undefined.
  return Window{end_ms < lowest + kWindowMs ? lowest : end_ms - kWindowMs, end_ms};
}

void append_stats(nlohmann::ordered_json& out, const FilterStats& s) {
  out["retainedLines"] = s.retained_lines;
  out["discardedLines"] = s.discarded_lines;
  out["unparsedLines"] = s.unparsed_lines;
  out["oversizedLines"] = s.oversized_lines;
  out["retainedBytes"] = s.retained_bytes;
  // Null when no line was kept, so an empty result cannot be mistaken for a record at time 0.
  out["firstRecordAtMs"] =
      s.first_record_at_ms ? nlohmann::ordered_json(*s.first_record_at_ms) : nullptr;
  out["lastRecordAtMs"] =
      s.last_record_at_ms ? nlohmann::ordered_json(*s.last_record_at_ms) : nullptr;
}

nlohmann::ordered_json to_json(const FilterStats& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  append_stats(out, s);
  return out;
}

SourceKind source_kind(std::string_view path) {
  if (path.size() > 18 && path.ends_with("/startup-error.json")) return SourceKind::StartupSnapshot;
  if (path.size() > 18 && path.find("/native/xdg-data/opencode/log/") != std::string_view::npos)
    return SourceKind::OpencodeLog;
  return SourceKind::Ordinary;
}

std::optional<std::int64_t> line_time(std::string_view line) {
  if (!util::utf8_text::is_valid(line)) return std::nullopt;
  const std::string_view text = trim(line);
  if (text.starts_with("timestamp=")) {
    const std::string_view word = first_word(text.substr(10));
    if (word.empty()) return std::nullopt;
    return rfc3339_ms(word);
  }
  // The strict reader's nesting limit keeps a line of "[[[[..." from building a deep document.
  auto parsed = util::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("timestamp");
  // `time` is consulted only when `timestamp` is absent; a `timestamp` that cannot be read leaves
  // the line undated.
  if (it == parsed->end()) it = parsed->find("time");
  if (it == parsed->end()) return std::nullopt;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (auto ms = rfc3339_ms(s)) return ms;
    return local_wall_ms(s);
  }
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // A value above the signed maximum would turn negative in the cast and date the line before
    // 1970.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

util::Result<FilterOutcome> filter_records(int fd, std::uint64_t limit, const Sink& sink,
                                           std::string_view relative_path,
                                           std::int64_t source_mtime_ms, Window window,
                                           const Interrupted& interrupted) {
  const SourceKind kind = source_kind(relative_path);
  FilterOutcome out;
  FilterStats& st = out.stats;
  bool previous_dated = false;
  std::optional<std::int64_t> last_time;

  std::string line;
  line.reserve(kBufferBytes);
  std::size_t line_length = 0;  // counts bytes beyond the cap that were dropped
  bool oversized = false;

  auto finish_line = [&]() -> util::Result<void> {
    if (oversized) {
      ++st.oversized_lines;
      ++st.discarded_lines;
      // Frames after an oversized line must not inherit the date of some earlier record.
      previous_dated = false;
      return {};
    }
    std::optional<std::int64_t> t;
    if (kind == SourceKind::StartupSnapshot) {
      t = source_mtime_ms;
    } else {
      t = line_time(line);
      // Only an unbroken run inherits: a blank or other undated line clears previous_dated, and
      // the frames after it count as unparsed.
      if (!t && kind == SourceKind::OpencodeLog && previous_dated && is_continuation(line))
        t = last_time;
    }
    if (!t) {
      previous_dated = false;
      ++st.unparsed_lines;
      ++st.discarded_lines;
      return {};
    }
    previous_dated = true;
    // Stored before the window check, so the frames of a record outside the window are dropped
    // with it as dated lines, not counted as unparsed.
    last_time = t;
    if (*t < window.start_ms || *t > window.end_ms) {
      ++st.discarded_lines;
      return {};
    }
    TRY(sink(line));
    ++st.retained_lines;
    st.retained_bytes += line.size();
    // Smallest and largest times rather than first and last lines, since a log need not be in time
    // order.
    if (!st.first_record_at_ms || *t < *st.first_record_at_ms) st.first_record_at_ms = t;
    if (!st.last_record_at_ms || *t > *st.last_record_at_ms) st.last_record_at_ms = t;
    return {};
  };
  auto add = [&](std::string_view bytes) {
    line_length += bytes.size();
    if (oversized) return;
    // The length includes the line feed: 1048576 bytes with it are kept, one more is oversized.
    // The text is freed at once, while line_length goes on counting.
    if (line_length > kLineCap) {
      oversized = true;
      std::string().swap(line);
      return;
    }
    line.append(bytes);
  };
  auto reset_line = [&] {
    line.clear();
    // Gives back a buffer above 32 KiB, so one long line does not hold its memory for the rest of
    // the file.
    if (line.capacity() > 4 * kBufferBytes) std::string().swap(line);
    line_length = 0;
    oversized = false;
  };

  std::vector<char> buffer(kBufferBytes);
  while (out.consumed < limit) {
    if (interrupted) {
      if (auto message = interrupted()) return util::fail(*message);
    }
    // Never asks for more than the limit leaves, so bytes appended to a growing log after its
    // snapshot stay unread. With a limit of 10000, a full first read of 8192 leaves 1808.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, limit - out.consumed));
    auto got = util::read_some(fd, buffer.data(), want);
    if (!got) return util::fail(std::strerror(got.error()));
    // A file shorter than the limit is no error; `consumed` tells the caller how much was read.
    if (*got == 0) break;
    out.consumed += *got;
    std::string_view chunk(buffer.data(), *got);
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        add(chunk);
        break;
      }
      add(chunk.substr(0, lf + 1));
      chunk.remove_prefix(lf + 1);
      TRY(finish_line());
      reset_line();
    }
  }
  // A last line without a line feed, or one cut by the limit, is judged like the others. After a
  // final line feed the length is 0 and no extra line is counted.
  if (line_length > 0) TRY(finish_line());
  return out;
}

}  // namespace diagnostics::feedback_diagnostics::record_filter
