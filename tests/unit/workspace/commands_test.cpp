// The save commands through a headless application with the scripted dialog.
#include "workspace/commands.h"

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
namespace cmd = workspace::commands;
using workspace_test::TempDir;

namespace {

// A save dialog that stays open until the test answers it.
struct OpenDialogs : fc::DialogBackend {
  std::mutex mutex;
  std::vector<std::function<void(fc::SaveResult)>> pending;
  void open(const fc::OpenDialogOptions&, std::function<void(fc::OpenResult)> done) override {
    done(fc::OpenResult{});
  }
  void save(const fc::SaveDialogOptions&, std::function<void(fc::SaveResult)> done) override {
    std::lock_guard lock(mutex);
    pending.push_back(std::move(done));
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return pending.size();
  }
};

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
    builder.options(test_support::headless_options(1, 4));
    builder.plugin(fc::dialog(backend));
    app = test_support::start_headless(builder,
                                       test_support::headless_context("test.tevaro.workspace"));
  }

  // Runs the command while the test thread serves the main loop (the dialogs open there).
  std::string run(fw::Task<cmd::CommandResult> task) {
    auto h = app->handle();
    auto future = asio::co_spawn(h.runtime().io(), std::move(task), asio::use_future);
    fw::headless::pump_until(
        h, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    auto r = future.get();
    return r ? "ok:" + r->dump() : r.error();
  }
};

}  // namespace

TEST_F(SaveCommands, RecipeGoesWhereTheDialogSaysOrNowhereWhenCancelled) {
  const std::string target = dir.path("plan.md");
  dialogs->push_save(std::optional<std::string>(target));
  EXPECT_EQ(run(cmd::save_recipe_file(app->handle(), "notes/plan.md", "# plan")), "ok:true");
  EXPECT_EQ(test_support::read_text(target), "# plan");
  ASSERT_EQ(dialogs->saved().size(), 1u);
  const auto asked = dialogs->saved()[0];  // a copy: saved() answers by value
  EXPECT_EQ(asked.default_name, "notes/plan.md");
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].name, "Markdown");
  EXPECT_EQ(asked.filters[0].extensions, std::vector<std::string>{"md"});
  EXPECT_TRUE(asked.title.empty());
  EXPECT_TRUE(asked.default_path.empty());

  EXPECT_EQ(run(cmd::save_recipe_file(app->handle(), "x.md", "y")), "ok:false") << "cancelled";
  dialogs->push_save(std::optional<std::string>(dir.path("plan.md/inside.md")));
  EXPECT_TRUE(
      run(cmd::save_recipe_file(app->handle(), "x.md", "y")).starts_with("无法保存 Recipe: "));
  dialogs->push_save(std::optional<std::string>("relative.md"));
  EXPECT_TRUE(
      run(cmd::save_recipe_file(app->handle(), "x.md", "y")).starts_with("无法解析保存路径: "));
}

TEST_F(SaveCommands, BundleBodyIsCheckedBeforeAnyDialog) {
  EXPECT_EQ(run(cmd::save_recipe_bundle_file(app->handle(), std::nullopt, std::nullopt)),
            "Recipe Bundle 必须使用二进制数据保存");
  EXPECT_EQ(run(cmd::save_recipe_bundle_file(app->handle(), fw::Bytes{}, std::nullopt)),
            "Recipe Bundle 内容为空");
  EXPECT_TRUE(dialogs->saved().empty());

  const std::string target = dir.path("b.zip");
  dialogs->push_save(std::optional<std::string>(target));
  EXPECT_EQ(run(cmd::save_recipe_bundle_file(app->handle(), fw::Bytes{'P', 'K'}, "V2Vla2x5")),
            "ok:true");
  EXPECT_EQ(test_support::read_text(target), "PK");
  EXPECT_EQ(dialogs->saved().at(0).default_name, "Weekly.zip");
  EXPECT_EQ(dialogs->saved().at(0).filters.at(0).name, "ZIP");
}

TEST_F(SaveCommands, MeetingDirectoryProbeAndExport) {
  EXPECT_EQ(run(cmd::validate_meeting_export_directory(app->handle(), dir.path())), "ok:null");
  EXPECT_EQ(run(cmd::validate_meeting_export_directory(app->handle(), "")),
            "Export directory is unavailable");
  EXPECT_EQ(run(cmd::export_meeting_minutes(app->handle(), "Tevaro", "Sync", "2025-03-04", "# m",
                                            dir.path())),
            "ok:\"" + dir.path("Sync-2025-03-04.md") + "\"");
}

