// The web-view application framework: windows with web views, command routing, events,
// channels, custom URL schemes, managed state and run events. It knows nothing of the product.
// GTK and WebKit stay behind the backends; this header is all that product code sees.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/json_body.h"
#include "framework/runtime.h"

namespace framework {

// Objects keep the order in which they are built, so answers, events and channel records
// leave with the keys their writers give.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
// What a call carries: a tree (calls made in process), raw bytes, or a JSON body as it was
// parsed, whose values are read without a tree being built.
using Payload = std::variant<Json, Bytes, JsonBody>;

// HTTP-style headers; names are matched without regard to letter case.
class Headers {
 public:
  void add(std::string name, std::string value);
  void set(std::string name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
  void remove(std::string_view name);  // every field of that name
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// ---- configuration -------------------------------------------------------------------------

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a path in the embedded assets, or an absolute URL
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool prevent_overflow = false;  // keep inside the monitor's work area
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, visible = true, decorations = true;
  bool fullscreen = false, maximized = false, always_on_top = false;
  bool hidden_title = false;
  bool overlay_titlebar = false;  // page extends under the title bar, buttons drawn over it
  bool drag_drop_enabled = true;  // false: drops are left to the page
  bool create = true;             // created when the application starts
};

// What a window reports of itself, as its backend knows it; sizes in logical pixels.
struct WindowDetails {
  int scale_factor = 1;
  int inner_width = 0, inner_height = 0;  // the web view
  int outer_width = 0, outer_height = 0;  // the whole window
  bool maximized = false, focused = false, decorated = true, resizable = true, closable = true;
  bool enabled = true;
  std::string title;
  bool prefers_dark = false;  // the application's preferred theme
  Json monitor;               // {name, position, size, scaleFactor} of its monitor; null: unknown
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  // The application's own URI scheme: its pages live at "<scheme>://localhost/<path>".
  std::string scheme = "app";
  // The program name the toolkit starts with (arg0); "app.<program_name>.desktop" stands in
  // for an identifier that is not a valid application id.
  std::string program_name = "app";
  std::vector<WindowConfig> windows;
  std::string csp;                // content security policy of the application's own pages
  Json plugins = Json::object();  // component settings
};

// An embedded file as the build placed it; the table ends with a null path.
struct RawAsset {
  const char* path;
  std::span<const unsigned char> data;
};

struct AssetResponse {
  int status = 404;
  std::string mime_type;
  Bytes body;
  Headers headers;  // e.g. the page's Content-Security-Policy
};

// Serves the application's own scheme; the context supplies it.
class AssetResolver {
 public:
  virtual ~AssetResolver() = default;
  virtual AssetResponse resolve(std::string_view path) const = 0;
};

struct CommandScopes {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// Judges component commands ("plugin:<component>|<command>") per window.
class AccessAuthority {
 public:
  virtual ~AccessAuthority() = default;
  // The scopes of the matching grants, or the refusal text.
  virtual std::expected<CommandScopes, std::string> judge(std::string_view key,
                                                          std::string_view window_label,
                                                          std::string_view webview_label,
                                                          bool local) const = 0;
};

struct Icon {
  std::uint32_t width = 0, height = 0;
  std::span<const unsigned char> rgba;
};

struct Context {
  Config config;
  Icon default_window_icon;
  std::shared_ptr<const AccessAuthority> authority;  // null: every component call refused
  std::shared_ptr<const AssetResolver> assets;
};

// ---- calls ----------------------------------------------------------------------------------

// Answers one call exactly once, from any thread; later answers are ignored.
class Responder {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  // Takes an answer that is already JSON text (large answers skip building a document).
  using TextSink = std::function<void(bool ok, std::string json_text)>;
  // Takes an answer that is bytes; the page receives them as an ArrayBuffer.
  using BytesSink = std::function<void(Bytes bytes)>;
  Responder() = default;
  explicit Responder(Sink sink, TextSink text_sink = nullptr, BytesSink bytes_sink = nullptr);
  void resolve(Json value) const;
  // `json_text` must be one JSON value; without a text sink it is parsed and resolved.
  void resolve_serialized(std::string json_text) const;
  // Without a bytes sink the bytes are resolved as an array of their values.
  void resolve_bytes(Bytes bytes) const;
  void reject(Json error) const;  // a string, or an object for the few commands that use one
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  std::string webview_label;
  std::string window_label;
  bool is_webview_window = true;  // the web view and its window form one web-view window
  bool local = true;              // from one of the application's own pages
  Payload payload = Json::object();
  Headers headers;
  Responder responder;
};

class AppHandle;

// A per-call channel the page registered; records go back to the calling web view.
class Channel {
 public:
  Channel() = default;
  Channel(std::shared_ptr<struct AppCore> core, std::string webview_label, std::uint64_t id);
  std::uint64_t id() const { return id_; }
  bool send(const Json& record) const;
  // For records whose keys go out in a fixed order.
  bool send_ordered(const nlohmann::ordered_json& record) const;

