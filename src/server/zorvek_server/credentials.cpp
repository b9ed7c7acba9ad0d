/*
 * Obtains a service credential for an account from its local server over loopback HTTP.
 * resolve_access_token picks the connection and runs fetch_service_credential on the blocking
 * pool; that call reads the capability file, checks that it belongs to the connected server
 * instance, posts the host token and turns the answer into JSON or an error text. The two are tied
 * by kConnectionLost: from a cached connection it leads to a bootstrap and a second fetch, while
 * other errors go straight to the caller.
 */
#include "server/zorvek_server/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "framework/log.h"
#include "server/zorvek_server/records.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/http_client.h"
#include "util/json_strict.h"

namespace server::zorvek_server {

namespace fs = std::filesystem;
using Json = framework::Json;

namespace {

auto logger() { return framework::log::logger("server::zorvek_server"); }

// Applies to both the issue and the reject request.
constexpr std::chrono::milliseconds kHostApiTimeout{20000};

// Opens without following a final link and judges the open file itself, so the file checked
// is the file read.
std::expected<std::string, std::string> read_capability_file(const BrandValues& brand,
                                                             const std::string& path) {
  const std::string& name = brand.display_name;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; such a file opens at once
  // and the S_ISREG test below refuses it.
  const util::Fd owned(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const int fd = owned.get();
  if (fd < 0) {
    // errno is copied first because building the messages may change it. A file that does not
    // exist counts as a lost connection, so a caller with a cached connection goes on to
    // bootstrap.
    int err = errno;
    if (err == ENOENT) return std::unexpected(std::string(kConnectionLost));
    if (err == ELOOP) return std::unexpected("Invalid " + name + " host capability file");
    if (err == EACCES) return std::unexpected("Cannot read " + name + " host capability");
    return std::unexpected(name + " host capability is unavailable");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(name + " host capability is unavailable");
  if (!S_ISREG(st.st_mode)) return std::unexpected("Invalid " + name + " host capability file");
  // No group or other bit may be set, since the file holds a bearer token: 0600 passes, 0640
  // leaves 040 and is refused.
  if ((st.st_mode & 077) != 0)
    return std::unexpected(name + " host capability permissions are unsafe");
  auto text = util::read_all(fd);
  if (!text) return std::unexpected("Cannot read " + name + " host capability");
  return std::move(*text);
}

// The JSON body of an answer; nothing when it is empty, not JSON or nested too deeply (the
// credential goes on to the page, which serialises it level by level).
std::optional<Json> body_json(const std::string& body) {
  if (!util::within_nesting_limit(body)) return std::nullopt;
  // With exceptions off, bad or empty input gives a discarded value instead of a throw.
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

// The indexes into f follow the order of the names given to fields, so the two must change
// together. An absent field is a null entry, which u32 and text refuse.
std::expected<OwnerCapabilities, std::string> decode_owner_capabilities(std::string_view text) {
  auto json = TRY(records::parse(text));
  auto f = TRY(
      records::fields(json, {"protocolVersion", "instanceId", "hostToken"}, "owner capabilities"));
  auto version = TRY(records::u32(f[0], "protocolVersion"));
  auto instance = TRY(records::text(f[1], "instanceId"));
  auto token = TRY(records::text(f[2], "hostToken"));
  return OwnerCapabilities{version, std::move(instance), std::move(token)};
}

std::expected<Json, std::string> fetch_service_credential(
    const BrandValues& brand, const std::string& home, const std::string& account_id,
    const BootstrapConnection& connection, const std::optional<std::string>& rejected_token_hash) {
  const std::string& name = brand.display_name;
  const std::string path =
      (fs::path(profile_root(home, account_id)) / std::string(kOwnerCapabilitiesFile)).string();
  auto text = TRY(read_capability_file(brand, path));
  auto capabilities = decode_owner_capabilities(text);
  // The decoder's own text is dropped here, as a JSON parse error can quote its input and this
  // input holds the token.
  if (!capabilities) return std::unexpected("Invalid " + name + " host capability");
  // A file from another server instance carries a token that does not fit this connection.
  // Reporting it as lost lets a stale cached connection be replaced, for example after the server
  // restarted under a new instance id.
  if (capabilities->protocol_version != 1 ||
      capabilities->instance_id != connection.server.instance_id ||
      capabilities->host_token.empty())
    return std::unexpected(std::string(kConnectionLost));

  const std::string base = connection.server.base_url;
  util::HttpRequest request =
      rejected_token_hash
          ? util::loopback_request("POST", base + "/_host/v1/service-credential/reject",
                                   kHostApiTimeout)
          : util::loopback_request("POST", base + "/_host/v1/service-credential", kHostApiTimeout);
  request.headers.emplace_back("authorization", "Bearer " + capabilities->host_token);
  request.headers.emplace_back("content-type", "application/json");
  // A rejection sends an object such as {"tokenHash":"abc"}; a plain request still sends an empty
  // object, to match its content type.
  request.body =
      rejected_token_hash ? Json{{"tokenHash", *rejected_token_hash}}.dump() : std::string("{}");

  auto response = util::http_send(request);
  if (!response) {
    // Failure to connect means that nothing answers at this address, so a new connection may help.
    // Other failures, such as a time-out, may come after the server got the request and do not
    // lead to another fetch.
    if (response.error().kind == util::HttpErrorKind::Connect)
      return std::unexpected(std::string(kConnectionLost));
    logger()->warn("host credential request failed: {}", response.error().message);
    return std::unexpected(name + " identity service is unavailable");
  }
  const long status = response->status;
  if (status >= 200 && status <= 299) {
    auto credential = body_json(response->body);
    if (!credential) return std::unexpected("Invalid " + name + " identity response");
    return std::move(*credential);
  }
  // Two codes have a meaning of their own: one asks for a new login, the other says the host token
  // was refused and counts as a lost connection. Other codes fall through to the general message.
  if (status == 401) {
    auto error = body_json(response->body);
    if (!error) return std::unexpected("Invalid " + name + " identity error response");
    auto code = error_code_of(*error);
    if (code == "reauth_required") return std::unexpected(std::string("zorvek_reauth_required"));
    if (code == "UNAUTHORIZED") return std::unexpected(std::string(kConnectionLost));
  }
  // A conflict counts as success for a rejection only, and the answer then holds no credential,
  // just the authenticated flag. The same status on a plain request is an error.
  if (rejected_token_hash && status == 409) return Json{{"authenticated", true}};
  logger()->warn("host credential request answered status {}", status);
  return std::unexpected(name + " identity service could not access the current session");
}

framework::Task<std::expected<Json, std::string>> resolve_access_token(
    framework::Runtime& runtime, ServerContext ctx, std::string account_id,
    std::optional<std::string> rejected_token_hash) {
  if (ctx.suspended()) co_return std::unexpected(std::string("update_busy"));
  auto home = CO_TRY(app_user_home_from(ctx.brand, ctx.environment, ctx.user_home));

  // The pool gets pointers into this frame only (see bootstrap_server_for_account).
  const std::string* h = &home;
  const std::string* a = &account_id;
  const std::optional<std::string>* r = &rejected_token_hash;
  const BrandValues* b = &ctx.brand;
  // The lambda is itself a coroutine that captures this frame by reference, so it must be awaited
  // here and not outlive the function. The connection passed in must also live until the await
  // ends.
  auto fetch = [&](const BootstrapConnection& connection)
      -> framework::Task<std::expected<Json, std::string>> {
    // The empty error is a placeholder that the worker overwrites; done is checked before result
    // is used.
    std::expected<Json, std::string> result = std::unexpected(std::string());
    const BootstrapConnection* c = &connection;
    auto* out = &result;
    auto done = co_await runtime.blocking(
        [b, h, a, c, r, out] { *out = fetch_service_credential(*b, *h, *a, *c, *r); });
    if (!done) co_return std::unexpected(b->display_name + " identity service is unavailable");
    co_return result;
  };

  if (auto cached =
          cached_connection_for(*ctx.lifecycle, home, account_id, ctx.brand.display_name)) {
    auto credential = co_await fetch(*cached);
    // A success or an error other than a lost connection ends the search, so a required login, for
    // instance, does not cause a bootstrap.
    if (credential || credential.error() != kConnectionLost) co_return credential;
  }
  auto connection = co_await bootstrap_server_for_account(runtime, ctx, account_id, std::nullopt);
  if (!connection) co_return std::unexpected(connection.error());
  // The second result is final even when the connection is lost again, which rules out a loop.
  co_return co_await fetch(*connection);
}

framework::Task<std::expected<Json, std::string>> resolve_access_token(
    framework::AppHandle app, std::string account_id,
    std::optional<std::string> rejected_token_hash) {
  co_return co_await resolve_access_token(app.runtime(), server_context(app), std::move(account_id),
                                          std::move(rejected_token_hash));
}

}  // namespace server::zorvek_server
