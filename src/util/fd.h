// File descriptors: one owning type, and read/write loops that handle EINTR and short transfers
// once for the whole shell. Errors are errno values, so each caller words its own message.
#pragma once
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
