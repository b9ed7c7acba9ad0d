#include "workspace/desktop_file_icons.h"

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "workspace_test_support.h"

namespace icons = workspace::desktop_file_icons;
using workspace_test::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";
const std::string kUrl = "data:image/png;base64,iVBORw0KGgpJSERS";

icons::IconKey key(std::string path, std::uint32_t size = 32,
                   icons::MTime mtime = std::pair<std::int64_t, long>(1, 5)) {
  return icons::IconKey{std::move(path), size, mtime};
}

// A main thread that runs posted work only when the test says so.
struct MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  std::atomic<int> posted{0};
  bool accept = true;
  bool run_at_once = true;
  bool post(std::function<void()> w) {
    if (!accept) return false;
    ++posted;
    if (run_at_once) {
      w();
      return true;
    }
    std::lock_guard lock(mutex);
    work.push_back(std::move(w));
    return true;
  }
  void run_all() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(work);
    }
    for (auto& w : now) w();
  }
};

struct Lookup : ::testing::Test {
  TempDir dir;
  framework::Runtime runtime{2, 2};
  MainQueue main;
  std::shared_ptr<platform::RecordingIconRenderer> renderer =
      std::make_shared<platform::RecordingIconRenderer>();
  icons::SharedIconCache cache;
  Lookup() { renderer->answer = kPng; }

  util::Result<icons::Json> lookup(const std::string& path,
                                   std::optional<std::uint64_t> pixels = std::nullopt,
                                   std::chrono::milliseconds timeout = 2s) {
    icons::IconLookup l;
    l.runtime = &runtime;
    l.run_on_main = [this](std::function<void()> w) { return main.post(std::move(w)); };
    l.renderer = renderer;
    l.cache = &cache;
    l.timeout = timeout;
    return runtime.block_on(icons::lookup_file_icon(std::move(l), path, pixels));
  }
};

}  // namespace

