// Collecting a feedback archive over a data home of 200 MiB of recent logs (daily error logs,
// avatar logs, opencode logs): wall time, and the growth of peak RSS against the archive's size.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "diagnostics/feedback_diagnostics/bundle.h"
#include "diagnostics/feedback_diagnostics/jobs.h"
#include "util/time.h"

namespace fs = std::filesystem;
namespace fb = diagnostics::feedback_diagnostics;
using namespace std::chrono;

namespace {

constexpr std::size_t kMiB = 1048576;
// Relative to the data home. The opencode logs are written under it and collect_bundle receives
// the same value, so the two must stay equal.
const std::string kProfile = "profiles/prod/0123456789abcdef0123456789abcdef";

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports this in KiB. It is a high-water mark that does not fall when memory is freed, so
  // a difference of two readings shows only new peaks.
  return usage.ru_maxrss;
}

// Writes `bytes` of records dated an hour before `now`, with partly random payloads.
void write_log(const fs::path& path, std::size_t bytes, system_clock::time_point now,
               std::mt19937& rng) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  const std::string stamp = util::rfc3339_utc(now - 1h);
  std::string chunk;
  std::size_t written = 0;
  static const char kHex[] = "0123456789abcdef";
  // Whole chunks are written, so a file passes the requested size by up to one chunk of a little
  // over 64 KiB.
  while (written < bytes) {
    chunk.clear();
    while (chunk.size() < 64 * 1024) {
      std::string payload(96, 'a');
      // Every second character becomes a random hex digit and the rest stay 'a', so 96 characters
      // hold 48 x 4 = 192 random bits. The logs thus compress well, but not to almost nothing.
      for (std::size_t i = 0; i < payload.size(); i += 2) payload[i] = kHex[rng() % 16];
      chunk += "{\"timestamp\":\"" + stamp +
               "\",\"level\":\"error\",\"message\":\"request failed\",\"details\":\"" + payload +
               "\"}\n";
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    written += chunk.size();
  }
}

}  // namespace

int main() {
  char pattern[] = "/tmp/tevaro-bench-feedback-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = made;
  const fs::path home = root / "home";
  // One instant serves all file names and record stamps, even if writing the logs takes long.
  const auto now = system_clock::now();
  std::mt19937 rng(42);
  // Ends at 2 x 40 + 20 x 5 + 4 x 5 = 200 MiB, counting requested sizes.
  std::size_t total = 0;
  for (int i = 0; i < 2; ++i) {  // today's and yesterday's daily logs: 2 x 40 MiB
    const auto day = util::civil_at_offset(now - hours{24 * i}, 0);
    char name[32];
    // Zero padding keeps the date at eight digits: 5 March 2026 gives 20260305-error.log.
    std::snprintf(name, sizeof name, "%04lld%02u%02u-error.log", day.year, day.month, day.day);
    write_log(home / name, 40 * kMiB, now, rng);
    total += 40 * kMiB;
  }
  for (int i = 0; i < 20; ++i) {  // 20 x 5 MiB contacts logs
    char name[64];
    // The date in the name is fixed and only the last two digits vary, from 00 to 19. The records
    // inside are still dated from now.
    std::snprintf(name, sizeof name, "avatar/contacts-ui-2026-03-15-10-00-%02d.log", i);
    write_log(home / name, 5 * kMiB, now, rng);
    total += 5 * kMiB;
  }
  for (int i = 0; i < 4; ++i) {  // 4 x 5 MiB opencode logs
    write_log(
        home / kProfile / "native/xdg-data/opencode/log" / ("run-" + std::to_string(i) + ".log"),
        5 * kMiB, now, rng);
    total += 5 * kMiB;
  }

  // Read after the logs are written, so memory used to generate them is already in the baseline.
  const long before = peak_rss_kib();
  // Nothing sets this flag, so the collection is not asked to stop.
  std::atomic<bool> stop{false};
  const auto start = steady_clock::now();
  fb::CollectOptions options;
  // Temporary files go under root and disappear with it.
  options.temp_dir = root.string();
  auto bundle = fb::collect_bundle(home.string(), kProfile, system_clock::now(), stop,
                                   fb::CollectLimits{}, options);
  const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
  const long after = peak_rss_kib();
  // Two outcomes count as failure: an error, and a success that holds no bundle.
  if (!bundle || !*bundle) {
    std::fprintf(stderr, "collect failed: %s\n",
                 bundle ? "nothing collected" : bundle.error().c_str());
    fs::remove_all(root);
    return 1;
  }
  const double archive_mib = static_cast<double>((*bundle)->bytes.size()) / kMiB;
  const double growth_mib = static_cast<double>(after - before) / 1024.0;
  std::printf("feedback collect over %zu MiB of logs: %.0f ms\n", total / kMiB, ms);
  std::printf("archive: %.2f MiB; peak RSS growth: %.2f MiB (%.2fx the archive; target under 3x)\n",
              archive_mib, growth_mib, growth_mib / archive_mib);
  // A fresh baseline, already at the collection's peak. Text that fits into memory freed since
  // then shows as 0.00 MiB of growth.
  const long before_text = peak_rss_kib();
  const std::string text = fb::bundle_answer_text(**bundle);
  std::printf("answer text: %.2f MiB; further peak RSS growth while writing it: %.2f MiB\n",
              static_cast<double>(text.size()) / kMiB,
              static_cast<double>(peak_rss_kib() - before_text) / 1024.0);
  fs::remove_all(root);
  // The target decides the exit status: for a 10 MiB archive, 25 MiB of growth passes and 30 MiB
  // fails.
  return growth_mib < 3 * archive_mib ? 0 : 1;
}
