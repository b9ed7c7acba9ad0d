/*
 * Runs an application under a WebDriver process in a throwaway directory tree and lets a test
 * drive its pages, read its output and inspect its processes. start() builds the session step by
 * step under one deadline; once the object exists, the failure paths tear down through stop(),
 * called directly or by the destructor. A reader thread collects the driver's two pipes into
 * Output, whose mutex guards the text that callers search. Process questions are answered from
 * fresh listings, with driver_pid_, group_ and shell_pid_ as the remembered identities;
 * driver_pid_ goes to -1 as soon as the driver is reaped, and stop() picks its way of signalling
 * by that.
 */
#include "harness/shell_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/process_info.h"
#include "util/base64.h"
#include "util/process.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Limits the text held in memory only; output.log receives each piece in full.
constexpr std::size_t kOutputCap = 8 * 1024 * 1024;
// How long stop() waits after SIGTERM before it turns to SIGKILL, when it still has the driver to
// reap.
constexpr auto kStopGrace = 5s;
// Used after SIGKILL, and also for each of the two signal rounds when the driver is already gone,
// so that path waits at most about 4 s.
constexpr auto kKillGrace = 2s;
constexpr auto kBusGrace = 10s;
// free_loopback_port() releases the port before the driver binds it, so another process can take
// it in between; start() then tries again with a new one.
constexpr int kPortAttempts = 3;

// Shared tail of the invoke scripts: settles the WebDriver callback with {bridge, ok, value}.
constexpr std::string_view kSettle = R"JS(
  const settle = (ok) => (value) => done({
    bridge: true, ok, pageError: value instanceof Error,
    value: value instanceof Error ? String(value) : (value === undefined ? null : value),
  });
  call().then(settle(true), settle(false));
)JS";

// The head must define `call`, a function returning a promise, and `done`, the callback WebDriver
// passes as the last script argument, because the shared tail uses both names. A head that finds
// no bridge calls `done` itself and returns before the tail runs.
std::string invoke_script(std::string_view head) {
  return std::string(head) + std::string(kSettle);
}

// Live (non-zombie) processes that `keep` selects.
std::vector<platform::ProcessEntry> live_processes(
    const std::function<bool(const platform::ProcessEntry&)>& keep) {
  std::vector<platform::ProcessEntry> found;
  // A listing that fails gives the same empty result as one in which nothing matches.
  auto listed = platform::system_process_info().list_processes();
  if (!listed) return found;
  for (const auto& entry : *listed)
    if (entry.state != 'Z' && keep(entry)) found.push_back(entry);
  return found;
}

// Holds for a single moment: the process may end, and its pid may pass to another, after the
// listing. Callers that keep a pid therefore also compare the parent.
std::optional<platform::ProcessEntry> live_process(pid_t pid) {
  auto found =
      live_processes([&](const auto& e) { return e.pid == static_cast<std::uint32_t>(pid); });
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Zombies do not count, so a group whose only remainder is its unreaped leader is already empty.
// stop() relies on this, since it reaps the driver only after this check.
bool group_empty(pid_t pgid) {
  return live_processes(
             [&](const auto& e) { return e.group_id == static_cast<std::uint32_t>(pgid); })
      .empty();
}

// The processes behind the session bus's connections, as the bus itself sees them: it keeps a
// connection (and the names it owns) until it has noticed the hang-up, which can lag behind the
// process's end. Empty without a bus.
std::set<std::uint32_t> bus_connection_pids() {
  std::set<std::uint32_t> pids;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    // No bus is a normal case: the error is freed and the empty set makes the wait in stop() end
    // at once.
    g_clear_error(&error);
    return pids;
  }
  // Blocks for up to 5 s and answers null on failure. The call takes over the floating `args`, so
  // only the returned reply has to be released by the caller.
  auto call = [&](const char* method, GVariant* args, const char* type) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args,
                                       G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000,
                                       nullptr, nullptr);
  };
  if (GVariant* names = call("ListNames", nullptr, "(as)")) {
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    // The "&s" format borrows each string from `names`, so `name` must not be freed and `names`
    // has to outlive the loop.
    while (g_variant_iter_loop(iter, "&s", &name)) {
      if (name[0] != ':') continue;  // a unique name stands for one connection
      // A connection gone since the listing has no owner any more: nothing to count.
      if (GVariant* pid = call("GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)")) {
        guint32 value = 0;
        g_variant_get(pid, "(u)", &value);
        pids.insert(value);
        g_variant_unref(pid);
      }
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  // g_bus_get_sync hands out a reference to a shared connection; this gives back only our
  // reference.
  g_object_unref(bus);
  return pids;
}

// The inner test covers a lookup that succeeds but has no path to give. Either way the caller gets
// an empty string, which process_info() takes as the sign to use another source for the name.
std::string exe_of(pid_t pid) {
  auto exe = platform::system_process_info().executable(static_cast<std::uint32_t>(pid));
  return exe && *exe ? **exe : std::string();
}

// Resolves symbolic links so that two spellings of one binary compare equal in shell_pid(). When
// the path cannot be resolved, the text is compared as given.
std::string canonical_or_same(const std::string& path) {
  std::error_code ec;
  auto c = fs::weakly_canonical(path, ec);
  return ec ? path : c.string();
}

}  // namespace

