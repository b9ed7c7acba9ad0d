/*
 * Downloads a package from a local fake server and checks the bytes, the error texts, the redirect
 * handling and the limits. The fixture starts one server for its whole suite, and its helpers pass
 * check_location to the downloader, which consults it for redirects. The tests outside the fixture
 * cover the size rule by itself and a download through a real proxy with its own server.
 */
#include "workbench/package_download.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/package_server.h"
#include "support/tinyproxy.h"

namespace {
using namespace std::chrono_literals;
namespace pd = workbench::package_download;

// Names under `.test` are reserved and do not exist in public DNS.
constexpr const char* kHost = "packages.example.test";

// Stands in for the install's Location rules: https only, no localhost or private literal,
// relative Locations resolved against the directory of the current URL.
std::expected<std::string, std::string> check_location(const std::string& current,
                                                       const std::optional<std::string>& location) {
  if (!location) return std::unexpected("Workbench package redirect is missing a Location header");
  std::string next = *location;
  if (next.find("://") == std::string::npos)
    next = current.substr(0, current.rfind('/') + 1) + next;
  // Checked after the relative case is resolved, so both kinds of Location pass through the same
  // rules.
  if (!next.starts_with("https://")) return std::unexpected("refused: not https");
  if (next.starts_with("https://localhost") || next.starts_with("https://10."))
    return std::unexpected("refused: local");
  return next;
}

// Gives the same 300000 bytes on each call, so tests can rebuild the expected content instead of
// sharing it. The values run 0, 138, 25 and so on, repeating every 251 bytes, so swapped blocks of
// a power-of-two size would show. The largest product, 299999 * 7919, still fits in 32 bits.
std::string package_bytes() {
  std::string bytes;
  for (std::uint32_t i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 7919u) % 251u);
  return bytes;
}

class PackageDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Owned by the suite through a raw pointer and deleted in TearDownTestSuite. Since tests share
    // it, its request log also holds what earlier tests asked for.
    server_ = new test_support::FakePackageServer(kHost, package_bytes(), 5000ms);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The default maximum is 512 MiB, far above the test package, so a test that sets just the
  // timeout cannot hit the size limit.
  static pd::DownloadOptions with(std::chrono::milliseconds timeout,
                                  std::uint64_t max_bytes = 536870912) {
    pd::DownloadOptions options;
    options.timeout = timeout;
    options.max_bytes = max_bytes;
    return options;
  }
  static util::Result<std::vector<std::uint8_t>> download(const std::string& path,
                                                          std::uint64_t declared,
                                                          pd::DownloadOptions options = {}) {
    return pd::download_package(server_->url(path), declared, check_location, options);
  }
  // A download that should have failed yields a marker text, so the comparison fails readably
  // instead of reading a missing error.
  static std::string error_of(const util::Result<std::vector<std::uint8_t>>& r) {
    return r ? std::string("<downloaded>") : r.error();
  }
  static test_support::FakePackageServer* server_;
};
test_support::FakePackageServer* PackageDownload::server_ = nullptr;

TEST_F(PackageDownload, DownloadsThroughUpToFiveRedirects) {
  ASSERT_TRUE(server_->ok());
  const std::string expected = package_bytes();
  // Five redirects are still followed; the failure table below shows that a sixth is refused. A
  // query string must not disturb the request.
  for (const char* path :
       {"/package", "/package?X-Signature=secret", "/redirect/abs/5", "/redirect/rel/3"}) {
    auto bytes = download(path, expected.size());
    ASSERT_TRUE(bytes) << path << ": " << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected) << path;
  }
}

