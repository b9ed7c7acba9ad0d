// The remote services of one deployment environment, as the brand definition names them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brand::service_environment {

// Texts exactly as the brand document writes them; their users validate them as URLs.
struct ServiceEndpoints {
  std::string service;      // base URL of the product API
  std::string llm_gateway;  // base URL of the LLM gateway
  std::optional<std::string> mcp;
  bool operator==(const ServiceEndpoints&) const = default;
};

using Environments = std::map<std::string, ServiceEndpoints, std::less<>>;

// The environment the shell works against.
inline constexpr std::string_view kBuildEnvironment = "prod";

// The entry `name` of `environments`, copied; nothing when there is none.
std::optional<ServiceEndpoints> find_endpoints(const Environments& environments,
                                               std::string_view name);

// The "prod" entry, copied. A brand without it is a broken build: the process ends with
// "the build brand must define services for the build environment".
ServiceEndpoints production_endpoints(const Environments& environments);
// The same over the embedded brand definition.
ServiceEndpoints production_endpoints();

// {"service", "llmGateway", "mcp"} in that order; "mcp" is null when there is none.
nlohmann::ordered_json to_json(const ServiceEndpoints& endpoints);

// The answer of the command `zorvek_server_service_endpoints`.
nlohmann::ordered_json zorvek_server_service_endpoints();

}  // namespace brand::service_environment
