/*
 * Runs the packaged server's "bootstrap" command as a child process and turns what it prints into
 * a checked connection record. run_bootstrap times the run and records failures, while run_steps
 * checks the paths, spawns the child and polls for its exit. Meanwhile a second thread drains the
 * child's output, and the two threads share one PipeReader: the waiter sets `stop_at`, the reader
 * publishes its result under the mutex. The output is judged only after the exit, in a fixed
 * order: size, exit status, decoding, validation.
 */
#include "server/zorvek_server/bootstrap.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "diagnostics/startup_diagnostics.h"
#include "framework/log.h"
#include "server/zorvek_server/records.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/process.h"

namespace server::zorvek_server {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

auto logger() { return framework::log::logger("server::zorvek_server"); }

// The reader side of the child's standard output. It owns the read end; after the child is
// gone the waiter sets `stop_at`, so a descendant that still holds the write end cannot keep
// the reader (and the lifecycle lock) waiting.
struct PipeReader {
  // Guards `done`, `failed`, `cut_short` and `bytes`, which the reader sets together at its end,
  // so whoever sees `done` sees the final values.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool failed = false;
  bool cut_short = false;  // stopped at `stop_at` before end of file
  std::string bytes;
  // Holds steady-clock ticks and is atomic because the reader checks it between polls without
  // taking the mutex.
  std::atomic<Clock::rep> stop_at{0};  // 0: read to end of file
};

// Collects into locals and publishes once at the end. Each wait lasts at most 50 ms, so a
// `stop_at` set during a wait is soon noticed. Reaching `max_bytes` is not a failure here; the
// caller recognises it by the size.
void read_pipe(const std::shared_ptr<PipeReader>& reader, util::Fd fd, std::size_t max_bytes) {
  std::string bytes;
  bool failed = false, cut_short = false;
  try {
    char chunk[16384];
    while (bytes.size() < max_bytes) {
      int timeout_ms = 50;
      if (auto stop = reader->stop_at.load(); stop != 0) {
        auto left = Clock::time_point(Clock::duration(stop)) - Clock::now();
        if (left <= Clock::duration::zero()) {
          cut_short = true;
          break;
        }
        // Rounding up keeps a short rest from becoming a zero timeout that would spin: 0.3 ms left
        // waits 1 ms, 120 ms left waits 50.
        timeout_ms = static_cast<int>(std::clamp<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1, 50));
      }
      auto ready = util::poll_one(fd.get(), POLLIN, timeout_ms);
      if (!ready) {
        failed = true;
        break;
      }
      if (*ready == 0) continue;
      // Asks for no more than the room left, so `bytes` cannot pass the cap: with a cap of 20000,
      // a full first read of 16384 leaves at most 3616.
      auto got = util::read_some(fd.get(), chunk, std::min(sizeof chunk, max_bytes - bytes.size()));
      if (!got) {
        if (got.error() == EAGAIN) continue;
        failed = true;
        break;
      }
      if (*got == 0) break;
      bytes.append(chunk, *got);
    }
  } catch (...) {
    // An exception leaving a thread function would terminate the whole process, so a failed
    // allocation, for example, is reported as a failed read.
    failed = true;
  }
  // Closed before `done` is published. A child still writing after the cap then gets a broken pipe
  // instead of blocking on a full one.
  fd.reset();
  {
    std::lock_guard lock(reader->mutex);
    reader->bytes = std::move(bytes);
    reader->failed = failed;
    reader->cut_short = cut_short;
    reader->done = true;
  }
  reader->finished.notify_all();
}

