// The text of answers as the page receives them, one or more per subsystem: the keys in the
// order their writers give them (only where an answer is a sorted map are they sorted).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "harness/shell_test.h"
#include "platform/host_target.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;

class AnswerTextE2e : public e2e::ShellSuite<AnswerTextE2e> {};

// The call through the bridge, its value written out again in the page: JSON.parse keeps the
// keys in the order of the text, so this is the order the page got.
constexpr const char* kRawCall = R"JS(
  const [command, args] = arguments;
  const done = arguments[arguments.length - 1];
  window.__shell.invoke(command, args)
    .then(v => done({ ok: true, text: JSON.stringify(v) }),
          e => done({ ok: false, text: JSON.stringify(e) }));
)JS";

std::string quoted(const std::string& s) { return Json(s).dump(); }

struct Folder {
  fs::path root;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "tevaro-answer-text-XXXXXX").string();
    root = fs::canonical(::mkdtemp(pattern.data()));
    std::ofstream(root / "notes.md") << "hi";
    std::ofstream(root / "b.txt") << "bb";
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

TEST_F(AnswerTextE2e, AnswersLeaveInTheirWritersKeyOrder) {
  Folder folder;
  const std::string w = folder.root.string();
  struct Case {
    const char* command;
    Json args;
    std::string text;  // the whole text, or its beginning and end
    std::string ends_with;
  };
  const Case cases[] = {
      {"read_artifact_file",
       {{"path", w + "/notes.md"}},
       R"({"path":)" + quoted(w + "/notes.md") + R"(,"name":"notes.md","parentPath":)" + quoted(w) +
           R"(,"size":2,"mimeType":"text/markdown","text":"hi","base64":null})"},
      {"inspect_library_file", {{"path", w + "/notes.md"}}, R"({"status":"available","size":2})"},
      {"inspect_library_file", {{"path", w + "/gone"}}, R"({"status":"missing","size":null})"},
      // A sorted map: the paths in byte order, whatever the order asked.
      {"stat_workspace_artifacts",
       {{"directory", w}, {"paths", Json::array({w + "/notes.md", w + "/b.txt"})}},
       "{" + quoted(w + "/b.txt") + ":2," + quoted(w + "/notes.md") + ":2}"},
      // What else is installed depends on the machine; the system entries close the list.
      {"list_artifact_open_targets", Json::object(), "[",
       R"({"id":"default","label":"Default app","kind":"system","extensions":[],"iconPath":null},)"
       R"({"id":"finder","label":"File manager","kind":"system","extensions":[],"iconPath":null}])"},
      {"zorvek_startup_log_location", Json::object(), R"({"directory":")",
       R"(/logs","fallbackDirectory":null})"},
      {"append_error_log",
       {{"payload", {{"source", "e2e"}, {"message", "key order"}}}},
       R"({"ok":true,"path":")",
       R"(-error.log"})"},
      {"get_workbench_host_target", Json::object(),
       R"({"platform":)" + quoted(std::string(platform::host_target::platform())) + R"(,"arch":)" +
           quoted(std::string(platform::host_target::arch())) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto raw = shell().execute_async(kRawCall, Json::array({c.command, c.args}));
    ASSERT_TRUE(raw) << raw.error().describe();
    const std::string text = (*raw)["text"].get<std::string>();
    EXPECT_TRUE((*raw)["ok"].get<bool>()) << text;
    if (c.ends_with.empty()) {
      EXPECT_EQ(text, c.text);
    } else {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
      EXPECT_TRUE(text.ends_with(c.ends_with)) << text;
    }
  }
}
