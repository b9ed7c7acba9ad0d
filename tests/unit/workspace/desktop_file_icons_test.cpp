/*
 * Tests the desktop file icon lookup at three levels: the cache alone with made-up times, the key
 * and data URL helpers, and the whole lookup coroutine on a real runtime. A full lookup turns the
 * path into a key, asks the cache, and on a miss has a renderer draw, with one step posted to
 * MainQueue in place of a main thread; it ends as a PNG data URL, null or an error. Lookup uses a
 * recording renderer with a preset answer, SystemIcons the GTK one on generated files. Holding
 * MainQueue back lets a test make a drawing late.
 */
#include "workspace/desktop_file_icons.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/wait.h"
#include "util/base64.h"
#include "workspace_test_support.h"

namespace icons = workspace::desktop_file_icons;
using workspace_test::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";
// Base64 of the twelve bytes of kPng behind the data URL prefix: the two constants have to change
// together. Twelve is a multiple of three, so there is no padding.
const std::string kUrl = "data:image/png;base64,iVBORw0KGgpJSERS";

icons::IconKey key(std::string path, std::uint32_t size = 32,
                   icons::MTime mtime = std::pair<std::int64_t, long>(1, 5)) {
  return icons::IconKey{std::move(path), size, mtime};
}

// Set while the test's main thread runs posted work.
thread_local bool on_main = false;

// A main thread that runs posted work only when the test says so.
struct MainQueue {
  // Guards work alone. accept and run_at_once are plain flags, so a test sets them before it
  // starts a lookup.
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  std::atomic<int> posted{0};
  bool accept = true;
  bool run_at_once = true;
  bool post(std::function<void()> w) {
    if (!accept) return false;
    ++posted;
    // Runs on the posting thread, not on a separate one: on_main therefore marks posted work,
    // whichever thread carries it.
    if (run_at_once) {
      run(w);
      return true;
    }
    std::lock_guard lock(mutex);
    work.push_back(std::move(w));
    return true;
  }
  void run_all() {
    // The queue is emptied under the lock and run after it is released, since work that posts
    // again would otherwise lock the same mutex twice. What is posted meanwhile waits for the next
    // call.
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(work);
    }
    for (auto& w : now) run(w);
  }
  std::size_t queued() {
    std::lock_guard lock(mutex);
    return work.size();
  }
  static void run(std::function<void()>& w) {
    on_main = true;
    w();
    on_main = false;
  }
};

// The recording renderer, noting which steps ran on the main thread.
struct ThreadCheckingRenderer : platform::RecordingIconRenderer {
  std::mutex mutex;
  std::vector<std::string>
      steps;  // "icon_of", "locate", "draw", "@main" appended on the main thread
  void note(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(step + (on_main ? "@main" : ""));
  }
  std::optional<std::string> icon_of(const std::string& path) override {
    note("icon_of");
    return RecordingIconRenderer::icon_of(path);
  }
  std::optional<std::string> locate(const std::string& icon, std::uint32_t size) override {
    note("locate");
    return RecordingIconRenderer::locate(icon, size);
  }
  std::optional<std::string> draw(const std::string& image, std::uint32_t size) override {
    note("draw");
    return RecordingIconRenderer::draw(image, size);
  }
};

// A PNG of `side` x `side` black grey pixels, compressed as runs (deflate's fixed codes), so a
// huge image is a small file.
std::string gray_png(std::uint32_t side) {
  // CRC-32 as PNG chunks need it, bit by bit. The term 0 - (c & 1) is all ones when the low bit is
  // set and zero otherwise, so the polynomial is applied without a branch.
  auto crc = [](std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](std::string type, std::string data) {
    const std::string body = type + data;
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc(body));
  };
  // Every byte of the raw image is 0 (filter byte and pixel): one literal, then copies of 258.
  std::string stream = "\x78\x01";
  std::uint32_t bits = 0, count = 0;
  auto put = [&](std::uint32_t value, int n) {  // LSB first
    for (int i = 0; i < n; ++i) {
      bits |= ((value >> i) & 1u) << count;
      if (++count == 8) {
        stream.push_back(char(bits));
        bits = count = 0;
      }
    }
  };
  auto put_code = [&](std::uint32_t code, int n) {  // Huffman codes go MSB first
    for (int i = n - 1; i >= 0; --i) put((code >> i) & 1u, 1);
  };
  // A row is side pixels and one filter byte. For side 64 that makes 4160 bytes: one literal, 16
  // copies of 258 and 31 literals for the rest.
  const std::uint64_t total = std::uint64_t(side) * (side + 1);
  put(1, 1);          // final block
  put(1, 2);          // fixed codes
  put_code(0x30, 8);  // literal 0
  std::uint64_t left = total - 1;
  for (; left >= 258; left -= 258) {
    // A copy costs 13 bits for 258 bytes. That brings the 100,010,000 raw bytes of side 10000 down
    // to about 630 KB, below the 1 MiB a test asks for.
    put_code(0xC5, 8);  // length 258
    put_code(0, 5);     // distance 1
  }
  for (; left > 0; --left) put_code(0x30, 8);
  put_code(0, 7);  // end of block
  // Pads the last byte with zero bits; without this the end-of-block code could be cut off.
  if (count) stream.push_back(char(bits));
  // Adler-32 of `total` zero bytes: a = 1, b = total mod 65521.
  const std::uint32_t adler = (std::uint32_t(total % 65521) << 16) | 1u;
  stream += be32(adler);
  // After width and height: bit depth 8, colour type 0 for grey, and zeros for compression, filter
  // and interlace. The length 5 is needed because the literal contains NULs.
  const std::string ihdr = be32(side) + be32(side) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", stream) +
         chunk("IEND", "");
}

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view png) {
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) |
           (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) |
           std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // Signature 8, chunk length 4, type 4, width 4 and height 4 make 24 bytes; the width starts at
  // 16 and the height at 20. Shorter input gives 0 by 0.
  if (png.size() < 24) return {0, 0};
  return {be32(16), be32(20)};
}

