/*
 * Binds the handles that product code holds (Window, AppHandle, Channel, Responder) to one shared
 * AppCore and its window backend. A Builder fills the core with components, hooks and state;
 * build() then resolves paths, records the main thread, creates the runtime and backend and sets
 * the components up, and App::run() gives the thread to the backend's loop. Window work is
 * funnelled to the main thread: actions are queued from other threads, queries wait there for an
 * answer. Calls from pages enter through deliver_invoke(), which routes them to a component or the
 * application's handler, and the answer leaves through the call's Responder.
 */
#include "framework/framework.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

#include "framework/app_core.h"
#include "framework/bridge.h"
#include "framework/components/components.h"
#include "framework/ipc_guard.h"
#include "framework/log.h"
#include "platform/user_dirs.h"
#include "util/ascii.h"
#include "util/base64.h"

namespace framework {

namespace {
auto logger() { return log::logger("framework"); }
}  // namespace

// ---- Headers --------------------------------------------------------------------------------

void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}
// The old fields go before add() moves `name` away. Setting "content-type" over an existing
// "Content-Type" leaves one field, at the end of the list and in the new spelling.
void Headers::set(std::string name, std::string value) {
  std::erase_if(items_, [&](const auto& item) { return util::ascii::iequals(item.first, name); });
  add(std::move(name), std::move(value));
}
void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& item) { return util::ascii::iequals(item.first, name); });
}

// Where add() has stored a name twice, the first field wins; items() shows them all.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : items_)
    if (util::ascii::iequals(key, name)) return value;
  return std::nullopt;
}

// ---- Responder ------------------------------------------------------------------------------

struct Responder::State {
  Sink sink;
  TextSink text_sink;
  BytesSink bytes_sink;
  // Shared by every copy of the responder. exchange(true) returns the former value, so of several
  // threads answering at once exactly one sees false and goes on to a sink.
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink, TextSink text_sink, BytesSink bytes_sink)
    : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->text_sink = std::move(text_sink);
  state_->bytes_sink = std::move(bytes_sink);
}
void Responder::resolve_bytes(Bytes bytes) const {
  // A default-constructed responder has no state and drops the answer. The flag is claimed before
  // the sink runs, so answered() can be true while delivery is still under way.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->bytes_sink) {
    state_->bytes_sink(std::move(bytes));
    return;
  }
  // The fallback turns the bytes 1 and 255 into the JSON array [1,255].
  Json values = Json::array();
  for (std::uint8_t b : bytes) values.push_back(b);
  state_->sink(true, std::move(values));
}
void Responder::resolve_serialized(std::string json_text) const {
  if (!state_ || state_->answered.exchange(true)) return;
  // The text sink gets the text as it is, with no check that it parses.
  if (state_->text_sink) {
    state_->text_sink(true, std::move(json_text));
    return;
  }
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  Json value = Json::parse(json_text, nullptr, false);
  if (value.is_discarded()) {
    // Calls the sink directly because this answer has already claimed the flag: reject() would
    // find it set and do nothing, leaving the page without an answer.
    state_->sink(false, Json("invalid serialised answer"));
    return;
  }
  state_->sink(true, std::move(value));
}
void Responder::resolve(Json value) const {
  // The plain sink has no fallback of its own, so a responder built from sinks needs a non-empty
  // one here.
  if (state_ && !state_->answered.exchange(true)) state_->sink(true, std::move(value));
}
void Responder::reject(Json error) const {
  if (state_ && !state_->answered.exchange(true)) state_->sink(false, std::move(error));
}
bool Responder::answered() const { return state_ && state_->answered.load(); }

// ---- Channel --------------------------------------------------------------------------------

Channel::Channel(std::shared_ptr<AppCore> core, std::string webview_label, std::uint64_t id)
    : core_(core), webview_label_(std::move(webview_label)), id_(id) {}

// The weak reference means a channel kept by a long job does not keep the application alive; once
// the core is gone, records are refused with false.
bool Channel::send(const Json& record) const {
  auto core = core_.lock();
  if (!core) return false;
  // Built on the calling thread, so the caller may change or drop `record` as soon as send()
  // returns.
  std::string script = channel_delivery_script(id_, record);
  // From another thread, true means only that the work was queued. The window is looked up when
  // the work runs, and a record for a window closed by then is dropped.
  return core->run_on_main([core, label = webview_label_, script = std::move(script)] {
    if (core->backend->has_window(label)) core->backend->eval_in_bridge(label, script);
  });
}

