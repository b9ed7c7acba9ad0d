// "runtime/runtime-auth.json": read by the strict reader, in object or array form; a decoded
// record written back is the same record.
#include "fuzz_support.h"
#include "server/runtime_control_store/auth.h"

using namespace server::runtime_control_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = util::parse_strict(fuzz::text(data, size));
  if (!json) return 0;
  auto record = auth_record_from_json(*json);
  if (!record) return 0;
  (void)validate_auth_record(*record, "runtime-auth.json");
  auto again = util::parse_strict(to_json(*record).dump());
  FUZZ_CHECK(again.has_value());
  auto decoded = auth_record_from_json(*again);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(*decoded == *record);
  return 0;
}
