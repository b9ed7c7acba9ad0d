// Artifact files: the path rules ("~" expansion, local absolute paths, canonical forms), the
// content-type rules (signatures first, then the extension table), and the three reading
// bodies: the preview (UTF-8 text or base64, at most 20 MiB), the library-file check and the
// sizes of files inside one workspace. Bodies are blocking and take the environment lookup as
// an argument; messages are the page's own texts.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/opener.h"
#include "util/error.h"

namespace workspace::artifacts {

// Answers keep the key order they are written in.
using Json = nlohmann::ordered_json;
// Reads an environment variable; none when unset.
using Env = std::function<std::optional<std::string>(const char* name)>;
Env process_env();

inline constexpr std::uint64_t kPreviewLimit = 20ull * 1024 * 1024;
inline constexpr std::size_t kMaxStatPaths = 128;

// "~" alone or a leading "~/" becomes HOME (else USERPROFILE); anything else is unchanged.
std::string expand_home(const std::string& path, const Env& env);
// Absolute, and not beginning with "//" or "\\".
bool is_local_absolute_path(std::string_view path);
// The expanded path when its metadata can be read (links followed), else
// "无法访问路径: {error}".
util::Result<std::string> resolve_existing_path(const std::string& path, const Env& env);
// realpath(3); none when it fails.
std::optional<std::string> canonicalize(const std::string& path);
// The text after the final component's last "." (not its first character); none otherwise.
std::optional<std::string> extension_of(std::string_view path);
// Lower-cased ASCII extension of the final component, "" when missing or not UTF-8.
std::string lower_extension(std::string_view path);
// Whether `path` lies inside `root` component-wise (both canonical).
bool is_within(std::string_view path, std::string_view root);

std::optional<std::string> image_mime_type(std::string_view head);
std::string artifact_mime_type(std::string_view path, std::string_view content);
bool is_text_mime(std::string_view mime);
bool is_office_mime(std::string_view mime);

struct ArtifactFilePreview {
  std::string path;
  std::string name;
  std::optional<std::string> parent_path;
  std::uint64_t size = 0;
  std::string mime_type;
  std::optional<std::string> text;
  std::optional<std::string> base64;
};
Json to_json(ArtifactFilePreview preview);
// The same answer as JSON text (what `to_json(preview).dump()` writes), with the base64, which
// never needs escaping, copied in once instead of escaped character by character.
std::string to_json_text(ArtifactFilePreview preview);

util::Result<ArtifactFilePreview> read_artifact_file_sync(const std::string& path, bool image_only,
                                                          const Env& env);

// {"status", "size"}: available, missing, not_file, denied or io_error.
Json inspect_library_file_sync(const std::string& path, const Env& env);

// Sizes by requested path, in ascending byte order of the paths (the answer's order).
util::Result<std::map<std::string, std::uint64_t>> stat_workspace_artifacts_sync(
    const std::string& directory, const std::vector<std::string>& paths);

// Opens the existing path (a relative one against the working directory, always as a path,
// never as a URL) with its default application; null or the page's message.
util::Result<void> open_artifact_path_sync(const std::string& path, const Env& env,
                                           platform::Opener& opener);
// Shows the existing path in the file manager.
util::Result<void> reveal_artifact_path_sync(const std::string& path, const Env& env,
                                             platform::Opener& opener);

}  // namespace workspace::artifacts
