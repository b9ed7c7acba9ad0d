/*
 * Checks the runtime endpoint record on its way from raw JSON to a live process: decoding,
 * validation, reading it from a store root and matching its process identity. The first two tests
 * stay in memory and use one helper that decodes and then validates; they build their input from a
 * shared known-good record. The last two call read_endpoint on a temporary root, first with
 * hand-written files and then with a record published by a spawned fake runtime. Expected messages
 * matter throughout, because they show which stage refused the input.
 */
#include "server/runtime_control_store/endpoint.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace store = server::runtime_control_store;
using store::RuntimeControlStore;
using test_support::TempDir;

// Builds a fresh baseline on each call, so one case can't leak its change into the next. It leaves
// out optional members such as auth_ref and process_identity, and its host and port agree with
// base_url, which validation compares with an exact address.
util::Json valid_endpoint() {
  return util::Json::parse(R"({
    "record_version": "v2", "runtime_id": "rt-1", "pid": 4242, "owner": "desktop",
    "transport": "loopback_http", "host": "127.0.0.1", "port": 4312,
    "base_url": "http://127.0.0.1:4312", "auth_scheme": "runtime_ticket",
    "started_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:01Z"
  })");
}

// Runs both stages and returns the record only if both accept it. Decoding errors gain the prefix
// "decode: " while validation errors pass through unchanged, so the text tells the stages apart.
std::expected<store::RuntimeEndpointRecord, std::string> decode_and_check(const util::Json& json) {
  auto record = store::endpoint_record_from_json(json);
  if (!record) return std::unexpected("decode: " + record.error());
  if (auto valid = store::validate_endpoint_record(*record); !valid)
    return std::unexpected(valid.error());
  return record;
}

