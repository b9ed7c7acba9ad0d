// The access authority of the application's pages: which window may call which component
// command, derived from the components' permission data and the per-window grants.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "framework/framework.h"

namespace context {

std::expected<std::shared_ptr<const framework::AccessAuthority>, std::string>
build_access_authority();

}  // namespace context
