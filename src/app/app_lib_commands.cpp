// The command table: every name with its body, the keys of its arguments and where it runs.
#include <algorithm>

#include "app/app_lib_dispatch.h"
#include "app/app_lib_window.h"
#include "app/html_preview.h"
#include "app/meeting_window.h"
#include "brand/build_variant.h"
#include "brand/service_environment.h"
#include "diagnostics/contacts_log.h"
#include "diagnostics/error_log.h"
#include "diagnostics/feedback_diagnostics/jobs.h"
#include "diagnostics/startup_diagnostics.h"
#include "platform/opener.h"
#include "server/desktop_login/desktop_login.h"
#include "server/gateway_account/gateway_account.h"
#include "server/network_proxy/commands.h"
#include "server/runtime_control_store/runtime_control_store.h"
#include "server/zorvek_server/credentials.h"
#include "server/zorvek_server/session.h"
#include "server/zorvek_server/zorvek_server.h"
#include "update/desktop_updater.h"
#include "util/process.h"
#include "workbench/batch_restart.h"
#include "workbench/installed_commands.h"
#include "workbench/requests.h"
#include "workbench/running_sidecars.h"
#include "workbench/sidecar_commands.h"
#include "workbench/sidecar_install.h"
#include "workbench/sidecar_reports.h"
#include "workspace/artifacts.h"
#include "workspace/chat_attachments.h"
#include "workspace/chat_images.h"
#include "workspace/commands.h"
#include "workspace/meeting_export.h"
#include "workspace/workspace_search.h"

namespace app_lib {

// The local server's commands reach the runtime and the server context of this application;
// the session exchanges keep their default time limits.
template <>
struct Environment<framework::Runtime> {
  // The wrapper lets a body receive the application's own runtime by reference. It does not own
  // the runtime, so it must not be used after the application is gone.
  static std::reference_wrapper<framework::Runtime> make(const framework::AppHandle& app) {
    return std::ref(app.runtime());
  }
};

template <>
struct Environment<server::zorvek_server::ServerContext> {
  // The context is returned by value, so a body holds its own object instead of a reference into
  // this function.
  static server::zorvek_server::ServerContext make(const framework::AppHandle& app) {
    return server::zorvek_server::server_context(app);
  }
};

template <>
struct Environment<server::zorvek_server::SessionTimeouts> {
  static server::zorvek_server::SessionTimeouts make(const framework::AppHandle&) {
    // Value initialization leaves the limits at the type's own defaults; the page has no key
    // through which to change them.
    return server::zorvek_server::SessionTimeouts{};
  }
};

// The login listener ends a fullscreen close in progress once the login comes back.
template <>
struct Environment<server::desktop_login::FullscreenCloseReset> {
  static server::desktop_login::FullscreenCloseReset make(const framework::AppHandle&) {
    // A plain function pointer is enough here: the reset takes no application handle, so the
    // listener has nothing to keep alive.
    return server::desktop_login::FullscreenCloseReset(&reset_fullscreen_close);
  }
};

namespace {

// The brand is fixed at build time, so the answer is built once.
const Json& zorvek_server_service_endpoints() {
  // The local static is initialized on the first call, with concurrent first callers waiting for
  // it. The returned reference stays valid afterwards, so the command can answer without building
  // the document again.
  static const Json endpoints = brand::service_environment::zorvek_server_service_endpoints();
  return endpoints;
}

}  // namespace

// The feedback collection jobs of this process.
template <>
struct Environment<diagnostics::feedback_diagnostics::Jobs> {
  static std::reference_wrapper<diagnostics::feedback_diagnostics::Jobs> make(
      const framework::AppHandle&) {
    // Passed by reference because the job list is shared. A copy would hide a running collection
    // from code that looks in the process-wide list, such as a cancellation by job id.
    return std::ref(diagnostics::feedback_diagnostics::process_jobs());
  }
};

// The diagnostics write under the local server's data home, found when the body starts.
template <>
struct Environment<diagnostics::DataHome> {
  static diagnostics::DataHome make(const framework::AppHandle&) {
    // The lookup of the data home can fail, and its result is passed in unchecked, failure
    // included. Reporting it is therefore left to the body.
    return diagnostics::DataHome(server::zorvek_server::data_home());
  }
};

// A feedback bundle reads the data home and the account's profile folder under it.
template <>
struct Environment<diagnostics::feedback_diagnostics::CollectSources> {
  static diagnostics::feedback_diagnostics::CollectSources make(const framework::AppHandle&) {
    // The first member is the lookup result with its possible error, the second a resolver called
    // later with an account id. The resolver captures nothing, so it may outlive this call.
    return {server::zorvek_server::data_home(), [](std::string_view account_id) {
              std::string profile = server::zorvek_server::profile_root("", account_id);
              // Backslashes become forward slashes so that the folder has one spelling: a profile
              // of "x\y" is returned as "x/y", and one without backslashes is unchanged.
              std::replace(profile.begin(), profile.end(), '\\', '/');
              return profile;
            }};
  }
};

// The names this build carries (display name, migration format).
template <>
struct Environment<brand::build_variant::Brand> {
  // Returned by reference, unlike most environments here, so no Brand is copied. It is this
  // build's brand: a brand given through RunOverrides does not reach bodies that ask here.
  static const brand::build_variant::Brand& make(const framework::AppHandle&) {
    return brand::build_variant::brand();
  }
};

// The workspace bodies read this process's environment and open files with its opener.
template <>
struct Environment<workspace::artifacts::Env> {
  static workspace::artifacts::Env make(const framework::AppHandle&) {
    // Built anew for each request instead of being cached, so the values come from the process at
    // that moment.
    return workspace::artifacts::process_env();
  }
};

namespace {

// The process-wide opener, looked up for each use: one a test installs meanwhile is used from
// then on, and the one in use stays alive until its call returns.
class ProcessOpener : public platform::Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override {
    // The opener returned by the lookup is a temporary that lasts until the end of the full
    // expression, which covers the call. Keeping a raw pointer to it in a member would lose that
    // protection.
    return platform::opener()->open(target);
  }
  std::expected<void, std::string> open_path(const std::string& path) override {
    return platform::opener()->open_path(path);
  }
  std::expected<void, std::string> reveal(const std::string& path) override {
    return platform::opener()->reveal(path);
  }
  std::expected<void, std::string> open_with(const std::string& path,
                                             const std::string& application) override {
    return platform::opener()->open_with(path, application);
  }
};

}  // namespace