// Runs the lookup coroutine with the main thread and the renderer replaced. The cache lives as
// long as the fixture, so a second lookup within one test can hit what the first one stored.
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
    // Blocks the test thread until the lookup ends. With run_at_once off, queued work needs
    // another thread to run it, or the lookup ends by its timeout.
    return runtime.block_on(icons::lookup_file_icon(std::move(l), path, pixels));
  }
};

}  // namespace

TEST(IconCache, HitsNeedTheSameModificationTimeAndAFreshEntry) {
  icons::IconCache cache;
  const auto t0 = std::chrono::steady_clock::now();
  cache.put(key("/a"), kUrl, t0);
  cache.put(key("/failed"), std::nullopt, t0);
  // An entry is good for less than 300 seconds, so 299,999 ms hits and 300,000 ms misses. A
  // missing modification time does not match a present one, though it matches another missing one
  // further down.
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
  // Two levels of optional: the outer one says whether an entry was found, the inner one whether
  // it holds an image.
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
  // At 300.2 s even /f127, stored at 127 ms, is 300.073 s old and goes. /f5 is 299.2 s old thanks
  // to its second put and stays, along with /new and /late.
  EXPECT_EQ(cache.size(), 3u);
}

TEST(IconKeys, PathRulesAndSizeClamp) {
  TempDir dir;
  const std::string file = dir.write("a.txt", "x");
  // The key holds the path behind the link, so a link and its target share one cache entry.
  std::filesystem::create_symlink(file, dir.path("link"));
  EXPECT_EQ(icons::prepare_icon("a.txt", 32).error(),
            "A local absolute path is required for a system icon");
  EXPECT_EQ(icons::prepare_icon("~/a.txt", 32).error(),
            "A local absolute path is required for a system icon");
  // A missing file is no error: the result succeeds and carries no key, and a lookup of such a
  // path answers null.
  EXPECT_FALSE(icons::prepare_icon(dir.path("missing"), 32)->has_value());
  // Sizes are clamped to 16 to 128, and none given means 32.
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
  // The limit counts the bytes of the PNG, not of the longer base64 text: 262144 passes and one
  // more is refused.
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

  // Leaves the access time alone and sets a fixed modification time, sure to differ from the one
  // the file got when it was written a moment ago.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_TRUE(lookup(file, 48));
  EXPECT_EQ(main.posted, 3) << "a new modification time draws again";

  // A renderer answer that is no PNG becomes null. The second lookup of b.txt posts nothing, so
  // posted rises by one for the pair.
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
  // Holds the drawing back, so the 50 ms pass with the posted work still in the queue.
  main.run_at_once = false;
  auto timed_out = lookup(file, 32, 50ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "System icon lookup timed out");
  main.run_all();  // the drawing ends after its waiter gave up
  EXPECT_FALSE(cache.cache.contains(file, 32));

  // An answer of the main thread is not missed, whenever it lands.
  std::thread drawer([&] {
    if (test_support::wait_until("the lookup's work on the main thread",
                                 [&] { return main.queued() > 0; }))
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
    // Leaving the scope by an exception while the guard is held marks the mutex as broken, and a
    // later lookup reports this instead of using the cache.
    auto guard = cache.mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::exception&) {
  }
  EXPECT_EQ(lookup(file).error(), "Icon cache unavailable");
}

TEST_F(Lookup, OnlyTheThemeLookupRunsOnTheMainThread) {
  auto checking = std::make_shared<ThreadCheckingRenderer>();
  checking->answer = kPng;
  renderer = checking;
  const std::string file = dir.write("a.txt", "x");
  auto icon = lookup(file, 48);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(*icon, kUrl);
  // Finding the file's icon and drawing it stay off the main thread; locate is the step that is
  // posted there.
  EXPECT_EQ(checking->steps, (std::vector<std::string>{"icon_of", "locate@main", "draw"}));
}

// The system renderer on files a workspace may hold: reading and decoding never block and
// never take more than a bounded image; no display is needed for an icon that names its file.
struct SystemIcons : Lookup {
  SystemIcons() { gtk = platform::gtk_file_icon_renderer(); }
  std::shared_ptr<platform::FileIconRenderer> gtk;
  std::string desktop_entry(const std::string& name, const std::string& icon) {
    return dir.write(
        name, "[Desktop Entry]\nType=Application\nName=App\nExec=/bin/true\nIcon=" + icon + "\n");
  }
  // The lookup through the system renderer, on another thread: a step that blocks shows as a
  // test failure, not a hang.
  util::Result<icons::Json> system_lookup(const std::string& path) {
    icons::IconLookup l;
    l.runtime = &runtime;
    l.run_on_main = [this](std::function<void()> w) { return main.post(std::move(w)); };
    l.renderer = gtk;
    l.cache = &cache;
    // A future from std::async waits for its thread when read or destroyed, so a reader stuck on a
    // FIFO has to be released first. Opening the FIFO for writing lets it go on, and closing gives
    // it the end of the file.
    auto answer = std::async(std::launch::async, [&] {
      return runtime.block_on(icons::lookup_file_icon(std::move(l), path, 32));
    });
    if (!test_support::wait_until("the icon of " + path, [&] {
          return answer.wait_for(0s) == std::future_status::ready;
        })) {
      // Releases a reader stuck in open(2) of a FIFO, so the test ends.
      for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.is_fifo()) ::close(::open(e.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    return answer.get();
  }
};

TEST_F(SystemIcons, AnEntrysIconFileIsDecodedAtTheAskedSizeOrRefused) {
  ASSERT_EQ(::mkfifo(dir.path("icon-fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.path("fifo.desktop").c_str(), 0600), 0);
  dir.write("small.png", gray_png(64));
  const std::string huge = dir.write("huge.png", gray_png(10000));
  ASSERT_LT(std::filesystem::file_size(huge), 1024u * 1024u) << "a small file, a huge image";

  auto small = system_lookup(desktop_entry("small.desktop", dir.path("small.png")));
  ASSERT_TRUE(small) << small.error();
  ASSERT_TRUE(small->is_string()) << small->dump();
  const std::string url = *small;
  auto png = util::base64_decode(url.substr(std::string("data:image/png;base64,").size()));
  ASSERT_TRUE(png);
  EXPECT_EQ(png_size(std::string(png->begin(), png->end())),
            (std::pair<std::uint32_t, std::uint32_t>(32, 32)));

  for (const std::string& entry : {desktop_entry("fifo-icon.desktop", dir.path("icon-fifo.png")),
                                   desktop_entry("huge.desktop", huge)}) {
    SCOPED_TRACE(entry);
    auto refused = system_lookup(entry);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_TRUE(refused->is_null()) << refused->dump();
  }
  // A FIFO named like an entry is not read: its icon is its file type's, found in the theme.
  auto fifo = system_lookup(dir.path("fifo.desktop"));
  ASSERT_TRUE(fifo) << fifo.error();
  // The same icon for a FIFO under two different extensions shows that the file type decides, not
  // the name.
  EXPECT_EQ(gtk->icon_of(dir.path("fifo.desktop")), gtk->icon_of(dir.path("icon-fifo.png")));
}

TEST_F(SystemIcons, DrawingRefusesWhatIsNoBoundedImage) {
  ASSERT_EQ(::mkfifo(dir.path("fifo.png").c_str(), 0600), 0);
  const std::string huge = dir.write("huge.png", gray_png(10000));
  const std::string wide = dir.write("wide.png", gray_png(platform::kMaxImageSide + 1));
  // The side limit is inclusive: kMaxImageSide is drawn and scaled to 16, one pixel more is
  // refused.
  const std::string edge = dir.write("edge.png", gray_png(platform::kMaxImageSide));
  const std::string big = dir.write("big.png", std::string(platform::kMaxImageBytes + 1, 'x'));
  EXPECT_FALSE(gtk->draw(dir.path("fifo.png"), 32));
  EXPECT_FALSE(gtk->draw(huge, 32));
  EXPECT_FALSE(gtk->draw(wide, 32));
  EXPECT_FALSE(gtk->draw(big, 32));
  EXPECT_FALSE(gtk->draw(dir.path("missing.png"), 32));
  auto drawn = gtk->draw(edge, 16);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(png_size(*drawn), (std::pair<std::uint32_t, std::uint32_t>(16, 16)));
}
