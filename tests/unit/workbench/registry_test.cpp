/*
 * Checks the install registry from JSON text to the file on disk and back. The tests build compact
 * JSON with two helpers, decode it, and then pass the result to validation, sorting or writing.
 * Decoding judges shape and types, while validation judges values, so a registry with an
 * unsupported schema version decodes and is refused only afterwards. The file tests use a
 * temporary directory for each test and cover permissions, exact bytes, a missing registry and one
 * that cannot be read.
 */
#include "workbench/registry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "workbench_test_support.h"

namespace {
using namespace workbench::registry;
using workbench_test::TempDir;
using workbench_test::write_text;
namespace fs = std::filesystem;

// Builds a record holding just the fields that decoding requires, and the optional ones come in
// through extra. That text is pasted behind the last field, so it must start with a comma. The
// expected columns below count the bytes of this text, so changing any literal here shifts them.
std::string record_text(const std::string& id, const std::string& version,
                        const std::string& extra = "") {
  return R"({"workbenchId":")" + id + R"(","workbenchCode":"c","version":")" + version +
         R"(","platform":"linux","arch":"x64","packageDir":"/p","manifestPath":"/p/m","installedAt":"t0","updatedAt":"t1")" +
         extra + "}";
}
// With no items this is a valid empty registry. The part before the first item is 28 bytes long,
// which is the base for the column numbers in the decoding table.
std::string registry_text(const std::string& items, const std::string& extra = "") {
  return R"({"schemaVersion":1,"items":[)" + items + R"(],"updatedAt":"t")" + extra + "}";
}

