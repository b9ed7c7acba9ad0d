/*
 * Starts applications and default handlers through GIO and asks the file manager over D-Bus to
 * select a file. GioOpener turns a target into a URI or an AppLaunch, and each launch then passes
 * through with_launch_context, which picks the thread and the launch context. The desktop-entry
 * lookups walk a list of folders and need neither. Two process-wide slots, the runner and the
 * opener, each have their own mutex. The runner has to be installed before a launch for that
 * launch to get the display's context.
 */
#include "platform/opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/user_dirs.h"
#include "util/gobject_ptr.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

std::mutex& runner_mutex() {
  static std::mutex m;
  return m;
}
// Read and written under runner_mutex(). An empty function means that no runner is installed.
MainThreadRunner& runner_slot() {
  static MainThreadRunner slot;
  return slot;
}

// Runs `work` with the display's launch context on the main thread when a runner is installed
// (GDK is not thread-safe, and the context's startup id must come from the display's thread);
// otherwise here, without a context. `stalled` answers when the main loop took the work but
// did not run it in time (it is not run a second time here).
template <class T>
T with_launch_context(std::function<T(GAppLaunchContext*)> work, T stalled) {
  MainThreadRunner runner;
  {
    // Copied under the lock and called outside it, so a wait of up to 30 seconds below does not
    // block set_launch_runner.
    std::lock_guard lock(runner_mutex());
    runner = runner_slot();
  }
  if (runner) {
    // Shared with the queued closure, which may run after the wait below has given up; a promise
    // on this stack would then be gone. `work` is copied into the closure for the same reason, so
    // callers must capture by value.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    const bool queued = runner([promise, work] {
      GAppLaunchContext* context = nullptr;
      if (GdkDisplay* display = gdk_display_get_default())
        context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
      T result = work(context);
      if (context) g_object_unref(context);
      promise->set_value(std::move(result));
    });
    if (queued) {
      // A main loop that accepted the work but ends before running it never answers.
      if (future.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
        return future.get();
      // The work may still run later, so this answer means "not known to have launched". Falling
      // through to the call below could start the application twice.
      return stalled;
    }
  }
  // Reached with no runner installed, or when the runner refused the work. GIO accepts a null
  // context; the launch then carries no startup id.
  return work(nullptr);
}

// A URL has a scheme ("https:", "mailto:"); anything else is taken as a path.
bool looks_like_url(const std::string& target) {
  // An empty target counts as a path, and the callers' absolute-path check then refuses it.
  // "notes.txt" has no scheme and is refused the same way, while "notes:1.txt" parses with the
  // scheme "notes" and goes out as a URL.
  if (target.empty() || target.front() == '/') return false;
  gchar* scheme = g_uri_parse_scheme(target.c_str());
  bool url = scheme != nullptr;
  g_free(scheme);
  return url;
}

// Takes ownership of `error`: the message is copied before the error is freed, so the caller must
// not touch it afterwards. A null error yields the fallback.
std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

std::string file_uri(const std::string& path) {
  auto file = util::adopt_gobject(g_file_new_for_path(path.c_str()));
  gchar* uri = g_file_get_uri(file.get());
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

std::expected<void, std::string> launch_default(const std::string& uri) {
  using Result = std::expected<void, std::string>;
  return with_launch_context<Result>([uri](GAppLaunchContext* context) -> Result {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), context, &error))
      return std::unexpected(take_error(error, "no application can open this"));
    return {};
  }, std::unexpected(std::string("the application launcher did not answer")));
}

// The startup id the file manager is asked to show the item under, so it may take focus.
std::string file_manager_startup_id(const std::string& uri) {
  // An empty id is a valid answer here: with no display, no folder handler or a stalled main loop,
  // the item is still shown, just without a token for taking focus.
  return with_launch_context<std::string>([uri](GAppLaunchContext* context) -> std::string {
    if (!context) return "";
    GAppInfo* manager = g_app_info_get_default_for_type("inode/directory", FALSE);
    if (!manager) return "";
    auto file = util::adopt_gobject(g_file_new_for_uri(uri.c_str()));
    // The list borrows the file, which `file` keeps alive until the end of the block, so only the
    // list cells are freed below.
    GList* files = g_list_append(nullptr, file.get());
    char* id = g_app_launch_context_get_startup_notify_id(context, manager, files);
    g_list_free(files);
    g_object_unref(manager);
    std::string out = id ? id : "";
    g_free(id);
    return out;
  }, std::string());
}

struct ChildSetup {
  std::string working_dir;
};
// In the child, before its program runs: a session of its own (not ended with the shell's
// terminal), and the working folder asked for.
void child_setup(gpointer data) {
  // Runs between fork and exec, so failure leaves through _exit, which skips the parent's exit
  // handlers and stdio buffers. The program is not started in a wrong folder: a failed chdir ends
  // the child with status 127.
  auto* setup = static_cast<ChildSetup*>(data);
  ::setsid();
  if (!setup->working_dir.empty() && ::chdir(setup->working_dir.c_str()) != 0) ::_exit(127);
}

