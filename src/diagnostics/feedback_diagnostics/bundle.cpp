/*
 * Gathers log files below a data home into one zip held in memory. collect_bundle drives the work:
 * it scans four folders for recently modified files, sorts and caps them, then filters each
 * survivor into a scratch zip and copies the compressed bytes unchanged into the bundle. Both zips
 * are written by ZipWriter through BoundedFile, whose callbacks enforce a byte budget and consult
 * the same stop and deadline check as the main loop. A problem with a single log usually becomes a
 * skip record, while trouble with the bundle itself ends the run. The manifest has to be written
 * last, because it lists what was kept and skipped.
 */
#include "diagnostics/feedback_diagnostics/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include "util/fd.h"
#include "util/utf8_text.h"

namespace diagnostics::feedback_diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::string_view kSourceScope =
    "ZORVEK_SERVER_HOME desktop error logs, shared avatar logs and selected account native "
    "logs/startup failure";
constexpr std::string_view kContentPolicy =
    "Records within the window; startup snapshots use file mtime. Undated/unparseable lines are "
    "omitted except "
    "recognized stack continuations.";
constexpr std::string_view kBudgetExceeded = "Compressed diagnostic exceeds size budget";
constexpr std::array<std::string_view, 10> kAvatarPrefixes = {
    "zorvek-avatar",         "avatar-message",        "agent-run",     "contacts",
    "contacts-ui",           "memory-context-avatar", "memory-upload", "memory-import-pages",
    "work-style-generation", "connector-operations"};
constexpr std::uint64_t kManifestReserveCap = 131072;
constexpr unsigned kScratchAttempts = 8;
constexpr std::size_t kCopyChunk = 65536;

// Keeps scratch folder names distinct when two collections in this process start within the same
// millisecond.
std::atomic<std::uint64_t> scratch_counter{0};

// An empty string is refused, which is what makes stamp_parts reject doubled or trailing dashes.
bool ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The length test comes first so both substr calls stay in range: 8 digits plus the 10 characters
// of "-error.log" make 18. The digits are not checked as a date, so "99999999-error.log" passes
// too.
bool is_daily_error_log(std::string_view name) {
  return name.size() == 18 && ascii_digits(name.substr(0, 8)) && name.substr(8) == "-error.log";
}

// Splits on dashes and checks digit widths 4-2-2-2-2-2, with an optional seventh part of free
// length. "2024-01-31-08-05-09" and "2024-01-31-08-05-09-123" pass; "2024-1-31-08-05-09" fails on
// its second part.
bool stamp_parts(std::string_view stamp) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dash = stamp.find('-');
    parts.push_back(stamp.substr(0, dash));
    if (dash == std::string_view::npos) break;
    stamp.remove_prefix(dash + 1);
  }
  if (parts.size() != 6 && parts.size() != 7) return false;
  constexpr std::size_t kWidths[] = {4, 2, 2, 2, 2, 2};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!ascii_digits(parts[i])) return false;
    // The i < 6 test must stay first, since a seventh part has no slot in kWidths.
    if (i < 6 && parts[i].size() != kWidths[i]) return false;
  }
  return true;
}

