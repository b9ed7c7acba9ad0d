/*
 * Checks the binary table of compressed files from both ends: `embed_assets` writes it and
 * `AssetTable` opens, searches and iterates it. `build_table` takes plain files and compresses
 * them, while `assemble_table` stores given bytes unchanged, which lets tests plant corrupt
 * values. Damage to the table's structure must be refused at `open`, whereas a bad compressed
 * value shows up when that one file is read. The last tests cover how inline scripts are found in
 * HTML and hashed.
 */
#include "context/asset_table.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "table_writer.h"
#include "util/base64.h"
#include "util/crypto.h"

namespace context::embedded {
std::span<const unsigned char> fixture_assets();  // the fixture dist, embedded by the build
}

namespace {

using context::AssetTable;
using embed_assets::CompressedFile;
using embed_assets::SourceFile;

// `TEVARO_SOURCE_DIR` is a macro that has to be defined by the build; the directory read here must
// be the one embedded, or the comparisons fail.
const std::filesystem::path kFixtureDist =
    std::filesystem::path(TEVARO_SOURCE_DIR) / "tests/unit/context/fixture-dist";

std::vector<unsigned char> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Computes the expected policy entry independently of the table: the SHA-256 digest in base64,
// within the quotes the policy syntax needs.
std::string expected_hash(std::string_view script) {
  auto digest = util::sha256(script);
  return "'sha256-" + util::base64_encode(std::span<const std::uint8_t>(digest)) + "'";
}

AssetTable open_fixture() {
  auto table = AssetTable::open(context::embedded::fixture_assets());
  EXPECT_TRUE(table) << table.error();
  return std::move(*table);
}

AssetTable open_owned(std::vector<unsigned char> bytes) {
  // The shared pointer made here is a temporary, so the table has to keep its own share for the
  // bytes to outlive this function.
  auto table =
      AssetTable::open(std::make_shared<const std::vector<unsigned char>>(std::move(bytes)));
  EXPECT_TRUE(table) << table.error();
  return std::move(*table);
}

AssetTable build(std::vector<SourceFile> files) {
  auto bytes = embed_assets::build_table(std::move(files), {});
  EXPECT_TRUE(bytes) << bytes.error();
  return open_owned(std::move(*bytes));
}

// Gets valid compressed bytes by building a table with one file and reading its value back. They
// are copied out because `item.compressed` points into a table that ends with this function.
std::vector<unsigned char> compressed(std::string_view text) {
  auto bytes = embed_assets::build_table({{"/x", bytes_of(text)}}, {});
  auto table = open_owned(std::move(*bytes));
  auto item = table.at(0);
  return {item.compressed.begin(), item.compressed.end()};
}

TEST(AssetTable, EveryFixtureFileIsFoundWithItsBytesAndIteratedOnce) {
  auto files = embed_assets::read_dist(kFixtureDist);
  ASSERT_TRUE(files) << files.error();
  // Guards against a wrong or empty directory, with which the loops below would pass without
  // checking anything.
  ASSERT_GE(files->size(), 10u);
  AssetTable table = open_fixture();
  EXPECT_EQ(table.size(), files->size());
  std::map<std::string, std::vector<unsigned char>> expected;
  for (const auto& f : *files) {
    auto got = table.get(f.key);
    ASSERT_TRUE(got) << f.key;
    EXPECT_EQ(*got, f.content) << f.key;
    expected[f.key] = f.content;
  }
  EXPECT_TRUE(expected.contains("/roundtable/avatars/Ada Lovelace.webp"));
  EXPECT_TRUE(expected.contains("/empty.txt"));
  std::set<std::string> seen;
  for (auto item : table) {
    // `second` is false when the key was already in the set, so a repeated item fails here.
    EXPECT_TRUE(seen.insert(std::string(item.key)).second) << item.key;
    auto plain = context::brotli_decompress(item.compressed);
    ASSERT_TRUE(plain) << item.key;
    EXPECT_EQ(*plain, expected[std::string(item.key)]) << item.key;
  }
  // Each key seen is also in `expected`, so equal counts mean that iteration left no file out.
  EXPECT_EQ(seen.size(), expected.size());
}

TEST(AssetTable, NearMissesFindNothing) {
  AssetTable table = open_fixture();
  for (std::string_view key :
       {"", "/", "index.html", "/index.htm", "/Index.html", "/index.html/", "/index.html ",
        "//index.html", "/assets/app-4f1c2b.j", "/assets/app-4f1c2b.jsx", "/assets/",
        "/roundtable/avatars/Ada%20Lovelace.webp", "/docs", "/about"}) {
    EXPECT_FALSE(table.get(key)) << key;
    EXPECT_FALSE(table.contains(key)) << key;
  }
}

TEST(AssetTable, ScriptHashesAreTheGlobalsInOrderThenThePageOwn) {
  AssetTable table = open_fixture();
  auto files = embed_assets::read_dist(kFixtureDist);
  ASSERT_TRUE(files);
  std::vector<std::string> globals;
  for (const auto& f : *files)  // sorted by key
    if (f.key.ends_with(".js"))
      globals.push_back(
          expected_hash({reinterpret_cast<const char*>(f.content.data()), f.content.size()}));
  ASSERT_EQ(globals.size(), 2u);

  // Copies the views into strings so that they can be compared with the expected vectors.
  auto as_strings = [](const std::vector<std::string_view>& v) {
    return std::vector<std::string>(v.begin(), v.end());
  };
  auto with_own = globals;
  // This text has to equal the inline script of the fixture's index page to the byte, since a
  // single changed space gives another hash.
  with_own.push_back(expected_hash(R"(window.__fixtureBoot = "inline";)"));
  EXPECT_EQ(as_strings(table.script_hashes("/index.html")), with_own);
  // Pages without inline scripts, files that are not HTML and unknown keys alike get the shared
  // hashes alone.
  for (std::string_view key :
       {"/about.html", "/docs/index.html", "/assets/app-4f1c2b.js", "/nope", ""})
    EXPECT_EQ(as_strings(table.script_hashes(key)), globals) << key;
  // 8 characters for the opening quote and "sha256-", 44 for 32 bytes in base64, and 1 for the
  // closing quote.
  for (const auto& hash : with_own) EXPECT_EQ(hash.size(), 53u);
}

TEST(AssetTable, CorruptValuesYieldNothing) {
  auto good = compressed("hello, table");
  auto truncated = std::vector<unsigned char>(good.begin(), good.end() - 2);
  auto trailing = good;
  // The stream is complete before this byte, so the reader must also notice input left over after
  // the end.
  trailing.push_back(0x00);
  // "/empty.bin" has no compressed bytes at all, which differs from an empty file: that one still
  // compresses to a short valid stream.
  std::vector<CompressedFile> files{{"/good.txt", good},
                                    {"/garbage.js", bytes_of("not brotli at all")},
                                    {"/truncated.css", truncated},
                                    {"/trailing.html", trailing},
                                    {"/empty.bin", {}}};
  auto bytes = embed_assets::assemble_table(files, {}, {});
  ASSERT_TRUE(bytes) << bytes.error();
  AssetTable table = open_owned(std::move(*bytes));
  ASSERT_TRUE(table.get("/good.txt"));
  EXPECT_EQ(*table.get("/good.txt"), bytes_of("hello, table"));
  for (std::string_view key : {"/garbage.js", "/truncated.css", "/trailing.html", "/empty.bin"}) {
    // The key is present although its value cannot be read: `contains` does not vouch for the
    // content.
    EXPECT_TRUE(table.contains(key)) << key;
    EXPECT_FALSE(table.get(key)) << key;
  }
}

TEST(AssetTable, LargeValuesCrossManyBuffers) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  // Random bytes hardly compress, so the compressed input is large too. The repetitive text below
  // is the opposite case, a small input that grows to over a mebibyte.
  std::vector<unsigned char> noise(300000);
  for (auto& b : noise) b = static_cast<unsigned char>(random());
  std::string text;
  while (text.size() < 1 << 20) text += "const value" + std::to_string(text.size()) + " = 1;\n";
  AssetTable table = build({{"/noise.bin", noise}, {"/big.js", bytes_of(text)}});
  EXPECT_EQ(table.get("/noise.bin"), noise);
  EXPECT_EQ(table.get("/big.js"), bytes_of(text));
}

