/*
 * Checks the filter that copies log lines dated inside a time window to a sink and counts what it
 * drops. Dating a single line is tested on its own; the other tests write their input to a
 * temporary file and run the whole filter over its descriptor. They compare the bytes that reached
 * the sink with the statistics, and cover undated continuation lines, files dated by their
 * modification time, overlong lines, interruption and the read limit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "../diagnostics_fixture.h"
#include "diagnostics/feedback_diagnostics/record_filter.h"
#include "util/fd.h"
#include "util/time.h"

namespace rf = diagnostics::feedback_diagnostics::record_filter;
using diagnostics_test::TempHome;

namespace {

// Dereferences the parse result unchecked, so it is only for literals known to be valid. Digits
// finer than a millisecond are floored away.
std::int64_t ms(std::string_view rfc3339) {
  return std::chrono::floor<std::chrono::milliseconds>(
             util::parse_rfc3339(rfc3339)->time_since_epoch())
      .count();
}

// Pairs the filter's own result with the bytes its sink received, so a test can check one against
// the other.
struct Run {
  util::Result<rf::FilterOutcome> outcome;
  std::string output;
};

// The defaults suit an ordinary log with a window ending at noon UTC on 2026-03-15. Tests override
// the path or file time when these decide how undated lines are treated.
Run run_filter(const std::string& input, std::string_view path = "20260315-error.log",
               std::int64_t mtime = 0,
               rf::Window window = rf::window_ending(ms("2026-03-15T12:00:00Z")),
               rf::Interrupted interrupted = nullptr, std::uint64_t limit = UINT64_MAX) {
  TempHome dir("filter");
  const auto file = dir.path / "input";
  { std::ofstream(file, std::ios::binary) << input; }
  // The stream above is closed by its own scope, so the bytes are in the file before it is opened
  // for reading.
  util::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  Run run{util::fail("not run"), {}};
  auto sink = [&](std::string_view bytes) -> util::Result<void> {
    run.output.append(bytes);
    return {};
  };
  // The default limit is the largest 64-bit value, so the minimum turns it into the input's size;
  // a smaller limit passes through and cuts the read short.
  run.outcome = rf::filter_records(fd.get(), std::min<std::uint64_t>(limit, input.size()), sink,
                                   path, mtime, window, interrupted);
  return run;
}

}  // namespace

TEST(RecordFilter, DatesTheThreeLineForms) {
  // The zone matters only for stamps without an offset: 08:15:02:123 on 1 March is read at UTC+1
  // and gives 07:15:02.123Z.
  diagnostics_test::ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // A time of nullopt means the line cannot be dated. Offsets are applied, so 01:41:07.5+08:00 on
  // the 15th is 17:41:07.5Z on the 14th. Whole numbers are taken as milliseconds, negative ones
  // included, while fractions, exponents and values beyond signed 64 bits are not. A null
  // timestamp does not fall back to the time key.
  struct Case {
    std::string line;
    std::optional<std::int64_t> time;
  } cases[] = {
      {"timestamp=2026-03-15T10:00:00+01:00 level=info msg=x", ms("2026-03-15T09:00:00Z")},
      {"timestamp=   2026-03-15T10:00:00Z more", ms("2026-03-15T10:00:00Z")},
      {"timestamp=", std::nullopt},
      {"timestamp=yesterday", std::nullopt},
      {"  {\"timestamp\":\"2026-03-15T10:00:00.123456Z\"}  ", ms("2026-03-15T10:00:00.123Z")},
      {R"({"time":"2026-03-15T01:41:07.5+08:00"})", ms("2026-03-14T17:41:07.5Z")},
      {R"({"timestamp":1773568800123})", 1773568800123},
      {R"({"timestamp":-5})", -5},
      {R"({"timestamp":1.5})", std::nullopt},
      {R"({"timestamp":1e3})", std::nullopt},
      {R"({"timestamp":18446744073709551615})", std::nullopt},
      {R"({"timestamp":null,"time":"2026-03-15T10:00:00Z"})", std::nullopt},
      {R"({"timestamp":true})", std::nullopt},
      {R"({"time":"2026-03-01 08:15:02:123"})", ms("2026-03-01T07:15:02.123Z")},
      // Spring forward: 02:30 does not exist; autumn back: 02:30 happens twice.
      {R"({"time":"2026-03-29 02:30:00:000"})", std::nullopt},
      {R"({"time":"2026-10-25 02:30:00:000"})", std::nullopt},
      {R"({"time":"2026-03-01 08:15:02.123"})", std::nullopt},
      {R"(["timestamp"])", std::nullopt},
      {"\xEF\xBB\xBF{\"timestamp\":\"2026-03-15T10:00:00Z\"}", std::nullopt},  // BOM
      {"{\"timestamp\":\"2026-03-15T10:00:00Z\"} trailing", std::nullopt},
      {"\xFF{\"timestamp\":\"2026-03-15T10:00:00Z\"}", std::nullopt},
      {std::string(200000, '['), std::nullopt},
      {"plain text", std::nullopt},
  };
  // The message is cut to 80 characters, since one case is 200000 brackets long.
  for (const auto& c : cases) EXPECT_EQ(rf::line_time(c.line), c.time) << c.line.substr(0, 80);
}

TEST(RecordFilter, KeepsLinesInTheWindowAndCountsTheRest) {
  const std::string input =
      "{\"timestamp\":\"2026-03-15T11:00:00Z\",\"m\":1}\n"  // kept
      "{\"timestamp\":\"2026-03-14T11:00:00Z\"}\n"          // outside
      "not a record\n"                                      // unparsed
      "    at frame (x.js:1)\n"                             // not an opencode log: unparsed
      "{\"time\":\"2026-03-15T10:00:00Z\"}";                // kept, no line feed
  auto run = run_filter(input);
  ASSERT_TRUE(run.outcome) << run.outcome.error();
  const auto& st = run.outcome->stats;
  EXPECT_EQ(
      run.output,
      "{\"timestamp\":\"2026-03-15T11:00:00Z\",\"m\":1}\n{\"time\":\"2026-03-15T10:00:00Z\"}");
  EXPECT_EQ(st.retained_lines, 2u);
  // Unparsed lines are also discarded lines: one outside the window plus two undated makes 3.
  EXPECT_EQ(st.discarded_lines, 3u);
  EXPECT_EQ(st.unparsed_lines, 2u);
  // 43 bytes for the first kept line with its line feed and 31 for the last without one, 74 in
  // all. The filter adds no line feed of its own.
  EXPECT_EQ(st.retained_bytes, run.output.size());
  // First and last go by time and not by position: the file's final line holds the earliest stamp.
  EXPECT_EQ(st.first_record_at_ms, ms("2026-03-15T10:00:00Z"));
  EXPECT_EQ(st.last_record_at_ms, ms("2026-03-15T11:00:00Z"));
  // Dropped lines count as consumed too.
  EXPECT_EQ(run.outcome->consumed, input.size());
  EXPECT_EQ(
      rf::to_json(st).dump(),
      R"({"retainedLines":2,"discardedLines":3,"unparsedLines":2,"oversizedLines":0,"retainedBytes":74,)"
      R"("firstRecordAtMs":1773568800000,"lastRecordAtMs":1773572400000})");

  // Empty input is a success, and its record times are null, not zero.
  auto empty = run_filter("");
  ASSERT_TRUE(empty.outcome);
  EXPECT_EQ(
      rf::to_json(empty.outcome->stats).dump(),
      R"({"retainedLines":0,"discardedLines":0,"unparsedLines":0,"oversizedLines":0,"retainedBytes":0,)"
      R"("firstRecordAtMs":null,"lastRecordAtMs":null})");
}

TEST(RecordFilter, OpencodeContinuationsFollowTheirDatedLine) {
  // The path is what turns on inheritance. The same kind of indented line was unparsed in the
  // previous test, under another name.
  const std::string path = "profiles/prod/abc/native/xdg-data/opencode/log/2026.log";
  const std::string input =
      "timestamp=2026-03-15T11:00:00Z ERROR boom\n"
      "    at a (x.js:1)\n"
      "\tat b (x.js:2)\n"
      "Caused by: inner\n"
      "unrelated\n"
      "    at c (x.js:3)\n"  // after an undated line: unparsed
      "timestamp=2026-03-14T00:00:00Z old\n"
      "    at d (x.js:4)\n";  // inherits the old time: dropped with it
  auto run = run_filter(input, path);
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(run.output,
            "timestamp=2026-03-15T11:00:00Z ERROR boom\n    at a (x.js:1)\n\tat b (x.js:2)\nCaused "
            "by: inner\n");
  // "unrelated" and the frame after it. The discarded count below adds the old dated line and its
  // own frame, which has a time and so is not unparsed.
  EXPECT_EQ(run.outcome->stats.unparsed_lines, 2u);
  EXPECT_EQ(run.outcome->stats.discarded_lines, 4u);
}

TEST(RecordFilter, StartupSnapshotsUseTheFileTimeAndOversizedLinesAreDropped) {
  const std::string snapshot = "profiles/prod/abc/startup-error.json";
  // None of these three lines carries a date, so the file time of 11:59 stands for all of them and
  // the snapshot is kept whole.
  auto inside = run_filter("{\n  \"error\": \"x\"\n}\n", snapshot, ms("2026-03-15T11:59:00Z"));
  ASSERT_TRUE(inside.outcome);
  EXPECT_EQ(inside.outcome->stats.retained_lines, 3u);
  auto outside = run_filter("{}\n", snapshot, ms("2026-03-14T11:59:00Z"));
  EXPECT_EQ(outside.outcome->stats.retained_lines, 0u);

  // Exactly 1 MiB with its line feed is a line; one byte more is oversized.
  const std::string dated = "{\"timestamp\":\"2026-03-15T11:00:00Z\",\"pad\":\"";
  // Builds a dated line of exactly total bytes. The 3 is for the closing quote, brace and line
  // feed: with the 43-byte prefix, a total of 100 gets 54 letters of padding. A total below 46
  // would wrap the subtraction.
  auto sized = [&](std::size_t total) {
    return dated + std::string(total - dated.size() - 3, 'x') + "\"}\n";
  };
  // The oversized line sits in the middle, so the short line after it shows that reading picks up
  // again at the next line start.
  auto exact = run_filter(sized(rf::kLineCap) + sized(rf::kLineCap + 1) + sized(100));
  ASSERT_TRUE(exact.outcome);
  EXPECT_EQ(exact.outcome->stats.retained_lines, 2u);
  EXPECT_EQ(exact.outcome->stats.oversized_lines, 1u);
  EXPECT_EQ(exact.outcome->stats.retained_bytes, rf::kLineCap + 100);
}

TEST(RecordFilter, ChecksForInterruptionBeforeEveryRefillAndStopsAtTheLimit) {
  const std::string line = "{\"timestamp\":\"2026-03-15T11:00:00Z\"}\n";
  std::string input;
  while (input.size() < 5 * rf::kBufferBytes) input += line;
  int checks = 0;
  auto counting = [&]() -> std::optional<std::string> {
    ++checks;
    return std::nullopt;
  };
  auto all = run_filter(input, "20260315-error.log", 0,
                        rf::window_ending(ms("2026-03-15T12:00:00Z")), counting);
  ASSERT_TRUE(all.outcome);
  // One check for each buffer, rounded up so that a partly filled last one counts. There is no
  // further check for the end of the file.
  EXPECT_EQ(checks, static_cast<int>((input.size() + rf::kBufferBytes - 1) / rf::kBufferBytes));

  int n = 0;
  // Lets two refills pass and stops the third; its text must come back unchanged as the filter's
  // error.
  auto third = [&]() -> std::optional<std::string> {
    if (++n == 3) return std::string("Diagnostic collection cancelled");
    return std::nullopt;
  };
  auto stopped = run_filter(input, "20260315-error.log", 0,
                            rf::window_ending(ms("2026-03-15T12:00:00Z")), third);
  ASSERT_FALSE(stopped.outcome);
  EXPECT_EQ(stopped.outcome.error(), "Diagnostic collection cancelled");

  // The snapshot size bounds the read even when the file is longer.
  auto limited =
      run_filter(input, "20260315-error.log", 0, rf::window_ending(ms("2026-03-15T12:00:00Z")),
                 nullptr, line.size() * 2);
  ASSERT_TRUE(limited.outcome);
  // The limit of 74 bytes is two lines of 37, so the cut falls on a line end and both lines come
  // out whole.
  EXPECT_EQ(limited.output, line + line);
  EXPECT_EQ(limited.outcome->consumed, line.size() * 2);

  // The window's start saturates.
  EXPECT_EQ(rf::window_ending(INT64_MIN + 5).start_ms, INT64_MIN);
}