TEST_F(PackageDownload, FailuresAnswerTheInstallTexts) {
  const std::uint64_t size = package_bytes().size();
  const std::string n = std::to_string(size);
  struct Case {
    std::string path;
    std::uint64_t declared;
    std::string text;
  };
  // Texts from check_location come back unchanged, without a prefix. `/not-modified` is treated as
  // a redirect that lacks a Location. In the two mismatch cases the server announces one byte more
  // than was declared: 300001 against 300000, then 300000 against 299999.
  const std::vector<Case> cases = {
      {"/redirect/abs/6", size, "Workbench package download redirected too many times"},
      {"/redirect/http", size, "refused: not https"},
      {"/redirect/private", size, "refused: local"},
      {"/redirect/localhost", size, "refused: local"},
      {"/redirect/none", size, "Workbench package redirect is missing a Location header"},
      {"/not-modified", size, "Workbench package redirect is missing a Location header"},
      {"/no-length", size, "Workbench package response must include Content-Length"},
      {"/wrong-length", size,
       "Workbench package Content-Length mismatch: expected " + n + ", got " +
           std::to_string(size + 1)},
      {"/package", size - 1,
       "Workbench package Content-Length mismatch: expected " + std::to_string(size - 1) +
           ", got " + n},
      {"/missing", size, "failed to download Workbench package: status 404 Not Found"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(download(c.path, c.declared)), c.text) << c.path;
}

TEST_F(PackageDownload, RefusedLocationsAreNeverRequested) {
  // The log is shared and keeps growing, so its present length marks where this test's own
  // requests begin.
  const auto before = server_->requests();
  EXPECT_EQ(error_of(download("/redirect/http", package_bytes().size())), "refused: not https");
  const auto served = server_->requests().substr(before.size());
  EXPECT_EQ(served, "GET /redirect/http\n");
}

TEST_F(PackageDownload, LimitsAndTimeOutsAreParameters) {
  const std::uint64_t size = package_bytes().size();
  // The declared size matches the package, so the maximum, one byte lower, is the sole reason to
  // refuse.
  EXPECT_EQ(error_of(download("/package", size, with(120000ms, size - 1))),
            "Workbench package exceeds maximum size of " + std::to_string(size - 1) + " bytes");
  // The body stalls half way: the request's time-out ends it as a read failure.
  const auto started = std::chrono::steady_clock::now();
  auto stalled = download("/stall", size, with(800ms));
  // The bound is well above the 800 ms timeout to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(error_of(stalled).starts_with("failed to read Workbench package bytes: "))
      << error_of(stalled);
  // Nothing is expected to listen on port 1, so the connection itself fails and the text differs
  // from that of a stalled body.
  auto refused =
      pd::download_package("https://127.0.0.1:1/package", size, check_location, with(2000ms));
  EXPECT_TRUE(error_of(refused).starts_with("failed to download Workbench package: "))
      << error_of(refused);
}

TEST(PackageSize, MaximumThenEquality) {
  EXPECT_TRUE(pd::validate_package_size(10, 10, 10));
  // Actual and declared size agree at 11, so the maximum of 10 must be checked even when they
  // match. The arguments are actual size, declared size and maximum.
  EXPECT_EQ(pd::validate_package_size(11, 11, 10).error(),
            "Workbench package exceeds maximum size of 10 bytes");
  EXPECT_EQ(pd::validate_package_size(9, 10, 10).error(),
            "Workbench package size mismatch: expected 10, got 9");
}
// With no proxy of its own the download takes the environment's proxy variables, as HTTP
// clients usually do: a real proxy on loopback carries it (tunnelled, so the TLS is the
// package server's).
TEST(PackageDownloadProxy, GoesThroughTheEnvironmentsProxy) {
  test_support::TinyProxy proxy;
  ASSERT_TRUE(proxy.ready()) << "tinyproxy (scripts/install-deps.sh test) did not start";
  // Uses localhost rather than kHost because the proxy has to resolve the name by itself.
  test_support::FakePackageServer server("localhost", package_bytes(), 5000ms);
  ASSERT_TRUE(server.ok());
  // Has to stay alive until the download returns; the empty options name no proxy, so the
  // environment decides.
  test_support::ScopedProxyEnv env(proxy.url());
  const auto size = package_bytes().size();
  auto got = pd::download_package(server.url("/package"), size, check_location, {});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), size);
  // A direct connection would deliver the same bytes, so the proxy's log is what proves the route.
  EXPECT_TRUE(proxy.saw("CONNECT localhost:" + std::to_string(server.port()))) << proxy.log();
}

}  // namespace
