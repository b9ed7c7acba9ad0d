// Package archives: a downloaded zip is unpacked into a fresh staging directory under fixed
// limits (entry count, bytes per entry, bytes in all; held against the directory's declared sizes
// first and the bytes actually inflated while writing), refusing symbolic links and any name that
// could leave the destination, and then moved into packages/<id>/<version> by one rename.
// Every failure is the exact text that the install command answers. Nothing here takes a lock:
// the install holds the store lock around all of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "util/error.h"

namespace workbench::package_archive {

struct ArchiveLimits {
  std::uint64_t max_entries = 10000;
  std::uint64_t max_entry_bytes = 536870912;   // 512 MiB
  std::uint64_t max_total_bytes = 1073741824;  // 1 GiB
};

// One entry as the central directory describes it.
struct ZipEntryInfo {
  std::string name;                        // as stored
  std::optional<std::uint32_t> unix_mode;  // none: no mode to apply
};

// The Unix mode of an entry from its host system and external attributes (Unix: the upper 16
// bits; MS-DOS: 0o100664 or 0o40775 for a directory, & 0o555 when read-only; else none).
std::optional<std::uint32_t> entry_unix_mode(std::uint8_t host_system,
                                             std::uint32_t external_attributes);

// The entry's relative path, or why it may not be unpacked.
util::Result<std::string> validate_zip_entry_path(const ZipEntryInfo& entry);

// Unpacks the archive bytes below `destination`. On failure whatever was written stays; the
// caller's staging guard removes it.
util::Result<void> extract_zip_to(std::span<const std::uint8_t> bytes,
                                  const std::filesystem::path& destination,
                                  const ArchiveLimits& limits = {});

// <root>/workbenches/packages/<workbenchId>/<version>
std::filesystem::path installed_package_dir(const std::filesystem::path& root,
                                            const std::string& workbench_id,
                                            const std::string& version);

// <root>/workbenches/staging
std::filesystem::path staging_root(const std::filesystem::path& root);

// Creates <root>/workbenches/staging/<id>-<version>-<unix ms>, empty. `cleanup_stale` (the stale
// staging clean-up) runs first; its outcome does not matter here.
util::Result<std::filesystem::path> prepare_staging_dir(
    const std::filesystem::path& root, const std::string& workbench_id, const std::string& version,
    const std::function<void(const std::filesystem::path&)>& cleanup_stale,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Removes a staging directory when dropped (after a successful move it finds nothing).
class StagingDir {
 public:
  explicit StagingDir(std::filesystem::path path) : path_(std::move(path)) {}
  ~StagingDir();
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The package directory that a move put in place. When the version was installed before, its
// old directory waits in staging under a name the stale clean-up knows: commit() deletes it; a
// drop without commit() puts it back in place of the new one, so a failed reinstall leaves the
// recorded version whole.
class InstalledPackage {
 public:
  InstalledPackage(std::filesystem::path path, std::optional<std::filesystem::path> replaced)
      : path_(std::move(path)), replaced_(std::move(replaced)) {}
  InstalledPackage(InstalledPackage&& other) noexcept;
  InstalledPackage& operator=(InstalledPackage&&) = delete;
  InstalledPackage(const InstalledPackage&) = delete;
  ~InstalledPackage();
  const std::filesystem::path& path() const { return path_; }
  // The staging directory holding the old copy of this version ("package" inside), if any.
  const std::optional<std::filesystem::path>& replaced() const { return replaced_; }
  void commit();

 private:
  std::filesystem::path path_;
  std::optional<std::filesystem::path> replaced_;
  bool done_ = false;
};

// Moves the staging directory to installed_package_dir(root, id, version). The staging path is
// removed in every case. `now` names the aside directory of a replaced version.
util::Result<InstalledPackage> install_staging_dir(
    const std::filesystem::path& root, const std::string& workbench_id, const std::string& version,
    const std::filesystem::path& staging,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Removes the tree at `path` (a link there is removed, not followed). Failures other than "not
// found" are logged as warnings and otherwise ignored.
void remove_workbench_dir(const std::filesystem::path& path);

}  // namespace workbench::package_archive
