#include "util/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8Text, LossyReplacesEachInvalidPrefix) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(util::utf8_text::lossy("plain /usr/bin"), "plain /usr/bin");
  EXPECT_EQ(util::utf8_text::lossy("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(util::utf8_text::lossy("a\xFF"
                                   "b"),
            "a" + fffd + "b");
  EXPECT_EQ(util::utf8_text::lossy("\xC0\xAF"), fffd + fffd);             // overlong
  EXPECT_EQ(util::utf8_text::lossy("\xED\xA0\x80"), fffd + fffd + fffd);  // surrogate
  EXPECT_EQ(util::utf8_text::lossy("x\xE2\x82"), "x" + fffd);             // cut short
}
