/*
 * Computes the paths of the runtime's control directory, creates its directories, guards it with a
 * file lock and writes private JSON files. from_env chooses a root and passes it to with_root,
 * which only builds paths; the disk is first touched by ensure_layout, which lock_with_timeout
 * runs before it opens the lock file. Both JSON writers start with prepare_json but treat the
 * target differently: write_private_json hands it straight to util::atomic_write, while
 * create_private_json leaves an existing file alone and reports false. Neither writer takes the
 * lock, so a caller that needs several steps to belong together must hold it.
 */
#include "server/runtime_control_store/runtime_control_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/process_info.h"
#include "util/atomic_file.h"
#include "util/error.h"
#include "util/time.h"
#include "util/utf8_text.h"

namespace server::runtime_control_store {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string shown(const fs::path& path) { return display_path(path); }

// The pause between two attempts to get the lock. A waiter may notice a released lock, or its own
// timeout, this much late.
constexpr auto kLockRetry = std::chrono::milliseconds(50);

struct PreparedJson {
  fs::path parent;
  std::string text;
};

// The steps shared by both writers: the parent directory and the serialised text.
std::expected<PreparedJson, std::string> prepare_json(const fs::path& target,
                                                      const util::OrderedJson& record) {
  // Refuses "/" and names that end in a slash, since neither names a file to write.
  if (!target.has_filename() || target == target.root_path())
    return std::unexpected("path " + shown(target) + " has no parent directory");
  PreparedJson out;
  // A bare name such as "a.json" has an empty parent path, which cannot be created or opened; "."
  // stands for the same directory.
  out.parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  fs::create_directories(out.parent, ec);
  if (ec)
    return std::unexpected("failed to create directory " + shown(out.parent) + ": " + ec.message());
  try {
    out.text = record.dump(2) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected("failed to serialize " + shown(target) + ": " + e.what());
  }
  return out;
}

// Makes a new directory entry survive a crash. Errors are ignored, because the file is already in
// place under its name and the caller's result would not change.
void sync_directory(const fs::path& dir) {
  const util::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Moves `from` to `to` unless `to` exists: 1 moved, 0 `to` existed, or the errno.
std::expected<bool, int> rename_no_replace(const fs::path& from, const fs::path& to) {
  // The kernel checks and renames in one step. Testing for the target first would leave a gap in
  // which another process could create it and lose its file.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  // These two errors can mean that the flag or the call is not supported, so they lead to the link
  // below. Others are final.
  if (err != EINVAL && err != ENOSYS) return std::unexpected(err);
  // A file system without RENAME_NOREPLACE: link(2) fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    if (err == EEXIST) return false;
    return std::unexpected(err);
  }
  ::unlink(from.c_str());
  // Between link and unlink both names refer to the same complete file, so an interruption there
  // leaves a spare name but no partial record.
  return true;
}

}  // namespace

// For messages only: bytes that are not valid UTF-8 are replaced, so the result may not name the
// same file. Open files through the fs::path itself.
std::string display_path(const fs::path& path) { return util::utf8_text::lossy(path.native()); }

// Copies the text, since the pointer from getenv may stop being valid when the environment
// changes. A variable set to nothing gives an empty string, which from_env treats as unset.
std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// ---- the lock -------------------------------------------------------------------------------

