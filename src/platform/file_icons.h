// The system's icon for a file or folder, as PNG bytes of size x size pixels: GIO's file icon
// (a .desktop file's application icon) looked up in the GTK icon theme and drawn with
// gdk-pixbuf. Runs on the GTK main thread; without a display it answers none. A recording
// stand-in serves tests.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class FileIconRenderer {
 public:
  virtual ~FileIconRenderer() = default;
  virtual std::optional<std::string> render_png(const std::string& path, std::uint32_t size) = 0;
};
// GTK icon theme + gdk-pixbuf; call on the main thread only.
std::shared_ptr<FileIconRenderer> gtk_file_icon_renderer();

// Records each call and answers `answer` (tests).
class RecordingIconRenderer : public FileIconRenderer {
 public:
  struct Call {
    std::string path;
    std::uint32_t size;
  };
  std::optional<std::string> render_png(const std::string& path, std::uint32_t size) override;
  std::vector<Call> calls() const;
  std::optional<std::string> answer;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};
}  // namespace platform
