// Lays out the titlebar of the main and meeting windows: the titlebar area gets a fixed
// height, the three buttons are centred in it and, when an origin is given, placed from it.
// The layout repeats after every update of the window until the window closes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_chrome.h"

namespace framework {
class Window;
}

namespace window_controls {

std::expected<void, std::string> align_window_controls(const framework::Window& window,
                                                       double titlebar_height,
                                                       std::optional<double> x_origin);

// "Missing close button", "Missing titlebar" or "Missing titlebar container".
std::expected<void, std::string> layout_window_controls(platform::ChromeWindow& window,
                                                        double titlebar_height,
                                                        std::optional<double> x_origin);

void register_titlebar_layout_observer(platform::ChromeWindow& window, double titlebar_height,
                                       std::optional<double> x_origin);

// The registry of installed observers, on the main thread.
bool is_native_layout_registered(const platform::ChromeWindow& window);
void register_native_layout_observers(platform::ChromeWindow& window,
                                      std::vector<platform::ObserverToken> tokens);
void unregister_native_layout_observers(std::uintptr_t window_identity);

}  // namespace window_controls
