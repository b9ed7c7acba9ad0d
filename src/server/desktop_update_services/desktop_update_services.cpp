/*
 * Finds servers through the records in the home's profile directories, then stops them and
 * bootstraps them again. Preparing is two passes: all records are read and checked first, and only
 * then are the processes looked up and the servers queried. Stopping works on the list this
 * leaves, but asks each server for its connection and idleness again, since both may have changed
 * in between. Recovery walks the stopped list and its parallel flags by index, so it has work only
 * after a stop, including one that failed partway.
 */
#include "server/desktop_update_services/desktop_update_services.h"

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "server/zorvek_server/bootstrap.h"
#include "util/atomic_file.h"
#include "util/error.h"
#include "util/json_strict.h"

namespace server::desktop_update_services {

namespace {

namespace fs = std::filesystem;
namespace identity = server::processes;

std::unexpected<std::string> fail(const char* code) { return std::unexpected(std::string(code)); }

// Returns a reference, so a missing header needs the static empty string to refer to; a found one
// lives as long as the endpoint. The request is still sent in the missing case, with an empty
// value.
const std::string& authorization_of(const server::zorvek_server::LocalConnection& endpoint) {
  static const std::string none;
  const auto it = endpoint.headers.find("authorization");
  return it == endpoint.headers.end() ? none : it->second;
}

bool success_status(long status) { return status >= 200 && status <= 299; }

// A profile directory's record, or nothing when it has none.
std::expected<std::optional<BootstrapConnection>, std::string> read_profile_record(
    const fs::path& profile_dir, const std::string& home, const UpdateLimits& limits,
    const std::string& display_name) {
  const fs::path file = profile_dir / "connection.json";
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  // Tested before ec, because a missing file may set ec as well; the other way round, a profile
  // without a record would fail the whole preparation.
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) return fail(kUnavailable);
  // The link itself was examined, so a symlink is refused here even when it points at a regular
  // file.
  if (status.type() != fs::file_type::regular) return fail(kIdentityUnverified);
  const auto size = fs::file_size(file, ec);
  if (ec) return fail(kUnavailable);
  // Checked before the file is read into memory. With the default limit 131072 bytes pass and
  // 131073 are refused.
  if (size > limits.connection_file_limit) return fail(kIdentityUnverified);

  auto text = util::read_file(file.string(), /*nofollow=*/true);
  if (!text) return fail(kUnavailable);
  auto record = server::zorvek_server::decode_connection(*text);
  if (!record) return fail(kIdentityUnverified);
  // The account comes from the record itself, so validating against it can't show that the record
  // belongs to this profile; the directory comparison below does that.
  const std::string& account = record->profile.account_id;
  if (!server::zorvek_server::validate_connection(*record, account, display_name))
    return fail(kIdentityUnverified);
  // The record must sit in the directory that its own account maps to.
  if (fs::path(server::zorvek_server::profile_root(home, account)).lexically_normal() !=
      profile_dir.lexically_normal())
    return fail(kIdentityUnverified);
  return std::optional<BootstrapConnection>(std::move(*record));
}

}  // namespace

util::HttpRequest LoopbackClient::request(std::string method, std::string url,
                                          const std::string& authorization) const {
  auto request = util::loopback_request(std::move(method), std::move(url), timeout);
  // Replaces the whole header list, so authorization is the only header set here.
  request.headers = {{"authorization", authorization}};
  return request;
}

std::expected<BootstrapConnection, std::string> fetch_server_connection(
    const LoopbackClient& client, const BootstrapConnection& recorded,
    const std::string& display_name) {
  const auto& server = recorded.server;
  auto response = util::http_send(client.request(
      "GET", server.base_url + "/zorvek-server/v1/connection", authorization_of(server)));
  // No answer, a status outside 200 to 299 and an undecodable body all count as unavailable; a
  // readable answer that doesn't match the record is an identity error instead.
  if (!response || !success_status(response->status)) return fail(kUnavailable);
  auto live = server::zorvek_server::decode_connection(response->body);
  if (!live) return fail(kUnavailable);
  if (!server::zorvek_server::validate_connection(*live, recorded.profile.account_id, display_name))
    return fail(kIdentityUnverified);
  // A server restarted on the same port would differ in instance or pid, so an old record can't
  // stand for it.
  if (live->profile.id != recorded.profile.id || live->server.instance_id != server.instance_id ||
      live->server.pid != server.pid || live->server.base_url != server.base_url)
    return fail(kIdentityUnverified);
  return std::move(*live);
}

