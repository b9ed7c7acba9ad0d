// The feedback archive's line filter over a log it did not write: each line dated, the kept
// lines copied byte for byte, and the counts adding up. The log is read from a memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "diagnostics/feedback_diagnostics/record_filter.h"
#include "fuzz_support.h"
#include "util/fd.h"
#include "util/utf8_text.h"

using namespace diagnostics::feedback_diagnostics::record_filter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Tail tail(data, size);
  static const char* kPaths[] = {"logs/app.log", "native/startup-error.json",
                                 "logs/native/xdg-data/opencode/log/2026.log"};
  const char* path = kPaths[tail.byte() % 3];
  const std::string_view input = tail.rest();
  if (input.size() <= 4096) {
    (void)line_time(input);
    if (util::utf8_text::is_valid(input)) {
      const std::string_view trimmed = util::utf8_text::trim(input);
      FUZZ_CHECK(trimmed.size() <= input.size());
    }
  }
  util::Fd fd(memfd_create("fuzz-feedback", 0));
  if (fd.get() < 0) return 0;
  if (!util::write_all(fd.get(), input)) return 0;
  if (lseek(fd.get(), 0, SEEK_SET) != 0) return 0;
  std::string kept;
  const Window window = window_ending(1773539467000);
  auto outcome = filter_records(
      fd.get(), input.size(),
      [&](std::string_view bytes) -> util::Result<void> {
        kept.append(bytes);
        return {};
      },
      path, 1773539000000, window, [] { return std::optional<std::string>(); });
  FUZZ_CHECK(outcome.has_value());
  FUZZ_CHECK_EQ(outcome->consumed, std::uint64_t{input.size()});
  FUZZ_CHECK_EQ(outcome->stats.retained_bytes, std::uint64_t{kept.size()});
  if (outcome->stats.first_record_at_ms) {
    FUZZ_CHECK(*outcome->stats.first_record_at_ms >= window.start_ms);
    FUZZ_CHECK(*outcome->stats.last_record_at_ms <= window.end_ms);
  }
  (void)to_json(outcome->stats).dump();
  return 0;
}
