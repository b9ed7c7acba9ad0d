/*
 * Checks how open targets are listed, looked up, refused and launched, using desktop entries and
 * programs made inside a temporary directory. The fixture supplies two application folders in
 * search order, and copies of one fake program stand in for editors and terminals. A launched fake
 * reports through a log file that the tests poll, while the "default" and "finder" targets go to a
 * recording opener. The log path and the fake's mode travel through the process environment, so
 * they have to be set before the launch they are meant for.
 */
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

// Linear search of the table by id. The function returns a reference and so has no way to report a
// miss: an unknown id, such as a typo in a test, aborts the whole test process.
const targets::OpenTargetDefinition& target_of(const std::string& id) {
  for (const auto& row : targets::target_table())
    if (row.id == id) return row;
  std::abort();
}

// Sets process-wide variables and removes them when the fixture is destroyed. It unsets rather
// than restores, so a value that existed before the test is lost.
struct ScopedEnv {
  std::vector<std::string> names;
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    // Setting one name several times records it several times. The repeated unsetenv is harmless.
    names.push_back(name);
  }
  ~ScopedEnv() {
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
};

// Googletest builds a new fixture for each test, so folders, log and recorded calls start empty.
// Members are destroyed in reverse order: `env` drops the log variable before `dir` goes.
struct OpenTargets : ::testing::Test {
  TempDir dir;
  std::string first, second, log;
  ScopedEnv env;
  platform::RecordingOpener opener;

  OpenTargets() {
    first = dir.mkdir("first-apps");
    second = dir.mkdir("second-apps");
    log = dir.path("launch.log");
    // This goes into the process environment, since the environment handed to open_file below
    // holds HOME and nothing else.
    env.set("FAKE_OPEN_TARGET_LOG", log);
  }
  // A copy of the fake application under `name`, outside the application folders.
  std::string program(const std::string& name) {
    const std::string to = dir.mkdir("bin") + "/" + name;
    // Overwriting lets a test ask for the same name twice. The name matters because launch records
    // are compared with the full program path as arg0.
    std::filesystem::copy_file(kFakeApp, to, std::filesystem::copy_options::overwrite_existing);
    return to;
  }
  // A desktop entry `id` in `folder` that runs `exec` (with the file as %f).
  std::string entry(const std::string& folder, const std::string& id, const std::string& exec,
                    const std::string& extra = "") {
    const std::string file = folder + "/" + id;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // entry is complete before any lookup reads it. `extra` lands in the same group and must bring
    // its own newline.
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << exec
                        << " %f\n" << extra;
    return file;
  }
  // The second member names a path that does not exist, so a terminal is found through the desktop
  // entries alone unless a test builds its own database.
  targets::AppDatabase database() const {
    return {{first, second}, dir.path("no-alternative")};
  }
  std::vector<std::string> ids(const targets::Json& list) const {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["id"]);
    return out;
  }
  // `window` is how long the call watches the new process for an early failing exit. Tests of a
  // program that stays up pass a short one.
  util::Result<void> open(const std::string& path, const std::string& id,
                          std::chrono::milliseconds window = 2s) {
    return open_in(database(), path, id, window);
  }
  util::Result<void> open_in(const targets::AppDatabase& db, const std::string& path,
                             const std::string& id, std::chrono::milliseconds window = 2s) {
    return targets::open_file(path, id, env_of({{"HOME", dir.path()}}), db, opener, window);
  }
  // The fake's record of its launches, once it holds `mark`.
  std::string launch_record(std::string_view mark = "end\n") const {
    std::string text;
    // The child writes the log in its own time, so every poll reads the file again from the start.
    // A log that does not exist yet just reads as empty text.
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

TEST_F(OpenTargets, ListingFindsDesktopEntriesInFolderOrderThenTheSystemEntries) {
  // With both folders empty, the two system entries are still offered.
  EXPECT_EQ(ids(targets::list_targets(database())),
            (std::vector<std::string>{"default", "finder"}));

  const std::string app = program("editor");
  entry(second, "code.desktop", app);
  // An earlier folder beats an earlier id.
  const std::string oss = entry(first, "code-oss.desktop", app);
  const std::string konsole = entry(second, "org.kde.konsole.desktop", app);
  // Not installed, as GIO counts it: a missing program, a hidden entry, a failing TryExec.
  entry(first, "sublime_text.desktop", dir.path("bin/missing"));
  entry(first, "cursor.desktop", app, "Hidden=true\n");
  entry(first, "zed.desktop", app, "TryExec=" + dir.path("bin/missing") + "\n");
  // A hidden entry in an earlier folder masks the same id later on.
  entry(first, "firefox.desktop", app, "Hidden=true\n");
  entry(second, "firefox.desktop", app);
  // Flatpak's exported entries are ids like any other.
  const std::string flatpak = entry(second, "org.chromium.Chromium.desktop", "/bin/true --");

  // Of the ids written above, sublime_text, cursor, zed and firefox drop out. The system entries
  // come after the applications found.
  auto list = targets::list_targets(database());
  EXPECT_EQ(ids(list),
            (std::vector<std::string>{"vscode", "chrome", "terminal", "default", "finder"}));
  // For a desktop entry, the icon path is the path of the entry file itself.
  EXPECT_EQ(list[0]["iconPath"], oss);
  EXPECT_EQ(list[0]["label"], "VS Code");
  EXPECT_EQ(list[0]["kind"], "editor");
  // Pins the size of the extension list, so adding or removing an extension means changing this
  // number too.
  EXPECT_EQ(list[0]["extensions"].size(), 41u);
  EXPECT_EQ(list[1]["iconPath"], flatpak);
  EXPECT_EQ(list[2]["extensions"], targets::Json::array());
  EXPECT_TRUE(list[3]["iconPath"].is_null());
  EXPECT_EQ(list[4]["label"], "File manager");
  EXPECT_TRUE(list[4]["iconPath"].is_null());
  // Comparing the dumped text pins the key order as well as the values.
  EXPECT_EQ(list[2].dump(), R"({"id":"terminal","label":"Terminal","kind":"terminal",)"
                            R"("extensions":[],"iconPath":")" +
                                konsole + R"("})");
  EXPECT_EQ(list[3].dump(),
            R"({"id":"default","label":"Default app","kind":"system","extensions":[],)"
            R"("iconPath":null})");
}

