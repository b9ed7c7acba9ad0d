/*
 * Answers questions about files named by a user's path: what a preview shows, whether a library
 * file can be opened, how large files in a workspace are, and which path goes to the opener. A
 * preview expands "~", opens the file once, reads from that descriptor, picks a content type and
 * stores the bytes as text or base64. The signature rules look at the bytes before the extension
 * table is asked, so a file's name cannot override a recognised signature. Path helpers such as
 * final_component and parent_of work on strings alone, while canonicalize asks the file system. No
 * state is shared apart from constant tables.
 */
#include "workspace/artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "util/base64.h"
#include "util/user_file.h"
#include "util/utf8_text.h"

namespace workspace::artifacts {

namespace {

namespace uf = util::user_file;

// The number follows the limit: 20971520 / 1048576 gives 20, so the text says "20MB". It is used
// both when opening finds the file too large and when reading does.
const std::string kTooLarge = "文件过大，暂时只能预览 " +
                              std::to_string(kPreviewLimit / (1024 * 1024)) +
                              "MB 以下的 artifact 文件";

// Trailing slashes are ignored, so "/a/b//" gives "b", while "/" gives an empty view. The result
// points into the caller's buffer and must not outlive it.
std::string_view final_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives an empty string, which differs from the
// none returned for "/" and "".
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/" || path.empty()) return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

// Extensions are written in lower case without the dot, because they are compared byte for byte
// with what lower_extension returns.
struct MimeRow {
  const char* mime;
  std::vector<const char*> extensions;
};

// Built on the first call and kept for the life of the process; the language makes that
// initialisation safe between threads. The three office types must stay spelled as in
// is_office_mime, or their previews would be refused.
const std::vector<MimeRow>& mime_table() {
  static const std::vector<MimeRow> table = {
      {"text/plain", {"c",   "h",   "cc",  "go",   "js",   "kt",   "py",   "rs",   "sh",   "ts",
                      "txt", "log", "xml", "yml",  "ini",  "env",  "sql",  "zsh",  "tsx",  "jsx",
                      "css", "cpp", "hpp", "yaml", "toml", "bash", "scss", "java", "swift"}},
      {"text/markdown", {"md", "mkdn", "mdown", "markdown"}},
      {"text/mdx", {"mdx"}},
      {"text/csv", {"csv"}},
      {"text/tab-separated-values", {"tsv"}},
      {"text/html", {"htm", "html"}},
      {"image/svg+xml", {"svg"}},
      {"application/json", {"json"}},
      {"application/pdf", {"pdf"}},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {"docx"}},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {"xlsx"}},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", {"pptx"}},
  };
  return table;
}

}  // namespace

// The value is copied out of the environment block, so it stays valid after later changes there. A
// variable that is set but empty gives an empty string, not none.
Env process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

// With HOME "/home/u", "~/docs" becomes "/home/u/docs". "~bob/x" is left alone, since no other
// user's home is looked up.
std::string expand_home(const std::string& path, const Env& env) {
  if (path != "~" && !path.starts_with("~/")) return path;
  auto home = env("HOME");
  // USERPROFILE is asked when HOME is unset; an empty HOME counts as set.
  if (!home) home = env("USERPROFILE");
  if (!home) return path;
  if (path == "~") return *home;
  std::string rest = path.substr(2);
  if (rest.empty()) return *home;
  // Avoids a doubled slash: HOME "/" and "~/x" give "/x". An empty home adds no slash either, so
  // the result is the relative "x".
  if (home->empty() || home->back() == '/') return *home + rest;
  return *home + "/" + rest;
}

// Looks at the text alone, so "/a/../b" passes and the path need not exist.
bool is_local_absolute_path(std::string_view path) {
  return path.starts_with('/') && !path.starts_with("//") && !path.starts_with("\\\\");
}

