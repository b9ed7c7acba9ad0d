/*
 * Builds the open-with menu and carries out a choice made from it. Both paths start from the same
 * static table and the same lookup: list_targets keeps the rows find_application can resolve, and
 * open_file resolves the chosen row again before launching it. The caller supplies the
 * AppDatabase, usually built by application_folders, and nothing found is cached between calls.
 * The ids "default" and "finder" are not in the table, so both paths treat them separately.
 */
#include "workspace/artifact_open_targets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/user_dirs.h"

#include "util/process.h"
#include "util/user_file.h"
#include "util/utf8_text.h"

namespace workspace::artifact_open_targets {

namespace {

// Shared by the editor rows. Entries are compared for equality with what
// artifacts::lower_extension returns, so they are kept lower-case and without a dot.
const std::vector<const char*> kEditor = {
    "md",  "markdown", "txt",  "json", "jsonl", "py",   "js",   "jsx",   "ts",    "tsx", "html",
    "htm", "css",      "scss", "csv",  "tsv",   "yaml", "yml",  "xml",   "toml",  "ini", "log",
    "sql", "sh",       "bash", "zsh",  "rs",    "go",   "java", "kt",    "swift", "c",   "cpp",
    "h",   "hpp",      "svg",  "r",    "rb",    "php",  "vue",  "svelte"};
// Shared by the two suites that handle text documents, spreadsheets and presentations in one row;
// the single-purpose rows list their own extensions.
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
  // A file path need not be valid UTF-8, and the JSON library throws when it serializes a string
  // that is not, hence the lossy conversion. A missing icon is written as null, so the key is
  // present either way.
  out["iconPath"] = icon ? Json(util::utf8_text::lossy(*icon)) : Json(nullptr);
  return out;
}

const OpenTargetDefinition kDefault{"default", "Default app", "system", {}, {}};
const OpenTargetDefinition kFinder{"finder", "File manager", "system", {}, {}};

// Words the end of a child for an error message: code 3 gives "exit status: 3", death by signal 9
// gives "signal: 9".
std::string status_text(const util::ExitStatus& status) {
  if (status.signaled) return "signal: " + std::to_string(status.signal);
  return "exit status: " + std::to_string(status.code);
}

}  // namespace

// The row order is the menu order. The table is built on the first call and copies the extension
// lists above, so that call must come after this file's globals are initialized. It then lives
// until the program ends, which lets callers keep pointers to its rows. Ids must stay unique, as
// open_file selects by id.
const std::vector<OpenTargetDefinition>& target_table() {
  static const std::vector<OpenTargetDefinition> table = {
      {"vscode",
       "VS Code",
       "editor",
       kEditor,
       {"code.desktop", "code-oss.desktop", "com.visualstudio.code.desktop", "code_code.desktop"}},
      {"cursor", "Cursor", "editor", kEditor, {"cursor.desktop", "co.anysphere.cursor.desktop"}},
      {"antigravity", "Antigravity", "editor", kEditor, {"antigravity.desktop"}},
      {"zed", "Zed", "editor", kEditor, {"dev.zed.Zed.desktop", "zed.desktop"}},
      {"sublime",
       "Sublime Text",
       "editor",
       kEditor,
       {"sublime_text.desktop", "com.sublimetext.three.desktop"}},
      {"word", "Microsoft Word", "document", {"doc", "docx", "rtf", "odt", "txt"}, {}},
      {"excel", "Microsoft Excel", "spreadsheet", {"xls", "xlsx", "xlsm", "csv", "tsv", "ods"}, {}},
      {"powerpoint", "Microsoft PowerPoint", "presentation", {"ppt", "pptx", "odp"}, {}},
      {"pages", "Pages", "document", {"doc", "docx", "rtf", "txt", "pages"}, {}},
      {"numbers", "Numbers", "spreadsheet", {"xls", "xlsx", "csv", "tsv", "numbers"}, {}},
      {"keynote", "Keynote", "presentation", {"ppt", "pptx", "key"}, {}},
      {"wps",
       "WPS Office",
       "document",
       kOffice,
       {"wps-office-wps.desktop", "com.wps.Office.desktop"}},
      {"libreoffice",
       "LibreOffice",
       "document",
       kOffice,
       {"libreoffice-startcenter.desktop", "org.libreoffice.LibreOffice.desktop",
        "libreoffice_libreoffice.desktop"}},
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
       {"google-chrome.desktop", "chromium.desktop", "chromium-browser.desktop",
        "com.google.Chrome.desktop", "org.chromium.Chromium.desktop"}},
      {"edge",
       "Microsoft Edge",
       "system",
       {"html", "htm"},
       {"microsoft-edge.desktop", "com.microsoft.Edge.desktop"}},
      {"firefox",
       "Firefox",
       "system",
       {"html", "htm"},
       {"firefox.desktop", "firefox-esr.desktop", "org.mozilla.firefox.desktop",
        "firefox_firefox.desktop"}},
      {"terminal",
       "Terminal",
       "terminal",
       {},
       {"org.gnome.Terminal.desktop", "org.kde.konsole.desktop", "xfce4-terminal.desktop"}},
  };
  return table;
}

