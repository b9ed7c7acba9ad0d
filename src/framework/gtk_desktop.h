// How the GTK back end presents the application to the desktop: its program name and window
// icon, the quit action, and the colour scheme its pages see. Internal to the framework.
#pragma once

#include <functional>
#include <string>
#include <string_view>

typedef struct _GtkApplication GtkApplication;

namespace framework::gtk_desktop {

// Before GTK opens the display: the program name becomes the application id, so the X11
// window class equals the desktop entry's StartupWMClass and WebKit keeps its data under the
// application's own folders.
void set_program_name(const std::string& application_id);

// Once the display is open: the default window icon by its installed name (the build tree's
// and the install tree's icon folders are searched too).
void set_default_window_icon(const std::string& application_id);

// The app.quit action, on Ctrl+Q; it runs `quit` on the main thread.
void add_quit_action(GtkApplication* app, std::function<void()> quit);

// The scheme the page sees, decided as WebKit decides it: the dark preference, a theme name
// ending in "-dark", or GTK_THEME naming the dark variant ("Adwaita:dark").
bool theme_is_dark(bool prefer_dark_setting, std::string_view theme_name,
                   const char* gtk_theme_env);
// The same for the running application (GTK's settings and this process's GTK_THEME).
bool prefers_dark();

}  // namespace framework::gtk_desktop
