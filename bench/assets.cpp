// The embedded asset table: get with decompression (entry page of the embedded dist, a 1 MiB
// script), lookups that miss and hit, and the build-time cost of embedding a 25 MB dist (the
// embed_assets tool, then assembling its .incbin object). Prints one line per figure; times
// are medians.
#include <unistd.h>
#include "bench_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "context/asset_table.h"
#include "context/embedded_assets.h"
#include "table_writer.h"
#include "util/process.h"

namespace fs = std::filesystem;

namespace {

using bench::median_us;

// Minified-looking script text: identifiers, numbers and punctuation from a small vocabulary.
std::string script_text(std::size_t size, std::mt19937& random) {
  static const char* words[] = {"function",  "return", "const",         "let",        "this",
                                "props",     "state",  "useEffect",     "children",   "className",
                                "undefined", "null",   "Object.assign", "Array.from", "Promise",
                                "await",     "async"};
  std::string out;
  // One round adds at most 41 characters (13 for the longest word, 1, 3, 17, 5 and 2), so the text
  // ends at most 40 past size. The spare 64 covers that, and the string is allocated once.
  out.reserve(size + 64);
  while (out.size() < size) {
    out += words[random() % std::size(words)];
    out += "_";
    out += std::to_string(random() % 997);
    out += "(a,b){return a+b*";
    out += std::to_string(random() % 100000);
    out += "};";
  }
  // Cuts the last statement wherever size falls, so the length is exact but the text need not be
  // valid script. Callers may only treat it as bytes to store and compress.
  out.resize(size);
  return out;
}

// Keeps the low byte of each draw. Such data hardly compresses, which is how real fonts and images
// behave, being compressed already.
std::vector<unsigned char> noise(std::size_t size, std::mt19937& random) {
  std::vector<unsigned char> out(size);
  for (auto& b : out) b = static_cast<unsigned char>(random());
  return out;
}

bool write(const fs::path& path, const void* data, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// About 25 MB in 310 files, shaped like a web build: scripts, styles, fonts, images.
std::size_t make_dist(const fs::path& root, std::mt19937& random) {
  // Sums the bytes asked for, not the sizes on disk: 167 x 70000 + 5 x 40000 + 59 x 60000 + 78 x
  // 125000 = 25,180,000, plus the short entry page. The file count, 1 + 167 + 5 + 59 + 78 = 310,
  // is repeated as text in the final report, so change both together.
  std::size_t total = 0;
  auto put_text = [&](const std::string& key, const std::string& text) {
    write(root / key, text.data(), text.size());
    total += text.size();
  };
  auto put_bytes = [&](const std::string& key, const std::vector<unsigned char>& bytes) {
    write(root / key, bytes.data(), bytes.size());
    total += bytes.size();
  };
  put_text("index.html",
           "<!doctype html><html><head><script>window.boot=1</script>"
           "<script type=module src=/assets/index-0.js></script></head><body></body></html>");
  for (int i = 0; i < 167; ++i)
    put_text("assets/index-" + std::to_string(i) + ".js", script_text(70000, random));
  for (int i = 0; i < 5; ++i)
    put_text("assets/style-" + std::to_string(i) + ".css", script_text(40000, random));
  for (int i = 0; i < 59; ++i)
    put_bytes("assets/font-" + std::to_string(i) + ".woff2", noise(60000, random));
  for (int i = 0; i < 78; ++i)
    put_bytes("images/img-" + std::to_string(i) + ".png", noise(125000, random));
  return total;
}

// Blocks until the child ends. Its stdout is dropped to keep the figures readable, while its
// stderr stays visible so a failing tool can explain itself. Only a normal exit with code 0 counts
// as success.
bool run(const std::vector<std::string>& argv) {
  util::SpawnOptions options;
  options.argv = argv;
  options.stdout_mode = util::Stdio::Null;
  options.stderr_mode = util::Stdio::Inherit;
  auto child = util::spawn(options);
  if (!child) {
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0].c_str(), child.error().c_str());
    return false;
  }
  auto status = util::wait_child(child->pid);
  return status && status->exited && status->code == 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  // A fixed seed gives the same inputs on every run, so figures can be compared. The generator is
  // shared: the 1 MiB script draws first and the dist after it, so reordering them changes both
  // contents.
  std::mt19937 random(42);

