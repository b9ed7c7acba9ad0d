// A recorded process identity (object or array form) and the /proc stat line it is checked
// against: a command name is chosen by whoever started the process, blanks and parentheses
// included.
#include "server/processes/process_identity.h"
#include "fuzz_support.h"
#include "platform/process_info.h"
#include "util/utf8_text.h"

using namespace server::processes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto stat = platform::parse_proc_stat(input))
    (void)platform::start_from_ticks(stat->start_ticks, 100);
  (void)util::utf8_text::lossy(input);
  auto json = util::parse_strict(input);
  if (!json) return 0;
  (void)optional_from_json(&*json);
  auto identity = from_json(*json);
  if (!identity) return 0;
  (void)validate_process_identity(*identity);
  auto again = util::parse_strict(to_json(*identity).dump());
  FUZZ_CHECK(again.has_value());
  auto decoded = from_json(*again);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(*decoded == *identity);
  return 0;
}
