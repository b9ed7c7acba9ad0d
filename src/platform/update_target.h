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

namespace platform::update_target {

inline constexpr std::string_view kOs = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kEndpointKey = "linux/x86_64";
inline constexpr std::string_view kComponentTarget = "linux-x86_64";

// The update service's key for an os/arch pair ("linux"/"x86_64" gives "linux/x86_64"; the
// other rows of the table stay), nothing for a pair without updates.
std::optional<std::string> endpoint_key(std::string_view os, std::string_view arch);

// Bytes available to unprivileged users on the file system holding `dir` (statvfs: available
// blocks times the fundamental block size).
std::expected<std::uint64_t, std::error_code> available_bytes(const std::string& dir);

}  // namespace platform::update_target
