// The page bootstraps the local server (our fake) through the shell and obtains a credential.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "harness/shell_test.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;

// The packaged resources the shell is pointed at: the fake stands for the server program.
struct Resources {
  fs::path root;
  Resources() {
    std::string pattern = (fs::temp_directory_path() / "tevaro-server-e2e-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of a named string.
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "resources" / "zorvek-server" / "bin");
    std::ofstream(root / "resources" / "zorvek-server" / "manifest.json") << "{}";
    // A link is enough: the fake is found under the server program's name without being copied.
    fs::create_symlink(fs::path(TEVARO_FAKES_DIR) / "fake_zorvek_server",
                       root / "resources" / "zorvek-server" / "bin" / "zorvek-server");
  }
  ~Resources() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Lies beside the resources directory, not in it, and goes with root when the program ends.
  fs::path calls() const { return root / "calls.jsonl"; }
};

// Built on first use, when configure runs, and kept until the program exits, so a restarted shell
// gets the same directories and the same call log.
Resources& resources() {
  static Resources r;
  return r;
}

class ServerE2e : public e2e::ShellSuite<ServerE2e> {
 public:
  static void configure(e2e::ShellOptions& options) {
    options.env["TEVARO_RESOURCE_DIR"] = (resources().root / "resources").string();
    options.env["FAKE_ZORVEK_CALLS"] = resources().calls().string();
    options.env["FAKE_ZORVEK_IDLE_MS"] = "60000";
  }
};

// Counts the non-empty lines. A file that does not exist yet cannot be opened and counts as 0, so
// this also works before the fake's first call.
std::size_t lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

// Asks the server named in the record to stop, using the record's own authorization header. The
// reply is ignored, so a server that is already gone does not fail the test.
void shut_down(const Json& record) {
  std::string base = record["server"]["baseUrl"];
  httplib::Client client("127.0.0.1", std::stoi(base.substr(base.rfind(':') + 1)));
  client.set_connection_timeout(2, 0);
  client.Post("/zorvek-server/v1/shutdown",
              {{"authorization", record["server"]["headers"]["authorization"]}}, "",
              "application/json");
}

TEST_F(ServerE2e, PageBootstrapsTheServerAndObtainsACredential) {
  // The log is shared by the whole suite and only grows, so the test compares against its length
  // at the start.
  const std::size_t calls_before = lines_of(resources().calls());
  auto boot = shell().invoke("zorvek_server_bootstrap", {{"accountId", "e2e-account"}});
  ASSERT_TRUE(boot) << boot.error().describe();
  ASSERT_TRUE(boot->ok) << boot->value.dump();
  const Json record = boot->value;
  EXPECT_EQ(record["protocolVersion"], 1);
  EXPECT_EQ(record["profile"]["accountId"], "e2e-account");
  ASSERT_TRUE(record["roundtableWorkspaceRoots"].is_array());
  EXPECT_TRUE(record["roundtableWorkspaceRoots"][0].get<std::string>().starts_with(
      shell().home_dir() + "/.tevaro-server/profiles/prod/"));

  auto token = shell().invoke("zorvek_server_access_token", {{"accountId", "e2e-account"}});
  ASSERT_TRUE(token) << token.error().describe();
  ASSERT_TRUE(token->ok) << token->value.dump();
  EXPECT_TRUE(token->value["accessToken"].is_string());
  // Bootstrap adds one line and the token call none: from 0 lines the log must stand at 1, not 2.
  EXPECT_EQ(lines_of(resources().calls()), calls_before + 1)
      << "the credential came through the cached connection";

  // A slash in the account id must be refused with an ordinary error answer.
  auto bad = shell().invoke("zorvek_server_bootstrap", {{"accountId", "a/b"}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->value, "Invalid Tevaro account");

  // The bearer tokens the shell handled reach no log line.
  const std::string server_auth = record["server"]["headers"]["authorization"];
  // Drops the scheme word: "Bearer abc" leaves "abc". Without a space, npos + 1 wraps to 0 and the
  // whole header is searched for.
  const std::string secret = server_auth.substr(server_auth.find(' ') + 1);
  EXPECT_EQ(shell().output().find(secret), std::string::npos);
  EXPECT_EQ(shell().output().find(token->value["accessToken"].get<std::string>()),
            std::string::npos);

  auto logs = shell().invoke("zorvek_startup_log_location");
  ASSERT_TRUE(logs && logs->ok);
  EXPECT_EQ(logs->value["directory"], shell().home_dir() + "/.tevaro-server/logs");
  EXPECT_TRUE(logs->value["fallbackDirectory"].is_null());

  // Comes last, once the checks that use the connection are done.
  shut_down(record);
}

// Uses another account than the bootstrap test, and expects the same kind of record, complete
// enough for shut_down to read the address and header from it.
TEST_F(ServerE2e, BusinessConnectionAnswersTheRecord) {
  auto business = shell().invoke("zorvek_server_business_connection", {{"accountId", "e2e-other"}});
  ASSERT_TRUE(business) << business.error().describe();
  ASSERT_TRUE(business->ok) << business->value.dump();
  EXPECT_EQ(business->value["profile"]["accountId"], "e2e-other");
  EXPECT_EQ(business->value["readiness"]["plugin"], "active");
  shut_down(business->value);
}

}  // namespace
