/*
 * Turns ensure, repair, restart, stop and status requests into ordered blocking jobs, with the
 * coroutines awaiting one job before they queue the next. An ensure holds the store lock from its
 * preparation until the run is persisted, so that no other start gets in between. Repair and
 * restart look up the install record and then join the ensure path, which takes the lock itself,
 * so they must not hold it by then. Status rows are worked out without that lock, from the handles
 * in the shared state first and from the run record on disk second.
 */
#include "workbench/sidecar_commands.h"

#include <system_error>

#include "framework/log.h"
#include "platform/host_target.h"
#include "server/runtime_control_store/runtime_control_store.h"
#include "workbench/checks.h"
#include "workbench/installed.h"
#include "workbench/manifest.h"
#include "workbench/pending_start.h"
#include "workbench/run_record.h"
#include "workbench/running_sidecars.h"
#include "workbench/sidecar_launch.h"
#include "workbench/sidecar_start.h"
#include "workbench/sidecar_stop.h"
#include "workbench/start_steps.h"

namespace workbench::sidecar_commands {
namespace fs = std::filesystem;
using registry::WorkbenchInstallRecord;
using requests::ValidatedSidecarAuthContext;
using requests::WorkbenchSidecarEnsureRequest;
using server::runtime_control_store::display_path;
using sidecar_reports::WorkbenchSidecarStartResult;
using sidecar_reports::WorkbenchSidecarStatus;
using start_steps::check_not_suspended;
using util::OrderedJson;

namespace {
auto logger() { return framework::log::logger("app_lib::workbench_sidecar_installer"); }

// The installed package and what to do with a sidecar already running, under the store lock.
struct Prepared {
  fs::path package_dir;
  manifest::WorkbenchPackageManifest manifest;
  start_steps::Launch launch;
  // Set only when version, account and token digest are unchanged. Empty means that no sidecar is
  // left to keep, so the ensure has to start one.
  std::optional<running_sidecars::ReusableSidecar> reusable;
};

// The question about the running sidecar comes last on purpose: it may stop that sidecar, so a
// missing package or an unreadable manifest has to fail before it is asked.
util::Result<Prepared> prepare(const CommandEnv& env, const fs::path& root,
                               const WorkbenchSidecarEnsureRequest& request,
                               const sidecar_launch::SidecarStartContext& context) {
  // What a start of this workbench left when its shell was killed goes before anything else.
  TRY(pending_start::clean_up_abandoned_start(root, request.workbench_id, env.stop_timings,
                                              *env.process_info));
  Prepared p;
  p.package_dir = registry::installed_package_dir(root, request.workbench_id, request.version);
  std::error_code ec;
  // With the error code the check does not throw. A path that cannot be examined counts as not
  // installed, just like one that does not exist.
  if (!fs::is_directory(p.package_dir, ec))
    return util::fail("Workbench package is not installed at " + display_path(p.package_dir));
  p.manifest = TRY(manifest::read_manifest_file(p.package_dir));
  p.launch = TRY(start_steps::prepare_launch(env, root, p.package_dir, p.manifest));
  p.reusable = TRY(running_sidecars::stop_sidecar_before_restart(
      *env.state, root, request.workbench_id, request.version, context, env.stop_timings,
      *env.process_info));
  return p;
}

// Health probe of a reusable sidecar: kept (true) with its duplicates cleaned up, or stopped.
util::Result<bool> keep_if_healthy(const CommandEnv& env, const fs::path& root,
                                   const WorkbenchSidecarEnsureRequest& request,
                                   const Prepared& p) {
  // The caller must have checked that `reusable` is set; it is dereferenced here without a test.
  const auto& reusable = *p.reusable;
  if (sidecar_start::workbench_health_client(reusable.base_url, p.manifest, env.probe_timeout)) {
    // The healthy sidecar's pid is handed over so that the clean-up spares it. A failed clean-up
    // is only logged, because the sidecar that answered the probe can still be used.
    if (auto cleaned = sidecar_stop::stop_unrecorded_workbench_processes(
            p.launch.entrypoint, request.workbench_id, reusable.pid, env.stop_timings,
            *env.process_info);
        !cleaned)
      logger()->warn("failed to clean duplicate Workbench Sidecar processes workbench_id={}: {}",
                     request.workbench_id, cleaned.error());
    return true;
  }
  logger()->warn("restarting unhealthy Workbench Sidecar workbench_id={} version={} pid={}",
                 request.workbench_id, request.version, reusable.pid);
  // A failed stop ends the whole ensure with its error. Going on would start a second sidecar
  // beside one that may still be alive.
  TRY(running_sidecars::stop_workbench_sidecar_by_id(*env.state, root, request.workbench_id,
                                                     "before ensure restart", env.stop_timings,
                                                     *env.process_info));
  return false;
}

// Clears the way for a new process: first the sidecar named by the run record, then processes of
// the same entrypoint that no record names. No pid is spared in the second step, unlike in
// keep_if_healthy, and a failure of either step prevents the start.
util::Result<void> stop_before_fresh_start(const CommandEnv& env, const fs::path& root,
                                           const WorkbenchSidecarEnsureRequest& request,
                                           const fs::path& entrypoint) {
  TRY(sidecar_stop::stop_recorded_workbench(root, request.workbench_id,
                                            "before authenticated Workbench Sidecar restart",
                                            env.stop_timings, *env.process_info));
  return sidecar_stop::stop_unrecorded_workbench_processes(
      entrypoint, request.workbench_id, std::nullopt, env.stop_timings, *env.process_info);
}

// Ensure, after the arguments; the store lock lives in this frame and is gone when it returns.
framework::Task<util::Result<WorkbenchSidecarStartResult>> ensure_steps(
    CommandEnv env, WorkbenchSidecarEnsureRequest request, ValidatedSidecarAuthContext auth) {
  CO_TRY(check_not_suspended(env));
  CO_TRY(requests::validate_ensure_request(request));
  const fs::path root = CO_TRY(env.store_root());
  auto& runtime = *env.runtime;
  // Counted before the wait for the lock, so that a stop of all sidecars sees a waiting start too
  // and picks its longer wait. Being declared before `lock`, it is also destroyed after it, so the
  // count does not drop while this frame still holds the lock.
  const running_sidecars::StartInFlight in_flight(*env.state);

  auto locked = co_await start_steps::lock_for_start(env, root);
  auto lock = CO_TRY(std::move(locked));

  const auto context = sidecar_launch::new_sidecar_start_context(auth);
  // The job runs on another thread and gets its own copies of all it needs, so it does not refer
  // to this coroutine's frame. The same holds for the other jobs here.
  auto prepare_job = runtime.blocking(
      [env, root, request, context] { return prepare(env, root, request, context); });
  auto done2_ = co_await std::move(prepare_job);
  const Prepared p = CO_TRY(util::flatten(std::move(done2_)));

  // Stays empty in two cases, when there was nothing to reuse and when the reusable sidecar failed
  // its probe and was stopped. Both lead to the fresh start below.
  std::optional<sidecar_start::StartResult> running;
  if (p.reusable) {
    auto probe_job = runtime.blocking(
        [env, root, request, p] { return keep_if_healthy(env, root, request, p); });
    auto done3_ = co_await std::move(probe_job);
    if (CO_TRY(util::flatten(std::move(done3_))))
      running = sidecar_start::StartResult{p.reusable->base_url, p.reusable->pid};
  }
  if (!running) {
    auto stop_job = runtime.blocking([env, root, request,
                                      p]() -> util::Result<pending_start::PendingStart> {
      TRY(stop_before_fresh_start(env, root, request, p.launch.entrypoint));
      // Written after the old processes are gone and before the new one is spawned. Should the
      // shell die in between, the next prepare finds this record and cleans up. The last argument
      // is empty because the package was already installed and is not new with this start, whereas
      // an install passes the directory of a new version there.
      return start_steps::record_pending_start(root, request.workbench_id, request.version,
                                               p.package_dir, p.launch.entrypoint, std::nullopt);
    });
    auto done4_ = co_await std::move(stop_job);
    auto pending = CO_TRY(util::flatten(std::move(done4_)));
    auto data_home = CO_TRY(env.data_home());
    auto start = co_await sidecar_start::start_workbench_sidecar_process(
        runtime, *env.state,
        start_steps::start_inputs(env, root, request, p.package_dir, p.launch, std::move(data_home),
                                  p.manifest, context, std::move(pending)),
        env.memory);
    running = CO_TRY(std::move(start));
  }

  // `running` is filled on both paths by now. A reused sidecar is therefore published and
  // persisted again just like a new one, which brings its records up to date with this request.
  const auto facts = start_steps::install_facts(request, p.package_dir, p.manifest, *running);
  auto persist_job = runtime.blocking([env, root, manifest = p.manifest, facts] {
    return start_steps::publish_and_persist(env, root, manifest, facts,
                                            "after failed ensure persistence");
  });
  auto done5_ = co_await std::move(persist_job);
  auto recorded = CO_TRY(util::flatten(std::move(done5_)));
  // The run is recorded, so the lock is given up before the result is put together and other
  // commands need not wait for that.
  lock.release();
  co_return co_await start_steps::start_result(env, root, std::move(recorded));
}

// The install-record lookup under the store lock (repair, restart, stop).
util::Result<WorkbenchInstallRecord> locked_lookup(const CommandEnv& env, const fs::path& root,
                                                   const std::string& id) {
  // Returns a copy of the record, which may be out of date as soon as the lock is gone. Callers
  // that go on to an ensure are covered, since prepare checks the package directory again under
  // its own lock.
  auto lock = TRY(open_and_lock(env, root));
  auto found = TRY(installed::find_install_record(root, id));
  lock.release();
  if (!found) return util::fail(not_installed_error(id));
  return std::move(*found);
}

// Shared body of repair and restart. The status-event wrapper covers only the ensure at the end,
// not the validation, the lookup or the stop before it.
framework::Task<util::Result<WorkbenchSidecarStartResult>> repair_or_restart(
    CommandEnv env, requests::WorkbenchSidecarCommandRequest request,
    requests::WorkbenchSidecarAuthContext context, bool stop_first) {
  CO_TRY(checks::validate_package_segment(request.workbench_id, "workbenchId"));
  auto auth = CO_TRY(requests::validate_sidecar_auth_context(context));
  const fs::path root = CO_TRY(env.store_root());
  auto& runtime = *env.runtime;
  const std::string id = request.workbench_id;
  auto lookup_job = runtime.blocking([env, root, id] { return locked_lookup(env, root, id); });
  auto done6_ = co_await std::move(lookup_job);
  auto record = CO_TRY(util::flatten(std::move(done6_)));
  // With the handle and run record gone, the ensure has nothing to reuse and must start a new
  // process. A repair skips this step, so a sidecar that is unchanged and healthy survives it.
  if (stop_first) {
    auto stop_job = runtime.blocking([env, root, id] {
      return running_sidecars::stop_workbench_sidecar_by_id(*env.state, root, id, "before restart",
                                                            env.stop_timings, *env.process_info);
    });
    auto done7_ = co_await std::move(stop_job);
    CO_TRY(util::flatten(std::move(done7_)));
  }
  co_return co_await restart_workbench_sidecar_body(std::move(env), std::move(record),
                                                    std::move(auth));
}

// Runs wholly on the blocking pool. The id is validated before anything else, because it goes on
// to select files under the store root and processes to stop.
util::Result<WorkbenchSidecarStatus> stop_blocking(const CommandEnv& env, const std::string& id) {
  TRY(checks::validate_package_segment(id, "workbenchId"));
  const fs::path root = TRY(env.store_root());
  {
    // An interrupted start is found only under the lock every start holds.
    auto lock = TRY(open_and_lock(env, root));
    TRY(pending_start::clean_up_abandoned_start(root, id, env.stop_timings, *env.process_info));
  }
  // The lookup takes the store lock itself, so the block above must have given it up. A workbench
  // without an install record fails here, after its interrupted start has been cleaned up but
  // before its handle is touched.
  auto record = TRY(locked_lookup(env, root, id));
  TRY(running_sidecars::stop_workbench_sidecar_by_id(*env.state, root, id, "by user request",
                                                     env.stop_timings, *env.process_info));
  return sidecar_reports::stopped_sidecar_status(record);
}

// Records are handled one after another, so the probes of several sidecars that do not answer add
// up. Failing to read the store fails the list, while trouble with a single workbench becomes an
// "error" row and the rest still appear.
util::Result<OrderedJson> list_blocking(const CommandEnv& env) {
  const fs::path root = TRY(env.store_root());
  TRY(server::RuntimeControlStore::with_root(root).ensure_layout());
  OrderedJson items = OrderedJson::array();
  for (const auto& record : TRY(installed::startup_install_records(root)))
    items.push_back(sidecar_reports::to_json(sidecar_status_for_record(env, root, record)));
  // Taken before `items` is moved into the answer, since its size could not be relied on
  // afterwards. Two records give an array of two and a total of 2.
  const auto total = items.size();
  return OrderedJson{{"items", std::move(items)}, {"total", total}};
}

// The result must hold a value; the callers return its error before they come here.
OrderedJson to_json_result(const util::Result<WorkbenchSidecarStartResult>& r) {
  return sidecar_reports::to_json(*r);
}
}  // namespace

std::string not_installed_error(std::string_view workbench_id) {
  return "Workbench " + std::string(workbench_id) + " is not installed";
}

framework::Task<util::Result<WorkbenchSidecarStartResult>> ensure_workbench_sidecar_running(
    CommandEnv env, WorkbenchSidecarEnsureRequest request, ValidatedSidecarAuthContext context) {
  // Copied out before `env` is moved. Both end up as arguments of one call, whose order of
  // evaluation is not fixed, and for the same reason `request` is copied into both places instead
  // of moved into one.
  auto emit = env.emit;
  co_return co_await start_steps::with_status_events(
      std::move(emit), request, ensure_steps(std::move(env), request, std::move(context)));
}

framework::Task<util::Result<WorkbenchSidecarStartResult>> restart_workbench_sidecar_body(
    CommandEnv env, WorkbenchInstallRecord record, ValidatedSidecarAuthContext context) {
  // Filled by position, so the order has to follow the request's fields. The version comes from
  // the install record, which means a restart runs what is installed and not a version named by
  // the caller.
  WorkbenchSidecarEnsureRequest request{record.workbench_id, record.workbench_code, record.version,
                                        record.platform, record.arch};
  co_return co_await ensure_workbench_sidecar_running(std::move(env), std::move(request),
                                                      std::move(context));
}

framework::Task<util::Result<OrderedJson>> ensure_workbench_sidecar(
    CommandEnv env, WorkbenchSidecarEnsureRequest request,
    requests::WorkbenchSidecarAuthContext context) {
  // Checked ahead of the status-event wrapper, so a rejected context returns its error without a
  // "starting" event.
  auto auth = CO_TRY(requests::validate_sidecar_auth_context(context));
  auto result = co_await ensure_workbench_sidecar_running(std::move(env), std::move(request),
                                                          std::move(auth));
  if (!result) co_return util::fail(result.error());
  co_return to_json_result(result);
}

framework::Task<util::Result<OrderedJson>> repair_workbench_sidecar(
    CommandEnv env, requests::WorkbenchSidecarCommandRequest request,
    requests::WorkbenchSidecarAuthContext context) {
  auto result =
      co_await repair_or_restart(std::move(env), std::move(request), std::move(context), false);
  if (!result) co_return util::fail(result.error());
  co_return to_json_result(result);
}

framework::Task<util::Result<OrderedJson>> restart_workbench_sidecar(
    CommandEnv env, requests::WorkbenchSidecarCommandRequest request,
    requests::WorkbenchSidecarAuthContext context) {
  auto result =
      co_await repair_or_restart(std::move(env), std::move(request), std::move(context), true);
  if (!result) co_return util::fail(result.error());
  co_return to_json_result(result);
}

framework::Task<util::Result<OrderedJson>> stop_workbench_sidecar(
    CommandEnv env, requests::WorkbenchSidecarCommandRequest request) {
  const std::string id = request.workbench_id;
  auto job = env.runtime->blocking([env, id] { return stop_blocking(env, id); });
  auto done8_ = co_await std::move(job);
  auto status = CO_TRY(util::flatten(std::move(done8_)));
  // Reached only when the stop succeeded; a failure has already returned and sends no event from
  // here. The callback may be empty.
  if (env.emit) env.emit(status);
  co_return sidecar_reports::to_json(status);
}

framework::Task<util::Result<OrderedJson>> list_workbench_sidecar_status(CommandEnv env) {
  auto job = env.runtime->blocking([env] { return list_blocking(env); });
  auto done = co_await std::move(job);
  co_return util::flatten(std::move(done));
}

// Works down a list of checks in which the first decisive one gives the row: host target, manifest
// and entrypoint, the handle in the shared state, the run record, and last the recorded process
// itself. It returns a status in every case, with failures turned into "error" rows, so one broken
// workbench cannot end the list. It can also stop old processes and clear records, so it is not a
// pure read.
WorkbenchSidecarStatus sidecar_status_for_record(const CommandEnv& env, const fs::path& root,
                                                 const WorkbenchInstallRecord& record) {
  namespace ri = workbench::run_record;
  const auto stopped = [&] { return sidecar_reports::stopped_sidecar_status(record); };
  const auto make = [&](std::string state, bool package_ok, std::optional<std::uint32_t> pid,
                        std::optional<std::string> base_url, bool health_ok,
                        std::optional<std::string> error) {
    return sidecar_reports::sidecar_status_from_record(record, std::move(state), pid,
                                                       std::move(base_url), package_ok, health_ok,
                                                       std::move(error));
  };
  // For failures where no process can be named, hence without pid and base URL.
  const auto error = [&](std::string text, bool package_ok) {
    return make("error", package_ok, std::nullopt, std::nullopt, false, std::move(text));
  };
  const auto clear = [&] { (void)ri::clear_invalid_run_record(root, record.workbench_id); };
  const std::string host_platform(platform::host_target::platform()),
      host_arch(platform::host_target::arch());

  // Neither manifest nor entrypoint has been looked at yet, so `package_ok` is borrowed from the
  // stopped status. In the two checks that follow it is false, and after them the package counts
  // as good.
  if (record.platform != host_platform || record.arch != host_arch)
    return error("Workbench package target " + record.platform + "/" + record.arch +
                     " does not match host " + host_platform + "/" + host_arch,
                 stopped().package_ok);
  auto manifest = manifest::read_manifest_file(record.package_dir);
  if (!manifest) return error(manifest.error(), false);
  if (auto entrypoint = manifest::resolve_entrypoint(record.package_dir, manifest->entrypoint);
      !entrypoint)
    return error(entrypoint.error(), false);
  // A failed probe gives "unhealthy" and leaves the process alone; replacing it is up to an
  // ensure.
  const auto probe = [&](const std::string& base_url, std::uint32_t pid) {
    const bool healthy =
        sidecar_start::workbench_health_client(base_url, *manifest, env.probe_timeout);
    return make(healthy ? "running" : "unhealthy", true, pid, base_url, healthy, std::nullopt);
  };

  auto inspected = running_sidecars::inspect_sidecar_status(*env.state, record.workbench_id,
                                                            env.stop_timings, *env.process_info);
  if (!inspected) return error(inspected.error(), true);
  // Without a handle in the shared state a sidecar may still be running, for instance one from an
  // earlier run of the shell, so the code falls through to the run record.
  if (*inspected) {
    const auto& handle = **inspected;
    if (handle.running && handle.version == record.version)
      return probe(handle.base_url, handle.pid);
    // A handle of another version is not probed, because its answers would say nothing about the
    // installed one. With 1.2.0 running and 1.3.0 installed, the row is "unhealthy", shows the old
    // pid and names both versions.
    if (handle.running)
      return make("unhealthy", true, handle.pid, handle.base_url, false,
                  "managed Workbench Sidecar version " + handle.version +
                      " does not match installed version " + record.version);
    // The exited handle's record, unless it names another live sidecar (stopped first).
    (void)sidecar_stop::stop_recorded_workbench(root, record.workbench_id,
                                                "after status inspection found exited process",
                                                env.stop_timings, *env.process_info);
    return stopped();
  }
  auto run = ri::read_run_record(root, record.workbench_id);
  // An unreadable record is reported once and cleared. If the clearing works, the next list finds
  // no record and shows the workbench as stopped.
  if (!run) {
    clear();
    return error(run.error(), true);
  }
  if (!*run) return stopped();
  const auto& recorded = **run;
  if (!ri::run_record_matches_installation(recorded, record.workbench_id, record.version,
                                           record.package_dir, manifest->entrypoint)) {
    // A sidecar of another installation may still run: stopped (identity checked) before its
    // record goes, never forgotten while alive.
    if (auto stopped_old = sidecar_stop::stop_recorded_workbench(
            root, record.workbench_id, "after status inspection found another installation",
            env.stop_timings, *env.process_info);
        !stopped_old)
      return error(stopped_old.error(), true);
    return stopped();
  }
  // A pid alone proves nothing, as the system can give it to another process after the sidecar has
  // exited. If the comparison itself fails, the sidecar may be alive, so the row keeps pid and URL
  // and the record stays.
  auto verdict = sidecar_stop::recorded_workbench_process_match(recorded, *env.process_info);
  if (!verdict) return make("error", true, recorded.pid, recorded.base_url, false, verdict.error());
  if (*verdict == sidecar_stop::Verdict::Matches) return probe(recorded.base_url, recorded.pid);
  // The list holds no lock: a start may have recorded a new sidecar since the read.
  (void)ri::clear_run_record_if_unchanged(root, record.workbench_id, recorded);
  return stopped();
}

}  // namespace workbench::sidecar_commands
