// Percent-decoding of URL pieces: decoding every byte's escape gives the bytes back, and text
// without "%" is left alone.
#include "fuzz_support.h"
#include "util/percent_encoding.h"

#include <cctype>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const std::string decoded = util::percent_decode(input);
  FUZZ_CHECK(decoded.size() <= input.size());
  if (input.find('%') == std::string_view::npos) FUZZ_CHECK_EQ(decoded, input);

  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : input) {
    encoded += '%';
    encoded += kHex[c >> 4];
    encoded += (c & 1) ? kHex[c & 15] : static_cast<char>(std::tolower(kHex[c & 15]));
  }
  FUZZ_CHECK_EQ(util::percent_decode(encoded), input);
  for (char c : input) {
    const int value = util::hex_digit_value(c);
    FUZZ_CHECK(value >= -1 && value <= 15);
  }
  return 0;
}
