// A sidecar's run record (workbenches/run/<id>.json): decoded, checked, and its file form read
// back as the same record.
#include "fuzz_support.h"
#include "workbench/run_record.h"

using namespace workbench::run_record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = deserialize_json(fuzz::text(data, size));
  if (!record) return 0;
  (void)validate_run_record(*record);
  (void)run_record_matches_installation(*record, record->workbench_id, record->version,
                                        record->package_dir, record->entrypoint);
  auto again = deserialize_json(to_json(*record).dump(2));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *record);
  return 0;
}