// Json is itself an alias of nlohmann::ordered_json, so both methods take the same type and follow
// the same steps.
bool Channel::send_ordered(const nlohmann::ordered_json& record) const {
  auto core = core_.lock();
  if (!core) return false;
  std::string script = channel_delivery_script(id_, record);
  return core->run_on_main([core, label = webview_label_, script = std::move(script)] {
    if (core->backend->has_window(label)) core->backend->eval_in_bridge(label, script);
  });
}

// ---- Window ---------------------------------------------------------------------------------

Window::Window(std::shared_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

namespace {
// Runs a window operation on the main thread; from elsewhere it is queued.
template <class F>
void on_main(const std::shared_ptr<AppCore>& core, F f) {
  if (!core) return;
  if (core->on_main_thread()) {
    f();
  } else {
    // The result is discarded: once the loop is closed, the operation is dropped without notice.
    // Callers that must know use run_on_main_thread().
    core->run_on_main(std::move(f));
  }
}
// Queries answer from the main thread; from elsewhere they wait for it.
template <class T, class F>
T query_main(const std::shared_ptr<AppCore>& core, T fallback, F f) {
  // The fallback stands for a missing core, a refused post and a timeout alike, so callers cannot
  // tell these from a real answer of the same value.
  if (!core) return fallback;
  // Waiting here on the main thread would block the very loop that has to run `f`.
  if (core->on_main_thread()) return f();
  // Held by shared_ptr for two reasons: std::function needs a copyable callable, which a promise
  // is not, and the queued work may still set the value after the waiting side has given up.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if (!core->run_on_main([promise, f] { promise->set_value(f()); })) return fallback;
  // The limit keeps a caller from hanging when the main thread is busy or is itself waiting for
  // that caller. Giving up does not cancel the queued work.
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return fallback;
  return future.get();
}
}  // namespace

bool Window::exists() const {
  // The lambda owns copies of the core and label rather than capturing `this`, since queued work
  // can outlive this Window object. The methods below follow the same pattern.
  auto core = core_;
  return query_main(core, false, [core, l = label_] { return core->backend->has_window(l); });
}
void Window::show() const {
  auto core = core_;
  on_main(core, [core, l = label_] { core->backend->show(l); });
}
void Window::hide() const {
  auto core = core_;
  on_main(core, [core, l = label_] { core->backend->hide(l); });
}
void Window::unminimize() const {
  auto core = core_;
  on_main(core, [core, l = label_] { core->backend->unminimize(l); });
}
void Window::set_focus() const {
  auto core = core_;
  on_main(core, [core, l = label_] { core->backend->set_focus(l); });
}
void Window::set_fullscreen(bool on) const {
  auto core = core_;
  on_main(core, [core, l = label_, on] { core->backend->set_fullscreen(l, on); });
}
bool Window::is_fullscreen() const {
  auto core = core_;
  return query_main(core, false, [core, l = label_] { return core->backend->is_fullscreen(l); });
}
bool Window::is_visible() const {
  auto core = core_;
  return query_main(core, false, [core, l = label_] { return core->backend->is_visible(l); });
}
bool Window::is_minimized() const {
  auto core = core_;
  return query_main(core, false, [core, l = label_] { return core->backend->is_minimized(l); });
}
void Window::close() const {
  auto core = core_;
  on_main(core, [core, l = label_] { core->backend->close(l); });
}
void Window::destroy() const {
  auto core = core_;
  on_main(core, [core, l = label_] { core->backend->destroy(l); });
}
void Window::eval(std::string script) const {
  auto core = core_;
  on_main(core, [core, l = label_, s = std::move(script)] { core->backend->eval(l, s); });
}
void Window::navigate(std::string url) const {
  auto core = core_;
  on_main(core, [core, l = label_, u = std::move(url)] { core->backend->navigate(l, u); });
}
std::string Window::url() const {
  auto core = core_;
  return query_main(core, std::string(), [core, l = label_] { return core->backend->url(l); });
}
bool Window::run_on_main_thread(std::function<void()> work) const {
  // Unlike the operations above, this reports a refusal; a Window without a core also gives false.
  return core_ && core_->run_on_main(std::move(work));
}
bool Window::add_listener(std::function<void(const WindowEvent&)> listener) const {
  auto core = core_;
  // The check and the insertion form one step on the main thread, where window events are
  // delivered too, so the window cannot go away between them.
  return query_main(core, false, [core, l = label_, listener] {
    if (!core->backend->has_window(l)) return false;
    core->window_listeners[l].push_back(listener);
    return true;
  });
}
void* Window::native_window() const {
  // Off the main thread this gives null instead of waiting, because GTK objects may be used only
  // on the thread that runs the toolkit.
  return core_ && core_->on_main_thread() ? core_->backend->native_window(label_) : nullptr;
}
std::expected<WindowDetails, std::string> Window::details() const {
  auto core = core_;
  using Answer = std::expected<WindowDetails, std::string>;
  // Two kinds of error share this type: the backend's own, and this text when no answer came at
  // all, such as "window `main` did not answer".
  return query_main(core, Answer(std::unexpected("window `" + label_ + "` did not answer")),
                    [core, l = label_] { return core->backend->window_details(l); });
}
Json Window::widget_allocations() const {
  auto core = core_;
  return query_main(core, Json(),
                    [core, l = label_] { return core->backend->widget_allocations(l); });
}

// ---- AppHandle ------------------------------------------------------------------------------

void* AppHandle::state_ptr(const std::type_info& type) const {
  // This handle must be valid(): the core is used without a null test, as in the other methods of
  // AppHandle.
  std::lock_guard lock(core_->states_mutex);
  // The key is the exact type. State managed as a derived class is not found under its base, which
  // is what makes the static_cast from void* in try_state() and state() correct.
  auto it = core_->states.find(std::type_index(type));
  return it == core_->states.end() ? nullptr : it->second.get();
}
// state() returns a reference and so cannot express absence; the process ends here rather than
// handing out a null one.
void* AppHandle::require_state(const std::type_info& type) const {
  void* p = state_ptr(type);
  if (!p) {
    std::fprintf(stderr, "state not managed: %s\n", type.name());
    std::abort();
  }
  return p;
}
bool AppHandle::manage_any(const std::type_info& type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->states_mutex);
  // emplace() never replaces: a second value of the same type is refused with false, and pointers
  // already handed out stay good.
  return core_->states.emplace(std::type_index(type), std::move(value)).second;
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  auto core = core_;
  // The view may point at text that is gone by the time a queued query runs, so the label is
  // copied first.
  std::string l(label);
  bool found = query_main(core, false, [core, l] { return core->backend->has_window(l); });
  if (!found) return std::nullopt;
  // The handle only names the label. The window can close at any later moment, and operations on
  // it then reach the backend with a label that no longer exists.
  return Window(core_, l);
}
std::vector<Window> AppHandle::windows() const {
  auto core = core_;
  auto labels = query_main(core, std::vector<std::string>{},
                           [core] { return core->backend->window_labels(); });
  std::vector<Window> out;
  for (auto& l : labels) out.emplace_back(core_, l);
  return out;
}
std::expected<Window, std::string> AppHandle::create_window(WindowConfig config) const {
  auto core = core_;
  using R = std::expected<void, std::string>;
  std::string label = config.label;
  R created =
      query_main(core, R(std::unexpected(std::string("the event loop is gone"))), [core, config] {
        // Checked in the same main-thread step as the creation, so two threads asking for one
        // label cannot both pass.
        if (core->backend->has_window(config.label))
          return R(
              std::unexpected("a window with the label `" + config.label + "` already exists"));
        return core->backend->create_window(config);
      });
  if (!created) return std::unexpected(created.error());
  return Window(core_, label);
}
void AppHandle::emit(const std::string& event, const Json& payload) const {
  auto core = core_;
  on_main(core, [core, event, payload] {
    // The labels are read when the work runs, not when emit() is called, so a window opened in
    // between receives the event too.
    for (auto& label : core->backend->window_labels()) core->emit_to_label(label, event, payload);
  });
}
void AppHandle::emit_to(const std::string& label, const std::string& event,
                        const Json& payload) const {
  auto core = core_;
  on_main(core, [core, label, event, payload] { core->emit_to_label(label, event, payload); });
}
bool AppHandle::run_on_main_thread(std::function<void()> work) const {
  return core_->run_on_main(std::move(work));
}
// The runtime exists only once build() has created it. The references returned here and below
// point into the core and last only as long as it does.
Runtime& AppHandle::runtime() const { return *core_->runtime; }
const Paths& AppHandle::paths() const { return core_->paths; }
const Config& AppHandle::config() const { return core_->context.config; }

