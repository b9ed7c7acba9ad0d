/*
 * Reads, saves and tries out the network proxy setting. The three coroutines at the end parse
 * their argument, run the blocking work on the runtime's pool and flatten its nested result with
 * settle. A save holds the lifecycle lock throughout, checks the setting, prepares the services,
 * then writes the file and restarts them, putting the previous setting back if that fails. A test
 * stores nothing: it resolves the given setting to proxy variables and sends one request through
 * them.
 */
#include "server/network_proxy/commands.h"

#include <utility>

#include "framework/log.h"
#include "server/zorvek_server/zorvek_server.h"
#include "util/ascii.h"
#include "util/error.h"
#include "util/http_client.h"
#include "util/no_proxy.h"
#include "util/web_url.h"

namespace server::network_proxy {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock is unaffected by changes to the system time. Fractions are cut off, so 1.9 ms
// reports as 1.
std::int64_t millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void log_info(const std::string& line) { framework::log::logger(kLogTarget)->info(line); }

// Names the mode but not the proxy URL, which can hold a user name and password.
std::string save_line(const ProxySettings& settings, Clock::time_point start) {
  return "module=network_proxy stage=save mode=" + std::string(mode_name(settings.mode)) +
         " duration_ms=" + std::to_string(millis_since(start));
}

// The pointer refers into `env` and is valid only while that map lives unchanged; null means that
// the variable is absent, not empty.
const std::string* env_value(const ProxyEnvironment& env, const char* name) {
  const auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// The call's "settings" argument; the reason text follows the dispatch's argument errors.
std::expected<ProxySettings, std::string> settings_argument(const char* command,
                                                            const framework::Json& value) {
  auto settings = settings_from_json(value);
  if (!settings)
    return std::unexpected("invalid args `settings` for command `" + std::string(command) +
                           "`: " + settings.error());
  return settings;
}

// A blocking part that did not complete normally answers one fixed code.
template <class T>
std::expected<T, std::string> settle(
    std::expected<std::expected<T, std::string>, std::string> done) {
  // The outer layer says whether the pool finished the work, the inner one is the work's own
  // result. The outer error text is dropped in favour of the fixed code.
  if (!done) return std::unexpected(std::string(kWorkerFailed));
  return std::move(*done);
}

}  // namespace

// ---- get ---------------------------------------------------------------------------------

std::expected<ProxySnapshot, std::string> load_proxy_snapshot(
    const std::expected<std::string, std::string>& home, const SystemProxyReader& system) {
  // The home arrives as an expected value so that a failed lookup is passed on as this call's
  // error, before any file is read.
  if (!home) return std::unexpected(home.error());
  auto stored = TRY(read_settings(*home));
  return snapshot(stored, system);
}

// ---- save --------------------------------------------------------------------------------

SaveContext save_context(const framework::AppHandle& app) {
  auto server = server::zorvek_server::server_context(app);
  SaveContext ctx;
  // A plain pointer: the context does not own the lock, which has to outlive the save.
  ctx.lifecycle_lock = &server.lifecycle->lock;
  ctx.services_suspended = server.services_suspended;
  // Captured by value, because the function is called after this one has returned and its local
  // `server` is gone.
  ctx.data_home = [server] {
    return server::zorvek_server::app_user_home_from(server.brand, server.environment,
                                                     server.user_home);
  };
  ctx.prepare = [server] { return UpdateServices::prepare(server); };
  return ctx;
}

std::expected<void, std::string> save_proxy_settings_command(const SaveContext& ctx,
                                                             ProxySettings settings) {
  const auto start = Clock::now();
  // A context without its own lock falls back to the one of the server module. The guard lives to
  // the end of the function, so the write, the restart and a possible restore happen under one
  // hold.
  util::PoisonMutex& lock =
      ctx.lifecycle_lock ? *ctx.lifecycle_lock : server::zorvek_server::lifecycle_lock();
  auto guard = lock.lock();
  // A poisoned lock means that an earlier holder failed midway, so the save is turned down as
  // busy.
  if (guard.was_poisoned()) return std::unexpected(std::string(kBusy));
  if (ctx.services_suspended && ctx.services_suspended())
    return std::unexpected(std::string("update_busy"));
  // Only proves that the setting can be applied now; the variables themselves are not used.
  if (auto env = resolve(settings, ctx.system); !env) return std::unexpected(env.error());
  // Manual mode stores the URL in the form proxy_url returns. Other modes clear it, so a stale
  // address does not stay in the file.
  if (settings.mode == ProxyMode::Manual) {
    auto url = proxy_url(settings.url);
    if (!url) return std::unexpected(url.error());
    settings.url = std::move(*url);
  } else {
    settings.url.clear();
  }
  // Fetched before the services are prepared, so a failure here leaves nothing to recover.
  auto home = TRY(ctx.data_home());

  auto services = ctx.prepare();
  // Nothing has been written yet, so a refusal leaves the stored setting as it was. Refusals
  // before this point write no log line.
  if (!services) {
    log_info(save_line(settings, start) + " outcome=rejected code=" + services.error());
    return std::unexpected(services.error());
  }
  auto saved = save_proxy_settings(home, settings, *services);
  // Whatever is still down comes back, once, with the setting the file holds now.
  if (!saved) (void)services->recover();
  log_info(save_line(settings, start) + " outcome=" + (saved ? "success" : "failure"));
  return saved;
}

std::expected<void, std::string> save_proxy_settings(const std::string& home,
                                                     const ProxySettings& settings,
                                                     UpdateServices& services) {
  // Read before the write, as it is the only copy to restore from. If it can't be read, the save
  // ends with the file untouched.
  auto previous = TRY(read_settings(home));
  if (auto written = write_settings(home, settings); !written) return written;

  auto restarted = services.stop();
  // Runs only after a clean stop; an error from either step leads to the restore below.
  if (restarted) restarted = services.recover();
  if (restarted) return {};
  // Servers that did not come back are started by the caller, after this restore.
  if (auto restored = write_settings(home, previous); !restored) return restored;
  return restarted;
}

// ---- test --------------------------------------------------------------------------------

nlohmann::ordered_json test_result_to_json(const ProxyTestResult& result) {
  nlohmann::ordered_json out;
  out["status"] = result.status;
  out["durationMs"] = result.duration_ms;
  return out;
}

std::expected<ProxyTestResult, std::string> run_proxy_test(const ProxyEnvironment& env,
                                                           const std::string& target,
                                                           std::chrono::milliseconds timeout) {
  // Every proxy of the environment must be one the client takes, used or not.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY"}) {
    // A bad HTTPS_PROXY fails the test even for an http target, which wouldn't use it.
    if (const auto* proxy = env_value(env, name); proxy && !proxy_url(*proxy))
      return std::unexpected(std::string(kInvalid));
  }
  std::string proxy;
  // A target that can't be parsed, or has another scheme, leaves `proxy` empty and is passed to
  // the client without one.
  if (auto url = util::web_url::parse(target)) {
    const char* name = url->scheme == "https"  ? "HTTPS_PROXY"
                       : url->scheme == "http" ? "HTTP_PROXY"
                                               : nullptr;
    const auto* chosen = name ? env_value(env, name) : nullptr;
    const auto* no_proxy = env_value(env, "NO_PROXY");
    if (chosen && !(no_proxy &&
                    util::no_proxy::bypasses_by_proxy_test_rule(url->host.value_or(""), *no_proxy)))
      proxy = *proxy_url(*chosen);
  }

