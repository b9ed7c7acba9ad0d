/*
 * Pins down which process a pid stood for, since the system hands pids out again. An identity
 * joins start time, executable and command line: capture_process_identity builds it from the live
 * system, the JSON functions store and restore it, and the comparing functions hold a recorded one
 * against whatever has the pid now. An error means something could not be read, which is kept
 * apart from an empty or Gone result. The start marker carries most weight, and has_not_ended
 * relies on it alone.
 */
#include "server/processes/process_identity.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "util/ascii.h"
#include "util/error.h"
#include "util/utf8_text.h"

namespace server::processes {
namespace {

std::string pid_text(std::uint32_t pid) { return std::to_string(pid); }

std::expected<IdentityCheck, std::string> compare(const ProcessIdentity& recorded,
                                                  std::uint32_t pid,
                                                  const platform::ProcessInfo& info,
                                                  bool with_command_line) {
  // The start settles it first: another start is another process, whatever of it can be read
  // (the executable of another user's process cannot).
  if (pid == 0) return IdentityCheck::Gone;
  auto start = TRY(process_start_marker(pid, info));
  if (!start) return IdentityCheck::Gone;
  if (*start != recorded.start_marker) return IdentityCheck::Different;
  auto live = TRY(capture_process_identity(pid, info));
  if (!live) return IdentityCheck::Gone;
  const ProcessIdentity& now = *live;
  // The start is compared again because the capture read it anew and the pid may have changed
  // hands since the first look. The command line counts only when the caller asks for it.
  const bool same = recorded.start_marker == now.start_marker &&
                    same_executable_path(recorded.executable, now.executable) &&
                    (!with_command_line || recorded.command_line == now.command_line);
  return same ? IdentityCheck::Matches : IdentityCheck::Different;
}

}  // namespace

util::OrderedJson to_json(const ProcessIdentity& identity) {
  util::OrderedJson out = util::OrderedJson::object();
  out["startMarker"] = identity.start_marker;
  out["executable"] = identity.executable;
  out["commandLine"] = identity.command_line;
  return out;
}

// The keys must stay equal to those in to_json, or stored identities no longer load.
std::expected<ProcessIdentity, std::string> from_json(const util::Json& value) {
  using P = ProcessIdentity;
  static const util::RecordField<P> fields[] = {
      util::text_field<&P::start_marker>("startMarker"),
      util::text_field<&P::executable>("executable"),
      util::text_field<&P::command_line>("commandLine"),
  };
  return util::read_record<P>(value, "ProcessIdentity", fields);
}

std::expected<std::optional<ProcessIdentity>, std::string> optional_from_json(
    const util::Json* value) {
  // An absent member and an explicit null both mean that no identity was recorded; anything else
  // goes through from_json, and its error is passed on.
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto identity = TRY(from_json(*value));
  return std::optional<ProcessIdentity>(std::move(identity));
}

// Markers are compared as text, so changing this format would make stored ones stop matching.
// 1700000000 seconds and 42 microseconds give "1700000000.000042". The longest case, 20 digits, a
// dot, 10 digits and the terminator, takes 32 of the 48 bytes.
std::string format_start_marker(const platform::ProcessStart& start) {
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%06u", static_cast<unsigned long long>(start.seconds),
                static_cast<unsigned>(start.microseconds));
  return text;
}

// An error means the start time could not be read, an empty optional that none was reported for
// the pid; has_not_ended and compare treat the second as an ended process.
std::expected<std::optional<std::string>, std::string> process_start_marker(
    std::uint32_t pid, const platform::ProcessInfo& info) {
  auto start = info.start_time(pid);
  if (!start)
    return std::unexpected("failed to inspect process start time for pid=" + pid_text(pid) + ": " +
                           start.error());
  if (!*start) return std::nullopt;
  return format_start_marker(**start);
}

std::expected<bool, std::string> has_not_ended(const ProcessIdentity& recorded, std::uint32_t pid,
                                               const platform::ProcessInfo& info) {
  if (pid == 0) return false;
  auto start = TRY(process_start_marker(pid, info));
  // Compares the start alone, so a process that replaced its executable still counts as running
  // here, while check_recorded_process would call it Different.
  return start && *start == recorded.start_marker;
}

