/*
 * Turns a checked update package into a new version directory of the running installation and
 * switches the tree's links to it. `locate` derives a `Layout` from the executable's path, and
 * `install_package` and `clean_up` work on that layout. `check_package` judges a package in
 * memory. `install_package` extracts it to staging, reads the release record back from disk,
 * renames the directory into place and replaces the links, `current` last. Both ways run through
 * `open_archive`, `scan` and `parse_release_record`, so they apply the same rules to names, sizes
 * and the record. Failures come back as strings that begin with an error code.
 */
#include "update/installed_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "platform/update_target.h"
#include "util/fd.h"
#include "util/json_strict.h"
#include "util/random.h"
#include "util/zip_reader.h"

namespace desktop_updater::installed_tree {
namespace {

namespace fs = std::filesystem;

util::Error unsupported(std::string_view why) {
  return "update_install_unsupported: " + std::string(why) +
         "; only an installation made with `make install` can update itself";
}
util::Error invalid(std::string_view why) { return "update_package_invalid: " + std::string(why); }
// `err` is an errno value handed in by the caller, because clean-up calls made before the message
// is built may overwrite errno, as the unlink in `replace_link` can.
util::Error io_failed(std::string_view what, int err) {
  return "update_install_failed: " + std::string(what) + ": " + std::strerror(err);
}

// One path part that may name a version or an executable inside a version directory.
bool plain_name(std::string_view name) {
  // Refusing a leading dot also keeps staging directories and link temporaries from passing as
  // versions. The length is counted in bytes, and 255 is the usual Linux limit for one path part.
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." && name[0] != '.' &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Uses lstat, so a symbolic link to a directory does not count as one.
bool writable_dir(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK) == 0;
}

// The version directory name a link of the tree points at ("versions/<name>"), if it does.
std::optional<std::string> link_version(const fs::path& link) {
  // Reads the link's text part by part and does not ask whether the target exists.
  // "versions/1.2.3" gives "1.2.3"; "/opt/versions/1.2.3" fails at its first part "/", and
  // "versions/1.2.3/bin" fails because a third part follows.
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return std::nullopt;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  auto it = target.begin();
  if (it == target.end() || *it != kVersionsDir) return std::nullopt;
  if (++it == target.end()) return std::nullopt;
  std::string name = it->string();
  if (++it != target.end() || !plain_name(name)) return std::nullopt;
  return name;
}

// Answers 0 or the errno value. Called with O_DIRECTORY it makes a directory's entries durable,
// which syncing the files inside does not guarantee.
int sync_path(const fs::path& path, int flags) {
  util::Fd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

// One archive entry that passed `scan`. `index` is its position in the archive, used to open it
// again for reading, and `size` is the declared uncompressed size, 0 for a directory.
struct Entry {
  std::uint64_t index = 0;
  std::string name;  // without a trailing '/'
  bool directory = false;
  bool executable = false;
  std::uint64_t size = 0;
};

// Every entry checked before anything is written.
util::Result<std::vector<Entry>> scan(const util::zip::Archive& archive,
                                      const ExtractLimits& limits) {
  const auto size = archive.size();
  if (!size) return util::fail(invalid("unreadable archive"));
  const std::uint64_t count = *size;
  if (count > limits.max_entries)
    return util::fail(invalid("more than " + std::to_string(limits.max_entries) + " entries"));
  // `total` and `names` run across the whole archive, so the byte cap and the duplicate check
  // cover all entries together.
  std::vector<Entry> entries;
  std::set<std::string> names;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto st = archive.entry(i, util::zip::Names::Raw);
    if (!st || !st->name || !st->size) return util::fail(invalid("unreadable entry"));
    std::string raw = *st->name;
    Entry e;
    e.index = i;
    e.directory = !raw.empty() && raw.back() == '/';
    // Only one trailing slash is dropped: "lib/" becomes "lib", "/" becomes empty and is refused
    // below, and "lib//" becomes "lib/", whose empty last part the loop below refuses.
    if (e.directory) raw.pop_back();
    if (raw.empty() || raw.front() == '/')
      return util::fail(invalid("entry `" + *st->name + "` is absolute or empty"));
    if (raw.find('\\') != std::string::npos || raw.find('\0') != std::string::npos)
      return util::fail(invalid("entry `" + raw + "` has a forbidden character"));
    // Walks the parts between slashes. "a/../b" yields "a" and then "..", which is refused; "a//b"
    // is refused for its empty middle part. Joining the name to the staging directory therefore
    // cannot climb out of it.
    for (std::size_t start = 0;;) {
      const auto slash = raw.find('/', start);
      const std::string_view part =
          std::string_view(raw).substr(start, slash == std::string::npos ? slash : slash - start);
      if (part.empty() || part == "." || part == "..")
        return util::fail(invalid("entry `" + raw + "` leaves or bends its directory"));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (!st->attributes)
      return util::fail(invalid("entry `" + raw + "` has unreadable attributes"));
    // An entry without a Unix mode is accepted but stays non-executable, so a package whose
    // program entry has none fails the later executable check.
    if (const auto unix_mode = st->unix_mode()) {
      const mode_t mode = static_cast<mode_t>(*unix_mode);
      const mode_t type = mode & S_IFMT;
      // A type of 0 means the mode carries no file type bits; the trailing slash alone then
      // decides whether the entry is a directory.
      if (type != 0 && type != S_IFREG && type != S_IFDIR)
        return util::fail(invalid("entry `" + raw + "` is a link or a special file"));
      if ((type == S_IFDIR) != e.directory && type != 0)
        return util::fail(invalid("entry `" + raw + "` has a type its name contradicts"));
      e.executable = (mode & 0111) != 0;
    }
    // Names are compared without their trailing slash, so a file "a" and a directory "a/" collide
    // here. A file "a" beside "a/b" passes this test and is refused during extraction, by
    // `make_parents` or `write_entry` depending on which comes first.
    if (!names.insert(raw).second) return util::fail(invalid("entry `" + raw + "` appears twice"));
    e.name = std::move(raw);
    e.size = e.directory ? 0 : *st->size;
    // Subtracting from the cap instead of adding to `total` avoids overflow with huge declared
    // sizes. With a cap of 100, a total of 60 and an entry of 50, 60 > 100 - 50 refuses the entry.
    // The first test keeps the subtraction from wrapping.
    if (e.size > limits.max_total_bytes || total > limits.max_total_bytes - e.size)
      return util::fail(invalid("more than " + std::to_string(limits.max_total_bytes) + " bytes"));
    total += e.size;
    entries.push_back(std::move(e));
  }
  return entries;
}

// Creates the directories leading to `rel` under `dir` (all ours: the staging is new).
util::Result<void> make_parents(const fs::path& dir, const std::string& rel,
                                std::set<std::string>& made, std::vector<fs::path>& dirs) {
  // Creates one directory per slash in `rel`: "a/b/c" makes "a" and "a/b" but not "c". `made`
  // spares repeated work for entries that share parents, and `dirs` collects each new directory
  // for the final sync.
  for (std::size_t slash = rel.find('/'); slash != std::string::npos;
       slash = rel.find('/', slash + 1)) {
    const std::string prefix = rel.substr(0, slash);
    if (made.contains(prefix)) continue;
    const fs::path path = dir / prefix;
    // An existing path is no error yet; the lstat below decides, and it refuses a file that an
    // earlier entry wrote under this name.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
      return util::fail(io_failed("create " + prefix, errno));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return util::fail(invalid("entry `" + prefix + "` is both a file and a directory"));
    ::chmod(path.c_str(), 0755);
    made.insert(prefix);
    dirs.push_back(path);
  }
  return {};
}

// Writes one file entry. `got` counts this entry's bytes, while `written` belongs to the caller
// and grows over all entries, so the total cap also holds for the real data and not just the
// declared sizes.
util::Result<void> write_entry(const util::zip::Archive& archive, const Entry& e,
                               const fs::path& path, std::uint64_t& written,
                               const ExtractLimits& limits) {
  const mode_t mode = e.executable ? 0755 : 0644;
  // O_EXCL refuses a path that already exists, including a directory made for an earlier entry's
  // parents, so nothing already extracted is overwritten.
  util::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) {
    if (errno == EEXIST)
      return util::fail(invalid("entry `" + e.name + "` is both a file and a directory"));
    return util::fail(io_failed("create " + e.name, errno));
  }
  auto in = archive.open_entry(e.index);
  if (!in) return util::fail(invalid("entry `" + e.name + "` cannot be read: " + in.error()));
  std::vector<std::uint8_t> buffer(1 << 16);
  std::uint64_t got = 0;
  for (;;) {
    const auto n = in->read(buffer);
    if (!n) return util::fail(invalid("entry `" + e.name + "` is damaged: " + n.error()));
    if (*n == 0) break;
    got += *n;
    written += *n;
    // The stored size is the archive's word: never write past it or past the cap.
    if (got > e.size || written > limits.max_total_bytes)
      return util::fail(invalid("entry `" + e.name + "` is larger than it declares"));
    if (auto ok = util::write_all(out.get(), std::span<const std::uint8_t>(buffer.data(), *n)); !ok)
      return util::fail(io_failed("write " + e.name, ok.error()));
  }
  if (got != e.size)
    return util::fail(invalid("entry `" + e.name + "` is shorter than it declares"));
  // The umask may have narrowed the mode; set exactly one of the two.
  if (::fchmod(out.get(), mode) != 0) return util::fail(io_failed("chmod " + e.name, errno));
  // The contents must be on disk before the version can be renamed into place and named by
  // `current`; otherwise a crash could leave a started version with incomplete files.
  if (::fsync(out.get()) != 0) return util::fail(io_failed("sync " + e.name, errno));
  // Closed by hand so that a late write error is reported instead of being lost in the destructor.
  if (out.close() != 0) return util::fail(io_failed("close " + e.name, errno));
  return {};
}

// The one way a package is opened here, so the consistency check applies to the early check, the
// space check and the extraction alike.
util::Result<util::zip::Archive> open_archive(const cache::Bytes& package) {
  auto archive = util::zip::Archive::open_buffer(package, {.check_consistency = true});
  if (!archive) {
    if (archive.error().source) return util::fail(invalid("unreadable archive"));
    return util::fail(invalid("not a zip archive (" + archive.error().text + ")"));
  }
  return std::move(*archive);
}

// The sum cannot overflow, because `scan` has already held the same total to `max_total_bytes`.
std::uint64_t declared_total(const std::vector<Entry>& entries) {
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  return total;
}

// Points a link of the tree at "versions/<version>". A symlink call cannot replace an existing
// name, so the link is made under a temporary name and renamed over the old one, which is atomic:
// a reader finds the old target or the new one, never a gap. The temporary lies in `root` to stay
// on the same file system, and its ".<name>-" prefix is what `clean_up` looks for after an
// interruption.
util::Result<void> replace_link(const fs::path& root, const char* name,
                                const std::string& version) {
  const std::string temp = root / ("." + std::string(name) + "-" + TRY(util::random_hex(8)));
  const std::string target = std::string(kVersionsDir) + "/" + version;
  if (::symlink(target.c_str(), temp.c_str()) != 0)
    return util::fail(io_failed("link " + std::string(name), errno));
  if (::rename(temp.c_str(), (root / name).c_str()) != 0) {
    // Saved first, since the unlink may change errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return util::fail(io_failed("replace " + std::string(name), err));
  }
  return {};
}

// Removes `path` on every way out unless released.
struct RemoveOnExit {
  // An empty path means released; callers clear it once the directory has been moved or committed.
  fs::path path;
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

util::Result<Layout> locate(const fs::path& executable) {
  std::error_code ec;
  // Resolves links, so a program started through `<root>/current/tevaro` is seen as
  // `<root>/versions/1.2.3/tevaro`. Its parent then names the version, the next one up must be
  // "versions", and the one above that is the root.
  const fs::path exe = fs::canonical(executable, ec);
  if (ec) return util::fail(unsupported("the running program cannot be found"));
  const fs::path version_dir = exe.parent_path();
  const fs::path versions = version_dir.parent_path();
  if (versions.filename() != kVersionsDir || !plain_name(version_dir.filename().string()))
    return util::fail(
        unsupported("the running program " + exe.string() + " is not inside a versions directory"));
  const fs::path root = versions.parent_path();
  if (!link_version(root / kCurrentLink))
    return util::fail(unsupported(root.string() + " has no `current` link into its versions"));
  // Both must be writable: the root takes the link temporaries and their renames, and the versions
  // directory takes the staging directory and the new version.
  if (!writable_dir(root) || !writable_dir(versions))
    return util::fail(unsupported(root.string() + " is not writable by this user"));
  return Layout{root, version_dir.filename().string(), exe};
}

// /proc/self/exe is the kernel's link to the running program. Once that file has been deleted the
// link no longer resolves, and `locate` answers that the program cannot be found.
util::Result<Layout> locate_running() { return locate("/proc/self/exe"); }

util::Result<void> extract_package(const cache::Bytes& package, const fs::path& dir,
                                   const ExtractLimits& limits) {
  const auto archive = TRY(open_archive(package));
  const auto entries = TRY(scan(archive, limits));
  std::set<std::string> made;
  // Starts with `dir` itself, so that its top-level entries are synced along with those of the
  // subdirectories.
  std::vector<fs::path> dirs{dir};
  std::uint64_t written = 0;
  for (const auto& e : entries) {
    // `make_parents` stops before the last part, so a directory entry gets its slash back: "lib/x"
    // becomes "lib/x/" and "x" is created too.
    TRY(make_parents(dir, e.directory ? e.name + "/" : e.name, made, dirs));
    if (e.directory) continue;
    TRY(write_entry(archive, e, dir / e.name, written, limits));
  }
  // Comes after the last file, when every directory holds its final entries.
  for (const auto& d : dirs)
    if (int err = sync_path(d, O_DIRECTORY); err != 0)
      return util::fail(io_failed("sync " + d.filename().string(), err));
  return {};
}

namespace {

util::Error executable_missing(const std::string& name) {
  return invalid("the executable `" + name + "` is missing or not executable");
}

// The record's text checked against the update; the executable's file is the caller's to check.
util::Result<ReleaseRecord> parse_release_record(const std::string& text, std::string_view version,
                                                 std::string_view target) {
  auto doc = util::parse_strict(text);
  if (!doc) return util::fail(invalid(std::string(kReleaseRecord) + ": " + doc.error()));
  util::ObjectReader reader(*doc, "a release record");
  if (auto ok = reader.require_object(); !ok)
    return util::fail(invalid(std::string(kReleaseRecord) + ": " + ok.error()));
  ReleaseRecord record;
  // Pairs each key with the member it fills, and the first missing or unusable value ends the
  // check.
  for (auto [key, slot] :
       {std::pair{"version", &record.version}, std::pair{"target", &record.target},
        std::pair{"executable", &record.executable}}) {
    auto value = reader.string(key);
    if (!value) return util::fail(invalid(std::string(kReleaseRecord) + ": " + value.error()));
    *slot = std::move(*value);
  }
  // A well-formed record for another version or platform gets its own code,
  // `update_package_mismatch`, which tells it apart from a damaged package.
  if (record.version != version)
    return util::fail("update_package_mismatch: the package holds version `" + record.version +
                      "`, not `" + std::string(version) + "`");
  if (record.target != target)
    return util::fail("update_package_mismatch: the package is for `" + record.target + "`, not `" +
                      std::string(target) + "`");
  // The callers join this name to the version directory or look it up among the entries, so it
  // must be a single part without slashes.
  if (!plain_name(record.executable))
    return util::fail(invalid("the executable is not a plain file name"));
  if (record.executable != kLauncherExecutable)
    return util::fail(invalid("the executable `" + record.executable + "` is not `" +
                              kLauncherExecutable + "`, the program the launcher starts"));
  return record;
}

}  // namespace

util::Result<ReleaseRecord> check_release_record(const fs::path& dir, std::string_view version,
                                                 std::string_view target, std::size_t max_bytes) {
  util::Fd fd(::open((dir / kReleaseRecord).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return util::fail(invalid(std::string("no readable ") + kReleaseRecord));
  // Asks for one byte more than allowed, which tells a record of exactly `max_bytes` from a larger
  // one without reading the rest.
  auto text = util::read_all(fd.get(), max_bytes + 1);
  if (!text) return util::fail(io_failed(std::string("read ") + kReleaseRecord, text.error()));
  if (text->size() > max_bytes)
    return util::fail(invalid(std::string(kReleaseRecord) + " is too large"));
  auto record = TRY(parse_release_record(*text, version, target));
  struct stat st {};
  // lstat refuses a link in place of the program, and 0100 is the owner's execute bit.
  if (::lstat((dir / record.executable).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & 0100) == 0)
    return util::fail(executable_missing(record.executable));
  return record;
}

util::Result<ReleaseRecord> check_package(const cache::Bytes& package, std::string_view version,
                                          std::string_view target, const ExtractLimits& limits) {
  const auto archive = TRY(open_archive(package));
  const auto entries = TRY(scan(archive, limits));
  // `scan` has refused duplicates, so the first match is the only one. The pointer refers into
  // `entries` and is valid as long as that vector.
  auto entry = [&](std::string_view name) -> const Entry* {
    for (const auto& e : entries)
      if (e.name == name) return &e;
    return nullptr;
  };
  const Entry* record_entry = entry(kReleaseRecord);
  if (!record_entry || record_entry->directory)
    return util::fail(invalid(std::string("no readable ") + kReleaseRecord));
  // Tested before the text is allocated, so the archive's declared size cannot demand more memory
  // than the record limit.
  if (record_entry->size > limits.max_record_bytes)
    return util::fail(invalid(std::string(kReleaseRecord) + " is too large"));
  auto in = archive.open_entry(record_entry->index);
  if (!in) return util::fail(invalid(std::string("no readable ") + kReleaseRecord));
  std::string text(static_cast<std::size_t>(record_entry->size), '\0');
  std::expected<std::size_t, std::string> got = 0;
  // An empty record skips the read and goes on to the parser with `got` at 0. Otherwise a single
  // read must deliver the full declared size, and a shorter count is reported as damage.
  if (!text.empty())
    got = in->read(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!got || *got != record_entry->size)
    return util::fail(invalid(std::string(kReleaseRecord) + " is damaged"));
  auto record = TRY(parse_release_record(text, version, target));
  // The record's name has no slash, so only a top-level entry of the package can match.
  const Entry* program = entry(record.executable);
  if (!program || program->directory || !program->executable)
    return util::fail(executable_missing(record.executable));
  return record;
}

util::Result<fs::path> install_package(const Layout& layout, std::string_view version,
                                       std::string_view target, const cache::Bytes& package,
                                       const ExtractLimits& limits,
                                       const cache::FreeSpaceProbe& free_space) {
  // The version becomes a directory name under "versions", so it must be a single part; the ban on
  // a leading dot keeps it apart from staging names.
  if (!plain_name(version))
    return util::fail(invalid("the version `" + std::string(version) + "` is no directory name"));
  const fs::path versions = layout.root / kVersionsDir;
  const fs::path destination = versions / std::string(version);
  // Must come before any change: the destination is deleted further down, which would remove the
  // files of the running version or of the one `current` starts.
  if (version == layout.running_version ||
      link_version(layout.root / kCurrentLink) == std::string(version))
    return util::fail("update_install_failed: version " + std::string(version) +
                      " is already installed");

  {
    // A first pass for the declared sizes only, ending before anything is written.
    // `extract_package` opens and scans the package again for itself.
    const auto archive = TRY(open_archive(package));
    const auto entries = TRY(scan(archive, limits));
    auto available = free_space ? free_space(versions.string())
                                : platform::update_target::available_bytes(versions.string());
    if (!available) return util::fail(io_failed("free space", available.error().value()));
    // With entries of 300 MiB in total and the default margin of 64 MiB, 364 MiB must be
    // available.
    const std::uint64_t needed = declared_total(entries) + limits.space_margin;
    if (*available < needed) return util::fail(std::string("update_install_no_space"));
  }

  // Staging lies inside "versions" so that the later rename stays on one file system and moves the
  // whole directory in a single step. Until then each early return removes it.
  RemoveOnExit staging{versions / (kStagingPrefix + TRY(util::random_hex(8)))};
  if (::mkdir(staging.path.c_str(), 0700) != 0)
    return util::fail(io_failed("create the staging directory", errno));
  TRY(extract_package(package, staging.path, limits));
  // Checks what was really written to disk, before the directory gets its final name.
  const auto record =
      TRY(check_release_record(staging.path, version, target, limits.max_record_bytes));
  // The directory was private to this user while it was being filled; the installed version must
  // be readable by others.
  if (::chmod(staging.path.c_str(), 0755) != 0)
    return util::fail(io_failed("chmod the staging directory", errno));

  // A directory of this version that `current` does not name is what an interrupted install left.
  std::error_code ec;
  // Also clears the way for the rename, which fails on a non-empty directory. A destination that
  // does not exist is no error.
  fs::remove_all(destination, ec);
  if (ec) return util::fail(io_failed("remove the unfinished " + std::string(version), ec.value()));
  if (::rename(staging.path.c_str(), destination.c_str()) != 0)
    return util::fail(io_failed("move into versions", errno));
  // The staging name no longer exists, so the guard passes to `placed`, which removes the new
  // version if a step before the commit fails.
  staging.path.clear();
  RemoveOnExit placed{destination};
  // Makes the new directory entry durable before a link can name it.
  if (int err = sync_path(versions, O_DIRECTORY); err != 0)
    return util::fail(io_failed("sync versions", err));

  // `previous` goes first because a failure here must still be able to undo the install. After the
  // commit, an error return would let `placed` delete the version that `current` names. If only
  // the second call fails, `previous` names the running version, which still exists.
  TRY(replace_link(layout.root, kPreviousLink, layout.running_version));
  TRY(replace_link(layout.root, kCurrentLink, std::string(version)));  // the commit
  // From here on the new version is live and must stay, so nothing below returns an error; the
  // result of the root's sync is ignored for the same reason.
  placed.path.clear();
  sync_path(layout.root, O_DIRECTORY);
  return destination / record.executable;
}

// Must not run beside an install, whose staging directory and link temporaries look just like
// leftovers; callers hold `tree_lock` for this.
void clean_up(const Layout& layout) {
  std::error_code ec;
  // Both links are read before anything is removed. A missing or malformed link gives no name, and
  // an empty optional equals no directory name, so it protects nothing; the running version is
  // kept regardless.
  const auto current = link_version(layout.root / kCurrentLink);
  const auto previous = link_version(layout.root / kPreviousLink);
  for (const auto& entry : fs::directory_iterator(layout.root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".current-") || name.starts_with(".previous-"))
      fs::remove(entry.path(), ec);
  }
  for (const auto& entry : fs::directory_iterator(layout.root / kVersionsDir, ec)) {
    const std::string name = entry.path().filename().string();
    // `is_directory` follows links, so links are excluded separately; they and plain files in
    // "versions" are left alone.
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    if (name == layout.running_version || name == current || name == previous) continue;
    // Other names with a leading dot, such as ".keep", were not made by an install and stay.
    if (!name.starts_with(kStagingPrefix) && !plain_name(name)) continue;
    // A separate error code that is not looked at: a directory that cannot be removed is passed
    // over and the loop goes on.
    std::error_code removed;
    fs::remove_all(entry.path(), removed);
  }
}

}  // namespace desktop_updater::installed_tree
