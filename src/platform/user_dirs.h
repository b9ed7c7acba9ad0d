// The per-user folders, from one resolver that the shell, its framework and its updater share.
//
// Base folders by the rules of GLib's g_get_home_dir and g_get_user_{data,config,cache,state}_dir
// (which WebKit uses for its own data): $XDG_DATA_HOME, $XDG_CONFIG_HOME, $XDG_CACHE_HOME,
// $XDG_STATE_HOME when set to an absolute path (the base-directory rule: a relative one is
// ignored), else the home joined with .local/share, .config, .cache, .local/state. The home is
// HOME when it is an absolute path, else the user database's entry; without either there is
// none, and never a shared fallback such as /tmp. Read anew on each call (GLib keeps its first
// answer for the life of the process), so tests and a changed environment see their values.
//
// The Downloads folder: XDG_DOWNLOAD_DIR from <config>/user-dirs.dirs, else <home>/Downloads
// (GLib's g_get_user_special_dir reads the same file but answers nothing when it lacks the
// entry, and caches too).
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace platform {
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The home folder of the user database's entry for this process's user; nothing without one.
using PasswdHome = std::function<std::optional<std::string>()>;
std::optional<std::string> user_database_home();
std::optional<std::string> process_env(const char* name);

// A field is empty when no home is known and no variable stands in for it.
struct BaseDirs {
  std::string home, data, config, cache, state;
  bool operator==(const BaseDirs&) const = default;
};
inline constexpr char kNoHome[] =
    "the home directory is unknown (HOME is not set and the user database has no entry)";
BaseDirs base_dirs(const EnvLookup& env = process_env,
                   const PasswdHome& passwd = user_database_home);

// Fails only when no home is known.
std::expected<std::string, std::string> downloads_dir(
    const EnvLookup& env, const PasswdHome& passwd = user_database_home);
// The XDG_DOWNLOAD_DIR entry of one user-dirs.dirs text: "$HOME/..." or an absolute path.
std::optional<std::string> download_dir_entry(const std::string& text, const std::string& home);
}  // namespace platform
