/*
 * Checks the control store on a real file system: choosing its root, laying out its directories,
 * taking the runtime lock, writing private JSON files and formatting times. Tests that touch the
 * disk each use their own temporary directory, and the lock tests also start a fake runtime to
 * compete from a second process. Failure cases compare message text as well as the result, and the
 * file-writing cases list the directory afterwards to prove that no temporary file stays behind.
 * Changes to the process umask or to directory modes are undone before the assertions that follow,
 * since a failed assertion leaves the test at once.
 */
#include "server/runtime_control_store/runtime_control_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace store = server::runtime_control_store;
using store::RuntimeControlStore;
using test_support::mode_of;
using test_support::read_text;
using test_support::TempDir;

// Sorts the names because directory iteration has no specified order, which lets callers compare
// against a fixed list. Hidden files are included, so a leftover temporary would show up whatever
// its name.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RuntimeControlStore, RootFromEnvironment) {
  // The variables are tried in the order listed, and the last name is the directory appended to
  // HOME when none of them gives a root.
  const store::RuntimeHomeNames names{{"FIRST_HOME", "SECOND_HOME"}, ".tevaro-server"};
  struct Case {
    std::map<std::string, std::string> env;
    std::string root;  // empty: the error
  };
  // An empty variable counts as unset: with FIRST_HOME empty, SECOND_HOME wins, and without that
  // the root becomes /h/.tevaro-server. A relative value is kept as it is. An empty HOME fails
  // just like a missing one.
  const Case cases[] = {
      {{{"FIRST_HOME", "/a"}, {"SECOND_HOME", "/b"}, {"HOME", "/h"}}, "/a"},
      {{{"FIRST_HOME", ""}, {"SECOND_HOME", "/b"}, {"HOME", "/h"}}, "/b"},
      {{{"SECOND_HOME", "relative/dir"}}, "relative/dir"},
      {{{"FIRST_HOME", ""}, {"HOME", "/h"}}, "/h/.tevaro-server"},
      {{{"HOME", ""}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment, so the test neither reads nor changes real variables.
    // It keeps unset (nullopt) apart from set but empty, leaving from_env to treat them alike.
    const store::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto s = RuntimeControlStore::from_env(env, names);
    if (c.root.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(),
                "ZORVEK_SERVER_HOME is not set and user home directory could not be resolved");
    } else {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(s->root, c.root);
      EXPECT_EQ(s->lock_path, fs::path(c.root) / "runtime" / "runtime.lock");
    }
  }
}

TEST(RuntimeControlStore, LayoutUnderRoot) {
  // Only path values are compared here, so /r need not exist.
  const auto s = RuntimeControlStore::with_root("/r");
  EXPECT_EQ(s.runtime_dir, "/r/runtime");
  EXPECT_EQ(s.clients_dir, "/r/runtime/clients");
  EXPECT_EQ(s.logs_dir, "/r/runtime/logs");
  EXPECT_EQ(s.desktop_dir, "/r/desktop");
  EXPECT_EQ(s.endpoint_path, "/r/runtime/default.json");
  EXPECT_EQ(s.auth_path, "/r/runtime/runtime-auth.json");
  EXPECT_EQ(s.install_path, "/r/install.json");
}

TEST(RuntimeControlStore, EnsureLayoutMakesEveryDirectoryOwnerOnly) {
  TempDir tmp;
  const auto s = RuntimeControlStore::with_root(tmp.path() / "home");
  // Creates the root, runtime and clients directories in advance, while logs and desktop are left
  // for ensure_layout. The test thus covers both tightening an existing directory and creating a
  // new one.
  fs::create_directories(s.clients_dir);
  // Widens the existing directories explicitly, so the result doesn't depend on the umask they
  // were created under.
  for (const auto& dir : {s.root, s.runtime_dir, s.clients_dir}) ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(s.ensure_layout());
  for (const auto& dir : {s.root, s.runtime_dir, s.clients_dir, s.logs_dir, s.desktop_dir})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
}

TEST(RuntimeControlStore, EnsureLayoutReportsTheFailingDirectory) {
  TempDir tmp;
  const auto s = RuntimeControlStore::with_root(tmp.path() / "home");
  fs::create_directories(s.root);
  // The root is fine but its runtime entry is a plain file, so the message must name that path and
  // not the root.
  std::ofstream(s.runtime_dir) << "a file where a directory belongs";
  auto made = s.ensure_layout();
  ASSERT_FALSE(made);
  EXPECT_TRUE(
      made.error().starts_with("failed to create directory " + s.runtime_dir.string() + ": "))
      << made.error();
}