// Covers the object form and the positional array form, with exact messages. A column points at
// the byte where reading stopped. For the null syncState, 28 bytes of prefix, 160 of record and 17
// of added text give column 205, the last letter of null.
TEST(WorkbenchRegistry, DecodingTable) {
  struct Case {
    std::string text;
    const char* error;
  };
  // A record as an array has 19 places in declared order, with null for each optional value that
  // is not set.
  const std::string nineteen =
      R"(["a","c","1",null,"linux","x64",null,null,"/p","/p/m",null,[],"unknown",null,null,null,null,"t0","t1"])";
  // A short array reports the place where reading stopped, not its size. Three values give length
  // 4, because the absent previousVersion is passed over and platform is then missing, while six
  // values give length 6. Unknown keys are skipped and keys are case-sensitive, so in the last row
  // WorkbenchId is ignored and the second version is the duplicate.
  const Case cases[] = {
      {registry_text(""), ""},
      {registry_text(record_text("a", "1")) + "\n\n", ""},
      {R"([1,[],"t"])", ""},
      {registry_text(nineteen), ""},
      {"{}", "missing field `schemaVersion` at line 1 column 2"},
      {R"({"schemaVersion":1,"updatedAt":"t"})", "missing field `items` at line 1 column 35"},
      {R"({"schemaVersion":1,"items":null,"updatedAt":"t"})",
       "invalid type: null, expected a sequence at line 1 column 31"},
      {R"({"schemaVersion":1.0,"items":[],"updatedAt":"t"})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 20"},
      {R"([1,[]])",
       "invalid length 2, expected struct WorkbenchInstallRegistry with 3 elements at line 1 "
       "column 6"},
      {R"([1,[],"t",4])", "trailing characters at line 1 column 11"},
      {registry_text(record_text("a", "1")) + "{}", "trailing characters at line 1 column 208"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {registry_text(R"(["a","c","1"])"),
       "invalid length 4, expected struct WorkbenchInstallRecord with 19 elements at line 1 column "
       "41"},
      {registry_text(R"(["a","c","1",null,"linux","x64"])"),
       "invalid length 6, expected struct WorkbenchInstallRecord with 19 elements at line 1 column "
       "60"},
      {registry_text(record_text("a", "1", R"(,"syncState":null)")),
       "invalid type: null, expected a string at line 1 column 205"},
      {registry_text(record_text("a", "1", R"(,"managedSkills":null)")),
       "invalid type: null, expected a sequence at line 1 column 209"},
      {registry_text(record_text("a", "1", R"(,"managedCli":["a","b","c","d"])")),
       "invalid length 4, expected struct WorkbenchManagedCliRecord with 5 elements at line 1 "
       "column 219"},
      {registry_text(record_text("a", "1", R"(,"packageSizeBytes":18446744073709551616)")),
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 228"},
      {registry_text(record_text("a", "1", R"(,"packageSizeBytes":-1)")),
       "invalid value: integer `-1`, expected u64 at line 1 column 210"},
      {registry_text(record_text("a", "1", R"(,"packageSizeBytes":"1024")")),
       "invalid type: string \"1024\", expected u64 at line 1 column 214"},
      {registry_text(record_text("a", "1", R"(,"WorkbenchId":"x","version":"2")")),
       "duplicate field `version` at line 1 column 216"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = deserialize_json(c.text);
    // An empty expected text marks a row that must decode.
    if (*c.error == 0) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // This is the largest unsigned 64-bit value, 2^64 - 1, and it must survive without rounding. The
  // table refuses the next number up, which no longer fits an integer and is read as floating
  // point.
  auto r = deserialize_json(
      registry_text(record_text("a", "1", R"(,"packageSizeBytes":18446744073709551615)")));
  ASSERT_TRUE(r) << r.error();
  const auto& item = r->items.at(0);
  EXPECT_EQ(item.package_size_bytes, 18446744073709551615ull);
  // A missing syncState becomes "unknown", whereas an explicit null is refused in the table above.
  EXPECT_EQ(item.sync_state, "unknown");
  EXPECT_TRUE(item.managed_skills.empty());
  EXPECT_FALSE(item.managed_cli || item.previous_version || item.package_sha256 || item.name);
}

// Each text here has to decode, because the refusal under test belongs to validation. The messages
// carry a registry prefix before the field name, except those for the schema version and the sync
// state.
TEST(WorkbenchRegistry, ValidationRefusals) {
  // Dereferences the decoding result without a check, so it may only be given text that decodes.
  auto registry_of = [](const std::string& text) { return *deserialize_json(text); };
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {registry_text(record_text("a", "1") + "," + record_text("a", "1")),
       ""},  // duplicates are not refused
      {R"({"schemaVersion":2,"items":[],"updatedAt":"t"})",
       "unsupported Workbench install registry schemaVersion=2"},
      {R"({"schemaVersion":0,"items":[],"updatedAt":"t"})",
       "unsupported Workbench install registry schemaVersion=0"},
      {registry_text(record_text("..", "1")),
       "registry.workbenchId is not a valid package segment"},
      {registry_text(record_text("a", "1", R"(,"previousVersion":"x y")")),
       "registry.previousVersion contains unsupported characters"},
      {registry_text(record_text("a", "1", R"(,"syncState":"done")")),
       "unsupported Workbench syncState=done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = validate_install_registry(registry_of(c.text));
    if (*c.error == 0) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto reg = registry_of(registry_text(record_text("a", "1")));
  // Platform names are compared with their case, so the capital letter alone is enough for a
  // refusal.
  reg.items[0].platform = "Darwin";
  EXPECT_EQ(validate_install_registry(reg).error(),
            "registry.platform contains unsupported value Darwin");
  // The platform is put back to a supported value first, otherwise its error would hide the one
  // for arch.
  reg.items[0].platform = "darwin";
  reg.items[0].arch = "x86_64";
  EXPECT_EQ(validate_install_registry(reg).error(),
            "registry.arch contains unsupported value x86_64");
}

// Versions are compared as text, not as numbers: "10" comes before "2" because the byte for 1 is
// lower. The id decides first, so b goes last although its version "1" would sort ahead of both
// others.
TEST(WorkbenchRegistry, SortIsByIdThenVersionBytewise) {
  auto reg = *deserialize_json(registry_text(record_text("a", "2") + "," + record_text("b", "1") +
                                             "," + record_text("a", "10")));
  sort_install_records(reg.items);
  ASSERT_EQ(reg.items.size(), 3u);
  EXPECT_EQ(reg.items[0].version, "10");
  EXPECT_EQ(reg.items[1].version, "2");
  EXPECT_EQ(reg.items[2].workbench_id, "b");
}

TEST(WorkbenchRegistry, FileRoundTripModeAndAbsence) {
  TempDir dir;
  // This directory does not exist yet, so the read meets a missing root and the later write has to
  // create the parents itself.
  const fs::path root = dir.path / "store";
  // A missing registry is an empty one with the current schema version and a filled time stamp.
  // Reading must not create the file.
  auto empty = read_install_registry(root);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->schema_version, 1);
  EXPECT_FALSE(empty->updated_at.empty());
  EXPECT_FALSE(fs::exists(install_registry_path(root)));

  // The skill is given as an array and the CLI record as an object, so both forms go through the
  // round trip.
  auto reg = *deserialize_json(registry_text(record_text(
      "a", "1",
      R"(,"managedSkills":[["t","s","d","h","ok","u"]],"managedCli":{"shimName":"x","source":"s","targetPath":"p","status":"ok","updatedAt":"u"},"name":"N","packageSizeBytes":5)")));
  // With a umask of 0 nothing is masked off, so mode 0600 can come only from the writer. The umask
  // belongs to the whole process, and it is restored before the first assertion because a failing
  // ASSERT leaves the test at once.
  const mode_t old_umask = ::umask(0);
  auto written = write_install_registry(install_registry_path(root), reg);
  ::umask(old_umask);
  ASSERT_TRUE(written) << written.error();
  struct stat st {};
  ASSERT_EQ(::stat(install_registry_path(root).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(install_registry_path(root));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
  EXPECT_NE(text.find("\n  \"items\": [\n    {\n      \"workbenchId\": \"a\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"syncState\": \"unknown\""), std::string::npos);
  // Alphabetical order would put packageDir first, so this shows that keys follow the declared
  // order.
  EXPECT_LT(text.find("\"packageSizeBytes\""), text.find("\"packageDir\""));
  // The directory must have an entry, or the loop below would pass without checking anything.
  EXPECT_EQ(
      fs::directory_iterator(install_registry_path(root).parent_path()) == fs::directory_iterator(),
      false);
  for (const auto& e : fs::directory_iterator(install_registry_path(root).parent_path()))
    EXPECT_EQ(e.path().filename(), "registry.json") << "no temporary left";

  auto back = read_install_registry(root);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, reg);
  // An empty list is left out of the file altogether, not written as an empty array.
  reg.items[0].managed_skills.clear();
  ASSERT_TRUE(write_install_registry(install_registry_path(root), reg));
  std::ifstream again(install_registry_path(root));
  std::string text2((std::istreambuf_iterator<char>(again)), {});
  EXPECT_EQ(text2.find("managedSkills"), std::string::npos);
}

// A failed read must not be taken for an empty registry, since a later write would then replace
// the records that are still on disk.
TEST(WorkbenchRegistry, AnUnreadableRegistryIsAnErrorAndStaysUntouched) {
  TempDir dir;
  const fs::path path = install_registry_path(dir.path);
  write_text(path, registry_text(record_text("a", "1") + "," + record_text("b", "1")));
  const std::string before = [&] {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }();
  // Permission bits do not stop root, so this part runs for other users only. The mode is restored
  // before the assertions, which keeps the file usable for the steps below.
  if (::geteuid() != 0) {
    ::chmod(path.c_str(), 0);
    auto r = read_install_registry(dir.path);
    ::chmod(path.c_str(), 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to read " + path.string() + ": Permission denied");
  }
  // Root reads anything: a registry that is a directory fails to read the same way.
  const fs::path moved = dir.path / "saved.json";
  // Moves the real file aside so that its name can be taken by a directory, and later by a FIFO.
  fs::rename(path, moved);
  fs::create_directories(path);
  auto r = read_install_registry(dir.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to read " + path.string() + ": Is a directory");
  // Removes only an empty directory, so this step would also fail if the read had left something
  // inside.
  fs::remove(path);
  fs::rename(moved, path);
  std::ifstream in(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), before);

  // A FIFO at its name is refused at once instead of waiting for a writer.
  fs::rename(path, moved);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fifo = read_install_registry(dir.path);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "failed to read " + path.string() + ": not a regular file");
  fs::remove(path);
  fs::rename(moved, path);

  // A registry beneath a file (ENOTDIR) is simply absent.
  write_text(dir.path / "file", "x");
  auto absent = read_install_registry(dir.path / "file");
  EXPECT_TRUE(absent) << absent.error();
  // The text is 19 bytes long and the missing field is noticed at its closing brace, hence column
  // 19. Reading puts the path in front of the decoder's message.
  write_text(path, "{\"schemaVersion\":1}");
  auto parse = read_install_registry(dir.path);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error(),
            "failed to parse " + path.string() + ": missing field `items` at line 1 column 19");
}

// registry.json as it is written: keys in declared order, absent values and an empty list of
// Skills left out, two-space indent and one line feed.
TEST(WorkbenchRegistry, WrittenFileBytes) {
  // This record sets every field, and the one after it just the required ones, so the expected
  // text shows both extremes.
  WorkbenchInstallRecord full;
  full.workbench_id = "a";
  full.workbench_code = "ca";
  full.version = "2.0.0";
  full.previous_version = "1.0.0";
  full.platform = "linux";
  full.arch = "x64";
  full.package_sha256 = std::string(64, 'f');
  // 2^32 is the first value that no longer fits 32 bits, so a narrower size field would show up as
  // 0.
  full.package_size_bytes = 4294967296u;
  full.package_dir = "/r/packages/a/2.0.0";
  full.manifest_path = "/r/packages/a/2.0.0/manifest.json";
  // The values are positional: shim name, source, target path, status and update time.
  full.managed_cli = WorkbenchManagedCliRecord{"a-cli", "bin/cli", "/bin/a-cli", "ok", "u1"};
  full.managed_skills = {{"s1", "skills/one", "/s/one", std::string(64, '1'), "ok", "u2"},
                         {"s2", "skills/two", "/s/two", std::string(64, '2'), "ok", "u3"}};
  full.sync_state = "failed";
  full.sync_error = "gone \"away\"";
  full.name = "Name";
  full.description = "D\u00e9j\u00e0";
  full.icon_url = "https://i.example/a.png";
  full.installed_at = "t0";
  full.updated_at = "t1";
  WorkbenchInstallRecord bare;
  bare.workbench_id = "b";
  bare.workbench_code = "cb";
  bare.version = "1";
  bare.platform = "darwin";
  bare.arch = "arm64";
  bare.package_dir = "/p";
  bare.manifest_path = "/p/m";
  bare.installed_at = "t2";
  bare.updated_at = "t3";
  // The schema version and the sync state of the bare record are not set here, so the 1 and the
  // "unknown" in the file come from the defaults of the types.
  WorkbenchInstallRegistry reg;
  reg.items = {full, bare};
  reg.updated_at = "t4";
  TempDir dir;
  const fs::path path = dir.path / "registry.json";
  ASSERT_TRUE(write_install_registry(path, reg));
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({
  "schemaVersion": 1,
  "items": [
    {
      "workbenchId": "a",
      "workbenchCode": "ca",
      "version": "2.0.0",
      "previousVersion": "1.0.0",
      "platform": "linux",
      "arch": "x64",
      "packageSha256": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "packageSizeBytes": 4294967296,
      "packageDir": "/r/packages/a/2.0.0",
      "manifestPath": "/r/packages/a/2.0.0/manifest.json",
      "managedCli": {
        "shimName": "a-cli",
        "source": "bin/cli",
        "targetPath": "/bin/a-cli",
        "status": "ok",
        "updatedAt": "u1"
      },
      "managedSkills": [
        {
          "targetName": "s1",
          "sourceDir": "skills/one",
          "targetDir": "/s/one",
          "contentSha256": "1111111111111111111111111111111111111111111111111111111111111111",
          "status": "ok",
          "updatedAt": "u2"
        },
        {
          "targetName": "s2",
          "sourceDir": "skills/two",
          "targetDir": "/s/two",
          "contentSha256": "2222222222222222222222222222222222222222222222222222222222222222",
          "status": "ok",
          "updatedAt": "u3"
        }
      ],
      "syncState": "failed",
      "syncError": "gone \"away\"",
      "name": "Name",
      "description": "Déjà",
      "iconUrl": "https://i.example/a.png",
      "installedAt": "t0",
      "updatedAt": "t1"
    },
    {
      "workbenchId": "b",
      "workbenchCode": "cb",
      "version": "1",
      "platform": "darwin",
      "arch": "arm64",
      "packageDir": "/p",
      "manifestPath": "/p/m",
      "syncState": "unknown",
      "installedAt": "t2",
      "updatedAt": "t3"
    }
  ],
  "updatedAt": "t4"
}
)");
  // Decoding the same bytes must give back both records, which shows that leaving out a key loses
  // nothing.
  EXPECT_EQ(*deserialize_json(text), reg);
}

}  // namespace
