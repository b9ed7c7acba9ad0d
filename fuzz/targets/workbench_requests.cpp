// The workbench commands' request records (install, ensure, single id, sync state, auth
// context), as the page sends them: the dispatch's reader answers the object form, which the
// decoder reads, and which the reader answers unchanged a second time.
#include "fuzz_support.h"
#include "workbench/requests.h"

using namespace workbench::requests;

namespace {

template <class Read, class Decode, class Check>
void run(const util::Json& value, Read read, Decode decode, Check check) {
  auto object = read(value);
  if (!object) return;
  auto twice = read(*object);
  FUZZ_CHECK(twice.has_value());
  FUZZ_CHECK(*twice == *object);
  auto record = decode(*object);
  FUZZ_CHECK(record.has_value());
  check(*record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Tail tail(data, size);
  const std::uint8_t mode = tail.byte() % 5;
  auto value = util::parse_strict(tail.rest());
  if (!value) return 0;
  switch (mode) {
    case 0:
      run(*value, read_install_request_arg, decode_install_request,
          [](const auto& r) { (void)validate_install_request(r); });
      break;
    case 1:
      run(*value, read_ensure_request_arg, decode_ensure_request,
          [](const auto& r) { (void)validate_ensure_request(r); });
      break;
    case 2:
      run(*value, read_command_request_arg, decode_command_request, [](const auto&) {});
      break;
    case 3:
      run(*value, read_sync_state_request_arg, decode_sync_state_request, [](const auto&) {});
      break;
    default:
      run(*value, read_auth_context_arg, decode_auth_context, [](const auto& r) {
        if (auto valid = validate_sidecar_auth_context(r)) {
          FUZZ_CHECK(!valid->user_token.empty());
          FUZZ_CHECK_EQ(valid->user_token_digest.size(), std::size_t{64});
        }
      });
      break;
  }
  return 0;
}
