// The value rules of workbench records and downloads: identifier segments, sync states, package
// paths, digests, sizes, the package URL with its host rules and redirect targets. Pure checks:
// each answers success or the one text the command returns unchanged.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/web_url.h"

namespace workbench::checks {

inline constexpr std::uint64_t kMaxPackageSizeBytes = 536870912;

// 1 to 128 bytes of A-Z a-z 0-9 . _ -, neither "." nor "..".
util::Result<void> validate_package_segment(std::string_view value, std::string_view label);
// "pending", "unknown", "synced" or "failed".
util::Result<void> validate_sync_state(std::string_view value);
inline constexpr std::string_view kDefaultSyncState = "unknown";
// A path inside a package: relative, no backslash, no "." or ".." component but a leading ".".
util::Result<void> validate_relative_package_path(std::string_view value, std::string_view label);
// Exactly 64 hexadecimal digits of either case.
util::Result<void> validate_sha256_hex(std::string_view value);
std::string sha256_hex(std::string_view bytes);

util::Result<void> check_package_size_limit(std::uint64_t declared);
util::Result<void> validate_package_size(std::uint64_t received, std::uint64_t declared);
util::Result<void> validate_package_sha256(std::string_view bytes, std::string_view declared);

// Local, private and special addresses; `address` is a bare IPv4 or IPv6 literal.
bool is_local_or_private_ip(std::string_view address);
util::Result<util::web_url::Url> validate_package_url(std::string_view text);
util::Result<void> validate_package_url_rules(const util::web_url::Url& url);
// `location`: the Location header's value, none when the response had none.
util::Result<util::web_url::Url> resolve_package_redirect_url(const util::web_url::Url& current,
                                                              const std::string* location);

}  // namespace workbench::checks
