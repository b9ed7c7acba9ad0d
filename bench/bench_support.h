// Small timing helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "util/process.h"

namespace bench {

// Median wall time of `runs` calls of `work`, in microseconds.
inline double median_us(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Runs a program to its end: true when it exited with status 0.
inline bool run(std::vector<std::string> argv) {
  util::SpawnOptions options;
  options.argv = std::move(argv);
  auto child = util::spawn(options);
  if (!child) return false;
  auto status = util::wait_child(child->pid);
  return status && status->exited && status->code == 0;
}

}  // namespace bench