TEST_F(SaveCommands, ImageAndMigrationSavesThroughTheDialog) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "px";
  dialogs->push_save(std::optional<std::string>(dir.path("cat.png")));
  EXPECT_EQ(run(cmd::save_chat_image(app->handle(), "Tevaro", "a/cat.jpeg", "image/png",
                                     util::base64_encode(png))),
            "ok:{\"path\":\"" + dir.path("cat.png") + "\"}");
  EXPECT_EQ(test_support::read_text(dir.path("cat.png")), png);
  EXPECT_EQ(dialogs->saved().at(0).default_name, "cat.png");
  EXPECT_EQ(dialogs->saved().at(0).filters.at(0).name, "Image");
  EXPECT_EQ(run(cmd::save_chat_image(app->handle(), "Tevaro", "x", "image/png",
                                     util::base64_encode(png))),
            "ok:null");
  EXPECT_EQ(run(cmd::save_chat_image(app->handle(), "Tevaro", "x", "image/gif",
                                     util::base64_encode(png))),
            "图片内容与格式不符或超过 20 MiB");
  EXPECT_EQ(dialogs->saved().size(), 2u) << "a bad image opens no dialog";

  const std::string bundle = R"({"format":"tevaro-migration","version":1})";
  dialogs->push_save(std::optional<std::string>(dir.path("m.tevaro-migration")));
  EXPECT_EQ(run(cmd::save_migration_bundle(app->handle(), fw::Bytes(bundle.begin(), bundle.end()),
                                           "Tevaro", "tevaro-migration", "tevaro-migration")),
            "ok:true");
  EXPECT_EQ(test_support::read_text(dir.path("m.tevaro-migration")), bundle);
  const auto asked = dialogs->saved().at(2);
  EXPECT_EQ(asked.default_name, "Tevaro.tevaro-migration");
  EXPECT_EQ(asked.filters.at(0).name, "Tevaro migration");
  EXPECT_EQ(run(cmd::save_migration_bundle(app->handle(), fw::Bytes(bundle.begin(), bundle.end()),
                                           "Tevaro", "tevaro-migration", "tevaro-migration")),
            "ok:false");
  EXPECT_EQ(run(cmd::save_migration_bundle(app->handle(), std::nullopt, "Tevaro",
                                           "tevaro-migration", "x")),
            "IMPORT_MIGRATION_INVALID");
  const std::string marked = "\xEF\xBB\xBF" + bundle;
  EXPECT_EQ(run(cmd::save_migration_bundle(app->handle(), fw::Bytes(marked.begin(), marked.end()),
                                           "Tevaro", "tevaro-migration", "tevaro-migration")),
            "IMPORT_MIGRATION_INVALID");
  EXPECT_EQ(dialogs->saved().size(), 4u) << "a byte-order mark is refused before any dialog";
}

