// GTK 4 windows with WebKitGTK 6.0 web views. Everything here runs on the main thread.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "framework/app_core.h"
#include "framework/bridge.h"
#include "framework/components/native.h"
#include "framework/gtk_desktop.h"
#include "framework/ipc_guard.h"
#include "framework/json_text.h"
#include "framework/log.h"
#include "util/ascii.h"
#include "util/gobject_ptr.h"
#include "util/percent_encoding.h"

namespace framework {

namespace {

auto logger() { return log::logger("framework::gtk"); }

struct GtkWin {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool first_load_reported = false;
  bool destroyed = false;  // closed; kept only until the events about it are out
};

std::string app_url(const Config& config, const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  std::string path = url.starts_with("/") ? url.substr(1) : url;
  return app_origin(config) + "/" + path;
}

Headers headers_of(SoupMessageHeaders* soup) {
  Headers out;
  if (!soup) return out;
  soup_message_headers_foreach(
      soup,
      [](const char* name, const char* value, gpointer data) {
        static_cast<Headers*>(data)->add(name, value);
      },
      &out);
  return out;
}

Bytes read_body(WebKitURISchemeRequest* request) {
  Bytes body;
  auto stream = util::adopt_gobject(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return body;
  std::uint8_t buffer[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.insert(body.end(), buffer, buffer + n);
  }
  return body;
}

// A call body read straight into a malloc'd buffer grown by realloc: a large buffer is moved by
// remapping its pages, so growing it neither copies what was read nor touches new memory twice.
// `spare` zeroed bytes follow the text.
std::pair<std::shared_ptr<const void>, std::size_t> read_body_text(WebKitURISchemeRequest* request,
                                                                   std::size_t spare) {
  // The buffer of the last large body, when one is kept: its pages are touched already.
  BodyReadBuffer kept = take_body_read_buffer();
  std::size_t size = 0, capacity = kept.capacity;
  auto* data = static_cast<unsigned char*>(kept.data);
  auto grow = [&](std::size_t want) {
    if (capacity >= want) return true;
    std::size_t next = std::max(want, capacity * 2);
    auto* moved = static_cast<unsigned char*>(std::realloc(data, next));
    if (!moved) return false;
    data = moved;
    capacity = next;
    return true;
  };
  bool ok = true;
  if (auto stream = util::adopt_gobject(webkit_uri_scheme_request_get_http_body(request))) {
    while (ok && (ok = grow(size + 65536 + spare))) {
      gssize n = g_input_stream_read(stream.get(), data + size, capacity - size - spare, nullptr,
                                     nullptr);
      if (n <= 0) break;
      size += static_cast<std::size_t>(n);
    }
  }
  if (!ok || !grow(size + spare)) {
    std::free(data);
    throw std::bad_alloc();
  }
  std::memset(data + size, 0, spare);
  return {std::shared_ptr<const void>(data,
                                      [capacity, size](void* p) {
                                        keep_body_read_buffer(BodyReadBuffer{p, capacity}, size);
                                      }),
          size};
}

// Takes ownership of `bytes`.
void finish_bytes(WebKitURISchemeRequest* request, int status, const std::string& mime,
                  const Headers& headers, GBytes* bytes) {
  auto stream = util::adopt_gobject(g_memory_input_stream_new_from_bytes(bytes));
  auto response = util::adopt_gobject(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers.items())
    soup_message_headers_append(soup, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soup);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  g_bytes_unref(bytes);
}

// The body's buffer becomes the response body without a copy.
void finish(WebKitURISchemeRequest* request, int status, const std::string& mime,
            const Headers& headers, Bytes body) {
  auto* owned = new Bytes(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
  finish_bytes(request, status, mime, headers, bytes);
}

// The text's buffer becomes the response body without a copy.
void finish_text(WebKitURISchemeRequest* request, int status, const std::string& mime,
                 const Headers& headers, std::string text) {
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  finish_bytes(request, status, mime, headers, bytes);
}

// A bytes answer. Its type is also a header of the response: the bridge's world reads it there
// to tell bytes from JSON (the scheme's own content type does not reach fetch's headers).
void finish_raw(WebKitURISchemeRequest* request, const Headers& cors, Bytes body) {
  Headers headers = cors;
  headers.set("Content-Type", "application/octet-stream");
  finish(request, 200, "application/octet-stream", headers, std::move(body));
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A call's command name as the page URI-encoded it: read up to a NUL, and kept as sent when it
// does not decode (a bad escape, or one that decodes to NUL).
std::string command_name(std::string_view encoded) {
  auto decoded = util::percent_decode_strict(encoded.substr(0, encoded.find('\0')));
  return decoded ? std::move(*decoded) : std::string(encoded);
}

// Hands an answer to `finish`: at once when given on the main thread (a synchronous command is
// answered in place), otherwise through the main loop. False when the loop takes no more work.
// `core` is held here: `finish` may free what it came from.
template <class T, class F>
bool finish_on_main(std::shared_ptr<AppCore> core, T answer, F finish) {
  if (core->on_main_thread()) {
    finish(std::move(answer));
    return true;
  }
  auto held = std::make_shared<T>(std::move(answer));
  return core->run_on_main([held, finish] { finish(std::move(*held)); });
}

// Every answer, document or text, reaches `send` as text written once; bytes go as they are.
Responder answer_responder(const Responder::TextSink& send, Responder::BytesSink send_bytes) {
  return Responder([send](bool ok, Json value) { send(ok, json_text(value)); }, send,
                   std::move(send_bytes));
}

// The status character in front of a message's answer text.
char status_of(bool ok) { return ok ? '1' : '0'; }

// Returns the status and the answer text (`text`, the status first) to the page, then drops
// both references (on the main thread).
void reply_to_message(WebKitScriptMessageReply* reply, JSCContext* context, std::string text) {
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned);
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

class GtkBackend : public BackendImpl {
 public:
  explicit GtkBackend(AppCore& core) : core_(core), started_(std::chrono::steady_clock::now()) {
    report_timing_ = core_.options.log_startup_timing;
  }

  ~GtkBackend() override {
    if (app_) g_object_unref(app_);
  }

  // ---- windows --------------------------------------------------------------------------

  std::expected<void, std::string> create_window(const WindowConfig& config) override {
    if (windows_.count(config.label))
      return std::unexpected("a window with the label `" + config.label + "` already exists");
    if (!app_) return std::unexpected("the application is not running");
    auto win = std::make_unique<GtkWin>();
    win->label = config.label;
    GtkWidget* window = gtk_application_window_new(app_);
    win->window = GTK_WINDOW(window);
    gtk_window_set_title(win->window, config.title.c_str());
    gtk_window_set_default_size(win->window, static_cast<int>(config.width),
                                static_cast<int>(config.height));
    if (config.min_width || config.min_height)
      gtk_widget_set_size_request(window, static_cast<int>(config.min_width.value_or(-1)),
                                  static_cast<int>(config.min_height.value_or(-1)));
    gtk_window_set_resizable(win->window, config.resizable);
    gtk_window_set_decorated(win->window, config.decorations);
    // A hidden title keeps the title bar with nothing in its middle; an overlay title bar has
    // none of GTK's: the window's chrome draws its buttons over the page.
    if (config.hidden_title && !config.overlay_titlebar) {
      GtkWidget* bar = gtk_header_bar_new();
      gtk_header_bar_set_title_widget(GTK_HEADER_BAR(bar), gtk_label_new(""));
      gtk_window_set_titlebar(win->window, bar);
    }

    auto content = util::adopt_gobject(webkit_user_content_manager_new());
    // Both halves of the bridge go only into the top frame of the application's own pages:
    // WebKit checks the allow list before it runs them, and each checks the page again.
    const std::string origin = app_origin(core_.context.config);
    const std::string own_pages = origin + "/*";
    const char* allow[] = {own_pages.c_str(), nullptr};
    std::string world_script = bridge_world_script(origin);
    std::string page_script = core_.page_script_for(config.label, config.label);
    for (auto [script, world] : {std::pair{&world_script, kBridgeWorld},
                                 std::pair{&page_script, static_cast<const char*>(nullptr)}}) {
      WebKitUserScript* user_script =
          world ? webkit_user_script_new_for_world(
                      script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow, nullptr)
                : webkit_user_script_new(script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow,
                                         nullptr);
      webkit_user_content_manager_add_script(content.get(), user_script);
      webkit_user_script_unref(user_script);
    }
    GtkWin* raw = win.get();
    g_signal_connect(
        content.get(),
        (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                       WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
          instance_->on_ipc_message(*static_cast<GtkWin*>(data), message, reply);
          return TRUE;
        }),
        raw);
    // Only the bridge's world sees the handler: no page script and no frame can post to it.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), kMessageHandler, kBridgeWorld);

    // Every window can be driven in automation mode; the session starts on "main".
    bool automated = core_.options.automation;
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", content.get(),
                                              "is-controlled-by-automation", automated, nullptr));
    win->view = view;
    if (config.overlay_titlebar) {
      // The page fills the whole window and shows through the title bar's band: only the three
      // buttons the chrome lays over it take clicks there (the page moves the window itself).
      // An empty titlebar keeps GTK from adding decorations of its own.
      GtkWidget* overlay = gtk_overlay_new();
      gtk_overlay_set_child(GTK_OVERLAY(overlay), GTK_WIDGET(view));
      GtkWidget* none = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      gtk_widget_set_visible(none, FALSE);
      gtk_window_set_titlebar(win->window, none);
      gtk_window_set_child(win->window, overlay);
      // Without a compositor GTK frames client-side decorated windows inside their size, and
      // the frame's shadow and rounded corners would be drawn every frame for nobody to see:
      // the page keeps the whole window and the frame is square and flat there.
      static GtkCssProvider* frame_css = [] {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(
            css,
            "window.overlay-titlebar.solid-csd { margin: 0; padding: 0; border: none; }\n"
            "window.overlay-titlebar.without-compositor { box-shadow: none; border-radius: 0; }",
            -1);
        gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                                   GTK_STYLE_PROVIDER(css),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        return css;
      }();
      (void)frame_css;
      gtk_widget_add_css_class(window, "overlay-titlebar");
      GdkDisplay* display = gtk_widget_get_display(window);
      auto follow_compositor = +[](GdkDisplay* d, GParamSpec*, gpointer data) {
        auto* w = GTK_WIDGET(data);
        if (gdk_display_is_composited(d))
          gtk_widget_remove_css_class(w, "without-compositor");
        else
          gtk_widget_add_css_class(w, "without-compositor");
      };
      follow_compositor(display, nullptr, window);
      g_signal_connect_object(display, "notify::composited", G_CALLBACK(follow_compositor),
                              window, G_CONNECT_DEFAULT);
    } else {
      gtk_window_set_child(win->window, GTK_WIDGET(view));
    }

    g_signal_connect(window, "close-request",
                     G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                       auto* w = static_cast<GtkWin*>(data);
                       return instance_->on_close_request(w->label);
                     }),
                     raw);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* w = static_cast<GtkWin*>(data);
                       instance_->on_destroyed(w->label);
                     }),
                     raw);
    g_signal_connect(window, "notify::is-active",
                     G_CALLBACK(+[](GObject* obj, GParamSpec*, gpointer data) {
                       auto* w = static_cast<GtkWin*>(data);
                       WindowEvent e{WindowEventKind::Focused};
                       e.focused = gtk_window_is_active(GTK_WINDOW(obj));
                       instance_->core_.deliver_window_event(w->label, e);
                     }),
                     raw);
    g_signal_connect(window, "notify::fullscreened",
                     G_CALLBACK(+[](GObject* obj, GParamSpec*, gpointer data) {
                       auto* w = static_cast<GtkWin*>(data);
                       WindowEvent e{WindowEventKind::FullscreenChanged};
                       e.fullscreen = gtk_window_is_fullscreen(GTK_WINDOW(obj));
                       instance_->core_.deliver_window_event(w->label, e);
                     }),
                     raw);
    auto on_size = +[](GObject* obj, GParamSpec*, gpointer data) {
      auto* w = static_cast<GtkWin*>(data);
      WindowEvent e{WindowEventKind::Resized};
      gtk_window_get_default_size(GTK_WINDOW(obj), &e.width, &e.height);
      instance_->core_.deliver_window_event(w->label, e);
    };
    g_signal_connect(window, "notify::default-width", G_CALLBACK(on_size), raw);
    g_signal_connect(window, "notify::default-height", G_CALLBACK(on_size), raw);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                       auto* w = static_cast<GtkWin*>(data);
                       instance_->on_load_changed(*w, v, event);
                     }),
                     raw);

    windows_[config.label] = std::move(win);
    webkit_web_view_load_uri(view, app_url(core_.context.config, config.url).c_str());
    if (config.fullscreen) gtk_window_fullscreen(raw->window);
    if (config.maximized) gtk_window_maximize(raw->window);
    if (config.visible) gtk_window_present(raw->window);
    return {};
  }

  GtkWin* find(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  bool has_window(const std::string& label) const override { return find(label) != nullptr; }
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  void show(const std::string& label) override {
    if (auto* w = find(label)) gtk_window_present(w->window);
  }
  void hide(const std::string& label) override {
    if (auto* w = find(label)) gtk_widget_set_visible(GTK_WIDGET(w->window), FALSE);
  }
  void unminimize(const std::string& label) override {
    if (auto* w = find(label)) gtk_window_unminimize(w->window);
  }
  void set_focus(const std::string& label) override {
    if (auto* w = find(label)) gtk_window_present(w->window);
  }
  void set_fullscreen(const std::string& label, bool on) override {
    if (auto* w = find(label))
      on ? gtk_window_fullscreen(w->window) : gtk_window_unfullscreen(w->window);
  }
  bool is_fullscreen(const std::string& label) const override {
    auto* w = find(label);
    return w && gtk_window_is_fullscreen(w->window);
  }
  bool is_visible(const std::string& label) const override {
    auto* w = find(label);
    return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
  }
  bool is_minimized(const std::string& label) const override {
    auto* w = find(label);
    if (!w) return false;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w->window));
    return surface && GDK_IS_TOPLEVEL(surface) &&
           (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED);
  }
  void close(const std::string& label) override {
    if (auto* w = find(label)) gtk_window_close(w->window);
  }
  void destroy(const std::string& label) override {
    if (auto* w = find(label)) gtk_window_destroy(w->window);
  }
  void eval(const std::string& label, const std::string& script) override {
    if (auto* w = find(label))
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  }
  void eval_in_bridge(const std::string& label, const std::string& script) override {
    auto* w = find(label);
    if (!w) return;
    // A foreign page has no bridge world of ours; the script checks the page again, since the
    // view may move on before it runs.
    const char* page = webkit_web_view_get_uri(w->view);
    if (!ipc_guard::accepts_message(page ? page : "", origin_)) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, kBridgeWorld, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  void navigate(const std::string& label, const std::string& url) override {
    if (auto* w = find(label))
      webkit_web_view_load_uri(w->view, app_url(core_.context.config, url).c_str());
  }
  std::string url(const std::string& label) const override {
    auto* w = find(label);
    if (!w) return {};
    const char* uri = webkit_web_view_get_uri(w->view);
    return uri ? uri : "";
  }
  void* native_window(const std::string& label) const override {
    auto* w = find(label);
    return w ? w->window : nullptr;
  }

  std::expected<WindowDetails, std::string> window_details(
      const std::string& label) const override {
    auto* w = find(label);
    if (!w || !w->window) return std::unexpected("window `" + label + "` has no native window");
    GtkWindow* g = w->window;
    WindowDetails d;
    d.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(g));
    GtkWidget* inner = GTK_WIDGET(components::native::view_of(g));
    if (!inner || gtk_widget_get_width(inner) == 0) inner = GTK_WIDGET(g);
    d.inner_width = gtk_widget_get_width(inner);
    d.inner_height = gtk_widget_get_height(inner);
    if (d.inner_width == 0)
      gtk_window_get_default_size(g, &d.inner_width, &d.inner_height);  // not laid out yet
    d.outer_width = gtk_widget_get_width(GTK_WIDGET(g));
    d.outer_height = gtk_widget_get_height(GTK_WIDGET(g));
    if (d.outer_width == 0) gtk_window_get_default_size(g, &d.outer_width, &d.outer_height);
    d.maximized = gtk_window_is_maximized(g);
    d.focused = gtk_window_is_active(g);
    d.decorated = gtk_window_get_decorated(g);
    d.resizable = gtk_window_get_resizable(g);
    d.closable = gtk_window_get_deletable(g);
    d.enabled = gtk_widget_get_sensitive(GTK_WIDGET(g));
    const char* title = gtk_window_get_title(g);
    d.title = title ? title : "";
    d.prefers_dark = gtk_desktop::prefers_dark();
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(g));
    d.monitor = surface ? components::native::monitor_json(gdk_display_get_monitor_at_surface(
                              gdk_surface_get_display(surface), surface))
                        : Json(nullptr);
    return d;
  }

  Json widget_allocations(const std::string& label) const override {
    auto* w = find(label);
    GtkWidget* content = w ? gtk_window_get_child(w->window) : nullptr;
    if (!content) return nullptr;
    Json widgets = Json::array();
    // Depth first, in the content's coordinates.
    std::vector<GtkWidget*> pending{content};
    while (!pending.empty()) {
      GtkWidget* widget = pending.back();
      pending.pop_back();
      const char* kind = WEBKIT_IS_WEB_VIEW(widget)  ? "webview"
                         : GTK_IS_HEADER_BAR(widget) ? "headerbar"
                         : GTK_IS_BUTTON(widget)     ? "button"
                                                     : nullptr;
      graphene_rect_t r;
      if (kind && gtk_widget_get_mapped(widget) && gtk_widget_compute_bounds(widget, content, &r))
        widgets.push_back({{"kind", kind},
                           {"x", r.origin.x},
                           {"y", r.origin.y},
                           {"width", r.size.width},
                           {"height", r.size.height}});
      if (WEBKIT_IS_WEB_VIEW(widget)) continue;
      for (GtkWidget* c = gtk_widget_get_last_child(widget); c; c = gtk_widget_get_prev_sibling(c))
        pending.push_back(c);
    }
    return {{"width", gtk_widget_get_width(content)},
            {"height", gtk_widget_get_height(content)},
            {"widgets", std::move(widgets)}};
  }

  // ---- loop -----------------------------------------------------------------------------

  bool post_to_main(std::function<void()> work) override {
    auto* boxed = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }

  int run() override {
    instance_ = this;
    origin_ = app_origin(core_.context.config);
    std::string id = core_.context.config.identifier;
    if (!g_application_id_is_valid(id.c_str()))
      id = "app." + core_.context.config.program_name + ".desktop";
    gtk_desktop::set_program_name(id);
    app_ = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "activate",
                     G_CALLBACK(+[](GtkApplication*, gpointer) { instance_->on_activate(); }),
                     nullptr);
    auto on_signal = +[](gpointer) -> gboolean {
      instance_->quit(0);
      return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    std::string arg0 = core_.context.config.program_name;
    char* argv[] = {arg0.data(), nullptr};
    int status = g_application_run(G_APPLICATION(app_), 1, argv);
    if (primary_) core_.deliver_run_event(RunEvent{RunEventKind::Exit, false, code_});
    core_.loop_closed = true;
    return fatal_ ? 1 : (primary_ ? code_ : status);
  }

  void quit(int code) override {
    code_ = code;
    if (app_) g_application_quit(G_APPLICATION(app_));
  }

 private:
  void on_activate() {
    if (primary_) {
      core_.deliver_run_event(RunEvent{RunEventKind::Reopen, has_visible_windows(), 0});
      return;
    }
    primary_ = true;
    g_application_hold(G_APPLICATION(app_));
    gtk_desktop::set_default_window_icon(g_application_get_application_id(G_APPLICATION(app_)));
    gtk_desktop::add_quit_action(app_, [this] { AppHandle(core_.shared_from_this()).exit(0); });
    setup_web_context();
    auto started = core_.start();
    if (!started) {
      std::fprintf(stderr, "Failed to setup app: %s\n", started.error().c_str());
      fatal_ = true;
      quit(1);
    }
  }

  bool has_visible_windows() const {
    for (const auto& [label, w] : windows_)
      if (gtk_widget_get_visible(GTK_WIDGET(w->window))) return true;
    return false;
  }

  void setup_web_context() {
    web_context_ = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    register_scheme(core_.context.config.scheme, &GtkBackend::on_app_scheme);
    register_scheme("ipc", &GtkBackend::on_ipc_scheme);
    for (const auto& [scheme, handler] : core_.schemes) {
      register_scheme(scheme, &GtkBackend::on_custom_scheme);
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
    for (const std::string& scheme : {core_.context.config.scheme, std::string("ipc")}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
    if (core_.options.automation) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer) { instance_->on_automation_started(session); }),
                       nullptr);
    }
  }

  using SchemeMethod = void (GtkBackend::*)(WebKitURISchemeRequest*);
  struct SchemeBinding {
    GtkBackend* self;
    SchemeMethod method;
  };
  void register_scheme(const std::string& scheme, SchemeMethod method) {
    auto* binding = new SchemeBinding{this, method};
    webkit_web_context_register_uri_scheme(
        web_context_, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          auto* b = static_cast<SchemeBinding*>(data);
          (b->self->*(b->method))(request);
        },
        binding, [](gpointer data) { delete static_cast<SchemeBinding*>(data); });
  }

  std::string label_of(WebKitWebView* view) const {
    for (const auto& [label, w] : windows_)
      if (w->view == view) return label;
    return {};
  }

  void on_automation_started(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core_.context.config.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                       auto* w = instance_->find("main");
                       return w ? w->view : nullptr;
                     }),
                     nullptr);
  }

  void on_app_scheme(WebKitURISchemeRequest* request) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    AssetResponse asset;
    if (core_.context.assets) asset = core_.context.assets->resolve(path);
    if (asset.mime_type.empty()) asset.mime_type = "text/plain";
    finish(request, asset.status, asset.mime_type, asset.headers, std::move(asset.body));
  }

  void on_custom_scheme(WebKitURISchemeRequest* request) {
    std::string scheme = webkit_uri_scheme_request_get_scheme(request);
    auto it = core_.schemes.find(scheme);
    if (it == core_.schemes.end()) {
      finish(request, 404, "text/plain", {}, to_bytes("not found"));
      return;
    }
    SchemeRequest req;
    req.url = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    req.path = webkit_uri_scheme_request_get_path(request);
    if (GUri* uri = g_uri_parse(req.url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
      if (const char* host = g_uri_get_host(uri)) req.host = host;
      g_uri_unref(uri);
    }
    req.headers = headers_of(webkit_uri_scheme_request_get_http_headers(request));
    req.body = read_body(request);
    req.webview_label = label_of(webkit_uri_scheme_request_get_web_view(request));
    SchemeResponse res = it->second(AppHandle(core_.shared_from_this()), req);
    finish(request, res.status, res.mime_type, res.headers, std::move(res.body));
  }

  void on_ipc_scheme(WebKitURISchemeRequest* request) {
    Headers cors;
    cors.add("Access-Control-Allow-Origin", origin_);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    Headers headers = headers_of(webkit_uri_scheme_request_get_http_headers(request));
    auto origin = headers.get("Origin");
    auto ticket = headers.get(ipc_guard::kTicketHeader);
    ipc_guard::Request facts{method ? method : "", page ? page : "",
                             origin ? std::optional<std::string_view>(*origin) : std::nullopt,
                             ticket ? std::optional<std::string_view>(*ticket) : std::nullopt,
                             label_of(view)};
    if (!ipc_guard::accepts(facts, origin_, tickets_)) {
      finish(request, 403, "text/plain", {}, to_bytes("refused"));
      return;
    }
    headers.remove(ipc_guard::kTicketHeader);  // commands never see it
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.starts_with("/")) path.erase(0, 1);
    Invoke call;
    call.command = command_name(path);
    call.webview_label = label_of(view);
    call.window_label = call.webview_label;
    call.is_webview_window = !call.webview_label.empty();
    call.local = true;
    call.headers = std::move(headers);
    if (call.command == ipc_guard::kHeldAnswerCommand) {
      auto token = call.headers.get(ipc_guard::kHeldAnswerHeader);
      auto bytes = held_answers_.take(call.webview_label, token ? *token : "");
      if (bytes)
        finish_raw(request, cors, std::move(*bytes));
      else
        finish(request, 404, "text/plain", cors, to_bytes("no such answer"));
      return;
    }
    g_object_ref(request);
    auto core = core_.shared_from_this();
    auto send_text = [core, request, cors](bool ok, std::string text) {
      const int status = ok ? 200 : 400;
      auto finish = [request, cors, status](std::string answer) {
        finish_text(request, status, "application/json", cors, std::move(answer));
        g_object_unref(request);
      };
      if (!finish_on_main(core, std::move(text), finish)) g_object_unref(request);
    };
    auto send_bytes = [core, request, cors](Bytes bytes) {
      auto finish = [request, cors](Bytes answer) {
        finish_raw(request, cors, std::move(answer));
        g_object_unref(request);
      };
      if (!finish_on_main(core, std::move(bytes), finish)) g_object_unref(request);
    };
    call.responder = answer_responder(send_text, send_bytes);
    if (!is_json_body(call.headers)) {
      call.payload = read_body(request);
      core_.deliver_invoke(std::move(call));
      return;
    }
    // Read with zeros after it, so the body is parsed where it lies.
    auto [owned, size] = read_body_text(request, kJsonBodyPadding);
    std::string_view text(static_cast<const char*>(owned.get()), size);
    deliver_json(std::move(call), RawBody{std::move(owned), text, true});
  }

  // What a message's answer needs. Both references are dropped on the main thread, by the
  // answer (WebKit's objects are not to be finalised elsewhere). The answer's three ways each
  // hold only this pointer, so none of them allocates.
  struct MessageReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::shared_ptr<AppCore> core;
    std::string label;
  };

  // `text`: the status, then the answer.
  static void send_message_reply(MessageReply* pending, std::string text) {
    finish_on_main(pending->core, std::move(text), [pending](std::string answer) {
      reply_to_message(pending->reply, pending->context, std::move(answer));
      delete pending;
    });
  }

  // A call sent as a message: "<command, URI-encoded>\n<JSON arguments>"; an empty message asks
  // for a request ticket. The answer is '1' (ok) or '0' (failed) followed by the answer text.
  void on_ipc_message(GtkWin& w, JSCValue* message, WebKitScriptMessageReply* reply) {
    auto* pending = new MessageReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                     core_.shared_from_this(), w.label};
    auto send_text = [pending](bool ok, std::string text) {
      text.insert(text.begin(), status_of(ok));
      send_message_reply(pending, std::move(text));
    };
    // A document answer is written once, behind its status.
    auto send_json = [pending](bool ok, Json value) {
      std::string text(1, status_of(ok));
      append_json(text, value);
      send_message_reply(pending, std::move(text));
    };
    // A reply cannot carry an ArrayBuffer: bytes are held, and the reply ('3' and a token)
    // tells the bridge's world to fetch them.
    auto send_bytes = [pending](Bytes bytes) {
      finish_on_main(pending->core, std::move(bytes), [pending](Bytes answer) {
        std::string token = instance_->held_answers_.hold(pending->label, std::move(answer));
        reply_to_message(pending->reply, pending->context,
                         token.empty() ? std::string("0no random source") : "3" + token);
        delete pending;
      });
    };

    std::shared_ptr<GBytes> bytes;
    if (jsc_value_is_string(message))
      bytes.reset(jsc_value_to_string_as_bytes(message), g_bytes_unref);
    std::string_view text;
    if (bytes) {
      gsize size = 0;
      const void* data = g_bytes_get_data(bytes.get(), &size);
      text = std::string_view(static_cast<const char*>(data), size);
    }
    // A window already destroyed has no page to speak for.
    const char* page = w.destroyed ? nullptr : webkit_web_view_get_uri(w.view);
    const auto command_end = text.find('\n');
    if (!ipc_guard::accepts_message(page ? page : "", origin_) ||
        (command_end == std::string_view::npos && !text.empty())) {
      send_text(false, "refused");
      return;
    }
    if (text.empty()) {
      std::string ticket = tickets_.issue(w.label);
      const bool issued = !ticket.empty();
      send_text(issued, std::move(ticket));
      return;
    }
    Invoke call;
    call.command = command_name(text.substr(0, command_end));
    call.webview_label = w.label;
    call.window_label = call.webview_label;
    call.is_webview_window = true;
    call.local = true;
    call.responder = Responder(send_json, send_text, send_bytes);
    text.remove_prefix(command_end + 1);
    deliver_json(std::move(call), RawBody{std::move(bytes), text});
  }

  // A JSON body and what keeps its bytes alive; `padded`: kJsonBodyPadding bytes follow it.
  struct RawBody {
    std::shared_ptr<const void> owner;
    std::string_view text;
    bool padded = false;
  };

  void deliver_json(Invoke call, RawBody body) {
    if (body.text.size() < kParseOnMainBelow) {
      if (parse_payload(call, body)) core_.deliver_invoke(std::move(call));
      return;
    }
    // A large body is parsed on the blocking pool, so calls behind it are not held up; the
    // command still runs on the main thread once its arguments are ready. With every pool
    // thread busy (long child waits, say) it is parsed here rather than queued behind them.
    auto core = core_.shared_from_this();
    auto pending = std::make_shared<Invoke>(std::move(call));
    auto raw = std::make_shared<RawBody>(std::move(body));
    std::function<void()> parse = [core, pending, raw] {
      bool parsed = parse_payload(*pending, *raw);
      if (parsed &&
          !core->run_on_main([core, pending] { core->deliver_invoke(std::move(*pending)); }))
        pending->responder.reject("the application is closing");
      *raw = {};  // the parsed body holds none of it: freed here, after the call went on
    };
    if (core_.runtime->try_post_blocking(parse)) return;
    if (parse_payload(*pending, *raw)) core_.deliver_invoke(std::move(*pending));
  }

  // HTTP media types are case-insensitive; parameters (charset) may follow the ';'.
  static bool is_json_body(const Headers& headers) {
    std::string type = headers.get("Content-Type").value_or("");
    std::string_view media = util::ascii::trim(std::string_view(type).substr(0, type.find(';')));
    return util::ascii::iequals(media, "application/json");
  }

  // False when the body is not JSON; the call is then answered with the refusal.
  static bool parse_payload(Invoke& call, const RawBody& body) {
    auto parsed = parse_json_body(body.text, body.padded);
    if (!parsed) {
      call.responder.reject("invalid JSON in the call body");
      return false;
    }
    std::visit([&](auto& payload) { call.payload = std::move(payload); }, *parsed);
    return true;
  }

  // Below this a body is parsed in place: a trip to the pool and back (two thread wake-ups on
  // a busy machine) costs more than simdjson's parse of it, about a millisecond per MiB.
  static constexpr std::size_t kParseOnMainBelow = 2 * 1024 * 1024;

  gboolean on_close_request(const std::string& label) {
    WindowEvent event{WindowEventKind::CloseRequested};
    event.prevented = std::make_shared<bool>(false);
    core_.deliver_window_event(label, event);
    return *event.prevented ? TRUE : FALSE;
  }

  void on_destroyed(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    auto keep = std::move(it->second);  // the GtkWin outlives the event delivery
    keep->destroyed = true;
    windows_.erase(it);
    tickets_.forget(label);
    held_answers_.forget(label);
    core_.deliver_window_event(label, WindowEvent{WindowEventKind::Destroyed});
    retired_.push_back(std::move(keep));
  }

  void on_load_changed(GtkWin& w, WebKitWebView* view, WebKitLoadEvent event) {
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    PageLoad load{event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Started : PageLoadEvent::Finished,
                  uri ? uri : ""};
    if (load.event == PageLoadEvent::Finished && report_timing_ && !w.first_load_reported) {
      w.first_load_reported = true;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started_)
                    .count();
      std::printf("startup: first load finished after %lld ms\n", static_cast<long long>(ms));
      std::fflush(stdout);
    }
    if (load.event == PageLoadEvent::Finished) trim_heap_after_start();
    core_.deliver_page_load(w.label, load);
  }

  // Starting the first window (the GL context, shader compiles, the page's first layout) frees
  // far more heap than it keeps, and malloc gives back only what lies at the heap's top: some
  // 15 MiB would stay resident for good. Once the first load has settled, hand the free pages
  // back, all through the heap. A few milliseconds, once.
  static void trim_heap_after_start() {
    static bool scheduled = false;
    if (scheduled) return;
    scheduled = true;
    g_timeout_add_full(
        G_PRIORITY_LOW, 1000,
        +[](gpointer) -> gboolean {
          malloc_trim(0);
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
  }

  static inline GtkBackend* instance_ = nullptr;
  AppCore& core_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<GtkWin>> windows_;
  ipc_guard::TicketBook tickets_;
  ipc_guard::HeldAnswers held_answers_;
  std::vector<std::unique_ptr<GtkWin>> retired_;
  bool primary_ = false;
  bool fatal_ = false;
  int code_ = 0;
  bool report_timing_ = false;
  std::string origin_;  // the application's pages' origin, asked on every call
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

std::unique_ptr<BackendImpl> make_gtk_backend(AppCore& core) {
  return std::make_unique<GtkBackend>(core);
}

}  // namespace framework
