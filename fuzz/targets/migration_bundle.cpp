// A migration bundle the page hands over for saving: the streaming check agrees with the strict
// JSON reader on what it accepts (one document, nothing but white space after it, a top-level
// object naming the format and version 1).
#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "util/json_strict.h"
#include "workspace/migration_files.h"

using namespace workspace::migration_files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const bool accepted = is_migration_bundle(input, "tevaro-migration");
  if (accepted) FUZZ_CHECK(nlohmann::json::accept(input));
  // What the strict reader takes as a bundle (no duplicate keys), when it cannot nest too deep.
  const auto opens =
      std::count(input.begin(), input.end(), '[') + std::count(input.begin(), input.end(), '{');
  if (opens <= 128) {
    if (auto doc = util::parse_strict(input); doc && doc->is_object()) {
      auto format = doc->find("format");
      auto version = doc->find("version");
      if (format != doc->end() && *format == "tevaro-migration" && version != doc->end() &&
          version->is_number_integer() && *version == 1)
        FUZZ_CHECK(accepted);
    }
  }
  std::vector<std::uint8_t> body(data, data + size);
  auto bytes = migration_bytes(&body, "tevaro-migration");
  FUZZ_CHECK_EQ(bytes.has_value(), accepted);
  if (bytes)
    FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) ==
               input);
  return 0;
}
