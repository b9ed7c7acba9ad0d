/*
 * Checks how request arguments given as JSON are decoded, normalized and validated. A reader takes
 * an object or a positional array and answers with an object in one fixed form, which a decode
 * function turns into a typed request. Validation comes last and works on that typed value, so
 * limits, host matching and trimming play no part in decoding. Most tests are tables that start
 * from one valid install request, change a field and compare the exact error text.
 */
#include "workbench/requests.h"

#include <gtest/gtest.h>

#include "platform/host_target.h"
#include "workbench/checks.h"
#include "workbench_test_support.h"

namespace {
using util::Json;
using namespace workbench::requests;

// The valid baseline for the install tests. Platform and arch come from the host target because
// validation refuses a package made for another host. The optional name, description and icon are
// left out.
Json install_object() {
  return Json{{"workbenchId", "demo"},
              {"workbenchCode", "demo"},
              {"version", "1.0.0"},
              {"platform", platform::host_target::kPlatform},
              {"arch", platform::host_target::kArch},
              {"packageUrl", "https://cdn.example.com/demo.zip"},
              {"packageSha256", std::string(64, 'a')},
              {"packageSizeBytes", 1024},
              {"manifest", workbench_test::manifest_json()}};
}

// Takes the object by value, so the caller's baseline stays as it was and calls can be nested.
Json without(Json j, const char* key) {
  j.erase(key);
  return j;
}
// Replaces the key if it is there and adds it if not, so it serves both to spoil a required field
// and to supply an optional one.
Json with(Json j, const char* key, Json value) {
  j[key] = std::move(value);
  return j;
}

// The function pointer lets one table drive all five readers, since they share a signature.
struct Case {
  const char* name;
  util::Result<Json> (*read)(const Json&);
  Json value;
  const char* error;  // empty: decodes
};

// These messages carry no line or column, because the readers work on a value that is already
// parsed, not on text.
TEST(WorkbenchRequests, DecodingTable) {
  // Seven values are enough for a manifest in array form, so the places after them are optional.
  // One row below passes ten, which is refused as too many.
  const Json manifest_array =
      Json::array({1, "bin/server", "APP_HOST", "APP_PORT", "/health", "/version", 30});
  // Optional places in an array accept null, and a trailing one may be absent: a sync state of two
  // values passes, but one value stops at the missing syncState and reports length 1. An install
  // array of eight stops at packageUrl, the ninth place. Required fields refuse null even where a
  // string is expected. A size of 1024.0 is refused although it is a whole number, because the
  // type is checked and not the value.
  const Case cases[] = {
      {"install object", read_install_request_arg, install_object(), ""},
      {"install array, optional texts null", read_install_request_arg,
       Json::array({"demo", "demo", "1.0.0", "linux", "x64", nullptr, nullptr, nullptr,
                    "https://a.example/p.zip", std::string(64, 'a'), 5, manifest_array}),
       ""},
      {"install array of 8 fails at packageUrl", read_install_request_arg,
       Json::array({"demo", "demo", "1.0.0", "linux", "x64", "n", "d", "i"}),
       "invalid length 8, expected struct WorkbenchSidecarInstallRequest with 12 elements"},
      {"install array too long", read_install_request_arg,
       Json::array({"demo", "demo", "1.0.0", "linux", "x64", nullptr, nullptr, nullptr, "u", "s", 5,
                    manifest_array, 1}),
       "invalid length 13, expected fewer elements in array"},
      {"install missing manifest", read_install_request_arg, without(install_object(), "manifest"),
       "missing field `manifest`"},
      {"install first missing in declared order", read_install_request_arg,
       without(without(install_object(), "packageSha256"), "arch"), "missing field `arch`"},
      {"install manifest null", read_install_request_arg,
       with(install_object(), "manifest", nullptr),
       "invalid type: null, expected struct WorkbenchPackageManifest"},
      {"install manifest string", read_install_request_arg, with(install_object(), "manifest", "m"),
       "invalid type: string \"m\", expected struct WorkbenchPackageManifest"},
      {"install manifest of 10 values", read_install_request_arg,
       with(install_object(), "manifest",
            Json::array({1, "e", "H", "P", "/h", "/v", 30, nullptr, Json::array(), 1})),
       "invalid length 10, expected fewer elements in array"},
      {"install size with fraction", read_install_request_arg,
       with(install_object(), "packageSizeBytes", 1024.0),
       "invalid type: floating point `1024.0`, expected u64"},
      {"install size negative", read_install_request_arg,
       with(install_object(), "packageSizeBytes", -1), "invalid value: integer `-1`, expected u64"},
      {"install name wrong type", read_install_request_arg, with(install_object(), "name", 3),
       "invalid type: integer `3`, expected a string"},
      {"install is a string", read_install_request_arg, Json("x"),
       "invalid type: string \"x\", expected struct WorkbenchSidecarInstallRequest"},
      {"install null", read_install_request_arg, Json(nullptr),
       "invalid type: null, expected struct WorkbenchSidecarInstallRequest"},
      {"ensure array", read_ensure_request_arg, Json::array({"a", "b", "c", "d", "e"}), ""},
      {"ensure short", read_ensure_request_arg, Json::array({"a", "b"}),
       "invalid length 2, expected struct WorkbenchSidecarEnsureRequest with 5 elements"},
      {"ensure null field", read_ensure_request_arg,
       Json{{"workbenchId", "a"},
            {"workbenchCode", nullptr},
            {"version", "v"},
            {"platform", "p"},
            {"arch", "x"}},
       "invalid type: null, expected a string"},
      {"command request", read_command_request_arg, Json{{"workbenchId", "a"}, {"extra", {1, 2}}},
       ""},
      {"command request empty array", read_command_request_arg, Json::array(),
       "invalid length 0, expected struct WorkbenchSidecarCommandRequest with 1 element"},
      {"command request boolean", read_command_request_arg, Json(true),
       "invalid type: boolean `true`, expected struct WorkbenchSidecarCommandRequest"},
      {"sync state of 2", read_sync_state_request_arg, Json::array({"a", "synced"}), ""},
      {"sync state of 1", read_sync_state_request_arg, Json::array({"a"}),
       "invalid length 1, expected struct WorkbenchSyncStateRequest with 3 elements"},
      {"sync state missing", read_sync_state_request_arg, Json{{"workbenchId", "a"}},
       "missing field `syncState`"},
      {"auth array with null session", read_auth_context_arg, Json::array({"acct", nullptr, "tok"}),
       ""},
      {"auth array of 2", read_auth_context_arg, Json::array({"acct", "tok"}),
       "invalid length 2, expected struct WorkbenchSidecarAuthContext with 3 elements"},
      {"auth missing token", read_auth_context_arg, Json{{"accountId", "a"}},
       "missing field `userToken`"},
      {"auth map as token", read_auth_context_arg,
       Json{{"accountId", "a"}, {"userToken", Json::object()}},
       "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the reader runs here, so values that validation would refuse, such as the platform "d",
    // still pass.
    auto r = c.read(c.value);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(WorkbenchRequests, ParsedObjectsReportTheWrongFieldWhoseKeySortsFirst) {
  // In a parsed value the keys come in ascending order: `arch` before `workbenchId`.
  Json value = with(with(install_object(), "workbenchId", 1), "arch", 2);
  auto r = read_install_request_arg(value);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: integer `2`, expected a string");
}

// Follows the whole path from array to object to typed request, so a field that was dropped or
// misplaced on the way would show in the result.
TEST(WorkbenchRequests, ArgumentObjectFormDecodesBackToTheSameRecord) {
  Json arr = Json::array({"demo", "demo", "1.0.0", "linux", "x64", "Name", nullptr, nullptr,
                          "https://a.example/p.zip", std::string(64, 'b'), 7,
                          workbench_test::manifest_json()});
  auto object = read_install_request_arg(arr);
  ASSERT_TRUE(object) << object.error();
  // Decodes the reader's answer, not the original array, which proves that the normalized form is
  // complete input by itself.
  auto request = decode_install_request(*object);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->name, "Name");
  // The null description was left out of the object and comes back as no value, not as an empty
  // text.
  EXPECT_FALSE(request->description);
  EXPECT_EQ(request->package_size_bytes, 7u);
  EXPECT_EQ(request->manifest.entrypoint, "bin/server");
}

TEST(WorkbenchRequests, AuthContextChecks) {
  // Decoding has to succeed even for the bad rows, so the error each one expects can come only
  // from validation.
  auto check = [](Json v) {
    auto decoded = decode_auth_context(v);
    EXPECT_TRUE(decoded) << decoded.error();
    return validate_sidecar_auth_context(*decoded);
  };
  // Trimming covers Unicode white space as well: U+3000 is the ideographic space, next to plain
  // blanks and a tab.
  auto ok = check(Json{{"accountId", "  acct \u3000"}, {"userToken", "\ttok "}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->account_id, "acct");
  EXPECT_EQ(ok->user_token, "tok");
  // The digest is taken from the trimmed token, so the same token with other blanks around it
  // gives the same digest.
  EXPECT_EQ(ok->user_token_digest, workbench::checks::sha256_hex("tok"));
  EXPECT_FALSE(ok->device_session_id);

  struct Bad {
    Json value;
    const char* error;
  };
  // Each limit is passed by exactly one character: 513 against 512 for the account id and 32769
  // against 32768 for the token. The text with the NUL is built with an explicit length, since it
  // would otherwise end after the a. A device session may be missing, but one that is present must
  // not be blank.
  const Bad bad[] = {
      {Json{{"accountId", " "}, {"userToken", "t"}}, "authContext.accountId is required"},
      {Json{{"accountId", std::string(513, 'a')}, {"userToken", "t"}},
       "authContext.accountId is too long"},
      {Json{{"accountId", std::string("a\0b", 3)}, {"userToken", "t"}},
       "authContext.accountId must not contain NUL bytes"},
      {Json{{"accountId", "a"}, {"userToken", std::string(32769, 't')}},
       "authContext.userToken is too long"},
      {Json{{"accountId", "a"}, {"userToken", "t"}, {"deviceSessionId", "  "}},
       "authContext.deviceSessionId is required"},
  };
  for (const auto& b : bad) {
    auto r = check(b.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.error);
  }
  // Both values sit exactly on their limit. The token is 32770 characters long with its blanks and
  // still passes, so the length is measured after trimming.
  EXPECT_TRUE(check(Json{{"accountId", std::string(512, 'a')},
                         {"userToken", " " + std::string(32768, 't') + " "}}));
}

TEST(WorkbenchRequests, InstallAndEnsureChecksInOrder) {
  // Decodes first and then validates, so each bad row must be well formed and fail on its value
  // alone.
  auto install = [](Json v) {
    auto decoded = decode_install_request(v);
    EXPECT_TRUE(decoded) << decoded.error();
    return validate_install_request(*decoded);
  };
  EXPECT_TRUE(install(install_object()));
  // The limit is inclusive: 536870912 is 512 * 1024 * 1024, and one byte more is refused in the
  // table below.
  EXPECT_TRUE(install(with(install_object(), "packageSizeBytes", 536870912)));
  // Upper-case hex digits are accepted in the digest.
  EXPECT_TRUE(install(with(install_object(), "packageSha256", std::string(64, 'F'))));
  struct Bad {
    Json value;
    const char* error;
  };
  // Each row spoils one field of the valid request, so its message can have only one cause. The
  // expected texts name linux and x64 as the host, so the rows hold on that target. Platform names
  // are compared with their case, which makes "Linux" a mismatch.
  const Bad bad[] = {
      {with(install_object(), "workbenchId", "a b"), "workbenchId contains unsupported characters"},
      {with(install_object(), "version", ".."), "version is not a valid package segment"},
      {with(install_object(), "platform", "Linux"),
       "workbench package platform mismatch: descriptor=Linux, host=linux"},
      {with(install_object(), "platform", "darwin"),
       "workbench package platform mismatch: descriptor=darwin, host=linux"},
      {with(install_object(), "arch", "arm64"),
       "workbench package arch mismatch: descriptor=arm64, host=x64"},
      {with(install_object(), "packageSizeBytes", 0),
       "workbench package size must be greater than zero"},
      {with(install_object(), "packageSizeBytes", 536870913),
       "Workbench package exceeds maximum size of 536870912 bytes"},
      {with(install_object(), "packageSha256", std::string(63, 'a')),
       "packageSha256 must be a 64 character hex SHA-256 digest"},
      {with(install_object(), "packageUrl", "http://cdn.example.com/p.zip"),
       "Workbench package URL must use https"},
      {with(install_object(), "packageUrl", "not a url"),
       "Workbench package URL is invalid: relative URL without a base"},
  };
  for (const auto& b : bad) {
    auto r = install(b.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.error);
  }
  // The values are positional: id, code, version, platform and arch. The message says installed=
  // here, where the install check says descriptor=.
  WorkbenchSidecarEnsureRequest ensure{"demo", "demo", "1.0.0", "linux", "arm64"};
  auto r = validate_ensure_request(ensure);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "workbench package arch mismatch: installed=arm64, host=x64");
  // Changing the arch alone makes the same request pass, so nothing else in it was at fault.
  ensure.arch = "x64";
  EXPECT_TRUE(validate_ensure_request(ensure));
}

// The object form each argument reader answers: every field the record holds, a none left out.
TEST(WorkbenchRequests, ArgumentObjectFormText) {
  struct Case {
    util::Result<Json> (*read)(const Json&);
    Json value;
    const char* text;
  };
  // The expected keys are in alphabetical order, not in the order of the array places. For the
  // ensure request, "a" to "e" fill id, code, version, platform and arch, so arch with "e" is
  // printed first. A key the request does not know, such as extra, is dropped, and a null or
  // missing optional value leaves no key behind.
  const Case cases[] = {
      {read_install_request_arg,
       Json::array({"demo", "code", "1.0.0", "linux", "x64", "Name", nullptr, "https://i/x.png",
                    "https://a.example/p.zip", std::string(64, 'b'), 7,
                    workbench_test::manifest_json()}),
       R"({"arch":"x64","iconUrl":"https://i/x.png","manifest":{"entrypoint":"bin/server","healthPath":"/health","hostEnv":"APP_HOST","portEnv":"APP_PORT","schemaVersion":1,"startupTimeoutSeconds":30,"versionPath":"/version"},"name":"Name","packageSha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","packageSizeBytes":7,"packageUrl":"https://a.example/p.zip","platform":"linux","version":"1.0.0","workbenchCode":"code","workbenchId":"demo"})"},
      {read_install_request_arg, install_object(),
       R"({"arch":"x64","manifest":{"entrypoint":"bin/server","healthPath":"/health","hostEnv":"APP_HOST","portEnv":"APP_PORT","schemaVersion":1,"startupTimeoutSeconds":30,"versionPath":"/version"},"packageSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","packageSizeBytes":1024,"packageUrl":"https://cdn.example.com/demo.zip","platform":"linux","version":"1.0.0","workbenchCode":"demo","workbenchId":"demo"})"},
      {read_ensure_request_arg, Json::array({"a", "b", "c", "d", "e"}),
       R"({"arch":"e","platform":"d","version":"c","workbenchCode":"b","workbenchId":"a"})"},
      {read_command_request_arg, Json{{"workbenchId", "a"}, {"extra", 1}},
       R"({"workbenchId":"a"})"},
      {read_sync_state_request_arg, Json::array({"a", "failed", "why"}),
       R"({"syncError":"why","syncState":"failed","workbenchId":"a"})"},
      {read_sync_state_request_arg, Json::array({"a", "synced"}),
       R"({"syncState":"synced","workbenchId":"a"})"},
      {read_auth_context_arg, Json::array({"acct", "dev", "tok"}),
       R"({"accountId":"acct","deviceSessionId":"dev","userToken":"tok"})"},
      {read_auth_context_arg, Json{{"accountId", "acct"}, {"userToken", "tok"}},
       R"({"accountId":"acct","userToken":"tok"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto r = c.read(c.value);
    ASSERT_TRUE(r) << r.error();
    // Comparing the dumped text also catches a surplus key or a number turned into a string.
    EXPECT_EQ(r->dump(), c.text);
  }
}

}  // namespace
