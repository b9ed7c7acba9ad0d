// A sidecar start in flight, written down before the child is spawned and again with its pid,
// so that what a shell killed in the middle of a start leaves behind can be found and stopped:
// workbenches/run/<workbenchId>.pending, beside the run record (whose form it leaves alone).
// It goes once the run record and the registry name the started child, or the child is stopped.
// Every start holds the store lock while its file exists, so one found under that lock belongs
// to a start that was abandoned.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_info.h"
#include "server/processes/process_identity.h"
#include "util/error.h"
#include "workbench/sidecar_stop.h"

namespace workbench::pending_start {

struct PendingStart {
  std::string workbench_id;
  std::string version;
  std::string package_dir;
  std::string entrypoint;  // the resolved entrypoint file
  // An install's newly placed version directory: retired with the start unless something
  // records or uses it by then.
  std::optional<std::string> uncommitted_package_dir;
  std::uint32_t pid = 0;  // 0 until spawned
  std::optional<server::processes::ProcessIdentity> process_identity;
  std::string created_at;
  bool operator==(const PendingStart&) const = default;
};

std::filesystem::path pending_start_path(const std::filesystem::path& root,
                                         std::string_view workbench_id);
util::Result<void> write_pending_start(const std::filesystem::path& root,
                                       const PendingStart& pending);
// None when there is no file.
util::Result<std::optional<PendingStart>> read_pending_start(const std::filesystem::path& root,
                                                             std::string_view workbench_id);
util::Result<void> clear_pending_start(const std::filesystem::path& root,
                                       std::string_view workbench_id);

// What an abandoned start of the workbench left: its child stopped once its identity (pid,
// start marker, executable; a script entrypoint may have replaced its interpreter by its server)
// proves it is that child, or, when the pid was never written, the processes running its
// entrypoint or a program of its package; an install's new version retired unless in use; the
// file removed. A start that got as far as its run record and registry entry only loses the file.
// The caller holds the store lock. A failed stop keeps the file for the next attempt.
util::Result<void> clean_up_abandoned_start(
    const std::filesystem::path& root, std::string_view workbench_id,
    const sidecar_stop::StopTimings& timings = {},
    const platform::ProcessInfo& info = platform::system_process_info());
// The same for every pending start in the run directory; failures joined by "; ".
util::Result<void> clean_up_abandoned_starts(
    const std::filesystem::path& root, const sidecar_stop::StopTimings& timings = {},
    const platform::ProcessInfo& info = platform::system_process_info());

}  // namespace workbench::pending_start
