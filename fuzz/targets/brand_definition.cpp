// The brand document: embedded today, but another build may embed any text; a document that
// does not parse must end in an error, never in a half-read brand.
#include "brand/build_variant.h"
#include "brand/service_environment.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto brand = brand::build_variant::load_brand_definition(fuzz::text(data, size));
  if (!brand) {
    FUZZ_CHECK(!brand.error().empty());
    return 0;
  }
  (void)brand::service_environment::find_endpoints(brand->services, "prod");
  for (const auto& [name, endpoints] : brand->services)
    (void)brand::service_environment::to_json(endpoints).dump();
  return 0;
}
