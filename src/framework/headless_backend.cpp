/*
 * Implements the application's back end without a display: windows are records in a map, and
 * main-thread work waits in a queue until some thread pumps it. Window operations change a record
 * and, for closing, destroying and fullscreen, report an event to the core. The functions in
 * `headless` play the part of the platform and the user, feeding calls, page loads and exits into
 * the core and pumping the queue while they wait. The mutex covers the queue and its closed flag
 * but not the window records, which belong to the main thread.
 */
#include <condition_variable>
#include <deque>
#include <mutex>

#include "framework/app_core.h"
#include "framework/headless.h"

namespace framework {

namespace {

class HeadlessBackend : public BackendImpl {
 public:
  explicit HeadlessBackend(AppCore& core) : core_(core) {}

  std::expected<void, std::string> create_window(const WindowConfig& config) override {
    // Checked before the map is touched, because operator[] below would return the existing record
    // and overwrite it.
    if (windows_.count(config.label))
      return std::unexpected("a window with the label `" + config.label + "` already exists");
    auto& w = windows_[config.label];
    w.exists = true;
    w.visible = config.visible;
    w.fullscreen = config.fullscreen;
    w.url = config.url;
    w.config = config;
    return {};
  }
  bool has_window(const std::string& label) const override { return windows_.count(label) > 0; }
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  // Null for an unknown label, which turns most window operations into no-ops. The pointer stays
  // good while other windows come and go, since map nodes do not move, but not past destroy() of
  // this label.
  headless::WindowState* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }
  const headless::WindowState* find(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }
  void show(const std::string& label) override {
    if (auto* w = find(label)) {
      w->visible = true;
      // Counts every call, even when the window is already visible.
      w->show_calls++;
    }
  }
  void hide(const std::string& label) override {
    if (auto* w = find(label)) w->visible = false;
  }
  void unminimize(const std::string& label) override {
    if (auto* w = find(label)) w->minimized = false;
  }
  void set_focus(const std::string& label) override {
    if (auto* w = find(label)) {
      w->focused = true;
      w->focus_calls++;
    }
  }
  // Transitions finish only when the test says so, as a real window manager's do.
  void set_fullscreen(const std::string& label, bool on) override {
    // The record itself is untouched, so is_fullscreen gives the old state until finish_fullscreen
    // runs.
    if (find(label)) pending_fullscreen_[label] = on;
  }
  bool is_fullscreen(const std::string& label) const override {
    auto* w = find(label);
    return w && w->fullscreen;
  }
  bool is_visible(const std::string& label) const override {
    auto* w = find(label);
    return w && w->visible;
  }
  bool is_minimized(const std::string& label) const override {
    auto* w = find(label);
    return w && w->minimized;
  }
  void close(const std::string& label) override {
    if (!find(label)) return;
    WindowEvent event{WindowEventKind::CloseRequested};
    // The flag is shared, so a handler that holds a copy of the event can still veto the close. It
    // is read as soon as delivery returns.
    event.prevented = std::make_shared<bool>(false);
    core_.deliver_window_event(label, event);
    if (!*event.prevented) destroy(label);
  }
  void destroy(const std::string& label) override {
    // A handler of CloseRequested may have destroyed the window already; this check then keeps a
    // second Destroyed event from going out.
    if (!find(label)) return;
    // Erased before the event, so a handler of Destroyed no longer finds the window.
    windows_.erase(label);
    core_.deliver_window_event(label, WindowEvent{WindowEventKind::Destroyed});
  }
  void eval(const std::string& label, const std::string& script) override {
    if (auto* w = find(label)) w->evaluated.push_back(script);
  }
  void eval_in_bridge(const std::string& label, const std::string& script) override {
    // Both kinds of script land in the same `evaluated` list, in call order.
    eval(label, script);
  }
  void navigate(const std::string& label, const std::string& url) override {
    if (auto* w = find(label)) w->url = url;
  }
  std::string url(const std::string& label) const override {
    auto* w = find(label);
    return w ? w->url : std::string();
  }
  void* native_window(const std::string&) const override { return nullptr; }
  // Windows in memory keep the size, title and flags they were created with.
  std::expected<WindowDetails, std::string> window_details(
      const std::string& label) const override {
    const auto* w = find(label);
    if (!w) return std::unexpected("window `" + label + "` not found");
    WindowDetails d;
    // There is no frame, so inner and outer sizes are equal.
    d.inner_width = d.outer_width = static_cast<int>(w->config.width);
    d.inner_height = d.outer_height = static_cast<int>(w->config.height);
    d.maximized = w->config.maximized;
    // Live state, unlike the other fields, which come from the creation config.
    d.focused = w->focused;
    d.decorated = w->config.decorations;
    d.resizable = w->config.resizable;
    d.closable = w->config.closable;
    d.title = w->config.title;
    return d;
  }

