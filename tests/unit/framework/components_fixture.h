// A headless application with this product's access table and the framework's components,
// in a temporary data directory, with the windows "main", "desktop-login" and "meeting-1".
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/access_authority.h"
#include "framework/components/components.h"
#include "framework/framework.h"
#include "framework/headless.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace components_test {

namespace fw = framework;

// Starts the application on construction and stops it on destruction, so each test gets its own
// data directory and windows. Page commands all pass through call(); ok() and refused() add the
// expected outcome and unwrap the value.
class ComponentApp {
 public:
  // The extra components are registered after the built-in ones and moved out of the vector. With
  // none given, only the built-in ones run.
  explicit ComponentApp(std::vector<std::unique_ptr<fw::Component>> extra = {}) {
    fw::BuildOptions options = test_support::headless_options(2, 2);
    options.paths = {dir / "data", dir / "config",    dir / "cache",
                     dir / "logs", dir / "resources", dir / "home"};
    fw::Builder builder;
    builder.options(options);
    for (auto& c : fw::components::builtin()) builder.plugin(std::move(c));
    for (auto& c : extra) builder.plugin(std::move(c));
    fw::Context context = test_support::headless_context("test.tevaro.components");
    context.config.product_name = "Tevaro";
    context.config.version = "2.0.36";
    // The first window comes from the configuration with its default label; the other two need a
    // running application and are created through the handle below.
    context.config.windows.push_back(fw::WindowConfig{});
    auto authority = context::build_access_authority();
    EXPECT_TRUE(authority);
    context.authority = *authority;
    app = test_support::start_headless(builder, std::move(context));
    handle = app->handle();
    for (const char* label : {"desktop-login", "meeting-1"}) {
      fw::WindowConfig w;
      w.label = label;
      EXPECT_TRUE(handle.create_window(w));
    }
  }
  ~ComponentApp() {
    // Exit goes through the handle while the application still exists; only then is it destroyed.
    fw::headless::exit(handle);
    app.reset();
  }

  fw::headless::CallResult call(const std::string& window, const std::string& command,
                                fw::Json args = fw::Json::object()) {
    return fw::headless::invoke(handle, window, command, std::move(args));
  }
  // The value of a call that must succeed.
  fw::Json ok(const std::string& window, const std::string& command,
              fw::Json args = fw::Json::object()) {
    auto r = call(window, command, std::move(args));
    EXPECT_TRUE(r.answered && r.ok) << command << " from " << window << ": " << r.value.dump();
    return r.value;
  }
  // The error text of a call that must fail.
  std::string refused(const std::string& window, const std::string& command,
                      fw::Json args = fw::Json::object()) {
    auto r = call(window, command, std::move(args));
    EXPECT_TRUE(r.answered && !r.ok) << command << " from " << window << ": " << r.value.dump();
    // A text error is returned without JSON quotes, so tests can compare it directly. Any other
    // value is dumped, so a failed comparison still shows it.
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }

  // Declared first because dir is read from it. Members are destroyed in reverse order, so it also
  // outlives the application that uses the directory.
  test_support::TempDir temp{"tevaro-components"};
  std::filesystem::path dir = temp.path();
  std::optional<fw::App> app;
  fw::AppHandle handle;
};

}  // namespace components_test
