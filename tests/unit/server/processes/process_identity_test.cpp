/*
 * Checks the identity by which a process is recognised again: start time, executable and command
 * line. A capture reads all three, and the comparisons hold a recorded identity against the
 * present holder of a pid, answering matches, different or gone, or an error when it cannot be
 * inspected. compare_process_identity includes the command line, check_recorded_process leaves it
 * out, and has_not_ended gives its answer even without a readable executable. Real children cover
 * spawning and zombies, while FakeProcessInfo scripts pid reuse, failed reads and half-finished
 * exits. Path comparison, validation and the JSON form follow at the end.
 */
#include "server/processes/process_identity.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace pid = server::processes;
using pid::IdentityCheck;
using pid::ProcessIdentity;
using platform::FakeProcessInfo;

// The microseconds are padded to six digits, so 42117 becomes .042117. Without the padding, 5
// microseconds would read like half a second.
TEST(ProcessIdentity, StartMarkerText) {
  EXPECT_EQ(pid::format_start_marker({1700000000, 42117}), "1700000000.042117");
  EXPECT_EQ(pid::format_start_marker({0, 0}), "0.000000");
  EXPECT_EQ(pid::format_start_marker({12, 999999}), "12.999999");
}

TEST(ProcessIdentity, RealChildThroughItsLife) {
  auto child = test_support::spawn_sleeper();
  ASSERT_TRUE(child.valid());
  auto captured = pid::capture_process_identity(child.upid());
  ASSERT_TRUE(captured) << captured.error();
  // There are two layers: the expected tells whether the inspection worked, and the optional
  // inside is empty when there is no process.
  ASSERT_TRUE(*captured);
  const ProcessIdentity identity = **captured;
  EXPECT_TRUE(std::regex_match(identity.start_marker, std::regex(R"(\d+\.\d{6})")))
      << identity.start_marker;
  // The executable is recorded with links resolved, while the command line keeps /bin/sleep as it
  // was passed to the spawn.
  EXPECT_EQ(identity.executable, fs::canonical("/bin/sleep").string());
  EXPECT_EQ(identity.command_line, "/bin/sleep 300");

  struct Case {
    std::function<void(ProcessIdentity&)> change;
    IdentityCheck full, recorded;  // compare_process_identity, check_recorded_process
  };
  // Each row alters at most one field. A changed command line matters only to the full comparison,
  // since a process may rewrite its own, while start and executable count for both.
  const Case cases[] = {
      {[](auto&) {}, IdentityCheck::Matches, IdentityCheck::Matches},
      {[](auto& i) { i.command_line += " extra"; }, IdentityCheck::Different,
       IdentityCheck::Matches},
      {[](auto& i) { i.start_marker = "1.000000"; }, IdentityCheck::Different,
       IdentityCheck::Different},
      {[](auto& i) { i.executable = "/usr/bin/true"; }, IdentityCheck::Different,
       IdentityCheck::Different},
      {[](auto& i) { i.executable = "/bin/sleep"; }, IdentityCheck::Matches,
       IdentityCheck::Matches},  // via a link
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh copy, so a change does not carry over into the next one.
    ProcessIdentity recorded = identity;
    c.change(recorded);
    EXPECT_EQ(pid::compare_process_identity(recorded, child.upid()).value(), c.full)
        << recorded.executable;
    EXPECT_EQ(pid::check_recorded_process(recorded, child.upid()).value(), c.recorded)
        << recorded.executable;
  }

  // A zombie is gone already, and so is the reaped pid.
  child.kill_without_reaping();
  // The kill takes effect some time after the call, hence the polling. Until the reap below, the
  // pid cannot pass to another process.
  test_support::wait_until("the killed child to be a zombie", [&] {
    return pid::check_recorded_process(identity, child.upid()).value() == IdentityCheck::Gone;
  });
  EXPECT_EQ(pid::capture_process_identity(child.upid()).value(), std::nullopt);
  EXPECT_EQ(pid::compare_process_identity(identity, child.upid()).value(), IdentityCheck::Gone);
  // After the reap the pid no longer exists at all, and the answer must still be Gone and not an
  // error.
  child.reap();
  EXPECT_EQ(pid::check_recorded_process(identity, child.upid()).value(), IdentityCheck::Gone);
}

TEST(ProcessIdentity, CapturedRightAfterSpawn) {
  // posix_spawn returns while the child may still be inside execve, before its arguments exist.
  for (int i = 0; i < 30; ++i) {
    // The loop index is passed as an extra argument, so each child has a command line of its own.
    // Repeating the spawn raises the chance of hitting the short time inside execve.
    auto child = test_support::spawn({"/bin/sleep", "30", std::to_string(i)});
    auto captured = pid::capture_process_identity(child.upid());
    ASSERT_TRUE(captured) << captured.error();
    // An empty optional here would mean that a child still starting up had been taken for a
    // process that is gone.
    ASSERT_TRUE(*captured) << "spawn " << i;
    EXPECT_EQ((*captured)->command_line, "/bin/sleep 30 " + std::to_string(i));
  }
}

