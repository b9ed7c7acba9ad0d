// Shared fixtures of the diagnostics tests: a temporary data home and small file helpers.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace diagnostics_test {

namespace fs = std::filesystem;

struct TempHome {
  explicit TempHome(const char* tag = "diag") : dir(tag) {}
  test_support::TempDir dir;
  fs::path path = dir.path();
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets TZ for the scope of one test and restores it after.
struct ScopedTz {
  std::string old;
  bool had = false;
  explicit ScopedTz(const char* tz) {
    if (const char* v = std::getenv("TZ")) {
      old = v;
      had = true;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (had)
      ::setenv("TZ", old.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
};

}  // namespace diagnostics_test
