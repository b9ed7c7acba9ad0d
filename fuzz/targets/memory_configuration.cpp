// The local server's memory service configuration and the check of its URL.
#include "fuzz_support.h"
#include "server/zorvek_server/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  (void)server::zorvek_server::validated_memory_origin(input);
  auto config = server::zorvek_server::decode_memory_service_configuration(input);
  if (!config || !config->memory_base_url) return 0;
  auto origin = server::zorvek_server::validated_memory_origin(*config->memory_base_url);
  // An origin that passed is its own origin.
  if (origin) FUZZ_CHECK_EQ(*server::zorvek_server::validated_memory_origin(*origin), *origin);
  return 0;
}