template <>
struct Environment<platform::Opener> {
  static std::reference_wrapper<platform::Opener> make(const framework::AppHandle&) {
    // The static is created once and shared by the bodies that ask for an opener. Sharing is
    // possible because ProcessOpener has no members of its own.
    static auto* opener = new ProcessOpener;  // never destroyed: pool work may outlive exit
    // The explicit template argument yields a wrapper of the base type, matching the declared
    // return type, where deduction would give one of ProcessOpener.
    return std::ref<platform::Opener>(*opener);
  }
};

// A search walks within this build's limits.
template <>
struct Environment<workspace::workspace_search::Limits> {
  static workspace::workspace_search::Limits make(const framework::AppHandle&) { return {}; }
};

// A staged folder's files, read by their record table (object or array form).
template <>
struct RecordOf<std::vector<workspace::chat_attachments::FolderFile>> {
  // Chosen by the exact parameter type, so a body has to take this very vector type to have its
  // argument read by this decoder. The files argument of stage_chat_folder is such a list.
  static constexpr auto decode = &workspace::chat_attachments::folder_files_from_json;
};

// The updater's view of this process and its files.
template <>
struct Environment<desktop_updater::UpdateEnv> {
  static desktop_updater::UpdateEnv make(const framework::AppHandle& app) {
    return desktop_updater::process_update_env(app);
  }
};

namespace {

// The runtime control store of this process (brand names, process environment).
std::expected<server::RuntimeControlStore, std::string> workbench_store() {
  const auto& brand = brand::build_variant::brand();
  return server::RuntimeControlStore::from_env(
      server::runtime_control_store::process_env,
      server::runtime_control_store::RuntimeHomeNames{brand.runtime_home_override_env,
                                                      brand.data_homes.runtime});
}

}  // namespace

// The workbench's requests, read by their record tables (object or array form).
template <>
struct RecordOf<workbench::requests::WorkbenchSidecarEnsureRequest> {
  // A decoder is bound to a request type, not to a command name. Commands that share the key
  // "input" can thus read different records, depending on what their body's parameter is.
  static constexpr auto decode = &workbench::requests::decode_ensure_request;
};

