/*
 * Builds small zip archives in memory and runs them through the package steps: prepare a staging
 * directory, extract into it, then move it into place as the installed package. Most extraction
 * tests go through the fixture's extract(), which also checks after each run that no staging
 * directory is left. The install tests rely on scope: the returned object must be committed before
 * it is destroyed, or the package it replaced comes back. Limits are tested twice, against the
 * sizes an archive declares and against the bytes it really inflates to.
 */
#include "workbench/package_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace {
namespace fs = std::filesystem;
namespace pa = workbench::package_archive;

using test_support::build_zip;
using test_support::TempDir;
using Entry = test_support::ZipEntry;

// Reads four bytes with the lowest first, so 50 4b 03 04 gives 0x04034b50. The caller must make
// sure that `at + 3` is within the vector. The top byte is widened to unsigned before the shift,
// since 0x80 or more would reach the sign bit of an int.
std::uint32_t read32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// The inverse of read32: 10 is stored as 0a 00 00 00.
void write32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Rewrites every declared uncompressed size (local headers and central directory) to `size`.
void understate_sizes(std::vector<std::uint8_t>& bytes, std::uint32_t size) {
  // 46 is the fixed length of a central directory header, so both writes stay in bounds. The bound
  // is written as a sum because subtracting from a shorter vector's size would wrap around. The
  // uncompressed size sits at offset 22 in a local header and at 24 in a central one.
  for (std::size_t i = 0; i + 46 <= bytes.size(); ++i) {
    const auto signature = read32(bytes, i);
    if (signature == 0x04034b50) write32(bytes, i + 22, size);
    if (signature == 0x02014b50) write32(bytes, i + 24, size);
  }
}

// Host system numbers from the zip format. They decide how an entry's external attributes are
// read: as a Unix mode or as DOS flags.
constexpr std::uint8_t kUnix = 3, kDos = 0;
std::pair<std::uint8_t, std::uint32_t> unix_mode(std::uint32_t mode) {
  return test_support::unix_attributes(mode);
}

// The directory test comes first because fs::is_empty throws for a missing path and also accepts
// an empty file. A missing path therefore gives false.
bool empty_dir(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }
// Uses lstat so that a symlink would report its own mode and not that of its target. The type bits
// are masked off, while setuid, setgid and sticky stay visible.
std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class PackageArchive : public ::testing::Test {
 protected:
  // Extracts into a fresh staging dir that a guard removes; returns the error text, if any.
  std::optional<std::string> extract(const std::vector<std::uint8_t>& bytes,
                                     const pa::ArchiveLimits& limits = {},
                                     bool expect_untouched = false) {
    auto staging = pa::prepare_staging_dir(tmp.path(), "wb", "1.0", nullptr);
    EXPECT_TRUE(staging) << staging.error();
    std::optional<std::string> error;
    {
      // The guard removes the directory when this block ends, so whatever needs the extracted
      // files has to run inside it.
      pa::StagingDir guard(*staging);
      auto done = pa::extract_zip_to(bytes, *staging, limits);
      if (!done) error = done.error();
      // Must come before the guard's cleanup, or the directory would be gone whatever the
      // extraction had done.
      if (expect_untouched) {
        EXPECT_TRUE(empty_dir(*staging)) << "wrote before refusing";
      }
      // Updated on success alone; after a refusal the map still holds the previous result.
      if (done) last_extracted = snapshot(*staging);
    }
    // The guard removes the single staging directory, not the root above it, so the root must
    // still exist and be empty.
    EXPECT_TRUE(empty_dir(pa::staging_root(tmp.path()))) << "staging left behind";
    return error;
  }
  // Relative path -> mode, of everything extracted.
  std::map<std::string, std::uint32_t> snapshot(const fs::path& dir) {
    std::map<std::string, std::uint32_t> out;
    // Directories are listed along with files, which lets the mode test look at `docs`.
    for (auto& e : fs::recursive_directory_iterator(dir))
      out[fs::relative(e.path(), dir).string()] = mode_of(e.path());
    return out;
  }
  TempDir tmp;
  // Tests look paths up with `[]`, which yields mode 0 for a missing path, so a file that was not
  // extracted fails the mode comparison.
  std::map<std::string, std::uint32_t> last_extracted;
};

