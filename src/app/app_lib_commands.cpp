// The command table: every name with its kind, supplied values, arguments and body.
#include "app/app_lib_dispatch.h"
#include "app/html_preview.h"
#include "app/meeting_window.h"
#include "app/app_lib_window.h"
#include "brand/service_environment.h"
#include "diagnostics/startup_diagnostics.h"
#include "server/desktop_login/desktop_login.h"
#include "server/gateway_account/gateway_account.h"
#include "server/network_proxy/commands.h"
#include "server/zorvek_server/commands.h"

namespace app_lib {

namespace {

using A = ArgType;
using S = Supplied;

// Bodies that answer a plain error text become answers of the dispatch.
template <class T>
Answer to_answer(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(Json(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(std::move(*r));
  }
}

template <class T>
framework::Task<Answer> to_answer_task(framework::Task<std::expected<T, std::string>> task) {
  co_return to_answer(co_await std::move(task));
}

// The gateway commands answer an error object; it passes through unchanged.
framework::Task<Answer> object_error_task(framework::Task<std::expected<Json, Json>> task) {
  co_return co_await std::move(task);
}

const std::vector<ArgSpec> kAuthContext = {{"authContext", A::Object}};

std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> t;
  auto add_inline = [&](std::string_view name, std::vector<Supplied> supplied, std::vector<ArgSpec> args,
                        InlineBody body = nullptr) {
    t.push_back(CommandSpec{name, true, std::move(supplied), std::move(args), std::move(body), nullptr});
  };
  auto add_task = [&](std::string_view name, std::vector<Supplied> supplied, std::vector<ArgSpec> args,
                      TaskBody body = nullptr) {
    t.push_back(CommandSpec{name, false, std::move(supplied), std::move(args), nullptr, std::move(body)});
  };
  auto with_auth = [](std::vector<ArgSpec> args) {
    args.insert(args.end(), kAuthContext.begin(), kAuthContext.end());
    return args;
  };

  // Application shell.
  add_inline("align_meeting_window_controls", {S::Window}, {}, [](CommandArgs& a) {
    return to_answer(meeting_window::align_meeting_window_controls(*a.window));
  });
  add_inline("register_html_preview", {S::Window, S::Previews}, {{"html", A::String}}, [](CommandArgs& a) {
    return to_answer(html_preview::register_html_preview(*a.previews, a.window->label(), a.str(0)));
  });
  add_inline("release_html_preview", {S::Window, S::Previews}, {{"id", A::String}}, [](CommandArgs& a) {
    html_preview::release_html_preview(*a.previews, a.window->label(), a.str(0));
    return Answer(Json(nullptr));
  });

  // Local server, runtime store and accounts.
  add_task("get_gateway_account", {},
           {{"resource", A::String}, {"accessToken", A::String}, {"days", A::OptionalU16}, {"groupBy", A::OptionalString}},
           [](CommandArgs a) {
             auto days = a.opt_uint(2);
             return object_error_task(server::gateway_account::get_gateway_account(
                 a.app, a.str(0), a.str(1),
                 days ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*days)) : std::nullopt, a.opt_str(3)));
           });
  add_inline("open_desktop_login_legal_url", {S::Window}, {{"url", A::String}}, [](CommandArgs& a) {
    return to_answer(server::desktop_login::open_desktop_login_legal_url(*a.window, a.str(0)));
  });
  add_task("reset_gateway_token_limit", {},
           {{"gatewayBaseUrl", A::String}, {"accessToken", A::String}, {"idempotencyKey", A::String}},
           [](CommandArgs a) {
             return object_error_task(
                 server::gateway_account::reset_gateway_token_limit(a.app, a.str(0), a.str(1), a.str(2)));
           });
  add_task("start_desktop_login_listener", {S::App}, {{"state", A::String}}, [](CommandArgs a) {
    return to_answer_task(server::desktop_login::start_desktop_login_listener(a.app, a.str(0), reset_fullscreen_close));
  });
  add_task("zorvek_network_proxy_get", {}, {}, [](CommandArgs a) {
    return to_answer_task(server::network_proxy::zorvek_network_proxy_get(a.app));
  });
  add_task("zorvek_network_proxy_save", {S::App}, {{"settings", A::Record, server::network_proxy::settings_record}}, [](CommandArgs a) {
    return to_answer_task(server::network_proxy::zorvek_network_proxy_save(a.app, a.json(0)));
  });
  add_task("zorvek_network_proxy_test", {}, {{"settings", A::Record, server::network_proxy::settings_record}}, [](CommandArgs a) {
    return to_answer_task(server::network_proxy::zorvek_network_proxy_test(a.app, a.json(0)));
  });
  add_task("zorvek_server_access_token", {S::App}, {{"accountId", A::String}, {"rejectedTokenHash", A::OptionalString}},
           [](CommandArgs a) {
             return to_answer_task(server::zorvek_server::zorvek_server_access_token(a.app, a.str(0), a.opt_str(1)));
           });
  add_task("zorvek_server_bootstrap", {S::App}, {{"accountId", A::String}, {"directory", A::OptionalString}},
           [](CommandArgs a) {
             return to_answer_task(server::zorvek_server::zorvek_server_bootstrap(a.app, a.str(0), a.opt_str(1)));
           });
  add_task("zorvek_server_business_connection", {S::App}, {{"accountId", A::String}}, [](CommandArgs a) {
    return to_answer_task(server::zorvek_server::zorvek_server_business_connection(a.app, a.str(0)));
  });
  add_inline("zorvek_server_desktop_data_dir", {}, {}, [](CommandArgs&) {
    return to_answer(server::zorvek_server::zorvek_server_desktop_data_dir());
  });
  add_task("zorvek_server_import_session", {S::App}, {{"session", A::AnyJson}}, [](CommandArgs a) {
    return to_answer_task(server::zorvek_server::zorvek_server_import_session(a.app, a.json(0)));
  });
  add_task("zorvek_server_logout", {S::App}, {{"accountId", A::String}}, [](CommandArgs a) {
    return to_answer_task(server::zorvek_server::zorvek_server_logout(a.app, a.str(0)));
  });
  add_task("zorvek_server_retry_engine", {S::App}, {{"accountId", A::String}}, [](CommandArgs a) {
    return to_answer_task(server::zorvek_server::zorvek_server_retry_engine(a.app, a.str(0)));
  });
  add_inline("zorvek_server_service_endpoints", {}, {}, [](CommandArgs&) {
    return Answer(brand::service_environment::zorvek_server_service_endpoints());
  });