util::Result<std::string> resolve_existing_path(const std::string& path, const Env& env) {
  std::string expanded = expand_home(path, env);
  struct stat info {};
  // A path that names_a_file rejects is reported like a missing one, without reaching stat.
  if (!uf::names_a_file(expanded)) return util::fail("无法访问路径: " + uf::os_error_text(ENOENT));
  if (::stat(expanded.c_str(), &info) != 0)
    return util::fail("无法访问路径: " + uf::os_error_text(errno));
  // The path comes back expanded but not canonical: links stay in it and it may still be relative.
  return expanded;
}

std::optional<std::string> canonicalize(const std::string& path) {
  if (path.empty() || !uf::names_a_file(path)) return std::nullopt;
  // With a null buffer realpath allocates the result itself, so it has to be released with free
  // once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// "a.tar.gz" gives "gz", ".bashrc" gives none, and "a." gives an empty extension rather than none.
std::optional<std::string> extension_of(std::string_view path) {
  const std::string_view name = final_component(path);
  if (name == "." || name == ".." || name == "/") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string lower_extension(std::string_view path) {
  auto ext = extension_of(path);
  if (!ext || !util::utf8_text::is_valid(*ext)) return "";
  // Changing only the bytes A to Z leaves multi-byte characters intact and does not depend on the
  // locale.
  for (char& c : *ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return *ext;
}

bool is_within(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  // The root "/" already ends in a slash, so the separator test below would look one byte too far
  // and reject "/a".
  if (path.size() == root.size() || root == "/") return true;
  // The prefix must end at a component boundary: for root "/a/b", "/a/b/c" is inside, but "/a/bc"
  // has "c" at index 4 and is not.
  return path[root.size()] == '/';
}

std::optional<std::string> image_mime_type(std::string_view head) {
  if (head.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size and are skipped; "WEBP" sits at 8 to 11. That makes 12 bytes
  // the longest head needed here, which is why read_artifact_file_sync reads that many first.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP")
    return "image/webp";
  return std::nullopt;
}

// A PNG named "notes.txt" is image/png. Without a known signature or extension the result is
// application/octet-stream, which the preview refuses.
std::string artifact_mime_type(std::string_view path, std::string_view content) {
  if (auto image = image_mime_type(content)) return *image;
  if (content.starts_with("%PDF-")) return "application/pdf";
  const std::string ext = lower_extension(path);
  if (!ext.empty())
    for (const auto& row : mime_table())
      for (const char* candidate : row.extensions)
        if (ext == candidate) return row.mime;
  return "application/octet-stream";
}

// SVG is not text by this rule: its type begins with "image/", so its preview is carried as
// base64.
bool is_text_mime(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/json";
}

bool is_office_mime(std::string_view mime) {
  return mime == "application/vnd.openxmlformats-officedocument.wordprocessingml.document" ||
         mime == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" ||
         mime == "application/vnd.openxmlformats-officedocument.presentationml.presentation";
}

Json to_json(ArtifactFilePreview p) {
  // Moved, not copied: a preview holds up to 28 MB of text or base64.
  auto optional = [](std::optional<std::string>& v) {
    // An absent value is written as null, so the key is present in every answer; to_json_text
    // relies on that for "base64".
    return v ? Json(std::move(*v)) : Json(nullptr);
  };
  Json out = Json::object();
  out["path"] = std::move(p.path);
  out["name"] = std::move(p.name);
  out["parentPath"] = optional(p.parent_path);
  out["size"] = p.size;
  out["mimeType"] = std::move(p.mime_type);
  out["text"] = optional(p.text);
  out["base64"] = optional(p.base64);
  return out;
}

std::string to_json_text(ArtifactFilePreview p) {
  std::optional<std::string> base64 = std::move(p.base64);
  p.base64.reset();
  // The compact form (indent -1) puts no space after the colon, which the search below depends on.
  // The replace handler substitutes invalid UTF-8 instead of throwing.
  std::string text = to_json(std::move(p)).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!base64) return text;
  // The member is found by its key: outside string values every quote is a delimiter, so the
  // text below occurs nowhere else.
  constexpr std::string_view kMember = "\"base64\":null";
  const std::size_t at = text.find(kMember);
  std::string out;
  out.reserve(text.size() + base64->size() + 2);
  // Keeps the key and colon but drops the four letters of null: of the member's 13 bytes, 9 are
  // copied before the quoted base64.
  out.append(text, 0, at + kMember.size() - 4);
  out += '"';
  out += *base64;
  out += '"';
  out.append(text, at + kMember.size());
  return out;
}

util::Result<ArtifactFilePreview> read_artifact_file_sync(const std::string& path, bool image_only,
                                                          const Env& env) {
  const std::string expanded = expand_home(path, env);
  // The path is tested as it was given, before expansion, so "~/a.png" is refused when image_only
  // is set.
  if (image_only && !is_local_absolute_path(path))
    return util::fail("本地图片需要使用本机绝对路径");

  auto file = uf::open_regular(expanded, {.limit = kPreviewLimit, .follow_links = true});
  if (!file) {
    const auto& f = file.error();
    switch (f.step) {
      case uf::Step::Metadata:
      case uf::Step::Inspect:
        return util::fail("无法读取文件信息: " + uf::os_error_text(f.error));
      case uf::Step::NotRegular:
        return util::fail("当前路径不是可读取的文件");
      case uf::Step::TooLarge:
        return util::fail(kTooLarge);
      default:
        return util::fail("无法读取文件: " + uf::os_error_text(f.error));
    }
  }
  std::string bytes;
  // Reserves up front to avoid regrowing a large buffer. The size from the metadata is only an
  // estimate, as the file may change while it is read.
  bytes.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(file->info.st_size), kPreviewLimit) + 1));
  // The head comes first so that image_only can refuse a non-image without loading the rest.
  if (auto head = uf::read_up_to(file->fd.get(), bytes, 12); !head)
    return util::fail("无法读取文件内容: " + uf::os_error_text(head.error().error));
  if (image_only && !image_mime_type(bytes))
    return util::fail("仅支持 PNG、JPEG、GIF 和 WebP 图片");
  // A head shorter than 12 bytes means the end of the file was reached, so there is nothing more
  // to read.
  if (bytes.size() == 12) {
    // Asking for one byte beyond the limit is what lets the check below notice a file that grew
    // after it was opened.
    if (auto rest = uf::read_up_to(file->fd.get(), bytes, kPreviewLimit + 1); !rest)
      return util::fail("无法读取文件内容: " + uf::os_error_text(rest.error().error));
  }
  if (bytes.size() > kPreviewLimit) return util::fail(kTooLarge);

  ArtifactFilePreview preview;
  // The type follows the name that was asked for, not the link's target: a link "notes.md" to a
  // plain text file "data" is text/markdown, though the name shown is "data".
  preview.mime_type = artifact_mime_type(expanded, bytes);
  // Taken before the bytes are moved into the text member below.
  preview.size = bytes.size();
  if (is_text_mime(preview.mime_type)) {
    if (!util::utf8_text::is_valid(bytes))
      return util::fail("当前文本文件不是 UTF-8，暂时无法在 artifact 中预览");
    preview.text = std::move(bytes);
  } else if (preview.mime_type == "application/pdf" || preview.mime_type.starts_with("image/") ||
             is_office_mime(preview.mime_type)) {
    preview.base64 = util::base64_encode(bytes);
  } else {
    return util::fail(
        "暂时只支持 PDF、UTF-8 文本、PNG/JPEG/GIF/WebP 图片与 DOCX/XLSX/PPTX 文件预览");
  }

  // Serves display only, since the content is already read. If the file has gone meanwhile, the
  // expanded path is shown instead.
  const std::string resolved = canonicalize(expanded).value_or(expanded);
  preview.path = util::utf8_text::lossy(resolved);
  const std::string_view name = final_component(resolved);
  // A name that is empty or not UTF-8 is replaced by the path as the caller wrote it.
  preview.name = util::utf8_text::is_valid(name) && !name.empty() ? std::string(name) : path;
  if (auto parent = parent_of(resolved)) preview.parent_path = util::utf8_text::lossy(*parent);
  return preview;
}

