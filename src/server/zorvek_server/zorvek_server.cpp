/*
 * Resolves where an account's local server lives and bootstraps it. A request passes the account
 * check, gets the packaged program and the data home, then runs bootstrap_locked on the runtime's
 * blocking pool, where the lifecycle lock and the update probe decide whether it may go ahead. A
 * success replaces the single cached connection, which readers get back only after it is matched
 * and validated again. The path helpers take brand and environment as arguments, and thin
 * process-wide forms supply the real ones. Failures travel as strings in std::expected, some of
 * them short codes such as update_busy.
 */
#include "server/zorvek_server/zorvek_server.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "brand/build_variant.h"
#include "framework/log.h"
#include "platform/process_info.h"
#include "server/zorvek_server/bootstrap.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/hex.h"
#include "util/json_strict.h"
#include "util/process.h"
#include "util/utf8_text.h"

namespace server::zorvek_server {

namespace fs = std::filesystem;

namespace {
auto logger() { return framework::log::logger("server::zorvek_server"); }
}  // namespace

const BrandValues& brand_values() {
  // The static is initialised once, even with concurrent first callers, so the returned reference
  // stays valid and needs no lock.
  static const BrandValues values = [] {
    const auto& brand = brand::build_variant::brand();
    BrandValues v;
    v.display_name = brand.display_name;
    v.server_home_override_env = brand.server_home_override_env;
    v.data_home_name = brand.data_homes.prod;
    v.foreign_home_env = brand.foreign_home_env;
    v.endpoints = brand::service_environment::production_endpoints();
    return v;
  }();
  return values;
}

std::string brand_message(const BrandValues& brand, std::string_view tail) {
  return brand.display_name + std::string(tail);
}

// ---- paths -----------------------------------------------------------------------------------

namespace {

std::expected<std::string, std::string> data_home_with(const BrandValues& brand,
                                                       const Environment& env,
                                                       const std::optional<std::string>& home) {
  std::string candidate;
  bool overridden = false;
  // List order decides, not environment order: with names A, B and both set, A wins. A variable
  // that is set but empty also ends the search, and the absolute check below then refuses it
  // instead of falling back to the home directory.
  for (const auto& name : brand.server_home_override_env) {
    if (auto it = env.find(name); it != env.end()) {
      candidate = it->second;
      overridden = true;
      break;
    }
  }
  if (!overridden) {
    // A missing home is an error only here, after the overrides, so a process without one still
    // works when an override is set.
    if (!home) return std::unexpected(std::string("Cannot locate the user directory"));
    candidate = (fs::path(*home) / brand.data_home_name).string();
  }
  // This covers both sources. An empty home joined with a relative data home name stays relative
  // and is refused here, since such a path would depend on the working directory.
  if (!fs::path(candidate).is_absolute())
    return std::unexpected(brand_message(brand, " data directory must be absolute"));
  return candidate;
}

}  // namespace

std::expected<std::string, std::string> data_home_from(const BrandValues& brand,
                                                       const Environment& env) {
  std::optional<std::string> home;
  if (auto it = env.find("HOME"); it != env.end()) home = it->second;
  return data_home_with(brand, env, home);
}

std::expected<std::string, std::string> app_user_home_from(
    const BrandValues& brand, const Environment& env, const std::optional<std::string>& user_home) {
  return data_home_with(brand, env, user_home);
}

std::expected<std::string, std::string> data_home() {
  return data_home_from(brand_values(), util::current_environment());
}

std::expected<std::string, std::string> app_user_home(const framework::AppHandle& app) {
  auto ctx = server_context(app);
  return app_user_home_from(ctx.brand, ctx.environment, ctx.user_home);
}

std::string profile_key_text(std::string_view account_id) {
  // The JSON array quotes and escapes the id; "a1" gives ["prod","a1"]. The replace handler keeps
  // dump from throwing on invalid UTF-8. This text is hashed into the directory name, so a change
  // in its spacing or order would move existing profiles to other paths.
  return util::OrderedJson::array({"prod", std::string(account_id)})
      .dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace);
}

std::string profile_root(const std::string& home, std::string_view account_id) {
  // SHA-256 gives 64 hex digits and the first 32 are kept, which is 128 bits. The name therefore
  // has a fixed length and no separators, whatever the account id holds.
  std::string key =
      util::hex_encode_lower(util::sha256(profile_key_text(account_id))).substr(0, 32);
  return (fs::path(home) / "profiles" / "prod" / key).string();
}

std::expected<PackagedServer, std::string> packaged_server_binary_in(
    const BrandValues& brand, const std::string& resource_dir) {
  if (resource_dir.empty())
    return std::unexpected("Cannot locate packaged " + brand.display_name + " resources");
  // This only composes paths; nothing here checks that the program exists.
  fs::path resources = fs::path(resource_dir) / "zorvek-server";
  return PackagedServer{(resources / "bin" / "zorvek-server").string(), resources.string()};
}

