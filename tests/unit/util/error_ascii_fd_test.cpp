/*
 * Exercises the error-passing, ASCII, descriptor and random-byte helpers, the descriptor ones
 * against real pipes, FIFOs, directories and signals. Tiny functions at the top return
 * util::Result so that TRY can be tried on plain, move-only and empty values. The descriptor tests
 * note a raw descriptor number before ownership moves on, and ask fcntl afterwards whether it was
 * closed. The signal test shares an atomic counter with its handler and runs the blocking open in
 * a second thread.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait.h"

#include "util/ascii.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/random.h"

namespace {
util::Result<int> parse_positive(int v) {
  if (v <= 0) return util::fail("not positive: " + std::to_string(v));
  return v;
}
// TRY stands inside the product: doubled(4) yields 2 * 4 = 8, while doubled(-1) returns the
// failure before any multiplication.
util::Result<int> doubled(int v) { return 2 * TRY(parse_positive(v)); }
util::Result<std::unique_ptr<int>> boxed(int v) { return std::make_unique<int>(v); }
// A unique_ptr cannot be copied, so this compiles only if TRY moves the value out of the result.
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
  // The last row starts with a UTF-8 no-break space, which is no ASCII blank and must survive
  // trimming.
  for (auto& c : cases) EXPECT_EQ(util::ascii::trim(c.in), c.trimmed) << c.in;
  EXPECT_EQ(util::ascii::lower("AbC-\xc3\x84"), "abc-\xc3\x84");
  EXPECT_TRUE(util::ascii::iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(util::ascii::iequals("abc", "abcd"));
  EXPECT_TRUE(util::ascii::istarts_with("Application/JSON; x", "application/json"));
}

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen.fetch_add(1); }

// Opening a FIFO blocks until a writer comes; signals that arrive meanwhile (a handler without
// SA_RESTART) must not fail the open.
TEST(FdTest, OpenRetriesWhenASignalInterruptsIt) {
  test_support::TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The empty braces zero sa_flags, which leaves SA_RESTART off; the kernel then ends a blocked
  // open with EINTR instead of resuming it.
  struct sigaction action {
  }, previous{};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  signals_seen = 0;
  std::expected<util::Fd, int> opened = std::unexpected(0);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    opened = util::open_file(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    done = true;
  });
  // pthread_kill needs the thread itself, so that the signal lands in its blocked open and not in
  // the main thread.
  const pthread_t target = reader.native_handle();
  EXPECT_TRUE(test_support::wait_until("signals reach the blocked open", [&] {
    if (done) return true;
    ::pthread_kill(target, SIGUSR1);
    return signals_seen >= 5;
  }));
  EXPECT_FALSE(done) << "the open gave up on a signal";
  // Without blocking: a reader waiting in its open counts as one, but not while it is between
  // a signal and its retry, so try until it is back in the open.
  std::expected<util::Fd, int> writer = std::unexpected(0);
  EXPECT_TRUE(test_support::wait_until("the reader waits in its open again", [&] {
    // A non-blocking write-only open of a FIFO fails with ENXIO while no reader has it open, so a
    // failed try is simply repeated.
    writer = util::open_file(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer.has_value();
  }));
  // Whatever happened above, the reader must not be left blocked (read-write never blocks).
  if (!writer) writer = util::open_file(fifo.c_str(), O_RDWR | O_CLOEXEC);
  // Join before going on: opened is a plain variable written by the thread, and a SIGUSR1 still
  // pending when the default action returns would end the process.
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(opened) << std::strerror(opened.error());
  ASSERT_TRUE(util::write_all(writer->get(), std::string_view("x")));
  // read_all needs an end of file, which a FIFO gives only once its last writer has closed.
  writer->reset();
  EXPECT_EQ(util::read_all(opened->get()).value_or(""), "x");

  auto missing = util::open_file_at(AT_FDCWD, (dir.path() / "none").c_str(), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

TEST(FdTest, DirStreamListsAndClosesWhatItTakes) {
  test_support::TempDir dir;
  for (const char* name : {"a", "b"})
    ASSERT_TRUE(util::open_file_at(AT_FDCWD, (dir.path() / name).c_str(),
                                   O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  auto fd = util::open_file(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(fd);
  const int raw = fd->get();
  {
    auto stream = util::DirStream::adopt(std::move(*fd));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->fd(), raw);
    std::set<std::string> names;
    while (dirent* entry = stream->next()) names.insert(entry->d_name);
    // A null entry can mean the end or a failure; errno still at zero shows it was the end.
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b"}));
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "the stream closes its descriptor";

  // A descriptor that is no directory is closed too.
  auto file = util::open_file((dir.path() / "a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(file);
  const int file_raw = file->get();
  auto refused = util::DirStream::adopt(std::move(*file));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ENOTDIR);
  EXPECT_EQ(::fcntl(file_raw, F_GETFD), -1);

  EXPECT_EQ(util::DirStream::open((dir.path() / "none").c_str()).error(), ENOENT);
  auto opened = util::DirStream::open(dir.path().c_str());
  ASSERT_TRUE(opened);
  EXPECT_NE(opened->next(), nullptr);
}

TEST(FdTest, ReadAllWriteAllAndLimit) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  util::Fd r(p[0]), w(p[1]);
  ASSERT_TRUE(util::write_all(w.get(), std::string_view("hello world")));
  ASSERT_EQ(w.close(), 0);
  EXPECT_FALSE(w);
  // Eleven bytes wait in the pipe, so a limit of 5 must fail rather than return a shortened text.
  EXPECT_EQ(util::read_all(r.get(), 5).error(), EFBIG);

  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  r = util::Fd(p[0]);
  w = util::Fd(p[1]);
  std::string big(200000, 'x');
  // More than a pipe holds: the writer is a child so the reader sees short reads.
  pid_t child = fork();
  if (child == 0) {
    // _exit keeps the child from running the destructors and test reporting it shares with the
    // parent.
    _exit(util::write_all(p[1], big) ? 0 : 1);
  }
  // While the parent holds its own copy of the write end, read_all would never see the end of
  // file.
  w.reset();
  auto all = util::read_all(r.get());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, big);
  int status = 0;
  // Waiting comes after reading, since a child stuck on a full pipe would never exit.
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
