#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>

#include "util/ascii.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/random.h"

namespace {
util::Result<int> parse_positive(int v) {
  if (v <= 0) return util::fail("not positive: " + std::to_string(v));
  return v;
}
util::Result<int> doubled(int v) { return 2 * TRY(parse_positive(v)); }
util::Result<std::unique_ptr<int>> boxed(int v) { return std::make_unique<int>(v); }
util::Result<int> unbox(int v) { return *TRY(boxed(v)); }
util::Result<> check(int v) {
  TRY(parse_positive(v));
  return {};
}

TEST(ErrorTest, TryPropagatesFirstFailureAndPassesValues) {
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error(), "not positive: -1");
  EXPECT_EQ(unbox(7).value(), 7);
  EXPECT_TRUE(check(1).has_value());
  EXPECT_EQ(check(0).error(), "not positive: 0");
}

TEST(AsciiTest, TrimLowerCompare) {
  struct Case {
    const char* in;
    const char* trimmed;
  } cases[] = {{"", ""}, {" \t\r\n\v\fa b\f ", "a b"}, {"x", "x"}, {"\xc2\xa0x", "\xc2\xa0x"}};
  for (auto& c : cases) EXPECT_EQ(util::ascii::trim(c.in), c.trimmed) << c.in;
  EXPECT_EQ(util::ascii::lower("AbC-\xc3\x84"), "abc-\xc3\x84");
  EXPECT_TRUE(util::ascii::iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(util::ascii::iequals("abc", "abcd"));
  EXPECT_TRUE(util::ascii::istarts_with("Application/JSON; x", "application/json"));
}

TEST(FdTest, ReadAllWriteAllAndLimit) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  util::Fd r(p[0]), w(p[1]);
  ASSERT_TRUE(util::write_all(w.get(), std::string_view("hello world")));
  ASSERT_EQ(w.close(), 0);
  EXPECT_FALSE(w);
  EXPECT_EQ(util::read_all(r.get(), 5).error(), EFBIG);

  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  r = util::Fd(p[0]);
  w = util::Fd(p[1]);
  std::string big(200000, 'x');
  // More than a pipe holds: the writer is a child so the reader sees short reads.
  pid_t child = fork();
  if (child == 0) {
    _exit(util::write_all(p[1], big) ? 0 : 1);
  }
  w.reset();
  auto all = util::read_all(r.get());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, big);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RandomTest, BytesDiffer) {
  auto a = util::random_bytes_checked(16), b = util::random_bytes_checked(16);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(util::random_hex(16)->size(), 32u);
}
}  // namespace