std::expected<void, std::string> check_server_idle(const LoopbackClient& client,
                                                   const BootstrapConnection& connection) {
  if (!connection.kernel) {
    // Without its engine a server serves nobody, but only a failed engine is a settled state.
    const auto it = connection.readiness.find("native");
    if (it != connection.readiness.end() && it->second == "failed") return {};
    return fail(kUnavailable);
  }
  const auto& kernel = *connection.kernel;
  auto response = util::http_send(
      client.request("GET", kernel.base_url + "/api/session/active", authorization_of(kernel)));
  if (!response || !success_status(response->status)) return fail(kUnavailable);
  if (!util::within_nesting_limit(response->body)) return fail(kUnavailable);
  // With exceptions off, malformed text yields a discarded value, which the next line turns into
  // an error.
  const auto body = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return fail(kUnavailable);
  const auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return fail(kUnavailable);
  // {"data":{}} is idle and {"data":{"a":{}}} is busy. A missing "data" or an array was already
  // refused above, so an unexpected shape never passes for idle.
  if (!data->empty()) return fail(kBusy);
  return {};
}

std::expected<util::HttpResponse, util::HttpError> request_server_shutdown(
    const LoopbackClient& client, const BootstrapConnection& connection) {
  return util::http_send(client.request("POST",
                                        connection.server.base_url + "/zorvek-server/v1/shutdown",
                                        authorization_of(connection.server)));
}

std::expected<UpdateServices, std::string> UpdateServices::prepare(
    const framework::AppHandle& app) {
  return prepare(server::zorvek_server::server_context(app));
}

std::expected<UpdateServices, std::string> UpdateServices::prepare(
    const server::zorvek_server::ServerContext& ctx, const UpdateLimits& limits,
    const platform::ProcessInfo& processes) {
  auto packaged = server::zorvek_server::packaged_server_binary_in(ctx.brand, ctx.resource_dir);
  if (!packaged) return std::unexpected(packaged.error());
  auto home = server::zorvek_server::app_user_home_from(ctx.brand, ctx.environment, ctx.user_home);
  if (!home) return std::unexpected(home.error());

  UpdateServices services;
  services.server_binary = packaged->program;
  services.resources_dir = packaged->resources;
  services.home = *home;
  services.client.timeout = limits.request_timeout;
  services.brand = ctx.brand;
  services.environment = ctx.environment;
  services.bootstrap_limits = ctx.limits;
  services.limits = limits;
  // Only the address is kept, so the process source must outlive the returned object; stop still
  // polls through it.
  services.processes = &processes;
  const std::string& display_name = ctx.brand.display_name;

  // First pass: every record must be sound before anything is asked of any server.
  const fs::path profiles = fs::path(services.home) / "profiles" / "prod";
  std::error_code ec;
  fs::directory_iterator it(profiles, ec);
  // Without a profiles directory there are no records, so the result is a success with no servers.
  if (ec == std::errc::no_such_file_or_directory) return services;
  if (ec) return fail(kUnavailable);
  std::vector<BootstrapConnection> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(kUnavailable);
    const auto type = it->symlink_status(ec).type();
    if (ec) return fail(kUnavailable);
    // The entry's own type is tested, so a symlink to a directory is skipped like a plain file.
    if (type != fs::file_type::directory) continue;
    auto record = read_profile_record(it->path(), services.home, limits, display_name);
    if (!record) return std::unexpected(record.error());
    if (*record) candidates.push_back(std::move(**record));
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so its error
  // is seen only here. Without this check a partial listing would pass for a complete one.
  if (ec) return fail(kUnavailable);

  // Second pass: only live packaged servers, checked idle over their own endpoints.
  const auto binary_text = server::zorvek_server::path_text(services.server_binary);
  for (const auto& candidate : candidates) {
    auto server = identity::capture_process_identity(candidate.server.pid, processes);
    if (!server) return fail(kUnavailable);
    if (!*server) continue;  // a stale record: that server is gone
    // The recorded pid may by now belong to another program, or to a server run from a different
    // binary; neither is contacted or stopped.
    if (!identity::same_executable_path((*server)->executable, binary_text)) continue;
    auto live = TRY(fetch_server_connection(services.client, candidate, display_name));
    if (auto idle = check_server_idle(services.client, live); !idle)
      return std::unexpected(idle.error());

    // The identity was captured for the recorded pid, and the fetch has since confirmed that the
    // live server reports the same pid, so the two belong together.
    RunningServer running{live, {TrackedProcess{live.server.pid, std::move(**server)}}};
    if (live.kernel) {
      auto kernel = identity::capture_process_identity(live.kernel->pid, processes);
      if (!kernel) return fail(kUnavailable);
      // A kernel process that is already gone is left out, and stop then waits for the server
      // process alone.
      if (*kernel) running.processes.push_back({live.kernel->pid, std::move(**kernel)});
    }
    services.servers.push_back(std::move(running));
  }
  return services;
}

