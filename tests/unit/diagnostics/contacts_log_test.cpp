/*
 * Follows a contacts log report from JSON to a line on disk and on to the deletion of its file.
 * The first tests cover reading a payload, checking it and turning it into a record; the next
 * cover file names, the writer's choice of file and pruning; the last cover the queue, the service
 * and the writer thread that join these steps. Times are passed in or come from injected clocks
 * wherever a date or an age matters, so day changes and week-old files need no waiting. Files go
 * into a TempHome made by the test that uses them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "diagnostics/contacts_log.h"
#include "diagnostics_fixture.h"
#include "support/wait.h"
#include "util/crypto.h"
#include "util/hex.h"
#include "util/time.h"

namespace cl = diagnostics::contacts_log;
namespace fs = std::filesystem;
using diagnostics_test::TempHome;
using Json = nlohmann::json;
using namespace std::chrono;

namespace {

// The text must be valid RFC 3339, because the parse result is dereferenced without a check.
system_clock::time_point at(std::string_view rfc3339) { return *util::parse_rfc3339(rfc3339); }

// For input that must be readable. A failure is recorded and an empty payload returned, so the
// calling test goes on. Values out of range, such as a status code of 42, still get through here;
// build_contacts_log_record is what refuses them.
cl::ContactsLogPayload payload_of(const Json& j) {
  auto p = cl::payload_from_json(j);
  EXPECT_TRUE(p) << p.error();
  return p ? *p : cl::ContactsLogPayload{};
}

const std::string kUuid = "123e4567-e89b-12d3-a456-426614174000";

// Lists directories and links as well as files. The iterator's order is unspecified, so the names
// are sorted to compare with a fixed list. A missing folder throws.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The temporary stream closes at the end of the statement, so the file is complete on disk when
// this returns.
void touch(const fs::path& p) { std::ofstream(p) << "x\n"; }

// The order of the members matters: dir is computed from home and writer from dir, and destruction
// runs the other way, so the writer goes before its home. Only the path is computed here; creating
// the folders is left to the test or the writer. The writer starts with no current file.
struct AvatarHome {
  TempHome home{"contacts-log"};
  fs::path dir = home.path / "data" / "avatar";
  cl::ContactsLogWriter writer{dir.string(), std::nullopt};
};

}  // namespace

TEST(ContactsLog, RecordsFromPayloadsOrNothing) {
  const auto now = at("2026-03-15T01:41:07.123Z");
  // An account appears in the log as the first 12 bytes of its SHA-256, 24 hex digits. The span
  // points into a temporary digest, which lives until the end of this statement, after the hex
  // text has been made.
  const std::string ref =
      util::hex_encode_lower(std::span<const std::uint8_t>(util::sha256("acct-1").data(), 12));
  struct Case {
    Json payload;
    // Empty means the whole record is dropped, not just the bad field. Fields that are absent or
    // null are left out of the line, and keys come in alphabetical order. The level is warn for
    // the result failed, while cancelled stays info even with the reason http_error. A durationMs
    // of 604800000, seven days, passes and one more does not; statusCode must lie in 100 to 599.
    // UUIDs need the hyphenated form and keep their letter case.
    std::optional<std::string> line;
  } cases[] = {
      {Json{{"event", "refresh_clicked"}},
       R"({"event":"refresh_clicked","level":"info","time":"2026-03-15T01:41:07.123Z"})"},
      {Json{{"event", "request_finished"},
            {"result", "failed"},
            {"operation", {{"preview", nullptr}}}},
       R"({"event":"request_finished","level":"warn","operation":"preview","result":"failed","time":"2026-03-15T01:41:07.123Z"})"},
      {Json{{"event", "notice_failed"}, {"result", "cancelled"}, {"reason", "http_error"}},
       R"({"event":"notice_failed","level":"info","reason":"http_error","result":"cancelled","time":"2026-03-15T01:41:07.123Z"})"},
      {Json{{"event", "notice_shown"}, {"result", "no_evidence"}, {"operation", nullptr}},
       R"({"event":"notice_shown","level":"info","result":"no_evidence","time":"2026-03-15T01:41:07.123Z"})"},
      {Json{{"event", "refresh_rejected"},
            {"accountId", "acct-1"},
            {"requestId", "123E4567-E89B-12D3-A456-426614174000"},
            {"contactId", kUuid},
            {"jobId", kUuid},
            {"durationMs", 604800000},
            {"statusCode", 599}},
       R"({"accountRef":")" + ref + R"(","contactId":")" + kUuid +
           R"(","durationMs":604800000,"event":"refresh_rejected","jobId":")" + kUuid +
           R"(","level":"info","requestId":"123E4567-E89B-12D3-A456-426614174000","statusCode":599,"time":"2026-03-15T01:41:07.123Z"})"},
      {Json{{"event", "refresh_clicked"}, {"durationMs", 0}, {"statusCode", 100}},
       R"({"durationMs":0,"event":"refresh_clicked","level":"info","statusCode":100,"time":"2026-03-15T01:41:07.123Z"})"},
      {Json{{"event", "refresh_clicked"}, {"requestId", "123e4567e89b12d3a456426614174000"}},
       std::nullopt},
      {Json{{"event", "refresh_clicked"}, {"requestId", "{123e4567-e89b-12d3-a456-426614174000}"}},
       std::nullopt},
      {Json{{"event", "refresh_clicked"}, {"jobId", "123e4567-e89b-12d3-a456-42661417400g"}},
       std::nullopt},
      {Json{{"event", "refresh_clicked"}, {"contactId", "123e4567-e89b-12d3-a456_426614174000"}},
       std::nullopt},
      {Json{{"event", "refresh_clicked"}, {"accountId", std::string(257, 'a')}}, std::nullopt},
      {Json{{"event", "refresh_clicked"}, {"durationMs", 604800001}}, std::nullopt},
      {Json{{"event", "refresh_clicked"}, {"statusCode", 99}}, std::nullopt},
      {Json{{"event", "refresh_clicked"}, {"statusCode", 600}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cl::build_contacts_log_record(payload_of(c.payload), now), c.line)
        << c.payload.dump();

  // 256 bytes pass, and the empty id has its own reference; the id itself is never written.
  auto p = payload_of(Json{{"event", "refresh_clicked"}, {"accountId", std::string(256, 'a')}});
  auto line = cl::build_contacts_log_record(p, now);
  ASSERT_TRUE(line);
  // Had the id been copied into the line, it would show up as a run of this letter.
  EXPECT_EQ(line->find("aaaa"), std::string::npos);
  // An empty id is not the same as an absent one: it gives the hash of the empty string, where an
  // absent id gives no accountRef.
  p.account_id = "";
  EXPECT_EQ(Json::parse(*cl::build_contacts_log_record(p, now))["accountRef"],
            util::hex_encode_lower(std::span<const std::uint8_t>(util::sha256("").data(), 12)));
  // Whole seconds carry no fraction.
  EXPECT_EQ(Json::parse(*cl::build_contacts_log_record(p, at("2026-03-15T01:41:07Z")))["time"],
            "2026-03-15T01:41:07Z");
}

// The names are spelled out here because they are the accepted input and the written output at
// once; renaming one breaks both directions.
TEST(ContactsLog, EveryEnumerationValueReadsAndWritesBack) {
  const char* events[] = {
      "request_finished",       "refresh_clicked",      "refresh_accepted",
      "refresh_status_changed", "refresh_check_failed", "refresh_check_recovered",
      "refresh_restored",       "refresh_rejected",     "notice_shown",
      "notice_acknowledged",    "notice_failed"};
  const char* operations[] = {"list",
                              "detail",
                              "update",
                              "blacklist_add",
                              "tags_list",
                              "tags_create",
                              "tags_update",
                              "tags_delete",
                              "tag_assign",
                              "tag_remove",
                              "blacklist_list",
                              "blacklist_remove",
                              "classification_read",
                              "classification_update",
                              "rule_read",
                              "rule_update",
                              "sync_status",
                              "refresh",
                              "refresh_status",
                              "preview"};
  const char* results[] = {"succeeded", "failed",      "cancelled", "pending",
                           "running",   "no_evidence", "obsolete"};
  const char* reasons[] = {"http_error",       "request_failed", "cancelled",
                           "invalid_response", "unavailable",    "display_failed"};
  for (const char* e : events)
    EXPECT_EQ(cl::read_contacts_log_payload(Json{{"event", e}}).value()["event"], e);
  // The event is wrong on purpose: list is an operation and not an event. The error must name the
  // event and its choices for each operation tried, so a valid operation cannot hide a bad event.
  for (const char* o : operations)
    EXPECT_EQ(
        cl::read_contacts_log_payload(Json{{"event", "list"}, {"operation", o}}).error(),
        std::string(
            "unknown variant `list`, expected one of `request_finished`, `refresh_clicked`, "
            "`refresh_accepted`, `refresh_status_changed`, `refresh_check_failed`, "
            "`refresh_check_recovered`, `refresh_restored`, `refresh_rejected`, `notice_shown`, "
            "`notice_acknowledged`, `notice_failed`"));
  // The same operations with a valid event are accepted and come back unchanged.
  for (const char* o : operations)
    EXPECT_EQ(cl::read_contacts_log_payload(Json{{"event", "notice_shown"}, {"operation", o}})
                  .value()["operation"],
              o);
  for (const char* r : results)
    EXPECT_EQ(cl::read_contacts_log_payload(Json{{"event", "notice_shown"}, {"result", r}})
                  .value()["result"],
              r);
  for (const char* r : reasons)
    EXPECT_EQ(cl::read_contacts_log_payload(Json{{"event", "notice_shown"}, {"reason", r}})
                  .value()["reason"],
              r);
}

TEST(ContactsLog, PayloadReaderRefusesWhatItCannotRead) {
  // The messages are compared whole, so a change of wording or of field order in the reader shows
  // up here. Only the shape and the integer type are checked at this stage: 70000 exceeds the u16
  // limit of 65535, while 42 would be read and refused later. A null event is a type error,
  // although a null operation counts as absent. An event may also be a map, but only with a single
  // key whose value is null.
  struct Case {
    Json input;
    std::string error;
  } cases[] = {
      {Json::object(), "missing field `event`"},
      {Json{{"event", nullptr}}, "invalid type: null, expected string or map"},
      {Json{{"event", "refresh_clicked"}, {"note", "x"}},
       "unknown field `note`, expected one of `event`, `operation`, `result`, `reason`, "
       "`accountId`, `requestId`, "
       "`contactId`, `jobId`, `durationMs`, `statusCode`"},
      {Json{{"event", "refresh_clicked"}, {"statusCode", 70000}},
       "invalid value: integer `70000`, expected u16"},
      {Json{{"event", "refresh_clicked"}, {"durationMs", -1}},
       "invalid value: integer `-1`, expected u64"},
      {Json{{"event", "refresh_clicked"}, {"jobId", 5}},
       "invalid type: integer `5`, expected a string"},
      {Json{{"event", {{"refresh_clicked", nullptr}, {"notice_shown", nullptr}}}},
       "invalid value: map, expected map with a single key"},
      {Json{{"event", {{"refresh_clicked", 1}}}}, "invalid type: integer `1`, expected unit"},
      {Json::array({"refresh_clicked"}),
       "invalid length 1, expected struct ContactsLogPayload with 10 elements"},
      {Json(3), "invalid type: integer `3`, expected struct ContactsLogPayload"},
  };
  for (const auto& c : cases) {
    auto read = cl::read_contacts_log_payload(c.input);
    ASSERT_FALSE(read) << c.input.dump();
    EXPECT_EQ(read.error(), c.error);
  }
  // An array gives the ten fields by position: event, operation, result, reason, accountId,
  // requestId, contactId, jobId, durationMs, statusCode. So 5 is the duration and 200 the status,
  // and the four nulls leave no keys in the result.
  auto array = cl::read_contacts_log_payload(Json::array(
      {"notice_shown", "preview", nullptr, nullptr, "a", kUuid, nullptr, nullptr, 5, 200}));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, (Json{{"event", "notice_shown"},
                          {"operation", "preview"},
                          {"accountId", "a"},
                          {"requestId", kUuid},
                          {"durationMs", 5},
                          {"statusCode", 200}}));
}

TEST(ContactsLog, FileNamesAndTheirOrder) {
  struct Case {
    const char* name;
    // The name's date and time read as UTC, in Unix seconds; a trailing number such as -12 does
    // not change it. Empty means the name is not a contacts log, which later keeps pruning away
    // from it. The date must exist: 29 February passes for 2024 and fails for 2026, and month 13
    // and hour 24 fail too.
    std::optional<std::int64_t> stamp;
  } cases[] = {
      {"contacts-ui-2026-03-15-01-41-07.log", 1773538867},
      {"contacts-ui-2026-03-15-01-41-07-12.log", 1773538867},
      {"contacts-ui-2024-02-29-23-59-59.log", 1709251199},
      {"contacts-ui-2026-02-29-00-00-00.log", std::nullopt},
      {"contacts-ui-2026-13-01-00-00-00.log", std::nullopt},
      {"contacts-ui-2026-03-15-24-00-00.log", std::nullopt},
      {"contacts-ui-latest.log", std::nullopt},
      {"contacts-ui-2026-3-15-01-41-07.log", std::nullopt},
      {"contacts-ui-2026-03-15-01-41-07-1-2.log", std::nullopt},
      {"contacts-ui-2026-03-15-01-41-07-x.log", std::nullopt},
      {"contacts-ui-2026-03-15-01-41-07.txt", std::nullopt},
      {"other-2026-03-15-01-41-07.log", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cl::parse_contacts_log_name(c.name), c.stamp) << c.name;

  // The fraction is cut, not rounded: 07.9 still gives 07. Number 0 adds no suffix.
  EXPECT_EQ(cl::contacts_log_file_name(at("2026-03-15T01:41:07.9Z"), 0),
            "contacts-ui-2026-03-15-01-41-07.log");
  EXPECT_EQ(cl::contacts_log_file_name(at("2026-03-15T01:41:07Z"), 2),
            "contacts-ui-2026-03-15-01-41-07-2.log");

  // The second member is the stamp to sort by, given by hand here and not taken from the name.
  // Equal stamps fall back to the trailing number, compared as a number, so 2 comes before 10. A
  // number too big for 32 bits lands beside the unnumbered name, ahead of 2. Full ties keep their
  // input order, which is why b stays before a.
  std::vector<cl::CollectedLog> logs = {{"/d/contacts-ui-2026-03-15-01-41-07-10.log", 5},
                                        {"/d/contacts-ui-2026-03-15-01-41-07-2.log", 5},
                                        {"/d/b", 4},
                                        {"/d/contacts-ui-2026-03-15-01-41-07.log", 5},
                                        {"/d/a", 4},
                                        {"/d/contacts-ui-2026-03-15-01-41-07-99999999999.log", 5}};
  cl::sort_logs_oldest_first(logs);
  std::vector<std::string> order;
  for (const auto& l : logs) order.push_back(fs::path(l.path).filename().string());
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "contacts-ui-2026-03-15-01-41-07.log",
                                             "contacts-ui-2026-03-15-01-41-07-99999999999.log",
                                             "contacts-ui-2026-03-15-01-41-07-2.log",
                                             "contacts-ui-2026-03-15-01-41-07-10.log"}));
}

TEST(ContactsLog, WriterCreatesOwnerOnlyFilesPerUtcDayAndNumbersTakenNames) {
  AvatarHome h;
  const auto p = payload_of(Json{{"event", "refresh_clicked"}});
  ASSERT_TRUE(cl::write_contacts_log_record(h.writer, p, at("2026-03-15T23:59:59Z")));
  // Half a second later on the same day, so the line is appended to the file named after the first
  // record.
  ASSERT_TRUE(cl::write_contacts_log_record(h.writer, p, at("2026-03-15T23:59:59.5Z")));
  // Neither folder was made by the test, so these modes are the writer's own: both are closed to
  // group and others.
  EXPECT_EQ(diagnostics_test::mode_of(h.dir), 0700u);
  EXPECT_EQ(diagnostics_test::mode_of(h.dir.parent_path()), 0700u);
  const auto first = h.dir / "contacts-ui-2026-03-15-23-59-59.log";
  EXPECT_EQ(diagnostics_test::mode_of(first), 0600u);
  EXPECT_EQ(diagnostics_test::read_lines(first).size(), 2u);

  // Only one second later, but a new UTC day, which is enough to start a new file.
  ASSERT_TRUE(cl::write_contacts_log_record(h.writer, p, at("2026-03-16T00:00:00Z")));
  EXPECT_EQ(diagnostics_test::read_lines(h.dir / "contacts-ui-2026-03-16-00-00-00.log").size(), 1u);

  // A name taken for the same second gets the next number.
  touch(h.dir / "contacts-ui-2026-03-17-10-00-00.log");
  touch(h.dir / "contacts-ui-2026-03-17-10-00-00-1.log");
  // The new day forces a new file, and the plain name and number 1 are taken, so the writer
  // arrives at 2. It must not append to a file it finds: a single line in the new file shows that.
  ASSERT_TRUE(cl::write_contacts_log_record(h.writer, p, at("2026-03-17T10:00:00Z")));
  EXPECT_EQ(diagnostics_test::read_lines(h.dir / "contacts-ui-2026-03-17-10-00-00-2.log").size(),
            1u);

  // A payload failing the checks writes nothing and is no error.
  auto bad = p;
  // Below the lowest accepted status code, 100.
  bad.status_code = 42;
  ASSERT_TRUE(cl::write_contacts_log_record(h.writer, bad, at("2026-03-17T10:00:01Z")));
  EXPECT_EQ(diagnostics_test::read_lines(h.dir / "contacts-ui-2026-03-17-10-00-00-2.log").size(),
            1u);
}

// The byte count is set by hand, so the limit is reached without writing megabytes.
TEST(ContactsLog, WriterMovesOnExactlyPastFiveMebibytes) {
  AvatarHome h;
  const auto p = payload_of(Json{{"event", "refresh_clicked"}});
  const auto t0 = at("2026-03-15T10:00:00Z");
  // The added 1 is the newline, which counts towards the limit. The length is measured with the
  // same time as the records written below, so it matches them exactly.
  const auto line_bytes = cl::build_contacts_log_record(p, t0 + 1s)->size() + 1;
  ASSERT_TRUE(cl::write_contacts_log_record(h.writer, p, t0));
  // A copy of the path, since current is replaced when the writer moves on.
  const std::string first = h.writer.current->path;
  // Exactly at the limit: the same file.
  h.writer.current->bytes = cl::kMaxFileBytes - line_bytes;
  ASSERT_TRUE(cl::write_contacts_log_record(h.writer, p, t0 + 1s));
  EXPECT_EQ(h.writer.current->path, first);
  EXPECT_EQ(h.writer.current->bytes, cl::kMaxFileBytes);
  // One byte more: a new file.
  h.writer.current->bytes = cl::kMaxFileBytes - line_bytes + 1;
  ASSERT_TRUE(cl::write_contacts_log_record(h.writer, p, t0 + 1s));
  EXPECT_NE(h.writer.current->path, first);
  // Named after the second of the record that caused the change, 10:00:01, so the name is free and
  // needs no number.
  EXPECT_EQ(fs::path(h.writer.current->path).filename(), "contacts-ui-2026-03-15-10-00-01.log");
  // The record at t0 and the one that fitted exactly; the third went to the new file.
  EXPECT_EQ(diagnostics_test::read_lines(first).size(), 2u);
}

TEST(ContactsLog, ALinkedAvatarFolderIsNeverWrittenThrough) {
  AvatarHome h;
  const auto real = h.home.path / "real";
  fs::create_directories(real);
  fs::create_directories(h.dir.parent_path());
  // The avatar folder itself is the link here, pointing at a real and writable folder, so a plain
  // open would succeed.
  fs::create_symlink(real, h.dir);
  auto written = cl::write_contacts_log_record(
      h.writer, payload_of(Json{{"event", "refresh_clicked"}}), at("2026-03-15T10:00:00Z"));
  // Unlike a payload that fails its checks, a bad folder is reported as an error.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "invalid log directory");
  EXPECT_TRUE(fs::is_empty(real));
  // A linked data home is refused the same way.
  AvatarHome linked_home;
  // Here the parent is the link and the avatar folder does not exist yet. The check has to cover
  // the parent too, or the folder would be created on the far side of the link.
  fs::create_symlink(real, linked_home.home.path / "data");
  EXPECT_EQ(cl::ensure_contacts_log_dir(linked_home.dir.string()).error(), "invalid log directory");
}

TEST(ContactsLog, PruningByAgeAndCountSparesTheCurrentFileAndForeignNames) {
  AvatarHome h;
  fs::create_directories(h.dir);
  // Seven days before this is 2026-03-13T12:00:00Z. Age comes from the stamp in the name and not
  // from the file's own time, since these files are all created just now.
  const auto now = at("2026-03-20T12:00:00Z");
  // Exactly 604799 s old stays; 604800 s goes, even with few files.
  touch(h.dir / "contacts-ui-2026-03-13-12-00-01.log");
  touch(h.dir / "contacts-ui-2026-03-13-12-00-00.log");
  // None of these names parses to a stamp, so pruning leaves them alone, however old the third one
  // looks.
  for (const char* foreign : {"contacts-ui-latest.log", "contacts-ui-2026-13-01-00-00-00.log",
                              "contacts-ui-2026-03-01-24-00-00.log", "other.log"})
    touch(h.dir / foreign);
  // A directory and a link with valid, long expired names also stay: only regular files are
  // deleted.
  fs::create_directory(h.dir / "contacts-ui-2026-01-01-00-00-00.log");
  fs::create_symlink(h.dir / "other.log", h.dir / "contacts-ui-2026-01-02-00-00-00.log");
  ASSERT_TRUE(cl::prune_contacts_logs(h.writer, now));
  auto names = names_in(h.dir);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "contacts-ui-2026-01-01-00-00-00.log", "contacts-ui-2026-01-02-00-00-00.log",
                "contacts-ui-2026-03-01-24-00-00.log", "contacts-ui-2026-03-13-12-00-01.log",
                "contacts-ui-2026-13-01-00-00-00.log", "contacts-ui-latest.log", "other.log"}));

  // Twelve young files: the two lowest (stamp, N) go; the current file is spared for the third.
  AvatarHome c;
  fs::create_directories(c.dir);
  // These two share the stamp 01:00:00 and differ only in their number, 0 and 1, so they are the
  // oldest and the number decides between them.
  std::vector<std::string> twelve = {"contacts-ui-2026-03-20-01-00-00.log",
                                     "contacts-ui-2026-03-20-01-00-00-1.log"};
  // The counter becomes the seconds, padded to two digits because a single digit would not parse:
  // 2 gives 02-00-02.
  for (int i = 2; i < 12; ++i)
    twelve.push_back("contacts-ui-2026-03-20-02-00-" + std::string(i < 10 ? "0" : "") +
                     std::to_string(i) + ".log");
  for (const auto& n : twelve) touch(c.dir / n);
  // Makes the oldest file the current one. Only the path has to be right, so the descriptor is
  // left empty.
  c.writer.current = cl::CurrentFile{(c.dir / twelve[0]).string(), util::Fd(), {}, 0};
  ASSERT_TRUE(cl::prune_contacts_logs(c.writer, now));
  names = names_in(c.dir);
  // Ten files may remain, and the current one counts among them. Oldest first, twelve[0] is
  // spared, so twelve[1] and twelve[2] go, and 12 - 2 = 10.
  EXPECT_EQ(names.size(), 10u);
  EXPECT_TRUE(std::find(names.begin(), names.end(), twelve[0]) != names.end());
  EXPECT_TRUE(std::find(names.begin(), names.end(), twelve[1]) == names.end());
  EXPECT_TRUE(std::find(names.begin(), names.end(), twelve[2]) == names.end());

  // A missing folder is no error and creates nothing.
  AvatarHome fresh;
  ASSERT_TRUE(cl::prune_contacts_logs(fresh.writer, now));
  EXPECT_FALSE(fs::exists(fresh.dir));
}

TEST(ContactsLog, QueueDropsThe257thOfferWithoutWaiting) {
  cl::LogQueue queue;
  const auto p = payload_of(Json{{"event", "refresh_clicked"}});
  for (std::size_t i = 0; i < cl::kQueueCapacity; ++i) ASSERT_TRUE(queue.try_offer(p));
  const auto before = steady_clock::now();
  // A full queue refuses the offer at once. The one second below is a wide margin for a slow
  // machine; an offer that waited for room would hang here, since nothing is taking payloads out.
  EXPECT_FALSE(queue.try_offer(p));
  EXPECT_LT(steady_clock::now() - before, 1s);
  cl::ContactsLogPayload out;
  // The deadline is already reached, yet a waiting payload is still handed out. That frees one
  // place for the next offer.
  EXPECT_EQ(queue.wait_pop(steady_clock::now(), out), cl::LogQueue::Wait::Payload);
  EXPECT_TRUE(queue.try_offer(p));
  queue.close();
  EXPECT_FALSE(queue.try_offer(p));
  // Closed: what is left drains first.
  std::size_t drained = 0;
  while (queue.wait_pop(steady_clock::now() + 1h, out) == cl::LogQueue::Wait::Payload) ++drained;
  // One payload was taken and one put back, so a full queue drains. The loop ends because a
  // closed, empty queue reports something other than a payload without waiting out the hour.
  EXPECT_EQ(drained, cl::kQueueCapacity);
}

TEST(ContactsLog, ServiceStartsOnTheFirstValidReportAndStopsCleanly) {
  TempHome home("contacts-svc");
  // An old file from an earlier run goes at thread start; a young one stays.
  const auto avatar = home.path / "avatar";
  // The service is given the data home and adds the avatar folder itself, so this path has to
  // match the one it builds.
  fs::create_directories(avatar);
  touch(avatar / "contacts-ui-2000-01-01-00-00-00.log");
  {
    cl::ContactsLogService service;
    // Reads without error but fails the range check, so it must neither be queued nor start the
    // thread.
    auto bad = payload_of(Json{{"event", "refresh_clicked"}, {"statusCode", 42}});
    EXPECT_FALSE(service.enqueue(bad, home.path.string()));
    EXPECT_FALSE(service.started());
    EXPECT_TRUE(
        service.enqueue(payload_of(Json{{"event", "refresh_clicked"}}), home.path.string()));
    EXPECT_TRUE(service.started());
    EXPECT_TRUE(service.enqueue(payload_of(Json{{"event", "notice_shown"}}), home.path.string()));
    // Both accepted records must be on disk when this returns, because the file is read right
    // after the block. From here on the service refuses reports, even valid ones.
    service.stop();
    EXPECT_FALSE(service.enqueue(payload_of(Json{{"event", "notice_shown"}}), home.path.string()));
  }
  auto names = names_in(avatar);
  // One name means that the old file is gone and that both records share one new file.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("contacts-ui-"));
  const auto lines = diagnostics_test::read_lines(avatar / names[0]);
  // The lines keep the order of the reports, so notice_shown is the second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[1])["event"], "notice_shown");

  // No data home at the first valid report: never started, even once one exists.
  cl::ContactsLogService unavailable;
  // The data home is passed as a result that may hold an error. The first valid report settles the
  // matter for good, so the usable path in the next call is refused too.
  EXPECT_FALSE(
      unavailable.enqueue(payload_of(Json{{"event", "refresh_clicked"}}), util::fail("no home")));
  EXPECT_FALSE(
      unavailable.enqueue(payload_of(Json{{"event", "refresh_clicked"}}), home.path.string()));
  EXPECT_FALSE(unavailable.started());
}

TEST(ContactsLog, WriterThreadPrunesOnItsTimerWithInjectedClocks) {
  TempHome home("contacts-timer");
  const auto avatar = home.path / "avatar";
  fs::create_directories(avatar);
  // Atomic because the writer thread reads the clocks while the test moves them.
  std::atomic<std::int64_t> utc_seconds{1773576000};  // 2026-03-15T12:00:00Z
  std::atomic<std::int64_t> mono_seconds{0};
  cl::WriterClock clock;
  // The clocks capture locals by reference, so the thread must be joined before this test returns.
  clock.utc = [&] { return system_clock::time_point{seconds{utc_seconds.load()}}; };
  clock.monotonic = [&] { return steady_clock::time_point{seconds{mono_seconds.load()}}; };
  clock.prune_interval = 21600s;
  cl::LogQueue queue;
  std::thread writer([&] { cl::run_contacts_log_writer(avatar.string(), queue, clock); });
  const auto p = payload_of(Json{{"event", "refresh_clicked"}});
  ASSERT_TRUE(queue.try_offer(p));
  // Waits until the first record is written under the old time. Moving the clocks sooner could
  // date its file eight days later, and the prune would then keep it.
  ASSERT_TRUE(test_support::wait_until("the first record's file",
                                       [&] { return names_in(avatar).size() == 1; }));
  // Eight days on and one interval later, a wake that writes nothing still runs the timed prune,
  // which closes the stale current file and deletes it.
  utc_seconds += 8 * 86400;
  mono_seconds += 21600;
  auto unwritten = p;
  // The queue accepts this payload without checking it, so it wakes the thread, but it produces no
  // record. A valid one would start a new file and leave the folder non-empty.
  unwritten.status_code = 42;
  ASSERT_TRUE(queue.try_offer(unwritten));
  // Closing lets the writer finish what is queued and then return; without it the join would not
  // end.
  queue.close();
  writer.join();
  EXPECT_TRUE(names_in(avatar).empty());
}
