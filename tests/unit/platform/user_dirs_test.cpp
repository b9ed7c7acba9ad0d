#include "platform/user_dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {
auto env_of(std::map<std::string, std::string> values) {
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
  for (const auto& c : cases)
    EXPECT_EQ(platform::download_dir_entry(c.text, "/h"), c.dir) << c.text;
}

TEST(UserDirs, DownloadsFromTheFileElseHomeDownloads) {
  std::string pattern = (std::filesystem::temp_directory_path() / "user_dirs_XXXXXX").string();
  const std::filesystem::path root = ::mkdtemp(pattern.data());
  const std::string home = root.string();
  EXPECT_EQ(*platform::downloads_dir(env_of({{"HOME", home}})), home + "/Downloads");
  std::filesystem::create_directories(root / ".config");
  std::ofstream(root / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
  EXPECT_EQ(*platform::downloads_dir(env_of({{"HOME", home}})), home + "/Downloads")
      << "the entry is missing";
  std::ofstream(root / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n";
  EXPECT_EQ(*platform::downloads_dir(env_of({{"HOME", home}})), home + "/Dl")
      << "read anew on each call";
  std::filesystem::create_directories(root / "xdg");
  std::ofstream(root / "xdg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/elsewhere\"\n";
  EXPECT_EQ(*platform::downloads_dir(env_of({{"HOME", home}, {"XDG_CONFIG_HOME", home + "/xdg"}})),
            "/elsewhere");
  EXPECT_FALSE(platform::downloads_dir(env_of({})));
  std::filesystem::remove_all(root);
}
