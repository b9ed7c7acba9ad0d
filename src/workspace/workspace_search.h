// Workspace file search: a case-insensitive (Unicode) substring match over the relative paths
// of regular files below one workspace folder. The walk is depth-first, each directory before
// its contents, never follows links, prunes hidden entries and node_modules folders, and is
// bounded by the entries visited and the matches held. It keeps a bounded number of directory
// descriptors open, whatever the depth of the tree.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "util/error.h"

namespace workspace::workspace_search {

struct Limits {
  std::size_t max_entries = 30000;
  std::size_t max_results = 30;
  std::size_t max_open_dirs = 16;
};

// The matches relative to the canonical folder ("/" between components), sorted by bytes.
util::Result<std::vector<std::string>> find_files(const std::string& directory,
                                                  const std::string& query,
                                                  const Limits& limits = {});

}  // namespace workspace::workspace_search
