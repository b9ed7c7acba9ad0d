// The save commands through a headless application with the scripted dialog.
#include "workspace/commands.h"

#include <future>
#include <sstream>

#include "framework/components/components.h"
#include "framework/components/dialog_backend.h"
#include "framework/headless.h"
#include "workspace_test_support.h"

namespace fw = framework;
namespace fc = framework::components;
namespace cmd = workspace::commands;
using workspace_test::TempDir;

namespace {

struct SaveCommands : ::testing::Test {
  TempDir dir;
  std::shared_ptr<fc::ScriptedDialogBackend> dialogs = std::make_shared<fc::ScriptedDialogBackend>();
  std::optional<fw::App> app;

  SaveCommands() {
    fw::BuildOptions options;
    options.backend = fw::Backend::Headless;
    options.worker_threads = 1;
    options.blocking_threads = 2;
    fw::Builder builder;
    builder.options(options);
    builder.plugin(fc::dialog(dialogs));
    fw::Context context;
    context.config.identifier = "test.tevaro.workspace";
    auto built = builder.build(std::move(context));
    EXPECT_TRUE(built) << (built ? "" : built.error());
    app.emplace(std::move(*built));
    EXPECT_TRUE(fw::headless::start(*app, nullptr));
  }

  // Runs the command while the test thread serves the main loop (the dialogs open there).
  std::string run(fw::Task<cmd::CommandResult> task) {
    auto h = app->handle();
    auto future = asio::co_spawn(h.runtime().io(), std::move(task), asio::use_future);
    fw::headless::pump_until(h, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    auto r = future.get();
    return r ? "ok:" + r->dump() : r.error();
  }
};

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST_F(SaveCommands, RecipeGoesWhereTheDialogSaysOrNowhereWhenCancelled) {
  const std::string target = dir.path("plan.md");
  dialogs->push_save(std::optional<std::string>(target));
  EXPECT_EQ(run(cmd::save_recipe_file(app->handle(), "notes/plan.md", "# plan")), "ok:true");
  EXPECT_EQ(read(target), "# plan");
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
  EXPECT_TRUE(run(cmd::save_recipe_file(app->handle(), "x.md", "y")).starts_with("无法保存 Recipe: "));
  dialogs->push_save(std::optional<std::string>("relative.md"));
  EXPECT_TRUE(run(cmd::save_recipe_file(app->handle(), "x.md", "y")).starts_with("无法解析保存路径: "));
}

TEST_F(SaveCommands, BundleBodyIsCheckedBeforeAnyDialog) {
  EXPECT_EQ(run(cmd::save_recipe_bundle_file(app->handle(), std::nullopt, std::nullopt)),
            "Recipe Bundle 必须使用二进制数据保存");
  EXPECT_EQ(run(cmd::save_recipe_bundle_file(app->handle(), fw::Bytes{}, std::nullopt)), "Recipe Bundle 内容为空");
  EXPECT_TRUE(dialogs->saved().empty());

  const std::string target = dir.path("b.zip");
  dialogs->push_save(std::optional<std::string>(target));
  EXPECT_EQ(run(cmd::save_recipe_bundle_file(app->handle(), fw::Bytes{'P', 'K'}, "V2Vla2x5")), "ok:true");
  EXPECT_EQ(read(target), "PK");
  EXPECT_EQ(dialogs->saved().at(0).default_name, "Weekly.zip");
  EXPECT_EQ(dialogs->saved().at(0).filters.at(0).name, "ZIP");
}

TEST_F(SaveCommands, MeetingDirectoryProbeAndExport) {
  EXPECT_EQ(run(cmd::validate_meeting_export_directory(app->handle(), dir.path())), "ok:null");
  EXPECT_EQ(run(cmd::validate_meeting_export_directory(app->handle(), "")), "Export directory is unavailable");
  EXPECT_EQ(run(cmd::export_meeting_minutes(app->handle(), "Tevaro", "Sync", "2025-03-04", "# m", dir.path())),
            "ok:\"" + dir.path("Sync-2025-03-04.md") + "\"");
}
