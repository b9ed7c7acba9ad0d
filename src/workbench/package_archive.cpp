/*
 * Unpacks a package zip into a staging directory and swaps that directory into the installed place
 * in a way that can be undone. The expected order is prepare_staging_dir, extract_zip_to,
 * install_staging_dir, and commit on the InstalledPackage it returns once the new version is
 * recorded. Until that commit, the replaced copy of the same version waits under staging, and
 * destroying the InstalledPackage puts it back. Extraction checks the names and sizes of the whole
 * archive before writing, then counts the real bytes again while inflating. Failed removals are
 * logged and do not stop the operation.
 */
#include "workbench/package_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/log.h"
#include "util/fd.h"
#include "util/zip_reader.h"

namespace workbench::package_archive {
namespace fs = std::filesystem;

namespace {
constexpr const char* kLogTarget = "app_lib::workbench_sidecar_installer";
constexpr std::size_t kCopyBuffer = 65536;
constexpr std::uint8_t kHostMsDos = 0;
constexpr std::uint8_t kHostUnix = 3;

std::string shown(const fs::path& p) { return p.string(); }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The rule for every path a package names inside itself.
util::Result<void> validate_relative_package_path(std::string_view value, std::string_view label) {
  // trimmed serves only to refuse a blank path; the checks that follow look at the untrimmed
  // value, so surrounding spaces remain part of the name.
  std::string_view trimmed = value;
  while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty() || value.find('\\') != std::string_view::npos)
    return util::fail(std::string(label) + " must be a relative package path");
  if (value.front() == '/') return util::fail(std::string(label) + " must not be absolute");
  // Components as the path type splits them: empty parts vanish, "." survives only in front.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound is inclusive so that the piece after the last slash is visited as well; for "dir/"
  // that piece is empty and gets dropped. This is why directory entries pass.
  while (start <= value.size()) {
    std::size_t end = value.find('/', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view part = value.substr(start, end - start);
    // "a//b" and "a/./b" both give a, b and are accepted. "./a" keeps its leading dot and is
    // refused by the last loop.
    if (!part.empty() && (part != "." || parts.empty())) parts.push_back(part);
    start = end + 1;
  }
  // Separates two errors: "." or ".." alone names nothing, while "a/../b" does name something but
  // contains a step that is not allowed.
  bool any_normal = false;
  for (auto part : parts) any_normal = any_normal || (part != "." && part != "..");
  if (!any_normal) return util::fail(std::string(label) + " must name a file");
  for (auto part : parts)
    if (part == "." || part == "..")
      return util::fail(std::string(label) + " must not escape the package root");
  return {};
}

// A name the zip reader would place inside the archive's top level: no NUL, not rooted, and no
// ".." climbing above the start.
bool has_enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (!name.empty() && name.front() == '/') return false;
  std::size_t depth = 0, start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    // depth counts the directories entered so far. "a/../b" goes 1, 0, 1 and passes here, while
    // "a/../../b" needs a step up at depth 0 and fails. validate_relative_package_path is stricter
    // and afterwards refuses the first one too.
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

util::Result<ZipEntryInfo> read_entry(const util::zip::Archive& archive, std::uint64_t index,
                                      std::uint64_t* declared_size) {
  auto st = archive.entry(index, util::zip::Names::Decoded);
  if (!st || !st->name || !st->attributes)
    return util::fail("failed to read Workbench package entry: " + archive.error_text());
  // A size the archive does not state counts as 0 in the first pass; extract_file still applies
  // the limits to the bytes that really arrive.
  if (declared_size != nullptr) *declared_size = st->size.value_or(0);
  return ZipEntryInfo{*st->name, entry_unix_mode(st->attributes->host, st->attributes->external)};
}

bool is_directory_entry(const std::string& name) { return !name.empty() && name.back() == '/'; }

std::string entry_too_large(const std::string& what, std::uint64_t limit) {
  return "Workbench package entry " + what + " exceeds maximum size of " + std::to_string(limit) +
         " bytes";
}
std::string total_too_large(std::uint64_t limit) {
  return "Workbench package exceeds maximum uncompressed size of " + std::to_string(limit) +
         " bytes";
}

// total_written belongs to the caller and runs on across all files, so the total limit covers the
// archive and not one entry. Parent directories are made here because an archive need not list
// them as entries of their own. On failure a partly written file stays behind; discarding it falls
// to whoever owns the destination.
util::Result<void> extract_file(const util::zip::Archive& archive, std::uint64_t index,
                                const ZipEntryInfo& entry, const fs::path& target,
                                const ArchiveLimits& limits, std::uint64_t& total_written) {
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      return util::fail("failed to create Workbench package parent dir " +
                        shown(target.parent_path()) + ": " + ec.message());
  }
  // O_NOFOLLOW makes the open fail if the last component is a symbolic link, so the data cannot
  // land in the link's target.
  util::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out)
    return util::fail("failed to create Workbench package file " + shown(target) + ": " +
                      std::strerror(errno));