  // Workbench sidecars.
  add_task("ensure_workbench_sidecar", {S::App}, with_auth({{"input", A::Object}}));
  add_inline("get_workbench_host_target", {}, {});
  add_task("install_workbench_sidecar", {S::App}, with_auth({{"input", A::Object}}));
  add_inline("list_installed_workbenches", {}, {});
  add_task("list_workbench_sidecar_status", {S::App}, {});
  add_inline("mark_workbench_sync_state", {}, {{"input", A::Object}});
  add_task("repair_workbench_sidecar", {S::App}, with_auth({{"input", A::Object}}));
  add_task("restart_installed_workbench_sidecars", {S::App}, kAuthContext);
  add_task("restart_workbench_sidecar", {S::App}, with_auth({{"input", A::Object}}));
  add_inline("stop_all_workbench_sidecars", {S::App}, {});
  add_task("stop_workbench_sidecar", {S::App}, {{"input", A::Object}});

  // Workspace files and chat content.
  add_task("export_meeting_minutes", {S::App},
           {{"title", A::String}, {"date", A::String}, {"markdown", A::String}, {"directory", A::OptionalString}});
  add_task("get_desktop_file_icon", {S::App}, {{"path", A::String}, {"pixels", A::OptionalU32}});
  add_task("inspect_library_file", {}, {{"path", A::String}});
  add_task("list_artifact_open_targets", {}, {});
  add_task("open_artifact_path", {}, {{"path", A::String}});
  add_task("open_artifact_with_target", {}, {{"path", A::String}, {"targetId", A::String}});
  add_task("read_artifact_file", {}, {{"path", A::String}, {"imageOnly", A::OptionalBool}});
  add_task("read_svg_image", {}, {{"path", A::String}});
  add_task("reveal_artifact_path", {}, {{"path", A::String}});
  add_task("save_chat_image", {S::App}, {{"suggestedName", A::String}, {"mime", A::String}, {"base64", A::String}});
  add_task("save_migration_bundle", {S::App, S::Raw}, {});
  add_task("save_recipe_bundle_file", {S::App, S::Raw}, {});
  add_task("save_recipe_file", {S::App}, {{"suggestedFilename", A::String}, {"content", A::String}});
  add_task("search_workspace_files", {}, {{"directory", A::String}, {"query", A::String}});
  add_task("stage_chat_attachment", {}, {{"directory", A::String}, {"name", A::String}, {"base64", A::String}});
  add_task("stage_chat_folder", {}, {{"directory", A::String}, {"name", A::String}, {"files", A::ArrayOfObjects}});
  add_task("stat_workspace_artifacts", {}, {{"directory", A::String}, {"paths", A::ArrayOfStrings}});
  add_task("validate_meeting_export_directory", {}, {{"directory", A::String}});

  // Diagnostics and logs.
  add_inline("append_contacts_ui_log", {}, {{"payload", A::Object}});
  add_inline("append_error_log", {}, {{"payload", A::Object}});
  add_inline("cancel_feedback_diagnostics", {}, {{"jobId", A::String}});
  add_task("collect_feedback_diagnostics", {}, {{"jobId", A::String}, {"accountId", A::String}});
  add_task("zorvek_open_startup_logs", {}, {}, [](CommandArgs a) {
    return to_answer_task(startup_diagnostics::zorvek_open_startup_logs(a.app, server::zorvek_server::data_home()));
  });
  add_inline("zorvek_startup_log_location", {}, {}, [](CommandArgs&) {
    return to_answer(startup_diagnostics::zorvek_startup_log_location(server::zorvek_server::data_home()));
  });

  // Desktop updates.
  add_task("check_desktop_update", {S::App},
           {{"serviceBaseUrl", A::String}, {"accessToken", A::String}, {"diagnostics", A::Channel}});
  add_task("download_desktop_update", {S::App}, {{"progress", A::Channel}, {"diagnostics", A::Channel}});
  add_task("install_desktop_update", {S::App}, {});
  return t;
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

}  // namespace app_lib
