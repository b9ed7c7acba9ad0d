// The local server's memory service configuration and the check of its URL before it is
// handed to sidecars.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace server::zorvek_server {

struct MemoryServiceConfiguration {
  std::string status;  // only "ready" is acted on
  std::optional<std::string> memory_base_url;
};
std::expected<MemoryServiceConfiguration, std::string> decode_memory_service_configuration(
    std::string_view text);

// The bare origin (https anywhere, http only on loopback), as written, without trailing "/";
// else "memory_configuration_invalid".
std::expected<std::string, std::string> validated_memory_origin(std::string_view url);

}  // namespace server::zorvek_server
