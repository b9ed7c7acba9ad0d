// The local server's connection record, as its bootstrap prints it or its restart answers: a
// decoded record written back and decoded again is the same record, and the checks that
// follow decoding take any record.
#include "fuzz_support.h"
#include "server/zorvek_server/connection.h"
#include "server/zorvek_server/records.h"

namespace {
// Key order of the text maps is not kept: compare as sorted JSON.
nlohmann::json canonical(const server::zorvek_server::BootstrapConnection& record) {
  return nlohmann::json::parse(server::zorvek_server::connection_to_json(record).dump());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto json = server::zorvek_server::records::parse(input)) {
    (void)server::zorvek_server::error_code_of(*json);
    (void)server::zorvek_server::known_error_code(*json);
  }
  auto record = server::zorvek_server::decode_connection(input);
  if (!record) return 0;
  const std::string written = server::zorvek_server::connection_to_json(*record).dump();
  auto again = server::zorvek_server::decode_connection(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(canonical(*again) == canonical(*record));
  (void)server::zorvek_server::validate_connection(*record, record->profile.account_id, "Tevaro");
  (void)server::zorvek_server::validate_connection(*record, "account", "Tevaro");
  auto ready = server::zorvek_server::require_ready(*record);
  if (!ready) FUZZ_CHECK(!ready.error().empty());
  return 0;
}
