/*
 * Installs a workbench package and starts its sidecar, undoing the install when a later step
 * fails. The download and its checks come before the store lock; under the lock the old sidecar is
 * stopped, the package is unpacked and moved into place, and the new sidecar is started and
 * persisted. What can still be taken back travels in one shared `Pending` from the staging job to
 * the end. It is then either committed, rolled back by take_back, or left in place when the start
 * reports that it was abandoned.
 */
#include "workbench/sidecar_install.h"

#include <memory>
#include <optional>
#include <vector>

#include "server/runtime_control_store/runtime_control_store.h"
#include "util/web_url.h"
#include "workbench/checks.h"
#include "workbench/manifest.h"
#include "workbench/package_archive.h"
#include "workbench/package_download.h"
#include "workbench/pending_start.h"
#include "workbench/persist.h"
#include "workbench/retention.h"
#include "workbench/running_sidecars.h"
#include "workbench/sidecar_launch.h"
#include "workbench/sidecar_start.h"
#include "workbench/start_steps.h"

namespace workbench::sidecar_install {
namespace fs = std::filesystem;
using requests::ValidatedSidecarAuthContext;
using requests::WorkbenchSidecarInstallRequest;
using sidecar_reports::WorkbenchSidecarStartResult;
using start_steps::check_not_suspended;

namespace {
using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Each Location passes the package URL rules before it is requested.
std::expected<std::string, std::string> next_package_url(
    const std::string& current, const std::optional<std::string>& location) {
  // A relative Location is resolved against the URL that sent it: "v2.zip" answered for the path
  // "/pkg/v1.zip" leads to "/pkg/v2.zip". A missing Location is passed on as a null pointer for
  // the check to judge.
  auto base = util::web_url::parse(current);
  if (!base) return std::unexpected("Workbench package redirect URL is invalid: " + base.error());
  auto next = checks::resolve_package_redirect_url(*base, location ? &*location : nullptr);
  if (!next) return std::unexpected(next.error());
  return next->serialize();
}

util::Result<Bytes> download(const CommandEnv& env, const WorkbenchSidecarInstallRequest& request,
                             const std::string& url) {
  auto bytes = TRY(package_download::download_package(url, request.package_size_bytes,
                                                      next_package_url, env.download));
  // The size is compared first because it costs nothing, then the hash over the full content. Both
  // must agree with the request before the bytes are handed on.
  TRY(checks::validate_package_size(bytes.size(), request.package_size_bytes));
  TRY(checks::validate_package_sha256(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      request.package_sha256));
  // Shared and constant, so the copy captured by the staging job is a pointer and not a second
  // archive in memory.
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// What a failed install takes back, dropped on the blocking pool: a new version is retired, a
// replaced copy of this version returns to its place.
struct Pending {
  // Optional so that a job can destroy it on the blocking pool while the coroutine still holds the
  // `Pending` around it.
  std::optional<package_archive::InstalledPackage> installed;
  // Set only when the version was not there before. For a replaced copy it stays empty, since
  // `installed` brings the earlier one back.
  std::optional<retention::UncommittedPackage> guard;
  pending_start::PendingStart start;
  // As a killed shell would: the package stays where it is, for the next start to find.
  void abandon() {
    // Committing disarms both objects, so their later destruction leaves the package where it is.
    if (guard) guard->commit();
    if (installed) installed->commit();
  }
  ~Pending() {
    guard.reset();
    installed.reset();
  }
};

// Steps under the lock before the start: the old sidecar stops, the archive is unpacked and
// prepared in staging and moved into place.
util::Result<std::shared_ptr<Pending>> stage(const CommandEnv& env, const fs::path& root,
                                             const WorkbenchSidecarInstallRequest& request,
                                             const manifest::WorkbenchPackageManifest& manifest,
                                             const Bytes& bytes) {
  TRY(pending_start::clean_up_abandoned_start(root, request.workbench_id, env.stop_timings,
                                              *env.process_info));
  // Comes after the download and manifest checks, so a bad package leaves the running sidecar
  // alone. It must come before the move, which may replace the directory that sidecar runs from.
  TRY(running_sidecars::stop_workbench_sidecar_by_id(*env.state, root, request.workbench_id,
                                                     "before reinstall", env.stop_timings,
                                                     *env.process_info));
  const fs::path staging = TRY(package_archive::prepare_staging_dir(
      root, request.workbench_id, request.version,
      [](const fs::path& r) { retention::cleanup_stale_staging(r); }));
  package_archive::StagingDir staging_guard(staging);
  TRY(package_archive::extract_zip_to(*bytes, staging));
  // Written after unpacking, so the validated manifest from the request is the one that stands,
  // whatever the archive held in its place.
  TRY(manifest::write_manifest_file(staging, manifest));
  // Resolved in staging already, so an archive without a usable entrypoint fails before anything
  // is moved into place.
  TRY(manifest::ensure_executable(TRY(manifest::resolve_entrypoint(staging, manifest.entrypoint))));
  auto installed = TRY(
      package_archive::install_staging_dir(root, request.workbench_id, request.version, staging));
  auto pending = std::make_shared<Pending>();
  // This and the path are read before `installed` is moved away below.
  const bool replaced = installed.replaced().has_value();
  const fs::path dir = installed.path();
  pending->installed.emplace(std::move(installed));
  // Installing 2.0 beside 1.0 sets the guard and names the directory in the pending start.
  // Installing 2.0 over 2.0 does neither. From here on an early return destroys the only
  // `Pending`, which undoes the move on this pool thread.
  if (!replaced) pending->guard.emplace(root, request.workbench_id, dir, *env.process_info);
  // A new version stays findable should the shell die before it is recorded.
  auto entrypoint = manifest::resolve_entrypoint(dir, manifest.entrypoint);
  if (!entrypoint) return util::fail(entrypoint.error());
  auto start = start_steps::record_pending_start(
      root, request.workbench_id, request.version, dir, *entrypoint,
      replaced ? std::nullopt : std::optional<fs::path>(dir));
  if (!start) return util::fail(start.error());
  pending->start = std::move(*start);
  return pending;
}

start_steps::StartTarget install_target(const WorkbenchSidecarInstallRequest& r) {
  return {r.workbench_id, r.workbench_code, r.version, r.platform, r.arch};
}

struct Ready {
  start_steps::Launch launch;
  fs::path data_home;
};

util::Result<Ready> ready(const CommandEnv& env, const fs::path& root, const fs::path& package_dir,
                          const manifest::WorkbenchPackageManifest& manifest) {
  Ready r;
  r.launch = TRY(start_steps::prepare_launch(env, root, package_dir, manifest));
  r.data_home = TRY(env.data_home());
  return r;
}

// Drops what a failed install moved into place, on the blocking pool and under the lock; its
// pending start goes with it unless a sidecar of it may still run.
framework::Task<void> take_back(framework::Runtime& runtime, std::shared_ptr<Pending> pending,
                                fs::path root, bool no_child) {
  // The resets happen inside the job because the coroutine holds a reference too, and dropping
  // that one last would do the file work outside the pool. The outcome is ignored, so the caller
  // still reports the error that led here.
  auto job = runtime.blocking([pending, root, no_child] {
    pending->guard.reset();
    pending->installed.reset();
    if (no_child) (void)pending_start::clear_pending_start(root, pending->start.workbench_id);
    return 0;
  });
  (void)co_await std::move(job);
}

framework::Task<util::Result<WorkbenchSidecarStartResult>> install_steps(
    CommandEnv env, WorkbenchSidecarInstallRequest request, ValidatedSidecarAuthContext auth) {
  CO_TRY(check_not_suspended(env));
  CO_TRY(requests::validate_install_request(request));
  const auto url = CO_TRY(checks::validate_package_url(request.package_url));
  auto& runtime = *env.runtime;

  auto download_job = runtime.blocking(
      [env, request, href = url.serialize()] { return download(env, request, href); });
  auto done1_ = co_await std::move(download_job);
  const Bytes bytes = CO_TRY(util::flatten(std::move(done1_)));
  const auto manifest = CO_TRY(manifest::validate_manifest(request.manifest));
  const fs::path root = CO_TRY(env.store_root());
  // Counted only after the download, so a slow transfer neither holds the store lock nor makes a
  // stop of all sidecars wait longer.
  const running_sidecars::StartInFlight in_flight(*env.state);

  auto locked = co_await start_steps::lock_for_start(env, root);
  auto lock = CO_TRY(std::move(locked));

  auto stage_job = runtime.blocking(
      [env, root, request, manifest, bytes] { return stage(env, root, request, manifest, bytes); });
  auto done3_ = co_await std::move(stage_job);
  auto staged = util::flatten(std::move(done3_));
  // Nothing to take back here: a failing stage has already undone its own work.
  if (!staged) co_return util::fail(staged.error());
  std::shared_ptr<Pending> pending = std::move(*staged);
  const fs::path package_dir = pending->installed->path();

  // From here on a failure takes the package back before the lock goes.
  auto ready_job = runtime.blocking(
      [env, root, package_dir, manifest] { return ready(env, root, package_dir, manifest); });
  auto done4_ = co_await std::move(ready_job);
  auto prepared = util::flatten(std::move(done4_));
  if (!prepared) {
    // No sidecar has been started yet, so the pending start can be cleared along with the package.
    co_await take_back(runtime, pending, root, true);
    co_return util::fail(prepared.error());
  }

  const start_steps::StartTarget target = install_target(request);
  auto start = co_await sidecar_start::start_workbench_sidecar_process(
      runtime, *env.state,
      start_steps::start_inputs(env, root, target, package_dir, prepared->launch,
                                prepared->data_home, manifest,
                                sidecar_launch::new_sidecar_start_context(auth), pending->start),
      env.memory);
  if (!start) {
    // An abandoned start is told apart by its error value. Package and pending start are then left
    // for the next start to find, while other failures roll the package back.
    if (start.error() == sidecar_start::kAbandoned) {
      pending->abandon();
    } else {
      // The start removed its pending record once its child was stopped.
      co_await take_back(runtime, pending, root, false);
    }
    co_return util::fail(start.error());
  }

  persist::InstallFacts facts = start_steps::install_facts(target, package_dir, manifest, *start);
  // These fields are known only to an install; an ensure persists its facts without setting them.
  facts.package_sha256 = request.package_sha256;
  facts.package_size_bytes = request.package_size_bytes;
  facts.name = request.name;
  facts.description = request.description;
  facts.icon_url = request.icon_url;
  facts.sync_state = "pending";
  auto persist_job = runtime.blocking([env, root, manifest, facts] {
    return start_steps::publish_and_persist(env, root, manifest, facts,
                                            "after failed install persistence");
  });
  auto done5_ = co_await std::move(persist_job);
  auto recorded = util::flatten(std::move(done5_));
  // The same split as after a failed start, and still under the lock, so no other start can meet a
  // package that is half taken back.
  if (!recorded) {
    if (recorded.error() == sidecar_start::kAbandoned) {
      pending->abandon();
    } else {
      co_await take_back(runtime, pending, root, false);
    }
    co_return util::fail(recorded.error());
  }

  // Recorded: the guard stands down and a replaced copy of this version goes.
  auto commit_job = runtime.blocking([pending] {
    // Both commits have to come before the resets, because destroying an uncommitted object takes
    // the package back. The guard is empty after a reinstall, while `installed` is always set at
    // this point.
    if (pending->guard) pending->guard->commit();
    pending->installed->commit();
    pending->guard.reset();
    pending->installed.reset();
    return 0;
  });
  (void)co_await std::move(commit_job);
  // Held until the replaced copy has been dealt with, and given up before the result is put
  // together.
  lock.release();

  co_return co_await start_steps::start_result(env, root, std::move(*recorded));
}
}  // namespace

// The install without status events; install_workbench_sidecar adds those around it.
framework::Task<util::Result<WorkbenchSidecarStartResult>> install_workbench_package(
    CommandEnv env, WorkbenchSidecarInstallRequest request, ValidatedSidecarAuthContext context) {
  co_return co_await install_steps(std::move(env), std::move(request), std::move(context));
}

framework::Task<util::Result<util::OrderedJson>> install_workbench_sidecar(
    CommandEnv env, WorkbenchSidecarInstallRequest request,
    requests::WorkbenchSidecarAuthContext context) {
  auto auth = CO_TRY(requests::validate_sidecar_auth_context(context));
  // The callback and the target are taken out first, since `env` and `request` are moved within
  // the same call that needs them.
  auto emit = env.emit;
  const auto target = install_target(request);
  auto result = co_await start_steps::with_status_events(
      std::move(emit), target,
      install_workbench_package(std::move(env), std::move(request), std::move(auth)));
  if (!result) co_return util::fail(result.error());
  co_return sidecar_reports::to_json(*result);
}

}  // namespace workbench::sidecar_install
