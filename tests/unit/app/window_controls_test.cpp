/*
 * Checks how the close, miniaturise and zoom buttons are placed in a titlebar of a given height,
 * using a recording window that stores frames and counts writes. The layout function is tested
 * first, then the observers that repeat it after window updates, and last the meeting-window entry
 * point, which checks the window's label before registering those observers. That last test
 * installs the recording window through a process-wide provider, which has to be reset afterwards.
 */
#include <gtest/gtest.h>

#include "app/meeting_window.h"
#include "app/window_controls.h"
#include "framework/headless.h"
#include "framework/log.h"
#include "support/headless_app.h"

using platform::RecordingChromeWindow;
using platform::Rect;
using platform::WindowButton;

namespace {
double button_x(RecordingChromeWindow& w, WindowButton b) { return w.buttons[b]->frame().x; }
double button_y(RecordingChromeWindow& w, WindowButton b) { return w.buttons[b]->frame().y; }
}  // namespace

TEST(WindowControls, LayoutCentresButtonsAndPlacesThemFromTheOrigin) {
  RecordingChromeWindow w;
  ASSERT_TRUE(window_controls::layout_window_controls(w, 36.0, 10.0));
  // The y axis runs upwards, so a 36-high strip at the top of a 900-high window starts at 864.
  EXPECT_EQ(w.container->frame(), (Rect{0, 900 - 36, 1440, 36}));
  EXPECT_EQ(w.titlebar->frame(), (Rect{0, 0, 1440, 36}));
  EXPECT_EQ(button_y(w, WindowButton::Close), 10.0);  // (36 - 16) / 2
  EXPECT_EQ(button_x(w, WindowButton::Close), 10.0);
  // The buttons are 20 apart, counted from the requested origin: 10, 30, 50.
  EXPECT_EQ(button_x(w, WindowButton::Miniaturize), 30.0);
  EXPECT_EQ(button_x(w, WindowButton::Zoom), 50.0);

  // Counts frame writes across three views; the second layout must see that the frames already
  // match and write none of them.
  int before =
      w.container->set_calls + w.titlebar->set_calls + w.buttons[WindowButton::Close]->set_calls;
  ASSERT_TRUE(window_controls::layout_window_controls(w, 36.0, 10.0));
  EXPECT_EQ(
      w.container->set_calls + w.titlebar->set_calls + w.buttons[WindowButton::Close]->set_calls,
      before)
      << "a repeated layout changes nothing";
}

TEST(WindowControls, EdgeCases) {
  {  // no miniaturise button: spacing 20
    RecordingChromeWindow w;
    w.buttons[WindowButton::Close]->set_frame(Rect{3, 0, 14, 16});
    w.buttons.erase(WindowButton::Miniaturize);
    ASSERT_TRUE(window_controls::layout_window_controls(w, 36.0, 10.0));
    EXPECT_EQ(button_x(w, WindowButton::Close), 10.0);
    // Zoom keeps the third slot although the second is empty: 10 + 2 * 20 = 50.
    EXPECT_EQ(button_x(w, WindowButton::Zoom), 50.0);
  }
  {  // low titlebar: y never negative; no origin keeps x
    RecordingChromeWindow w;
    ASSERT_TRUE(window_controls::layout_window_controls(w, 12.0, std::nullopt));
    // Centring alone would give (12 - 16) / 2 = -2, which is clamped to 0.
    EXPECT_EQ(button_y(w, WindowButton::Close), 0.0);
    EXPECT_EQ(button_x(w, WindowButton::Zoom), 47.0);
  }
  {  // fullscreen: nothing changes
    RecordingChromeWindow w;
    w.fullscreen = true;
    ASSERT_TRUE(window_controls::layout_window_controls(w, 36.0, 10.0));
    EXPECT_EQ(w.container->set_calls, 0);
  }
  {  // broken trees
    RecordingChromeWindow w;
    // The layout climbs from the close button to the titlebar and on to its container, and each
    // broken link has its own error.
    w.buttons[WindowButton::Close]->parent_ = nullptr;
    EXPECT_EQ(window_controls::layout_window_controls(w, 36, 10).error(), "Missing titlebar");
    // Repaired first, so that the climb gets as far as the next missing link.
    w.buttons[WindowButton::Close]->parent_ = w.titlebar.get();
    w.titlebar->parent_ = nullptr;
    EXPECT_EQ(window_controls::layout_window_controls(w, 36, 10).error(),
              "Missing titlebar container");
    w.buttons.erase(WindowButton::Close);
    EXPECT_EQ(window_controls::layout_window_controls(w, 36, 10).error(), "Missing close button");
  }
}

