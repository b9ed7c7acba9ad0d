/*
 * Keeps one small JSON file per workbench while its sidecar is being started, and uses a file left
 * behind to undo that start. clean_up_abandoned_starts gathers the ids from the run directory and
 * hands each to clean_up_abandoned_start, which decodes the file and first asks whether the start
 * was in fact recorded. If not, it stops the child, by its recorded identity when a pid was
 * written and by a scan of command lines otherwise, and then retires the uncommitted package
 * directory. The file is removed last, so an error on the way leaves it for another attempt.
 */
#include "workbench/pending_start.h"

#include <unistd.h>

#include <system_error>
#include <vector>

#include "framework/log.h"
#include "server/runtime_control_store/runtime_control_store.h"
#include "util/utf8_text.h"
#include "workbench/checks.h"
#include "workbench/registry.h"
#include "workbench/retention.h"
#include "workbench/run_record.h"

namespace workbench::pending_start {
namespace fs = std::filesystem;
namespace pi = server::processes;
using util::Json;
using util::OrderedJson;

namespace {
auto logger() { return framework::log::logger("app_lib::workbench_sidecar_installer"); }

constexpr std::string_view kExtension = ".pending";
constexpr std::string_view kReason = "after an interrupted start";

// Unset values are left out instead of written as 0 or null; decode gives a missing member the
// same default, so a file written before the spawn reads back with pid 0 and no identity.
OrderedJson to_json(const PendingStart& p) {
  OrderedJson o = OrderedJson::object();
  o["workbenchId"] = p.workbench_id;
  o["version"] = p.version;
  o["packageDir"] = p.package_dir;
  o["entrypoint"] = p.entrypoint;
  if (p.uncommitted_package_dir) o["uncommittedPackageDir"] = *p.uncommitted_package_dir;
  if (p.pid != 0) o["pid"] = p.pid;
  if (p.process_identity) o["processIdentity"] = pi::to_json(*p.process_identity);
  o["createdAt"] = p.created_at;
  return o;
}

// A missing member and a null one are treated alike. "Required" asks for presence, not content: an
// empty string passes, so a caller that needs text has to test for it.
util::Result<std::string> text_member(const Json& o, const char* key, bool required) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    if (required) return util::fail(std::string(key) + " is required");
    return std::string();
  }
  if (!it->is_string()) return util::fail(std::string(key) + " must be a string");
  return it->get<std::string>();
}

util::Result<PendingStart> decode(std::string_view text) {
  auto doc = TRY(util::parse_strict(text));
  if (!doc.is_object()) return util::fail("a pending start must be an object");
  PendingStart p;
  p.workbench_id = TRY(text_member(doc, "workbenchId", true));
  p.version = TRY(text_member(doc, "version", true));
  p.package_dir = TRY(text_member(doc, "packageDir", true));
  p.entrypoint = TRY(text_member(doc, "entrypoint", true));
  if (auto dir = TRY(text_member(doc, "uncommittedPackageDir", false)); !dir.empty())
    p.uncommitted_package_dir = std::move(dir);
  // The limit handed to unsigned_value is the largest 32-bit number, which is what makes the
  // narrowing cast lossless.
  if (const auto it = doc.find("pid"); it != doc.end() && !it->is_null())
    p.pid = static_cast<std::uint32_t>(TRY(util::unsigned_value(*it, 0xFFFFFFFFu)));
  const auto identity = doc.find("processIdentity");
  p.process_identity = TRY(pi::optional_from_json(identity == doc.end() ? nullptr : &*identity));
  p.created_at = TRY(text_member(doc, "createdAt", false));
  // text_member lets an empty string through, and without an entrypoint there is nothing to
  // recognise the child's command line by.
  if (p.entrypoint.empty()) return util::fail("entrypoint is required");
  // clean_up_abandoned_start dereferences the identity whenever the pid is not 0, so this check is
  // what makes that valid.
  if (p.pid != 0 && !p.process_identity)
    return util::fail("processIdentity is required with a pid");
  return p;
}

// A script runs as its interpreter with the entrypoint as its first argument.
std::string_view after_interpreter(std::string_view command) {
  // Cuts at the first blank: "/bin/sh /p/run.sh --port 1" gives "/p/run.sh --port 1". A command
  // without a blank has no argument and gives an empty text.
  const auto blank = command.find(' ');
  return blank == std::string_view::npos ? std::string_view() : command.substr(blank + 1);
}

bool starts_with_any(std::string_view command, const std::vector<std::string>& needles) {
  for (const auto& needle : needles)
    if (sidecar_stop::command_runs(command, needle)) return true;
  return false;
}

std::vector<std::string> entrypoint_texts(const PendingStart& p) {
  // Both the recorded spelling and the normalized one, since a process may show either in its
  // command line.
  return {p.entrypoint, run_record::normalized_path_text(p.entrypoint)};
}

