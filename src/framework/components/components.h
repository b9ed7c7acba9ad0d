// The components the framework offers pages ("plugin:<name>|<command>"). Every application
// gets the event component from the builder; the others are the application's choice.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "framework/framework.h"

namespace platform {
class Opener;
}

namespace framework::components {

class DialogBackend;

// Events from pages: emit to every window or to one label; listen/unlisten are acknowledged.
std::unique_ptr<Component> event();
// The application itself: name, version, identifier and the framework's version.
std::unique_ptr<Component> app();
// Handles the framework holds for a page (loaded stores); "close" releases one.
std::unique_ptr<Component> resources();
// Well-known directories and path strings.
std::unique_ptr<Component> path();
// State of windows, by label (the calling window when no label is given).
std::unique_ptr<Component> window();
// Web views, and opening a new window with its web view.
std::unique_ptr<Component> webview();
// File dialogs; null: the GTK file chooser. Also replaces the page's alert and confirm.
std::unique_ptr<Component> dialog(std::shared_ptr<DialogBackend> backend = nullptr);
// Opening links with the system's handlers (null: platform::opener()), and the scoped
// "execute" form; its page script hands "_blank" links to "open".
std::unique_ptr<Component> shell(std::shared_ptr<platform::Opener> opener = nullptr);
// JSON key-value stores under the application's data directory.
std::unique_ptr<Component> store();
// Logging: adds "<product name>.log" in the application's log directory to the log outputs.
std::expected<std::unique_ptr<Component>, std::string> log(const AppHandle& app);
// A component every command of which is refused with "<key> <reason>", the reason by default
// "is not supported on this platform".
std::unique_ptr<Component> unsupported(std::string name, std::string reason = {});
// The self-update component's stand-in for builds whose brand disables updates.
std::unique_ptr<Component> updater_disabled();
// The core components, in order: app, resources, path, window, webview, and the unsupported
// menu, tray and image components.
std::vector<std::unique_ptr<Component>> builtin();

// The framework's own version, as the app component reports it.
inline constexpr const char* kFrameworkVersion = "1.0.0";

}  // namespace framework::components
