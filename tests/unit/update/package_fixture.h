// Builds update packages for tests: a zip of one version directory, entries with unix modes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/zip_builder.h"

namespace package_fixture {

struct Entry {
  std::string name;
  std::string data;
  unsigned mode = S_IFREG | 0644;  // type and permission bits as the archive stores them
};

inline std::vector<std::uint8_t> zip_bytes(const std::vector<Entry>& entries) {
  std::vector<test_support::ZipEntry> zipped;
  for (const auto& e : entries)
    zipped.emplace_back(e.name, e.data, e.name.ends_with('/'),
                        test_support::unix_attributes(e.mode));
  return test_support::build_zip(zipped);
}

inline std::string release_record(const std::string& version,
                                  const std::string& target = "linux-x86_64",
                                  const std::string& executable = "tevaro") {
  return R"({"version":")" + version + R"(","target":")" + target + R"(","executable":")" +
         executable + R"("})";
}

// A good package: the record, an executable script and a resource.
inline std::vector<Entry> version_entries(const std::string& version,
                                          const std::string& program = "#!/bin/sh\n") {
  return {{"release.json", release_record(version)},
          {"tevaro", program, S_IFREG | 0755},
          {"resources/", "", S_IFDIR | 0755},
          {"resources/icon.png", "png"}};
}

// Replaces every occurrence of `from` with `to` (same length) in the archive's bytes.
inline void patch(std::vector<std::uint8_t>& bytes, const std::string& from,
                  const std::string& to) {
  for (std::size_t i = 0; i + from.size() <= bytes.size(); ++i)
    if (std::equal(from.begin(), from.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i)))
      std::copy(to.begin(), to.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace package_fixture
