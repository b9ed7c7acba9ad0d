// The update cache's manifest.json (the identity of the cached package's release), and the
// base64 key and signature fields it carries: decoded, and the written form read back as the
// same identity with the same id.
#include "fuzz_support.h"
#include "update/cache.h"

using namespace desktop_updater::cache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  (void)decode_signature_text(input);
  auto identity = parse_identity(input);
  if (!identity) return 0;
  (void)decode_signature_text(identity->signature);
  (void)decode_signature_text(identity->public_key);
  const std::string json = identity->to_json();
  auto again = parse_identity(json);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *identity);
  FUZZ_CHECK_EQ(again->id(), identity->id());
  FUZZ_CHECK_EQ(identity->id().size(), std::size_t{64});
  return 0;
}
