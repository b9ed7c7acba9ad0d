/*
 * Turns what the page sends into the two things a save needs, a default file name and the bytes,
 * and replaces the chosen file. The functions share no state. A name is decoded, checked as UTF-8,
 * trimmed, sanitized and given its suffix, and a header that fails a check falls back to the
 * default name. The path to write is taken as given, with links resolved before the atomic write.
 */
#include "workspace/recipe_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/utf8_text.h"
#include "workspace/artifacts.h"

namespace workspace::recipe_files {

namespace {

constexpr const char* kDefaultBundleName = "recipe-bundle.zip";

// Where the bytes go: a symbolic link is followed to its final target (which need not exist
// yet), so the link itself stays.
std::string write_target(const std::string& path) {
  std::string current = path;
  // The bound ends a cycle such as a -> b -> a; after 40 links the path reached so far is
  // returned, not an error.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    // The 256 spare bytes leave room for a link whose reported size is too small. readlink adds no
    // terminator, so its count sets the length below.
    std::string target(static_cast<std::size_t>(info.st_size) + 256, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return current;
    target.resize(static_cast<std::size_t>(n));
    if (!target.starts_with('/')) {
      const auto slash = current.rfind('/');
      // A relative target counts from the link's own folder: "/a/link" holding "b.zip" gives
      // "/a/b.zip".
      target = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
    }
    current = target;
  }
  return current;
}

}  // namespace

std::string sanitize_filename(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // U+0080 to U+009F take two bytes in UTF-8, so C2 85 becomes a single "_" and the second byte
    // is skipped.
    if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      out += '_';
      ++i;
    } else if (c < 0x20 || c == 0x7F ||
               (c != 0 && std::strchr("<>:\"/\\|?*", static_cast<char>(c)))) {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

util::Result<std::string> recipe_bundle_content(const std::vector<std::uint8_t>* raw_body) {
  if (!raw_body) return util::fail("Recipe Bundle 必须使用二进制数据保存");
  if (raw_body->empty()) return util::fail("Recipe Bundle 内容为空");
  return std::string(raw_body->begin(), raw_body->end());
}

std::string recipe_bundle_filename(const std::optional<std::string>& header) {
  std::string name = kDefaultBundleName;
  if (header) {
    bool visible = true;
    for (unsigned char c : *header) visible = visible && ((c >= 0x20 && c <= 0x7E) || c == '\t');
    auto decoded = visible && header->find('=') == std::string::npos
                       ? util::base64url_decode(*header)
                       : std::nullopt;
    if (decoded) {
      std::string text(decoded->begin(), decoded->end());
      if (util::utf8_text::is_valid(text)) name = std::move(text);
    }
  }
  // Trimming comes first, since a trailing newline would otherwise turn into "_".
  name = sanitize_filename(std::string(util::utf8_text::trim(name)));
  if (name.empty()) return kDefaultBundleName;
  // The suffix test ignores case but keeps the name's own: "a/b.ZIP" ends as "a_b.ZIP", "plan" as
  // "plan.zip".
  const bool has_zip = name.size() >= 4 && [&] {
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".zip";
  }();
  return has_zip ? name : name + ".zip";
}

util::Result<void> replace_file(const std::string& path, const std::string& bytes) {
  return util::atomic_write(write_target(path), bytes,
                            {.mode = 0666, .sync_directory = true, .apply_umask = true});
}

}  // namespace workspace::recipe_files
