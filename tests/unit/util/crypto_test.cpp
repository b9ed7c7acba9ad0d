/*
 * Checks the hash, keyed hash, comparison and random byte helpers. Digests are compared as
 * lowercase hex with published values, and the same inputs go through the one-shot, incremental
 * and file paths so that the three must agree. Comparison and random bytes have no such values and
 * are tested by their properties.
 */
#include "util/crypto.h"
#include "util/random.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "util/hex.h"

namespace {
std::string hex(const util::Sha256Digest& d) { return util::hex_encode_lower(d); }

// Shared by the one-shot, incremental and file tests, which therefore expect the same digest.
const std::string kMillionA(1'000'000, 'a');

TEST(Sha256, KnownDigests) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, digest] : cases) {
    EXPECT_EQ(hex(util::sha256(std::string_view(input))), digest);
    // The same bytes go through the span overload, which must give the digest of the text
    // overload.
    const std::vector<std::uint8_t> bytes(input.begin(), input.end());
    EXPECT_EQ(hex(util::sha256(std::span<const std::uint8_t>(bytes))), digest);
  }
}

TEST(Sha256, IncrementalMatchesOneShotAndRestartsAfterFinish) {
  util::Sha256 hasher;
  // Pieces of 999 bytes do not line up with the 64-byte SHA-256 block, so data has to be carried
  // between updates. 1001 pieces make 999,999 bytes, and the last update adds a single one.
  for (std::size_t i = 0; i < kMillionA.size(); i += 999)
    hasher.update(std::string_view(kMillionA).substr(i, 999));
  EXPECT_EQ(hex(hasher.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // No reset is called between the two messages. "ab" and then "c" must give the digest of "abc",
  // which fails if `finish` leaves anything of the first message behind.
  hasher.update(std::string_view("ab"));
  const std::uint8_t c = 'c';
  hasher.update(std::span<const std::uint8_t>(&c, 1));
  EXPECT_EQ(hex(hasher.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, FileDigestAndErrors) {
  const std::string path = testing::TempDir() + "/sha256_file_input";
  { std::ofstream(path, std::ios::binary) << kMillionA; }
  EXPECT_EQ(util::sha256_file_hex(path),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // With the file gone, the same path must now give no value instead of the digest of empty input.
  std::remove(path.c_str());
  EXPECT_FALSE(util::sha256_file_hex(path).has_value());
  EXPECT_FALSE(util::sha256_file_hex(testing::TempDir()).has_value())
      << "a directory has no digest";
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 truncates the output).
TEST(HmacSha256, Rfc4231Vectors) {
  // Key bytes 0x01 to 0x19, 25 in all.
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  // The 131-byte keys exceed the 64-byte block and so must be hashed before use. The last row,
  // with an empty key and empty data, is an addition to the RFC cases.
  const struct {
    std::string key, data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(util::hmac_sha256(c.key, c.data)), c.mac) << c.data;
}

// The differing byte is placed last, first and beyond a common prefix, so a comparison that skips
// either end or ignores the length is caught. The final pair differs after a zero byte, where a C
// string comparison would already have stopped.
TEST(ConstantTimeEqual, ComparesWholeContent) {
  EXPECT_TRUE(util::constant_time_equal("", ""));
  EXPECT_TRUE(util::constant_time_equal("secret", "secret"));
  EXPECT_FALSE(util::constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(util::constant_time_equal("Secret", "secret"));
  EXPECT_FALSE(util::constant_time_equal("secret", "secret2"));
  EXPECT_FALSE(util::constant_time_equal("", "x"));
  EXPECT_FALSE(util::constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(RandomBytes, LengthAndVariety) {
  EXPECT_TRUE(util::random_bytes_checked(0).value().empty());
  EXPECT_EQ(util::random_bytes_checked(48).value().size(), 48u);
  std::set<std::vector<std::uint8_t>> seen;
  // Sixteen draws of 128 bits practically cannot repeat by chance, so a smaller set points to a
  // broken source.
  for (int i = 0; i < 16; ++i) seen.insert(util::random_bytes_checked(16).value());
  EXPECT_EQ(seen.size(), 16u);
}
}  // namespace