std::string app_url(std::string_view path) {
  // A missing leading slash is added: "a.html" and "/a.html" both give kAppOrigin followed by
  // "/a.html", and an empty path gives the origin with a single "/".
  std::string url(kAppOrigin);
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

// ---- output of the driver and the shell ------------------------------------------------------

struct ShellSession::Output {
  // Guards `text` and `log`, which the reader thread writes while test threads read the text.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string text;
  std::ofstream log;
  // Atomic because the reader checks it in its loop without taking the mutex.
  std::atomic<bool> stop{false};
  std::thread reader;

  void start(int out_fd, int err_fd) {
    reader = std::thread([this, out_fd, err_fd] { read_loop(out_fd, err_fd); });
  }

  // Runs on the reader thread and owns both descriptors: each is closed here, at end of file or
  // after the loop. A descriptor of -1 is accepted and not counted as open.
  void read_loop(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = (out_fd >= 0) + (err_fd >= 0);
    char buffer[16384];
    // A helper that outlives the group could keep a pipe open: the stop flag ends the loop.
    while (open_count > 0 && !stop) {
      // The 100 ms limit is what lets the loop notice the stop flag while both pipes are silent.
      int ready = ::poll(fds, 2, 100);
      if (ready < 0 && errno != EINTR) break;
      for (auto& p : fds) {
        // POLLHUP and POLLERR lead to a read as well, since a closed pipe can still hold bytes and
        // its end only shows as a read of 0.
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        if (n > 0) {
          append(std::string_view(buffer, static_cast<std::size_t>(n)));
        } else if (n == 0 || errno != EINTR) {
          ::close(p.fd);
          // poll() ignores negative descriptors, so the other pipe can go on being read with the
          // same array.
          p.fd = -1;
          --open_count;
        }
      }
    }
    for (auto& p : fds)
      if (p.fd >= 0) ::close(p.fd);
  }

  void append(std::string_view piece) {
    std::lock_guard lock(mutex);
    // Flushed piece by piece so the file is current even if the test process dies.
    if (log) log.write(piece.data(), static_cast<std::streamsize>(piece.size())).flush();
    text.append(piece);
    // Drops the oldest bytes. With 8,388,600 bytes held and a piece of 100, the text reaches
    // 8,388,700 and its first 92 are erased, leaving the cap of 8,388,608.
    if (text.size() > kOutputCap) text.erase(0, text.size() - kOutputCap);
    changed.notify_all();
  }

  // Can be called when no reader was ever started, as happens if start() fails before the spawn.
  void finish() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
};

// ---- start and stop ----------------------------------------------------------------------------

ShellSession::ShellSession(ShellOptions options, int port)
    : options_(std::move(options)),
      driver_("http://127.0.0.1:" + std::to_string(port)),
      output_(std::make_shared<Output>()) {}

std::expected<std::unique_ptr<ShellSession>, std::string> ShellSession::start(
    ShellOptions options) {
  // These checks come before any directory or process is made, so a wrong setup fails at once with
  // its own message instead of a time-out.
  if (options.shell_binary.empty()) return std::unexpected("no shell binary given");
  if (::access(options.shell_binary.c_str(), X_OK) != 0)
    return std::unexpected("shell binary not executable: " + options.shell_binary);
  if (::access(options.driver_binary.c_str(), X_OK) != 0)
    return std::unexpected("WebDriver not executable: " + options.driver_binary);
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    return std::unexpected("no display: run under tests/e2e/run-e2e.sh (Xvfb)");

  const auto began = std::chrono::steady_clock::now();
  // One deadline covers all attempts and all stages: time lost on a taken port is not given back
  // to the next attempt.
  const auto deadline = began + options.start_timeout;
  std::string last_error = "driver did not start";

  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    auto port = free_loopback_port();
    if (!port) return std::unexpected("no free loopback port");
    std::unique_ptr<ShellSession> s(new ShellSession(options, *port));
    s->started_at_ = began;

    // The isolated directories.
    char pattern[] = "/tmp/tevaro-e2e-XXXXXX";
    // mkdtemp writes the chosen name into `pattern`, which is why it is a local array and not a
    // string literal.
    if (!::mkdtemp(pattern))
      return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
    s->root_ = pattern;
    s->home_ = s->root_ + "/home";
    std::error_code ec;
    for (auto dir : {"home", "data", "config", "state", "cache", "runtime"})
      fs::create_directories(s->root_ + "/" + dir, ec);
    // The XDG rules ask for a runtime directory that only its owner can access.
    fs::permissions(s->root_ + "/runtime", fs::perms::owner_all, ec);
    s->output_->log.open(s->root_ + "/output.log", std::ios::binary);

    auto env = util::current_environment();
    env["HOME"] = s->home_;
    env["XDG_DATA_HOME"] = s->xdg_dir("data");
    env["XDG_CONFIG_HOME"] = s->xdg_dir("config");
    env["XDG_STATE_HOME"] = s->xdg_dir("state");
    env["XDG_CACHE_HOME"] = s->xdg_dir("cache");
    env["XDG_RUNTIME_DIR"] = s->root_ + "/runtime";
    env["GTK_A11Y"] = "none";  // no accessibility bus under Xvfb
    env["NO_AT_BRIDGE"] = "1";
    // Applied last, so the caller's values replace both the inherited ones and the isolated
    // defaults above.
    for (const auto& [k, v] : options.env) env[k] = v;
    s->environment_ = env;

    util::SpawnOptions spawn;
    spawn.argv = {options.driver_binary, "--port=" + std::to_string(*port), "--host=127.0.0.1"};
    spawn.env = env;
    spawn.cwd = s->root_;
    spawn.stdout_mode = util::Stdio::Pipe;
    spawn.stderr_mode = util::Stdio::Pipe;
    // Puts the driver and what it launches into one group, which stop() can signal and watch as a
    // whole.
    spawn.new_process_group = true;
    auto child = util::spawn(spawn);
    if (!child)
      return std::unexpected("cannot start " + options.driver_binary + ": " + child.error());
    s->driver_pid_ = child->pid;
    // The leader's pid is the group's id. It is kept separately because driver_pid_ is cleared on
    // reaping while group members may still run.
    s->group_ = child->pid;
    // Reading begins before the first request, so a talkative driver cannot fill a pipe and block.
    // From here the reader thread owns both descriptors.
    s->output_->start(child->stdout_fd, child->stderr_fd);

    // The driver is up when /status answers; an early exit usually means the port was taken.
    bool exited = false;
    bool up = wait_until(
        [&] {
          // A successful check also reaps the driver, after which its pid may be reused;
          // driver_pid_ is cleared at once so that nothing signals it later. Returning true merely
          // ends the wait, and `exited` tells the two outcomes apart.
          if (util::try_wait_child(s->driver_pid_)) {
            exited = true;
            s->driver_pid_ = -1;
            return true;
          }
          return s->driver_.ready();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                              std::chrono::steady_clock::now()));
    if (exited || !up) {
      // The output is copied into the message before stop() runs.
      last_error = exited ? "WebDriver exited at start: " + s->output().substr(0, 2000)
                          : "WebDriver did not become ready";
      s->stop();
      // Only an early exit is worth another port. A driver that kept running but never answered
      // has used up the deadline.
      if (!exited) break;
      // The next round builds a new session object with its own port and temporary root; this one
      // has been stopped already.
      continue;
    }

    Json browser{{"binary", options.shell_binary}, {"args", options.shell_args}};
    Json capabilities{{"alwaysMatch", {{"webkitgtk:browserOptions", browser}}}};
    if (options.accept_insecure_certs) capabilities["alwaysMatch"]["acceptInsecureCerts"] = true;
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    s->requested_at_ = std::chrono::steady_clock::now();
    // Even with the deadline nearly spent, the request gets one second: 200 ms left becomes 1000
    // ms. The total can therefore run slightly past start_timeout.
    auto session = s->driver_.new_session(capabilities, std::max(remaining, 1000ms));
    if (!session) {
      std::string err = "session not created: " + session.error().describe() +
                        "\n--- output ---\n" + s->output().substr(0, 4000);
      s->stop();
      return std::unexpected(err);
    }
    s->session_at_ = std::chrono::steady_clock::now();
    s->shell_pid();  // remember the pid while the shell is surely alive

    if (auto t = s->driver_.set_script_timeout(options.script_timeout); !t) {
      std::string err = "cannot set script time-out: " + t.error().describe();
      s->stop();
      return std::unexpected(err);
    }
    remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Comes after the script time-out is set, because waiting for the page itself runs scripts
    // through the driver.
    if (auto page = s->wait_for_page(options.wait_for_bridge, std::max(remaining, 1000ms)); !page) {
      std::string err = "first page not ready: " + page.error().describe() + "\n--- output ---\n" +
                        s->output().substr(0, 4000);
      s->stop();
      return std::unexpected(err);
    }
    s->page_ready_at_ = std::chrono::steady_clock::now();
    return s;
  }
  return std::unexpected(last_error);
}

