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

// The dispatch's own document type: answers keep the key order they are written in.
using Json = nlohmann::ordered_json;
using CommandResult = util::Result<Json>;

// The preview answer as JSON text: a large file's base64 is not escaped character by character.
framework::Task<util::Result<std::string>> read_artifact_file(framework::AppHandle app,
                                                              std::string path,
                                                              std::optional<bool> image_only);
framework::Task<CommandResult> inspect_library_file(framework::AppHandle app, std::string path);
framework::Task<CommandResult> stat_workspace_artifacts(framework::AppHandle app,
                                                        std::string directory,
                                                        std::vector<std::string> paths);
framework::Task<CommandResult> open_artifact_path(framework::AppHandle app, std::string path);
framework::Task<CommandResult> reveal_artifact_path(framework::AppHandle app, std::string path);
framework::Task<CommandResult> list_artifact_open_targets(framework::AppHandle app);
framework::Task<CommandResult> open_artifact_with_target(framework::AppHandle app, std::string path,
                                                         std::string target_id);
framework::Task<CommandResult> search_workspace_files(framework::AppHandle app,
                                                      std::string directory, std::string query);
framework::Task<CommandResult> get_desktop_file_icon(framework::AppHandle app, std::string path,
                                                     std::optional<std::uint64_t> pixels);

framework::Task<CommandResult> save_recipe_file(framework::AppHandle app,
                                                std::string suggested_filename,
                                                std::string content);
// `body`: the request's raw bytes, none when it sent JSON.
framework::Task<CommandResult> save_recipe_bundle_file(framework::AppHandle app,
                                                       std::optional<framework::Bytes> body,
                                                       std::optional<std::string> filename_header);
// `product_name`: the brand's display name, the default folder's name under Downloads.
framework::Task<CommandResult> export_meeting_minutes(framework::AppHandle app,
                                                      std::string product_name, std::string title,
                                                      std::string date, std::string markdown,
                                                      std::optional<std::string> directory);
framework::Task<CommandResult> validate_meeting_export_directory(framework::AppHandle app,
                                                                 std::string directory);

framework::Task<CommandResult> stage_chat_attachment(framework::AppHandle app,
                                                     std::string directory, std::string name,
                                                     std::string base64);
// Checks the `files` argument of stage_chat_folder (FolderFile records, object or array form)
// before the body runs; the error is the record's text.
util::Result<void> folder_files_argument(const Json& files);
// `files`: the argument as sent; its records are read by the dispatch first.
framework::Task<CommandResult> stage_chat_folder(framework::AppHandle app, std::string directory,
                                                 std::string name, Json files);
framework::Task<CommandResult> save_chat_image(framework::AppHandle app, std::string product_name,
                                               std::string suggested_name, std::string mime,
                                               std::string base64);
framework::Task<CommandResult> read_svg_image(framework::AppHandle app, std::string path);
// `product_name`, `format`, `extension`: the brand's display name and migration format.
framework::Task<CommandResult> save_migration_bundle(framework::AppHandle app,
                                                     std::optional<framework::Bytes> body,
                                                     std::string product_name, std::string format,
                                                     std::string extension);

}  // namespace workspace::commands
