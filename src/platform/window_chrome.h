// The titlebar of a window as a tree of framed views: a container, the titlebar view inside
// it and the three standard buttons inside that. Frames are in the superview's coordinates.
// Under GTK the shell draws its own header-bar buttons at these frames; tests use the
// recording stand-in.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

enum class WindowButton { Close = 0, Miniaturize = 1, Zoom = 2 };

class ChromeView {
 public:
  virtual ~ChromeView() = default;
  virtual Rect frame() const = 0;
  virtual void set_frame(const Rect& frame) = 0;
  virtual void set_frame_origin(double x, double y) = 0;
  virtual ChromeView* superview() const = 0;
};

using ObserverToken = std::uint64_t;

class ChromeWindow {
 public:
  virtual ~ChromeWindow() = default;
  // Stable while the window lives; the registry's key.
  virtual std::uintptr_t identity() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual Rect frame() const = 0;
  virtual ChromeView* standard_button(WindowButton button) const = 0;
  // Called after each update of the window, on the main thread.
  virtual ObserverToken observe_update(std::function<void(ChromeWindow&)> block) = 0;
  // Called once when the window is about to close.
  virtual ObserverToken observe_will_close(std::function<void()> block) = 0;
  virtual void remove_observer(ObserverToken token) = 0;
};

// A toolkit window (GtkWindow*), as the window's owner hands it out; null where there is none.
using NativeWindow = void*;

// The chrome of a native window (main thread only).
std::expected<std::shared_ptr<ChromeWindow>, std::string> chrome_for(NativeWindow window);

// Tests install a provider that returns stand-ins; null restores the GTK provider.
using ChromeProvider =
    std::function<std::expected<std::shared_ptr<ChromeWindow>, std::string>(NativeWindow)>;
void set_chrome_provider(ChromeProvider provider);

// An in-memory titlebar that records what was changed.
class RecordingChromeWindow : public ChromeWindow {
 public:
  class View : public ChromeView {
   public:
    View(Rect f, View* parent) : frame_(f), parent_(parent) {}
    Rect frame() const override { return frame_; }
    void set_frame(const Rect& f) override {
      frame_ = f;
      ++set_calls;
    }
    void set_frame_origin(double x, double y) override {
      frame_.x = x;
      frame_.y = y;
      ++set_calls;
    }
    ChromeView* superview() const override { return parent_; }
    Rect frame_;
    View* parent_;
    int set_calls = 0;
  };

  RecordingChromeWindow();
  std::uintptr_t identity() const override { return reinterpret_cast<std::uintptr_t>(this); }
  bool is_fullscreen() const override { return fullscreen; }
  Rect frame() const override { return window_frame; }
  ChromeView* standard_button(WindowButton button) const override;
  ObserverToken observe_update(std::function<void(ChromeWindow&)> block) override;
  ObserverToken observe_will_close(std::function<void()> block) override;
  void remove_observer(ObserverToken token) override;

  // Test controls.
  void post_update();
  void post_will_close();
  std::size_t observer_count() const { return update_observers.size() + close_observers.size(); }

  bool fullscreen = false;
  Rect window_frame{0, 0, 1440, 900};
  std::unique_ptr<View> container, titlebar;
  std::map<WindowButton, std::unique_ptr<View>> buttons;
  std::map<ObserverToken, std::function<void(ChromeWindow&)>> update_observers;
  std::map<ObserverToken, std::function<void()>> close_observers;
  ObserverToken next_token = 1;
};

}  // namespace platform