std::expected<ServiceEndpoints, std::string> effective_endpoints(const BrandValues& brand) {
  return brand.endpoints;
}
std::expected<ServiceEndpoints, std::string> effective_endpoints() {
  return effective_endpoints(brand_values());
}

std::expected<std::string, std::string> desktop_data_dir_in(const BrandValues& brand,
                                                            const Environment& env) {
  auto home = TRY(data_home_from(brand, env));
  fs::path dir = fs::path(home) / "desktop";
  std::error_code ec;
  // A directory that already exists is no error, so repeated calls pass. The second test catches a
  // path that exists as something else.
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec))
    return std::unexpected("Cannot prepare " + brand.display_name + " desktop configuration");
  // The mode is set on each call because create_directories applies default permissions and leaves
  // an existing directory's mode alone. Only the last directory is narrowed, not its parents.
  if (::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected("Cannot protect " + brand.display_name + " desktop configuration");
  return path_text(dir.string());
}

std::expected<std::string, std::string> desktop_data_dir() {
  return desktop_data_dir_in(brand_values(), util::current_environment());
}

std::string roundtable_workspace_root(const std::string& root) {
  return path_text((fs::path(root) / "roundtable-workspaces").string());
}

std::vector<std::string> roundtable_workspace_roots(const std::string& profile_root) {
  std::vector<std::string> roots{roundtable_workspace_root(profile_root)};
  std::error_code ec;
  // canonical needs an existing path; when it fails, only the given form is returned. If /link
  // points to /data, the root /link/p yields workspaces under /link/p first and /data/p second.
  fs::path canonical = fs::canonical(profile_root, ec);
  if (!ec && canonical != fs::path(profile_root))
    roots.push_back(roundtable_workspace_root(canonical.string()));
  return roots;
}

std::string path_text(const std::string& path) { return util::utf8_text::lossy(path); }

// ---- lifecycle -------------------------------------------------------------------------------

Lifecycle& process_lifecycle() {
  // ServerContext points here by default, so contexts that keep the default share one lock and one
  // cache.
  static Lifecycle lifecycle;
  return lifecycle;
}

util::PoisonMutex& lifecycle_lock() { return process_lifecycle().lock; }

void store_cached_connection(Lifecycle& lifecycle, const std::string& home,
                             const BootstrapConnection& record) {
  auto guard = lifecycle.cache_mutex.lock();
  if (guard.was_poisoned()) return;
  // There is a single slot: storing a record for another home or account displaces the previous
  // one.
  lifecycle.cache = CachedConnection{home, record};
}

std::optional<BootstrapConnection> cached_connection_for(Lifecycle& lifecycle,
                                                         const std::string& home,
                                                         std::string_view account_id,
                                                         std::string_view display_name) {
  auto guard = lifecycle.cache_mutex.lock();
  if (guard.was_poisoned() || !lifecycle.cache) return std::nullopt;
  // Comparing as paths makes /a//b equal to /a/b, but the file system is not consulted, so a
  // symbolic link and its target count as different homes.
  if (fs::path(lifecycle.cache->home) != fs::path(home)) return std::nullopt;
  // Validation runs on each lookup, because the slot may hold another account's record. A mismatch
  // leaves the entry in place.
  if (!validate_connection(lifecycle.cache->connection, account_id, display_name))
    return std::nullopt;
  return lifecycle.cache->connection;
}

namespace {
std::mutex& probe_mutex() {
  static std::mutex m;
  return m;
}
// Touch the slot only while holding probe_mutex, as both functions below do.
SuspendedProbe& probe_slot() {
  static SuspendedProbe probe;
  return probe;
}
}  // namespace

void set_services_suspended_probe(SuspendedProbe probe) {
  std::lock_guard lock(probe_mutex());
  probe_slot() = std::move(probe);
}

bool update_services_suspended(const framework::AppHandle& app) {
  SuspendedProbe probe;
  {
    // The probe is copied under the lock and called after its release. A probe that called
    // set_services_suspended_probe would otherwise deadlock on this non-recursive mutex.
    std::lock_guard lock(probe_mutex());
    probe = probe_slot();
  }
  return probe && probe(app);
}

ServerContext server_context(const framework::AppHandle& app) {
  ServerContext ctx;
  ctx.brand = brand_values();
  ctx.environment = util::current_environment();
  const auto& paths = app.paths();
  // An empty path is left as no home, so the caller gets the "Cannot locate the user directory"
  // error and not the one about absolute paths.
  if (!paths.home_dir.empty()) ctx.user_home = paths.home_dir;
  ctx.resource_dir = paths.resource_dir;
  // The environment and paths are snapshots, but this is evaluated at each call, so a suspension
  // that starts after the context was built is still noticed. The lambda holds its own copy of the
  // handle.
  ctx.services_suspended = [app] { return update_services_suspended(app); };
  return ctx;
}

