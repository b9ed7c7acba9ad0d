// The application context compiled into the program: identity, the window "main", the
// content security policy, component settings, package information, the default window
// icon, the access authority and the embedded asset table.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "brand/service_environment.h"
#include "context/asset_table.h"
#include "framework/framework.h"

namespace context {

inline constexpr std::string_view kVersion = "2.0.36";
inline constexpr std::string_view kIdentifier = "example.tevaro.desktop";
// The shell's own URI scheme (pages at "tevaro://localhost/") and its program name.
inline constexpr std::string_view kAppScheme = "tevaro";
inline constexpr std::string_view kProgramName = "tevaro";

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  bool operator==(const SemanticVersion&) const = default;
};
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;  // internal name
};
std::expected<PackageInfo, std::string> package_info();

framework::WindowConfig main_window_config();

// The eleven directives; the WebSocket hosts are those of the "prod" and "dev" product APIs.
std::expected<std::string, std::string> content_security_policy(
    const brand::service_environment::Environments& services);

// Built once at start-up on the context-creation thread; any error is fatal to the caller.
std::expected<framework::Context, std::string> create_generated_context(AssetTable assets);

}  // namespace context
