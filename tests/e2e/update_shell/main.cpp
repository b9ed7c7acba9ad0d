// A test-only shell (never installed): the shipped core with a brand that enables updates, the
// update key made at build time, and the HTTP client's test settings from its environment so
// the update host reaches the test's fake. The shipped entry has none of this.
#include <cstdlib>
#include <string>

#include "app/app_lib.h"
#include "brand/build_variant.h"
#include "update_test_key.h"
#include "util/http_client.h"

int main(int argc, char** argv) {
  brand::build_variant::Brand brand = brand::build_variant::brand();
  brand.updater = true;
  util::HttpTestOverrides overrides;
  // "host:port" mapped to 127.0.0.1, and the fake's CA.
  if (const char* host = std::getenv("TEVARO_TEST_UPDATE_HOST"))
    overrides.resolve[host] = "127.0.0.1";
  if (const char* ca = std::getenv("TEVARO_TEST_UPDATE_CA")) overrides.extra_ca_file = ca;
  util::set_http_test_overrides(std::move(overrides));
  app_lib::RunOverrides run;
  run.brand = &brand;
  run.plugins = nlohmann::json{{"updater", {{"pubkey", kUpdateTestPubkey}}}};
  return app_lib::run(argc, argv, run);
}
