/*
 * Handles images on their way to and from disk for a chat: decodes and checks base64 images,
 * proposes a file name, writes the bytes atomically and loads SVG source. The steps are separate
 * functions that share no state, so write_image itself does not check that its bytes are an image.
 * Declared types are compared with the content's signature through the artifact rules.
 */
#include "workspace/chat_images.h"

#include <cstring>

#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/user_file.h"
#include "util/utf8_text.h"
#include "workspace/artifacts.h"

namespace workspace::chat_images {

// Doubles as the list of accepted types: decode_image refuses a type that has no extension here.
std::optional<std::string> image_extension(const std::string& mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  return std::nullopt;
}

util::Result<std::string> decode_image(const std::string& mime, const std::string& base64) {
  if (!image_extension(mime) || base64.empty() || base64.size() > kMaxBase64)
    return util::fail("图片格式无效或超过 20 MiB");
  auto bytes = util::base64_decode(base64);
  if (!bytes) return util::fail("图片编码无效");
  std::string out(bytes->begin(), bytes->end());
  // Unrecognised bytes give none, which compares unequal to every type, so they are refused along
  // with mismatched ones.
  if (out.size() > kMaxImage || artifacts::image_mime_type(out) != mime)
    return util::fail("图片内容与格式不符或超过 20 MiB");
  return out;
}

// For image/png, "pics/a:b.jpeg" loses its folder and extension and becomes "a_b.png".
std::string image_filename(const std::string& suggested, const std::string& mime,
                           const std::string& product_name) {
  const std::string ext = image_extension(mime).value_or("png");
  const std::string text = util::utf8_text::lossy(suggested);
  const auto cut = text.find_last_of("/\\");
  std::string stem = cut == std::string::npos ? text : text.substr(cut + 1);
  if (const auto dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
  std::string mapped;
  std::size_t chars = 0;
  // Counts characters, not bytes, so a multi-byte character is not split at the limit of 120.
  for (std::size_t i = 0; i < stem.size() && chars < 120; ++chars) {
    const auto lead = static_cast<unsigned char>(stem[i]);
    const std::size_t n = util::utf8_text::decode(stem, i).second;  // valid: lossy text
    const bool c1 = n == 2 && lead == 0xC2 && static_cast<unsigned char>(stem[i + 1]) <= 0x9F;
    // Zero is excluded because strchr would match its list's terminator; the control range below
    // covers it.
    const bool reserved =
        n == 1 && lead != 0 && std::strchr("<>:\"/\\|?*", static_cast<char>(lead)) != nullptr;
    if (lead < 0x20 || lead == 0x7F || c1 || reserved)
      mapped += '_';
    else
      mapped.append(stem, i, n);
    i += n;
  }
  const auto first = mapped.find_first_not_of(". ");
  // Reached when nothing but dots and spaces is left, as for ".png", whose stem is empty.
  if (first == std::string::npos) return product_name + "-image." + ext;
  mapped = mapped.substr(first, mapped.find_last_not_of(". ") - first + 1);
  return mapped + "." + ext;
}

util::Result<void> write_image(const std::string& path, const std::string& bytes) {
  const auto slash = path.rfind('/');
  // Requires a slash with a name after it, so both "a.png" and "/tmp/" are refused.
  if (slash == std::string::npos || path.substr(slash + 1).empty())
    return util::fail("保存路径无效");
  util::AtomicWriteOptions options;
  options.mode = 0666;
  // With a umask of 022, for example, mode 0666 becomes 0644, as for an ordinarily created file.
  options.apply_umask = true;
  options.temp_prefix = ".tmp";
  options.random_chars = 6;
  auto written = util::atomic_write_steps(path, bytes, options);
  if (written) return {};
  const auto& f = written.error();
  const std::string os = util::user_file::os_error_text(f.error);
  switch (f.step) {
    case util::AtomicStep::Create:
    case util::AtomicStep::Permissions:
      return util::fail("无法准备保存图片: " + os);
    case util::AtomicStep::Write:
    case util::AtomicStep::Close:
      return util::fail("无法写入图片: " + os);
    case util::AtomicStep::Sync:
      return util::fail("无法同步图片: " + os);
    default:
      return util::fail("无法保存图片: " + os);
  }
}

util::Result<std::string> read_svg_text(const std::string& path) {
  namespace uf = util::user_file;
  if (!artifacts::is_local_absolute_path(path)) return util::fail("SVG 需要使用本机绝对路径");
  auto text = uf::read_file(path, {.limit = kMaxSvg, .follow_links = true});
  if (!text) {
    switch (text.error().step) {
      case uf::Step::Inspect:
        return util::fail("无法读取 SVG 信息");
      case uf::Step::NotRegular:
        return util::fail("SVG 无效或超过 1 MiB");
      case uf::Step::TooLarge:
        // Over the limit by its metadata, or grown while it was read.
        return util::fail(text.error().error == EFBIG ? "SVG 超过 1 MiB" : "SVG 无效或超过 1 MiB");
      default:
        return util::fail("无法读取 SVG");
    }
  }
  if (!util::utf8_text::is_valid(*text)) return util::fail("SVG 不是 UTF-8");
  // Byte order marks and outer white space are skipped for this test only; the text is returned
  // with them.
  std::string_view rest = *text;
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  rest = util::utf8_text::trim(rest);
  // An XML declaration is enough by itself, with no search for an svg element after it. Source
  // that opens with a comment or doctype is refused.
  if (!rest.starts_with("<svg") && !rest.starts_with("<?xml "))
    return util::fail("文件不是 SVG 源码");
  return std::move(*text);
}

}  // namespace workspace::chat_images