  auto in = archive.open_entry(index);
  if (!in)
    return util::fail("failed to extract Workbench package file " + shown(target) + ": " +
                      in.error());
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  std::uint64_t entry_written = 0;
  for (;;) {
    const auto n = in->read(buffer);
    if (!n)
      return util::fail("failed to extract Workbench package file " + shown(target) + ": " +
                        n.error());
    if (*n == 0) break;
    const auto count = static_cast<std::uint64_t>(*n);
    // The directory's sizes may lie: the limits bind what actually comes out.
    if (__builtin_add_overflow(entry_written, count, &entry_written))
      return util::fail("Workbench package entry size overflowed while extracting");
    // Tested before the write, so the piece that crosses a limit never reaches the disk. A file of
    // exactly max_entry_bytes is still accepted.
    if (entry_written > limits.max_entry_bytes)
      return util::fail(entry_too_large(shown(target), limits.max_entry_bytes));
    if (__builtin_add_overflow(total_written, count, &total_written))
      return util::fail("Workbench package uncompressed size overflowed while extracting");
    if (total_written > limits.max_total_bytes)
      return util::fail(total_too_large(limits.max_total_bytes));
    auto wrote = util::write_all(out.get(), std::span<const std::uint8_t>(buffer.data(), *n));
    if (!wrote)
      return util::fail("failed to extract Workbench package file " + shown(target) + ": " +
                        std::strerror(wrote.error()));
  }
  // Only the nine permission bits are applied, so 0104755 gives 0755 without set-user-ID. fchmod
  // is not subject to the umask, unlike the mode given to open. An entry without a known mode
  // keeps what open gave it and is not executable.
  if (entry.unix_mode && ::fchmod(out.get(), *entry.unix_mode & 0777) != 0)
    return util::fail("failed to set Workbench package file mode " + shown(target) + ": " +
                      std::strerror(errno));
  return {};
}

std::uint64_t unix_nanos(std::chrono::system_clock::time_point now) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}
}  // namespace

std::optional<std::uint32_t> entry_unix_mode(std::uint8_t host_system,
                                             std::uint32_t external_attributes) {
  // All-zero attributes are taken as "no mode given". Otherwise a Unix entry would yield mode 0
  // and its file would end up unreadable.
  if (external_attributes == 0) return std::nullopt;
  // Unix archivers keep the full st_mode, file type included, in the upper 16 bits: 0x81ED0000
  // gives 0100755. The type is what validate_zip_entry_path needs to recognise a symlink.
  if (host_system == kHostUnix) return external_attributes >> 16;
  if (host_system == kHostMsDos) {
    std::uint32_t mode = (external_attributes & 0x10) ? 040775 : 0100664;
    // The mask clears the write bits and also the file type: 0100664 becomes 0444 and 040775
    // becomes 0555. Nothing here depends on the lost type, as directories are recognised by their
    // trailing slash.
    if (external_attributes & 0x01) mode &= 0555;
    return mode;
  }
  return std::nullopt;
}

