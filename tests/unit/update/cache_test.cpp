/*
 * Tests the on-disk cache that keeps one downloaded update package beside a manifest saying which
 * release it belongs to. A store checks free space and signature before it replaces anything, and
 * a load returns the package only if manifest, file type, size and signature all hold. An unusable
 * entry is a successful but empty answer, whereas a failed signature is an error; both clear the
 * entry. The fixture signs its own packages, and tests damage files directly between a store and a
 * load.
 */
#include "update/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "../util/minisign_test_signer.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
using desktop_updater::cache::ArtifactIdentity;
using desktop_updater::cache::Bytes;
using desktop_updater::cache::UpdateCache;
namespace cache = desktop_updater::cache;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Holds a signer, a temporary directory and one valid package with its identity. Tests copy the
// identity and change single fields to get a mismatch.
class UpdateCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three levels below the temporary directory and not created here, so a test can see whether
    // the cache makes them itself.
    dir = root / "cache" / "app.id" / "desktop-updater-v1";
    package = bytes_of("package bytes v2");
    identity = {"2.0.0",
                "linux-x86_64",
                "linux",
                "x86_64",
                util::base64_encode(signer.sign("package bytes v2")),
                util::base64_encode(signer.public_key_text())};
  }
  // Each call builds a new cache object over the same directory, so a load after a store has to
  // work from the disk. By default space is unlimited and packages may have up to 1 MiB.
  UpdateCache make(std::uint64_t free = UINT64_MAX, std::uint64_t max = 1 << 20) const {
    // The free-space figure is captured by value because the returned cache outlives this
    // function's parameters.
    return UpdateCache(dir.string(), max,
                       [free](const std::string&) -> std::expected<std::uint64_t, std::error_code> {
                         return free;
                       });
  }
  // Writes straight into the cache directory, past the checks of store, to plant damaged or
  // foreign content.
  void write(const char* name, std::string_view content) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  // Looks at the entry itself without following links, so a FIFO or a dangling link still counts
  // as present.
  bool exists(const char* name) const { return fs::exists(fs::symlink_status(dir / name)); }

  minisign_test::Signer signer;
  test_support::TempDir temp{"update-cache"};
  // Initialised from temp, which therefore has to be declared before it.
  fs::path root = temp.path(), dir;
  Bytes package;
  ArtifactIdentity identity;
};

TEST_F(UpdateCacheTest, StoreThenLoadRoundTripsWithOwnerOnlyFiles) {
  // A load with no directory at all answers nothing and creates nothing.
  auto empty = make().load(identity);
  // Two layers: the outer result says the load did not fail, the inner optional says whether a
  // package was found.
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_FALSE(fs::exists(root / "cache"));

  ASSERT_TRUE(make().store(identity, package));
  EXPECT_EQ(test_support::read_text(dir / "manifest.json"), identity.to_json());
  // Both the cache directory and its parent get mode 0700.
  for (const fs::path& p : {dir, dir.parent_path()})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  for (const char* f : {"manifest.json", "package"})
    EXPECT_EQ(fs::status(dir / f).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  auto loaded = make().load(identity);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, package);
}

TEST_F(UpdateCacheTest, ManifestForms) {
  const std::string sig = identity.signature, key = identity.public_key;
  // Returns the members without the braces, so a case can put text around them or append a further
  // member.
  auto fields = [&](std::string key_value) {
    return R"("version":"2.0.0","target":"linux-x86_64","os":"linux","arch":"x86_64","signature":")" +
           sig + R"(","public_key":")" + key_value + "\"";
  };
  struct Case {
    const char* name;
    std::string manifest;
    // False means that the load answers empty and removes both the manifest and the package.
    bool kept;
  } cases[] = {
      {"exact form", identity.to_json(), true},
      {"extra key, white space around", " {" + fields(key) + R"(,"extra":1} )" + "\n", true},
      {"array form",
       R"(["2.0.0","linux-x86_64","linux","x86_64",")" + sig + R"(",")" + key + R"("])", true},
      {"other public key", "{" + fields(util::base64_encode("other")) + "}", false},
      {"stray characters after the object", identity.to_json() + "x", false},
      {"duplicate key", "{" + fields(key) + R"(,"version":"2.0.0"})", false},
      {"missing key", R"({"version":"2.0.0"})", false},
      {"non-string value",
       R"({"version":2,"target":"linux-x86_64","os":"linux","arch":"x86_64","signature":"a","public_key":"b"})",
       false},
      {"array of five", R"(["2.0.0","linux-x86_64","linux","x86_64","a"])", false},
  };
  for (const auto& c : cases) {
    // Every round stores a valid entry anew, because a refused manifest clears the cache. Only the
    // manifest is then replaced, so its form alone decides the outcome.
    ASSERT_TRUE(make().store(identity, package));
    write("manifest.json", c.manifest);
    auto loaded = make().load(identity);
    // A manifest that cannot be used is a miss and not an error, so the caller can go on as if
    // nothing were cached.
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    EXPECT_EQ(loaded->has_value(), c.kept) << c.name;
    EXPECT_EQ(exists("package"), c.kept) << c.name;
    EXPECT_EQ(exists("manifest.json"), c.kept) << c.name;
  }
}

