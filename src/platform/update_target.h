// The running system's names where the update paths name a platform: the os and arch of the
// build, the endpoint key of the update service's table, the update component's target; and
// the free space of the file system that holds a directory.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/host_target.h"

namespace platform::update_target {

// The build's own names (host_target); the update service knows Linux packages for x86_64 only.
inline constexpr std::string_view kOs = host_target::kPlatform;
inline constexpr std::string_view kArch = host_target::kMachine;
inline constexpr std::string_view kComponentTarget = host_target::kReleaseTarget;

// The update service's key for an os/arch pair ("linux"/"x86_64" gives "linux/x86_64"; the
// other rows of the table stay), nothing for a pair without updates (an aarch64 Linux build).
std::optional<std::string> endpoint_key(std::string_view os, std::string_view arch);

// Bytes available to unprivileged users on the file system holding `dir` (statvfs: available
// blocks times the fundamental block size).
std::expected<std::uint64_t, std::error_code> available_bytes(const std::string& dir);

}  // namespace platform::update_target