std::expected<void, std::string> AppHandle::add_component(
    std::unique_ptr<Component> component) const {
  // Ownership becomes shared so that deliver_invoke() can hold the component during a call without
  // holding the lock.
  std::shared_ptr<Component> c(std::move(component));
  {
    std::lock_guard lock(core_->components_mutex);
    if (core_->components.count(c->name()))
      return std::unexpected("component `" + c->name() + "` is already added");
    core_->components[c->name()] = c;
    auto script = c->page_script();
    // page_script_for() reads this list each time it builds a script, so pages whose script was
    // built earlier do not get this one.
    if (!script.empty()) core_->page_scripts.push_back(script);
  }
  AppHandle self(core_);
  // Runs after the lock is released, so that setup() may itself add a component without locking
  // the same mutex twice.
  c->setup(self);
  return {};
}
void AppHandle::exit(int code) const {
  auto core = core_;
  on_main(core, [core, code] {
    // The hook hears of the exit before the backend is told to quit, and on the same thread. It
    // returns nothing, so it cannot refuse the exit through its result.
    core->deliver_run_event(RunEvent{RunEventKind::ExitRequested, false, code});
    core->backend->quit(code);
  });
}
Channel AppHandle::channel(const std::string& webview_label, std::uint64_t id) const {
  return Channel(core_, webview_label, id);
}

