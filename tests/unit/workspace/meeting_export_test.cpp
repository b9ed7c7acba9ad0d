/*
 * Runs the minutes export against real temporary folders. Titles and dates are first checked as
 * plain strings, then files are saved and read back to see the name, content and permission bits.
 * The later tests cover where a file goes: a folder the user chose must already exist, while the
 * fallback folder is made on demand. Errors are compared by their exact text, so rewording a
 * message breaks these tests.
 */
#include "workspace/meeting_export.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "workspace_test_support.h"

namespace me = workspace::meeting_export;
using workspace_test::TempDir;

TEST(MeetingExport, TitlesAndDates) {
  struct Case {
    std::string title, name;
  } titles[] = {
      {"  ..Q3: plan?.. ", "Q3_ plan_"},
      {"Weekly sync", "Weekly sync"},
      {"a/b\\c|d*e\"f<g>h", "a_b_c_d_e_f_g_h"},
      {"tab\there\x7f", "tab_here_"},
      {"c1\xC2\x85x", "c1_x"},
      {"...", "meeting"},
      {"   ", "meeting"},
      {"", "meeting"},
      {std::string(200, 'a'), std::string(160, 'a')},
  };
  // Traced for the first case: the outer spaces and dots are stripped, then ":" and "?" each turn
  // into "_", which gives "Q3_ plan_". A title with nothing left after stripping falls back to
  // "meeting".
  for (const auto& c : titles) EXPECT_EQ(me::sanitize_title(c.title), c.name) << c.title;
  std::string chinese;
  for (int i = 0; i < 60; ++i) chinese += "会";
  // Each character takes three bytes, so the input is 180 bytes. A cut at 160 would split a
  // character; 53 whole ones make 159.
  EXPECT_EQ(me::sanitize_title(chinese).size(), 159u);

  // Only the shape is checked, not the calendar, so month 13 and day 45 pass.
  for (std::string ok : {"undated", "2025-03-04", "0000-00-00", "2025-13-45"})
    EXPECT_TRUE(me::is_valid_date(ok)) << ok;
  for (std::string bad : {"Undated", "2025-3-4", "2025/03/04", "2025-03-044", "", "2025-0a-04"})
    EXPECT_FALSE(me::is_valid_date(bad)) << bad;
}

TEST(MeetingExport, WritesNewFilesNumberedWhenTaken) {
  TempDir dir;
  const std::string ws = dir.mkdir("out");
  auto first = me::save_markdown(ws, "  ..Q3: plan?.. ", "undated", "# minutes");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, ws + "/Q3_ plan_-undated.md");
  EXPECT_EQ(test_support::read_text(*first), "# minutes");
  struct stat info {};
  ASSERT_EQ(::stat(first->c_str(), &info), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  // The plain name and "(1)" are both taken, so the next save must settle on "(2)" and leave the
  // old files as they were.
  dir.write("out/a-undated.md", "old");
  dir.write("out/a-undated (1).md", "old");
  auto numbered = me::save_markdown(ws + "/", "a", "undated", "new");
  ASSERT_TRUE(numbered);
  EXPECT_EQ(*numbered, ws + "/a-undated (2).md");
  EXPECT_EQ(test_support::read_text(ws + "/a-undated.md"), "old");

  // The limit is inclusive: exactly kMaxMarkdown bytes are saved, one more is refused below.
  EXPECT_TRUE(me::save_markdown(ws, "big", "undated", std::string(me::kMaxMarkdown, 'x')));
  struct Case {
    std::string directory, date;
    std::size_t size;
    std::string error;
  } cases[] = {
      {ws, "undated", me::kMaxMarkdown + 1, "Meeting minutes exceed export size limit"},
      {ws, "2025-3-4", 1, "Invalid meeting date"},
      {"out", "undated", 1, "Export directory is unavailable"},
      {"", "undated", 1, "Export directory is unavailable"},
      {ws + "/a-undated.md", "undated", 1, "Export directory is unavailable"},
      {ws + "/missing", "undated", 1, "Export directory is unavailable"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(me::save_markdown(c.directory, "t", c.date, std::string(c.size, 'x')).error(),
              c.error);
}

TEST(MeetingExport, DefaultFolderIsCreatedAndChosenOnesAreNot) {
  TempDir dir;
  // Only a path is built here. Neither "Downloads" nor the folder in it exists yet, so the export
  // has to create both levels.
  const std::string fallback = dir.path("Downloads/Tevaro");
  auto made = me::export_minutes_to_directory(
      std::nullopt, [&]() -> util::Result<std::string> { return fallback; }, "x", "2025-03-04",
      "m");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, fallback + "/x-2025-03-04.md");
  // A chosen folder wins over the fallback: when it is missing the export fails instead of
  // creating it or going elsewhere.
  auto chosen = me::export_minutes_to_directory(
      dir.path("nope"), [&]() -> util::Result<std::string> { return fallback; }, "x", "2025-03-04",
      "m");
  EXPECT_EQ(chosen.error(), "Export directory is unavailable");
  EXPECT_FALSE(std::filesystem::exists(dir.path("nope")));
  auto no_downloads = me::export_minutes_to_directory(
      std::nullopt, []() -> util::Result<std::string> { return util::fail("no home"); }, "x",
      "undated", "m");
  EXPECT_EQ(no_downloads.error(), "no home");
  // A parent that is a regular file fails for root too.
  dir.write("file", "x");
  auto blocked = me::export_minutes_to_directory(
      std::nullopt, [&]() -> util::Result<std::string> { return dir.path("file/Tevaro"); }, "x",
      "undated", "m");
  EXPECT_FALSE(blocked);
}

TEST(MeetingExport, ProbeLeavesNothingBehind) {
  TempDir dir;
  ASSERT_TRUE(me::probe_export_directory(dir.path()));
  // The folder started out empty, so a file the probe made to test writing would show up here.
  EXPECT_TRUE(std::filesystem::is_empty(dir.root));
  EXPECT_EQ(me::probe_export_directory("relative").error(), "Export directory is unavailable");
  EXPECT_EQ(me::probe_export_directory(dir.write("f", "x")).error(),
            "Export directory is unavailable");
}
