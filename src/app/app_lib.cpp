/*
 * Starts the desktop shell and tears it down again. The entry function reads switches from the
 * command line and environment, assembles the framework builder, opens the embedded asset table
 * and creates the application context on a separate thread before building the application and
 * entering its event loop. Ownership moves one way: the assets go into the thread's job, the
 * context comes back through the same job and is then moved into the builder. The framework later
 * calls back for setup, page loads, window events and run events, and the exit event withdraws
 * what setup installed.
 */
#include "app/app_lib.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/app_lib_dispatch.h"
#include "app/app_lib_internal.h"
#include "app/app_lib_window.h"
#include "app/html_preview.h"
#include "app/window_controls.h"
#include "brand/build_variant.h"
#include "context/embedded_assets.h"
#include "context/generated_context.h"
#include "diagnostics/contacts_log.h"
#include "framework/components/components.h"
#include "framework/components/e2e.h"
#include "framework/components/updater.h"
#include "framework/log.h"
#include "platform/opener.h"
#include "server/zorvek_server/zorvek_server.h"
#include "update/desktop_updater.h"
#include "workbench/running_sidecars.h"

namespace app_lib {

namespace {

auto logger() { return framework::log::logger("app_lib"); }

// 8 * 1024 * 1024 is 8388608 bytes. The thread creation error in run spells this size out as 8MiB,
// so the two change together.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Lives on run's stack and is passed to the thread by address, which works because run joins
// before reading it or returning. No lock is needed: thread creation and the join order the
// accesses.
struct ContextThreadJob {
  // Must be filled before the thread starts, since the thread dereferences it unchecked;
  // afterwards it still holds a moved-from table.
  std::optional<context::AssetTable> assets;
  // Two layers: an empty optional means the thread stored nothing, an inner error means context
  // creation failed.
  std::optional<std::expected<framework::Context, std::string>> result;
};

void* context_thread_entry(void* data) {
  auto* job = static_cast<ContextThreadJob*>(data);
  // Linux limits a thread name to 15 characters plus the terminator; this one has 11.
  pthread_setname_np(pthread_self(), "app-context");
  job->result = context_creation_thread_main(std::move(*job->assets));
  return nullptr;
}

}  // namespace

std::expected<framework::Context, std::string> context_creation_thread_main(
    context::AssetTable assets) {
  auto created = context::create_generated_context(std::move(assets));
  // The specific reason is printed here, because run afterwards prints only a general line for the
  // same failure.
  if (!created) std::fprintf(stderr, "%s\n", created.error().c_str());
  return created;
}

// Only a failure of the log component makes setup fail. Problems with the main window are logged
// and setup still succeeds.
std::expected<void, std::string> setup_app(const framework::AppHandle& app) {
  auto component = framework::components::log(app);
  if (!component) return std::unexpected(component.error());
  if (auto added = app.add_component(std::move(*component)); !added) return added;
  // The workbench commands take the address of this state when their environment is built, so it
  // has to be registered before they are called.
  app.manage(std::make_shared<workbench::running_sidecars::WorkbenchSidecarState>());
  // Programs the shell opens are launched on the main thread with the display's launch context.
  platform::set_launch_runner(
      [app](std::function<void()> work) { return app.run_on_main_thread(std::move(work)); });
  desktop_updater::start_installed_versions_cleanup(app);
  auto main = app.get_window("main");
  if (!main) {
    logger()->warn("failed to observe native fullscreen exit: main window not found");
    return {};
  }
  if (auto aligned = window_controls::align_window_controls(*main, 36.0, 10.0); !aligned)
    logger()->warn("failed to align native titlebar controls: {}", aligned.error());
  if (auto observed =
          observe_fullscreen_exit(*main, FULLSCREEN_CLOSE_STATE, FULLSCREEN_CLOSE_GENERATION);
      !observed)
    logger()->warn("failed to observe native fullscreen exit; timeout fallback remains active: {}",
                   observed.error());
  return {};
}

void on_app_page_load(const framework::AppHandle& app, const framework::Window& webview,
                      const framework::PageLoad& payload) {
  // Acting at the start of a load drops the previous page's previews without touching those the
  // new page registers later. The window label keeps other windows' previews out of it.
  if (payload.event != framework::PageLoadEvent::Started) return;
  html_preview::release_webview_previews(app.state<html_preview::HtmlPreviews>(), webview.label());
}

void stop_sidecars_on_exit(const framework::AppHandle& app, bool is_exit) {
  // An exit request passes false and leaves the sidecars running; the stop is left to the Exit
  // event.
  if (!is_exit) return;
  if (auto stopped = workbench::running_sidecars::stop_all_sidecars(app); !stopped)
    logger()->warn("failed to stop Workbench Sidecar on app exit: {}", stopped.error());
}

void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event) {
  switch (event.kind) {
    case framework::RunEventKind::Exit:
      // The runner holds a copy of the app handle and posts to the main thread, so it is withdrawn
      // before the rest of the shutdown.
      platform::set_launch_runner(nullptr);
      stop_sidecars_on_exit(app, true);
      diagnostics::contacts_log::stop_contacts_log_writer();
      break;
    case framework::RunEventKind::ExitRequested:
      stop_sidecars_on_exit(app, false);
      break;
    case framework::RunEventKind::Reopen:
      reset_fullscreen_close();
      reopen_main_window(app);
      break;
    default:
      break;
  }
}

