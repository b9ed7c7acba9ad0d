// The workspace commands through the dispatch, in a headless application with the scripted
// dialog.
#include "app/app_lib_dispatch.h"

#include <future>
#include <set>
#include <sstream>

#include "framework/components/components.h"
#include "framework/components/dialog_backend.h"
#include "framework/headless.h"
#include "platform/opener.h"
#include "support/headless_app.h"
#include "util/base64.h"
#include "workspace_test_support.h"

namespace fw = framework;
namespace fc = framework::components;
using workspace_test::TempDir;

namespace {

// A save dialog that stays open until the test answers it.
struct OpenDialogs : fc::DialogBackend {
  std::mutex mutex;
  std::vector<std::function<void(fc::SaveResult)>> pending;
  void open(const fc::OpenDialogOptions&, std::function<void(fc::OpenResult)> done) override {
    done(fc::OpenResult{});
  }
  // Keeps the callback and returns without calling it, so the command behind the dialog stays
  // suspended until a test calls the stored function.
  void save(const fc::SaveDialogOptions&, std::function<void(fc::SaveResult)> done) override {
    std::lock_guard lock(mutex);
    pending.push_back(std::move(done));
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return pending.size();
  }
};

// Runs commands against a headless application built in the constructor. A test queues dialog
// answers with push_save(), then calls run(), which gives the reply as one string to compare. A
// save dialog that finds no queued answer counts as cancelled, and the tests below rely on that.
struct SaveCommands : ::testing::Test {
  TempDir dir;
  std::shared_ptr<fc::ScriptedDialogBackend> dialogs =
      std::make_shared<fc::ScriptedDialogBackend>();
  std::shared_ptr<fc::DialogBackend> backend = dialogs;
  std::optional<fw::App> app;

  SaveCommands() { build(); }
  explicit SaveCommands(std::shared_ptr<fc::DialogBackend> other) : backend(std::move(other)) {
    build();
  }

  void build() {
    fw::Builder builder;
    // The application gets a single async worker, so a command that held it while a dialog is open
    // would stall the others; OpenDialogsDoNotStallOtherCommands depends on this.
    builder.options(test_support::headless_options(1, 4));
    builder.plugin(fc::dialog(backend));
    app = test_support::start_headless(builder,
                                       test_support::headless_context("test.tevaro.workspace"));
  }

  // Starts the command as the dispatch runs it: the arguments read from the call, the body
  // where its entry says.
  std::future<app_lib::Reply> start(const fw::Invoke& call) {
    // An unknown command or arguments that cannot be read throw here on the test thread, so they
    // fail the test instead of becoming a reply. The error texts compared in this fixture
    // therefore come from the command bodies, through the future.
    auto h = app->handle();
    const auto* entry = app_lib::find_command(call.command);
    if (!entry) throw std::runtime_error("no command " + call.command);
    auto args = app_lib::read_command_args(*entry, h, call);
    if (!args) throw std::runtime_error(args.error());
    return asio::co_spawn(h.runtime().io(), args->run_task(), asio::use_future);
  }

  // Runs the command while the test thread serves the main loop (the dialogs open there).
  std::string run(const fw::Invoke& call) {
    auto h = app->handle();
    // Getting the future straight away would hang a command that opens a dialog, since this thread
    // has to serve the loop it opens on. The zero wait just asks whether the reply is there.
    auto future = start(call);
    fw::headless::pump_until(
        h, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return text_of(future.get());
  }
  std::string run(std::string command, fw::Json args) {
    return run(call_of(std::move(command), std::move(args)));
  }

  // The payload is either JSON or raw bytes, and the kind matters: the bundle commands refuse
  // JSON, so their tests pass fw::Bytes through this function.
  static fw::Invoke call_of(std::string command, fw::Payload payload) {
    fw::Invoke call;
    call.command = std::move(command);
    call.webview_label = call.window_label = "main";
    call.payload = std::move(payload);
    return call;
  }
  // Success gets the prefix ok: and then JSON, so a reply of null reads ok:null and a path keeps
  // its quotes; an error is its bare text. Text the command has already serialised is taken as it
  // is, otherwise the answer is dumped. An error that is not a JSON string would throw here.
  static std::string text_of(const app_lib::Reply& reply) {
    if (!reply.answer) return reply.answer.error().get<std::string>();
    return "ok:" + (reply.json_text ? *reply.json_text : reply.answer->dump());
  }
};

}  // namespace

TEST_F(SaveCommands, RecipeGoesWhereTheDialogSaysOrNowhereWhenCancelled) {
  const std::string target = dir.path("plan.md");
  dialogs->push_save(std::optional<std::string>(target));
  EXPECT_EQ(
      run("save_recipe_file", {{"suggestedFilename", "notes/plan.md"}, {"content", "# plan"}}),
      "ok:true");
  EXPECT_EQ(test_support::read_text(target), "# plan");
  ASSERT_EQ(dialogs->saved().size(), 1u);
  const auto asked = dialogs->saved()[0];  // a copy: saved() answers by value
  // The suggested name reaches the dialog unchanged, folder part included, while the image command
  // offers cat.png for a/cat.jpeg.
  EXPECT_EQ(asked.default_name, "notes/plan.md");
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].name, "Markdown");
  EXPECT_EQ(asked.filters[0].extensions, std::vector<std::string>{"md"});
  EXPECT_TRUE(asked.title.empty());
  EXPECT_TRUE(asked.default_path.empty());

  // The one queued answer is used up, so this dialog is cancelled and the command answers false
  // rather than an error.
  EXPECT_EQ(run("save_recipe_file", {{"suggestedFilename", "x.md"}, {"content", "y"}}), "ok:false")
      << "cancelled";
  // plan.md was written above as a regular file, so nothing can be created below it and the write
  // fails.
  dialogs->push_save(std::optional<std::string>(dir.path("plan.md/inside.md")));
  EXPECT_TRUE(run("save_recipe_file", {{"suggestedFilename", "x.md"}, {"content", "y"}})
                  .starts_with("无法保存 Recipe: "));
  dialogs->push_save(std::optional<std::string>("relative.md"));
  EXPECT_TRUE(run("save_recipe_file", {{"suggestedFilename", "x.md"}, {"content", "y"}})
                  .starts_with("无法解析保存路径: "));
}