 private:
  std::weak_ptr<struct AppCore> core_;
  std::string webview_label_;
  std::uint64_t id_ = 0;
};

// ---- windows and events --------------------------------------------------------------------

enum class PageLoadEvent { Started, Finished };
struct PageLoad {
  PageLoadEvent event;
  std::string url;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Resized, FullscreenChanged };
struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;
  int width = 0, height = 0;
  bool fullscreen = false;
  // Only for CloseRequested: keeps the window open.
  void prevent_close() const {
    if (prevented) *prevented = true;
  }
  std::shared_ptr<bool> prevented;
};

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
  bool has_visible_windows = false;
  int exit_code = 0;
};

// Window operations run on the main thread; from another thread they are queued there.
class Window {
 public:
  Window() = default;
  Window(std::shared_ptr<struct AppCore> core, std::string label);
  const std::string& label() const { return label_; }
  bool exists() const;
  void show() const;
  void hide() const;
  void unminimize() const;
  void set_focus() const;
  void set_fullscreen(bool on) const;
  bool is_fullscreen() const;
  bool is_visible() const;
  bool is_minimized() const;
  void close() const;    // asks to close: CloseRequested can prevent it
  void destroy() const;  // closes without asking
  void eval(std::string script) const;
  void navigate(std::string url) const;
  std::string url() const;
  // Runs at once on the main thread, otherwise queues it; false when the loop takes no more work.
  bool run_on_main_thread(std::function<void()> work) const;
  // Backend-specific native handle (GtkWindow* under GTK), for the platform layer only.
  void* native_window() const;
  // Sizes, flags, title and monitor, from the backend; the error when it cannot tell.
  std::expected<WindowDetails, std::string> details() const;
  // Test hook: where the window's content, web view, header bars and buttons are laid out
  // (null where the backend has no widgets).
  Json widget_allocations() const;
  // Events of this window only, after the application's listeners; false when it is gone.
  bool add_listener(std::function<void(const WindowEvent&)> listener) const;

 private:
  std::shared_ptr<struct AppCore> core_;
  std::string label_;
};

struct Paths {
  std::string app_data_dir;  // $XDG_DATA_HOME/<identifier>
  std::string app_config_dir;
  std::string app_cache_dir;
  std::string app_log_dir;   // $XDG_STATE_HOME/<identifier>/logs
  std::string resource_dir;  // beside the executable, or the build tree
  std::string home_dir;
};

// A component: a set of "plugin:<name>|<command>" commands, with an optional page script.
class Component {
 public:
  virtual ~Component() = default;
  virtual std::string name() const = 0;
  virtual std::string page_script() const { return {}; }
  virtual void setup(AppHandle&) {}
  // True when the command exists; the call is then answered by the component.
  virtual bool handle(AppHandle& app, const std::string& command, Invoke& call,
                      const CommandScopes& scopes) = 0;
  // The command names it handles; nothing for a component that answers every name.
  virtual std::optional<std::vector<std::string>> commands() const { return std::nullopt; }
};

// Cheap to copy, usable from any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<struct AppCore> core) : core_(std::move(core)) {}

