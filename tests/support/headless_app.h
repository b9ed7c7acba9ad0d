// An application of the framework without a display, for the unit programs (they link the whole
// shell; the support library itself does not, so this header is all inline).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "framework/framework.h"
#include "framework/headless.h"

namespace test_support {

// Build options for the headless backend; 0 threads keep the framework's defaults.
inline framework::BuildOptions headless_options(std::size_t worker_threads = 0,
                                                std::size_t blocking_threads = 0) {
  framework::BuildOptions options;
  options.backend = framework::Backend::Headless;
  options.worker_threads = worker_threads;
  options.blocking_threads = blocking_threads;
  return options;
}

// A context named `identifier` with one window of default settings per label.
inline framework::Context headless_context(std::string identifier,
                                           std::initializer_list<const char*> windows = {}) {
  framework::Context context;
  context.config.identifier = std::move(identifier);
  for (const char* label : windows) {
    framework::WindowConfig window;
    window.label = label;
    context.config.windows.push_back(std::move(window));
  }
  return context;
}

// The application `builder` makes of `context`, started headless; a failure to build or start
// is a test failure (and gives no application when the build failed).
inline std::optional<framework::App> start_headless(
    framework::Builder& builder, framework::Context context,
    framework::RunEventHook on_run_event = nullptr) {
  auto built = builder.build(std::move(context));
  EXPECT_TRUE(built) << (built ? "" : built.error());
  if (!built) return std::nullopt;
  EXPECT_TRUE(framework::headless::start(*built, std::move(on_run_event)));
  return std::move(*built);
}
inline std::optional<framework::App> start_headless(
    framework::Builder&& builder, framework::Context context,
    framework::RunEventHook on_run_event = nullptr) {
  return start_headless(builder, std::move(context), std::move(on_run_event));
}

// The same, held with its handle.
struct HeadlessApp {
  HeadlessApp(framework::Builder& builder, framework::Context context,
              framework::RunEventHook on_run_event = nullptr)
      : app(start_headless(builder, std::move(context), std::move(on_run_event))) {
    if (app) handle = app->handle();
  }
  HeadlessApp(framework::Builder&& builder, framework::Context context,
              framework::RunEventHook on_run_event = nullptr)
      : HeadlessApp(builder, std::move(context), std::move(on_run_event)) {}

  std::optional<framework::App> app;
  framework::AppHandle handle;
};

}  // namespace test_support
