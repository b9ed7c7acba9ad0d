// Private to the GTK side of the framework (window and web-view components, the GTK backend):
// the GTK objects behind a framework window. Only .cpp files of the framework include it.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <expected>
#include <string>

#include "framework/framework.h"

namespace framework::components::native {

// The GtkWindow of a window (main thread), or the error that it has none (headless).
std::expected<GtkWindow*, std::string> window_of(const Window& window);
// The web view inside a GtkWindow.
WebKitWebView* view_of(GtkWindow* window);
std::expected<WebKitWebView*, std::string> view_of(const Window& window);
Json size_json(int width, int height);
// {name, position, size, scaleFactor} of a monitor; null for none.
Json monitor_json(GdkMonitor* monitor);

}  // namespace framework::components::native
