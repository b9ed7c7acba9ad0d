// Opening files and links with the system's handlers (GIO), in place of macOS `open`.
// Never runs Debian's `open` (that is openvt). A recording stand-in serves tests.
#pragma once
#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Launches run on the toolkit's main thread with the display's launch context, so the opened
// program gets focus (Wayland activation, X11 startup notification). The application installs
// the runner at start-up: it runs the work on the main thread and answers false when it
// cannot. Without one (tests, no display) launches run where they are asked, without context.
using MainThreadRunner = std::function<bool(std::function<void()>)>;
void set_launch_runner(MainThreadRunner runner);

// The desktop application database, searched in the order given: the "applications" folders
// of $XDG_DATA_HOME (else ~/.local/share) and of each $XDG_DATA_DIRS entry (else /usr/local/share
// and /usr/share), Flatpak's exported ones included when the session lists them there.
std::vector<std::string> applications_folders(
    const std::function<std::optional<std::string>(const char*)>& env);
// The .desktop file of the first id (such as "code.desktop") installed in a folder, earlier
// folders first. GIO's rules decide what counts as installed: an entry that is hidden, does
// not parse, or whose TryExec or Exec program is missing is not.
std::optional<std::string> find_desktop_app(const std::vector<std::string>& desktop_ids,
                                            const std::vector<std::string>& folders);
// The .desktop file whose program is `program` (links followed), if any is installed.
std::optional<std::string> desktop_app_for_program(const std::string& program,
                                                   const std::vector<std::string>& folders);

// One launch of an application, detached in a session of its own: a .desktop file, or a
// program path standing for one; the files as its arguments, or none and a working folder.
struct AppLaunch {
  std::string desktop_file;
  std::string program;  // used when desktop_file is empty
  std::string name;     // the program's display name then
  std::vector<std::string> files;
  std::string working_dir;  // empty: the shell's
};
// The launched process when GIO started one (it is then our child, to be reaped), else none.
std::expected<std::optional<pid_t>, std::string> launch_app(const AppLaunch& launch);

class Opener {
 public:
  virtual ~Opener() = default;
  // A URL ("https://...", "mailto:...") or an absolute path, with its default handler.
  virtual std::expected<void, std::string> open(const std::string& target) = 0;
  // An absolute path with its default handler; never parsed as a URL, so a file named
  // "mailto:x" opens as the file it is.
  virtual std::expected<void, std::string> open_path(const std::string& path) = 0;
  // Shows the file in the file manager, selected where the manager supports it.
  virtual std::expected<void, std::string> reveal(const std::string& path) = 0;
  // Opens a path with a named application (a desktop-file id such as "org.gnome.gedit.desktop").
  virtual std::expected<void, std::string> open_with(const std::string& path,
                                                     const std::string& application) = 0;
};
// GIO-backed implementation.
std::shared_ptr<Opener> gio_opener();
// Records calls and answers with `fail_with` when set (tests).
class RecordingOpener : public Opener {
 public:
  struct Call {
    std::string kind, target, application;
  };
  std::expected<void, std::string> open(const std::string& target) override;
  std::expected<void, std::string> open_path(const std::string& path) override;
  std::expected<void, std::string> reveal(const std::string& path) override;
  std::expected<void, std::string> open_with(const std::string& path,
                                             const std::string& application) override;
  std::vector<Call> calls;
  std::string fail_with;
};
// The process-wide opener: GIO unless a test installed another.
std::shared_ptr<Opener> opener();
void set_opener(std::shared_ptr<Opener> opener);
}  // namespace platform
