// Zip archives for tests, written by libzip itself in memory.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct ZipEntry {
  ZipEntry(std::string n, std::string d, bool dir = false,
           std::optional<std::pair<std::uint8_t, std::uint32_t>> a = std::nullopt)
      : name(std::move(n)), data(std::move(d)), directory(dir), attributes(a) {}
  std::string name;
  std::string data;
  bool directory = false;  // added as a directory (libzip ends its name with '/')
  // Host system and external attributes; none keeps libzip's defaults.
  std::optional<std::pair<std::uint8_t, std::uint32_t>> attributes;
};

// Host Unix with these mode bits (type included), as external attributes.
std::pair<std::uint8_t, std::uint32_t> unix_attributes(std::uint32_t mode);

// The archive's bytes; a failing step is a test failure.
std::vector<std::uint8_t> build_zip(const std::vector<ZipEntry>& entries);

}  // namespace test_support
