// The host capability file a running local server leaves in the profile root.
#include "fuzz_support.h"
#include "server/zorvek_server/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto capabilities = server::zorvek_server::decode_owner_capabilities(fuzz::text(data, size));
  if (!capabilities) FUZZ_CHECK(!capabilities.error().empty());
  return 0;
}
