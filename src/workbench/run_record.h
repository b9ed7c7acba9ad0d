// Run records: workbenches/run/<workbenchId>.json, one per sidecar this shell started, naming
// its package, pid, loopback address and (since "v2") its process identity, so a later stop can
// prove that a pid still belongs to that sidecar.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/processes/process_identity.h"
#include "util/error.h"
#include "util/json_strict.h"

namespace workbench::run_record {

struct WorkbenchRunRecord {
  std::string record_version;
  std::string workbench_id;
  std::string workbench_code;
  std::string version;
  std::uint32_t pid = 0;
  std::string host;
  std::uint16_t port = 0;
  std::string base_url;
  std::string package_dir;
  std::string entrypoint;
  std::optional<server::processes::ProcessIdentity> process_identity;
  std::string started_at;
  std::string updated_at;
  bool operator==(const WorkbenchRunRecord&) const = default;
};

std::filesystem::path run_record_path(const std::filesystem::path& root,
                                      std::string_view workbench_id);
util::Result<WorkbenchRunRecord> decode(const util::OrderedJson& value,
                                        const util::DecodeContext& context = {});
util::Result<WorkbenchRunRecord> deserialize_json(std::string_view text);
util::OrderedJson to_json(const WorkbenchRunRecord& record);
util::Result<void> validate_run_record(const WorkbenchRunRecord& record);

// None when the file does not exist; otherwise the checked record or the first error.
util::Result<std::optional<WorkbenchRunRecord>> read_run_record(const std::filesystem::path& root,
                                                                std::string_view workbench_id);
util::Result<void> write_run_record(const std::filesystem::path& root,
                                    const WorkbenchRunRecord& record);
util::Result<void> clear_run_record(const std::filesystem::path& root,
                                    std::string_view workbench_id);
// The record goes only while it still names what the caller stopped or found gone: the record
// it read, or a process by pid. One written meanwhile by a newer start stays, and so does one
// that can no longer be read (its own reader clears it).
util::Result<void> clear_run_record_if_unchanged(const std::filesystem::path& root,
                                                 std::string_view workbench_id,
                                                 const WorkbenchRunRecord& seen);
util::Result<void> clear_run_record_of_pid(const std::filesystem::path& root,
                                           std::string_view workbench_id, std::uint32_t pid);
// A record that cannot be read goes while it still cannot (a start may replace it meanwhile).
util::Result<void> clear_invalid_run_record(const std::filesystem::path& root,
                                            std::string_view workbench_id);
// A missing file is success; other failures "failed to remove <path>: <error>".
util::Result<void> remove_file_if_exists(const std::filesystem::path& path);

// The canonical path as text, or the path as given when it cannot be made canonical.
std::string normalized_path_text(const std::filesystem::path& path);
bool same_package_dir(const std::filesystem::path& a, const std::filesystem::path& b);
bool run_record_matches_installation(const WorkbenchRunRecord& record,
                                     std::string_view workbench_id, std::string_view version,
                                     const std::filesystem::path& package_dir,
                                     std::string_view entrypoint);

}  // namespace workbench::run_record
