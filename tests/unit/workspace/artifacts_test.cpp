/*
 * Runs the artifact functions against real files in a temporary directory: path resolution, type
 * detection, previews, JSON answers, library status and workspace sizes. A preview resolves its
 * path first, then checks file kind and size, then picks text or base64 from the detected type,
 * and the tables below pin each stage and its refusal. The environment is passed in as a value and
 * the desktop is replaced by a recording opener. Relative paths depend on the process working
 * directory, which some tests move for their duration. Error texts are compared in full, so a
 * change of wording breaks these tests.
 */
#include "workspace/artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "workspace_test_support.h"

namespace art = workspace::artifacts;
using workspace_test::env_of;
using workspace_test::TempDir;

namespace {

// A PNG signature followed by filler. It is no decodable image, but type detection looks at the
// leading bytes alone.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";
const std::string kTooLarge = "文件过大，暂时只能预览 20MB 以下的 artifact 文件";

// ftruncate sets the length without writing data, so files of 20 MiB cost little time or disk
// space. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
std::string sparse_file(const TempDir& dir, const std::string& name, off_t size) {
  const std::string path = dir.path(name);
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

// Runs the body with the working directory moved, and moves it back.
struct ScopedCwd {
  std::string saved;
  // Declare it after the TempDir it points into. Destruction runs in reverse, so the process then
  // leaves the directory before that is removed.
  explicit ScopedCwd(const std::string& to) {
    saved = std::filesystem::current_path().string();
    std::filesystem::current_path(to);
  }
  ~ScopedCwd() { std::filesystem::current_path(saved); }
};

}  // namespace

TEST(ArtifactPaths, HomeExpansionAndLocalAbsoluteRule) {
  // HOME wins over USERPROFILE, and a trailing slash in it is not doubled. Expansion applies to
  // "~" alone or before "/" at the very start, so "~bob/x" and "~\x" come back unchanged, as does
  // "~/x" when neither variable is set.
  struct Case {
    std::map<std::string, std::string> env;
    std::string in, out;
  } cases[] = {
      {{{"HOME", "/home/u"}}, "~", "/home/u"},
      {{{"HOME", "/home/u"}}, "~/a/b.md", "/home/u/a/b.md"},
      {{{"HOME", "/home/u/"}}, "~/x", "/home/u/x"},
      {{{"USERPROFILE", "/users/p"}}, "~/x", "/users/p/x"},
      {{{"HOME", "/h"}, {"USERPROFILE", "/p"}}, "~/x", "/h/x"},
      {{}, "~/x", "~/x"},
      {{{"HOME", "/h"}}, "~bob/x", "~bob/x"},
      {{{"HOME", "/h"}}, "~\\x", "~\\x"},
      {{{"HOME", "/h"}}, "/abs/~/x", "/abs/~/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(art::expand_home(c.in, env_of(c.env)), c.out) << c.in;

  EXPECT_TRUE(art::is_local_absolute_path("/a"));
  EXPECT_TRUE(art::is_local_absolute_path("/"));
  // A leading slash is not enough: two of them mark a network share, which is not local.
  EXPECT_FALSE(art::is_local_absolute_path("//server/share"));
  EXPECT_FALSE(art::is_local_absolute_path("\\\\server\\share"));
  EXPECT_FALSE(art::is_local_absolute_path("a/b"));
  EXPECT_FALSE(art::is_local_absolute_path(""));
  EXPECT_FALSE(art::is_local_absolute_path("~/a"));
}

TEST(ArtifactPaths, ReadFollowsThePathRules) {
  TempDir dir;
  const std::string text = dir.write("home/notes.md", "# hi");
  dir.write("outside/secret.txt", "outside");
  // One link leads out of the home folder and one into it. Both are followed, and the answer
  // carries the target's path and name, not the link's.
  std::filesystem::create_symlink(dir.path("outside/secret.txt"), dir.path("home/link-out.txt"));
  std::filesystem::create_symlink(text, dir.path("outside/link-in.md"));
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // reader that opened it plainly would hang the test instead of refusing it.
  ASSERT_EQ(::mkfifo(dir.path("home/pipe.txt").c_str(), 0600), 0);
  dir.mkdir("home/folder.md");
  // The byte 0xFF cannot occur in UTF-8. The answer's path shows U+FFFD in its place, while the
  // name falls back to the whole path as passed, raw byte included.
  const std::string odd_name = dir.path("home/bad\xff.txt");
  dir.write("home/bad\xff.txt", "odd");
  // 20971520 is 20 * 1024 * 1024. The limit is inclusive, so this file passes and the one a single
  // byte longer is refused.
  sparse_file(dir, "exact.pdf", 20971520);
  sparse_file(dir, "over.pdf", 20971521);
  const auto env = env_of({{"HOME", dir.path("home")}});
  // Makes "notes.md" and "./notes.md" resolve to the same file as "~/notes.md".
  ScopedCwd cwd(dir.path("home"));

  struct Case {
    std::string path;
    std::string error;          // empty: success
    std::string resolved = "";  // expected `path` on success
    std::string name = "";
  } cases[] = {
      {"~/notes.md", "", text, "notes.md"},
      {"notes.md", "", text, "notes.md"},
      {"./notes.md", "", text, "notes.md"},
      {dir.path("home/link-out.txt"), "", dir.path("outside/secret.txt"), "secret.txt"},
      {dir.path("outside/link-in.md"), "", text, "notes.md"},
      {dir.path("home/pipe.txt"), "当前路径不是可读取的文件"},
      {dir.path("home/folder.md"), "当前路径不是可读取的文件"},
      {dir.path("home/missing.md"), "无法读取文件信息: No such file or directory (os error 2)"},
      {odd_name, "", dir.path("home/bad\xEF\xBF\xBD.txt"), odd_name},
      {dir.path("exact.pdf"), "", dir.path("exact.pdf"), "exact.pdf"},
      {dir.path("over.pdf"), kTooLarge},
  };
  for (const auto& c : cases) {
    auto r = art::read_artifact_file_sync(c.path, false, env);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    // The answer is a resolved path but `resolved` is built from the temporary directory as given,
    // so this holds as long as that directory's own path contains no links.
    EXPECT_EQ(r->path, c.resolved);
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->parent_path, r->path.substr(0, r->path.rfind('/')));
  }
  auto exact = art::read_artifact_file_sync(dir.path("exact.pdf"), false, env);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size, 20971520u);
  // The content is nothing but zero bytes, so the type has to come from the extension.
  EXPECT_EQ(exact->mime_type, "application/pdf");
}

TEST(ArtifactPaths, ResolveAndOpenNeverTakeAPathForAUrl) {
  TempDir dir;
  // A valid file name that reads like a URL. Passed on unresolved, a desktop opener could take it
  // for a mail address, so the opener must receive the absolute path instead.
  dir.write("mailto:x", "not a mail address");
  ScopedCwd cwd(dir.path());
  platform::RecordingOpener opener;
  const auto env = env_of({{"HOME", dir.path()}});
  ASSERT_TRUE(art::open_artifact_path_sync("mailto:x", env, opener));
  ASSERT_TRUE(art::reveal_artifact_path_sync("~", env, opener));
  ASSERT_EQ(opener.calls.size(), 2u);
  EXPECT_EQ(opener.calls[0].kind, "open_path");
  EXPECT_EQ(opener.calls[0].target, dir.path() + "/mailto:x");
  EXPECT_EQ(opener.calls[1].kind, "reveal");
  EXPECT_EQ(opener.calls[1].target, dir.path());

  auto missing = art::open_artifact_path_sync("nothing-here", env, opener);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "无法访问路径: No such file or directory (os error 2)");
  // The setting stays in force, so the open and the reveal below both fail, each with its own
  // prefix.
  opener.fail_with = "no handler";
  auto refused = art::open_artifact_path_sync("mailto:x", env, opener);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无法打开默认应用: no handler");
  auto hidden = art::reveal_artifact_path_sync("mailto:x", env, opener);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "无法在 Finder 中显示: no handler");
}

