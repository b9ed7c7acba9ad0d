/*
 * Keeps the shared secret of the runtime on disk and signs short-lived tickets with it.
 * ensure_auth alternates between read_auth and create_private_json, so whoever creates the file
 * first decides the secret and later callers get that one. read_auth takes the text through
 * parsing, auth_record_from_json and validate_auth_record, and a failure in one of them is an
 * error, not an empty result. The ticket half is separate: issue_runtime_ticket does not read the
 * record but takes the secret from the request, builds the claims, encodes header and claims, and
 * signs the encoded text.
 */
#include "server/runtime_control_store/auth.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>

#include "server/processes/process_identity.h"
#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/random.h"

namespace server::runtime_control_store {
namespace fs = std::filesystem;
namespace {

// 48 bytes become 64 base64url characters. 48 divides by three, so no padding would arise, and 64
// is well above kMinSecretChars.
constexpr std::size_t kSecretBytes = 48;
constexpr std::size_t kMinSecretChars = 43;  // 43 base64url characters carry 256 bits

// '-' and '_' stand where plain base64 has '+' and '/'. '=' is refused as well, so a padded secret
// fails validate_auth_record.
bool base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Metadata of the record file: nothing only when it does not exist.
std::expected<std::optional<struct stat>, std::string> stat_auth(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st;
  // Copied at once, because the lstat below may overwrite errno while the message has to give the
  // reason stat failed.
  const int err = errno;
  // A dangling link is not an absent file: something is at the name.
  if (err == ENOENT && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  return std::unexpected("failed to stat " + display_path(path) + ": " + std::strerror(err));
}

// Fills in the same constants that validate_auth_record compares against, so a change to one of
// them reaches both the writing and the checking side.
util::Result<RuntimeAuthRecord> new_auth_record() {
  auto secret = util::random_bytes_checked(kSecretBytes);
  if (!secret) return std::unexpected(std::string("failed to generate runtime-auth.json secret"));
  RuntimeAuthRecord record;
  record.record_version = kAuthRecordVersion;
  record.scheme = kAuthScheme;
  record.issuer = kTicketIssuer;
  record.audience = kTicketAudience;
  record.shared_secret = util::base64url_encode(*secret);
  record.created_at = current_timestamp();
  return record;
}

}  // namespace

// The keys written here are the ones auth_record_from_json looks up. Rename a key in both places,
// or a record that was just created cannot be read back.
util::OrderedJson to_json(const RuntimeAuthRecord& record) {
  util::OrderedJson out = util::OrderedJson::object();
  out["record_version"] = record.record_version;
  out["scheme"] = record.scheme;
  out["issuer"] = record.issuer;
  out["audience"] = record.audience;
  out["shared_secret"] = record.shared_secret;
  out["created_at"] = record.created_at;
  return out;
}

std::expected<RuntimeAuthRecord, std::string> auth_record_from_json(const util::Json& value) {
  using R = RuntimeAuthRecord;
  using util::text_field;
  // An array carries no names, so for that form the order of this table decides which string lands
  // in which member. Append or reorder with care.
  static const util::RecordField<R> fields[] = {
      text_field<&R::record_version>("record_version"),
      text_field<&R::scheme>("scheme"),
      text_field<&R::issuer>("issuer"),
      text_field<&R::audience>("audience"),
      text_field<&R::shared_secret>("shared_secret"),
      text_field<&R::created_at>("created_at"),
  };
  return util::read_record<R>(value, "RuntimeAuthRecord", fields);
}

// `path` is display text that only goes into the messages. created_at is not examined, so it may
// hold any string.
std::expected<void, std::string> validate_auth_record(const RuntimeAuthRecord& record,
                                                      const std::string& path) {
  // Puts the offending value into the message, so use it only for members that may be shown. The
  // checks on shared_secret below name the rule and leave the value out.
  const auto must_be = [&](const std::string& value, std::string_view expected,
                           std::string_view member) -> std::expected<void, std::string> {
    if (value == expected) return {};
    return std::unexpected(path + " " + std::string(member) + " must be " + std::string(expected) +
                           ", got " + value);
  };
  if (auto ok = must_be(record.record_version, kAuthRecordVersion, "record_version"); !ok)
    return ok;
  if (auto ok = must_be(record.scheme, kAuthScheme, "scheme"); !ok) return ok;
  if (auto ok = must_be(record.issuer, kTicketIssuer, "issuer"); !ok) return ok;
  if (auto ok = must_be(record.audience, kTicketAudience, "audience"); !ok) return ok;
  if (record.shared_secret.size() < kMinSecretChars)
    return std::unexpected(path + " shared_secret must be at least 256-bit base64url");
  for (char c : record.shared_secret)
    if (!base64url_char(c))
      return std::unexpected(path + " shared_secret must be base64url without padding");
  return {};
}

// Gives nothing for an absent file, a record that passed the checks, or an error. ensure_auth
// creates a file only on the first of these, so a damaged record is reported and not replaced.
std::expected<std::optional<RuntimeAuthRecord>, std::string> RuntimeControlStore::read_auth()
    const {
  const std::string path = display_path(auth_path);
  // Only a file that does not exist means "no record": one that cannot be examined is an
  // error, so that nobody mistakes it for absent and writes a new secret.
  auto before = TRY(stat_auth(auth_path));
  if (!before) return std::nullopt;
  auto text = util::read_file(auth_path.string());
  if (!text) return std::unexpected("failed to read " + path + ": " + text.error());
  auto json = util::parse_strict(*text);
  if (!json) return std::unexpected("failed to parse " + path + ": " + json.error());
  auto record = auth_record_from_json(*json);
  if (!record) return std::unexpected("failed to parse " + path + ": " + record.error());
  if (auto valid = validate_auth_record(*record, path); !valid)
    return std::unexpected(valid.error());
  // The first stat only told whether the file exists; the mode is taken here, after the read. A
  // file that has vanished by now is an error and not "no record", since its content was already
  // read.
  auto after = TRY(stat_auth(auth_path));
  if (!after) return std::unexpected("failed to stat " + path + ": " + std::strerror(ENOENT));
  // The mask covers the group and other bits: 0600 & 0077 is 0 and passes, 0640 & 0077 is 0040 and
  // is refused.
  if ((after->st_mode & 0077) != 0)
    return std::unexpected(path + " must not be readable or writable by group/other");
  return std::optional<RuntimeAuthRecord>(std::move(*record));
}

std::expected<RuntimeAuthRecord, std::string> RuntimeControlStore::ensure_auth() const {
  if (auto layout = ensure_layout(); !layout) return std::unexpected(layout.error());
  // Another creator (the runtime, another shell) may win the race; its record is then the one
  // on disk and the one returned. A few rounds cover a file removed again meanwhile.
  for (int round = 0; round < 3; ++round) {
    // An error from read_auth leaves the function here, before a secret is generated or anything
    // is written.
    auto existing = TRY(read_auth());
    if (existing) return std::move(*existing);

    const RuntimeAuthRecord record = TRY(new_auth_record());
    // Checked before it is written: an invalid record on disk would make later calls of read_auth
    // fail, and nothing here would replace it.
    if (auto valid = validate_auth_record(record, display_path(auth_path)); !valid)
      return std::unexpected(valid.error());
    auto created = TRY(create_private_json(auth_path, to_json(record)));
    // False means the name was taken meanwhile. The new secret is dropped and the next round reads
    // the winner's: round 0 finds nothing and loses the race, round 1 returns the other record.
    if (created) return record;
  }
  return std::unexpected("failed to create " + display_path(auth_path) +
                         ": the file keeps changing");
}

}  // namespace server::runtime_control_store

namespace server::runtime_control_store {
namespace {

// dump() can throw, for instance on text it cannot serialise. The exception is turned into an
// error here, so the callers only have to handle std::expected.
template <class J>
std::expected<std::string, std::string> encode_part(const J& json) {
  try {
    return util::base64url_encode(json.dump());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

// Blank counts as absent: " a " gives "a", while "   " gives nothing, and the claim is then left
// out of the ticket.
std::optional<std::string> normalize_string(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string text = std::string(util::ascii::trim(*value));
  if (text.empty()) return std::nullopt;
  return text;
}

// Order and duplicates are kept: {" t1 ", "", "t1"} gives {"t1", "t1"}. A list with only blank
// entries gives nothing, not an empty list.
std::optional<std::vector<std::string>> normalize_team_ids(
    const std::optional<std::vector<std::string>>& values) {
  if (!values) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& value : *values)
    if (auto text = normalize_string(value)) out.push_back(std::move(*text));
  if (out.empty()) return std::nullopt;
  return out;
}

std::expected<std::string, std::string> serialize_ticket_header(const RuntimeTicketHeader& header) {
  util::OrderedJson json = util::OrderedJson::object();
  json["alg"] = header.alg;
  json["typ"] = header.typ;
  return encode_part(json);
}

std::expected<std::string, std::string> serialize_ticket_claims(const RuntimeTicketClaims& claims) {
  util::OrderedJson json = util::OrderedJson::object();
  json["iss"] = claims.iss;
  json["aud"] = claims.aud;
  json["sub"] = claims.sub;
  // An absent optional leaves its key out; it is not written as null.
  if (claims.sid) json["sid"] = *claims.sid;
  if (claims.active_team_id) json["active_team_id"] = *claims.active_team_id;
  if (claims.team_ids) json["team_ids"] = *claims.team_ids;
  if (claims.session_epoch) json["session_epoch"] = *claims.session_epoch;
  json["jti"] = claims.jti;
  json["iat"] = claims.iat;
  json["exp"] = claims.exp;
  return encode_part(json);
}

std::expected<std::string, std::string> issue_runtime_ticket(
    const RuntimeTicketRequest& request, std::chrono::system_clock::time_point now) {
  RuntimeTicketClaims claims;
  claims.sub = std::string(util::ascii::trim(request.subject));
  if (claims.sub.empty()) return std::unexpected(std::string("Missing runtime ticket subject"));
  const auto since_epoch = now.time_since_epoch();
  // Must come before the cast to an unsigned type below, where a negative count would wrap to a
  // huge issue time.
  if (since_epoch < std::chrono::system_clock::duration::zero())
    return std::unexpected("System clock is before Unix epoch: the clock reads " +
                           runtime_control_store::format_duration(-since_epoch) + " before it");
  // Whole seconds, rounded down: at 1700000000.9 s iat is 1700000000 and exp becomes 1700000300.
  claims.iat =
      static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
  claims.iss = runtime_control_store::kTicketIssuer;
  claims.aud = runtime_control_store::kTicketAudience;
  claims.sid = normalize_string(request.session_id);
  claims.active_team_id = normalize_string(request.active_team_id);
  claims.team_ids = normalize_team_ids(request.team_ids);
  // Taken over unchanged; zero is a value like others and is still written as a claim.
  claims.session_epoch = request.session_epoch;
  auto ticket_id = util::random_bytes_checked(16);
  if (!ticket_id) return std::unexpected(std::string("Failed to generate runtime ticket id"));
  claims.jti = util::base64url_encode(*ticket_id);
  claims.exp = claims.iat + kTicketLifetimeSeconds;

  // The defaults of RuntimeTicketHeader name HS256, which has to agree with the hmac_sha256 call
  // below.
  auto header = serialize_ticket_header({});
  if (!header) return std::unexpected("Failed to serialize runtime ticket JSON: " + header.error());
  auto body = serialize_ticket_claims(claims);
  if (!body) return std::unexpected("Failed to serialize runtime ticket JSON: " + body.error());
  // The signature covers the encoded parts and the dot between them, not the JSON, so exactly this
  // text must go into the ticket.
  const std::string signing_input = *header + "." + *body;
  // Keyed with the secret's characters as stored, not its decoded bytes: the runtime does the same.
  const auto signature = util::hmac_sha256(request.secret, signing_input);
  return signing_input + "." + util::base64url_encode(signature);
}

}  // namespace server::runtime_control_store