template <>
struct RecordOf<workbench::requests::WorkbenchSidecarInstallRequest> {
  static constexpr auto decode = &workbench::requests::decode_install_request;
};

template <>
struct RecordOf<workbench::requests::WorkbenchSidecarCommandRequest> {
  static constexpr auto decode = &workbench::requests::decode_command_request;
};

template <>
struct RecordOf<workbench::requests::WorkbenchSyncStateRequest> {
  static constexpr auto decode = &workbench::requests::decode_sync_state_request;
};

template <>
struct RecordOf<workbench::requests::WorkbenchSidecarAuthContext> {
  // The commands that name an "authContext" key share this decoder, so a change to the record's
  // accepted form affects ensure, install, repair and both restarts together.
  static constexpr auto decode = &workbench::requests::decode_auth_context;
};

namespace {

// What the sidecar command bodies reach of this application.
workbench::CommandEnv workbench_env(framework::AppHandle app) {
  workbench::CommandEnv env;
  // The runtime and the sidecar state are borrowed from the application, so the environment must
  // not be used beyond its life. The state is registered in setup_app, which therefore has to run
  // first.
  env.runtime = &app.runtime();
  env.state = &app.state<workbench::running_sidecars::WorkbenchSidecarState>();
  // A callable, not a value, so the store is opened when a body needs the path and a failure
  // reaches that body as its own error. The path is copied out before the local store object ends.
  env.store_root = []() -> util::Result<std::filesystem::path> {
    auto store = workbench_store();
    if (!store) return std::unexpected(store.error());
    return store->root;
  };
  // Captures its own copy of the handle, so a status can still be sent after the command's
  // original call frame is gone.
  env.emit = [app](const workbench::sidecar_reports::WorkbenchSidecarStatus& status) {
    workbench::sidecar_reports::emit_workbench_sidecar_status(app, status);
  };
  // Asked again on every use, because an update may suspend the services while a command is
  // already running; a value stored here would go stale.
  env.services_suspended = [app] { return server::zorvek_server::update_services_suspended(app); };
  // Looks the home up when called and turns the string into a path; an error passes through
  // unchanged.
  env.data_home = []() -> util::Result<std::filesystem::path> {
    auto home = server::zorvek_server::data_home();
    if (!home) return std::unexpected(home.error());
    return std::filesystem::path(*home);
  };
  // An empty path means that no resource directory is known, so the field keeps its default
  // instead of holding an empty path.
  if (!app.paths().resource_dir.empty()) env.framework_resource_dir = app.paths().resource_dir;
  // A snapshot, unlike the callables above: variables changed after this point are not seen by
  // this environment, though the next command gets a new one.
  env.inherited_env = util::current_environment();
  env.memory = workbench::sidecar_start::local_server_memory_origin(app);
  env.display_name = brand::build_variant::brand().display_name;
  env.resolve_credential = [app](std::string account_id) {
    // Passing nullopt reports no token as rejected. The page's zorvek_server_access_token command,
    // by contrast, can send the hash of a rejected one.
    return server::zorvek_server::resolve_access_token(app, std::move(account_id), std::nullopt);
  };
  return env;
}

}  // namespace

template <>
struct Environment<workbench::CommandEnv> {
  static workbench::CommandEnv make(const framework::AppHandle& app) { return workbench_env(app); }
};

