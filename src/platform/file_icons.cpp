#include "platform/file_icons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

#include "util/gobject_ptr.h"
#include "util/user_file.h"

namespace platform {

namespace {

using util::adopt_gobject;
using util::GObjectPtr;

constexpr std::string_view kResource = "resource://";

struct GFreeText {
  void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreeText>;

std::optional<std::string> text_of(GIcon* icon) {
  GText text(g_icon_to_string(icon));
  if (!text) return std::nullopt;
  return std::string(text.get());
}

// A .desktop file's own icon, read from the entry itself: a FIFO or a huge file at the name is
// not an entry.
std::optional<std::string> desktop_entry_icon(const std::string& path) {
  auto entry =
      util::user_file::read_file(path, {.limit = kMaxDesktopEntryBytes, .follow_links = true});
  if (!entry) return std::nullopt;
  GKeyFile* raw = g_key_file_new();
  std::unique_ptr<GKeyFile, void (*)(GKeyFile*)> keys(raw, g_key_file_unref);
  if (!g_key_file_load_from_data(keys.get(), entry->data(), entry->size(), G_KEY_FILE_NONE,
                                 nullptr))
    return std::nullopt;
  auto info = adopt_gobject(g_desktop_app_info_new_from_keyfile(keys.get()));
  if (!info) return std::nullopt;
  GIcon* icon = g_app_info_get_icon(G_APP_INFO(info.get()));
  return icon ? text_of(icon) : std::nullopt;
}

// The image a GFile names: its local path, or its resource URI.
std::optional<std::string> image_of(GFile* file) {
  if (GText local{g_file_get_path(file)}) return std::string(local.get());
  GText uri(g_file_get_uri(file));
  if (uri && g_str_has_prefix(uri.get(), kResource.data())) return std::string(uri.get());
  return std::nullopt;
}

std::optional<std::string> read_image(const std::string& image) {
  if (image.starts_with(kResource)) {
    GBytes* raw = g_resources_lookup_data(image.c_str() + kResource.size(),
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!raw) return std::nullopt;
    std::unique_ptr<GBytes, void (*)(GBytes*)> bytes(raw, g_bytes_unref);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    if (size > kMaxImageBytes) return std::nullopt;
    return std::string(data, size);
  }
  auto bytes = util::user_file::read_file(image, {.limit = kMaxImageBytes, .follow_links = true});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

struct Sizing {
  int size = 0;
  bool refused = false;
};

// Runs before the loader allocates the image: a raster image too large to decode is stopped
// here (a size of 0 tells the module to allocate nothing and give up).
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* sizing = static_cast<Sizing*>(data);
  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
  const bool scalable = format && gdk_pixbuf_format_is_scalable(format);
  if (!scalable && (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide)) {
    sizing->refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  gdk_pixbuf_loader_set_size(loader, sizing->size, sizing->size);
}

// The image decoded at size x size, written out as PNG.
std::optional<std::string> png_at_size(const std::string& image, const std::string& bytes,
                                       int size) {
  // The name helps tell an SVG from other text; the bytes decide the rest.
  gboolean uncertain = FALSE;
  GText type(g_content_type_guess(image.c_str(), reinterpret_cast<const guchar*>(bytes.data()),
                                  bytes.size(), &uncertain));
  GText mime(type ? g_content_type_get_mime_type(type.get()) : nullptr);
  GdkPixbufLoader* raw = mime ? gdk_pixbuf_loader_new_with_mime_type(mime.get(), nullptr) : nullptr;
  if (!raw) raw = gdk_pixbuf_loader_new();
  auto loader = adopt_gobject(raw);
  Sizing sizing{size, false};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &sizing);
  const bool written = gdk_pixbuf_loader_write(
      loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  // Closed either way, so the loader lets go of its module's state.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!written || !closed || sizing.refused) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!pixbuf || gdk_pixbuf_get_width(pixbuf) != size || gdk_pixbuf_get_height(pixbuf) != size)
    return std::nullopt;
  gchar* buffer = nullptr;
  gsize length = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr))
    return std::nullopt;
  std::string out(buffer, length);
  g_free(buffer);
  return out;
}

class GtkFileIconRenderer : public FileIconRenderer {
 public:
  std::optional<std::string> icon_of(const std::string& path) override {
    if (!util::user_file::names_a_file(path)) return std::nullopt;
    if (path.ends_with(".desktop"))
      if (auto icon = desktop_entry_icon(path)) return icon;
    // GIO judges the content type from the metadata first: it reads only regular files.
    auto file = adopt_gobject(g_file_new_for_path(path.c_str()));
    auto info = adopt_gobject(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_ICON,
                                                G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
    if (!info) return std::nullopt;
    GIcon* icon = g_file_info_get_icon(info.get());
    return icon ? text_of(icon) : std::nullopt;
  }

  std::optional<std::string> locate(const std::string& text, std::uint32_t size) override {
    auto icon = adopt_gobject(g_icon_new_for_string(text.c_str(), nullptr));
    if (!icon) return std::nullopt;
    // A file icon names its image itself: no theme is asked (nor read).
    if (G_IS_FILE_ICON(icon.get())) return image_of(g_file_icon_get_file(G_FILE_ICON(icon.get())));
    if (!gtk_is_initialized()) return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(display);
    auto paintable = adopt_gobject(gtk_icon_theme_lookup_by_gicon(
        theme, icon.get(), static_cast<int>(size), 1, GTK_TEXT_DIR_NONE, GtkIconLookupFlags(0)));
    if (!paintable) return std::nullopt;
    auto file = adopt_gobject(gtk_icon_paintable_get_file(paintable.get()));
    if (!file) return std::nullopt;
    return image_of(file.get());
  }

  std::optional<std::string> draw(const std::string& image, std::uint32_t size) override {
    auto bytes = read_image(image);
    if (!bytes) return std::nullopt;
    return png_at_size(image, *bytes, static_cast<int>(size));
  }
};

}  // namespace

std::shared_ptr<FileIconRenderer> gtk_file_icon_renderer() {
  return std::make_shared<GtkFileIconRenderer>();
}

std::optional<std::string> RecordingIconRenderer::icon_of(const std::string& path) { return path; }

std::optional<std::string> RecordingIconRenderer::locate(const std::string& icon, std::uint32_t) {
  return icon;
}

std::optional<std::string> RecordingIconRenderer::draw(const std::string& image,
                                                       std::uint32_t size) {
  std::lock_guard lock(mutex_);
  calls_.push_back({image, size});
  return answer;
}

std::vector<RecordingIconRenderer::Call> RecordingIconRenderer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace platform
