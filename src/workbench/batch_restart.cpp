/*
 * Restarts the recorded sidecars in two passes over one list of install records. The credentials
 * are validated and the records read under the store lock first, then every record's sidecar is
 * stopped, and only after that are the eligible ones started one by one. Ids whose stop failed are
 * carried from the first pass to the second, which leaves them alone. Store and process work runs
 * as blocking jobs that the coroutine awaits, and the outcomes gather in two JSON arrays that form
 * the answer.
 */
#include "workbench/batch_restart.h"

#include <algorithm>
#include <set>
#include <vector>

#include "framework/log.h"
#include "platform/host_target.h"
#include "server/runtime_control_store/runtime_control_store.h"
#include "util/ascii.h"
#include "workbench/installed.h"
#include "workbench/pending_start.h"
#include "workbench/retention.h"
#include "workbench/running_sidecars.h"
#include "workbench/sidecar_commands.h"
#include "workbench/sidecar_reports.h"

namespace workbench::batch_restart {
namespace fs = std::filesystem;
using registry::WorkbenchInstallRecord;
using requests::ValidatedSidecarAuthContext;
using util::OrderedJson;

namespace {
auto logger() { return framework::log::logger("app_lib::workbench_sidecar_installer"); }

util::Result<std::vector<WorkbenchInstallRecord>> locked_records(const CommandEnv& env,
                                                                 const fs::path& root) {
  // The lock comes first because the steps below remove stale staging data and recover interrupted
  // starts before the records are read; without it the call ends here.
  auto lock = TRY(open_and_lock(env, root));
  retention::cleanup_stale_staging(root);
  // A shell killed during a start left its sidecar unrecorded: stopped before the recovery.
  if (auto cleaned =
          pending_start::clean_up_abandoned_starts(root, env.stop_timings, *env.process_info);
      !cleaned)
    logger()->warn("failed to clean up interrupted Workbench Sidecar starts: {}", cleaned.error());
  auto records = installed::startup_install_records(root);
  lock.release();
  return records;
}

// The context for one workbench that needs fresh credentials, or the start failure's text.
framework::Task<util::Result<ValidatedSidecarAuthContext>> fresh_context(
    CommandEnv env, ValidatedSidecarAuthContext given) {
  if (!env.resolve_credential) co_return util::fail("local server credentials are unavailable");
  auto credential = co_await env.resolve_credential(given.account_id);
  if (!credential) co_return util::fail(credential.error());
  const auto session = credential->find("deviceSessionId");
  const bool has_session = session != credential->end() && session->is_string();
  // Both sides must agree: a session in the credential has to equal the given one, and a
  // credential without one matches only a context without one. If the context names a session and
  // the server reports none, that counts as a change.
  if (has_session
          ? (!given.device_session_id || session->get<std::string>() != *given.device_session_id)
          : given.device_session_id.has_value())
    co_return util::fail(env.display_name + " device session changed before workbench recovery");
  // A missing or non-string token stays empty here and is left to the validation below to judge.
  std::string token;
  if (const auto found = credential->find("accessToken");
      found != credential->end() && found->is_string())
    token = found->get<std::string>();
  co_return requests::validate_sidecar_auth_context(
      {given.account_id, std::nullopt, std::move(token)});
}
}  // namespace

// Decides in the restart whether a workbench keeps the caller's context. For example " Star_Avatar
// " becomes "star-avatar" and matches, while "avatar-2" does not, since the whole code is
// compared.
bool is_avatar_workbench_code(std::string_view code) {
  std::string normalized = util::ascii::lower(util::ascii::trim(code));
  std::replace(normalized.begin(), normalized.end(), '_', '-');
  return normalized == "avatar" || normalized == "star-avatar" || normalized == "zorvek-avatar";
}

framework::Task<util::Result<OrderedJson>> restart_installed_workbench_sidecars(
    CommandEnv env, requests::WorkbenchSidecarAuthContext context) {
  // Checked before any sidecar is touched, so a bad context leaves the running ones as they are.
  const auto auth = CO_TRY(requests::validate_sidecar_auth_context(context));
  const fs::path root = CO_TRY(env.store_root());
  auto& runtime = *env.runtime;

  // The job captures copies of env and root, so it does not refer to this coroutine's locals.
  auto records_job = runtime.blocking([env, root] { return locked_records(env, root); });
  auto done1_ = co_await std::move(records_job);
  const auto records = CO_TRY(util::flatten(std::move(done1_)));

  // With no records there are no ids to stop by, so whatever still runs is stopped as a whole. An
  // error here fails the call, as there is no record to report it under.
  if (records.empty()) {
    auto stop_job = runtime.blocking([env, root] {
      return running_sidecars::stop_all_sidecars(*env.state, root, env.stop_timings,
                                                 *env.process_info);
    });
    auto done2_ = co_await std::move(stop_job);
    CO_TRY(util::flatten(std::move(done2_)));
    co_return OrderedJson{
        {"items", OrderedJson::array()}, {"failures", OrderedJson::array()}, {"total", 0}};
  }

  OrderedJson items = OrderedJson::array(), failures = OrderedJson::array();
  std::set<std::string> failed_stops;
  // This pass finishes before the first start. It also covers records for another platform or
  // architecture, because the target is only compared in the second pass.
  for (const auto& record : records) {
    const std::string id = record.workbench_id;
    auto stop_job = runtime.blocking([env, root, id] {
      return running_sidecars::stop_workbench_sidecar_by_id(*env.state, root, id,
                                                            "before authenticated batch restart",
                                                            env.stop_timings, *env.process_info);
    });
    auto done3_ = co_await std::move(stop_job);
    auto stopped = util::flatten(std::move(done3_));
    if (stopped) continue;
    logger()->warn("failed to stop Workbench Sidecar before restart workbench_id={} version={}: {}",
                   id, record.version, stopped.error());
    if (env.emit)
      env.emit(sidecar_reports::error_sidecar_status(id, record.workbench_code, record.version,
                                                     stopped.error()));
    // Remembered so that the second pass neither starts this workbench over one that may still run
    // nor reports it twice.
    failed_stops.insert(id);
    failures.push_back(sidecar_reports::to_json(
        sidecar_reports::workbench_sidecar_start_failure(record, "stop", stopped.error())));
  }

  const std::string host_platform(platform::host_target::platform()),
      host_arch(platform::host_target::arch());
  for (const auto& record : records) {
    if (failed_stops.contains(record.workbench_id)) continue;
    if (record.platform != host_platform || record.arch != host_arch) {
      logger()->info(
          "skipping Workbench Sidecar restart workbench_id={} version={} target={}/{} host={}/{}",
          record.workbench_id, record.version, record.platform, record.arch, host_platform,
          host_arch);
      // A skipped record adds neither an item nor a failure, so total can be smaller than the
      // number of records.
      continue;
    }
    requests::WorkbenchSidecarEnsureRequest request{record.workbench_id, record.workbench_code,
                                                    record.version, record.platform, record.arch};
    util::Result<sidecar_reports::WorkbenchSidecarStartResult> started = util::fail("");
    // The caller's context is the default. With a device session, a workbench that is not an
    // avatar one gets a credential resolved just before its own start; if that fails, only this
    // record fails, as a "start" failure, and the loop goes on.
    util::Result<ValidatedSidecarAuthContext> chosen = auth;
    if (auth.device_session_id && !is_avatar_workbench_code(record.workbench_code))
      chosen = co_await fresh_context(env, auth);
    if (chosen) {
      started = co_await sidecar_commands::ensure_workbench_sidecar_running(env, std::move(request),
                                                                            std::move(*chosen));
    } else {
      started = util::fail(chosen.error());
    }
    if (started) {
      items.push_back(sidecar_reports::to_json(*started));
      continue;
    }
    logger()->warn("failed to restart Workbench Sidecar workbench_id={} version={}: {}",
                   record.workbench_id, record.version, started.error());
    failures.push_back(sidecar_reports::to_json(
        sidecar_reports::workbench_sidecar_start_failure(record, "start", started.error())));
  }
  // Counted before the arrays are moved into the answer. Five records with one failed stop, one
  // foreign target, two starts and one failed start give 2 items, 2 failures and a total of 4.
  const auto total = items.size() + failures.size();
  co_return OrderedJson{
      {"items", std::move(items)}, {"failures", std::move(failures)}, {"total", total}};
}

}  // namespace workbench::batch_restart
