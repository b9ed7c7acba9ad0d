/*
 * Checks the life of a run record: JSON text to a record, the rules a decoded record must meet,
 * the file it is kept in and its match with an installed package. Decoding and validation are
 * separate steps, so a record with an unsupported version or a zero port decodes and is refused
 * only afterwards. Tables built with record() pin the exact error texts, including the column, so
 * the length of the sample text is part of the expectation. The file tests write into a temporary
 * directory, one file per workbench id, and read the result back.
 */
#include "workbench/run_record.h"

#include <gtest/gtest.h>

#include "workbench_test_support.h"

namespace {
using namespace workbench::run_record;
using workbench_test::TempDir;
using workbench_test::write_text;
namespace fs = std::filesystem;

const char* kIdentity =
    R"({"startMarker":"1.000001","executable":"/p/bin/s","commandLine":"/p/bin/s"})";

// Splices two optional pieces into an otherwise complete record. A piece that is not empty must
// bring its own trailing comma, since a key follows directly after it.
std::string record(const std::string& version, const std::string& middle,
                   const std::string& identity = "") {
  return R"({"recordVersion":")" + version +
         R"(","workbenchId":"demo","workbenchCode":"demo","version":"1.0.0",)" + middle +
         R"("packageDir":"/p","entrypoint":"bin/s",)" + identity +
         R"("startedAt":"t","updatedAt":"t"})";
}
// Passes validation as it stands: the host is the required one and baseUrl repeats host and port.
const std::string kAddress =
    R"("pid":42,"host":"127.0.0.1","port":8080,"baseUrl":"http://127.0.0.1:8080",)";