RuntimeStoreLock& RuntimeStoreLock::operator=(RuntimeStoreLock&& other) noexcept {
  // Without this test a self-assignment would release the very lock it is meant to keep. Otherwise
  // the lock held so far is given up before the other one is taken over.
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

// Unlocks explicitly before closing: an flock lock belongs to the open file, so a copy of the
// descriptor in a forked child would otherwise keep it held. Without a descriptor there is nothing
// to do.
void RuntimeStoreLock::release() {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

// ---- the store ------------------------------------------------------------------------------

std::expected<RuntimeControlStore, std::string> RuntimeControlStore::from_env(
    const EnvLookup& env, const RuntimeHomeNames& names) {
  // The names are tried in order and the first non-empty value is the root itself. Only the
  // fallback to HOME appends home_dir_name.
  for (const auto& name : names.override_env) {
    auto value = env(name);
    if (value && !value->empty()) return with_root(*value);
  }
  auto home = env("HOME");
  if (home && !home->empty()) return with_root(fs::path(*home) / names.home_dir_name);
  return std::unexpected(
      std::string("ZORVEK_SERVER_HOME is not set and user home directory could not be resolved"));
}

RuntimeControlStore RuntimeControlStore::with_root(fs::path root) {
  RuntimeControlStore store;
  store.runtime_dir = root / "runtime";
  store.clients_dir = store.runtime_dir / "clients";
  store.logs_dir = store.runtime_dir / "logs";
  store.desktop_dir = root / "desktop";
  store.endpoint_path = store.runtime_dir / "default.json";
  store.auth_path = store.runtime_dir / "runtime-auth.json";
  store.lock_path = store.runtime_dir / "runtime.lock";
  store.install_path = root / "install.json";
  // Has to stay last: the paths above are built from `root`, which is moved from here.
  store.root = std::move(root);
  return store;
}

std::expected<void, std::string> RuntimeControlStore::ensure_layout() const {
  // The root comes first, so it is already private when the directories below it are made. The
  // first failure ends the loop and leaves the earlier directories in place.
  for (const fs::path* dir : {&root, &runtime_dir, &clients_dir, &logs_dir, &desktop_dir}) {
    if (auto made = create_private_dir(*dir); !made) return made;
  }
  return {};
}

std::expected<RuntimeStoreLock, std::string> RuntimeControlStore::lock_with_timeout(
    std::chrono::nanoseconds timeout, std::string_view display_name) const {
  if (auto layout = ensure_layout(); !layout) return std::unexpected(layout.error());
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected("failed to open runtime lock " + shown(lock_path) + ": " +
                           errno_text(errno));
  RuntimeStoreLock guard(fd);  // closes the file on every failure below
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Tried without blocking, because a blocking flock has no timeout. The lock is attempted
    // before the clock is checked, so a timeout of zero still gets one attempt. On success the
    // guard moves to the caller and the lock lasts as long as that object holds it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return guard;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK)
      return std::unexpected("failed to lock runtime.lock " + shown(lock_path) + ": " +
                             errno_text(err));
    if (std::chrono::steady_clock::now() - start >= timeout)
      return std::unexpected("timed out waiting for runtime.lock " + shown(lock_path) + " after " +
                             format_duration(timeout) + "; another " + std::string(display_name) +
                             " desktop or zorvek-runtime process may be stuck");
    std::this_thread::sleep_for(kLockRetry);
  }
}

// ---- directories and files ------------------------------------------------------------------

std::expected<void, std::string> create_private_dir(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected("failed to create directory " + shown(path) + ": " + ec.message());
  // Applied to a directory that already existed too, so wider permissions are narrowed on each
  // call. Parents created on the way keep their default mode.
  if (::chmod(path.c_str(), 0700) != 0)
    return std::unexpected("failed to set private permissions on " + shown(path) + ": " +
                           errno_text(errno));
  return {};
}

std::expected<void, std::string> write_private_json(const fs::path& target,
                                                    const util::OrderedJson& record) {
  auto prepared = TRY(prepare_json(target, record));
  return util::atomic_write(target.string(), prepared.text, {.mode = 0600, .sync_directory = true});
}

std::expected<bool, std::string> create_private_json(const fs::path& target,
                                                     const util::OrderedJson& record) {
  auto prepared = TRY(prepare_json(target, record));
  // Write the whole file under a name of its own first, then publish it only where nothing is:
  // a reader sees all or nothing, and a file another process created meanwhile is kept.
  static std::atomic<std::uint64_t> counter{0};
  // The process id separates processes and the counter separates calls within one, so two creators
  // do not share a staging file. It lies in the target's directory because neither rename nor link
  // works across file systems.
  const fs::path staged =
      prepared.parent / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                         std::to_string(counter.fetch_add(1)) + ".new");
  // The directory is not synced for this temporary name; that happens once, after the file has its
  // final name.
  if (auto written = util::atomic_write(staged.string(), prepared.text,
                                        {.mode = 0600, .sync_directory = false});
      !written)
    return std::unexpected(written.error());
  // The errno travels inside the result, so the unlink that follows cannot disturb the message.
  auto moved = rename_no_replace(staged, target);
  ::unlink(staged.c_str());  // still there unless it was moved
  if (!moved)
    return std::unexpected("failed to move " + shown(staged) + " to " + shown(target) + ": " +
                           errno_text(moved.error()));
  if (*moved) sync_directory(prepared.parent);
  return *moved;
}

// ---- time -----------------------------------------------------------------------------------

std::string current_timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  // The epoch is the fallback when the time cannot be formatted, so callers get a timestamp in the
  // same notation and have no error to handle.
  return util::rfc3339_utc_nanos(time).value_or("1970-01-01T00:00:00Z");
}

// Splits the duration from the largest unit down and leaves out units that are zero: 90.5 s gives
// "1m 30s 500ms". Zero and negative durations give "0s", so callers that mean a distance pass it
// as a positive value.
std::string format_duration(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  if (duration <= nanoseconds::zero()) return "0s";
  struct Unit {
    std::int64_t nanos;
    const char* suffix;
  };
  static constexpr Unit units[] = {{86400'000000000LL, "d"},
                                   {3600'000000000LL, "h"},
                                   {60'000000000LL, "m"},
                                   {1'000000000LL, "s"},
                                   {1'000000LL, "ms"},
                                   {1'000LL, "us"},
                                   {1LL, "ns"}};
  std::int64_t rest = duration.count();
  std::string text;
  for (const auto& unit : units) {
    const std::int64_t count = rest / unit.nanos;
    rest %= unit.nanos;
    if (count == 0) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(count) + unit.suffix;
  }
  return text;
}

}  // namespace server::runtime_control_store
