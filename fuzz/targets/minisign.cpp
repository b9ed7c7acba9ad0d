// minisign public keys and signature files, as the update endpoint and the configuration hand
// them over: parsed, and a parsed signature checked against a parsed key (it never verifies by
// accident, and never reads past what it was given).
#include "fuzz_support.h"
#include "util/minisign.h"

using namespace util::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto key = parse_public_key(input);
  auto signature = parse_signature(input);
  // A signature and a key together: the key is the first line or two, split at a form feed.
  const std::size_t cut = input.find('\f');
  if (cut == std::string_view::npos) return 0;
  auto split_key = parse_public_key(input.substr(0, cut));
  auto split_signature = parse_signature(input.substr(cut + 1));
  if (split_key && split_signature) {
    (void)verify(*split_key, *split_signature, std::string_view("message"));
    Prehasher hasher;
    hasher.update(std::span<const std::uint8_t>(data, cut));
    const Prehash prehash = hasher.finish();
    const bool with = verify(*split_key, *split_signature, std::span<const std::uint8_t>(data, cut), &prehash);
    const bool without = verify(*split_key, *split_signature, std::span<const std::uint8_t>(data, cut));
    FUZZ_CHECK_EQ(with, without);
  }
  (void)key;
  (void)signature;
  return 0;
}