framework::Builder configure_builder(const brand::build_variant::Brand& brand,
                                     framework::BuildOptions options, bool e2e_commands) {
  framework::Builder builder;
  builder.options(std::move(options));
  // Either this component or updater_disabled below is registered, never both. The DesktopUpdater
  // state is managed in both cases, so code looking it up still finds it.
  if (brand.updater) builder.plugin(framework::components::updater::component());
  builder.manage(std::make_shared<html_preview::HtmlPreviews>());
  builder.register_uri_scheme(std::string(html_preview::kScheme),
                              html_preview::serve_html_preview_protocol);
  builder.on_page_load(on_app_page_load);
  builder.manage(std::make_shared<desktop_updater::DesktopUpdater>(brand.updater));
  builder.plugin(framework::components::dialog());
  builder.plugin(framework::components::shell());
  builder.plugin(framework::components::store());
  for (auto& component : framework::components::builtin()) builder.plugin(std::move(component));
  if (!brand.updater) builder.plugin(framework::components::updater_disabled());
  // The end-to-end handler is asked first; the application's own table is consulted when that one
  // returns false.
  if (e2e_commands) {
    builder.invoke_handler([](const framework::AppHandle& app, framework::Invoke& call) {
      return framework::components::handle_e2e_command(app, call) || app_invoke_handler(app, call);
    });
  } else {
    builder.invoke_handler(app_invoke_handler);
  }
  builder.setup(setup_app);
  builder.on_window_event(on_main_window_event);
  return builder;
}

int run(int argc, char** argv) { return run(argc, argv, RunOverrides{}); }

// Returns 101 when the assets or the context fail, 1 when the build fails, and otherwise the event
// loop's status. A thread that cannot be created aborts the process.
int run(int argc, char** argv, const RunOverrides& overrides) {
  framework::BuildOptions options;
  // The async workers only step coroutines (blocking work has its own pool), so a few carry
  // the shell's load; one per core sat idle on bigger machines.
  options.worker_threads = 4;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  // The shell's switches: the framework is handed their values.
  auto switch_on = [](const char* name) {
    const char* value = std::getenv(name);
    // Exactly "1" switches on; "true", "0", an empty value and an unset variable all leave the
    // switch off.
    return value && std::string_view(value) == "1";
  };
  // Only an absolute path is taken: "/opt/res" is used, while "res" or an empty value leaves the
  // fallback directory as the one set here.
  if (const char* dir = std::getenv("TEVARO_RESOURCE_DIR"); dir && *dir == '/')
    options.paths.resource_dir = dir;
  options.fallback_resource_dir = std::string(TEVARO_BINARY_DIR) + "/resources";
  options.log_startup_timing = switch_on("TEVARO_LOG_STARTUP_TIMING");
  const bool e2e_commands = switch_on("TEVARO_E2E_ECHO");

  const brand::build_variant::Brand& brand =
      overrides.brand ? *overrides.brand : brand::build_variant::brand();
  // While an update install holds the local servers stopped, bootstraps and proxy saves wait.
  server::zorvek_server::set_services_suspended_probe([](const framework::AppHandle& app) {
    auto* updater = app.try_state<desktop_updater::DesktopUpdater>();
    // Without a registered updater the pointer is null and the services count as running.
    return updater && updater->services_suspended.load(std::memory_order_acquire);
  });
  framework::Builder builder = configure_builder(brand, std::move(options), e2e_commands);

  auto assets = context::AssetTable::open(context::embedded::web_assets());
  if (!assets) {
    std::fprintf(stderr, "the embedded asset table is invalid: %s\n", assets.error().c_str());
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    return 101;
  }
  ContextThreadJob job;
  job.assets.emplace(std::move(*assets));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_entry, &job);
  // The attributes are needed only during creation, so they can be destroyed while the thread
  // runs.
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    return 101;
  }

  // Replaces the generated plugin settings as a whole, without merging, and must come before
  // build, which takes the context away.
  if (overrides.plugins) (**job.result).config.plugins = *overrides.plugins;
  auto app = builder.build(std::move(**job.result));
  if (!app) {
    std::fprintf(stderr, "error while building the application: %s\n", app.error().c_str());
    return 1;
  }
  return app->run(on_run_event);
}

}  // namespace app_lib
