/*
 * Drives the install, check, locate and clean-up functions of the installed tree against real
 * directories and links in a temporary root. Each test starts from a tree with version 1.0.0 under
 * `versions` and a `current` link to it, which the fixture builds in SetUp(). Packages are made in
 * memory, and free space comes from a probe function, so a full disk can be simulated. Results are
 * judged by the returned value or error text and by what is then on disk. Refusals in the package
 * and limit tests must also leave the starting tree unchanged.
 */
#include "update/installed_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "package_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace tree = desktop_updater::installed_tree;
using package_fixture::Entry;

// A file that can't be opened reads as an empty string, so a missing program shows up as a
// mismatch in the comparisons below.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Root is initialised from temp, so temp has to stay declared first. The helpers assume the layout
// that SetUp() makes, with 1.0.0 as the running version.
class InstalledTreeTest : public ::testing::Test {
 protected:
  test_support::TempDir temp{"installed-tree"};
  fs::path root = temp.path();
  void SetUp() override {
    put_version("1.0.0", "old");
    // The target is relative, so it is resolved from the directory holding the link, not from the
    // test's working directory. The assertions compare this exact text.
    fs::create_directory_symlink("versions/1.0.0", root / "current");
  }

  void put_version(const std::string& version, const std::string& program) {
    const auto dir = root / "versions" / version;
    fs::create_directories(dir);
    // The stream is a temporary that closes at the end of the statement, so the program is fully
    // written before its mode is set.
    std::ofstream(dir / "tevaro") << program;
    fs::permissions(dir / "tevaro", fs::perms(0755));
    std::ofstream(dir / "release.json") << package_fixture::release_record(version);
  }
  // Locates the tree afresh on each call, always as if 1.0.0 were running, whatever `current`
  // points to. A failure is reported but the test goes on with an empty layout.
  tree::Layout layout() {
    auto found = tree::locate(root / "versions/1.0.0/tevaro");
    EXPECT_TRUE(found) << found.error();
    return found.value_or(tree::Layout{});
  }
  // The running version is untouched and still the committed one; nothing half-made is left.
  void expect_untouched() {
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.0.0");
    EXPECT_EQ(read_text(root / "versions/1.0.0/tevaro"), "old");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "versions"))
      names.push_back(e.path().filename());
    // The whole listing is compared, dot names included, so a leftover staging directory fails
    // here just as a new version directory would.
    EXPECT_EQ(names, std::vector<std::string>{"1.0.0"});
    // symlink_status() looks at the link itself; a dangling `previous` would otherwise pass as
    // absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "previous")));
  }
  // Reports 2^40 bytes free for any directory, so space is never the reason for a refusal in tests
  // that are about something else.
  static desktop_updater::cache::FreeSpaceProbe plenty() {
    return [](const std::string&) -> std::expected<std::uint64_t, std::error_code> {
      return 1ull << 40;
    };
  }
};

