// The system's icon for a file or folder, as PNG bytes of size x size pixels, in three steps so
// that only the icon theme, which GTK keeps on its main thread, is used there:
//   icon_of (any thread): the file's icon in GIO's text form: a .desktop file's application
//     icon (its Icon= key; the entry read as a regular file of bounded size, never blocking),
//     else the icon of the file's content type;
//   locate (main thread): the image that names the icon at that size: a file icon's own file,
//     else the theme's file or resource;
//   draw (any thread): that image decoded at size x size: a regular file of at most
//     kMaxImageBytes opened without blocking, its dimensions read before any pixel is decoded,
//     and a raster image wider or taller than kMaxImageSide refused.
// Without a display the theme is not there and themed icons answer none. A recording stand-in
// serves tests.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::uint64_t kMaxImageBytes = 8 * 1024 * 1024;
inline constexpr int kMaxImageSide = 2048;
inline constexpr std::uint64_t kMaxDesktopEntryBytes = 1024 * 1024;

class FileIconRenderer {
 public:
  virtual ~FileIconRenderer() = default;
  virtual std::optional<std::string> icon_of(const std::string& path) = 0;
  virtual std::optional<std::string> locate(const std::string& icon, std::uint32_t size) = 0;
  virtual std::optional<std::string> draw(const std::string& image, std::uint32_t size) = 0;
};
// GIO, the GTK icon theme and gdk-pixbuf; `locate` on the main thread only.
std::shared_ptr<FileIconRenderer> gtk_file_icon_renderer();

// Records each step (tests): the icon is the path, the image the icon, the drawing `answer`.
class RecordingIconRenderer : public FileIconRenderer {
 public:
  struct Call {
    std::string path;
    std::uint32_t size;
  };
  std::optional<std::string> icon_of(const std::string& path) override;
  std::optional<std::string> locate(const std::string& icon, std::uint32_t size) override;
  std::optional<std::string> draw(const std::string& image, std::uint32_t size) override;
  // The drawings asked for.
  std::vector<Call> calls() const;
  std::optional<std::string> answer;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};
}  // namespace platform
