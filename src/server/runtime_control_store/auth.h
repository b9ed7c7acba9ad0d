// The shared secret of the local runtime ("runtime/runtime-auth.json", created by the shell
// when absent, never replaced) and the HS256 runtime tickets signed with it.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "server/runtime_control_store/runtime_control_store.h"
#include "util/json_strict.h"

namespace server::runtime_control_store {

inline constexpr std::string_view kAuthRecordVersion = "v1";
inline constexpr std::string_view kAuthScheme = "runtime_ticket";
inline constexpr std::string_view kTicketIssuer = "zorvek-host";
inline constexpr std::string_view kTicketAudience = "zorvek-runtime";

struct RuntimeAuthRecord {
  std::string record_version;
  std::string scheme;
  std::string issuer;
  std::string audience;
  std::string shared_secret;  // base64url text; tickets are keyed with these characters
  std::string created_at;
  bool operator==(const RuntimeAuthRecord&) const = default;
};

util::OrderedJson to_json(const RuntimeAuthRecord& record);
// An object of six required strings (others ignored), or an array of exactly six strings.
std::expected<RuntimeAuthRecord, std::string> auth_record_from_json(const util::Json& value);
std::expected<void, std::string> validate_auth_record(const RuntimeAuthRecord& record,
                                                      const std::string& path);

}  // namespace server::runtime_control_store

namespace server::runtime_control_store {

inline constexpr std::int64_t kTicketLifetimeSeconds = 300;

struct RuntimeTicketRequest {
  std::string subject;
  std::optional<std::string> session_id;
  std::optional<std::string> active_team_id;
  std::optional<std::vector<std::string>> team_ids;
  std::optional<std::int64_t> session_epoch;
  std::string secret;
};

struct RuntimeTicketHeader {
  std::string alg = "HS256";
  std::string typ = "JWT";
};

struct RuntimeTicketClaims {
  std::string iss;
  std::string aud;
  std::string sub;
  std::optional<std::string> sid;
  std::optional<std::string> active_team_id;
  std::optional<std::vector<std::string>> team_ids;
  std::optional<std::int64_t> session_epoch;
  std::string jti;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
};

// header.claims.signature, each part base64url without padding; valid for five minutes.
std::expected<std::string, std::string> issue_runtime_ticket(
    const RuntimeTicketRequest& request,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
std::optional<std::string> normalize_string(const std::optional<std::string>& value);
std::optional<std::vector<std::string>> normalize_team_ids(
    const std::optional<std::vector<std::string>>& values);
std::expected<std::string, std::string> serialize_ticket_header(const RuntimeTicketHeader& header);
std::expected<std::string, std::string> serialize_ticket_claims(const RuntimeTicketClaims& claims);

}  // namespace server::runtime_control_store
