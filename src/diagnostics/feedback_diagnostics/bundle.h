// The feedback diagnostic archive: the lines of the desktop's local logs dated within the 12 hours
// before the collection time (daily error logs, the account's start-up snapshot and opencode logs,
// the shared avatar logs), each file snapshotted at its size when opened, compressed once into a
// scratch archive and copied raw into the bundle while the bundle stays within its budget, with a
// manifest of what was kept and skipped. Every step checks the job's stop flag and deadline; the
// scratch folder is removed on every way out. Runs synchronously on one blocking-pool thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/feedback_diagnostics/record_filter.h"
#include "util/error.h"

namespace diagnostics::feedback_diagnostics {

inline constexpr std::string_view kCancelled = "Diagnostic collection cancelled";
inline constexpr std::string_view kTimedOut = "Diagnostic collection timed out";
inline constexpr std::int64_t kWindowSeconds = 43200;
inline constexpr std::size_t kEntryLimit = 4096;
inline constexpr std::size_t kCandidateLimit = 128;
inline constexpr std::size_t kSkipLimit = 128;
inline constexpr std::size_t kMaxNameBytes = 128;
inline constexpr std::uint64_t kEndRecordBytes = 22;
inline constexpr std::uint64_t kManifestEntryOverhead = 102;  // headers of "manifest.json"

struct CollectLimits {
  std::uint64_t archive_limit = 10485760;
  std::uint64_t input_budget = 536870912;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

// Where scratch folders go, and a hook run at every job check (tests cancel at a chosen point).
struct CollectOptions {
  std::string temp_dir;  // empty: the system's temporary folder
  std::function<void()> on_job_check;
};

struct JobControl {
  const std::atomic<bool>& stop;
  std::chrono::steady_clock::time_point deadline;
};
// "Diagnostic collection cancelled", else "Diagnostic collection timed out", else nothing.
std::optional<std::string> job_interrupted(const JobControl& control);

struct DiagnosticBundle {
  std::string filename;
  std::string bytes;
};

// Whole milliseconds since the epoch; 0 before it.
std::uint64_t system_time_ms(std::chrono::system_clock::time_point t);
// Walks `relative` from `root` refusing links and unreadable steps, then requires the canonical
// path to lie inside `root` (component-wise).
bool is_contained_path(const std::string& root, std::string_view relative);
// "desktop/", "avatar/", "server/" or "opencode/" + the file name.
std::string archive_entry_name(std::string_view relative_path);
// A name of the shared avatar logs: a known prefix, "-", a stamp of six or seven digit parts,
// ".log".
bool is_avatar_log_name(std::string_view name);

struct DiagnosticCandidate {
  std::string relative_path;
  int sort_group = 2;
  std::int64_t mtime_seconds = 0;
  long mtime_nanos = 0;
  dev_t device = 0;
  ino_t inode = 0;
};
// Group ascending, then newest first, then path by bytes.
bool candidate_order(const DiagnosticCandidate& a, const DiagnosticCandidate& b);

struct Manifest {
  std::uint64_t window_start_ms = 0;
  std::uint64_t window_end_ms = 0;
  std::vector<nlohmann::ordered_json> selected;
  std::vector<nlohmann::ordered_json> skipped;
  std::uint64_t omitted_skip_count = 0;
  bool directory_scan_limited = false;
};
void push_skipped(Manifest& manifest, std::string_view path, std::string_view reason);
nlohmann::ordered_json manifest_json(const Manifest& manifest);

// The bundle, nothing (no data home, nothing qualified, nothing selected), or the job's error.
util::Result<std::optional<DiagnosticBundle>> collect_bundle(
    const std::string& data_home, std::string_view profile_relative,
    std::chrono::system_clock::time_point now, const std::atomic<bool>& stop,
    const CollectLimits& limits, const CollectOptions& options = {});

}  // namespace diagnostics::feedback_diagnostics
