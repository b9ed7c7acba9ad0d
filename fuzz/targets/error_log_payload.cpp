// The web interface's error report (object or array form): read as the command layer reads it,
// cut and redacted, and written as its log line, which is one line of JSON with no credential
// value left in it.
#include <chrono>

#include "diagnostics/error_log.h"
#include "fuzz_support.h"
#include "util/json_strict.h"

using namespace diagnostics::error_log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  (void)truncate_error_log_value(std::string(input));
  auto value = util::parse_strict(input);
  if (!value) return 0;
  (void)sanitize_error_log_value(*value);
  auto object = read_error_log_payload(*value);
  if (!object) return 0;
  auto twice = read_error_log_payload(*object);
  FUZZ_CHECK(twice.has_value());
  FUZZ_CHECK(*twice == *object);
  auto payload = payload_from_object(*object);
  FUZZ_CHECK(payload.has_value());
  const Clock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1773539467)), 3600};
  const std::string line = record_line(*payload, clock, 4242);
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  auto record = util::parse_strict(line);
  FUZZ_CHECK(record.has_value());
  FUZZ_CHECK_EQ(error_log_file_name(clock), std::string("20260315-error.log"));
  return 0;
}
