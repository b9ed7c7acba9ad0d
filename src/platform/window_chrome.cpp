#include "platform/window_chrome.h"

#include <gtk/gtk.h>

#include <cmath>
#include <mutex>

namespace platform {

// ---- recording stand-in ---------------------------------------------------------------------

RecordingChromeWindow::RecordingChromeWindow() {
  container = std::make_unique<View>(Rect{0, 872, 1440, 28}, nullptr);
  titlebar = std::make_unique<View>(Rect{0, 0, 1440, 28}, container.get());
  const double xs[] = {7, 27, 47};
  for (int i = 0; i < 3; ++i)
    buttons[static_cast<WindowButton>(i)] =
        std::make_unique<View>(Rect{xs[i], 6, 14, 16}, titlebar.get());
}

ChromeView* RecordingChromeWindow::standard_button(WindowButton button) const {
  auto it = buttons.find(button);
  return it == buttons.end() ? nullptr : it->second.get();
}
ObserverToken RecordingChromeWindow::observe_update(std::function<void(ChromeWindow&)> block) {
  update_observers[next_token] = std::move(block);
  return next_token++;
}
ObserverToken RecordingChromeWindow::observe_will_close(std::function<void()> block) {
  close_observers[next_token] = std::move(block);
  return next_token++;
}
void RecordingChromeWindow::remove_observer(ObserverToken token) {
  update_observers.erase(token);
  close_observers.erase(token);
}
void RecordingChromeWindow::post_update() {
  auto copy = update_observers;
  for (auto& [t, block] : copy) block(*this);
}
void RecordingChromeWindow::post_will_close() {
  auto copy = close_observers;
  for (auto& [t, block] : copy) block();
}

// ---- GTK: our own header bar with three buttons at the computed frames ----------------------

// A fixed layout that takes no pointer input itself: what lies under it (the page) gets the
// clicks between and around its children.
struct TevaroPassThroughFixed {
  GtkFixed parent;
};
struct TevaroPassThroughFixedClass {
  GtkFixedClass parent_class;
};
G_DEFINE_TYPE(TevaroPassThroughFixed, tevaro_pass_through_fixed, GTK_TYPE_FIXED)

static void tevaro_pass_through_fixed_class_init(TevaroPassThroughFixedClass* klass) {
  GTK_WIDGET_CLASS(klass)->contains = [](GtkWidget*, double, double) -> gboolean { return FALSE; };
}
static void tevaro_pass_through_fixed_init(TevaroPassThroughFixed* self) {
  gtk_widget_set_overflow(GTK_WIDGET(self), GTK_OVERFLOW_VISIBLE);
}

// A window control's glyph (close, minimise, maximise) in the button's text colour, drawn from
// solid rectangles on whole pixels. The theme's symbolic icons cost a cold start more
// than 100 ms under software GL (an icon theme and its SVGs loaded, a recolouring shader
// compiled), all before the page's first load; solid rectangles need only the shader that the
// window's first frame compiles anyway.
struct TevaroControlGlyph {
  GtkWidget parent;
  int kind;  // 0 close, 1 minimise, 2 maximise
};
struct TevaroControlGlyphClass {
  GtkWidgetClass parent_class;
};
G_DEFINE_TYPE(TevaroControlGlyph, tevaro_control_glyph, GTK_TYPE_WIDGET)

static constexpr int kGlyphSize = 16;  // the size the theme's icons take in a button
static constexpr int kGlyphBox = 8;    // what the glyphs below fill, centred in it

static void control_glyph_snapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
  GdkRGBA color;
#if GTK_CHECK_VERSION(4, 10, 0)
  gtk_widget_get_color(widget, &color);
#else
  gtk_style_context_get_color(gtk_widget_get_style_context(widget), &color);
#endif
  // Centred in whatever size the button gave, in whole pixels.
  const float x0 = std::floor((gtk_widget_get_width(widget) - kGlyphBox) / 2.0f);
  const float y0 = std::floor((gtk_widget_get_height(widget) - kGlyphBox) / 2.0f);
  auto fill = [&](float x, float y, float w, float h) {
    graphene_rect_t r = GRAPHENE_RECT_INIT(x0 + x, y0 + y, w, h);
    gtk_snapshot_append_color(snapshot, &color, &r);
  };
  switch (reinterpret_cast<TevaroControlGlyph*>(widget)->kind) {
    case 0: {
      // An 8 x 8 cross, strokes two pixels wide, a row at a time; the halves mirror each
      // other, so the strokes meet in the middle two rows. A scaled window scales it whole.
      for (int row = 0; row < 8; ++row) {
        const int d = row < 4 ? row : 7 - row;  // distance from the nearer edge
        if (d >= 2) {
          fill(d, row, 8 - 2 * d, 1);
        } else {
          fill(d, row, 2, 1);
          fill(6 - d, row, 2, 1);
        }
      }
      break;
    }
    case 1:
      fill(0, 6, 8, 2);
      break;
    default:
      fill(0, 0, 8, 2);
      fill(0, 7, 8, 1);
      fill(0, 2, 1, 5);
      fill(7, 2, 1, 5);
  }
}

