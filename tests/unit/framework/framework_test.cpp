/*
 * Exercises the application shell, the thread pools, the log file and the responder without real
 * windows. The application tests share one path: build from test_context() and headless_options(),
 * start on the test's own thread, then drive the app through its handle with the hl calls.
 * Handlers record into locals that the test compares afterwards. The runtime tests construct
 * fw::Runtime directly, two of them using Gate to hold pool threads at a known point while the
 * counts are checked. The responder tests need neither, since answers land in the sinks passed to
 * the constructor.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <asio/steady_timer.hpp>

#include "framework/framework.h"
#include "framework/headless.h"
#include "framework/log.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fw = framework;
namespace hl = framework::headless;

namespace {

// Returned by value, so a test can change its own copy before build(), as the per-window test does
// with the authority and the window list.
fw::Context test_context() {
  fw::Context context = test_support::headless_context("test.framework.unit", {"main"});
  context.config.product_name = "Test";
  context.config.version = "1.0.0";
  return context;
}

fw::BuildOptions headless_options() {
  fw::BuildOptions o = test_support::headless_options(2, 2);
  o.paths.resource_dir = "/nonexistent";
  return o;
}

// Handed over with manage() and found again by its type through state<Counter>(). The int needs no
// lock because the "threaded" command never touches it.
struct Counter {
  int value = 0;
};

// Grants a call only if it is both local and from "main", with empty scopes. The error text
// reaches the caller unchanged, so the test can compare the whole sentence.
class AllowMainOnly : public fw::AccessAuthority {
 public:
  std::expected<fw::CommandScopes, std::string> judge(std::string_view key, std::string_view window,
                                                      std::string_view, bool local) const override {
    if (local && window == "main") return fw::CommandScopes{};
    return std::unexpected("Command " + std::string(key) + " not allowed by ACL");
  }
};

}  // namespace

TEST(Framework, InvokeHandlerAnswersInlineAndFromAnotherThread) {
  auto app = fw::Builder()
                 .options(headless_options())
                 .manage(std::make_shared<Counter>())
                 .invoke_handler([](const fw::AppHandle& app, fw::Invoke& call) {
                   if (call.command == "inline") {
                     app.state<Counter>().value++;
                     call.responder.resolve(call.command);
                     // Only the first answer counts. If this one got through, a.ok would be false
                     // below.
                     call.responder.reject("second answer is ignored");
                     return true;
                   }
                   if (call.command == "threaded") {
                     // The responder is copied because the call is only a reference, which the
                     // detached thread could outlive once the handler returns.
                     std::thread([r = call.responder] { r.resolve(42); }).detach();
                     return true;
                   }
                   // False means the command is not handled here; the framework then answers with
                   // the "not found" error checked below.
                   return false;
                 })
                 .build(test_context());
  ASSERT_TRUE(app);
  ASSERT_TRUE(hl::start(*app, nullptr));
  auto h = app->handle();

  auto a = hl::invoke(h, "main", "inline");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, "inline");
  EXPECT_EQ(h.state<Counter>().value, 1);

  auto b = hl::invoke(h, "main", "threaded");
  EXPECT_TRUE(b.answered);
  EXPECT_EQ(b.value, 42);

  auto c = hl::invoke(h, "main", "unknown_name");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.value, "command unknown_name not found");

  // A failed answer alone would not show that the handler was kept from running. The counter does:
  // it stands at 1 from the first call and would be 2 had "inline" run again.
  auto d = hl::invoke(h, "main", "inline", fw::Json::object(), {}, std::chrono::milliseconds(500),
                      /*local=*/false);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(h.state<Counter>().value, 1) << "a call from a foreign page must run nothing";
}

// In "plugin:echo|say" the part before the bar selects the component by its name(), and handle()
// gets only "say". The authority is given the whole key, as the refusal text shows.
TEST(Framework, ComponentCallsAreJudgedPerWindow) {
  struct Echo : fw::Component {
    std::string name() const override { return "echo"; }
    bool handle(fw::AppHandle&, const std::string& command, fw::Invoke& call,
                const fw::CommandScopes&) override {
      if (command != "say") return false;
      call.responder.resolve("said");
      return true;
    }
  };
  auto context = test_context();
  context.authority = std::make_shared<AllowMainOnly>();
  // The second window gives the same command a caller that the authority refuses.
  fw::WindowConfig other;
  other.label = "meeting-1";
  context.config.windows.push_back(other);
  auto app =
      fw::Builder().options(headless_options()).plugin(std::make_unique<Echo>()).build(context);
  ASSERT_TRUE(app);
  ASSERT_TRUE(hl::start(*app, nullptr));
  auto h = app->handle();
  EXPECT_EQ(hl::invoke(h, "main", "plugin:echo|say").value, "said");
  auto refused = hl::invoke(h, "meeting-1", "plugin:echo|say");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Command plugin:echo|say not allowed by ACL");
  // The authority lets this through, as it did "say" from the same window, so the failure comes
  // from handle() returning false.
  auto missing = hl::invoke(h, "main", "plugin:echo|shout");
  EXPECT_FALSE(missing.ok);
}

