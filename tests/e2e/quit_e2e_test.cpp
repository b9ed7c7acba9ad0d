// Ctrl+Q in the shell's window quits it through the normal exit: the process ends with status
// 0 and the exit hooks ran (a running workbench sidecar was stopped). The window also carries
// the desktop identity launchers match it by: WM_CLASS is the application id, and it has an
// icon. The key press is a real one (XTEST through xdotool), so GTK's shortcuts see it as a
// user's.
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/generated_context.h"
#include "harness/shell_session.h"
#include "support/wait.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;

// Runs a tool to its end; its standard output, or nothing when it fails.
std::optional<std::string> run_tool(std::vector<std::string> argv) {
  util::SpawnOptions options;
  options.argv = std::move(argv);
  options.stdout_mode = util::Stdio::Pipe;
  options.stderr_mode = util::Stdio::Inherit;
  auto child = util::spawn(options);
  if (!child) return std::nullopt;
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(child->stdout_fd, chunk, sizeof chunk)) > 0;)
    out.append(chunk, static_cast<std::size_t>(n));
  ::close(child->stdout_fd);
  auto status = util::wait_child(child->pid);
  if (!status || !status->exited || status->code != 0) return std::nullopt;
  return out;
}

struct QuitFixture {
  fs::path root;
  QuitFixture() {
    std::string pattern = (fs::temp_directory_path() / "tevaro-quit-e2e-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "resources/zorvek-server");
    const fs::path package = root / "home/workbenches/packages/demo/1.0.0";
    fs::create_directories(package / "bin");
    fs::copy_file(fs::path(TEVARO_FAKES_DIR) / "fake_workbench_sidecar", package / "bin/server");
    std::ofstream(package / "package_manifest.json")
        << R"({"schemaVersion":1,"entrypoint":"bin/server","hostEnv":"APP_HOST","portEnv":"APP_PORT",)"
        << R"("healthPath":"/health","versionPath":"/version","startupTimeoutSeconds":20})";
    // The driver starts this in place of the shell: it runs the shell and keeps its status.
    std::ofstream(root / "shell.sh") << "#!/bin/sh\n\"$TEVARO_QUIT_SHELL\" \"$@\"\n"
                                     << "echo $? > \"$TEVARO_QUIT_STATUS.part\"\n"
                                     << "mv \"$TEVARO_QUIT_STATUS.part\" \"$TEVARO_QUIT_STATUS\"\n";
    fs::permissions(root / "shell.sh", fs::perms::owner_all);
  }
  ~QuitFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string status_file() const { return (root / "status").string(); }
};

TEST(QuitE2e, CtrlQEndsTheShellThroughTheNormalExit) {
  ASSERT_EQ(::access("/usr/bin/xdotool", X_OK), 0) << "xdotool (scripts/install-deps.sh test)";
  QuitFixture fixture;
  e2e::ShellOptions options;
  options.shell_binary = (fixture.root / "shell.sh").string();
  options.env["TEVARO_QUIT_SHELL"] = TEVARO_SHELL_BINARY;
  options.env["TEVARO_QUIT_STATUS"] = fixture.status_file();
  options.env["TEVARO_SERVER_HOME"] = (fixture.root / "home").string();
  options.env["TEVARO_RESOURCE_DIR"] = (fixture.root / "resources").string();
  auto started = e2e::ShellSession::start(options);
  if (!started) started = e2e::ShellSession::start(options);  // the bus name race, as in suites
  ASSERT_TRUE(started) << started.error();
  auto& shell = **started;

  // A sidecar runs: only the exit hooks stop it (it has a process group of its own).
  auto target = shell.invoke("get_workbench_host_target");
  ASSERT_TRUE(target && target->ok) << (target ? target->value.dump() : target.error().describe());
  const Json input{{"workbenchId", "demo"},
                   {"workbenchCode", "demo"},
                   {"version", "1.0.0"},
                   {"platform", target->value["platform"]},
                   {"arch", target->value["arch"]}};
  auto ensured = shell.invoke(
      "ensure_workbench_sidecar",
      {{"input", input}, {"authContext", {{"accountId", "e2e"}, {"userToken", "e2e-token"}}}});
  ASSERT_TRUE(ensured && ensured->ok)
      << (ensured ? ensured->value.dump() : ensured.error().describe());
  const auto sidecar = static_cast<pid_t>(ensured->value["pid"].get<std::uint32_t>());
  ASSERT_GT(sidecar, 1);
  ASSERT_FALSE(test_support::process_gone(sidecar));
  // Should the exit hooks not run, the sidecar would outlive the shell: not past this test.
  struct SidecarGuard {
    pid_t pid;
    ~SidecarGuard() {
      if (!test_support::process_gone(pid)) util::send_signal(pid, SIGKILL);
    }
  } guard{sidecar};

  // The window by its class: the application id, as the desktop entry's StartupWMClass.
  const std::string id(context::kIdentifier);
  auto found = run_tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--classname",
                         "^" + id + "$"});
  ASSERT_TRUE(found && !found->empty()) << "no visible window of class " << id;
  const std::string window = found->substr(0, found->find('\n'));
  auto wm_class = run_tool({"/usr/bin/xprop", "-id", window, "WM_CLASS"});
  ASSERT_TRUE(wm_class);
  EXPECT_NE(wm_class->find("\"" + id + "\", \"" + id + "\""), std::string::npos) << *wm_class;
  auto icon = run_tool({"/usr/bin/xprop", "-id", window, "-notype", "_NET_WM_ICON"});
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->find("not found"), std::string::npos) << "no window icon: " << *icon;

  ASSERT_TRUE(run_tool({"/usr/bin/xdotool", "windowfocus", "--sync", window}));
  ASSERT_TRUE(run_tool({"/usr/bin/xdotool", "key", "--clearmodifiers", "ctrl+q"}));

  ASSERT_TRUE(test_support::wait_until("the shell to end and its status to be kept",
                                       [&] { return fs::exists(fixture.status_file()); }));
  std::string status;
  std::ifstream(fixture.status_file()) >> status;
  EXPECT_EQ(status, "0");
  // Stopped before the shell ended; a moment's grace for its reaping only.
  EXPECT_TRUE(test_support::wait_for_exit(sidecar, "the sidecar stopped by the exit hooks",
                                          std::chrono::seconds(5)));
  shell.stop();
}

}  // namespace