TEST_F(SaveCommands, BundleBodyIsCheckedBeforeAnyDialog) {
  EXPECT_EQ(run("save_recipe_bundle_file", fw::Json::object()),
            "Recipe Bundle 必须使用二进制数据保存");
  EXPECT_EQ(run(call_of("save_recipe_bundle_file", fw::Bytes{})), "Recipe Bundle 内容为空");
  EXPECT_TRUE(dialogs->saved().empty());

  const std::string target = dir.path("b.zip");
  dialogs->push_save(std::optional<std::string>(target));
  auto bundle = call_of("save_recipe_bundle_file", fw::Bytes{'P', 'K'});
  // The body is the archive itself, so the suggested name travels in this header. The dialog is
  // offered the name with .zip added.
  bundle.headers.set("x-zorvek-recipe-bundle-filename", "V2Vla2x5");
  EXPECT_EQ(run(bundle), "ok:true");
  EXPECT_EQ(test_support::read_text(target), "PK");
  EXPECT_EQ(dialogs->saved().at(0).default_name, "Weekly.zip");
  EXPECT_EQ(dialogs->saved().at(0).filters.at(0).name, "ZIP");
}

TEST_F(SaveCommands, MeetingDirectoryProbeAndExport) {
  // The probe has nothing to report on success, hence null; the export answers with the full path
  // it wrote, built as title, hyphen, date and .md.
  EXPECT_EQ(run("validate_meeting_export_directory", {{"directory", dir.path()}}), "ok:null");
  EXPECT_EQ(run("validate_meeting_export_directory", {{"directory", ""}}),
            "Export directory is unavailable");
  EXPECT_EQ(run("export_meeting_minutes", {{"title", "Sync"},
                                           {"date", "2025-03-04"},
                                           {"markdown", "# m"},
                                           {"directory", dir.path()}}),
            "ok:\"" + dir.path("Sync-2025-03-04.md") + "\"");
}

