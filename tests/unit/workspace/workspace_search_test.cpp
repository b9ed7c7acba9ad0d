/*
 * Checks the file search on real folder trees: which names match, which folders are skipped, how
 * the workspace path is judged, and how the walk is bounded. A query is trimmed and compared with
 * the path relative to the workspace, ignoring case beyond ASCII too. Results come back sorted.
 * The last tests press on the limits for matches, visited entries and open descriptors.
 */
#include "workspace/workspace_search.h"

#include <fcntl.h>
#include <sys/resource.h>

#include "workspace_test_support.h"

namespace search = workspace::workspace_search;
using workspace_test::TempDir;
using Paths = std::vector<std::string>;

TEST(WorkspaceSearch, MatchesAndPrunesByTheRules) {
  TempDir dir;
  const std::string ws = dir.mkdir("ws");
  // "ws/lib/node_modules" is a file with the name of a skipped folder: it must be found, while the
  // folder of that name is not entered.
  for (const char* f :
       {"ws/readme.md", "ws/docs/Readme.txt", "ws/README", "ws/.env", "ws/.git/readme",
        "ws/node_modules/pkg/readme.md", "ws/lib/node_modules", "ws/src/main.rs",
        "ws/src/deep/er/x.txt", "ws/Ünïcode/ÄRGER.md", "ws/bad\xff/readme.bad"})
    dir.write(f, "x");
  dir.write("outside/readme.linked", "x");
  // Neither link may appear in a result, and the linked folder must not be entered, or "readme"
  // would also find "readme.linked".
  std::filesystem::create_symlink(dir.path("ws/readme.md"), dir.path("ws/readme-link.md"));
  std::filesystem::create_symlink(dir.path("outside"), dir.path("ws/linked-folder"));

  struct Case {
    std::string query;
    Paths found;
  } cases[] = {
      {"readme", {"README", "docs/Readme.txt", "readme.md"}},
      {"  READ\xE2\x80\x83", {"README", "docs/Readme.txt", "readme.md"}},  // em space trimmed
      {"node_modules", {"lib/node_modules"}},
      {"env", {}},
      {"src", {"src/deep/er/x.txt", "src/main.rs"}},
      {"DEEP/ER/", {"src/deep/er/x.txt"}},
      {"ärger", {"Ünïcode/ÄRGER.md"}},
      {"ünï", {"Ünïcode/ÄRGER.md"}},
      {"linked", {}},
  };
  // "DEEP/ER/" shows that a needle may span folders, since the whole relative path is compared.
  // The order is by bytes, so "README" comes before "docs" and "readme.md".
  for (const auto& c : cases) {
    auto r = search::find_files(ws, c.query);
    ASSERT_TRUE(r) << c.query << ": " << r.error();
    EXPECT_EQ(*r, c.found) << c.query;
  }
}

TEST(WorkspaceSearch, WorkspaceChecksAndEmptyNeedles) {
  TempDir dir;
  dir.write("ws/a.txt", "x");
  dir.write(".hidden/a.txt", "x");
  dir.write("node_modules/a.txt", "x");
  struct Case {
    std::string directory, query, error;
    Paths found = {};
  } cases[] = {
      {"", "   ", ""},
      {"not/absolute", "\t\n", ""},
      {"not/absolute", "a", "Workspace must be a local absolute directory"},
      {"//net/share", "a", "Workspace must be a local absolute directory"},
      {dir.path("missing"), "a", "Workspace is unavailable"},
      {"/", "a", "Workspace must be a folder below the filesystem root"},
      {dir.path("ws/a.txt"), "a", "Workspace must be a folder below the filesystem root"},
      {dir.path(".hidden"), "a", ""},
      {dir.path("node_modules"), "a", ""},
      {dir.path("ws/../ws/"), "A.TXT", "", {"a.txt"}},
  };
  // A blank query succeeds with no matches even for a directory that would otherwise be refused.
  // Hidden folders and node_modules give nothing even as the workspace itself, and "ws/../ws/" is
  // accepted.
  for (const auto& c : cases) {
    auto r = search::find_files(c.directory, c.query);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.directory;
      EXPECT_EQ(r.error(), c.error) << c.directory;
    } else {
      ASSERT_TRUE(r) << c.directory << ": " << r.error();
      EXPECT_EQ(*r, c.found) << c.directory;
    }
  }
}

