// The main window is hidden instead of closed; in fullscreen it first leaves fullscreen and is
// hidden once the exit is observed, or after a time-out, with bounded retries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "framework/framework.h"

namespace app_lib {

// Declares the shared state and the steps of a delayed close of a fullscreen window. The lock, the
// state byte and the generation counter exist once per process, while the step functions receive
// the state and the counter as parameters, so they can also run on values other than these
// globals. Each delayed job carries the generation it was started for, which ties it to one close
// and lets a later reset make it stale.
extern std::mutex FULLSCREEN_CLOSE_LOCK;
extern std::atomic<std::uint8_t> FULLSCREEN_CLOSE_STATE;  // 0 idle, 1 requested, 2 exit observed
extern std::atomic<std::uint64_t> FULLSCREEN_CLOSE_GENERATION;

// With the default retry delay of 250 ms, 20 retries span about 5 seconds.
inline constexpr std::uint8_t kFullscreenCloseRetryLimit = 20;

enum class FullscreenCloseTrigger : std::uint8_t {
  ExitRequestFailed,
  ExitObserved,
  Retry,
  TimeoutFallback
};

// The delays of the close; tests shorten them.
struct FullscreenCloseTimings {
  std::chrono::nanoseconds exit_observed{std::chrono::milliseconds(120)};
  std::chrono::nanoseconds retry{std::chrono::milliseconds(250)};
  std::chrono::nanoseconds timeout_fallback{std::chrono::seconds(4)};
};
void set_fullscreen_close_timings(FullscreenCloseTimings timings);
FullscreenCloseTimings fullscreen_close_timings();

// One delayed step, holding everything it needs once the delay is over. The state and generation
// are raw pointers, so both atomics must outlive the job; the globals above do. A counter that no
// longer equals expected_generation marks the job as belonging to an older close.
struct FullscreenCloseRetry {
  framework::Window window;
  std::chrono::nanoseconds delay;
  std::atomic<std::uint8_t>* state;
  std::atomic<std::uint64_t>* generation;
  std::uint64_t expected_generation;
  FullscreenCloseTrigger trigger;
  std::uint8_t attempt;
};

// Carries the same window, pointers and generation as a retry, without delay or trigger, so the
// same lifetime rule holds for its two atomics.
struct FullscreenCloseHideStep {
  framework::Window window;
  std::atomic<std::uint8_t>* state;
  std::atomic<std::uint64_t>* generation;
  std::uint64_t expected_generation;
  std::uint8_t attempt;
};

void on_main_window_event(const framework::AppHandle& app, const framework::Window& window,
                          const framework::WindowEvent& event);

struct BeganClose {
  bool started;
  std::uint64_t generation;
};
BeganClose begin_fullscreen_close();

void spawn_fullscreen_close_retry(const framework::Window& window, std::atomic<std::uint8_t>& state,
                                  std::atomic<std::uint64_t>& generation,
                                  std::uint64_t expected_generation, FullscreenCloseTrigger trigger,
                                  std::chrono::nanoseconds delay, std::uint8_t attempt);
void run_fullscreen_close_retry(FullscreenCloseRetry job);
void fullscreen_close_hide_step(FullscreenCloseHideStep step);
void stop_fullscreen_close_retry(std::atomic<std::uint8_t>& state,
                                 std::atomic<std::uint64_t>& generation,
                                 std::uint64_t expected_generation);
void on_fullscreen_exit_observed(const framework::Window& window, std::atomic<std::uint8_t>& state,
                                 std::atomic<std::uint64_t>& generation);
std::expected<void, std::string> observe_fullscreen_exit(const framework::Window& window,
                                                         std::atomic<std::uint8_t>& state,
                                                         std::atomic<std::uint64_t>& generation);
// The Reopen reset: every close under way becomes stale.
void reset_fullscreen_close();
void reopen_main_window(const framework::AppHandle& app);

}  // namespace app_lib
