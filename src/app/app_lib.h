// The shell's entry: configures the framework in a fixed order and runs the event loop.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace brand::build_variant {
struct Brand;
}

namespace app_lib {
// Never returns while the application runs; the result is the process exit status.
int run(int argc, char** argv);

// For test-only executables that link the same core (never the shipped entry): another brand,
// and component settings in place of the generated ones.
struct RunOverrides {
  const brand::build_variant::Brand* brand = nullptr;
  std::optional<nlohmann::json> plugins;
};
int run(int argc, char** argv, const RunOverrides& overrides);
}  // namespace app_lib
