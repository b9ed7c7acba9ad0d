/*
 * Drives the open and save dialogs through a scripted backend whose answers are queued beforehand
 * and whose received options are recorded. The fixture shares one backend between the component
 * and the test, so a test queues an answer, sends a page command and then compares the reply or
 * the recorded options. Saving is called from C++ rather than by a page command: it blocks a
 * worker thread while the test thread pumps the application.
 */
#include <future>
#include <thread>

#include "components_fixture.h"
#include "framework/components/dialog_backend.h"

namespace {

using namespace components_test;
using framework::Json;
namespace fc = framework::components;

class DialogComponent : public ::testing::Test {
 protected:
  static std::vector<std::unique_ptr<framework::Component>> with_dialog(
      std::shared_ptr<fc::ScriptedDialogBackend> b) {
    std::vector<std::unique_ptr<framework::Component>> v;
    v.push_back(fc::dialog(b));
    return v;
  }
  // Must stay above app: members are initialized in declaration order, and app's initializer
  // already passes this pointer on.
  std::shared_ptr<fc::ScriptedDialogBackend> backend =
      std::make_shared<fc::ScriptedDialogBackend>();
  ComponentApp app{with_dialog(backend)};
};

TEST_F(DialogComponent, OpenAnswersTheChoice) {
  struct Case {
    const char* what;
    Json args;
    fc::OpenResult chosen;
    bool ok;
    Json answer;
  };
  // The answer's shape follows "multiple", not the number of chosen paths: one path is a bare
  // string without the option and a one-element list with it. An empty choice means cancelled,
  // which is a success with null.
  const Case cases[] = {
      {"cancelled", Json::object(), std::vector<std::string>{}, true, nullptr},
      {"one file", Json::object(), std::vector<std::string>{"/a/b.txt"}, true, "/a/b.txt"},
      {"several",
       {{"multiple", true}},
       std::vector<std::string>{"/a", "/b"},
       true,
       Json({"/a", "/b"})},
      {"one of several allowed",
       {{"multiple", true}},
       std::vector<std::string>{"/a"},
       true,
       Json({"/a"})},
      {"backend failure", Json::object(), std::unexpected(std::string("not a local file")), false,
       "not a local file"},
  };
  for (const auto& c : cases) {
    backend->push_open(c.chosen);
    auto r = app.call("main", "plugin:dialog|open", c.args);
    EXPECT_TRUE(r.answered) << c.what;
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.value, c.answer) << c.what;
  }
}

TEST_F(DialogComponent, OpenPassesItsOptionsAndChecksThem) {
  // No answer is queued, because only the options that reach the backend matter here. In "filters"
  // the innermost pairs form one object and the braces around it make the list.
  app.ok("meeting-1", "plugin:dialog|open",
         {{"title", "Pick"},
          {"directory", true},
          {"defaultPath", "/home"},
          {"filters", {{{"name", "Text"}, {"extensions", {"txt", "md"}}}}}});
  auto seen = backend->opened();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].title, "Pick");
  EXPECT_TRUE(seen[0].directory);
  // "multiple" was not sent, so this is its default.
  EXPECT_FALSE(seen[0].multiple);
  EXPECT_EQ(seen[0].default_path, "/home");
  ASSERT_EQ(seen[0].filters.size(), 1u);
  EXPECT_EQ(seen[0].filters[0].extensions, (std::vector<std::string>{"txt", "md"}));

  // Wrong shapes in turn: filters that are not a list, a filter without extensions, and a flag
  // given as text.
  for (Json bad :
       {Json{{"filters", "txt"}}, Json{{"filters", {{{"name", "x"}}}}}, Json{{"multiple", "yes"}}})
    app.refused("main", "plugin:dialog|open", bad);
  EXPECT_EQ(backend->opened().size(), 1u) << "a bad call shows no dialog";
  EXPECT_EQ(app.refused("desktop-login", "plugin:dialog|open"),
            "Command plugin:dialog|open not allowed by ACL");
}

TEST_F(DialogComponent, AlertAndConfirmAreRefusedEverywhere) {
  for (const char* window : {"main", "desktop-login", "meeting-1"}) {
    EXPECT_EQ(app.refused(window, "plugin:dialog|message", {{"message", "hi"}}),
              "Command plugin:dialog|message not allowed by ACL");
    EXPECT_EQ(app.refused(window, "plugin:dialog|confirm", {{"message", "sure?"}}),
              "Command plugin:dialog|confirm not allowed by ACL");
  }
  // The script is only searched as text, not run.
  auto script = fc::dialog(backend)->page_script();
  for (const char* part :
       {"window.alert", "window.confirm", "plugin:dialog|message", "plugin:dialog|confirm"})
    EXPECT_NE(script.find(part), std::string::npos) << part;
}

TEST_F(DialogComponent, SaveDialogForCommandBodies) {
  // The only queued save answer. The second call below finds the queue empty, which counts as a
  // cancelled dialog.
  backend->push_save(std::optional<std::string>("/home/u/notes.md"));
  fc::SaveDialogOptions options;
  options.filters = {{"Markdown", {"md"}}};
  options.default_name = "notes.md";
  auto answer =
      std::async(std::launch::async, [&] { return fc::save_file_blocking(app.handle, options); });
  // Polls without blocking, so this thread stays free to pump. A deferred future would never
  // report ready, hence std::launch::async above.
  framework::headless::pump_until(app.handle, [&] {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  auto saved = answer.get();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->value_or(""), "/home/u/notes.md");
  EXPECT_EQ(backend->saved().at(0).default_name, "notes.md");

  // Cancelled: no path and no error; on the main thread it cannot wait.
  auto cancelled =
      std::async(std::launch::async, [&] { return fc::save_file_blocking(app.handle, options); });
  framework::headless::pump_until(app.handle, [&] {
    return cancelled.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  auto none = cancelled.get();
  // Two layers: the outer result says whether the dialog could be shown, the inner optional
  // whether a path was chosen.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fc::save_file_blocking(app.handle, options));
}

TEST(SaveDialog, NeedsTheDialogComponent) {
  ComponentApp app;
  // Runs on a worker thread, so that the missing component is the reason for the failure and not
  // the thread. Nothing pumps meanwhile, so the call has to return by itself.
  auto r =
      std::async(std::launch::async, [&] { return fc::save_file_blocking(app.handle, {}); }).get();
  EXPECT_FALSE(r);
}

}  // namespace
