/*
 * Exercises atomic file replacement, directory creation and bounded reading against a real
 * directory. Each test gets an empty directory from the fixture and removes it afterwards. Besides
 * the result of a call, the tests check the permission bits and the full list of names in the
 * directory, since a temporary left behind would otherwise go unnoticed.
 */
#include "util/atomic_file.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {
class AtomicFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; the removal below clears
    // leftovers of an earlier run that had the same id.
    dir_ = fs::path(testing::TempDir()) / ("atomic_file_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t mode_of(const std::string& p) {
    // `lstat` reports on the name itself, so a symlink would show its own mode and not that of its
    // target. The mask drops the file type bits.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Everything in the directory except the names given: a temporary left behind shows here.
  std::vector<std::string> entries() const {
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, WritesWithExactModeWhateverTheUmask) {
  // Umask 077 with mode 0644 is the telling case: a plain create would give 0644 & ~077 = 0600.
  // From the second case on, the file already exists with the previous mode.
  const struct { mode_t umask, mode; } cases[] = {{022, 0600}, {077, 0644}, {0, 0600}, {027, 0640}};
  for (const auto& c : cases) {
    // The umask belongs to the whole process, so it is put back before the ASSERT, which may leave
    // the test early.
    const mode_t old = ::umask(c.umask);
    const auto result =
        util::atomic_write(path("state.json"), std::string_view("{}\n"), {.mode = c.mode});
    ::umask(old);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(mode_of(path("state.json")), c.mode);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicFileTest, ReplacesContentAndMode) {
  { std::ofstream(path("f")) << "old content that is longer"; }
  ::chmod(path("f").c_str(), 0644);
  // The zero byte in the middle shows that the length comes from the span and not from a
  // terminator.
  const std::vector<std::uint8_t> bytes = {'n', 0, 'w'};
  ASSERT_TRUE(util::atomic_write(path("f"), std::span<const std::uint8_t>(bytes)).has_value());
  EXPECT_EQ(contents(path("f")), std::string("n\0w", 3));
  // No mode was passed, so the default 0600 applies; the old file's 0644 is not carried over.
  EXPECT_EQ(mode_of(path("f")), 0600);
  ASSERT_TRUE(util::atomic_write(path("f"), std::string_view()).has_value());
  EXPECT_EQ(contents(path("f")), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"f"});
}

TEST_F(AtomicFileTest, SymlinkAtTargetIsReplacedNotFollowed) {
  { std::ofstream(path("victim")) << "keep"; }
  // Following the link would overwrite "victim". Replacing it leaves "victim" alone and turns
  // "link" into a regular file.
  fs::create_symlink(path("victim"), path("link"));
  ASSERT_TRUE(util::atomic_write(path("link"), std::string_view("new")).has_value());
  EXPECT_EQ(contents(path("victim")), "keep");
  EXPECT_FALSE(fs::is_symlink(path("link")));
  EXPECT_EQ(contents(path("link")), "new");
}

TEST_F(AtomicFileTest, FailuresLeaveNoTemporaryAndTheOldFile) {
  // A directory cannot be replaced by a file, so the failure comes at the final move, when the
  // temporary already exists and has to be cleaned up.
  fs::create_directory(path("target_dir"));
  auto result = util::atomic_write(path("target_dir"), std::string_view("x"));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("failed to move"), std::string::npos) << result.error();
  EXPECT_EQ(entries(), std::vector<std::string>{"target_dir"});

  // Here the parent directory is absent, so the failure comes earlier, when the temporary is
  // created.
  result = util::atomic_write(path("missing/f"), std::string_view("x"));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("failed to create"), std::string::npos) << result.error();

  EXPECT_FALSE(util::atomic_write(path("f") + "/", std::string_view("x")).has_value());
  EXPECT_EQ(entries(), std::vector<std::string>{"target_dir"});
}

// A write that fails midway (file-size limit) must remove the temporary and keep the old file.
TEST_F(AtomicFileTest, WriteFailureRemovesTemporary) {
  { std::ofstream(path("f")) << "old"; }
  // The file-size limit and the signal setting affect the whole process, and an unprivileged
  // process cannot raise a lowered hard limit again, so they are confined to a child.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With 16 bytes allowed, the 4096-byte write cannot complete. SIGXFSZ is ignored because its
    // default action would kill the child before the error could be returned.
    struct rlimit limit = {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto result = util::atomic_write(path("f"), std::string(4096, 'x'));
    ::_exit(!result.has_value() && result.error().find("failed to write") == 0 ? 0 : 1);
  }
  // The child reports through its exit code, 0 meaning that the write failed with the expected
  // text. It leaves by `_exit`, so it does not run the parent's test teardown or exit handlers.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(contents(path("f")), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"f"});
}

TEST_F(AtomicFileTest, CreateDirsMakesParentsAndAcceptsExisting) {
  // With the umask at 0, the 0700 seen below must come from the argument. The path also has a
  // doubled and a trailing slash, which must not matter.
  const mode_t old = ::umask(0);
  const auto made = util::create_dirs(path("a/b//c/"), 0700);
  ::umask(old);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(mode_of(path("a")), 0700);
  EXPECT_EQ(mode_of(path("a/b/c")), 0700);
  EXPECT_TRUE(util::create_dirs(path("a/b")).has_value());
  // A symlink to a directory is accepted as a parent, so "link/b/d" appears as "a/b/d".
  fs::create_directory_symlink(path("a"), path("link"));
  EXPECT_TRUE(util::create_dirs(path("link/b/d")).has_value());
  EXPECT_TRUE(fs::is_directory(path("a/b/d")));

  { std::ofstream(path("file")) << "x"; }
  EXPECT_FALSE(util::create_dirs(path("file")).has_value());
  EXPECT_FALSE(util::create_dirs(path("file/sub")).has_value());
  EXPECT_FALSE(util::create_dirs("").has_value());
}

TEST_F(AtomicFileTest, ReadFile) {
  { std::ofstream(path("f"), std::ios::binary) << std::string("0123456789", 10); }
  fs::create_symlink(path("f"), path("link"));
  ::mkfifo(path("fifo").c_str(), 0600);

  // The second argument, when true, refuses a symlink at the path; the third is an inclusive size
  // limit. Ten bytes pass a limit of 10, while a limit of 9 gives an error and not a shortened
  // text.
  EXPECT_EQ(util::read_file(path("f")).value(), "0123456789");
  EXPECT_EQ(util::read_file(path("f"), true, 10).value(), "0123456789");
  EXPECT_FALSE(util::read_file(path("f"), false, 9).has_value());
  EXPECT_EQ(util::read_file(path("link")).value(), "0123456789");
  EXPECT_FALSE(util::read_file(path("link"), true).has_value());
  EXPECT_FALSE(util::read_file(dir_.string()).has_value());
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a blocking
  // open would hang the test.
  EXPECT_FALSE(util::read_file(path("fifo")).has_value()) << "and it must not block";
  EXPECT_FALSE(util::read_file(path("missing")).has_value());
}
}  // namespace
