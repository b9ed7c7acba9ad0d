// The open-with menu: one static table of known applications, found by their desktop ids in
// the desktop application database (GIO's rules: Flatpak's exported entries included, hidden
// or broken entries not), the terminal by the system's x-terminal-emulator alternative first,
// plus the system's default application and the file manager (the platform opener). Launches
// go through GIO with the display's launch context. A launched application is not waited for:
// an exit with a failure status within the failure window is the launcher's error, and the
// child is always reaped.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/opener.h"
#include "util/error.h"
#include "workspace/artifacts.h"

namespace workspace::artifact_open_targets {

// Answers keep the key order they are written in.
using Json = nlohmann::ordered_json;

struct OpenTargetDefinition {
  const char* id;
  const char* label;
  const char* kind;
  std::vector<const char*> extensions;  // empty: every file
  std::vector<const char*> desktop_ids;
};
const std::vector<OpenTargetDefinition>& target_table();

// Where applications are looked for.
struct AppDatabase {
  std::vector<std::string> folders;  // "applications" folders, earlier ones first
  // Debian's default terminal (update-alternatives), ahead of the terminal row's ids.
  std::string terminal_alternative = "/usr/bin/x-terminal-emulator";
};
// The XDG data folders' application folders (platform::applications_folders), then Flatpak's
// exported ones when the environment does not list them.
AppDatabase application_folders(const artifacts::Env& env);

// What a row launches: its .desktop file, or for the terminal the alternative's program;
// `icon_path` is the entry whose application icon stands for it (the program itself when the
// alternative has no entry).
struct FoundApplication {
  std::string desktop_file, program, icon_path;
};
std::optional<FoundApplication> find_application(const OpenTargetDefinition& row,
                                                 const AppDatabase& database);

// [{id, label, kind, extensions, iconPath}]: the table rows found, then "default" and "finder".
Json list_targets(const AppDatabase& database);

util::Result<void> open_file(const std::string& path, const std::string& target_id,
                             const artifacts::Env& env, const AppDatabase& database,
                             platform::Opener& opener,
                             std::chrono::milliseconds failure_window = std::chrono::seconds(1));

}  // namespace workspace::artifact_open_targets