ShellSession::~ShellSession() { stop(); }

void ShellSession::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Who may hold a connection to the session bus: the shell and the rest of the driver's group.
  std::set<std::uint32_t> members;
  // A shell that has already quit no longer shows in the process listing, yet the bus may still
  // list its connection, so the remembered pid is added by itself.
  if (shell_pid_) members.insert(static_cast<std::uint32_t>(*shell_pid_));
  // The members are collected before anything is signalled, since ended processes could not be
  // found afterwards. The guard skips a session whose driver was never spawned, where group_ is
  // still -1.
  if (group_ > 1)
    for (const auto& member : live_processes(
             [&](const auto& e) { return e.group_id == static_cast<std::uint32_t>(group_); }))
      members.insert(member.pid);
  if (driver_pid_ > 1) {
    // Ending the session lets the driver close the browser cleanly; the answer does not matter
    // (it is "no such window" once the shell has already quit).
    if (driver_.has_session()) (void)driver_.delete_session();
    // The driver leads its group and stays unreaped (a zombie) until the group is empty, so
    // its pid — the group's id — cannot be reused while we signal the group.
    util::send_group_signal(group_, SIGTERM);
    // Normally ends within a poll step of the last exit. Otherwise it takes 5 s, then SIGKILL and
    // up to 2 s more.
    if (!wait_until([&] { return group_empty(group_); }, kStopGrace, 20ms)) {
      util::send_group_signal(group_, SIGKILL);
      wait_until([&] { return group_empty(group_); }, kKillGrace, 20ms);
    }
    (void)util::wait_child(driver_pid_);
    driver_pid_ = -1;
  } else if (group_ > 1) {
    // The driver is gone already; what it left in its group is stopped pid by pid.
    for (int sig : {SIGTERM, SIGKILL}) {
      // The group is listed again for each signal, so a process that appeared after SIGTERM is
      // still reached by SIGKILL, and pids that have gone are left alone.
      for (const auto& member : live_processes(
               [&](const auto& e) { return e.group_id == static_cast<std::uint32_t>(group_); }))
        util::send_signal(static_cast<pid_t>(member.pid), sig);
      if (wait_until([&] { return group_empty(group_); }, kKillGrace, 20ms)) break;
    }
  }
  // The next shell may start only once the bus has let go of this one: while the bus still
  // lists the ended shell as the owner of the application's name, a new shell asks it to take
  // over and fails to register when it turns out gone.
  if (!members.empty() &&
      !wait_until(
          [&] {
            // Asked anew on each poll. Connections of unrelated processes, this test's own
            // included, do not matter; only the pids in `members` hold up the wait.
            auto connected = bus_connection_pids();
            return std::none_of(connected.begin(), connected.end(),
                                [&](std::uint32_t pid) { return members.contains(pid); });
          },
          kBusGrace, 20ms))
    std::fprintf(stderr, "e2e: the session bus still lists a connection of a stopped shell\n");
  // Must come before the root is removed, because the reader thread writes output.log inside it.
  output_->finish();
  if (!root_.empty() && !options_.keep_root && !std::getenv("TEVARO_E2E_KEEP")) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