bool installed(const std::string& desktop_file) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktop_file.c_str());
  if (!info) return false;
  const bool hidden = g_desktop_app_info_get_is_hidden(info);
  g_object_unref(info);
  return !hidden;
}

// Resolves links and dot segments. The path must exist, so a missing one answers none.
std::optional<std::string> real_path(const std::string& path) {
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real.string();
}

// org.freedesktop.FileManager1.ShowItems on the session bus: the file manager opens the
// folder with the item selected.
std::expected<void, std::string> show_items(const std::string& uri,
                                            const std::string& startup_id) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(take_error(error, "no session bus"));
  const gchar* uris[] = {uri.c_str(), nullptr};
  // "^as" reads the null-terminated array, which is why `uris` ends in nullptr; "s" is the startup
  // id. The call blocks this thread for at most 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, startup_id.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return std::unexpected(take_error(error, "the file manager did not answer"));
  g_variant_unref(reply);
  return {};
}

class GioOpener : public Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override {
    if (looks_like_url(target)) return launch_default(target);
    if (!std::filesystem::path(target).is_absolute())
      return std::unexpected(std::string("not an absolute path or URL"));
    return launch_default(file_uri(target));
  }

  std::expected<void, std::string> open_path(const std::string& path) override {
    if (!std::filesystem::path(path).is_absolute())
      return std::unexpected(std::string("not an absolute path"));
    return launch_default(file_uri(path));
  }

  std::expected<void, std::string> reveal(const std::string& path) override {
    if (!std::filesystem::path(path).is_absolute())
      return std::unexpected(std::string("not an absolute path"));
    // Any failure, such as no session bus or a file manager without this interface, falls back to
    // opening the containing folder: for "/home/a/b.txt" that is "/home/a", with nothing selected.
    if (show_items(file_uri(path), file_manager_startup_id(file_uri(path)))) return {};
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return launch_default(file_uri(parent.empty() ? path : parent.string()));
  }

  std::expected<void, std::string> open_with(const std::string& path,
                                             const std::string& application) override {
    GDesktopAppInfo* info = g_desktop_app_info_new(application.c_str());
    if (!info) return std::unexpected("application not found: " + application);
    const char* file = g_desktop_app_info_get_filename(info);
    // `file` belongs to `info`, so it is copied into the launch before the reference is dropped.
    AppLaunch launch{file ? file : "", "", "", {path}, ""};
    g_object_unref(info);
    auto launched = launch_app(launch);
    if (!launched) return std::unexpected(launched.error());
    // Not waited for: reaped as soon as it ends.
    if (*launched)
      g_child_watch_add(
          **launched, [](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }, nullptr);
    return {};
  }
};

std::mutex& opener_mutex() {
  static std::mutex m;
  return m;
}
// Read and written under opener_mutex(); null until the first opener() call or set_opener.
std::shared_ptr<Opener>& opener_slot() {
  static std::shared_ptr<Opener> slot;
  return slot;
}

}  // namespace

std::shared_ptr<Opener> gio_opener() { return std::make_shared<GioOpener>(); }

void set_launch_runner(MainThreadRunner runner) {
  std::lock_guard lock(runner_mutex());
  runner_slot() = std::move(runner);
}

std::vector<std::string> applications_folders(
    const std::function<std::optional<std::string>(const char*)>& env) {
  std::vector<std::string> folders;
  // The user's own folder goes first, which lets its entries mask the system ones in the lookups
  // below.
  if (auto data = base_dirs(env).data; !data.empty()) folders.push_back(data + "/applications");
  std::string list = env("XDG_DATA_DIRS").value_or("");
  if (list.empty()) list = "/usr/local/share:/usr/share";
  std::stringstream entries(list);
  for (std::string entry; std::getline(entries, entry, ':');) {
    while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
    // Relative and empty entries are dropped. With XDG_DATA_DIRS set to "/usr/share/:share:" only
    // "/usr/share/applications" is added.
    if (entry.starts_with('/')) folders.push_back(entry + "/applications");
  }
  return folders;
}

