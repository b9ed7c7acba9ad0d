/*
 * Turns a close of the main window into a hide, leaving macOS fullscreen first when needed, and
 * shows the window again on reopen. A fullscreen close is tracked by a state and a generation
 * number: on_main_window_event starts it, and delayed jobs on detached threads post the hide to
 * the main thread. Two jobs can race for one close, a timeout fallback and one started by the
 * observed fullscreen exit; whichever hides the window first sets the state back to idle and the
 * other drops out. Failed tries are repeated up to a limit.
 */
#include "app/app_lib_window.h"

#include <thread>

#include "app/html_preview.h"
#include "framework/log.h"
#include "update/desktop_updater.h"

namespace app_lib {

// Keeps the state and generation consistent as a pair, which the atomics alone cannot do. It is
// not recursive: begin_fullscreen_close, stop_fullscreen_close_retry and reset_fullscreen_close
// take it themselves and must be called without it.
std::mutex FULLSCREEN_CLOSE_LOCK;
// 0: no close under way; 1: fullscreen exit requested; 2: exit observed, hide pending.
std::atomic<std::uint8_t> FULLSCREEN_CLOSE_STATE{0};
// Raised when a close starts, is given up or is reset, but not when it succeeds. From 0, a first
// close runs as 1; giving up makes it 2, and the next close runs as 3. Jobs carrying an older
// number stop.
std::atomic<std::uint64_t> FULLSCREEN_CLOSE_GENERATION{0};

namespace {

auto logger() { return framework::log::logger("app_lib"); }

// Separate from FULLSCREEN_CLOSE_LOCK because the hide step reads the timings while holding that
// lock.
std::mutex timings_mutex;
FullscreenCloseTimings timings;

}  // namespace

// Affects jobs scheduled from now on; a waiting job already carries its own delay.
void set_fullscreen_close_timings(FullscreenCloseTimings t) {
  std::lock_guard lock(timings_mutex);
  timings = t;
}
FullscreenCloseTimings fullscreen_close_timings() {
  std::lock_guard lock(timings_mutex);
  return timings;
}

BeganClose begin_fullscreen_close() {
  std::lock_guard lock(FULLSCREEN_CLOSE_LOCK);
  std::uint8_t idle = 0;
  // Only the step from 0 to 1 starts a close. Otherwise the caller gets the generation already
  // running, with `started` false.
  if (!FULLSCREEN_CLOSE_STATE.compare_exchange_strong(idle, 1, std::memory_order_acq_rel))
    return {false, FULLSCREEN_CLOSE_GENERATION.load(std::memory_order_acquire)};
  // fetch_add returns the value before the addition: from 4 it stores 5, and the added 1 makes the
  // result 5 too.
  std::uint64_t generation =
      FULLSCREEN_CLOSE_GENERATION.fetch_add(1, std::memory_order_acq_rel) + 1;
  return {true, generation};
}

void on_main_window_event(const framework::AppHandle& app, const framework::Window& window,
                          const framework::WindowEvent& event) {
  using framework::WindowEventKind;
  // Comes before the "main" test because previews are released for whichever window was destroyed.
  if (event.kind == WindowEventKind::Destroyed) {
    html_preview::release_webview_previews(app.state<html_preview::HtmlPreviews>(), window.label());
    return;
  }
  if (event.kind != WindowEventKind::CloseRequested || window.label() != "main") return;
  // Needed on each path below: the window has to survive in order to be hidden and reopened.
  event.prevent_close();
  {
    // Further requests during a fullscreen close are swallowed. The block ends the lock before
    // begin_fullscreen_close takes it again.
    std::lock_guard lock(FULLSCREEN_CLOSE_LOCK);
    if (FULLSCREEN_CLOSE_STATE.load(std::memory_order_acquire) != 0) return;
  }
  if (!window.is_fullscreen()) {
    window.hide();
    return;
  }
  // The state may have changed since the check above, so the claim tests it again in one step. It
  // also precedes set_fullscreen, so that an exit event finds state 1 and can advance it.
  BeganClose began = begin_fullscreen_close();
  if (!began.started) return;
  logger()->info("macOS fullscreen close requested (generation {})", began.generation);
  window.set_fullscreen(false);
  spawn_fullscreen_close_retry(window, FULLSCREEN_CLOSE_STATE, FULLSCREEN_CLOSE_GENERATION,
                               began.generation, FullscreenCloseTrigger::TimeoutFallback,
                               fullscreen_close_timings().timeout_fallback, 1);
}

// The detached thread is never joined and keeps pointers to `state` and `generation`, so both must
// outlive it, as the globals do.
void spawn_fullscreen_close_retry(const framework::Window& window, std::atomic<std::uint8_t>& state,
                                  std::atomic<std::uint64_t>& generation,
                                  std::uint64_t expected_generation, FullscreenCloseTrigger trigger,
                                  std::chrono::nanoseconds delay, std::uint8_t attempt) {
  FullscreenCloseRetry job{window,  delay,  &state, &generation, expected_generation,
                           trigger, attempt};
  std::thread(run_fullscreen_close_retry, std::move(job)).detach();
}

void run_fullscreen_close_retry(FullscreenCloseRetry job) {
  // Sleeps without the lock, so window events and other jobs can go on meanwhile.
  std::this_thread::sleep_for(job.delay);
  {
    std::lock_guard lock(FULLSCREEN_CLOSE_LOCK);
    if (job.generation->load(std::memory_order_acquire) != job.expected_generation) return;
    std::uint8_t state = job.state->load(std::memory_order_acquire);
    if (state == 0) return;
    // An exit job needs state 2, while fallback and retry jobs also go ahead in state 1; a close
    // whose exit event never arrives is still carried through.
    if (job.trigger == FullscreenCloseTrigger::ExitObserved && state != 2) return;
  }
  FullscreenCloseHideStep step{job.window, job.state, job.generation, job.expected_generation,
                               job.attempt};
  // Posted after the lock is released, since the step takes it. `step` is captured by value
  // because this thread may end before it runs.
  if (job.window.run_on_main_thread([step] { fullscreen_close_hide_step(step); })) return;
  logger()->warn("failed to schedule fullscreen close hide on main thread: {}",
                 "the event loop is gone");
  // Attempts count from 1 and the limit itself is still tried: with a limit of 3, the third
  // failure gives up. The fallback and exit jobs each keep their own count.
  if (job.attempt >= kFullscreenCloseRetryLimit) {
    stop_fullscreen_close_retry(*job.state, *job.generation, job.expected_generation);
  } else {
    spawn_fullscreen_close_retry(job.window, *job.state, *job.generation, job.expected_generation,
                                 FullscreenCloseTrigger::Retry, fullscreen_close_timings().retry,
                                 static_cast<std::uint8_t>(job.attempt + 1));
  }
}

void fullscreen_close_hide_step(FullscreenCloseHideStep step) {
  std::unique_lock lock(FULLSCREEN_CLOSE_LOCK);
  // Checked again on the main thread because the close may have finished, been given up or been
  // reset while the step was queued.
  auto current = [&] {
    return step.generation->load(std::memory_order_acquire) == step.expected_generation &&
           step.state->load(std::memory_order_acquire) != 0;
  };
  if (!current()) return;
  step.window.hide();
  // Success is judged by the window's visibility, not by the hide call having been made.
  if (!step.window.is_visible()) {
    if (current()) {
      step.state->store(0, std::memory_order_release);
      logger()->info("hid main window after macOS fullscreen close (generation {})",
                     step.expected_generation);
    }
    return;
  }
  if (step.attempt >= kFullscreenCloseRetryLimit) {
    // stop_fullscreen_close_retry locks the same mutex, so holding it here would deadlock.
    lock.unlock();
    stop_fullscreen_close_retry(*step.state, *step.generation, step.expected_generation);
    return;
  }
  spawn_fullscreen_close_retry(step.window, *step.state, *step.generation, step.expected_generation,
                               FullscreenCloseTrigger::Retry, fullscreen_close_timings().retry,
                               static_cast<std::uint8_t>(step.attempt + 1));
}

void stop_fullscreen_close_retry(std::atomic<std::uint8_t>& state,
                                 std::atomic<std::uint64_t>& generation,
                                 std::uint64_t expected_generation) {
  std::lock_guard lock(FULLSCREEN_CLOSE_LOCK);
  std::uint64_t expected = expected_generation;
  // Giving up counts only if this close is still the current one; a newer close keeps its state.
  // Raising the number, say from 5 to 6, also makes the other waiting jobs of generation 5 stop.
  if (!generation.compare_exchange_strong(expected, expected_generation + 1,
                                          std::memory_order_acq_rel))
    return;
  state.store(0, std::memory_order_release);
  logger()->warn(
      "stopped retrying macOS fullscreen close after reaching the {}-attempt retry limit "
      "(generation {})",
      kFullscreenCloseRetryLimit, expected_generation);
}

void on_fullscreen_exit_observed(const framework::Window& window, std::atomic<std::uint8_t>& state,
                                 std::atomic<std::uint64_t>& generation) {
  logger()->info("observed native macOS fullscreen exit");
  std::uint64_t current;
  {
    std::lock_guard lock(FULLSCREEN_CLOSE_LOCK);
    std::uint8_t requested = 1;
    // Ignores an exit with no close pending (state 0) and a repeated event (state 2), so leaving
    // fullscreen by hand does not hide the window.
    if (!state.compare_exchange_strong(requested, 2, std::memory_order_acq_rel)) return;
    // Read under the same lock as the change to 2, so the number belongs to the close just
    // advanced.
    current = generation.load(std::memory_order_acquire);
  }
  spawn_fullscreen_close_retry(window, state, generation, current,
                               FullscreenCloseTrigger::ExitObserved,
                               fullscreen_close_timings().exit_observed, 1);
}

std::expected<void, std::string> observe_fullscreen_exit(const framework::Window& window,
                                                         std::atomic<std::uint8_t>& state,
                                                         std::atomic<std::uint64_t>& generation) {
  // The listener keeps its own window handle but refers to `state` and `generation`, which must
  // live as long as it does.
  framework::Window held = window;
  bool added =
      window.add_listener([held, &state, &generation](const framework::WindowEvent& event) {
        if (event.kind == framework::WindowEventKind::FullscreenChanged && !event.fullscreen)
          on_fullscreen_exit_observed(held, state, generation);
      });
  if (!added) return std::unexpected(std::string("the window is gone"));
  logger()->info("registered native macOS fullscreen exit observer");
  return {};
}

void reset_fullscreen_close() {
  std::lock_guard lock(FULLSCREEN_CLOSE_LOCK);
  // Makes jobs still asleep stale, so none of them can hide the window after the reset.
  FULLSCREEN_CLOSE_GENERATION.fetch_add(1, std::memory_order_acq_rel);
  FULLSCREEN_CLOSE_STATE.store(0, std::memory_order_release);
}

void reopen_main_window(const framework::AppHandle& app) {
  // With no updater registered the window simply reopens. While services are suspended or an
  // install is active, the request is dropped, not postponed.
  if (auto* updater = app.try_state<desktop_updater::DesktopUpdater>()) {
    if (updater->services_suspended.load(std::memory_order_acquire) ||
        updater->install_active.load(std::memory_order_acquire))
      return;
  }
  auto window = app.get_window("main");
  if (!window) {
    logger()->warn("failed to reopen main window: window not found");
    return;
  }
  window->show();
  window->unminimize();
  // Focus comes last, once the window is shown and no longer minimized.
  window->set_focus();
}

}  // namespace app_lib
