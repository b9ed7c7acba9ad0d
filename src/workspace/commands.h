// The workspace bodies that put several modules together (a dialog and a file, the process's
// opener and application folders, the brand's names). Each is a plain function the dispatch
// runs on the blocking pool; the icon lookup is a task (it renders on the main thread).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "brand/build_variant.h"
#include "framework/framework.h"
#include "platform/opener.h"
#include "util/error.h"
#include "workspace/artifacts.h"

namespace workspace::commands {

// The dispatch's own document type: answers keep the key order they are written in.
using Json = nlohmann::ordered_json;
using CommandResult = util::Result<Json>;

// The preview answer as JSON text: a large file's base64 is not escaped character by character.
util::Result<std::string> read_artifact_file(const std::string& path,
                                             std::optional<bool> image_only,
                                             const artifacts::Env& env);
// Sizes by path, at most artifacts::kMaxStatPaths paths.
CommandResult stat_workspace_artifacts(const std::string& directory,
                                       const std::vector<std::string>& paths);
CommandResult list_artifact_open_targets(const artifacts::Env& env);
util::Result<void> open_artifact_with_target(const std::string& path, const std::string& target_id,
                                             const artifacts::Env& env, platform::Opener& opener);
framework::Task<CommandResult> get_desktop_file_icon(framework::AppHandle app, std::string path,
                                                     std::optional<std::uint32_t> pixels);

// The saves ask where through the save dialog and wait for it on the blocking pool, so open
// dialogs never hold the runtime's workers.
CommandResult save_recipe_file(framework::AppHandle app, const std::string& suggested_filename,
                               const std::string& content);
// `body`: the request's raw bytes, none when it sent JSON.
CommandResult save_recipe_bundle_file(framework::AppHandle app,
                                      std::optional<framework::Bytes> body,
                                      const std::optional<std::string>& filename_header);
// Without a directory, into a folder named after the brand under Downloads.
CommandResult export_meeting_minutes(const brand::build_variant::Brand& brand,
                                     const std::string& title, const std::string& date,
                                     const std::string& markdown,
                                     const std::optional<std::string>& directory,
                                     const artifacts::Env& env);
CommandResult save_chat_image(framework::AppHandle app, const brand::build_variant::Brand& brand,
                              const std::string& suggested_name, const std::string& mime,
                              const std::string& base64);
CommandResult save_migration_bundle(framework::AppHandle app, std::optional<framework::Bytes> body,
                                    const brand::build_variant::Brand& brand);

}  // namespace workspace::commands
