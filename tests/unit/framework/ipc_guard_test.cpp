#include <gtest/gtest.h>

#include <set>

#include "framework/bridge.h"
#include "framework/ipc_guard.h"

namespace guard = framework::ipc_guard;

namespace {
constexpr std::string_view kOrigin = "app://localhost";
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
}  // namespace

TEST(IpcGuard, AcceptsOnlyOwnTopLevelPagePostsWithTheKey) {
  const char* methods[] = {"POST", "GET", "PUT", "OPTIONS", "HEAD", "post", ""};
  const std::optional<std::string_view> origins[] = {std::nullopt, kOrigin, "https://example.com",
                                                     "null", "app://localhost.evil"};
  const std::optional<std::string_view> keys[] = {std::nullopt, "", "wrong",
                                                  "0123456789abcdef0123456789abcdeF", kSecret};
  const std::string_view pages[] = {"app://localhost/index.html",
                                    "app://localhost/",
                                    "https://example.com/",
                                    "app://localhost.evil/x",
                                    "app://localhostx/",
                                    "about:blank",
                                    ""};
  int accepted = 0;
  for (const char* method : methods)
    for (const auto& origin : origins)
      for (const auto& key : keys)
        for (std::string_view page : pages) {
          guard::Request r{method, page, origin, key};
          bool expect = std::string_view(method) == "POST" && origin == kOrigin && key == kSecret &&
                        page.starts_with("app://localhost/");
          EXPECT_EQ(guard::accepts(r, kOrigin, kSecret), expect)
              << method << " origin=" << origin.value_or("(none)")
              << " key=" << key.value_or("(none)") << " page=" << page;
          accepted += expect;
        }
  EXPECT_EQ(accepted, 2);  // the two own pages, each with the one right combination

  // A message has no method or origin: the page and the key are all there is to check.
  accepted = 0;
  for (const auto& key : keys)
    for (std::string_view page : pages) {
      bool expect = key == kSecret && page.starts_with("app://localhost/");
      EXPECT_EQ(guard::accepts_message({page, key}, kOrigin, kSecret), expect)
          << "message key=" << key.value_or("(none)") << " page=" << page;
      accepted += expect;
    }
  EXPECT_EQ(accepted, 2);
}

TEST(IpcGuard, NoSecretNoCalls) {
  guard::Request r{"POST", "app://localhost/index.html", kOrigin, ""};
  EXPECT_FALSE(guard::accepts(r, kOrigin, ""));
  EXPECT_FALSE(guard::accepts_message({"app://localhost/index.html", ""}, kOrigin, ""));
}

TEST(IpcGuard, SecretsAreLongFreshAndKeptOutOfTheWindow) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string s = guard::make_secret();
    EXPECT_EQ(s.size(), 64u);  // 256 bits
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 8u);

  const std::string secret = guard::make_secret();
  std::string script =
      framework::bridge_script_with("tevaro", {{"productName", "__KEY__"}}, secret);
  // Exactly once, as a closure constant, and never assigned to a window property.
  auto at = script.find(secret);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(script.find(secret, at + 1), std::string::npos);
  EXPECT_NE(script.find("const key = \"" + secret + "\""), std::string::npos);
  EXPECT_EQ(script.find("window.__key"), std::string::npos);
  EXPECT_NE(script.find("\"__KEY__\""), std::string::npos) << "metadata is filled in verbatim";
}
