// The logging facade: one spdlog logger per target (the module path), level Info, lines
// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" in UTC, to standard output and, once the
// logging component is added, to "<product>.log" in the application's log directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace framework::log {

// The logger of one target, created on first use with the shared outputs.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

// Formats one record as the line written to every output (no trailing newline).
std::string format_line(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message);

inline constexpr std::size_t kFileLimit = 40000;

// Adds the log file output: appends to `path`, starting it anew whenever a write would take it
// past `limit` bytes. Fails when the file cannot be opened.
std::expected<void, std::string> add_file_output(const std::string& path,
                                                 std::size_t limit = kFileLimit);
// Standard output on or off (tests keep it quiet).
void set_stdout(bool enabled);

// Collects the lines written while it lives (tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  // Lines of `target` at `level` ("WARN", "INFO", ...), message only.
  std::vector<std::string> messages(std::string_view level, std::string_view target) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace framework::log
