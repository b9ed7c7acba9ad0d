/*
 * Checks the chat image helpers by calling them directly: decoding a base64 image, deriving a
 * default file name, writing bytes to disk and reading SVG source. Errors are compared as exact
 * texts, so rewording a message in the helpers breaks a case here. The disk tests work in a
 * TempDir of their own, and kPng serves both as decoding input and as the bytes to write.
 */
#include "workspace/chat_images.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "util/base64.h"
#include "workspace_test_support.h"

namespace ci = workspace::chat_images;
using workspace_test::TempDir;

namespace {
// Eight signature bytes and four of filler: decoding accepts this, so the content check needs no
// complete PNG.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "data";
}  // namespace

TEST(ChatImages, DecodeChecksTypeEncodingAndContent) {
  const std::string png64 = util::base64_encode(kPng);
  EXPECT_EQ(*ci::decode_image("image/png", png64), kPng);
  // MIME types match exactly: the short jpg form and upper case are both refused. A blank inside
  // the base64 is an encoding error, not skipped, and GIF8 is too short to count as a GIF.
  struct Case {
    std::string mime, base64, error;
  } cases[] = {
      {"image/jpg", png64, "图片格式无效或超过 20 MiB"},
      {"IMAGE/PNG", png64, "图片格式无效或超过 20 MiB"},
      {"image/png", "", "图片格式无效或超过 20 MiB"},
      {"image/png", std::string(ci::kMaxBase64 + 4, 'A'), "图片格式无效或超过 20 MiB"},
      {"image/png", "iVBOR w0=", "图片编码无效"},
      {"image/jpeg", png64, "图片内容与格式不符或超过 20 MiB"},
      {"image/gif", util::base64_encode(std::string("GIF8")), "图片内容与格式不符或超过 20 MiB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ci::decode_image(c.mime, c.base64).error(), c.error) << c.mime;
}

TEST(ChatImages, DefaultNames) {
  // The last extension gives way to the one of the MIME type: holiday.photo.jpeg as image/png
  // becomes holiday.photo.png. A stem left empty, as with .png, falls back to the name passed in
  // plus -image.
  struct Case {
    std::string suggested, mime, name;
  } cases[] = {
      {"folder/holiday.photo.jpeg", "image/png", "holiday.photo.png"},
      {"a:b?.gif", "image/gif", "a_b_.gif"},
      {"", "image/webp", "Tevaro-image.webp"},
      {"...", "image/webp", "Tevaro-image.webp"},
      {".png", "image/png", "Tevaro-image.png"},
      {"C:\\pics\\cat.jpg", "image/jpeg", "cat.jpg"},
      {std::string(150, 'x') + ".png", "image/png", std::string(120, 'x') + ".png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ci::image_filename(c.suggested, c.mime, "Tevaro"), c.name) << c.suggested;
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "图";
  // The character takes three bytes in UTF-8, so the cut at 120 characters falls at byte 360.
  EXPECT_EQ(ci::image_filename(wide, "image/png", "Tevaro"), wide.substr(0, 360) + ".png")
      << "characters, not bytes";
}

TEST(ChatImages, WriteReplacesAtomically) {
  TempDir dir;
  const std::string target = dir.write("pic.png", "old");
  ASSERT_TRUE(ci::write_image(target, kPng));
  EXPECT_EQ(test_support::read_text(target), kPng);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // umask can be read only by setting it, hence the swap with 0 and back. Under a mask of 022 the
  // saved file must have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  // A parent that is a regular file fails for root too.
  EXPECT_TRUE(ci::write_image(target + "/x.png", kPng).error().starts_with("无法准备保存图片: "));
  EXPECT_EQ(ci::write_image("nofolder.png", kPng).error(), "保存路径无效");
  // A file cannot replace a non-empty directory, so the save fails; the count below then shows
  // that no dot-named leftover stays behind.
  dir.mkdir("taken.png/inside");
  EXPECT_TRUE(ci::write_image(dir.path("taken.png"), kPng).error().starts_with("无法保存图片: "));
  std::size_t hidden = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.root))
    hidden += e.path().filename().string().starts_with(".");
  EXPECT_EQ(hidden, 0u);
}

TEST(ChatImages, SvgReadRules) {
  TempDir dir;
  const std::string bom = "\xEF\xBB\xBF\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  // Opening a FIFO for reading normally waits for a writer; here the read has to come back with an
  // error instead.
  ASSERT_EQ(::mkfifo(dir.path("pipe.svg").c_str(), 0600), 0);
  dir.mkdir("folder.svg");
  // The tag is five bytes, so this is kMaxSvg exactly and must pass; one blank more is refused.
  std::string exact = "<svg>" + std::string(ci::kMaxSvg - 5, ' ');
  struct Case {
    std::string path, error;
    std::string content = "";
  } cases[] = {
      {dir.write("bom.svg", bom), "", bom},
      {dir.write("xml.svg", "  <?xml version=\"1.0\"?><svg/>"), "",
       "  <?xml version=\"1.0\"?><svg/>"},
      {dir.write("exact.svg", exact), "", exact},
      {dir.write("over.svg", exact + " "), "SVG 无效或超过 1 MiB"},
      {dir.write("noblank.svg", "<?xml?><svg/>"), "文件不是 SVG 源码"},
      {dir.write("upper.svg", "<SVG/>"), "文件不是 SVG 源码"},
      {dir.write("latin1.svg", "<svg>\xff</svg>"), "SVG 不是 UTF-8"},
      {dir.path("pipe.svg"), "SVG 无效或超过 1 MiB"},
      {dir.path("folder.svg"), "SVG 无效或超过 1 MiB"},
      {dir.path("missing.svg"), "无法读取 SVG"},
      {"rel.svg", "SVG 需要使用本机绝对路径"},
      {"~/a.svg", "SVG 需要使用本机绝对路径"},
      {"//host/a.svg", "SVG 需要使用本机绝对路径"},
  };
  for (const auto& c : cases) {
    auto r = ci::read_svg_text(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(*r, c.content);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
}
