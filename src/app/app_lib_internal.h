// The shell's hooks, exposed for tests that drive them on the headless backend.
#pragma once

#include <expected>
#include <string>

#include "brand/build_variant.h"
#include "context/asset_table.h"
#include "framework/framework.h"

namespace app_lib {

std::expected<void, std::string> setup_app(const framework::AppHandle& app);
void on_app_page_load(const framework::AppHandle& app, const framework::Window& webview,
                      const framework::PageLoad& payload);
void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event);
void stop_sidecars_on_exit(const framework::AppHandle& app, bool is_exit);
std::expected<framework::Context, std::string> context_creation_thread_main(
    context::AssetTable assets);

// Every registration of the builder, in the start-up order; `e2e_commands` puts the test-only
// commands of the end-to-end tests in front of the dispatch.
framework::Builder configure_builder(const brand::build_variant::Brand& brand,
                                     framework::BuildOptions options, bool e2e_commands = false);

}  // namespace app_lib