bool ShellSession::alive() {
  if (stopped_ || driver_pid_ <= 1) return false;
  // Reaps the driver if it has ended. Later calls then answer false at the first check, and stop()
  // takes its pid-by-pid branch.
  if (auto status = util::try_wait_child(driver_pid_)) {
    driver_pid_ = -1;
    return false;
  }
  if (!shell_pid_) return false;
  auto shell = live_process(*shell_pid_);
  // The parent check rejects an unrelated process that has been given the shell's old pid.
  return shell && shell->parent_pid == static_cast<std::uint32_t>(driver_pid_);
}

std::string ShellSession::xdg_dir(std::string_view name) const {
  return root_ + "/" + std::string(name);
}

std::optional<pid_t> ShellSession::shell_pid() {
  if (driver_pid_ <= 1) return std::nullopt;
  // The remembered pid is trusted only while it is a live child of this driver; otherwise it is
  // dropped and the driver's children are searched again.
  if (shell_pid_) {
    auto shell = live_process(*shell_pid_);
    if (shell && shell->parent_pid == static_cast<std::uint32_t>(driver_pid_)) return shell_pid_;
    shell_pid_.reset();
  }
  const auto wanted = canonical_or_same(options_.shell_binary);
  for (pid_t pid : child_pids(driver_pid_)) {
    // Matching on the executable keeps other children of the driver from being taken for the
    // shell. If the path cannot be read, that child does not match unless the option resolves to
    // the same text.
    if (canonical_or_same(exe_of(pid)) == wanted) {
      shell_pid_ = pid;
      break;
    }
  }
  return shell_pid_;
}