// The three checks go from kind to name: symlinks are refused outright, then names that leave the
// top level, then those that break the package's path rule. An entry without a mode cannot be
// recognised as a symlink and would be written as a regular file holding the link text.
util::Result<std::string> validate_zip_entry_path(const ZipEntryInfo& entry) {
  if (entry.unix_mode && (*entry.unix_mode & 0170000) == 0120000)
    return util::fail("Workbench package must not contain symlinks");
  if (!has_enclosed_name(entry.name))
    return util::fail("Workbench package contains an unsafe path: " + entry.name);
  TRY(validate_relative_package_path(entry.name, "workbench package entry"));
  return entry.name;
}

// Requires an existing or creatable destination that the caller is ready to throw away, since an
// error in the second pass leaves the files written so far.
util::Result<void> extract_zip_to(std::span<const std::uint8_t> bytes, const fs::path& destination,
                                  const ArchiveLimits& limits) {
  // The archive only borrows the bytes; they outlive it.
  auto archive = util::zip::Archive::open_buffer(bytes, {});
  if (!archive) return util::fail("failed to open Workbench package zip: " + archive.error().text);
  const auto entries = archive->size();
  if (!entries) return util::fail("failed to open Workbench package zip: " + archive->error_text());
  const std::uint64_t count = *entries;
  // Refused by count alone, before any entry is read, which bounds the work of both passes.
  if (count > limits.max_entries)
    return util::fail("Workbench package contains too many entries: max " +
                      std::to_string(limits.max_entries));

  // First pass: names and declared sizes, before anything is written.
  std::uint64_t declared_total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t size = 0;
    auto entry = TRY(read_entry(*archive, i, &size));
    TRY(validate_zip_entry_path(entry));
    if (is_directory_entry(entry.name)) continue;
    if (size > limits.max_entry_bytes)
      return util::fail(entry_too_large(entry.name, limits.max_entry_bytes));
    // The overflow check comes before the comparison: a sum that wrapped past 64 bits would be
    // small and slip under max_total_bytes.
    if (__builtin_add_overflow(declared_total, size, &declared_total))
      return util::fail("Workbench package uncompressed size overflowed");
    if (declared_total > limits.max_total_bytes)
      return util::fail(total_too_large(limits.max_total_bytes));
  }

  // Second pass: write, holding the limits against the inflated bytes.
  std::uint64_t total_written = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = TRY(read_entry(*archive, i, nullptr));
    // Validated again because the entry is read anew; the path joined to destination is the very
    // string that was checked.
    const std::string relative = TRY(validate_zip_entry_path(entry));
    const fs::path target = destination / relative;
    if (is_directory_entry(entry.name)) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec)
        return util::fail("failed to create Workbench package dir " + shown(target) + ": " +
                          ec.message());
      continue;
    }
    TRY(extract_file(*archive, i, entry, target, limits, total_written));
  }
  return {};
}

fs::path installed_package_dir(const fs::path& root, const std::string& workbench_id,
                               const std::string& version) {
  return root / "workbenches" / "packages" / workbench_id / version;
}

fs::path staging_root(const fs::path& root) { return root / "workbenches" / "staging"; }

util::Result<fs::path> prepare_staging_dir(
    const fs::path& root, const std::string& workbench_id, const std::string& version,
    const std::function<void(const fs::path&)>& cleanup_stale,
    std::chrono::system_clock::time_point now) {
  // Runs before the new directory exists, so the clean-up cannot take it for a leftover. An empty
  // function skips the step.
  if (cleanup_stale) cleanup_stale(root);
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0)
    return util::fail(
        "failed to create Workbench staging timestamp: the clock is before the Unix epoch");
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  const fs::path path =
      staging_root(root) / (workbench_id + "-" + version + "-" + std::to_string(millis));
  // Two calls with the same id and version in one millisecond get the same name. Removing what is
  // there ensures that extraction starts in an empty directory.
  remove_workbench_dir(path);
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec)
    return util::fail("failed to create Workbench staging dir " + shown(path) + ": " +
                      ec.message());
  return path;
}

StagingDir::~StagingDir() {
  if (!path_.empty()) remove_workbench_dir(path_);
}

