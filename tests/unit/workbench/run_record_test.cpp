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

std::string record(const std::string& version, const std::string& middle,
                   const std::string& identity = "") {
  return R"({"recordVersion":")" + version +
         R"(","workbenchId":"demo","workbenchCode":"demo","version":"1.0.0",)" + middle +
         R"("packageDir":"/p","entrypoint":"bin/s",)" + identity +
         R"("startedAt":"t","updatedAt":"t"})";
}
const std::string kAddress =
    R"("pid":42,"host":"127.0.0.1","port":8080,"baseUrl":"http://127.0.0.1:8080",)";

TEST(WorkbenchRunRecord, DecodingTable) {
  struct Case {
    std::string text;
    const char* error;
  };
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
  EXPECT_TRUE(same_package_dir("/no/such/a", "/no/such/a"));
  EXPECT_FALSE(same_package_dir("/no/such/a", "/no/such/b"));

  write_text(run_record_path(dir.path, "demo"), record("v1", kAddress) + "x");
  auto broken = read_run_record(dir.path, "demo");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("failed to parse " +
                                         run_record_path(dir.path, "demo").string() +
                                         ": trailing characters at line 1"))
      << broken.error();
  EXPECT_TRUE(clear_run_record(dir.path, "demo"));
  EXPECT_FALSE(fs::exists(run_record_path(dir.path, "demo")));
}

}  // namespace