TEST_F(UpdateCacheTest, LoadClearsWhatNoLongerBelongs) {
  // A matching manifest without its package.
  ASSERT_TRUE(make().store(identity, package));
  fs::remove(dir / "package");
  auto loaded = make().load(identity);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_FALSE(exists("manifest.json"));

  // A package changed on disk: the verification code, and the cache is emptied.
  ASSERT_TRUE(make().store(identity, package));
  // The changed content has the same length as the original, so the size cannot give it away and
  // only the signature check can.
  write("package", "package bytes v3");
  EXPECT_EQ(make().load(identity).error(), "update_signature_verification_failed");
  EXPECT_FALSE(exists("package"));
  EXPECT_FALSE(exists("manifest.json"));

  // Another release's entry is removed by the probe for this one.
  ASSERT_TRUE(make().store(identity, package));
  ArtifactIdentity older = identity;
  // Only the version differs; the stored package and its signature still match each other, yet the
  // entry is dropped.
  older.version = "1.9.0";
  loaded = make().load(older);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_FALSE(exists("package"));
}

// A FIFO, a symbolic link or an oversized file in the cache must neither hang the load nor be
// read: the entry is dropped.
TEST_F(UpdateCacheTest, NonRegularOrOversizedFilesAreNotRead) {
  ASSERT_TRUE(make().store(identity, package));
  fs::remove(dir / "package");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo((dir / "package").c_str(), 0600), 0);
  // The load runs on its own thread so that the wait for it can have a limit.
  auto fifo = std::async(std::launch::async, [&] { return make().load(identity); });
  ASSERT_EQ(fifo.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "load hangs on a FIFO";
  auto loaded = fifo.get();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_FALSE(exists("package"));

  ASSERT_TRUE(make().store(identity, package));
  fs::remove(dir / "package");
  // The link's target holds the correct package bytes, so a load that followed the link would
  // succeed. An empty answer shows that the link itself was refused.
  write("elsewhere", std::string(package.begin(), package.end()));
  fs::create_symlink(dir / "elsewhere", dir / "package");
  loaded = make().load(identity);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  // Clearing the entry must not reach through the link and delete its target.
  EXPECT_TRUE(exists("elsewhere"));

  ASSERT_TRUE(make().store(identity, package));
  // The package has 16 bytes and the limit is 15, so a file just one byte too large is already
  // refused.
  loaded = make(UINT64_MAX, package.size() - 1).load(identity);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);

  // One byte above the manifest limit; this too is an empty answer and not an error.
  write("manifest.json", std::string(cache::kMaxManifestBytes + 1, ' '));
  loaded = make().load(identity);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(UpdateCacheTest, StoreChecksSpaceAndSignatureFirst) {
  ASSERT_TRUE(make().store(identity, package));
  ArtifactIdentity next = identity;
  next.version = "2.0.1";
  const Bytes next_package = bytes_of("package bytes v2.0.1!");
  // The signature covers the package bytes, so the new content needs one of its own.
  next.signature = util::base64_encode(signer.sign("package bytes v2.0.1!"));
  // One byte short of the package plus the margin: refused, the old entry stays.
  EXPECT_EQ(
      make(next_package.size() + cache::kStoreSpaceMargin - 1).store(next, next_package).error(),
      "update_cache_no_space");
  // The old entry still loads, which shows that the space check comes before anything is removed.
  EXPECT_TRUE(make().load(identity).value().has_value());
  // A package that does not verify touches nothing.
  EXPECT_EQ(make().store(next, package).error(), "update_signature_verification_failed");
  EXPECT_TRUE(make().load(identity).value().has_value());
  // Exactly enough, after an interrupted store left a partial file behind.
  write("package.partial", "half");
  // The new package has 21 bytes, so 21 plus the margin is just enough and one less was refused
  // above. The leftover partial file must not block the store, nor remain after it.
  ASSERT_TRUE(make(next_package.size() + cache::kStoreSpaceMargin).store(next, next_package));
  EXPECT_FALSE(exists("package.partial"));
  EXPECT_EQ(make().load(next).value().value(), next_package);
  // A failing free-space query.
  UpdateCache failing(dir.string(), 1 << 20,
                      [](const std::string&) -> std::expected<std::uint64_t, std::error_code> {
                        return std::unexpected(std::make_error_code(std::errc::io_error));
                      });
  // A failed query is not taken for a lack of space: it gets the general write error.
  EXPECT_EQ(failing.store(next, next_package).error(), "update_cache_write_failed");
  // A full disk maps to its own code, and the "x" passed along is not returned.
  EXPECT_EQ(cache::cache_io_error_code(std::make_error_code(std::errc::no_space_on_device), "x"),
            "update_cache_no_space");
}

