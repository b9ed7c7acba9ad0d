/*
 * Checks which texts count as a migration bundle, which request bodies are taken, and how a bundle
 * is written to disk. The format and version must sit at the top level of a single JSON object,
 * with the version as the plain integer 1. Failures are told apart by error codes, which are
 * compared literally.
 */
#include "workspace/migration_files.h"

#include <fstream>
#include <sstream>

#include "util/json_strict.h"
#include "workspace_test_support.h"

namespace mf = workspace::migration_files;
using workspace_test::TempDir;

namespace {
constexpr const char* kFormat = "tevaro-migration";
std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
// Builds a valid bundle nested to the given depth: 1 gives "x":0, and 3 gives "x":[[]]. The cases
// use it on both sides of the limit of 128 levels.
std::string nested(int depth) {
  // The top-level object is the first level.
  std::string open = "{\"format\":\"tevaro-migration\",\"version\":1,\"x\":", close = "}";
  for (int i = 1; i < depth; ++i) {
    open += "[";
    close = "]" + close;
  }
  return open + (depth > 1 ? "" : "0") + close;
}
}  // namespace

TEST(MigrationBundle, StreamingCheck) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"format":"tevaro-migration","version":1})", true},
      {"{\"version\":1,\"data\":{\"a\":[1,2]},\"format\":\"tevaro-migration\"} \n\t\r", true},
      {R"({"format":"tevaro-migration","version":2})", false},
      {R"({"format":"tevaro-migration","version":1.0})", false},
      {R"({"format":"tevaro-migration","version":"1"})", false},
      {R"({"format":"tevaro-migration","version":-1})", false},
      {R"({"version":1})", false},
      {R"({"format":"other-migration","version":1})", false},
      {R"({"format":["tevaro-migration"],"version":1})", false},
      {R"({"format":"tevaro-migration","version":1,"format":"x"})", false},
      {R"({"inner":{"format":"tevaro-migration","version":1}})", false},
      {R"([{"format":"tevaro-migration","version":1}])", false},
      {R"({"format":"tevaro-migration","version":1} x)", false},
      {R"({"format":"tevaro-migration","version":1}{})", false},
      {"", false},
      {"1", false},
      {nested(128), true},
      {nested(129), false},
      {"\xEF\xBB\xBF"
       R"({"format":"tevaro-migration","version":1})",
       false},
      {" \xEF\xBB\xBF"
       R"({"format":"tevaro-migration","version":1})",
       false},
      {R"({"format":"tevaro-migration","version":1})"
       "\xEF\xBB\xBF",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mf::is_migration_bundle(c.text, kFormat), c.ok) << c.text.substr(0, 80);
    // What the strict reader refuses as JSON text, the bundle check refuses too.
    if (!util::parse_strict(c.text)) EXPECT_FALSE(c.ok) << c.text.substr(0, 80);
  }
}

TEST(MigrationBundle, SizeBoundariesAndBodyKind) {
  std::string exact = R"({"format":"tevaro-migration","version":1})";
  // Whitespace after the object is allowed, so padding with spaces reaches the exact limit without
  // making the bundle invalid.
  exact += std::string(mf::kMaxBundle - exact.size(), ' ');
  auto body = bytes_of(exact);
  auto taken = mf::migration_bytes(&body, kFormat);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), mf::kMaxBundle) << "the body's bytes, moved, not copied";
  auto over = bytes_of(exact + " ");
  EXPECT_EQ(mf::migration_bytes(&over, kFormat).error(), "IMPORT_MIGRATION_TOO_LARGE");
  // An empty body shares the error code of an oversized one, while a null body, just below, is
  // reported as invalid.
  std::vector<std::uint8_t> empty;
  EXPECT_EQ(mf::migration_bytes(&empty, kFormat).error(), "IMPORT_MIGRATION_TOO_LARGE");
  EXPECT_EQ(mf::migration_bytes(nullptr, kFormat).error(), "IMPORT_MIGRATION_INVALID");
  // A leading byte order mark is refused here too, not skipped, which matches the streaming check.
  auto marked = bytes_of(
      "\xEF\xBB\xBF"
      R"({"format":"tevaro-migration","version":1})");
  EXPECT_EQ(mf::migration_bytes(&marked, kFormat).error(), "IMPORT_MIGRATION_INVALID");
}

TEST(MigrationBundle, WriteReplacesOrLeavesTheOldFile) {
  TempDir dir;
  const std::string target = dir.write("b.tevaro-migration", "old");
  ASSERT_TRUE(mf::write_migration(target, "new"));
  std::ifstream in(target);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "new");
  // The target is a regular file, so no path can exist beneath it and the write has to fail.
  EXPECT_EQ(mf::write_migration(target + "/x", "y").error(), "IMPORT_MIGRATION_SAVE_FAILED");
  EXPECT_EQ(mf::write_migration("relative", "y").error(), "IMPORT_MIGRATION_SAVE_FAILED");
}
