// Fixtures of the workbench tests: a private temporary directory and a valid manifest.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "util/json_strict.h"

namespace workbench_test {
namespace fs = std::filesystem;

struct TempDir {
  test_support::TempDir dir;
  fs::path path = dir.path();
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

// The store of another shell on the same machine: `root` becomes a link to `other_root`.
inline void share_root(const fs::path& root, const fs::path& other_root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directory_symlink(other_root, root);
}

}  // namespace workbench_test
