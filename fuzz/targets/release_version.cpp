// The version of a release document, and the comparison that decides whether it is an update:
// parsing never fails loudly, and the order is a total order on what parses.
#include "framework/components/updater.h"
#include "fuzz_support.h"

using namespace framework::components::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two versions, split at the first line feed.
  const std::string_view input = fuzz::text(data, size);
  const std::size_t cut = input.find('\n');
  const std::string_view left = input.substr(0, cut);
  const std::string_view right =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  auto a = parse_semver(left);
  auto b = parse_semver(right);
  if (a) FUZZ_CHECK(compare_semver(*a, *a) == std::strong_ordering::equal);
  if (a && b) {
    const auto ab = compare_semver(*a, *b);
    const auto ba = compare_semver(*b, *a);
    FUZZ_CHECK((ab < 0) == (ba > 0));
    FUZZ_CHECK((ab == 0) == (ba == 0));
  }
  return 0;
}
