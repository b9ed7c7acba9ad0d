/*
 * Builds sidecar status, start and failure records in memory and checks the JSON made from them,
 * with no sidecar running. One install record in a temporary directory feeds the stopped status
 * and the failure report, while a start result is turned into a running status. Key order and the
 * absence of unset values are part of what is compared.
 */
#include "workbench/sidecar_reports.h"

#include <gtest/gtest.h>

#include "workbench_test_support.h"

namespace {
namespace reports = workbench::sidecar_reports;

// Collects keys in iteration order, so a comparison with a list also catches reordered or
// unexpected keys.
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

  auto stopped = reports::stopped_sidecar_status(record);
  EXPECT_FALSE(stopped.package_ok) << "no manifest file";
  EXPECT_EQ(keys(reports::to_json(stopped)),
            (std::vector<std::string>{"workbenchId", "workbenchCode", "version", "state",
                                      "packageOk", "healthOk", "updatedAt"}));
  // The path now exists but is a directory, which must not pass for a manifest. It is removed
  // again because a file needs that name next.
  std::filesystem::create_directory(record.manifest_path);
  EXPECT_FALSE(reports::stopped_sidecar_status(record).package_ok) << "a directory is no manifest";
  std::filesystem::remove(record.manifest_path);
  workbench_test::write_text(record.manifest_path, "{}");
  // An empty JSON object is enough here: package_ok does not depend on the manifest's fields.
  EXPECT_TRUE(reports::stopped_sidecar_status(record).package_ok);

  auto error = reports::error_sidecar_status("demo", "code", "1", "boom");
  EXPECT_EQ(reports::to_json(error)["state"], "error");
  EXPECT_EQ(reports::to_json(error)["error"], "boom");

  // The three empty values are optional parts and leave no key in the JSON; 42 is the pid.
  reports::WorkbenchSidecarStartResult result{
      "demo", "code", "1", "linux", "x64", "http://127.0.0.1:5", "/p", {}, {}, {}, 42};
  EXPECT_EQ(keys(reports::to_json(result)),
            (std::vector<std::string>{"workbenchId", "workbenchCode", "version", "platform", "arch",
                                      "baseUrl", "packageDir", "pid"}));
  auto running = reports::running_sidecar_status_from_response(result);
  EXPECT_EQ(keys(reports::to_json(running)),
            (std::vector<std::string>{"workbenchId", "workbenchCode", "version", "state",
                                      "packageOk", "healthOk", "pid", "baseUrl", "updatedAt"}));
  // Once set, the refresh result appears as a nested object with its own key order.
  result.skill_catalog_refresh = reports::SkillCatalogRefreshResult{"failed", "down", "t"};
  EXPECT_EQ(reports::to_json(result)["skillCatalogRefresh"].dump(),
            R"({"status":"failed","error":"down","updatedAt":"t"})");
  EXPECT_EQ(
      reports::to_json(reports::workbench_sidecar_start_failure(record, "stop", "e")).dump(),
      R"({"workbenchId":"demo","workbenchCode":"code","version":"1","stage":"stop","error":"e"})");
  EXPECT_EQ(reports::workbench_host_target().dump(), R"({"platform":"linux","arch":"x64"})");
}

}  // namespace
