// Atomic file replacement: a hidden temporary beside the target, created with
// O_CREAT|O_EXCL|O_NOFOLLOW and the final mode from the start, written, fsynced, renamed over
// the target, then the directory fsynced. The temporary is removed when any step fails.
#pragma once
#include <sys/types.h>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace util {
struct AtomicWriteOptions {
  mode_t mode = 0600;
  bool sync_directory = true;
  // User documents: `mode` less the process umask, like any file a user saves (state files
  // keep their exact mode).
  bool apply_umask = false;
  // The temporary's name: ".<name>.<pid>.<tag>.tmp" by default; with a prefix, the prefix and
  // `random_chars` random letters and digits (".tmp" + 6 for saved user images and bundles).
  std::string temp_prefix;
  std::size_t random_chars = 6;
};

// Which step failed, with the system's text, for callers that word each step themselves.
enum class AtomicStep { Create, Permissions, Write, Sync, Close, Rename, SyncDirectory };
struct AtomicFailure {
  AtomicStep step;
  int error = 0;
  std::string text;  // the default message, as atomic_write answers it
};
std::expected<void, AtomicFailure> atomic_write_steps(const std::string& path,
                                                      std::string_view data,
                                                      const AtomicWriteOptions& options = {});
std::expected<void, std::string> atomic_write(const std::string& path, std::string_view data,
                                              AtomicWriteOptions options = {});
std::expected<void, std::string> atomic_write(const std::string& path,
                                              std::span<const std::uint8_t> data,
                                              AtomicWriteOptions options = {});
// Creates the directory and its parents with `mode` for those it creates.
std::expected<void, std::string> create_dirs(const std::string& path, mode_t mode = 0700);
// Reads a whole regular file (not following a final symlink when `nofollow`).
std::expected<std::string, std::string> read_file(const std::string& path, bool nofollow = false,
                                                  std::size_t max_bytes = SIZE_MAX);
}  // namespace util
