/*
 * Follows the server's JSON answer from text to a usable connection. Decoding judges shape and
 * types, validation judges identity and endpoints, and the readiness check judges the kernel and
 * its states; each step has its own tests. Writing the record back out is covered too, along with
 * the list of known error codes and the nesting limit shared by the local answers. The tables
 * alter a valid sample record case by case and name the case when a check fails.
 */
#include <gtest/gtest.h>

#include "../zorvek_server_test_support.h"
#include "server/zorvek_server/bootstrap.h"
#include "server/zorvek_server/connection.h"
#include "server/zorvek_server/credentials.h"
#include "server/zorvek_server/memory.h"

using namespace server::zorvek_server;
using Json = nlohmann::json;

namespace {

// Serves for both server and kernel, which gives them the same version; validation refuses a
// kernel whose version differs.
Json local_json(std::string base = "http://127.0.0.1:5123/") {
  return {{"baseUrl", base},
          {"headers", {{"authorization", "Bearer s3cret"}}},
          {"instanceId", "inst-1"},
          {"pid", 4711},
          {"version", "2.2.7"}};
}

// The server URL ends in a slash and the kernel URL does not, so each run of the unchanged sample
// covers both spellings.
Json record_json() {
  return {{"protocolVersion", 1},
          {"profile",
           {{"id", "p"}, {"environment", "prod"}, {"accountId", "abc"}, {"generation", "1"}}},
          {"location", {{"directory", "/w"}}},
          {"server", local_json()},
          {"kernel", local_json("http://127.0.0.1:6000")},
          {"readiness", {{"native", "ready"}, {"location", "ready"}, {"plugin", "active"}}}};
}

// Decodes the sample on each call, so callers get their own copy to change. Relies on the sample
// being valid, as the result is used unchecked.
BootstrapConnection record() { return *decode_connection(record_json().dump()); }

}  // namespace

// A record may also come as an array whose members are told apart by position: protocol, profile,
// location, server, kernel, readiness. The server in it lists URL, headers, instance, pid and
// version. The blanks around the text are allowed.
TEST(ConnectionDecode, AcceptsObjectAndArrayForms) {
  auto a = decode_connection(record_json().dump());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->server.headers.at("authorization"), "Bearer s3cret");
  EXPECT_EQ(a->kernel->version, "2.2.7");

  const std::string array_form =
      R"( [1, ["p","prod","abc","1"], {"directory":"/w"},
           ["http://127.0.0.1:1/", {"authorization":"x"}, "i", 7, null], null, {}] )";
  auto b = decode_connection(array_form);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->profile.account_id, "abc");
  // A null in the place of the kernel or the version decodes to an empty optional, not to an
  // error.
  EXPECT_FALSE(b->kernel);
  EXPECT_FALSE(b->server.version);
}

TEST(ConnectionDecode, RefusesMalformedRecords) {
  // Builds a new sample for each change, so one case cannot affect the next.
  auto with = [](auto change) {
    Json j = record_json();
    change(j);
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // The pid must fit an unsigned 32-bit number: 4294967296 is 2 to the power of 32, one above the
  // largest. In array form the optional places have to be filled, if only with null, so five
  // record members or four server members are too few. Repeated keys are written as raw text
  // because a Json object cannot hold the same key twice.
  const Case cases[] = {
      {"trailing data", record_json().dump() + " x"},
      {"two values", record_json().dump() + record_json().dump()},
      {"empty", ""},
      {"missing server", with([](Json& j) { j.erase("server"); })},
      {"missing readiness", with([](Json& j) { j.erase("readiness"); })},
      {"profile field missing", with([](Json& j) { j["profile"].erase("generation"); })},
      {"pid negative", with([](Json& j) { j["server"]["pid"] = -1; })},
      {"pid too large", with([](Json& j) { j["server"]["pid"] = 4294967296ull; })},
      {"protocol float", with([](Json& j) { j["protocolVersion"] = 1.5; })},
      {"header not text", with([](Json& j) { j["server"]["headers"]["x"] = 1; })},
      {"baseUrl not text", with([](Json& j) { j["server"]["baseUrl"] = 5; })},
      {"array too short", R"([1, ["p","prod","abc","1"], {}, ["u",{},"i",1,null], {}])"},
      {"local array without optional",
       R"([1, ["p","prod","abc","1"], {}, ["u",{},"i",1], null, {}])"},
      {"repeated record key", R"({"protocolVersion":1,"protocolVersion":1})"},
      {"repeated key in server",
       R"({"protocolVersion":1,"profile":["p","prod","abc","1"],"location":{},
           "server":{"baseUrl":"u","baseUrl":"v","headers":{},"instanceId":"i","pid":1},
           "readiness":{}})"},
  };
  // Not fatal, so one run lists each case that was wrongly accepted.
  for (const auto& c : cases) EXPECT_FALSE(decode_connection(c.text)) << c.name;
}

