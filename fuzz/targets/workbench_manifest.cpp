// A package's package_manifest.json (or a request's `manifest`): decoded, checked, and both its
// value and its file text read back as the same manifest.
#include "fuzz_support.h"
#include "workbench/manifest.h"

using namespace workbench::manifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (size <= 80) (void)check_skill_name(input, "targetName");
  auto manifest = deserialize_json(input);
  if (!manifest) return 0;
  if (auto valid = validate_manifest(*manifest)) FUZZ_CHECK(*valid == *manifest);
  auto from_value = deserialize_content(to_json(*manifest));
  FUZZ_CHECK(from_value.has_value());
  FUZZ_CHECK(*from_value == *manifest);
  auto from_text = deserialize_json(to_file_text(*manifest));
  FUZZ_CHECK(from_text.has_value());
  FUZZ_CHECK(*from_text == *manifest);
  return 0;
}
