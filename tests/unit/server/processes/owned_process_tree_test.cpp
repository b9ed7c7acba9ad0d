/*
 * Checks finding the descendants of a root process, recording an identity for each, and later
 * stopping them while the root is spared. The list that the capture returns is handed to the stop,
 * which sends TERM from the deepest up, waits, and sends KILL to what is left. The recorded
 * identity keeps a signal from reaching a process that has since taken over the pid. The first
 * tests script the process table through FakeProcessInfo, which also logs the signals; the later
 * ones run the same functions on real children and need Linux's /proc.
 */
#include "server/processes/owned_process_tree.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace tree = server::processes;
namespace pid = server::processes;
using platform::FakeProcessInfo;
using platform::ProcessSignal;
using tree::OwnedProcess;
using tree::ProcessRow;

using namespace std::chrono_literals;

// Keeps the stops in these tests short; graceful_wait is also the lower bound that the real tree
// is timed against.
const tree::StopTimings kQuick{200ms, 2000ms, 10ms};

TEST(OwnedProcessTree, DescendantWalk) {
  struct Case {
    std::vector<ProcessRow> rows;
    std::vector<std::uint32_t> found;
  };
  // A row is a pid followed by its parent's pid. In the first case 10 and 12 are children of 20,
  // 11 hangs below 10, and 13 belongs to 99 and is left out. In the third, 30 is lost as well
  // because its only link to the root runs through pid 1.
  const Case cases[] = {
      {{{20, 1}, {10, 20}, {11, 10}, {12, 20}, {13, 99}}, {10, 11, 12}},
      {{{23, 22}, {22, 21}, {21, 20}}, {21, 22, 23}},  // children listed before their parents
      {{{1, 20}, {0, 20}, {30, 1}}, {}},               // the kernel and init never join
      {{{20, 21}, {21, 20}, {21, 20}}, {21}},          // a cycle or a repeated row ends
      {{}, {}},
  };
  // The root is not part of its own result, even in the cycle where 20 is listed as a child of 21.
  for (const auto& c : cases) EXPECT_EQ(tree::descendant_pids(20, c.rows), c.found);
}

// The default start {100, 0} is what the marker "100.000000" in RootChecks refers to, so the two
// must change together.
FakeProcessInfo::Process process(std::uint32_t parent, std::string command_line,
                                 platform::ProcessStart start = {100, 0}) {
  FakeProcessInfo::Process p;
  p.parent_pid = parent;
  p.command_line = std::move(command_line);
  p.starts = {start};
  return p;
}

// root 20 -> a 21 -> b 22, with b listed first.
void script_tree(FakeProcessInfo& info, bool b_ignores_term = false) {
  auto b = process(21, "b");
  // With this off, TERM leaves b running and only KILL ends it.
  b.exits_on_term = !b_ignores_term;
  info.add(22, b);
  info.add(21, process(20, "a"));
  info.add(20, process(1, "root"));
}

std::vector<std::uint32_t> pids_of(const std::vector<OwnedProcess>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& p : list) out.push_back(p.pid);
  return out;
}

TEST(OwnedProcessTree, CaptureThenStopDeepestFirst) {
  FakeProcessInfo info;
  script_tree(info, /*b_ignores_term=*/true);
  // std::nullopt means that no recorded identity of the root is compared before the walk.
  auto captured = tree::capture_owned_process_tree(20, std::nullopt, info);
  ASSERT_TRUE(captured) << captured.error();
  ASSERT_EQ(pids_of(*captured), (std::vector<std::uint32_t>{21, 22}));
  EXPECT_EQ((*captured)[1].identity.command_line, "b");

  ASSERT_TRUE(tree::stop_owned_process_tree(*captured, kQuick, info));
  // b ignores TERM and gets KILL; a ended on TERM and is not signalled again; root untouched.
  using Call = FakeProcessInfo::SignalCall;
  // The vector fixes the order of the calls as well: 22 lies below 21 and is therefore asked to
  // end first.
  EXPECT_EQ(info.signals(), (std::vector<Call>{{22, ProcessSignal::Terminate},
                                               {21, ProcessSignal::Terminate},
                                               {22, ProcessSignal::Kill}}));
}