TEST(WorkbenchRunRecord, DecodingTable) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Columns count from 1 and point at the last character read: 84 characters come before `middle`,
  // so with `"pid":42,` (9) and `"port":` (7) the last digit of 65536 is at 84 + 9 + 7 + 5 = 105.
  // A missing field is noticed at the closing brace. The short arrays report the zero-based place
  // of the first required element they lack: ten elements give 11, not 10, because place 10 is the
  // optional identity.
  const Case cases[] = {
      {record("v1", kAddress), ""},
      {record("v1", kAddress, R"("processIdentity":null,)"), ""},
      {record("v2", kAddress, std::string(R"("processIdentity":)") + kIdentity + ","), ""},
      {record("v3", kAddress + R"("later":{"a":[1,2]},)"), ""},
      {R"(["v1","d","d","1",1,"127.0.0.1",1,"u","/p","e",null,"t","t"])", ""},
      {R"(["v1","d","d","1",1,"127.0.0.1",1,"u","/p","e",null,"t"])",
       "invalid length 12, expected struct WorkbenchRunRecord with 13 elements at line 1 column "
       "56"},
      {R"(["v1","d","d","1",1,"127.0.0.1",1,"u","/p","e"])",
       "invalid length 11, expected struct WorkbenchRunRecord with 13 elements at line 1 column "
       "47"},
      {record("v1", R"("pid":42,"port":65536,)"),
       "invalid value: integer `65536`, expected u16 at line 1 column 105"},
      {record("v1", R"("pid":42,"port":"8080",)"),
       "invalid type: string \"8080\", expected u16 at line 1 column 106"},
      {record("v1", R"("pid":4294967296,)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 100"},
      {record("v1", R"("pid":-1,)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 92"},
      {record("v1", R"("pid":1,"port":1,"baseUrl":"u",)"),
       "missing field `host` at line 1 column 186"},
      {record("v1", R"("port":1,"baseUrl":"u",)"), "missing field `pid` at line 1 column 178"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = deserialize_json(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The largest values that fit: 2^32 - 1 for the pid and 2^16 - 1 for the port; the table above
  // refuses one more of each.
  auto max =
      deserialize_json(record("v1", R"("pid":4294967295,"host":"h","port":65535,"baseUrl":"u",)"));
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ(max->pid, 4294967295u);
  EXPECT_EQ(max->port, 65535);
}

TEST(WorkbenchRunRecord, ValidationTable) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Rows that break several rules fix the order of the checks: pid 0 with a wrong host reports the
  // pid, a wrong host with a wrong baseUrl reports the host. baseUrl is compared as exact text, so
  // even a trailing slash fails.
  const Case cases[] = {
      {record("v1", kAddress), ""},
      {record("v2", kAddress, std::string(R"("processIdentity":)") + kIdentity + ","), ""},
      {record("2", kAddress), "unsupported Workbench run record version 2"},
      {record("V2", kAddress), "unsupported Workbench run record version V2"},
      {record("v2", kAddress), "run.processIdentity is required for v2 records"},
      {record("v2", kAddress, R"("processIdentity":null,)"),
       "run.processIdentity is required for v2 records"},
      {record("v1", R"("pid":0,"host":"0.0.0.0","port":1,"baseUrl":"u",)"),
       "run.pid must be non-zero"},
      {record("v1", R"("pid":1,"host":"localhost","port":1,"baseUrl":"u",)"),
       "run.host must be 127.0.0.1"},
      {record("v1", R"("pid":1,"host":"127.0.0.1","port":0,"baseUrl":"u",)"),
       "run.port must be non-zero"},
      {record("v1", R"("pid":1,"host":"127.0.0.1","port":80,"baseUrl":"http://localhost:80",)"),
       "run.baseUrl must match host and port"},
      {record("v1", R"("pid":1,"host":"127.0.0.1","port":80,"baseUrl":"http://127.0.0.1:80/",)"),
       "run.baseUrl must match host and port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = deserialize_json(c.text);
    ASSERT_TRUE(decoded) << decoded.error();
    auto r = validate_run_record(*decoded);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto blank_dir = *deserialize_json(record("v1", kAddress));
  // Spaces alone count as no package directory, though the field is not empty.
  blank_dir.package_dir = "   ";
  EXPECT_EQ(validate_run_record(blank_dir).error(), "run.packageDir is required");
  blank_dir.package_dir = "/p";
  blank_dir.entrypoint = "../x";
  EXPECT_EQ(validate_run_record(blank_dir).error(),
            "run.entrypoint must not escape the package root");
}

TEST(WorkbenchRunRecord, FilesMatchingAndClearing) {
  TempDir dir;
  EXPECT_EQ(read_run_record(dir.path, "demo").value(), std::nullopt);
  EXPECT_TRUE(clear_run_record(dir.path, "demo"));

  auto rec = *deserialize_json(
      record("v2", kAddress, std::string(R"("processIdentity":)") + kIdentity + ","));
  fs::create_directories(dir.path / "pkg");
  // A real directory is needed here, because the match below compares it with a link that leads to
  // it.
  rec.package_dir = (dir.path / "pkg").string();
  ASSERT_TRUE(write_run_record(dir.path, rec));
  EXPECT_EQ(run_record_path(dir.path, "demo"), dir.path / "workbenches/run/demo.json");
  auto back = read_run_record(dir.path, "demo");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(**back, rec);

  fs::create_directory_symlink(dir.path / "pkg", dir.path / "link");
  EXPECT_TRUE(run_record_matches_installation(rec, "demo", "1.0.0", dir.path / "link", "bin/s"));
  EXPECT_FALSE(run_record_matches_installation(rec, "demo", "1.0.1", dir.path / "pkg", "bin/s"));
  EXPECT_FALSE(run_record_matches_installation(rec, "demo", "1.0.0", dir.path / "other", "bin/s"));
  // Neither path exists, so nothing can be resolved, and equal text still has to match.
  EXPECT_TRUE(same_package_dir("/no/such/a", "/no/such/a"));
  EXPECT_FALSE(same_package_dir("/no/such/a", "/no/such/b"));

  // The record itself is valid; the one extra character after it must make the whole file
  // unreadable.
  write_text(run_record_path(dir.path, "demo"), record("v1", kAddress) + "x");
  auto broken = read_run_record(dir.path, "demo");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("failed to parse " +
                                         run_record_path(dir.path, "demo").string() +
                                         ": trailing characters at line 1"))
      << broken.error();
  // Clearing must not depend on reading: the broken file is removed too.
  EXPECT_TRUE(clear_run_record(dir.path, "demo"));
  EXPECT_FALSE(fs::exists(run_record_path(dir.path, "demo")));
}

// A run record as it is written, with and without its process identity.
TEST(WorkbenchRunRecord, WrittenFileBytes) {
  WorkbenchRunRecord r;
  r.record_version = "v2";
  r.workbench_id = "demo";
  r.workbench_code = "demo-code";
  r.version = "1.0.0";
  r.pid = 4294967295u;
  r.host = "127.0.0.1";
  r.port = 65535;
  r.base_url = "http://127.0.0.1:65535";
  r.package_dir = "/r/packages/demo/1.0.0";
  r.entrypoint = "bin/server";
  r.process_identity =
      server::processes::ProcessIdentity{"12.000034", "/r/bin/server", "/r/bin/server --x"};
  r.started_at = "t0";
  r.updated_at = "t1";
  WorkbenchRunRecord v1 = r;
  v1.record_version = "v1";
  // Another id gives another file name, so the second write does not replace the first.
  v1.workbench_id = "old";
  v1.process_identity.reset();
  TempDir dir;
  const auto bytes = [&](const WorkbenchRunRecord& record) {
    EXPECT_TRUE(write_run_record(dir.path, record));
    std::ifstream in(run_record_path(dir.path, record.workbench_id), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string with_identity = bytes(r), without_identity = bytes(v1);
  EXPECT_EQ(with_identity, R"({
  "recordVersion": "v2",
  "workbenchId": "demo",
  "workbenchCode": "demo-code",
  "version": "1.0.0",
  "pid": 4294967295,
  "host": "127.0.0.1",
  "port": 65535,
  "baseUrl": "http://127.0.0.1:65535",
  "packageDir": "/r/packages/demo/1.0.0",
  "entrypoint": "bin/server",
  "processIdentity": {
    "startMarker": "12.000034",
    "executable": "/r/bin/server",
    "commandLine": "/r/bin/server --x"
  },
  "startedAt": "t0",
  "updatedAt": "t1"
}
)");
  // An absent identity leaves its key out instead of writing null.
  EXPECT_EQ(without_identity, R"({
  "recordVersion": "v1",
  "workbenchId": "old",
  "workbenchCode": "demo-code",
  "version": "1.0.0",
  "pid": 4294967295,
  "host": "127.0.0.1",
  "port": 65535,
  "baseUrl": "http://127.0.0.1:65535",
  "packageDir": "/r/packages/demo/1.0.0",
  "entrypoint": "bin/server",
  "startedAt": "t0",
  "updatedAt": "t1"
}
)");
  EXPECT_EQ(*deserialize_json(with_identity), r);
  EXPECT_EQ(*deserialize_json(without_identity), v1);
}

}  // namespace