TEST(WindowControls, ObserversInstalledOnceAndGoneAfterClose) {
  framework::log::set_stdout(false);
  framework::log::Capture capture;
  RecordingChromeWindow w;
  window_controls::register_titlebar_layout_observer(w, 48.0, std::nullopt);
  window_controls::register_titlebar_layout_observer(w, 36.0, 10.0);
  // One registration installs two observers, so a count of 2 after two calls means the second call
  // added nothing.
  EXPECT_EQ(w.observer_count(), 2u);
  EXPECT_EQ(capture.messages("INFO", "app_lib::window_controls::native_layout").size(), 1u);
  // Triggers the layout again with the registered height: (48 - 16) / 2 = 16, where the second
  // call's 36 would have given 10.
  w.post_update();
  EXPECT_EQ(button_y(w, WindowButton::Close), 16.0)
      << "the first registration's height stays in force";
  // A layout failure inside the observer has no caller to return to, so it shows up as a warning
  // in the log.
  w.titlebar->parent_ = nullptr;
  w.post_update();
  EXPECT_EQ(capture.messages("WARN", "app_lib::window_controls::native_layout"),
            std::vector<std::string>{
                "Could not align window controls after layout: Missing titlebar container"});
  w.post_will_close();
  EXPECT_EQ(w.observer_count(), 0u);
  EXPECT_FALSE(window_controls::is_native_layout_registered(w));
  framework::log::set_stdout(true);
}

TEST(MeetingWindow, OnlyMeetingLabelsMayAlign) {
  auto chrome = std::make_shared<RecordingChromeWindow>();
  // Hands out the same recording window for every native window, so its observer count covers all
  // the windows in this test.
  platform::set_chrome_provider([chrome](platform::NativeWindow) {
    return std::expected<std::shared_ptr<platform::ChromeWindow>, std::string>(chrome);
  });
  auto app = test_support::start_headless(
      framework::Builder().options(test_support::headless_options()),
      test_support::headless_context("test.meeting.unit", {"main", "meeting-", "Meeting-1"}));
  ASSERT_TRUE(app);
  auto h = app->handle();
  // The prefix match is case-sensitive, which refuses "Meeting-1", while the bare prefix
  // "meeting-" is accepted further down.
  for (const char* refused : {"main", "Meeting-1"})
    EXPECT_EQ(meeting_window::align_meeting_window_controls(*h.get_window(refused)).error(),
              "Only meeting windows may align their controls");
  // The label is checked before anything is registered, so the refused calls leave no observers.
  EXPECT_EQ(chrome->observer_count(), 0u);
  EXPECT_TRUE(meeting_window::align_meeting_window_controls(*h.get_window("meeting-")));
  EXPECT_EQ(chrome->observer_count(), 2u);
  EXPECT_EQ(button_y(*chrome, WindowButton::Close), 16.0);  // (48 - 16) / 2
  // Without an origin the button keeps its own x.
  EXPECT_EQ(button_x(*chrome, WindowButton::Close), 7.0);
  // The provider outlives this test, so it is cleared to keep later tests from receiving this
  // window.
  platform::set_chrome_provider(nullptr);
}
