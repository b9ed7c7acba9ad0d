/*
 * Converts fixed instants to text and back and compares them with known strings. Most cases reuse
 * a few instants given in Unix seconds, so the same moment appears in UTC, in local time and at
 * several offsets. Formats that drop precision must round down, also before the epoch. The
 * local-time test changes the process-wide TZ variable and has to restore it.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {
using namespace std::chrono;
using Tp = system_clock::time_point;

// Nanoseconds may be negative: at(0, -1'000'000) is one millisecond before the epoch.
Tp at(std::int64_t secs, std::int64_t nanos = 0) {
  return Tp(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(Rfc3339, UtcForms) {
  const struct {
    Tp t;
    // The three forms treat the fraction differently: the first drops it, the second always writes
    // three digits, and the third writes as many as needed. A fraction of 120'000'000 ns thus
    // gives nothing, ".120" and ".12".
    const char *secs, *millis, *nanos;
  } cases[] = {
      {at(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {at(1767323045, 7'000'000), "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.007Z",
       "2026-01-02T03:04:05.007Z"},
      {at(951782400, 999'999'999), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.999Z",
       "2000-02-29T00:00:00.999999999Z"},
      {at(1772352930, 120'000'000), "2026-03-01T08:15:30Z", "2026-03-01T08:15:30.120Z",
       "2026-03-01T08:15:30.12Z"},
      {at(1772352930, 123'456'000), "2026-03-01T08:15:30Z", "2026-03-01T08:15:30.123Z",
       "2026-03-01T08:15:30.123456Z"},
      {at(1772352930, 1), "2026-03-01T08:15:30Z", "2026-03-01T08:15:30.000Z",
       "2026-03-01T08:15:30.000000001Z"},
      // Before the epoch the second is floored, not truncated towards zero.
      {at(0, -1'000'000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z",
       "1969-12-31T23:59:59.999Z"},
      {at(-5000000000), "1811-07-23T15:06:40Z", "1811-07-23T15:06:40.000Z", "1811-07-23T15:06:40Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::rfc3339_utc(c.t), c.secs);
    EXPECT_EQ(util::rfc3339_utc_millis(c.t), c.millis);
    EXPECT_EQ(util::rfc3339_utc_nanos(c.t), c.nanos);
  }
}

TEST(Rfc3339, Parse) {
  // The offset is subtracted to reach UTC: 11:04:05+08:00 is 03:04:05Z. Lower-case t and z are
  // accepted, digits after the ninth are cut off, and the leap second 23:59:60 becomes the first
  // second of the next day.
  const struct {
    const char* text;
    Tp t;
  } accepted[] = {
      {"1970-01-01T00:00:00Z", at(0)},
      {"2026-01-02T03:04:05Z", at(1767323045)},
      {"2026-01-02t03:04:05z", at(1767323045)},
      {"2026-01-02T11:04:05+08:00", at(1767323045)},
      {"2026-01-01T23:34:05-03:30", at(1767323045)},
      {"2026-01-02T03:04:05+00:00", at(1767323045)},
      {"2026-03-01T08:15:30.12Z", at(1772352930, 120'000'000)},
      {"2026-03-01T08:15:30.123456789Z", at(1772352930, 123'456'789)},
      {"2026-03-01T08:15:30.1234567891Z", at(1772352930, 123'456'789)},
      {"2000-02-29T00:00:00Z", at(951782400)},
      {"1969-12-31T23:59:59.999Z", at(0, -1'000'000)},
      {"2016-12-31T23:59:60Z", at(1483228800)},
  };
  for (const auto& c : accepted) EXPECT_EQ(util::parse_rfc3339(c.text), c.t) << c.text;

  // Nothing is guessed or clamped: a missing zone, a field of the wrong width, an impossible date
  // or an instant outside the clock's range gives no value.
  const char* refused[] = {
      "",
      "2026-01-02",
      "2026-01-02T03:04:05",         // no zone
      "2026-01-02 03:04:05Z",        //
      "2026-01-02T03:04:05+0800",    //
      "2026-01-02T03:04:05+08",      //
      "2026-01-02T03:04:05Zjunk",    //
      "2026-01-02T03:04:05.Z",       // empty fraction
      "2026-02-30T00:00:00Z",        // no such day
      "2026-02-29T00:00:00Z",        // not a leap year
      "2026-13-01T00:00:00Z",        //
      "2026-00-01T00:00:00Z",        //
      "2026-01-02T24:00:00Z",        //
      "2026-01-02T03:60:00Z",        //
      "2026-01-02T03:04:61Z",        //
      "2026-01-02T03:04:05+24:00",   //
      "26-01-02T03:04:05Z",          //
      "2026-1-02T03:04:05Z",         //
      "+026-01-02T03:04:05Z",        //
      "2026-01-02T03:04:05.5+08:0",  //
      "9999-12-31T23:59:59Z",        // beyond what the clock holds
      "0001-01-01T00:00:00Z",        //
  };
  for (const char* text : refused) EXPECT_EQ(util::parse_rfc3339(text), std::nullopt) << text;
}

TEST(Rfc3339, RoundTrips) {
  const Tp now = system_clock::now();
  EXPECT_EQ(util::parse_rfc3339(util::rfc3339_utc_nanos(now).value()), now);
  // The coarser forms lose the rest of the second, so the result is compared with the floored time
  // and not with now.
  EXPECT_EQ(util::parse_rfc3339(util::rfc3339_utc(now)), floor<seconds>(now));
  EXPECT_EQ(util::parse_rfc3339(util::rfc3339_utc_millis(now)), floor<milliseconds>(now));
  EXPECT_EQ(util::parse_rfc3339(util::rfc3339_local(now)), floor<seconds>(now));
}

// TZ belongs to the whole process, so a zone left behind would change the local times that later
// tests see.
class LocalZone : public testing::Test {
 protected:
  void set_zone(const char* tz) {
    setenv("TZ", tz, 1);
    // The C library keeps the zone it has parsed; tzset makes it read the changed variable.
    tzset();
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Set when the fixture is constructed, before a test can change the zone. The text is copied
  // because setenv may invalidate the pointer from getenv. No value means that TZ was unset, which
  // differs from an empty one.
  std::optional<std::string> saved_ =
      getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
};

TEST_F(LocalZone, WritesTheOffset) {
  // POSIX zone strings count hours west of Greenwich, so "<+08>-8" is eight hours east. A zero
  // offset is written as "+00:00" here, not as "Z".
  const struct {
    const char *zone, *text;
  } cases[] = {
      {"<+08>-8", "2026-01-02T11:04:05+08:00"},
      {"<-0330>3:30", "2026-01-01T23:34:05-03:30"},
      {"UTC0", "2026-01-02T03:04:05+00:00"},
  };
  for (const auto& c : cases) {
    set_zone(c.zone);
    EXPECT_EQ(util::rfc3339_local(at(1767323045, 500'000'000)), c.text) << c.zone;
  }
}

TEST(UnixMillis, FloorsToMilliseconds) {
  EXPECT_EQ(util::unix_millis(at(0)), 0);
  EXPECT_EQ(util::unix_millis(at(1767323045, 7'999'999)), 1767323045007);
  // One nanosecond before the epoch belongs to millisecond -1; truncation would give 0.
  EXPECT_EQ(util::unix_millis(at(0, -1)), -1);
}
}  // namespace

TEST(Time, FixedOffsetFormsWriteZForZeroAndRefuseSecondsInTheOffset) {
  const auto t = *util::parse_rfc3339("2026-03-15T09:41:07.250Z");
  struct Case {
    // Seconds east of UTC. The plain form has room for seconds in the offset, but RFC 3339 ends at
    // minutes, so 3601 gives no RFC 3339 text and "+01:00:01" in the plain one.
    long offset;
    std::optional<std::string> rfc3339;
    std::string plain;
  } cases[] = {
      {0, "2026-03-15T09:41:07.25Z", "2026-03-15 09:41:07.25 +00:00:00"},
      {8 * 3600, "2026-03-15T17:41:07.25+08:00", "2026-03-15 17:41:07.25 +08:00:00"},
      {-(3 * 3600 + 30 * 60), "2026-03-15T06:11:07.25-03:30", "2026-03-15 06:11:07.25 -03:30:00"},
      {-10 * 3600, "2026-03-14T23:41:07.25-10:00", "2026-03-14 23:41:07.25 -10:00:00"},
      {3600 + 1, std::nullopt, "2026-03-15 10:41:08.25 +01:00:01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::rfc3339_offset_nanos(t, c.offset), c.rfc3339) << c.offset;
    EXPECT_EQ(util::plain_offset_text(t, c.offset), c.plain) << c.offset;
  }
  // Ten hours before 09:41 on the 15th is 23:41 on the 14th, so the date has to move along with
  // the hour.
  const auto civil = util::civil_at_offset(t, -10 * 3600);
  EXPECT_EQ(civil.day, 14u);
  EXPECT_EQ(civil.hour, 23u);
}
