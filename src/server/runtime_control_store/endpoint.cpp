#include "server/runtime_control_store/endpoint.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstring>
#include <sys/stat.h>

#include "util/atomic_file.h"

namespace server::runtime_control_store {
namespace {

using Fail = std::unexpected<std::string>;

constexpr std::string_view kEndpointTarget = "default.json";

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads the members in declared order, stopping at the first error.
class Members {
 public:
  explicit Members(const util::Json& object) : reader_(object) {}
  const std::optional<std::string>& error() const { return error_; }

  void text(const char* key, std::string& out) {
    if (error_) return;
    if (auto v = reader_.string(key)) out = std::move(*v);
    else error_ = server::processes::field_error(key, v.error());
  }
  void optional_text(const char* key, std::optional<std::string>& out) {
    if (error_) return;
    if (auto v = reader_.optional_string(key)) out = std::move(*v);
    else error_ = server::processes::field_error(key, v.error());
  }
  template <class T>
  void number(const char* key, T& out) {
    if (error_) return;
    if (auto v = reader_.unsigned_integer(key, std::numeric_limits<T>::max())) out = static_cast<T>(*v);
    else error_ = server::processes::field_error(key, v.error());
  }
  template <class T>
  void optional_number(const char* key, std::optional<T>& out) {
    if (error_) return;
    auto v = reader_.optional_integer(key, 0, static_cast<std::int64_t>(std::numeric_limits<T>::max()));
    if (!v) error_ = server::processes::field_error(key, v.error());
    else if (*v) out = static_cast<T>(**v);
  }
  void optional_flag(const char* key, std::optional<bool>& out) {
    if (error_) return;
    if (auto v = reader_.optional_boolean(key)) out = *v;
    else error_ = server::processes::field_error(key, v.error());
  }
  void identity(const char* key, std::optional<server::processes::ProcessIdentity>& out) {
    if (error_) return;
    auto v = server::processes::optional_from_json(reader_.find(key));
    if (v) out = std::move(*v);
    else error_ = "field `" + std::string(key) + "`: " + v.error();  // nested: always named
  }

 private:
  util::ObjectReader reader_;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<RuntimeEndpointRecord, std::string> endpoint_record_from_json(const util::Json& value) {
  auto object = server::processes::record_object(
      value,
      {"record_version", "runtime_id", "pid", "owner", "transport", "host", "port", "base_url", "socket_path",
       "pipe_name", "config_path", "db_path", "runtime_launcher_path", "runtime_resource_dir", "runtime_version",
       "api_version", "app_version", "runtime_bundle_sha256", "service_environment", "process_identity",
       "recipe_algorithm_enabled", "recipe_algorithm_base_url", "auth_scheme", "auth_ref", "started_at",
       "updated_at"},
      "RuntimeEndpointRecord");
  if (!object) return Fail(object.error());
  RuntimeEndpointRecord r;
  Members m(*object);
  m.text("record_version", r.record_version);
  m.text("runtime_id", r.runtime_id);
  m.number("pid", r.pid);
  m.text("owner", r.owner);
  m.text("transport", r.transport);
  m.optional_text("host", r.host);
  m.optional_number("port", r.port);
  m.optional_text("base_url", r.base_url);
  m.optional_text("socket_path", r.socket_path);
  m.optional_text("pipe_name", r.pipe_name);
  m.optional_text("config_path", r.config_path);
  m.optional_text("db_path", r.db_path);
  m.optional_text("runtime_launcher_path", r.runtime_launcher_path);
  m.optional_text("runtime_resource_dir", r.runtime_resource_dir);
  m.optional_text("runtime_version", r.runtime_version);
  m.optional_text("api_version", r.api_version);
  m.optional_text("app_version", r.app_version);
  m.optional_text("runtime_bundle_sha256", r.runtime_bundle_sha256);
  m.optional_text("service_environment", r.service_environment);
  m.identity("process_identity", r.process_identity);
  m.optional_flag("recipe_algorithm_enabled", r.recipe_algorithm_enabled);
  m.optional_text("recipe_algorithm_base_url", r.recipe_algorithm_base_url);
  m.text("auth_scheme", r.auth_scheme);
  m.optional_text("auth_ref", r.auth_ref);
  m.text("started_at", r.started_at);
  m.text("updated_at", r.updated_at);
  if (m.error()) return Fail(*m.error());
  return r;
}

std::expected<void, std::string> validate_bundle_sha256(const std::string& value) {
  const std::string prefix = "default.json runtime_bundle_sha256";
  if (!value.starts_with("sha256:")) return Fail(prefix + " must use the sha256:<digest> format");
  if (value.size() != 71 || !std::all_of(value.begin() + 7, value.end(), hex_digit))
    return Fail(prefix + " must contain a 64-character SHA-256 digest");
  return {};
}

std::expected<void, std::string> validate_endpoint_record(const RuntimeEndpointRecord& r) {
  const std::string name(kEndpointTarget);
  if (r.record_version != "v2") return Fail(name + " record_version must be v2, got " + r.record_version);
  if (r.owner != "desktop" && r.owner != "cli" && r.owner != "test")
    return Fail(name + " owner must be desktop, cli, or test, got " + r.owner);
  if (r.transport != "loopback_http") return Fail(name + " transport must be loopback_http, got " + r.transport);
  const std::string host = r.host.value_or("");
  if (host != kEndpointHost) return Fail(name + " host must be " + std::string(kEndpointHost) + ", got " + host);
  if (!r.port) return Fail(name + " port is required");
  if (*r.port == 0) return Fail(name + " port must be non-zero");
  if (!r.base_url) return Fail(name + " base_url is required");
  const std::string expected = "http://" + host + ":" + std::to_string(*r.port);
  std::string_view base = *r.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base != expected) return Fail(name + " base_url must be " + expected + ", got " + *r.base_url);
  if (r.auth_scheme != "runtime_ticket" && r.auth_scheme != "disabled")
    return Fail(name + " auth_scheme must be runtime_ticket or disabled, got " + r.auth_scheme);
  if (r.auth_ref && *r.auth_ref != "runtime-auth.json")
    return Fail(name + " auth_ref must be runtime-auth.json, got " + *r.auth_ref);
  if (r.runtime_bundle_sha256)
    if (auto ok = validate_bundle_sha256(*r.runtime_bundle_sha256); !ok) return ok;
  if (r.process_identity)
    if (auto ok = server::processes::validate_process_identity(*r.process_identity); !ok) return ok;
  return {};
}

std::expected<std::optional<RuntimeEndpointRecord>, std::string> RuntimeControlStore::read_endpoint() const {
  const std::string path = display_path(endpoint_path);
  struct stat st {};
  if (::stat(endpoint_path.c_str(), &st) != 0) return std::nullopt;  // no runtime has published an endpoint
  auto text = util::read_file(endpoint_path.string());
  if (!text) return Fail("failed to read " + path + ": " + text.error());
  auto json = util::parse_strict(*text);
  if (!json) return Fail("failed to parse " + path + ": " + json.error());
  auto record = endpoint_record_from_json(*json);
  if (!record) return Fail("failed to parse " + path + ": " + record.error());
  if (auto valid = validate_endpoint_record(*record); !valid) return Fail(valid.error());
  return std::optional<RuntimeEndpointRecord>(std::move(*record));
}

}  // namespace server::runtime_control_store
