#include "framework/gtk_desktop.h"

#include <gtest/gtest.h>

namespace {

// The scheme `plugin:window|theme` reports is the one the page sees: WebKit takes dark from
// GTK's dark preference, a "-dark" theme name, or GTK_THEME naming the dark variant.
TEST(GtkDesktop, ThemeIsDarkAsThePageSeesIt) {
  struct Case {
    bool prefer_dark;
    const char* theme_name;
    const char* gtk_theme;
    bool dark;
  } cases[] = {
      {false, "Adwaita", nullptr, false},
      {true, "Adwaita", nullptr, true},
      {false, "Adwaita-dark", nullptr, true},
      {false, "Adwaita", "Adwaita:dark", true},
      {false, "Default", "Yaru:dark", true},
      {false, "Adwaita", "Adwaita", false},
      {false, "Adwaita", "Adwaita:light", false},
      {false, "Adwaita", "", false},
      {false, "", nullptr, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(framework::gtk_desktop::theme_is_dark(c.prefer_dark, c.theme_name, c.gtk_theme),
              c.dark)
        << c.prefer_dark << " " << c.theme_name << " " << (c.gtk_theme ? c.gtk_theme : "(unset)");
}

}  // namespace
