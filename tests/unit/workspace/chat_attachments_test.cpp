/*
 * Checks how chat attachments and folders are staged into a workspace: first the naming and path
 * rules, then the accepted JSON forms, then the writing itself. Content arrives as base64, is
 * checked for size and encoding, and ends up in a new hidden folder of the workspace. The returned
 * path is relative to the workspace, so the tests prepend it before reading back. Counting the
 * workspace's entries shows that refused calls leave nothing behind.
 */
#include "workspace/chat_attachments.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "util/base64.h"
#include "workspace_test_support.h"

namespace ca = workspace::chat_attachments;
using workspace_test::TempDir;

namespace {
// Counts direct children, dot names included. That matters because the staging folders start with
// a dot.
std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
std::string b64(const std::string& s) { return util::base64_encode(s); }
}  // namespace

TEST(StagedNames, MapCutAndSplit) {
  // Separators and unsupported characters become "_", and leading dots and spaces are dropped:
  // "../a b.txt" turns into ".._a b.txt" and then "_a b.txt". The last row cuts a stem of 250
  // characters to 200 and keeps its extension.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "input-report.pdf"},
      {"../a b.txt", "input-_a b.txt"},
      {"...", "input-"},
      {" . . ", "input-"},
      {".env", "input-env"},
      {"a/b\\c.txt", "input-a_b_c.txt"},
      {"报告①.docx", "input-报告①.docx"},
      {"x.tar.gz", "input-x.tar.gz"},
      {"emoji😀.png", "input-emoji_.png"},
      {"a." + std::string(33, 'e'), "input-a." + std::string(33, 'e')},
      {"a." + std::string(32, 'e'), "input-a." + std::string(32, 'e')},
      {std::string(250, 'x') + ".md", "input-" + std::string(200, 'x') + ".md"},
  };
  for (const auto& c : cases) EXPECT_EQ(ca::staged_file_name(c.in), c.out) << c.in;
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "字";  // 300 bytes
  // Each character takes three bytes, so 66 of them fill 198. A 67th would end at 201, past the
  // limit of 200, and is dropped whole instead of being split.
  EXPECT_EQ(ca::staged_file_name(wide), "input-" + wide.substr(0, 198))
      << "cut at a character boundary";
}