// ---- AppCore --------------------------------------------------------------------------------

bool AppCore::run_on_main(std::function<void()> work) {
  // On the main thread the work is finished when this returns true; from any other thread true
  // means only that it was queued.
  if (on_main_thread()) {
    work();
    return true;
  }
  // Applies to other threads only: after the loop has ended, the main thread still runs its work
  // directly.
  if (loop_closed) return false;
  return backend->post_to_main(std::move(work));
}

void AppCore::emit_to_label(const std::string& label, const std::string& event,
                            const Json& payload) {
  // To be called on the main thread, as emit() and emit_to() do. An unknown label is ignored.
  if (backend->has_window(label)) backend->eval_in_bridge(label, event_delivery_script(event, payload));
}

std::string AppCore::page_script_for(const std::string& window_label,
                                     const std::string& webview_label) {
  Json metadata = {{"productName", context.config.product_name},
                   {"version", context.config.version},
                   {"windowLabel", window_label},
                   {"webviewLabel", webview_label}};
  // The bridge comes first because the component scripts below test for window.__shell and do
  // nothing without it.
  std::string script = bridge_script_with(app_origin(context.config), metadata);
  std::lock_guard lock(components_mutex);
  for (const auto& s : page_scripts) {
    // Each script gets its own function, so its declarations do not clash with another's. The
    // leading semicolon ends whatever precedes it, and the newline before the closing brace keeps
    // a final line comment from swallowing it.
    script += "\n;(function(){ if (!window.__shell) return;\n";
    script += s;
    script += "\n})();\n";
  }
  return script;
}

void AppCore::deliver_invoke(Invoke call) {
  // Refused before the command is even looked at, so this holds for component and application
  // commands alike.
  if (!call.local) {
    call.responder.reject("calls are accepted only from the application's own pages");
    return;
  }
  static constexpr std::string_view kPlugin = "plugin:";
  if (call.command.starts_with(kPlugin)) {
    std::string rest = call.command.substr(kPlugin.size());
    // Splits at the first bar: "plugin:store|get" gives component "store" and command "get", while
    // "plugin:a|b|c" gives "a" and "b|c".
    auto bar = rest.find('|');
    if (bar == std::string::npos) {
      call.responder.reject("Command " + call.command + " not allowed by ACL");
      return;
    }
    std::string component = rest.substr(0, bar), command = rest.substr(bar + 1);
    CommandScopes scopes;
    if (!context.authority) {
      call.responder.reject("Command " + call.command + " not allowed by ACL");
      return;
    }
    // The authority judges the whole key, prefix included, and does so before the component is
    // looked up, so a refused caller does not learn whether it exists.
    auto judged =
        context.authority->judge(call.command, call.window_label, call.webview_label, call.local);
    if (!judged) {
      call.responder.reject(judged.error());
      return;
    }
    scopes = std::move(*judged);
    std::shared_ptr<Component> target;
    {
      // Held for the lookup only. The copied pointer keeps the component alive while handle() runs
      // unlocked and is free to add components.
      std::lock_guard lock(components_mutex);
      auto it = components.find(component);
      if (it != components.end()) target = it->second;
    }
    AppHandle app(shared_from_this());
    // True means the command is known, not that it is answered: the component may keep the
    // responder and answer later from another thread.
    if (!target || !target->handle(app, command, call, scopes)) {
      if (!call.responder.answered())
        call.responder.reject("command " + call.command + " not found");
    }
    return;
  }
  AppHandle app(shared_from_this());
  // Commands without the prefix reach this handler without passing through judge(). Returning
  // false, or having no handler, becomes "not found".
  bool handled = invoke_handler && invoke_handler(app, call);
  if (!handled) call.responder.reject("command " + call.command + " not found");
}