TEST(WorkspaceSearch, StopsAtThirtyMatchesAndSortsThem) {
  TempDir dir;
  const std::string ws = dir.mkdir("ws");
  for (int i = 0; i < 45; ++i)
    dir.write("ws/d" + std::to_string(i % 3) + "/match-" + std::to_string(i) + ".txt", "x");
  // Which 30 of the 45 files are returned depends on the order the system lists them in, so only
  // their number and sorting are checked.
  auto r = search::find_files(ws, "match");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 30u);
  EXPECT_TRUE(std::is_sorted(r->begin(), r->end()));
}

TEST(WorkspaceSearch, EntryCapBoundsTheWalk) {
  TempDir dir;
  const std::string ws = dir.mkdir("ws");
  // 30,100 entries: 100 folders of 300 empty files, the needle only in the last-listed ones.
  for (int d = 0; d < 100; ++d) {
    const std::string folder = dir.mkdir("ws/f" + std::to_string(d));
    for (int f = 0; f < 300; ++f) std::ofstream(folder + "/n" + std::to_string(f));
  }
  search::Limits limits;
  // Every file name contains "n" and no folder name does, so with both caps out of reach the count
  // is exactly 100 times 300.
  auto all = search::find_files(ws, "n", {.max_entries = 1000000, .max_results = 1000000});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 30000u);
  auto capped = search::find_files(ws, "n", {.max_entries = 30000, .max_results = 1000000});
  ASSERT_TRUE(capped);
  // Root and 100 folders count too, so fewer than 30,000 files are seen.
  EXPECT_LT(capped->size(), 30000u);
  // At worst the root and all 100 folders use up part of the cap, which leaves 29,899 files.
  EXPECT_GE(capped->size(), 30000u - 101);
  // With the default limits the cap on results applies first.
  EXPECT_EQ(search::find_files(ws, "n", limits)->size(), 30u);
}

TEST(WorkspaceSearch, DeepTreesKeepFewDescriptorsOpen) {
  TempDir dir;
  std::string relative = "ws";
  for (int i = 0; i < 60; ++i) relative += "/d" + std::to_string(i);
  dir.write(relative + "/deep.txt", "x");
  dir.write("ws/d0/d1/shallow.txt", "x");
  // Siblings of the deep branch: whichever are listed after it are reached through a
  // descriptor that was given up and opened again.
  for (int i = 0; i < 5; ++i) dir.write("ws/d0/d1/s" + std::to_string(i) + "/f.txt", "x");
  // With only a few descriptors to spare, a walk that held one per level would fail.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  // Finds the highest descriptor in use, because the limit bounds descriptor numbers and not how
  // many are open.
  for (int fd = 0; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  struct rlimit tight = saved;
  // The limit is one above the highest allowed number, so this leaves about 20 free, far fewer
  // than the 60 nested levels below "ws".
  tight.rlim_cur = static_cast<rlim_t>(highest + 1 + 20);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto r = search::find_files(dir.path("ws"), ".txt");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(r);
  // substr(3) drops "ws/", as results are relative to the workspace. "s4" sorts before "shallow"
  // because digits come before letters.
  EXPECT_EQ(*r, (Paths{relative.substr(3) + "/deep.txt", "d0/d1/s0/f.txt", "d0/d1/s1/f.txt",
                       "d0/d1/s2/f.txt", "d0/d1/s3/f.txt", "d0/d1/s4/f.txt", "d0/d1/shallow.txt"}));
}
