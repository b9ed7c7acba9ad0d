// The start-up diagnostics log: one JSON-lines file per desktop process in the data home's
// "logs" folder, rotated at 1 MiB and pruned to the 20 newest start-up logs.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/data_home.h"
#include "framework/framework.h"
#include "util/poison_mutex.h"

namespace startup_diagnostics {

inline constexpr std::string_view kUnavailable = "STARTUP_LOG_UNAVAILABLE";
inline constexpr std::uint64_t kRotateBytes = 1048576;
inline constexpr std::size_t kKeepFiles = 20;

// "startup-desktop-<pid>.jsonl" and its one rotated generation ".jsonl.1".
std::string log_file_name(pid_t pid);
std::string rotated_file_name(pid_t pid);
// "startup-desktop-" + one or more ASCII digits + ".jsonl" or ".jsonl.1".
bool is_startup_log_name(std::string_view name);

// The one record line (without the line feed), keys sorted.
std::string record_line(std::string_view stage, std::string_view code, std::uint64_t elapsed_ms,
                        pid_t pid, std::string_view timestamp);

// data home/logs, created, checked not to be a link, with this process's log file in place.
// Any failure: "STARTUP_LOG_UNAVAILABLE".
std::expected<std::string, std::string> directory(const std::string& data_home);

// The write lock; a holder that fails while holding it disables later records.
util::PoisonMutex& write_lock();

// Appends one record for this process; never reports a failure.
void record(const std::string& data_home, std::string_view stage, std::string_view code,
            std::uint64_t elapsed_ms);
// The same under a given lock (tests).
void record_with_lock(util::PoisonMutex& lock, const std::string& data_home, std::string_view stage,
                      std::string_view code, std::uint64_t elapsed_ms);

// Keeps the 20 newest start-up logs of `dir` (by modification time), never removing
// `own_name`; other files are left alone.
void prune(const std::string& dir, const std::string& own_name);

// {directory, fallbackDirectory: null} for a data home (or its error).
std::expected<nlohmann::ordered_json, std::string> startup_log_location(
    const std::expected<std::string, std::string>& data_home);

// Commands: inline location, and the task that opens the folder with the platform opener.
// Both are handed the data home (or why there is none) by the caller.
std::expected<framework::Json, std::string> zorvek_startup_log_location(
    const diagnostics::DataHome& data_home);
framework::Task<std::expected<framework::Json, std::string>> zorvek_open_startup_logs(
    framework::AppHandle app, diagnostics::DataHome data_home);

}  // namespace startup_diagnostics