TEST(ConnectionDecode, TextMapsKeepTheLastOfARepeatedKeyAndUnknownKeysAreSkipped) {
  Json j = record_json();
  j["extra"] = {{"anything", {1, 2, 3}}};
  // Not taken from the answer: the roots in a decoded record stay empty even when the text names
  // some.
  j["roundtableWorkspaceRoots"] = {"/ignored"};
  std::string text = j.dump();
  text.replace(text.find("\"authorization\""), 0, R"("authorization":"first",)");
  auto r = decode_connection(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->server.headers.at("authorization"), "Bearer s3cret");
  EXPECT_TRUE(r->roundtable_workspace_roots.empty());
}

// Reads the keys in the order they are iterated, so the output type has to keep insertion order; a
// sorted object would put "kernel" first.
TEST(ConnectionWrite, FixedKeyOrderAndOptionalForms) {
  BootstrapConnection r = record();
  r.kernel.reset();
  r.server.version.reset();
  auto out = connection_to_json(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : out.items()) keys.push_back(k);
  // An empty list of roots leaves its key out, whereas an empty kernel or version is written as
  // null.
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "profile", "location", "server",
                                            "kernel", "readiness"}));
  EXPECT_TRUE(out["kernel"].is_null());
  EXPECT_TRUE(out["server"]["version"].is_null());

  // With roots present the key appears at place 2, directly after the profile.
  r.roundtable_workspace_roots = {"/a/roundtable-workspaces"};
  out = connection_to_json(r);
  keys.clear();
  for (auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys[2], "roundtableWorkspaceRoots");
  // The round trip is one way for the roots: they are written, but decoding the same text drops
  // them.
  auto again = decode_connection(out.dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->server.base_url, r.server.base_url);
  EXPECT_TRUE(again->roundtable_workspace_roots.empty());
}

