// The page keeps a workbench of the fake sidecar running: ensure (seeing "starting" then
// "running"), the status list, and the stop.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "harness/shell_test.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;

// A temporary tree holding a server home with one installed workbench package, and a resource
// directory with an empty server folder. It is removed again on destruction, where the error_code
// form keeps remove_all from throwing out of the destructor.
struct Store {
  fs::path root;
  Store() {
    std::string pattern = (fs::temp_directory_path() / "tevaro-workbench-e2e-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "resources/zorvek-server");
    // The last two folders are the workbench's code and version; the test asks for "demo" and
    // "1.0.0" and has to match them.
    const fs::path package = root / "home/workbenches/packages/demo/1.0.0";
    fs::create_directories(package / "bin");
    fs::copy_file(fs::path(TEVARO_FAKES_DIR) / "fake_workbench_sidecar", package / "bin/server");
    // The two raw strings join into one JSON object. `entrypoint` is relative to the package
    // folder and names the sidecar copied just above.
    std::ofstream(package / "package_manifest.json")
        << R"({"schemaVersion":1,"entrypoint":"bin/server","hostEnv":"APP_HOST","portEnv":"APP_PORT",)"
        << R"("healthPath":"/health","versionPath":"/version","startupTimeoutSeconds":20})";
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on first use, which is in configure, so the files exist before the options are put to use.
// As a function-local static it stays until the program exits, and both paths in the options come
// from the same tree.
Store& store() {
  static Store s;
  return s;
}

class WorkbenchE2e : public e2e::ShellSuite<WorkbenchE2e> {
 public:
  static void configure(e2e::ShellOptions& options) {
    options.env["TEVARO_SERVER_HOME"] = (store().root / "home").string();
    options.env["TEVARO_RESOURCE_DIR"] = (store().root / "resources").string();
  }
};

TEST_F(WorkbenchE2e, PageEnsuresListsAndStopsAWorkbench) {
  // The shell is asked for its own platform and architecture, so the request below fits whatever
  // machine runs the test.
  auto target = shell().invoke("get_workbench_host_target");
  ASSERT_TRUE(target && target->ok) << (target ? target->value.dump() : target.error().describe());
  const Json input{{"workbenchId", "demo"},
                   {"workbenchCode", "demo"},
                   {"version", "1.0.0"},
                   {"platform", target->value["platform"]},
                   {"arch", target->value["arch"]}};
  const Json auth{{"accountId", "e2e-account"}, {"userToken", "e2e-token"}};

  // Listen first, then ensure; the page gathers the states it hears.
  auto ensured = shell().execute_async(R"JS(
    const [input, authContext, done] = arguments;
    (async () => {
      const states = [];
      const unlisten = await window.__shell.listen('workbench-sidecar-status-changed',
                                                  ({ payload }) => states.push(payload.state));
      let result;
      try {
        result = { ok: true, value: await window.__shell.invoke('ensure_workbench_sidecar', { input, authContext }) };
      } catch (e) {
        result = { ok: false, value: e };
      }
      const deadline = Date.now() + 5000;
      while (states.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      unlisten();
      done({ result, states });
    })().catch((e) => done({ error: String(e) }));
  )JS",
                                       Json::array({input, auth}));
  ASSERT_TRUE(ensured) << ensured.error().describe();
  ASSERT_TRUE((*ensured)["result"]["ok"]) << ensured->dump();
  const Json started = (*ensured)["result"]["value"];
  // The listener is in place before the ensure, so "starting" cannot be missed. Events may trail
  // the answer, hence the script's wait of up to 5 seconds for two states. The comparison is
  // exact: a repeated state or another order fails.
  EXPECT_EQ((*ensured)["states"], (Json::array({"starting", "running"}))) << ensured->dump();
  EXPECT_TRUE(started["baseUrl"].get<std::string>().starts_with("http://127.0.0.1:"));
  const auto pid = started["pid"].get<std::uint32_t>();
  // The pid is checked against /proc, so the answer must name a live process. The same pid serves
  // again for the list and after the stop.
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));

  auto listed = shell().invoke("list_workbench_sidecar_status");
  ASSERT_TRUE(listed && listed->ok) << (listed ? listed->value.dump() : listed.error().describe());
  ASSERT_EQ(listed->value["total"], 1) << listed->value.dump();
  EXPECT_EQ(listed->value["items"][0]["state"], "running");
  EXPECT_EQ(listed->value["items"][0]["pid"], pid);

  auto stopped = shell().invoke("stop_workbench_sidecar", {{"input", {{"workbenchId", "demo"}}}});
  ASSERT_TRUE(stopped && stopped->ok)
      << (stopped ? stopped->value.dump() : stopped.error().describe());
  EXPECT_EQ(stopped->value["state"], "stopped");
  // An exited child keeps its /proc entry until its parent has waited for it. The stop must
  // therefore have ended and reaped the sidecar by the time it answers.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  // A stopped workbench stays in the list with its new state; it is not dropped from it.
  auto after = shell().invoke("list_workbench_sidecar_status");
  ASSERT_TRUE(after && after->ok);
  EXPECT_EQ(after->value["items"][0]["state"], "stopped");
}

}  // namespace
