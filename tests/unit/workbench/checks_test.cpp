#include "workbench/checks.h"

#include <gtest/gtest.h>

namespace {
using namespace workbench::checks;

TEST(WorkbenchChecks, PackageSegments) {
  struct Case {
    std::string value;
    const char* error;
  };
  const Case cases[] = {
      {"Demo_1.2-x", ""},
      {"...", ""},
      {".hidden", ""},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "workbenchId is not a valid package segment"},
      {"", "workbenchId is not a valid package segment"},
      {".", "workbenchId is not a valid package segment"},
      {"..", "workbenchId is not a valid package segment"},
      {"a b", "workbenchId contains unsupported characters"},
      {" a", "workbenchId contains unsupported characters"},
      {"a/b", "workbenchId contains unsupported characters"},
      {"caf\xc3\xa9", "workbenchId contains unsupported characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = validate_package_segment(c.value, "workbenchId");
    if (*c.error == 0) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(WorkbenchChecks, SizesDigestsAndSyncStates) {
  EXPECT_TRUE(validate_package_size(5, 5));
  EXPECT_EQ(validate_package_size(4, 5).error(),
            "Workbench package size mismatch: expected 5, got 4");
  EXPECT_EQ(validate_package_size(536870913, 536870913).error(),
            "Workbench package exceeds maximum size of 536870912 bytes");
  const std::string digest = sha256_hex("abc");
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(validate_package_sha256("abc", upper));
  EXPECT_EQ(validate_package_sha256("abd", digest).error(), "Workbench package SHA-256 mismatch");
  EXPECT_EQ(validate_sha256_hex(std::string(65, 'a')).error(),
            "packageSha256 must be a 64 character hex SHA-256 digest");
  EXPECT_EQ(validate_sha256_hex(std::string(63, 'a') + "g").error(),
            "packageSha256 must be a 64 character hex SHA-256 digest");
  EXPECT_TRUE(validate_sync_state("pending"));
  EXPECT_EQ(validate_sync_state("Synced").error(), "unsupported Workbench syncState=Synced");
}

TEST(WorkbenchChecks, RelativePackagePaths) {
  struct Case {
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"bin/server", ""},
      {"bin/./server", ""},
      {"bin//server/", ""},
      {"", "manifest.entrypoint must be a relative package path"},
      {"  ", "manifest.entrypoint must be a relative package path"},
      {"bin\\server", "manifest.entrypoint must be a relative package path"},
      {"/bin/server", "manifest.entrypoint must not be absolute"},
      {".", "manifest.entrypoint must name a file"},
      {"./server", "manifest.entrypoint must not escape the package root"},
      {"bin/../server", "manifest.entrypoint must not escape the package root"},
      {"../server", "manifest.entrypoint must not escape the package root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = validate_relative_package_path(c.value, "manifest.entrypoint");
    if (*c.error == 0) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(WorkbenchChecks, PackageUrls) {
  const char* kPrivate = "Workbench package URL must not target local or private network addresses";
  const char* kLocalhost = "Workbench package URL must not target localhost";
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"https://cdn.example.com/p.zip", ""},
      {"https://172.32.0.1/p.zip", ""},
      {"https://100.128.0.1/p.zip", ""},
      {"https://224.0.0.1/p.zip", ""},
      {"https://0.1.2.3/p.zip", ""},
      {"https://[2001:db8::1]/p.zip", ""},
      {"https://[::7f00:1]/p.zip", ""},
      {"http://cdn.example.com/p.zip", "Workbench package URL must use https"},
      {"https://user@cdn.example.com/p.zip", "Workbench package URL must not contain credentials"},
      {"https://:pw@cdn.example.com/p.zip", "Workbench package URL must not contain credentials"},
      {"https://LOCALHOST./p.zip", kLocalhost},
      {"https://api.localhost/p.zip", kLocalhost},
      {"https://10.1.2.3/p.zip", kPrivate},
      {"https://127.0.0.1/p.zip", kPrivate},
      {"https://172.31.0.1/p.zip", kPrivate},
      {"https://169.254.1.1/p.zip", kPrivate},
      {"https://192.168.0.1/p.zip", kPrivate},
      {"https://100.127.255.255/p.zip", kPrivate},
      {"https://0.0.0.0/p.zip", kPrivate},
      {"https://255.255.255.255/p.zip", kPrivate},
      {"https://0x7f.1/p.zip", kPrivate},
      {"https://0177.0.0.1/p.zip", kPrivate},
      {"https://2130706433/p.zip", kPrivate},
      {"https://[::1]/p.zip", kPrivate},
      {"https://[::]/p.zip", kPrivate},
      {"https://[fd00::1]/p.zip", kPrivate},
      {"https://[fe80::1]/p.zip", kPrivate},
      {"https://[ff02::1]/p.zip", kPrivate},
      {"https://[::ffff:192.168.1.1]/p.zip", kPrivate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = validate_package_url(c.url);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto bad = validate_package_url("https://exa mple.com/");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Workbench package URL is invalid: ")) << bad.error();
}

TEST(WorkbenchChecks, RedirectTargets) {
  auto current = validate_package_url("https://cdn.example.com/a/b/p.zip?x=1");
  ASSERT_TRUE(current);
  struct Case {
    const char* location;  // nullptr: no header
    const char* result;    // the URL, or the error
    bool ok;
  };
  const Case cases[] = {
      {"/other/q.zip", "https://cdn.example.com/other/q.zip", true},
      {"q.zip", "https://cdn.example.com/a/b/q.zip", true},
      {"../q.zip?y", "https://cdn.example.com/a/q.zip?y", true},
      {"//mirror.example.net/q.zip", "https://mirror.example.net/q.zip", true},
      {"https://mirror.example.net/q.zip", "https://mirror.example.net/q.zip", true},
      {"\thttps://mirror.example.net/q.zip", "https://mirror.example.net/q.zip", true},
      {"http://mirror.example.net/q.zip", "Workbench package URL must use https", false},
      {"//127.0.0.1/q.zip",
       "Workbench package URL must not target local or private network addresses", false},
      {"https://u:p@mirror.example.net/", "Workbench package URL must not contain credentials",
       false},
      {"/caf\xc3\xa9", "Workbench package redirect Location is not valid UTF-8", false},
      {"/a\nb", "Workbench package redirect Location is not valid UTF-8", false},
      {nullptr, "Workbench package redirect is missing a Location header", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location ? c.location : "(none)");
    std::string location = c.location ? c.location : "";
    auto r = resolve_package_redirect_url(*current, c.location ? &location : nullptr);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->serialize(), c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.result);
    }
  }
}

}  // namespace
