// The request records of the workbench commands (install, ensure, single id, sync state, and
// the caller's auth context): decoding from a call's argument value (object or array form) and
// the value checks that run before any work, with the validated auth context they yield.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/json_strict.h"
#include "workbench/manifest.h"

namespace workbench::requests {

struct WorkbenchSidecarInstallRequest {
  std::string workbench_id, workbench_code, version, platform, arch;
  std::optional<std::string> name, description, icon_url;
  std::string package_url, package_sha256;
  std::uint64_t package_size_bytes = 0;
  manifest::WorkbenchPackageManifest manifest;
};

struct WorkbenchSidecarEnsureRequest {
  std::string workbench_id, workbench_code, version, platform, arch;
};

struct WorkbenchSidecarCommandRequest {
  std::string workbench_id;
};

struct WorkbenchSyncStateRequest {
  std::string workbench_id, sync_state;
  std::optional<std::string> sync_error;
};

struct WorkbenchSidecarAuthContext {
  std::string account_id;
  std::optional<std::string> device_session_id;
  std::string user_token;
};

// The checked credentials: trimmed values and the token's lower-case SHA-256.
struct ValidatedSidecarAuthContext {
  std::string account_id;
  std::string user_token;
  std::string user_token_digest;
  std::optional<std::string> device_session_id;
};

util::Result<WorkbenchSidecarInstallRequest> decode_install_request(const util::Json& value);
util::Result<WorkbenchSidecarEnsureRequest> decode_ensure_request(const util::Json& value);
util::Result<WorkbenchSidecarCommandRequest> decode_command_request(const util::Json& value);
util::Result<WorkbenchSyncStateRequest> decode_sync_state_request(const util::Json& value);
util::Result<WorkbenchSidecarAuthContext> decode_auth_context(const util::Json& value);

// The decoded record in its object form as its record table writes it, which the matching
// decoder reads back unchanged.
util::Result<util::Json> read_install_request_arg(const util::Json& value);
util::Result<util::Json> read_ensure_request_arg(const util::Json& value);
util::Result<util::Json> read_command_request_arg(const util::Json& value);
util::Result<util::Json> read_sync_state_request_arg(const util::Json& value);
util::Result<util::Json> read_auth_context_arg(const util::Json& value);

// Trimmed (Unicode white space); "<label> is required", "... is too long", "... must not
// contain NUL bytes".
util::Result<std::string> validate_auth_field(std::string_view value, std::string_view label,
                                              std::size_t maximum);
util::Result<ValidatedSidecarAuthContext> validate_sidecar_auth_context(
    const WorkbenchSidecarAuthContext& context);
util::Result<void> validate_install_request(const WorkbenchSidecarInstallRequest& request);
util::Result<void> validate_ensure_request(const WorkbenchSidecarEnsureRequest& request);

}  // namespace workbench::requests
