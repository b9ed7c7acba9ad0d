// Making the state files agree with a sidecar that now runs: its run record first, then its
// registry record (carrying over what earlier installs and the page left there), then the
// retirement of this workbench's package versions that nothing uses any more. The caller holds
// the runtime store lock for the whole call.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_info.h"
#include "util/error.h"
#include "workbench/registry.h"

namespace workbench::persist {

struct InstallFacts {
  std::string workbench_id, workbench_code, version, platform, arch;
  std::filesystem::path package_dir;
  std::string entrypoint;  // as the manifest writes it
  std::string base_url;
  std::uint32_t pid = 0;
  // Install metadata: only an install gives them.
  std::optional<std::string> package_sha256;
  std::optional<std::uint64_t> package_size_bytes;
  std::optional<std::string> name, description, icon_url;
  std::optional<std::string> sync_state, sync_error;
  std::optional<registry::WorkbenchManagedCliRecord> managed_cli;
  std::vector<registry::WorkbenchManagedSkillRecord> managed_skills;
};

// Every item with that id goes; the others keep their order.
void remove_install_record(std::vector<registry::WorkbenchInstallRecord>& items,
                           std::string_view workbench_id);

// The port of "http://127.0.0.1:<port>" (1..65535, one leading "+" allowed, nothing after).
util::Result<std::uint16_t> loopback_base_url_port(std::string_view base_url);

util::Result<void> persist_install_success(
    const std::filesystem::path& root, const InstallFacts& facts,
    const platform::ProcessInfo& info = platform::system_process_info());

// The last phase alone: stale staging, then every complete, unused other version retired.
// Problems are logged.
void retire_unused_packages(const std::filesystem::path& root, std::string_view workbench_id,
                            const platform::ProcessInfo& info = platform::system_process_info());

}  // namespace workbench::persist
