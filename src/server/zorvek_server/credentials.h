// Service credentials: the host capability file the running local server leaves in the
// profile root, the host API requests that issue or reissue a credential, and the resolution
// of a usable connection (the cached one, else one fresh bootstrap).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/framework.h"
#include "server/zorvek_server/zorvek_server.h"

namespace server::zorvek_server {

inline constexpr std::string_view kOwnerCapabilitiesFile = "owner-capabilities.json";
inline constexpr std::string_view kConnectionLost = "zorvek_connection_lost";

struct OwnerCapabilities {
  std::uint32_t protocol_version = 0;
  std::string instance_id;
  std::string host_token;  // a secret: sent only in the authorization header
};
std::expected<OwnerCapabilities, std::string> decode_owner_capabilities(std::string_view text);

// Reads the capability file of (home, account) and asks the connection's server for a
// credential; with `rejected_token_hash`, asks it to reject that token and reissue. Blocking.
std::expected<framework::Json, std::string> fetch_service_credential(
    const BrandValues& brand, const std::string& home, const std::string& account_id,
    const BootstrapConnection& connection, const std::optional<std::string>& rejected_token_hash);

// The credential for an account: "update_busy" while an update holds the servers; the cached
// connection first, one bootstrap when it is missing or stale. At most two fetches.
framework::Task<std::expected<framework::Json, std::string>> resolve_access_token(
    framework::Runtime& runtime, ServerContext ctx, std::string account_id,
    std::optional<std::string> rejected_token_hash);
framework::Task<std::expected<framework::Json, std::string>> resolve_access_token(
    framework::AppHandle app, std::string account_id,
    std::optional<std::string> rejected_token_hash);

}  // namespace server::zorvek_server
