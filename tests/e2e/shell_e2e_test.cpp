// The shell's own behaviour in the real window: hide on close and reopen on a second launch,
// HTML previews, and the dispatch's answers to bad calls.
#include <gtest/gtest.h>

#include <csignal>
#include "harness/shell_test.h"

#include "util/process.h"

namespace {

using e2e::Json;
using namespace std::chrono_literals;

// TEVARO_E2E_ECHO also enables "e2e_request_close", the window manager's close request.
class ShellE2e : public e2e::ShellSuite<ShellE2e> {
 public:
  static void configure(e2e::ShellOptions& options) { options.env["TEVARO_E2E_ECHO"] = "1"; }
};

bool main_visible(e2e::ShellSession& shell) {
  auto visible = shell.invoke("plugin:window|is_visible", Json{{"label", "main"}});
  return visible && visible->ok && visible->value == true;
}

TEST_F(ShellE2e, UnknownCommandAndMalformedArgumentAreRefused) {
  auto unknown = shell().invoke("no_such_command");
  ASSERT_TRUE(unknown) << unknown.error().describe();
  EXPECT_FALSE(unknown->ok);
  EXPECT_EQ(unknown->value, "command no_such_command not found");

  auto malformed = shell().invoke("zorvek_server_bootstrap", Json{{"accountId", 7}});
  ASSERT_TRUE(malformed) << malformed.error().describe();
  EXPECT_FALSE(malformed->ok);
  EXPECT_EQ(
      malformed->value,
      "invalid args `accountId` for command `zorvek_server_bootstrap`: invalid type: integer `7`, "
      "expected a string");
}

// The preview's own script reports to the page; after a reload the id no longer serves. Its
// script posts while the frame loads, so once the frame has loaded, a message the page posts to
// itself comes after the preview's, in the order they were posted: that one arriving first means
// the preview never spoke.
constexpr const char* kLoadPreview = R"JS(
  const [id, done] = arguments;
  const frame = document.createElement('iframe');
  const loaded = 'frame loaded ' + Math.random();
  window.addEventListener('message', (e) => {
    done(e.data === loaded ? 'no message' : String(e.data));
  }, { once: true });
  frame.onload = () => window.postMessage(loaded, '*');
  frame.src = 'zorvek-preview://localhost/' + id;
  document.body.appendChild(frame);
)JS";

TEST_F(ShellE2e, PreviewIsServedUnderItsSchemeAndDroppedOnReload) {
  auto id =
      shell().invoke("register_html_preview",
                     Json{{"html", "<script>parent.postMessage('preview says hi', '*')</script>"}});
  ASSERT_TRUE(id && id->ok) << (id ? id->value.dump() : id.error().describe());
  ASSERT_TRUE(id->value.is_string());
  auto served = shell().execute_async(kLoadPreview, Json::array({id->value}));
  ASSERT_TRUE(served) << served.error().describe();
  EXPECT_EQ(*served, "preview says hi");

  ASSERT_TRUE(shell().navigate(e2e::app_url()));
  ASSERT_TRUE(shell().wait_for_page(true, 20s));
  auto after = shell().execute_async(kLoadPreview, Json::array({id->value}));
  ASSERT_TRUE(after) << after.error().describe();
  EXPECT_EQ(*after, "no message");
}

TEST_F(ShellE2e, ClosingHidesTheWindowAndASecondLaunchShowsIt) {
  ASSERT_TRUE(main_visible(shell()));
  auto closed = shell().invoke("e2e_request_close", Json{{"label", "main"}});
  ASSERT_TRUE(closed) << closed.error().describe();
  ASSERT_TRUE(closed->ok) << closed->value.dump();
  EXPECT_EQ(closed->value, true) << "the main window must survive its close request";
  ASSERT_TRUE(e2e::wait_until([&] { return !main_visible(shell()); }, 5s))
      << "still visible after close";
  ASSERT_TRUE(shell().alive()) << "closing the main window must not end the process";

  // The second launch hands over to the running shell and leaves.
  util::SpawnOptions second;
  second.argv = {TEVARO_SHELL_BINARY};
  auto env = util::current_environment();
  for (const auto& [k, v] : shell().environment()) env[k] = v;
  second.env = env;
  auto child = util::spawn(second);
  ASSERT_TRUE(child) << child.error();
  auto status = util::wait_child_for(child->pid, 20s);
  if (!status) util::send_signal(child->pid, SIGKILL), util::wait_child(child->pid);
  ASSERT_TRUE(status) << "the second launch did not leave";
  EXPECT_TRUE(status->exited && status->code == 0);
  EXPECT_TRUE(e2e::wait_until([&] { return main_visible(shell()); }, 5s))
      << "reopen did not show the window";
}

}  // namespace
