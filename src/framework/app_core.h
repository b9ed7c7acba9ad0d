// Internal: the state shared by App, AppHandle, Window and the backends.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "framework/framework.h"

namespace framework {

// What a backend does for the core: real GTK windows, or windows that exist only in memory.
class BackendImpl {
 public:
  virtual ~BackendImpl() = default;
  virtual std::expected<void, std::string> create_window(const WindowConfig& config) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual void show(const std::string& label) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void unminimize(const std::string& label) = 0;
  virtual void set_focus(const std::string& label) = 0;
  virtual void set_fullscreen(const std::string& label, bool on) = 0;
  virtual bool is_fullscreen(const std::string& label) const = 0;
  virtual bool is_visible(const std::string& label) const = 0;
  virtual bool is_minimized(const std::string& label) const = 0;
  virtual void close(const std::string& label) = 0;
  virtual void destroy(const std::string& label) = 0;
  virtual void eval(const std::string& label, const std::string& script) = 0;
  // Runs `script` in the bridge's own script world, and only while the window's page is the
  // application's own (events and channel records go nowhere else).
  virtual void eval_in_bridge(const std::string& label, const std::string& script) = 0;
  virtual void navigate(const std::string& label, const std::string& url) = 0;
  virtual std::string url(const std::string& label) const = 0;
  virtual void* native_window(const std::string& label) const = 0;
  virtual std::expected<WindowDetails, std::string> window_details(
      const std::string& label) const = 0;
  // Test hook: where the window's content, web view, header bars and buttons are laid out.
  virtual Json widget_allocations(const std::string& label) const {
    (void)label;
    return nullptr;
  }
  // Queues work on the main loop; false once the loop takes no more work.
  virtual bool post_to_main(std::function<void()> work) = 0;
  virtual int run() = 0;
  virtual void quit(int code) = 0;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  // The pools stop (their running jobs finish) before the states and the backend those jobs
  // use are destroyed.
  ~AppCore() {
    if (runtime) runtime->shutdown();
  }
  BuildOptions options;
  Context context;
  Paths paths;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<BackendImpl> backend;

  std::mutex states_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::mutex components_mutex;
  std::map<std::string, std::shared_ptr<Component>> components;
  std::vector<std::string> page_scripts;

  std::map<std::string, SchemeHandler> schemes;
  InvokeHandler invoke_handler;
  SetupHook setup_hook;
  PageLoadHook page_load_hook;
  std::vector<WindowEventHook> window_event_hooks;
  std::map<std::string, std::vector<std::function<void(const WindowEvent&)>>> window_listeners;
  RunEventHook run_event_hook;

  std::thread::id main_thread;
  std::atomic<bool> loop_closed{false};
  std::atomic<bool> ready{false};

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  bool run_on_main(std::function<void()> work);

  // Entry points the backends call, on the main thread.
  void deliver_invoke(Invoke call);
  void deliver_page_load(const std::string& label, const PageLoad& load);
  void deliver_window_event(const std::string& label, const WindowEvent& event);
  void deliver_run_event(const RunEvent& event);
  // Creates the configured windows and runs the setup hook; false when start-up must stop.
  std::expected<void, std::string> start();
  // The page script of every application page: the bridge plus the components' scripts.
  std::string page_script_for(const std::string& window_label, const std::string& webview_label);
  void emit_to_label(const std::string& label, const std::string& event, const Json& payload);
};

std::unique_ptr<BackendImpl> make_gtk_backend(AppCore& core);
std::unique_ptr<BackendImpl> make_headless_backend(AppCore& core);

// Paths from the standard per-user locations, for fields left empty; the resources beside the
// executable, else in `fallback_resource_dir` when one is given.
// Fails only when no home directory is known and the fields need one.
std::expected<Paths, std::string> resolve_paths(const Paths& given, const std::string& identifier,
                                                const std::string& fallback_resource_dir = {});

}  // namespace framework
