/*
 * Decodes the JSON record printed by the bootstrap child, checks it and writes it out again as
 * JSON. A record passes through decode_connection, which checks its shape, then
 * validate_connection, which checks its values. Readiness is a separate step in require_ready, so
 * a valid connection that is not ready can still be inspected. The list of known error codes
 * decides which codes found in a record or in the child's output are passed on as they are.
 */
#include "server/zorvek_server/connection.h"

#include <algorithm>
#include <limits>
#include <set>

#include "server/zorvek_server/records.h"
#include "util/error.h"
#include "util/web_url.h"

namespace server::zorvek_server {

using Json = nlohmann::json;

// The array size must change with the list. Too small a size does not compile, but too large a one
// leaves empty entries at the end, and an empty string would then count as a known code.
const std::array<std::string_view, 57> KNOWN_BOOTSTRAP_ERROR_CODES = {
    "INVALID_BOOTSTRAP_ARGUMENTS",
    "RESOURCE_MISSING",
    "RESOURCES_MUST_BE_ABSOLUTE",
    "RESOURCE_VERSION_MISMATCH",
    "PLATFORM_NOT_VERIFIED",
    "KERNEL_CHECKSUM_MISMATCH",
    "PLUGIN_VERSION_MISMATCH",
    "DISTRIBUTION_MANIFEST_REQUIRED",
    "DISTRIBUTION_COMPATIBILITY_MISMATCH",
    "DISTRIBUTION_MANIFEST_INVALID",
    "DISTRIBUTION_RESOURCE_MISMATCH",
    "DISTRIBUTION_UNDECLARED_RESOURCE",
    "PROFILE_BUSY",
    "PROFILE_IDENTITY_MISMATCH",
    "PROFILE_HOME_MUST_BE_ABSOLUTE",
    "INVALID_ENVIRONMENT",
    "INVALID_ACCOUNT",
    "DIRECTORY_MUST_BE_ABSOLUTE",
    "DISCOVERY_INVALID",
    "DISCOVERY_IDENTITY_MISMATCH",
    "DISCOVERY_ADDRESS_INVALID",
    "DISCOVERY_AUTH_FAILED",
    "DISCOVERY_CONNECTION_FAILED",
    "network_proxy_invalid",
    "network_proxy_config_invalid",
    "network_proxy_read_failed",
    "network_proxy_system_invalid",
    "network_proxy_system_unavailable",
    "network_proxy_pac_unsupported",
    "network_proxy_socks_unsupported",
    "SERVER_SPAWN_FAILED",
    "SERVER_START_FAILED",
    "SERVER_UPDATE_BUSY",
    "SERVER_UPDATE_UNAVAILABLE",
    "SERVER_BOOTSTRAP_TIMEOUT",
    "BOOTSTRAP_LOCK_TIMEOUT",
    "SERVER_NOT_RUNNING",
    "NATIVE_CONFIG_INVALID",
    "KERNEL_SPAWN_FAILED",
    "KERNEL_EXECUTION_DENIED",
    "KERNEL_STARTING",
    "KERNEL_EXITED",
    "KERNEL_READINESS_TIMEOUT",
    "KERNEL_IDENTITY_MISMATCH",
    "KERNEL_STATE_UNKNOWN",
    "KERNEL_START_FAILED",
    "KERNEL_STOPPED",
    "KERNEL_STOP_FAILED",
    "PLUGIN_ACTIVATION_FAILED",
    "PLUGIN_READINESS_TIMEOUT",
    "LOCATION_READINESS_FAILED",
    "LOCATION_NOT_READY",
    "vault_unavailable",
    "vault_invalid_session",
    "vault_scope_mismatch",
    "reauth_required",
    "identity_service_unavailable"};

// Compares the whole code with its case: "PROFILE_BUSY" is known, "profile_busy" is not.
bool is_known_bootstrap_code(std::string_view code) {
  return std::find(KNOWN_BOOTSTRAP_ERROR_CODES.begin(), KNOWN_BOOTSTRAP_ERROR_CODES.end(), code) !=
         KNOWN_BOOTSTRAP_ERROR_CODES.end();
}

// ---- decoding --------------------------------------------------------------------------------

namespace {

using records::Field;

// The indexes below follow the order of the names passed to records::fields, so the two must be
// changed together.
std::expected<Profile, std::string> decode_profile(Field f) {
  if (!f) return std::unexpected("missing field `profile`");
  auto fields =
      TRY(records::fields(*f, {"id", "environment", "accountId", "generation"}, "profile"));
  Profile p;
  auto id = records::text(fields[0], "id");
  auto environment = records::text(fields[1], "environment");
  auto account = records::text(fields[2], "accountId");
  auto generation = records::text(fields[3], "generation");
  // All four are decoded before the first error in this order is returned: with a bad "id" and a
  // bad "generation", the message is about "id".
  for (auto* r : {&id, &environment, &account, &generation})
    if (!*r) return std::unexpected(r->error());
  p.id = std::move(*id);
  p.environment = std::move(*environment);
  p.account_id = std::move(*account);
  p.generation = std::move(*generation);
  return p;
}

// Serves both the server and the kernel, with `what` telling them apart for records::fields. Only
// "version" may be missing; validate_connection decides later whether that is acceptable.
std::expected<LocalConnection, std::string> decode_local(const Json& value, std::string_view what) {
  auto fields =
      TRY(records::fields(value, {"baseUrl", "headers", "instanceId", "pid", "version"}, what));
  LocalConnection c;
  auto base = TRY(records::text(fields[0], "baseUrl"));
  auto headers = records::text_map(fields[1], "headers");
  if (!headers) return std::unexpected(headers.error());
  auto instance = TRY(records::text(fields[2], "instanceId"));
  auto pid = records::u32(fields[3], "pid");
  if (!pid) return std::unexpected(pid.error());
  auto version = records::optional_text(fields[4], "version");
  if (!version) return std::unexpected(version.error());
  c.base_url = std::move(base);
  c.headers = std::move(*headers);
  c.instance_id = std::move(instance);
  c.pid = *pid;
  c.version = std::move(*version);
  return c;
}

}  // namespace

// Stops at the first field that does not decode and returns its error, so no partly filled record
// gets out. The workspace roots are not read from the text; run_steps adds them afterwards.
std::expected<BootstrapConnection, std::string> decode_connection(std::string_view text) {
  auto json = TRY(records::parse(text));
  auto fields = TRY(records::fields(
      json, {"protocolVersion", "profile", "location", "server", "kernel", "readiness"},
      "connection"));
  const auto& f = fields;
  BootstrapConnection record;
  auto protocol = TRY(records::u32(f[0], "protocolVersion"));
  record.protocol_version = protocol;
  auto profile = decode_profile(f[1]);
  if (!profile) return std::unexpected(profile.error());
  record.profile = std::move(*profile);
  auto location = records::text_map(f[2], "location");
  if (!location) return std::unexpected(location.error());
  record.location = std::move(*location);
  if (!f[3]) return std::unexpected("missing field `server`");
  auto server = decode_local(*f[3], "server");
  if (!server) return std::unexpected(server.error());
  record.server = std::move(*server);
  // An absent kernel and an explicit null mean the same and leave `kernel` empty. That is still a
  // valid record, but require_ready turns it down.
  if (f[4] && !f[4]->is_null()) {
    auto kernel = decode_local(*f[4], "kernel");
    if (!kernel) return std::unexpected(kernel.error());
    record.kernel = std::move(*kernel);
  }
  auto readiness = records::text_map(f[5], "readiness");
  if (!readiness) return std::unexpected(readiness.error());
  record.readiness = std::move(*readiness);
  return record;
}

// ---- writing ---------------------------------------------------------------------------------

namespace {

// Starts from an explicit object so that an empty map is written as {} and not as null.
nlohmann::ordered_json map_json(const TextMap& map) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

nlohmann::ordered_json local_json(const LocalConnection& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["baseUrl"] = c.base_url;
  out["headers"] = map_json(c.headers);
  out["instanceId"] = c.instance_id;
  out["pid"] = c.pid;
  // The key is written even without a version, as null.
  out["version"] = c.version ? nlohmann::ordered_json(*c.version) : nullptr;
  return out;
}

}  // namespace

// The ordered JSON type keeps the keys in the order they are added here. Empty workspace roots are
// left out, whereas a missing kernel is written as null. The result contains the connection
// headers with their authorization value, so it does not belong in a log.
nlohmann::ordered_json connection_to_json(const BootstrapConnection& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["protocolVersion"] = r.protocol_version;
  nlohmann::ordered_json profile = nlohmann::ordered_json::object();
  profile["id"] = r.profile.id;
  profile["environment"] = r.profile.environment;
  profile["accountId"] = r.profile.account_id;
  profile["generation"] = r.profile.generation;
  out["profile"] = std::move(profile);
  if (!r.roundtable_workspace_roots.empty())
    out["roundtableWorkspaceRoots"] = r.roundtable_workspace_roots;
  out["location"] = map_json(r.location);
  out["server"] = local_json(r.server);
  out["kernel"] = r.kernel ? local_json(*r.kernel) : nlohmann::ordered_json(nullptr);
  out["readiness"] = map_json(r.readiness);
  return out;
}

// ---- checks ----------------------------------------------------------------------------------

namespace {

// NotLoopback also covers a missing authorization header or instance id, not just a wrong address.
enum class Endpoint { Ok, Unparseable, NotLoopback };

// Accepts only plain HTTP to the literal IPv4 loopback address with a port, the path "/" and no
// user, password, query or fragment. The name "localhost" or a path such as "/v1" is therefore
// refused. The authorization header is looked up by its lower-case name and must not be empty.
Endpoint check_endpoint(const LocalConnection& c) {
  auto url = util::web_url::parse(c.base_url);
  if (!url) return Endpoint::Unparseable;
  bool loopback = url->scheme == "http" && url->host == "127.0.0.1" && url->port.has_value() &&
                  url->username.empty() && url->password.empty() && !url->query && !url->fragment &&
                  url->path == "/";
  auto auth = c.headers.find("authorization");
  bool authenticated = !c.headers.empty() && auth != c.headers.end() && !auth->second.empty();
  if (!loopback || !authenticated || c.instance_id.empty()) return Endpoint::NotLoopback;
  return Endpoint::Ok;
}

}  // namespace

std::expected<void, std::string> validate_connection(const BootstrapConnection& record,
                                                     std::string_view account_id,
                                                     std::string_view display_name) {
  const std::string name(display_name);
  if (record.protocol_version != 1 || record.profile.account_id != account_id ||
      record.profile.environment != "prod")
    return std::unexpected(name + " Server returned an incompatible connection");
  // `version` is optional, and an empty optional differs from any string, so a kernel without a
  // version is refused too.
  if (record.kernel && record.kernel->version != "2.2.7")
    return std::unexpected(name + " Server returned an incompatible kernel");
  // Holds pointers into `record`, so nothing is copied. The server comes first, and its error is
  // the one returned when both endpoints are bad.
  std::vector<const LocalConnection*> endpoints{&record.server};
  if (record.kernel) endpoints.push_back(&*record.kernel);
  for (const auto* endpoint : endpoints) {
    switch (check_endpoint(*endpoint)) {
      case Endpoint::Ok:
        break;
      case Endpoint::Unparseable:
        return std::unexpected(name + " Server returned an invalid local endpoint");
      case Endpoint::NotLoopback:
        return std::unexpected(name + " Server connection must use authenticated loopback HTTP");
    }
  }
  return {};
}

// Needs a kernel and all three readiness values; a missing key counts as not ready. With "native"
// and "location" ready but "plugin" at "starting", the record is refused. The error is then the
// readiness "error" if it is a known code, such as PLUGIN_READINESS_TIMEOUT.
std::expected<BootstrapConnection, std::string> require_ready(BootstrapConnection record) {
  auto is = [&](const char* key, std::string_view value) {
    auto it = record.readiness.find(key);
    return it != record.readiness.end() && it->second == value;
  };
  if (record.kernel && is("native", "ready") && is("location", "ready") && is("plugin", "active"))
    return record;
  auto error = record.readiness.find("error");
  if (error != record.readiness.end() && is_known_bootstrap_code(error->second))
    return std::unexpected(error->second);
  // The fallback for a missing or unknown error, so callers get a code from the known list and
  // never the child's own wording.
  return std::unexpected(std::string("KERNEL_START_FAILED"));
}

namespace {

// Checks the type at each level before going deeper, because get<std::string>() throws on a value
// that is not a string. {"error":{"code":"PROFILE_BUSY"}} gives PROFILE_BUSY, while
// {"error":"PROFILE_BUSY"} gives nothing.
template <class J>
std::optional<std::string> error_code_in(const J& value) {
  if (!value.is_object()) return std::nullopt;
  auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return std::nullopt;
  return code->template get<std::string>();
}

// Treats a code outside the known list like no code at all, so bootstrap_exit_error falls back to
// the exit code.
template <class J>
std::optional<std::string> known_error_code_in(const J& value) {
  auto code = error_code_in(value);
  if (!code || !is_known_bootstrap_code(*code)) return std::nullopt;
  return code;
}

}  // namespace

// Returns the code even when it is not in the known list; known_error_code applies that filter.
// The overloads for both JSON types share one template, so neither type has to be converted to the
// other.
std::optional<std::string> error_code_of(const nlohmann::json& value) {
  return error_code_in(value);
}
std::optional<std::string> error_code_of(const nlohmann::ordered_json& value) {
  return error_code_in(value);
}
std::optional<std::string> known_error_code(const nlohmann::json& value) {
  return known_error_code_in(value);
}
std::optional<std::string> known_error_code(const nlohmann::ordered_json& value) {
  return known_error_code_in(value);
}

}  // namespace server::zorvek_server
