/*
 * Tests how a workbench package manifest is decoded from JSON, checked, stored in a package
 * directory and used to find and mark its entrypoint. Two tables drive the first half: one feeds
 * raw text to the decoder, the other changes a decoded manifest and hands it to the validator, so
 * syntax errors and rule violations are pinned separately. The file tests then join both steps,
 * since reading a manifest back decodes and validates it. Error texts are compared exactly except
 * where a path, position or system message follows, and there just the prefix is fixed.
 */
#include "workbench/manifest.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "workbench_test_support.h"

namespace {
using namespace workbench::manifest;
using workbench_test::TempDir;
using workbench_test::write_text;
namespace fs = std::filesystem;

// Left without its closing brace so that doc() can append more fields. The text is 161 characters
// long, which is where the column numbers in the decoding table come from.
const char* kValid =
    R"({"schemaVersion":1,"entrypoint":"bin/server","hostEnv":"APP_HOST","portEnv":"APP_PORT",)"
    R"("healthPath":"/health","versionPath":"/version","startupTimeoutSeconds":30)";

// Adds the closing brace, so `extra` must be empty or start with a comma. With an empty `extra`
// the document is 162 characters, so in `doc("") + " x"` the stray x sits at column 164.
std::string doc(const std::string& extra) { return std::string(kValid) + extra + "}"; }

// Pins the decoder's texts down to line and column. An object or a positional array is accepted at
// each level, unknown keys are ignored, and `cli` may be null while `skills` may not.
TEST(WorkbenchManifest, DecodingTableForFileText) {
  struct Case {
    std::string text;
    const char* error;  // empty: decodes
  };
  // An array needs its first seven elements; `cli` and `skills` may be left off the end. Six
  // elements give a length error at the closing bracket, while a tenth is reported as trailing
  // characters where it starts. Columns count from 1 and point at the last character read: in
  // `{"schemaVersion":256}` the number fills columns 18 to 20, so the error says 20. A repeated
  // key is reported at the end of its second name, before its value is looked at.
  const Case cases[] = {
      {doc(""), ""},
      {doc(R"(,"cli":null,"future":{"x":[1]})"), ""},
      {doc(R"(,"cli":["tools/cli","demo"],"skills":[["skills/a","a"],{"sourceDir":"s","targetName":"b","contentSha256":null}])"),
       ""},
      {R"([1,"e","H","P","/h","/v",30])", ""},
      {R"([1,"e","H","P","/h","/v"])",
       "invalid length 6, expected struct WorkbenchPackageManifest with 9 elements at line 1 "
       "column 25"},
      {R"([1,"e","H","P","/h","/v",30,null,[],5])", "trailing characters at line 1 column 37"},
      {doc(R"(,"skills":null)"), "invalid type: null, expected a sequence at line 1 column 175"},
      {doc(R"(,"cli":["only"])"),
       "invalid length 1, expected struct WorkbenchCliManifest with 2 elements at line 1 column "
       "176"},
      {doc(R"(,"skills":[["s"]])"),
       "invalid length 1, expected struct WorkbenchManagedSkillManifest with 3 elements at line 1 "
       "column 177"},
      {doc(R"(,"skills":[["s","t",null,1]])"), "trailing characters at line 1 column 187"},
      {R"({"schemaVersion":256})", "invalid value: integer `256`, expected u8 at line 1 column 20"},
      {R"({"schemaVersion":"1"})", "invalid type: string \"1\", expected u8 at line 1 column 20"},
      {R"({"schemaVersion":1,"startupTimeoutSeconds":30.0})",
       "invalid type: floating point `30.0`, expected u64 at line 1 column 47"},
      {"{\"schemaVersion\":1,\n\"versionPath\":\"/v\"\n}",
       "missing field `entrypoint` at line 3 column 1"},
      {doc(R"(,"hostEnv":"X")"), "duplicate field `hostEnv` at line 1 column 171"},
      {doc("") + " x", "trailing characters at line 1 column 164"},
      {"\"m\"",
       "invalid type: string \"m\", expected struct WorkbenchPackageManifest at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Decoding alone runs here. A value that is well formed but breaks a manifest rule would still
    // pass this table.
    auto r = deserialize_json(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // ASSERT rather than EXPECT, because reading error() is valid just when the result holds no
      // value.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The table checks success but not where values land, so this decodes positional arrays again
  // and looks at the fields. It proves that the first `cli` element becomes the source and the
  // second the shim name.
  auto full = deserialize_json(doc(R"(,"cli":["tools/cli","demo"],"skills":[["skills/a","a"]])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->cli->source, "tools/cli");
  EXPECT_EQ(full->cli->shim_name, "demo");
  EXPECT_EQ(full->skills.at(0).target_name, "a");
  // The two-element skill array leaves the digest unset instead of holding an empty string.
  EXPECT_FALSE(full->skills.at(0).content_sha256);
}

// Starts from one valid manifest and breaks a single rule per case, so the expected text can come
// from that rule alone. The last case breaks two rules on purpose to fix their order.
TEST(WorkbenchManifest, ValidationTable) {
  auto base = *deserialize_json(doc(""));
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(WorkbenchPackageManifest&);
    const char* error;
  };
  // The reserved-name check depends on the field: `hostEnv` may carry the sidecar's own host
  // variable but not its port variable. The first character of a variable is checked apart from
  // the rest, so `1PORT` and `APP-PORT` get different texts. For the timeout, 4 and 121 lie just
  // outside the accepted range of 5 to 120.
  const Case cases[] = {
      {"valid", [](WorkbenchPackageManifest&) {}, ""},
      {"schema 2", [](WorkbenchPackageManifest& m) { m.schema_version = 2; },
       "unsupported workbench package manifest schemaVersion=2"},
      {"absolute entrypoint", [](WorkbenchPackageManifest& m) { m.entrypoint = "/bin/x"; },
       "manifest.entrypoint must not be absolute"},
      {"same env", [](WorkbenchPackageManifest& m) { m.port_env = m.host_env; },
       "manifest.hostEnv and manifest.portEnv must be different"},
      {"host env reserved", [](WorkbenchPackageManifest& m) { m.host_env = "ZORVEK_SIDECAR_PORT"; },
       "manifest.hostEnv conflicts with a reserved sidecar environment variable"},
      {"host env its own", [](WorkbenchPackageManifest& m) { m.host_env = "ZORVEK_SIDECAR_HOST"; },
       ""},
      {"port env digit", [](WorkbenchPackageManifest& m) { m.port_env = "1PORT"; },
       "manifest.portEnv must start with an uppercase letter or underscore"},
      {"port env hyphen", [](WorkbenchPackageManifest& m) { m.port_env = "APP-PORT"; },
       "manifest.portEnv contains unsupported characters"},
      {"port env lower", [](WorkbenchPackageManifest& m) { m.port_env = "port"; },
       "manifest.portEnv must start with an uppercase letter or underscore"},
      {"health relative", [](WorkbenchPackageManifest& m) { m.health_path = "health"; },
       "manifest.healthPath must be an absolute HTTP path"},
      {"version dotdot", [](WorkbenchPackageManifest& m) { m.version_path = "/a/../v"; },
       "manifest.versionPath must be an absolute HTTP path"},
      {"cli shim",
       [](WorkbenchPackageManifest& m) {
         // The space is what makes this shim name unacceptable; the source path is valid.
         m.cli = WorkbenchCliManifest{"tools/x", "a b"};
       },
       "manifest.cli.shimName contains unsupported characters"},
      {"skill upper",
       [](WorkbenchPackageManifest& m) {
         // The members are source directory, target name and digest, in that order; `{}` leaves
         // the digest unset.
         m.skills = {{"s", "Abc", {}}};
       },
       "manifest.skills[0].targetName is not a valid Skill name"},
      {"skill hyphen first",
       [](WorkbenchPackageManifest& m) {
         m.skills = {{"s", "-a", {}}};
       },
       "manifest.skills[0].targetName is not a valid Skill name"},
      {"skill hyphen last",
       [](WorkbenchPackageManifest& m) {
         // A hyphen is refused at the start of a skill name but accepted at the end, so this case
         // expects success.
         m.skills = {{"s", "a-", {}}};
       },
       ""},
      {"skill too long",
       [](WorkbenchPackageManifest& m) {
         m.skills = {{"s", std::string(65, 'a'), {}}};
       },
       "manifest.skills[0].targetName is not a valid Skill name"},
      {"skill twice",
       [](WorkbenchPackageManifest& m) {
         // Different source directories do not help: the target name alone must be unique. The
         // index in the text is that of the later skill, here 1.
         m.skills = {{"s", "a", {}}, {"t", "a", {}}};
       },
       "manifest.skills[1].targetName duplicates another managed Skill"},
      {"skill digest",
       [](WorkbenchPackageManifest& m) {
         m.skills = {{"s", "a", "xyz"}};
       },
       "packageSha256 must be a 64 character hex SHA-256 digest"},
      {"timeout 4", [](WorkbenchPackageManifest& m) { m.startup_timeout_seconds = 4; },
       "manifest.startupTimeoutSeconds must be between 5 and 120 seconds"},
      {"timeout 121", [](WorkbenchPackageManifest& m) { m.startup_timeout_seconds = 121; },
       "manifest.startupTimeoutSeconds must be between 5 and 120 seconds"},
      {"skill before timeout",
       [](WorkbenchPackageManifest& m) {
         // Zero is out of range as well, yet the expected text is about the skill, which shows
         // that skills are checked before the timeout.
         m.startup_timeout_seconds = 0;
         m.skills = {{"../s", "a", {}}};
       },
       "manifest.skills[0].sourceDir must not escape the package root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from leaking into the next.
    auto m = base;
    c.change(m);
    auto r = validate_manifest(m);
    if (*c.error == 0) {
      ASSERT_TRUE(r) << r.error();
      // Validation hands back the manifest unchanged; it does not normalise fields.
      EXPECT_EQ(*r, m);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(WorkbenchManifest, FileRoundTripAndReplacingWhatTheArchiveLeft) {
  TempDir dir;
  // This skill has no digest and the manifest has no `cli`, which lets the text comparison below
  // show how unset optional values are written.
  auto m = *deserialize_json(doc(R"(,"skills":[{"sourceDir":"s","targetName":"a"}])"));
  // A read-only file and a directory at the manifest's name are both replaced.
  write_text(dir.path / kManifestFileName, "junk");
  ::chmod((dir.path / kManifestFileName).c_str(), 0444);
  ASSERT_TRUE(write_manifest_file(dir.path, m));
  fs::remove(dir.path / kManifestFileName);
  // The inner directory makes the target non-empty, so removing it takes a recursive delete.
  fs::create_directories(dir.path / kManifestFileName / "inner");
  auto written = write_manifest_file(dir.path, m);
  ASSERT_TRUE(written) << written.error();

  std::ifstream in(dir.path / kManifestFileName);
  // The `{}` is a default-constructed iterator, which marks the end of the stream.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fixes the stored form byte for byte: two-space indent, keys in a set order, no newline at the
  // end. Unset `cli` and `contentSha256` are left out rather than written as null.
  EXPECT_EQ(
      text,
      "{\n  \"schemaVersion\": 1,\n  \"entrypoint\": \"bin/server\",\n  \"hostEnv\": "
      "\"APP_HOST\",\n"
      "  \"portEnv\": \"APP_PORT\",\n  \"healthPath\": \"/health\",\n  \"versionPath\": "
      "\"/version\",\n"
      "  \"startupTimeoutSeconds\": 30,\n  \"skills\": [\n    {\n      \"sourceDir\": \"s\",\n"
      "      \"targetName\": \"a\"\n    }\n  ]\n}");
  auto back = read_manifest_file(dir.path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  std::string short_timeout = doc("");
  // Turns 30 into 3, which still parses but is below the minimum of 5. The validator's text then
  // comes back without the parse-failure prefix.
  short_timeout.replace(short_timeout.find(":30"), 3, ":3");
  write_text(dir.path / kManifestFileName, short_timeout);
  auto refused = read_manifest_file(dir.path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "manifest.startupTimeoutSeconds must be between 5 and 120 seconds");
  write_text(dir.path / kManifestFileName, "{");
  EXPECT_TRUE(read_manifest_file(dir.path).error().starts_with(
      "failed to parse Workbench manifest " + (dir.path / kManifestFileName).string() +
      ": EOF while parsing"));
  fs::remove(dir.path / kManifestFileName);
  EXPECT_TRUE(read_manifest_file(dir.path).error().starts_with(
      "failed to read Workbench manifest " + (dir.path / kManifestFileName).string() + ": "));
}

// Covers the path check and the permission fix in the order a launch would need them: the resolved
// path from the first half is the file whose mode the second half changes.
TEST(WorkbenchManifest, EntrypointResolutionAndExecutableBits) {
  TempDir dir;
  TempDir outside;
  const fs::path pkg = dir.path / "pkg";
  write_text(pkg / "bin/server", "#!/bin/sh\n");
  write_text(outside.path / "tool", "x");
  // The link lies inside the package but its target does not, so a check on the path text alone
  // would let it pass.
  fs::create_symlink(outside.path / "tool", pkg / "bin/escape");
  fs::create_directories(pkg / "bin/dir");

  auto ok = resolve_entrypoint(pkg, "bin/./server");
  ASSERT_TRUE(ok) << ok.error();
  // Compared with the canonical path because the temporary directory may itself be reached through
  // a symlink.
  EXPECT_EQ(*ok, fs::canonical(pkg / "bin/server"));
  EXPECT_EQ(resolve_entrypoint(pkg, "bin/escape").error(),
            "Workbench entrypoint escapes the package root");
  EXPECT_EQ(resolve_entrypoint(pkg, "bin/dir").error(), "Workbench entrypoint is not a file");
  EXPECT_EQ(resolve_entrypoint(pkg, "/bin/sh").error(), "manifest.entrypoint must not be absolute");
  EXPECT_TRUE(resolve_entrypoint(pkg, "bin/missing")
                  .error()
                  .starts_with("failed to resolve Workbench entrypoint: "));
  // The package directory is resolved before the entrypoint, so a missing package is named as
  // such.
  EXPECT_TRUE(resolve_entrypoint(dir.path / "nope", "bin/server")
                  .error()
                  .starts_with("failed to resolve Workbench package dir: "));

  struct Case {
    mode_t before, after;
  };
  // The owner ends up with read, write and execute, while the group and other bits stay as they
  // were. An execute bit held by someone else does not count: 0610 becomes 0710 and 0601 becomes
  // 0701.
  const Case cases[] = {{0644, 0744}, {0744, 0744}, {0711, 0711},
                        {0610, 0710}, {0601, 0701}, {0400, 0700}};
  for (const auto& c : cases) {
    // The trace prints the mode in decimal, so 0644 shows up as 420.
    SCOPED_TRACE(c.before);
    ASSERT_EQ(::chmod(ok->c_str(), c.before), 0);
    ASSERT_TRUE(ensure_executable(*ok));
    struct stat st {};
    ::stat(ok->c_str(), &st);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
  EXPECT_TRUE(ensure_executable(pkg / "none")
                  .error()
                  .starts_with("failed to inspect Workbench entrypoint "));
}

}  // namespace
