/*
 * Drives the main window's close, fullscreen-exit and reopen handling in a headless app, where
 * closing hides the window instead of destroying it. Shell starts the app with the real window and
 * run-event handlers; the tests then inject closes, transitions and reopens and read window
 * visibility, the captured log and two process-wide values. FULLSCREEN_CLOSE_STATE goes from 0 to
 * 1 when a fullscreen close is requested, to 2 once the exit is observed, and back to 0 when the
 * window is hidden. FULLSCREEN_CLOSE_GENERATION numbers the requests so that delayed jobs from an
 * older one can be recognised as stale.
 */
#include <gtest/gtest.h>

#include "app/app_lib_internal.h"
#include "app/app_lib_window.h"
#include "app/html_preview.h"
#include "framework/headless.h"
#include "framework/log.h"
#include "support/headless_app.h"
#include "update/desktop_updater.h"

namespace fw = framework;
namespace hl = framework::headless;
using namespace std::chrono_literals;

namespace {

struct Shell {
  std::optional<fw::App> app;
  fw::AppHandle h;
  // Shared with the running app through manage(), so a test can register previews here and see
  // what the app's close handler removed.
  std::shared_ptr<html_preview::HtmlPreviews> previews =
      std::make_shared<html_preview::HtmlPreviews>();
  std::shared_ptr<desktop_updater::DesktopUpdater> updater =
      std::make_shared<desktop_updater::DesktopUpdater>();

  explicit Shell(bool fullscreen, bool with_main = true) {
    fw::Context context;
    context.config.identifier = "test.window.unit";
    if (with_main) {
      fw::WindowConfig main;
      main.label = "main";
      main.fullscreen = fullscreen;
      context.config.windows.push_back(main);
    }
    fw::WindowConfig meeting;
    meeting.label = "meeting-7";
    context.config.windows.push_back(meeting);
    app = test_support::start_headless(fw::Builder()
                                           .options(test_support::headless_options(1, 1))
                                           .manage(previews)
                                           .manage(updater)
                                           .on_window_event(app_lib::on_main_window_event),
                                       std::move(context), app_lib::on_run_event);
    h = app->handle();
    // Without a main window there is nothing to observe, and the dereference below needs the
    // lookup to succeed.
    if (with_main) {
      EXPECT_TRUE(app_lib::observe_fullscreen_exit(*h.get_window("main"),
                                                   app_lib::FULLSCREEN_CLOSE_STATE,
                                                   app_lib::FULLSCREEN_CLOSE_GENERATION));
    }
  }
  bool main_visible() { return hl::window_state(h, "main").visible; }
  // The fullscreen-exit observer holds its window, so the app lives until that window is gone.
  ~Shell() {
    // The lookup comes back empty in a shell built without main, which then has nothing to
    // destroy.
    if (auto main = h.get_window("main")) main->destroy();
  }
};

// The close state, generation and timings outlive a single test, so each test begins by resetting
// them. The capture is a fixture member and therefore exists before a test builds its Shell, which
// is how the observer's registration line gets recorded.
class FullscreenClose : public ::testing::Test {
 protected:
  void SetUp() override {
    app_lib::reset_fullscreen_close();
    // Millisecond timings let the whole close sequence, time-out included, finish well inside the
    // 150ms and 2s pumps used below.
    app_lib::set_fullscreen_close_timings({5ms, 5ms, 60ms});
    fw::log::set_stdout(false);
  }
  void TearDown() override { fw::log::set_stdout(true); }
  fw::log::Capture capture;
  std::vector<std::string> info() { return capture.messages("INFO", "app_lib"); }
  std::vector<std::string> warn() { return capture.messages("WARN", "app_lib"); }
};

}  // namespace

