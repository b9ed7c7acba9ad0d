/*
 * Carries out login import, logout and engine restart by sending one request to the account's
 * local server. Each operation first bootstraps the connection, then sends through send_to_server,
 * which moves the blocking HTTP call to the pool, and maps the outcome to a fixed message or a
 * result. Import and logout look at the status alone; the engine retry also reads the body, either
 * as a new connection record or as an error code.
 */
#include "server/zorvek_server/session.h"

#include "diagnostics/startup_diagnostics.h"
#include "framework/log.h"
#include "util/error.h"
#include "util/http_client.h"
#include "util/json_strict.h"

namespace server::zorvek_server {

using Json = framework::Json;

namespace {

auto logger() { return framework::log::logger("server::zorvek_server"); }

bool success(long status) { return status >= 200 && status <= 299; }

// One request to the connection's own server with its authorization header and nothing else
// of its header map. Runs on the blocking pool; a failed worker counts as no answer.
framework::Task<std::optional<util::HttpResponse>> send_to_server(
    framework::Runtime& runtime, LocalConnection server, std::string method, std::string path,
    std::optional<std::string> body, std::chrono::milliseconds timeout) {
  util::HttpRequest request =
      util::loopback_request(std::move(method), server.base_url + path, timeout);
  // Without this entry the request still goes out, just with no authorization header.
  if (auto auth = server.headers.find("authorization"); auth != server.headers.end())
    request.headers.emplace_back("authorization", auth->second);
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(*body);
  }
  // The pool gets pointers into this frame only (see bootstrap_server_for_account).
  std::expected<util::HttpResponse, util::HttpError> result = std::unexpected(util::HttpError{});
  // The request and the result live in this coroutine's frame, which stays in place while the
  // await is pending, so the worker can use plain pointers.
  const util::HttpRequest* in = &request;
  auto* out = &result;
  auto done = co_await runtime.blocking([in, out] { *out = util::http_send(*in); });
  // Only a failed worker or a failed transfer ends here. An HTTP error status is still a response
  // and goes back to the caller to judge.
  if (!done || !result) {
    logger()->warn("local server request {} failed: {}", path,
                   !done ? done.error() : result.error().message);
    co_return std::nullopt;
  }
  co_return std::move(*result);
}

}  // namespace

framework::Task<std::expected<Json, std::string>> import_session(framework::Runtime& runtime,
                                                                 ServerContext ctx, Json session,
                                                                 SessionTimeouts timeouts) {
  const std::string& name = ctx.brand.display_name;
  // contains comes before the index because operator[] on a mutable object would insert a missing
  // key. The pointer leads into session, so session must not be changed while account is in use.
  const Json* account =
      session.is_object() && session.contains("accountId") ? &session["accountId"] : nullptr;
  if (!account || !account->is_string()) co_return std::unexpected("Missing " + name + " account");
  const Json* environment =
      session.is_object() && session.contains("environment") ? &session["environment"] : nullptr;
  // A value that is not a string compares unequal and is refused as well. Both checks stand before
  // the bootstrap, so an unusable session does not start a server.
  if (!environment || *environment != "prod")
    co_return std::unexpected(name + " identity environment mismatch");

  auto connection = co_await bootstrap_server_for_account(runtime, ctx, account->get<std::string>(),
                                                          std::nullopt);
  if (!connection) co_return std::unexpected(connection.error());
  // The whole session is sent, including members not checked here.
  auto response =
      co_await send_to_server(runtime, connection->server, "POST", "/zorvek-server/v1/identity",
                              session.dump(), timeouts.import_session);
  if (!response) co_return std::unexpected(name + " identity service is unavailable");
  if (!success(response->status))
    co_return std::unexpected(name + " could not validate and save this login");
  co_return Json(nullptr);
}

framework::Task<std::expected<Json, std::string>> logout(framework::Runtime& runtime,
                                                         ServerContext ctx, std::string account_id,
                                                         SessionTimeouts timeouts) {
  const std::string name = ctx.brand.display_name;
  // The login is cleared by the server itself, so even a logout needs a bootstrapped connection.
  auto connection =
      co_await bootstrap_server_for_account(runtime, ctx, std::move(account_id), std::nullopt);
  if (!connection) co_return std::unexpected(connection.error());
  auto response =
      co_await send_to_server(runtime, connection->server, "DELETE", "/zorvek-server/v1/identity",
                              std::nullopt, timeouts.logout);
  if (!response) co_return std::unexpected(name + " identity service is unavailable");
  if (!success(response->status)) co_return std::unexpected(name + " could not clear this login");
  co_return Json(nullptr);
}

framework::Task<std::expected<Json, std::string>> retry_engine(framework::Runtime& runtime,
                                                               ServerContext ctx,
                                                               std::string account_id,
                                                               SessionTimeouts timeouts) {
  const std::string name = ctx.brand.display_name;
  // account_id is copied, not moved, because the restarted record is checked against it below.
  auto connection = co_await bootstrap_server_for_account(runtime, ctx, account_id, std::nullopt);
  if (!connection) co_return std::unexpected(connection.error());
  // A server that is already ready is answered as it is, with no restart. The record is passed as
  // a copy since its endpoint and workspace roots are needed below; the readiness error is
  // dropped, as the restart follows from it.
  if (auto ready = require_ready(*connection)) co_return Json(connection_to_json(*ready));

  auto response = co_await send_to_server(runtime, connection->server, "POST",
                                          "/zorvek-server/v1/engine/restart", std::nullopt,
                                          timeouts.retry_engine);
  if (!response) co_return std::unexpected(name + " engine retry is unavailable");

  if (success(response->status)) {
    // The answer is a full record from outside, so it must decode and pass the same account and
    // endpoint check before use.
    auto restarted = decode_connection(response->body);
    if (!restarted) co_return std::unexpected("Invalid " + name + " retry connection");
    if (auto valid = validate_connection(*restarted, account_id, name); !valid)
      co_return std::unexpected(valid.error());
    // The decoder does not fill the workspace roots from input, so without this copy the answer
    // would lose those of the bootstrapped record.
    restarted->roundtable_workspace_roots = connection->roundtable_workspace_roots;
    // A successful status does not prove readiness: the new record can still carry a readiness
    // error, which then becomes the answer.
    auto ready = CO_TRY(require_ready(std::move(*restarted)));
    co_return Json(connection_to_json(ready));
  }

  // The depth is checked on the raw text, before the parser builds a tree from it.
  if (!util::within_nesting_limit(response->body))
    co_return std::unexpected("Invalid " + name + " retry response");
  Json body = Json::parse(response->body, nullptr, false);
  if (body.is_discarded()) co_return std::unexpected("Invalid " + name + " retry response");
  // A code outside the known list, or a body without one, becomes the general code, so the caller,
  // the diagnostics and the log get the same listed value.
  std::string code = known_error_code(body).value_or("KERNEL_START_FAILED");
  // Without a home directory the diagnostics entry is skipped and the caller still gets the code.
  if (auto home = app_user_home_from(ctx.brand, ctx.environment, ctx.user_home))
    startup_diagnostics::record(*home, "engine-retry", code, 0);
  logger()->warn("engine retry answered status {} code {}", response->status, code);
  co_return std::unexpected(code);
}

}  // namespace server::zorvek_server