// Covers the whole successful path: the new program is in place, `current` has moved on, and
// `previous` names the version that was current before, whose files are unchanged.
TEST_F(InstalledTreeTest, AGoodPackageIsStagedRenamedAndCommittedByTheCurrentLink) {
  auto entries = package_fixture::version_entries("1.1.0", "new");
  entries.push_back({"bin/helper", "x", S_IFREG | 04775});  // setuid and group-writable: plain 0755
  entries.push_back({"resources/doc.txt", "d", S_IFREG | 0666});
  auto installed = tree::install_package(layout(), "1.1.0", "linux-x86_64",
                                         package_fixture::zip_bytes(entries), {}, plenty());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, root / "versions/1.1.0/tevaro");
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.1.0");
  EXPECT_EQ(fs::read_symlink(root / "previous"), "versions/1.0.0");
  EXPECT_EQ(read_text(root / "versions/1.1.0/tevaro"), "new");
  EXPECT_EQ(read_text(root / "versions/1.0.0/tevaro"), "old");
  // The mask keeps the setuid, setgid and sticky bits as well as the permissions. A helper
  // unpacked with its packaged 04775 would therefore show up as that and not as 0755.
  auto mode = [&](const char* rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((root / "versions/1.1.0" / rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("tevaro"), 0755u);
  EXPECT_EQ(mode("bin/helper"), 0755u);
  EXPECT_EQ(mode("bin"), 0755u);
  // Packaged as 0666: a file without execute bits ends up 0644, with group and other write
  // removed.
  EXPECT_EQ(mode("resources/doc.txt"), 0644u);
  EXPECT_EQ(mode("."), 0755u);
  // Names with a leading dot are used for staging, so none may remain after a commit.
  for (const auto& e : fs::directory_iterator(root / "versions"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST_F(InstalledTreeTest, HostileOrBrokenPackagesAreRefusedAndLeaveTheTreeAsItWas) {
  using V = std::vector<Entry>;
  // Adds one bad entry to an otherwise complete 1.1.0 package, so that the entry is the only
  // reason to refuse it.
  auto with = [](Entry extra) {
    auto entries = package_fixture::version_entries("1.1.0");
    entries.push_back(std::move(extra));
    return package_fixture::zip_bytes(entries);
  };
  auto duplicate =
      package_fixture::zip_bytes(V{{"release.json", package_fixture::release_record("1.1.0")},
                                   {"tevaro", "a", S_IFREG | 0755},
                                   {"tevarp", "a"}});
  // Both names have six letters, so the change turns two distinct entries into a duplicate without
  // altering any length in the archive.
  package_fixture::patch(duplicate, "tevarp", "tevaro");
  // The error field is a prefix of the expected message, so a case can pin down just the part that
  // matters to it.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> package;
    const char* error;
  } cases[] = {
      {"absolute", with({"/tmp/evil", "x"}), "update_package_invalid: entry `/tmp/evil`"},
      {"dot-dot", with({"../evil", "x"}), "update_package_invalid: entry `../evil` leaves"},
      {"inner dot-dot", with({"resources/../../evil", "x"}),
       "update_package_invalid: entry `resources/../../evil`"},
      {"empty part", with({"resources//evil", "x"}),
       "update_package_invalid: entry `resources//evil`"},
      {"backslash", with({"..\\evil", "x"}),
       "update_package_invalid: entry `..\\evil` has a forbidden"},
      {"symlink", with({"resources/link", "/etc/passwd", S_IFLNK | 0777}),
       "update_package_invalid: entry `resources/link` is a link"},
      {"device", with({"dev", "", S_IFCHR | 0644}),
       "update_package_invalid: entry `dev` is a link or a special file"},
      {"fifo", with({"fifo", "", S_IFIFO | 0644}),
       "update_package_invalid: entry `fifo` is a link"},
      {"file and directory", with({"tevaro/", "", S_IFDIR | 0755}),
       "update_package_invalid: entry `tevaro` appears twice"},
      {"duplicate", duplicate, "update_package_invalid"},
      {"not a zip", std::vector<std::uint8_t>{'n', 'o', 'p', 'e'},
       "update_package_invalid: not a zip archive"},
      {"wrong version", package_fixture::zip_bytes(package_fixture::version_entries("1.2.0")),
       "update_package_mismatch: the package holds version `1.2.0`, not `1.1.0`"},
      {"wrong target",
       package_fixture::zip_bytes(
           V{{"release.json", package_fixture::release_record("1.1.0", "linux-aarch64")},
             {"tevaro", "a", S_IFREG | 0755}}),
       "update_package_mismatch: the package is for `linux-aarch64`, not `linux-x86_64`"},
      {"no executable",
       package_fixture::zip_bytes(V{{"release.json", package_fixture::release_record("1.1.0")}}),
       "update_package_invalid: the executable `tevaro` is missing or not executable"},
      {"executable not executable",
       package_fixture::zip_bytes(
           V{{"release.json", package_fixture::release_record("1.1.0")}, {"tevaro", "a"}}),
       "update_package_invalid: the executable `tevaro` is missing"},
      {"executable outside",
       package_fixture::zip_bytes(
           V{{"release.json",
              package_fixture::release_record("1.1.0", "linux-x86_64", "../../bin/sh")}}),
       "update_package_invalid: the executable is not a plain file name"},
      {"another program than the launcher's",
       package_fixture::zip_bytes(V{{"release.json", package_fixture::release_record(
                                                         "1.1.0", "linux-x86_64", "tevaro-next")},
                                    {"tevaro-next", "a", S_IFREG | 0755}}),
       "update_package_invalid: the executable `tevaro-next` is not `tevaro`, the program the "
       "launcher starts"},
      {"no record", package_fixture::zip_bytes(V{{"tevaro", "a", S_IFREG | 0755}}),
       "update_package_invalid: no readable release.json"},
      {"record not json",
       package_fixture::zip_bytes(V{{"release.json", "{"}, {"tevaro", "a", S_IFREG | 0755}}),
       "update_package_invalid: release.json: "},
  };
  // Each package goes through both check_package() and install_package(), which must give the same
  // reason. The tree is compared after every case, so damage is caught at the case that did it and
  // the next one starts from the same state.
  for (const auto& c : cases) {
    // The check before anything is stopped refuses what the install step would.
    auto checked = tree::check_package(c.package, "1.1.0", "linux-x86_64");
    ASSERT_FALSE(checked) << c.what;
    EXPECT_TRUE(checked.error().starts_with(c.error)) << c.what << ": " << checked.error();
    auto installed =
        tree::install_package(layout(), "1.1.0", "linux-x86_64", c.package, {}, plenty());
    ASSERT_FALSE(installed) << c.what;
    EXPECT_TRUE(installed.error().starts_with(c.error)) << c.what << ": " << installed.error();
    expect_untouched();
  }
  // A well-formed package passes the same check, which shows that the refusals above come from the
  // defects and not from the fixture's archives in general.
  auto good =
      tree::check_package(package_fixture::zip_bytes(package_fixture::version_entries("1.1.0")),
                          "1.1.0", "linux-x86_64");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->executable, "tevaro");
}

TEST_F(InstalledTreeTest, CapsAndFreeSpaceAreCheckedBeforeAnythingIsWritten) {
  // The program alone is 5000 bytes, a size the byte cap and the space check below both depend on.
  const auto package =
      package_fixture::zip_bytes(package_fixture::version_entries("1.1.0", std::string(5000, 'x')));
  tree::ExtractLimits few;
  // The other limits keep their defaults, so only the entry count can cause this refusal. The same
  // holds for each limits object below.
  few.max_entries = 3;
  auto refused = tree::install_package(layout(), "1.1.0", "linux-x86_64", package, few, plenty());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "update_package_invalid: more than 3 entries");
  expect_untouched();

  tree::ExtractLimits small;
  // 4096 is less than the program's 5000 bytes, so the total is exceeded whatever the other
  // entries add.
  small.max_total_bytes = 4096;
  refused = tree::install_package(layout(), "1.1.0", "linux-x86_64", package, small, plenty());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "update_package_invalid: more than 4096 bytes");
  expect_untouched();

  tree::ExtractLimits margin;
  // The program's 5000 bytes plus the margin of 1000 make at least 6000, while the probe offers
  // 5000.
  margin.space_margin = 1000;
  std::string probed;
  auto tight = [&](const std::string& dir) -> std::expected<std::uint64_t, std::error_code> {
    probed = dir;
    return 5000;  // the entries alone need more than 5000 bytes with the margin
  };
  refused = tree::install_package(layout(), "1.1.0", "linux-x86_64", package, margin, tight);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "update_install_no_space");
  // The probe must be asked about the directory the new version is written to, as that may be on
  // another file system than its parent.
  EXPECT_EQ(probed, (root / "versions").string());
  expect_untouched();
}