TEST_F(OpenTargets, TheTerminalIsTheSystemsAlternativeFirst) {
  entry(first, "org.gnome.Terminal.desktop", program("gnome-terminal"));
  const std::string alternative = dir.path("x-terminal-emulator");
  // The alternative is a link to the konsole copy. It has to win although gnome-terminal has a
  // usable entry in the first folder.
  std::filesystem::create_symlink(program("konsole"), alternative);
  targets::AppDatabase db{{first, second}, alternative};

  // Without an entry of its own the alternative stands for itself.
  auto found = targets::find_application(target_of("terminal"), db);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, alternative);
  EXPECT_EQ(found->icon_path, alternative);
  // The entry whose program it is gives the icon.
  const std::string konsole = entry(second, "org.kde.konsole.desktop", dir.path("bin/konsole"));
  found = targets::find_application(target_of("terminal"), db);
  ASSERT_TRUE(found);
  // The program stays the link, not the file it leads to; the entry contributes its icon and
  // nothing more.
  EXPECT_EQ(found->program, alternative);
  EXPECT_EQ(found->icon_path, konsole);

  const std::string noext = dir.write("work/noext", "x");
  ASSERT_TRUE(open_in(db, noext, "terminal"));
  // A terminal starts in the file's folder and gets no file argument, hence no arg1 line.
  EXPECT_EQ(launch_record(), "cwd=" + dir.path("work") + "\narg0=" + alternative + "\nend\n");
}