TEST(ProcessIdentity, NoProcess) {
  // Pid 0 names no process to identify, which is an empty result and not an error.
  EXPECT_EQ(pid::capture_process_identity(0).value(), std::nullopt);
  EXPECT_EQ(pid::capture_process_identity(0x7FFFFFF0u).value(),
            std::nullopt);  // beyond any pid_max
}

TEST(ProcessIdentity, CaptureFromScriptedProcesses) {
  FakeProcessInfo info;
  FakeProcessInfo::Process replaced;
  // The capture reads the start more than once. Here it moves from 100.000005 to 200.000000, so
  // the other fields could belong to either process and the capture fails.
  replaced.starts = {{100, 5}, {200, 0}};  // the pid was reused during the capture
  info.add(10, replaced);
  FakeProcessInfo::Process broken;
  broken.error = "boom";
  info.add(11, broken);
  FakeProcessInfo::Process padded;
  padded.starts = {{5, 7}};
  padded.executable = "relative/tool";
  padded.command_line = "  tool --flag  ";
  info.add(12, padded);
  FakeProcessInfo::Process silent;
  silent.command_line = "   ";  // no command line left: the process is going away
  info.add(13, silent);

  auto changed = pid::capture_process_identity(10, info);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "process pid=10 changed while its identity was being captured");
  auto failed = pid::capture_process_identity(11, info);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to inspect process start time for pid=11: boom");
  auto trimmed = pid::capture_process_identity(12, info);
  ASSERT_TRUE(trimmed && *trimmed);
  // The command line loses its outer spaces, the relative executable is kept as given, and {5, 7}
  // becomes 5.000007.
  EXPECT_EQ(**trimmed, (ProcessIdentity{"5.000007", "relative/tool", "tool --flag"}));
  EXPECT_EQ(pid::capture_process_identity(13, info).value(), std::nullopt);
  // Pid 14 was not added; it gives the same empty result as the blank command line of 13.
  EXPECT_EQ(pid::capture_process_identity(14, info).value(), std::nullopt);
  auto compared = pid::compare_process_identity(**trimmed, 11, info);
  ASSERT_FALSE(compared);
  // The comparison passes on the error of the failed inspection word for word.
  EXPECT_EQ(compared.error(), failed.error());
}

// The start is compared first: a process of another start is another process even when its
// executable cannot be read (another user's process); only the same start needs the rest.
TEST(ProcessIdentity, DifferentStartNeedsNothingElse) {
  FakeProcessInfo info;
  FakeProcessInfo::Process foreign;
  foreign.starts = {{200, 0}};
  foreign.executable_error = "Permission denied";
  info.add(1, foreign);
  const ProcessIdentity recorded{"100.000000", "/usr/bin/true", "/usr/bin/true"};
  // The recorded start 100 differs from 200, so both checks can answer although the executable is
  // unreadable. Pid 2 was not added and is Gone.
  EXPECT_EQ(pid::check_recorded_process(recorded, 1, info).value(), IdentityCheck::Different);
  EXPECT_EQ(pid::compare_process_identity(recorded, 1, info).value(), IdentityCheck::Different);
  EXPECT_EQ(pid::check_recorded_process(recorded, 2, info).value(), IdentityCheck::Gone);

  // With equal starts the executable has to decide. As it cannot be read, the answer is an error:
  // neither Matches nor Different would be justified.
  const ProcessIdentity same_start{"200.000000", "/usr/bin/true", "/usr/bin/true"};
  auto unknown = pid::check_recorded_process(same_start, 1, info);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "failed to inspect process executable for pid=1: Permission denied");
  // The checks only look at a process; none of them sends a signal through info.
  EXPECT_TRUE(info.signals().empty());
}

// A process in the middle of its exit has no executable left to read: the checks before a
// signal take it for gone, but it has not ended, and what waits for its exit goes on waiting.
TEST(ProcessIdentity, AnExitingProcessHasNotEnded) {
  FakeProcessInfo info;
  // starts is left at its default, which has to agree with the marker 100.000000 below, or
  // has_not_ended would take this for another process.
  FakeProcessInfo::Process exiting;
  exiting.executable = "";
  exiting.command_line = "";
  info.add(1, exiting);
  FakeProcessInfo::Process reused;
  reused.starts = {{200, 0}};
  info.add(2, reused);
  FakeProcessInfo::Process broken;
  broken.error = "boom";
  info.add(3, broken);
  const ProcessIdentity recorded{"100.000000", "/usr/bin/true", "/usr/bin/true"};
  EXPECT_EQ(pid::check_recorded_process(recorded, 1, info).value(), IdentityCheck::Gone);
  EXPECT_EQ(pid::has_not_ended(recorded, 1, info).value(), true);
  // The process at pid 2 started at 200, so the recorded one has ended. The same holds for pid 4,
  // which was not added, and for pid 0.
  EXPECT_EQ(pid::has_not_ended(recorded, 2, info).value(), false);
  EXPECT_EQ(pid::has_not_ended(recorded, 4, info).value(), false);
  EXPECT_EQ(pid::has_not_ended(recorded, 0, info).value(), false);
  // An unreadable start is an error, so a waiting caller does not mistake it for a finished
  // process.
  auto failed = pid::has_not_ended(recorded, 3, info);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to inspect process start time for pid=3: boom");
}

