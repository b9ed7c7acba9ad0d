// Retention: the stale staging name and age rules, links never followed, and the in-use test.
#include "workbench/retention.h"

#include <sys/time.h>

#include <gtest/gtest.h>

#include "workbench/registry.h"
#include "workbench_test_support.h"

namespace {
namespace fs = std::filesystem;
namespace rt = workbench::retention;
using workbench_test::TempDir;
using workbench_test::write_text;

// Sets both times of the entry itself to `by` before `now`; lutimes does not follow a link, so a
// link can be aged apart from its target. The time is cut to whole seconds, which makes an entry
// older by less than one second: 86399 stays below a day (86400) and 86400 reaches it.
void age(const fs::path& path, std::chrono::system_clock::time_point now, std::chrono::seconds by) {
  const auto when =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now) - by);
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), times), 0);
}

TEST(Retention, StaleStagingByNameAndAge) {
  TempDir tmp;
  const fs::path root = tmp.path;
  const fs::path staging = workbench::registry::staging_dir(root);
  // One instant serves both the ageing and the cleanup below; a second clock reading could push
  // the 86399 row over the limit.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  };
  const Case cases[] = {
      {"abc-123", std::chrono::seconds(90000), false},       // one "-" only
      {"wb-1.0-17000", std::chrono::seconds(86399), false},  // not a day old
      {"wb-1.0-17001", std::chrono::seconds(86400), true},
      {"gc-wb-12a", std::chrono::seconds(90000), false},  // not a number after the last "-"
      {"gc-wb-+42", std::chrono::seconds(90000), true},
      {"gc-wb-340282366920938463463374607431768211456", std::chrono::seconds(90000),
       false},                                          // beyond 128 bits
      {"wb-1.0-1", std::chrono::seconds(-100), false},  // in the future
  };
  for (const auto& c : cases) {
    fs::create_directories(staging / c.name / "inner");
    // Aged after "inner" is made, because adding an entry to a directory renews its modification
    // time.
    age(staging / c.name, now, c.age);
  }
  // A link to an old directory is kept, and so is its target.
  fs::create_directories(tmp.path / "outside-1-1");
  age(tmp.path / "outside-1-1", now, std::chrono::seconds(90000));
  fs::create_directory_symlink(tmp.path / "outside-1-1", staging / "link-1-1");
  // The name and age of the link would both qualify for removal, as would those of the file below;
  // only their not being directories keeps them.
  age(staging / "link-1-1", now, std::chrono::seconds(90000));
  write_text(staging / "file-1-1", "x");
  age(staging / "file-1-1", now, std::chrono::seconds(90000));

  rt::cleanup_stale_staging(root, now);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(staging / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(staging / "link-1-1"));
  EXPECT_TRUE(fs::exists(tmp.path / "outside-1-1"));
  EXPECT_TRUE(fs::exists(staging / "file-1-1"));
}

TEST(Retention, AWorkbenchesLinkIsRefusedNotFollowed) {
  TempDir tmp;
  const fs::path real = tmp.path / "real";
  fs::create_directories(real / "staging/wb-1-1");
  // By name and age this directory is due for removal, so it survives only if the linked
  // workbenches directory is not entered.
  age(real / "staging/wb-1-1", std::chrono::system_clock::now(), std::chrono::seconds(90000));
  fs::create_directories(tmp.path / "root");
  fs::create_directory_symlink(real, tmp.path / "root/workbenches");
  rt::cleanup_stale_staging(tmp.path / "root");
  EXPECT_TRUE(fs::exists(real / "staging/wb-1-1"));
  fs::create_directories(tmp.path / "pkg");
  auto retired = rt::retire_package_dir(tmp.path / "root", "wb", tmp.path / "pkg");
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error(),
            "cleanup refuses non-directory or symlink " + (tmp.path / "root/workbenches").string());
  EXPECT_TRUE(fs::exists(tmp.path / "pkg"));
}

TEST(Retention, InUseTestAndRetirement) {
  TempDir tmp;
  const fs::path root = tmp.path / "root";
  const fs::path v12 = workbench::registry::installed_package_dir(root, "wb", "1.2");
  // "1.2" is a textual prefix of "1.20", so a plain substring search of the command lines would
  // take a process of one for the other.
  const fs::path v120 = workbench::registry::installed_package_dir(root, "wb", "1.20");
  fs::create_directories(v12);
  fs::create_directories(v120 / "bin");
  // A process of the sibling 1.20 does not keep 1.2 in use.
  const std::string commands = v120.string() + "/bin/server --port 1\n";
  EXPECT_FALSE(rt::command_uses_package(v12, {}, commands));
  EXPECT_TRUE(rt::command_uses_package(v120, {}, commands));
  // Reached through a non-canonical form of the root.
  fs::create_directory_symlink(root, tmp.path / "alias");
  EXPECT_TRUE(
      rt::command_uses_package(tmp.path / "alias/workbenches/packages/wb/1.20", {}, commands));
  // Active: the same directory, or a path inside it (a shim target).
  EXPECT_TRUE(rt::command_uses_package(v12, {v12}, ""));
  // The shim target need not exist here: only "bin" was made, not "server".
  EXPECT_TRUE(rt::command_uses_package(v120, {v120 / "bin/server"}, ""));

  // A dangling link in bin makes the active set fail: nothing may be retired on a guess.
  fs::create_directories(root / "bin");
  fs::create_symlink(tmp.path / "gone", root / "bin/tool");
  EXPECT_FALSE(rt::collect_active_packages(root, "wb"));
  fs::remove(root / "bin/tool");
  // The link now leads to a directory inside the package, and the set holds that resolved target,
  // not the package directory above it.
  fs::create_symlink(v120 / "bin", root / "bin/tool");
  auto active = rt::collect_active_packages(root, "wb");
  ASSERT_TRUE(active) << active.error();
  EXPECT_EQ(*active, std::vector<fs::path>{fs::canonical(v120 / "bin")});

  ASSERT_TRUE(rt::retire_package_dir(root, "wb", v12));
  EXPECT_FALSE(fs::exists(v12));
  // The iterator throws when its directory is missing, so this also needs staging to exist after
  // the retirement.
  for (const auto& e : fs::directory_iterator(workbench::registry::staging_dir(root)))
    ADD_FAILURE() << "left behind: " << e.path();
  auto root_for = rt::package_root_for(tmp.path / "alias", "wb");
  ASSERT_TRUE(root_for) << root_for.error();
  EXPECT_EQ(*root_for, fs::canonical(root) / "workbenches/packages/wb");
  // The id becomes a path component, so ".." would lead out of the packages directory.
  EXPECT_FALSE(rt::package_root_for(root, ".."));
}

}  // namespace