TEST_F(PackageArchive, RefusesUnsafeEntriesBeforeWritingAnything) {
  struct Case {
    Entry entry;
    std::string text;
  };
  // Paths that would leave the root get one text, and those that stay inside but are not in plain
  // form get another: `a/../../x` climbs out, while `a/../b` does not and is refused all the same.
  // A symlink is refused even when its target lies inside the package.
  const std::vector<Case> cases = {
      {{"../x", "data"}, "Workbench package contains an unsafe path: ../x"},
      {{"/etc/x", "data"}, "Workbench package contains an unsafe path: /etc/x"},
      {{"a/../../x", "data"}, "Workbench package contains an unsafe path: a/../../x"},
      {{"a/../b", "data"}, "workbench package entry must not escape the package root"},
      {{"./a", "data"}, "workbench package entry must not escape the package root"},
      {{"a\\b", "data"}, "workbench package entry must be a relative package path"},
      {{" ", "data"}, "workbench package entry must be a relative package path"},
      {{"link", "target", false, unix_mode(0120777)},
       "Workbench package must not contain symlinks"},
      {{"bin/inside", "../bin/tool", false, unix_mode(0120755)},
       "Workbench package must not contain symlinks"},
  };
  for (const auto& c : cases) {
    // A good entry first: the refusal still comes before any byte is written.
    auto error = extract(build_zip({{"ok.txt", "fine"}, c.entry}), {}, true);
    // The fallback text makes an entry that was wrongly accepted readable in the failure output.
    EXPECT_EQ(error.value_or("<extracted>"), c.text) << c.entry.name;
  }
  // From the staging directory, `../x` would land in the staging root, which extract() already
  // requires to be empty. These two checks look one and two levels higher.
  EXPECT_FALSE(fs::exists(tmp.path() / "workbenches" / "x"));
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

TEST_F(PackageArchive, ModesFollowTheHostSystem) {
  // The umask can be read only by setting it, so it is changed and put straight back. It belongs
  // to the whole process.
  const auto umask_now = ::umask(022);
  ::umask(umask_now);
  auto error = extract(build_zip({
      {"bin/tool", "#!/bin/sh\n", false, unix_mode(0100755)},
      {"bin/setuid", "x", false, unix_mode(0104755)},
      {"plain", "x", false, std::pair<std::uint8_t, std::uint32_t>{kUnix, 0}},
      {"dos.txt", "x", false, std::pair<std::uint8_t, std::uint32_t>{kDos, 0x20}},
      {"dos-ro.txt", "x", false, std::pair<std::uint8_t, std::uint32_t>{kDos, 0x21}},
      {"docs/", "", true, unix_mode(040700)},
      {"deep/nested/file", "x", false, unix_mode(0100644)},
  }));
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(last_extracted["bin/tool"], 0755u);
  // The stored 04755 loses its setuid bit on extraction.
  EXPECT_EQ(last_extracted["bin/setuid"], 0755u);
  // A Unix entry with zero attributes carries no mode, so the file keeps what the umask leaves of
  // 0666.
  EXPECT_EQ(last_extracted["plain"], 0666u & ~umask_now);
  // No umask in the expectation: a mode derived from the archive is applied exactly, even the
  // group write bit that a umask of 022 would clear.
  EXPECT_EQ(last_extracted["dos.txt"], 0664u);
  EXPECT_EQ(last_extracted["dos-ro.txt"], 0444u);
  // Directories keep their creation mode, never the stored one.
  EXPECT_EQ(last_extracted["docs"], 0777u & ~umask_now);
  // The archive has no entries for `deep` or `deep/nested`; the parents are created on the way.
  EXPECT_EQ(last_extracted["deep/nested/file"], 0644u);
}

// Checks the mapping alone, with the type bits that the extraction test masks off. A Unix mode
// sits in the upper 16 bits of the attributes; for DOS, 0x10 marks a directory and 0x01 read-only.
TEST(PackageArchiveModes, UnixModeFromExternalAttributes) {
  EXPECT_EQ(pa::entry_unix_mode(kUnix, 0), std::nullopt);
  EXPECT_EQ(pa::entry_unix_mode(kUnix, 0100755u << 16), 0100755u);
  EXPECT_EQ(pa::entry_unix_mode(kDos, 0x20), 0100664u);
  EXPECT_EQ(pa::entry_unix_mode(kDos, 0x10), 040775u);
  EXPECT_EQ(pa::entry_unix_mode(kDos, 0x11), 0555u);  // the read-only mask drops the type too
  EXPECT_EQ(pa::entry_unix_mode(11, 0100755u << 16), std::nullopt);  // another host system
}

TEST_F(PackageArchive, ExtractsContentAndEmptyArchives) {
  auto bytes = build_zip({{"a/b/c.txt", std::string(200000, 'z')}, {"empty", ""}});
  // Works without extract(), because that helper removes the files before their content could be
  // read. This is also why the directory is removed by hand below.
  auto staging = *pa::prepare_staging_dir(tmp.path(), "wb", "1.0", nullptr);
  ASSERT_TRUE(pa::extract_zip_to(bytes, staging));
  std::ifstream in(staging / "a/b/c.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(200000, 'z'));
  EXPECT_EQ(fs::file_size(staging / "empty"), 0u);
  pa::remove_workbench_dir(staging);

  // An archive with no entries is valid and extracts to nothing.
  EXPECT_FALSE(extract(build_zip({})));
  EXPECT_TRUE(last_extracted.empty());
  EXPECT_EQ(extract({'n', 'o', 't', ' ', 'z', 'i', 'p'})
                .value_or("")
                .rfind("failed to open Workbench package zip: ", 0),
            0u);
}

TEST_F(PackageArchive, LimitsBindDeclaredSizes) {
  // Each limit is inclusive. Three entries pass and four fail, 100 bytes pass and 101 fail, and
  // 100 + 50 meets the total of 150 while 100 + 51 exceeds it.
  const pa::ArchiveLimits limits{.max_entries = 3, .max_entry_bytes = 100, .max_total_bytes = 150};
  // The directory entry counts towards the maximum of three.
  EXPECT_FALSE(extract(build_zip({{"a", "1"}, {"b", "2"}, {"c/", "", true}}), limits));
  EXPECT_EQ(extract(build_zip({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}), limits, true),
            "Workbench package contains too many entries: max 3");
  EXPECT_EQ(extract(build_zip({{"big", std::string(101, 'x')}}), limits, true),
            "Workbench package entry big exceeds maximum size of 100 bytes");
  EXPECT_FALSE(
      extract(build_zip({{"a", std::string(100, 'x')}, {"b", std::string(50, 'x')}}), limits));
  EXPECT_EQ(
      extract(build_zip({{"a", std::string(100, 'x')}, {"b", std::string(51, 'x')}}), limits, true),
      "Workbench package exceeds maximum uncompressed size of 150 bytes");
}

TEST_F(PackageArchive, LimitsBindInflatedBytesWhenTheDirectoryUnderstates) {
  const pa::ArchiveLimits limits{
      .max_entries = 10, .max_entry_bytes = 1000, .max_total_bytes = 1500};
  auto one = build_zip({{"bomb", std::string(5000, 'a')}});
  // The archive now declares 10 bytes for an entry that inflates to 5000, so the check on declared
  // sizes passes and the count kept while writing has to stop it.
  understate_sizes(one, 10);
  // Joining an empty name adds the trailing separator. Refusals during extraction name the file's
  // full staging path, while those based on declared sizes name just the entry.
  auto staging_text = (pa::staging_root(tmp.path()) / "").string();
  auto error = extract(one, limits);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("Workbench package entry " + staging_text)) << *error;
  EXPECT_TRUE(error->ends_with("/bomb exceeds maximum size of 1000 bytes")) << *error;

  // Each entry stays below 1000 bytes, but together they reach 1800, so the running total crosses
  // 1500 during the second one.
  auto two = build_zip({{"a", std::string(900, 'a')}, {"b", std::string(900, 'b')}});
  understate_sizes(two, 10);
  EXPECT_EQ(extract(two, limits),
            "Workbench package exceeds maximum uncompressed size of 1500 bytes");
}

TEST_F(PackageArchive, CorruptDataFailsWhileExtracting) {
  auto bytes = build_zip({{"data.bin", std::string(5000, 'q')}});
  // Local header (30 bytes + name) then the deflated data: break its first bytes.
  for (std::size_t i = 30 + 8; i < 30 + 8 + 6; ++i) bytes[i] ^= 0xff;
  // The headers are intact, so the archive opens normally and the failure can come only from the
  // data itself.
  const auto error = extract(bytes);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("failed to extract Workbench package file " +
                                 (pa::staging_root(tmp.path()) / "wb-1.0-").string()))
      << *error;
}

