/*
 * Exercises the blocking desktop install command against a scripted window, a worker thread that
 * plays the main thread, and servers started through a fake kernel install. The fixture seeds a
 * pending update and supplies hooks that append their names to one shared event list, so a test
 * can check both the answer and how far the command got. A full run goes through target check,
 * preparation, hiding the window, stopping servers and sidecars, install and restart. A failure
 * after preparation goes through recovery instead of restart, and the tests then check that the
 * updater's shared flags and pending update are back in place.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "../../fakes/zorvek_kernel/kernel_install.h"
#include "../util/minisign_test_signer.h"
#include "package_fixture.h"
#include "server/desktop_update_services/desktop_update_services.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "update/desktop_updater.h"
#include "update/installed_tree.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
using desktop_updater::DesktopUpdater;
using desktop_updater::InstallHooks;
using desktop_updater::UpdateWindow;
using server::desktop_update_services::UpdateServices;

// The main thread: runs posted work in order on its own thread; can refuse or drop work.
class MainLoop {
 public:
  // Run queues the work, Refuse makes post() answer false, and Drop answers true but destroys the
  // work. Drop exists because an accepted post is no proof that the work will run.
  enum class Mode { Run, Refuse, Drop };
  // Read in post() without the mutex, so change it only while no other thread can be posting.
  Mode mode = Mode::Run;
  MainLoop() : thread_([this] { loop(); }) {}
  // Sets the flag under the mutex so the loop cannot miss it between testing its condition and
  // going to sleep. The join comes before the queue and mutex are destroyed, since the thread
  // still uses them.
  ~MainLoop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // The answer says whether the work was accepted, not that it has run; the caller has to learn of
  // completion through the work itself.
  bool post(std::function<void()> work) {
    if (mode == Mode::Refuse) return false;
    if (mode == Mode::Drop) return true;  // `work` goes out of scope unrun
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_all();
    return true;
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // The wait can end with an empty queue only when stopping, so work queued before the
      // destructor ran is still carried out.
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      // The mutex is released while the work runs, so the work may itself call post() without
      // deadlocking.
      lock.unlock();
      work();
      // Destroys the closure and its captures here, with the mutex free. Left to the end of the
      // iteration, that would happen after the lock is taken again.
      work = nullptr;
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  // Declared last so that the mutex, condition, queue and flag exist before the thread starts
  // using them.
  std::thread thread_;
};

// A window whose operations succeed unless their name is in `failing`. Each operation passes
// through note(), which gives one ordered record of what the command asked for.
struct FakeWindow final : UpdateWindow {
  // Null turns the thread check in note() off.
  const MainLoop* loop = nullptr;
  bool visible = true;
  std::set<std::string> failing;   // operations that fail
  std::vector<std::string> calls;  // in order, each checked to run on the main thread
  // Runs inside hide(), on the thread that hides, after `visible` has changed. It lets a test
  // alter the servers between their preparation and their stop.
  std::function<void()> on_hide;
  // Stays set once a single call has come from another thread; nothing here clears it.
  bool off_main = false;

  // Records the operation before deciding its outcome, so a failing operation shows up in `calls`
  // too.
  bool note(const std::string& op) {
    calls.push_back(op);
    if (loop && std::this_thread::get_id() != loop->id()) off_main = true;
    return !failing.contains(op);
  }
  // The assignment doubles as the true answer and is skipped when the operation is scripted to
  // fail, leaving `visible` as it was.
  bool show() override { return note("show") && (visible = true); }
  bool unminimize() override { return note("unminimize"); }
  bool set_focus() override { return note("focus"); }
  bool hide() override {
    if (!note("hide")) return false;
    visible = false;
    if (on_hide) on_hide();
    return true;
  }
  std::optional<bool> is_visible() override {
    // An empty answer means the state could not be read, which differs from a window known to be
    // hidden.
    if (!note("visible?")) return std::nullopt;
    return visible;
  }
};

// Passed to UpdateServices::prepare() by the prepare hook. The exit wait is 150 times the poll
// interval (3000 / 20).
server::desktop_update_services::UpdateLimits quick_limits() {
  server::desktop_update_services::UpdateLimits limits;
  limits.request_timeout = std::chrono::milliseconds(1000);
  limits.exit_wait = std::chrono::milliseconds(3000);
  limits.exit_poll = std::chrono::milliseconds(20);
  return limits;
}

bool alive(std::uint32_t pid) { return zorvek_test::FakeInstall::running(static_cast<pid_t>(pid)); }

// Holds everything one install run touches: the updater state, the environment, the fake servers,
// the window and its thread. Tests script a run through the optional errors and callbacks, then
// read `events` and `window->calls`.
class DesktopInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.current_version = "1.0.0";
    env.identifier = "app.id";
    env.xdg_cache_home = root.string();
    // Reports 2^40 free bytes, so the result does not depend on the disk of the machine running
    // the test. The shift needs the 64-bit literal.
    env.free_space = [](const std::string&) -> std::expected<std::uint64_t, std::error_code> {
      return 1ull << 40;
    };
    package = desktop_updater::cache::Bytes{'p', 'k', 'g', ' ', 'v', '2'};
    // The signature covers the bytes of `package` as they are now. A test that changes `package`
    // must sign again and also replace the identity held in `state.pending`.
    identity = {"2.0.0",
                "linux-x86_64",
                "linux",
                "x86_64",
                util::base64_encode(signer.sign(std::string(package.begin(), package.end()))),
                util::base64_encode(signer.public_key_text())};
    framework::components::updater::Update update;
    update.version = "2.0.0";
    update.target = "linux-x86_64";
    state.pending = desktop_updater::PendingDesktopUpdate{update, identity};
    window = std::make_shared<FakeWindow>();
    // Turns on the check that window operations run on the loop's thread.
    window->loop = &loop;
  }

  void cache_package() {
    desktop_updater::cache::UpdateCache cache(*desktop_updater::update_cache_dir(env), 1 << 20,
                                              env.free_space);
    // A failed assertion returns from this helper only; the calling test carries on.
    ASSERT_TRUE(cache.store(identity, package));
  }

  // The hooks capture the fixture, not values, so errors and callbacks set by a test are read at
  // the moment a hook runs.
  InstallHooks hooks() {
    InstallHooks h;
    h.lifecycle_lock = &lifecycle;
    h.prepare_services = [this]() -> util::Result<void> {
      events.push_back("prepare");
      auto prepared = UpdateServices::prepare(install.context(), quick_limits());
      if (!prepared) return util::fail(prepared.error());
      // The stop and recover hooks dereference this value, so they rely on a successful
      // preparation earlier in the same run. A second run replaces it.
      services.emplace(std::move(*prepared));
      return {};
    };
    h.stop_services = [this]() -> util::Result<void> {
      events.push_back("stop");
      // Services must already be marked as suspended when the servers are being stopped.
      EXPECT_TRUE(state.services_suspended.load());
      return services->stop();
    };
    h.recover_services = [this]() -> util::Result<void> {
      events.push_back("recover");
      // By the time recovery starts the servers, the suspension must be lifted while the install
      // still counts as active.
      EXPECT_FALSE(state.services_suspended.load());
      EXPECT_TRUE(state.install_active.load());
      return services->recover();
    };
    h.stop_sidecars = [this]() -> util::Result<void> {
      events.push_back("sidecars");
      if (sidecar_error) return util::fail(*sidecar_error);
      return {};
    };
    h.post_to_main = [this](std::function<void()> work) { return loop.post(std::move(work)); };
    h.main_window = [this]() -> std::shared_ptr<UpdateWindow> { return window; };
    h.check_install = [this](const framework::components::updater::Update& update,
                             const desktop_updater::cache::Bytes& bytes) -> util::Result<void> {
      events.push_back("target");
      // A scripted error wins over `on_check`; with neither set, the check passes.
      if (target_error) return util::fail(*target_error);
      if (on_check) return on_check(update, bytes);
      return {};
    };
    h.install_package =
        [this](const framework::components::updater::Update& update,
               const desktop_updater::cache::Bytes& bytes) -> util::Result<std::string> {
      events.push_back("install " + update.version);
      EXPECT_EQ(bytes, package);
      // Runs before `install_error` is looked at, so a test can both change the servers and make
      // the install fail.
      if (on_install) on_install();
      if (install_error) return util::fail(*install_error);
      // This path is what the restart hook later receives, which the "restart" event shows.
      return std::string("/opt/new/tevaro");
    };
    // Only records the call and returns, so a test can inspect the state the command leaves behind
    // at restart.
    h.restart = [this](const std::string& exe) { events.push_back("restart " + exe); };
    return h;
  }

  util::Result<void> run() {
    return desktop_updater::install_desktop_update_blocking(state, env, hooks());
  }

  // After a failure: the update is back, nothing is held, the window is up again.
  void expect_recovered() {
    EXPECT_TRUE(state.pending.has_value());
    EXPECT_FALSE(state.busy.load());
    EXPECT_FALSE(state.install_active.load());
    EXPECT_FALSE(state.services_suspended.load());
    // Covers the thread of the window calls, not whether the window is showing; a test that cares
    // about that reads `window->visible`.
    EXPECT_FALSE(window->off_main);
  }

  minisign_test::Signer signer;
  test_support::TempDir temp{"desktop-install"};
  fs::path root = temp.path();
  desktop_updater::UpdateEnv env;
  desktop_updater::cache::Bytes package;
  desktop_updater::cache::ArtifactIdentity identity;
  // True turns updates on.
  DesktopUpdater state{true};
  util::PoisonMutex lifecycle;
  kernel_test::KernelInstall install;
  std::optional<UpdateServices> services;
  MainLoop loop;
  std::shared_ptr<FakeWindow> window;
  std::vector<std::string> events;
  // While unset, the matching hook succeeds.
  std::optional<std::string> sidecar_error, target_error, install_error;
  std::function<void()> on_install;
  std::function<util::Result<void>(const framework::components::updater::Update&,
                                   const desktop_updater::cache::Bytes&)>
      on_check;
};

TEST_F(DesktopInstallTest, SuccessStopsEverythingInstallsAndRestartsWithoutRecovery) {
  cache_package();
  auto server = install.start("alice");
  ASSERT_TRUE(server) << server.error();
  // Checked from within the install hook: the server process must be gone before the package is
  // put in place, not merely by the end of the run.
  on_install = [&] { EXPECT_FALSE(alive(server->server.pid)); };
  ASSERT_TRUE(run());
  EXPECT_EQ(events, (std::vector<std::string>{"target", "prepare", "stop", "sidecars",
                                              "install 2.0.0", "restart /opt/new/tevaro"}));
  // The second call reads the state back, so hiding is confirmed and not assumed.
  EXPECT_EQ(window->calls, (std::vector<std::string>{"hide", "visible?"}));
  // On success both flags stay set and the pending update is used up, because a restart follows
  // and nothing is to be resumed.
  EXPECT_TRUE(state.install_active.load());
  EXPECT_TRUE(state.services_suspended.load());
  EXPECT_FALSE(state.pending.has_value());
  // The one start is the test's own; a recovery would have added a second.
  EXPECT_EQ(install.starts("alice").size(), 1u);
}

TEST_F(DesktopInstallTest,
       NothingIsStoppedOrTouchedWithoutAVerifiedPackageOrAnUpdatableInstallation) {
  auto server = install.start("alice");
  ASSERT_TRUE(server) << server.error();
  // Nothing downloaded.
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "update_not_downloaded");
  // A package that no longer verifies: the cache is emptied, the update kept.
  cache_package();
  // Replaces the cached bytes with ones the signature does not cover. The temporary stream closes
  // at the end of the statement, so the text is on disk before the next run.
  std::ofstream(fs::path(*desktop_updater::update_cache_dir(env)) / "package", std::ios::trunc)
      << "tampered";
  answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "update_signature_verification_failed");
  EXPECT_FALSE(fs::exists(fs::path(*desktop_updater::update_cache_dir(env)) / "package"));
  // Not an installed tree.
  cache_package();
  target_error = "update_install_unsupported: not here";
  answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "update_install_unsupported: not here");
  // The list is not cleared between the three runs, so a single "target" shows that the first two
  // failed before the installation was even looked at.
  EXPECT_EQ(events, (std::vector<std::string>{"target"}));
  EXPECT_TRUE(window->calls.empty());
  EXPECT_TRUE(alive(server->server.pid));
  expect_recovered();
}

TEST_F(DesktopInstallTest, APackageWhoseProgramTheLauncherCannotStartStopsNothing) {
  // The release record names another program than the one the launcher starts.
  const auto zipped = package_fixture::zip_bytes(
      {{"release.json", package_fixture::release_record("2.0.0", "linux-x86_64", "tevaro-next")},
       {"tevaro-next", "#!/bin/sh\n", S_IFREG | 0755}});
  package.assign(zipped.begin(), zipped.end());
  // Signs the new bytes, since otherwise the run would end at signature verification and never
  // reach the release record.
  identity.signature =
      util::base64_encode(signer.sign(std::string(package.begin(), package.end())));
  state.pending->identity = identity;
  cache_package();
  // Puts the real package check behind the hook, so the error text below comes from
  // check_package().
  on_check = [](const framework::components::updater::Update& update,
                const desktop_updater::cache::Bytes& bytes) -> util::Result<void> {
    TRY(desktop_updater::installed_tree::check_package(bytes, update.version, update.target));
    return {};
  };
  auto server = install.start("alice");
  ASSERT_TRUE(server) << server.error();
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "update_package_invalid: the executable `tevaro-next` is not `tevaro`, the program "
            "the launcher starts");
  // The hook notes "target" before it calls `on_check`, so the entry is there although the check
  // failed; no preparation follows.
  EXPECT_EQ(events, (std::vector<std::string>{"target"}));
  EXPECT_TRUE(window->calls.empty());
  EXPECT_TRUE(alive(server->server.pid));
  expect_recovered();
}

TEST_F(DesktopInstallTest, AnInstallWaitsForTheStartUpCleanUpWhichNeverTakesBusy) {
  cache_package();
  std::promise<void> release;
  std::atomic<bool> cleaning{false}, cleaned{false}, installed{false};
  // The clean-up thread owns the future and stays inside its callback until `release` is set,
  // which keeps the clean-up running for as long as the test needs.
  std::thread cleanup([&, held = release.get_future()] {
    desktop_updater::clean_up_installed_versions(state, [&] {
      cleaning = true;
      held.wait();
      cleaned = true;
    });
  });
  // An expectation, not an assertion: returning here would destroy a joinable thread and terminate
  // the program.
  EXPECT_TRUE(test_support::wait_until("the clean-up to start", [&] { return cleaning.load(); }));
  EXPECT_FALSE(state.busy.load());
  on_check = [&](const auto&, const auto&) -> util::Result<void> {
    EXPECT_TRUE(cleaned.load()) << "the install looked at the tree during the clean-up";
    return {};
  };
  // Written by the installer thread and read only after the join.
  util::Result<void> answer;
  std::thread installer([&] {
    answer = run();
    installed = true;
  });
  // The install marks itself busy before it waits for the clean-up, so this flag shows that it has
  // begun.
  EXPECT_TRUE(test_support::wait_until("the install to start", [&] { return state.busy.load(); }));
  // Time under test: nothing may end the install's wait while the clean-up runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(installed.load());
  release.set_value();
  cleanup.join();
  installer.join();
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_EQ(events, (std::vector<std::string>{"target", "prepare", "stop", "sidecars",
                                              "install 2.0.0", "restart /opt/new/tevaro"}));

  // A clean-up that meets an install holding the tree leaves it alone.
  std::lock_guard install_at_work(state.tree_lock);
  bool ran = false;
  // The call must come back without waiting, as the lock is held until the test ends.
  desktop_updater::clean_up_installed_versions(state, [&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST_F(DesktopInstallTest, AServerBusyAtStopIsReportedAndTheOneStoppedBeforeItComesBack) {
  cache_package();
  ASSERT_TRUE(install.start("alice"));
  ASSERT_TRUE(install.start("bob"));
  std::string first;
  // Runs on the loop's thread while the command waits for the window to hide, which places the
  // change after "prepare" and before "stop".
  window->on_hide = [&] {
    // Idle when prepared, busy by the time it is to be stopped.
    first = services->servers[0].connection.profile.account_id;
    // The account ids are read from the prepared list because its order need not be the order in
    // which the servers were started.
    install.control(services->servers[1].connection.profile.account_id,
                    {{"activeSession", {{"data", {{"id", "s"}}}}}});
  };
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "update_server_stop_failed: update_server_busy");
  EXPECT_EQ(events, (std::vector<std::string>{"target", "prepare", "stop", "recover"}));
  // One start by the test and one by the recovery, after this server had been stopped ahead of the
  // busy one.
  EXPECT_EQ(install.starts(first).size(), 2u);
  EXPECT_EQ(window->calls, (std::vector<std::string>{"hide", "visible?", "show", "unminimize",
                                                     "focus", "visible?"}));
  EXPECT_TRUE(window->visible);
  expect_recovered();
  // The package stays for another try.
  EXPECT_TRUE(fs::exists(fs::path(*desktop_updater::update_cache_dir(env)) / "package"));
}

TEST_F(DesktopInstallTest, FailuresOfTheRecoveryAreAppendedInOrder) {
  cache_package();
  ASSERT_TRUE(install.start("alice"));
  install_error = "update_package_invalid: entry `../x` leaves or bends its directory";
  // Set during the install, when the server is already stopped, so the failing bootstrap is first
  // met by the recovery.
  on_install = [&] {
    install.control("alice", {{"bootstrapExit", 3}, {"bootstrapError", "PROFILE_BUSY"}});
  };
  // Hiding does not use this operation, so only the restoring of the window fails.
  window->failing = {"focus"};
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "update_package_invalid: entry `../x` leaves or bends its directory; "
            "update_server_recovery_failed; "
            "update_window_restore_failed");
  // Restoring ends at the failed focus, so the closing visibility query is missing.
  EXPECT_EQ(window->calls,
            (std::vector<std::string>{"hide", "visible?", "show", "unminimize", "focus"}));
  expect_recovered();
}

TEST_F(DesktopInstallTest, ASidecarStopFailureIsThePrimaryErrorAndTheServersComeBack) {
  cache_package();
  ASSERT_TRUE(install.start("alice"));
  sidecar_error = "failed to stop Workbench Sidecar: still running";
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "failed to stop Workbench Sidecar: still running");
  // The sidecars are stopped after the servers, so the server was already down and recovery had to
  // start it a second time.
  EXPECT_EQ(install.starts("alice").size(), 2u);
  expect_recovered();
}

TEST_F(DesktopInstallTest, AWindowThatCannotBeHiddenOrReachedStopsNothing) {
  cache_package();
  ASSERT_TRUE(install.start("alice"));
  // With "visible?" failing, hiding and restoring both fail because each ends with that query.
  // With only "hide" failing, restoring succeeds and adds no second code. Refused or dropped work
  // defeats both directions.
  struct Case {
    MainLoop::Mode mode;
    std::set<std::string> failing;
    const char* error;
  } cases[] = {
      {MainLoop::Mode::Run, {"hide"}, "update_window_hide_failed"},
      {MainLoop::Mode::Run,
       {"visible?"},
       "update_window_hide_failed; update_window_restore_failed"},
      {MainLoop::Mode::Refuse, {}, "update_window_hide_failed; update_window_restore_failed"},
      {MainLoop::Mode::Drop, {}, "update_window_hide_failed; update_window_restore_failed"},
  };
  // The cases share one fixture: each failed run must leave the update pending and the package
  // cached, or the next would stop at an earlier error.
  for (const auto& c : cases) {
    events.clear();
    loop.mode = c.mode;
    window->failing = c.failing;
    auto answer = run();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    // Recovery runs even though no server was stopped; the single start counted after the loop
    // shows that it leaves running servers alone.
    EXPECT_EQ(events, (std::vector<std::string>{"target", "prepare", "recover"}));
    expect_recovered();
  }
  EXPECT_EQ(install.starts("alice").size(), 1u);
}

TEST_F(DesktopInstallTest, BusyMissingAndPoisonedLocksAnswerBeforeAnything) {
  // Set by hand to look like another command at work.
  state.busy.store(true);
  EXPECT_EQ(run().error(), "update_busy");
  state.busy.store(false);

  cache_package();
  lifecycle.poison();
  EXPECT_EQ(run().error(), "update_server_unavailable");
  // The poisoned lifecycle lock is met after the installation check and before any preparation.
  EXPECT_EQ(events, (std::vector<std::string>{"target"}));
  expect_recovered();

  state.pending.reset();
  EXPECT_EQ(run().error(), "update_missing");
  // With its own lock poisoned the command cannot tell whether an update is pending, so this error
  // replaces "update_missing"; the busy flag must still be released.
  state.lock.poison();
  EXPECT_EQ(run().error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(state.busy.load());
}

TEST(UpdateWindowVisibility, AnAlreadyHiddenWindowHidesAndAMissingOneFails) {
  MainLoop loop;
  // `loop` is left null here, so the thread of the calls is not checked.
  auto window = std::make_shared<FakeWindow>();
  window->visible = false;
  auto post = [&](std::function<void()> work) { return loop.post(std::move(work)); };
  auto lookup = [&]() -> std::shared_ptr<UpdateWindow> { return window; };
  // Hiding a window that is already hidden succeeds, because what counts is the state read back
  // afterwards.
  EXPECT_TRUE(desktop_updater::set_update_window_visible(post, lookup, false));
  EXPECT_TRUE(desktop_updater::set_update_window_visible(post, lookup, true));
  EXPECT_TRUE(window->visible);
  window->failing = {"show"};
  EXPECT_EQ(desktop_updater::set_update_window_visible(post, lookup, true).error(),
            "update_window_restore_failed");
  EXPECT_EQ(window->calls.back(), "show");  // nothing after the failing operation
  // A lookup that finds no window gives the same code as a hide that failed.
  auto none = []() -> std::shared_ptr<UpdateWindow> { return nullptr; };
  EXPECT_EQ(desktop_updater::set_update_window_visible(post, none, false).error(),
            "update_window_hide_failed");
}

}  // namespace
