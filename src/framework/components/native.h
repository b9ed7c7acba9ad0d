// Private to the window and web-view components: the GTK objects behind a framework window.
// Only .cpp files of this folder include it.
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

}  // namespace framework::components::native
