// The memory origin of a sidecar start, from the fake local server's service-config.
#include <gtest/gtest.h>

#include "../server/zorvek_server_test_support.h"
#include "workbench/sidecar_start.h"

namespace {
namespace fs = std::filesystem;
using zorvek_test::FakeServerTest;

using SidecarMemory = FakeServerTest;

// Runs the lookups against one bootstrapped connection, in order: the default answer, bad answers,
// a good override, then a connection without headers.
TEST_F(SidecarMemory, ServiceConfigAnswersBecomeTheOriginOrALookupFailure) {
  auto connection = runtime.block_on(
      server::zorvek_server::bootstrap_server_for_account(runtime, ctx, "acct-1", std::nullopt));
  ASSERT_TRUE(connection) << connection.error();
  const std::string base = connection->server.base_url;

  auto origin = workbench::sidecar_start::fetch_memory_origin(connection->server);
  ASSERT_TRUE(origin) << origin.error();
  EXPECT_EQ(*origin, base);

  // The fake's answers are steered through this file, so rewriting it changes the next lookup
  // without another bootstrap.
  const auto control = fs::path(install.profile("acct-1")) / "fake-control.json";
  struct Case {
    const char* control;
    const char* error;
  };
  // The body is JSON held as a string inside JSON, hence the double escaping. The "starting" case
  // carries a usable https URL and still fails, so readiness counts as well as the URL. A plain
  // http host gets the separate "invalid" error.
  const Case cases[] = {
      {R"({"serviceConfigStatus":500,"serviceConfigBody":"{}"})",
       "memory_configuration_unavailable"},
      {R"({"serviceConfigBody":"{\"status\":\"starting\",\"memory_base_url\":\"https://m.example.com\"}"})",
       "memory_configuration_unavailable"},
      {R"({"serviceConfigBody":"{\"status\":\"ready\",\"memory_base_url\":null}"})",
       "memory_configuration_unavailable"},
      {R"({"serviceConfigBody":"not json"})", "memory_configuration_unavailable"},
      {R"({"memoryBaseUrl":"http://memory.example.com"})", "memory_configuration_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    zorvek_test::write_text(control, c.control);
    auto r = workbench::sidecar_start::fetch_memory_origin(connection->server);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  zorvek_test::write_text(control, R"({"memoryBaseUrl":"https://memory.example.com/"})");
  EXPECT_EQ(workbench::sidecar_start::fetch_memory_origin(connection->server).value(),
            "https://memory.example.com");

  // This is a copy, so clearing its headers leaves the connection intact. The control file still
  // holds the good answer, so the error comes from the missing headers.
  auto no_auth = connection->server;
  no_auth.headers.clear();
  EXPECT_EQ(workbench::sidecar_start::fetch_memory_origin(no_auth).error(),
            "zorvek_connection_lost");
}

}  // namespace
