// The web-view component. Each window holds one web view under the same label, filling it.
#include <regex>

#include "framework/components/command_table.h"
#include "framework/components/components.h"
#include "framework/components/native.h"

namespace framework::components {

namespace {

// The pattern is built on the first call and kept for later ones. regex_match wants the whole
// string to fit, so an empty label, one of 129 characters or one holding a space is refused.
bool valid_label(const std::string& label) {
  static const std::regex allowed("[A-Za-z0-9/:_-]{1,128}");
  return std::regex_match(label, allowed);
}

// The settings of a new window, from the call's arguments over the framework's defaults.
std::expected<WindowConfig, std::string> read_config(const Args& args) {
  // Starts from the defaults, and each block below overwrites only the members whose keys the call
  // carries. The first bad argument ends the reading with its error, so a half-filled
  // configuration never reaches the caller.
  WindowConfig c;
  auto label = args.string("label");
  if (!label) return std::unexpected(label.error());
  if (!valid_label(*label))
    return std::unexpected(
        args.error("label", "expected 1 to 128 letters, digits, '-', '/', ':' or '_'"));
  c.label = *label;
  // A window created without a "title" key gets an empty title, whatever the default is.
  c.title.clear();
  struct Text {
    const char* key;
    std::string* into;
  };
  // The table pairs each key with the address of a member of the local c, so the pointers hold
  // only inside this function. The readers answer in two layers: the outer one fails on a bad
  // value, the inner one is empty when there is nothing to set.
  for (auto [key, into] : {Text{"url", &c.url}, Text{"title", &c.title}}) {
    auto v = args.optional_string(key);
    if (!v) return std::unexpected(v.error());
    if (*v) *into = **v;
  }
  // Exactly one of the two pointers is set in each row: into for members that always hold a
  // number, maybe for those that can stay unset. The store at the end of the loop relies on this.
  struct Number {
    const char* key;
    double* into;
    std::optional<double>* maybe;
  };
  for (auto [key, into, maybe] :
       {Number{"width", &c.width, nullptr}, Number{"height", &c.height, nullptr},
        Number{"minWidth", nullptr, &c.min_width}, Number{"minHeight", nullptr, &c.min_height},
        Number{"maxWidth", nullptr, &c.max_width}, Number{"maxHeight", nullptr, &c.max_height},
        Number{"x", nullptr, &c.x}, Number{"y", nullptr, &c.y}}) {
    auto v = args.optional_number(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) continue;
    // Positions are exempt from the range, since a window may sit at zero or at negative
    // coordinates: x = -50 passes, while width = 0.5 is refused.
    bool size = std::string_view(key) != "x" && std::string_view(key) != "y";
    if (size && (**v < 1 || **v > 100000))
      return std::unexpected(args.error(key, "expected a number from 1 to 100000"));
    if (into)
      *into = **v;
    else
      *maybe = **v;
  }
  struct Flag {
    const char* key;
    bool* into;
  };
  for (auto [key, into] :
       {Flag{"center", &c.center}, Flag{"resizable", &c.resizable},
        Flag{"maximizable", &c.maximizable}, Flag{"minimizable", &c.minimizable},
        Flag{"closable", &c.closable}, Flag{"focus", &c.focus}, Flag{"visible", &c.visible},
        Flag{"decorations", &c.decorations}, Flag{"fullscreen", &c.fullscreen},
        Flag{"maximized", &c.maximized}, Flag{"alwaysOnTop", &c.always_on_top},
        Flag{"hiddenTitle", &c.hidden_title}, Flag{"dragDropEnabled", &c.drag_drop_enabled}}) {
    auto v = args.optional_boolean(key);
    if (!v) return std::unexpected(v.error());
    if (*v) *into = **v;
  }
  auto style = args.optional_string("titleBarStyle");
  if (!style) return std::unexpected(style.error());
  // Without a style the default of overlay_titlebar stands; "visible" sets it to false explicitly.
  if (*style) {
    if (**style != "visible" && **style != "overlay")
      return std::unexpected(args.error("titleBarStyle", "expected \"visible\" or \"overlay\""));
    c.overlay_titlebar = **style == "overlay";
  }
  return c;
}

class WebviewComponent final : public TableComponent {
 public:
  WebviewComponent() : TableComponent("webview") {
    on("create_webview_window", [](AppHandle& app, const Invoke&, const Args& args) -> Result {
      auto config = read_config(args);
      if (!config) return std::unexpected(config.error());
      auto created = app.create_window(std::move(*config));
      if (!created) return std::unexpected(created.error());
      return nullptr;
    });
    on("get_all_webviews", [](AppHandle& app, const Invoke&, const Args&) -> Result {
      Json out = Json::array();
      for (const auto& w : app.windows())
        out.push_back({{"label", w.label()}, {"windowLabel", w.label()}});
      return out;
    });
    // The view fills its window, so its origin is constant. The call still goes through targeted,
    // so a window that cannot be resolved gives an error and not zeros.
    targeted("webview_position", [](const Window&) -> Result { return Json{{"x", 0}, {"y", 0}}; });
    targeted("webview_size", [](const Window& w) -> Result {
      // The size is read from the view's widget, not from the window, so it is what layout last
      // gave the view.
      auto view = native::view_of(w);
      if (!view) return std::unexpected(view.error());
      return native::size_json(gtk_widget_get_width(GTK_WIDGET(*view)),
                               gtk_widget_get_height(GTK_WIDGET(*view)));
    });
    targeted("webview_close", [](const Window& w) -> Result { return w.close(), nullptr; });
    targeted("internal_toggle_devtools", [](const Window& w) -> Result {
      auto view = native::view_of(w);
      if (!view) return std::unexpected(view.error());
      // This test comes before the inspector is touched, so a page gets a clear error and not a
      // silent null when developer extras are off.
      if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(*view)))
        return std::unexpected(std::string("the developer tools are disabled in this build"));
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(*view);
      // The inspector has a web view of its own only while it is loaded, which serves here as the
      // test for open; no separate flag has to be kept in step.
      if (webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
      else
        webkit_web_inspector_show(inspector);
      return nullptr;
    });
  }

 private:
  // Registers a command that acts on one window. The target is resolved anew on each call, and fn
  // runs only when that succeeds. fn is captured by copy, because the handler is used after this
  // function has returned.
  void targeted(std::string command, std::function<Result(const Window&)> fn) {
    on(std::move(command), [fn](AppHandle& app, const Invoke& call, const Args& args) -> Result {
      auto window = target_window(app, call, args);
      if (!window) return std::unexpected(window.error());
      return fn(*window);
    });
  }
};

}  // namespace

std::unique_ptr<Component> webview() { return std::make_unique<WebviewComponent>(); }

}  // namespace framework::components