// ---- bootstrap -------------------------------------------------------------------------------

std::expected<void, std::string> check_account_id(const BrandValues& brand,
                                                  std::string_view account_id) {
  // The explicit length 3 keeps the NUL in the search set; a view built from the bare literal
  // would end before it.
  if (account_id.empty() || account_id.size() > 200 ||
      account_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return std::unexpected("Invalid " + brand.display_name + " account");
  return {};
}

std::expected<BootstrapConnection, std::string> bootstrap_locked(
    const ServerContext& ctx, const PackagedServer& packaged, const std::string& home,
    const std::string& account_id, const std::optional<std::string>& directory) {
  // The guard is held until return, across the whole run and the cache update, so bootstraps
  // sharing this lifecycle go one at a time. The cache mutex is taken inside this lock; keep that
  // order.
  auto guard = ctx.lifecycle->lock.lock();
  if (guard.was_poisoned()) return std::unexpected(std::string("update_server_unavailable"));
  // Asked after the lock is obtained, so a suspension that began while this call was waiting still
  // stops it.
  if (ctx.suspended()) return std::unexpected(std::string("update_busy"));
  auto record = run_bootstrap(
      ctx.brand, ctx.environment,
      BootstrapRun{packaged.program, packaged.resources, home, account_id, directory}, ctx.limits);
  // A failed run returns before the store, leaving the earlier cached connection as it was.
  if (!record) return record;
  store_cached_connection(*ctx.lifecycle, home, *record);
  return record;
}

// The context and strings are taken by value so that they live in the coroutine frame across
// suspension. The runtime is only a reference and must outlive the task.
framework::Task<std::expected<BootstrapConnection, std::string>> bootstrap_server_for_account(
    framework::Runtime& runtime, ServerContext ctx, std::string account_id,
    std::optional<std::string> directory) {
  if (auto valid = check_account_id(ctx.brand, account_id); !valid)
    co_return std::unexpected(valid.error());
  auto packaged = CO_TRY(packaged_server_binary_in(ctx.brand, ctx.resource_dir));
  auto home = CO_TRY(app_user_home_from(ctx.brand, ctx.environment, ctx.user_home));
  // Only pointers into this frame go to the pool (the frame outlives the await): owning
  // captures do not survive the hand-over intact with this compiler.
  std::expected<BootstrapConnection, std::string> result = std::unexpected(std::string());
  const ServerContext* c = &ctx;
  const PackagedServer* p = &packaged;
  const std::string* h = &home;
  const std::string* a = &account_id;
  const std::optional<std::string>* d = &directory;
  auto* out = &result;
  auto done = co_await runtime.blocking(
      [c, p, h, a, d, out] { *out = bootstrap_locked(*c, *p, *h, *a, *d); });
  // Two failures are kept apart: done says whether the job ran on the pool, while result carries
  // the bootstrap's own outcome. The worker's detail goes to the log and the caller gets a general
  // message.
  if (!done) {
    logger()->warn("bootstrap worker failed: {}", done.error());
    co_return std::unexpected(brand_message(ctx.brand, " Server bootstrap worker failed"));
  }
  co_return result;
}

framework::Task<std::expected<BootstrapConnection, std::string>> bootstrap_server_for_account(
    framework::AppHandle app, std::string account_id, std::optional<std::string> directory) {
  // The handle stays in this frame while the inner task is awaited, so it is still held while that
  // task uses its runtime.
  co_return co_await bootstrap_server_for_account(app.runtime(), server_context(app),
                                                  std::move(account_id), std::move(directory));
}

framework::Task<std::expected<framework::Json, std::string>> bootstrap_ready_connection(
    framework::Runtime& runtime, ServerContext ctx, std::string account_id,
    std::optional<std::string> directory) {
  auto connection = co_await bootstrap_server_for_account(
      runtime, std::move(ctx), std::move(account_id), std::move(directory));
  if (!connection) co_return std::unexpected(connection.error());
  // A connection that is not ready becomes an error here, although the bootstrap itself succeeded
  // and has already been cached.
  auto ready = CO_TRY(require_ready(std::move(*connection)));
  co_return framework::Json(connection_to_json(ready));
}

framework::Task<std::expected<framework::Json, std::string>> bootstrap_any_connection(
    framework::Runtime& runtime, ServerContext ctx, std::string account_id) {
  auto connection = co_await bootstrap_server_for_account(runtime, std::move(ctx),
                                                          std::move(account_id), std::nullopt);
  // Only a failed bootstrap is an error; require_ready is left out so that the page also receives
  // connections that are not ready.
  if (!connection) co_return std::unexpected(connection.error());
  co_return framework::Json(connection_to_json(*connection));
}

}  // namespace server::zorvek_server