TEST(Framework, WindowEventsPageLoadsAndRunEvents) {
  // One list takes the entries of all the callbacks, so the final comparison checks their order as
  // well as their presence. It is declared before the app because the callbacks hold a reference
  // to it.
  std::vector<std::string> seen;
  auto app =
      fw::Builder()
          .options(headless_options())
          .on_window_event(
              [&](const fw::AppHandle&, const fw::Window& w, const fw::WindowEvent& e) {
                if (e.kind == fw::WindowEventKind::CloseRequested) {
                  seen.push_back("close:" + w.label());
                  // Holding the close back is what makes request_close() return false below;
                  // hiding the window is a separate step, seen in its visible state.
                  e.prevent_close();
                  w.hide();
                }
              })
          .on_page_load([&](const fw::AppHandle&, const fw::Window& w, const fw::PageLoad& l) {
            seen.push_back(std::string(l.event == fw::PageLoadEvent::Started ? "start:" : "end:") +
                           w.label());
          })
          .setup([&](const fw::AppHandle& app) -> std::expected<void, std::string> {
            // Records whether the window already exists when setup runs, which the expected
            // "setup:main" requires.
            seen.push_back(app.get_window("main") ? "setup:main" : "setup:none");
            return {};
          })
          .build(test_context());
  ASSERT_TRUE(app);
  ASSERT_TRUE(hl::start(*app, [&](const fw::AppHandle&, const fw::RunEvent& e) {
    if (e.kind == fw::RunEventKind::Ready) seen.push_back("ready");
    if (e.kind == fw::RunEventKind::Reopen) seen.push_back("reopen");
  }));
  auto h = app->handle();
  hl::page_load(h, "main", fw::PageLoadEvent::Started);
  hl::page_load(h, "main", fw::PageLoadEvent::Finished);
  EXPECT_FALSE(hl::request_close(h, "main"));
  EXPECT_FALSE(hl::window_state(h, "main").visible);
  hl::reopen(h);
  EXPECT_EQ(seen, (std::vector<std::string>{"setup:main", "ready", "start:main", "end:main",
                                            "close:main", "reopen"}));
}

// build() succeeds because setup runs only in start(), which passes the setup error on unchanged
// and never reports Ready.
TEST(Framework, SetupFailureStopsStartup) {
  auto app = fw::Builder()
                 .options(headless_options())
                 .setup([](const fw::AppHandle&) -> std::expected<void, std::string> {
                   return std::unexpected("logging failed");
                 })
                 .build(test_context());
  ASSERT_TRUE(app);
  bool ready = false;
  auto started = hl::start(*app, [&](const fw::AppHandle&, const fw::RunEvent& e) {
    // Accumulates with |=, so an event after Ready could not set the flag back to false.
    ready |= e.kind == fw::RunEventKind::Ready;
  });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "logging failed");
  EXPECT_FALSE(ready);
}