TEST(OwnedProcessTree, SurvivorsAreAllReported) {
  FakeProcessInfo info;
  script_tree(info);
  auto captured = tree::capture_owned_process_tree(20, std::nullopt, info);
  ASSERT_TRUE(captured);
  // Adding the pids again after the capture keeps parent, command line and start, so both still
  // match their recorded identities but now survive every signal. p - 1 gives the parents: 20 for
  // 21, and 21 for 22.
  for (std::uint32_t p : {21u, 22u}) {
    auto stubborn = process(p - 1, p == 21 ? "a" : "b");
    stubborn.exits_on_term = stubborn.exits_on_kill = false;
    stubborn.signal_fails = p == 22;
    info.add(p, stubborn);
  }
  auto stopped = tree::stop_owned_process_tree(*captured, {20ms, 20ms, 5ms}, info);
  ASSERT_FALSE(stopped);
  // All survivors are named, joined by a semicolon; the failing signals to 22 neither hide 21 nor
  // replace the message.
  EXPECT_EQ(stopped.error(),
            "module descendant pid=21 remains alive; module descendant pid=22 remains alive");
  // TERM and KILL for two processes make four, so the failing attempts on 22 count too.
  EXPECT_EQ(info.signals().size(), 4u);

  // signal_process reports on the sending alone: it fails for 22, where signal_fails is set, and
  // succeeds for 21 although that one stays alive.
  EXPECT_EQ(tree::signal_process((*captured)[1], tree::StopSignal::Forced, info).error(),
            "failed to stop module descendant pid=22");
  EXPECT_TRUE(tree::signal_process((*captured)[0], tree::StopSignal::Forced, info));
}

TEST(OwnedProcessTree, TheTableChangingDuringTheCapture) {
  struct Case {
    const char* name;
    // Called at a listing of the process table with its number n. A change at n == 1 comes before
    // the identities are read, one at n == 2 after that.
    std::function<void(FakeProcessInfo&, int)> between;
    std::vector<std::uint32_t> kept;  // when the capture succeeds
    std::string error;
  };
  // A descendant that disappears is dropped and the capture goes on. A root that ends, or whose
  // start moves from 100 to 999, fails the whole capture, since what was found could then no
  // longer be tied to the recorded root.
  const Case cases[] = {
      {"descendant leaves after its identity was read",
       [](FakeProcessInfo& f, int n) {
         if (n == 2) f.remove(22);
       },
       {21},
       ""},
      {"descendant gone before its identity was read",
       [](FakeProcessInfo& f, int n) {
         if (n == 1) f.remove(22);
       },
       {21},
       ""},
      {"root replaced",
       [](FakeProcessInfo& f, int n) {
         if (n == 2) f.add(20, process(1, "root", {999, 0}));
       },
       {},
       "module root pid=20 changed during descendant capture"},
      {"root ends",
       [](FakeProcessInfo& f, int n) {
         if (n == 2) f.remove(20);
       },
       {},
       "module root pid=20 changed during descendant capture"},
      {"listing fails",
       [](FakeProcessInfo& f, int) { f.fail_listing("no /proc"); },
       {},
       "failed to enumerate module descendants: no /proc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessInfo info;
    script_tree(info);
    info.on_listing(c.between);
    auto captured = tree::capture_owned_process_tree(20, std::nullopt, info);
    if (c.error.empty()) {
      ASSERT_TRUE(captured) << captured.error();
      EXPECT_EQ(pids_of(*captured), c.kept);
    } else {
      ASSERT_FALSE(captured);
      EXPECT_EQ(captured.error(), c.error);
    }
  }
}

TEST(OwnedProcessTree, RootChecks) {
  FakeProcessInfo info;
  script_tree(info);
  int listings = 0;
  info.on_listing([&](FakeProcessInfo&, int) { ++listings; });
  // The start marker agrees with the scripted root, so the mismatch has to come from the other
  // fields.
  const pid::ProcessIdentity other{"100.000000", "/usr/bin/true", "someone else"};
  auto mismatch = tree::capture_owned_process_tree(20, other, info);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "module root pid=20 no longer matches its recorded identity");
  // The root is checked before the table is listed, so a wrong root ends the capture without a
  // walk.
  EXPECT_EQ(listings, 0);

  // Pid 77 was not added: without a recorded identity to compare, an absent root gives an empty
  // list and no error.
  auto gone = tree::capture_owned_process_tree(77, std::nullopt, info);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  const auto start = std::chrono::steady_clock::now();
  // With nothing to stop the call must return without sitting out its waits, which the bound of
  // 100ms below checks.
  EXPECT_TRUE(tree::stop_owned_process_tree({}, {}, info));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(info.signals().empty());
}

// ---- real processes -------------------------------------------------------------------------