// Compares before adding, because an unsigned sum would wrap round to a small number and slip
// under a budget check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The scratch folder, removed with everything in it unless already removed.
struct Scratch {
  fs::path path;
  bool removed = false;
  // The path stays empty until mkdir has succeeded, so a folder this run did not create is never
  // deleted. The error_code overload keeps filesystem errors from throwing out of the destructor.
  ~Scratch() {
    if (removed || path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A file written through a byte budget and the job check: the sink of both zip writers.
struct BoundedFile {
  // Borrowed, not owned: the util::Fd that opened it must stay alive for as long as a writer uses
  // this struct.
  int fd = -1;
  std::uint64_t budget = 0;
  std::function<std::optional<std::string>()> check;
  // The reason for the last failure. The zip library only learns that a callback failed, so the
  // text is kept here, and since nothing clears it, bounded_error goes on reporting failure.
  std::string error;

  bool pass_check() {
    if (auto message = check()) {
      error = *message;
      return false;
    }
    return true;
  }
};

// The stream handed to the other callbacks is simply the opaque pointer, which is the BoundedFile
// itself; the file name is ignored.
voidpf bounded_open(voidpf opaque, const void*, int) { return opaque; }
uLong bounded_read(voidpf, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<BoundedFile*>(stream);
  auto got = util::read_some(f->fd, buf, size);
  return got ? static_cast<uLong>(*got) : 0;
}
// Returning 0 is a short write, which minizip reports as an error to the ZipWriter call in
// progress.
uLong bounded_write(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* f = static_cast<BoundedFile*>(stream);
  if (!f->pass_check()) return 0;
  const off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
  // The bound is exclusive and applies to the end position of this write: with a budget of 100 and
  // the offset at 90, 9 bytes pass and 10 are refused. Going back to patch an earlier header
  // therefore costs no extra budget.
  if (pos < 0 || saturating_add(static_cast<std::uint64_t>(pos), size) >= f->budget) {
    f->error = std::string(kBudgetExceeded);
    return 0;
  }
  auto written = util::write_all(f->fd, std::string_view(static_cast<const char*>(buf), size));
  if (!written) {
    f->error = std::strerror(written.error());
    return 0;
  }
  return size;
}
ZPOS64_T bounded_tell(voidpf, voidpf stream) {
  const off_t pos = ::lseek(static_cast<BoundedFile*>(stream)->fd, 0, SEEK_CUR);
  return pos < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(pos);
}
long bounded_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* f = static_cast<BoundedFile*>(stream);
  if (!f->pass_check()) return -1;
  const int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
                     : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                        : SEEK_SET;
  return ::lseek(f->fd, static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
}
// Leaves the descriptor open on purpose of ownership: collect_bundle still inspects and reads the
// bundle through it after the zip has been closed.
int bounded_close(voidpf, voidpf) { return 0; }
int bounded_error(voidpf, voidpf stream) {
  return static_cast<BoundedFile*>(stream)->error.empty() ? 0 : 1;
}

// A zip writer over a BoundedFile; closed (and freed) exactly once.
class ZipWriter {
 public:
  explicit ZipWriter(BoundedFile& file) {
    zlib_filefunc64_def io{};
    io.zopen64_file = bounded_open;
    io.zread_file = bounded_read;
    io.zwrite_file = bounded_write;
    io.ztell64_file = bounded_tell;
    io.zseek64_file = bounded_seek;
    io.zclose_file = bounded_close;
    io.zerror_file = bounded_error;
    // minizip copies the function table but keeps this pointer, so the BoundedFile must outlive
    // the writer, whose destructor may still write through it.
    io.opaque = &file;
    zip_ = zipOpen2_64("bounded", APPEND_STATUS_CREATE, nullptr, &io);
  }
  ~ZipWriter() {
    // Reached with an open handle when a run is abandoned. zipClose is needed to free the handle,
    // and its result no longer matters.
    if (zip_) zipClose(zip_, nullptr);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  bool ok() const { return zip_ != nullptr; }

  // Regular-file entries: 1980-01-01 00:00:00, 0644, made on Unix, no zip64 extras.
  bool start(const std::string& name, int method, int level, bool raw) {
    zip_fileinfo info{};
    info.tmz_date.tm_mday = 1;
    info.tmz_date.tm_mon = 0;
    info.tmz_date.tm_year = 1980;
    // The upper 16 bits of the external attributes hold the Unix mode, and 0100000 within it marks
    // a regular file.
    info.external_fa = static_cast<uLong>(0100644u) << 16;
    // The negative window bits select bare deflate data without a zlib header, as zip requires. In
    // the version field, the high byte 3 names Unix as the host, which gives the mode above its
    // meaning, and the low byte 20 stands for zip version 2.0. With raw set, the caller supplies
    // bytes that are already compressed.
    return zipOpenNewFileInZip4_64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                   method, level, raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                   Z_DEFAULT_STRATEGY, nullptr, 0, (3u << 8) | 20u, 0, 0) == ZIP_OK;
  }
  bool write(std::string_view bytes) {
    return zipWriteInFileInZip(zip_, bytes.data(), static_cast<unsigned>(bytes.size())) == ZIP_OK;
  }
  bool close_entry() { return zipCloseFileInZip(zip_) == ZIP_OK; }
  // A raw entry must be given its original size and CRC, because the library has only seen
  // compressed bytes and cannot work them out.
  bool close_raw_entry(ZPOS64_T uncompressed, uLong crc) {
    return zipCloseFileInZipRaw64(zip_, uncompressed, crc) == ZIP_OK;
  }
  bool finish() {
    const int rc = zipClose(zip_, nullptr);
    // zipClose frees the handle even when it reports an error, so it is cleared before returning
    // to keep the destructor from closing it again.
    zip_ = nullptr;
    return rc == ZIP_OK;
  }

 private:
  zipFile zip_ = nullptr;
};

struct UnzipCloser {
  void operator()(unzFile f) const {
    unzCloseCurrentFile(f);
    unzClose(f);
  }
};

// Clamps instead of casting, since a value above the signed maximum would turn negative.
std::int64_t to_i64_ms(std::uint64_t ms) {
  return ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(ms);
}

// Joins both parts of a file time before cutting to milliseconds: 5 s and 250000000 ns give 5250.
// Times before the epoch become 0 through system_time_ms.
std::uint64_t mtime_ms(std::int64_t secs, long nanos) {
  return system_time_ms(system_clock::time_point{
      duration_cast<system_clock::duration>(seconds{secs} + nanoseconds{nanos})});
}

struct Source {
  std::string folder;  // relative to the data home
  // Selects the name rule in source_takes; it plays no part in the sort group.
  int kind;            // 1 .. 4
};

bool source_takes(int kind, std::string_view name) {
  switch (kind) {
    case 1:
      return is_daily_error_log(name);
    case 2:
      return name == "startup-error.json";
    case 3:
      return name.ends_with(".log");
    default:
      return is_avatar_log_name(name);
  }
}

// Lower groups are handled first and so get first claim on the input and archive budgets. Only the
// path's ending counts, so an opencode log named "x-error.log" also lands in group 0. The 18 is
// the length of "startup-error.json".
int sort_group(std::string_view relative) {
  if (relative.ends_with("-error.log")) return 0;
  if (relative.size() >= 18 && relative.substr(relative.size() - 18) == "startup-error.json")
    return 1;
  return 2;
}

}  // namespace

std::optional<std::string> job_interrupted(const JobControl& control) {
  if (control.stop.load()) return std::string(kCancelled);
  if (steady_clock::now() >= control.deadline) return std::string(kTimedOut);
  return std::nullopt;
}

std::uint64_t system_time_ms(system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

// The root must already be canonical, because it is compared as given against a resolved path. An
// empty relative path checks just the root itself.
bool is_contained_path(const std::string& root, std::string_view relative) {
  fs::path path = root;
  std::string_view rest = relative;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty()) continue;
    path /= std::string(part);
    struct stat st {};
    // lstat looks at the step itself rather than its target, so a link in the middle of the path
    // is caught as well as one at the end. A missing step also gives false.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path base = root;
  auto c = canonical.begin();
  // Comparing whole components keeps "/data/home2" from counting as inside "/data/home", and
  // resolving first means ".." steps cannot lead outside unnoticed.
  for (auto r = base.begin(); r != base.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing slash of the root
    if (c == canonical.end() || *c != *r) return false;
  }
  return true;
}

// The order of the tests decides the folder: no slash means desktop, then the avatar prefix, then
// the start-up name, and the rest is opencode. "p/startup-error.json" becomes
// "server/startup-error.json".
std::string archive_entry_name(std::string_view relative) {
  const auto slash = relative.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  std::string_view folder;
  if (slash == std::string_view::npos)
    folder = "desktop";
  else if (relative.starts_with("avatar/"))
    folder = "avatar";
  else if (name == "startup-error.json")
    folder = "server";
  else
    folder = "opencode";
  return std::string(folder) + "/" + std::string(name);
}

bool is_avatar_log_name(std::string_view name) {
  if (!name.ends_with(".log")) return false;
  for (std::string_view prefix : kAvatarPrefixes) {
    // The minimum length, prefix plus dash plus ".log", keeps the index on the next line and the
    // substr lengths below in range.
    if (name.size() < prefix.size() + 1 + 4 || !name.starts_with(prefix) ||
        name[prefix.size()] != '-')
      continue;
    // A failed stamp moves on to the next prefix instead of giving up.
    // "contacts-ui-2024-01-31-08-05-09.log" first matches "contacts", where "ui" is not a number,
    // and is then accepted under "contacts-ui".
    if (stamp_parts(name.substr(prefix.size() + 1, name.size() - prefix.size() - 1 - 4)))
      return true;
  }
  return false;
}

bool candidate_order(const DiagnosticCandidate& a, const DiagnosticCandidate& b) {
  if (a.sort_group != b.sort_group) return a.sort_group < b.sort_group;
  if (a.mtime_seconds != b.mtime_seconds) return a.mtime_seconds > b.mtime_seconds;
  if (a.mtime_nanos != b.mtime_nanos) return a.mtime_nanos > b.mtime_nanos;
  return a.relative_path < b.relative_path;
}

// Past kSkipLimit only the counter grows, which bounds the number of skip records in the manifest.
// A caller that wants to extend its record must first check that it was stored.
void push_skipped(Manifest& manifest, std::string_view path, std::string_view reason) {
  if (manifest.skipped.size() >= kSkipLimit) {
    ++manifest.omitted_skip_count;
    return;
  }
  nlohmann::ordered_json skip = nlohmann::ordered_json::object();
  skip["path"] = path;
  skip["reason"] = reason;
  manifest.skipped.push_back(std::move(skip));
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the text.
nlohmann::ordered_json manifest_json(const Manifest& m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["windowStartMs"] = m.window_start_ms;
  out["windowEndMs"] = m.window_end_ms;
  out["sourceScope"] = kSourceScope;
  out["contentPolicy"] = kContentPolicy;
  out["selected"] = nlohmann::ordered_json::array();
  for (const auto& f : m.selected) out["selected"].push_back(f);
  out["skipped"] = nlohmann::ordered_json::array();
  for (const auto& s : m.skipped) out["skipped"].push_back(s);
  out["omittedSkipCount"] = m.omitted_skip_count;
  out["directoryScanLimited"] = m.directory_scan_limited;
  return out;
}

// An empty result means there was nothing to send; an error means the run was interrupted or the
// home, scratch or bundle handling failed.
util::Result<std::optional<DiagnosticBundle>> collect_bundle(
    const std::string& data_home, std::string_view profile_relative, system_clock::time_point now,
    const std::atomic<bool>& stop, const CollectLimits& limits, const CollectOptions& options) {
  // The timeout starts here, on a clock that wall-time changes do not move, so time spent waiting
  // for a worker thread is not counted.
  const JobControl control{stop, steady_clock::now() + limits.timeout};
  auto interrupted = [&]() -> std::optional<std::string> {
    // The hook runs before the flag is read, so a stop set inside it takes effect at this very
    // check.
    if (options.on_job_check) options.on_job_check();
    return job_interrupted(control);
  };
// Returns from collect_bundle itself, so it cannot be used inside the lambdas; local destructors
// do the clean-up.
#define JOB_CHECK()                                                  \
  do {                                                               \
    if (auto message_ = interrupted()) return util::fail(*message_); \
  } while (0)
  JOB_CHECK();

  std::error_code ec;
  const fs::path canonical_home = fs::canonical(data_home, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    return util::fail("Diagnostic home unavailable");
  }
  const std::string root = canonical_home.string();
  const std::uint64_t now_ms = system_time_ms(now);
  const auto window = record_filter::window_ending(to_i64_ms(now_ms));

  Manifest manifest;
  manifest.window_start_ms = system_time_ms(now - seconds{kWindowSeconds});
  manifest.window_end_ms = now_ms;

  // ---- scan ----
  const std::string profile(profile_relative);
  const Source sources[] = {
      {"", 1}, {profile, 2}, {profile + "/native/xdg-data/opencode/log", 3}, {"avatar", 4}};
  std::vector<DiagnosticCandidate> candidates;
  for (const Source& source : sources) {
    JOB_CHECK();
    // A folder that does not exist fails here as well and is passed over without a skip record.
    if (!is_contained_path(root, source.folder)) continue;
    const fs::path folder = source.folder.empty() ? canonical_home : canonical_home / source.folder;
    auto dir = util::DirStream::open(folder.c_str());
    if (!dir) continue;
    std::size_t seen = 0;
    while (true) {
      const dirent* entry = dir->next();
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;  // never count towards the entry limit
      // Tested before counting, so 4096 entries in a folder are scanned without the flag and only
      // a 4097th sets it. The count starts afresh for each folder.
      if (seen == kEntryLimit) {
        manifest.directory_scan_limited = true;
        break;
      }
      ++seen;
      JOB_CHECK();
      // Names that do not qualify leave no skip record. The UTF-8 test matters later too, because
      // encoding the manifest throws on invalid text.
      if (name.size() > kMaxNameBytes || !util::utf8_text::is_valid(name) ||
          !source_takes(source.kind, name))
        continue;
      const std::string relative =
          source.folder.empty() ? std::string(name) : source.folder + "/" + std::string(name);
      struct stat st {};
      if (::lstat((folder / std::string(name)).c_str(), &st) != 0) {
        push_skipped(manifest, relative, "unreadable");
        continue;
      }
      if (!S_ISREG(st.st_mode) || !is_contained_path(root, relative)) {
        push_skipped(manifest, relative, "not_regular_or_symlink");
        continue;
      }
      const std::int64_t secs = st.st_mtim.tv_sec;
      const long ns = st.st_mtim.tv_nsec;
      // Later than now, or older than exactly 43200 s.
      const auto age =
          duration_cast<nanoseconds>(now.time_since_epoch()) - (seconds{secs} + nanoseconds{ns});
      const bool future = age < nanoseconds::zero();
      if (future || age > seconds{kWindowSeconds}) {
        push_skipped(manifest, relative, "outside_time_window");
        continue;
      }
      // Device and inode are remembered so that the file opened later can be matched with the one
      // examined here.
      candidates.push_back({relative, sort_group(relative), secs, ns, st.st_dev, st.st_ino});
    }
  }
  // Sorting has to precede the cap so that the lowest-ranked files are the ones dropped: of 130
  // candidates, the last two are recorded as "candidate_limit".
  std::stable_sort(candidates.begin(), candidates.end(), candidate_order);
  if (candidates.size() > kCandidateLimit) {
    for (std::size_t i = kCandidateLimit; i < candidates.size(); ++i)
      push_skipped(manifest, candidates[i].relative_path, "candidate_limit");
    candidates.resize(kCandidateLimit);
  }
  if (candidates.empty()) {
    JOB_CHECK();
    return std::nullopt;
  }

  // ---- scratch ----
  Scratch scratch;
  const fs::path temp =
      options.temp_dir.empty() ? fs::temp_directory_path(ec) : fs::path(options.temp_dir);
  if (ec || temp.empty()) return util::fail("Cannot create diagnostic temporary directory");
  for (unsigned attempt = 0;; ++attempt) {
    const fs::path path = temp / ("zorvek-feedback-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(system_time_ms(system_clock::now())) + "-" +
                                  std::to_string(scratch_counter.fetch_add(1)));
    // mkdir fails on an existing name instead of adopting it, and mode 0700 shuts other users out
    // of the files created inside.
    if (::mkdir(path.c_str(), 0700) == 0) {
      scratch.path = path;
      break;
    }
    // Only a name collision is worth another try, with a new counter value; after the eighth
    // attempt, or on a different error, the run fails.
    if (errno != EEXIST || attempt + 1 >= kScratchAttempts)
      return util::fail("Cannot create diagnostic temporary directory");
  }
  const fs::path bundle_path = scratch.path / "bundle.zip";
  const fs::path candidate_path = scratch.path / "candidate.zip";
  util::Fd bundle_fd(::open(bundle_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!bundle_fd) return util::fail("Cannot create diagnostic archive");
  // Must be declared before the writer that points to it, so that it is destroyed later.
  BoundedFile bundle_file{bundle_fd.get(), limits.archive_limit, interrupted, {}};
  auto archive = std::make_unique<ZipWriter>(bundle_file);
  if (!archive->ok()) return util::fail("Cannot create diagnostic archive");

  // Space held back for the manifest. With the default limit of 10485760 a quarter would be
  // 2621440, so the cap of 131072 applies; a limit of 400000 gives 100000.
  const std::uint64_t reserve =
      std::min<std::uint64_t>(limits.archive_limit / 4, kManifestReserveCap);
  // Running estimate of the finished bundle without its manifest, starting from the zip end
  // record.
  std::uint64_t projected = kEndRecordBytes;
  std::uint64_t input_used = 0;

  for (const auto& candidate : candidates) {
    JOB_CHECK();
    const std::string& relative = candidate.relative_path;
    if (!is_contained_path(root, relative)) {  // "Unsafe log path"
      push_skipped(manifest, relative, "unreadable_or_changed");
      continue;
    }
    // O_NOFOLLOW refuses a link put in place of the file since the scan, and O_NONBLOCK keeps the
    // open from hanging if a FIFO has taken its place; the fstat below then turns the FIFO away.
    util::Fd source(::open((canonical_home / relative).c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source) {
      push_skipped(manifest, relative, "unreadable_or_changed");
      continue;
    }
    struct stat st {};
    if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != candidate.device ||
        st.st_ino != candidate.inode ||
        !is_contained_path(root, relative)) {  // "Log changed during snapshot"
      push_skipped(manifest, relative, "unreadable_or_changed");
      continue;
    }
    // Fixes how much will be read, so a log that is still being appended to does not grow the job.
    const std::uint64_t snapshot = static_cast<std::uint64_t>(st.st_size);
    if (snapshot == 0) {
      push_skipped(manifest, relative, "empty");
      continue;
    }
    // An oversized file is skipped without being charged, leaving room for smaller ones: with 100
    // allowed and 70 used, a 40-byte file is passed over and a following 30-byte file still fits.
    // A file that is accepted stays charged even if it is skipped further down.
    const std::uint64_t left =
        limits.input_budget > input_used ? limits.input_budget - input_used : 0;
    if (left < snapshot) {
      push_skipped(manifest, relative, "input_budget");
      continue;
    }
    input_used += snapshot;

    const std::string entry_name = archive_entry_name(relative);
    const std::int64_t source_ms =
        to_i64_ms(mtime_ms(candidate.mtime_seconds, candidate.mtime_nanos));
    std::optional<record_filter::FilterStats> stats;
    {
      // The same scratch path serves one candidate after another, hence O_TRUNC. The enclosing
      // block closes the writer and descriptor before the file is reopened by path for reading.
      util::Fd scratch_fd(
          ::open(candidate_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (scratch_fd) {
        BoundedFile candidate_file{scratch_fd.get(), limits.archive_limit, interrupted, {}};
        ZipWriter writer(candidate_file);
        if (writer.ok() && writer.start(entry_name, Z_DEFLATED, 6, false)) {
          auto sink = [&](std::string_view bytes) -> util::Result<void> {
            if (!writer.write(bytes))
              return util::fail(candidate_file.error.empty() ? "write failed"
                                                             : candidate_file.error);
            return {};
          };
          auto filtered = record_filter::filter_records(source.get(), snapshot, sink, relative,
                                                        source_ms, window, interrupted);
          // Fewer bytes than the snapshot: "Log truncated during snapshot".
          if (filtered && filtered->consumed == snapshot && writer.close_entry() && writer.finish())
            stats = filtered->stats;
        }
      }
    }
    if (!stats) {
      // An interrupted job also ends up here without stats. Checking again returns its own message
      // instead of blaming the file.
      JOB_CHECK();
      push_skipped(manifest, relative, "compression_budget_or_read_failure");
      continue;
    }
    if (stats->retained_lines == 0) {
      // Must be read before the push: when the list is full nothing is appended, and back() would
      // be the record of another file.
      const bool stored = manifest.skipped.size() < kSkipLimit;
      push_skipped(manifest, relative, "no_records_in_window");
      if (stored) manifest.skipped.back()["filtering"] = record_filter::to_json(*stats);
      continue;
    }

    std::unique_ptr<void, UnzipCloser> reader(unzOpen64(candidate_path.c_str()));
    unz_file_info64 info{};
    int method = 0, level = 0;
    // The final 1 opens the entry raw, so reads return the compressed bytes without inflating
    // them, and method receives the value to repeat in the bundle.
    if (!reader || unzGoToFirstFile(reader.get()) != UNZ_OK ||
        unzGetCurrentFileInfo64(reader.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) !=
            UNZ_OK ||
        unzOpenCurrentFile2(reader.get(), &method, &level, 1) != UNZ_OK)
      return util::fail("Cannot read diagnostic candidate");

    // An entry costs a 30-byte local header and a 46-byte central one, each with a copy of the
    // name. For a 26-character name and 1000 compressed bytes that is 76 + 52 + 1000 = 1128,
    // taking the first estimate from 22 to 1150.
    const std::uint64_t with_entry =
        saturating_add(saturating_add(projected, 76 + 2 * entry_name.size()), info.compressed_size);
    // Failing this test skips only the current file; a smaller one later in the order may still
    // fit.
    if (saturating_add(with_entry, reserve) < limits.archive_limit) {
      if (!archive->start(entry_name, method, 6, true))
        return util::fail("Cannot write diagnostic archive");
      std::vector<char> chunk(kCopyChunk);
      std::uint64_t copied = 0;
      while (copied < info.compressed_size) {
        const int got =
            unzReadCurrentFile(reader.get(), chunk.data(), static_cast<unsigned>(chunk.size()));
        // Zero before the expected size means the data ended early; treating it as an error also
        // keeps the loop from running forever.
        if (got <= 0 ||
            !archive->write(std::string_view(chunk.data(), static_cast<std::size_t>(got))))
          return util::fail("Cannot write diagnostic archive");
        copied += static_cast<std::uint64_t>(got);
      }
      if (copied != info.compressed_size ||
          !archive->close_raw_entry(info.uncompressed_size, info.crc))
        return util::fail("Cannot write diagnostic archive");
      nlohmann::ordered_json file = nlohmann::ordered_json::object();
      file["path"] = entry_name;
      file["sourcePath"] = relative;
      file["timeBasis"] =
          record_filter::source_kind(relative) == record_filter::SourceKind::StartupSnapshot
              ? "fileModifiedTime"
              : "recordTimestamp";
      record_filter::append_stats(file, *stats);
      file["modifiedAtMs"] = mtime_ms(candidate.mtime_seconds, candidate.mtime_nanos);
      file["snapshotBytes"] = snapshot;
      manifest.selected.push_back(std::move(file));
      // Advances only after the entry has been written, so skipped files take nothing from the
      // estimate.
      projected = with_entry;
    } else {
      push_skipped(manifest, relative, "archive_budget");
    }
  }
  JOB_CHECK();
  if (manifest.selected.empty()) return std::nullopt;

  std::string manifest_text;
  // dump() throws when a string is not valid UTF-8, and the profile part of a source path has not
  // been checked here.
  try {
    manifest_text = manifest_json(manifest).dump();
  } catch (const std::exception&) {
    return util::fail("Cannot encode diagnostic manifest");
  }
  // Holds the manifest to the reserve kept free in the loop. The overhead of 102 is 76 plus twice
  // the 13 characters of "manifest.json", so a reserve of 131072 admits at most 130969 bytes of
  // text.
  if (manifest_text.size() + kManifestEntryOverhead >= reserve)
    return util::fail("Diagnostic manifest exceeds budget");
  // Method 0 stores the text uncompressed, so its size in the archive is exactly the one just
  // checked.
  if (!archive->start("manifest.json", 0, 0, false) || !archive->write(manifest_text) ||
      !archive->close_entry())
    return util::fail("Cannot write diagnostic manifest");
  if (!archive->finish()) return util::fail("Cannot finish diagnostic archive");
  JOB_CHECK();

  struct stat st {};
  if (::fstat(bundle_fd.get(), &st) != 0) return util::fail("Cannot inspect diagnostic archive");
  // Checks the real file size, independently of the running estimate.
  if (static_cast<std::uint64_t>(st.st_size) >= limits.archive_limit)
    return util::fail("Diagnostic archive exceeds size limit");
  DiagnosticBundle bundle;
  bundle.filename = "zorvek-diagnostics-" + std::to_string(now_ms) + ".zip";
  // Writing moved the shared file offset, so it has to go back to the start before reading.
  if (::lseek(bundle_fd.get(), 0, SEEK_SET) != 0)
    return util::fail("Cannot read diagnostic archive");
  auto bytes = util::read_all(bundle_fd.get(), static_cast<std::size_t>(st.st_size));
  if (!bytes || bytes->size() != static_cast<std::size_t>(st.st_size))
    return util::fail("Cannot read diagnostic archive");
  bundle.bytes = std::move(*bytes);
  JOB_CHECK();
  archive.reset();
  bundle_fd.reset();
  // Removed here rather than left to the destructor, so that a failure can be reported. The flag
  // is set even then, so the destructor does not try again.
  fs::remove_all(scratch.path, ec);
  scratch.removed = true;
  if (ec) return util::fail("Cannot remove diagnostic temporary files");
  return bundle;
#undef JOB_CHECK
}

}  // namespace diagnostics::feedback_diagnostics
