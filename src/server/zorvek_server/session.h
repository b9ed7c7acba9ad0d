// Session import, logout and engine retry against an account's local server.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/framework.h"
#include "server/zorvek_server/zorvek_server.h"

namespace server::zorvek_server {

// Whole-request time-outs of the three requests.
struct SessionTimeouts {
  std::chrono::milliseconds import_session{35000};
  std::chrono::milliseconds logout{20000};
  std::chrono::milliseconds retry_engine{40000};
};

// Hands `session` (which must carry a string `accountId` and `environment` "prod") to the
// account's server. Answers null.
framework::Task<std::expected<framework::Json, std::string>> import_session(
    framework::Runtime& runtime, ServerContext ctx, framework::Json session,
    SessionTimeouts timeouts = {});
// Clears the account's login on its server. Answers null.
framework::Task<std::expected<framework::Json, std::string>> logout(framework::Runtime& runtime,
                                                                    ServerContext ctx,
                                                                    std::string account_id,
                                                                    SessionTimeouts timeouts = {});
// Restarts the engine when the bootstrapped server is not ready; answers the ready record.
framework::Task<std::expected<framework::Json, std::string>> retry_engine(
    framework::Runtime& runtime, ServerContext ctx, std::string account_id,
    SessionTimeouts timeouts = {});

}  // namespace server::zorvek_server
