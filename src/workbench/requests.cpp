/*
 * Decodes five kinds of request JSON through field tables and checks the decoded values in
 * separate steps. The decode functions yield structs, while the read_..._arg functions run the
 * same decoders and write the result back as a JSON object, so later code meets a single form. A
 * successful decode does not imply acceptable values: install, ensure and auth data still have to
 * go through their validate functions before use. The tables are constant and no other state is
 * shared.
 */
#include "workbench/requests.h"

#include <array>

#include "platform/host_target.h"
#include "util/utf8_text.h"
#include "workbench/checks.h"

namespace workbench::requests {
using util::DecodeContext;
using util::OrderedJson;
using util::RecordField;

namespace {

using IR = WorkbenchSidecarInstallRequest;
// Digest and size are mandatory here, although the registry record keeps them optional. The array
// size must be raised together with the list.
const std::array<RecordField<IR>, 12> kInstallFields = {
    util::text_field<&IR::workbench_id>("workbenchId"),
    util::text_field<&IR::workbench_code>("workbenchCode"),
    util::text_field<&IR::version>("version"),
    util::text_field<&IR::platform>("platform"),
    util::text_field<&IR::arch>("arch"),
    util::optional_text_field<&IR::name>("name", true),
    util::optional_text_field<&IR::description>("description", true),
    util::optional_text_field<&IR::icon_url>("iconUrl", true),
    util::text_field<&IR::package_url>("packageUrl"),
    util::text_field<&IR::package_sha256>("packageSha256"),
    util::unsigned_field<&IR::package_size_bytes>("packageSizeBytes"),
    RecordField<IR>{"manifest",
                    [](IR& r, const OrderedJson& v, const DecodeContext& c) -> util::Result<void> {
                      // The manifest module decodes its own part. validate_install_request does
                      // not look at r.manifest, so the caller handles checks on its content.
                      r.manifest = TRY(manifest::deserialize_content(v, c));
                      return {};
                    },
                    true, false, [](const IR& r) { return manifest::to_json(r.manifest); }},
};

using ER = WorkbenchSidecarEnsureRequest;
// The same five identity fields as an install request, without package URL, digest, size or
// manifest.
const std::array<RecordField<ER>, 5> kEnsureFields = {
    util::text_field<&ER::workbench_id>("workbenchId"),
    util::text_field<&ER::workbench_code>("workbenchCode"),
    util::text_field<&ER::version>("version"),
    util::text_field<&ER::platform>("platform"),
    util::text_field<&ER::arch>("arch"),
};

const std::array<RecordField<WorkbenchSidecarCommandRequest>, 1> kCommandFields = {
    util::text_field<&WorkbenchSidecarCommandRequest::workbench_id>("workbenchId"),
};

using SR = WorkbenchSyncStateRequest;
const std::array<RecordField<SR>, 3> kSyncFields = {
    util::text_field<&SR::workbench_id>("workbenchId"),
    util::text_field<&SR::sync_state>("syncState"),
    util::optional_text_field<&SR::sync_error>("syncError", true),
};

using AC = WorkbenchSidecarAuthContext;
const std::array<RecordField<AC>, 3> kAuthFields = {
    util::text_field<&AC::account_id>("accountId"),
    util::optional_text_field<&AC::device_session_id>("deviceSessionId"),
    util::text_field<&AC::user_token>("userToken"),
};

// T and N are both deduced from the table, so passing the table is what selects the record type.
// The name is the record name given to the decoder.
template <class T, std::size_t N>
util::Result<T> decode_value(const util::Json& value, std::string_view name,
                             const std::array<RecordField<T>, N>& fields) {
  // A parsed value: keys visited in ascending order, no positions.
  const OrderedJson ordered = value;
  return util::decode_record<T>(ordered, name, fields, DecodeContext{});
}

// The record's object form, which its decoder reads back unchanged.
template <class T, std::size_t N>
util::Result<util::Json> as_object(util::Result<T> decoded,
                                   const std::array<RecordField<T>, N>& fields) {
  // The error is wrapped again because a Result of T cannot be returned as a Result of Json.
  if (!decoded) return util::fail(decoded.error());
  return util::Json(util::write_record<T>(*decoded, fields));
}

// Names must match the host exactly, and platform is compared first, so a request wrong in both
// reports only the platform. With side "descriptor", a linux package on a win32 host gives
// "workbench package platform mismatch: descriptor=linux, host=win32".
util::Result<void> check_target(std::string_view platform, std::string_view arch,
                                std::string_view side) {
  const std::string_view host_platform = platform::host_target::platform();
  const std::string_view host_arch = platform::host_target::arch();
  if (platform != host_platform)
    return util::fail("workbench package platform mismatch: " + std::string(side) + "=" +
                      std::string(platform) + ", host=" + std::string(host_platform));
  if (arch != host_arch)
    return util::fail("workbench package arch mismatch: " + std::string(side) + "=" +
                      std::string(arch) + ", host=" + std::string(host_arch));
  return {};
}

// Shared by install and ensure so that both accept the same ids, codes and versions. The first
// failing value is the one reported.
util::Result<void> check_segments(std::string_view id, std::string_view code,
                                  std::string_view version) {
  TRY(checks::validate_package_segment(id, "workbenchId"));
  TRY(checks::validate_package_segment(code, "workbenchCode"));
  TRY(checks::validate_package_segment(version, "version"));
  return {};
}
}  // namespace

util::Result<WorkbenchSidecarInstallRequest> decode_install_request(const util::Json& value) {
  return decode_value(value, "WorkbenchSidecarInstallRequest", kInstallFields);
}
util::Result<WorkbenchSidecarEnsureRequest> decode_ensure_request(const util::Json& value) {
  return decode_value(value, "WorkbenchSidecarEnsureRequest", kEnsureFields);
}
util::Result<WorkbenchSidecarCommandRequest> decode_command_request(const util::Json& value) {
  return decode_value(value, "WorkbenchSidecarCommandRequest", kCommandFields);
}
util::Result<WorkbenchSyncStateRequest> decode_sync_state_request(const util::Json& value) {
  return decode_value(value, "WorkbenchSyncStateRequest", kSyncFields);
}
util::Result<WorkbenchSidecarAuthContext> decode_auth_context(const util::Json& value) {
  return decode_value(value, "WorkbenchSidecarAuthContext", kAuthFields);
}

// The typed record is dropped after the round trip, so a handler that needs the struct decodes the
// returned object again. Value checks have not run at this point.
util::Result<util::Json> read_install_request_arg(const util::Json& v) {
  return as_object(decode_install_request(v), kInstallFields);
}
util::Result<util::Json> read_ensure_request_arg(const util::Json& v) {
  return as_object(decode_ensure_request(v), kEnsureFields);
}
util::Result<util::Json> read_command_request_arg(const util::Json& v) {
  return as_object(decode_command_request(v), kCommandFields);
}
util::Result<util::Json> read_sync_state_request_arg(const util::Json& v) {
  return as_object(decode_sync_state_request(v), kSyncFields);
}
// The returned object carries userToken in clear text and untrimmed, so it should be kept out of
// logs and error messages.
util::Result<util::Json> read_auth_context_arg(const util::Json& v) {
  return as_object(decode_auth_context(v), kAuthFields);
}

// The limit applies to bytes after trimming: with a maximum of 512, a 512-byte value between two
// spaces passes, while 513 bytes without spaces fail. Text of several bytes per character reaches
// the limit with fewer characters.
util::Result<std::string> validate_auth_field(std::string_view value, std::string_view label,
                                              std::size_t maximum) {
  const std::string_view trimmed = util::utf8_text::trim(value);
  // A value of whitespace alone counts as missing.
  if (trimmed.empty()) return util::fail(std::string(label) + " is required");
  if (trimmed.size() > maximum) return util::fail(std::string(label) + " is too long");
  // A NUL inside the value would cut it short wherever it is later handled as a C string.
  if (trimmed.find('\0') != std::string_view::npos)
    return util::fail(std::string(label) + " must not contain NUL bytes");
  // The copy is needed because trimmed only points into the caller's text.
  return std::string(trimmed);
}

util::Result<ValidatedSidecarAuthContext> validate_sidecar_auth_context(
    const WorkbenchSidecarAuthContext& context) {
  ValidatedSidecarAuthContext out;
  out.account_id = TRY(validate_auth_field(context.account_id, "authContext.accountId", 512));
  out.user_token = TRY(validate_auth_field(context.user_token, "authContext.userToken", 32768));
  // The digest covers the trimmed token, so this must follow the assignment above. The same token
  // with different surrounding whitespace yields the same digest.
  out.user_token_digest = checks::sha256_hex(out.user_token);
  // An absent session id stays absent, but one that is present and blank is an error and is not
  // treated as absent.
  if (context.device_session_id)
    out.device_session_id =
        TRY(validate_auth_field(*context.device_session_id, "authContext.deviceSessionId", 512));
  return out;
}

// Checks the request's own claims without opening the package; comparing actual bytes with the
// size and digest is a separate step.
util::Result<void> validate_install_request(const WorkbenchSidecarInstallRequest& r) {
  TRY(check_segments(r.workbench_id, r.workbench_code, r.version));
  TRY(check_target(r.platform, r.arch, "descriptor"));
  // Zero is refused separately because the limit check that follows is about the upper bound.
  if (r.package_size_bytes == 0)
    return util::fail("workbench package size must be greater than zero");
  TRY(checks::check_package_size_limit(r.package_size_bytes));
  TRY(checks::validate_sha256_hex(r.package_sha256));
  TRY(checks::validate_package_url(r.package_url));
  return {};
}

// Uses the same identity and host checks as an install, but the word "installed" in a mismatch
// message shows that the package on disk is meant and not a download descriptor.
util::Result<void> validate_ensure_request(const WorkbenchSidecarEnsureRequest& r) {
  TRY(check_segments(r.workbench_id, r.workbench_code, r.version));
  TRY(check_target(r.platform, r.arch, "installed"));
  return {};
}

}  // namespace workbench::requests