static void tevaro_control_glyph_class_init(TevaroControlGlyphClass* klass) {
  auto* widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->measure = [](GtkWidget*, GtkOrientation, int, int* minimum, int* natural,
                             int* minimum_baseline, int* natural_baseline) {
    *minimum = *natural = kGlyphSize;
    *minimum_baseline = *natural_baseline = -1;
  };
  widget_class->snapshot = control_glyph_snapshot;
}
static void tevaro_control_glyph_init(TevaroControlGlyph*) {}

namespace {

GtkWidget* control_glyph_new(int kind) {
  auto* glyph =
      static_cast<TevaroControlGlyph*>(g_object_new(tevaro_control_glyph_get_type(), nullptr));
  glyph->kind = kind;
  return GTK_WIDGET(glyph);
}

GtkWidget* pass_through_fixed_new() {
  return GTK_WIDGET(g_object_new(tevaro_pass_through_fixed_get_type(), nullptr));
}

// The window controls are flat: the theme's size and text colour with glyphs of their own,
// without its button background, border and shadow (which cost the renderer for buttons that
// lie over the page anyway); a light tint shows where the pointer is.
void install_control_css() {
  static GtkCssProvider* css = [] {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        provider,
        "button.window-control { background: none; border-color: transparent; box-shadow: none;"
        " text-shadow: none; -gtk-icon-shadow: none; }\n"
        "button.window-control:hover { background: alpha(currentColor, 0.12); }\n"
        "button.window-control:active { background: alpha(currentColor, 0.24); }",
        -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                               GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return provider;
  }();
  (void)css;
}

class GtkChrome;

class GtkView : public ChromeView {
 public:
  GtkView(GtkWidget* widget, GtkView* parent, Rect frame)
      : widget_(widget), parent_(parent), frame_(frame) {
    apply();
  }
  Rect frame() const override { return frame_; }
  void set_frame(const Rect& f) override {
    frame_ = f;
    apply();
  }
  void set_frame_origin(double x, double y) override {
    frame_.x = x;
    frame_.y = y;
    apply();
  }
  ChromeView* superview() const override { return parent_; }