// Lets a path be appended with exactly one slash: "host//" becomes "host". Text made only of
// slashes becomes empty.
std::string trim_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Blocks until the child has been reaped. Once the reader thread runs, a return must first join or
// detach it, because destroying a joinable std::thread terminates the process.
std::expected<BootstrapConnection, std::string> run_steps(const BrandValues& brand,
                                                          const Environment& environment,
                                                          const BootstrapRun& run,
                                                          const BootstrapLimits& limits) {
  const std::string& name = brand.display_name;
  std::error_code ec;
  if (!fs::is_regular_file(run.program, ec) ||
      !fs::is_regular_file(fs::path(run.resources) / "manifest.json", ec))
    return std::unexpected(name +
                           " Server resources are missing. Rebuild the complete desktop package.");

  std::string profile = profile_root(run.home, run.account_id);
  std::string workspace =
      run.directory ? *run.directory : (fs::path(profile) / "workspace").string();
  // Checked before anything is created, since a relative workspace would be made under the current
  // directory of this process.
  if (!fs::path(workspace).is_absolute() || !fs::path(run.home).is_absolute())
    return std::unexpected(name + " directories must be absolute paths");
  fs::create_directories(workspace, ec);
  if (ec || !fs::is_directory(workspace, ec))
    return std::unexpected("Cannot prepare the " + name + " workspace");

  // Resolved before the spawn, so an error here leaves no child behind.
  auto endpoints = TRY(effective_endpoints(brand));

  util::SpawnOptions spawn;
  spawn.argv.push_back(run.program);
  for (auto& arg :
       bootstrap_arguments(endpoints, run.account_id, run.resources, run.home, workspace))
    spawn.argv.push_back(std::move(arg));
  std::optional<std::string> diagnostics;
  if (auto dir = startup_diagnostics::directory(run.home)) diagnostics = *dir;
  spawn.env = bootstrap_environment(environment, brand.foreign_home_env, diagnostics);
  spawn.stdin_mode = util::Stdio::Null;
  spawn.stdout_mode = util::Stdio::Pipe;
  spawn.stderr_mode = util::Stdio::Null;

  auto child = util::spawn(spawn);
  if (!child) {
    logger()->warn("cannot start the packaged server: {}", child.error());
    return std::unexpected("Cannot start packaged " + name + " Server");
  }
  const pid_t pid = child->pid;
  // Shared with the thread, because a detached reader may still write its result after this
  // function has returned.
  auto reader = std::make_shared<PipeReader>();
  std::thread reader_thread;
  // The reader may take one byte more than the limit, so output of exactly the limit passes and
  // longer output shows up as limit + 1 bytes.
  try {
    // A thread that does not start drops the descriptor with its argument.
    reader_thread =
        std::thread(read_pipe, reader, util::Fd(child->stdout_fd), limits.output_limit + 1);
  } catch (...) {
    // Without a reader the child is of no use, so it is killed and reaped before the exception
    // goes on.
    util::send_signal(pid, SIGKILL);
    (void)util::wait_child(pid);
    throw;
  }

  auto give_reader_grace = [&] {
    reader->stop_at.store((Clock::now() + limits.reader_grace).time_since_epoch().count());
  };

  const auto deadline = Clock::now() + limits.deadline;
  std::optional<util::ExitStatus> status;
  for (;;) {
    auto polled = util::poll_child(pid);
    if (!polled) break;  // the status cannot be read: handled like an overrun
    if (*polled) {
      status = **polled;
      break;
    }
    auto now = Clock::now();
    // Tested after the poll, so a child that has exited by the deadline still counts as finished.
    if (now >= deadline) break;
    // Until the next poll, waking early when the child exits.
    auto slice = std::min(limits.poll_interval,
                          std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    // The time left was rounded up to whole milliseconds, so 0.4 ms waits 1 ms instead of none.
    if (auto exited = util::wait_child_for(pid, slice)) {
      status = *exited;
      break;
    }
  }

  if (!status) {
    // Killed first, so that the wait, which reaps the child, does not last as long as a hung child
    // would.
    util::send_signal(pid, SIGKILL);
    (void)util::wait_child(pid);
    give_reader_grace();
    reader_thread.detach();  // it ends by itself within the grace
    logger()->warn("the bootstrap child pid={} overran its deadline or could not be polled; killed",
                   pid);
    return std::unexpected(name + " Server bootstrap timed out or failed");
  }

  // Output written just before the exit can still sit in the pipe; the grace lets the reader drain
  // it. Normally end of file ends the reader sooner.
  give_reader_grace();
  {
    std::unique_lock lock(reader->mutex);
    // The reader stops itself at the grace; the margin covers its last poll.
    reader->finished.wait_for(lock, limits.reader_grace + std::chrono::seconds(1),
                              [&] { return reader->done; });
  }
  bool reader_done;
  {
    std::lock_guard lock(reader->mutex);
    reader_done = reader->done;
  }
  if (!reader_done) {
    // Joining here could block without a bound, so the thread is left to end alone with its share
    // of the PipeReader.
    reader_thread.detach();
    return std::unexpected("Cannot read " + name + " Server connection");
  }
  // After the join no other thread touches the PipeReader, so its fields are read below without
  // the lock.
  reader_thread.join();
  if (reader->failed) return std::unexpected("Cannot read " + name + " Server connection");
  // Not an error in itself: the record may be complete although the pipe stayed open, and the
  // bytes still have to pass the checks below.
  if (reader->cut_short)
    logger()->warn("a process left by the bootstrap child still holds its output; reading stopped");
  const std::string& bytes = reader->bytes;

  // Comes before the exit status because closing the pipe at the cap can itself make the child
  // fail, which would hide the real cause.
  if (bytes.size() > limits.output_limit)
    return std::unexpected(name + " Server connection response exceeded its size limit");
  if (!(status->exited && status->code == 0))
    return std::unexpected(bootstrap_exit_error(status->signaled, status->signal, status->exited,
                                                status->code, bytes));

  auto record = decode_connection(bytes);
  if (!record) {
    // The decoder's text may quote the output, which carries tokens: log the size only.
    logger()->warn("the bootstrap child printed no connection record ({} bytes)", bytes.size());
    return std::unexpected(name + " Server returned an invalid connection response");
  }
  if (auto valid = validate_connection(*record, run.account_id, name); !valid)
    return std::unexpected(valid.error());
  // The roots come from the local profile directory, not from the child's output, and are added
  // only to a validated record.
  record->roundtable_workspace_roots = roundtable_workspace_roots(profile);
  return record;
}

}  // namespace

