// The window component: reading and changing windows, by label (the caller's own window when
// the call names none). Sizes and positions are in logical pixels; "scale_factor" converts.
// GTK 4 neither reports nor sets window positions, and tells nothing of the cursor outside
// its own windows: those commands answer that they are not supported.
#include "framework/components/command_table.h"
#include "framework/components/components.h"
#include "framework/components/native.h"

namespace framework::components {

namespace {

using Fn = std::function<Result(const Window&, const Args&)>;
// Commands that need the GtkWindow.
using NativeFn = std::function<Result(const Window&, GtkWindow*, const Args&)>;

// The argument is the start of a sentence, subject and verb, as in "window positions are";
// kNotSupported follows after one space and must read on from it.
Result not_supported(const char* what) {
  return std::unexpected(std::string(what) + " " + std::string(kNotSupported));
}

// Returns borrowed pointers in the order of the display's list, or none when there is no default
// display. Use them at once and don't store them: a monitor that is unplugged can be freed once
// the main loop runs again.
std::vector<GdkMonitor*> monitors() {
  std::vector<GdkMonitor*> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  GListModel* list = gdk_display_get_monitors(display);
  for (guint i = 0, n = g_list_model_get_n_items(list); i < n; ++i) {
    auto* m = GDK_MONITOR(g_list_model_get_item(list, i));
    out.push_back(m);
    // g_list_model_get_item hands over a reference, which would leak if it were not dropped here.
    g_object_unref(m);  // the display keeps its monitors
  }
  return out;
}

// Reads the optional "color" argument into GDK's channels of 0 to 1. A missing key gives opaque
// white, and three numbers give an opaque colour: [255, 0, 51] becomes 1, 0, 0.2 with alpha 1.
std::expected<GdkRGBA, std::string> read_color(const Args& args) {
  const Json* c = args.find("color");
  GdkRGBA rgba{1, 1, 1, 1};
  if (!c) return rgba;
  auto bad = args.error("color",
                        "expected [red, green, blue] or [red, green, blue, alpha], each 0 to 255");
  if (!c->is_array() || c->size() < 3 || c->size() > 4) return std::unexpected(bad);
  // The last entry is the alpha used when the array has only three numbers; the loop overwrites it
  // when there is a fourth.
  float parts[4] = {0, 0, 0, 255};
  for (std::size_t i = 0; i < c->size(); ++i) {
    const Json& part = (*c)[i];
    // The type test must come first, as get would throw on a string. It also refuses fractions
    // such as 127.5, which the conversion would cut to 127.
    if (!part.is_number_integer() || part.get<std::int64_t>() < 0 || part.get<std::int64_t>() > 255)
      return std::unexpected(bad);
    parts[i] = static_cast<float>(part.get<std::int64_t>());
  }
  return GdkRGBA{parts[0] / 255, parts[1] / 255, parts[2] / 255, parts[3] / 255};
}

class WindowComponent final : public TableComponent {
 public:
  // Each command is registered through the helper that supplies what its handler needs: on passes
  // the bare call, plain adds the target window, detail that window's WindowDetails and gtk its
  // GtkWindow. When one of these cannot be had, the call answers with that error and the handler
  // does not run.
  WindowComponent() : TableComponent("window") {
    on("get_all_windows", [](AppHandle& app, const Invoke&, const Args&) -> Result {
      Json labels = Json::array();
      for (const auto& w : app.windows()) labels.push_back(w.label());
      return labels;
    });

    // State the framework keeps for every backend.
    plain("is_visible", [](const Window& w, const Args&) -> Result { return w.is_visible(); });
    plain("is_fullscreen",
          [](const Window& w, const Args&) -> Result { return w.is_fullscreen(); });
    plain("is_minimized", [](const Window& w, const Args&) -> Result { return w.is_minimized(); });
    // The comma makes nullptr the value of the expression, so the page receives null once the
    // action has been called. The other actions here do the same.
    plain("show", [](const Window& w, const Args&) -> Result { return w.show(), nullptr; });
    plain("unminimize",
          [](const Window& w, const Args&) -> Result { return w.unminimize(), nullptr; });
    plain("set_focus",
          [](const Window& w, const Args&) -> Result { return w.set_focus(), nullptr; });
    plain("close", [](const Window& w, const Args&) -> Result { return w.close(), nullptr; });
    plain("destroy", [](const Window& w, const Args&) -> Result { return w.destroy(), nullptr; });

    // Not offered by GTK 4.
    for (const char* c : {"inner_position", "outer_position", "set_position"})
      plain(c, [](const Window&, const Args&) { return not_supported("window positions are"); });
    // The target window is still resolved first, so a call naming an unknown window fails with
    // that error and not with this one.
    plain("cursor_position",
          [](const Window&, const Args&) { return not_supported("the cursor position is"); });
    for (const char* c : {"activity_name", "scene_identifier"})
      plain(c,
            [](const Window&, const Args&) { return not_supported("activities and scenes are"); });
    // GTK 4 cannot keep a window above the others, so none is.
    plain("is_always_on_top", [](const Window&, const Args&) -> Result { return false; });
    // A constant answer, for which the backend is not asked.
    plain("is_minimizable", [](const Window&, const Args&) -> Result { return true; });

    // What the backend reports of the window (the headless one too).
    detail("scale_factor", [](const WindowDetails& d) -> Json { return d.scale_factor; });
    detail("inner_size",
           [](const WindowDetails& d) { return native::size_json(d.inner_width, d.inner_height); });
    detail("outer_size",
           [](const WindowDetails& d) { return native::size_json(d.outer_width, d.outer_height); });
    detail("is_maximized", [](const WindowDetails& d) -> Json { return d.maximized; });
    detail("is_focused", [](const WindowDetails& d) -> Json { return d.focused; });
    detail("is_decorated", [](const WindowDetails& d) -> Json { return d.decorated; });
    detail("is_resizable", [](const WindowDetails& d) -> Json { return d.resizable; });
    // Answers from resizable, the same condition internal_toggle_maximize tests on the GTK window
    // before it acts. Change the two together.
    detail("is_maximizable", [](const WindowDetails& d) -> Json { return d.resizable; });
    detail("is_closable", [](const WindowDetails& d) -> Json { return d.closable; });
    detail("is_enabled", [](const WindowDetails& d) -> Json { return d.enabled; });
    detail("title", [](const WindowDetails& d) -> Json { return d.title; });
    detail("theme",
           [](const WindowDetails& d) -> Json { return d.prefers_dark ? "dark" : "light"; });
    detail("current_monitor", [](const WindowDetails& d) { return d.monitor; });
    on("primary_monitor", [](AppHandle&, const Invoke&, const Args&) -> Result {
      auto all = monitors();  // GTK 4 names no primary monitor: the first stands for it
      // Without a monitor the answer is null. Json(nullptr) gives both branches of the conditional
      // one type.
      return all.empty() ? Json(nullptr) : native::monitor_json(all.front());
    });
    on("available_monitors", [](AppHandle&, const Invoke&, const Args&) -> Result {
      Json out = Json::array();
      for (auto* m : monitors()) out.push_back(native::monitor_json(m));
      return out;
    });
    on("monitor_from_point", [](AppHandle&, const Invoke&, const Args& args) -> Result {
      auto x = args.optional_number("x");
      // The reader treats the key as optional but this command needs it, so two failures are told
      // apart: x without a value carries the reader's own error, while an empty inner value means
      // that no number was given.
      if (!x || !*x)
        return std::unexpected(x ? args.error("x", "missing required key") : x.error());
      auto y = args.optional_number("y");
      if (!y || !*y)
        return std::unexpected(y ? args.error("y", "missing required key") : y.error());
      for (auto* m : monitors()) {
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        // The left and top edges belong to a monitor, the right and bottom ones don't, so a point
        // on a shared border matches one monitor only. With monitors 1920 wide at 0 and 1920, x =
        // 1920 fails the first test and matches the second. A point outside them all falls through
        // to null.
        if (**x >= g.x && **x < g.x + g.width && **y >= g.y && **y < g.y + g.height)
          return native::monitor_json(m);
      }
      return nullptr;
    });

    gtk("internal_toggle_maximize", [](const Window&, GtkWindow* g, const Args&) -> Result {
      // A window that cannot be resized is left as it is, and the call still answers null.
      if (gtk_window_get_resizable(g))
        gtk_window_is_maximized(g) ? gtk_window_unmaximize(g) : gtk_window_maximize(g);
      return nullptr;
    });
    gtk("set_title", [](const Window&, GtkWindow* g, const Args& args) -> Result {
      auto title = args.string("title");
      if (!title) return std::unexpected(title.error());
      gtk_window_set_title(g, title->c_str());
      return nullptr;
    });
    gtk("set_size", [](const Window&, GtkWindow* g, const Args& args) -> Result {
      int size[2];
      const char* keys[2] = {"width", "height"};
      // Both numbers are checked before the window is touched, so a bad height doesn't leave a new
      // width behind.
      for (int i = 0; i < 2; ++i) {
        auto v = args.optional_number(keys[i]);
        if (!v) return std::unexpected(v.error());
        // A missing key gives the same message as a number out of range. The upper limit also
        // keeps the value within int for the cast below, which drops fractions: 800.7 becomes 800.
        if (!*v || **v < 1 || **v > 100000)
          return std::unexpected(args.error(keys[i], "expected a number from 1 to 100000"));
        size[i] = static_cast<int>(**v);
      }
      gtk_window_set_default_size(g, size[0], size[1]);
      return nullptr;
    });
    gtk("set_background_color", [](const Window&, GtkWindow* g, const Args& args) -> Result {
      auto color = read_color(args);
      if (!color) return std::unexpected(color.error());
      // When the window has no web view there is nothing to colour, and the call still answers
      // null.
      if (auto* view = native::view_of(g)) webkit_web_view_set_background_color(view, &*color);
      return nullptr;
    });
    // The preferred theme is one setting for the whole application under GTK.
    gtk("set_theme", [](const Window&, GtkWindow*, const Args& args) -> Result {
      auto theme = args.optional_string("theme");
      if (!theme) return std::unexpected(theme.error());
      // The preference found at the first call, shared by all windows for the life of the process.
      // It has to be read before the first g_object_set below, or a null theme would restore a
      // value set by this command.
      static std::optional<gboolean> initial;
      GtkSettings* settings = gtk_settings_get_default();
      if (!initial) {
        // g_object_get writes a gboolean, which is an int, through this pointer; a C++ bool would
        // be too small for it.
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        initial = dark;
      }
      // No theme means going back to the start: if the setting was FALSE at first, "dark" makes it
      // TRUE and a later null makes it FALSE again. An unknown name returns before the setting is
      // changed.
      gboolean dark;
      if (!*theme)
        dark = *initial;
      else if (**theme == "dark")
        dark = TRUE;
      else if (**theme == "light")
        dark = FALSE;
      else
        return std::unexpected(args.error("theme", "expected \"light\", \"dark\" or null"));
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
      return nullptr;
    });
    gtk("start_dragging", [](const Window&, GtkWindow* g, const Args&) -> Result {
      GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(g));
      // A window has no surface until it is realized, and only a toplevel surface can be moved by
      // the user.
      if (!surface || !GDK_IS_TOPLEVEL(surface))
        return std::unexpected(std::string("the window is not shown"));
      GdkSeat* seat = gdk_display_get_default_seat(gdk_surface_get_display(surface));
      // A display can lack a seat, and a seat can lack a pointer, as on a touch-only device; both
      // cases end in the error below.
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return std::unexpected(std::string("no pointer to drag with"));
      double x = 0, y = 0;
      // The position is relative to the surface, which is the form gdk_toplevel_begin_move expects
      // for the point where the drag starts.
      gdk_surface_get_device_position(surface, pointer, &x, &y, nullptr);
      // This only starts the move; the windowing system carries it on, so the answer goes out
      // before the drag ends. The call brings no input event whose time could be passed, hence
      // GDK_CURRENT_TIME.
      gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), pointer, GDK_BUTTON_PRIMARY, x, y,
                              GDK_CURRENT_TIME);
      return nullptr;
    });
  }

 private:
  // The base of the window commands: detail and gtk register through it too, so the rule for
  // choosing the target lives in this one place.
  void plain(std::string command, Fn fn) {
    on(std::move(command), [fn](AppHandle& app, const Invoke& call, const Args& args) -> Result {
      auto window = target_window(app, call, args);
      if (!window) return std::unexpected(window.error());
      return fn(*window, args);
    });
  }
  // Fetches the details anew on each call, so an answer is never older than its request. fn
  // returns plain Json and so has no way to report an error; a getter that can fail belongs in
  // plain or gtk.
  void detail(std::string command, std::function<Json(const WindowDetails&)> fn) {
    plain(std::move(command), [fn](const Window& window, const Args&) -> Result {
      auto details = window.details();
      if (!details) return std::unexpected(details.error());
      return fn(*details);
    });
  }
  // Looks up the GtkWindow on each call and passes it on for that call only; handlers can use it
  // without a null test, because a failed lookup has already returned its error.
  void gtk(std::string command, NativeFn fn) {
    plain(std::move(command), [fn](const Window& window, const Args& args) -> Result {
      auto native = native::window_of(window);
      if (!native) return std::unexpected(native.error());
      return fn(window, *native, args);
    });
  }
};

}  // namespace

std::unique_ptr<Component> window() { return std::make_unique<WindowComponent>(); }

}  // namespace framework::components
