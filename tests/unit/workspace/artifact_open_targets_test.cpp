#include "workspace/artifact_open_targets.h"

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/wait.h"
#include "workspace_test_support.h"

namespace targets = workspace::artifact_open_targets;
using workspace_test::env_of;
using workspace_test::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string kFakeApp = std::string(TEVARO_FAKES_DIR) + "/fake_open_target_app";

struct ScopedEnv {
  std::vector<std::string> names;
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names.push_back(name);
  }
  ~ScopedEnv() {
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
};

struct OpenTargets : ::testing::Test {
  TempDir dir;
  std::string first, second, log;
  ScopedEnv env;
  platform::RecordingOpener opener;

  OpenTargets() {
    first = dir.mkdir("first-bin");
    second = dir.mkdir("second-bin");
    log = dir.path("launch.log");
    env.set("FAKE_OPEN_TARGET_LOG", log);
  }
  std::string install(const std::string& folder, const std::string& name) {
    const std::string to = folder + "/" + name;
    std::filesystem::copy_file(kFakeApp, to);
    return to;
  }
  std::vector<std::string> folders() const { return {first, second}; }
  std::vector<std::string> ids(const targets::Json& list) const {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["id"]);
    return out;
  }
  util::Result<void> open(const std::string& path, const std::string& id,
                          std::chrono::milliseconds window = 2s) {
    return targets::open_file(path, id, env_of({{"HOME", dir.path()}}), folders(), opener, window);
  }
  // The fake's record of its launches, once it holds `mark`.
  std::string launch_record(std::string_view mark = "end\n") const {
    std::string text;
    test_support::wait_until("the fake application's launch record", [&] {
      std::ifstream in(log);
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
      return text.find(mark) != std::string::npos;
    });
    return text;
  }
};

}  // namespace

TEST_F(OpenTargets, ListingFindsExecutablesInFolderOrderThenTheSystemEntries) {
  EXPECT_EQ(ids(targets::list_targets(folders())), (std::vector<std::string>{"default", "finder"}));

  install(second, "code");
  const std::string oss = install(first, "code-oss");  // an earlier folder beats an earlier name
  install(second, "konsole");
  dir.write("first-bin/subl", "not executable");
  dir.mkdir("first-bin/cursor");
  const std::string linked = dir.path("first-bin/firefox");
  std::filesystem::create_symlink(install(dir.mkdir("opt"), "firefox-real"), linked);

  auto list = targets::list_targets(folders());
  EXPECT_EQ(ids(list),
            (std::vector<std::string>{"vscode", "firefox", "terminal", "default", "finder"}));
  EXPECT_EQ(list[0]["iconPath"], oss);
  EXPECT_EQ(list[0]["label"], "VS Code");
  EXPECT_EQ(list[0]["kind"], "editor");
  EXPECT_EQ(list[0]["extensions"].size(), 41u);
  EXPECT_EQ(list[1]["iconPath"], linked);
  EXPECT_EQ(list[2]["extensions"], targets::Json::array());
  EXPECT_TRUE(list[3]["iconPath"].is_null());
  EXPECT_EQ(list[4]["label"], "File manager");
  EXPECT_TRUE(list[4]["iconPath"].is_null());
  EXPECT_EQ(list[2].dump(), R"({"id":"terminal","label":"Terminal","kind":"terminal",)"
                            R"("extensions":[],"iconPath":")" +
                                dir.path("second-bin/konsole") + R"("})");
  EXPECT_EQ(list[3].dump(),
            R"({"id":"default","label":"Default app","kind":"system","extensions":[],)"
            R"("iconPath":null})");
}

TEST_F(OpenTargets, RefusalsComeInThePartsOrder) {
  const std::string noext = dir.write("work/noext", "x");
  dir.write("work/report.DOCX", "x");
  struct Case {
    std::string path, id, error;
  } cases[] = {
      {dir.path("work/missing"), "Finder", "The file is missing or inaccessible"},
      {"~", "default", "An absolute file path is required"},
      {"work/noext", "default", "An absolute file path is required"},
      {dir.path("work"), "default", "The path is not a file"},
      {noext, "Finder", "Unknown open target"},
      {noext, "word", "This application is not supported for this file type"},
      {dir.path("work/report.DOCX"), "word",
       "This application is no longer available. Refresh the open menu."},
      {dir.path("work/report.DOCX"), "libreoffice",
       "This application is no longer available. Refresh the open menu."},
  };
  for (const auto& c : cases) {
    auto r = open(c.path, c.id);
    ASSERT_FALSE(r) << c.path << " " << c.id;
    EXPECT_EQ(r.error(), c.error) << c.path << " " << c.id;
  }
  auto no_home = targets::open_file("~/x", "default", env_of({}), folders(), opener);
  EXPECT_EQ(no_home.error(), "Home directory is unavailable");
  EXPECT_TRUE(opener.calls.empty());
}

TEST_F(OpenTargets, LaunchesTheFoundApplicationWithTheCanonicalPath) {
  const std::string app = install(second, "libreoffice");
  const std::string real = dir.write("work/report.DOCX", "x");
  std::filesystem::create_symlink(real, dir.path("link.docx"));

  ASSERT_TRUE(open(dir.path("link.docx"), "libreoffice")) << "extension of the link's target";
  EXPECT_EQ(launch_record(), "cwd=" + std::filesystem::current_path().string() + "\narg0=" + app +
                                 "\narg1=" + real + "\nend\n");
}

TEST_F(OpenTargets, TerminalOpensInTheParentFolderOfAnyFile) {
  const std::string app = install(first, "gnome-terminal");
  const std::string noext = dir.write("work/noext", "x");
  ASSERT_TRUE(open(noext, "terminal"));
  EXPECT_EQ(launch_record(), "cwd=" + dir.path("work") + "\narg0=" + app + "\nend\n");
}

TEST_F(OpenTargets, OnlyAnEarlyFailingExitIsAnError) {
  install(first, "code");
  const std::string file = dir.write("a.md", "x");

  env.set("FAKE_OPEN_TARGET_MODE", "exit3");
  auto failed = open(file, "vscode");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The application launcher failed (exit status: 3)");

  env.set("FAKE_OPEN_TARGET_MODE", "stay");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(open(file, "vscode", 200ms)) << "an editor that keeps running is a success";
  // The window is what is measured here: the open answers when it ends, not with the editor.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  const std::string record = launch_record("pid=");
  const pid_t pid = std::atoi(record.c_str() + record.find("pid=") + 4);
  ASSERT_GT(pid, 1);
  EXPECT_FALSE(test_support::process_gone(pid)) << "the editor still runs";
  ::kill(pid, SIGTERM);
  test_support::wait_for_exit(pid, "the editor's end");

  env.set("FAKE_OPEN_TARGET_MODE", "exit0");
  EXPECT_TRUE(open(file, "vscode"));
}

TEST_F(OpenTargets, SystemEntriesGoThroughTheOpener) {
  const std::string real = dir.write("work/x.bin", "x");
  std::filesystem::create_symlink(real, dir.path("link"));
  ASSERT_TRUE(open(dir.path("link"), "default"));
  ASSERT_TRUE(open(dir.path("link"), "finder"));
  ASSERT_EQ(opener.calls.size(), 2u);
  EXPECT_EQ(opener.calls[0].kind, "open_path");
  EXPECT_EQ(opener.calls[0].target, real);
  EXPECT_EQ(opener.calls[1].kind, "reveal");
  EXPECT_EQ(opener.calls[1].target, real);
  opener.fail_with = "no file manager";
  EXPECT_EQ(open(real, "finder").error(), "Could not open application: no file manager");
}
