/*
 * Finds the GTK window and web view behind a framework window, and describes monitors as JSON. The
 * lookup goes from the framework window to its GtkWindow and then down the widget tree, and each
 * failing step returns an error naming the window's label.
 */
#include "framework/components/native.h"

namespace framework::components::native {

std::expected<GtkWindow*, std::string> window_of(const Window& window) {
  auto* native = static_cast<GtkWindow*>(window.native_window());
  if (!native) return std::unexpected("window `" + window.label() + "` has no native window");
  return native;
}

namespace {
// Depth first, and the first match wins. A widget is tested before its children, so the search
// does not descend into a web view; a window without a child arrives as null and gives null.
WebKitWebView* find_view(GtkWidget* widget) {
  if (!widget) return nullptr;
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c))
    if (auto* view = find_view(c)) return view;
  return nullptr;
}
}  // namespace

WebKitWebView* view_of(GtkWindow* window) { return find_view(gtk_window_get_child(window)); }

std::expected<WebKitWebView*, std::string> view_of(const Window& window) {
  auto native = window_of(window);
  if (!native) return std::unexpected(native.error());
  auto* view = view_of(*native);
  if (!view) return std::unexpected("window `" + window.label() + "` has no web view");
  return view;
}

Json size_json(int width, int height) { return {{"width", width}, {"height", height}}; }

Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle g;
  // Geometry is in application pixels, not device pixels: a 3840x2160 monitor at scale 2 reports
  // 1920x1080.
  gdk_monitor_get_geometry(monitor, &g);
  const char* name = gdk_monitor_get_connector(monitor);
  if (!name) name = gdk_monitor_get_model(monitor);
  return {{"name", name ? Json(name) : Json(nullptr)},
          {"position", {{"x", g.x}, {"y", g.y}}},
          {"size", size_json(g.width, g.height)},
          {"scaleFactor", gdk_monitor_get_scale_factor(monitor)}};
}

}  // namespace framework::components::native
