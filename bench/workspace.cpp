// Workspace figures: a 20 MiB preview from the page call to the decoded bytes in the page, and
// the workspace search on a generated tree of 30,000 entries, side by side with `find` on the
// same tree. Run under a display (bench/run-bench.sh provides Xvfb and a session bus).
//   bench_workspace [--runs=N]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_support.h"
#include "harness/shell_session.h"
#include "util/process.h"
#include "workspace/workspace_search.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Json;

// Times a workspace search inside this process and a file preview inside a real page, on data kept
// in a temporary directory whose lifetime is bound to a scope object. The search runs first, in
// its own subdirectory, and the preview file is written beside that afterwards, so it does not add
// to the searched tree. Results are only printed: a missed target or a shell that does not start
// leaves the exit status at 0.
struct Tree {
  fs::path root;
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "bench-workspace-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer.
    root = ::mkdtemp(pattern.data());
  }
  ~Tree() {
    // A destructor must not let an exception out, as that would end the process, so removal errors
    // go into ec and are dropped.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// 100 folders of 299 files, plus the folders and the root: 30,001 entries.
void generate_tree(const fs::path& ws) {
  for (int d = 0; d < 100; ++d) {
    const fs::path folder = ws / ("folder-" + std::to_string(d));
    fs::create_directories(folder);
    // Each temporary stream creates an empty file and closes it at once; the search goes by name,
    // so no content is needed.
    for (int f = 0; f < 299; ++f) std::ofstream(folder / ("file-" + std::to_string(f) + ".txt"));
  }
}

void measure_preview(const fs::path& dir, int runs) {
  const fs::path file = dir / "big.pdf";
  {
    // The inner scope releases the 20 MiB buffer before the shell starts.
    std::mt19937 rng(7);
    std::string bytes(20u * 1024 * 1024, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  e2e::ShellOptions options;
  options.shell_binary = TEVARO_SHELL_BINARY;
  // One script call covers all the rounds, ten with the default of nine runs, so the limit has to
  // fit their sum.
  options.script_timeout = 120s;
  auto shell = e2e::ShellSession::start(std::move(options));
  if (!shell) {
    std::printf("read_artifact_file 20 MiB: not measured (%s)\n", shell.error().c_str());
    return;
  }
  // The driver appends its callback as the last argument, here done. Both exits call it, so a page
  // error comes back at once and not as a timeout. The two lists are sorted separately, so their
  // medians may stem from different rounds; with nine samples, index 4 is the middle one.
  auto run = (*shell)->execute_async(R"JS(
    const [path, runs, done] = arguments;
    (async () => {
      const samples = [];
      const invokes = [];
      let size = 0;
      for (let i = 0; i < runs + 1; i++) {
        const t = performance.now();
        const preview = await window.__shell.invoke('read_artifact_file', { path });
        const ti = performance.now();
        const binary = atob(preview.base64);
        const bytes = new Uint8Array(binary.length);
        for (let j = 0; j < binary.length; j++) bytes[j] = binary.charCodeAt(j);
        if (i > 0) samples.push(performance.now() - t);  // the first run warms up
        if (i > 0) invokes.push(ti - t);
        size = bytes.length;
      }
      samples.sort((a, b) => a - b);
      invokes.sort((a, b) => a - b);
      done({ median: samples[samples.length >> 1], invoke: invokes[invokes.length >> 1], size });
    })().catch((e) => done({ error: String(e) }));
  )JS",
                                     Json::array({file.string(), runs}));
  // A failure has two forms: the driver's own error, or a normal answer whose error key holds the
  // page's exception.
  if (!run || run->contains("error")) {
    std::printf("read_artifact_file 20 MiB: not measured (%s)\n",
                run ? (*run)["error"].dump().c_str() : run.error().describe().c_str());
    return;
  }
  std::printf(
      "read_artifact_file 20 MiB, page call to decoded bytes: median %.1f ms, of which the call "
      "%.1f ms "
      "(%lld bytes; target <= 60 ms)\n",
      (*run)["median"].get<double>(), (*run)["invoke"].get<double>(),
      (*run)["size"].get<long long>());
}

void measure_search(const fs::path& dir, int runs) {
  const fs::path ws = dir / "ws";
  generate_tree(ws);
  // No generated name contains this text, so neither search can finish early on a match, and 0
  // hits is the expected count.
  const std::string needle = "no-such-name";
  std::size_t found = 0;
  const double ours =
      bench::median_us(runs,
                       [&] {
                         auto r = workspace::workspace_search::find_files(ws.string(), needle);
                         found = r ? r->size() : 0;
                       }) /
      1000.0;
  const double find =
      bench::median_us(runs,
                       [&] {
                         util::SpawnOptions options;
                         // The arguments go to find without a shell, so the asterisks reach it
                         // unexpanded.
                         options.argv = {"/usr/bin/find", ws.string(),       "-type", "f",
                                         "-ipath",        "*" + needle + "*"};
                         auto child = util::spawn(options);
                         // Waiting for the exit makes the sample cover the whole walk, not just
                         // the process start.
                         if (child) (void)util::wait_child(child->pid);
                       }) /
      1000.0;
  std::printf(
      "search_workspace_files, 30,000 entries: median %.1f ms (%zu hits); find on the same tree: "
      "%.1f ms "
      "(target <= 100 ms and not slower than find)\n",
      ours, found, find);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The prefix is 7 characters long, so the number starts at offset 7. "--runs=20" gives 20,
    // while "--runs=1" and text that is no number, which atoi reads as 0, give 3.
    if (arg.starts_with("--runs=")) runs = std::max(3, std::atoi(arg.c_str() + 7));
  }
  Tree tree;
  measure_search(tree.root, runs);
  measure_preview(tree.root, runs);
  return 0;
}
