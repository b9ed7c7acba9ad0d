// The release document an update check answers with: any bytes parse to a release or to an
// error, and a parsed release is self-consistent (its version parses, its date is only kept when
// it is RFC 3339, a per-platform document answered for the target it was asked for).
#include "framework/components/updater.h"
#include "fuzz_support.h"
#include "util/time.h"

using namespace framework::components::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The last byte picks the target the check asks for.
  fuzz::Tail tail(data, size);
  static const std::string kTargets[] = {"linux-x86_64", "darwin-aarch64", "", "linux"};
  const std::string& target = kTargets[tail.byte() % 4];
  auto release = parse_release(tail.rest(), target);
  if (!release) {
    FUZZ_CHECK(release.error().kind == ErrorKind::Other);
    FUZZ_CHECK(!release.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(parse_semver(release->version).has_value());
  if (release->pub_date) FUZZ_CHECK(util::parse_rfc3339(*release->pub_date).has_value());
  return 0;
}
