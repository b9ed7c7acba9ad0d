// One bootstrap run of the packaged local server: the child "bootstrap" command under a
// deadline, its printed connection record checked against the account, and a start-up
// diagnostics record for failed runs and for records that report a readiness error.
// Callers hold LIFECYCLE_LOCK.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "server/zorvek_server/zorvek_server.h"

namespace server::zorvek_server {

struct BootstrapRun {
  std::string program;    // the packaged server program
  std::string resources;  // the packaged resources directory
  std::string home;       // the data home
  std::string account_id;
  std::optional<std::string> directory;  // none: profile root/workspace
};

// The child's arguments after the program, from "bootstrap" to the workspace directory.
std::vector<std::string> bootstrap_arguments(const ServiceEndpoints& endpoints,
                                             const std::string& account_id,
                                             const std::string& resources, const std::string& home,
                                             const std::string& workspace);

// `base` without the foreign-home variables, with ZORVEK_DIAGNOSTICS_DIR when given.
Environment bootstrap_environment(const Environment& base,
                                  const std::vector<std::string>& foreign_home_env,
                                  const std::optional<std::string>& diagnostics_dir);

// The error of a child that did not exit 0: the signal, a known "error"."code" it printed,
// or its exit code.
std::string bootstrap_exit_error(bool signaled, int signal, bool exited, int code,
                                 const std::string& output);

// Blocking. `environment` is the shell's environment the child starts from.
std::expected<BootstrapConnection, std::string> run_bootstrap(const BrandValues& brand,
                                                              const Environment& environment,
                                                              const BootstrapRun& run,
                                                              const BootstrapLimits& limits = {});

}  // namespace server::zorvek_server
