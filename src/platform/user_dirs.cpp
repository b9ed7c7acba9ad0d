#include "platform/user_dirs.h"

#include <fstream>
#include <sstream>

namespace platform {

std::optional<std::string> download_dir_entry(const std::string& text, const std::string& home) {
  std::istringstream lines(text);
  std::optional<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] == '#') continue;
    const std::string key = "XDG_DOWNLOAD_DIR";
    if (line.compare(at, key.size(), key) != 0) continue;
    at = line.find_first_not_of(" \t", at + key.size());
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
      if (!rest.empty() && rest.front() != '/') continue;
      found = home + rest;
    } else if (value.starts_with('/')) {
      found = value;
    }
  }
  if (found && found->size() > 1 && found->back() == '/') found->pop_back();
  return found;
}

std::expected<std::string, std::string> downloads_dir(const EnvLookup& env) {
  auto home = env("HOME");
  if (!home || home->empty())
    return std::unexpected(std::string("the home directory is unknown (HOME is not set)"));
  std::string config = env("XDG_CONFIG_HOME").value_or("");
  if (config.empty() || config.front() != '/') config = *home + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto entry = download_dir_entry(text.str(), *home)) return *entry;
  }
  return *home + "/Downloads";
}

}  // namespace platform
