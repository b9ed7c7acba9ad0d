#include "util/web_url.h"

#include <gtest/gtest.h>

namespace wu = util::web_url;

TEST(WebUrl, NormalisesLikeABrowser) {
  struct Case {
    const char* input;
    const char* serialized;
    const char* host;  // nullptr: none
  } cases[] = {
      {"https://Example.COM", "https://example.com/", "example.com"},
      {"  https://example.com:443/a/./b/../c?q=1#f \n", "https://example.com/a/c?q=1#f",
       "example.com"},
      {"HTTPS:\\\\example.com\\x\\y", "https://example.com/x/y", "example.com"},
      {"https:example.com", "https://example.com/", "example.com"},
      {"https://ex\tample.com/", "https://example.com/", "example.com"},
      {"https://example.com:8443", "https://example.com:8443/", "example.com"},
      {"http://example.com:80/", "http://example.com/", "example.com"},
      {"https://u:p:q@a@example.com/", "https://u:p%3Aq%40a@example.com/", "example.com"},
      {"https://%45xample.com/", "https://example.com/", "example.com"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"https://0x7f.1/", "https://127.0.0.1/", "127.0.0.1"},
      {"https://[0:0::1]:8080/", "https://[::1]:8080/", "[::1]"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]"},
      {"https://example.com/a b/%2e%2E/c d?x y#z w", "https://example.com/c%20d?x%20y#z%20w",
       "example.com"},
      {"https://example.com/?", "https://example.com/?", "example.com"},
      {"https://example.com/#", "https://example.com/#", "example.com"},
      {"mailto:someone@example.com", "mailto:someone@example.com", nullptr},
      {"foo://Host:1/p", "foo://Host:1/p", "Host"},
      {"file:///etc/hosts", "file:///etc/hosts", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = wu::parse(c.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->serialize(), c.serialized);
    if (c.host) {
      ASSERT_TRUE(url->host);
      EXPECT_EQ(*url->host, c.host);
    } else {
      EXPECT_FALSE(url->host);
    }
  }
}

TEST(WebUrl, PartsAreKeptApart) {
  auto url = wu::parse("https://user:pw@example.com:8443/a/?#");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/");
  EXPECT_EQ(url->query, "");
  EXPECT_EQ(url->fragment, "");
  auto plain = wu::parse("https://example.com:443");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->port);
  EXPECT_EQ(plain->effective_port(), 443);
  EXPECT_FALSE(plain->query);
  EXPECT_FALSE(plain->fragment);
}

TEST(WebUrl, RefusesWhatBrowsersRefuse) {
  const char* cases[] = {
      "",
      "example.com",
      "/relative/path",
      "1https://example.com",
      "https://",
      "https://user@/",
      "https://exa mple.com/",
      "https://exa%20mple.com/",
      "https://example.com:65536/",
      "https://example.com:12a/",
      "https://[::1/",
      "https://[1:2:3:4:5:6:7:8:9]/",
      "https://256.0.0.1.5/",
      "https://1.2.3.256/",
      "https://09.1/",
      "foo://a b/",
  };
  for (const char* input : cases) EXPECT_FALSE(wu::parse(input)) << input;
}