AppDatabase application_folders(const artifacts::Env& env) {
  AppDatabase database;
  database.folders = platform::applications_folders(env);
  std::vector<std::string> flatpak;
  // With no data folder known, only the system-wide Flatpak folder is added; otherwise
  // "/home/u/.local/share" gives "/home/u/.local/share/flatpak/exports/share/applications", ahead
  // of the system one.
  if (auto data = platform::base_dirs(env).data; !data.empty())
    flatpak.push_back(data + "/flatpak/exports/share/applications");
  flatpak.push_back("/var/lib/flatpak/exports/share/applications");
  // Appending keeps the environment's own folders first. Duplicates are found by exact text, so
  // the same folder spelled with a trailing slash counts as another.
  for (const auto& folder : flatpak)
    if (std::find(database.folders.begin(), database.folders.end(), folder) ==
        database.folders.end())
      database.folders.push_back(folder);
  return database;
}

std::optional<FoundApplication> find_application(const OpenTargetDefinition& row,
                                                 const AppDatabase& database) {
  // kind is a C string, so the string_view makes this compare text rather than pointers. access
  // follows symbolic links: a dangling alternative fails here and the lookup falls through to the
  // desktop ids. An empty terminal_alternative turns this branch off.
  if (std::string_view(row.kind) == "terminal" && !database.terminal_alternative.empty() &&
      ::access(database.terminal_alternative.c_str(), X_OK) == 0) {
    FoundApplication found{"", database.terminal_alternative, database.terminal_alternative};
    // A matching entry changes only the icon; the launch still goes through the program, since
    // desktop_file stays empty.
    if (auto entry =
            platform::desktop_app_for_program(database.terminal_alternative, database.folders))
      found.icon_path = *entry;
    return found;
  }
  std::vector<std::string> ids(row.desktop_ids.begin(), row.desktop_ids.end());
  if (auto entry = platform::find_desktop_app(ids, database.folders))
    return FoundApplication{*entry, "", *entry};
  return std::nullopt;
}

Json list_targets(const AppDatabase& database) {
  Json out = Json::array();
  for (const auto& row : target_table())
    if (auto found = find_application(row, database))
      out.push_back(to_json(row, found->icon_path));
  // These two are appended without a lookup, so the menu has them even when no application was
  // found.
  out.push_back(to_json(kDefault, std::nullopt));
  out.push_back(to_json(kFinder, std::nullopt));
  return out;
}

// Checks run from the path to the target, and the first failure is returned before anything is
// launched. The call can block for up to failure_window while it watches a new child.
util::Result<void> open_file(const std::string& path, const std::string& target_id,
                             const artifacts::Env& env, const AppDatabase& database,
                             platform::Opener& opener, std::chrono::milliseconds failure_window) {
  std::string expanded = path;
  // Only a leading "~/" is expanded: with HOME=/home/u, "~/a.md" becomes "/home/u/a.md". A bare
  // "~" or "~user/a.md" is left alone and then refused as not absolute.
  if (path.starts_with("~/")) {
    auto home = env("HOME");
    if (!home) return util::fail("Home directory is unavailable");
    expanded = *home + (home->ends_with('/') ? "" : "/") + path.substr(2);
  }
  if (!expanded.starts_with('/')) return util::fail("An absolute file path is required");
  auto canonical = artifacts::canonicalize(expanded);
  if (!canonical) return util::fail("The file is missing or inaccessible");
  struct stat info {};
  // From here on the canonical path is used, for the extension check as well as the launch.
  // Directories, sockets and devices are refused.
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
  // The terminal row has no extensions and so takes any regular file; for other rows the match
  // must be exact.
  if (!row->extensions.empty()) {
    const std::string ext = artifacts::lower_extension(*canonical);
    bool supported = false;
    for (const char* e : row->extensions) supported = supported || ext == e;
    if (!supported) return util::fail("This application is not supported for this file type");
  }
  // The application may have been removed since the menu was listed, so it is looked up afresh.
  auto found = find_application(*row, database);
  if (!found)
    return util::fail("This application is no longer available. Refresh the open menu.");

  platform::AppLaunch launch;
  launch.desktop_file = found->desktop_file;
  launch.program = found->program;
  launch.name = row->label;
  if (std::string_view(row->kind) == "terminal") {
    // A terminal gets the file's folder, not the file: "/home/u/a.md" gives "/home/u". For "/a.md"
    // the slash is at 0 and the substring would be empty, so "/" is given explicitly.
    const auto slash = canonical->rfind('/');
    if (slash == std::string::npos) return util::fail("The file has no parent directory");
    launch.working_dir = slash == 0 ? "/" : canonical->substr(0, slash);
  } else {
    launch.files = {*canonical};
  }
  auto launched = platform::launch_app(launch);
  if (!launched) return util::fail("Could not open application: " + launched.error());
  // A launch can succeed without yielding a process id; there is then no child to watch or reap.
  if (!*launched) return {};
  const pid_t pid = **launched;
  // Editors keep running: only an early failing exit is the launcher's error.
  if (auto status = util::wait_child_for(pid, failure_window)) {
    if (status->exited && status->code == 0) return {};
    return util::fail("The application launcher failed (" + status_text(*status) + ")");
  }
  // The child outlived the window, which counts as success. It must still be waited for, or it
  // would remain a zombie after exiting; the thread holds only a copy of the pid, so it can
  // outlast this call.
  std::thread([pid] { (void)util::wait_child(pid); }).detach();
  return {};
}

}  // namespace workspace::artifact_open_targets
