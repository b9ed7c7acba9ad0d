#include "framework/components/native.h"

namespace framework::components::native {

std::expected<GtkWindow*, std::string> window_of(const Window& window) {
  auto* native = static_cast<GtkWindow*>(window.native_window());
  if (!native) return std::unexpected("window `" + window.label() + "` has no native window");
  return native;
}

namespace {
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

}  // namespace framework::components::native
