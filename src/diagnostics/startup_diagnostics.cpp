/*
 * Writes start-up records to this process's own log file and serves the commands that locate and
 * open its folder. A record takes the write lock, has directory() prepare the folder and file,
 * rotates a full file, appends one line and then prunes old logs. Both commands go through
 * directory() too, so asking for the location also creates the folder and the file. Failures in
 * recording are swallowed, while the commands return theirs as text.
 */
#include "diagnostics/startup_diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include "diagnostics/log_file.h"
#include "platform/opener.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/time.h"
#include "util/utf8_text.h"

namespace startup_diagnostics {

namespace fs = std::filesystem;

namespace {

// The application's version as the build fixes it, and Linux's name where the record names
// the platform.
constexpr std::string_view kAppVersion = "2.0.36";
constexpr std::string_view kPlatform = "linux";
// Shared by the name builder and the name test; if the two differed, prune would no longer
// recognise the logs written here.
constexpr std::string_view kPrefix = "startup-desktop-";

std::unexpected<std::string> unavailable() { return std::unexpected(std::string(kUnavailable)); }

// RFC 3339 UTC with the fraction only when it is not zero, trailing zeros dropped.
std::string timestamp_now() {
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
  std::string text = util::rfc3339_utc(seconds);
  // An empty text must be caught before back() is called; the record is then written with an empty
  // timestamp.
  if (text.empty() || text.back() != 'Z') return {};
  if (nanos != 0) {
    std::string fraction = std::to_string(nanos);
    // Pads to nine digits before the zeros are cut: 5000000 ns becomes "005000000", then "005",
    // and ":07Z" ends as ":07.005Z".
    fraction.insert(0, 9 - fraction.size(), '0');
    while (fraction.back() == '0') fraction.pop_back();
    text.insert(text.size() - 1, "." + fraction);
  }
  return text;
}

// The location command prepares the file on the main thread: never blocks on what is there.
util::Fd open_append(const std::string& path) {
  auto fd = diagnostics::log_file::open_append(path, 0666);
  // The reason for a failure is dropped here; callers only test whether the descriptor is there.
  return fd ? std::move(*fd) : util::Fd();
}

}  // namespace

std::string log_file_name(pid_t pid) {
  return std::string(kPrefix) + std::to_string(pid) + ".jsonl";
}
std::string rotated_file_name(pid_t pid) { return log_file_name(pid) + ".1"; }

bool is_startup_log_name(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0) return false;
  name.remove_prefix(digits);
  // Compares the whole remainder, so "startup-desktop-12.jsonl.2" or a longer suffix is refused
  // and prune leaves such a file alone.
  return name == ".jsonl" || name == ".jsonl.1";
}

