/*
 * Tests the startup log, to which each process appends one JSON line per event under a name made
 * from its process id. Tests build a temporary home, prepare files of chosen size and age, call
 * the recorder and inspect what is left on disk. This covers rotation, pruning of old logs, and
 * the refusal to follow links. The remaining tests cover the calls that report the log folder and
 * open it, including the error texts a caller sees.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "diagnostics/startup_diagnostics.h"
#include "framework/headless.h"
#include "platform/opener.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace sd = startup_diagnostics;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// dir must stay declared before path, which is initialised from it.
struct Home {
  test_support::TempDir dir{"startup-diag"};
  fs::path path = dir.path();
  fs::path logs() const { return path / "logs"; }
  fs::path own() const { return logs() / sd::log_file_name(::getpid()); }
  // Reads the log back line by line. A missing file gives an empty list, and a line that is not
  // valid JSON throws and fails the test.
  std::vector<Json> records() const {
    std::vector<Json> out;
    std::ifstream in(own());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
};

void touch(const fs::path& p, std::uintmax_t size, int age_s) {
  { std::ofstream(p) << std::string(size, 'x'); }
  // Set after the scope above has closed the stream, since a later flush would replace the time. A
  // larger age_s means an older file.
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
}

}  // namespace

TEST(StartupDiagnostics, RecordLineHasSortedKeysAndFields) {
  auto line = sd::record_line("bootstrap", "PROFILE_BUSY", 12, 4711, "2026-03-01T08:15:02.5Z");
  // The text itself is compared, which pins the key order and shows that the line comes without a
  // line feed.
  EXPECT_EQ(line, R"({"code":"PROFILE_BUSY","component":"desktop-host","elapsedMs":12,"pid":4711,)"
                  R"("platform":"linux","stage":"bootstrap","timestamp":"2026-03-01T08:15:02.5Z",)"
                  R"("version":"2.0.36"})");
}

TEST(StartupDiagnostics, RecordAppendsWithTimestamp) {
  Home h;
  // The logs folder does not exist yet; recording creates it.
  sd::record(h.path.string(), "bootstrap", "SERVER_START_FAILED", 7);
  sd::record(h.path.string(), "engine-retry", "KERNEL_START_FAILED", 0);
  auto records = h.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["stage"], "bootstrap");
  EXPECT_EQ(records[0]["elapsedMs"], 7);
  EXPECT_EQ(records[1]["code"], "KERNEL_START_FAILED");
  std::string ts = records[0]["timestamp"];
  // 20 is the length of a stamp in whole seconds, such as 2026-03-01T08:15:02Z; a fraction only
  // makes it longer.
  EXPECT_TRUE(ts.ends_with("Z") && ts.size() >= 20) << ts;
  EXPECT_EQ(ts.find(".0Z"), std::string::npos) << "no trailing zeros in the fraction";
}

TEST(StartupDiagnostics, RotatesAtOneMebibyte) {
  // One byte below the limit must append, and exactly the limit must rotate.
  for (std::uintmax_t size : {sd::kRotateBytes - 1, sd::kRotateBytes}) {
    Home h;
    fs::create_directories(h.logs());
    touch(h.own(), size, 0);
    // An earlier rotated file of 3 bytes tells the cases apart: it stays at 3 without rotation,
    // and is replaced by the full log with it.
    touch(h.logs() / sd::rotated_file_name(::getpid()), 3, 0);
    sd::record(h.path.string(), "bootstrap", "X", 1);
    bool rotated = size >= sd::kRotateBytes;
    EXPECT_EQ(fs::file_size(h.logs() / sd::rotated_file_name(::getpid())), rotated ? size : 3u);
    // Without rotation the log grows past its old size. After rotation it holds only the new line,
    // which is far shorter.
    EXPECT_EQ(fs::file_size(h.own()) > size, !rotated) << size;
  }
}

TEST(StartupDiagnostics, PrunesToTwentyNewestAndSparesOwnFile) {
  Home h;
  fs::create_directories(h.logs());
  // Ages run from 100 s to 123 s, so a higher number is an older file. Odd and even numbers
  // alternate the two endings, which shows that both kinds are counted together.
  for (int i = 0; i < 24; ++i)
    touch(h.logs() /
              ("startup-desktop-" + std::to_string(100000 + i) + (i % 2 ? ".jsonl" : ".jsonl.1")),
          1, 100 + i);
  touch(h.own(), 1, 10000);  // oldest of all, yet never removed
  // Near misses of the name pattern, made older than everything else so that a looser match would
  // remove them first.
  const char* foreign[] = {"startup-desktop-.jsonl", "startup-desktop-12a.jsonl",
                           "startup-desktop-12.jsonl.2", "startup-desktop-12.log"};
  for (const char* name : foreign) touch(h.logs() / name, 1, 20000);
  sd::record(h.path.string(), "bootstrap", "X", 1);
  std::size_t logs = 0;
  for (const auto& e : fs::directory_iterator(h.logs()))
    logs += sd::is_startup_log_name(e.path().filename().string());
  // 25 files match the pattern before pruning. The process's own file takes one of the twenty
  // places, which leaves 19 others.
  EXPECT_EQ(logs, 20u);
  EXPECT_TRUE(fs::exists(h.own()));
  for (const char* name : foreign) EXPECT_TRUE(fs::exists(h.logs() / name)) << name;
  // The oldest four of the others went.
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(fs::exists(h.logs() / ("startup-desktop-" + std::to_string(100000 + 23 - i) +
                                        ((23 - i) % 2 ? ".jsonl" : ".jsonl.1"))));
}

TEST(StartupDiagnostics, PruneSparesAnOldOwnFile) {
  Home h;
  fs::create_directories(h.logs());
  for (int i = 0; i < 22; ++i)
    touch(h.logs() / ("startup-desktop-" + std::to_string(200000 + i) + ".jsonl"), 1, 10 + i);
  touch(h.own(), 1, 5000);
  // Called directly, with no record to refresh the own file, which is still the oldest. The twenty
  // newest, 200000 to 200019, stay, and the own file is spared on top of them.
  sd::prune(h.logs().string(), sd::log_file_name(::getpid()));
  EXPECT_TRUE(fs::exists(h.own()));
  EXPECT_TRUE(fs::exists(h.logs() / "startup-desktop-200019.jsonl"));
  EXPECT_FALSE(fs::exists(h.logs() / "startup-desktop-200020.jsonl"));
  EXPECT_FALSE(fs::exists(h.logs() / "startup-desktop-200021.jsonl"));
}

TEST(StartupDiagnostics, LinksAreRefused) {
  {
    Home h;
    fs::create_directories(h.path / "elsewhere");
    // The folder itself is a link here. Recording reports nothing, so the proof is that the link's
    // target stays empty.
    fs::create_directory_symlink(h.path / "elsewhere", h.logs());
    sd::record(h.path.string(), "bootstrap", "X", 1);
    EXPECT_TRUE(fs::is_empty(h.path / "elsewhere"));
    EXPECT_EQ(sd::directory(h.path.string()).error(), "STARTUP_LOG_UNAVAILABLE");
    EXPECT_EQ(sd::startup_log_location(h.path.string()).error(), "STARTUP_LOG_UNAVAILABLE");
  }
  {
    Home h;
    fs::create_directories(h.logs());
    touch(h.path / "target", 0, 0);
    // Now the folder is real and only the log file is a link. The target would grow if the append
    // followed it, and the folder check must refuse this case as well.
    fs::create_symlink(h.path / "target", h.own());
    sd::record(h.path.string(), "bootstrap", "X", 1);
    EXPECT_EQ(fs::file_size(h.path / "target"), 0u);
    EXPECT_EQ(sd::directory(h.path.string()).error(), "STARTUP_LOG_UNAVAILABLE");
  }
  EXPECT_EQ(sd::directory("relative/home").error(), "STARTUP_LOG_UNAVAILABLE");
}

TEST(StartupDiagnostics, LocationOnAFreshHome) {
  Home h;
  // Neither the home nor its logs folder exists, and asking for the location creates both along
  // with this process's log file.
  auto location = sd::startup_log_location((h.path / "new").string());
  ASSERT_TRUE(location) << location.error();
  EXPECT_EQ((*location)["directory"], (h.path / "new" / "logs").string());
  EXPECT_TRUE((*location)["fallbackDirectory"].is_null());
  EXPECT_TRUE(fs::is_regular_file(h.path / "new" / "logs" / sd::log_file_name(::getpid())));
  // A home that could not be determined arrives as an error and is handed back with its text
  // unchanged.
  EXPECT_EQ(sd::startup_log_location(std::unexpected(std::string("no home"))).error(), "no home");
}

TEST(StartupDiagnostics, BrokenLockStopsRecordsButNotTheLocation) {
  Home h;
  util::PoisonMutex lock;
  try {
    // The guard is released while the exception unwinds, and that is what marks the mutex as
    // poisoned.
    auto guard = lock.lock();
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  sd::record_with_lock(lock, h.path.string(), "bootstrap", "X", 1);
  // The record is dropped without an error, and not even an empty file is left.
  EXPECT_FALSE(fs::exists(h.own()));
  EXPECT_TRUE(sd::startup_log_location(h.path.string()));
}

TEST(StartupDiagnostics, NamesOfStartupLogs) {
  for (const char* name : {"startup-desktop-1.jsonl", "startup-desktop-4711.jsonl.1"})
    EXPECT_TRUE(sd::is_startup_log_name(name)) << name;
  // Digits are required and nothing else may stand among them, the ending must match exactly, and
  // the name must begin with the prefix.
  for (const char* name :
       {"startup-desktop-.jsonl", "startup-desktop-12a.jsonl", "startup-desktop-12.jsonl.2",
        "startup-desktop-12.log", "xstartup-desktop-1.jsonl"})
    EXPECT_FALSE(sd::is_startup_log_name(name)) << name;
}

TEST(StartupDiagnostics, OpenCommandHandsTheFolderToThePlatformOpener) {
  Home h;
  auto app = framework::Builder()
                 .options(test_support::headless_options(1, 1))
                 .build(test_support::headless_context("test.startup.open"));
  ASSERT_TRUE(app) << app.error();
  // Kept as a shared pointer so the test can read the calls and set a failure after handing it
  // over.
  auto recording = std::make_shared<platform::RecordingOpener>();
  platform::set_opener(recording);
  auto& runtime = app->handle().runtime();

  auto opened = runtime.block_on(sd::zorvek_open_startup_logs(app->handle(), h.path.string()));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->is_null());
  ASSERT_EQ(recording->calls.size(), 1u);
  EXPECT_EQ(recording->calls[0].kind, "open");
  EXPECT_EQ(recording->calls[0].target, h.logs().string());

  recording->fail_with = "no file manager";
  // The opener's own reason is replaced by a fixed text.
  EXPECT_EQ(runtime.block_on(sd::zorvek_open_startup_logs(app->handle(), h.path.string())).error(),
            "Cannot open startup logs");
  // Why there is no data home is the caller's text, passed through unchanged.
  EXPECT_EQ(runtime
                .block_on(sd::zorvek_open_startup_logs(
                    app->handle(),
                    std::unexpected(std::string("Tevaro data directory must be absolute"))))
                .error(),
            "Tevaro data directory must be absolute");
  // One successful call and one failed one; the call without a home never got as far as the
  // opener.
  EXPECT_EQ(recording->calls.size(), 2u);

  // The opener is set for the whole process, so it is cleared to keep later tests from using this
  // one.
  platform::set_opener(nullptr);
}