TEST_F(PackageArchive, StagingDirNameAndCleanup) {
  bool cleaned = false;
  // A fixed time makes the directory name predictable, since it ends in the milliseconds since the
  // epoch.
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  // The callback receives the root passed in, not the staging directory; comparing it here proves
  // both that it ran and what it was given.
  auto staging = pa::prepare_staging_dir(
      tmp.path(), "wb", "1.2.3", [&](const fs::path& root) { cleaned = root == tmp.path(); }, now);
  ASSERT_TRUE(staging) << staging.error();
  EXPECT_TRUE(cleaned);
  EXPECT_EQ(*staging, tmp.path() / "workbenches/staging/wb-1.2.3-1700000000123");
  EXPECT_TRUE(empty_dir(*staging));
  // A leftover of the same name is replaced by an empty directory.
  std::ofstream(*staging / "old") << "x";
  staging = pa::prepare_staging_dir(tmp.path(), "wb", "1.2.3", nullptr, now);
  ASSERT_TRUE(staging);
  EXPECT_TRUE(empty_dir(*staging));
}

// Makes a staged package holding one marker file named after `file`, so a test can tell which
// package is installed. Different `ms` values keep the staging names apart.
fs::path staged_with(const fs::path& root, const std::string& file, std::int64_t ms) {
  auto staging = *pa::prepare_staging_dir(
      root, "wb", "1.0", nullptr,
      std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  std::ofstream(staging / file) << file;
  return staging;
}

TEST_F(PackageArchive, InstallMovesIntoPlaceAndReplacesOnlyOnCommit) {
  const fs::path target = tmp.path() / "workbenches/packages/wb/1.0";
  {
    // On a first install there is nothing to put back, so replaced() is empty.
    auto first =
        pa::install_staging_dir(tmp.path(), "wb", "1.0", staged_with(tmp.path(), "first", 1));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->path(), target);
    EXPECT_FALSE(first->replaced());
    first->commit();
  }
  EXPECT_TRUE(fs::exists(target / "first"));
  EXPECT_TRUE(empty_dir(pa::staging_root(tmp.path())));

  {
    // A reinstall that is never committed puts the recorded package back.
    auto second =
        pa::install_staging_dir(tmp.path(), "wb", "1.0", staged_with(tmp.path(), "second", 2));
    ASSERT_TRUE(second) << second.error();
    // The new package is already in place before the commit, and the old one waits in the
    // directory given by replaced().
    EXPECT_TRUE(fs::exists(target / "second"));
    ASSERT_TRUE(second->replaced());
    EXPECT_TRUE(fs::exists(*second->replaced() / "package" / "first"));
  }
  // Leaving the block without a commit undid the swap: the old package is back, and neither the
  // new one nor the holding directory remains.
  EXPECT_TRUE(fs::exists(target / "first"));
  EXPECT_FALSE(fs::exists(target / "second"));
  EXPECT_TRUE(empty_dir(pa::staging_root(tmp.path())));

  {
    auto third =
        pa::install_staging_dir(tmp.path(), "wb", "1.0", staged_with(tmp.path(), "third", 3));
    ASSERT_TRUE(third);
    // After this the old package can no longer be restored; its files are gone once the block
    // ends.
    third->commit();
  }
  EXPECT_TRUE(fs::exists(target / "third"));
  EXPECT_FALSE(fs::exists(target / "first"));
  EXPECT_TRUE(empty_dir(pa::staging_root(tmp.path())));
}