TEST(Framework, RunOnMainThreadFromWorkerAndEventsReachWindows) {
  auto app = fw::Builder().options(headless_options()).build(test_context());
  ASSERT_TRUE(app);
  ASSERT_TRUE(hl::start(*app, nullptr));
  auto h = app->handle();
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  // The join waits only for the posting. The inner function runs later, when this thread pumps; if
  // run_on_main_thread() waited for it, the join would deadlock.
  std::thread([&] {
    h.run_on_main_thread([&] {
      // Stored before ran is set, so the id is in place once pump_until() sees the flag.
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  }).join();
  ASSERT_TRUE(hl::pump_until(h, [&] { return ran.load(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // Both sends end as script evaluated in the window, in the order sent: the event at index 0, the
  // channel message at index 1. The 7 is the channel id and comes back as the first argument of
  // _deliver.
  h.emit("some-event", {{"a", 1}});
  h.channel("main", 7).send({{"progress", 50}});
  hl::pump(h);
  auto evaluated = hl::window_state(h, "main").evaluated;
  ASSERT_EQ(evaluated.size(), 2u);
  EXPECT_NE(evaluated[0].find("\"some-event\""), std::string::npos);
  EXPECT_NE(evaluated[1].find("_deliver(7, {\"progress\":50})"), std::string::npos);
}

TEST(Framework, BlockingWorkFailureBecomesAnErrorValue) {
  fw::Runtime runtime(1, 1);
  // The coroutine reads its captures through the lambda object, a temporary that lives until the
  // end of this full expression. block_on() finishes within it; keeping the task for a later
  // statement would leave the captures dangling.
  auto failing = runtime.block_on([&]() -> fw::Task<std::expected<int, std::string>> {
    // The return type is spelled out because a body that only throws would deduce void, not the
    // int the task's result needs.
    co_return co_await runtime.blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "disk on fire");
  auto fine = runtime.block_on([&]() -> fw::Task<std::expected<int, std::string>> {
    co_return co_await runtime.blocking([] { return 7; });
  }());
  EXPECT_EQ(fine.value(), 7);
  // Owning captures survive the trip through the pool exactly once.
  for (int i = 0; i < 50; ++i) {
    auto owned = runtime.block_on([&]() -> fw::Task<std::expected<std::size_t, std::string>> {
      // The string is long enough to own heap memory in the usual library implementations, so a
      // lost or doubled move has something to damage. The expected sum is 300 + 2 = 302.
      auto job =
          runtime.blocking([text = std::string(300, 'x'), shared = std::make_shared<int>(2)] {
            return text.size() + static_cast<std::size_t>(*shared);
          });
      co_return co_await std::move(job);
    }());
    ASSERT_EQ(owned.value(), 302u);
  }
}

namespace {

// Work that holds its thread until the gate opens, as a wait on a child process would.
struct Gate {
  // Guards open and both counts. The one condition variable serves both directions, workers
  // waiting for open and the test waiting for a count, hence notify_all throughout.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int started = 0, finished = 0;
  // The function captures this, so the gate must outlive every job made from it. The tests wait
  // for the full finished count before the gate goes out of scope.
  std::function<void()> work() {
    return [this] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      // Waiting releases the mutex, so other jobs can enter and be counted while this one keeps
      // its thread. Once open, the gate stays open and later jobs pass straight through.
      cv.wait(lock, [&] { return open; });
      ++finished;
      cv.notify_all();
    };
  }
  // The count is taken by reference so that it is read afresh under the lock; pass only started or
  // finished of this gate. The test is for equality, so n must be a value where the count comes to
  // rest, such as 3 while the gate is shut. Gives false after five seconds instead of hanging.
  bool wait(const int& count, int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return count == n; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

TEST(Framework, TaskThreadsStartAsTheTasksNeedThemAndOneAlwaysRuns) {
  using namespace std::chrono_literals;
  // At most three task threads, one blocking thread, and 50 ms of idleness before a thread may
  // end.
  fw::Runtime runtime(3, 1, 50ms);
  EXPECT_EQ(runtime.task_threads(), 1u);
  Gate gate;
  // Three functions that hold their thread: each gets one; a fourth waits for a free one.
  for (int i = 0; i < 4; ++i) runtime.post(gate.work());
  ASSERT_TRUE(gate.wait(gate.started, 3));
  // Steady while the gate is shut: all three threads are held, so none can go idle, and the fourth
  // job cannot raise the number past the limit.
  EXPECT_EQ(runtime.task_threads(), 3u);
  gate.release();
  ASSERT_TRUE(gate.wait(gate.finished, 4));
  // Idle threads end down to one, which still runs work handed to the context directly.
  test_support::wait_until("idle task threads to end down to one",
                           [&] { return runtime.task_threads() == 1; });
  // The floor itself is under test: well past the idle time, the last thread stays.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runtime.task_threads(), 1u);
  std::promise<int> timer_fired;
  // The timer goes to the context itself and not through post(), so it fires only if a thread is
  // still running that context.
  asio::steady_timer timer(runtime.io(), 1ms);
  timer.async_wait([&](const std::error_code&) { timer_fired.set_value(5); });
  auto fired = timer_fired.get_future();
  // Waiting with a limit first makes a missing thread a failed test; get() alone would block for
  // good.
  ASSERT_EQ(fired.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fired.get(), 5);
  EXPECT_EQ(runtime.block_on([]() -> fw::Task<int> { co_return 6; }()), 6);
}

TEST(Framework, BlockingPoolStartsThreadsAsTheWorkNeedsThemUpToItsLimit) {
  using namespace std::chrono_literals;
  fw::Runtime runtime(1, 3, 50ms);
  // Unlike the task threads, the blocking pool keeps no minimum: it starts at zero and returns to
  // zero.
  EXPECT_EQ(runtime.blocking_threads(), 0u);
  Gate gate;
  // Five jobs that wait like a child process would: three run, two queue behind them.
  for (int i = 0; i < 5; ++i) runtime.post_blocking(gate.work());
  ASSERT_TRUE(gate.wait(gate.started, 3));
  EXPECT_EQ(runtime.blocking_threads(), 3u);
  // Work with a way of its own to run is handed back rather than queued.
  std::function<void()> spare = [] {};
  // All three threads are held, so the call returns false. The function must also be left intact,
  // not moved from, so that the caller can still run it.
  EXPECT_FALSE(runtime.try_post_blocking(spare));
  EXPECT_TRUE(spare);
  gate.release();
  // The queued jobs run on the threads that came free.
  ASSERT_TRUE(gate.wait(gate.finished, 5));
  // Idle threads end; later work starts one again.
  test_support::wait_until("idle blocking threads to end",
                           [&] { return runtime.blocking_threads() == 0; });
  auto value = runtime.block_on([&]() -> fw::Task<std::expected<int, std::string>> {
    co_return co_await runtime.blocking([] { return 7; });
  }());
  EXPECT_EQ(value.value(), 7);
}

TEST(Log, LineFormatAndFileStartedAnewPastTheLimit) {
  using namespace std::chrono;
  // The moment is in UTC and the expected text shows the same hour, so a conversion to local time
  // would fail on a machine in another zone.
  auto when = sys_days{2026y / 3 / 4} + hours(5) + minutes(6) + seconds(7);
  EXPECT_EQ(fw::log::format_line(when, spdlog::level::warn, "app_lib", "hello"),
            "[2026-03-04][05:06:07][WARN][app_lib] hello");
  EXPECT_EQ(fw::log::format_line(when, spdlog::level::err, "x", "y"),
            "[2026-03-04][05:06:07][ERROR][x] y");

  test_support::TempDir dir("log-test");
  auto file = (dir.path() / "Test.log").string();
  fw::log::set_stdout(false);
  // The limit is 200 bytes. A line below takes about 54, so three fit at most and ten lines must
  // start the file anew, leaving the newest and losing number 0.
  ASSERT_TRUE(fw::log::add_file_output(file, 200));
  auto logger = fw::log::logger("unit::log");
  logger->debug("dropped below info");
  for (int i = 0; i < 10; ++i) logger->info("line number {}", i);
  fw::log::set_stdout(true);
  // Read while the output is still attached, so the lines must reach the file without waiting for
  // it to be closed.
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_LE(content.size(), 200u);
  EXPECT_NE(content.find("line number 9"), std::string::npos);
  EXPECT_EQ(content.find("line number 0"), std::string::npos);
  EXPECT_EQ(content.find("dropped"), std::string::npos);
}

TEST(Framework, SerialisedAnswersPassAsTextOrAreParsedOnce) {
  std::vector<std::string> texts;
  std::vector<fw::Json> values;
  // With a text sink, serialised text passes through untouched and the value sink stays unused.
  // Both share one answered state, so the later resolve() reaches neither.
  fw::Responder with_text(
      [&](bool, fw::Json v) { values.push_back(std::move(v)); },
      [&](bool ok, std::string t) { texts.push_back((ok ? "ok:" : "err:") + t); });
  with_text.resolve_serialized(R"({"bytes":[1,2]})");
  with_text.resolve(fw::Json(1));  // already answered
  EXPECT_EQ(texts, std::vector<std::string>{R"(ok:{"bytes":[1,2]})"});
  EXPECT_TRUE(values.empty());

  // With no text sink the text is parsed and delivered as a value. A failed answer would show up
  // as "ERR".
  fw::Responder json_only([&](bool ok, fw::Json v) { values.push_back(ok ? v : fw::Json("ERR")); });
  json_only.resolve_serialized("[1,2,3]");
  EXPECT_EQ(values, std::vector<fw::Json>{fw::Json::array({1, 2, 3})});
}

TEST(Framework, BytesAnswersGoToTheBytesSinkOnceOrBecomeAnArrayOfValues) {
  std::vector<fw::Bytes> sent;
  std::vector<fw::Json> values;
  // The sinks are given in the order value, text, bytes; the null leaves out the text sink.
  fw::Responder with_bytes([&](bool, fw::Json v) { values.push_back(std::move(v)); }, nullptr,
                           [&](fw::Bytes b) { sent.push_back(std::move(b)); });
  with_bytes.resolve_bytes({0, 255});
  with_bytes.resolve_bytes({1});
  with_bytes.reject("late");
  EXPECT_EQ(sent, std::vector<fw::Bytes>{fw::Bytes({0, 255})});
  EXPECT_TRUE(values.empty());

  fw::Responder json_only([&](bool ok, fw::Json v) { values.push_back(ok ? v : fw::Json("ERR")); });
  // Without a bytes sink each byte becomes an unsigned number, so 255 arrives as 255 and not as
  // -1.
  json_only.resolve_bytes({0, 7, 255});
  EXPECT_EQ(values, std::vector<fw::Json>{fw::Json::array({0, 7, 255})});
}