TEST_F(OpenTargets, RefusalsComeInTheirFixedOrder) {
  const std::string noext = dir.write("work/noext", "x");
  dir.write("work/report.DOCX", "x");
  // Several rows break more than one rule, and the expected text shows which check comes first. A
  // missing file is reported before the unknown id "Finder", and the unsupported type of `noext`
  // before the absence of "word". report.DOCX passes the type check despite its capitals and fails
  // on availability, while "terminal" accepts a file without extension.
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
      {noext, "terminal", "This application is no longer available. Refresh the open menu."},
  };
  for (const auto& c : cases) {
    auto r = open(c.path, c.id);
    ASSERT_FALSE(r) << c.path << " " << c.id;
    EXPECT_EQ(r.error(), c.error) << c.path << " " << c.id;
  }
  // "~/x" needs a home directory and has its own message without one. A bare "~" is refused above
  // as not absolute even though HOME is set there.
  auto no_home = targets::open_file("~/x", "default", env_of({}), database(), opener);
  EXPECT_EQ(no_home.error(), "Home directory is unavailable");
  EXPECT_TRUE(opener.calls.empty());
}

TEST_F(OpenTargets, LaunchesTheFoundApplicationWithTheCanonicalPath) {
  const std::string app = program("libreoffice");
  entry(second, "libreoffice-startcenter.desktop", app);
  const std::string real = dir.write("work/report.DOCX", "x");
  std::filesystem::create_symlink(real, dir.path("link.docx"));

  ASSERT_TRUE(open(dir.path("link.docx"), "libreoffice")) << "extension of the link's target";
  // The argument is the link's target, not the link. Unlike the terminal, the application inherits
  // the test's own working directory.
  EXPECT_EQ(launch_record(), "cwd=" + std::filesystem::current_path().string() + "\narg0=" + app +
                                 "\narg1=" + real + "\nend\n");
}

TEST_F(OpenTargets, OnlyAnEarlyFailingExitIsAnError) {
  entry(first, "code.desktop", program("code"));
  const std::string file = dir.write("a.md", "x");

  // The fake ends with status 3 well inside the default two seconds, so the failure is seen and
  // reported.
  env.set("FAKE_OPEN_TARGET_MODE", "exit3");
  auto failed = open(file, "vscode");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The application launcher failed (exit status: 3)");

  env.set("FAKE_OPEN_TARGET_MODE", "stay");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(open(file, "vscode", 200ms)) << "an editor that keeps running is a success";
  // The window is what is measured here: the open answers when it ends, not with the editor.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Waits for the pid line, because this launch is examined while the process is still running.
  const std::string record = launch_record("pid=");
  const pid_t pid = std::atoi(record.c_str() + record.find("pid=") + 4);
  // atoi gives 0 for text that is not a number, and kill with 0 or a negative value signals whole
  // process groups. Stopping here keeps the signal below from reaching anything but the fake.
  ASSERT_GT(pid, 1);
  EXPECT_FALSE(test_support::process_gone(pid)) << "the editor still runs";
  ::kill(pid, SIGTERM);
  // Waiting for the end keeps the process from outliving the test and its directory.
  test_support::wait_for_exit(pid, "the editor's end");

  env.set("FAKE_OPEN_TARGET_MODE", "exit0");
  // Ending early is no error in itself; status 0 within the window counts as success.
  EXPECT_TRUE(open(file, "vscode"));
}

TEST_F(OpenTargets, SystemEntriesGoThroughTheOpener) {
  const std::string real = dir.write("work/x.bin", "x");
  std::filesystem::create_symlink(real, dir.path("link"));
  ASSERT_TRUE(open(dir.path("link"), "default"));
  ASSERT_TRUE(open(dir.path("link"), "finder"));
  ASSERT_EQ(opener.calls.size(), 2u);
  EXPECT_EQ(opener.calls[0].kind, "open_path");
  // Both system targets receive the resolved file, although the link was passed.
  EXPECT_EQ(opener.calls[0].target, real);
  EXPECT_EQ(opener.calls[1].kind, "reveal");
  EXPECT_EQ(opener.calls[1].target, real);
  // Makes the recording opener fail, which shows its message being passed on behind a fixed
  // prefix.
  opener.fail_with = "no file manager";
  EXPECT_EQ(open(real, "finder").error(), "Could not open application: no file manager");
}
