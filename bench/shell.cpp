// Whole-process figures of the shell in the real web view: IPC round trip from the page,
// start-up to the first load-finished, and resident memory when idle. Run under a display
// (bench/run-bench.sh provides Xvfb and a session bus). Prints one line per figure.
//   bench_shell [--calls=N] [--startups=N] [--idle-ms=N]
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/shell_session.h"

namespace {

using namespace std::chrono_literals;
using e2e::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTrivialCommand = "zorvek_server_service_endpoints";
constexpr std::string_view kTimingLine = "startup: first load finished after ";

struct Settings {
  int calls = 2000;
  int warmup = 200;
  int startups = 3;
  int idle_ms = 3000;
};

int flag_value(std::string_view arg, std::string_view name, int fallback) {
  if (!arg.starts_with(name)) return fallback;
  arg.remove_prefix(name.size());
  int value = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
  return (ec == std::errc() && end == arg.data() + arg.size() && value > 0) ? value : fallback;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank.
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::expected<std::unique_ptr<e2e::ShellSession>, std::string> start_shell() {
  e2e::ShellOptions options;
  options.shell_binary = TEVARO_SHELL_BINARY;
  options.env["TEVARO_LOG_STARTUP_TIMING"] = "1";
  options.script_timeout = 120s;
  return e2e::ShellSession::start(std::move(options));
}

// The shell's own figure from its "startup: first load finished after N ms" line.
std::optional<double> reported_startup_ms(const e2e::ShellSession& shell) {
  if (!shell.wait_for_output(kTimingLine, 5s)) return std::nullopt;
  const std::string out = shell.output();
  auto at = out.find(kTimingLine) + kTimingLine.size();
  double ms = 0;
  auto [end, ec] = std::from_chars(out.data() + at, out.data() + out.size(), ms);
  if (ec != std::errc()) return std::nullopt;
  return ms;
}

// One script in the page makes every call in turn, timed with performance.now(). WebKit
// coarsens that clock (1 ms steps here), so when its step is too coarse for one call the calls
// are timed in small batches and each sample is the batch's time per call.
bool measure_ipc(e2e::ShellSession& shell, const Settings& settings) {
  auto run = shell.execute_async(R"JS(
    const [command, warmup, calls, done] = arguments;
    (async () => {
      // The clock's step: the smallest change seen while spinning for up to 50 ms.
      let step = Infinity;
      for (let t0 = performance.now(), last = t0, now = t0; now - t0 < 50; ) {
        now = performance.now();
        if (now > last) { step = Math.min(step, now - last); last = now; }
      }
      let resolved = 0, rejected = 0;
      const once = () => window.__shell.invoke(command).then(() => resolved++, () => rejected++);
      for (let i = 0; i < warmup; i++) await once();
      resolved = rejected = 0;
      const batch = step <= 0.02 ? 1 : 10;
      const samples = [];
      const begin = performance.now();
      for (let i = 0; i < calls; i += batch) {
        const n = Math.min(batch, calls - i);
        const t = performance.now();
        for (let j = 0; j < n; j++) await once();
        samples.push((performance.now() - t) / n);
      }
      const total = performance.now() - begin;
      done({ samples, total, resolved, rejected, step: isFinite(step) ? step : null, batch });
    })().catch((e) => done({ error: String(e) }));
  )JS",
                                 Json::array({std::string(kTrivialCommand), settings.warmup,
                                              settings.calls}));
  if (!run) {
    std::printf("ipc round trip: not measured (%s)\n", run.error().describe().c_str());
    return false;
  }
  if (run->contains("error")) {
    std::printf("ipc round trip: not measured (%s)\n", (*run)["error"].dump().c_str());
    return false;
  }
  std::vector<double> us;
  for (const auto& s : (*run)["samples"]) us.push_back(s.get<double>() * 1000.0);
  const double total_ms = (*run)["total"].get<double>();
  const double step_us = (*run)["step"].is_number() ? (*run)["step"].get<double>() * 1000.0 : -1;
  const int batch = (*run)["batch"].get<int>();
  const int resolved = (*run)["resolved"].get<int>(), rejected = (*run)["rejected"].get<int>();
  const double per_second = total_ms > 0 ? settings.calls / (total_ms / 1000.0) : 0;
  std::printf(
      "ipc round trip (%s from the page, %d calls): median %.0f us, p99 %.0f us, %.0f calls/s "
      "[target: median < 500 us] (%d resolved, %d rejected; page clock step %.0f us, %s)\n",
      std::string(kTrivialCommand).c_str(), settings.calls, percentile(us, 50), percentile(us, 99),
      per_second, resolved, rejected, step_us,
      batch == 1 ? "each call timed" : "timed per call over batches of 10");
  return resolved + rejected == settings.calls;
}

bool measure_memory(e2e::ShellSession& shell, const Settings& settings) {
  std::this_thread::sleep_for(std::chrono::milliseconds(settings.idle_ms));
  auto pid = shell.shell_pid();
  auto info = pid ? e2e::process_info(*pid) : std::nullopt;
  if (!info) {
    std::printf("shell idle resident memory: not measured (shell process not found)\n");
    return false;
  }
  std::printf(
      "shell idle resident memory: %.1f MiB (own %.1f, mapped files %.1f, shared %.1f; pid %d) "
      "[target: < 80 MiB]\n",
      info->rss_kib / 1024.0, info->rss_anon_kib / 1024.0, info->rss_file_kib / 1024.0,
      info->rss_shmem_kib / 1024.0, info->pid);

  // Summed by program: WebKit's helpers may sit inside sandbox launchers.
  long total = 0;
  std::map<std::string, std::pair<int, long>> by_name;
  for (const auto& child : shell.shell_descendants()) {
    total += child.rss_kib;
    auto& [count, kib] = by_name[child.name];
    ++count;
    kib += child.rss_kib;
  }
  std::string parts;
  for (const auto& [name, sum] : by_name) {
    char piece[160];
    std::snprintf(piece, sizeof piece, "%s%s %.1f", name.c_str(),
                  sum.first > 1 ? (" x" + std::to_string(sum.first)).c_str() : "",
                  sum.second / 1024.0);
    if (!parts.empty()) parts += ", ";
    parts += piece;
  }
  std::printf("webkit child processes idle resident memory: %.1f MiB together (%s)\n",
              total / 1024.0, parts.empty() ? "none found" : parts.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    settings.calls = flag_value(arg, "--calls=", settings.calls);
    settings.startups = flag_value(arg, "--startups=", settings.startups);
    settings.idle_ms = flag_value(arg, "--idle-ms=", settings.idle_ms);
  }

  // Start-up: a few fresh shells; the last one stays for the other figures.
  std::vector<double> reported, outside;
  std::unique_ptr<e2e::ShellSession> shell;
  for (int i = 0; i < settings.startups; ++i) {
    shell.reset();
    auto started = start_shell();
    if (!started) {
      std::printf("shell start-up: not measured (%s)\n", started.error().c_str());
      return 1;
    }
    shell = std::move(*started);
    if (auto ms = reported_startup_ms(*shell)) reported.push_back(*ms);
    outside.push_back(ms_between(shell->session_requested_at(), shell->page_ready_at()));
  }
  if (!reported.empty()) {
    std::printf(
        "shell start-up to first load finished: %.0f ms (median of %zu, shell's own clock; "
        "%.0f..%.0f) [target: < 1500 ms]\n",
        percentile(reported, 50), reported.size(), *std::min_element(reported.begin(), reported.end()),
        *std::max_element(reported.begin(), reported.end()));
  } else {
    std::printf("shell start-up to first load finished: no timing line from the shell\n");
  }
  std::printf(
      "shell launch request to loaded page, seen from outside: %.0f ms (median of %zu; "
      "includes process start and the driver)\n",
      percentile(outside, 50), outside.size());

  bool ok = measure_ipc(*shell, settings);
  ok = measure_memory(*shell, settings) && ok;
  shell.reset();
  return ok ? 0 : 1;
}
