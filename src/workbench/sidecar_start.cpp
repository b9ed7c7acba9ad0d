/*
 * Starts a sidecar process and answers once it is healthy and registered. The start picks a port,
 * asks for the Memory origin, spawns the child, records its pid, probes health and version until a
 * deadline, then moves the process handle into the shared state under its lock. A failure after
 * the spawn is kept as text and leads to one place that stops the child. Blocking work runs as
 * jobs on the runtime and is awaited, so the pointers those jobs hold into the coroutine's frame
 * stay valid.
 */
#include "workbench/sidecar_start.h"

#include <asio/steady_timer.hpp>

#include "framework/log.h"
#include "server/processes/process_identity.h"
#include "server/zorvek_server/memory.h"
#include "server/zorvek_server/zorvek_server.h"
#include "util/http_client.h"
#include "util/process.h"

namespace workbench::sidecar_start {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
auto logger() { return framework::log::logger("app_lib::workbench_sidecar_installer"); }

// Waits on a timer instead of sleeping, so the io thread can serve other work between probe
// rounds.
framework::Task<void> pause(framework::Runtime& runtime, std::chrono::milliseconds delay) {
  asio::steady_timer timer(runtime.io(), delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// NotYet keeps the wait loop going until its deadline; the other two end it at once.
enum class Round { Healthy, NotYet, Exited };

struct ProbeRound {
  running_sidecars::WorkbenchProcessHandle* handle;
  std::string health_url, version_url;
  std::chrono::milliseconds timeout;
  util::Result<Round> operator()() const {
    // Liveness comes first, so a child that has exited ends the wait at once instead of using up
    // the whole startup timeout.
    auto running = handle->poll_running();
    if (!running)
      return util::fail("failed to inspect Workbench Sidecar process: " + running.error());
    if (!*running) return Round::Exited;
    // The version is probed once health has passed. A round can therefore take up to twice the
    // probe timeout: with 1 s, about 2 s.
    if (probe_workbench_health(health_url, timeout) && probe_workbench_health(version_url, timeout))
      return Round::Healthy;
    return Round::NotYet;
  }
};

// Without a pending root there is no record to clear. If the stop does not succeed, the record
// stays, still naming a process that may be alive.
struct StopJob {
  running_sidecars::WorkbenchProcessHandle* handle;
  std::string reason;
  sidecar_stop::StopTimings timings;
  std::optional<fs::path> pending_root;
  std::string workbench_id;
  void operator()() const {
    if (running_sidecars::stop_workbench_process(*handle, reason, timings) && pending_root)
      (void)pending_start::clear_pending_start(*pending_root, workbench_id);
  }
};

// The spawned child's pid and identity into the pending record, before its health is awaited.
struct RecordPidJob {
  fs::path root;
  pending_start::PendingStart* pending;
  std::uint32_t pid;
  util::Result<void> operator()() const {
    // A failed capture returns its error here, which the start treats as a failure; an empty
    // identity is the separate case below.
    auto identity = TRY(server::processes::capture_process_identity(pid));
    // Already gone: the health wait sees the exit; a pid without an identity is never written.
    if (!identity) return {};
    // The pid and identity are set together and then written, so the record on disk does not get
    // one without the other from this job.
    pending->pid = pid;
    pending->process_identity = std::move(*identity);
    return pending_start::write_pending_start(root, *pending);
  }
};

// Under the state lock: the replaced handle is stopped, the new one goes in. A poisoned lock
// leaves the child ours to stop.
struct RegisterJob {
  running_sidecars::WorkbenchSidecarState* state;
  std::string workbench_id;
  running_sidecars::WorkbenchProcessHandle* handle;
  sidecar_stop::StopTimings timings;
  // True means the handle has been moved into the state and the caller must not use its own any
  // more. False leaves it untouched, so the caller can still stop the child with it.
  bool operator()() const {
    auto guard = state->lock.lock();
    if (guard.was_poisoned()) return false;
    if (auto it = state->running.find(workbench_id); it != state->running.end()) {
      (void)running_sidecars::stop_workbench_process(it->second, "before replacing managed sidecar",
                                                     timings);
      // The old entry must go first, because emplace does not replace the value of an existing
      // key.
      state->running.erase(it);
    }
    // Logged before the move below, while the handle still holds its version and pid.
    logger()->info("started Workbench Sidecar workbench_id={} version={} pid={}", workbench_id,
                   handle->version, handle->pid());
    state->running.emplace(workbench_id, std::move(*handle));
    return true;
  }
};

// Parameters are taken by value because the coroutine is suspended while they are still needed. A
// connection error is passed on as it is.
framework::Task<util::Result<std::string>> memory_origin_for(framework::AppHandle app,
                                                             std::string account_id) {
  auto connection = co_await server::zorvek_server::bootstrap_server_for_account(
      app, std::move(account_id), std::nullopt);
  if (!connection) co_return util::fail(connection.error());
  auto job =
      app.runtime().blocking([server = connection->server] { return fetch_memory_origin(server); });
  auto fetched = co_await std::move(job);
  // This covers a job that failed to run; an error from the fetch itself is inside the result and
  // is returned unchanged below.
  if (!fetched) co_return util::fail(memory_configuration_unavailable_error());
  co_return std::move(*fetched);
}
}  // namespace

bool probe_workbench_health(const std::string& url, std::chrono::milliseconds timeout) {
  util::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = timeout;
  request.proxy.clear();
  request.follow_redirects = true;
  request.max_response_bytes = 1024 * 1024;
  auto response = util::http_send(request);
  // Any status from 200 to 299 passes. With redirects followed, it is the final answer that
  // counts; no answer at all reads as unhealthy.
  return response && response->status >= 200 && response->status <= 299;
}

// The same two probes in the same order as a startup round, but without looking at the process.
// Each probe gets the full timeout.
bool workbench_health_client(const std::string& base_url,
                             const manifest::WorkbenchPackageManifest& manifest,
                             std::chrono::milliseconds timeout) {
  if (!probe_workbench_health(sidecar_launch::join_url_path(base_url, manifest.health_path),
                              timeout))
    return false;
  return probe_workbench_health(sidecar_launch::join_url_path(base_url, manifest.version_path),
                                timeout);
}

std::string memory_configuration_unavailable_error() { return "memory_configuration_unavailable"; }

util::Result<std::string> fetch_memory_origin(const server::zorvek_server::LocalConnection& server,
                                              std::chrono::milliseconds timeout) {
  auto auth = server.headers.find("authorization");
  // A connection without credentials has its own error, so it can be told apart from a server that
  // answers but has no usable configuration.
  if (auth == server.headers.end()) return util::fail("zorvek_connection_lost");
  auto request =
      util::loopback_request("GET", server.base_url + "/zorvek-server/v1/service-config", timeout);
  request.headers.emplace_back("authorization", auth->second);
  auto response = util::http_send(request);
  if (!response || response->status < 200 || response->status > 299)
    return util::fail(memory_configuration_unavailable_error());
  auto config = server::zorvek_server::decode_memory_service_configuration(response->body);
  // A "ready" status without an address is refused just like a status that is not ready.
  if (!config || config->status != "ready" || !config->memory_base_url)
    return util::fail(memory_configuration_unavailable_error());
  return server::zorvek_server::validated_memory_origin(*config->memory_base_url);
}

MemoryOriginSource local_server_memory_origin(framework::AppHandle app) {
  // The lambda holds its own copy of the app handle and passes it by value into the coroutine,
  // which therefore does not depend on the lambda staying alive.
  return [app](std::string account_id) { return memory_origin_for(app, std::move(account_id)); };
}

framework::Task<util::Result<StartResult>> start_workbench_sidecar_process(
    framework::Runtime& runtime, running_sidecars::WorkbenchSidecarState& state, StartInputs in,
    MemoryOriginSource memory) {
  // Chosen before the spawn because the child learns its port from its environment; a failure here
  // returns with nothing to clean up.
  const std::uint16_t port = CO_TRY(sidecar_launch::allocate_port());
  const std::string base_url =
      "http://" + std::string(sidecar_launch::kLoopbackHost) + ":" + std::to_string(port);

  std::string memory_origin;
  // Memory is optional. An empty source skips the request, and a failed one is logged without its
  // error text; in both cases the origin stays empty and the start goes on.
  if (memory) {
    auto origin = co_await memory(in.context.account_id);
    if (origin) {
      memory_origin = std::move(*origin);
    } else {
      logger()->warn("Memory configuration unavailable; starting Avatar without a Memory endpoint");
    }
  }

  util::SpawnOptions command;
  command.argv = {in.entrypoint.string()};
  sidecar_launch::configure_workbench_sidecar_command(
      command, in.manifest, port,
      {in.package_dir, in.store_root, in.data_home, in.data_home / "avatar",
       in.connector_resource_dir},
      in.context, memory_origin, std::move(in.inherited_env));
  // An empty hook never abandons. When the hook returns true, the start returns at that step
  // without running the stop job at the end.
  const auto abandon = [&](StartStep step) { return in.abandon && in.abandon(step); };
  if (abandon(StartStep::Recorded)) co_return util::fail(kAbandoned);
  auto child = util::spawn(command);
  if (!child) {
    // No process exists, so the pending record has nothing left to describe and is removed at
    // once.
    if (in.pending) (void)pending_start::clear_pending_start(in.store_root, in.workbench_id);
    co_return util::fail("failed to spawn Workbench Sidecar: " + child.error());
  }
  running_sidecars::WorkbenchProcessHandle handle(static_cast<std::uint32_t>(child->pid),
                                                  in.version, base_url, in.context.account_id,
                                                  in.context.user_token_digest);
  if (abandon(StartStep::Spawned)) co_return util::fail(kAbandoned);
  // Empty means that the start is still on course. The first failure fills it, the later stages
  // are then skipped, and control falls through to the stop job.
  std::string failure;
  if (in.pending) {
    auto job = runtime.blocking(RecordPidJob{in.store_root, &*in.pending, handle.pid()});
    auto recorded = co_await std::move(job);
    // Two layers of result: the outer one says whether the job ran, the inner one whether the
    // record was written.
    if (!recorded) {
      failure = "failed to record Workbench Sidecar start: " + recorded.error();
    } else if (!*recorded) {
      failure = "failed to record Workbench Sidecar start: " + recorded->error();
    }
  }
  if (failure.empty() && abandon(StartStep::Waiting)) co_return util::fail(kAbandoned);

  const auto timeout =
      in.startup_timeout.value_or(std::chrono::seconds(in.manifest.startup_timeout_seconds));
  // Counted from here, so the Memory request, the spawn and the recording do not use up startup
  // time. A steady clock ignores changes to the system time.
  const auto deadline = Clock::now() + timeout;
  const ProbeRound round{&handle, sidecar_launch::join_url_path(base_url, in.manifest.health_path),
                         sidecar_launch::join_url_path(base_url, in.manifest.version_path),
                         in.probe_timeout};
  // The deadline is tested after a round, so at least one probe runs even with a timeout of 0.
  // With a 10 s timeout, 200 ms interval and 1 s probe timeout, a round failing at 9.9 s is
  // followed by another from 10.1 s to about 12.1 s, and a healthy answer then still counts.
  while (failure.empty()) {
    auto job = runtime.blocking(round);
    auto probed = co_await std::move(job);
    if (!probed) {
      failure = "failed to inspect Workbench Sidecar process: " + probed.error();
      break;
    }
    if (!*probed) {
      failure = probed->error();
      break;
    }
    if (**probed == Round::Exited) {
      failure = "Workbench Sidecar exited before becoming healthy";
      break;
    }
    if (**probed == Round::Healthy) break;
    if (Clock::now() >= deadline) {
      failure = "Workbench Sidecar did not become healthy before timeout";
      break;
    }
    co_await pause(runtime, in.probe_interval);
  }
  if (failure.empty()) {
    // Registration waits for health, so the sidecar being replaced is not stopped until its
    // successor answers.
    auto job = runtime.blocking(RegisterJob{&state, in.workbench_id, &handle, in.stop_timings});
    auto registered = co_await std::move(job);
    if (registered && *registered) {
      if (abandon(StartStep::Healthy)) co_return util::fail(kAbandoned);
      // The pid comes from the spawn result because the handle has been moved into the state by
      // now.
      co_return StartResult{base_url, static_cast<std::uint32_t>(child->pid)};
    }
    // A job that failed to run and a poisoned lock are reported with the same text.
    failure = running_sidecars::kPoisonedState;
  }
  // Nothing may keep running unowned: the child is stopped before the error is answered, and
  // its pending record goes only once it is.
  auto stop_job = runtime.blocking(StopJob{&handle, "after startup failure", in.stop_timings,
                                           in.pending ? std::optional(in.store_root) : std::nullopt,
                                           in.workbench_id});
  (void)co_await std::move(stop_job);
  // The original cause is answered; the outcome of the stop does not replace it.
  co_return util::fail(failure);
}

}  // namespace workbench::sidecar_start
