// Fixtures of the workbench tests: a private temporary directory and a valid manifest.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "util/json_strict.h"

namespace workbench_test {
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "workbench-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline util::Json manifest_json() {
  return util::Json{{"schemaVersion", 1},         {"entrypoint", "bin/server"},
                    {"hostEnv", "APP_HOST"},      {"portEnv", "APP_PORT"},
                    {"healthPath", "/health"},    {"versionPath", "/version"},
                    {"startupTimeoutSeconds", 30}};
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace workbench_test