void AppCore::deliver_page_load(const std::string& label, const PageLoad& load) {
  if (page_load_hook)
    page_load_hook(AppHandle(shared_from_this()), Window(shared_from_this(), label), load);
}

void AppCore::deliver_window_event(const std::string& label, const WindowEvent& event) {
  AppHandle app(shared_from_this());
  Window window(shared_from_this(), label);
  // Application hooks run before the window's own listeners. prevent_close() sets a flag shared
  // through the event and does not stop the later ones from being called.
  for (auto& hook : window_event_hooks) hook(app, window, event);
  auto it = window_listeners.find(label);
  if (it != window_listeners.end()) {
    auto listeners = it->second;  // a listener may add another
    for (auto& listener : listeners) listener(event);
  }
  // Erased last so that the listeners still hear of Destroyed, and so that a later window with the
  // same label starts with none. The label is used rather than `it`, since a listener may have
  // changed the map.
  if (event.kind == WindowEventKind::Destroyed) window_listeners.erase(label);
}

void AppCore::deliver_run_event(const RunEvent& event) {
  // App::run() installs this hook; an event delivered while there is none is dropped.
  if (run_event_hook) run_event_hook(AppHandle(shared_from_this()), event);
}

std::expected<void, std::string> AppCore::start() {
  // Windows come before the setup hook, so the hook can find them with get_window(). The first
  // failure ends the start: later windows, the hook and the Ready event are skipped.
  for (const auto& w : context.config.windows) {
    if (!w.create) continue;
    auto created = backend->create_window(w);
    if (!created) return std::unexpected(created.error());
  }
  if (setup_hook) {
    auto done = setup_hook(AppHandle(shared_from_this()));
    if (!done) return std::unexpected(done.error());
  }
  // Set before the event goes out, so the hook already sees the core as ready.
  ready = true;
  deliver_run_event(RunEvent{RunEventKind::Ready, true, 0});
  return {};
}

// ---- paths ----------------------------------------------------------------------------------

std::expected<Paths, std::string> resolve_paths(const Paths& given, const std::string& identifier,
                                                const std::string& fallback_resource_dir) {
  // Fields the caller gave are kept and only empty ones are filled in. No directory is created
  // here.
  Paths p = given;
  // The one per-user resolver (GLib's rules), so these agree with WebKit's and the updater's.
  const bool complete = !p.home_dir.empty() && !p.app_data_dir.empty() &&
                        !p.app_config_dir.empty() && !p.app_cache_dir.empty() &&
                        !p.app_log_dir.empty();
  // With all five per-user fields given, the lookup is skipped and no home directory is needed.
  if (!complete) {
    const auto dirs = platform::base_dirs();
    // All five base directories must be known even if a single field is missing, so a lone empty
    // log directory can still fail here.
    if (dirs.home.empty() || dirs.data.empty() || dirs.config.empty() || dirs.cache.empty() ||
        dirs.state.empty())
      return std::unexpected(std::string(platform::kNoHome));
    if (p.home_dir.empty()) p.home_dir = dirs.home;
    // With a data directory of "/home/u/.local/share" and the identifier "org.example.app" this
    // gives "/home/u/.local/share/org.example.app".
    if (p.app_data_dir.empty()) p.app_data_dir = dirs.data + "/" + identifier;
    if (p.app_config_dir.empty()) p.app_config_dir = dirs.config + "/" + identifier;
    if (p.app_cache_dir.empty()) p.app_cache_dir = dirs.cache + "/" + identifier;
    if (p.app_log_dir.empty()) p.app_log_dir = dirs.state + "/" + identifier + "/logs";
  }
  if (p.resource_dir.empty()) {
    std::error_code ec;
    // The link leads to the running executable: "/opt/demo/bin/demo" makes `beside`
    // "/opt/demo/bin/resources". On failure `exe` is empty and `beside` becomes the relative path
    // "resources".
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto beside = exe.parent_path() / "resources";
    // The fallback is taken only when it is set and nothing was found beside the executable. With
    // no fallback, `beside` is returned even if it does not exist, so callers must still handle
    // missing resources.
    p.resource_dir = (!ec && std::filesystem::exists(beside, ec)) || fallback_resource_dir.empty()
                         ? beside.string()
                         : fallback_resource_dir;
  }
  return p;
}

