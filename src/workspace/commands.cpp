#include "workspace/commands.h"

#include "framework/components/dialog_backend.h"
#include "platform/file_icons.h"
#include "platform/opener.h"
#include "platform/user_dirs.h"
#include "util/utf8_text.h"
#include "workspace/artifact_open_targets.h"
#include "workspace/artifacts.h"
#include "workspace/chat_attachments.h"
#include "workspace/chat_images.h"
#include "workspace/desktop_file_icons.h"
#include "workspace/meeting_export.h"
#include "workspace/migration_files.h"
#include "workspace/recipe_files.h"
#include "workspace/workspace_search.h"

namespace workspace::commands {

namespace {

// A blocking part that did not complete answers `prefix` and, when asked, its failure text.
CommandResult settle(std::expected<CommandResult, std::string> done, const std::string& prefix,
                     bool with_text) {
  if (!done) return util::fail(with_text ? prefix + done.error() : prefix);
  return std::move(*done);
}

CommandResult null_or(util::Result<void> done) {
  if (!done) return util::fail(done.error());
  return Json(nullptr);
}

}  // namespace

framework::Task<util::Result<std::string>> read_artifact_file(framework::AppHandle app,
                                                              std::string path,
                                                              std::optional<bool> image_only) {
  auto job = app.runtime().blocking(
      [path, only = image_only.value_or(false)]() -> util::Result<std::string> {
        auto preview = artifacts::read_artifact_file_sync(path, only, artifacts::process_env());
        if (!preview) return util::fail(preview.error());
        return artifacts::to_json_text(std::move(*preview));
      });
  auto done = co_await std::move(job);
  if (!done) co_return util::fail("读取文件任务失败: " + done.error());
  co_return std::move(*done);
}

framework::Task<CommandResult> inspect_library_file(framework::AppHandle app, std::string path) {
  auto job = app.runtime().blocking([path]() -> CommandResult {
    return artifacts::inspect_library_file_sync(path, artifacts::process_env());
  });
  co_return settle(co_await std::move(job), "Local file check failed", false);
}

framework::Task<CommandResult> stat_workspace_artifacts(framework::AppHandle app,
                                                        std::string directory,
                                                        std::vector<std::string> paths) {
  if (paths.size() > artifacts::kMaxStatPaths)
    co_return util::fail("Too many workspace artifact paths");
  auto job = app.runtime().blocking([directory, paths = std::move(paths)]() -> CommandResult {
    auto sizes = artifacts::stat_workspace_artifacts_sync(directory, paths);
    if (!sizes) return util::fail(sizes.error());
    // The keys in ascending byte order: the map is sorted by them.
    Json out = Json::object();
    for (const auto& [key, size] : *sizes) out[key] = size;
    return out;
  });
  co_return settle(co_await std::move(job), "Workspace artifact check failed", false);
}

framework::Task<CommandResult> open_artifact_path(framework::AppHandle app, std::string path) {
  auto job = app.runtime().blocking([path]() -> CommandResult {
    return null_or(
        artifacts::open_artifact_path_sync(path, artifacts::process_env(), *platform::opener()));
  });
  co_return settle(co_await std::move(job), "打开文件任务失败: ", true);
}

framework::Task<CommandResult> reveal_artifact_path(framework::AppHandle app, std::string path) {
  auto job = app.runtime().blocking([path]() -> CommandResult {
    return null_or(
        artifacts::reveal_artifact_path_sync(path, artifacts::process_env(), *platform::opener()));
  });
  co_return settle(co_await std::move(job), "定位文件任务失败: ", true);
}

framework::Task<CommandResult> list_artifact_open_targets(framework::AppHandle app) {
  auto job = app.runtime().blocking([]() -> CommandResult {
    return artifact_open_targets::list_targets(
        artifact_open_targets::application_folders(artifacts::process_env()));
  });
  co_return settle(co_await std::move(job), "", true);
}

framework::Task<CommandResult> open_artifact_with_target(framework::AppHandle app, std::string path,
                                                         std::string target_id) {
  auto job = app.runtime().blocking([path, target_id]() -> CommandResult {
    const auto env = artifacts::process_env();
    return null_or(artifact_open_targets::open_file(path, target_id, env,
                                                    artifact_open_targets::application_folders(env),
                                                    *platform::opener()));
  });
  co_return settle(co_await std::move(job), "", true);
}

framework::Task<CommandResult> search_workspace_files(framework::AppHandle app,
                                                      std::string directory, std::string query) {
  auto job = app.runtime().blocking([directory, query]() -> CommandResult {
    auto found = workspace_search::find_files(directory, query);
    if (!found) return util::fail(found.error());
    return Json(*found);
  });
  co_return settle(co_await std::move(job), "Workspace file search failed", false);
}

framework::Task<CommandResult> get_desktop_file_icon(framework::AppHandle app, std::string path,
                                                     std::optional<std::uint64_t> pixels) {
  static const auto renderer = platform::gtk_file_icon_renderer();
  desktop_file_icons::IconLookup lookup;
  lookup.runtime = &app.runtime();
  lookup.run_on_main = [app](std::function<void()> work) {
    return app.run_on_main_thread(std::move(work));
  };
  lookup.renderer = renderer;
  lookup.cache = &desktop_file_icons::process_icon_cache();
  auto job = desktop_file_icons::lookup_file_icon(std::move(lookup), std::move(path), pixels);
  co_return co_await std::move(job);
}

namespace {

// Asks where to save, then replaces that file; runs on the blocking pool (the dialog wait too,
// so open dialogs never hold the runtime's workers).
CommandResult save_with_dialog(const framework::AppHandle& app,
                               framework::components::SaveDialogOptions options,
                               const std::string& bytes, const std::string& failure_prefix) {
  auto chosen = framework::components::save_file_blocking(app, std::move(options));
  if (!chosen) return util::fail(chosen.error());
  if (!*chosen) return Json(false);
  const std::string& path = **chosen;
  if (!path.starts_with('/')) return util::fail("无法解析保存路径: not a local file path: " + path);
  if (auto saved = recipe_files::replace_file(path, bytes); !saved)
    return util::fail(failure_prefix + saved.error());
  return Json(true);
}

}  // namespace

framework::Task<CommandResult> save_recipe_file(framework::AppHandle app,
                                                std::string suggested_filename,
                                                std::string content) {
  auto job = app.runtime().blocking([app, suggested_filename, content]() -> CommandResult {
    framework::components::SaveDialogOptions options;
    options.filters = {{"Markdown", {"md"}}};
    options.default_name = suggested_filename;
    return save_with_dialog(app, std::move(options), content, "无法保存 Recipe: ");
  });
  co_return settle(co_await std::move(job), "", true);
}

framework::Task<CommandResult> save_recipe_bundle_file(framework::AppHandle app,
                                                       std::optional<framework::Bytes> body,
                                                       std::optional<std::string> filename_header) {
  auto bytes = recipe_files::recipe_bundle_content(body ? &*body : nullptr);
  if (!bytes) co_return util::fail(bytes.error());
  auto job =
      app.runtime().blocking([app, bytes = std::move(*bytes), filename_header]() -> CommandResult {
        framework::components::SaveDialogOptions options;
        options.filters = {{"ZIP", {"zip"}}};
        options.default_name = recipe_files::recipe_bundle_filename(filename_header);
        return save_with_dialog(app, std::move(options), bytes, "无法保存 Recipe Bundle: ");
      });
  co_return settle(co_await std::move(job), "", true);
}

framework::Task<CommandResult> export_meeting_minutes(framework::AppHandle app,
                                                      std::string product_name, std::string title,
                                                      std::string date, std::string markdown,
                                                      std::optional<std::string> directory) {
  auto job =
      app.runtime().blocking([product_name, title, date, markdown, directory]() -> CommandResult {
        auto default_directory = [&product_name]() -> util::Result<std::string> {
          auto downloads = platform::downloads_dir(artifacts::process_env());
          if (!downloads) return util::fail(downloads.error());
          return *downloads + "/" + product_name;
        };
        auto path = meeting_export::export_minutes_to_directory(directory, default_directory, title,
                                                                date, markdown);
        if (!path) return util::fail(path.error());
        return Json(*path);
      });
  co_return settle(co_await std::move(job), "", true);
}

framework::Task<CommandResult> validate_meeting_export_directory(framework::AppHandle app,
                                                                 std::string directory) {
  auto job = app.runtime().blocking([directory]() -> CommandResult {
    return null_or(meeting_export::probe_export_directory(directory));
  });
  co_return settle(co_await std::move(job), "", true);
}

framework::Task<CommandResult> stage_chat_attachment(framework::AppHandle app,
                                                     std::string directory, std::string name,
                                                     std::string base64) {
  auto job =
      app.runtime().blocking([directory, name, base64 = std::move(base64)]() -> CommandResult {
        return chat_attachments::stage_attachment(directory, name, base64);
      });
  co_return settle(co_await std::move(job), "Workspace attachment task failed", false);
}

util::Result<void> folder_files_argument(const Json& files) {
  auto records = chat_attachments::folder_files_from_json(chat_attachments::RecordJson(files));
  if (!records) return util::fail(records.error());
  return {};
}

framework::Task<CommandResult> stage_chat_folder(framework::AppHandle app, std::string directory,
                                                 std::string name, Json files) {
  auto records = chat_attachments::folder_files_from_json(chat_attachments::RecordJson(files));
  if (!records) co_return util::fail(records.error());
  auto job =
      app.runtime().blocking([directory, name, records = std::move(*records)]() -> CommandResult {
        auto staged = chat_attachments::stage_folder(directory, name, records);
        if (!staged) return util::fail(staged.error());
        return Json(*staged);
      });
  co_return settle(co_await std::move(job), "Workspace folder task failed", false);
}

framework::Task<CommandResult> save_chat_image(framework::AppHandle app, std::string product_name,
                                               std::string suggested_name, std::string mime,
                                               std::string base64) {
  auto job = app.runtime().blocking(
      [app, product_name, suggested_name, mime, base64 = std::move(base64)]() -> CommandResult {
        auto bytes = chat_images::decode_image(mime, base64);
        if (!bytes) return util::fail(bytes.error());
        framework::components::SaveDialogOptions options;
        options.filters = {{"Image", {*chat_images::image_extension(mime)}}};
        options.default_name = chat_images::image_filename(suggested_name, mime, product_name);
        auto chosen = framework::components::save_file_blocking(app, std::move(options));
        if (!chosen) return util::fail(chosen.error());
        if (!*chosen) return Json(nullptr);
        const std::string& path = **chosen;
        if (!path.starts_with('/')) return util::fail("无法解析保存路径");
        if (auto written = chat_images::write_image(path, *bytes); !written)
          return util::fail(written.error());
        Json out = Json::object();
        out["path"] = util::utf8_text::lossy(path);
        return out;
      });
  co_return settle(co_await std::move(job), "保存图片任务失败: ", true);
}

framework::Task<CommandResult> read_svg_image(framework::AppHandle app, std::string path) {
  auto job = app.runtime().blocking([path]() -> CommandResult {
    auto text = chat_images::read_svg_text(path);
    if (!text) return util::fail(text.error());
    return Json(std::move(*text));
  });
  co_return settle(co_await std::move(job), "读取 SVG 任务失败", false);
}

framework::Task<CommandResult> save_migration_bundle(framework::AppHandle app,
                                                     std::optional<framework::Bytes> body,
                                                     std::string product_name, std::string format,
                                                     std::string extension) {
  auto bytes = migration_files::migration_bytes(body ? &*body : nullptr, format);
  if (!bytes) co_return util::fail(bytes.error());
  auto job = app.runtime().blocking(
      [app, bytes = std::move(*bytes), product_name, extension]() -> CommandResult {
        framework::components::SaveDialogOptions options;
        options.filters = {{product_name + " migration", {extension}}};
        options.default_name = product_name + "." + extension;
        auto chosen = framework::components::save_file_blocking(app, std::move(options));
        if (!chosen) return util::fail("IMPORT_MIGRATION_SAVE_FAILED");
        if (!*chosen) return Json(false);
        if (!(*chosen)->starts_with('/')) return util::fail("IMPORT_MIGRATION_SAVE_FAILED");
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!migration_files::write_migration(**chosen, text))
          return util::fail("IMPORT_MIGRATION_SAVE_FAILED");
        return Json(true);
      });
  co_return settle(co_await std::move(job), "IMPORT_MIGRATION_SAVE_FAILED", false);
}

}  // namespace workspace::commands