TEST(ProcessIdentity, ExecutablePaths) {
  test_support::TempDir tmp;
  const fs::path link = tmp.path() / "linked-sleep";
  fs::create_symlink("/bin/sleep", link);
  // Both sides are resolved before they are compared, so a link equals its target.
  EXPECT_TRUE(pid::same_executable_path(link.string(), fs::canonical("/bin/sleep").string()));
  // Spaces and line ends around a path are ignored.
  EXPECT_TRUE(pid::same_executable_path(" /bin/sleep\n", "/bin/sleep"));
  EXPECT_FALSE(pid::same_executable_path("/bin/sleep", "/bin/true"));
  // The file does not exist and cannot be resolved, so the trimmed path itself is the answer.
  EXPECT_EQ(pid::canonical_executable("  /no/such/file "), "/no/such/file");
  EXPECT_EQ(pid::canonical_executable("bin/../x"), "bin/../x");  // relative paths stay as they are
  // An absolute path is resolved fully, both the "." step and the link.
  EXPECT_EQ(pid::canonical_executable((tmp.path() / "." / "linked-sleep").string()),
            fs::canonical("/bin/sleep").string());
}

TEST(ProcessIdentity, Validation) {
  struct Case {
    ProcessIdentity identity;
    const char* error;
  };
  // The fields are checked in order and the first blank one is named, which the last row shows
  // with all three empty. White space alone counts as blank. A null error marks the valid row.
  const Case cases[] = {
      {{"1.000000", "/bin/x", "x"}, nullptr},
      {{" ", "/bin/x", "x"}, "processIdentity.startMarker is required"},
      {{"1.0", "\t", "x"}, "processIdentity.executable is required"},
      {{"1.0", "/bin/x", "   "}, "processIdentity.commandLine is required"},
      {{"", "", ""}, "processIdentity.startMarker is required"},
  };
  for (const auto& c : cases) {
    auto valid = pid::validate_process_identity(c.identity);
    if (c.error == nullptr)
      EXPECT_TRUE(valid);
    else
      EXPECT_EQ(valid.error(), c.error);
  }
}

TEST(ProcessIdentity, JsonForm) {
  const ProcessIdentity identity{"1700000000.042117", "/usr/bin/sleep", "/bin/sleep 300"};
  const auto json = pid::to_json(identity);
  EXPECT_EQ(
      json.dump(),
      R"({"startMarker":"1700000000.042117","executable":"/usr/bin/sleep","commandLine":"/bin/sleep 300"})");
  EXPECT_EQ(pid::from_json(util::Json::parse(json.dump())).value(), identity);
  // Three strings in braces build a JSON array, so this covers the positional form: start,
  // executable, command line.
  EXPECT_EQ(
      pid::from_json(util::Json{"1700000000.042117", "/usr/bin/sleep", "/bin/sleep 300"}).value(),
      identity);
  auto extra = util::Json::parse(json.dump());
  // Unknown keys are ignored here, unlike in the proxy settings.
  extra["other"] = 1;
  EXPECT_EQ(pid::from_json(extra).value(), identity);
  // A null pointer and a JSON null both mean that there is no identity, which is not an error.
  EXPECT_EQ(pid::optional_from_json(nullptr).value(), std::nullopt);
  const util::Json null_value = nullptr;
  EXPECT_EQ(pid::optional_from_json(&null_value).value(), std::nullopt);

  struct Failure {
    util::Json value;
    std::string mentions;
  };
  // Pairs that begin with a string build an object, so the first two rows lack the executable or
  // give it as a number. The third is an array one element short, the fourth a bare string.
  const Failure failures[] = {
      {{{"startMarker", "1"}, {"commandLine", "x"}}, "executable"},
      {{{"startMarker", "1"}, {"executable", 5}, {"commandLine", "x"}}, "executable"},
      {{"1", "/x"}, "struct ProcessIdentity with 3 elements"},
      {"1 /x x", "struct ProcessIdentity"},
  };
  for (const auto& f : failures) {
    auto decoded = pid::from_json(f.value);
    ASSERT_FALSE(decoded) << f.value.dump();
    EXPECT_NE(decoded.error().find(f.mentions), std::string::npos) << decoded.error();
  }
  // The strict parse has to catch a duplicate key, because the decoded object would show only one
  // of the two values.
  auto duplicate = util::parse_strict(
      R"({"startMarker":"1","startMarker":"2","executable":"/x","commandLine":"x"})");
  EXPECT_FALSE(duplicate);
}

}  // namespace