TEST_F(FullscreenClose, OutsideFullscreenCloseHidesAtOnceAndStartsNothing) {
  Shell shell(false);
  auto before = app_lib::FULLSCREEN_CLOSE_GENERATION.load();
  // False means the handler prevented the close: the window is hidden but still exists.
  EXPECT_FALSE(hl::request_close(shell.h, "main"));
  EXPECT_FALSE(shell.main_visible());
  EXPECT_EQ(app_lib::FULLSCREEN_CLOSE_STATE.load(), 0);
  EXPECT_EQ(app_lib::FULLSCREEN_CLOSE_GENERATION.load(), before);
  EXPECT_TRUE(capture.messages("INFO", "app_lib").size() == 1)  // the observer's registration only
      << "no line for a plain close";
}

// Follows a fullscreen close through its full path: state 1 while waiting, 2 after the reported
// exit, 0 once hidden.
TEST_F(FullscreenClose, ObservedExitHidesAfterTheShortDelay) {
  Shell shell(true);
  EXPECT_FALSE(hl::request_close(shell.h, "main"));
  auto generation = app_lib::FULLSCREEN_CLOSE_GENERATION.load();
  EXPECT_EQ(app_lib::FULLSCREEN_CLOSE_STATE.load(), 1);
  EXPECT_TRUE(shell.main_visible()) << "hidden only once fullscreen is left";

  EXPECT_FALSE(hl::request_close(shell.h, "main")) << "a second close is swallowed";
  // A new generation here would turn the jobs started by the first close stale, and the pending
  // hide would be lost.
  EXPECT_EQ(app_lib::FULLSCREEN_CLOSE_GENERATION.load(), generation);

  // Reports that fullscreen was left, which the observer registered in Shell turns into state 2.
  hl::finish_fullscreen_transition(shell.h, "main", false);
  EXPECT_EQ(app_lib::FULLSCREEN_CLOSE_STATE.load(), 2);
  ASSERT_TRUE(hl::pump_until(
      shell.h, [&] { return !shell.main_visible(); }, 2s));
  EXPECT_EQ(app_lib::FULLSCREEN_CLOSE_STATE.load(), 0);
  auto lines = info();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "macOS fullscreen close requested (generation " + std::to_string(generation) + ")"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "observed native macOS fullscreen exit"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "hid main window after macOS fullscreen close (generation " +
                          std::to_string(generation) + ")"),
            lines.end());
  // The time-out chain finds the close done and stays silent.
  hl::pump_until(
      shell.h, [] { return false; }, 150ms);
  // A fresh snapshot, because `lines` was copied before the extra wait. Exactly one hide message
  // shows that the time-out path did not hide the window a second time.
  auto later = info();
  EXPECT_EQ(
      std::count_if(later.begin(), later.end(), [](auto& l) { return l.starts_with("hid main"); }),
      1);
  EXPECT_TRUE(warn().empty());
}

// The test never reports an exit, so the hide has to come from the timed path instead of the
// observer.
TEST_F(FullscreenClose, UnreportedExitHidesAfterTheTimeout) {
  Shell shell(true);
  hl::request_close(shell.h, "main");
  ASSERT_TRUE(hl::pump_until(
      shell.h, [&] { return !shell.main_visible(); }, 2s));
  EXPECT_EQ(app_lib::FULLSCREEN_CLOSE_STATE.load(), 0);
}

// Reopening cancels a pending close by advancing the generation: jobs queued under number n find n
// + 1 and do nothing.
TEST_F(FullscreenClose, ReopenMakesPendingJobsStaleAndShowsTheWindow) {
  Shell shell(true);
  hl::request_close(shell.h, "main");
  auto generation = app_lib::FULLSCREEN_CLOSE_GENERATION.load();
  hl::reopen(shell.h);
  EXPECT_EQ(app_lib::FULLSCREEN_CLOSE_GENERATION.load(), generation + 1);
  EXPECT_EQ(app_lib::FULLSCREEN_CLOSE_STATE.load(), 0);
  // The condition never holds, so this runs the loop for the full 150ms and gives the old jobs
  // time to fire.
  hl::pump_until(
      shell.h, [] { return false; }, 150ms);
  auto state = hl::window_state(shell.h, "main");
  EXPECT_TRUE(state.visible) << "the stale time-out must not hide the reopened window";
  EXPECT_EQ(state.show_calls, 1);
  EXPECT_EQ(state.focus_calls, 1);
}