  template <class T>
  T* try_state() const {
    return static_cast<T*>(state_ptr(typeid(T)));
  }
  // The managed state of type T; a missing state ends the process naming it.
  template <class T>
  T& state() const {
    return *static_cast<T*>(require_state(typeid(T)));
  }
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  std::expected<Window, std::string> create_window(WindowConfig config) const;
  void emit(const std::string& event, const Json& payload) const;
  // Events to one web view only.
  void emit_to(const std::string& label, const std::string& event, const Json& payload) const;
  bool run_on_main_thread(std::function<void()> work) const;
  Runtime& runtime() const;
  const Paths& paths() const;
  const Config& config() const;
  std::expected<void, std::string> add_component(std::unique_ptr<Component> component) const;
  void exit(int code) const;
  Channel channel(const std::string& webview_label, std::uint64_t id) const;
  bool valid() const { return core_ != nullptr; }
  const std::shared_ptr<struct AppCore>& core() const { return core_; }

 private:
  void* state_ptr(const std::type_info& type) const;
  void* require_state(const std::type_info& type) const;
  bool manage_any(const std::type_info& type, std::shared_ptr<void> value) const;
  std::shared_ptr<struct AppCore> core_;
};

struct SchemeRequest {
  std::string url;
  std::string method = "GET";
  std::string path;  // decoded path of the URL, with its leading "/"
  std::string host;
  Headers headers;
  Bytes body;
  std::string webview_label;
};
struct SchemeResponse {
  int status = 200;
  std::string mime_type = "text/plain";
  Headers headers;
  Bytes body;
};
using SchemeHandler = std::function<SchemeResponse(const AppHandle&, const SchemeRequest&)>;

using InvokeHandler = std::function<bool(const AppHandle&, Invoke&)>;
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;
using PageLoadHook = std::function<void(const AppHandle&, const Window&, const PageLoad&)>;
using WindowEventHook = std::function<void(const AppHandle&, const Window&, const WindowEvent&)>;
using RunEventHook = std::function<void(const AppHandle&, const RunEvent&)>;

enum class Backend { Gtk, Headless };

struct BuildOptions {
  Backend backend = Backend::Gtk;
  bool automation = false;           // let WebKitWebDriver drive the main web view
  Paths paths;                       // empty fields: the standard per-user locations
  std::size_t worker_threads = 0;    // 0: hardware concurrency
  std::size_t blocking_threads = 0;  // 0: a default pool size
  // Where the resources are when none lie beside the executable (a build tree, say).
  std::string fallback_resource_dir;
  bool log_startup_timing = false;  // log when the first page of the main window was shown
};

class App;

class Builder {
 public:
  Builder();
  Builder& options(BuildOptions options);
  Builder& plugin(std::unique_ptr<Component> component);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  Builder& register_uri_scheme(std::string scheme, SchemeHandler handler);
  Builder& on_page_load(PageLoadHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  std::expected<App, std::string> build(Context context);

 private:
  Builder& manage_any(const std::type_info& type, std::shared_ptr<void> value);
  std::shared_ptr<struct AppCore> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<struct AppCore> core) : core_(std::move(core)) {}
  // Stops the async runtime (waiting for the jobs that run) on the owner's thread, so the
  // application is never destroyed by a job that held the last handle on a pool thread.
  ~App();
  App(App&&) = default;
  App& operator=(App&&) = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  AppHandle handle() const { return AppHandle(core_); }
  // Owns the calling (main) thread until the loop exits; returns the exit code.
  int run(RunEventHook on_run_event);

 private:
  std::shared_ptr<struct AppCore> core_;
};

// The origin of the application's own pages: "<scheme>://localhost".
std::string app_origin(const Config& config);

}  // namespace framework
