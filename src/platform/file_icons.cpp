#include "platform/file_icons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

namespace platform {

namespace {

// Owns one GObject reference.
template <class T>
struct GPtr {
  T* p = nullptr;
  GPtr() = default;
  explicit GPtr(T* ptr) : p(ptr) {}
  ~GPtr() {
    if (p) g_object_unref(p);
  }
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// The file's icon: an application's own for a .desktop file, else the content type's.
GIcon* icon_for(const std::string& path) {
  if (path.ends_with(".desktop")) {
    GPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(path.c_str()));
    if (info) {
      if (GIcon* icon = g_app_info_get_icon(G_APP_INFO(info.get())))
        return G_ICON(g_object_ref(icon));
    }
  }
  GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GPtr<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_ICON,
                                         G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
  if (!info) return nullptr;
  GIcon* icon = g_file_info_get_icon(info.get());
  return icon ? G_ICON(g_object_ref(icon)) : nullptr;
}

GdkPixbuf* load_scaled(GFile* file, int size) {
  GdkPixbuf* pixbuf = nullptr;
  if (gchar* local = g_file_get_path(file)) {
    pixbuf = gdk_pixbuf_new_from_file_at_scale(local, size, size, FALSE, nullptr);
    g_free(local);
  } else if (gchar* uri = g_file_get_uri(file)) {
    const char* prefix = "resource://";
    if (g_str_has_prefix(uri, prefix))
      pixbuf =
          gdk_pixbuf_new_from_resource_at_scale(uri + strlen(prefix), size, size, FALSE, nullptr);
    g_free(uri);
  }
  return pixbuf;
}

class GtkFileIconRenderer : public FileIconRenderer {
 public:
  std::optional<std::string> render_png(const std::string& path, std::uint32_t size) override {
    if (!g_utf8_validate(path.c_str(), static_cast<gssize>(path.size()), nullptr))
      return std::nullopt;
    if (!gtk_is_initialized()) return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GPtr<GIcon> icon(icon_for(path));
    if (!icon) return std::nullopt;
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(display);
    const int pixels = static_cast<int>(size);
    GPtr<GtkIconPaintable> paintable(gtk_icon_theme_lookup_by_gicon(
        theme, icon.get(), pixels, 1, GTK_TEXT_DIR_NONE, GtkIconLookupFlags(0)));
    if (!paintable) return std::nullopt;
    GPtr<GFile> file(gtk_icon_paintable_get_file(paintable.get()));
    if (!file) return std::nullopt;
    GPtr<GdkPixbuf> pixbuf(load_scaled(file.get(), pixels));
    if (!pixbuf) return std::nullopt;
    gchar* buffer = nullptr;
    gsize length = 0;
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &length, "png", nullptr, nullptr))
      return std::nullopt;
    std::string out(buffer, length);
    g_free(buffer);
    return out;
  }
};

}  // namespace

std::shared_ptr<FileIconRenderer> gtk_file_icon_renderer() {
  return std::make_shared<GtkFileIconRenderer>();
}

std::optional<std::string> RecordingIconRenderer::render_png(const std::string& path,
                                                             std::uint32_t size) {
  std::lock_guard lock(mutex_);
  calls_.push_back({path, size});
  return answer;
}

std::vector<RecordingIconRenderer::Call> RecordingIconRenderer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace platform