std::optional<std::string> find_desktop_app(const std::vector<std::string>& desktop_ids,
                                            const std::vector<std::string>& folders) {
  // An id's first entry on the search path is the one that counts: a hidden one in the user's
  // folder masks the system's.
  std::set<std::string> decided;
  // Folders are the outer loop, so folder order outranks id order: with ids {a, b}, a `b` in the
  // first folder wins over an `a` in the second.
  for (const auto& folder : folders) {
    for (const auto& id : desktop_ids) {
      if (decided.contains(id)) continue;
      const std::string candidate = folder + "/" + id;
      std::error_code ec;
      if (!fs::is_regular_file(candidate, ec)) continue;
      // Marked before the installed check, so an entry that fails the check still hides the same
      // id in later folders.
      decided.insert(id);
      if (installed(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> desktop_app_for_program(const std::string& program,
                                                   const std::vector<std::string>& folders) {
  // Both sides are compared as resolved paths, so a program reached through a link such as
  // /usr/bin/x matches its real file. Since `wanted` holds a value from here on, a candidate that
  // cannot be resolved never equals it.
  const auto wanted = real_path(program);
  if (!wanted) return std::nullopt;
  std::set<std::string> decided;
  for (const auto& folder : folders) {
    std::error_code ec;
    std::vector<fs::path> entries;
    // A folder that is missing or unreadable sets `ec` and gives an empty range, so the search
    // moves on to the next one.
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.path().extension() == ".desktop") entries.push_back(entry.path());
    // Directory order is unspecified; sorting makes the same entry win each time when several in
    // one folder name the program.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      // The file name is claimed before the entry is parsed, so a hidden or unreadable entry masks
      // its namesakes in later folders, as in find_desktop_app.
      if (!decided.insert(entry.filename().string()).second) continue;
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
      if (!info) continue;
      std::optional<std::string> found;
      if (!g_desktop_app_info_get_is_hidden(info)) {
        const char* exe = g_app_info_get_executable(G_APP_INFO(info));
        char* path = exe ? g_find_program_in_path(exe) : nullptr;
        if (path && real_path(path) == wanted) found = entry.string();
        g_free(path);
      }
      g_object_unref(info);
      if (found) return found;
    }
  }
  return std::nullopt;
}

std::expected<std::optional<pid_t>, std::string> launch_app(const AppLaunch& launch) {
  using Result = std::expected<std::optional<pid_t>, std::string>;
  // `launch` is captured by value because the main loop may run this after the caller has
  // returned.
  return with_launch_context<Result>([launch](GAppLaunchContext* context) -> Result {
    GError* error = nullptr;
    GDesktopAppInfo* info = nullptr;
    if (!launch.desktop_file.empty()) {
      info = g_desktop_app_info_new_from_filename(launch.desktop_file.c_str());
      if (!info) return std::unexpected(std::string("the application entry cannot be read"));
    } else {
      // The command line is split by shell rules, so quoting keeps "/opt/my app/run" one program
      // instead of a program "/opt/my" with an argument.
      char* quoted = g_shell_quote(launch.program.c_str());
      GAppInfo* made = g_app_info_create_from_commandline(quoted, launch.name.c_str(),
                                                          G_APP_INFO_CREATE_NONE, &error);
      g_free(quoted);
      if (!made) return std::unexpected(take_error(error, "the program cannot be described"));
      info = G_DESKTOP_APP_INFO(made);
    }
    // Releases `info` on each return from here on, whichever branch made it.
    auto owned = util::adopt_gobject(info);
    GList* uris = nullptr;
    for (const auto& file : launch.files)
      uris = g_list_append(uris, g_strdup(file_uri(file).c_str()));
    // Handed to the child setup by address; it stays valid because the fork happens inside the
    // launch call below.
    ChildSetup setup{launch.working_dir};
    std::optional<pid_t> pid;
    // With DO_NOT_REAP_CHILD the caller has to reap the returned pid, as open_with does with a
    // child watch. An application started through D-Bus activation is not our child: the pid
    // callback is not called and `pid` stays empty although the launch succeeded.
    const gboolean ok = g_desktop_app_info_launch_uris_as_manager(
        info, uris, context, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
        child_setup, &setup,
        [](GDesktopAppInfo*, GPid launched, gpointer data) {
          auto* out = static_cast<std::optional<pid_t>*>(data);
          // An entry that takes one file at a time is started once per file, calling this each
          // time; the first pid is the one kept.
          if (!*out) *out = launched;
        },
        &pid, &error);
    g_list_free_full(uris, g_free);
    if (!ok) return std::unexpected(take_error(error, "the application could not be started"));
    return pid;
  }, std::unexpected(std::string("the application launcher did not answer")));
}

std::expected<void, std::string> RecordingOpener::open(const std::string& target) {
  // Recorded before the failure check, so calls answered with `fail_with` show up in `calls` too;
  // the other three methods do the same.
  calls.push_back({"open", target, ""});
  if (!fail_with.empty()) return std::unexpected(fail_with);
  return {};
}
std::expected<void, std::string> RecordingOpener::open_path(const std::string& path) {
  calls.push_back({"open_path", path, ""});
  if (!fail_with.empty()) return std::unexpected(fail_with);
  return {};
}
std::expected<void, std::string> RecordingOpener::reveal(const std::string& path) {
  calls.push_back({"reveal", path, ""});
  if (!fail_with.empty()) return std::unexpected(fail_with);
  return {};
}
std::expected<void, std::string> RecordingOpener::open_with(const std::string& path,
                                                            const std::string& application) {
  calls.push_back({"open_with", path, application});
  if (!fail_with.empty()) return std::unexpected(fail_with);
  return {};
}

std::shared_ptr<Opener> opener() {
  std::lock_guard lock(opener_mutex());
  // Created on first use under the lock, so concurrent first callers share one opener. The caller
  // gets its own reference, which keeps that opener alive if set_opener swaps it meanwhile.
  if (!opener_slot()) opener_slot() = gio_opener();
  return opener_slot();
}

void set_opener(std::shared_ptr<Opener> replacement) {
  std::lock_guard lock(opener_mutex());
  // Passing null clears the slot, and the next opener() call builds a GIO one again.
  opener_slot() = std::move(replacement);
}

}  // namespace platform
