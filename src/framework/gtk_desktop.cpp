/*
 * Gives a GTK application its identity on the desktop and works out whether its colour scheme is
 * dark. The icon step needs an open display, since the extra folders are added to that display's
 * icon theme; without one they are skipped. The dark test is a pure function of three inputs,
 * which prefers_dark gathers from the running process.
 */
#include "framework/gtk_desktop.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <system_error>

namespace framework::gtk_desktop {

namespace fs = std::filesystem;

void set_program_name(const std::string& application_id) {
  g_set_prgname(application_id.c_str());
}

namespace {

// Where the icon lies when the shell runs from its build tree (<build>/icons) or from an
// install tree (<prefix>/lib/tevaro/versions/<version>/tevaro: <prefix>/share/icons), which
// the icon theme only searches when the prefix is one of the XDG data folders.
void add_icon_folders() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return;
  const fs::path dir = exe.parent_path();
  // Four steps up: /opt/x/lib/tevaro/versions/1.2 passes versions, tevaro and lib to reach /opt/x.
  const fs::path prefix = dir.parent_path().parent_path().parent_path().parent_path();
  GtkIconTheme* theme = gtk_icon_theme_get_for_display(display);
  for (const fs::path& folder : {dir / "icons", prefix / "share" / "icons"}) {
    if (fs::is_directory(folder / "hicolor", ec))
      gtk_icon_theme_add_search_path(theme, folder.c_str());
  }
}

}  // namespace

void set_default_window_icon(const std::string& application_id) {
  add_icon_folders();
  gtk_window_set_default_icon_name(application_id.c_str());
}

void add_quit_action(GtkApplication* app, std::function<void()> quit) {
  GSimpleAction* action = g_simple_action_new("quit", nullptr);
  // The signal outlasts this call, so `quit` moves to the heap and the closure's destroy notifier
  // deletes it.
  g_signal_connect_data(
      action, "activate",
      G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
      }),
      new std::function<void()>(std::move(quit)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  // The action map holds its own reference; this drops ours.
  g_object_unref(action);
  const char* accels[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(app, "app.quit", accels);
}

bool theme_is_dark(bool prefer_dark_setting, std::string_view theme_name,
                   const char* gtk_theme_env) {
  // Case matters: "Adwaita-dark" matches, "Adwaita-Dark" does not.
  if (prefer_dark_setting || theme_name.ends_with("-dark")) return true;
  return gtk_theme_env && std::string_view(gtk_theme_env).ends_with(":dark");
}

bool prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean dark = FALSE;
  char* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
               nullptr);
  // A string_view must not be built from a null pointer, so a missing name becomes empty.
  const bool answer = theme_is_dark(dark, theme ? theme : "", g_getenv("GTK_THEME"));
  g_free(theme);
  return answer;
}

}  // namespace framework::gtk_desktop