// The entrypoint, directly or through its interpreter, or any program inside the package
// directory (what a script entrypoint may have replaced itself by).
bool runs_package(std::string_view command, const PendingStart& p) {
  command = util::utf8_text::trim(command);
  const auto entrypoints = entrypoint_texts(p);
  if (starts_with_any(command, entrypoints) ||
      starts_with_any(after_interpreter(command), entrypoints))
    return true;
  // The added slash keeps versions apart: "/p/1.0/" does not match "/p/1.0.1/bin/server". An empty
  // directory is passed over, because its prefix would be "/" alone and match any command given by
  // absolute path.
  for (const auto& dir : {p.package_dir, run_record::normalized_path_text(p.package_dir)})
    if (!dir.empty() && command.starts_with(dir + "/")) return true;
  return false;
}

// The recorded child is the live process: same pid and start. Its executable must still be the
// recorded one, unless the recorded one was the interpreter of a script entrypoint.
bool same_child(const pi::ProcessIdentity& recorded, const pi::ProcessIdentity& live,
                const PendingStart& p) {
  // A pid can be reused after its process ends; a different start marker means that this is
  // another process, whatever it runs.
  if (recorded.start_marker != live.start_marker) return false;
  if (pi::same_executable_path(recorded.executable, live.executable)) return true;
  // Covers a script that has replaced its interpreter. Recorded as "/bin/sh" with the command line
  // "/bin/sh /p/run.sh" and now running "/p/server", the executables differ, but the recorded one
  // was not the entrypoint and its first argument was, so it still counts as the child.
  const bool was_interpreter =
      !pi::same_executable_path(recorded.executable, p.entrypoint) &&
      starts_with_any(after_interpreter(recorded.command_line), entrypoint_texts(p));
  return was_interpreter;
}

// The pid the run record names while its identity still holds: a recorded sidecar, spared.
std::optional<std::uint32_t> recorded_live_pid(const fs::path& root, std::string_view id,
                                               const platform::ProcessInfo& info) {
  auto run = run_record::read_run_record(root, id);
  // Without a readable run record, or with one whose process no longer matches, no pid is spared
  // and the scan judges by command line alone.
  if (!run || !*run) return std::nullopt;
  auto verdict = sidecar_stop::recorded_workbench_process_match(**run, info);
  if (verdict && *verdict == sidecar_stop::Verdict::Matches) return (*run)->pid;
  return std::nullopt;
}

// The pid was never written: the start died between the spawn and its record.
util::Result<void> stop_unrecorded_child(const fs::path& root, const PendingStart& p,
                                         const sidecar_stop::StopTimings& timings,
                                         const platform::ProcessInfo& info) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto spare = recorded_live_pid(root, p.workbench_id, info);
  auto processes = info.list_processes();
  if (!processes)
    return util::fail("failed to list processes for Workbench cleanup: " + processes.error());
  for (const auto& entry : *processes) {
    // The scan goes by command line, so this process and the sidecar of an earlier, completed
    // start have to be excluded by pid.
    if (entry.pid == self || (spare && entry.pid == *spare)) continue;
    auto command = info.command_line(entry.pid);
    if (!command || !command->has_value() || !runs_package(**command, p)) continue;
    // The process may have exited since its command line was read; then there is no identity and
    // nothing to stop. A failed capture or stop ends the whole scan with its error.
    auto identity = TRY(pi::capture_process_identity(entry.pid, info));
    if (!identity) continue;
    logger()->info("stopping Workbench Sidecar of an interrupted start workbench_id={} pid={}",
                   p.workbench_id, entry.pid);
    TRY(sidecar_stop::stop_recorded_process(entry.pid, kReason, false, *identity, timings, info));
  }
  return {};
}

// The run record names the child and the registry its version: only the file was left.
util::Result<bool> start_was_recorded(const fs::path& root, const PendingStart& p) {
  auto run = run_record::read_run_record(root, p.workbench_id);
  // Pid and identity must both agree, so a record left by an earlier process with the same pid
  // does not count. An unreadable run record means "not recorded", while an unreadable registry is
  // an error.
  if (!run || !*run || (*run)->pid != p.pid || (*run)->process_identity != p.process_identity)
    return false;
  // The run record alone is not enough, as an install writes it before the registry. If it names
  // the child of version 1.1 while the registry still lists 1.0, the answer is false and the start
  // is undone.
  const auto reg = TRY(registry::read_install_registry(root));
  for (const auto& item : reg.items)
    if (item.workbench_id == p.workbench_id && item.version == p.version) return true;
  return false;
}

void retire_uncommitted(const fs::path& root, const PendingStart& p,
                        const platform::ProcessInfo& info) {
  if (!p.uncommitted_package_dir) return;
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link still counts as present. A
  // path that is gone or cannot be examined is left alone.
  if (!fs::exists(fs::symlink_status(*p.uncommitted_package_dir, ec))) return;
  // Dropped uncommitted, the guard retires the directory unless it is recorded or in use.
  retention::UncommittedPackage guard(root, p.workbench_id, *p.uncommitted_package_dir, info);
}
}  // namespace

