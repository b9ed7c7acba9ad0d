// The Skill catalog refresh against the fake local runtime.
#include "workbench/skill_catalog_refresh.h"

#include <gtest/gtest.h>

#include "server/runtime_control_store/runtime_control_store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
namespace scr = workbench::skill_catalog_refresh;
using namespace std::chrono_literals;

// The child is declared after tmp and root because its arguments need root, and it is destroyed
// before the directory.
struct Runtime {
  test_support::TempDir tmp;
  fs::path root = tmp.path() / "store";
  test_support::Child child;
  explicit Runtime(const std::string& scheme, const std::string& status = "204")
      : child(test_support::spawn(
            {test_support::fake_runtime(), "--root", root.string(), "--auth-scheme", scheme,
             "--status", status, "--lifetime-ms", "20000"},
            true)) {
    // The layout is made before the wait, and the "ready " line shows that the fake is up, so a
    // refresh cannot come too early.
    EXPECT_TRUE(server::RuntimeControlStore::with_root(root).ensure_layout());
    auto line = child.read_line();
    EXPECT_TRUE(line && line->starts_with("ready ")) << (line ? *line : "no line");
  }
};

TEST(SkillCatalogRefresh, SyncedWithATicketAndWithoutAuth) {
  {
    Runtime rt("runtime_ticket");
    const auto auth = server::RuntimeControlStore::with_root(rt.root).auth_path;
    // The file must be missing first, or its presence after the refresh would not show that the
    // refresh created it.
    ASSERT_FALSE(fs::exists(auth));
    const auto before = server::runtime_control_store::current_timestamp();
    auto r = scr::refresh_runtime_skill_catalog(rt.root, true, "Tevaro", 5000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "synced") << r->error.value_or("");
    EXPECT_FALSE(r->error);
    EXPECT_GE(r->updated_at, before);
    EXPECT_TRUE(fs::exists(auth)) << "created for the ticket";
  }
  {
    // With auth disabled no ticket is needed, so the same call must succeed without leaving an
    // auth file.
    Runtime rt("disabled");
    auto r = scr::refresh_runtime_skill_catalog(rt.root, true, "Tevaro", 5000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "synced");
    EXPECT_FALSE(fs::exists(server::RuntimeControlStore::with_root(rt.root).auth_path))
        << "neither read nor created";
  }
}

TEST(SkillCatalogRefresh, FailuresAreResultsNotErrors) {
  {
    // The call still yields a value when the runtime answers 401; the failure is in its status and
    // error text.
    Runtime rt("disabled", "401");
    auto r = scr::refresh_runtime_skill_catalog(rt.root, true, "Tevaro", 5000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "failed");
    EXPECT_EQ(r->error, "Tevaro Runtime Skill catalog refresh failed with status 401 Unauthorized");
  }
  test_support::TempDir tmp;
  // Without Skills the answer is empty. With them, the same missing runtime gives a "failed"
  // result, so callers can tell "not needed" from "did not work".
  EXPECT_FALSE(scr::refresh_runtime_skill_catalog(tmp.path(), false, "Tevaro"))
      << "no Skills: nothing sent";
  auto none = scr::refresh_runtime_skill_catalog(tmp.path(), true, "Tevaro");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, "failed");
  EXPECT_EQ(none->error, "Tevaro Runtime endpoint is not available");
  EXPECT_FALSE(none->updated_at.empty());
}

}  // namespace