TEST(StagedNames, FolderPathRules) {
  std::string deep;
  // Builds 32 one-letter parts, the deepest path accepted. The bad list appends "/x" to get a
  // 33rd.
  for (int i = 0; i < 32; ++i) deep += (i ? "/" : "") + std::string("d");
  // Near misses of the reserved Windows device names. The rule covers the exact names in either
  // case, with or without an extension, so "nul.txt" and "Com1" fail below while these pass.
  for (const std::string& ok : std::vector<std::string>{"a/b.txt", "COM0.txt", "con1.txt",
                                                        "CONSOLE", "lpt0", "a b/c", deep})
    EXPECT_TRUE(ca::is_valid_folder_path(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{
           "/a.txt", "a//b.txt", "a/", "./a.txt", "a/../b.txt", "dir./x", "nul.txt", "Com1",
           "LPT\xC2\xB2", "a:b", "con .txt", "a\"b", "tab\tx", "c1\xC2\x80", "a ", "", deep + "/x",
           std::string(4097, 'a')})
    EXPECT_FALSE(ca::is_valid_folder_path(bad)) << bad;
}

TEST(StagedNames, FolderFileRecordForms) {
  // Unknown keys are ignored. The next check passes the same record as a positional pair.
  auto object = ca::folder_file_from_json({{"path", "a.txt"}, {"base64", "QQ=="}, {"extra", 1}});
  ASSERT_TRUE(object);
  EXPECT_EQ(object->path, "a.txt");
  EXPECT_EQ(ca::folder_file_from_json(ca::Json::array({"a.txt", "QQ=="}))->base64, "QQ==");
  EXPECT_EQ(ca::folder_file_from_json(ca::Json::array({"a.txt"})).error(),
            "invalid length 1, expected struct FolderFile with 2 elements");
  EXPECT_EQ(ca::folder_file_from_json("x").error(),
            "invalid type: string \"x\", expected struct FolderFile");
  EXPECT_EQ(ca::folder_file_from_json({{"path", "a"}}).error(), "missing field `base64`");
  EXPECT_EQ(ca::folder_files_from_json({{"path", "a"}}).error(),
            "invalid type: map, expected a sequence");
}

TEST(Staging, AttachmentChecksComeBeforeTheWorkspace) {
  TempDir dir;
  const std::string ws = dir.mkdir("ws");
  // The first two rows also name a bad directory, yet the attachment's error is the one reported.
  // "QQ" lacks its padding. The last row adds four characters so that the length remains a
  // multiple of four and size is its sole fault.
  struct Case {
    std::string directory, base64, error;
  } cases[] = {
      {"relative", "", "Attachment is empty or exceeds 20 MiB"},
      {"relative", "QQ", "Invalid attachment encoding"},
      {"relative", "QQ==", "Workspace must be an absolute directory"},
      {dir.path("missing"), "QQ==", "Workspace is unavailable"},
      {"/", "QQ==", "Workspace must be a folder below the filesystem root"},
      {dir.write("file", "x"), "QQ==", "Workspace must be a folder below the filesystem root"},
      {ws, std::string(ca::kMaxBase64 + 4, 'A'), "Attachment is empty or exceeds 20 MiB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ca::stage_attachment(c.directory, "a.txt", c.base64).error(), c.error) << c.directory;
  EXPECT_EQ(entries(ws), 0u);
}

TEST(Staging, AttachmentSizeBoundaryAndLinkedWorkspace) {
  TempDir dir;
  const std::string ws = dir.mkdir("ws");
  std::filesystem::create_symlink(ws, dir.path("link"));
  const std::string exact = util::base64_encode(std::string(ca::kMaxBytes, 'z'));
  // Confirms that kMaxBase64 is the padded length of kMaxBytes, so the largest attachment just
  // fits.
  ASSERT_EQ(exact.size(), ca::kMaxBase64);
  auto staged = ca::stage_attachment(dir.path("link"), "big.bin", exact);
  ASSERT_TRUE(staged) << staged.error();
  const std::string path = (*staged)["path"];
  EXPECT_TRUE(path.starts_with(".zorvek-attachment-"));
  EXPECT_TRUE(path.ends_with("/input-big.bin"));
  // Reads through the real folder although the link was given, showing that both name the same
  // workspace.
  EXPECT_EQ(std::filesystem::file_size(ws + "/" + path), ca::kMaxBytes);
  EXPECT_EQ(std::string((*staged)["sha256"]).size(), 64u);

  auto small = ca::stage_attachment(ws, "a.txt", b64("abc"));
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(test_support::read_text(ws + "/" + std::string((*small)["path"])), "abc");
  EXPECT_NE((*small)["path"], (*staged)["path"]);
  // At 20 MiB, one more byte merely fills the last base64 group, so the text is as long as that of
  // the exact size. The length check lets it through, and the decoded size has to be tested as
  // well.
  const std::string over = util::base64_encode(std::string(ca::kMaxBytes + 1, 'z'));
  EXPECT_EQ(ca::stage_attachment(ws, "a", over).error(), "Attachment is empty or exceeds 20 MiB");
}

TEST(Staging, FolderWritesTheTreeOrNothing) {
  TempDir dir;
  const std::string ws = dir.mkdir("ws");
  // An empty file is fine inside a folder, although an empty single attachment is refused.
  auto staged = ca::stage_folder(
      ws, "My Docs", {{"a.txt", b64("A")}, {"sub/deeper/b.txt", b64("B")}, {"sub/c.txt", ""}});
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_TRUE(staged->ends_with("/input-My Docs"));
  EXPECT_EQ(test_support::read_text(ws + "/" + *staged + "/sub/deeper/b.txt"), "B");
  EXPECT_EQ(std::filesystem::file_size(ws + "/" + *staged + "/sub/c.txt"), 0u);
  // Taken after the successful staging, so the later comparison expects that one folder to remain.
  const std::size_t before = entries(ws);

  // Most rows start with a good file, so a later failure must also undo what came before it. A
  // repeated path is not overwritten, and "a/b" fails because "a" is already a file. The 1001
  // entries share one name, yet the count is what gets reported. In the last row each file fits by
  // itself, and the sum is one byte too large.
  struct Case {
    std::vector<ca::FolderFile> files;
    std::string error;
  } cases[] = {
      {{}, "A folder must contain between 1 and 1000 files"},
      {std::vector<ca::FolderFile>(1001, {"a", ""}),
       "A folder must contain between 1 and 1000 files"},
      {{{"a", b64("1")}, {"b", b64("2")}, {"../c", b64("3")}}, "Invalid folder file path"},
      {{{"a", b64("1")}, {"b", "QQ"}}, "Invalid attachment encoding"},
      {{{"a", b64("1")}, {"a", b64("2")}},
       "Could not save workspace folder: File exists (os error 17)"},
      {{{"a", b64("1")}, {"a/b", b64("2")}},
       "Could not save workspace folder: Not a directory (os error 20)"},
      {{{"a", std::string(ca::kMaxBase64 + 8, 'A')}}, "Folder exceeds 20 MiB"},
      {{{"a", util::base64_encode(std::string(ca::kMaxBytes, 'x'))}, {"b", b64("1")}},
       "Folder exceeds 20 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ca::stage_folder(ws, "f", c.files).error(), c.error);
  EXPECT_EQ(entries(ws), before) << "failed stagings leave nothing behind";

  // 1000 is the highest count accepted, tried with empty files to keep it quick.
  std::vector<ca::FolderFile> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back({"f" + std::to_string(i), ""});
  EXPECT_TRUE(ca::stage_folder(ws, "many", thousand));
}

TEST(Staging, ConcurrentCallsGetTheirOwnFolders) {
  TempDir dir;
  const std::string ws = dir.mkdir("ws");
  // The failures are placeholders. Each thread writes its own result, read after both joins, so no
  // lock is needed.
  util::Result<ca::Json> a = util::fail(""), b = util::fail("");
  std::thread t1([&] { a = ca::stage_attachment(ws, "same.txt", b64("1")); });
  std::thread t2([&] { b = ca::stage_attachment(ws, "same.txt", b64("2")); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)["path"], (*b)["path"]);
  // Equal names at the same moment must neither collide nor share a folder.
  EXPECT_EQ(entries(ws), 2u);
}
