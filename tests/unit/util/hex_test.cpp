/*
 * Checks lower-case hex encoding of byte spans and of text, first with known pairs and then over
 * all 256 byte values against printf's %02x.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
TEST(HexEncodeLower, KnownValues) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* hex;
  } cases[] = {
      {{}, ""},
      {{0}, "00"},
      {{255}, "ff"},
      {{10, 176}, "0ab0"},
      {{'a', 'b', 'c'}, "616263"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::hex_encode_lower(std::span<const std::uint8_t>(c.bytes)), c.hex);
    // Built from iterators, the text keeps zero bytes, so the {0} row reaches the text overload
    // with length 1.
    const std::string text(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(util::hex_encode_lower(std::string_view(text)), c.hex);
  }
}

TEST(HexEncodeLower, EveryByteGivesTwoLowerCaseDigits) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string hex = util::hex_encode_lower(std::span<const std::uint8_t>(all));
  ASSERT_EQ(hex.size(), 512u);
  for (int i = 0; i < 256; ++i) {
    // Two digits and the terminating null.
    char expected[3];
    std::snprintf(expected, sizeof expected, "%02x", i);
    EXPECT_EQ(hex.substr(i * 2, 2), expected) << i;
  }
}
}  // namespace
