/*
 * Runs host names against comma-separated exclusion lists under two separate matching rules, and
 * checks the splitter for such lists. The rules disagree on some lists, so one cannot stand in for
 * the other.
 */
#include "util/no_proxy.h"

#include <gtest/gtest.h>

#include <string_view>
#include <tuple>
#include <vector>

#include "util/ascii.h"

namespace {

// A suffix counts only at a dot: "example.com" covers "api.example.com" but not "badexample.com".
// "*" works only as the whole list, so "a,*,b" excludes nothing.
TEST(NoProxy, ProxyTestRule) {
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"api.example.com", "*", true},
      {"api.example.com", " * ", true},
      {"api.example.com", "example.com", true},
      {"api.example.com", ".example.com", true},
      {"api.example.com", "*.example.com", true},
      {"API.Example.com", "api.example.COM", true},
      {"badexample.com", "example.com", false},
      {"example.com", "api.example.com", false},
      {"[::1]", "localhost,127.0.0.1,::1,[::1]", true},
      {"127.0.0.2", "localhost,127.0.0.1", false},
      {"host", "", false},
      {"host", "a,*,b", false},
  };
  for (const auto& [host, list, excluded] : cases)
    EXPECT_EQ(util::no_proxy::bypasses_by_proxy_test_rule(host, list), excluded)
        << host << " / " << list;
}

// Here "*" counts in any position, and leading dots are ignored, even two of them. Empty entries
// match nothing; otherwise ",," would bypass for every host.
TEST(NoProxy, GatewayRule) {
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"gateway.example.test", "*", true},
      {"gateway.example.test", "a, * ,b", true},  // "*" anywhere
      {"gateway.example.test", "localhost, .example.test", true},
      {"gateway.example.test", "..EXAMPLE.test", true},
      {"gateway.example.test", "gateway.example.test", true},
      {"gateway.example.test", "way.example.test", false},
      {"gateway.example.test", "", false},
      {"gateway.example.test", ",,", false},
  };
  for (const auto& [host, list, bypassed] : cases)
    EXPECT_EQ(util::no_proxy::bypasses_by_gateway_rule(host, list), bypassed)
        << host << " / " << list;
}

TEST(NoProxy, SplitKeepsEmptyEntriesAndTrimsEach) {
  const auto entries = util::no_proxy::split(" a ,, b", util::ascii::trim);
  EXPECT_EQ(entries, (std::vector<std::string_view>{"a", "", "b"}));
  // An empty list gives one empty entry, not zero entries, so callers must cope with empty names.
  EXPECT_EQ(util::no_proxy::split("", util::ascii::trim), (std::vector<std::string_view>{""}));
}

}  // namespace
