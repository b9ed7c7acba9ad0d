// What the LLM gateway answers a credits, usage or reset request: any status with any body
// becomes a value or the error object the page receives.
#include "fuzz_support.h"
#include "server/gateway_account/gateway_account.h"
#include "util/json_strict.h"

using namespace server::gateway_account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Tail tail(data, size);
  static const long kStatuses[] = {200, 201, 204, 299, 300, 400, 401, 403,
                                   404, 429, 500, 503, 0,   99,  999};
  const long status = kStatuses[tail.byte() % std::size(kStatuses)];
  const std::string_view body = tail.rest();
  auto error = gateway_http_error(status, body);
  FUZZ_CHECK(!error.code.empty());
  (void)error.to_json().dump();
  auto answer = account_answer(status, body);
  // The page receives the answer as JSON text.
  if (answer)
    (void)answer->dump();
  else
    (void)answer.error().to_json().dump();
  if (status < 200 || status > 299) FUZZ_CHECK(!answer.has_value());
  // The nesting limit refuses nothing the strict reader takes.
  if (util::parse_strict(body)) FUZZ_CHECK(util::within_nesting_limit(body));
  return 0;
}
