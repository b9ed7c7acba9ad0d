/*
 * Checks the same kind of status, start and failure records as reached through the
 * workbench_sidecar_installer namespace, without launching anything. An install record whose
 * manifest path is changed on disk drives the stopped status, and a filled-in start result is
 * converted to a running status. Each is turned into JSON, where the order of keys and the
 * omission of unset values must hold.
 */
#include "workbench/workbench_sidecar_installer.h"

#include <gtest/gtest.h>

#include "workbench_test_support.h"

namespace {
namespace wsi = workbench_sidecar_installer;

// Keeps the order in which the JSON yields its keys, so the comparisons below are sensitive to
// order.
std::vector<std::string> keys(const util::OrderedJson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(WorkbenchStatusRecords, KeyOrdersAndOmittedValues) {
  workbench_test::TempDir dir;
  workbench::registry::WorkbenchInstallRecord record;
  record.workbench_id = "demo";
  record.workbench_code = "code";
  record.version = "1";
  record.package_dir = dir.path.string();
  record.manifest_path = (dir.path / "package_manifest.json").string();

  auto stopped = wsi::stopped_sidecar_status(record);
  EXPECT_FALSE(stopped.package_ok) << "no manifest file";
  EXPECT_EQ(keys(wsi::to_json(stopped)),
            (std::vector<std::string>{"workbenchId", "workbenchCode", "version", "state",
                                      "packageOk", "healthOk", "updatedAt"}));
  // Existence alone is not enough: a directory at the manifest path still gives package_ok as
  // false. It has to go before the file can be written.
  std::filesystem::create_directory(record.manifest_path);
  EXPECT_FALSE(wsi::stopped_sidecar_status(record).package_ok) << "a directory is no manifest";
  std::filesystem::remove(record.manifest_path);
  workbench_test::write_text(record.manifest_path, "{}");
  // The file holds just "{}", so this flag says that a manifest file is there, not that its
  // contents are complete.
  EXPECT_TRUE(wsi::stopped_sidecar_status(record).package_ok);

  auto error = wsi::error_sidecar_status("demo", "code", "1", "boom");
  EXPECT_EQ(wsi::to_json(error)["state"], "error");
  EXPECT_EQ(wsi::to_json(error)["error"], "boom");

  // Values are given by position; the three empty ones produce no keys, and the last is the pid.
  wsi::WorkbenchSidecarStartResult result{"demo", "code", "1", "linux", "x64", "http://127.0.0.1:5",
                                          "/p",   {},     {},  {},      42};
  EXPECT_EQ(keys(wsi::to_json(result)),
            (std::vector<std::string>{"workbenchId", "workbenchCode", "version", "platform", "arch",
                                      "baseUrl", "packageDir", "pid"}));
  // The running status takes over the pid and base URL, but has no platform, arch or package
  // directory.
  auto running = wsi::running_sidecar_status_from_response(result);
  EXPECT_EQ(keys(wsi::to_json(running)),
            (std::vector<std::string>{"workbenchId", "workbenchCode", "version", "state",
                                      "packageOk", "healthOk", "pid", "baseUrl", "updatedAt"}));
  result.skill_catalog_refresh = wsi::SkillCatalogRefreshResult{"failed", "down", "t"};
  EXPECT_EQ(wsi::to_json(result)["skillCatalogRefresh"].dump(),
            R"({"status":"failed","error":"down","updatedAt":"t"})");
  EXPECT_EQ(
      wsi::to_json(wsi::workbench_sidecar_start_failure(record, "stop", "e")).dump(),
      R"({"workbenchId":"demo","workbenchCode":"code","version":"1","stage":"stop","error":"e"})");
  EXPECT_EQ(wsi::workbench_host_target().dump(), R"({"platform":"linux","arch":"x64"})");
}

}  // namespace
