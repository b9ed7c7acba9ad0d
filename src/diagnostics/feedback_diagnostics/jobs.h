// The feedback diagnostic jobs: a process-wide table of job ids, so a job can be cancelled by its
// id, one id never runs twice, and at most two collections run at once. Ended jobs and early
// cancels stay as entries (tombstones) until a later start or cancel finds them idle for 120 s.
// A job's work runs on the blocking pool and holds a move-only guard that ends the job exactly
// once, also when the pool drops the work without running it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/data_home.h"
#include "diagnostics/feedback_diagnostics/bundle.h"
#include "framework/runtime.h"
#include "util/error.h"
#include "util/poison_mutex.h"

namespace diagnostics::feedback_diagnostics {

inline constexpr std::size_t kMaxJobs = 256;
inline constexpr std::size_t kMaxRunning = 2;
inline constexpr std::chrono::seconds kIdlePrune{120};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// 1 to 128 ASCII letters, digits, "_" or "-".
bool valid_job_id(std::string_view id);
// Not blank once Unicode white space is trimmed, and at most 200 bytes as given.
bool valid_account(std::string_view account);

class Jobs {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit Jobs(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}

  // A new running entry and its stop flag, or the refusal's text.
  util::Result<StopFlag> start(const std::string& id);
  // Sets a known job's flag, or leaves a tombstone for an unknown id.
  util::Result<void> cancel(const std::string& id);
  // The end of a job: not running, flag set.
  void finish(const std::string& id);

  std::size_t size();
  std::size_t running();
  util::PoisonMutex& lock() { return mutex_; }

 private:
  struct JobEntry {
    std::chrono::steady_clock::time_point at;
    StopFlag stop;
    bool running = false;
  };
  void prune(std::chrono::steady_clock::time_point now);

  util::PoisonMutex mutex_;
  std::map<std::string, JobEntry> entries_;
  Clock clock_;
};

// Ends its job once: when `end` is called or when it is destroyed; a moved-from guard ends none.
class JobGuard {
 public:
  JobGuard(Jobs& jobs, std::string id) : jobs_(&jobs), id_(std::move(id)) {}
  JobGuard(JobGuard&& other) noexcept
      : jobs_(std::exchange(other.jobs_, nullptr)), id_(std::move(other.id_)) {}
  JobGuard& operator=(JobGuard&& other) noexcept {
    if (this != &other) {
      end();
      jobs_ = std::exchange(other.jobs_, nullptr);
      id_ = std::move(other.id_);
    }
    return *this;
  }
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;
  ~JobGuard() { end(); }
  void end() {
    if (auto* jobs = std::exchange(jobs_, nullptr)) jobs->finish(id_);
  }

 private:
  Jobs* jobs_;
  std::string id_;
};

// The process's table (never destroyed).
Jobs& process_jobs();

using Collected = util::Result<std::optional<DiagnosticBundle>>;
// Runs one collection given the job's stop flag.
using Collector = std::function<Collected(const std::atomic<bool>& stop)>;

// What the command layer hands a collection: the data home and the account's profile folder
// relative to it (forward slashes).
struct CollectInputs {
  util::Result<std::string> data_home;
  std::string profile_relative;
};
// The collector of this system: collect_bundle over the inputs, timed from the call.
Collector bundle_collector(CollectInputs inputs, CollectLimits limits = {});

// The blocking work: runs the collector, then ends the guard.
Collected run_collect_job(JobGuard guard, const Collector& collect, const StopFlag& stop);

// {"filename": ..., "bytes": [n, ...]} written directly, without a document per byte.
std::string bundle_answer_text(const DiagnosticBundle& bundle);

// The command bodies: the answer's JSON text ("null" when there was nothing to collect) or the
// error text.
framework::Task<util::Result<std::string>> collect_feedback_diagnostics(framework::Runtime& runtime,
                                                                        Jobs& jobs,
                                                                        std::string job_id,
                                                                        std::string account_id,
                                                                        Collector collect);
// Where the collection of this system reads: the data home, and an account's profile folder
// relative to it (forward slashes).
struct CollectSources {
  DataHome data_home;
  std::function<std::string(std::string_view account_id)> profile_relative;
};
// The command as the page calls it: the collector of this system over `sources`.
framework::Task<util::Result<std::string>> collect_feedback_diagnostics(
    framework::Runtime& runtime, Jobs& jobs, std::string job_id, std::string account_id,
    const CollectSources& sources);
util::Result<void> cancel_job(Jobs& jobs, const std::string& job_id);

}  // namespace diagnostics::feedback_diagnostics
