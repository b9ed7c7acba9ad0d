/*
 * Looks up the update key for an os and architecture pair in a fixed table, and measures the free
 * space of a file system.
 */
#include "platform/update_target.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace platform::update_target {

std::optional<std::string> endpoint_key(std::string_view os, std::string_view arch) {
  struct Row {
    std::string_view os, arch, key;
  };
  static constexpr Row kTable[] = {
      {"macos", "aarch64", "darwin/aarch64"},
      {"windows", "x86_64", "windows/x86_64"},
      {"linux", "x86_64", "linux/x86_64"},
  };
  // Both names must match exactly, including case.
  for (const auto& row : kTable)
    if (row.os == os && row.arch == arch) return std::string(row.key);
  return std::nullopt;
}

std::expected<std::uint64_t, std::error_code> available_bytes(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  const auto blocks = static_cast<std::uint64_t>(st.f_bavail),
             size = static_cast<std::uint64_t>(st.f_frsize);
  // Dividing first detects a product over 64 bits, which is capped at the maximum; 1000 blocks of
  // 4096 give 4096000. The zero test protects the division.
  if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
  return blocks * size;
}

}  // namespace platform::update_target
