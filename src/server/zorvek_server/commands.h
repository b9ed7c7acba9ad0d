// Command bodies of the local server for the dispatch. Task commands take the application
// handle by value: the task may start after the caller's frame is gone.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/framework.h"

namespace server::zorvek_server {

using CommandResult = std::expected<framework::Json, std::string>;

// Inline: the desktop data directory as a JSON string.
CommandResult zorvek_server_desktop_data_dir();

// Tasks.
framework::Task<CommandResult> zorvek_server_bootstrap(framework::AppHandle app,
                                                       std::string account_id,
                                                       std::optional<std::string> directory);
framework::Task<CommandResult> zorvek_server_business_connection(framework::AppHandle app,
                                                                 std::string account_id);
framework::Task<CommandResult> zorvek_server_access_token(
    framework::AppHandle app, std::string account_id,
    std::optional<std::string> rejected_token_hash);

}  // namespace server::zorvek_server