std::expected<void, std::string> UpdateServices::stop() {
  for (const auto& server : servers) {
    // Work may have begun since prepare, so both checks run again right before the shutdown. If
    // one fails, this server is not recorded as stopped, while the earlier ones stay listed for
    // recover.
    auto live = TRY(fetch_server_connection(client, server.connection, brand.display_name));
    if (auto idle = check_server_idle(client, live); !idle) return std::unexpected(idle.error());
    // Recorded before the request: a server whose shutdown fails halfway is still restarted.
    stopped.push_back(live);
    // Pushed together with the entry in stopped, since recover pairs the two lists by index.
    recovered.push_back(false);
    auto response = request_server_shutdown(client, live);
    // Only 202 counts as accepted; even a 200 ends the stop with an error.
    if (!response || response->status != 202) return fail(kStopFailed);

    // prepare tracks at least the server process, so this holds only for entries built another
    // way; the accepted request is then enough.
    if (server.processes.empty()) continue;
    const auto deadline = std::chrono::steady_clock::now() + limits.exit_wait;
    for (;;) {
      bool running = false;
      for (const auto& process : server.processes) {
        auto live = identity::has_not_ended(process.identity, process.pid, *processes);
        if (!live) return fail(kStopFailed);
        running = running || *live;
      }
      if (!running) break;
      // Tested after the processes, so one that ended during the last sleep still counts as
      // stopped. With the defaults of 15000 ms and 100 ms that is at most about 150 sleeps for
      // each server.
      if (std::chrono::steady_clock::now() >= deadline) return fail(kStopFailed);
      std::this_thread::sleep_for(limits.exit_poll);
    }
  }
  return {};
}

// With three stopped servers of which the second fails to start, the flags become true, false,
// true and the call returns an error; calling again tries only the second.
std::expected<void, std::string> UpdateServices::recover() {
  // Evens out the lengths before indexing and keeps the flags set by an earlier call.
  recovered.resize(stopped.size(), false);
  bool failed = false;
  for (std::size_t i = 0; i < stopped.size(); ++i) {
    // A server that came back is running: bootstrapping it again would only reattach to it.
    if (recovered[i]) continue;
    const auto& record = stopped[i];
    // Stays empty when the record's location names no directory.
    std::optional<std::string> directory;
    if (const auto it = record.location.find("directory"); it != record.location.end())
      directory = it->second;
    const server::zorvek_server::BootstrapRun run{server_binary, resources_dir, home,
                                                  record.profile.account_id, directory};
    auto started = server::zorvek_server::run_bootstrap(brand, environment, run, bootstrap_limits);
    // Both steps must succeed: a server that started but isn't ready keeps its false flag and is
    // bootstrapped again by the next call.
    if (started && server::zorvek_server::require_ready(std::move(*started))) {
      recovered[i] = true;
    } else {
      failed = true;
    }
  }
  if (failed) return fail(kRecoveryFailed);
  return {};
}

}  // namespace server::desktop_update_services