std::string record_line(std::string_view stage, std::string_view code, std::uint64_t elapsed_ms,
                        pid_t pid, std::string_view timestamp) {
  // JSON escapes line feeds inside strings, so a record stays on one line, and the replace handler
  // turns invalid UTF-8 into a substitute character where dump would otherwise throw.
  nlohmann::json record = {{"code", code},
                           {"component", "desktop-host"},
                           {"elapsedMs", elapsed_ms},
                           {"pid", static_cast<std::uint64_t>(pid)},
                           {"platform", kPlatform},
                           {"stage", stage},
                           {"timestamp", timestamp},
                           {"version", kAppVersion}};
  // std::map keys: the object comes out sorted.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, std::string> directory(const std::string& data_home) {
  // A relative data home would put the logs wherever the process happens to run.
  if (!fs::path(data_home).is_absolute()) return unavailable();
  fs::path dir = fs::path(data_home) / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unavailable();
  struct stat st {};
  // create_directories accepts an existing link to a folder, so the link is looked for afterwards,
  // with lstat, which does not follow it. Only "logs" itself is checked, not the folders above it.
  if (::lstat(dir.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return unavailable();
  fs::path file = dir / log_file_name(::getpid());
  // Proves that the log can be opened for writing, creating it if absent; the descriptor closes
  // again at once.
  if (!open_append(file.string())) return unavailable();
  return dir.string();
}

util::PoisonMutex& write_lock() {
  static util::PoisonMutex lock;
  return lock;
}

void record(const std::string& data_home, std::string_view stage, std::string_view code,
            std::uint64_t elapsed_ms) {
  record_with_lock(write_lock(), data_home, stage, code, elapsed_ms);
}

void record_with_lock(util::PoisonMutex& lock, const std::string& data_home, std::string_view stage,
                      std::string_view code, std::uint64_t elapsed_ms) {
  try {
    // Held through rotation, writing and pruning, so threads sharing the lock cannot rotate or
    // append in between. It sits inside the try block, so it is released before the handler runs.
    auto guard = lock.lock();
    if (guard.was_poisoned()) return;
    auto dir = directory(data_home);
    if (!dir) return;
    const pid_t pid = ::getpid();
    const std::string own = log_file_name(pid);
    const fs::path file = fs::path(*dir) / own;
    struct stat st {};
    // Size is checked before the write, so a file of 1048575 bytes still takes one more record and
    // ends above the limit.
    if (::stat(file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kRotateBytes) {
      const fs::path rotated = fs::path(*dir) / rotated_file_name(pid);
      ::unlink(rotated.c_str());
      // If the full file cannot be moved aside, the record is given up rather than letting the
      // file grow on.
      if (::rename(file.c_str(), rotated.c_str()) != 0) return;
    }
    std::string line = record_line(stage, code, elapsed_ms, pid, timestamp_now()) + "\n";
    if (const util::Fd fd(open_append(file.string())); fd) (void)util::write_all(fd.get(), line);
    prune(*dir, own);
  } catch (...) {
    // The guard has marked the lock; nothing reaches the caller.
  }
}

void prune(const std::string& dir, const std::string& own_name) {
  struct Entry {
    std::string name;
    std::int64_t mtime_ns;
  };
  std::vector<Entry> entries;
  auto d = util::DirStream::open(dir.c_str());
  if (!d) return;
  while (dirent* e = d->next()) {
    // The lossy copy serves only the name test; the entry keeps the raw bytes, which unlink needs
    // to find the file.
    std::string name = util::utf8_text::lossy(e->d_name);
    if (!is_startup_log_name(name)) continue;
    struct stat st {};
    // An entry that vanished since it was listed, perhaps pruned by another process, is skipped.
    if (::lstat((fs::path(dir) / e->d_name).c_str(), &st) != 0) continue;
    entries.push_back({e->d_name, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                      st.st_mtim.tv_nsec});
  }
  d->reset();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime_ns > b.mtime_ns; });
  // Rotated files count towards the 20 as well. With 23 logs, indexes 20 to 22 are removed, but
  // the own file is passed over there, which leaves 21.
  for (std::size_t i = kKeepFiles; i < entries.size(); ++i) {
    if (entries[i].name == own_name) continue;
    ::unlink((fs::path(dir) / entries[i].name).c_str());
  }
}

std::expected<nlohmann::ordered_json, std::string> startup_log_location(
    const std::expected<std::string, std::string>& data_home) {
  if (!data_home) return std::unexpected(data_home.error());
  auto dir = TRY(directory(*data_home));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // JSON text must be valid UTF-8, which a Linux path need not be.
  out["directory"] = util::utf8_text::lossy(dir);
  out["fallbackDirectory"] = nullptr;
  return out;
}

std::expected<framework::Json, std::string> zorvek_startup_log_location(
    const diagnostics::DataHome& data_home) {
  auto location = TRY(startup_log_location(data_home.path));
  return framework::Json(location);
}

framework::Task<std::expected<framework::Json, std::string>> zorvek_open_startup_logs(
    framework::AppHandle app, diagnostics::DataHome home) {
  // Refers to the by-value parameter, which lives in the coroutine frame and so outlasts the
  // suspension below.
  const auto& data_home = home.path;
  if (!data_home) co_return std::unexpected(data_home.error());
  auto dir = CO_TRY(directory(*data_home));
  // The pool gets pointers into this frame only: owning captures do not survive the
  // hand-over intact with this compiler.
  std::expected<void, std::string> opened = std::unexpected(std::string());
  // `opened` starts as an error, so work that never ran cannot pass for success. Both pointers
  // stay valid because this frame is suspended until the blocking call completes.
  const std::string* path = &dir;
  auto* out = &opened;
  auto done =
      co_await app.runtime().blocking([path, out] { *out = platform::opener()->open(*path); });
  if (!done || !opened) co_return std::unexpected(std::string("Cannot open startup logs"));
  co_return framework::Json(nullptr);
}

}  // namespace startup_diagnostics