// A text with U+0000 names no file: every path argument answers as for a path that does not
// exist, instead of being cut at the NUL (which would name the file before it).
TEST_F(SaveCommands, APathWithANulNamesNoFile) {
  const std::string w = dir.mkdir("w");
  dir.write("w/three.txt", "three");
  dir.write("w/pic.svg", "<svg/>");
  const std::string nul("\0", 1);
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(w)) out.insert(e.path().string());
    return out;
  };
  const auto before = names();
  auto recorded = std::make_shared<platform::RecordingOpener>();
  const auto previous = platform::opener();
  platform::set_opener(recorded);
  auto h = app->handle();
  auto preview = [&](std::string path, bool image_only) {
    auto task = cmd::read_artifact_file(h, std::move(path), image_only);
    auto future = asio::co_spawn(h.runtime().io(), std::move(task), asio::use_future);
    fw::headless::pump_until(
        h, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    auto r = future.get();
    return r ? "ok:" + *r : r.error();
  };
  const cmd::Json files = cmd::Json::array({{{"path", "a.txt"}, {"base64", "QQ=="}}});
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
       [&](const std::string& p) { return run(cmd::inspect_library_file(h, p)); },
       w + "/three.txt" + nul, w + "/missing"},
      {"stat_workspace_artifacts directory",
       [&](const std::string& p) { return run(cmd::stat_workspace_artifacts(h, p, {})); },
       w + nul + "/x", w + "/missing"},
      {"stat_workspace_artifacts paths",
       [&](const std::string& p) { return run(cmd::stat_workspace_artifacts(h, w, {p})); },
       w + "/three.txt" + nul + ".md", w + "/missing.md"},
      {"open_artifact_path path",
       [&](const std::string& p) { return run(cmd::open_artifact_path(h, p)); },
       w + "/three.txt" + nul, w + "/missing"},
      {"reveal_artifact_path path",
       [&](const std::string& p) { return run(cmd::reveal_artifact_path(h, p)); },
       w + "/three.txt" + nul, w + "/missing"},
      {"open_artifact_with_target path",
       [&](const std::string& p) { return run(cmd::open_artifact_with_target(h, p, "default")); },
       w + "/three.txt" + nul + ".md", w + "/missing.md"},
      {"stage_chat_attachment directory",
       [&](const std::string& p) { return run(cmd::stage_chat_attachment(h, p, "a.txt", "QQ==")); },
       w + nul + "/no/such/dir", w + "/no/such/dir"},
      {"stage_chat_folder directory",
       [&](const std::string& p) { return run(cmd::stage_chat_folder(h, p, "f", files)); },
       w + nul + "/no/such/dir", w + "/no/such/dir"},
      {"export_meeting_minutes directory",
       [&](const std::string& p) {
         return run(cmd::export_meeting_minutes(h, "Tevaro", "Sync", "undated", "# m", p));
       },
       w + nul + "/x", w + "/missing"},
      {"validate_meeting_export_directory directory",
       [&](const std::string& p) { return run(cmd::validate_meeting_export_directory(h, p)); },
       w + nul + "/x", w + "/missing"},
      {"get_desktop_file_icon path",
       [&](const std::string& p) { return run(cmd::get_desktop_file_icon(h, p, 32)); },
       w + "/three.txt" + nul, w + "/missing"},
      {"search_workspace_files directory",
       [&](const std::string& p) { return run(cmd::search_workspace_files(h, p, "three")); },
       w + nul + "/sub", w + "/missing"},
      {"read_svg_image path", [&](const std::string& p) { return run(cmd::read_svg_image(h, p)); },
       w + "/pic.svg" + nul, w + "/missing.svg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(c.with_nul), c.call(c.missing));
  }
  platform::set_opener(previous);
  EXPECT_TRUE(recorded->calls.empty()) << recorded->calls.at(0).target;
  EXPECT_EQ(names(), before) << "nothing was written into the workspace";
}

struct OpenDialogCommands : SaveCommands {
  static inline std::shared_ptr<OpenDialogs> held;
  OpenDialogCommands() : SaveCommands(held = std::make_shared<OpenDialogs>()) {}
  ~OpenDialogCommands() override {
    for (auto& done : held->pending) done(fc::SaveResult(std::optional<std::string>()));
    held->pending.clear();
  }
};

TEST_F(OpenDialogCommands, OpenDialogsDoNotStallOtherCommands) {
  auto h = app->handle();
  auto first =
      asio::co_spawn(h.runtime().io(), cmd::save_recipe_file(h, "a.md", "a"), asio::use_future);
  auto second =
      asio::co_spawn(h.runtime().io(), cmd::save_recipe_file(h, "b.md", "b"), asio::use_future);
  fw::headless::pump_until(h, [&] { return held->count() == 2; });
  ASSERT_EQ(held->count(), 2u);
  // Both dialogs are open; a command on the single async worker still answers.
  EXPECT_TRUE(run(cmd::stage_chat_attachment(h, dir.path(), "x.txt", "QQ==")).starts_with("ok:"));
  EXPECT_EQ(run(cmd::validate_meeting_export_directory(h, dir.path())), "ok:null");
  for (auto& done : held->pending) done(fc::SaveResult(std::optional<std::string>()));
  held->pending.clear();
  fw::headless::pump_until(h, [&] {
    return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  EXPECT_EQ(first.get()->dump(), "false");
  EXPECT_EQ(second.get()->dump(), "false");
}

TEST(WorkspaceTable, EveryWorkspaceCommandHasItsBody) {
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
