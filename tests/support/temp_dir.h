// Test fixtures shared by the unit programs: a temporary directory removed with its content
// (unreadable sub-directories included), and small file readers.
#pragma once
#include <filesystem>
#include <string>

namespace test_support {

class TempDir {
 public:
  // A fresh directory under the system's temporary folder, its name starting with `prefix`.
  explicit TempDir(const std::string& prefix = "tevaro-rt");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& path);
// The permission bits of the path itself (not followed); 0xFFFF when it cannot be read.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace test_support