  bool post_to_main(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    // False tells the caller that the work was dropped; items queued before the close can still be
    // pumped.
    if (closed_) return false;
    queue_.push_back(std::move(work));
    cv_.notify_all();
    return true;
  }
  // Runs queued work; with a wait, blocks up to `wait` for the first item.
  bool pump_once(std::chrono::milliseconds wait) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wake-ups. With a zero wait an empty queue returns false at
      // once.
      if (queue_.empty() && wait.count() > 0)
        cv_.wait_for(lock, wait, [&] { return !queue_.empty(); });
      if (queue_.empty()) return false;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs after the lock is released, so the work may itself call post_to_main without
    // deadlocking.
    work();
    return true;
  }
  // Returns 1 without an Exit event when startup fails. Otherwise it tests quit_ between items and
  // waits at most 50 ms at a time, because quit() does not signal the condition variable.
  int run() override {
    auto started = core_.start();
    if (!started) return 1;
    while (!quit_) pump_once(std::chrono::milliseconds(50));
    core_.deliver_run_event(RunEvent{RunEventKind::Exit, false, code_});
    close_queue();
    return code_;
  }
  void quit(int code) override {
    code_ = code;
    quit_ = true;
  }
  void close_queue() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Needs no earlier set_fullscreen, so a test can also imitate a change the application did not
  // ask for. The flag is set before the event, so handlers that query the window see the new
  // state.
  void finish_fullscreen(const std::string& label, bool on) {
    auto* w = find(label);
    if (!w) return;
    pending_fullscreen_.erase(label);
    w->fullscreen = on;
    WindowEvent event{WindowEventKind::FullscreenChanged};
    event.fullscreen = on;
    core_.deliver_window_event(label, event);
  }
  // A copy, unaffected by later changes; an unknown or destroyed window gives the default, with
  // `exists` false.
  headless::WindowState state(const std::string& label) const {
    auto* w = find(label);
    return w ? *w : headless::WindowState{};
  }
  bool quitting() const { return quit_; }
  int exit_code() const { return code_; }

 private:
  // Not owned; the core must outlive this back end.
  AppCore& core_;
  std::map<std::string, headless::WindowState> windows_;
  std::map<std::string, bool> pending_fullscreen_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  bool quit_ = false;
  int code_ = 0;
};

// The cast is unchecked: the application must have been built with the headless back end.
HeadlessBackend& headless_of(const AppHandle& app) {
  return static_cast<HeadlessBackend&>(*app.core()->backend);
}

}  // namespace

std::unique_ptr<BackendImpl> make_headless_backend(AppCore& core) {
  return std::make_unique<HeadlessBackend>(core);
}

