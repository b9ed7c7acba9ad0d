/*
 * Runs diagnostic collections as jobs that can be cancelled by ID. The collecting coroutine
 * validates its input, registers the job in the Jobs table, runs the collector on the runtime's
 * blocking pool and turns the result into JSON text. The table and the worker share one stop flag,
 * which is how a cancel reaches a running collection. Entries outlive their jobs until they are
 * pruned, so a used or already cancelled ID is refused for a while.
 */
#include "diagnostics/feedback_diagnostics/jobs.h"

#include <algorithm>

#include "diagnostics/feedback_diagnostics/record_filter.h"
#include "util/utf8_text.h"

namespace diagnostics::feedback_diagnostics {
namespace {

using namespace std::chrono;

constexpr std::string_view kUnavailable = "Diagnostic collector unavailable";
constexpr std::string_view kBusy = "Diagnostic collector busy";

// The blocking work of one job; dropping it unrun ends the job through the guard.
struct CollectWork {
  JobGuard guard;
  Collector collect;
  StopFlag stop;
  // Moves the guard out, so the work can be run only once.
  Collected operator()() { return run_collect_job(std::move(guard), collect, stop); }
};

}  // namespace

bool valid_job_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The limit of 200 counts bytes, not characters, and a name made up only of whitespace is refused.
bool valid_account(std::string_view account) {
  return account.size() <= 200 && !util::utf8_text::trim(account).empty();
}

// Must be called with mutex_ held. Running entries are kept however old they are; for the others,
// age is cut to whole seconds before the comparison.
void Jobs::prune(steady_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool idle =
        !it->second.running && duration_cast<seconds>(now - it->second.at) >= kIdlePrune;
    it = idle ? entries_.erase(it) : std::next(it);
  }
}

util::Result<StopFlag> Jobs::start(const std::string& id) {
  auto guard = mutex_.lock();
  if (guard.was_poisoned()) return util::fail(std::string(kUnavailable));
  const auto now = clock_();
  prune(now);
  // An idle entry belongs to a job that has finished or was cancelled before it started, and both
  // are answered as cancelled.
  if (auto it = entries_.find(id); it != entries_.end())
    return util::fail(it->second.running ? "Diagnostic job already running"
                                         : std::string(kCancelled));
  const auto running_now = std::count_if(entries_.begin(), entries_.end(),
                                         [](const auto& e) { return e.second.running; });
  // Two separate limits: idle entries fill up the table as well, while the second test counts only
  // running jobs.
  if (entries_.size() >= kMaxJobs || static_cast<std::size_t>(running_now) >= kMaxRunning)
    return util::fail(std::string(kBusy));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  entries_.emplace(id, JobEntry{now, stop, true});
  return stop;
}

util::Result<void> Jobs::cancel(const std::string& id) {
  auto guard = mutex_.lock();
  if (guard.was_poisoned()) return util::fail(std::string(kUnavailable));
  const auto now = clock_();
  prune(now);
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second.stop->store(true);
    // Restarts the idle period, so repeated cancels keep the ID blocked for longer.
    it->second.at = now;
    return {};
  }
  if (entries_.size() >= kMaxJobs) return util::fail(std::string(kBusy));
  // The ID is not known yet, so an entry with the flag already set is left behind, and a start
  // that arrives after the cancel is refused.
  entries_.emplace(id, JobEntry{now, std::make_shared<std::atomic<bool>>(true), false});
  return {};
}

// Keeps the entry and only marks it idle, which blocks reuse of the ID until prune removes it.
void Jobs::finish(const std::string& id) {
  auto guard = mutex_.lock();
  if (guard.was_poisoned()) return;
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second.running = false;
    it->second.at = clock_();
    it->second.stop->store(true);
  }
}

std::size_t Jobs::size() {
  auto guard = mutex_.lock();
  return entries_.size();
}