TEST_F(PackageArchive, FailedMoveKeepsTheInstalledPackageAndRemovesStaging) {
  const fs::path target = tmp.path() / "workbenches/packages/wb/1.0";
  // The returned object is a temporary that is destroyed uncommitted at the end of this statement.
  // As it replaced nothing, the package stays installed, which the check for `first` below depends
  // on.
  ASSERT_TRUE(pa::install_staging_dir(tmp.path(), "wb", "1.0", staged_with(tmp.path(), "first", 1))
                  ->path() == target);
  // A staging path that is gone cannot be moved in.
  auto missing = pa::staging_root(tmp.path()) / "wb-1.0-9";
  auto failed = pa::install_staging_dir(tmp.path(), "wb", "1.0", missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to install Workbench package " + target.string() +
                                ": No such file or directory");
  EXPECT_TRUE(fs::exists(target / "first"));
  EXPECT_TRUE(empty_dir(pa::staging_root(tmp.path())));
}

TEST_F(PackageArchive, RemoveWorkbenchDirIsTolerant) {
  pa::remove_workbench_dir(tmp.path() / "missing");  // silent
  fs::create_directories(tmp.path() / "real/inner");
  fs::create_symlink(tmp.path() / "real", tmp.path() / "link");
  pa::remove_workbench_dir(tmp.path() / "link");
  // symlink_status looks at the link itself, where a plain exists() would follow it. The link must
  // be gone while the directory it pointed to is untouched.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "link")));
  EXPECT_TRUE(fs::exists(tmp.path() / "real/inner"));
  EXPECT_EQ(pa::installed_package_dir("/r", "wb", "2.0"),
            fs::path("/r/workbenches/packages/wb/2.0"));
}
}  // namespace