std::vector<ProcessInfo> ShellSession::shell_descendants() {
  std::vector<ProcessInfo> found;
  auto shell = shell_pid();
  if (!shell) return found;
  // Walks the tree breadth first, so direct children come before grandchildren. The shell is only
  // the starting point and is not in the result.
  std::deque<pid_t> queue{*shell};
  while (!queue.empty()) {
    pid_t parent = queue.front();
    queue.pop_front();
    for (pid_t child : child_pids(parent)) {
      // A child that ended since the listing has no details and is left out, but it is still
      // queued; its own search simply finds what is there at that moment.
      if (auto info = process_info(child)) found.push_back(*info);
      queue.push_back(child);
    }
  }
  return found;
}

std::string ShellSession::output() const {
  std::lock_guard lock(output_->mutex);
  // Returns a copy made under the lock, so the reader can go on appending while the caller uses
  // it.
  return output_->text;
}

bool ShellSession::wait_for_output(std::string_view needle,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(output_->mutex);
  // Searches all the text held, not just new output: a needle printed earlier succeeds
  // immediately, and one split over two reads is found once both are appended.
  return output_->changed.wait_for(lock, timeout,
                                   [&] { return output_->text.find(needle) != std::string::npos; });
}

// ---- page scripts ------------------------------------------------------------------------------