// Goes through the conditions locate() sets, one at a time: a program inside a version directory,
// a real `current` link, and a writable `versions` directory.
TEST_F(InstalledTreeTest, OnlyAVersionedWritableTreeIsAccepted) {
  const auto build_dir = root / "build";
  fs::create_directories(build_dir);
  std::ofstream(build_dir / "tevaro") << "x";
  auto refused = tree::locate(build_dir / "tevaro");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("update_install_unsupported: the running program "))
      << refused.error();

  fs::remove(root / "current");
  fs::create_directory(root / "current");  // a copy instead of the link
  refused = tree::locate(root / "versions/1.0.0/tevaro");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "update_install_unsupported: " + root.string() +
                " has no `current` link into its versions; only an installation made with `make "
                "install` can update itself");
  // Restores the link, since the checks that follow need a valid tree.
  fs::remove(root / "current");
  fs::create_directory_symlink("versions/1.0.0", root / "current");

  // Through the `current` link the running program resolves to its version directory.
  auto found = tree::locate(root / "current/tevaro");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->running_version, "1.0.0");
  EXPECT_EQ(found->root, root);

  // Root may write regardless of mode bits, so the refusal can't be provoked when the tests run as
  // root.
  if (::geteuid() != 0) {
    fs::permissions(root / "versions", fs::perms(0555));
    refused = tree::locate(root / "versions/1.0.0/tevaro");
    // Permissions go back before the assertions, because a failing ASSERT leaves the test at once
    // and the temporary tree would stay read-only.
    fs::permissions(root / "versions", fs::perms(0755));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().ends_with(
        "is not writable by this user; only an installation made with `make install` "
        "can update itself"));
  }
}