TEST(ArtifactContent, TypesAreSniffedThenTakenFromTheExtension) {
  // A known signature beats the extension: PNG bytes in a.txt are image/png. Incomplete signatures
  // do not count, so "RIFF1234WEB", one byte short of the twelve needed, and "%PDF" without its
  // dash fall back to the extension. That is matched without regard to case and taken after the
  // last dot of the file name, so "a.tar.gz" is looked up as gz, and neither ".env" nor the dot in
  // "dir.d/noext" supplies one.
  struct Case {
    std::string name, content, mime;
  } cases[] = {
      {"a.txt", kPng, "image/png"},
      {"a.bin", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"a", "GIF87a...", "image/gif"},
      {"a", "GIF89a...", "image/gif"},
      {"a", "RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
      {"a.webp", "RIFF\x01\x02\x03\x04WEBP", "image/webp"},
      {"a.txt", "RIFF1234WEB", "text/plain"},
      {"x.md", "%PDF-1.7", "application/pdf"},
      {"x.md", "%PDF", "text/markdown"},
      {"README.MD", "", "text/markdown"},
      {"a.PDF", "not really", "application/pdf"},
      {"a.Json", "{}", "application/json"},
      {"a.mdx", "", "text/mdx"},
      {"a.tsv", "", "text/tab-separated-values"},
      {"a.htm", "", "text/html"},
      {"a.svg", "<svg/>", "image/svg+xml"},
      {"a.docx", "PK", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.xlsx", "PK", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.pptx", "PK", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".env", "", "application/octet-stream"},
      {"dir.d/noext", "", "application/octet-stream"},
      {"a.tar.gz", "", "application/octet-stream"},
      {"a.\xff", "", "application/octet-stream"},
      {"Makefile", "", "application/octet-stream"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(art::artifact_mime_type(c.name, c.content), c.mime) << c.name;
  EXPECT_TRUE(art::is_text_mime("text/anything"));
  EXPECT_TRUE(art::is_text_mime("application/json"));
  // Types outside text/ are compared whole, not by prefix.
  EXPECT_FALSE(art::is_text_mime("application/json5"));
  // Seven of the eight signature bytes are not enough.
  EXPECT_FALSE(art::image_mime_type(std::string("\x89PNG\r\n\x1a", 7)));
}

TEST(ArtifactContent, PreviewAnswersTextOrBase64OrTheRightRefusal) {
  TempDir dir;
  const auto env = env_of({});
  // SVG is delivered as base64 although it is text, and it is refused when images alone are
  // wanted. A .PDF name is enough for base64 even without PDF content. Invalid UTF-8 in a text
  // type is refused rather than repaired, and plain content under an unknown extension is refused
  // as unsupported.
  struct Case {
    std::string name, content;
    bool image_only;
    std::string error;  // empty: success
    std::optional<std::string> text, base64;
  } cases[] = {
      {"empty.md", "", false, "", std::string(), std::nullopt},
      {"a.png", kPng, true, "", std::nullopt, "iVBORw0KGgpyZXN0LW9mLXBuZw=="},
      {"a.svg", "<svg/>", false, "", std::nullopt, "PHN2Zy8+"},
      {"a.svg", "<svg/>", true, "仅支持 PNG、JPEG、GIF 和 WebP 图片"},
      {"a.PDF", "plain", false, "", std::nullopt, "cGxhaW4="},
      {"a.json", "{\"a\":\"\xff\"}", false, "当前文本文件不是 UTF-8，暂时无法在 artifact 中预览"},
      {"noext", "plain", false,
       "暂时只支持 PDF、UTF-8 文本、PNG/JPEG/GIF/WebP 图片与 DOCX/XLSX/PPTX 文件预览"},
      {"a.bin", "plain", false,
       "暂时只支持 PDF、UTF-8 文本、PNG/JPEG/GIF/WebP 图片与 DOCX/XLSX/PPTX 文件预览"},
      {"utf8.txt", "中文 text", false, "", std::string("中文 text"), std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write(c.name, c.content);
    auto r = art::read_artifact_file_sync(path, c.image_only, env);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    // These are optionals, so the empty text of empty.md differs from no text at all.
    EXPECT_EQ(r->text, c.text) << c.name;
    EXPECT_EQ(r->base64, c.base64) << c.name;
    // The size counts the file's bytes, not the longer base64 form.
    EXPECT_EQ(r->size, c.content.size());
  }
  // The image-only rule looks at the argument as passed, before "~" expansion.
  const auto home = env_of({{"HOME", dir.path()}});
  // Each spelling is refused by its form, though a.png itself exists: one starts with "~", one
  // with several slashes, and one is relative.
  for (std::string p : {std::string("~/a.png"), "//" + dir.path("a.png"), std::string("a.png")}) {
    auto r = art::read_artifact_file_sync(p, true, home);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "本地图片需要使用本机绝对路径") << p;
  }
  auto json = art::to_json(*art::read_artifact_file_sync(dir.path("empty.md"), false, env));
  // All seven keys are present in every case; the half that does not apply is null instead of left
  // out.
  EXPECT_EQ(json.size(), 7u);
  EXPECT_TRUE(json["base64"].is_null());
  EXPECT_EQ(json["mimeType"], "text/markdown");
}

TEST(ArtifactFiles, TheAnswerTextIsTheDocumentsOwnDump) {
  // Base64 (named like the member it replaces), text that needs escaping, no parent, and an
  // empty base64.
  art::ArtifactFilePreview base{"/a/b.pdf", "\"base64\":null", "/a", 3, "application/pdf", {},
                                "QUJD"};
  // Quotes in path and name, and a newline, a control byte and a backslash in the text, each need
  // escaping. The braces leave the parent and the base64 unset, so both must come out as null.
  art::ArtifactFilePreview text{"/t\"q.md",      "t\"q.md",          {}, 7,
                                "text/markdown", "\"\u00e9\n\x01\\", {}};
  // An empty base64 is still set and has to be written as "", not as null.
  art::ArtifactFilePreview empty{"/e.png", "e.png", "/", 0, "image/png", {}, ""};
  for (const auto& p : {base, text, empty}) {
    // The reference is the library's compact dump, with non-ASCII text kept as it is and invalid
    // UTF-8 replaced instead of raising an exception.
    const std::string expected =
        art::to_json(p).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    EXPECT_EQ(art::to_json_text(p), expected);
  }
}

TEST(ArtifactFiles, AnswersKeepTheirWritersKeyOrder) {
  TempDir dir;
  const std::string file = dir.write("notes.md", "hi");
  const auto env = env_of({});
  auto preview = art::read_artifact_file_sync(file, false, env);
  ASSERT_TRUE(preview) << preview.error();
  // Previews report resolved paths, so the expected parent is resolved as well.
  const std::string parent = art::canonicalize(dir.path()).value();
  EXPECT_EQ(art::to_json_text(*preview),
            R"({"path":")" + parent + R"(/notes.md","name":"notes.md","parentPath":")" + parent +
                R"(","size":2,"mimeType":"text/markdown","text":"hi","base64":null})");
  EXPECT_EQ(art::inspect_library_file_sync(file, env).dump(), R"({"status":"available","size":2})");
  EXPECT_EQ(art::inspect_library_file_sync(dir.path("gone"), env).dump(),
            R"({"status":"missing","size":null})");
}

TEST(LibraryFiles, EachOutcomeIsAStatus) {
  TempDir dir;
  dir.write("a.txt", "12345");
  dir.mkdir("d");
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  const auto env = env_of({{"HOME", dir.path()}});
  // A relative path is an io_error, not "missing", even though HOME contains a file of that name.
  // So is a path that runs through a regular file, because the system reports that as "not a
  // directory" rather than "no such file".
  struct Case {
    std::string path, status;
  } cases[] = {
      {dir.path("a.txt"), "available"},  {"~/a.txt", "available"},
      {dir.path("nope"), "missing"},     {dir.path("d"), "not_file"},
      {dir.path("fifo"), "not_file"},    {"a.txt", "io_error"},
      {dir.path("a.txt/x"), "io_error"},
  };
  for (const auto& c : cases) {
    auto r = art::inspect_library_file_sync(c.path, env);
    EXPECT_EQ(r["status"], c.status) << c.path;
    // A size accompanies "available" alone: 5 for the five bytes of "12345", null for the other
    // statuses.
    if (c.status == "available")
      EXPECT_EQ(r["size"], 5);
    else
      EXPECT_TRUE(r["size"].is_null());
  }
}

TEST(WorkspaceArtifacts, SizesOfFilesInsideTheWorkspaceOnly) {
  TempDir dir;
  const std::string ws = dir.mkdir("a");
  dir.write("a/one.txt", "1");
  dir.write("a/sub/two.txt", "22");
  // "ab" starts with the same characters as the workspace "a". A plain string prefix test would
  // wrongly count this file as inside.
  dir.write("ab/sibling.txt", "333");
  // Membership goes by where a link leads: this one lies inside but points out and is dropped,
  // while the next lies outside but points in and is kept.
  std::filesystem::create_symlink(dir.path("ab/sibling.txt"), dir.path("a/out-link.txt"));
  std::filesystem::create_symlink(dir.path("a/sub/two.txt"), dir.path("in-link.txt"));
  dir.mkdir("a/folder");
  // The trailing slash on the workspace must make no difference. Of the ten paths, one is a repeat
  // and five are left out without an error: the sibling, the outward link, the folder, the
  // relative path and the missing file.
  auto r = art::stat_workspace_artifacts_sync(
      ws + "/",
      {dir.path("a/sub/two.txt"), dir.path("a/one.txt"), dir.path("ab/sibling.txt"),
       dir.path("a/out-link.txt"), dir.path("in-link.txt"), dir.path("a/folder"), "a/one.txt",
       dir.path("a/missing"), dir.path("a/sub/../one.txt"), dir.path("a/one.txt")});
  ASSERT_TRUE(r) << r.error();
  // Keys are the paths exactly as passed, so "a/sub/../one.txt" has its own entry beside
  // "a/one.txt" for the same file.
  std::map<std::string, std::uint64_t> expected = {{dir.path("a/one.txt"), 1},
                                                   {dir.path("a/sub/two.txt"), 2},
                                                   {dir.path("in-link.txt"), 2},
                                                   {dir.path("a/sub/../one.txt"), 1}};
  EXPECT_EQ(*r, expected);
  // The root already ends in a slash, so a containment test that appends another would find
  // nothing below it.
  EXPECT_TRUE(art::stat_workspace_artifacts_sync("/", {dir.path("ab/sibling.txt")})
                  ->contains(dir.path("ab/sibling.txt")));
  EXPECT_EQ(art::stat_workspace_artifacts_sync("a", {}).error(),
            "Workspace must be a local absolute directory");
  // A regular file and a missing path get the same answer when named as the workspace.
  EXPECT_EQ(art::stat_workspace_artifacts_sync(dir.path("a/one.txt"), {}).error(),
            "Workspace is unavailable");
  EXPECT_EQ(art::stat_workspace_artifacts_sync(dir.path("nope"), {}).error(),
            "Workspace is unavailable");
}
