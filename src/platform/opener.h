// Opening files and links with the system's handlers (GIO), in place of macOS `open`.
// Never runs Debian's `open` (that is openvt). A recording stand-in serves tests.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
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
