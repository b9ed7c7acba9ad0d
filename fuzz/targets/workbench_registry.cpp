// The install registry (workbenches/registry.json), written by any shell of the same account:
// decoded, checked, sorted, and its file form read back as the same registry.
#include "fuzz_support.h"
#include "workbench/registry.h"

using namespace workbench::registry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto value = util::parse_strict_ordered(input)) {
    if (auto record = decode_install_record(*value)) {
      auto again = decode_install_record(to_json(*record));
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == *record);
    }
    (void)decode_managed_cli(*value);
    (void)decode_managed_skill(*value);
  }
  auto registry = deserialize_json(input);
  if (!registry) return 0;
  (void)validate_install_registry(*registry);
  auto again = deserialize_json(to_json(*registry).dump(2));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *registry);
  auto sorted = registry->items;
  sort_install_records(sorted);
  FUZZ_CHECK_EQ(sorted.size(), registry->items.size());
  return 0;
}
