// The target this build runs on, in the words of package descriptors: the one place that says
// which platform, processor and target triple the host is.
#pragma once
#include <string_view>

namespace platform::host_target {

inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kArch = "x64";
inline constexpr std::string_view kTriple = "x86_64-unknown-linux-gnu";

std::string_view platform();
std::string_view arch();
std::string_view triple();

}  // namespace platform::host_target
