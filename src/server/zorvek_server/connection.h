// The local server's connection record: its types, the strict decoder, the fixed-order writer,
// the check that a record belongs to an account and uses authenticated loopback HTTP, and the
// readiness rule. Pure: no file, process or network access.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace server::zorvek_server {

using TextMap = std::unordered_map<std::string, std::string>;

struct Profile {
  std::string id;
  std::string environment;
  std::string account_id;
  std::string generation;
};

// One authenticated loopback HTTP endpoint.
struct LocalConnection {
  std::string base_url;
  TextMap headers;  // must hold "authorization"; a secret: never log it
  std::string instance_id;
  std::uint32_t pid = 0;
  std::optional<std::string> version;
};

struct BootstrapConnection {
  std::uint32_t protocol_version = 0;
  Profile profile;
  std::vector<std::string> roundtable_workspace_roots;  // never read from input
  TextMap location;
  LocalConnection server;
  std::optional<LocalConnection> kernel;
  TextMap readiness;
};

// The error codes the local server may report, in their fixed order.
extern const std::array<std::string_view, 57> KNOWN_BOOTSTRAP_ERROR_CODES;
bool is_known_bootstrap_code(std::string_view code);

// Decodes one record (object or array forms; nothing but white space around the value).
// The error text is for logs only: every caller answers its own message.
std::expected<BootstrapConnection, std::string> decode_connection(std::string_view text);

// The record as a JSON object with the fixed key order; `roundtableWorkspaceRoots` only when
// it is not empty, `kernel` and `version` as null when absent.
nlohmann::ordered_json connection_to_json(const BootstrapConnection& record);

// Nothing when the record is for `account_id`, "prod", protocol 1, a kernel at "2.2.7" (when
// present) and authenticated loopback HTTP endpoints; otherwise the user message.
std::expected<void, std::string> validate_connection(const BootstrapConnection& record,
                                                     std::string_view account_id,
                                                     std::string_view display_name);

// The record unchanged when it is ready, else its known readiness error or "KERNEL_START_FAILED".
std::expected<BootstrapConnection, std::string> require_ready(BootstrapConnection record);

// The string under "error"."code" of a JSON value, if any; and that code when it is known.
// One overload per JSON type an answer is parsed as: converting a value between the types
// would copy it level by level.
std::optional<std::string> error_code_of(const nlohmann::json& value);
std::optional<std::string> error_code_of(const nlohmann::ordered_json& value);
std::optional<std::string> known_error_code(const nlohmann::json& value);
std::optional<std::string> known_error_code(const nlohmann::ordered_json& value);

}  // namespace server::zorvek_server
