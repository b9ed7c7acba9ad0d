// Meeting windows ("meeting-<id>") ask for their own titlebar layout.
#pragma once

#include <expected>
#include <string>

#include "framework/framework.h"

namespace meeting_window {

inline constexpr double kMeetingTitlebarHeight = 48.0;

// The command `align_meeting_window_controls`: refuses windows that are not meeting windows,
// then lays the window out on the main thread; a layout failure is only logged.
std::expected<void, std::string> align_meeting_window_controls(const framework::Window& window);

void align_meeting_window_on_main(const framework::Window& window);

}  // namespace meeting_window
