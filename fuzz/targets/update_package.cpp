// An update package (a zip of one version directory): extracted into a fresh temporary
// directory under small limits, its release record checked, and the directory removed.
#include <stdlib.h>

#include <filesystem>

#include "fuzz_support.h"
#include "update/installed_tree.h"

using namespace desktop_updater::installed_tree;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  char pattern[] = "/tmp/fuzz-update-package-XXXXXX";
  if (!mkdtemp(pattern)) return 0;
  const std::filesystem::path root(pattern);
  const std::filesystem::path dir = root / "stage";
  std::filesystem::create_directory(dir);
  const ExtractLimits limits{
      .max_entries = 64, .max_total_bytes = 4 << 20, .space_margin = 0, .max_record_bytes = 4096};
  const desktop_updater::cache::Bytes package(data, data + size);
  if (extract_package(package, dir, limits))
    (void)check_release_record(dir, "1.2.3", "linux-x86_64", 4096);
  for (const auto& entry : std::filesystem::directory_iterator(root))
    FUZZ_CHECK(entry.path().filename() == "stage");
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
