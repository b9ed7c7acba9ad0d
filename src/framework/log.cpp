/*
 * Every logger made here feeds one shared distributing sink, and outputs are attached to or
 * detached from that sink, so a change reaches loggers that already exist. Each attached LineSink
 * turns a record into text with format_line and passes it to its own writer: standard output, a
 * size-limited file or a Capture's list. The outputs are created on first use.
 */
#include "framework/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <expected>
#include <functional>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "util/fd.h"

namespace framework::log {

namespace {

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
      return "ERROR";
    // There is no separate label for critical, so such records are found under "ERROR" in
    // Capture::messages.
    case spdlog::level::critical:
      return "ERROR";
    default:
      return "INFO";
  }
}

// Formats records itself, so every output carries exactly the same line.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Writer = std::function<void(const std::string&)>;
  explicit LineSink(Writer writer) : writer_(std::move(writer)) {}

 protected:
  // base_sink calls this with its mutex held, so one sink's writer never runs twice at once;
  // LimitedFile relies on that for its descriptor and size.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = format_line(msg.time, msg.level,
                                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   std::string_view(msg.payload.data(), msg.payload.size()));
    line.push_back('\n');
    writer_(line);
  }
  void flush_() override {}

 private:
  Writer writer_;
};

// One log file, begun anew when a write would take it past its limit.
class LimitedFile {
 public:
  LimitedFile(std::string path, std::size_t limit) : path_(std::move(path)), limit_(limit) {}
  std::expected<void, std::string> open() {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and mode
    // 0600 keeps a newly created file to its owner.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return std::unexpected(path_ + ": " + std::strerror(errno));
    // Existing content counts towards the limit, since the file is appended to across runs.
    size_ = current_size();
    return {};
  }
  void write(const std::string& line) {
    if (!fd_) return;
    // With a limit of 40000 and 39950 bytes present, a 50-byte line still fits and a 51-byte line
    // starts a new file. The `size_ > 0` test lets a line longer than the whole limit go into an
    // empty file instead of replacing it for nothing.
    if (size_ + line.size() > limit_ && size_ > 0) {
      fd_.reset();
      ::unlink(path_.c_str());
      fd_.reset(
          ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      size_ = 0;
      // With no descriptor, later writes return at their first check.
      if (!fd_) return;
    }
    // A write that fails part way leaves what reached the file counted.
    if (util::write_all(fd_.get(), line))
      size_ += line.size();
    else
      size_ = current_size();
  }

 private:
  std::size_t current_size() const {
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  }

  std::string path_;
  std::size_t limit_;
  util::Fd fd_;
  std::size_t size_ = 0;
};

struct Outputs {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> stdout_sink;
  std::mutex mutex;
  std::shared_ptr<LimitedFile> file;
  Outputs() {
    stdout_sink = std::make_shared<LineSink>([](const std::string& line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    });
    dist->add_sink(stdout_sink);
  }
};

Outputs& outputs() {
  static Outputs* o = new Outputs();  // lives until exit; loggers may log from any thread
  return *o;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // A four-digit year gives 22 characters, such as [2024-01-02][03:04:05], plus the terminating
  // zero.
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += "[";
  line += level_name(level);
  line += "][";
  line += target;
  line += "] ";
  line += message;
  return line;
}

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  static std::mutex mutex;
  // Lookup and registration must be one step: spdlog throws when a name is registered twice, which
  // two threads asking for a new target could otherwise cause.
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto created = std::make_shared<spdlog::logger>(target, outputs().dist);
  // Trace and debug records are dropped by the logger before they reach any sink.
  created->set_level(spdlog::level::info);
  spdlog::register_logger(created);
  return created;
}

std::expected<void, std::string> add_file_output(const std::string& path, std::size_t limit) {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  auto file = std::make_shared<LimitedFile>(path, limit);
  // A failed open returns before the shared outputs are touched, so logging goes on as before.
  if (auto opened = file->open(); !opened) return opened;
  o.file = file;
  o.dist->add_sink(
      std::make_shared<LineSink>([file](const std::string& line) { file->write(line); }));
  return {};
}

void set_stdout(bool enabled) {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  // Removing first keeps a repeated enable from attaching the sink twice, which would print each
  // line twice.
  o.dist->remove_sink(o.stdout_sink);
  if (enabled) o.dist->add_sink(o.stdout_sink);
}

struct Capture::State {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::shared_ptr<spdlog::sinks::sink> sink;
};

Capture::Capture() : state_(std::make_shared<State>()) {
  // The state owns the sink, so the sink only refers to the state: a strong reference would
  // keep both alive forever.
  std::weak_ptr<State> weak = state_;
  state_->sink = std::make_shared<LineSink>([weak](const std::string& line) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    // LineSink ends every line with a newline; it is cut off here, so stored lines equal
    // format_line's result.
    state->lines.push_back(line.substr(0, line.size() - 1));
  });
  outputs().dist->add_sink(state_->sink);
}

// The distributing sink takes its own lock to remove an entry, so this waits for a record being
// delivered and no later one reaches the state.
Capture::~Capture() { outputs().dist->remove_sink(state_->sink); }

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::vector<std::string> Capture::messages(std::string_view level, std::string_view target) const {
  // For "WARN" and "net" the marker is "[WARN][net] ", and the text after its first occurrence is
  // returned. The level must be spelled as level_name writes it.
  std::string marker = "[" + std::string(level) + "][" + std::string(target) + "] ";
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    auto at = line.find(marker);
    if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
  }
  return out;
}

}  // namespace framework::log
