/*
 * Checks the error log from single values up to the command that appends a record. The early tests
 * call the truncation, sanitising and record functions directly with a fixed clock and pid, so
 * whole results can be compared. Later ones append to a temporary home and read the files back,
 * covering day changes, file mode, links, FIFOs and a home that cannot be created. The last test
 * covers the reader that accepts a payload as an object or as a positional array. Tests share no
 * state; whatever touches the disk gets its own TempHome.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "diagnostics/error_log.h"
#include "diagnostics_fixture.h"
#include "support/wait.h"
#include "util/fd.h"
#include "util/time.h"

namespace el = diagnostics::error_log;
using diagnostics_test::TempHome;
using Json = nlohmann::json;
using namespace std::chrono;

namespace {

// The count n is in units, not bytes: 16000 copies of the two-byte "\xC3\xA9" give 32000 bytes but
// 16000 characters, which is the difference the truncation cases rely on.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The parse result is dereferenced unchecked, so callers must pass a valid RFC 3339 literal.
system_clock::time_point at(std::string_view rfc3339) { return *util::parse_rfc3339(rfc3339); }

el::ErrorLogPayload minimal() {
  el::ErrorLogPayload p;
  p.source = "chat";
  p.message = "boom";
  return p;
}

// Offset 0 makes the written timestamp end in Z and the file date equal the UTC date, whatever
// zone the machine is in.
el::Clock utc(std::string_view when) { return el::Clock{at(when), 0}; }

// A brand whose name the failure texts carry.
brand::build_variant::Brand tevaro() {
  brand::build_variant::Brand brand;
  brand.display_name = "Tevaro";
  return brand;
}

}  // namespace

// The limit is 16000 characters and the suffix counts the characters removed. For 16002 two-byte
// characters (32004 bytes), 16000 stay and the suffix says 2, not 4.
TEST(ErrorLog, TruncationCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {repeat("a", 16000), repeat("a", 16000)},
      {repeat("a", 16001), repeat("a", 16000) + "...<truncated 1 chars>"},
      {repeat("b", 16005), repeat("b", 16000) + "...<truncated 5 chars>"},
      // 16000 four-byte characters (64000 bytes) stay whole; one more is cut at a character edge.
      {repeat("\xF0\x9F\x98\x80", 16000), repeat("\xF0\x9F\x98\x80", 16000)},
      {repeat("\xC3\xA9", 16002), repeat("\xC3\xA9", 16000) + "...<truncated 2 chars>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(el::truncate_error_log_value(c.text), c.expected);
}

// A key is matched regardless of case and also when the credential word is only part of it, so
// "secretary" and "myPassword" are redacted while "passwd", "auth" and "key" are not. The whole
// value under a matching key is replaced, even when it is an object, an array or null.
TEST(ErrorLog, SanitisingRedactsCredentialKeysAtAnyDepthAndTruncatesStrings) {
  const std::string long_text = repeat("x", 20000);
  // 20000 characters less the 16000 kept leaves 4000 for the suffix.
  const std::string cut = repeat("x", 16000) + "...<truncated 4000 chars>";
  struct Case {
    Json input;
    Json expected;
  } cases[] = {
      {Json{{"headers",
             {{"Authorization", "Bearer t"},
              {"X-Api-Key", "k"},
              {"Set-Cookie", "c"},
              {"access-token", "a"},
              {"Accept", "json"}}}},
       Json{{"headers",
             {{"Authorization", "<redacted>"},
              {"X-Api-Key", "<redacted>"},
              {"Set-Cookie", "<redacted>"},
              {"access-token", "<redacted>"},
              {"Accept", "json"}}}}},
      {Json{{"secretary", 1},
            {"tokens", 2},
            {"myPassword", 3},
            {"passwd", 4},
            {"auth", 5},
            {"key", 6},
            {"CREDENTIALS", 7},
            {"apiKey", 8}},
       Json{{"secretary", "<redacted>"},
            {"tokens", "<redacted>"},
            {"myPassword", "<redacted>"},
            {"passwd", 4},
            {"auth", 5},
            {"key", 6},
            {"CREDENTIALS", "<redacted>"},
            {"apiKey", "<redacted>"}}},
      {Json{{"password", {{"nested", 1}}}, {"token", Json::array({1, 2})}, {"cookie", nullptr}},
       Json{{"password", "<redacted>"}, {"token", "<redacted>"}, {"cookie", "<redacted>"}}},
      {Json::array({Json{{"secret", "s"}, {"note", long_text}},
                    Json::array({Json{{"api-key", "k"}}, long_text})}),
       Json::array({Json{{"secret", "<redacted>"}, {"note", cut}},
                    Json::array({Json{{"api-key", "<redacted>"}}, cut})})},
      {Json(long_text), Json(cut)},
      {Json(42), Json(42)},
      {Json(false), Json(false)},
      {Json(nullptr), Json(nullptr)},
  };
  // Some inputs hold 20000-character strings, so a failure message shows only the first 200 bytes
  // of the input.
  for (const auto& c : cases)
    EXPECT_EQ(el::sanitize_error_log_value(c.input), c.expected) << c.input.dump().substr(0, 200);
}

TEST(ErrorLog, RecordKeysLevelAndOptionalValues) {
  const auto clock = utc("2026-03-15T09:41:07Z");
  // Comparing the entire line pins the alphabetical key order, the default level "error", and that
  // optional values left unset produce no key at all.
  EXPECT_EQ(
      el::record_line(minimal(), clock, 77),
      R"({"level":"error","message":"boom","pid":77,"source":"chat","timestamp":"2026-03-15T09:41:07Z"})");

  auto p = minimal();
  // An empty level and a false details value are still values: they must be written as given, not
  // replaced by the default or dropped as missing.
  p.level = "";
  p.details = false;
  p.component = "composer";
  Json line = Json::parse(el::record_line(p, clock, 1));
  EXPECT_EQ(line["level"], "");
  EXPECT_EQ(line["details"], false);
  EXPECT_EQ(line["component"], "composer");

  p.level = repeat("w", 20000);  // written whole
  EXPECT_EQ(Json::parse(el::record_line(p, clock, 1))["level"].get<std::string>().size(), 20000u);

  // Payload texts themselves are never scanned for credentials.
  p.source = "token";
  // A credential word inside a value is not a credential key, so both texts must come back
  // unchanged.
  p.message = "password=1";
  line = Json::parse(el::record_line(p, clock, 1));
  EXPECT_EQ(line["source"], "token");
  EXPECT_EQ(line["message"], "password=1");
}

// POSIX TZ strings count westwards, so "CST-8" is UTC+8: 16:30Z becomes 00:30 on the 16th and the
// record moves to that day's file. "NST+3:30" works the other way, taking 02:00Z on the 15th back
// to 22:30 on the 14th.
TEST(ErrorLog, LocalTimeAndDailyFileFollowTheTimeZone) {
  struct Case {
    const char* tz;
    const char* instant;
    const char* timestamp;
    const char* file;
  } cases[] = {
      {"UTC0", "2026-03-15T16:30:00.25Z", "2026-03-15T16:30:00.25Z", "20260315-error.log"},
      {"CST-8", "2026-03-15T16:30:00.25Z", "2026-03-16T00:30:00.25+08:00", "20260316-error.log"},
      {"NST+3:30", "2026-03-15T02:00:00.123456789Z", "2026-03-14T22:30:00.123456789-03:30",
       "20260314-error.log"},
      {"CST-8", "2026-03-15T15:59:59.999Z", "2026-03-15T23:59:59.999+08:00", "20260315-error.log"},
  };
  for (const auto& c : cases) {
    // The zone has to be set before local_utc_offset runs, because the offset is taken from the
    // zone in force at that moment.
    diagnostics_test::ScopedTz tz(c.tz);
    const auto now = at(c.instant);
    const el::Clock clock{now, util::local_utc_offset(now)};
    EXPECT_EQ(Json::parse(el::record_line(minimal(), clock, 1))["timestamp"], c.timestamp) << c.tz;
    EXPECT_EQ(el::error_log_file_name(clock), c.file) << c.tz;
  }
  // An offset with seconds cannot be written in RFC 3339: plain text instead, same date.
  const el::Clock odd{at("2026-03-15T00:00:00Z"), 3600 + 30};
  // 3630 seconds is 1 hour and 30 seconds, so midnight UTC reads 01:00:30 with the offset
  // +01:00:30.
  EXPECT_EQ(Json::parse(el::record_line(minimal(), odd, 1))["timestamp"],
            "2026-03-15 01:00:30 +01:00:30");
  // No offset, or one beyond 25:59:59: UTC.
  for (std::optional<long> offset : {std::optional<long>{}, std::optional<long>{26 * 3600}}) {
    // 26 hours is 93600 seconds, one more than 25:59:59. At 23:30Z a positive offset would move
    // the date to a later day, so the file name also shows that UTC was used.
    const el::Clock clock{at("2026-03-15T23:30:00Z"), offset};
    EXPECT_EQ(Json::parse(el::record_line(minimal(), clock, 1))["timestamp"],
              "2026-03-15T23:30:00Z");
    EXPECT_EQ(el::error_log_file_name(clock), "20260315-error.log");
  }
}

TEST(ErrorLog, AppendsOwnerOnlyLinesPerDayAndCreatesTheHome) {
  TempHome root("error-log");
  const auto home = root.path / "nested" / "home";
  // Neither "nested" nor "home" exists yet, so the append has to create both levels before it can
  // open the file.
  auto first = el::append_error_log_to_home(home.string(), minimal(), utc("2026-03-15T23:59:59Z"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (home / "20260315-error.log").string());
  auto p = minimal();
  p.message = "second";
  // Half a second later is still the 15th, so this record must join the first file; the next
  // append, at midnight, must start a new one.
  ASSERT_TRUE(el::append_error_log_to_home(home.string(), p, utc("2026-03-15T23:59:59.5Z")));
  auto next = el::append_error_log_to_home(home.string(), minimal(), utc("2026-03-16T00:00:00Z"));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (home / "20260316-error.log").string());

  const auto lines = diagnostics_test::read_lines(*first);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[0])["message"], "boom");
  EXPECT_EQ(Json::parse(lines[1])["message"], "second");
  EXPECT_EQ(Json::parse(lines[1])["pid"], ::getpid());
  // mode_of keeps the set-id and sticky bits too, so equality with 0600 excludes those as well as
  // group and other access.
  EXPECT_EQ(diagnostics_test::mode_of(*first), 0600u);
  EXPECT_EQ(diagnostics_test::read_lines(*next).size(), 1u);
}

TEST(ErrorLog, RefusesALinkedLogFileAndReportsTheCommandsErrors) {
  TempHome home("error-log");
  const auto target = home.path / "elsewhere.txt";
  { std::ofstream(target) << ""; }
  // The link sits exactly where the day's file would be opened. The target staying empty shows
  // that the append did not write through it.
  std::filesystem::create_symlink(target, home.path / "20260315-error.log");
  auto linked =
      el::append_error_log_to_home(home.path.string(), minimal(), utc("2026-03-15T10:00:00Z"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(diagnostics_test::read_text(target), "");

  const Json payload = {{"source", "s"}, {"message", "m"}};
  // The home arrives as a result that may already have failed; its error must come back word for
  // word, without the "failed to append" prefix.
  auto missing_home = el::append_error_log(util::fail("HOME is not set"), tevaro(), payload);
  ASSERT_FALSE(missing_home);
  EXPECT_EQ(missing_home.error(), "HOME is not set");

  // A data home that is a file cannot be created.
  const auto file = home.path / "plain";
  { std::ofstream(file) << "x"; }
  auto blocked = el::append_error_log((file / "home").string(), tevaro(), payload);
  ASSERT_FALSE(blocked);
  // Only the prefix is compared, since the rest of the text is the cause of the failure.
  EXPECT_TRUE(blocked.error().starts_with("failed to append Tevaro error log: "))
      << blocked.error();

  auto ok = el::append_error_log(home.path.string() + "/fresh", tevaro(), payload);
  ASSERT_TRUE(ok) << ok.error();
  // The first 19 characters end just inside the path's opening quote; what follows depends on the
  // temporary folder and the current date.
  EXPECT_EQ(ok->dump().substr(0, 19), R"({"ok":true,"path":")");
}

// The command runs on the main thread: a FIFO at the day's name, with or without a reader, is
// refused at once and nothing reaches it.
TEST(ErrorLog, AFifoAtTheDaysNameIsRefusedWithoutWaiting) {
  TempHome home("error-log");
  // append_error_log takes no clock, so the FIFO's name must come from the current local clock to
  // match the file it will pick.
  const auto fifo = home.path / el::error_log_file_name(el::local_clock_now());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Json payload = {{"source", "s"}, {"message", "m"}};
  for (const bool with_reader : {false, true}) {
    SCOPED_TRACE(with_reader ? "a reader is there" : "no reader");
    util::Fd reader;
    // Opening a FIFO for reading with O_NONBLOCK succeeds even without a writer. With this reader
    // in place a writer's open would not block, so the refusal has to come from the file type.
    if (with_reader) reader = util::Fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // Runs on another thread so that an append that blocks shows up as a ten-second timeout
    // instead of hanging the test.
    auto append = std::async(std::launch::async, [&] {
      return el::append_error_log(home.path.string(), tevaro(), payload);
    });
    const bool answered = test_support::wait_until(
        "the append's answer",
        [&] { return append.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(10));
    if (!answered) {
      // Releases a writer stuck in open(2), so the test ends.
      util::Fd release(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      append.wait();
    }
    auto result = append.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "failed to append Tevaro error log: not a regular file");
    if (with_reader) {
      char byte;
      // With nothing written, a non-blocking read gives 0 when no writer has the FIFO open, or -1
      // when one does; only a delivered byte gives 1.
      EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "nothing was written into the FIFO";
    }
  }
}

// The array form is positional and needs all 8 elements, in the order source, component, level,
// message, error, request, response, details. The object form drops unknown keys such as "stack"
// but keeps an explicit null. A case whose expected value is nullopt must fail with exactly the
// given error text.
TEST(ErrorLog, PayloadReaderTakesBothFormsAndNamesTheRecord) {
  struct Case {
    Json input;
    std::optional<Json> expected;
    std::string error;
  } cases[] = {
      {Json{{"source", "s"}, {"message", "m"}, {"stack", "ignored"}, {"details", nullptr}},
       Json{{"source", "s"}, {"message", "m"}, {"details", nullptr}}, ""},
      {Json::array({"s", nullptr, "warn", "m", nullptr, Json{{"a", 1}}, nullptr, false}),
       Json{{"source", "s"},
            {"component", nullptr},
            {"level", "warn"},
            {"message", "m"},
            {"error", nullptr},
            {"request", {{"a", 1}}},
            {"response", nullptr},
            {"details", false}},
       ""},
      {Json::array({"s", "m"}), std::nullopt,
       "invalid length 2, expected struct ErrorLogPayload with 8 elements"},
      {Json("text"), std::nullopt,
       "invalid type: string \"text\", expected struct ErrorLogPayload"},
      {Json{{"message", "m"}}, std::nullopt, "missing field `source`"},
      {Json{{"source", 5}, {"message", "m"}}, std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {Json{{"source", "s"}, {"message", "m"}, {"level", true}}, std::nullopt,
       "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = el::read_error_log_payload(c.input);
    if (c.expected) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.expected);
      // JSON that the reader accepts must also convert into the payload struct, so the two steps
      // agree on what is valid.
      EXPECT_TRUE(el::payload_from_object(*read));
    } else {
      ASSERT_FALSE(read) << c.input.dump();
      EXPECT_EQ(read.error(), c.error);
    }
  }
}
