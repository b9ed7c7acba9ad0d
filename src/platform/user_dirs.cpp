/*
 * Resolves a user's base folders and Downloads folder from an environment lookup and a
 * user-database lookup that the caller can replace. base_dirs settles the home first, since a
 * folder without a usable variable of its own is built from it. downloads_dir then looks for
 * user-dirs.dirs in the resolved config folder, has download_dir_entry parse its text, and
 * otherwise falls back to a folder under the home.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {

namespace {
std::optional<std::string> absolute(std::optional<std::string> value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  while (value->size() > 1 && value->back() == '/') value->pop_back();
  return value;
}
}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::string> user_database_home() {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

BaseDirs base_dirs(const EnvLookup& env, const PasswdHome& passwd) {
  BaseDirs dirs;
  auto home = absolute(env("HOME"));
  // The database is asked only when HOME gives no absolute path, and a null passwd skips it.
  if (!home && passwd) home = absolute(passwd());
  if (home) dirs.home = *home;
  const auto pick = [&](const char* variable, const char* under_home) -> std::string {
    if (auto set = absolute(env(variable))) return *set;
    if (!home) return "";
    return *home + (*home == "/" ? "" : "/") + under_home;
  };
  dirs.data = pick("XDG_DATA_HOME", ".local/share");
  dirs.config = pick("XDG_CONFIG_HOME", ".config");
  dirs.cache = pick("XDG_CACHE_HOME", ".cache");
  dirs.state = pick("XDG_STATE_HOME", ".local/state");
  return dirs;
}

std::optional<std::string> download_dir_entry(const std::string& text, const std::string& home) {
  std::istringstream lines(text);
  std::optional<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] == '#') continue;
    const std::string key = "XDG_DOWNLOAD_DIR";
    if (line.compare(at, key.size(), key) != 0) continue;
    at = line.find_first_not_of(" \t", at + key.size());
    // Also turns away longer keys that share the prefix: in XDG_DOWNLOAD_DIRS="..." the next
    // character is S, not '='.
    if (at == std::string::npos || line[at] != '=') continue;
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line[at] != '"') continue;
    // The shell-quoted value: backslash escapes one character.
    std::string value;
    bool closed = false;
    for (std::size_t i = at + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    if (!closed) continue;
    if (value.starts_with("$HOME")) {
      const std::string rest = value.substr(5);
      // "$HOME" may stand alone or before a slash; "$HOMEX/a" leaves the rest "X/a" and is
      // skipped.
      if (!rest.empty() && rest.front() != '/') continue;
      found = home + rest;
    } else if (value.starts_with('/')) {
      // A later usable line replaces an earlier one, while a relative value leaves the earlier
      // result in place.
      found = value;
    }
  }
  if (found && found->size() > 1 && found->back() == '/') found->pop_back();
  return found;
}

std::expected<std::string, std::string> downloads_dir(const EnvLookup& env,
                                                      const PasswdHome& passwd) {
  const auto dirs = base_dirs(env, passwd);
  // Fails even when XDG_CONFIG_HOME is set, because $HOME entries and the fallback both need the
  // home.
  if (dirs.home.empty()) return std::unexpected(std::string(kNoHome));
  std::ifstream in(dirs.config + "/user-dirs.dirs");
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto entry = download_dir_entry(text.str(), dirs.home)) return *entry;
  }
  return dirs.home + (dirs.home == "/" ? "" : "/") + "Downloads";
}

}  // namespace platform
