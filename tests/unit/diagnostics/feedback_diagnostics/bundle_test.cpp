/*
 * Checks how recent log files are gathered from a data home into a zip archive with a manifest.
 * Each collecting test writes files with chosen record times and modification times, runs
 * collect_bundle as of the fixed instant kNow, then unpacks the returned bytes and compares
 * entries and skip reasons. Fixture supplies the home, a separate scratch folder, the stop flag
 * and the options. Through the on_job_check hook in those options, tests change files or request a
 * stop while a collection is running. The last test covers the naming, path and ordering helpers
 * directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <random>

#include "../diagnostics_fixture.h"
#include "diagnostics/feedback_diagnostics/bundle.h"
#include "util/time.h"
#include "util/zip_reader.h"

namespace fb = diagnostics::feedback_diagnostics;
namespace fs = std::filesystem;
using diagnostics_test::TempHome;
using OJson = nlohmann::ordered_json;
using namespace std::chrono;

namespace {

// This instant is the end of the collection window. The window starts 12 hours earlier, at
// midnight UTC on the same day, so a record from 11:00 is inside it and one from the day before is
// not.
const auto kNow = *util::parse_rfc3339("2026-03-15T12:00:00Z");
const std::string kProfile = "profiles/prod/0123456789abcdef0123456789abcdef";

// The default modification time lies one hour before kNow, inside the window, so a test that
// doesn't pass one is not exercising the file-age check.
void write_file(const fs::path& p, const std::string& text,
                system_clock::time_point mtime = kNow - 1h) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p, std::ios::binary) << text; }
  // Splits the time into whole seconds and remaining nanoseconds, as timespec requires. The stream
  // above is closed by its own block first; a later flush would overwrite the time set here.
  const auto ns = duration_cast<nanoseconds>(mtime.time_since_epoch()).count();
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Builds one JSON line with its newline. The text is inserted without escaping, so callers must
// keep quotes and backslashes out of it.
std::string record(std::string_view when, std::string_view text = "x") {
  return "{\"timestamp\":\"" + std::string(when) + "\",\"message\":\"" + std::string(text) +
         "\"}\n";
}

// Holds the header values next to the content, because the size check needs the compressed length
// and the mode check needs the upper 16 bits of the external attributes.
struct Entry {
  std::string name;
  std::uint16_t method;
  std::uint64_t compressed;
  std::string content;
  std::uint8_t opsys;
  std::uint32_t attributes;
  time_t mtime;
};

// Reads the archive back with libzip, an independent reader.
std::vector<Entry> read_archive(const std::string& bytes) {
  // The archive reads from a view of the caller's string rather than a copy made here, so the
  // bytes must stay alive until the function returns.
  auto za = util::zip::Archive::open_buffer(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      {.check_consistency = true});
  EXPECT_TRUE(za) << (za ? "" : za.error().text);
  std::vector<Entry> out;
  if (!za) return out;
  for (std::uint64_t i = 0; i < za->size().value_or(0); ++i) {
    auto st = za->entry(i, util::zip::Names::Decoded);
    EXPECT_TRUE(st && st->name && st->attributes) << i;
    if (!st || !st->name || !st->attributes) break;
    Entry e{*st->name, st->method,           st->compressed_size,
            {},        st->attributes->host, st->attributes->external,
            st->mtime};
    // Deflate expands at most about 1032 to 1, so a bound of 1100 times the archive's size leaves
    // room for any entry in it.
    auto content = za->read_entry(i, bytes.size() * 1100);
    EXPECT_TRUE(content) << e.name << ": " << (content ? "" : content.error().text);
    EXPECT_EQ(content.value_or("").size(), st->size.value_or(0)) << e.name;
    e.content = content.value_or("");
    out.push_back(std::move(e));
  }
  return out;
}

// Member order matters: home and temp are initialised from root.path, so root has to come first.
// They are sibling folders, which keeps scratch files out of the tree being collected.
struct Fixture {
  TempHome root{"bundle"};
  fs::path home = root.path / "home";
  fs::path temp = root.path / "tmp";
  std::atomic<bool> stop{false};
  fb::CollectOptions options;
  Fixture() {
    fs::create_directories(home);
    fs::create_directories(temp);
    options.temp_dir = temp.string();
  }
  // There are three outcomes to tell apart: an error, success with an empty optional when there is
  // nothing to send, and success with a bundle. This is why tests check both the result and the
  // optional inside it.
  util::Result<std::optional<fb::DiagnosticBundle>> collect(fb::CollectLimits limits = {}) {
    return fb::collect_bundle(home.string(), kProfile, kNow, stop, limits, options);
  }
  // These tests put nothing into temp themselves, so anything found there was left behind by a
  // collection.
  bool scratch_left() const { return !fs::is_empty(temp); }
};

// Returns every reason recorded for the path, so comparing with a one-element vector also proves
// that the file was not skipped twice.
std::vector<std::string> reasons_of(const OJson& manifest, const std::string& path) {
  std::vector<std::string> out;
  for (const auto& s : manifest["skipped"])
    if (s["path"] == path) out.push_back(s["reason"]);
  return out;
}

}  // namespace

TEST(FeedbackBundle, CollectsEverySourceIntoAnExactlySizedArchive) {
  // Zip entry times carry no zone, so fixing the zone keeps the 1980-01-01 check below independent
  // of the machine.
  diagnostics_test::ScopedTz tz("UTC0");
  Fixture f;
  // 11:30 on the 15th is inside the window and 11:30 on the 14th is before it. Both go into one
  // file, so the collector must filter line by line.
  const std::string kept = record("2026-03-15T11:30:00Z", "kept");
  const std::string old = record("2026-03-14T11:30:00Z", "old");
  write_file(f.home / "20260315-error.log", kept + old, kNow - 10min);
  // The name carries the previous day but the record is from 02:00 on the 15th, so the file must
  // be taken: records decide, not the date in the name.
  write_file(f.home / "20260314-error.log", record("2026-03-15T02:00:00Z", "yesterday file"),
             kNow - 2h);
  // The two checks are separated here. This file, 11 hours old, passes the age check and fails on
  // its records; the next one holds a good record but is 13 hours old and is skipped for its age.
  write_file(f.home / "20260313-error.log", record("2026-03-13T01:00:00Z"),
             kNow - 11h);  // no line inside
  write_file(f.home / "20260312-error.log", record("2026-03-15T11:00:00Z"),
             kNow - 13h);                            // file too old
  write_file(f.home / "2026031-error.log", kept);    // 7 digits
  write_file(f.home / "202603150-error.log", kept);  // 9 digits
  write_file(f.home / "20260315-error.txt", kept);
  write_file(f.home / "20260311-error.log", "", kNow - 1h);  // empty
  // The name fits the pattern and the target is a good log, so being a link is the only ground for
  // skipping it.
  fs::create_symlink(f.home / "20260315-error.log", f.home / "20260310-error.log");
  write_file(f.home / kProfile / "startup-error.json",
             "{\n  \"code\": \"SERVER_START_FAILED\"\n}\n", kNow - 3h);
  // The second line has no timestamp of its own. It belongs to the record above it and must be
  // kept with it, which the comparison of entries[3] confirms.
  const std::string stack = "timestamp=2026-03-15T11:00:00Z ERROR x\n    at a (b.js:1)\n";
  write_file(f.home / kProfile / "native/xdg-data/opencode/log/2026-03-15.log", stack, kNow - 5min);
  write_file(
      f.home / "avatar/contacts-ui-2026-03-15-10-00-00.log",
      "{\"event\":\"refresh_clicked\",\"level\":\"info\",\"time\":\"2026-03-15T10:00:00Z\"}\n",
      kNow - 4h);
  write_file(f.home / "avatar/agent-run-2026-03-15-10-00-00-1.log", record("2026-03-15T10:00:00Z"),
             kNow - 4h);
  write_file(f.home / "avatar/other.log", kept);
  write_file(f.home / "avatar/contacts-ui-latest.log", kept);

  auto collected = f.collect();
  ASSERT_TRUE(collected) << collected.error();
  ASSERT_TRUE(*collected);
  const auto& bundle = **collected;
  // The number in the name is kNow in milliseconds since the epoch, the same value as windowEndMs.
  EXPECT_EQ(bundle.filename, "zorvek-diagnostics-1773576000000.zip");
  EXPECT_FALSE(f.scratch_left());

  const auto entries = read_archive(bundle.bytes);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Sources come in a fixed order, desktop, server, opencode, avatar, with newer files first
  // inside each. The two avatar logs have equal modification times, so the path decides and
  // "agent-run" precedes "contacts-ui". The manifest closes the archive.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "desktop/20260315-error.log", "desktop/20260314-error.log",
                       "server/startup-error.json", "opencode/2026-03-15.log",
                       "avatar/agent-run-2026-03-15-10-00-00-1.log",
                       "avatar/contacts-ui-2026-03-15-10-00-00.log", "manifest.json"}));
  std::uint64_t expected_size = fb::kEndRecordBytes;
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, e.name == "manifest.json" ? ZIP_CM_STORE : ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.mtime, 315532800) << e.name;  // 1980-01-01 00:00:00
    EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX);
    // The upper half holds the Unix mode: 0100000 marks a regular file and 0644 is its
    // permissions.
    EXPECT_EQ(e.attributes >> 16, 0100644u) << e.name;
    // Each entry costs a 30-byte local header and a 46-byte central one, its name in both, and its
    // data. For "manifest.json", 13 characters long, that is 76 + 26 = 102 bytes plus the content.
    // An extra field, comment or data descriptor would break the sum.
    expected_size += 76 + 2 * e.name.size() + e.compressed;
  }
  EXPECT_EQ(bundle.bytes.size(), expected_size);
  EXPECT_EQ(entries[0].content, kept);
  EXPECT_EQ(entries[3].content, stack);

  const OJson manifest = OJson::parse(entries.back().content);
  // ordered_json keeps the keys in the order they were written, so this comparison fixes the
  // manifest's key order as well as its key set.
  std::vector<std::string> keys;
  for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"windowStartMs", "windowEndMs", "sourceScope",
                                            "contentPolicy", "selected", "skipped",
                                            "omittedSkipCount", "directoryScanLimited"}));
  EXPECT_EQ(manifest["windowStartMs"], 1773532800000u);
  EXPECT_EQ(manifest["windowEndMs"], 1773576000000u);
  const auto& first = manifest["selected"][0];
  // The times follow from the set-up: the record at 11:30 is 1800000 ms before the window's end,
  // and the file was modified 600000 ms before it. retainedBytes counts only the kept line, while
  // snapshotBytes covers both lines as read.
  EXPECT_EQ(
      first.dump(),
      R"({"path":"desktop/20260315-error.log","sourcePath":"20260315-error.log","timeBasis":"recordTimestamp",)"
      R"("retainedLines":1,"discardedLines":1,"unparsedLines":0,"oversizedLines":0,"retainedBytes":)" +
          std::to_string(kept.size()) +
          R"(,"firstRecordAtMs":1773574200000,"lastRecordAtMs":1773574200000,"modifiedAtMs":1773575400000,)"
          R"("snapshotBytes":)" +
          std::to_string(kept.size() + old.size()) + "}");
  EXPECT_EQ(manifest["selected"][2]["timeBasis"], "fileModifiedTime");
  EXPECT_EQ(manifest["selected"][2]["sourcePath"], kProfile + "/startup-error.json");
  EXPECT_EQ(reasons_of(manifest, "20260313-error.log"),
            std::vector<std::string>{"no_records_in_window"});
  // Filter details accompany a skip only if the file was read and no line fell inside the window;
  // the other reasons must not carry them.
  for (const auto& s : manifest["skipped"])
    EXPECT_EQ(s.contains("filtering"), s["reason"] == "no_records_in_window") << s.dump();
  EXPECT_EQ(reasons_of(manifest, "20260312-error.log"),
            std::vector<std::string>{"outside_time_window"});
  EXPECT_EQ(reasons_of(manifest, "20260311-error.log"), std::vector<std::string>{"empty"});
  EXPECT_EQ(reasons_of(manifest, "20260310-error.log"),
            std::vector<std::string>{"not_regular_or_symlink"});
  EXPECT_EQ(manifest["skipped"].size(), 4u);  // names outside the sources' patterns leave no record
  EXPECT_EQ(manifest["omittedSkipCount"], 0);
  EXPECT_EQ(manifest["directoryScanLimited"], false);
}

TEST(FeedbackBundle, NothingToCollectAndUnusableHomes) {
  Fixture f;
  // A home that does not exist counts as nothing to collect, not as a failure. A path that runs
  // through a regular file, tried next, is an error.
  auto missing =
      fb::collect_bundle((f.root.path / "absent").string(), kProfile, kNow, f.stop, {}, f.options);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  write_file(f.root.path / "file", "x");
  auto not_dir = fb::collect_bundle((f.root.path / "file" / "home").string(), kProfile, kNow,
                                    f.stop, {}, f.options);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), "Diagnostic home unavailable");

  // Every candidate skipped: no archive.
  write_file(f.home / "20260315-error.log", record("2026-03-01T00:00:00Z"));
  // The file's modification time is recent, so it gets as far as being read; its only record, from
  // 1 March, then leaves nothing to pack.
  auto nothing = f.collect();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(f.scratch_left());

  // A profile folder reached through a link is passed over entirely.
  TempHome elsewhere("bundle-link");
  write_file(elsewhere.path / "startup-error.json", "{}\n");
  // Only the parent is created, because the profile folder's own name must be free for the link.
  // The linked file is recent, so without the link rule it would be collected.
  fs::create_directories((f.home / kProfile).parent_path());
  fs::create_symlink(elsewhere.path, f.home / kProfile);
  auto linked = f.collect();
  ASSERT_TRUE(linked);
  EXPECT_FALSE(*linked);
}

TEST(FeedbackBundle, CandidateSkipAndEntryLimits) {
  Fixture f;
  for (int i = 0; i < 200; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "avatar/contacts-ui-2026-03-15-10-%02d-%02d.log", i / 60,
                  i % 60);
    // Log i is i seconds older than the first, so age order follows name order: i = 127 is named
    // 10-02-07 and is the 128th newest avatar log.
    write_file(f.home / name, record("2026-03-01T00:00:00Z"), kNow - seconds{i});
  }
  // This log is older than all 200 avatar logs, yet desktop files sort ahead of them, so it takes
  // one of the 128 candidate places and gives the bundle something to hold.
  write_file(f.home / "20260315-error.log", record("2026-03-15T11:00:00Z"));
  auto collected = f.collect();
  ASSERT_TRUE(collected) << collected.error();
  ASSERT_TRUE(*collected);
  const OJson manifest = OJson::parse(read_archive((*collected)->bytes).back().content);
  std::size_t limit_skips = 0;
  for (const auto& s : manifest["skipped"]) limit_skips += s["reason"] == "candidate_limit";
  // 201 candidates: the 73 that sort last (the oldest avatar logs) are over the limit; the 127
  // avatar logs taken have no line in the window; 128 records are kept, the rest counted.
  EXPECT_EQ(limit_skips, 73u);
  EXPECT_EQ(manifest["skipped"].size(), 128u);
  // 73 + 127 = 200 skips happened and 128 were recorded, leaving 72 that are only counted.
  EXPECT_EQ(manifest["omittedSkipCount"], 73u + 127u - 128u);
  // The limit's skips come first, from the 128th avatar log (the 129th candidate) on.
  EXPECT_EQ(manifest["skipped"][0]["path"], "avatar/contacts-ui-2026-03-15-10-02-07.log");
  EXPECT_EQ(manifest["directoryScanLimited"], false);

  for (std::size_t entries : {std::size_t{4096}, std::size_t{4097}}) {
    Fixture g;
    fs::create_directories(g.home / "avatar");
    // Starting at 1 leaves room for the contacts-ui log written below, so the avatar folder holds
    // exactly 4096 or 4097 entries: the last count that is scanned in full and the first that is
    // not.
    for (std::size_t i = 1; i < entries; ++i)
      std::ofstream(g.home / "avatar" / ("x-" + std::to_string(i)));
    // Directory order is unspecified, so a limited scan may never reach the avatar log. This file
    // guarantees a bundle, and with it a manifest to inspect, in both rounds.
    write_file(g.home / "20260315-error.log", record("2026-03-15T11:00:00Z"));
    write_file(g.home / "avatar/contacts-ui-2026-03-15-10-00-00.log",
               record("2026-03-15T11:00:00Z"));
    auto result = g.collect();
    ASSERT_TRUE(result && *result);
    const OJson m = OJson::parse(read_archive((*result)->bytes).back().content);
    EXPECT_EQ(m["directoryScanLimited"], entries > 4096) << entries;
  }
}

TEST(FeedbackBundle, ArchiveBudgetLetsALaterSmallerFileIn) {
  Fixture f;
  // A fixed seed gives the same text on each run, so the compressed size that the limits below
  // depend on stays put.
  std::mt19937 rng(7);
  std::string noisy;
  while (noisy.size() < 400000) {
    std::string text(100, ' ');
    // Yields characters from '!' to 'z'. Random text compresses poorly, which keeps the file
    // large; quotes and backslashes are then replaced because record() does not escape them.
    for (char& c : text) c = static_cast<char>('!' + rng() % 90);
    for (char& c : text)
      if (c == '"' || c == '\\') c = 'a';
    noisy += record("2026-03-15T11:00:00Z", text);
  }
  // The noisy file is the newer one, so it is tried first, and its failure must not end the
  // collection before the small file gets its turn.
  write_file(f.home / "20260315-error.log", noisy, kNow - 1min);
  write_file(f.home / "20260314-error.log", record("2026-03-15T11:00:00Z", "small"), kNow - 2min);
  fb::CollectLimits limits;
  // With the reserve taken off, 290000 - 72500 = 217500 bytes remain. The noisy file compresses
  // within the full 290000 but does not fit into that remainder, which gives the budget reason
  // rather than the compression one.
  limits.archive_limit =
      290000;  // reserve 72500: the noisy file (about 224000 compressed) cannot fit
  auto collected = f.collect(limits);
  ASSERT_TRUE(collected) << collected.error();
  ASSERT_TRUE(*collected);
  const auto entries = read_archive((*collected)->bytes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "desktop/20260314-error.log");
  const OJson manifest = OJson::parse(entries.back().content);
  EXPECT_EQ(reasons_of(manifest, "20260315-error.log"), std::vector<std::string>{"archive_budget"});

  // Compressed past the limit in the scratch archive: a read/compression skip.
  limits.archive_limit = 200000;
  // About 224000 compressed bytes now exceed the whole limit of 200000, so compression itself
  // stops and the reason differs from the one above.
  auto tight = f.collect(limits);
  ASSERT_TRUE(tight && *tight);
  const OJson m = OJson::parse(read_archive((*tight)->bytes).back().content);
  EXPECT_EQ(reasons_of(m, "20260315-error.log"),
            std::vector<std::string>{"compression_budget_or_read_failure"});

  // Input budget.
  limits = {};
  // One byte less than the noisy file needs, so it is refused on input size. The archive limit was
  // reset first; left at 200000 it could have caused the skip instead.
  limits.input_budget = noisy.size() - 1;
  auto budget = f.collect(limits);
  ASSERT_TRUE(budget && *budget);
  EXPECT_EQ(
      reasons_of(OJson::parse(read_archive((*budget)->bytes).back().content), "20260315-error.log"),
      std::vector<std::string>{"input_budget"});
}

TEST(FeedbackBundle, SnapshotRefusesReplacedAndTruncatedFiles) {
  Fixture f;
  write_file(f.home / "20260315-error.log", record("2026-03-15T11:00:00Z", "replaced"),
             kNow - 1min);
  write_file(f.home / "20260314-error.log", record("2026-03-15T11:00:00Z", "truncated"),
             kNow - 2min);
  write_file(f.home / "20260313-error.log", record("2026-03-15T11:00:00Z", "kept"), kNow - 3min);
  bool replaced = false, truncated = false;
  // The hook runs inside the collection and tells the stage from the files in the scratch folder.
  // Once bundle.zip exists, the newest log is replaced; once candidate.zip exists, the second log
  // is cut short. The flags make each change happen once.
  f.options.on_job_check = [&] {
    for (const auto& dir : fs::directory_iterator(f.temp)) {
      if (!replaced && fs::exists(dir.path() / "bundle.zip")) {
        write_file(f.home / "new", record("2026-03-15T11:00:00Z", "new"));
        // The rename puts a different file under the name already listed, which must be noticed
        // when the log is opened.
        fs::rename(f.home / "new", f.home / "20260315-error.log");
        replaced = true;
      }
      if (!truncated && fs::exists(dir.path() / "candidate.zip")) {
        // Here the file stays the same one but shrinks to 3 bytes, so fewer bytes can be read than
        // were found before.
        fs::resize_file(f.home / "20260314-error.log", 3);
        truncated = true;
      }
    }
  };
  auto collected = f.collect();
  ASSERT_TRUE(collected) << collected.error();
  ASSERT_TRUE(*collected);
  const OJson manifest = OJson::parse(read_archive((*collected)->bytes).back().content);
  EXPECT_EQ(reasons_of(manifest, "20260315-error.log"),
            std::vector<std::string>{"unreadable_or_changed"});
  EXPECT_EQ(reasons_of(manifest, "20260314-error.log"),
            std::vector<std::string>{"compression_budget_or_read_failure"});
  // The third log was left alone and must still be packed, so two files changing underneath do not
  // spoil the rest.
  ASSERT_EQ(manifest["selected"].size(), 1u);
  EXPECT_EQ(manifest["selected"][0]["sourcePath"], "20260313-error.log");
}

TEST(FeedbackBundle, CancellingAtAnyCheckLeavesNoScratchFolder) {
  Fixture f;
  std::string big;
  while (big.size() < 5 * 8192) big += record("2026-03-15T11:00:00Z", "line");
  write_file(f.home / "20260315-error.log", big);
  write_file(f.home / "avatar/contacts-ui-2026-03-15-10-00-00.log", record("2026-03-15T11:00:00Z"));
  int checks = 0;
  f.options.on_job_check = [&] { ++checks; };
  // This first run only counts the checks. The loop below repeats the same set-up once for each of
  // them, so there is a run that stops at every point where a stop can be noticed.
  ASSERT_TRUE(f.collect());
  const int total = checks;
  ASSERT_GT(total, 10);
  for (int n = 1; n <= total; ++n) {
    // A new fixture for each round, because the stop flag stays set once raised and scratch
    // leftovers must be traceable to a single run.
    Fixture g;
    write_file(g.home / "20260315-error.log", big);
    write_file(g.home / "avatar/contacts-ui-2026-03-15-10-00-00.log",
               record("2026-03-15T11:00:00Z"));
    int seen = 0;
    g.options.on_job_check = [&] {
      // Raises the flag during check n exactly. Even at the last check the result must be an
      // error, not a finished bundle.
      if (++seen == n) g.stop = true;
    };
    auto result = g.collect();
    ASSERT_FALSE(result) << "cancelled at check " << n;
    EXPECT_FALSE(g.scratch_left()) << "cancelled at check " << n;
  }
  // A deadline already past: timed out.
  Fixture late;
  write_file(late.home / "20260315-error.log", big);
  fb::CollectLimits limits;
  limits.timeout = std::chrono::steady_clock::duration::zero();
  EXPECT_EQ(late.collect(limits).error(), "Diagnostic collection timed out");
}

TEST(FeedbackBundle, NamesPathsAndOrder) {
  // The source decides the archive folder: top-level logs go under desktop, avatar paths stay as
  // they are, and profile files lose their long profile prefix.
  EXPECT_EQ(fb::archive_entry_name("20260315-error.log"), "desktop/20260315-error.log");
  EXPECT_EQ(fb::archive_entry_name("avatar/agent-run-2026-03-15-10-00-00.log"),
            "avatar/agent-run-2026-03-15-10-00-00.log");
  EXPECT_EQ(fb::archive_entry_name("profiles/prod/x/startup-error.json"),
            "server/startup-error.json");
  EXPECT_EQ(fb::archive_entry_name("profiles/prod/x/native/xdg-data/opencode/log/a.log"),
            "opencode/a.log");
  // The time part is matched by its digits, not as a real date, so 9999-99-99-99-99-99 passes. A
  // further number such as "-3" may follow it.
  for (const char* yes :
       {"contacts-ui-2026-03-15-10-00-00.log", "contacts-2026-03-15-10-00-00-3.log",
        "connector-operations-2026-03-15-10-00-00.log", "zorvek-avatar-9999-99-99-99-99-99.log"})
    EXPECT_TRUE(fb::is_avatar_log_name(yes)) << yes;
  // Near misses: no time at all, five number groups instead of six, a dash with no number after
  // it, an unknown prefix, and the wrong extension.
  for (const char* no : {"contacts-ui-latest.log", "contacts-ui-2026-03-15-10-00.log",
                         "agent-run-2026-03-15-10-00-00-.log", "unknown-2026-03-15-10-00-00.log",
                         "contacts-ui-2026-03-15-10-00-00.txt"})
    EXPECT_FALSE(fb::is_avatar_log_name(no)) << no;

  TempHome root("contained");
  fs::create_directories(root.path / "a/b");
  fs::create_symlink(root.path / "a", root.path / "link");
  // An empty relative path stands for the root itself and counts as contained.
  EXPECT_TRUE(fb::is_contained_path(root.path.string(), ""));
  EXPECT_TRUE(fb::is_contained_path(root.path.string(), "a//b"));
  // link/b exists and leads to a folder inside the root, but a path that passes through a link is
  // refused wherever it ends.
  EXPECT_FALSE(fb::is_contained_path(root.path.string(), "link/b"));
  EXPECT_FALSE(fb::is_contained_path(root.path.string(), "a/missing"));
  // From a, "b/../.." ends in the parent of a, outside the given root.
  EXPECT_FALSE(fb::is_contained_path((root.path / "a").string(), "b/../.."));

  std::vector<fb::DiagnosticCandidate> c = {{"b", 2, 10, 0}, {"x-error.log", 0, 5, 0},
                                            {"a", 2, 10, 0}, {"p/startup-error.json", 1, 1, 0},
                                            {"c", 2, 10, 5}, {"y-error.log", 0, 6, 0}};
  // The second value sorts upwards, then the third and fourth downwards, then the path upwards.
  // "c" leads its group because its fourth value is 5 against 0. "b" stands before "a" in the
  // input, so a stable sort gives a, b only if the paths are really compared.
  std::stable_sort(c.begin(), c.end(), fb::candidate_order);
  std::vector<std::string> order;
  for (const auto& x : c) order.push_back(x.relative_path);
  EXPECT_EQ(order, (std::vector<std::string>{"y-error.log", "x-error.log", "p/startup-error.json",
                                             "c", "a", "b"}));
}