std::size_t Jobs::running() {
  auto guard = mutex_.lock();
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                [](const auto& e) { return e.second.running; }));
}

Jobs& process_jobs() {
  // Never deleted, so the table remains valid for work that is still ending while the process
  // shuts down.
  static Jobs* jobs = new Jobs();
  return *jobs;
}

// A failed data home lookup is reported only when the job runs, and the collection time is
// likewise taken then, not when the collector is built.
Collector bundle_collector(CollectInputs inputs, CollectLimits limits) {
  return [inputs = std::move(inputs), limits](const std::atomic<bool>& stop) -> Collected {
    if (!inputs.data_home) return util::fail(inputs.data_home.error());
    return collect_bundle(*inputs.data_home, inputs.profile_relative, system_clock::now(), stop,
                          limits);
  };
}

Collected run_collect_job(JobGuard guard, const Collector& collect, const StopFlag& stop) {
  Collected result = collect(*stop);
  // Ends the job before the result is handed back, so it no longer counts as running when the
  // caller receives its answer.
  guard.end();
  return result;
}

std::string bundle_answer_text(const DiagnosticBundle& bundle) {
  std::string out;
  // A byte takes at most four characters, as in "255,", and the 32 covers the fixed JSON text
  // around the values.
  out.reserve(bundle.bytes.size() * 4 + bundle.filename.size() + 32);
  out += R"({"filename":)";
  out += nlohmann::json(bundle.filename)
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += R"(,"bytes":[)";
  char digits[4];
  for (std::size_t i = 0; i < bundle.bytes.size(); ++i) {
    if (i) out.push_back(',');
    // Without the unsigned char step, bytes from 128 up could come out negative and widen to huge
    // numbers. Digits are collected last first, so 207 is stored as 7, 0, 2 and written backwards;
    // the do loop makes sure 0 still yields one digit.
    unsigned v = static_cast<unsigned char>(bundle.bytes[i]);
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) out.push_back(digits[--n]);
  }
  out += "]}";
  return out;
}

framework::Task<util::Result<std::string>> collect_feedback_diagnostics(framework::Runtime& runtime,
                                                                        Jobs& jobs,
                                                                        std::string job_id,
                                                                        std::string account_id,
                                                                        Collector collect) {
  if (!valid_job_id(job_id)) co_return util::fail("Invalid diagnostic job ID");
  if (!valid_account(account_id)) co_return util::fail("Invalid diagnostic account");
  auto stop = jobs.start(job_id);
  if (!stop) co_return util::fail(stop.error());
  auto work = runtime.blocking(CollectWork{JobGuard(jobs, job_id), std::move(collect), *stop});
  auto done = co_await std::move(work);
  // Three layers are unwrapped in turn: whether the worker ran, whether the collector succeeded,
  // and whether there is a bundle. Having none is a success, answered with the JSON text null.
  if (!done) co_return util::fail("Diagnostic worker failed");
  if (!*done) co_return util::fail(done->error());
  if (!**done) co_return std::string("null");
  co_return bundle_answer_text(***done);
}

framework::Task<util::Result<std::string>> collect_feedback_diagnostics(
    framework::Runtime& runtime, Jobs& jobs, std::string job_id, std::string account_id,
    const CollectSources& sources) {
  // Built first because account_id is moved away in the call below.
  CollectInputs inputs{sources.data_home.path, sources.profile_relative(account_id)};
  auto collection = collect_feedback_diagnostics(
      runtime, jobs, std::move(job_id), std::move(account_id), bundle_collector(std::move(inputs)));
  co_return co_await std::move(collection);
}

util::Result<void> cancel_job(Jobs& jobs, const std::string& job_id) {
  // Checked before the table is touched, since cancelling an unknown ID takes up an entry.
  if (!valid_job_id(job_id)) return util::fail("Invalid diagnostic job ID");
  return jobs.cancel(job_id);
}

}  // namespace diagnostics::feedback_diagnostics
