// The user's Downloads folder: XDG_DOWNLOAD_DIR from user-dirs.dirs ($XDG_CONFIG_HOME, else
// $HOME/.config), else $HOME/Downloads. Read anew on each call (GLib's own lookup caches per
// process and answers nothing when the file lacks the entry).
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace platform {
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// Fails only when HOME is unset.
std::expected<std::string, std::string> downloads_dir(const EnvLookup& env);
// The XDG_DOWNLOAD_DIR entry of one user-dirs.dirs text: "$HOME/..." or an absolute path.
std::optional<std::string> download_dir_entry(const std::string& text, const std::string& home);
}  // namespace platform
