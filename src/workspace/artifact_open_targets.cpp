#include "workspace/artifact_open_targets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "util/process.h"
#include "util/user_file.h"
#include "util/utf8_text.h"

namespace workspace::artifact_open_targets {

namespace {

const std::vector<const char*> kEditor = {
    "md",  "markdown", "txt",  "json", "jsonl", "py",   "js",   "jsx",   "ts",    "tsx", "html",
    "htm", "css",      "scss", "csv",  "tsv",   "yaml", "yml",  "xml",   "toml",  "ini", "log",
    "sql", "sh",       "bash", "zsh",  "rs",    "go",   "java", "kt",    "swift", "c",   "cpp",
    "h",   "hpp",      "svg",  "r",    "rb",    "php",  "vue",  "svelte"};
const std::vector<const char*> kOffice = {"doc",  "docx", "rtf", "odt", "txt", "pdf",  "xls",
                                          "xlsx", "xlsm", "csv", "ods", "ppt", "pptx", "odp"};

Json to_json(const OpenTargetDefinition& row, const std::optional<std::string>& icon) {
  Json out = Json::object();
  out["id"] = row.id;
  out["label"] = row.label;
  out["kind"] = row.kind;
  Json extensions = Json::array();
  for (const char* e : row.extensions) extensions.push_back(e);
  out["extensions"] = extensions;
  out["iconPath"] = icon ? Json(util::utf8_text::lossy(*icon)) : Json(nullptr);
  return out;
}

const OpenTargetDefinition kDefault{"default", "Default app", "system", {}, {}};
const OpenTargetDefinition kFinder{"finder", "File manager", "system", {}, {}};

std::string status_text(const util::ExitStatus& status) {
  if (status.signaled) return "signal: " + std::to_string(status.signal);
  return "exit status: " + std::to_string(status.code);
}

}  // namespace

const std::vector<OpenTargetDefinition>& target_table() {
  static const std::vector<OpenTargetDefinition> table = {
      {"vscode", "VS Code", "editor", kEditor, {"code", "code-oss"}},
      {"cursor", "Cursor", "editor", kEditor, {"cursor"}},
      {"antigravity", "Antigravity", "editor", kEditor, {"antigravity", "antigravity-ide"}},
      {"zed", "Zed", "editor", kEditor, {"zed", "zeditor"}},
      {"sublime", "Sublime Text", "editor", kEditor, {"subl"}},
      {"word", "Microsoft Word", "document", {"doc", "docx", "rtf", "odt", "txt"}, {}},
      {"excel", "Microsoft Excel", "spreadsheet", {"xls", "xlsx", "xlsm", "csv", "tsv", "ods"}, {}},
      {"powerpoint", "Microsoft PowerPoint", "presentation", {"ppt", "pptx", "odp"}, {}},
      {"pages", "Pages", "document", {"doc", "docx", "rtf", "txt", "pages"}, {}},
      {"numbers", "Numbers", "spreadsheet", {"xls", "xlsx", "csv", "tsv", "numbers"}, {}},
      {"keynote", "Keynote", "presentation", {"ppt", "pptx", "key"}, {}},
      {"wps", "WPS Office", "document", kOffice, {"wps"}},
      {"libreoffice", "LibreOffice", "document", kOffice, {"libreoffice"}},
      {"preview",
       "Preview",
       "image",
       {"pdf", "png", "jpg", "jpeg", "webp", "gif", "bmp", "tif", "tiff", "heic", "svg"},
       {}},
      {"safari", "Safari", "system", {"html", "htm"}, {}},
      {"chrome",
       "Google Chrome",
       "system",
       {"html", "htm"},
       {"google-chrome", "chromium", "chromium-browser"}},
      {"edge", "Microsoft Edge", "system", {"html", "htm"}, {"microsoft-edge"}},
      {"firefox", "Firefox", "system", {"html", "htm"}, {"firefox"}},
      {"terminal", "Terminal", "terminal", {}, {"gnome-terminal", "konsole", "xfce4-terminal"}},
  };
  return table;
}

std::vector<std::string> application_folders(const artifacts::Env& env) {
  std::vector<std::string> folders = {"/usr/local/bin"};
  if (auto home = env("HOME")) folders.push_back(*home + "/.local/bin");
  folders.push_back("/usr/bin");
  folders.push_back("/snap/bin");
  return folders;
}

std::optional<std::string> find_application(const std::vector<const char*>& names,
                                            const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    for (const char* name : names) {
      std::string candidate = folder + "/" + name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
  }
  return std::nullopt;
}

Json list_targets(const std::vector<std::string>& folders) {
  Json out = Json::array();
  for (const auto& row : target_table())
    if (auto found = find_application(row.linux_commands, folders))
      out.push_back(to_json(row, found));
  out.push_back(to_json(kDefault, std::nullopt));
  out.push_back(to_json(kFinder, std::nullopt));
  return out;
}

util::Result<void> open_file(const std::string& path, const std::string& target_id,
                             const artifacts::Env& env, const std::vector<std::string>& folders,
                             platform::Opener& opener, std::chrono::milliseconds failure_window) {
  std::string expanded = path;
  if (path.starts_with("~/")) {
    auto home = env("HOME");
    if (!home) return util::fail("Home directory is unavailable");
    expanded = *home + (home->ends_with('/') ? "" : "/") + path.substr(2);
  }
  if (!expanded.starts_with('/')) return util::fail("An absolute file path is required");
  auto canonical = artifacts::canonicalize(expanded);
  if (!canonical) return util::fail("The file is missing or inaccessible");
  struct stat info {};
  if (::stat(canonical->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return util::fail("The path is not a file");

  if (target_id == "default" || target_id == "finder") {
    auto done = target_id == "default" ? opener.open_path(*canonical) : opener.reveal(*canonical);
    if (!done) return util::fail("Could not open application: " + done.error());
    return {};
  }
  const OpenTargetDefinition* row = nullptr;
  for (const auto& candidate : target_table())
    if (target_id == candidate.id) row = &candidate;
  if (!row) return util::fail("Unknown open target");
  if (!row->extensions.empty()) {
    const std::string ext = artifacts::lower_extension(*canonical);
    bool supported = false;
    for (const char* e : row->extensions) supported = supported || ext == e;
    if (!supported) return util::fail("This application is not supported for this file type");
  }
  auto program = find_application(row->linux_commands, folders);
  if (!program)
    return util::fail("This application is no longer available. Refresh the open menu.");

  util::SpawnOptions spawn;
  spawn.argv = {*program};
  if (std::string_view(row->kind) == "terminal") {
    const auto slash = canonical->rfind('/');
    if (slash == std::string::npos) return util::fail("The file has no parent directory");
    spawn.cwd = slash == 0 ? "/" : canonical->substr(0, slash);
  } else {
    // The canonical path begins with "/", so no application takes it for an option.
    spawn.argv.push_back(*canonical);
  }
  spawn.stdout_mode = util::Stdio::Inherit;
  spawn.stderr_mode = util::Stdio::Inherit;
  spawn.new_session = true;
  auto child = util::spawn(spawn);
  if (!child) return util::fail("Could not open application: " + child.error());
  // Editors keep running: only an early failing exit is the launcher's error.
  if (auto status = util::wait_child_for(child->pid, failure_window)) {
    if (status->exited && status->code == 0) return {};
    return util::fail("The application launcher failed (" + status_text(*status) + ")");
  }
  std::thread([pid = child->pid] { (void)util::wait_child(pid); }).detach();
  return {};
}

}  // namespace workspace::artifact_open_targets