// Reads start, executable, command line and start again, so that the two starts enclose the other
// facts. An empty result means a fact was missing or blank; a failed read or a changed start is an
// error.
std::expected<std::optional<ProcessIdentity>, std::string> capture_process_identity(
    std::uint32_t pid, const platform::ProcessInfo& info) {
  if (pid == 0) return std::nullopt;
  auto first = TRY(process_start_marker(pid, info));
  if (!first) return std::nullopt;

  auto executable = info.executable(pid);
  if (!executable)
    return std::unexpected("failed to inspect process executable for pid=" + pid_text(pid) + ": " +
                           executable.error());
  if (!*executable) return std::nullopt;
  // Trailing NUL bytes are dropped from the path, and one made up of nothing else counts as
  // missing.
  std::string exe = std::move(**executable);
  while (!exe.empty() && exe.back() == '\0') exe.pop_back();
  if (exe.empty()) return std::nullopt;

  auto command = info.command_line(pid);
  if (!command)
    return std::unexpected("failed to inspect process pid=" + pid_text(pid) +
                           " field=command: " + command.error());
  if (!*command) return std::nullopt;
  // A view into the string held by command, which must stay alive until the copy into the identity
  // below.
  const std::string_view command_line = util::ascii::trim(**command);
  if (command_line.empty()) return std::nullopt;

  // Read the start again: if the pid was reused meanwhile, the three facts are not one process's.
  auto second = TRY(process_start_marker(pid, info));
  if (!second) return std::nullopt;
  if (*second != *first)
    return std::unexpected("process pid=" + pid_text(pid) +
                           " changed while its identity was being captured");

  // The marker is moved out of first here, so its comparison with second has to come before.
  ProcessIdentity identity{std::move(*first), canonical_executable(exe), std::string(command_line)};
  // Catches what the empty test on exe lets through: a path of blanks only is trimmed to nothing
  // by canonical_executable.
  if (auto valid = validate_process_identity(identity); !valid)
    return std::unexpected(valid.error());
  return identity;
}

// Blank text counts as missing, and the first blank field in this order is the one named.
std::expected<void, std::string> validate_process_identity(const ProcessIdentity& identity) {
  if (util::ascii::trim(identity.start_marker).empty())
    return std::unexpected(std::string("processIdentity.startMarker is required"));
  if (util::ascii::trim(identity.executable).empty())
    return std::unexpected(std::string("processIdentity.executable is required"));
  if (util::ascii::trim(identity.command_line).empty())
    return std::unexpected(std::string("processIdentity.commandLine is required"));
  return {};
}

// The strict form: a changed command line makes the result Different.
std::expected<IdentityCheck, std::string> compare_process_identity(
    const ProcessIdentity& recorded, std::uint32_t pid, const platform::ProcessInfo& info) {
  return compare(recorded, pid, info, true);
}

// Leaves the command line out, so a process that rewrites its own arguments still matches.
std::expected<IdentityCheck, std::string> check_recorded_process(
    const ProcessIdentity& recorded, std::uint32_t pid, const platform::ProcessInfo& info) {
  return compare(recorded, pid, info, false);
}

// Both sides are resolved at the time of the call, so a link and its target compare equal.
bool same_executable_path(std::string_view a, std::string_view b) {
  return canonical_executable(a) == canonical_executable(b);
}

std::string canonical_executable(std::string_view path) {
  const std::string trimmed(util::ascii::trim(path));
  // A relative path is not resolved, since realpath would start from this process's working
  // directory.
  if (trimmed.empty() || trimmed.front() != '/') return util::utf8_text::lossy(trimmed);
  // With a null buffer realpath allocates its result, which the unique_ptr frees. It returns null
  // for a path it cannot resolve, such as a deleted file, and the trimmed text is used then.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(trimmed.c_str(), nullptr),
                                                   &std::free);
  return util::utf8_text::lossy(real ? std::string_view(real.get()) : std::string_view(trimmed));
}

}  // namespace server::processes
