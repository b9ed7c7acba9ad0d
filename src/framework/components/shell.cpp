// The shell component: "open" through the platform opener, the scoped "execute", and "kill"
// of the processes "execute" started.
#include "framework/components/shell.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <set>

#include "framework/components/command_table.h"
#include "framework/components/components.h"
#include "platform/opener.h"
#include "util/process.h"

namespace framework::components {

namespace shell_scope {

namespace {
// Whole-text match, with Unicode classes.
std::expected<bool, std::string> regex_match(const std::string& pattern, const std::string& text,
                                             bool whole) {
  GError* error = nullptr;
  // The group keeps an alternation inside the anchors: "a|b" becomes "\A(?:a|b)\z", while without
  // the group "\A" would bind to "a" alone and "\z" to "b". "\z" is stricter than "$", which also
  // matches before a closing newline.
  std::string full = whole ? "\\A(?:" + pattern + ")\\z" : pattern;
  GRegex* re = g_regex_new(full.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, &error);
  if (!re) {
    // The message is copied because g_clear_error frees the error that owns it.
    std::string message = error ? error->message : "invalid pattern";
    g_clear_error(&error);
    return std::unexpected("invalid pattern `" + pattern + "`: " + message);
  }
  // GRegex wants valid UTF-8; JSON strings always are, but a NUL would cut the text short.
  bool matched = text.find('\0') == std::string::npos &&
                 g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
                 g_regex_match(re, text.c_str(), G_REGEX_MATCH_DEFAULT, nullptr);
  g_regex_unref(re);
  return matched;
}
}  // namespace

// Searches with the filter as it stands, whose own "^" ties it to the start. The filter wants a
// word character and then at least one more character: "tel:12" passes with "1" and "2", while
// "tel:1" leaves nothing for the closing ".+" and is refused. A pattern error counts as a refusal
// too.
bool open_target_allowed(const std::string& target) {
  auto matched = regex_match(kOpenFilter, target, false);
  return matched && *matched;
}

// Checks run from the general to the particular: deny entries, allow entries, the shape of the
// entry, the sidecar flag, then each argument. The command is built from the entry, so the
// caller's text gets in only at positions that have a validator and only after matching it.
std::expected<Command, std::string> resolve_execute(const CommandScopes& scopes,
                                                    const std::string& name, const Json& args,
                                                    bool sidecar) {
  auto named = [&](const Json& entry) {
    // Indexing a const JSON object needs the key to exist, so contains() has to come first here
    // and in the checks below.
    return entry.is_object() && entry.contains("name") && entry["name"] == name;
  };
  // Deny entries are searched first and go by name alone, so one of them overrules every allow
  // entry of that name, whatever its arguments.
  for (const auto& entry : scopes.deny)
    if (named(entry)) return std::unexpected("program `" + name + "` is denied by the shell scope");
  const Json* entry = nullptr;
  // The loop does not stop at a match, so of several allow entries with the same name the last one
  // counts.
  for (const auto& e : scopes.allow)
    if (named(e)) entry = &e;
  if (!entry) return std::unexpected("program `" + name + "` is not allowed by the shell scope");
  if (!entry->contains("cmd") || !(*entry)["cmd"].is_string() || !entry->contains("args") ||
      !(*entry)["args"].is_array())
    return std::unexpected("the shell scope entry `" + name + "` is malformed");
  bool entry_sidecar = entry->value("sidecar", false);
  // The flag must agree in both directions: a packaged program has to be asked for as one, and a
  // system program must not be.
  if (sidecar != entry_sidecar)
    return std::unexpected(sidecar ? "program `" + name + "` is not a packaged program"
                                   : "program `" + name + "` is a packaged program");
  if (!args.is_null() && !args.is_array())
    return std::unexpected("the arguments of `" + name + "` must be a list");

  Command command{(*entry)["cmd"].get<std::string>(), {}};
  const auto& allowed = (*entry)["args"];
  // The entry's list sets the number and order of the arguments. Both lists share the index i, so
  // a fixed string takes up a place in the caller's list too. With an entry of "-n" and then a
  // validator "\d+", the caller's list ["-n", "5"] gives "-n 5": its first element is not read,
  // and its second is matched as a whole.
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    const auto& a = allowed[i];
    if (a.is_string()) {
      command.args.push_back(a.get<std::string>());
      continue;
    }
    if (!a.is_object() || !a.contains("validator") || !a["validator"].is_string())
      return std::unexpected("the shell scope entry `" + name + "` is malformed");
    std::string validator = a["validator"].get<std::string>();
    std::string position = "argument " + std::to_string(i + 1) + " of `" + name + "`";
    // Null arguments are fine for an entry made of fixed strings only; the first validator
    // position then reports the missing value.
    if (!args.is_array() || i >= args.size() || !args[i].is_string())
      return std::unexpected(position + " is missing");
    std::string given = args[i].get<std::string>();
    auto ok = regex_match(validator, given, true);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::unexpected(position + " does not match `" + validator + "`");
    command.args.push_back(std::move(given));
  }
  return command;
}

std::expected<std::string, std::string> system_program(const std::string& name) {
  if (name.empty()) return std::unexpected("no program named");
  if (name.find('/') != std::string::npos) {
    // A relative path such as "tools/run" would depend on the working directory, so it is refused.
    // An absolute path is returned without a look at the disk, and a wrong one shows up only when
    // the program is started.
    if (name.front() != '/')
      return std::unexpected("program `" + name + "` must be a bare name or an absolute path");
    return name;
  }
  // The order matters: the first directory with an executable file of that name wins.
  for (const char* dir : {"/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::unexpected("program `" + name + "` not found in the system directories");
}

}  // namespace shell_scope

namespace {

// Processes that "execute" started and has not reaped: only these may be killed, and a pid
// leaves the set before it is reaped, so a signal never reaches a reused pid.
class Children {
 public:
  // Starts a child and takes it in at once: a "kill" for its pid cannot come in between.
  template <class Spawn>
  auto spawn_and_add(Spawn&& spawn) {
    // The lock is held during the whole spawn, so a kill() or remove() from another thread waits
    // until the new pid is in the set.
    std::lock_guard lock(mutex_);
    auto child = spawn();
    if (child) live_.insert(child->pid);
    return child;
  }
  void remove(pid_t pid) {
    std::lock_guard lock(mutex_);
    live_.erase(pid);
  }
  bool kill(pid_t pid) {
    std::lock_guard lock(mutex_);
    // The lookup and the signal share one lock with remove(). Otherwise the pid could leave the
    // set and be reaped between the two.
    return live_.contains(pid) && util::send_group_signal(pid, SIGKILL);
  }

 private:
  std::mutex mutex_;
  std::set<pid_t> live_;
};

// Program output may be any bytes, but JSON text must be UTF-8, and the JSON library throws by
// default when it has to write anything else. Bytes that do not decode are replaced. GLib
// allocates the result, so it is copied and then freed.
std::string valid_utf8(const std::string& bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// Reads both pipes to their end.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are polled together because a child that fills one of them blocks until it is read.
  // Reading stdout to its end first would hang on a child that is stuck writing to stderr. The
  // function takes over both descriptors and closes them on every path.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = (out_fd >= 0) + (err_fd >= 0);  // poll passes over a negative descriptor
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read as well; the end
      // is taken only from a read that returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // Poll ignores a negative descriptor, so the finished pipe drops out while its slot, and
        // with it the pairing with sinks, stays in place.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
}

// Blocks until the program has ended and its pipes are closed, so it belongs on a blocking worker.
// The order at the end is fixed: drain the pipes, wait without reaping, take the pid out of the
// set, then reap.
Result run(Children& children, const shell_scope::Command& command) {
  auto program = shell_scope::system_program(command.program);
  if (!program) return std::unexpected(program.error());
  util::SpawnOptions options;
  options.argv.push_back(*program);
  options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
  options.stdout_mode = util::Stdio::Pipe;
  options.stderr_mode = util::Stdio::Pipe;
  auto child = children.spawn_and_add([&] { return util::spawn(options); });
  if (!child) return std::unexpected("cannot start `" + command.program + "`: " + child.error());
  std::string out, err;
  drain(child->stdout_fd, child->stderr_fd, out, err);
  // Wait for the end without reaping, so "kill" can still trust the pid until it leaves.
  siginfo_t info{};
  // WNOWAIT leaves the ended child as a zombie, and the system does not give its pid to another
  // process while it is one. A signal interrupting the wait only restarts it.
  while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  children.remove(child->pid);
  auto status = util::wait_child(child->pid);
  if (!status)
    return std::unexpected("waiting for `" + command.program + "` failed: " + status.error());
  // A normal end fills "code" and leaves "signal" null; a death by signal does the reverse.
  return Json{{"code", status->exited ? Json(status->code) : Json(nullptr)},
              {"signal", status->signaled ? Json(status->signal) : Json(nullptr)},
              {"stdout", valid_utf8(out)},
              {"stderr", valid_utf8(err)}};
}

// Sends clicks on links with target "_blank" to the "open" command instead of letting the web view
// handle them. closest('a') finds the link when the click lands on an element inside it. The
// listener needs document.body, so it waits for DOMContentLoaded unless the document is already
// parsed. A refusal by "open" is swallowed.
constexpr const char* kPageScript = R"JS(
  const onClick = (event) => {
    const link = event.target && event.target.closest ? event.target.closest('a') : null;
    if (!link) return;
    const address = link.href;
    if (address && /^(https?:\/\/|mailto:|tel:)/.test(address) && link.target === '_blank') {
      event.preventDefault();
      window.__shell.invoke('plugin:shell|open', { path: address }).catch(() => {});
    }
  };
  const attach = () => document.body.addEventListener('click', onClick);
  if (document.readyState === 'interactive' || document.readyState === 'complete') attach();
  else document.addEventListener('DOMContentLoaded', attach);
)JS";

constexpr const char* kKillCommand = "kill";  // signals through kill(2) only

class ShellComponent final : public TableComponent {
 public:
  explicit ShellComponent(std::shared_ptr<platform::Opener> opener)
      : TableComponent("shell"),
        opener_(std::move(opener)),
        children_(std::make_shared<Children>()) {
    on_async("open", [this](AppHandle& app, Invoke& call, const Args& args, const CommandScopes&) {
      auto target = args.string("path");
      if (!target) return call.responder.reject(target.error());
      // A named program is refused outright, so a page does not get the default opener while
      // believing that its choice was used.
      if (args.find("with"))
        return call.responder.reject("opening with a named program is not supported");
      if (!shell_scope::open_target_allowed(*target))
        return call.responder.reject(
            "`" + *target +
            "` may not be opened: only mailto:, tel:, http:// and https:// addresses are");
      // The platform's opener is looked up at the time of the call, and only when none was passed
      // in. The task holds its own reference to it.
      auto opener = opener_ ? opener_ : platform::opener();
      answer_blocking(app, call.responder, [opener, target = *target]() -> Result {
        auto opened = opener->open(target);
        if (!opened) return std::unexpected(opened.error());
        return nullptr;
      });
    });
    on_async("execute",
             [this](AppHandle& app, Invoke& call, const Args& args, const CommandScopes& scopes) {
               auto program = args.string("program");
               if (!program) return call.responder.reject(program.error());
               auto sidecar = args.optional_boolean("sidecar");
               if (!sidecar) return call.responder.reject(sidecar.error());
               const Json* given = args.find("args");
               auto command = shell_scope::resolve_execute(
                   scopes, *program, given ? *given : Json(nullptr), sidecar->value_or(false));
               if (!command) return call.responder.reject(command.error());
               // The task holds the set of children by shared pointer and the command by value, so
               // it depends on neither this component nor the call's arguments.
               answer_blocking(app, call.responder, [children = children_, command = *command] {
                 return run(*children, command);
               });
             });
    on(kKillCommand, [this](AppHandle&, const Invoke&, const Args& args) -> Result {
      // The lower bound of 2 keeps out 0 and 1, which have special meanings once kill(2) is given
      // a negated pid for a group.
      auto pid = args.integer("pid", 2, std::numeric_limits<pid_t>::max());
      if (!pid) return std::unexpected(pid.error());
      if (!children_->kill(static_cast<pid_t>(*pid)))
        return std::unexpected("process " + std::to_string(*pid) +
                               " is not a running child of the shell component");
      return nullptr;
    });
  }

  std::string page_script() const override { return kPageScript; }

 private:
  std::shared_ptr<platform::Opener> opener_;
  std::shared_ptr<Children> children_;
};

}  // namespace

std::unique_ptr<Component> shell(std::shared_ptr<platform::Opener> opener) {
  return std::make_unique<ShellComponent>(std::move(opener));
}

}  // namespace framework::components