TEST_F(FullscreenClose, ReopenDuringAnInstallLeavesTheWindowButResets) {
  // Outside fullscreen the close hides main at once, so each pass below starts from a hidden
  // window.
  Shell shell(false);
  hl::request_close(shell.h, "main");
  // Sets one flag at a time through a member pointer and clears it after the pass, proving that
  // either one alone keeps the window hidden.
  for (auto flag : {&desktop_updater::DesktopUpdater::install_active,
                    &desktop_updater::DesktopUpdater::services_suspended}) {
    (shell.updater.get()->*flag) = true;
    // Read again in each pass, since every reopen raises the generation even when the window is
    // left alone.
    auto generation = app_lib::FULLSCREEN_CLOSE_GENERATION.load();
    hl::reopen(shell.h);
    EXPECT_FALSE(shell.main_visible());
    EXPECT_EQ(app_lib::FULLSCREEN_CLOSE_GENERATION.load(), generation + 1);
    (shell.updater.get()->*flag) = false;
  }
}

// The meeting window is still open here, yet it does not stand in for main.
TEST_F(FullscreenClose, ReopenWithoutMainWindowWarns) {
  Shell shell(false, /*with_main=*/false);
  hl::reopen(shell.h);
  EXPECT_EQ(warn(), std::vector<std::string>{"failed to reopen main window: window not found"});
}

// Calls the give-up step directly, without an app, so the state is set to 1 by hand to imitate a
// pending close.
TEST_F(FullscreenClose, GiveUpOnlyForTheCurrentGeneration) {
  app_lib::FULLSCREEN_CLOSE_STATE = 1;
  auto generation = app_lib::FULLSCREEN_CLOSE_GENERATION.load();
  app_lib::stop_fullscreen_close_retry(app_lib::FULLSCREEN_CLOSE_STATE,
                                       app_lib::FULLSCREEN_CLOSE_GENERATION, generation - 1);
  EXPECT_EQ(app_lib::FULLSCREEN_CLOSE_STATE.load(), 1) << "a stale give-up changes nothing";
  EXPECT_TRUE(warn().empty());
  app_lib::stop_fullscreen_close_retry(app_lib::FULLSCREEN_CLOSE_STATE,
                                       app_lib::FULLSCREEN_CLOSE_GENERATION, generation);
  EXPECT_EQ(app_lib::FULLSCREEN_CLOSE_STATE.load(), 0);
  // Advancing the number also makes jobs still holding the abandoned generation stale; the warning
  // below names the abandoned one, not the new one.
  EXPECT_EQ(app_lib::FULLSCREEN_CLOSE_GENERATION.load(), generation + 1);
  EXPECT_EQ(warn(),
            std::vector<std::string>{"stopped retrying macOS fullscreen close after reaching the "
                                     "20-attempt retry limit (generation " +
                                     std::to_string(generation) + ")"});
}

// Leaving fullscreen while no close is pending must not hide the window: the state is 0, so the
// observer has no request to complete.
TEST_F(FullscreenClose, HandExitWithoutCloseOnlyLogs) {
  Shell shell(true);
  hl::finish_fullscreen_transition(shell.h, "main", false);
  EXPECT_EQ(app_lib::FULLSCREEN_CLOSE_STATE.load(), 0);
  EXPECT_TRUE(shell.main_visible());
}

TEST_F(FullscreenClose, MeetingWindowClosesNormallyAndDropsItsPreviews) {
  Shell shell(false);
  auto own = html_preview::register_html_preview(*shell.previews, "meeting-7", "<p>a</p>");
  auto other = html_preview::register_html_preview(*shell.previews, "main", "<p>b</p>");
  // Both ids are dereferenced below, so a failed registration has to end the test here.
  ASSERT_TRUE(own && other);
  // True means the close went through, unlike main's, which the handler turns into a hide.
  EXPECT_TRUE(hl::request_close(shell.h, "meeting-7"));
  EXPECT_FALSE(shell.previews->entries.count(*own));
  EXPECT_TRUE(shell.previews->entries.count(*other));
}