TEST_F(SaveCommands, ImageAndMigrationSavesThroughTheDialog) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "px";
  dialogs->push_save(std::optional<std::string>(dir.path("cat.png")));
  auto image = [&](const char* name, const char* mime) {
    return run("save_chat_image",
               {{"suggestedName", name}, {"mime", mime}, {"base64", util::base64_encode(png)}});
  };
  // One answer is queued, so this save succeeds and the next one is cancelled. Cancelling gives
  // null here, since success is an object with the path, where the recipe and migration commands
  // give false.
  EXPECT_EQ(image("a/cat.jpeg", "image/png"), "ok:{\"path\":\"" + dir.path("cat.png") + "\"}");
  EXPECT_EQ(test_support::read_text(dir.path("cat.png")), png);
  EXPECT_EQ(dialogs->saved().at(0).default_name, "cat.png");
  EXPECT_EQ(dialogs->saved().at(0).filters.at(0).name, "Image");
  EXPECT_EQ(image("x", "image/png"), "ok:null");
  // The bytes are a PNG declared as a GIF, so the check fails before a dialog opens; the count
  // stays at two.
  EXPECT_EQ(image("x", "image/gif"), "图片内容与格式不符或超过 20 MiB");
  EXPECT_EQ(dialogs->saved().size(), 2u) << "a bad image opens no dialog";

  const std::string bundle = R"({"format":"tevaro-migration","version":1})";
  dialogs->push_save(std::optional<std::string>(dir.path("m.tevaro-migration")));
  EXPECT_EQ(run(call_of("save_migration_bundle", fw::Bytes(bundle.begin(), bundle.end()))),
            "ok:true");
  EXPECT_EQ(test_support::read_text(dir.path("m.tevaro-migration")), bundle);
  // Index 2 because the two image dialogs came first.
  const auto asked = dialogs->saved().at(2);
  EXPECT_EQ(asked.default_name, "Tevaro.tevaro-migration");
  EXPECT_EQ(asked.filters.at(0).name, "Tevaro migration");
  EXPECT_EQ(run(call_of("save_migration_bundle", fw::Bytes(bundle.begin(), bundle.end()))),
            "ok:false");
  EXPECT_EQ(run("save_migration_bundle", fw::Json::object()), "IMPORT_MIGRATION_INVALID");
  // A byte-order mark before otherwise valid JSON makes the bundle invalid. The four dialogs at
  // the end are two for images and two for the migration.
  const std::string marked = "\xEF\xBB\xBF" + bundle;
  EXPECT_EQ(run(call_of("save_migration_bundle", fw::Bytes(marked.begin(), marked.end()))),
            "IMPORT_MIGRATION_INVALID");
  EXPECT_EQ(dialogs->saved().size(), 4u) << "a byte-order mark is refused before any dialog";
}

// A text with U+0000 names no file: every path argument answers as for a path that does not
// exist, instead of being cut at the NUL (which would name the file before it).
TEST_F(SaveCommands, APathWithANulNamesNoFile) {
  const std::string w = dir.mkdir("w");
  dir.write("w/three.txt", "three");
  dir.write("w/pic.svg", "<svg/>");
  // The length has to be given: built from the literal alone, the string would end at the NUL and
  // be empty.
  const std::string nul("\0", 1);
  // Lists the folder before and after, so a staged file or an exported text that slipped through
  // shows as a new name.
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(w)) out.insert(e.path().string());
    return out;
  };
  const auto before = names();
  // Replaces the process-wide opener, so a path that got through would be recorded rather than
  // opened on the desktop; the previous opener is put back after the loop.
  auto recorded = std::make_shared<platform::RecordingOpener>();
  const auto previous = platform::opener();
  platform::set_opener(recorded);
  auto h = app->handle();
  auto preview = [&](std::string path, bool image_only) {
    return run("read_artifact_file", {{"path", std::move(path)}, {"imageOnly", image_only}});
  };
  const fw::Json files = fw::Json::array({{{"path", "a.txt"}, {"base64", "QQ=="}}});
  // Each argument with a NUL, and the same call with a path that does not exist.
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> call;
    std::string with_nul, missing;
  } cases[] = {
      {"read_artifact_file path", [&](const std::string& p) { return preview(p, false); },
       w + "/three.txt" + nul + ".md", w + "/missing.md"},
      {"read_artifact_file path, image only",
       [&](const std::string& p) { return preview(p, true); }, w + "/three.txt" + nul + ".png",
       w + "/missing.png"},
      {"inspect_library_file path",
       [&](const std::string& p) {
         return run("inspect_library_file", {{"path", p}});
       },
       w + "/three.txt" + nul, w + "/missing"},
      {"stat_workspace_artifacts directory",
       [&](const std::string& p) {
         return run("stat_workspace_artifacts", {{"directory", p}, {"paths", fw::Json::array()}});
       },
       w + nul + "/x", w + "/missing"},
      {"stat_workspace_artifacts paths",
       [&](const std::string& p) {
         return run("stat_workspace_artifacts",
                    {{"directory", w}, {"paths", fw::Json::array({p})}});
       },
       w + "/three.txt" + nul + ".md", w + "/missing.md"},
      {"open_artifact_path path",
       [&](const std::string& p) {
         return run("open_artifact_path", {{"path", p}});
       },
       w + "/three.txt" + nul, w + "/missing"},
      {"reveal_artifact_path path",
       [&](const std::string& p) {
         return run("reveal_artifact_path", {{"path", p}});
       },
       w + "/three.txt" + nul, w + "/missing"},
      {"open_artifact_with_target path",
       [&](const std::string& p) {
         return run("open_artifact_with_target", {{"path", p}, {"targetId", "default"}});
       },
       w + "/three.txt" + nul + ".md", w + "/missing.md"},
      {"stage_chat_attachment directory",
       [&](const std::string& p) {
         // A cut at the NUL would leave w itself, and the attachment would be staged into the
         // workspace.
         return run("stage_chat_attachment",
                    {{"directory", p}, {"name", "a.txt"}, {"base64", "QQ=="}});
       },
       w + nul + "/no/such/dir", w + "/no/such/dir"},
      {"stage_chat_folder directory",
       [&](const std::string& p) {
         return run("stage_chat_folder", {{"directory", p}, {"name", "f"}, {"files", files}});
       },
       w + nul + "/no/such/dir", w + "/no/such/dir"},
      {"export_meeting_minutes directory",
       [&](const std::string& p) {
         return run(
             "export_meeting_minutes",
             {{"title", "Sync"}, {"date", "undated"}, {"markdown", "# m"}, {"directory", p}});
       },
       w + nul + "/x", w + "/missing"},
      {"validate_meeting_export_directory directory",
       [&](const std::string& p) {
         return run("validate_meeting_export_directory", {{"directory", p}});
       },
       w + nul + "/x", w + "/missing"},
      {"get_desktop_file_icon path",
       [&](const std::string& p) {
         return run("get_desktop_file_icon", {{"path", p}, {"pixels", 32}});
       },
       w + "/three.txt" + nul, w + "/missing"},
      {"search_workspace_files directory",
       [&](const std::string& p) {
         return run("search_workspace_files", {{"directory", p}, {"query", "three"}});
       },
       w + nul + "/sub", w + "/missing"},
      {"read_svg_image path",
       [&](const std::string& p) {
         return run("read_svg_image", {{"path", p}});
       },
       w + "/pic.svg" + nul, w + "/missing.svg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares the two answers with each other and not with a fixed text, so the wording may
    // change as long as both paths are treated alike.
    EXPECT_EQ(c.call(c.with_nul), c.call(c.missing));
  }
  platform::set_opener(previous);
  // The message is built just when the check fails, and then calls has an element, so at(0) is in
  // range.
  EXPECT_TRUE(recorded->calls.empty()) << recorded->calls.at(0).target;
  EXPECT_EQ(names(), before) << "nothing was written into the workspace";
}

