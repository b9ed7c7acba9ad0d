// A fresh folder per test, removed afterwards, and small file helpers.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace workspace_test {
namespace fs = std::filesystem;

struct TempDir {
  test_support::TempDir dir;
  // Members are initialised in declaration order, so this must stay below dir, whose path it
  // reads.
  fs::path root = dir.path();
  std::string path(const std::string& relative = "") const {
    return relative.empty() ? root.string() : (root / relative).string();
  }
  // Creates missing parent folders and replaces an existing file. The unnamed stream closes at the
  // end of its statement, so the content can be read once this returns.
  std::string write(const std::string& relative, const std::string& content) const {
    const fs::path p = root / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string mkdir(const std::string& relative) const {
    fs::create_directories(root / relative);
    return path(relative);
  }
};

// An environment lookup from a fixed table.
inline auto env_of(std::map<std::string, std::string> values) {
  // The table is captured by value, so the lookup stays usable after the caller's map is gone.
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}
}  // namespace workspace_test