// The checks run in a fixed order: identity of the answer, then the kernel version, then the
// endpoints. Each stage has its own message, so the expected text also tells which stage refused.
TEST(ConnectionValidate, EndpointsAndIdentity) {
  const std::string incompatible = "Tevaro Server returned an incompatible connection";
  const std::string kernel = "Tevaro Server returned an incompatible kernel";
  const std::string invalid = "Tevaro Server returned an invalid local endpoint";
  const std::string loopback = "Tevaro Server connection must use authenticated loopback HTTP";
  struct Case {
    const char* name;
    std::function<void(BootstrapConnection&)> change;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"no kernel", [](auto& r) { r.kernel.reset(); }, ""},
      {"no path", [](auto& r) { r.server.base_url = "http://127.0.0.1:5123"; }, ""},
      {"upper-case scheme", [](auto& r) { r.server.base_url = "HTTP://127.0.0.1:5123/"; }, ""},
      {"short IPv4 form", [](auto& r) { r.server.base_url = "http://127.1:5123/"; }, ""},
      {"dot segment", [](auto& r) { r.server.base_url = "http://127.0.0.1:5123/a/../"; }, ""},
      {"protocol 2", [](auto& r) { r.protocol_version = 2; }, incompatible},
      {"account case", [](auto& r) { r.profile.account_id = "ABC"; }, incompatible},
      {"environment", [](auto& r) { r.profile.environment = "dev"; }, incompatible},
      {"kernel version", [](auto& r) { r.kernel->version = "2.2.8"; }, kernel},
      {"kernel without version", [](auto& r) { r.kernel->version.reset(); }, kernel},
      {"kernel checked before endpoints",
       [](auto& r) {
         // Two errors at once: the kernel message must win, which pins the order of the stages.
         r.kernel->version = "1";
         r.server.base_url = "nope";
       },
       kernel},
      {"not a URL", [](auto& r) { r.server.base_url = "not a url"; }, invalid},
      {"kernel not a URL", [](auto& r) { r.kernel->base_url = "::"; }, invalid},
      {"path", [](auto& r) { r.server.base_url = "http://127.0.0.1:5123/api"; }, loopback},
      {"empty query", [](auto& r) { r.server.base_url = "http://127.0.0.1:5123/?"; }, loopback},
      {"fragment", [](auto& r) { r.server.base_url = "http://127.0.0.1:5123/#"; }, loopback},
      {"user", [](auto& r) { r.server.base_url = "http://u@127.0.0.1:5123/"; }, loopback},
      {"no port", [](auto& r) { r.server.base_url = "http://127.0.0.1/"; }, loopback},
      {"port 80", [](auto& r) { r.server.base_url = "http://127.0.0.1:80/"; }, loopback},
      {"https", [](auto& r) { r.server.base_url = "https://127.0.0.1:5123/"; }, loopback},
      {"localhost", [](auto& r) { r.server.base_url = "http://localhost:5123/"; }, loopback},
      {"other address", [](auto& r) { r.server.base_url = "http://10.0.0.1:5123/"; }, loopback},
      {"capital header",
       [](auto& r) {
         // Replaces the whole map, so the lower-case name is gone. The lookup is exact and does
         // not find the capital spelling.
         r.server.headers = {{"Authorization", "Bearer x"}};
       },
       loopback},
      {"empty authorization", [](auto& r) { r.server.headers["authorization"] = ""; }, loopback},
      {"no headers", [](auto& r) { r.kernel->headers.clear(); }, loopback},
      {"empty instance", [](auto& r) { r.kernel->instance_id = ""; }, loopback},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, since the change is applied in place.
    BootstrapConnection r = record();
    c.change(r);
    auto verdict = validate_connection(r, "abc", "Tevaro");
    if (c.error.empty())
      EXPECT_TRUE(verdict) << c.name << ": " << verdict.error();
    else
      EXPECT_EQ(verdict ? std::string("accepted") : verdict.error(), c.error) << c.name;
  }
}

// Native and location must be "ready" but the plugin must be "active", and a kernel must be
// present. Otherwise a known code under "error" is passed on, and anything else becomes
// KERNEL_START_FAILED.
TEST(ConnectionReadiness, ReadyOnlyWithKernelAndAllThreeStates) {
  struct Case {
    const char* name;
    TextMap readiness;
    bool kernel;
    std::string error;  // empty: ready
  };
  const Case cases[] = {
      {"ready", {{"native", "ready"}, {"location", "ready"}, {"plugin", "active"}}, true, ""},
      {"plugin ready is not active",
       {{"native", "ready"}, {"location", "ready"}, {"plugin", "ready"}},
       true,
       "KERNEL_START_FAILED"},
      {"no kernel",
       {{"native", "ready"}, {"location", "ready"}, {"plugin", "active"}},
       false,
       "KERNEL_START_FAILED"},
      {"known error", {{"native", "ready"}, {"error", "PROFILE_BUSY"}}, true, "PROFILE_BUSY"},
      {"case matters", {{"error", "profile_busy"}}, true, "KERNEL_START_FAILED"},
      {"lower-case known code", {{"error", "reauth_required"}}, false, "reauth_required"},
      {"empty", {}, true, "KERNEL_START_FAILED"},
  };
  for (const auto& c : cases) {
    BootstrapConnection r = record();
    r.readiness = c.readiness;
    // Removes the kernel after the readiness is set, so a record can claim three good states and
    // still be refused.
    if (!c.kernel) r.kernel.reset();
    auto ready = require_ready(r);
    if (c.error.empty())
      EXPECT_TRUE(ready) << c.name;
    else
      EXPECT_EQ(ready ? std::string("ready") : ready.error(), c.error) << c.name;
  }
}