namespace {

// A template argument must name one function, so the cast picks a single overload by its
// signature. If that signature changes, this line stops compiling instead of silently choosing
// another.
constexpr auto kStopAllSidecars =
    static_cast<std::expected<void, std::string> (*)(const framework::AppHandle&)>(
        &workbench::running_sidecars::stop_all_sidecars);

// Of the five parameters, the runtime, the job list and the sources come from Environment
// specializations. The two strings are the page's, in the order of the entry's keys: jobId, then
// accountId. Both have the same type, so swapping the keys would still compile.
constexpr auto kCollectFeedbackDiagnostics =
    static_cast<framework::Task<util::Result<std::string>> (*)(
        framework::Runtime&, diagnostics::feedback_diagnostics::Jobs&, std::string, std::string,
        const diagnostics::feedback_diagnostics::CollectSources&)>(
        &diagnostics::feedback_diagnostics::collect_feedback_diagnostics);

// Picks the overload that takes the runtime and server context separately; workbench_env calls
// another one, which takes the application handle. The last parameter is optional and corresponds
// to rejectedTokenHash.
constexpr auto kResolveAccessToken =
    static_cast<framework::Task<std::expected<Json, std::string>> (*)(
        framework::Runtime&, server::zorvek_server::ServerContext, std::string,
        std::optional<std::string>)>(&server::zorvek_server::resolve_access_token);

// An entry joins a body to the name the page calls, the argument keys and the place it runs. Keys
// are listed for the parameters the page supplies, in parameter order; those with an Environment
// need none. kResolveAccessToken, for example, has four parameters but two keys, since the runtime
// and the context come from the application.
std::vector<CommandEntry> build_table() {
  std::vector<CommandEntry> t;
  // Application shell.
  t.push_back(command<&meeting_window::align_meeting_window_controls>(
      "align_meeting_window_controls", on_main_thread));
  t.push_back(command<&html_preview::commands::register_html_preview>("register_html_preview",
                                                                      {"html"}, on_main_thread));
  // Releases one preview by its id. Previews a page never releases are dropped by window label in
  // on_app_page_load when the next load starts.
  t.push_back(command<&html_preview::commands::release_html_preview>("release_html_preview",
                                                                     {"id"}, on_main_thread));

  // Local server, runtime store and accounts.
  namespace zs = server::zorvek_server;
  // The keys are spelled as the page sends them, in camel case. They are strings, so a rename on
  // one side is not caught by the compiler.
  t.push_back(command<&server::gateway_account::get_gateway_account>(
      "get_gateway_account", {"resource", "accessToken", "days", "groupBy"}, as_task));
  t.push_back(command<&server::desktop_login::open_desktop_login_legal_url>(
      "open_desktop_login_legal_url", {"url"}, on_main_thread));
  t.push_back(command<&server::gateway_account::reset_gateway_token_limit>(
      "reset_gateway_token_limit", {"gatewayBaseUrl", "accessToken", "idempotencyKey"}, as_task));
  // The page supplies just the state. The function that ends a fullscreen close comes from its
  // Environment, so it is not an argument the page could leave out.
  t.push_back(command<&server::desktop_login::start_desktop_login_listener>(
      "start_desktop_login_listener", {"state"}, as_task));
  t.push_back(command<&server::network_proxy::zorvek_network_proxy_get>(
      "zorvek_network_proxy_get", as_task));
  // The decoder is attached to the key here instead of being found through RecordOf. Save and test
  // name the same one, so settings that can be tested are read the same way when saved.
  t.push_back(command<&server::network_proxy::zorvek_network_proxy_save>(
      "zorvek_network_proxy_save", {{"settings", server::network_proxy::settings_record}},
      as_task));
  t.push_back(command<&server::network_proxy::zorvek_network_proxy_test>(
      "zorvek_network_proxy_test", {{"settings", server::network_proxy::settings_record}},
      as_task));
  t.push_back(command<kResolveAccessToken>("zorvek_server_access_token",
                                           {"accountId", "rejectedTokenHash"}, as_task));
  // Differs from the business connection below in its body and in the extra directory key; both
  // take the account id first.
  t.push_back(command<&zs::bootstrap_ready_connection>("zorvek_server_bootstrap",
                                                       {"accountId", "directory"}, as_task));
  t.push_back(command<&zs::bootstrap_any_connection>("zorvek_server_business_connection",
                                                     {"accountId"}, as_task));
  t.push_back(command<&zs::desktop_data_dir>("zorvek_server_desktop_data_dir", on_main_thread));
  t.push_back(command<&zs::import_session>("zorvek_server_import_session", {"session"}, as_task));
  t.push_back(command<&zs::logout>("zorvek_server_logout", {"accountId"}, as_task));
  t.push_back(command<&zs::retry_engine>("zorvek_server_retry_engine", {"accountId"}, as_task));
  // Answers from a document built once, so after the first call there is nothing to compute and
  // the main thread is not held up.
  t.push_back(command<&zorvek_server_service_endpoints>("zorvek_server_service_endpoints",
                                                        on_main_thread));

  // Workbench sidecars.
  namespace sc = workbench::sidecar_commands;
  // Both arguments are read by the decoders above, while the CommandEnv is built by workbench_env.
  // The same pair of keys serves install, repair and restart.
  t.push_back(command<&sc::ensure_workbench_sidecar>("ensure_workbench_sidecar",
                                                     {"input", "authContext"}, as_task));
  t.push_back(command<&workbench::sidecar_reports::workbench_host_target>(
      "get_workbench_host_target", on_main_thread));
  t.push_back(command<&workbench::sidecar_install::install_workbench_sidecar>(
      "install_workbench_sidecar", {"input", "authContext"}, as_task));
  t.push_back(command<&workbench::installed_commands::list_installed_workbenches>(
      "list_installed_workbenches", on_main_thread));
  t.push_back(command<&sc::list_workbench_sidecar_status>("list_workbench_sidecar_status", as_task));
  // The store lock may take up to 3 s: the mark runs on the blocking pool, never the main thread.
  t.push_back(command<&workbench::installed_commands::mark_workbench_sync_state>(
      "mark_workbench_sync_state", {"input"},
      on_blocking_pool("failed to run Workbench sync-state update: ")));
  t.push_back(command<&sc::repair_workbench_sidecar>("repair_workbench_sidecar",
                                                     {"input", "authContext"}, as_task));
  // Has no input key because it names no single workbench: the batch covers the installed ones,
  // and the page adds just the authentication context.
  t.push_back(command<&workbench::batch_restart::restart_installed_workbench_sidecars>(
      "restart_installed_workbench_sidecars", {"authContext"}, as_task));
  t.push_back(command<&sc::restart_workbench_sidecar>("restart_workbench_sidecar",
                                                      {"input", "authContext"}, as_task));
  // Stops wait seconds per sidecar: on the blocking pool, the window stays responsive.
  t.push_back(command<kStopAllSidecars>("stop_all_workbench_sidecars",
                                        on_blocking_pool("failed to stop Workbench Sidecars: ")));
  // Takes no authContext, unlike ensure and restart. It runs as a task, whereas stopping all
  // sidecars is a synchronous body and needs the blocking pool.
  t.push_back(command<&sc::stop_workbench_sidecar>("stop_workbench_sidecar", {"input"}, as_task));

  // Workspace files and chat content.
  // File, process and dialog work runs on the blocking pool (a dialog's wait too, so open
  // dialogs never hold the runtime's workers); where the prefix alone is given, the pool's own
  // failure is not part of the page's text.
  namespace ws = workspace::commands;
  namespace wa = workspace::artifacts;
  namespace wc = workspace::chat_attachments;
  t.push_back(command<&ws::export_meeting_minutes>("export_meeting_minutes",
                                                   {"title", "date", "markdown", "directory"},
                                                   on_blocking_pool("")));
  // Runs as a task, unlike its neighbours, so the body itself has to keep slow work off the
  // runtime's few workers.
  t.push_back(command<&ws::get_desktop_file_icon>("get_desktop_file_icon", {"path", "pixels"},
                                                  as_task));
  // This text is a complete message, while the texts given to on_blocking_pool elsewhere end in a
  // colon and a space so that a detail can follow.
  t.push_back(command<&wa::inspect_library_file_sync>(
      "inspect_library_file", {"path"}, on_blocking_pool_failing_as("Local file check failed")));
  t.push_back(command<&ws::list_artifact_open_targets>("list_artifact_open_targets",
                                                       on_blocking_pool("")));
  // The Chinese text means "file opening task failed". Keep the trailing colon and space, which
  // separate it from what follows.
  t.push_back(command<&wa::open_artifact_path_sync>("open_artifact_path", {"path"},
                                                    on_blocking_pool("打开文件任务失败: ")));
  t.push_back(command<&ws::open_artifact_with_target>(
      "open_artifact_with_target", {"path", "targetId"}, on_blocking_pool("")));
  // A preview carries up to 28 MB of base64.
  t.push_back(command<&ws::read_artifact_file>(
      "read_artifact_file", {"path", "imageOnly"},
      on_blocking_pool_answering_json_text("读取文件任务失败: ")));
  // The text means "SVG reading task failed" and, being complete in itself, has no trailing colon.
  t.push_back(command<&workspace::chat_images::read_svg_text>(
      "read_svg_image", {"path"}, on_blocking_pool_failing_as("读取 SVG 任务失败")));
  t.push_back(command<&wa::reveal_artifact_path_sync>("reveal_artifact_path", {"path"},
                                                      on_blocking_pool("定位文件任务失败: ")));
  t.push_back(command<&ws::save_chat_image>("save_chat_image", {"suggestedName", "mime", "base64"},
                                            on_blocking_pool("保存图片任务失败: ")));
  // The failure text is an identifier, not a sentence, so rewording it like the other messages
  // would break a caller that compares it.
  t.push_back(command<&ws::save_migration_bundle>(
      "save_migration_bundle", on_blocking_pool_failing_as("IMPORT_MIGRATION_SAVE_FAILED")));
  // The file name travels in a request header instead of an argument key. The page has to send
  // exactly this header; HTTP header names ignore case, but a different spelling would not be
  // found.
  t.push_back(command<&ws::save_recipe_bundle_file>("save_recipe_bundle_file",
                                                    {header("x-zorvek-recipe-bundle-filename")},
                                                    on_blocking_pool("")));
  t.push_back(command<&ws::save_recipe_file>(
      "save_recipe_file", {"suggestedFilename", "content"}, on_blocking_pool("")));
  // The page chooses the directory and the query, but not how far the walk goes: the limits come
  // from their Environment at default values.
  t.push_back(command<&workspace::workspace_search::find_files>(
      "search_workspace_files", {"directory", "query"},
      on_blocking_pool_failing_as("Workspace file search failed")));
  t.push_back(command<&wc::stage_attachment>(
      "stage_chat_attachment", {"directory", "name", "base64"},
      on_blocking_pool_failing_as("Workspace attachment task failed")));
  // The files list is converted by folder_files_from_json through the RecordOf specialization
  // above, so no decoder is named at the key.
  t.push_back(command<&wc::stage_folder>(
      "stage_chat_folder", {"directory", "name", "files"},
      on_blocking_pool_failing_as("Workspace folder task failed")));
  t.push_back(command<&ws::stat_workspace_artifacts>(
      "stat_workspace_artifacts", {"directory", "paths"},
      on_blocking_pool_failing_as("Workspace artifact check failed")));
  // The name the page calls and the function's name differ here. The string is the contract with
  // the page; the function can be renamed freely as long as the string stays.
  t.push_back(command<&workspace::meeting_export::probe_export_directory>(
      "validate_meeting_export_directory", {"directory"}, on_blocking_pool("")));

  // Diagnostics and logs.
  t.push_back(command<&diagnostics::contacts_log::enqueue_contacts_log>(
      "append_contacts_ui_log",
      {{"payload", &diagnostics::contacts_log::read_contacts_log_payload}}, on_main_thread));
  // The payload's reader is given at the key, so the argument is decoded by the error log's own
  // function and not through a RecordOf specialization.
  t.push_back(command<&diagnostics::error_log::append_error_log>(
      "append_error_log", {{"payload", &diagnostics::error_log::read_error_log_payload}},
      on_main_thread));
  // Runs on the main thread while the collection runs as a task, so a cancellation does not queue
  // behind the work it is meant to stop. The jobId must be the one passed to the collection.
  t.push_back(command<&diagnostics::feedback_diagnostics::cancel_job>(
      "cancel_feedback_diagnostics", {"jobId"}, on_main_thread));
  // The archive's answer: a document of one node per byte would be huge.
  t.push_back(command<kCollectFeedbackDiagnostics>(
      "collect_feedback_diagnostics", {"jobId", "accountId"}, as_task_answering_json_text));
  t.push_back(command<&startup_diagnostics::zorvek_open_startup_logs>("zorvek_open_startup_logs",
                                                                      as_task));
  // Answers directly on the main thread, so its body has to stay quick; opening the logs is a
  // separate command that runs as a task.
  t.push_back(command<&startup_diagnostics::zorvek_startup_log_location>(
      "zorvek_startup_log_location", on_main_thread));

  // Desktop updates.
  t.push_back(command<&desktop_updater::check_desktop_update>(
      "check_desktop_update", {"serviceBaseUrl", "accessToken", "diagnostics"}, as_task));
  t.push_back(command<&desktop_updater::download_desktop_update>(
      "download_desktop_update", {"progress", "diagnostics"}, as_task));
  t.push_back(command<&desktop_updater::install_desktop_update>("install_desktop_update",
                                                                as_task));
  return t;
}

}  // namespace

// The table is built on the first call and is const from then on, so references to its entries
// stay valid and can be read from several threads without a lock. Concurrent first callers wait
// until it is complete.
const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = build_table();
  return table;
}

}  // namespace app_lib