 private:
  void apply() {
    gtk_widget_set_size_request(widget_, static_cast<int>(frame_.width),
                                static_cast<int>(frame_.height));
    if (parent_ && GTK_IS_FIXED(parent_->widget_))
      gtk_fixed_move(GTK_FIXED(parent_->widget_), widget_, frame_.x, frame_.y);
  }
  GtkWidget* widget_;
  GtkView* parent_;
  Rect frame_;
};

class GtkChrome : public ChromeWindow {
 public:
  explicit GtkChrome(GtkWindow* window) : window_(window) {
    int w = 0, h = 0;
    gtk_window_get_default_size(window_, &w, &h);
    install_control_css();
    GtkWidget* container = pass_through_fixed_new();
    GtkWidget* titlebar = pass_through_fixed_new();
    gtk_fixed_put(GTK_FIXED(container), titlebar, 0, 0);
    // An overlay title bar lies over the top of the page; otherwise it is the window's own.
    GtkWidget* content = gtk_window_get_child(window_);
    if (content && GTK_IS_OVERLAY(content)) {
      gtk_widget_set_halign(container, GTK_ALIGN_START);
      gtk_widget_set_valign(container, GTK_ALIGN_START);
      gtk_overlay_add_overlay(GTK_OVERLAY(content), container);
    } else {
      gtk_window_set_titlebar(window_, container);
    }
    container_ =
        std::make_unique<GtkView>(container, nullptr, Rect{0, double(h - 28), double(w), 28});
    titlebar_ = std::make_unique<GtkView>(titlebar, container_.get(), Rect{0, 0, double(w), 28});
    for (int i = 0; i < 3; ++i) {
      // Sized and padded as the theme's icon buttons are.
      GtkWidget* button = gtk_button_new();
      gtk_widget_add_css_class(button, "image-button");
      gtk_button_set_child(GTK_BUTTON(button), control_glyph_new(i));
      gtk_widget_add_css_class(button, "circular");
      gtk_widget_add_css_class(button, "window-control");
      gtk_fixed_put(GTK_FIXED(titlebar), button, 0, 0);
      g_object_set_data(G_OBJECT(button), "chrome-index", GINT_TO_POINTER(i));
      g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer data) {
                         auto* win = static_cast<GtkWindow*>(data);
                         switch (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "chrome-index"))) {
                           case 0:
                             gtk_window_close(win);
                             break;
                           case 1:
                             gtk_window_minimize(win);
                             break;
                           default:
                             gtk_window_is_maximized(win) ? gtk_window_unmaximize(win)
                                                          : gtk_window_maximize(win);
                         }
                       }),
                       window_);
      // Frames from the size GTK will draw the button at (attached, so themed), 6 apart as
      // the standard buttons are; the layout takes its spacing from the first two.
      int width = 0, height = 0;
      gtk_widget_measure(button, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &width, nullptr, nullptr);
      gtk_widget_measure(button, GTK_ORIENTATION_VERTICAL, width, nullptr, &height, nullptr,
                         nullptr);
      buttons_[i] = std::make_unique<GtkView>(
          button, titlebar_.get(), Rect{7.0 + (width + 6.0) * i, 6, double(width), double(height)});
    }
    auto on_update =
        +[](GObject*, GParamSpec*, gpointer data) { static_cast<GtkChrome*>(data)->post_update(); };
    for (const char* signal : {"notify::default-width", "notify::default-height",
                               "notify::fullscreened", "notify::maximized", "notify::is-active"})
      g_signal_connect(window_, signal, G_CALLBACK(on_update), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       static_cast<GtkChrome*>(data)->post_will_close();
                     }),
                     this);
  }

  std::uintptr_t identity() const override { return reinterpret_cast<std::uintptr_t>(window_); }
  bool is_fullscreen() const override { return gtk_window_is_fullscreen(window_); }
  Rect frame() const override {
    int w = 0, h = 0;
    gtk_window_get_default_size(window_, &w, &h);
    return Rect{0, 0, double(w), double(h)};
  }
  ChromeView* standard_button(WindowButton button) const override {
    return buttons_[static_cast<int>(button)].get();
  }
  ObserverToken observe_update(std::function<void(ChromeWindow&)> block) override {
    update_[next_] = std::move(block);
    return next_++;
  }
  ObserverToken observe_will_close(std::function<void()> block) override {
    close_[next_] = std::move(block);
    return next_++;
  }
  void remove_observer(ObserverToken token) override {
    update_.erase(token);
    close_.erase(token);
  }

 private:
  void post_update() {
    auto copy = update_;
    for (auto& [t, block] : copy) block(*this);
  }
  void post_will_close() {
    auto copy = close_;
    for (auto& [t, block] : copy) block();
  }
  GtkWindow* window_;
  std::unique_ptr<GtkView> container_, titlebar_;
  std::unique_ptr<GtkView> buttons_[3];
  std::map<ObserverToken, std::function<void(ChromeWindow&)>> update_;
  std::map<ObserverToken, std::function<void()>> close_;
  ObserverToken next_ = 1;
};

std::mutex provider_mutex;
ChromeProvider& provider() {
  static ChromeProvider p;
  return p;
}

std::expected<std::shared_ptr<ChromeWindow>, std::string> gtk_chrome_for(NativeWindow window) {
  auto* native = static_cast<GtkWindow*>(window);
  if (!native)
    return std::unexpected(std::string("the window has no native window on this thread"));
  // One chrome per window, owned by the window itself.
  auto* existing = static_cast<std::shared_ptr<ChromeWindow>*>(
      g_object_get_data(G_OBJECT(native), "tevaro-chrome"));
  if (existing) return *existing;
  auto* holder = new std::shared_ptr<ChromeWindow>(std::make_shared<GtkChrome>(native));
  g_object_set_data_full(G_OBJECT(native), "tevaro-chrome", holder,
                         [](gpointer p) { delete static_cast<std::shared_ptr<ChromeWindow>*>(p); });
  return *holder;
}

}  // namespace

std::expected<std::shared_ptr<ChromeWindow>, std::string> chrome_for(NativeWindow window) {
  ChromeProvider p;
  {
    std::lock_guard lock(provider_mutex);
    p = provider();
  }
  return p ? p(window) : gtk_chrome_for(window);
}

void set_chrome_provider(ChromeProvider p) {
  std::lock_guard lock(provider_mutex);
  provider() = std::move(p);
}

}  // namespace platform
