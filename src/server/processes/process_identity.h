// Recognising a process again: a pid alone is reused, so a recorded process is known by its
// start marker, its executable and its command line, captured together from /proc.
#pragma once
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_info.h"
#include "util/json_strict.h"

namespace server::processes {

struct ProcessIdentity {
  std::string start_marker;  // JSON "startMarker": seconds "." six-digit microseconds
  std::string executable;    // JSON "executable": canonical absolute path
  std::string command_line;  // JSON "commandLine": program and arguments, trimmed
  bool operator==(const ProcessIdentity&) const = default;
};

enum class IdentityCheck { Matches, Gone, Different };

// {"startMarker", "executable", "commandLine"} in that order.
util::OrderedJson to_json(const ProcessIdentity& identity);
// An object with the three keys (others skipped), or an array of exactly three strings.
std::expected<ProcessIdentity, std::string> from_json(const util::Json& value);
// For optional members: a missing value or null is no identity.
std::expected<std::optional<ProcessIdentity>, std::string> optional_from_json(
    const util::Json* value);

// "1700000000.042117" for 1700000000 s and 42117 µs.
std::string format_start_marker(const platform::ProcessStart& start);

std::expected<std::optional<std::string>, std::string> process_start_marker(
    std::uint32_t pid, const platform::ProcessInfo& info = platform::system_process_info());
// Nothing when no such live process exists (pid 0, gone, zombie).
std::expected<std::optional<ProcessIdentity>, std::string> capture_process_identity(
    std::uint32_t pid, const platform::ProcessInfo& info = platform::system_process_info());
std::expected<void, std::string> validate_process_identity(const ProcessIdentity& identity);
// Start marker, executable and command line all compared.
std::expected<IdentityCheck, std::string> compare_process_identity(
    const ProcessIdentity& recorded, std::uint32_t pid,
    const platform::ProcessInfo& info = platform::system_process_info());
// Start marker and executable compared, not the command line: the check before a signal.
std::expected<IdentityCheck, std::string> check_recorded_process(
    const ProcessIdentity& recorded, std::uint32_t pid,
    const platform::ProcessInfo& info = platform::system_process_info());
// Whether the recorded process has not ended: its pid still runs with the recorded start. What
// waits for an exit asks this, not the checks above: a process that is exiting has no executable
// left to read for a moment, yet still holds its files and sockets. A reused pid starts at
// another time.
std::expected<bool, std::string> has_not_ended(
    const ProcessIdentity& recorded, std::uint32_t pid,
    const platform::ProcessInfo& info = platform::system_process_info());
bool same_executable_path(std::string_view a, std::string_view b);
std::string canonical_executable(std::string_view path);

}  // namespace server::processes
