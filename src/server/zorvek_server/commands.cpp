/*
 * Turns local server operations into command results, each a JSON value or an error string. Both
 * connection commands go through bootstrap_server_for_account and connection_to_json, but only
 * zorvek_server_bootstrap also demands readiness. The data directory and token commands each hand
 * on the outcome of a single call.
 */
#include "server/zorvek_server/commands.h"

#include "server/zorvek_server/credentials.h"
#include "server/zorvek_server/zorvek_server.h"
#include "util/error.h"

namespace server::zorvek_server {

using Json = framework::Json;

CommandResult zorvek_server_desktop_data_dir() {
  auto dir = TRY(desktop_data_dir());
  return Json(dir);
}

framework::Task<CommandResult> zorvek_server_bootstrap(framework::AppHandle app,
                                                       std::string account_id,
                                                       std::optional<std::string> directory) {
  auto connection =
      co_await bootstrap_server_for_account(app, std::move(account_id), std::move(directory));
  if (!connection) co_return std::unexpected(connection.error());
  // A connection that is not ready becomes an error here, so a caller of this command never gets a
  // half-started one.
  auto ready = CO_TRY(require_ready(std::move(*connection)));
  co_return Json(connection_to_json(ready));
}

framework::Task<CommandResult> zorvek_server_business_connection(framework::AppHandle app,
                                                                 std::string account_id) {
  // Passes no directory and skips require_ready, so the caller must look at "readiness" in the
  // result itself.
  auto connection = co_await bootstrap_server_for_account(app, std::move(account_id), std::nullopt);
  if (!connection) co_return std::unexpected(connection.error());
  co_return Json(connection_to_json(*connection));
}

framework::Task<CommandResult> zorvek_server_access_token(
    framework::AppHandle app, std::string account_id,
    std::optional<std::string> rejected_token_hash) {
  co_return co_await resolve_access_token(app, std::move(account_id),
                                          std::move(rejected_token_hash));
}

}  // namespace server::zorvek_server
