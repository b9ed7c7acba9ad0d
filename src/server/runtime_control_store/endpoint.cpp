/*
 * Turns the endpoint file into a record the shell can rely on for its form. read_endpoint reads
 * and parses the text, endpoint_record_from_json maps it to members, and validate_endpoint_record
 * then narrows the values. Decoding is the lenient step, where many members may be missing;
 * validation is the strict one and requires some of those, such as host, port and base_url. A
 * caller that decodes a record by itself must therefore validate it too.
 */
#include "server/runtime_control_store/endpoint.h"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "util/atomic_file.h"
#include "util/error.h"

namespace server::runtime_control_store {
namespace {

using Fail = std::unexpected<std::string>;

// Only a label for the messages; the file that is opened comes from endpoint_path.
constexpr std::string_view kEndpointTarget = "default.json";

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::expected<RuntimeEndpointRecord, std::string> endpoint_record_from_json(
    const util::Json& value) {
  using R = RuntimeEndpointRecord;
  using util::optional_text_field;
  using util::text_field;
  // The order of the entries is the order of the values in the array form, which has no names to
  // go by. A new member here also changes how many values that form has.
  static const util::RecordField<R> fields[] = {
      text_field<&R::record_version>("record_version"),
      text_field<&R::runtime_id>("runtime_id"),
      util::unsigned_field<&R::pid>("pid"),
      text_field<&R::owner>("owner"),
      text_field<&R::transport>("transport"),
      optional_text_field<&R::host>("host"),
      util::optional_unsigned_field<&R::port>("port"),
      optional_text_field<&R::base_url>("base_url"),
      optional_text_field<&R::socket_path>("socket_path"),
      optional_text_field<&R::pipe_name>("pipe_name"),
      optional_text_field<&R::config_path>("config_path"),
      optional_text_field<&R::db_path>("db_path"),
      optional_text_field<&R::runtime_launcher_path>("runtime_launcher_path"),
      optional_text_field<&R::runtime_resource_dir>("runtime_resource_dir"),
      optional_text_field<&R::runtime_version>("runtime_version"),
      optional_text_field<&R::api_version>("api_version"),
      optional_text_field<&R::app_version>("app_version"),
      optional_text_field<&R::runtime_bundle_sha256>("runtime_bundle_sha256"),
      optional_text_field<&R::service_environment>("service_environment"),
      {"process_identity",
       [](R& out, const util::OrderedJson& v, const util::DecodeContext&) -> util::Result<void> {
         // The table hands over an ordered value, but optional_from_json takes a pointer to
         // util::Json, hence the copy. A null stays null and gives no identity.
         const util::Json value(v);
         out.process_identity = TRY(server::processes::optional_from_json(&value));
         return {};
       },
       false},
      util::optional_flag_field<&R::recipe_algorithm_enabled>("recipe_algorithm_enabled"),
      optional_text_field<&R::recipe_algorithm_base_url>("recipe_algorithm_base_url"),
      text_field<&R::auth_scheme>("auth_scheme"),
      optional_text_field<&R::auth_ref>("auth_ref"),
      text_field<&R::started_at>("started_at"),
      text_field<&R::updated_at>("updated_at"),
  };
  return util::read_record<R>(value, "RuntimeEndpointRecord", fields);
}

std::expected<void, std::string> validate_bundle_sha256(const std::string& value) {
  const std::string prefix = "default.json runtime_bundle_sha256";
  if (!value.starts_with("sha256:")) return Fail(prefix + " must use the sha256:<digest> format");
  // 71 is the 7 characters of "sha256:" plus 64 hex digits. Upper and lower case both pass, so
  // compare digests without regard to case.
  if (value.size() != 71 || !std::all_of(value.begin() + 7, value.end(), hex_digit))
    return Fail(prefix + " must contain a 64-character SHA-256 digest");
  return {};
}

// Stops at the first rule that fails, so the message names one problem even if there are several.
// Members without a rule here, such as runtime_id or started_at, are accepted as they are.
std::expected<void, std::string> validate_endpoint_record(const RuntimeEndpointRecord& r) {
  const std::string name(kEndpointTarget);
  if (r.record_version != "v2")
    return Fail(name + " record_version must be v2, got " + r.record_version);
  if (r.owner != "desktop" && r.owner != "cli" && r.owner != "test")
    return Fail(name + " owner must be desktop, cli, or test, got " + r.owner);
  if (r.transport != "loopback_http")
    return Fail(name + " transport must be loopback_http, got " + r.transport);
  // A missing host becomes empty text and fails the same comparison as a wrong one; the message
  // then ends after "got".
  const std::string host = r.host.value_or("");
  if (host != kEndpointHost)
    return Fail(name + " host must be " + std::string(kEndpointHost) + ", got " + host);
  if (!r.port) return Fail(name + " port is required");
  if (*r.port == 0) return Fail(name + " port must be non-zero");
  if (!r.base_url) return Fail(name + " base_url is required");
  const std::string expected = "http://" + host + ":" + std::to_string(*r.port);
  std::string_view base = *r.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base != expected)
    return Fail(name + " base_url must be " + expected + ", got " + *r.base_url);
  if (r.auth_scheme != "runtime_ticket" && r.auth_scheme != "disabled")
    return Fail(name + " auth_scheme must be runtime_ticket or disabled, got " + r.auth_scheme);
  // May be absent under either scheme; when present, this one name is accepted and no other path.
  if (r.auth_ref && *r.auth_ref != "runtime-auth.json")
    return Fail(name + " auth_ref must be runtime-auth.json, got " + *r.auth_ref);
  if (r.runtime_bundle_sha256)
    if (auto ok = validate_bundle_sha256(*r.runtime_bundle_sha256); !ok) return ok;
  if (r.process_identity)
    if (auto ok = server::processes::validate_process_identity(*r.process_identity); !ok) return ok;
  return {};
}

std::expected<std::optional<RuntimeEndpointRecord>, std::string>
RuntimeControlStore::read_endpoint() const {
  const std::string path = display_path(endpoint_path);
  struct stat st {};
  if (::stat(endpoint_path.c_str(), &st) != 0)
    return std::nullopt;  // no runtime has published an endpoint
  auto text = util::read_file(endpoint_path.string());
  if (!text) return Fail("failed to read " + path + ": " + text.error());
  auto json = util::parse_strict(*text);
  if (!json) return Fail("failed to parse " + path + ": " + json.error());
  auto record = endpoint_record_from_json(*json);
  if (!record) return Fail("failed to parse " + path + ": " + record.error());
  // Validation covers the form of the record, not whether the process still runs. pid and
  // process_identity are passed on for the caller to compare.
  if (auto valid = validate_endpoint_record(*record); !valid) return Fail(valid.error());
  return std::optional<RuntimeEndpointRecord>(std::move(*record));
}

}  // namespace server::runtime_control_store
