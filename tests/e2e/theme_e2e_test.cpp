// The theme the window reports is the one its page sees.
#include <gtest/gtest.h>

#include "harness/shell_session.h"

namespace {

// Under GTK_THEME=Adwaita:dark the page sees a dark scheme, and so does the window's answer.
TEST(ThemeE2e, TheWindowsThemeIsWhatThePageSees) {
  e2e::ShellOptions options;
  options.shell_binary = TEVARO_SHELL_BINARY;
  options.env["GTK_THEME"] = "Adwaita:dark";
  auto started = e2e::ShellSession::start(options);
  if (!started) started = e2e::ShellSession::start(options);  // the bus name race, as in suites
  ASSERT_TRUE(started) << started.error();
  auto page = (*started)->execute("return matchMedia('(prefers-color-scheme: dark)').matches;");
  ASSERT_TRUE(page) << page.error().describe();
  EXPECT_EQ(*page, true);
  auto theme = (*started)->invoke("plugin:window|theme", {{"label", "main"}});
  ASSERT_TRUE(theme && theme->ok) << (theme ? theme->value.dump() : theme.error().describe());
  EXPECT_EQ(theme->value, "dark");
}

}  // namespace
