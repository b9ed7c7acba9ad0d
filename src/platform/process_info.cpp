#include "platform/process_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "util/decimal.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/process.h"
#include "util/utf8_text.h"

namespace platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// ENOENT: no such /proc entry; ESRCH: the process went away while we read it.
bool gone(int err) { return err == ENOENT || err == ESRCH; }

template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto value =
      util::decimal::parse(text, {.max = std::numeric_limits<T>::max()});  // kDigits or kDigits32
  if (value) out = static_cast<T>(*value);
  return value.has_value();
}

// Reads a small /proc file in one go relative to `dirfd`; the error is the errno.
std::expected<std::string, int> read_proc_file(int dirfd, const char* relative) {
  const util::Fd fd(::openat(dirfd, relative, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return util::read_all(fd.get());
}

std::uint64_t ticks_per_second() {
  static const std::uint64_t ticks = [] {
    const long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<std::uint64_t>(value) : 100;
  }();
  return ticks;
}

// One stat record, read with a single call in the common case; nothing when the process is gone.
std::expected<std::optional<ProcStat>, std::string> read_stat_at(int dirfd, std::uint32_t pid) {
  char relative[32];
  std::snprintf(relative, sizeof relative, "%u/stat", pid);
  char buffer[2048];
  std::expected<std::size_t, int> n = std::unexpected(0);
  {
    const util::Fd fd(::openat(dirfd, relative, O_RDONLY | O_CLOEXEC));
    if (!fd) {
      if (gone(errno)) return std::nullopt;
      return std::unexpected("failed to read /proc/" + std::string(relative) + ": " +
                             errno_text(errno));
    }
    n = util::read_some(fd.get(), buffer, sizeof buffer);
  }
  std::expected<ProcStat, std::string> stat = std::unexpected(std::string());
  if (!n) {
    if (gone(n.error())) return std::nullopt;
    return std::unexpected("failed to read /proc/" + std::string(relative) + ": " +
                           errno_text(n.error()));
  }
  // A process reaped while its record was read leaves an empty one: it is gone.
  if (*n == 0) return std::nullopt;
  if (*n < sizeof buffer) {
    stat = parse_proc_stat(std::string_view(buffer, *n));
  } else {
    auto text = read_proc_file(dirfd, relative);  // longer than any record seen: read it whole
    if (!text) {
      if (gone(text.error())) return std::nullopt;
      return std::unexpected("failed to read /proc/" + std::string(relative) + ": " +
                             errno_text(text.error()));
    }
    stat = parse_proc_stat(*text);
  }
  if (!stat) {
    // A record cut short by the process's end is no malformed record.
    char dir[24];
    std::snprintf(dir, sizeof dir, "%u", pid);
    if (::faccessat(dirfd, dir, F_OK, 0) != 0 && gone(errno)) return std::nullopt;
    return std::unexpected("/proc/" + std::string(relative) + ": " + stat.error());
  }
  return *stat;
}

// Reading a stat record costs the kernel several microseconds; a large table is read by a few
// threads at once, each taking every n-th pid. Results keep the /proc order.
std::expected<std::vector<ProcessEntry>, std::string> read_stats(
    int dirfd, const std::vector<std::uint32_t>& pids) {
  constexpr std::size_t kPerWorker = 128;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers =
      std::clamp<std::size_t>(pids.size() / kPerWorker, 1, std::min<std::size_t>(cores, 8));
  std::vector<std::optional<ProcStat>> stats(pids.size());
  std::vector<std::pair<std::size_t, std::string>> failures(workers, {SIZE_MAX, {}});
  const auto work = [&](std::size_t worker) {
    for (std::size_t i = worker; i < pids.size(); i += workers) {
      auto stat = read_stat_at(dirfd, pids[i]);
      if (!stat) {
        failures[worker] = {i, stat.error()};
        return;
      }
      stats[i] = *stat;
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work, w);
    } catch (const std::system_error&) {
      work(w);  // no thread to be had: do that share here
    }
  }
  work(0);
  for (auto& thread : threads) thread.join();
  const auto first = std::min_element(failures.begin(), failures.end());
  if (first->first != SIZE_MAX) return std::unexpected(first->second);
  std::vector<ProcessEntry> entries;
  entries.reserve(pids.size());
  for (const auto& stat : stats)
    if (stat) entries.push_back({stat->pid, stat->parent_pid, stat->group_id, stat->state});
  return entries;
}

constexpr int kExecSettleAttempts = 100;  // about 100 ms

// Once a running program's file is unlinked, the kernel reports its path with " (deleted)"
// appended. The process is still the one that was started from that path, so the mark goes;
// a file whose name really ends so (the link names that very file) keeps it.
std::string without_deleted_mark(const std::string& exe_link, std::string target) {
  constexpr std::string_view kMark = " (deleted)";
  if (!std::string_view(target).ends_with(kMark)) return target;
  struct stat named {};
  struct stat running {};
  if (::stat(target.c_str(), &named) == 0 && ::stat(exe_link.c_str(), &running) == 0 &&
      named.st_dev == running.st_dev && named.st_ino == running.st_ino)
    return target;
  target.resize(target.size() - kMark.size());
  return target;
}

class ProcProcessInfo final : public ProcessInfo {
 public:
  std::expected<std::vector<ProcessEntry>, std::string> list_processes() const override {
    auto dir = util::DirStream::open("/proc");
    if (!dir) return std::unexpected("failed to open /proc: " + errno_text(dir.error()));
    std::vector<std::uint32_t> pids;
    pids.reserve(1024);
    int read_error = 0;
    for (;;) {
      const dirent* entry = dir->next();
      if (entry == nullptr) {
        read_error = errno;
        break;
      }
      std::uint32_t pid = 0;
      if (parse_number(std::string_view(entry->d_name), pid)) pids.push_back(pid);
    }
    if (read_error != 0) return std::unexpected("failed to read /proc: " + errno_text(read_error));
    return read_stats(dir->fd(), pids);
  }

  std::expected<std::optional<ProcessStart>, std::string> start_time(
      std::uint32_t pid) const override {
    if (pid == 0) return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    auto text = read_proc_file(AT_FDCWD, path.c_str());
    if (!text) {
      if (gone(text.error())) return std::nullopt;
      return std::unexpected(errno_text(text.error()));
    }
    auto stat = TRY(parse_proc_stat(*text));
    // A zombie has only its exit status left: it is no longer the process that was recorded.
    if (stat.state == 'Z' || stat.state == 'X' || stat.state == 'x') return std::nullopt;
    return start_from_ticks(stat.start_ticks, ticks_per_second());
  }

  std::expected<std::optional<std::string>, std::string> executable(
      std::uint32_t pid) const override {
    if (pid == 0) return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid) + "/exe";
    std::string buffer(4096, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
      if (n < 0) {
        if (gone(errno)) return std::nullopt;
        return std::unexpected(errno_text(errno));
      }
      if (static_cast<std::size_t>(n) < buffer.size()) {
        buffer.resize(static_cast<std::size_t>(n));
        break;
      }
      buffer.resize(buffer.size() * 2);  // possibly cut off: read again with room to spare
    }
    if (buffer.empty()) return std::nullopt;
    return util::utf8_text::lossy(without_deleted_mark(path, buffer));
  }

  std::expected<std::optional<std::string>, std::string> command_line(
      std::uint32_t pid) const override {
    if (pid == 0) return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    // A child that posix_spawn has just returned may still be inside execve: its new image is
    // in place but its arguments are not written yet, so the line reads empty for a moment.
    // A live process with an executable is read again for a short while; zombies and kernel
    // threads have no line at all and answer nothing at once.
    for (int attempt = 0;; ++attempt) {
      auto text = read_proc_file(AT_FDCWD, path.c_str());
      if (!text) {
        if (gone(text.error())) return std::nullopt;
        return std::unexpected(errno_text(text.error()));
      }
      std::string& line = *text;
      while (!line.empty() && line.back() == '\0') line.pop_back();
      if (!line.empty()) {
        for (char& c : line)
          if (c == '\0') c = ' ';
        return util::utf8_text::lossy(line);
      }
      if (attempt >= kExecSettleAttempts || !live_with_image(pid)) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  bool live_with_image(std::uint32_t pid) const {
    auto start = start_time(pid);
    auto exe = executable(pid);
    return start && *start && exe && *exe;
  }

  bool send_signal(std::uint32_t pid, ProcessSignal signal) const override {
    // A pid above INT_MAX would turn negative as a pid_t, and kill(2) with a negative pid
    // signals a whole group or every process: refuse it like 0 and 1.
    if (pid < 2 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    return util::send_signal(static_cast<pid_t>(pid),
                             signal == ProcessSignal::Kill ? SIGKILL : SIGTERM);
  }
};

}  // namespace

const ProcessInfo& system_process_info() {
  static const ProcProcessInfo info;
  return info;
}

std::expected<ProcStat, std::string> parse_proc_stat(std::string_view text) {
  const auto malformed = [] {
    return std::unexpected(std::string("malformed process stat record"));
  };
  // "pid (comm) state ppid pgrp ...": comm may itself hold ") ", so take the last one.
  const auto open = text.find(" (");
  const auto close = text.rfind(") ");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return malformed();
  ProcStat stat;
  if (!parse_number(text.substr(0, open), stat.pid)) return malformed();
  std::string_view rest = text.substr(close + 2);
  // Fields after the name, from the state (field 3) to the start time (field 22).
  std::string_view fields[20];
  std::size_t count = 0;
  while (count < 20) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find_first_of(" \n");
    fields[count++] = rest.substr(0, end);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (count < 20 || fields[0].size() != 1) return malformed();
  stat.state = fields[0][0];
  if (!parse_number(fields[1], stat.parent_pid) || !parse_number(fields[2], stat.group_id) ||
      !parse_number(fields[19], stat.start_ticks))
    return malformed();
  return stat;
}

ProcessStart start_from_ticks(std::uint64_t ticks, std::uint64_t ticks_per_second) {
  if (ticks_per_second == 0) ticks_per_second = 100;
  ProcessStart start;
  start.seconds = ticks / ticks_per_second;
  start.microseconds =
      static_cast<std::uint32_t>((ticks % ticks_per_second) * 1000000 / ticks_per_second);
  return start;
}

// ---- the stand-in ---------------------------------------------------------------------------

FakeProcessInfo::Slot* FakeProcessInfo::find(std::uint32_t pid) const {
  for (auto& [p, slot] : table_)
    if (p == pid) return &slot;
  return nullptr;
}

void FakeProcessInfo::add(std::uint32_t pid, Process process) {
  std::lock_guard lock(mutex_);
  if (Slot* slot = find(pid)) {
    *slot = Slot{std::move(process)};
    return;
  }
  table_.emplace_back(pid, Slot{std::move(process)});
}

void FakeProcessInfo::remove(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  std::erase_if(table_, [pid](const auto& item) { return item.first == pid; });
}

std::vector<FakeProcessInfo::SignalCall> FakeProcessInfo::signals() const {
  std::lock_guard lock(mutex_);
  return signals_;
}

void FakeProcessInfo::fail_listing(std::string error) {
  std::lock_guard lock(mutex_);
  listing_error_ = std::move(error);
}

void FakeProcessInfo::on_listing(std::function<void(FakeProcessInfo&, int)> hook) {
  std::lock_guard lock(mutex_);
  listing_hook_ = std::move(hook);
}

std::expected<std::vector<ProcessEntry>, std::string> FakeProcessInfo::list_processes() const {
  std::lock_guard lock(mutex_);
  const int n = ++listings_;
  if (listing_hook_) listing_hook_(const_cast<FakeProcessInfo&>(*this), n);
  if (!listing_error_.empty()) return std::unexpected(listing_error_);
  std::vector<ProcessEntry> entries;
  for (const auto& [pid, slot] : table_)
    entries.push_back({pid, slot.process.parent_pid, pid, 'S'});
  return entries;
}

std::expected<std::optional<ProcessStart>, std::string> FakeProcessInfo::start_time(
    std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  Slot* slot = find(pid);
  if (slot == nullptr) return std::nullopt;
  if (!slot->process.error.empty()) return std::unexpected(slot->process.error);
  const auto& starts = slot->process.starts;
  if (starts.empty()) return std::nullopt;
  const std::size_t index = std::min(slot->start_reads++, starts.size() - 1);
  return starts[index];
}

std::expected<std::optional<std::string>, std::string> FakeProcessInfo::executable(
    std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  Slot* slot = find(pid);
  if (slot == nullptr) return std::nullopt;
  if (!slot->process.error.empty()) return std::unexpected(slot->process.error);
  if (!slot->process.executable_error.empty())
    return std::unexpected(slot->process.executable_error);
  return slot->process.executable;
}

std::expected<std::optional<std::string>, std::string> FakeProcessInfo::command_line(
    std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  Slot* slot = find(pid);
  if (slot == nullptr) return std::nullopt;
  if (!slot->process.error.empty()) return std::unexpected(slot->process.error);
  return slot->process.command_line;
}

bool FakeProcessInfo::send_signal(std::uint32_t pid, ProcessSignal signal) const {
  std::lock_guard lock(mutex_);
  signals_.push_back({pid, signal});
  Slot* slot = find(pid);
  if (slot == nullptr || slot->process.signal_fails) return false;
  const bool exits =
      signal == ProcessSignal::Kill ? slot->process.exits_on_kill : slot->process.exits_on_term;
  if (exits) std::erase_if(table_, [pid](const auto& item) { return item.first == pid; });
  return true;
}

}  // namespace platform
