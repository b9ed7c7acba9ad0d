// The shell component's checks: the filter on what "open" may open, and the scope that says
// which program "execute" may run with which arguments.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "framework/framework.h"

namespace framework::components::shell_scope {

// With no shell settings, "open" takes mailto:, tel: and http(s) addresses only, each with a
// word character right after its scheme.
inline constexpr const char* kOpenFilter = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
bool open_target_allowed(const std::string& target);

// The program and arguments that the scope entries let this call run (the program as the
// entry's "cmd"), or why the call is refused. `args` is the caller's JSON argument list.
struct Command {
  std::string program;
  std::vector<std::string> args;
};
std::expected<Command, std::string> resolve_execute(const CommandScopes& scopes,
                                                    const std::string& name, const Json& args,
                                                    bool sidecar);

// A system program by name, from fixed system directories (never the search path), or an
// absolute path as it is.
std::expected<std::string, std::string> system_program(const std::string& name);

}  // namespace framework::components::shell_scope
