/*
 * Covers how the shell obtains a service credential from the local server. The capability file in
 * the account's profile must be a private regular file and match the connection's instance; its
 * host token then authorises a request to the host API. The first fixture tests this step alone
 * against a small HTTP server in the same process. The second goes through resolve_access_token
 * with the fake install, where a cached connection is tried first and a bootstrap replaces it when
 * it has gone stale.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "../zorvek_server_test_support.h"
#include "server/zorvek_server/bootstrap.h"
#include "server/zorvek_server/credentials.h"
#include "util/crypto.h"
#include "util/hex.h"

using namespace server::zorvek_server;
using zorvek_test::FakeInstall;
using zorvek_test::Json;
using zorvek_test::TempDir;
using zorvek_test::test_brand;
namespace fs = std::filesystem;

namespace {

// A host API on loopback whose answer each case sets; it records what it was sent.
struct HostApi {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // These fields are shared with the server thread without a lock. That holds because a test
  // changes and reads them between requests, and a fetch returns after its answer has been given.
  int status = 200;
  std::string body = R"({"accessToken":"t1"})";
  std::string last_path, last_body, last_authorization;

  HostApi() {
    // Keeps a pointer to this object, which must therefore not be moved or copied while the server
    // runs.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      last_path = req.path;
      last_body = req.body;
      last_authorization = req.get_header_value("authorization");
      res.status = status;
      res.set_content(body, "application/json");
    };
    // Both paths share one handler; the recorded path tells which of them was used.
    server.Post("/_host/v1/service-credential", handler);
    server.Post("/_host/v1/service-credential/reject", handler);
    // Binding happens here and not in the thread, so the port is known before the constructor
    // returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  // Stopping first lets the listening call return. Without the join, destroying a running thread
  // would end the process.
  ~HostApi() {
    server.stop();
    thread.join();
  }
};

struct Credentials : ::testing::Test {
  TempDir dir;
  // Built from the members above, so the order of declaration matters: directory, home, then the
  // capability path.
  std::string home = (dir.path() / "home").string();
  std::string caps = profile_root(home, "acct") + "/owner-capabilities.json";
  BootstrapConnection connection;

  // Creates the profile folder but no capability file. The URL points to a port where nothing
  // listens, so a request that gets that far fails.
  Credentials() {
    fs::create_directories(profile_root(home, "acct"));
    connection.server.instance_id = "inst-1";
    connection.server.base_url = "http://127.0.0.1:1/";
  }
  // Deletes the old file first so that neither its mode nor its kind carries over. The mode is set
  // by chmod afterwards because the mode given at creation would be cut by the umask.
  void write_caps(const std::string& text, mode_t mode = 0600) const {
    fs::remove(caps);
    zorvek_test::write_text(caps, text);
    ::chmod(caps.c_str(), mode);
  }
  void write_valid_caps(mode_t mode = 0600) const {
    write_caps(R"({"protocolVersion":1,"instanceId":"inst-1","hostToken":"host-secret"})", mode);
  }
  // Success is prefixed with "ok:" so that a credential and an error can be compared as plain
  // strings.
  std::string fetch(const std::optional<std::string>& rejected = std::nullopt) const {
    auto r = fetch_service_credential(test_brand(), home, "acct", connection, rejected);
    return r ? "ok:" + r->dump() : r.error();
  }
};

}  // namespace

// Member order is free and unknown members are skipped; the array form goes by position: protocol,
// instance, token. A missing or negative protocol, a repeated key, a short array and trailing data
// are each refused.
TEST(OwnerCapabilitiesDecode, FormsAndRefusals) {
  auto a =
      decode_owner_capabilities(R"({"hostToken":"t","instanceId":"i","protocolVersion":1,"x":[]})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->host_token, "t");
  EXPECT_TRUE(decode_owner_capabilities(R"([1,"i","t"])"));
  for (const char* bad :
       {R"({"instanceId":"i","hostToken":"t"})", R"([1,"i"])",
        R"({"protocolVersion":1,"protocolVersion":1,"instanceId":"i","hostToken":"t"})",
        R"({"protocolVersion":-1,"instanceId":"i","hostToken":"t"})",
        R"({"protocolVersion":1,"instanceId":"i","hostToken":"t"} {})"})
    EXPECT_FALSE(decode_owner_capabilities(bad)) << bad;
}

TEST_F(Credentials, CapabilityFileChecks) {
  const std::string lost = "zorvek_connection_lost";
  EXPECT_EQ(fetch(), lost) << "missing file";

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;
  };
  // A file of the wrong kind or mode gives an error of its own. One that is well formed but does
  // not fit the connection counts as a lost connection, the same answer as for a file that is not
  // there. The fifo would block a plain open for reading until a writer came, so that case also
  // shows that the check does not hang.
  const Case cases[] = {
      {"group readable", [&] { write_valid_caps(0640); },
       "Tevaro host capability permissions are unsafe"},
      {"other readable", [&] { write_valid_caps(0604); },
       "Tevaro host capability permissions are unsafe"},
      {"symlink to a valid file",
       [&] {
         // The target would pass each check itself, so the refusal can come just from the link.
         write_valid_caps();
         fs::rename(caps, caps + ".real");
         fs::create_symlink(caps + ".real", caps);
       },
       "Invalid Tevaro host capability file"},
      {"directory", [&] { fs::create_directory(caps); }, "Invalid Tevaro host capability file"},
      {"fifo", [&] { ::mkfifo(caps.c_str(), 0600); }, "Invalid Tevaro host capability file"},
      {"not JSON", [&] { write_caps("{"); }, "Invalid Tevaro host capability"},
      {"protocol 2",
       [&] { write_caps(R"({"protocolVersion":2,"instanceId":"inst-1","hostToken":"t"})"); }, lost},
      {"other instance",
       [&] { write_caps(R"({"protocolVersion":1,"instanceId":"inst-2","hostToken":"t"})"); }, lost},
      {"empty token",
       [&] { write_caps(R"({"protocolVersion":1,"instanceId":"inst-1","hostToken":""})"); }, lost},
      // Nothing listens on port 1: the valid file gets as far as the request.
      {"valid 0600", [&] { write_valid_caps(0600); }, lost},
      {"valid 0400", [&] { write_valid_caps(0400); }, lost},
  };
  for (const auto& c : cases) {
    // The error code is ignored because there is often nothing to delete. Removing a link leaves
    // its target, hence the second call for the ".real" file.
    std::error_code ec;
    fs::remove_all(caps, ec);
    fs::remove(caps + ".real", ec);
    c.prepare();
    EXPECT_EQ(fetch(), c.error) << c.name;
  }
}

TEST_F(Credentials, HostApiAnswers) {
  HostApi api;
  connection.server.base_url = "http://127.0.0.1:" + std::to_string(api.port);
  write_valid_caps();
  const std::string session = "Tevaro identity service could not access the current session";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> rejected;
    std::string answer;
  };
  // A 401 is sorted by its code: reauth_required asks for a new sign-in, UNAUTHORIZED means the
  // connection is lost, other codes give the session error. A 409 is good news just for a
  // rejection, where it says the token had already been replaced. Any JSON value passes as a
  // credential, even null, but 128 levels is the most it may nest and 129 is refused.
  const Case cases[] = {
      {"credential", 200, R"({"accessToken":"t1","deviceSessionId":"d"})", std::nullopt,
       R"(ok:{"accessToken":"t1","deviceSessionId":"d"})"},
      {"null body", 201, "null", std::nullopt, "ok:null"},
      {"empty body", 200, "", std::nullopt, "Invalid Tevaro identity response"},
      {"reauth", 401, R"({"error":{"code":"reauth_required"}})", std::nullopt,
       "zorvek_reauth_required"},
      {"unauthorized", 401, R"({"error":{"code":"UNAUTHORIZED"}})", std::nullopt,
       "zorvek_connection_lost"},
      {"other 401 code", 401, R"({"error":{"code":"EXPIRED"}})", std::nullopt, session},
      {"401 not JSON", 401, "<html>", std::nullopt, "Invalid Tevaro identity error response"},
      {"409 on issue", 409, "{}", std::nullopt, session},
      {"409 on reject", 409, "{}", "abc", R"(ok:{"authenticated":true})"},
      {"reject reissues", 200, R"({"accessToken":"t2"})", "abc", R"(ok:{"accessToken":"t2"})"},
      {"server error", 500, "{}", std::nullopt, session},
      // Deeper than 128 levels: an invalid answer, never one that reaches the page.
      {"credential at the nesting limit", 200, zorvek_test::nested_arrays(128, "1"), std::nullopt,
       "ok:" + zorvek_test::nested_arrays(128, "1")},
      {"credential nested too deeply", 200, zorvek_test::nested_arrays(129), std::nullopt,
       "Invalid Tevaro identity response"},
      {"credential nested 100000 deep", 200, zorvek_test::nested_arrays(100000), std::nullopt,
       "Invalid Tevaro identity response"},
      {"401 nested 100000 deep", 401,
       zorvek_test::padded_record(R"({"error":{"code":"reauth_required"}})", 100000), std::nullopt,
       "Invalid Tevaro identity error response"},
  };
  for (const auto& c : cases) {
    api.status = c.status;
    api.body = c.body;
    EXPECT_EQ(fetch(c.rejected), c.answer) << c.name;
    // The token comes from the capability file, not from the headers of the connection.
    EXPECT_EQ(api.last_authorization, "Bearer host-secret") << c.name;
    EXPECT_EQ(api.last_path,
              c.rejected ? "/_host/v1/service-credential/reject" : "/_host/v1/service-credential")
        << c.name;
  }
  // Undoes the 401 that the last case of the table left behind.
  api.status = 200;
  // An optional holding an empty text still has a value, so the choice of path depends on presence
  // and not on content.
  fetch(std::string());
  EXPECT_EQ(api.last_path, "/_host/v1/service-credential/reject") << "an empty hash still rejects";
  EXPECT_EQ(Json::parse(api.last_body), (Json{{"tokenHash", ""}}));
  // Without a rejected hash the request carries an empty object, not an empty body.
  fetch();
  EXPECT_EQ(api.last_body, "{}");
}

// ---- resolution against the fake server -----------------------------------------------------

namespace {

struct AccessToken : zorvek_test::FakeServerTest {
  // The optional hash marks a token as refused; without it the call simply asks for a credential.
  // Blocks until the task has finished.
  std::expected<Json, std::string> resolve(const std::string& account,
                                           std::optional<std::string> rejected = std::nullopt) {
    return runtime.block_on(resolve_access_token(runtime, ctx, account, std::move(rejected)));
  }
  // Restarts the account's server behind the shell's back: the cache still names the old one.
  void restart_server_uncached(const std::string& account) {
    // The new server gets a new instance id and capability file. run_bootstrap is not given the
    // lifecycle, so the cache keeps naming the old instance.
    FakeInstall::stop_servers_under(install.home);
    BootstrapRun run{(install.resources / "zorvek-server/bin/zorvek-server").string(),
                     (install.resources / "zorvek-server").string(), install.home.string(), account,
                     std::nullopt};
    ASSERT_TRUE(run_bootstrap(ctx.brand, ctx.environment, run, ctx.limits));
  }
};

}  // namespace

// The first call finds no cached connection and has to bootstrap; the second fetches straight from
// the running server.
TEST_F(AccessToken, FirstCallBootstrapsOnce) {
  auto credential = resolve("acct-1");
  ASSERT_TRUE(credential) << credential.error();
  EXPECT_TRUE((*credential)["accessToken"].get<std::string>().starts_with("at-"));
  EXPECT_EQ(install.bootstrap_calls(), 1u);
  ASSERT_TRUE(resolve("acct-1"));
  EXPECT_EQ(install.bootstrap_calls(), 1u) << "the cached connection serves the second call";
}

// The cached instance no longer matches the capability file, so the first fetch reports a lost
// connection. One bootstrap then finds the restarted server, and the second fetch succeeds.
TEST_F(AccessToken, StaleCachedConnectionBootstrapsOnceAndFetchesAgain) {
  ASSERT_TRUE(resolve("acct-1"));
  std::string old_instance = lifecycle.cache->connection.server.instance_id;
  restart_server_uncached("acct-1");
  // Counted after the restart, which is a bootstrap call as well; the resolve that follows may add
  // exactly one.
  std::size_t calls_before = install.bootstrap_calls();

  auto credential = resolve("acct-1");
  ASSERT_TRUE(credential) << credential.error();
  EXPECT_EQ(install.bootstrap_calls(), calls_before + 1);
  EXPECT_NE(lifecycle.cache->connection.server.instance_id, old_instance);
}

TEST_F(AccessToken, MissingCapabilityAfterTheBootstrapIsAnsweredWithoutAThirdTry) {
  ASSERT_TRUE(resolve("acct-1"));
  // The server keeps running and the second bootstrap does not bring the file back. That makes two
  // calls in total, one for each resolve, and then the error is returned instead of trying again.
  fs::remove(fs::path(install.profile("acct-1")) / "owner-capabilities.json");
  EXPECT_EQ(resolve("acct-1").error(), "zorvek_connection_lost");
  EXPECT_EQ(install.bootstrap_calls(), 2u);
}

// The connection of acct-a would be alive and usable, but it belongs to another account, so acct-b
// needs a bootstrap of its own and takes over the cache.
TEST_F(AccessToken, CacheOfAnotherAccountIsNotUsed) {
  ASSERT_TRUE(resolve("acct-a"));
  ASSERT_TRUE(resolve("acct-b"));
  EXPECT_EQ(install.bootstrap_calls(), 2u);
  EXPECT_EQ(lifecycle.cache->connection.profile.account_id, "acct-b");
}

TEST_F(AccessToken, RejectingTheCurrentTokenReissues) {
  auto first = resolve("acct-1");
  ASSERT_TRUE(first);
  std::string token = (*first)["accessToken"];
  // The server is told the lower-case hex SHA-256 of the token, not the token itself.
  auto hash = util::hex_encode_lower(util::sha256(token));
  auto second = resolve("acct-1", hash);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*second)["accessToken"], token);
  // The same hash a second time refers to a token already replaced, so the answer is a plain
  // confirmation and no new token. On an error the comparison sees null and fails.
  EXPECT_EQ(resolve("acct-1", hash).value_or(Json()), (Json{{"authenticated", true}}))
      << "a token that is no longer current";
}

TEST_F(AccessToken, UpdateBusyComesFirst) {
  ctx.services_suspended = [] { return true; };
  EXPECT_EQ(resolve("acct-1").error(), "update_busy");
  // A bad account still gets "update_busy", which shows that the suspend check runs before the
  // account is looked at.
  EXPECT_EQ(resolve("bad/account").error(), "update_busy");
  EXPECT_EQ(install.bootstrap_calls(), 0u);
  // An empty function counts as not suspended, so the account check is now reached.
  ctx.services_suspended = nullptr;
  EXPECT_EQ(resolve("bad/account").error(), "Invalid Tevaro account");
}
