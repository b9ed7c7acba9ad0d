// One running shell under WebKitWebDriver, for end-to-end tests and whole-process benchmarks.
//
//   auto shell = e2e::ShellSession::start({.shell_binary = TEVARO_SHELL_BINARY});
//   if (!shell) FAIL() << shell.error();
//   auto answer = (*shell)->invoke("zorvek_server_service_endpoints");
//   // answer->ok: the promise resolved; answer->value: the result, or the rejection value
//
// start() picks a free loopback port, starts /usr/bin/WebKitWebDriver as our own child in its
// own process group with an isolated environment (HOME and the XDG directories under a fresh
// temporary root), creates a session whose browser is the shell started with --automation, and
// waits until the first page has loaded and window.__shell is there. The display and session
// bus come from the calling environment (run-e2e.sh provides Xvfb and dbus-run-session).
// stop() (also the destructor) ends the session, then stops the driver's process group with
// kill(2) — the shell and WebKit's helpers were started inside it —, waits until the session
// bus has dropped their connections (so the next shell finds the application's name free), and
// removes the root.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/webdriver.h"

namespace e2e {

// The address of the application's own pages.
inline constexpr std::string_view kAppOrigin = "tevaro://localhost";
std::string app_url(std::string_view path = "/index.html");

struct ShellOptions {
  std::string shell_binary;  // required: tests pass TEVARO_SHELL_BINARY
  std::vector<std::string> shell_args{"--automation"};
  // Extra variables for the driver and so the shell; they win over the isolated defaults.
  std::map<std::string, std::string> env;
  std::string driver_binary = "/usr/bin/WebKitWebDriver";
  std::chrono::milliseconds start_timeout{60000};   // driver ready, session made, page loaded
  std::chrono::milliseconds script_timeout{30000};  // per execute / execute_async / invoke
  bool wait_for_bridge = true;  // start() waits for window.__shell on the first page
  // The session's web views accept any TLS certificate (for loopback HTTPS test servers); it
  // holds for this test session only, never for the shell outside automation.
  bool accept_insecure_certs = false;
  // Keep the temporary root after stop() (for looking at logs); also TEVARO_E2E_KEEP=1.
  bool keep_root = false;
};

// How a call through window.__shell.invoke ended: ok = resolved, otherwise rejected.
struct InvokeOutcome {
  bool ok = false;
  Json value;  // the result, or the rejection value (a string, or an object)
  // The promise rejected with a script Error (e.g. the fetch itself failed), so the value is
  // that error's text and not an answer of the shell.
  bool page_error = false;
};

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;  // the executable's file name, or /proc/<pid>/comm when unreadable
  long rss_kib = 0;  // VmRSS; 0 when unknown
  // Its parts: the process's own memory, mapped files (shared libraries mostly), shared memory.
  long rss_anon_kib = 0, rss_file_kib = 0, rss_shmem_kib = 0;
};

class ShellSession {
 public:
  static std::expected<std::unique_ptr<ShellSession>, std::string> start(ShellOptions options);
  ~ShellSession();
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  // Ends the session and every process of the driver's group; safe to call twice.
  void stop();
  // The driver still runs and the browser (shell) process is alive.
  bool alive();

  WebDriverClient& driver() { return driver_; }
  const ShellOptions& options() const { return options_; }

  // The isolated directories the shell was given.
  const std::string& root() const { return root_; }
  const std::string& home_dir() const { return home_; }
  std::string xdg_dir(std::string_view name) const;  // "data", "config", "state", "cache"
  const std::map<std::string, std::string>& environment() const { return environment_; }

  // Scripts in the current page (WebDriver execute / execute async; see webdriver.h).
  DriverResult<Json> execute(std::string_view script, const Json& args = Json::array());
  DriverResult<Json> execute_async(std::string_view script, const Json& args = Json::array());

  // window.__shell.invoke(command, args). A page without the bridge answers
  // DriverError{error = "bridge unavailable"}.
  DriverResult<InvokeOutcome> invoke(std::string_view command, const Json& args = Json::object());
  // The same with raw bytes as the body (sent as a Uint8Array) and extra request headers.
  DriverResult<InvokeOutcome> invoke_bytes(std::string_view command, std::string_view bytes,
                                           const Json& headers = Json::object());

  DriverResult<std::string> title() { return driver_.title(); }
  DriverResult<std::string> current_url() { return driver_.current_url(); }
  // Navigates and waits until document.readyState is "complete".
  DriverResult<void> navigate(std::string_view url);
  // Waits until the current page has loaded and, with `bridge`, window.__shell exists.
  DriverResult<void> wait_for_page(bool bridge, std::chrono::milliseconds timeout);
  // Back to the application's entry page unless the current page is already one of its own.
  DriverResult<void> ensure_app_page();

  // The session's windows (WebDriver handles), the one it drives, and a switch to another.
  std::vector<std::string> window_handles();
  std::string current_window_handle();
  bool switch_to_window(const std::string& handle);

  // Everything the driver and the shell wrote to standard output and error so far.
  std::string output() const;
  bool wait_for_output(std::string_view needle, std::chrono::milliseconds timeout) const;

  pid_t driver_pid() const { return driver_pid_; }
  // The driver's child that runs the shell binary; nothing once it has gone.
  std::optional<pid_t> shell_pid();
  // The shell's descendants (WebKitWebProcess, WebKitNetworkProcess, ...), with their memory.
  std::vector<ProcessInfo> shell_descendants();

  // Moments of start(): it began; the session was asked for (the driver then launches the
  // shell); the session existed (the shell's window is up); the first page was ready.
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }
  std::chrono::steady_clock::time_point session_requested_at() const { return requested_at_; }
  std::chrono::steady_clock::time_point session_created_at() const { return session_at_; }
  std::chrono::steady_clock::time_point page_ready_at() const { return page_ready_at_; }

 private:
  ShellSession(ShellOptions options, int port);
  struct Output;

  ShellOptions options_;
  WebDriverClient driver_;
  std::string root_, home_;
  std::map<std::string, std::string> environment_;
  pid_t driver_pid_ = -1;  // -1 once reaped
  pid_t group_ = -1;       // the driver's process group
  std::optional<pid_t> shell_pid_;
  std::shared_ptr<Output> output_;
  std::chrono::steady_clock::time_point started_at_, requested_at_, session_at_, page_ready_at_;
  bool stopped_ = false;
};

// Polls `predicate` until it is true or the time is up; answers the last result.
bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(25));

// A loopback TCP port nobody listens on right now.
std::optional<int> free_loopback_port();

// One request on a fresh loopback connection, as a browser would send it; the whole answer
// (until the peer closes or 10 s pass quietly), or nothing when the port takes no connection.
std::optional<std::string> http_exchange(int port, const std::string& request);

// /proc helpers.
std::vector<pid_t> child_pids(pid_t parent);
std::optional<ProcessInfo> process_info(pid_t pid);

}  // namespace e2e
