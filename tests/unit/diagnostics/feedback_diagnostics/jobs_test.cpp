/*
 * Drives the table that admits, cancels and retires diagnostic jobs, first by hand and then
 * through the command that runs a collector on a runtime's pool. The direct tests advance a
 * hand-set clock and end jobs through guards, so the ageing of finished and cancelled ids is
 * checked to the second without waiting. The command tests pass in small collectors and compare
 * the text or error that comes back. Where jobs must overlap, a shared gate holds them open while
 * further calls are tried against the full table.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "diagnostics/feedback_diagnostics/jobs.h"
#include "framework/runtime.h"

namespace fb = diagnostics::feedback_diagnostics;
using namespace std::chrono;
using Json = nlohmann::json;

namespace {

// The function from fn() captures this, so the clock must stay in place for as long as the table
// that holds it. Tests move time by adding to now.
struct FakeClock {
  steady_clock::time_point now{};
  fb::Jobs::Clock fn() {
    return [this] { return now; };
  }
};

// A collector that holds its job until released or cancelled.
struct Gate {
  // Guards open and started, which pool threads and the test thread both touch.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  fb::Collector collector(fb::Collected result) {
    // Captures the gate by pointer and the result by copy, so the gate must outlive every
    // collector made from it.
    return [this, result](const std::atomic<bool>& stop) -> fb::Collected {
      std::unique_lock lock(m);
      // Counted under the lock and announced before the wait, so wait_started can see a job that
      // is still held. The stop flag does not signal the condition variable, hence the wait in 5
      // ms slices: a cancel is noticed within about one slice.
      ++started;
      cv.notify_all();
      while (!open && !stop.load()) cv.wait_for(lock, 5ms);
      // Checked before the result is returned, so a cancel wins even if the gate has opened
      // meanwhile.
      if (stop.load()) return util::fail(std::string(fb::kCancelled));
      return result;
    };
  }
  void wait_started(int n) {
    std::unique_lock lock(m);
    // The 10 s bound keeps a collector that never starts from hanging the test. The count only
    // grows, so n includes jobs that have already ended.
    cv.wait_for(lock, 10s, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

TEST(FeedbackJobs, IdentifierAndAccountRules) {
  // 128 characters is the longest id accepted; 129, none, a dot or a non-ASCII byte is refused.
  EXPECT_TRUE(fb::valid_job_id(std::string(128, 'a')));
  EXPECT_TRUE(fb::valid_job_id("Job_1-x"));
  for (const std::string bad :
       {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("caf\xC3\xA9")})
    EXPECT_FALSE(fb::valid_job_id(bad)) << bad;
  // Leading spaces are allowed as long as something other than white space follows.
  EXPECT_TRUE(fb::valid_account("  acct"));
  EXPECT_TRUE(fb::valid_account(std::string(200, 'a')));
  EXPECT_FALSE(fb::valid_account(std::string(201, 'a')));
  EXPECT_FALSE(fb::valid_account("   "));
  EXPECT_FALSE(fb::valid_account("\xE3\x80\x80\t"));  // ideographic space and a tab
}

TEST(FeedbackJobs, TableLimitsTombstonesAndPruning) {
  FakeClock clock;
  fb::Jobs jobs(clock.fn());
  ASSERT_TRUE(jobs.start("a"));
  ASSERT_TRUE(jobs.start("b"));
  // Two running jobs fill the table, so a third id is busy.
  EXPECT_EQ(jobs.start("c").error(), "Diagnostic collector busy");
  // The table is full here too, yet the known id decides the message: a duplicate is reported
  // ahead of the limit.
  EXPECT_EQ(jobs.start("a").error(), "Diagnostic job already running");
  {
    fb::JobGuard guard(jobs, "a");
    // The duty to end "a" passes to moved, which carries it out when this scope closes.
    fb::JobGuard moved(std::move(guard));
    { fb::JobGuard gone(std::move(guard)); }  // a moved-from guard ends nothing
    EXPECT_EQ(jobs.running(), 2u);
  }
  EXPECT_EQ(jobs.running(), 1u);
  ASSERT_TRUE(jobs.start("c"));
  EXPECT_EQ(jobs.start("a").error(), "Diagnostic collection cancelled");  // ended, not yet pruned

  // A cancel before the start leaves a tombstone that refuses the start for 120 s.
  ASSERT_TRUE(jobs.cancel("early"));
  // One second short of the limit the tombstone still refuses; the next step reaches exactly 120 s
  // and the id is free.
  clock.now += 119s;
  EXPECT_EQ(jobs.start("early").error(), "Diagnostic collection cancelled");
  clock.now += 1s;
  // b and c still hold both slots, so they must end before "early" can be admitted.
  fb::JobGuard(jobs, "b").end();
  fb::JobGuard(jobs, "c").end();
  ASSERT_TRUE(jobs.start("early"));  // pruned at 120 s
  fb::JobGuard(jobs, "early").end();

  // Cancelling a running job sets its flag and leaves it running.
  auto flag = jobs.start("run");
  // The result wraps a pointer to the job's stop flag, which is why it is dereferenced twice to
  // read the flag.
  ASSERT_TRUE(flag);
  ASSERT_TRUE(jobs.cancel("run"));
  EXPECT_TRUE((*flag)->load());
  EXPECT_EQ(jobs.running(), 1u);
  fb::JobGuard(jobs, "run").end();

  // 256 young tombstones: a new start and a new cancel are both busy.
  clock.now += 200s;
  // The 200 s step has aged out what the steps above left behind, so the table holds exactly these
  // 256 entries.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(jobs.cancel("t" + std::to_string(i)));
  EXPECT_EQ(jobs.size(), 256u);
  EXPECT_EQ(jobs.start("new").error(), "Diagnostic collector busy");
  EXPECT_EQ(jobs.cancel("new").error(), "Diagnostic collector busy");
  EXPECT_TRUE(jobs.cancel("t5"));  // a known one is still cancelled
  clock.now += 120s;
  // All 256 tombstones are now 120 s old, so this start clears them and leaves a single entry.
  EXPECT_TRUE(jobs.start("new"));
  EXPECT_EQ(jobs.size(), 1u);

  jobs.lock().poison();
  EXPECT_EQ(jobs.start("x").error(), "Diagnostic collector unavailable");
  EXPECT_EQ(jobs.cancel("x").error(), "Diagnostic collector unavailable");
  // The id is checked before the table is used: even with the lock poisoned, the answer is about
  // the id.
  EXPECT_EQ(fb::cancel_job(jobs, "bad id").error(), "Invalid diagnostic job ID");
}

TEST(FeedbackJobs, CommandRunsOnThePoolAndAnswersTheBundleText) {
  framework::Runtime runtime(2, 4);
  fb::Jobs jobs;
  // The explicit length keeps the leading zero byte, at which a plain C string would end. The
  // bytes must come out unsigned, so \xff is 255 and not -1.
  fb::DiagnosticBundle bundle{"zorvek-diagnostics-5.zip", std::string("\x00\x7f\xff\x0a", 4)};
  auto text = runtime.block_on(fb::collect_feedback_diagnostics(
      runtime, jobs, "job-1", " acct",
      [&](const std::atomic<bool>&) -> fb::Collected { return bundle; }));
  ASSERT_TRUE(text) << text.error();
  // Comparing the text pins the order of the keys, which the parsed comparison below ignores.
  EXPECT_EQ(*text, R"({"filename":"zorvek-diagnostics-5.zip","bytes":[0,127,255,10]})");
  EXPECT_EQ(Json::parse(*text),
            (Json{{"filename", bundle.filename}, {"bytes", {0, 127, 255, 10}}}));
  EXPECT_EQ(jobs.running(), 0u);

  // Having no bundle is a success whose text is the JSON word null, not an error.
  auto none = runtime.block_on(fb::collect_feedback_diagnostics(
      runtime, jobs, "job-2", "acct",
      [](const std::atomic<bool>&) -> fb::Collected { return std::nullopt; }));
  EXPECT_EQ(none.value(), "null");
  // The exception stays inside the command, and its own text "x" is replaced by a fixed message.
  auto failed = runtime.block_on(fb::collect_feedback_diagnostics(
      runtime, jobs, "job-3", "acct",
      [](const std::atomic<bool>&) -> fb::Collected { throw std::runtime_error("x"); }));
  EXPECT_EQ(failed.error(), "Diagnostic worker failed");
  EXPECT_EQ(jobs.running(), 0u);  // the guard ended with the failed work
  auto home = runtime.block_on(fb::collect_feedback_diagnostics(
      runtime, jobs, "job-4", "acct", fb::bundle_collector({util::fail("no home"), ""})));
  EXPECT_EQ(home.error(), "no home");
  // The null collectors in this and the next two calls are never needed, as each call is refused
  // before collecting.
  EXPECT_EQ(
      runtime.block_on(fb::collect_feedback_diagnostics(runtime, jobs, "job 5", "acct", nullptr))
          .error(),
      "Invalid diagnostic job ID");
  EXPECT_EQ(runtime.block_on(fb::collect_feedback_diagnostics(runtime, jobs, "job-5", " ", nullptr))
                .error(),
            "Invalid diagnostic account");
  EXPECT_EQ(
      runtime.block_on(fb::collect_feedback_diagnostics(runtime, jobs, "job-1", "acct", nullptr))
          .error(),
      "Diagnostic collection cancelled");  // the id of a job that ended
  runtime.shutdown();
}

TEST(FeedbackJobs, TwoRunAtOnceAndACancelEndsARunningJob) {
  framework::Runtime runtime(2, 4);
  fb::Jobs jobs;
  Gate gate;
  const fb::Collected ok = std::optional<fb::DiagnosticBundle>(fb::DiagnosticBundle{"f.zip", "ab"});
  // block_on holds its calling thread until the job ends, so each overlapping collection needs a
  // thread of its own.
  auto first = std::async(std::launch::async, [&] {
    return runtime.block_on(
        fb::collect_feedback_diagnostics(runtime, jobs, "one", "acct", gate.collector(ok)));
  });
  auto second = std::async(std::launch::async, [&] {
    return runtime.block_on(
        fb::collect_feedback_diagnostics(runtime, jobs, "two", "acct", gate.collector(ok)));
  });
  // Both jobs must be inside their collectors first. Otherwise "three" could take a free slot and
  // block this thread, which is the one that opens the gate.
  gate.wait_started(2);
  EXPECT_EQ(runtime
                .block_on(fb::collect_feedback_diagnostics(runtime, jobs, "three", "acct",
                                                           gate.collector(ok)))
                .error(),
            "Diagnostic collector busy");
  EXPECT_EQ(runtime
                .block_on(fb::collect_feedback_diagnostics(runtime, jobs, "one", "acct",
                                                           gate.collector(ok)))
                .error(),
            "Diagnostic job already running");
  ASSERT_TRUE(fb::cancel_job(jobs, "one"));
  // The gate is still closed, so only the stop flag can have ended this job.
  EXPECT_EQ(first.get().error(), "Diagnostic collection cancelled");
  // One slot is free again.
  auto third = std::async(std::launch::async, [&] {
    return runtime.block_on(
        fb::collect_feedback_diagnostics(runtime, jobs, "three", "acct", gate.collector(ok)));
  });
  // Three starts in total: "one", which has ended, then "two" and "three", both now held.
  gate.wait_started(3);
  gate.release();
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(third.get());
  EXPECT_EQ(jobs.running(), 0u);
  runtime.shutdown();
}