  auto embedded = context::AssetTable::open(context::embedded::web_assets());
  if (!embedded) {
    std::fprintf(stderr, "embedded table: %s\n", embedded.error().c_str());
    return 1;
  }
  // Fetched once before timing, to learn the size and to avoid timing a miss. A dist without an
  // entry page is reported and the other figures still run.
  auto entry = embedded->get("/index.html");
  if (entry) {
    // The page is destroyed inside the lambda, so releasing the result is part of the time.
    double us = median_us(5000, [&] { auto page = embedded->get("/index.html"); });
    std::printf("get /index.html of the embedded dist (%zu bytes): %.2f us\n", entry->size(), us);
  } else {
    std::printf("get /index.html of the embedded dist: no entry page\n");
  }

  std::vector<embed_assets::SourceFile> files;
  const std::string script = script_text(1 << 20, random);
  files.push_back({"/assets/big-0a1b2c.js", {script.begin(), script.end()}});
  // Together with the big script this makes the 310 keys named in the lookup lines. One-byte
  // bodies are enough, as the lookups depend on the keys.
  for (int i = 0; i < 309; ++i)
    files.push_back({"/assets/chunk-" + std::to_string(i) + "-5f3e2d.js", {'x'}});
  auto bytes = embed_assets::build_table(std::move(files), {});
  if (!bytes) {
    std::fprintf(stderr, "table: %s\n", bytes.error().c_str());
    return 1;
  }
  auto table = context::AssetTable::open(
      std::make_shared<const std::vector<unsigned char>>(std::move(*bytes)));
  if (!table) return 1;
  std::printf("get of a 1 MiB script: %.1f us\n",
              median_us(200, [&] { auto s = table->get("/assets/big-0a1b2c.js"); }));

  // One lookup is too short for the clock, so each sample times a million. A sample of 20,000 us
  // is then 20,000 x 1000 / 1,000,000 = 20 ns per lookup.
  constexpr int kLookups = 1000000;
  // Chunk numbers run from 0 to 308, so 9999 is absent and 150 is present. Both keys share the
  // prefix and suffix of the stored ones.
  const std::string miss = "/assets/chunk-9999-5f3e2d.js", hit = "/assets/chunk-150-5f3e2d.js";
  // Adding up the results gives the loops a visible effect, so they cannot be optimized away. It
  // also checks them: misses add 0 and the five hit samples add 5,000,000.
  int found = 0;
  double miss_us = median_us(5, [&] {
    for (int i = 0; i < kLookups; ++i) found += table->contains(miss);
  });
  double hit_us = median_us(5, [&] {
    for (int i = 0; i < kLookups; ++i) found += table->contains(hit);
  });
  std::printf("lookup miss (310 keys): %.1f ns\n", miss_us * 1000.0 / kLookups);
  std::printf("lookup hit (310 keys): %.1f ns\n", hit_us * 1000.0 / kLookups);
  // Wrong lookups only print a warning; the exit status does not change.
  if (found != 5 * kLookups) std::fprintf(stderr, "unexpected lookup results\n");

  char root_template[] = "/tmp/tevaro-bench-assets-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template must be a writable
  // array.
  if (!::mkdtemp(root_template)) return 1;
  const fs::path root(root_template);
  const std::size_t total = make_dist(root / "dist", random);
  auto started = std::chrono::steady_clock::now();
  // The name given last must match the bench_assets.S and bench_assets.bin paths used below. The
  // time covers starting the tool and waiting for it, but not writing the dist.
  bool ok = run({TEVARO_EMBED_TOOL, "table", (root / "dist").string(), (root / "out").string(),
                 "bench_assets"});
  const double tool_s = seconds_since(started);
  started = std::chrono::steady_clock::now();
  // The assembler is skipped when the tool failed, since its input may not exist. The time taken
  // then means nothing and is not printed.
  ok = ok && run({TEVARO_ASM_COMPILER, "-c", (root / "out" / "bench_assets.S").string(), "-o",
                  (root / "out" / "bench_assets.o").string()});
  const double assemble_s = seconds_since(started);
  if (ok) {
    std::printf(
        "embedding a %.1f MB dist (310 files): tool %.2f s, assembling %.3f s, table %.1f MB\n",
        total / 1e6, tool_s, assemble_s, fs::file_size(root / "out" / "bench_assets.bin") / 1e6);
  } else {
    std::printf("embedding a %.1f MB dist: failed\n", total / 1e6);
  }
  // With an error code, a failed cleanup neither throws nor alters the exit status.
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