// Opens the file but reads none of it. Failures become status words instead of errors, and size is
// null unless the status is "available".
Json inspect_library_file_sync(const std::string& path, const Env& env) {
  auto answer = [](const char* status, std::optional<std::uint64_t> size = std::nullopt) {
    Json out = Json::object();
    out["status"] = status;
    out["size"] = size ? Json(*size) : Json(nullptr);
    return out;
  };
  auto classify = [&](int error) {
    if (error == ENOENT) return answer("missing");
    if (error == EACCES || error == EPERM) return answer("denied");
    return answer("io_error");
  };
  const std::string expanded = expand_home(path, env);
  // A path still relative after expansion is "io_error", not resolved against the working
  // directory.
  if (!expanded.starts_with('/')) return answer("io_error");
  auto file = uf::open_regular(expanded, {});
  if (!file) {
    switch (file.error().step) {
      case uf::Step::NotRegular:
        return answer("not_file");
      case uf::Step::TooLarge:
        return answer("io_error");
      default:
        return classify(file.error().error);
    }
  }
  return answer("available", static_cast<std::uint64_t>(file->info.st_size));
}

util::Result<std::map<std::string, std::uint64_t>> stat_workspace_artifacts_sync(
    const std::string& directory, const std::vector<std::string>& paths) {
  if (!is_local_absolute_path(directory))
    return util::fail("Workspace must be a local absolute directory");
  // The root is made canonical as well, because is_within compares text and a link in either path
  // would spoil the comparison.
  auto root = canonicalize(directory);
  struct stat info {};
  if (!root || ::stat(root->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return util::fail("Workspace is unavailable");
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& requested : paths) {
    // An unsuitable path is skipped rather than failing the call, so the caller recognises it by
    // its absence from the map.
    if (!is_local_absolute_path(requested)) continue;
    auto canonical = canonicalize(requested);
    // Tested after links are resolved: a link inside the workspace that points outside is left
    // out.
    if (!canonical || !is_within(*canonical, *root)) continue;
    struct stat file {};
    if (::stat(canonical->c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
    // Keyed by the spelling requested, so a repeated path collapses into one entry while two
    // spellings of one file get an entry each.
    sizes[requested] = static_cast<std::uint64_t>(file.st_size);
  }
  return sizes;
}

namespace {
// The path must exist before it is made absolute, so a missing file gives the path message and not
// one from the opener.
util::Result<std::string> absolute_existing(const std::string& path, const Env& env) {
  auto expanded = resolve_existing_path(path, env);
  if (!expanded || expanded->starts_with('/')) return expanded;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(*expanded, ec);
  if (ec) return util::fail("无法访问路径: " + uf::os_error_text(ec.value()));
  return absolute.string();
}
}  // namespace

util::Result<void> open_artifact_path_sync(const std::string& path, const Env& env,
                                           platform::Opener& opener) {
  // TRY returns the path error unchanged; only failures of the opener get the prefix below.
  const std::string target = TRY(absolute_existing(path, env));
  if (auto opened = opener.open_path(target); !opened)
    return util::fail("无法打开默认应用: " + opened.error());
  return {};
}

util::Result<void> reveal_artifact_path_sync(const std::string& path, const Env& env,
                                             platform::Opener& opener) {
  const std::string target = TRY(absolute_existing(path, env));
  if (auto shown = opener.reveal(target); !shown)
    return util::fail("无法在 Finder 中显示: " + shown.error());
  return {};
}

}  // namespace workspace::artifacts