  auto request = util::outside_request("GET", target, proxy, timeout);
  request.follow_redirects = false;
  request.head_only = true;  // the answer is the status: a slow body must not hold it

  const auto start = Clock::now();
  auto response = util::http_send(request);
  // Taken before logging, so that the log line and the result carry the same duration.
  const auto elapsed = millis_since(start);
  log_info(
      "module=network_proxy stage=test dependency=zorvek_service operation=connect "
      "attempt=1 retry_count=0 duration_ms=" +
      std::to_string(elapsed) + " outcome=" + (response ? "success" : "failure") +
      " http_status=" + (response ? std::to_string(response->status) : "none"));
  if (!response) return std::unexpected(std::string(kTestFailed));
  // Any HTTP status counts as a completed test: a 503 comes back as status 503, and only an
  // exchange without a response is kTestFailed.
  return ProxyTestResult{response->status, elapsed};
}

// ---- commands ----------------------------------------------------------------------------

std::expected<framework::Json, std::string> settings_record(const framework::Json& value) {
  // Parsing and writing back reduces the value to what ProxySettings holds, or gives the parse
  // error.
  auto settings = TRY(settings_from_json(value));
  return framework::Json(settings_to_json(settings));
}

framework::Task<CommandResult> zorvek_network_proxy_get(framework::AppHandle app) {
  auto load_job = app.runtime().blocking(
      [] { return load_proxy_snapshot(server::zorvek_server::data_home()); });
  auto snapshot = settle(co_await std::move(load_job));
  if (!snapshot) co_return std::unexpected(snapshot.error());
  co_return framework::Json(snapshot_to_json(*snapshot));
}

framework::Task<CommandResult> zorvek_network_proxy_save(framework::AppHandle app,
                                                         framework::Json settings) {
  auto parsed = CO_TRY(settings_argument("zorvek_network_proxy_save", settings));
  // Named before the await: g++ 12 destroys a capturing temporary there twice.
  auto save_job = app.runtime().blocking(
      [app, s = std::move(parsed)] { return save_proxy_settings_command(save_context(app), s); });
  auto saved = settle(co_await std::move(save_job));
  if (!saved) co_return std::unexpected(saved.error());
  co_return framework::Json(nullptr);
}

framework::Task<CommandResult> zorvek_network_proxy_test(framework::AppHandle app,
                                                         framework::Json settings) {
  auto parsed = CO_TRY(settings_argument("zorvek_network_proxy_test", settings));
  // Uses the setting from the call, not the stored one, so it can be tried before saving.
  auto resolve_job = app.runtime().blocking([s = std::move(parsed)] { return resolve(s); });
  auto env = settle(co_await std::move(resolve_job));
  if (!env) co_return std::unexpected(env.error());
  // Looked up only once the setting has resolved, so a setting error is reported ahead of an
  // endpoint error.
  auto endpoints = CO_TRY(server::zorvek_server::effective_endpoints());
  // The client blocks until the response head is in: keep it off the scheduler's workers.
  auto test_job = app.runtime().blocking(
      [env = std::move(*env), target = endpoints.service] { return run_proxy_test(env, target); });
  auto result = settle(co_await std::move(test_job));
  if (!result) co_return std::unexpected(result.error());
  co_return framework::Json(test_result_to_json(*result));
}

}  // namespace server::network_proxy