DriverResult<Json> ShellSession::execute(std::string_view script, const Json& args) {
  return driver_.execute(script, args);
}

DriverResult<Json> ShellSession::execute_async(std::string_view script, const Json& args) {
  return driver_.execute_async(script, args);
}

namespace {
// Separates failures of the transport from answers of the shell. A rejected call is still a
// successful reply: {bridge: true, ok: false, value: "denied", pageError: false} becomes an
// InvokeOutcome with ok false and value "denied". Driver errors pass through unchanged.
DriverResult<InvokeOutcome> to_outcome(DriverResult<Json> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_object()) return std::unexpected(DriverError{200, "invalid reply", reply->dump()});
  if (!reply->value("bridge", false))
    return std::unexpected(DriverError{200, "bridge unavailable", "window.__shell is missing"});
  return InvokeOutcome{reply->value("ok", false), (*reply)["value"],
                       reply->value("pageError", false)};
}
}  // namespace

DriverResult<InvokeOutcome> ShellSession::invoke(std::string_view command, const Json& args) {
  // Built on the first call and reused; command and arguments travel as script arguments, so they
  // need no quoting inside the JavaScript.
  static const std::string script = invoke_script(R"JS(
  const [command, args, done] = arguments;
  if (!window.__shell) { done({ bridge: false }); return; }
  const call = () => window.__shell.invoke(command, args);
)JS");
  return to_outcome(driver_.execute_async(script, Json::array({std::string(command), args})));
}

DriverResult<InvokeOutcome> ShellSession::invoke_bytes(std::string_view command,
                                                       std::string_view bytes,
                                                       const Json& headers) {
  static const std::string script = invoke_script(R"JS(
  const [command, encoded, headers, done] = arguments;
  if (!window.__shell) { done({ bridge: false }); return; }
  const text = atob(encoded);
  const body = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) body[i] = text.charCodeAt(i);
  const call = () => window.__shell.invoke(command, body, { headers });
)JS");
  // Script arguments are JSON, which cannot carry raw bytes, so they travel as base64. The bytes
  // 00 FF go out as "AP8="; atob turns that into two characters with codes 0 and 255, which fill
  // the Uint8Array unchanged.
  return to_outcome(driver_.execute_async(
      script, Json::array({std::string(command), util::base64_encode(bytes), headers})));
}

DriverResult<void> ShellSession::navigate(std::string_view url) {
  if (auto r = driver_.navigate(url); !r) return r;
  // The bridge is not demanded, because the address may belong to a page that does not have one.
  return wait_for_page(false, options_.script_timeout);
}

DriverResult<void> ShellSession::wait_for_page(bool bridge, std::chrono::milliseconds timeout) {
  // Holds the latest recorded reason, so a time-out reports a script error or missing bridge when
  // one was seen and this general text otherwise.
  DriverError last{0, "timeout", "page did not finish loading"};
  bool ok = wait_until(
      [&] {
        auto state = driver_.execute(
            "return { ready: document.readyState, bridge: typeof window.__shell === 'object' };");
        // A failed script does not end the wait, as one can fail while a page is being replaced;
        // the next poll tries again.
        if (!state) {
          last = state.error();
          return false;
        }
        const bool loaded = state->is_object() && state->value("ready", "") == "complete";
        const bool has_bridge = state->is_object() && state->value("bridge", false);
        if (loaded && bridge && !has_bridge)
          last = DriverError{0, "bridge unavailable", "page loaded without window.__shell"};
        return loaded && (!bridge || has_bridge);
      },
      timeout, 10ms);
  if (!ok) return std::unexpected(last);
  return {};
}