fs::path pending_start_path(const fs::path& root, std::string_view workbench_id) {
  // The extension is appended, not substituted, so dots in an id survive: "a.b" becomes
  // "a.b.pending", and its stem is "a.b" again.
  return registry::run_dir(root) / (std::string(workbench_id) + std::string(kExtension));
}

util::Result<void> write_pending_start(const fs::path& root, const PendingStart& pending) {
  // The id becomes part of a file name, so it is checked before a path is built from it.
  TRY(checks::validate_package_segment(pending.workbench_id, "workbenchId"));
  return registry::write_state_file_atomic(pending_start_path(root, pending.workbench_id),
                                           to_json(pending));
}

util::Result<std::optional<PendingStart>> read_pending_start(const fs::path& root,
                                                             std::string_view workbench_id) {
  const fs::path path = pending_start_path(root, workbench_id);
  auto text = TRY(registry::read_state_file(path));
  // No file is a normal answer, kept apart from a file that does not decode, which is an error
  // naming the path.
  if (!text) return std::optional<PendingStart>();
  auto pending = decode(*text);
  if (!pending)
    return util::fail("failed to parse " + server::runtime_control_store::display_path(path) +
                      ": " + pending.error());
  return std::optional<PendingStart>(std::move(*pending));
}

util::Result<void> clear_pending_start(const fs::path& root, std::string_view workbench_id) {
  return run_record::remove_file_if_exists(pending_start_path(root, workbench_id));
}

util::Result<void> clean_up_abandoned_start(const fs::path& root, std::string_view id,
                                            const sidecar_stop::StopTimings& timings,
                                            const platform::ProcessInfo& info) {
  auto read = read_pending_start(root, id);
  // A file that cannot be read or decoded names no child to stop, so it is dropped with a warning
  // and the result is that of the removal.
  if (!read) {
    logger()->warn("clearing invalid pending Workbench Sidecar start workbench_id={}: {}", id,
                   read.error());
    return clear_pending_start(root, id);
  }
  if (!*read) return {};
  PendingStart p = std::move(**read);
  // The id the file was found under wins over the one written inside it, so the steps below work
  // on the same workbench as the file.
  p.workbench_id = std::string(id);
  if (p.pid != 0 && TRY(start_was_recorded(root, p))) return clear_pending_start(root, id);
  logger()->warn("cleaning up interrupted Workbench Sidecar start workbench_id={} version={}", id,
                 p.version);
  if (p.pid != 0) {
    // Signalled only while the live process is the child that was recorded.
    auto live = TRY(pi::capture_process_identity(p.pid, info));
    if (live && same_child(*p.process_identity, *live, p)) {
      TRY(sidecar_stop::stop_recorded_process(p.pid, kReason, true, *live, timings, info));
    } else if (live) {
      logger()->warn(
          "not stopping pid={} of an interrupted Workbench Sidecar start workbench_id={}: another "
          "process holds it",
          p.pid, id);
    }
    // Reached whether the child was stopped, had already exited or its pid had passed to another
    // process: in each case the run record must not go on naming this pid.
    TRY(run_record::clear_run_record_of_pid(root, id, p.pid));
  } else {
    TRY(stop_unrecorded_child(root, p, timings, info));
  }
  // Has to follow the stop and the clearing of the run record, since the guard keeps a directory
  // that is still in use or recorded.
  retire_uncommitted(root, p, info);
  return clear_pending_start(root, id);
}

util::Result<void> clean_up_abandoned_starts(const fs::path& root,
                                             const sidecar_stop::StopTimings& timings,
                                             const platform::ProcessInfo& info) {
  const fs::path dir = registry::run_dir(root);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  // Ids are collected before any clean-up, because cleaning removes files from the very directory
  // being walked.
  std::vector<std::string> ids;
  fs::directory_iterator it(dir, ec);
  if (ec)
    return util::fail("failed to read Workbench run dir " + dir.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != kExtension) continue;
    const std::string stem = path.stem().string();
    // A stem that is no valid workbench id is passed over and its file stays, since the id is used
    // to build paths.
    if (!util::utf8_text::is_valid(stem) || !checks::validate_package_segment(stem, "workbenchId"))
      continue;
    ids.push_back(stem);
  }
  std::string failures;
  // One workbench's failure does not keep the others from being cleaned; the texts are gathered
  // and answered together.
  for (const auto& id : ids)
    if (auto cleaned = clean_up_abandoned_start(root, id, timings, info); !cleaned)
      failures += (failures.empty() ? "" : "; ") + cleaned.error();
  if (!failures.empty()) return util::fail(failures);
  return {};
}

}  // namespace workbench::pending_start
