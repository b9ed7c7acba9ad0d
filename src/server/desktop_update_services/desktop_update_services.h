// Stopping and recovering the local servers around a desktop update or a proxy change: find
// every running local server from its profile's "connection.json", prove that it is the
// packaged server it claims to be and that nobody uses it, ask it to shut down and wait until
// its processes are gone, and afterwards start each stopped server again through the ordinary
// bootstrap. Callers hold LIFECYCLE_LOCK throughout. Blocking; nothing here logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "platform/process_info.h"
#include "server/processes/process_identity.h"
#include "server/zorvek_server/zorvek_server.h"
#include "util/http_client.h"

namespace server::desktop_update_services {

using server::processes::ProcessIdentity;
using server::zorvek_server::BootstrapConnection;

inline constexpr char kUnavailable[] = "update_server_unavailable";
inline constexpr char kIdentityUnverified[] = "update_server_identity_unverified";
inline constexpr char kBusy[] = "update_server_busy";
inline constexpr char kStopFailed[] = "update_server_stop_failed";
inline constexpr char kRecoveryFailed[] = "update_server_recovery_failed";

struct UpdateLimits {
  std::chrono::milliseconds request_timeout{5000};  // each whole request
  std::chrono::milliseconds exit_wait{15000};       // per server, after its shutdown
  std::chrono::milliseconds exit_poll{100};
  std::uintmax_t connection_file_limit = 131072;  // larger records are refused
};

// The private client of the local servers: no proxy, no redirects, one whole-request time-out.
struct LoopbackClient {
  std::chrono::milliseconds timeout{5000};
  util::HttpRequest request(std::string method, std::string url,
                            const std::string& authorization) const;
};

struct TrackedProcess {
  std::uint32_t pid = 0;
  ProcessIdentity identity;
};

struct RunningServer {
  BootstrapConnection connection;         // as the server itself reported it
  std::vector<TrackedProcess> processes;  // the server, then its kernel when it has a live one
};

struct UpdateServices {
  std::vector<RunningServer> servers;        // in the order the profiles were listed
  std::vector<BootstrapConnection> stopped;  // asked to shut down, in that order
  std::vector<bool> recovered;               // one per `stopped`: started again by `recover`
  std::string server_binary;
  std::string resources_dir;
  std::string home;
  LoopbackClient client;

  // What starting a server again needs.
  server::zorvek_server::BrandValues brand;
  server::zorvek_server::Environment environment;
  server::zorvek_server::BootstrapLimits bootstrap_limits;
  UpdateLimits limits;
  const platform::ProcessInfo* processes = &platform::system_process_info();

  // Reads and verifies; changes nothing anywhere.
  static std::expected<UpdateServices, std::string> prepare(const framework::AppHandle& app);
  static std::expected<UpdateServices, std::string> prepare(
      const server::zorvek_server::ServerContext& ctx, const UpdateLimits& limits = {},
      const platform::ProcessInfo& processes = platform::system_process_info());

  // Stops the servers in order, appending each to `stopped` before its shutdown request; the
  // first failure ends it, leaving the later servers untouched.
  std::expected<void, std::string> stop();
  // Bootstraps every stopped server that an earlier call has not already brought back, each
  // until ready; a failure does not stop the others. Nothing stopped: success.
  std::expected<void, std::string> recover();
};

// The three requests. URLs are the endpoint's base URL immediately followed by the path.
// The live record, checked against the recorded one (profile id, instance, pid, base URL).
std::expected<BootstrapConnection, std::string> fetch_server_connection(
    const LoopbackClient& client, const BootstrapConnection& recorded,
    const std::string& display_name);
// Idle: the kernel reports an empty "data" object, or without a kernel native failed.
std::expected<void, std::string> check_server_idle(const LoopbackClient& client,
                                                   const BootstrapConnection& connection);
std::expected<util::HttpResponse, util::HttpError> request_server_shutdown(
    const LoopbackClient& client, const BootstrapConnection& connection);

}  // namespace server::desktop_update_services
