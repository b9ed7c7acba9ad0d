#include "platform/opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <filesystem>
#include <mutex>
#include "util/gobject_ptr.h"

namespace platform {

namespace {

// A URL has a scheme ("https:", "mailto:"); anything else is taken as a path.
bool looks_like_url(const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  gchar* scheme = g_uri_parse_scheme(target.c_str());
  bool url = scheme != nullptr;
  g_free(scheme);
  return url;
}

std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

std::string file_uri(const std::string& path) {
  auto file = util::adopt_gobject(g_file_new_for_path(path.c_str()));
  gchar* uri = g_file_get_uri(file.get());
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

std::expected<void, std::string> launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return std::unexpected(take_error(error, "no application can open this"));
  return {};
}

// org.freedesktop.FileManager1.ShowItems on the session bus: the file manager opens the
// folder with the item selected.
std::expected<void, std::string> show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(take_error(error, "no session bus"));
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return std::unexpected(take_error(error, "the file manager did not answer"));
  g_variant_unref(reply);
  return {};
}

class GioOpener : public Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override {
    if (looks_like_url(target)) return launch_default(target);
    if (!std::filesystem::path(target).is_absolute())
      return std::unexpected(std::string("not an absolute path or URL"));
    return launch_default(file_uri(target));
  }

  std::expected<void, std::string> open_path(const std::string& path) override {
    if (!std::filesystem::path(path).is_absolute())
      return std::unexpected(std::string("not an absolute path"));
    return launch_default(file_uri(path));
  }

  std::expected<void, std::string> reveal(const std::string& path) override {
    if (!std::filesystem::path(path).is_absolute())
      return std::unexpected(std::string("not an absolute path"));
    if (show_items(file_uri(path))) return {};
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return launch_default(file_uri(parent.empty() ? path : parent.string()));
  }

  std::expected<void, std::string> open_with(const std::string& path,
                                             const std::string& application) override {
    GDesktopAppInfo* info = g_desktop_app_info_new(application.c_str());
    if (!info) return std::unexpected("application not found: " + application);
    auto owned_info = util::adopt_gobject(info);
    auto file = util::adopt_gobject(g_file_new_for_path(path.c_str()));
    GList* files = g_list_append(nullptr, file.get());
    GError* error = nullptr;
    gboolean ok = g_app_info_launch(G_APP_INFO(info), files, nullptr, &error);
    g_list_free(files);
    if (!ok) return std::unexpected(take_error(error, "the application could not be started"));
    return {};
  }
};

std::mutex& opener_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Opener>& opener_slot() {
  static std::shared_ptr<Opener> slot;
  return slot;
}

}  // namespace

std::shared_ptr<Opener> gio_opener() { return std::make_shared<GioOpener>(); }

std::expected<void, std::string> RecordingOpener::open(const std::string& target) {
  calls.push_back({"open", target, ""});
  if (!fail_with.empty()) return std::unexpected(fail_with);
  return {};
}
std::expected<void, std::string> RecordingOpener::open_path(const std::string& path) {
  calls.push_back({"open_path", path, ""});
  if (!fail_with.empty()) return std::unexpected(fail_with);
  return {};
}
std::expected<void, std::string> RecordingOpener::reveal(const std::string& path) {
  calls.push_back({"reveal", path, ""});
  if (!fail_with.empty()) return std::unexpected(fail_with);
  return {};
}
std::expected<void, std::string> RecordingOpener::open_with(const std::string& path,
                                                            const std::string& application) {
  calls.push_back({"open_with", path, application});
  if (!fail_with.empty()) return std::unexpected(fail_with);
  return {};
}

std::shared_ptr<Opener> opener() {
  std::lock_guard lock(opener_mutex());
  if (!opener_slot()) opener_slot() = gio_opener();
  return opener_slot();
}

void set_opener(std::shared_ptr<Opener> replacement) {
  std::lock_guard lock(opener_mutex());
  opener_slot() = std::move(replacement);
}

}  // namespace platform
