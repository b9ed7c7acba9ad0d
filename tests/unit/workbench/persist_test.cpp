// Persisting an installation: the loopback rule, the run record before the registry, and what
// the registry record carries over.
#include "workbench/persist.h"

#include <gtest/gtest.h>

#include "workbench/installed.h"
#include "workbench/run_record.h"
#include "workbench_test_support.h"

namespace {
namespace fs = std::filesystem;
namespace ps = workbench::persist;
using workbench_test::TempDir;
using workbench_test::write_text;

// The host is matched as written, so localhost is refused although it names the same machine, and
// so are https and a trailing path. The port must lie in 1 to 65535: 0 and 65536 fail on either
// side. One leading plus is accepted, a second is not.
TEST(Persist, LoopbackBaseUrlRule) {
  for (const char* good :
       {"http://127.0.0.1:1", "http://127.0.0.1:65535", "http://127.0.0.1:+8080"})
    EXPECT_TRUE(ps::loopback_base_url_port(good)) << good;
  for (const char* bad : {"http://127.0.0.1:0", "http://127.0.0.1:8080/x", "http://localhost:8080",
                          "http://127.0.0.1:65536", "http://127.0.0.1:", "https://127.0.0.1:1",
                          "http://127.0.0.1:++1"}) {
    auto r = ps::loopback_base_url_port(bad);
    ASSERT_FALSE(r) << bad;
    // The message ends with the refused text unchanged, so each row also checks that the input is
    // echoed whole.
    EXPECT_EQ(r.error(), std::string("Workbench Sidecar baseUrl is not loopback HTTP: ") + bad);
  }
}

// The two matching items sit at indexes 1 and 3, apart from each other, so stopping at the first
// match would leave three items. The survivors must keep their order.
TEST(Persist, RemoveInstallRecordDropsEveryItemOfTheId) {
  std::vector<workbench::registry::WorkbenchInstallRecord> items(4);
  items[0].workbench_id = "a";
  items[1].workbench_id = "X";
  items[2].workbench_id = "c";
  items[3].workbench_id = "X";
  ps::remove_install_record(items, "X");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].workbench_id, "a");
  EXPECT_EQ(items[1].workbench_id, "c");
}

struct Fixture {
  TempDir tmp;
  // Members initialize in declaration order, so tmp has to stay above root.
  fs::path root = tmp.path / "root";
  fs::path dir(const std::string& version) {
    return workbench::registry::installed_package_dir(root, "wb", version);
  }
  // Writes the manifest and the entrypoint that facts() names, which is what makes a version
  // directory count as complete.
  void package(const std::string& version) {
    write_text(dir(version) / "package_manifest.json", workbench_test::manifest_json().dump());
    write_text(dir(version) / "bin/server", "");
  }
  ps::InstallFacts facts(const std::string& version) {
    ps::InstallFacts f;
    f.workbench_id = "wb";
    f.workbench_code = "code";
    f.version = version;
    f.platform = "linux";
    f.arch = "x64";
    f.package_dir = dir(version);
    f.entrypoint = "bin/server";
    f.base_url = "http://127.0.0.1:4000";
    // The test's own process id is certain to be running, which the liveness check in
    // persist_install_success needs.
    f.pid = static_cast<std::uint32_t>(::getpid());
    return f;
  }
  // The lookup has two layers: the outer one is false on an error, the inner one when no record
  // has the id.
  workbench::registry::WorkbenchInstallRecord record() {
    auto r = workbench::installed::find_install_record(root, "wb");
    EXPECT_TRUE(r && *r);
    return **r;
  }
};

TEST(Persist, RecordsCarryOverAndOldVersionsRetire) {
  Fixture f;
  f.package("1.0.0");
  auto first = f.facts("1.0.0");
  first.sync_state = "pending";
  first.name = "Demo";
  first.package_sha256 = std::string(64, 'a');
  first.package_size_bytes = 10;
  ASSERT_TRUE(ps::persist_install_success(f.root, first));
  auto r1 = f.record();
  EXPECT_FALSE(r1.previous_version);
  EXPECT_EQ(r1.installed_at, r1.updated_at);
  EXPECT_EQ(r1.sync_state, "pending");
  auto run = workbench::run_record::read_run_record(f.root, "wb");
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->record_version, "v2");

  // An ensure of a new version: previous version set, name and sync state carried, package
  // metadata dropped; a third complete version nobody uses is retired.
  f.package("1.1.0");
  // This version lies on disk but was never persisted, so it is neither the current nor the
  // previous version when 1.1.0 is recorded.
  f.package("0.9.0");
  auto second = f.facts("1.1.0");
  // A name of blanks counts as not given, so the stored "Demo" is carried over instead of being
  // overwritten.
  second.name = "   ";
  ASSERT_TRUE(ps::persist_install_success(f.root, second));
  auto r2 = f.record();
  EXPECT_EQ(r2.previous_version, "1.0.0");
  EXPECT_EQ(r2.installed_at, r1.installed_at);
  EXPECT_EQ(r2.name, "Demo");
  EXPECT_EQ(r2.sync_state, "pending");
  EXPECT_FALSE(r2.package_sha256);
  EXPECT_FALSE(r2.package_size_bytes);
  EXPECT_TRUE(fs::exists(f.dir("1.0.0")));
  EXPECT_TRUE(fs::exists(f.dir("1.1.0")));
  EXPECT_FALSE(fs::exists(f.dir("0.9.0")));

  // The same version again keeps the previous version; over a deleted package the old
  // record's previous version stays.
  ASSERT_TRUE(ps::persist_install_success(f.root, f.facts("1.1.0")));
  EXPECT_EQ(f.record().previous_version, "1.0.0");
  // The record now says 1.1.0 with previous 1.0.0. With the 1.1.0 directory gone, 1.1.0 cannot
  // become the previous version of 1.2.0, so 1.0.0 is kept.
  fs::remove_all(f.dir("1.1.0"));
  f.package("1.2.0");
  ASSERT_TRUE(ps::persist_install_success(f.root, f.facts("1.2.0")));
  EXPECT_EQ(f.record().previous_version, "1.0.0");

  // A pid that is gone: no run record write, no registry change.
  const auto before = f.record();
  auto gone = f.facts("1.2.0");
  // This value still fits a signed 32-bit pid but is far above the highest pid Linux hands out, so
  // no process can have it.
  gone.pid = 2147483000;
  auto failed = ps::persist_install_success(f.root, gone);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Workbench Sidecar pid=2147483000 exited before run record write");
  EXPECT_EQ(f.record(), before);
  auto bad_sync = f.facts("1.2.0");
  // The pid is alive here, so the refusal comes from the sync state alone, and again the record
  // must stay equal to the snapshot.
  bad_sync.sync_state = "weird";
  EXPECT_FALSE(ps::persist_install_success(f.root, bad_sync));
  EXPECT_EQ(f.record(), before);
}

}  // namespace