TEST(IconCache, HitsNeedTheSameModificationTimeAndAFreshEntry) {
  icons::IconCache cache;
  const auto t0 = std::chrono::steady_clock::now();
  cache.put(key("/a"), kUrl, t0);
  cache.put(key("/failed"), std::nullopt, t0);
  struct Case {
    icons::IconKey k;
    std::chrono::milliseconds after;
    bool hit;
  } cases[] = {
      {key("/a"), 0ms, true},
      {key("/a"), 299'999ms, true},
      {key("/a"), 300'000ms, false},
      {key("/a", 32, std::pair<std::int64_t, long>(1, 6)), 0ms, false},
      {key("/a", 32, std::nullopt), 0ms, false},
      {key("/a", 33), 0ms, false},
      {key("/b"), 0ms, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cache.get(c.k, t0 + c.after).has_value(), c.hit)
        << c.k.path << " " << c.after.count();
  ASSERT_TRUE(cache.get(key("/failed"), t0));
  EXPECT_FALSE(cache.get(key("/failed"), t0)->has_value()) << "a failed drawing is cached as none";
  cache.put(key("/none", 32, std::nullopt), kUrl, t0);
  EXPECT_TRUE(cache.get(key("/none", 32, std::nullopt), t0));
  EXPECT_EQ(cache.size(), 3u) << "get never removes";
}

TEST(IconCache, EvictsTheOldestWhenFullAndPurgesExpiredEntries) {
  icons::IconCache cache;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 128; ++i)
    cache.put(key("/f" + std::to_string(i)), kUrl, t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(cache.size(), 128u);
  cache.put(key("/f5"), std::nullopt, t0 + 1s);  // an existing key replaces, removing nothing
  EXPECT_EQ(cache.size(), 128u);
  EXPECT_TRUE(cache.contains("/f0", 32));
  cache.put(key("/new"), kUrl, t0 + 2s);
  EXPECT_EQ(cache.size(), 128u);
  EXPECT_FALSE(cache.contains("/f0", 32)) << "the first insertion goes";
  EXPECT_TRUE(cache.contains("/f1", 32));
  EXPECT_TRUE(cache.contains("/new", 32));
  // Everything but the entries stored at 1 s and 2 s has aged out by 300.2 s (whole seconds count).
  cache.put(key("/late"), kUrl, t0 + 300'200ms);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(IconKeys, PathRulesAndSizeClamp) {
  TempDir dir;
  const std::string file = dir.write("a.txt", "x");
  std::filesystem::create_symlink(file, dir.path("link"));
  EXPECT_EQ(icons::prepare_icon("a.txt", 32).error(),
            "A local absolute path is required for a system icon");
  EXPECT_EQ(icons::prepare_icon("~/a.txt", 32).error(),
            "A local absolute path is required for a system icon");
  EXPECT_FALSE(icons::prepare_icon(dir.path("missing"), 32)->has_value());
  struct Case {
    std::optional<std::uint64_t> pixels;
    std::uint32_t size;
  } cases[] = {{std::nullopt, 32}, {0, 16},     {16, 16},          {17, 17},
               {128, 128},         {1000, 128}, {4294967295u, 128}};
  for (const auto& c : cases) {
    auto k = icons::prepare_icon(dir.path("link"), c.pixels);
    ASSERT_TRUE(k && *k);
    EXPECT_EQ((*k)->size, c.size);
    EXPECT_EQ((*k)->path, file);
    EXPECT_TRUE((*k)->modified.has_value());
  }
  EXPECT_TRUE(icons::prepare_icon(dir.path(), 32)->has_value()) << "folders have icons";
}

TEST(IconKeys, DataUrlOnlyForPngWithinTheLimit) {
  EXPECT_EQ(icons::png_data_url(kPng), kUrl);
  EXPECT_FALSE(icons::png_data_url(std::string("\x89PNG\r\n\x1a", 7)));
  EXPECT_FALSE(icons::png_data_url("GIF89a.."));
  EXPECT_TRUE(icons::png_data_url(kPng + std::string(262144 - kPng.size(), 'x')));
  EXPECT_FALSE(icons::png_data_url(kPng + std::string(262145 - kPng.size(), 'x')));
}

TEST_F(Lookup, DrawsOnceThenAnswersFromTheCacheUntilTheFileChanges) {
  const std::string file = dir.write("a.txt", "x");
  auto first = lookup(file, 48);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, kUrl);
  ASSERT_TRUE(lookup(file, 48));
  EXPECT_EQ(main.posted, 1) << "a hit does not touch the main thread";
  ASSERT_EQ(renderer->calls().size(), 1u);
  EXPECT_EQ(renderer->calls()[0].size, 48u);

  ASSERT_TRUE(lookup(file, 47));
  EXPECT_EQ(main.posted, 2) << "another size is another entry";

  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_TRUE(lookup(file, 48));
  EXPECT_EQ(main.posted, 3) << "a new modification time draws again";

  renderer->answer = "not a png";
  const std::string other = dir.write("b.txt", "x");
  EXPECT_TRUE(lookup(other)->is_null());
  EXPECT_TRUE(lookup(other)->is_null());
  EXPECT_EQ(main.posted, 4) << "a failed drawing is cached";
  EXPECT_TRUE(lookup(dir.path("missing"))->is_null());
  EXPECT_EQ(lookup("relative").error(), "A local absolute path is required for a system icon");
}

TEST_F(Lookup, ALateDrawingIsDroppedAndNotCached) {
  const std::string file = dir.write("a.txt", "x");
  main.run_at_once = false;
  auto timed_out = lookup(file, 32, 50ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "System icon lookup timed out");
  main.run_all();  // the drawing ends after its waiter gave up
  EXPECT_FALSE(cache.cache.contains(file, 32));

  // A drawing that lands before the wait starts is not missed.
  std::thread drawer([&] {
    std::this_thread::sleep_for(20ms);
    main.run_all();
  });
  auto answered = lookup(file, 32, 5s);
  drawer.join();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, kUrl);
}

TEST_F(Lookup, RefusedMainThreadAndBrokenCacheAreErrors) {
  const std::string file = dir.write("a.txt", "x");
  main.accept = false;
  EXPECT_FALSE(lookup(file));
  main.accept = true;
  try {
    auto guard = cache.mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::exception&) {
  }
  EXPECT_EQ(lookup(file).error(), "Icon cache unavailable");
}
