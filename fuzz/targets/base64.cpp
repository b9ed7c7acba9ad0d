// Strict base64 and base64url: a decoded text is the only text of its bytes (encoding it gives
// it back), and encoded bytes decode to themselves.
#include "util/base64.h"
#include "fuzz_support.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const std::span<const std::uint8_t> bytes(data, size);

  if (auto decoded = util::base64_decode(input))
    FUZZ_CHECK_EQ(util::base64_encode(*decoded), input);
  if (auto decoded = util::base64url_decode(input)) {
    const std::string padded = util::base64url_encode(*decoded, true);
    const std::string bare = util::base64url_encode(*decoded, false);
    FUZZ_CHECK(input == padded || input == bare);
  }

  const auto plain = util::base64_decode(util::base64_encode(bytes));
  FUZZ_CHECK(plain.has_value());
  FUZZ_CHECK(std::vector<std::uint8_t>(bytes.begin(), bytes.end()) == *plain);
  for (bool pad : {false, true}) {
    const std::string url = util::base64url_encode(bytes, pad);
    const auto back = util::base64url_decode(url);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(std::vector<std::uint8_t>(bytes.begin(), bytes.end()) == *back);
  }
  return 0;
}
