// Chat images: an image the page holds as base64, checked against its stated type and saved
// where the user chose (replaced atomically, 0666 less the umask); and the source text of a
// local SVG file, at most 1 MiB, read without blocking on what is not a regular file.
#pragma once
#include <optional>
#include <string>

#include "util/error.h"

namespace workspace::chat_images {

inline constexpr std::size_t kMaxBase64 = 27962028;
inline constexpr std::size_t kMaxImage = 20971520;
inline constexpr std::size_t kMaxSvg = 1048576;

// "png", "jpg", "gif" or "webp" for the four accepted types (exact strings).
std::optional<std::string> image_extension(const std::string& mime);
// The checked bytes, or the page's message.
util::Result<std::string> decode_image(const std::string& mime, const std::string& base64);
// The dialog's default name: the suggestion's stem (its last component, its extension
// dropped, 120 characters at most, reserved characters as "_") with the type's extension,
// or "<product>-image.<ext>".
std::string image_filename(const std::string& suggested, const std::string& mime,
                           const std::string& product_name);
// Atomic replacement through a ".tmp" + 6 random characters temporary beside the target.
util::Result<void> write_image(const std::string& path, const std::string& bytes);
util::Result<std::string> read_svg_text(const std::string& path);

}  // namespace workspace::chat_images
