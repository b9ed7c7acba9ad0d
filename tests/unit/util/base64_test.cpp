/*
 * Checks both base64 alphabets by known vectors, random round trips and lists of texts that must
 * be refused. The decoders are held to one spelling per value, apart from padding, which the URL
 * form may carry in full or leave out.
 */
#include "util/base64.h"
#include "util/random.h"

#include <gtest/gtest.h>

#include "util/crypto.h"

namespace {
std::string as_text(const std::optional<std::vector<std::uint8_t>>& v) {
  return v ? std::string(v->begin(), v->end()) : std::string("<none>");
}

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(util::base64_encode(std::string_view(plain)), encoded);
    EXPECT_EQ(as_text(util::base64_decode(encoded)), plain);
    // The URL form of each vector is derived by stripping the padding: "Zg==" becomes "Zg". These
    // vectors contain neither of the symbols in which the alphabets differ, so the rest stays the
    // same.
    std::string unpadded = encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(util::base64url_encode(std::string_view(plain)), unpadded);
    EXPECT_EQ(util::base64url_encode(std::string_view(plain), true), encoded);
    EXPECT_EQ(as_text(util::base64url_decode(unpadded)), plain);
    EXPECT_EQ(as_text(util::base64url_decode(encoded)), plain) << "complete padding is accepted";
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  // These 24 bits split into the six-bit values 62, 63, 62, 63, so the text consists entirely of
  // the two symbols that differ.
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(util::base64_encode(std::span<const std::uint8_t>(bytes)), "+/+/");
  EXPECT_EQ(util::base64url_encode(std::span<const std::uint8_t>(bytes)), "-_-_");
  EXPECT_FALSE(util::base64_decode("-_-_"));
  EXPECT_FALSE(util::base64url_decode("+/+/"));
}

TEST(Base64, RoundTripsRandomLengths) {
  // Lengths 0 to 69 cover the three remainders modulo 3, and so no padding, one sign and two
  // signs.
  for (std::size_t n = 0; n < 70; ++n) {
    const auto bytes = util::random_bytes_checked(n).value();
    const auto span = std::span<const std::uint8_t>(bytes);
    EXPECT_EQ(util::base64_decode(util::base64_encode(span)), bytes) << n;
    EXPECT_EQ(util::base64url_decode(util::base64url_encode(span)), bytes) << n;
    EXPECT_EQ(util::base64url_decode(util::base64url_encode(span, true)), bytes) << n;
  }
  // 32 random bytes give 43 symbols without padding.
  EXPECT_EQ(
      util::base64url_encode(std::span<const std::uint8_t>(util::random_bytes_checked(32).value()))
          .size(),
      43u);
}

TEST(Base64, StandardDecodeRefusesNonCanonicalText) {
  // "QR==" shows the unused-bits rule. Q is 010000 and R is 010001; one byte takes the first eight
  // bits, 01000001 or "A", and leaves 0001. Those four bits must be zero, so "QQ==" is the
  // accepted spelling.
  const char* refused[] = {
      "QQ",        // padding missing
      "QQ=",       // padding short
      "QQ===",     // padding too long
      "Q===",      // one symbol cannot hold a byte
      "Q",         //
      "QR==",      // non-zero unused bits
      "QUJ=",      // non-zero unused bits
      "QQ==QQ==",  // padding inside
      "=QQ=",      //
      "====",      //
      "QUJD\n",    // white space
      " QUJD",     //
      "QU JD",     //
      "QUJD\r\n",  //
      "QU*D",      // outside the alphabet
      "QU-D",      // URL-safe symbol
      "QUJ\xc3\xa9",
  };
  for (const char* text : refused) EXPECT_FALSE(util::base64_decode(text)) << text;
  EXPECT_EQ(as_text(util::base64_decode("QQ==")), "A");
  EXPECT_EQ(as_text(util::base64_decode("QUI=")), "AB");
}

TEST(Base64, UrlDecodeRefusesNonCanonicalText) {
  const char* refused[] = {"QQ=",    "Q",    "QR",   "QUJ",  "QUJ=",   "QQ===", "Q===",
                           "QQ==QQ", "QU+D", "QU/D", "QU D", "QUJD\n", "QU=D"};
  for (const char* text : refused) EXPECT_FALSE(util::base64url_decode(text)) << text;
  EXPECT_EQ(as_text(util::base64url_decode("QQ")), "A");
  EXPECT_EQ(as_text(util::base64url_decode("QUI")), "AB");
  EXPECT_EQ(as_text(util::base64url_decode("QUI=")), "AB");
}
}  // namespace
