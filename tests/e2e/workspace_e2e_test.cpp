// Workspace files through the page: a preview, a search and system icons drawn by GTK.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "harness/shell_test.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;

// Each test makes its own folder and the destructor removes it, so a test that leaves early
// through a fatal assertion still cleans up.
struct Folder {
  fs::path root;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "tevaro-workspace-e2e-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "docs");
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // shell reads it.
    std::ofstream(root / "docs" / "Notes.txt") << "hello from the workspace";
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

class WorkspaceE2e : public e2e::ShellSuite<WorkspaceE2e> {};

// Width and height from a PNG's IHDR chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::vector<std::uint8_t>& png) {
  auto be32 = [&](std::size_t at) {
    // PNG integers are big-endian: the bytes 0, 0, 0, 48 give 48. The casts come before the shifts
    // so that a high byte is not shifted into the sign bit of an int.
    return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) |
           (std::uint32_t(png[at + 2]) << 8) | std::uint32_t(png[at + 3]);
  };
  // 24 bytes are the 8-byte signature, the chunk's length and type (4 each), then width at 16 and
  // height at 20. Shorter data gives {0, 0}, which no expected size equals.
  if (png.size() < 24) return {0, 0};
  return {be32(16), be32(20)};
}

}  // namespace

TEST_F(WorkspaceE2e, PagePreviewsAndSearchesWorkspaceFiles) {
  Folder folder;
  const std::string file = (folder.root / "docs" / "Notes.txt").string();
  auto preview = shell().invoke("read_artifact_file", {{"path", file}});
  ASSERT_TRUE(preview) << preview.error().describe();
  ASSERT_TRUE(preview->ok) << preview->value.dump();
  EXPECT_EQ(preview->value["text"], "hello from the workspace");
  EXPECT_EQ(preview->value["mimeType"], "text/plain");
  EXPECT_EQ(preview->value["name"], "Notes.txt");

  // The upper-case query has to find "Notes.txt", so the search ignores case. Comparing the whole
  // array also demands a path relative to the directory and no further hits.
  auto found = shell().invoke("search_workspace_files",
                              {{"directory", folder.root.string()}, {"query", "NOTES"}});
  ASSERT_TRUE(found) << found.error().describe();
  ASSERT_TRUE(found->ok) << found->value.dump();
  EXPECT_EQ(found->value, Json::array({"docs/Notes.txt"}));
}

TEST_F(WorkspaceE2e, SystemIconsArePngsOfTheAskedSize) {
  Folder folder;
  // A folder and a file are both asked for; the trace names the one that failed.
  for (const fs::path& target : {folder.root / "docs", folder.root / "docs" / "Notes.txt"}) {
    SCOPED_TRACE(target.string());
    auto icon =
        shell().invoke("get_desktop_file_icon", {{"path", target.string()}, {"pixels", 48}});
    ASSERT_TRUE(icon) << icon.error().describe();
    ASSERT_TRUE(icon->ok) << icon->value.dump();
    // Checked first because converting a Json value that is not a string throws. The prefix check
    // below likewise comes before the substr that relies on it.
    ASSERT_TRUE(icon->value.is_string()) << icon->value.dump();
    const std::string url = icon->value;
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(url.starts_with(prefix));
    auto png = util::base64_decode(url.substr(prefix.size()));
    ASSERT_TRUE(png);
    EXPECT_EQ(png_size(*png), (std::pair<std::uint32_t, std::uint32_t>(48, 48)));
  }
}