struct OpenDialogCommands : SaveCommands {
  // Static because the base constructor already needs the backend, before a non-static member of
  // this class would exist. Each test's fixture puts a new one in.
  static inline std::shared_ptr<OpenDialogs> held;
  OpenDialogCommands() : SaveCommands(held = std::make_shared<OpenDialogs>()) {}
  ~OpenDialogCommands() override {
    // After a failed assertion dialogs may still be open. They are cancelled here, while the
    // application in the base class still exists, so the suspended commands get an answer.
    for (auto& done : held->pending) done(fc::SaveResult(std::optional<std::string>()));
    held->pending.clear();
  }
};

TEST_F(OpenDialogCommands, OpenDialogsDoNotStallOtherCommands) {
  auto h = app->handle();
  auto first =
      start(call_of("save_recipe_file", fw::Json{{"suggestedFilename", "a.md"}, {"content", "a"}}));
  auto second =
      start(call_of("save_recipe_file", fw::Json{{"suggestedFilename", "b.md"}, {"content", "b"}}));
  fw::headless::pump_until(h, [&] { return held->count() == 2; });
  ASSERT_EQ(held->count(), 2u);
  // Both dialogs are open; a command on the single async worker still answers.
  EXPECT_TRUE(run("stage_chat_attachment",
                  {{"directory", dir.path()}, {"name", "x.txt"}, {"base64", "QQ=="}})
                  .starts_with("ok:"));
  EXPECT_EQ(run("validate_meeting_export_directory", {{"directory", dir.path()}}), "ok:null");
  for (auto& done : held->pending) done(fc::SaveResult(std::optional<std::string>()));
  // Cleared so that the destructor does not answer the same dialogs a second time.
  held->pending.clear();
  // Keeps serving the loop until both commands end, so that the get() calls below need not block.
  fw::headless::pump_until(h, [&] {
    return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  EXPECT_EQ(text_of(first.get()), "ok:false");
  EXPECT_EQ(text_of(second.get()), "ok:false");
}

TEST(WorkspaceTable, EveryWorkspaceCommandHasItsBody) {
  // The list is kept by hand: a new workspace command is covered once its name is added. A name
  // fails when unavailable_commands() reports it.
  for (const char* name :
       {"export_meeting_minutes", "get_desktop_file_icon", "inspect_library_file",
        "list_artifact_open_targets", "open_artifact_path", "open_artifact_with_target",
        "read_artifact_file", "read_svg_image", "reveal_artifact_path", "save_chat_image",
        "save_migration_bundle", "save_recipe_bundle_file", "save_recipe_file",
        "search_workspace_files", "stage_chat_attachment", "stage_chat_folder",
        "stat_workspace_artifacts", "validate_meeting_export_directory"}) {
    const auto unavailable = app_lib::unavailable_commands();
    EXPECT_EQ(std::find(unavailable.begin(), unavailable.end(), name), unavailable.end()) << name;
  }
}
