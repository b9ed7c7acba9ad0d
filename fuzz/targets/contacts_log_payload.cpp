// The contacts screens' usage report (object or array form): read as the command layer reads
// it, checked, and built into its log line; the object form the reader answers reads back the
// same. Log file names found in the folder are parsed too.
#include <chrono>

#include "diagnostics/contacts_log.h"
#include "fuzz_support.h"
#include "util/json_strict.h"

using namespace diagnostics::contacts_log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (size <= 128) {
    (void)is_uuid_form(input);
    if (auto stamp = parse_contacts_log_name(input))
      (void)contacts_log_file_key({std::string(input), *stamp});
  }
  auto value = util::parse_strict(input);
  if (!value) return 0;
  auto object = read_contacts_log_payload(*value);
  if (!object) return 0;
  auto twice = read_contacts_log_payload(*object);
  FUZZ_CHECK(twice.has_value());
  FUZZ_CHECK(*twice == *object);
  auto payload = payload_from_json(*object);
  FUZZ_CHECK(payload.has_value());
  auto again = payload_from_json(*twice);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(contacts_log_payload_to_map(*again) == contacts_log_payload_to_map(*payload));
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1773539467));
  auto line = build_contacts_log_record(*payload, now);
  if (line) {
    FUZZ_CHECK(validate_contacts_log_payload(*payload));
    FUZZ_CHECK(line->size() <= kMaxRecordBytes);
    FUZZ_CHECK(line->find('\n') == std::string::npos);
    FUZZ_CHECK(util::parse_strict(*line).has_value());
  }
  return 0;
}
