// The open-with menu: one static table of known applications, found by their Linux command
// names in fixed folders (never through $PATH), plus the system's default application and
// the file manager (the platform opener). A launched application is not waited for: an exit
// with a failure status within the failure window is the launcher's error, and the child is
// always reaped.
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
  std::vector<const char*> linux_commands;
};
const std::vector<OpenTargetDefinition>& target_table();

// /usr/local/bin, $HOME/.local/bin (when HOME is set), /usr/bin, /snap/bin.
std::vector<std::string> application_folders(const artifacts::Env& env);
// The first folder/name that is an executable regular file, folders first, then names.
std::optional<std::string> find_application(const std::vector<const char*>& names,
                                            const std::vector<std::string>& folders);

// [{id, label, kind, extensions, iconPath}]: the table rows found, then "default" and "finder".
Json list_targets(const std::vector<std::string>& folders);

util::Result<void> open_file(const std::string& path, const std::string& target_id,
                             const artifacts::Env& env, const std::vector<std::string>& folders,
                             platform::Opener& opener,
                             std::chrono::milliseconds failure_window = std::chrono::seconds(1));

}  // namespace workspace::artifact_open_targets
