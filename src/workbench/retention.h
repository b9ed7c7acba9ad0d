// Which package directories of a workbench are still in use (registry, run record, published
// shims, running command lines), moving the others out of the packages tree, and deleting
// staging entries that are a day old. A managed directory that is a link or not a directory
// stops the operation; links are never followed.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_info.h"
#include "util/error.h"

namespace workbench::retention {

inline constexpr std::chrono::seconds kStaleAge{86400};

// The path itself (a final link not followed) must be a directory.
util::Result<void> ensure_plain_directory(const std::filesystem::path& path);
// canonical(<root>)/workbenches/packages/<workbenchId>, each step a plain directory.
util::Result<std::filesystem::path> package_root_for(const std::filesystem::path& root,
                                                     std::string_view workbench_id);
// Registry package directories (and previous versions), the workbench's run record, and the
// canonical targets of the links in <root>/bin.
util::Result<std::vector<std::filesystem::path>> collect_active_packages(
    const std::filesystem::path& root, std::string_view workbench_id);
// Every process's command line, once as reported and once with the root's text replaced by its
// canonical text.
util::Result<std::string> list_process_commands(
    const std::filesystem::path& root,
    const platform::ProcessInfo& info = platform::system_process_info());
bool command_uses_package(const std::filesystem::path& package_dir,
                          const std::vector<std::filesystem::path>& active,
                          std::string_view commands);
// Renames the directory to staging/gc-<name>-<unix ns>/package, then deletes that tree.
util::Result<void> retire_package_dir(const std::filesystem::path& root, std::string_view name,
                                      const std::filesystem::path& package_dir);
// Staging entries named <a>-<b>-<number>, directories themselves, at least a day old by
// modification time. Problems are logged, never returned.
void cleanup_stale_staging(
    const std::filesystem::path& root,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// A package directory moved into the packages tree but not yet recorded. Dropped without
// commit(), it retires the directory unless it lies outside packages/<workbenchId> or something
// still uses it; problems are logged, never returned.
class UncommittedPackage {
 public:
  UncommittedPackage(std::filesystem::path root, std::string workbench_id,
                     std::filesystem::path package_dir,
                     const platform::ProcessInfo& info = platform::system_process_info())
      : root_(std::move(root)),
        workbench_id_(std::move(workbench_id)),
        package_dir_(std::move(package_dir)),
        info_(&info) {}
  UncommittedPackage(const UncommittedPackage&) = delete;
  UncommittedPackage& operator=(const UncommittedPackage&) = delete;
  ~UncommittedPackage();
  void commit() { committed_ = true; }

 private:
  util::Result<void> retire() const;
  std::filesystem::path root_;
  std::string workbench_id_;
  std::filesystem::path package_dir_;
  const platform::ProcessInfo* info_;
  bool committed_ = false;
};

// The name rule of the stale cleanup.
bool is_stale_staging_name(std::string_view name);

}  // namespace workbench::retention
