// The target this build runs on, in the words of package descriptors, update requests and the
// installed release.json: the one place that says which platform, processor and target triple
// the host is. The processor comes from the compiler's target, so a build for another
// processor names its own.
#pragma once
#include <string_view>

namespace platform::host_target {

#if !defined(__linux__)
#error "unsupported operating system: only Linux builds are known"
#endif
inline constexpr std::string_view kPlatform = "linux";

#if defined(__x86_64__)
inline constexpr std::string_view kArch = "x64";        // package descriptors
inline constexpr std::string_view kMachine = "x86_64";  // update requests
inline constexpr std::string_view kTriple = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view kReleaseTarget = "linux-x86_64";  // release.json, updates
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
inline constexpr std::string_view kMachine = "aarch64";
inline constexpr std::string_view kTriple = "aarch64-unknown-linux-gnu";
inline constexpr std::string_view kReleaseTarget = "linux-aarch64";
#else
#error "unsupported processor: only x86_64 and aarch64 builds are known"
#endif

std::string_view platform();
std::string_view arch();
std::string_view triple();

}  // namespace platform::host_target
