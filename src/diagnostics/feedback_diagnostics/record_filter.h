// The line filter of the feedback archive: copies, byte for byte, the lines of one snapshotted log
// that can be dated inside the collection window, and counts what it drops. Lines are dated by a
// leading "timestamp=" word, or by the `timestamp` (else `time`) key of a JSON object; stack-trace
// continuations of opencode logs inherit the date before them; every line of a start-up snapshot
// takes the file's modification time. Input is read through an 8 KiB buffer with an interruption
// check before every refill, and at most one line of at most 1 MiB is held at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace diagnostics::feedback_diagnostics::record_filter {

inline constexpr std::size_t kBufferBytes = 8192;
inline constexpr std::size_t kLineCap = 1048576;
inline constexpr std::int64_t kWindowMs = 43200000;

struct Window {
  std::int64_t start_ms;
  std::int64_t end_ms;
};
// [end - 12 h, end], the start saturating.
Window window_ending(std::int64_t end_ms);

struct FilterStats {
  std::uint64_t retained_lines = 0;
  std::uint64_t discarded_lines = 0;
  std::uint64_t unparsed_lines = 0;
  std::uint64_t oversized_lines = 0;
  std::uint64_t retained_bytes = 0;
  std::optional<std::int64_t> first_record_at_ms;
  std::optional<std::int64_t> last_record_at_ms;
};
// Keys in their declared order, appended to `out` (an object).
void append_stats(nlohmann::ordered_json& out, const FilterStats& stats);
nlohmann::ordered_json to_json(const FilterStats& stats);

enum class SourceKind { StartupSnapshot, OpencodeLog, Ordinary };
SourceKind source_kind(std::string_view relative_path);

// The time of one line (without regard to continuations), in ms since the epoch.
std::optional<std::int64_t> line_time(std::string_view line);

// Answers a message when the job must stop.
using Interrupted = std::function<std::optional<std::string>()>;
// Receives each kept line; an error stops the filter.
using Sink = std::function<util::Result<void>(std::string_view bytes)>;

struct FilterOutcome {
  FilterStats stats;
  std::uint64_t consumed = 0;
};

// Filters at most `limit` bytes read from `fd`. Errors: a read failure, the sink's error, or
// the interruption's message.
util::Result<FilterOutcome> filter_records(int fd, std::uint64_t limit, const Sink& sink,
                                           std::string_view relative_path,
                                           std::int64_t source_mtime_ms, Window window,
                                           const Interrupted& interrupted);

}  // namespace diagnostics::feedback_diagnostics::record_filter