DriverResult<void> ShellSession::ensure_app_page() {
  auto url = driver_.current_url();
  // The added slash ends the host part, so an address that merely starts with the same characters
  // is not taken for the application's own.
  if (url && url->starts_with(std::string(kAppOrigin) + "/")) {
    // If the page does not become usable within 2 s, control falls through and loads the entry
    // page afresh.
    if (wait_for_page(true, 2s)) return {};
  }
  if (auto r = driver_.navigate(app_url()); !r) return r;
  return wait_for_page(true, options_.script_timeout);
}

std::vector<std::string> ShellSession::window_handles() {
  auto h = driver_.request("GET", "/session/" + driver_.session_id() + "/window/handles", nullptr,
                           10s);
  // A failed request and a reply of another shape both give an empty list.
  return h && h->is_array() ? h->get<std::vector<std::string>>() : std::vector<std::string>{};
}

std::string ShellSession::current_window_handle() {
  auto h = driver_.request("GET", "/session/" + driver_.session_id() + "/window", nullptr, 10s);
  return h && h->is_string() ? h->get<std::string>() : "";
}

bool ShellSession::switch_to_window(const std::string& handle) {
  return driver_
      .request("POST", "/session/" + driver_.session_id() + "/window", Json{{"handle", handle}},
               10s)
      .has_value();
}

// ---- helpers -----------------------------------------------------------------------------------

std::optional<std::string> http_exchange(int port, const std::string& request) {
  // SOCK_CLOEXEC keeps the socket out of any process started while the exchange is running.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char chunk[4096];
  pollfd p{fd, POLLIN, 0};
  // The 10 s apply to each wait for data, not to the whole answer. A quiet peer ends the loop, and
  // what has arrived so far is returned, possibly an empty string.
  while (::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Tested before the clock, so the predicate runs at least once even with a zero or negative
    // timeout. With 50 ms and a poll of 25 ms, a quick predicate is tried at about 0, 25 and 50
    // ms. A slow one is not interrupted and can overrun the limit.
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

std::optional<int> free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose a free port; getsockname() then reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::optional<int> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::vector<pid_t> child_pids(pid_t parent) {
  std::vector<pid_t> children;
  // Direct children only, zombies excluded; shell_descendants() calls this for each level.
  for (const auto& e : live_processes(
           [&](const auto& e) { return e.parent_pid == static_cast<std::uint32_t>(parent); }))
    children.push_back(static_cast<pid_t>(e.pid));
  return children;
}

std::optional<ProcessInfo> process_info(pid_t pid) {
  auto entry = live_process(pid);
  if (!entry) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.parent = static_cast<pid_t>(entry->parent_pid);
  // An unreadable executable gives an empty path and so an empty name, which leads to the fallback
  // below.
  info.name = fs::path(exe_of(pid)).filename().string();
  if (info.name.empty()) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, info.name);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::pair<std::string_view, long*> fields[] = {{"VmRSS:", &info.rss_kib},
                                                       {"RssAnon:", &info.rss_anon_kib},
                                                       {"RssFile:", &info.rss_file_kib},
                                                       {"RssShmem:", &info.rss_shmem_kib}};
  for (std::string line; std::getline(status, line);) {
    // strtol skips the blanks after the label and stops at the unit: "VmRSS:   51200 kB" stores
    // 51200. A label that does not appear leaves its field at 0.
    for (const auto& [name, target] : fields)
      if (line.starts_with(name)) *target = std::strtol(line.c_str() + name.size(), nullptr, 10);
  }
  return info;
}

}  // namespace e2e
