// The endpoint record the local runtime publishes in "runtime/default.json" (version "v2").
// The shell only reads it: a checked record names a loopback HTTP base URL and whether
// requests carry a runtime ticket.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "server/processes/process_identity.h"
#include "server/runtime_control_store/runtime_control_store.h"
#include "util/json_strict.h"

namespace server::runtime_control_store {

inline constexpr std::string_view kEndpointHost = "127.0.0.1";

struct RuntimeEndpointRecord {
  std::string record_version;
  std::string runtime_id;
  std::uint32_t pid = 0;
  std::string owner;
  std::string transport;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> base_url;
  std::optional<std::string> socket_path;
  std::optional<std::string> pipe_name;
  std::optional<std::string> config_path;
  std::optional<std::string> db_path;
  std::optional<std::string> runtime_launcher_path;
  std::optional<std::string> runtime_resource_dir;
  std::optional<std::string> runtime_version;
  std::optional<std::string> api_version;
  std::optional<std::string> app_version;
  std::optional<std::string> runtime_bundle_sha256;
  std::optional<std::string> service_environment;
  std::optional<server::processes::ProcessIdentity> process_identity;
  std::optional<bool> recipe_algorithm_enabled;
  std::optional<std::string> recipe_algorithm_base_url;
  std::string auth_scheme;
  std::optional<std::string> auth_ref;
  std::string started_at;
  std::string updated_at;
  bool operator==(const RuntimeEndpointRecord&) const = default;
};

// Object form (unknown members ignored, absent or null optionals) or an array of 26 values.
std::expected<RuntimeEndpointRecord, std::string> endpoint_record_from_json(
    const util::Json& value);
std::expected<void, std::string> validate_endpoint_record(const RuntimeEndpointRecord& record);
std::expected<void, std::string> validate_bundle_sha256(const std::string& value);

}  // namespace server::runtime_control_store