TEST(RuntimeControlStore, LockIsExclusiveWithinTheProcessAndReleasedByTheGuard) {
  TempDir tmp;
  const auto s = RuntimeControlStore::with_root(tmp.path() / "home");
  // No layout was made beforehand, so taking the lock has to create the directories it needs.
  auto first = s.lock_with_timeout(std::chrono::seconds(0), "Tevaro");
  ASSERT_TRUE(first) << first.error();
  // Tests just the owner's execute bit, which a lock file has no use for.
  EXPECT_EQ(mode_of(s.lock_path) & 0100, 0u);

  // A second attempt in the same process must fail as well. Classic POSIX record locks belong to
  // the process and would not conflict here, so a change of locking method has to keep this case
  // working.
  auto second = s.lock_with_timeout(std::chrono::seconds(0), "Tevaro");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "timed out waiting for runtime.lock " + s.lock_path.string() +
                " after 0s; another Tevaro desktop or zorvek-runtime process may be stuck");

  // A zero time-out still makes its one attempt.
  first->release();
  EXPECT_TRUE(s.lock_with_timeout(std::chrono::seconds(0), "Tevaro"));
}

TEST(RuntimeControlStore, LockHeldByAnotherProcess) {
  TempDir tmp;
  const auto s = RuntimeControlStore::with_root(tmp.path() / "home");
  struct Case {
    int hold_ms;
    std::chrono::milliseconds timeout;
    bool obtained;
  };
  // The first holder keeps the lock for 5000 ms against a wait of 300 ms, so the wait runs out.
  // The second lets go after 250 ms, well inside the 3000 ms allowed, so the waiter must notice
  // the release and succeed.
  for (const Case c : {Case{5000, std::chrono::milliseconds(300), false},
                       Case{250, std::chrono::milliseconds(3000), true}}) {
    auto holder = test_support::spawn({test_support::fake_runtime(), "--root", s.root.string(),
                                       "--hold-lock", std::to_string(c.hold_ms)},
                                      true);
    // The clock may start only after the child reports the lock as taken; otherwise this process
    // could get it first.
    ASSERT_EQ(holder.read_line(), "locked");
    const auto start = std::chrono::steady_clock::now();
    auto lock = s.lock_with_timeout(c.timeout, "Tevaro");
    const auto waited = std::chrono::steady_clock::now() - start;
    if (c.obtained) {
      ASSERT_TRUE(lock) << lock.error();
      EXPECT_LT(waited, c.timeout);
    } else {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error(),
                "timed out waiting for runtime.lock " + s.lock_path.string() +
                    " after 300ms; another Tevaro desktop or zorvek-runtime process may be stuck");
      // Giving up early would be an error too: the full time-out has to pass before failure is
      // reported.
      EXPECT_GE(waited, c.timeout);
      EXPECT_LT(waited, c.timeout + std::chrono::seconds(2));  // generous: machines under load
    }
  }
}

TEST(RuntimeControlStore, LockFileThatCannotBeOpened) {
  TempDir tmp;
  const auto s = RuntimeControlStore::with_root(tmp.path() / "home");
  // The runtime directory must exist first, because create_directory below makes a single level.
  // An open failure has its own message and must not be reported as a time-out.
  ASSERT_TRUE(s.ensure_layout());
  fs::create_directory(s.lock_path);  // a directory cannot be opened for writing
  auto lock = s.lock_with_timeout(std::chrono::seconds(1), "Tevaro");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(
      lock.error().starts_with("failed to open runtime lock " + s.lock_path.string() + ": "))
      << lock.error();
}

TEST(WritePrivateJson, CreatesParentAndWritesOwnerOnlyPrettyJson) {
  TempDir tmp;
  const fs::path target = tmp.path() / "new" / "dir" / "state.json";
  // The ordered type keeps insertion order, so zeta is written before alpha; a sorting type would
  // swap them and break the exact text below.
  util::OrderedJson record = util::OrderedJson::object();
  record["zeta"] = 1;
  record["alpha"] = "two";
  const mode_t old_umask = ::umask(0);  // a permissive umask must not widen the file
  // The umask belongs to the whole process, so it is put back before the first assertion can leave
  // the test.
  auto written = store::write_private_json(target, record);
  ::umask(old_umask);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_text(target), "{\n  \"zeta\": 1,\n  \"alpha\": \"two\"\n}\n");
  // The target is the sole entry, so no temporary file remains after a successful write.
  EXPECT_EQ(entries_of(target.parent_path()), std::vector<std::string>{"state.json"});

  // Replacing keeps the owner-only mode even when the old file had a wider one.
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(store::write_private_json(target, util::OrderedJson::array()));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_text(target), "[]\n");
}

