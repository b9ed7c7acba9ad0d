// "runtime/default.json", published by the local runtime: object form or the array of its 26
// values, then the checks before the shell trusts the endpoint.
#include "fuzz_support.h"
#include "server/runtime_control_store/endpoint.h"

using namespace server::runtime_control_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = util::parse_strict(fuzz::text(data, size));
  if (!json) return 0;
  auto record = endpoint_record_from_json(*json);
  if (!record) {
    FUZZ_CHECK(!record.error().empty());
    return 0;
  }
  auto valid = validate_endpoint_record(*record);
  if (valid) {
    FUZZ_CHECK(record->port.has_value() && *record->port != 0);
    FUZZ_CHECK(record->base_url.has_value());
  }
  if (record->runtime_bundle_sha256) (void)validate_bundle_sha256(*record->runtime_bundle_sha256);
  return 0;
}
