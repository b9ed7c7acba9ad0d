/*
 * Checks the shell component at two levels: the scope functions that decide which command, address
 * or program is accepted, and the page commands sent through a headless application. Execute and
 * kill work on real processes, while opened addresses end in a recording opener, so no browser
 * starts. The tests tell apart two refusals: the access table rejects a window by its label, and
 * the scope rejects the arguments of a window that may call.
 */
#include <signal.h>

#include <fstream>

#include "components_fixture.h"
#include "framework/components/shell.h"
#include "platform/opener.h"
#include "support/wait.h"
#include "util/process.h"

namespace {

using namespace components_test;
using framework::Json;
namespace scope = framework::components::shell_scope;

// One allow entry and an empty deny list. A page asks for "exec-sh" by name, and "cmd" is the
// program that runs. The arguments are a fixed "-c" and one value that has to match \S+, that is,
// contain no whitespace.
framework::CommandScopes exec_sh_scope() {
  return {
      {Json::parse(
          R"({"name":"exec-sh","cmd":"sh","args":["-c",{"validator":"\\S+"}],"sidecar":false})")},
      {}};
}

TEST(ShellScope, RunsOnlyTheOneFormItAllows) {
  struct Case {
    const char* what;
    const char* name;
    const char* args;  // JSON
    bool sidecar;
    bool allowed;
  };
  // The caller's first argument is replaced by the fixed "-c", and everything after the second is
  // dropped: ["x","ls","-la","more"] runs as sh -c ls. The second has to match as a whole, so "ls
  // -la" is refused although "ls" alone would pass. Unicode whitespace such as the no-break space
  // counts as whitespace too.
  const Case cases[] = {
      {"one word", "exec-sh", R"(["ignored","ls"])", false, true},
      {"unicode word", "exec-sh", R"(["x","日本"])", false, true},
      {"extra arguments are dropped", "exec-sh", R"(["x","ls","-la","more"])", false, true},
      {"other program", "sh", R"(["-c","ls"])", false, false},
      {"packaged program", "exec-sh", R"(["-c","ls"])", true, false},
      {"arguments not a list", "exec-sh", R"("-c ls")", false, false},
      {"arguments absent", "exec-sh", "null", false, false},
      {"second argument missing", "exec-sh", R"(["-c"])", false, false},
      {"second argument empty", "exec-sh", R"(["-c",""])", false, false},
      {"second argument not a string", "exec-sh", R"(["-c",7])", false, false},
      {"space", "exec-sh", R"(["-c","ls -la"])", false, false},
      {"tab", "exec-sh", R"(["-c","ls\t-la"])", false, false},
      {"line break", "exec-sh", R"(["-c","ls\n"])", false, false},
      {"leading line break", "exec-sh", R"(["-c","\nls"])", false, false},
      {"no-break space", "exec-sh", R"(["-c","ls\u00a0x"])", false, false},
  };
  for (const auto& c : cases) {
    // The arguments are kept as JSON text so that the table can also hold wrong shapes, such as a
    // bare string or null.
    auto command = scope::resolve_execute(exec_sh_scope(), c.name, Json::parse(c.args), c.sidecar);
    EXPECT_EQ(command.has_value(), c.allowed) << c.what << (command ? "" : ": " + command.error());
    if (command && c.allowed) {
      EXPECT_EQ(command->program, "sh");
      ASSERT_EQ(command->args.size(), 2u) << c.what;
      EXPECT_EQ(command->args[0], "-c");
      EXPECT_EQ(command->args[1], Json::parse(c.args)[1].get<std::string>());
    }
  }
  EXPECT_FALSE(scope::resolve_execute({}, "exec-sh", Json::parse(R"(["-c","ls"])"), false))
      << "no scope: nothing runs";
  auto denied = exec_sh_scope();
  // The deny entry gives only a name and wins over the allow entry, which is still present.
  denied.deny.push_back(Json{{"name", "exec-sh"}});
  EXPECT_FALSE(scope::resolve_execute(denied, "exec-sh", Json::parse(R"(["-c","ls"])"), false));
}

TEST(ShellScope, OpenFilterTakesOnlyAddressesWithAWordAfterTheScheme) {
  struct Case {
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com", true},
      {"http://example.com/x?y", true},
      {"mailto:someone@example.com", true},
      {"tel:0123456", true},
      {"https://日本.jp", true},
      {"tel:+123456", false},
      {"https://-example.com", false},
      {"https://", false},
      {"https://a", false},
      {"https://ab", true},
      {"https:/example.com", false},
      {"HTTPS://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/usr/bin/sh", false},
      {"ftp://example.com", false},
      {" https://example.com", false},
      {"https://a\nb", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scope::open_target_allowed(c.target), c.allowed) << c.target;
}

TEST(ShellScope, SystemProgramsComeFromFixedDirectories) {
  auto sh = scope::system_program("sh");
  ASSERT_TRUE(sh);
  // Either directory is right, depending on the system's layout.
  EXPECT_TRUE(*sh == "/usr/bin/sh" || *sh == "/bin/sh") << *sh;
  EXPECT_FALSE(scope::system_program("no-such-program-here"));
  // A relative path with a slash is refused, while the absolute path below comes back unchanged.
  EXPECT_FALSE(scope::system_program("bin/sh"));
  EXPECT_EQ(scope::system_program("/bin/true").value_or(""), "/bin/true");
}

class ShellComponent : public ::testing::Test {
 protected:
  static std::vector<std::unique_ptr<framework::Component>> with_shell(
      std::shared_ptr<platform::RecordingOpener> opener) {
    std::vector<std::unique_ptr<framework::Component>> v;
    v.push_back(framework::components::shell(opener));
    return v;
  }
  // Declared before app, whose initializer hands it to the component. Sharing it lets a test read
  // the recorded calls and set a failure after the start.
  std::shared_ptr<platform::RecordingOpener> opener = std::make_shared<platform::RecordingOpener>();
  ComponentApp app{with_shell(opener)};
};

TEST_F(ShellComponent, ExecuteRunsShFromMainOnly) {
  // ${IFS} expands to whitespace inside the shell, so the script has separate words there although
  // the argument itself contains no whitespace and passes the scope.
  Json args = {{"program", "exec-sh"},
               {"args", {"-c", "printf${IFS}out;printf${IFS}err>&2;exit${IFS}3"}}};
  auto result = app.ok("main", "plugin:shell|execute", args);
  EXPECT_EQ(result["code"], 3);
  // The process ended by itself, so there is an exit code and no signal.
  EXPECT_EQ(result["signal"], nullptr);
  EXPECT_EQ(result["stdout"], "out");
  EXPECT_EQ(result["stderr"], "err");
  for (const char* window : {"desktop-login", "meeting-1"})
    EXPECT_EQ(app.refused(window, "plugin:shell|execute", args),
              "Command plugin:shell|execute not allowed by ACL");
  // Window "main" passes the access table, so here the space in "echo hi" is what gets refused,
  // with a different message.
  EXPECT_NE(app.refused("main", "plugin:shell|execute",
                        {{"program", "exec-sh"}, {"args", {"-c", "echo hi"}}})
                .find("does not match"),
            std::string::npos);
}

TEST_F(ShellComponent, KillEndsOnlyWhatExecuteStarted) {
  auto pid_file = app.dir / "pid";
  auto running = std::make_shared<framework::headless::CallResult>();
  // Execute answers only when the child ends, so the call must not block. The shell writes its own
  // pid with $$ and then replaces itself with sleep through exec, which keeps that pid; the kill
  // below therefore hits sleep itself.
  framework::headless::invoke_async(
      app.handle, "main", "plugin:shell|execute",
      Json{{"program", "exec-sh"},
           {"args", {"-c", "echo$IFS$$>" + pid_file.string() + ";exec${IFS}sleep${IFS}30"}}},
      running);
  pid_t pid = 0;
  // A missing or still empty file leaves pid at 0, so the wait goes on until a real number can be
  // read.
  ASSERT_TRUE(test_support::wait_until("the child to write its pid", [&] {
    std::ifstream(pid_file) >> pid;
    return pid > 1;
  }));

  // A process of our own, not the component's, is refused and left alone.
  util::SpawnOptions other;
  other.argv = {"/bin/sleep", "30"};
  auto stranger = util::spawn(other);
  ASSERT_TRUE(stranger);
  EXPECT_NE(app.refused("main", "plugin:shell|kill", {{"pid", stranger->pid}})
                .find("not a running child"),
            std::string::npos);
  EXPECT_FALSE(util::try_wait_child(stranger->pid)) << "the stranger must still run";
  // This child belongs to the test, which has to end and reap it itself.
  util::send_signal(stranger->pid, SIGKILL);
  util::wait_child(stranger->pid);

  EXPECT_EQ(app.refused("meeting-1", "plugin:shell|kill", {{"pid", pid}}),
            "Command plugin:shell|kill not allowed by ACL");
  EXPECT_FALSE(app.call("main", "plugin:shell|kill", {{"pid", 1}}).ok);
  app.ok("main", "plugin:shell|kill", {{"pid", pid}});
  // Kill only sends the signal; the pending execute call is answered once the application has been
  // pumped. A killed child is still a successful answer, with the signal in its value.
  ASSERT_TRUE(framework::headless::pump_until(app.handle, [&] { return running->answered; }));
  EXPECT_TRUE(running->ok);
  EXPECT_EQ(running->value["signal"], SIGKILL);
  // Once reaped, the pid may be given to an unrelated process, so it must no longer be accepted.
  EXPECT_FALSE(app.call("main", "plugin:shell|kill", {{"pid", pid}}).ok)
      << "reaped: no second signal";
}

TEST_F(ShellComponent, OpenFiltersThenUsesTheOpener) {
  app.ok("main", "plugin:shell|open", {{"path", "https://example.com/page"}});
  ASSERT_EQ(opener->calls.size(), 1u);
  EXPECT_EQ(opener->calls[0].kind, "open");
  EXPECT_EQ(opener->calls[0].target, "https://example.com/page");

  app.refused("main", "plugin:shell|open", {{"path", "file:///etc/passwd"}});
  // The address alone would pass; naming a program in "with" is what gets refused.
  app.refused("main", "plugin:shell|open", {{"path", "https://x.org"}, {"with", "firefox"}});
  EXPECT_EQ(app.refused("desktop-login", "plugin:shell|open", {{"path", "https://example.com"}}),
            "Command plugin:shell|open not allowed by ACL");
  // Still the one call from the start: no refused request reached the opener.
  EXPECT_EQ(opener->calls.size(), 1u);

  // An error from the opener itself reaches the page with its text unchanged.
  opener->fail_with = "no handler";
  EXPECT_EQ(app.refused("main", "plugin:shell|open", {{"path", "mailto:a@b.c"}}), "no handler");
}

TEST(ShellPageScript, HandsBlankLinksToOpen) {
  auto shell = framework::components::shell();
  auto script = shell->page_script();
  for (const char* part :
       {"'_blank'", "plugin:shell|open", "preventDefault", "DOMContentLoaded", "mailto:", "tel:"})
    EXPECT_NE(script.find(part), std::string::npos) << part;
}

}  // namespace