TEST(WritePrivateJson, FailureLeavesTheOldFileAndNoTemporary) {
  TempDir tmp;
  const fs::path target = tmp.path() / "state.json";
  ASSERT_TRUE(store::write_private_json(target, util::OrderedJson{{"keep", true}}));
  // Kept for the comparison at the end, which covers all the failures in between at once.
  const std::string before = read_text(target);

  util::OrderedJson bad = util::OrderedJson::object();
  bad["text"] = std::string("\xff\xfe");  // not UTF-8: the writer refuses it
  auto serialized = store::write_private_json(target, bad);
  ASSERT_FALSE(serialized);
  EXPECT_TRUE(serialized.error().starts_with("failed to serialize " + target.string() + ": "))
      << serialized.error();

  // A directory that will not take new files fails when the temporary is created (root may
  // write anyway, so this case needs an ordinary user).
  if (::geteuid() != 0) {
    ::chmod(tmp.path().c_str(), 0500);
    // Mode 0500 allows listing but no new entries. The mode is restored before the result is
    // checked, because the later steps need to write here.
    auto created = store::write_private_json(target, util::OrderedJson{{"keep", false}});
    ::chmod(tmp.path().c_str(), 0700);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().starts_with("failed to create ")) << created.error();
  }

  // A failed rename (a directory at the target) removes the temporary.
  const fs::path blocked = tmp.path() / "blocked.json";
  fs::create_directory(blocked);
  fs::create_directory(blocked / "inside");
  // Serializing and creating the temporary both work this time. Only the final rename fails, since
  // a file can't replace a directory.
  auto moved = store::write_private_json(blocked, util::OrderedJson{{"x", 1}});
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().starts_with("failed to move ")) << moved.error();

  EXPECT_EQ(read_text(target), before);
  // blocked.json is the directory made above; any third name would be a leftover temporary.
  EXPECT_EQ(entries_of(tmp.path()), (std::vector<std::string>{"blocked.json", "state.json"}));
}

TEST(WritePrivateJson, TargetWithoutParent) {
  // std::filesystem gives "/" as the parent path of "/", so testing for an empty parent would not
  // catch this case.
  auto written = store::write_private_json("/", util::OrderedJson::object());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "path / has no parent directory");
}

TEST(CreatePrivateJson, PublishesOnlyWhereNothingIs) {
  TempDir tmp;
  const fs::path target = tmp.path() / "once.json";
  // The result has three outcomes: an error, true when the file was created, and false when the
  // name was already taken. The last is not a failure, so callers must look at the inner value
  // too.
  auto first = store::create_private_json(target, util::OrderedJson{{"n", 1}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_EQ(mode_of(target), 0600u);
  auto second = store::create_private_json(target, util::OrderedJson{{"n", 2}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  // The losing call must leave the first content untouched, so n stays 1.
  EXPECT_EQ(read_text(target), "{\n  \"n\": 1\n}\n");
  // A dangling link at the name is something too: it is not replaced.
  const fs::path link = tmp.path() / "link.json";
  fs::create_symlink(tmp.path() / "nowhere", link);
  auto linked = store::create_private_json(link, util::OrderedJson{{"n", 3}});
  ASSERT_TRUE(linked);
  EXPECT_FALSE(*linked);
  EXPECT_TRUE(fs::is_symlink(link));
  // The missing link target isn't listed either, so nothing was written through the link.
  EXPECT_EQ(entries_of(tmp.path()), (std::vector<std::string>{"link.json", "once.json"}));
}

TEST(Timestamps, FractionOnlyWhenNotZero) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 3 / 1} + hours(8) + minutes(15) + seconds(30);
  struct Case {
    // Adding nanoseconds(1) below converts to this type only where the system clock counts in
    // nanoseconds or finer.
    system_clock::time_point time;
    const char* text;
  };
  // Trailing zeros of the fraction are dropped, so 120 ms becomes .12. The last case lies half a
  // second before the epoch: its seconds must be rounded down to -1, giving 23:59:59 plus .5,
  // whereas rounding toward zero would give midnight and a negative fraction.
  const Case cases[] = {
      {base, "2026-03-01T08:15:30Z"},
      {base + milliseconds(120), "2026-03-01T08:15:30.12Z"},
      {base + microseconds(123456), "2026-03-01T08:15:30.123456Z"},
      {base + nanoseconds(1), "2026-03-01T08:15:30.000000001Z"},
      {system_clock::time_point(sys_days{year{1969} / 12 / 31} + hours(23) + minutes(59) +
                                seconds(59) + milliseconds(500)),
       "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(store::format_timestamp(c.time), c.text);
  // The current time can't be predicted, so only the UTC suffix is checked.
  EXPECT_EQ(store::current_timestamp().back(), 'Z');
}

TEST(Timestamps, CompactDurations) {
  using namespace std::chrono;
  // Units that are zero are left out and the rest are joined by spaces: 1500 ms splits into 1s and
  // 500ms, and 1001 ns into 1us and 1ns. A zero duration has no unit left to print and is written
  // as "0s".
  EXPECT_EQ(store::format_duration(seconds(3)), "3s");
  EXPECT_EQ(store::format_duration(milliseconds(500)), "500ms");
  EXPECT_EQ(store::format_duration(milliseconds(1500)), "1s 500ms");
  EXPECT_EQ(store::format_duration(seconds(90)), "1m 30s");
  EXPECT_EQ(store::format_duration(nanoseconds(0)), "0s");
  EXPECT_EQ(store::format_duration(nanoseconds(1001)), "1us 1ns");
}

}  // namespace