namespace headless {

std::expected<void, std::string> start(App& app, RunEventHook on_run_event) {
  auto core = app.handle().core();
  // Hook and thread id go in before startup, which already delivers Ready through the hook.
  core->run_event_hook = std::move(on_run_event);
  core->main_thread = std::this_thread::get_id();
  return core->start();
}

void invoke_async(const AppHandle& app, const std::string& label, const std::string& command,
                  Payload payload, std::shared_ptr<CallResult> out,
                  Headers headers) {
  Invoke call;
  call.command = command;
  call.webview_label = label;
  call.window_label = label;
  call.payload = std::move(payload);
  call.headers = std::move(headers);
  // Held by the responder along with `out`, so both survive this function's return; it keeps two
  // answers from writing at once.
  auto mutex = std::make_shared<std::mutex>();
  call.responder = Responder([out, mutex](bool ok, Json value) {
    std::lock_guard lock(*mutex);
    out->ok = ok;
    out->value = std::move(value);
    out->answered = true;
  });
  app.core()->deliver_invoke(std::move(call));
}

CallResult invoke(const AppHandle& app, const std::string& label, const std::string& command,
                  Payload payload, Headers headers,
                  std::chrono::milliseconds timeout, bool local) {
  auto out = std::make_shared<CallResult>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Invoke call;
  call.command = command;
  call.webview_label = label;
  call.window_label = label;
  call.local = local;
  call.payload = std::move(payload);
  call.headers = std::move(headers);
  // Shared ownership lets an answer that comes after the time-out write to live memory, although
  // the caller has gone.
  call.responder = Responder([out, answered](bool ok, Json value) {
    out->ok = ok;
    out->value = std::move(value);
    out->answered = true;
    // Stored last: a thread that reads true here also sees the finished result.
    answered->store(true);
  });
  app.core()->deliver_invoke(std::move(call));
  // Pumping, rather than just waiting, lets a command finish that needs work done on the main
  // thread. A call that is never answered takes the whole time-out, even with an empty queue.
  pump_until(
      app, [&] { return answered->load(); }, timeout);
  // On a time-out `out` is not read, since a late responder may still be filling it.
  if (!answered->load()) return CallResult{};
  return *out;
}

void page_load(const AppHandle& app, const std::string& label, PageLoadEvent event,
               const std::string& given_url) {
  auto& b = headless_of(app);
  const std::string url = given_url.empty() ? app_origin(app.config()) + "/index.html" : given_url;
  // Only Started changes the window's address, and does so before delivery; other events just
  // carry the url.
  if (event == PageLoadEvent::Started) b.navigate(label, url);
  app.core()->deliver_page_load(label, PageLoad{event, url});
}

bool request_close(const AppHandle& app, const std::string& label) {
  auto& b = headless_of(app);
  b.close(label);
  // Judged by whether the window is gone, so a label that never existed also gives true.
  return !b.has_window(label);
}

void reopen(const AppHandle& app) {
  app.core()->deliver_run_event(RunEvent{RunEventKind::Reopen, true, 0});
}

// Exit follows ExitRequested directly, then the queue closes and later posts are refused.
void exit(const AppHandle& app, int code) {
  app.core()->deliver_run_event(RunEvent{RunEventKind::ExitRequested, false, code});
  app.core()->deliver_run_event(RunEvent{RunEventKind::Exit, false, code});
  headless_of(app).close_queue();
}

void finish_fullscreen_transition(const AppHandle& app, const std::string& label, bool on) {
  headless_of(app).finish_fullscreen(label, on);
}

void pump(const AppHandle& app) {
  auto& b = headless_of(app);
  // Also runs work that was posted by the work it runs, so an item that always reposts itself
  // would keep this going for ever.
  while (b.pump_once(std::chrono::milliseconds(0))) {
  }
}

bool pump_until(const AppHandle& app, const std::function<bool()>& done,
                std::chrono::milliseconds timeout) {
  auto& b = headless_of(app);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Tested before the deadline, so a condition that already holds succeeds even with a zero
  // time-out.
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The 20 ms cap makes `done` be tested again even if it turns true without anything being
    // queued. With 50 ms and an empty queue the waits are about 20, 20 and 10. A long item can
    // overrun the deadline, as it is not interrupted.
    b.pump_once(std::min(left, std::chrono::milliseconds(20)));
  }
  return true;
}

WindowState window_state(const AppHandle& app, const std::string& label) {
  return headless_of(app).state(label);
}

std::map<std::string, std::optional<std::vector<std::string>>> component_commands(
    const AppHandle& app) {
  auto core = app.core();
  // Held for the whole loop, including the calls to commands().
  std::lock_guard lock(core->components_mutex);
  std::map<std::string, std::optional<std::vector<std::string>>> out;
  for (const auto& [name, component] : core->components) out[name] = component->commands();
  return out;
}

}  // namespace headless
}  // namespace framework