TEST(AssetTable, ThousandsOfKeysAllFindTheirOwnSlot) {
  std::vector<CompressedFile> files;
  // The entries share one value, as this test is about placing keys; compressing 5000 files would
  // just cost time.
  auto value = compressed("v");
  for (int i = 0; i < 5000; ++i)
    files.push_back({"/assets/chunk-" + std::to_string(i) + ".js", value});
  auto bytes = embed_assets::assemble_table(files, {}, {});
  ASSERT_TRUE(bytes) << bytes.error();
  AssetTable table = open_owned(std::move(*bytes));
  // ASSERT ends the test at the first lost key instead of reporting thousands.
  for (const auto& f : files) ASSERT_TRUE(table.contains(f.key)) << f.key;
  // The loop stops at 4999, so this is the nearest key that was not stored.
  EXPECT_FALSE(table.contains("/assets/chunk-5000.js"));
}

TEST(AssetTable, EmptyDistGivesAnEmptyTable) {
  AssetTable table = build({});
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.begin(), table.end());
  // Looking up a key must also work with no entries to search.
  EXPECT_FALSE(table.get("/index.html"));
  EXPECT_TRUE(table.script_hashes("/index.html").empty());
}

TEST(AssetTable, DamagedTablesAreRefusedAtOpen) {
  auto bytes = embed_assets::build_table(
      {{"/index.html", bytes_of("<p>x</p>")}, {"/a.js", bytes_of("1")}}, {});
  ASSERT_TRUE(bytes);
  const auto good = *bytes;
  struct Case {
    const char* name;
    // Changes the copy in place, so each case starts again from an intact table.
    std::function<void(std::vector<unsigned char>&)> damage;
  } cases[] = {
      {"empty", [](auto& b) { b.clear(); }},
      {"short", [](auto& b) { b.resize(sizeof(context::asset_format::Header) - 1); }},
      {"magic", [](auto& b) { b[0] ^= 0xff; }},
      {"truncated", [](auto& b) { b.pop_back(); }},
      {"entry offset",
       [](auto& b) {
         context::asset_format::Header h;
         // The header is copied out rather than reached through a cast pointer, which would break
         // the aliasing rules for a byte buffer.
         std::memcpy(&h, b.data(), sizeof h);
         b[h.files.entries_offset + 7] = 0x7f;  // key offset far past the end
       }},
      {"displacement",
       [](auto& b) {
         context::asset_format::Header h;
         std::memcpy(&h, b.data(), sizeof h);
         // The offsets still look plausible after this change, so `open` must notice that a stored
         // key no longer sits where a lookup would search for it.
         b[h.files.buckets_offset + 4] ^= 0x01;  // moves a key out of its slot
       }},
  };
  for (const auto& c : cases) {
    auto damaged = good;
    c.damage(damaged);
    auto table = AssetTable::open(std::make_shared<const std::vector<unsigned char>>(damaged));
    EXPECT_FALSE(table) << c.name;
  }
  // The undamaged bytes still open, so the refusals above come from the damage and not from the
  // table itself.
  EXPECT_TRUE(AssetTable::open(std::make_shared<const std::vector<unsigned char>>(good)));
}

