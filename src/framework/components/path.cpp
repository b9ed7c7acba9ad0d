// The path component.
#include "framework/components/path.h"

#include <glib.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <map>

#include "framework/components/command_table.h"
#include "framework/components/components.h"

namespace framework::components {

namespace path_text {

namespace {
// Stops at one character so that the root survives: "///" becomes "/", not "". The result is a
// view into the caller's text.
std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}
}  // namespace

// Keeps a stack of parts on which ".." removes the last one. "/a/./b/../c/" pushes a and b, drops
// b, pushes c and gives "/a/c". With nothing to remove, ".." vanishes from an absolute path
// ("/../x" gives "/x") but stays in a relative one ("../../x" is unchanged).
std::string normalize(std::string_view path) {
  bool absolute = is_absolute(path);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `start` may equal the size, for an empty path or after a trailing slash; that round sees an
  // empty part, and the step past `end` then finishes the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // A kept ".." must not be removed by the next one, or "../.." would fold to ".".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Unlike `resolve`, a later absolute part does not start afresh: "/a" and "/b" give "/a/b". With
// no parts, or only empty ones, the result is ".".
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

// From "/w", the parts "a", "/b" and "../c" turn the path into "/w/a", then "/b", then "/b/../c",
// which normalizes to "/c".
std::string resolve(const std::vector<std::string>& parts, const std::string& cwd) {
  std::string path = cwd;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    path = is_absolute(part) ? part : path + "/" + part;
  }
  // Covers a `cwd` that is empty or relative when no part was absolute.
  return normalize(is_absolute(path) ? path : "/" + path);
}

// Works on the text alone without normalizing: "/a/b/" gives "/a", "a//b" gives "a", and a bare
// "a" or an empty path gives ".".
std::string dirname(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(strip_trailing_slashes(p.substr(0, slash)));
}

std::string basename(std::string_view path, std::string_view ext) {
  std::string_view p = strip_trailing_slashes(path);
  if (p == "/") return "";
  auto slash = p.rfind('/');
  std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
  if (!ext.empty()) {
    // The dot is added so that "txt" cuts "notes.txt" to "notes" but leaves "mytxt" whole.
    std::string suffix = ext.front() == '.' ? std::string(ext) : "." + std::string(ext);
    // The strict comparison keeps a name that consists only of the suffix, so ".txt" does not
    // become empty.
    if (name.size() > suffix.size() && name.ends_with(suffix))
      name.resize(name.size() - suffix.size());
  }
  return name;
}

std::string extname(std::string_view path) {
  std::string name = basename(path);
  auto dot = name.rfind('.');
  // A dot in first place marks a hidden file, not an extension: ".bashrc" gives "", while
  // "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::expected<std::string, std::string> directory(const Paths& paths, std::string_view name) {
  // GLib returns null for a user directory that is not set up; the empty string used instead
  // becomes an error at the end of `directory`.
  auto special = [](GUserDirectory d) -> std::string {
    const char* dir = g_get_user_special_dir(d);
    return dir ? dir : "";
  };
  // Built once, on the first call, and kept for the life of the program. The entries therefore
  // take `paths` as a parameter instead of capturing it, and copy `special`, a local of that first
  // call. Keys may be views because they point at string literals.
  static const std::map<std::string_view, std::function<std::string(const Paths&)>> table = {
      {"appData", [](const Paths& p) { return p.app_data_dir; }},
      {"appLocalData", [](const Paths& p) { return p.app_data_dir; }},
      {"appConfig", [](const Paths& p) { return p.app_config_dir; }},
      {"appCache", [](const Paths& p) { return p.app_cache_dir; }},
      {"appLog", [](const Paths& p) { return p.app_log_dir; }},
      {"resource", [](const Paths& p) { return p.resource_dir; }},
      {"home", [](const Paths& p) { return p.home_dir; }},
      {"temp", [](const Paths&) { return std::string(g_get_tmp_dir()); }},
      {"cache", [](const Paths&) { return std::string(g_get_user_cache_dir()); }},
      {"config", [](const Paths&) { return std::string(g_get_user_config_dir()); }},
      {"data", [](const Paths&) { return std::string(g_get_user_data_dir()); }},
      {"localData", [](const Paths&) { return std::string(g_get_user_data_dir()); }},
      {"runtime", [](const Paths&) { return std::string(g_get_user_runtime_dir()); }},
      {"desktop", [=](const Paths&) { return special(G_USER_DIRECTORY_DESKTOP); }},
      {"document", [=](const Paths&) { return special(G_USER_DIRECTORY_DOCUMENTS); }},
      {"download", [=](const Paths&) { return special(G_USER_DIRECTORY_DOWNLOAD); }},
      {"audio", [=](const Paths&) { return special(G_USER_DIRECTORY_MUSIC); }},
      {"picture", [=](const Paths&) { return special(G_USER_DIRECTORY_PICTURES); }},
      {"public", [=](const Paths&) { return special(G_USER_DIRECTORY_PUBLIC_SHARE); }},
      {"template", [=](const Paths&) { return special(G_USER_DIRECTORY_TEMPLATES); }},
      {"video", [=](const Paths&) { return special(G_USER_DIRECTORY_VIDEOS); }},
  };
  auto it = table.find(name);
  if (it == table.end()) return std::unexpected("unknown directory `" + std::string(name) + "`");
  std::string dir = it->second(paths);
  if (dir.empty()) return std::unexpected("the " + std::string(name) + " directory is not known");
  return dir;
}

}  // namespace path_text