// The gateway URL gets "/v1" after its trailing slashes are cut, so "host/" and "host" both give
// "host/v1"; the service URL is passed unchanged.
std::vector<std::string> bootstrap_arguments(const ServiceEndpoints& endpoints,
                                             const std::string& account_id,
                                             const std::string& resources, const std::string& home,
                                             const std::string& workspace) {
  std::vector<std::string> args{"bootstrap",
                                "--json",
                                "--environment",
                                "prod",
                                "--service-url",
                                endpoints.service,
                                "--gateway-url",
                                trim_trailing_slashes(endpoints.llm_gateway) + "/v1",
                                "--account",
                                account_id,
                                "--roundtable-avatar-mode",
                                "real"};
  // Without an MCP endpoint the option is left out altogether, not passed with an empty value.
  if (endpoints.mcp) {
    args.push_back("--mcp-url");
    args.push_back(*endpoints.mcp);
  }
  for (const auto& arg : {std::string("--resources"), resources, std::string("--home"), home,
                          std::string("--directory"), workspace})
    args.push_back(arg);
  return args;
}

Environment bootstrap_environment(const Environment& base,
                                  const std::vector<std::string>& foreign_home_env,
                                  const std::optional<std::string>& diagnostics_dir) {
  Environment env = base;
  for (const auto& name : foreign_home_env) env.erase(name);
  // Set after the erasing, so it replaces an inherited value and survives even if the foreign list
  // names it. Without a directory, an inherited value stays unless that list names it.
  if (diagnostics_dir) env["ZORVEK_DIAGNOSTICS_DIR"] = *diagnostics_dir;
  return env;
}

// A signal wins over anything printed: signal 9 gives "ZORVEK_SERVER_PROCESS_TERMINATED:9".
// Otherwise a known code is returned bare, so run_bootstrap can recognise it. Exit code 3 with
// unreadable output gives "ZORVEK_SERVER_BOOTSTRAP_EXITED:3", and -1 stands for a child that
// neither exited nor was signalled.
std::string bootstrap_exit_error(bool signaled, int signal, bool exited, int code,
                                 const std::string& output) {
  if (signaled) return "ZORVEK_SERVER_PROCESS_TERMINATED:" + std::to_string(signal);
  auto json = records::parse(output);
  if (json) {
    if (auto known = known_error_code(*json)) return *known;
  }
  return "ZORVEK_SERVER_BOOTSTRAP_EXITED:" + std::to_string(exited ? code : -1);
}

std::expected<BootstrapConnection, std::string> run_bootstrap(const BrandValues& brand,
                                                              const Environment& environment,
                                                              const BootstrapRun& run,
                                                              const BootstrapLimits& limits) {
  const auto started = Clock::now();
  auto outcome = run_steps(brand, environment, run, limits);

  // Stays empty for a run that needs no diagnostics record. Messages that are not known codes,
  // such as the time-out text, are recorded as SERVER_START_FAILED, while the caller still
  // receives the full message.
  std::optional<std::string> code;
  if (!outcome) {
    logger()->warn("local server bootstrap failed: {}", outcome.error());
    code = is_known_bootstrap_code(outcome.error()) ? outcome.error() : "SERVER_START_FAILED";
  } else if (auto error = outcome->readiness.find("error"); error != outcome->readiness.end()) {
    // The run itself succeeded, so the record is still returned to the caller; only the
    // diagnostics note the readiness error.
    code = is_known_bootstrap_code(error->second) ? error->second : "SERVER_START_FAILED";
  }
  if (code) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    startup_diagnostics::record(run.home, "bootstrap", *code,
                                static_cast<std::uint64_t>(elapsed.count()));
  }
  return outcome;
}

}  // namespace server::zorvek_server