// Marks the source as done, so only the new object can still restore or clean up. Without that,
// the moved-from object's destructor could undo an installation that is still in use.
InstalledPackage::InstalledPackage(InstalledPackage&& other) noexcept
    : path_(std::move(other.path_)), replaced_(std::move(other.replaced_)), done_(other.done_) {
  other.done_ = true;
}

// To be called once the new version is recorded. It gives up the way back by deleting the replaced
// copy; done_ makes a second call harmless and turns the destructor into a no-op.
void InstalledPackage::commit() {
  if (done_) return;
  done_ = true;
  if (replaced_) remove_workbench_dir(*replaced_);
}

InstalledPackage::~InstalledPackage() {
  // With no replaced copy there is nothing to go back to, so a first installation stays on disk
  // even without a commit.
  if (done_ || !replaced_) return;
  // The new package was never recorded: the recorded one goes back in its place.
  remove_workbench_dir(path_);
  std::error_code ec;
  fs::rename(*replaced_ / "package", path_, ec);
  // A copy that could not go back stays where it is rather than being deleted.
  if (ec) {
    framework::log::logger(kLogTarget)
        ->warn("failed to restore Workbench package {}: {}", shown(path_), ec.message());
    return;
  }
  // replaced_ is the holding directory and not the package in it; after the rename only this empty
  // shell is left to delete.
  remove_workbench_dir(*replaced_);
}

util::Result<InstalledPackage> install_staging_dir(const fs::path& root,
                                                   const std::string& workbench_id,
                                                   const std::string& version,
                                                   const fs::path& staging,
                                                   std::chrono::system_clock::time_point now) {
  // Takes charge of staging on every return path. After a successful rename the path no longer
  // exists, and removing it does nothing.
  StagingDir staging_guard(staging);
  const fs::path target = installed_package_dir(root, workbench_id, version);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec)
    return util::fail("failed to create Workbench package parent dir " +
                      shown(target.parent_path()) + ": " + ec.message());

  // An installed copy of this version moves aside (a name the stale clean-up removes a day later
  // if we die) rather than being deleted before its replacement is in place.
  std::optional<fs::path> aside;
  // symlink_status also reports a dangling link at the target, which a check that follows links
  // would miss.
  if (fs::exists(fs::symlink_status(target, ec))) {
    const fs::path gc =
        staging_root(root) / ("gc-" + workbench_id + "-" + std::to_string(unix_nanos(now)));
    remove_workbench_dir(gc);
    fs::create_directories(gc, ec);
    // Runs only if the holding directory was made, so ec keeps the first failure. If this rename
    // fails, the installed copy has not moved and only the holding directory is removed.
    if (!ec) fs::rename(target, gc / "package", ec);
    if (ec) {
      remove_workbench_dir(gc);
      return util::fail("failed to install Workbench package " + shown(target) + ": " +
                        ec.message());
    }
    aside = gc / "package";
  }
  // The target is free at this point, which matters because a directory cannot be renamed over a
  // non-empty one. Both paths lie under root/workbenches, so normally this is a single rename
  // without copying.
  fs::rename(staging, target, ec);
  if (ec) {
    const std::string text =
        "failed to install Workbench package " + shown(target) + ": " + ec.message();
    if (aside) {
      std::error_code back;
      // Rolls back at once, as no InstalledPackage exists yet to do it. If that fails as well, the
      // old copy is left in the holding directory, and the caller still gets the original error.
      fs::rename(*aside, target, back);
      if (back)
        framework::log::logger(kLogTarget)
            ->warn("failed to restore Workbench package {}: {}", shown(target), back.message());
      else
        remove_workbench_dir(aside->parent_path());
    }
    return util::fail(text);
  }
  return InstalledPackage(target,
                          aside ? std::optional<fs::path>(aside->parent_path()) : std::nullopt);
}

// Best effort by design of its callers: it returns nothing and reports failures to the log, so it
// can be used in destructors. A missing path is not an error.
void remove_workbench_dir(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    framework::log::logger(kLogTarget)
        ->warn("failed to remove Workbench dir {}: {}", shown(path), ec.message());
}

}  // namespace workbench::package_archive
