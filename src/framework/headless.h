// Drives an application whose windows exist only in memory: the calling thread acts as the
// main thread, so tests can run hooks, dispatch and window events without a display.
#pragma once
#include <map>
#include <optional>

#include <chrono>
#include <string>
#include <vector>

#include "framework/framework.h"

namespace framework::headless {

struct CallResult {
  bool answered = false;
  bool ok = false;
  Json value;
};

struct WindowState {
  bool exists = false;
  bool visible = false, fullscreen = false, minimized = false, focused = false;
  std::string url;
  std::vector<std::string> evaluated;  // scripts run in the window, oldest first
  int show_calls = 0, focus_calls = 0;
  WindowConfig config;  // as the window was created
};

// Makes the calling thread the main thread, creates the configured windows, runs the setup
// hook and delivers Ready.
std::expected<void, std::string> start(App& app, RunEventHook on_run_event);

// A call from the web view `label`, answered (or not) once the queue has drained or the
// time-out passed.
CallResult invoke(const AppHandle& app, const std::string& label, const std::string& command,
                  Payload payload = Json::object(), Headers headers = {},
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                  bool local = true);
// Delivers a call and returns at once; the answer arrives in `out` later.
void invoke_async(const AppHandle& app, const std::string& label, const std::string& command,
                  Payload payload, std::shared_ptr<CallResult> out,
                  Headers headers = {});

// An empty `url` stands for the application's index page ("<scheme>://localhost/index.html").
void page_load(const AppHandle& app, const std::string& label, PageLoadEvent event,
               const std::string& url = {});
// The user closes the window; true when it was closed (not prevented).
bool request_close(const AppHandle& app, const std::string& label);
void reopen(const AppHandle& app);
void exit(const AppHandle& app, int code = 0);
// Reports the window's fullscreen state as the platform would after a transition.
void finish_fullscreen_transition(const AppHandle& app, const std::string& label, bool fullscreen);

// Runs queued main-thread work.
void pump(const AppHandle& app);
bool pump_until(const AppHandle& app, const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

WindowState window_state(const AppHandle& app, const std::string& label);

// Every component the application holds, by name, with the commands it lists (nothing for
// one that answers every name).
std::map<std::string, std::optional<std::vector<std::string>>> component_commands(
    const AppHandle& app);

}  // namespace framework::headless