// ---- Builder and App ------------------------------------------------------------------------

Builder::Builder() : core_(std::make_shared<AppCore>()) {
  // Events belong to the page bridge: every application has them.
  plugin(components::event());
}

Builder& Builder::options(BuildOptions options) {
  core_->options = std::move(options);
  return *this;
}
// Only registers the component; setup() waits for build(), when paths, runtime and backend exist.
// A name used twice replaces the earlier entry, where add_component() would refuse it.
Builder& Builder::plugin(std::unique_ptr<Component> component) {
  std::shared_ptr<Component> c(std::move(component));
  auto script = c->page_script();
  if (!script.empty()) core_->page_scripts.push_back(script);
  // std::move(c) is only a cast: the pointer is emptied by the assignment itself, after c->name()
  // has supplied the key.
  core_->components[c->name()] = std::move(c);
  return *this;
}
Builder& Builder::manage_any(const std::type_info& type, std::shared_ptr<void> value) {
  // As with AppHandle::manage(), the first value of a type stays, but here a refused second one is
  // not reported.
  core_->states.emplace(std::type_index(type), std::move(value));
  return *this;
}
Builder& Builder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  // A second handler for the same scheme replaces the first.
  core_->schemes[std::move(scheme)] = std::move(handler);
  return *this;
}
Builder& Builder::on_page_load(PageLoadHook hook) {
  core_->page_load_hook = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->invoke_handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  core_->setup_hook = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  // Hooks add up and run in the order they were added, whereas the page-load, invoke and setup
  // hooks each keep only the last one given.
  core_->window_event_hooks.push_back(std::move(hook));
  return *this;
}

std::expected<App, std::string> Builder::build(Context context) {
  auto core = core_;
  // The identifier names the per-user directories; an empty one would place the application's
  // files directly in the shared base directories.
  if (context.config.identifier.empty()) return std::unexpected("the identifier is not set");
  core->context = std::move(context);
  auto paths = resolve_paths(core->options.paths, core->context.config.identifier,
                             core->options.fallback_resource_dir);
  if (!paths) return std::unexpected(paths.error());
  core->paths = std::move(*paths);
  // Must precede the component setup below: work they send to the main thread then runs at once,
  // instead of being posted to a loop that has not started.
  core->main_thread = std::this_thread::get_id();
  // Request tickets come from it: without one no request would ever be accepted.
  if (ipc_guard::make_secret().empty()) return std::unexpected("the system's random source failed");
  core->runtime =
      std::make_unique<Runtime>(core->options.worker_threads, core->options.blocking_threads);
  core->backend = core->options.backend == Backend::Gtk ? make_gtk_backend(*core)
                                                        : make_headless_backend(*core);
  if (!core->backend) return std::unexpected("the window backend could not be started");
  AppHandle app(core);
  // A separate list is walked because setup() may call add_component(), which changes the map and
  // sets up the newcomer itself; walking the map could reach it a second time.
  std::vector<std::shared_ptr<Component>> components;
  for (auto& [name, c] : core->components) components.push_back(c);
  for (auto& c : components) c->setup(app);
  return App(core);
}

App::~App() {
  // A moved-from App has a null core, so only the object that ends up owning it shuts the runtime
  // down.
  if (core_ && core_->runtime) core_->runtime->shutdown();
}

int App::run(RunEventHook on_run_event) {
  // Installed before the loop starts, so events delivered from within the loop find it.
  core_->run_event_hook = std::move(on_run_event);
  // Recorded again because the App may be run on a different thread from the one that built it.
  core_->main_thread = std::this_thread::get_id();
  int code = core_->backend->run();
  // From here run_on_main() refuses work from other threads, since no loop remains to run it.
  core_->loop_closed = true;
  return code;
}

std::string app_origin(const Config& config) { return config.scheme + "://localhost"; }

}  // namespace framework
