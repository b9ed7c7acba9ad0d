// The installed application as a versioned tree, and the install step of an update into it:
//   <root>/versions/<version>/   one version: the executable, its resources, "release.json"
//   <root>/current -> versions/<version>   the version that starts
//   <root>/previous -> versions/<version>  the one it replaced, kept for rollback
// An update package is a zip of one version directory (its entries relative to it) holding the
// release record {"version", "target", "executable"}. It is extracted into a staging directory
// beside the versions, checked, synced and renamed into place; renaming a new `current` link
// over the old one is the only commit point, so a failure leaves the running version as it was.
// Blocking file work throughout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/cache.h"
#include "util/error.h"

namespace desktop_updater::installed_tree {

inline constexpr const char* kReleaseRecord = "release.json";
inline constexpr const char* kVersionsDir = "versions";
inline constexpr const char* kCurrentLink = "current";
inline constexpr const char* kPreviousLink = "previous";
inline constexpr const char* kStagingPrefix = ".staging-";
// The launcher (<prefix>/bin/tevaro -> ../lib/tevaro/current/tevaro) and the desktop entry start
// this name in whatever version `current` names, so every version's executable carries it.
inline constexpr const char* kLauncherExecutable = "tevaro";

struct Layout {
  std::filesystem::path root;
  std::string running_version;  // the name of the running version's directory
  std::filesystem::path running_executable;
};

// The tree that holds `executable` (the running program, links resolved): it must be
// <root>/versions/<version>/<name> with <root>/current a link into versions and both writable.
// Anything else (a build directory, a system package) is refused with
// "update_install_unsupported: ..." naming why.
util::Result<Layout> locate(const std::filesystem::path& executable);
// The same for /proc/self/exe.
util::Result<Layout> locate_running();

struct ExtractLimits {
  std::uint64_t max_entries = 20000;
  std::uint64_t max_total_bytes = 2ull * 1024 * 1024 * 1024;  // uncompressed, all entries
  std::uint64_t space_margin = 64ull * 1024 * 1024;           // left free after the install
  std::size_t max_record_bytes = 64 * 1024;
};

struct ReleaseRecord {
  std::string version, target, executable;
};

// Extracts `package` into the existing empty directory `dir`: no absolute names, no "." or
// ".." parts, no links, devices or other special entries, no name twice, at most the limits'
// entries and bytes; files are created O_EXCL|O_NOFOLLOW with mode 0755 when the archive marks
// any execute bit, else 0644, and synced. Errors: "update_package_invalid: ..." for the archive,
// "update_install_failed: ..." for the file system.
util::Result<void> extract_package(const cache::Bytes& package, const std::filesystem::path& dir,
                                   const ExtractLimits& limits);

// The release record of an extracted version directory, checked against the update's version
// and target; the executable it names must be kLauncherExecutable and a regular executable file
// there.
util::Result<ReleaseRecord> check_release_record(const std::filesystem::path& dir,
                                                 std::string_view version, std::string_view target,
                                                 std::size_t max_bytes = 64 * 1024);

// The same checks on the package itself, in memory, without writing anything: every entry as
// extraction checks it, and the release record with its executable entry. The install runs it
// before anything is stopped.
util::Result<ReleaseRecord> check_package(const cache::Bytes& package, std::string_view version,
                                          std::string_view target,
                                          const ExtractLimits& limits = {});

// The install step: free space, staged extraction, record check, sync, rename into
// versions/<version>, `previous` and then `current` replaced. Answers the new executable.
util::Result<std::filesystem::path> install_package(
    const Layout& layout, std::string_view version, std::string_view target,
    const cache::Bytes& package, const ExtractLimits& limits = {},
    const cache::FreeSpaceProbe& free_space = nullptr);

// At start: removes stale staging directories and link temporaries, and every version other
// than the running one and those `current` and `previous` name. Failures are skipped.
void clean_up(const Layout& layout);

}  // namespace desktop_updater::installed_tree
