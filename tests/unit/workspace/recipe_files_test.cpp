/*
 * Covers saving recipes: the bundle's file name is decoded from a request header, its body must be
 * raw bytes, and files are replaced through a temporary so that a failed write keeps the old text.
 * The failure tests provoke real file system errors and then look for leftovers in the folder.
 */
#include "workspace/recipe_files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "util/base64.h"
#include "workspace_test_support.h"

namespace rf = workspace::recipe_files;
using workspace_test::TempDir;

namespace {
// Gives the form the decoder accepts; the table adds "==" by hand to get one it refuses.
std::string header_of(const std::string& text) { return util::base64url_encode(text, false); }
}  // namespace

TEST(RecipeFiles, BundleNameFromTheHeader) {
  struct Case {
    std::optional<std::string> header;
    std::string name;
  } cases[] = {
      {std::nullopt, "recipe-bundle.zip"},
      {header_of("  Weekly plan  "), "Weekly plan.zip"},
      {header_of("a/b:c"), "a_b_c.zip"},
      {header_of("Plan.ZIP"), "Plan.ZIP"},
      {header_of("Plan.Zip"), "Plan.Zip"},
      {header_of("   "), "recipe-bundle.zip"},
      {header_of("中文\x01名"), "中文_名.zip"},
      {header_of("ab") + "==", "recipe-bundle.zip"},
      {"a+b/", "recipe-bundle.zip"},
      {header_of("bad\xff"), "recipe-bundle.zip"},
      {"\x80\x81", "recipe-bundle.zip"},
  };
  // A header that is absent, blank or undecodable gives the default name, not an error. An ending
  // of ".zip" in any letter case is kept and not doubled.
  for (const auto& c : cases)
    EXPECT_EQ(rf::recipe_bundle_filename(c.header), c.name) << c.header.value_or("<none>");
}

TEST(RecipeFiles, BundleBodyMustBeRawAndNotEmpty) {
  EXPECT_EQ(rf::recipe_bundle_content(nullptr).error(), "Recipe Bundle 必须使用二进制数据保存");
  std::vector<std::uint8_t> empty;
  EXPECT_EQ(rf::recipe_bundle_content(&empty).error(), "Recipe Bundle 内容为空");
  std::vector<std::uint8_t> zip = {'P', 'K', 3, 4};
  EXPECT_EQ(*rf::recipe_bundle_content(&zip), std::string("PK\x03\x04", 4));
}

TEST(RecipeFiles, ReplaceKeepsLinksAndTheOldFileOnFailure) {
  TempDir dir;
  const std::string target = dir.write("real/plan.md", "old");
  // The link's target is relative and so resolves from the link's own folder. A rename straight
  // onto the link would turn it into a regular file, which the is_symlink check would catch.
  std::filesystem::create_symlink("real/plan.md", dir.path("link.md"));
  ASSERT_TRUE(rf::replace_file(dir.path("link.md"), "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("link.md")));
  EXPECT_EQ(test_support::read_text(target), "new");

  ASSERT_TRUE(rf::replace_file(dir.path("fresh.md"), "text"));
  struct stat info {};
  ASSERT_EQ(::stat(dir.path("fresh.md").c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A new file must get the usual mode under the process mask, not the owner-only mode that
  // temporaries often have.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  // A target that is a folder: the rename fails, the temporary goes, nothing else changes.
  dir.mkdir("folder.md/inside");
  EXPECT_FALSE(rf::replace_file(dir.path("folder.md"), "x"));
  // A parent that is a regular file fails for root too.
  EXPECT_FALSE(rf::replace_file(dir.path("real/plan.md/x.md"), "x"));
  EXPECT_EQ(test_support::read_text(target), "new");
  std::size_t entries = 0;
  // None of the test's own entries in this folder starts with a dot, so one that does is a
  // leftover.
  for (const auto& e : std::filesystem::directory_iterator(dir.root))
    entries += e.path().filename().string().starts_with(".");
  EXPECT_EQ(entries, 0u) << "no temporary left behind";
}

TEST(RecipeFiles, AWriteThatFailsHalfWayLeavesTheOldFile) {
  TempDir dir;
  const std::string target = dir.write("plan.md", "the old recipe");
  // A file-size limit makes the write fail part-way, for root too.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process; ignored, it lets the write return an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. The 4096 bytes
  // written below run past the 8 allowed.
  tight.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto failed = rf::replace_file(target, std::string(4096, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  // Checked only after the limit and the handler are restored, because a failed ASSERT leaves the
  // test at once.
  ASSERT_FALSE(failed);
  EXPECT_EQ(test_support::read_text(target), "the old recipe");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.root)) ++entries;
  EXPECT_EQ(entries, 1u) << "the temporary is gone";
}