TEST_F(InstalledTreeTest, AnUnfinishedDirectoryOfTheVersionIsReplacedButTheRunningOneNever) {
  put_version("1.1.0", "half");  // renamed into place by an install that never committed
  // `current` still points to 1.0.0, so the existing 1.1.0 directory is neither running nor
  // committed and may be replaced. Reading `new` proves that its old program did not survive.
  auto installed = tree::install_package(
      layout(), "1.1.0", "linux-x86_64",
      package_fixture::zip_bytes(package_fixture::version_entries("1.1.0", "new")), {}, plenty());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_text(*installed), "new");

  // The package itself is complete and matches the requested version; it is refused because 1.0.0
  // is the running version, whose files must not be replaced.
  auto again = tree::install_package(
      layout(), "1.0.0", "linux-x86_64",
      package_fixture::zip_bytes(package_fixture::version_entries("1.0.0")), {}, plenty());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "update_install_failed: version 1.0.0 is already installed");
  EXPECT_EQ(read_text(root / "versions/1.0.0/tevaro"), "old");
}

// Two rounds on the same tree show that what is kept depends on the running version as well as on
// the two links.
TEST_F(InstalledTreeTest, CleanUpKeepsRunningCurrentAndPreviousAndRemovesTheRest) {
  put_version("0.9.0", "older");
  put_version("1.1.0", "new");
  put_version("1.2.0", "uncommitted");
  // Leftovers of interrupted installs: a staging directory with content, and below it a temporary
  // link that never became `current`.
  fs::create_directories(root / "versions/.staging-0123456789abcdef/resources");
  fs::create_directory_symlink("versions/0.9.0", root / "previous");
  fs::create_directory_symlink("versions/1.2.0", root / ".current-00aa");
  fs::remove(root / "current");
  fs::create_directory_symlink("versions/1.1.0", root / "current");
  // Running 1.0.0 (not yet restarted): it, current (1.1.0) and previous (0.9.0) stay.
  tree::clean_up(layout());
  // Directory iteration has no fixed order, so the names are collected in a set before they are
  // compared.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "versions")) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"0.9.0", "1.0.0", "1.1.0"}));
  // The link's target, 1.2.0, has just been removed, so a check that followed the link would
  // report it gone even if it were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / ".current-00aa")));

  // After the restart into 1.1.0 with previous at 1.0.0, only 0.9.0 goes.
  fs::remove(root / "previous");
  fs::create_directory_symlink("versions/1.0.0", root / "previous");
  // layout() always reports 1.0.0 as running, so the state after the restart needs its own call to
  // locate().
  auto running = tree::locate(root / "versions/1.1.0/tevaro");
  ASSERT_TRUE(running);
  tree::clean_up(*running);
  names.clear();
  for (const auto& e : fs::directory_iterator(root / "versions")) names.insert(e.path().filename());
  // Running and current are now both 1.1.0 and previous is 1.0.0, so nothing refers to 0.9.0 any
  // more.
  EXPECT_EQ(names, (std::set<std::string>{"1.0.0", "1.1.0"}));
}

}  // namespace