// Codes are compared exactly, including case and blanks. Checking both ends of the list catches
// entries lost or added there.
TEST(ConnectionCodes, KnownCodesAreExactAndFoundUnderErrorCode) {
  EXPECT_EQ(KNOWN_BOOTSTRAP_ERROR_CODES.front(), "INVALID_BOOTSTRAP_ARGUMENTS");
  EXPECT_EQ(KNOWN_BOOTSTRAP_ERROR_CODES.back(), "identity_service_unavailable");
  EXPECT_TRUE(is_known_bootstrap_code("network_proxy_invalid"));
  EXPECT_FALSE(is_known_bootstrap_code("PROFILE_BUSY "));
  // A std::array with fewer initialisers than places fills the rest with empty texts, so finding
  // "" would mean the count and the list disagree.
  EXPECT_FALSE(is_known_bootstrap_code("")) << "every one of the 57 places holds a code";
  EXPECT_EQ(known_error_code(Json::parse(R"({"error":{"code":"KERNEL_EXITED"}})")),
            "KERNEL_EXITED");
  // An unlisted code, an error that is plain text and a null document give no code instead of an
  // exception.
  EXPECT_FALSE(known_error_code(Json::parse(R"({"error":{"code":"NOPE"}})")));
  EXPECT_FALSE(known_error_code(Json::parse(R"({"error":"KERNEL_EXITED"})")));
  EXPECT_FALSE(known_error_code(Json(nullptr)));
}

// Every record the local server answers nests at most 128 levels, the limit of the shell's
// strict reader; one level more is an invalid answer, whatever the member that holds it.
TEST(LocalServerAnswers, NestingBeyondTheLimitIsInvalid) {
  using zorvek_test::padded_record;
  const std::string connection = record_json().dump();
  const std::string capabilities = R"({"protocolVersion":1,"instanceId":"i","hostToken":"t"})";
  const std::string config = R"({"status":"ready","memory_base_url":null})";
  const std::string busy = R"({"error":{"code":"PROFILE_BUSY"}})";
  // The padding sits inside the record's own object, which is a level itself: 127 levels of
  // padding make 128 and pass, 128 make 129 and fail. The last value is deep enough to exhaust the
  // stack of a reader that recurses once per level.
  for (std::size_t depth : {127u, 128u, 100000u}) {
    SCOPED_TRACE(depth);
    const bool allowed = depth < 128;
    EXPECT_EQ(decode_connection(padded_record(connection, depth)).has_value(), allowed);
    EXPECT_EQ(decode_owner_capabilities(padded_record(capabilities, depth)).has_value(), allowed);
    EXPECT_EQ(decode_memory_service_configuration(padded_record(config, depth)).has_value(),
              allowed);
    // An answer nested too deeply loses its code, so the result falls back to exit code 3, as with
    // output that is not JSON.
    EXPECT_EQ(bootstrap_exit_error(false, 0, true, 3, padded_record(busy, depth)),
              allowed ? "PROFILE_BUSY" : "ZORVEK_SERVER_BOOTSTRAP_EXITED:3");
  }
}

// The code is read from the JSON type the answer was parsed as; an answer is never converted
// to the other one (that copy recursed once per level).
TEST(ConnectionCodes, ReadFromEitherJsonType) {
  // Valid JSON with the code in front and 100000 nested arrays behind it, so a lookup that copied
  // the document recursively would fail here.
  const std::string text =
      R"({"error":{"code":"KERNEL_EXITED"},"pad":)" + zorvek_test::nested_arrays(100000) + "}";
  // The same text is parsed once per type, and the checks below expect equal results from both.
  const auto plain = nlohmann::json::parse(text);
  const auto ordered = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(error_code_of(plain), "KERNEL_EXITED");
  EXPECT_EQ(error_code_of(ordered), "KERNEL_EXITED");
  EXPECT_EQ(known_error_code(plain), "KERNEL_EXITED");
  EXPECT_EQ(known_error_code(ordered), "KERNEL_EXITED");
}
