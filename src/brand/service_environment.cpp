/*
 * Picks the service endpoints of the build environment out of a brand's table and turns them into
 * JSON for the command's answer. A missing entry ends the process, so callers of
 * production_endpoints have no failure to handle.
 */
#include "brand/service_environment.h"

#include <cstdio>
#include <cstdlib>

#include "brand/build_variant.h"

namespace brand::service_environment {

std::optional<ServiceEndpoints> find_endpoints(const Environments& environments,
                                               std::string_view name) {
  // Environments orders its keys with std::less<>, so the view is looked up without building a
  // std::string.
  auto it = environments.find(name);
  if (it == environments.end()) return std::nullopt;
  return it->second;
}

ServiceEndpoints production_endpoints(const Environments& environments) {
  auto endpoints = find_endpoints(environments, kBuildEnvironment);
  if (!endpoints) {
    std::fprintf(stderr, "the build brand must define services for the build environment\n");
    std::fflush(stderr);
    std::abort();
  }
  return std::move(*endpoints);
}

ServiceEndpoints production_endpoints() {
  return production_endpoints(brand::build_variant::brand().services);
}

nlohmann::ordered_json to_json(const ServiceEndpoints& endpoints) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["service"] = endpoints.service;
  out["llmGateway"] = endpoints.llm_gateway;
  // The key is written even without an endpoint, so readers see null and not a missing member.
  out["mcp"] = endpoints.mcp ? nlohmann::ordered_json(*endpoints.mcp) : nlohmann::ordered_json();
  return out;
}

nlohmann::ordered_json zorvek_server_service_endpoints() { return to_json(production_endpoints()); }

}  // namespace brand::service_environment