TEST(TableWriter, InlineScriptsAreTheBodiesOfScriptsWithoutSrc) {
  struct Case {
    std::string_view html;
    // An unclosed script yields no entry, while an empty one yields an empty body. Attribute names
    // are compared whole and without case, so `SRC` rules a script out but `data-src` does not,
    // and a ">" inside a quoted attribute does not end the tag.
    std::vector<std::string_view> scripts;
  } cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<SCRIPT type=\"module\">b()</SCRIPT>", {"b()"}},
      {"<script src=\"/x.js\"></script>", {}},
      {"<script type=module SRC=/x.js></script>", {}},
      {"<script data-src=\"x\">c()</script>", {"c()"}},
      {"<script title='a>b'>d()</script>", {"d()"}},
      {"<script>e()</script>\n<script>f()</script>", {"e()", "f()"}},
      {"<!-- <script>g()</script> --><script>h()</script>", {"h()"}},
      {"<scripts>i()</scripts><noscript>j</noscript>", {}},
      {"<script>", {}},
      {"<script></script>", {""}},
  };
  for (const auto& c : cases) {
    auto got = embed_assets::inline_scripts(c.html);
    EXPECT_EQ(got, c.scripts) << c.html;
  }
}

TEST(TableWriter, InlineScriptHashesFollowTheParsersNewlines) {
  // Browsers hash a script after the HTML parser has turned "\r\n" and a lone "\r" into "\n", so
  // hashing the raw file bytes would give a value that never matches.
  AssetTable table = build({{"/page.html", bytes_of("<script>a();\r\nb();\rc();</script>")}});
  auto hashes = table.script_hashes("/page.html");
  // The table has no .js file, so the page's own hash is the whole list.
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], expected_hash("a();\nb();\nc();"));
}

}  // namespace