TEST_F(UpdateCacheTest, IdentityIdAndJsonForm) {
  ArtifactIdentity same = identity;
  // The id depends on the field values alone, so a copy has the same one.
  EXPECT_EQ(identity.id(), same.id());
  EXPECT_EQ(identity.id().size(), 64u);
  // Together with the length of 64 this pins the id to lower-case hex digits.
  EXPECT_EQ(identity.id().find_first_not_of("0123456789abcdef"), std::string::npos);
  // Walks the fields through member pointers and changes one at a time. A field left out of the id
  // would let two different releases share it.
  for (std::string ArtifactIdentity::*field :
       {&ArtifactIdentity::version, &ArtifactIdentity::target, &ArtifactIdentity::os,
        &ArtifactIdentity::arch, &ArtifactIdentity::signature, &ArtifactIdentity::public_key}) {
    ArtifactIdentity changed = identity;
    changed.*field += "x";
    EXPECT_NE(changed.id(), identity.id());
  }
  ArtifactIdentity odd{"1/\"\\\b\f\n\r\t\x01\x7f\xc3\xa9", "t", "o", "a", "s", "k"};
  EXPECT_EQ(
      odd.to_json(),
      "{\"version\":\"1/"
      "\\\"\\\\\\b\\f\\n\\r\\t\\u0001\x7f\xc3\xa9\",\"target\":\"t\",\"os\":\"o\",\"arch\":\"a\","
      "\"signature\":\"s\",\"public_key\":\"k\"}");
  // Parsing must undo the escaping exactly, or a stored manifest would no longer equal the
  // identity that wrote it.
  EXPECT_EQ(cache::parse_identity(odd.to_json()).value(), odd);
}

// Key and signature are each base64 around a text. The error tells which layer failed: the
// encoding, the UTF-8 inside it, or the text's own format. Decoding is strict, so a line break, a
// blank or missing padding is refused.
TEST_F(UpdateCacheTest, SignatureFieldDecoding) {
  struct Case {
    const char* name;
    std::string public_key, signature, error;
  } cases[] = {
      {"key not UTF-8", util::base64_encode("\xff\xfe"), identity.signature,
       "update_signature_invalid_utf8"},
      {"key not base64", "@@@@", identity.signature, "update_signature_invalid_encoding"},
      {"key with a line break",
       identity.public_key.substr(0, 8) + "\n" + identity.public_key.substr(8), identity.signature,
       "update_signature_invalid_encoding"},
      {"key with a blank", " " + identity.public_key, identity.signature,
       "update_signature_invalid_encoding"},
      {"key without its padding", util::base64_encode("ab"), identity.signature,
       "update_signature_invalid_encoding"},
      {"key text not a key", util::base64_encode("untrusted comment: x\nabc\n"), identity.signature,
       "update_signature_invalid_key"},
      {"signature not UTF-8", identity.public_key, util::base64_encode("\xc3\x28"),
       "update_signature_invalid_utf8"},
      {"signature not base64", identity.public_key, "abc", "update_signature_invalid_encoding"},
      {"signature text not a signature", identity.public_key, util::base64_encode("hello"),
       "update_signature_invalid"},
  };
  // Guards the padding case: "ab" encodes to three characters and one "=", so removing the last
  // character takes away exactly the padding.
  EXPECT_EQ(util::base64_encode("ab").back(), '=');
  for (auto& c : cases) {
    // Each row starts from the valid identity and spoils one of the two fields, so the expected
    // error can come only from that one.
    ArtifactIdentity id = identity;
    id.public_key = c.public_key;
    id.signature = c.signature;
    if (std::string(c.name) == "key without its padding") id.public_key.pop_back();
    EXPECT_EQ(cache::verify_update_signature(id, package).error(), c.error) << c.name;
  }
  // The untouched identity verifies, which rules out a fault in the fixture as the cause of the
  // errors above.
  EXPECT_TRUE(cache::verify_update_signature(identity, package));
}

}  // namespace
