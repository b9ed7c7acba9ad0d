// File descriptors: one owning type, and read/write loops that handle EINTR and short transfers
// once for the whole shell. Errors are errno values, so each caller words its own message.
#pragma once
#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace util {
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // close(2) with its result: a failing close of a written file is a write failure.
  int close();

 private:
  int fd_ = -1;
};

// open(2) and openat(2), retried on EINTR: the owned descriptor, or the errno (which is also
// left in errno, for callers that still read it).
std::expected<Fd, int> open_file(const char* path, int flags, mode_t mode = 0);
std::expected<Fd, int> open_file_at(int dir_fd, const char* path, int flags, mode_t mode = 0);

// A directory stream that closes itself: opendir(3), or fdopendir(3) over a descriptor it
// takes over (closed when that fails).
class DirStream {
 public:
  static std::expected<DirStream, int> open(const char* path);
  static std::expected<DirStream, int> adopt(Fd fd);
  ~DirStream() { reset(); }
  DirStream(DirStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  DirStream& operator=(DirStream&& other) noexcept {
    if (this != &other) {
      reset();
      dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }
  // The stream's own descriptor, for the *at calls on its entries.
  int fd() const { return ::dirfd(dir_); }
  // The next entry (with "." and ".."); nullptr at the end, or on failure with errno set
  // (errno is 0 at the end).
  dirent* next();
  void reset();

 private:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  DIR* dir_ = nullptr;
};

// Writes every byte; the errno of the first failure.
std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> data);
std::expected<void, int> write_all(int fd, std::string_view data);
// One read(2), retried on EINTR: 0 at end of file.
std::expected<std::size_t, int> read_some(int fd, void* buffer, std::size_t size);
// Reads to end of file, at most `limit` bytes; EFBIG when more than `limit` arrive.
std::expected<std::string, int> read_all(int fd, std::size_t limit = SIZE_MAX);
// Sends every byte on a socket with MSG_NOSIGNAL: a peer that went away must not take the
// process down with SIGPIPE.
std::expected<void, int> send_all(int fd, std::string_view data);
// One poll(2) of one descriptor, retried on EINTR with the same time-out: its revents, 0 when
// the time-out passed.
std::expected<short, int> poll_one(int fd, short events, int timeout_ms);
}  // namespace util