TEST(RuntimeEndpoint, Checks) {
  // Object form of the identity. The table also passes null and a plain three-string array, whose
  // values stand in the order startMarker, executable, commandLine.
  const util::Json identity = {
      {"startMarker", "1.000001"}, {"executable", "/bin/rt"}, {"commandLine", "rt serve"}};
  struct Case {
    const char* member;
    util::Json value;   // discarded: the member is removed
    std::string error;  // empty: accepted; "decode: <part>" for a decoding failure
  };
  // Valid digest text. The first 63 characters are one too short, and adding "g" restores the
  // length of 64 with a character that isn't hexadecimal; both give the same message. Uppercase F
  // is accepted.
  const std::string digest(64, 'a');
  // Each case alters one member of the baseline. Numbers that don't fit fail in decoding: 70000 is
  // above the 16-bit limit of 65535, and 4294967296 is one above the largest 32-bit value. Port 0
  // fits, so validation refuses it instead. A missing host also gets as far as validation and is
  // reported as empty text, while a missing started_at already stops decoding.
  const Case cases[] = {
      {"base_url", "http://127.0.0.1:4312/", ""},
      {"base_url", "http://127.0.0.1:4312///", ""},
      {"base_url", "http://localhost:4312",
       "default.json base_url must be http://127.0.0.1:4312, got http://localhost:4312"},
      {"base_url", "http://127.0.0.1:4312/v1",
       "default.json base_url must be http://127.0.0.1:4312, got http://127.0.0.1:4312/v1"},
      {"base_url", util::Json(util::Json::value_t::discarded), "default.json base_url is required"},
      {"record_version", "v1", "default.json record_version must be v2, got v1"},
      {"owner", "robot", "default.json owner must be desktop, cli, or test, got robot"},
      {"owner", "cli", ""},
      {"transport", "unix", "default.json transport must be loopback_http, got unix"},
      {"host", util::Json(util::Json::value_t::discarded),
       "default.json host must be 127.0.0.1, got "},
      {"host", "0.0.0.0", "default.json host must be 127.0.0.1, got 0.0.0.0"},
      {"port", 0, "default.json port must be non-zero"},
      {"port", nullptr, "default.json port is required"},
      {"port", 70000, "decode: field `port`: invalid value: integer `70000`"},
      {"port", -1, "decode: "},
      {"pid", 4294967296LL, "decode: "},
      {"pid", 1.5, "decode: "},
      {"auth_scheme", "disabled", ""},
      {"auth_scheme", "basic",
       "default.json auth_scheme must be runtime_ticket or disabled, got basic"},
      {"auth_ref", "runtime-auth.json", ""},
      {"auth_ref", "other.json", "default.json auth_ref must be runtime-auth.json, got other.json"},
      {"runtime_bundle_sha256", "sha256:" + std::string(64, 'F'), ""},
      {"runtime_bundle_sha256", "sha256:" + digest.substr(0, 63),
       "default.json runtime_bundle_sha256 must contain a 64-character SHA-256 digest"},
      {"runtime_bundle_sha256", "sha256:" + digest.substr(0, 63) + "g",
       "default.json runtime_bundle_sha256 must contain a 64-character SHA-256 digest"},
      {"runtime_bundle_sha256", "sha512:" + digest,
       "default.json runtime_bundle_sha256 must use the sha256:<digest> format"},
      {"process_identity", nullptr, ""},
      {"process_identity", identity, ""},
      {"process_identity", {"1.000001", "/bin/rt", "rt serve"}, ""},
      {"process_identity",
       {{"startMarker", "1.0"}, {"executable", " "}, {"commandLine", "x"}},
       "processIdentity.executable is required"},
      {"process_identity",
       {{"startMarker", "1.0"}, {"commandLine", "x"}},
       "decode: field `process_identity`: missing field `executable`"},
      {"recipe_algorithm_enabled", true, ""},
      {"recipe_algorithm_enabled", "yes", "decode: "},
      {"socket_path", 5, "decode: "},
      {"unknown_member", {{"any", "thing"}}, ""},
      {"started_at", util::Json(util::Json::value_t::discarded), "decode: "},
  };
  for (const auto& c : cases) {
    util::Json json = valid_endpoint();
    // Removal needs its own marker because null is a real input here: a null port is refused, but
    // a null process_identity is accepted.
    if (c.value.is_discarded())
      json.erase(c.member);
    else
      json[c.member] = c.value;
    auto checked = decode_and_check(json);
    // The cases have no names, so the altered record is attached to failures reported below.
    SCOPED_TRACE(json.dump());
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else if (c.error.starts_with("decode: ")) {
      // The assertion must come before error() is read, since that call is undefined on a result
      // that holds a value. It also leaves the whole test, so later cases don't run after such a
      // failure.
      ASSERT_FALSE(checked);
      // Comparing only the start lets a case give just "decode: " and leave the rest of the
      // wording open.
      EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

// Decodes the record from an array, where position alone identifies a member. The list below must
// therefore keep the decoder's order, and members absent from the baseline become null to hold
// their place.
TEST(RuntimeEndpoint, ArrayForm) {
  util::Json values = util::Json::array();
  const util::Json object = valid_endpoint();
  for (const char* member : {"record_version",
                             "runtime_id",
                             "pid",
                             "owner",
                             "transport",
                             "host",
                             "port",
                             "base_url",
                             "socket_path",
                             "pipe_name",
                             "config_path",
                             "db_path",
                             "runtime_launcher_path",
                             "runtime_resource_dir",
                             "runtime_version",
                             "api_version",
                             "app_version",
                             "runtime_bundle_sha256",
                             "service_environment",
                             "process_identity",
                             "recipe_algorithm_enabled",
                             "recipe_algorithm_base_url",
                             "auth_scheme",
                             "auth_ref",
                             "started_at",
                             "updated_at"})
    values.push_back(object.contains(member) ? object[member] : util::Json(nullptr));
  // Counting from 0, index 13 is runtime_resource_dir. A value here, with nulls on both sides,
  // shows that skipped members don't shift the later ones.
  values[13] = "/opt/rt/resources";
  auto record = decode_and_check(values);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->pid, 4242u);
  EXPECT_EQ(record->port, 4312);
  EXPECT_EQ(record->runtime_resource_dir, "/opt/rt/resources");
  EXPECT_EQ(record->base_url, "http://127.0.0.1:4312");

  // Drops updated_at and leaves 25 values; a short array is an error, not a record with defaults.
  values.erase(values.size() - 1);
  auto short_array = store::endpoint_record_from_json(values);
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().find("struct RuntimeEndpointRecord with 26 elements"),
            std::string::npos);
  auto wrong_type = store::endpoint_record_from_json(util::Json(true));
  ASSERT_FALSE(wrong_type);
  EXPECT_NE(wrong_type.error().find("struct RuntimeEndpointRecord"), std::string::npos);
}

TEST(RuntimeEndpoint, ReadFromTheStore) {
  TempDir tmp;
  const auto s = RuntimeControlStore::with_root(tmp.path() / "home");
  // Nothing exists under the root yet. A missing file counts as success with an empty optional, so
  // the outer result and the inner one are checked separately.
  auto none = s.read_endpoint();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  // The stream below creates the file but not its parent directories.
  fs::create_directories(s.runtime_dir);
  const std::string path = s.endpoint_path.string();
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"{", "failed to parse " + path + ": "},
      {R"({"record_version":"v2","record_version":"v2"})", "failed to parse " + path + ": "},
      {valid_endpoint().dump() + " trailing", "failed to parse " + path + ": "},
      {[] {
         // This text parses and decodes, so its error shows that read_endpoint validates too.
         auto j = valid_endpoint();
         j["owner"] = "x";
         return j.dump();
       }(),
       "default.json owner must be"},
  };
  for (const auto& c : cases) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(s.endpoint_path, std::ios::trunc) << c.text;
    auto read = s.read_endpoint();
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().starts_with(c.error_prefix)) << read.error();
  }
}

TEST(RuntimeEndpoint, RecordPublishedByTheRuntime) {
  TempDir tmp;
  const auto s = RuntimeControlStore::with_root(tmp.path() / "home");
  auto runtime = test_support::spawn(
      {test_support::fake_runtime(), "--root", s.root.string(), "--auth-scheme", "disabled"}, true);
  // Waiting for the ready line keeps the read below from racing with the child's start.
  const auto ready = runtime.read_line();
  ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(nothing)");
  auto read = s.read_endpoint();
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(*read);
  const auto& record = **read;
  EXPECT_EQ(record.pid, runtime.upid());
  EXPECT_EQ(record.auth_scheme, "disabled");
  // "ready " is six characters long, so substr(6) leaves the port: "ready 4312" gives "4312".
  EXPECT_EQ(record.base_url, "http://127.0.0.1:" + ready->substr(6));
  ASSERT_TRUE(record.process_identity);
  // The identity in the record is compared with the process that has the spawned pid, so the child
  // must still be running here.
  auto check =
      server::processes::compare_process_identity(*record.process_identity, runtime.upid());
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(*check, server::processes::IdentityCheck::Matches);
}

}  // namespace