namespace {

// All or nothing: one item that is not a string fails the whole list. An empty array passes, and
// then `resolve` gives the current directory and `join` gives ".".
std::expected<std::vector<std::string>, std::string> string_list(const Args& args,
                                                                 std::string_view key) {
  const Json* v = args.find(key);
  if (!v) return std::unexpected(args.error(key, "missing required key"));
  if (!v->is_array()) return std::unexpected(args.error(key, "expected an array of strings"));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return std::unexpected(args.error(key, "expected an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// When getcwd fails, for example because the directory was removed, the root stands in, so
// `resolve` still has an absolute base.
std::string current_dir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

// Registers its commands in the constructor. Each handler unpacks its arguments, returns the first
// error found, and leaves the work to the `path_text` functions.
class PathComponent final : public TableComponent {
 public:
  PathComponent() : TableComponent("path") {
    using namespace path_text;
    on("resolve_directory", [](AppHandle& app, const Invoke&, const Args& args) -> Result {
      auto name = args.string("directory");
      if (!name) return std::unexpected(name.error());
      // Two layers: the outer one fails on a bad argument, the inner one is empty when "path" was
      // not given. With the directory "/d", "a/b" gives "/d/a/b" and no path gives "/d".
      auto sub = args.optional_string("path");
      if (!sub) return std::unexpected(sub.error());
      auto dir = directory(app.paths(), *name);
      if (!dir) return std::unexpected(dir.error());
      return sub->has_value() ? resolve({**sub}, *dir) : normalize(*dir);
    });
    on("resolve", [](AppHandle&, const Invoke&, const Args& args) -> Result {
      auto parts = string_list(args, "paths");
      if (!parts) return std::unexpected(parts.error());
      return resolve(*parts, current_dir());
    });
    on("join", [](AppHandle&, const Invoke&, const Args& args) -> Result {
      auto parts = string_list(args, "paths");
      if (!parts) return std::unexpected(parts.error());
      return join(*parts);
    });
    // Shortens registration for commands that take only "path". The handler copies `f` because it
    // runs long after this constructor has returned.
    auto one = [this](std::string command, std::function<Json(const std::string&)> f) {
      on(std::move(command), [f](AppHandle&, const Invoke&, const Args& args) -> Result {
        auto p = args.string("path");
        if (!p) return std::unexpected(p.error());
        return f(*p);
      });
    };
    one("normalize", [](const std::string& p) { return normalize(p); });
    one("dirname", [](const std::string& p) { return dirname(p); });
    one("extname", [](const std::string& p) { return extname(p); });
    one("is_absolute", [](const std::string& p) { return is_absolute(p); });
    on("basename", [](AppHandle&, const Invoke&, const Args& args) -> Result {
      auto p = args.string("path");
      if (!p) return std::unexpected(p.error());
      auto ext = args.optional_string("ext");
      if (!ext) return std::unexpected(ext.error());
      // Without "ext" the empty suffix makes `basename` cut nothing.
      return basename(*p, ext->value_or(""));
    });
  }
};
}  // namespace

std::unique_ptr<Component> path() { return std::make_unique<PathComponent>(); }

}  // namespace framework::components
