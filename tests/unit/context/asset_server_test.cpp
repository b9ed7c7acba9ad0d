/*
 * Checks how request paths become responses. `resolve` maps a path to a key in an `AssetTable`,
 * tries page forms such as "/about.html", and may fall back to the entry page; HTML responses also
 * get a content security policy extended with script hashes. Most tests serve the fixture
 * directory embedded in the build and compare bodies with the files on disk. Others assemble small
 * tables in memory to get corrupt values or a missing entry page.
 */
#include "context/asset_server.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "table_writer.h"

namespace context::embedded {
std::span<const unsigned char> fixture_assets();
}

namespace {

using context::AssetServer;
using context::AssetTable;

// `script-src` stands in the middle, so a hash put at the end of the policy instead of in its
// directive would be noticed.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; img-src data:";

std::vector<std::uint8_t> fixture_file(std::string_view key) {
  // The leading slash is cut from the key because joining an absolute path with `/` would discard
  // the directory before it. Binary mode keeps newlines as they are, since bodies are compared
  // byte for byte.
  std::ifstream in(std::filesystem::path(TEVARO_SOURCE_DIR) / "tests/unit/context/fixture-dist" /
                       std::filesystem::path(key.substr(1)),
                   std::ios::binary);
  EXPECT_TRUE(in) << key;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

AssetServer fixture_server() {
  auto table = AssetTable::open(context::embedded::fixture_assets());
  EXPECT_TRUE(table) << table.error();
  return AssetServer(std::move(*table), std::string(kPolicy));
}

// Puts a space before each hash, so the result can be appended straight after 'self' and is empty
// when there are no hashes.
std::string joined(const std::vector<std::string_view>& hashes) {
  std::string out;
  for (auto h : hashes) out.append(" ").append(h);
  return out;
}

TEST(AssetServer, PathFormsAndFallbacks) {
  AssetServer server = fixture_server();
  struct Case {
    // The rows cover a missing leading slash, a query with fragment, a trailing slash,
    // percent-encoding, and routes such as "/settings/account" that match no file and get the
    // entry page.
    std::string_view path;
    std::string_view served;  // empty: not found
    std::string_view mime;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index.html?lang=en#top", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/settings/account", "/index.html", "text/html"},
      {"/favicon.png", "/favicon.png", "image/png"},
      {"/favicon.png/", "/favicon.png", "image/png"},
      {"/assets/app-4f1c2b.js", "/assets/app-4f1c2b.js", "text/javascript"},
      {"assets/style-88d0aa.css", "/assets/style-88d0aa.css", "text/css"},
      {"/roundtable/avatars/Ada%20Lovelace.webp", "/roundtable/avatars/Ada Lovelace.webp",
       "image/webp"},
      {"/empty.txt", "/empty.txt", "text/plain"},
      // Built files never turn into the entry page: a missing script must fail as missing.
      {"/assets/app-000000.js", "", ""},
      {"/assets/nested/missing.css", "", ""},
  };
  for (const auto& c : cases) {
    auto r = server.resolve(c.path);
    if (c.served.empty()) {
      EXPECT_EQ(r.status, 404) << c.path;
      EXPECT_TRUE(r.body.empty()) << c.path;
      // A missing file has no type or body to compare, so the checks below are skipped.
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.mime_type, c.mime) << c.path;
    // "/empty.txt" matters here: a file of zero length must come back with status 200 and an empty
    // body, not as missing.
    EXPECT_EQ(r.body, fixture_file(c.served)) << c.path;
  }
}

TEST(AssetServer, HtmlPagesCarryThePolicyWithTheirScriptHashes) {
  AssetServer server = fixture_server();
  const auto& table = server.table();
  // The index page has an inline script, so its list has one hash more than that of "/about.html",
  // whose hashes are those shared by each page.
  const std::string index_policy = "default-src 'self'; script-src 'self'" +
                                   joined(table.script_hashes("/index.html")) + "; img-src data:";
  const std::string plain_policy = "default-src 'self'; script-src 'self'" +
                                   joined(table.script_hashes("/about.html")) + "; img-src data:";
  // If the two policies were equal, the cases below could not tell whether a page got its own
  // hashes.
  ASSERT_NE(index_policy, plain_policy);
  struct Case {
    std::string_view path;
    // No value means that the header must be absent, not empty. "/a/route" expects the index
    // policy because the fallback serves that page.
    std::optional<std::string> policy;
  } cases[] = {
      {"/", index_policy},
      {"/a/route", index_policy},
      {"/about", plain_policy},
      {"/docs/", plain_policy},
      {"/assets/app-4f1c2b.js", std::nullopt},
      {"/favicon.png", std::nullopt},
      {"/assets/missing.js", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server.resolve(c.path).headers.get("Content-Security-Policy"), c.policy) << c.path;
}

TEST(AssetServer, CorruptFilesUnderAssetsAreNotFound) {
  // This table exists to obtain a validly compressed entry page, which is then put beside corrupt
  // values.
  auto page = embed_assets::build_table({{"/index.html", {'o', 'k'}}}, {});
  ASSERT_TRUE(page);
  auto entry = AssetTable::open(std::make_shared<const std::vector<unsigned char>>(*page));
  ASSERT_TRUE(entry);
  auto item = entry->at(0);
  // Copies the compressed bytes into a vector, the form that the table writer takes.
  std::vector<unsigned char> good(item.compressed.begin(), item.compressed.end());
  std::vector<unsigned char> bad{'x', 'y', 'z'};
  // `assemble_table` takes values as already compressed, so the three bytes of `bad` are stored as
  // they are and fail at decompression.
  auto bytes = embed_assets::assemble_table(
      {{"/index.html", good}, {"/assets/app.js", bad}, {"/logo.png", bad}}, {}, {});
  ASSERT_TRUE(bytes);
  auto table = AssetTable::open(std::make_shared<const std::vector<unsigned char>>(*bytes));
  ASSERT_TRUE(table);
  AssetServer server(std::move(*table), std::string(kPolicy));
  EXPECT_EQ(server.resolve("/assets/app.js").status, 404);
  auto other = server.resolve("/logo.png");  // outside "/assets/" the route fallback stays
  EXPECT_EQ(other.status, 200);
  // The body is that of "/index.html", which shows that the unreadable image led to the entry
  // page.
  EXPECT_EQ(other.body, (std::vector<std::uint8_t>{'o', 'k'}));
}

TEST(AssetServer, NoEntryPageMeansNotFound) {
  auto bytes = embed_assets::build_table({{"/other.txt", {'t'}}}, {});
  ASSERT_TRUE(bytes);
  auto table = AssetTable::open(std::make_shared<const std::vector<unsigned char>>(*bytes));
  ASSERT_TRUE(table);
  AssetServer server(std::move(*table), std::string(kPolicy));
  // With no "/index.html" the fallback has nothing to serve, yet files that do exist are still
  // found.
  EXPECT_EQ(server.resolve("/").status, 404);
  EXPECT_EQ(server.resolve("/other.txt").status, 200);
}

TEST(AssetServer, HashesGoIntoTheScriptDirectiveOnly) {
  // The quotes belong to each hash, as the policy syntax requires, so insertion adds nothing but
  // spaces.
  const std::vector<std::string_view> hashes{"'sha256-A'", "'sha256-B'"};
  struct Case {
    // The directive name must match in full, so `script-src-elem` is left alone. A policy without
    // `script-src` comes back unchanged; no directive is added to it.
    std::string_view policy, expected;
  } cases[] = {
      {"default-src 'self'; script-src 'self'; img-src data:",
       "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; img-src data:"},
      {"script-src 'self'", "script-src 'self' 'sha256-A' 'sha256-B'"},
      {"default-src 'self'; script-src-elem 'self'", "default-src 'self'; script-src-elem 'self'"},
      {"default-src 'self'", "default-src 'self'"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(context::policy_with_hashes(c.policy, hashes), c.expected) << c.policy;
}

}  // namespace
