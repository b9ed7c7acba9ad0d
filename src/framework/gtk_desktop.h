// How the GTK back end presents the application to the desktop: the colour scheme its pages
// see. Internal to the framework.
#pragma once

#include <string_view>

namespace framework::gtk_desktop {

// The scheme the page sees, decided as WebKit decides it: the dark preference, a theme name
// ending in "-dark", or GTK_THEME naming the dark variant ("Adwaita:dark").
bool theme_is_dark(bool prefer_dark_setting, std::string_view theme_name,
                   const char* gtk_theme_env);
// The same for the running application (GTK's settings and this process's GTK_THEME).
bool prefers_dark();

}  // namespace framework::gtk_desktop
