/*
 * Accepts only windows labelled as meeting windows and posts their titlebar layout to the main
 * thread, passing no horizontal origin so that the buttons keep their x.
 */
#include "app/meeting_window.h"

#include "app/window_controls.h"
#include "framework/log.h"

namespace meeting_window {

void align_meeting_window_on_main(const framework::Window& window) {
  auto aligned =
      window_controls::align_window_controls(window, kMeetingTitlebarHeight, std::nullopt);
  if (!aligned)
    framework::log::logger("app_lib::meeting_window")
        ->warn("Could not align meeting window controls: {}", aligned.error());
}

std::expected<void, std::string> align_meeting_window_controls(const framework::Window& window) {
  if (!window.label().starts_with("meeting-"))
    return std::unexpected(std::string("Only meeting windows may align their controls"));
  // Success means only that the work was accepted. The lambda holds its own Window, so the
  // caller's reference may end first.
  if (!window.run_on_main_thread([window] { align_meeting_window_on_main(window); }))
    return std::unexpected(std::string("the event loop no longer accepts work"));
  return {};
}

}  // namespace meeting_window
