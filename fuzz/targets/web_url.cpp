// The URL parser: a parsed URL serialises to a text that parses to the same URL, and that
// text is stable.
#include "util/web_url.h"
#include "fuzz_support.h"

using namespace util::web_url;

namespace {
bool same(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password &&
         a.host == b.host && a.port == b.port && a.path == b.path &&
         a.opaque_path == b.opaque_path && a.query == b.query && a.fragment == b.fragment;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = parse(fuzz::text(data, size));
  if (!url) {
    FUZZ_CHECK(!url.error().empty());
    return 0;
  }
  (void)url->special();
  (void)url->effective_port();
  (void)default_port(url->scheme);
  const std::string text = url->serialize();
  auto again = parse(text);
  if (!again) {
    std::fprintf(stderr, "serialised %s does not parse: %s\n", text.c_str(), again.error().c_str());
    std::abort();
  }
  FUZZ_CHECK_EQ(again->serialize(), text);
  FUZZ_CHECK(same(*again, *url));
  return 0;
}