bool ignores_term(pid_t p) {
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1, so SIGTERM, 15, is bit 14 or
  // 0x4000. substr(7) cuts off the label, and stoull skips the white space after it. If the
  // process is gone the file does not open and the answer is false.
  std::ifstream status("/proc/" + std::to_string(p) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigIgn:"))
      return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
  return false;
}

// Forks root -> a -> b, where b ignores TERM. Each ends by itself after a minute at the latest.
pid_t fork_tree() {
  const pid_t root = ::fork();
  // The caller alone returns from here, with the child's pid or -1 after a failed fork. The
  // children stay in their pause loops and do not run on into the test.
  if (root != 0) return root;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::alarm(60);
  // A forked child inherits neither the parent-death signal nor a pending alarm, so each level
  // sets up its own.
  if (::fork() == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::alarm(60);
    // b gets no parent-death signal. With one, the end of a would kill b at once and the stop
    // would not need its KILL.
    if (::fork() == 0) {
      ::alarm(60);
      ::signal(SIGTERM, SIG_IGN);
      for (;;) ::pause();
    }
    for (;;) ::pause();
  }
  for (;;) ::pause();
}

TEST(OwnedProcessTree, RealTreeStoppedWhileTheRootIsSpared) {
  const pid_t root = fork_tree();
  // A failed fork gives -1, which must not reach the kill at the end: as a target, -1 means every
  // process the user may signal.
  ASSERT_GT(root, 1);
  const auto uroot = static_cast<std::uint32_t>(root);
  std::vector<OwnedProcess> captured;
  // The tree grows while the test runs, so an early capture can miss a descendant or see b before
  // it ignores TERM. The last capture is kept for the stop below, with b expected at index 1.
  ASSERT_TRUE(test_support::wait_until("both descendants, the last one ignoring TERM", [&] {
    auto c = tree::capture_owned_process_tree(uroot);
    EXPECT_TRUE(c) << c.error();
    if (c) captured = *c;
    return captured.size() == 2 && ignores_term(static_cast<pid_t>(captured[1].pid));
  }));
  const auto root_identity = pid::capture_process_identity(uroot).value().value();
  // The children are forked without an exec, so they share the executable of the root.
  EXPECT_EQ(captured[0].identity.executable, root_identity.executable);

  auto wrong = root_identity;
  wrong.start_marker = "1.000000";
  EXPECT_FALSE(tree::capture_owned_process_tree(uroot, wrong));
  EXPECT_TRUE(tree::capture_owned_process_tree(uroot, root_identity));

  const auto start = std::chrono::steady_clock::now();
  auto stopped = tree::stop_owned_process_tree(captured, kQuick);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(stopped) << stopped.error();
  EXPECT_GE(took, kQuick.graceful_wait);  // b outlived its TERM and needed the KILL
  // Gone includes a zombie, so it does not matter whether b has been reaped yet.
  for (const auto& p : captured)
    EXPECT_EQ(pid::check_recorded_process(p.identity, p.pid).value(), pid::IdentityCheck::Gone);
  EXPECT_EQ(pid::check_recorded_process(root_identity, uroot).value(), pid::IdentityCheck::Matches);

  // The root is this test's own child: it was spared by the stop, so it is ended and reaped here.
  util::send_signal(root, SIGKILL);
  ::waitpid(root, nullptr, 0);
}

TEST(OwnedProcessTree, ReusedPidIsNeverSignalled) {
  auto child = test_support::spawn_sleeper();
  ASSERT_TRUE(child.valid());
  auto identity = pid::capture_process_identity(child.upid()).value().value();
  OwnedProcess recorded{child.upid(), identity};
  recorded.identity.start_marker = "1.000000";  // recorded from an earlier holder of the pid
  // The recorded process no longer holds the pid, so there is nothing to stop and the call
  // succeeds, while the present holder must go on running.
  EXPECT_TRUE(tree::stop_owned_process_tree({recorded}, kQuick));
  EXPECT_EQ(pid::check_recorded_process(identity, child.upid()).value(),
            pid::IdentityCheck::Matches);
}

// A program whose file is deleted while it runs (as an update replaces it) is still the process
// that was recorded: it is stopped, not skipped as another.
TEST(OwnedProcessTree, ProcessWhoseFileWasDeletedIsStopped) {
  test_support::TempDir tmp;
  const auto program = tmp.path() / "sleeper";
  // A copy is run so that the deletion below does not touch /bin/sleep itself.
  std::filesystem::copy_file("/bin/sleep", program);
  auto child = test_support::spawn({program.string(), "300"});
  ASSERT_TRUE(child.valid());
  std::optional<pid::ProcessIdentity> identity;
  // The spawn can return before the new program is in place, so the identity is kept only once the
  // executable is the copy.
  ASSERT_TRUE(test_support::wait_until("the child to run its copied program", [&] {
    auto captured = pid::capture_process_identity(child.upid());
    if (captured && *captured && (*captured)->executable == program.string()) identity = **captured;
    return identity.has_value();
  }));
  std::filesystem::remove(program);

  // Linux appends " (deleted)" to the /proc link of a removed executable; that must not make the
  // process look like a different one.
  EXPECT_EQ(pid::check_recorded_process(*identity, child.upid()).value(),
            pid::IdentityCheck::Matches);
  EXPECT_EQ(pid::capture_process_identity(child.upid()).value(), identity)
      << "captured again after the deletion";
  auto stopped = tree::stop_owned_process_tree({{child.upid(), *identity}}, kQuick);
  EXPECT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(test_support::wait_for_exit(child.pid(), "the child whose file was deleted", 5s));
}

}  // namespace
