/*
 * Checks where the user's folders are found: the downloads folder from the user-dirs.dirs file,
 * the base folders from the XDG variables, and the home behind both. Environment and user database
 * are passed in as functions, so the table cases touch no real settings. The last test compares
 * with GLib in child processes, where changing the real environment can't reach the other tests.
 */
#include "platform/user_dirs.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/temp_dir.h"

namespace {
auto env_of(std::map<std::string, std::string> values) {
  // Holds its own copy of the map, so the lookup stays valid after the caller's temporary is gone.
  // An unset name gives nullopt, a name set to nothing gives an empty text.
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}
}  // namespace

TEST(UserDirs, DownloadEntryForms) {
  struct Case {
    std::string text;
    std::optional<std::string> dir;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/h/Downloads"},
      {"# c\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       "/h/Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/data/dl/\"", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a \\\"q\\\"\"", "/h/a \"q\""},
      {"XDG_DOWNLOAD_DIR=\"relative\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", std::nullopt},
  };
  // The home is /h, so "$HOME/Downloads" gives /h/Downloads. The value has to be quoted, and
  // absolute once $HOME is replaced; $HOMEX is another name and isn't taken for $HOME. A trailing
  // slash is cut and escaped quotes are unescaped.
  for (const auto& c : cases)
    EXPECT_EQ(platform::download_dir_entry(c.text, "/h"), c.dir) << c.text;
}

TEST(UserDirs, DownloadsFromTheFileElseHomeDownloads) {
  const test_support::TempDir temp("user_dirs");
  const std::filesystem::path& root = temp.path();
  const std::string home = root.string();
  EXPECT_EQ(*platform::downloads_dir(env_of({{"HOME", home}})), home + "/Downloads");
  std::filesystem::create_directories(root / ".config");
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next read.
  std::ofstream(root / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
  EXPECT_EQ(*platform::downloads_dir(env_of({{"HOME", home}})), home + "/Downloads")
      << "the entry is missing";
  std::ofstream(root / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n";
  EXPECT_EQ(*platform::downloads_dir(env_of({{"HOME", home}})), home + "/Dl")
      << "read anew on each call";
  std::filesystem::create_directories(root / "xdg");
  std::ofstream(root / "xdg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/elsewhere\"\n";
  // The entry still in .config/user-dirs.dirs says Dl, so /elsewhere proves that XDG_CONFIG_HOME
  // replaces the default folder.
  EXPECT_EQ(*platform::downloads_dir(env_of({{"HOME", home}, {"XDG_CONFIG_HOME", home + "/xdg"}})),
            "/elsewhere");
  const auto no_entry = [] { return std::optional<std::string>(); };
  EXPECT_EQ(platform::downloads_dir(env_of({}), no_entry).error(), platform::kNoHome);
  // The database's home is the same temporary folder, whose .config file still names Dl.
  EXPECT_EQ(*platform::downloads_dir(env_of({}), [&] { return std::optional(home); }),
            home + "/Dl")
      << "without HOME the user database's home";
}

TEST(UserDirs, BaseFoldersFromTheVariablesElseTheHome) {
  using Dirs = platform::BaseDirs;
  // Turns a fixed home into the lookup function base_dirs expects for the user database.
  const auto passwd = [](std::optional<std::string> home) { return [home] { return home; }; };
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> passwd_home;
    Dirs dirs;
  };
  const Dirs u{"/home/u", "/home/u/.local/share", "/home/u/.config", "/home/u/.cache",
               "/home/u/.local/state"};
  const Dirs pw{"/pw", "/pw/.local/share", "/pw/.config", "/pw/.cache", "/pw/.local/state"};
  const Case cases[] = {
      {{{"HOME", "/home/u"}}, "/pw", u},
      {{{"HOME", "/home/u/"}}, "/pw", u},
      {{}, "/pw", pw},                          // HOME unset: the user database
      {{{"HOME", ""}}, "/pw", pw},              // set but empty
      {{{"HOME", "relative"}}, "/pw", pw},      // not a folder anyone can name
      {{}, std::nullopt, Dirs{}},               // no home at all: never /tmp
      {{}, "relative", Dirs{}},
      {{{"HOME", "/home/u"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_CONFIG_HOME", "/c/"},
        {"XDG_CACHE_HOME", "relative"},
        {"XDG_STATE_HOME", ""}},
       "/pw",
       Dirs{"/home/u", "/d", "/c", "/home/u/.cache", "/home/u/.local/state"}},
      {{{"XDG_DATA_HOME", "/d"},
        {"XDG_CONFIG_HOME", "/c"},
        {"XDG_CACHE_HOME", "/k"},
        {"XDG_STATE_HOME", "/s"}},
       std::nullopt,
       Dirs{"", "/d", "/c", "/k", "/s"}},
  };
  // In the mixed case "/c/" loses its slash, while a relative cache and an empty state folder fall
  // back to the home's defaults. Absolute XDG folders count even without a home; just the home
  // itself then stays empty.
  for (const auto& c : cases) {
    const auto dirs = platform::base_dirs(env_of(c.env), passwd(c.passwd_home));
    EXPECT_EQ(dirs, c.dirs) << dirs.home << " " << dirs.data << " " << dirs.state;
  }
}

// The same answers as GLib's (which WebKit's data folders follow) for the environments GLib
// and the base-directory rules agree on. GLib keeps its first answer, so each case runs in a
// child process of its own.
TEST(UserDirs, BaseFoldersAgreeWithGLib) {
  const std::map<std::string, std::string> cases[] = {
      {{"HOME", "/home/u"}},
      {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}},
      {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_CACHE_HOME", "/k"}},
  };
  // A fresh process for each case, not a fork of this one (whose GLib may have answered).
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The five variables are cleared first so the runner's own values don't leak in, and the case's
  // values are set before the first GLib call, which fixes the answers. _Exit leaves without
  // running destructors or exit handlers.
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          for (const char* name :
               {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            ::unsetenv(name);
          for (const auto& [name, value] : c) ::setenv(name.c_str(), value.c_str(), 1);
          const auto dirs = platform::base_dirs();
          const bool same = dirs.home == g_get_home_dir() && dirs.data == g_get_user_data_dir() &&
                            dirs.config == g_get_user_config_dir() &&
                            dirs.cache == g_get_user_cache_dir() &&
                            dirs.state == g_get_user_state_dir();
          if (!same)
            std::fprintf(stderr, "%s %s %s\n", dirs.data.c_str(), g_get_user_data_dir(),
                         g_get_home_dir());
          std::_Exit(same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}
