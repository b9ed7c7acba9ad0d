#include "framework/gtk_desktop.h"

#include <gtk/gtk.h>

namespace framework::gtk_desktop {

bool theme_is_dark(bool prefer_dark_setting, std::string_view theme_name,
                   const char* gtk_theme_env) {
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
  const bool answer = theme_is_dark(dark, theme ? theme : "", g_getenv("GTK_THEME"));
  g_free(theme);
  return answer;
}

}  // namespace framework::gtk_desktop
