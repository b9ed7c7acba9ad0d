/*
 * Sizes a window's titlebar views, centres its buttons and keeps that layout in place as the
 * window changes. align_window_controls is the entry: it installs an update observer once per
 * window and then lays the window out directly. The observer runs the same layout again after each
 * update, and a second observer removes both when the window is about to close. Their tokens sit
 * in a thread-local registry keyed by window identity, so installing, querying and removing must
 * happen on one thread.
 */
#include "app/window_controls.h"

#include <algorithm>
#include <unordered_map>

#include "framework/framework.h"
#include "framework/log.h"

namespace window_controls {

namespace {

auto logger() { return framework::log::logger("app_lib::window_controls::native_layout"); }

// Keeps a raw window pointer for removing the tokens later, so the entry must be gone before the
// window is destroyed.
struct Registration {
  platform::ChromeWindow* window;
  std::vector<platform::ObserverToken> tokens;
};

// Touched on the main thread only.
thread_local std::unordered_map<std::uintptr_t, Registration> NATIVE_LAYOUT_OBSERVERS;

void remove_tokens(const Registration& r) {
  for (auto token : r.tokens) r.window->remove_observer(token);
}

// Writes only real changes: the layout runs after every update, and a frame already in place
// should not cause more work.
void set_if_differs(platform::ChromeView& view, const platform::Rect& target) {
  if (view.frame() != target) view.set_frame(target);
}

}  // namespace

std::expected<void, std::string> layout_window_controls(platform::ChromeWindow& window, double h,
                                                        std::optional<double> x_origin) {
  using platform::WindowButton;
  // In fullscreen nothing is touched and the call succeeds, so the observer logs no warning.
  if (window.is_fullscreen()) return {};
  platform::ChromeView* close = window.standard_button(WindowButton::Close);
  if (!close) return std::unexpected(std::string("Missing close button"));
  platform::ChromeView* titlebar = close->superview();
  if (!titlebar) return std::unexpected(std::string("Missing titlebar"));
  platform::ChromeView* container = titlebar->superview();
  if (!container) return std::unexpected(std::string("Missing titlebar container"));

  platform::Rect c = container->frame();
  // The container goes to the top edge, with y counted from the bottom: a window 800 high and h =
  // 48 give y = 752. The titlebar then fills it from y = 0.
  set_if_differs(*container, platform::Rect{c.x, window.frame().height - h, c.width, h});
  platform::Rect t = titlebar->frame();
  set_if_differs(*titlebar, platform::Rect{t.x, 0, t.width, h});

  platform::ChromeView* mini = window.standard_button(WindowButton::Miniaturize);
  // Measured before the loop moves a button, so it is the current distance between the first two;
  // 20 stands in when there is no miniaturize button.
  double spacing = mini ? mini->frame().x - close->frame().x : 20.0;
  const WindowButton order[] = {WindowButton::Close, WindowButton::Miniaturize, WindowButton::Zoom};
  for (int index = 0; index < 3; ++index) {
    platform::ChromeView* button = window.standard_button(order[index]);
    if (!button) continue;
    platform::Rect f = button->frame();
    // With h = 48 and a button 14 high, y is 17; a button taller than h stays at 0 instead of
    // going negative.
    double y = std::max((h - f.height) * 0.5, 0.0);
    // An origin of 18 and a spacing of 20 give 18, 38 and 58. The index counts missing buttons
    // too, so the others keep their places.
    double x = x_origin ? *x_origin + index * spacing : f.x;
    if (f.x != x || f.y != y) button->set_frame_origin(x, y);
  }
  return {};
}

bool is_native_layout_registered(const platform::ChromeWindow& window) {
  return NATIVE_LAYOUT_OBSERVERS.count(window.identity()) > 0;
}

void register_native_layout_observers(platform::ChromeWindow& window,
                                      std::vector<platform::ObserverToken> tokens) {
  auto it = NATIVE_LAYOUT_OBSERVERS.find(window.identity());
  if (it != NATIVE_LAYOUT_OBSERVERS.end()) {
    // The old observers go first; otherwise their tokens would be lost and they would keep running
    // beside the new ones.
    remove_tokens(it->second);
    NATIVE_LAYOUT_OBSERVERS.erase(it);
  }
  NATIVE_LAYOUT_OBSERVERS.emplace(window.identity(), Registration{&window, std::move(tokens)});
}

void unregister_native_layout_observers(std::uintptr_t identity) {
  auto it = NATIVE_LAYOUT_OBSERVERS.find(identity);
  if (it == NATIVE_LAYOUT_OBSERVERS.end()) return;
  // The entry leaves the registry before its tokens are removed, so a nested call for the same
  // window finds nothing and returns.
  Registration r = std::move(it->second);
  NATIVE_LAYOUT_OBSERVERS.erase(it);
  remove_tokens(r);
}

void register_titlebar_layout_observer(platform::ChromeWindow& window, double h,
                                       std::optional<double> x_origin) {
  // The first registration stands: its observer keeps the h and x_origin it captured, whatever
  // later calls pass.
  if (is_native_layout_registered(window)) return;
  auto update = window.observe_update([h, x_origin](platform::ChromeWindow& updated) {
    auto laid_out = layout_window_controls(updated, h, x_origin);
    if (!laid_out)
      logger()->warn("Could not align window controls after layout: {}", laid_out.error());
  });
  std::uintptr_t identity = window.identity();
  auto will_close =
      window.observe_will_close([identity] { unregister_native_layout_observers(identity); });
  register_native_layout_observers(window, {update, will_close});
  logger()->info("Registered native titlebar layout observer");
}

std::expected<void, std::string> align_window_controls(const framework::Window& window, double h,
                                                       std::optional<double> x_origin) {
  auto chrome = platform::chrome_for(window.native_window());
  if (!chrome) return std::unexpected(chrome.error());
  // Observers are installed before the first layout, so if that fails, a later update tries again.
  register_titlebar_layout_observer(**chrome, h, x_origin);
  return layout_window_controls(**chrome, h, x_origin);
}

}  // namespace window_controls
