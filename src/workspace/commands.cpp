/*
 * Turns workspace requests into calls on the artifact, icon, recipe, meeting, image and migration
 * modules, and shapes their results as answers for the page. A module's failure comes back as a
 * util::fail text, passed on, prefixed or replaced by a code. Where a save has bytes to check or
 * decode, it does so before opening the dialog, so bad input never asks the user for a path. After
 * the dialog come the test for an absolute path and then the write; a dialog closed without a path
 * is a normal answer, false or null, not an error.
 */
#include "workspace/commands.h"

#include "framework/components/dialog_backend.h"
#include "platform/file_icons.h"
#include "platform/user_dirs.h"
#include "util/utf8_text.h"
#include "workspace/artifact_open_targets.h"
#include "workspace/chat_images.h"
#include "workspace/desktop_file_icons.h"
#include "workspace/meeting_export.h"
#include "workspace/migration_files.h"
#include "workspace/recipe_files.h"

namespace workspace::commands {

util::Result<std::string> read_artifact_file(const std::string& path,
                                             std::optional<bool> image_only,
                                             const artifacts::Env& env) {
  // A missing image_only counts as false.
  auto preview = artifacts::read_artifact_file_sync(path, image_only.value_or(false), env);
  if (!preview) return util::fail(preview.error());
  return artifacts::to_json_text(std::move(*preview));
}

CommandResult stat_workspace_artifacts(const std::string& directory,
                                       const std::vector<std::string>& paths) {
  // Refused before any file is looked at; exactly kMaxStatPaths paths still pass.
  if (paths.size() > artifacts::kMaxStatPaths)
    return util::fail("Too many workspace artifact paths");
  auto sizes = artifacts::stat_workspace_artifacts_sync(directory, paths);
  if (!sizes) return util::fail(sizes.error());
  // The keys in ascending byte order: the map is sorted by them.
  Json out = Json::object();
  for (const auto& [key, size] : *sizes) out[key] = size;
  return out;
}

CommandResult list_artifact_open_targets(const artifacts::Env& env) {
  // The application folders are worked out from env on each call, as open_artifact_with_target
  // does too, so listing and opening start from the same folders.
  return artifact_open_targets::list_targets(artifact_open_targets::application_folders(env));
}

util::Result<void> open_artifact_with_target(const std::string& path, const std::string& target_id,
                                             const artifacts::Env& env, platform::Opener& opener) {
  return artifact_open_targets::open_file(path, target_id, env,
                                          artifact_open_targets::application_folders(env), opener);
}

// The arguments are taken by value because the coroutine may suspend and outlive the caller's own
// strings and handle.
framework::Task<CommandResult> get_desktop_file_icon(framework::AppHandle app, std::string path,
                                                     std::optional<std::uint32_t> pixels) {
  // Created once, on the first call, and shared by later lookups; C++ makes this initialisation
  // thread-safe.
  static const auto renderer = platform::gtk_file_icon_renderer();
  desktop_file_icons::IconLookup lookup;
  lookup.runtime = &app.runtime();
  // The handle is copied into the closure so it stays valid while the lookup is suspended. The
  // returned bool matters: on false the lookup gives up at once instead of waiting for its
  // timeout.
  lookup.run_on_main = [app](std::function<void()> work) {
    return app.run_on_main_thread(std::move(work));
  };
  lookup.renderer = renderer;
  lookup.cache = &desktop_file_icons::process_icon_cache();
  // The lookup clamps the size: an absent value becomes 32 pixels, 500 becomes 128.
  auto job = desktop_file_icons::lookup_file_icon(std::move(lookup), std::move(path), pixels);
  co_return co_await std::move(job);
}

namespace {

// Asks where to save, then replaces that file.
CommandResult save_with_dialog(const framework::AppHandle& app,
                               framework::components::SaveDialogOptions options,
                               const std::string& bytes, const std::string& failure_prefix) {
  // The result has two layers: the outer one holds a dialog error, the inner optional is empty
  // when no path was chosen.
  auto chosen = framework::components::save_file_blocking(app, std::move(options));
  if (!chosen) return util::fail(chosen.error());
  if (!*chosen) return Json(false);
  const std::string& path = **chosen;
  // The write needs a plain absolute path, so a relative path or a URI stops here and nothing is
  // written.
  if (!path.starts_with('/')) return util::fail("无法解析保存路径: not a local file path: " + path);
  if (auto saved = recipe_files::replace_file(path, bytes); !saved)
    return util::fail(failure_prefix + saved.error());
  return Json(true);
}

}  // namespace

// The content is passed on unchecked and the suggested name goes to the dialog as it is; the
// shared helper does the asking and writing.
CommandResult save_recipe_file(framework::AppHandle app, const std::string& suggested_filename,
                               const std::string& content) {
  framework::components::SaveDialogOptions options;
  options.filters = {{"Markdown", {"md"}}};
  options.default_name = suggested_filename;
  return save_with_dialog(app, std::move(options), content, "无法保存 Recipe: ");
}

CommandResult save_recipe_bundle_file(framework::AppHandle app,
                                      std::optional<framework::Bytes> body,
                                      const std::optional<std::string>& filename_header) {
  // A null pointer stands for a request without raw bytes. The pointer refers to this function's
  // own copy of the body, which lives until it returns.
  auto bytes = recipe_files::recipe_bundle_content(body ? &*body : nullptr);
  if (!bytes) return util::fail(bytes.error());
  framework::components::SaveDialogOptions options;
  options.filters = {{"ZIP", {"zip"}}};
  options.default_name = recipe_files::recipe_bundle_filename(filename_header);
  return save_with_dialog(app, std::move(options), *bytes, "无法保存 Recipe Bundle: ");
}

CommandResult export_meeting_minutes(const brand::build_variant::Brand& brand,
                                     const std::string& title, const std::string& date,
                                     const std::string& markdown,
                                     const std::optional<std::string>& directory,
                                     const artifacts::Env& env) {
  // Called only when no directory was given, so a failing Downloads lookup cannot spoil an export
  // to a chosen folder. With Downloads at /home/u/Downloads and the display name "Foo" it yields
  // /home/u/Downloads/Foo.
  auto default_directory = [&]() -> util::Result<std::string> {
    auto downloads = platform::downloads_dir(env);
    if (!downloads) return util::fail(downloads.error());
    return *downloads + "/" + brand.display_name;
  };
  auto path = meeting_export::export_minutes_to_directory(directory, default_directory, title, date,
                                                          markdown);
  if (!path) return util::fail(path.error());
  return Json(*path);
}

CommandResult save_chat_image(framework::AppHandle app, const brand::build_variant::Brand& brand,
                              const std::string& suggested_name, const std::string& mime,
                              const std::string& base64) {
  auto bytes = chat_images::decode_image(mime, base64);
  if (!bytes) return util::fail(bytes.error());
  framework::components::SaveDialogOptions options;
  // The dereference needs a type that image_extension accepts, so it relies on decode_image having
  // failed for other types. Keep the decoding first.
  options.filters = {{"Image", {*chat_images::image_extension(mime)}}};
  options.default_name = chat_images::image_filename(suggested_name, mime, brand.display_name);
  auto chosen = framework::components::save_file_blocking(app, std::move(options));
  if (!chosen) return util::fail(chosen.error());
  // Null, not false, since success here is an object holding the path.
  if (!*chosen) return Json(nullptr);
  const std::string& path = **chosen;
  if (!path.starts_with('/')) return util::fail("无法解析保存路径");
  if (auto written = chat_images::write_image(path, *bytes); !written)
    return util::fail(written.error());
  Json out = Json::object();
  // The file was written under the path's raw bytes. Only this reported copy is made valid UTF-8,
  // which JSON text requires, so the two can differ for unusual names.
  out["path"] = util::utf8_text::lossy(path);
  return out;
}

CommandResult save_migration_bundle(framework::AppHandle app, std::optional<framework::Bytes> body,
                                    const brand::build_variant::Brand& brand) {
  // On success the bytes are moved out of body, so only the result may be used from here on.
  auto bytes = migration_files::migration_bytes(body ? &*body : nullptr, brand.migration.format);
  if (!bytes) return util::fail(bytes.error());
  const std::string& product_name = brand.display_name;
  framework::components::SaveDialogOptions options;
  options.filters = {{product_name + " migration", {brand.migration.extension}}};
  // With the display name "Foo" and the extension "bar" the dialog offers "Foo.bar" under the
  // filter "Foo migration".
  options.default_name = product_name + "." + brand.migration.extension;
  auto chosen = framework::components::save_file_blocking(app, std::move(options));
  // A failing dialog, a path that is not absolute and a failing write share one code; the detailed
  // error text is dropped.
  if (!chosen) return util::fail("IMPORT_MIGRATION_SAVE_FAILED");
  if (!*chosen) return Json(false);
  if (!(*chosen)->starts_with('/')) return util::fail("IMPORT_MIGRATION_SAVE_FAILED");
  // A view, not a copy: bytes must stay alive and unchanged until the write returns.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!migration_files::write_migration(**chosen, text))
    return util::fail("IMPORT_MIGRATION_SAVE_FAILED");
  return Json(true);
}

}  // namespace workspace::commands
