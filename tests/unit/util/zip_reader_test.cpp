#include "util/zip_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace zr = util::zip;

TEST(ZipReader, ListsEntriesAndReadsThemWithinABound) {
  const auto bytes = test_support::build_zip(
      {{"bin/tool", "#!/bin/sh\n", false, test_support::unix_attributes(0100755)},
       {"docs/", "", true, test_support::unix_attributes(040700)},
       {"dos.txt", "x", false, std::pair<std::uint8_t, std::uint32_t>{0, 0x20}},
       {"big", std::string(100000, 'z')}});
  test_support::TempDir dir;
  const auto path = dir.path() / "a.zip";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));

  auto from_buffer = zr::Archive::open_buffer(bytes, {.check_consistency = true});
  auto from_file = zr::Archive::open_file(path, {});
  for (auto* archive : {&from_buffer, &from_file}) {
    ASSERT_TRUE(*archive) << archive->error().text;
    const zr::Archive& a = **archive;
    ASSERT_EQ(a.size(), 4u);
    auto tool = a.entry(0, zr::Names::Raw);
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->name, "bin/tool");
    EXPECT_EQ(tool->size, 10u);
    EXPECT_FALSE(tool->is_directory());
    EXPECT_EQ(tool->unix_mode(), 0100755u);
    auto docs = a.entry(1, zr::Names::Decoded);
    ASSERT_TRUE(docs);
    EXPECT_EQ(docs->name, "docs/");
    EXPECT_TRUE(docs->is_directory());
    EXPECT_EQ(docs->unix_mode(), 040700u);
    auto dos = a.entry(2, zr::Names::Decoded);
    ASSERT_TRUE(dos && dos->attributes);
    EXPECT_EQ(dos->attributes->host, 0);
    EXPECT_EQ(dos->unix_mode(), std::nullopt) << "only a Unix host stores Unix modes";

    EXPECT_EQ(a.read_entry(0, 10).value_or(""), "#!/bin/sh\n");
    auto over = a.read_entry(3, 99999);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().failure, zr::Archive::ReadFailure::TooLarge);
    EXPECT_EQ(a.read_entry(3, 100000).value_or("").size(), 100000u);
    // Read in pieces, the stream gives every byte and then 0.
    auto in = a.open_entry(3);
    ASSERT_TRUE(in);
    std::uint8_t buffer[4096];
    std::size_t total = 0;
    for (;;) {
      auto n = in->read(buffer);
      ASSERT_TRUE(n) << n.error();
      if (*n == 0) break;
      total += *n;
    }
    EXPECT_EQ(total, 100000u);
    EXPECT_FALSE(a.entry(4, zr::Names::Raw));
    EXPECT_FALSE(a.open_entry(4));
    EXPECT_FALSE(a.error_text().empty());
  }
}

TEST(ZipReader, RefusesWhatIsNoArchive) {
  const std::vector<std::uint8_t> junk(100, 'x');
  auto opened = zr::Archive::open_buffer(junk, {});
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().source);
  EXPECT_EQ(opened.error().text, "Not a zip archive");
  auto missing = zr::Archive::open_file("/nonexistent/a.zip", {});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text.empty());
  // An empty archive is one.
  auto empty = zr::Archive::open_buffer(test_support::build_zip({}), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
}
