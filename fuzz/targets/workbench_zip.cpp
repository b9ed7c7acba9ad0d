// A downloaded workbench package: unpacked from memory into a fresh temporary directory under
// small limits, which is removed again; every name the archive could hold is checked the same
// way before anything is written.
#include <stdlib.h>

#include <filesystem>
#include <span>
#include <string>

#include "fuzz_support.h"
#include "workbench/package_archive.h"

using namespace workbench::package_archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Tail tail(data, size);
  const std::uint8_t host = tail.byte();
  const std::uint16_t attributes = tail.u16();
  (void)entry_unix_mode(host, std::uint32_t{attributes} << 16 | attributes);
  const std::string_view rest = tail.rest();
  if (rest.size() <= 512) {
    auto path = validate_zip_entry_path({std::string(rest), std::nullopt});
    if (path) FUZZ_CHECK(!path->empty() && path->front() != '/');
  }

  char pattern[] = "/tmp/fuzz-workbench-zip-XXXXXX";
  if (!mkdtemp(pattern)) return 0;
  const std::filesystem::path dir(pattern);
  const ArchiveLimits limits{
      .max_entries = 64, .max_entry_bytes = 1 << 20, .max_total_bytes = 4 << 20};
  std::filesystem::create_directory(dir / "out");
  (void)extract_zip_to(std::span<const std::uint8_t>(data, size), dir / "out", limits);
  // Nothing may land outside the destination.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    FUZZ_CHECK(entry.path().filename() == "out");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
