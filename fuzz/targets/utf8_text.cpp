// The UTF-8 helpers that every wire text goes through: decoding walks the whole text, trimming
// and splitting stay inside it.
#include "util/utf8_text.h"
#include "fuzz_support.h"

using namespace util::utf8_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  bool valid = true;
  for (std::size_t pos = 0; pos < input.size();) {
    auto [code_point, length] = decode(input, pos);
    // A malformed sequence must still report a length of at least 1: with zero, pos would stay put
    // and this loop would never end.
    FUZZ_CHECK(length >= 1 && pos + length <= input.size());
    if (code_point < 0)
      valid = false;
    else
      FUZZ_CHECK(code_point <= 0x10FFFF && !(code_point >= 0xD800 && code_point <= 0xDFFF));
    pos += length;
  }
  // The walk leaves valid true for empty input and false after a single negative code point, so
  // is_valid must match decode on both.
  FUZZ_CHECK_EQ(is_valid(input), valid);
  const std::string_view trimmed = trim(input);
  // An empty result is exempt from the pointer check because an empty view need not point into the
  // input.
  FUZZ_CHECK(trimmed.empty() || (trimmed.data() >= input.data() &&
                                 trimmed.data() + trimmed.size() <= input.data() + input.size()));
  for (std::string_view word : split_words(input)) {
    FUZZ_CHECK(!word.empty());
    FUZZ_CHECK(word.data() >= input.data() &&
               word.data() + word.size() <= input.data() + input.size());
    // Holds only if trim and split_words agree on what counts as white space.
    FUZZ_CHECK_EQ(trim(word), word);
  }
  return 0;
}
