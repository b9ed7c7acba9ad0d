// The workspace commands as the dispatch calls them: each runs its file, process or desktop
// work on the blocking pool (icons: on the main thread) and answers JSON or the page's text.
// Only this layer reads process state (environment, the process-wide opener and icon cache).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/framework.h"
#include "util/error.h"

namespace workspace::commands {

using Json = nlohmann::json;
using CommandResult = util::Result<Json>;

framework::Task<CommandResult> read_artifact_file(framework::AppHandle app, std::string path,
                                                  std::optional<bool> image_only);
framework::Task<CommandResult> inspect_library_file(framework::AppHandle app, std::string path);
framework::Task<CommandResult> stat_workspace_artifacts(framework::AppHandle app, std::string directory,
                                                        std::vector<std::string> paths);
framework::Task<CommandResult> open_artifact_path(framework::AppHandle app, std::string path);
framework::Task<CommandResult> reveal_artifact_path(framework::AppHandle app, std::string path);
framework::Task<CommandResult> list_artifact_open_targets(framework::AppHandle app);
framework::Task<CommandResult> open_artifact_with_target(framework::AppHandle app, std::string path,
                                                         std::string target_id);
framework::Task<CommandResult> search_workspace_files(framework::AppHandle app, std::string directory,
                                                      std::string query);
framework::Task<CommandResult> get_desktop_file_icon(framework::AppHandle app, std::string path,
                                                     std::optional<std::uint64_t> pixels);

}  // namespace workspace::commands
