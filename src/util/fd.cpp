/*
 * Manages owned descriptors and directory streams, and moves whole buffers through borrowed
 * descriptors, which stay open for the caller to close. Failed opens and transfers come back as
 * errno values. Opening files, reading, writing, sending and polling repeat a call that a signal
 * interrupted, so their callers never see EINTR.
 */
#include "util/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "util/error.h"

namespace util {
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}
int Fd::close() {
  if (fd_ < 0) return 0;
  // The member becomes -1 before the close, so a failed close is not repeated by a later reset.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

std::expected<Fd, int> open_file(const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}
std::expected<Fd, int> open_file_at(int dir_fd, const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir_fd, path, flags, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<DirStream, int> DirStream::open(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return std::unexpected(errno);
  return DirStream(dir);
}
std::expected<DirStream, int> DirStream::adopt(Fd fd) {
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) {
    // Closing fd may change errno, so fdopendir's error is saved first.
    const int error = errno;
    fd.reset();
    errno = error;
    return std::unexpected(error);
  }
  // On success closedir will close the descriptor, so fd must let go of it without closing.
  fd.release();
  return DirStream(dir);
}
dirent* DirStream::next() {
  // readdir returns null both at the end and on failure; clearing errno first lets the caller tell
  // them apart.
  errno = 0;
  return ::readdir(dir_);
}
void DirStream::reset() {
  if (dir_ != nullptr) ::closedir(std::exchange(dir_, nullptr));
}

std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // write may take fewer bytes than asked, so the next round continues after them.
    done += static_cast<std::size_t>(n);
  }
  return {};
}
std::expected<void, int> write_all(int fd, std::string_view data) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
std::expected<std::size_t, int> read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}
std::expected<std::string, int> read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[65536];
  for (;;) {
    auto n = TRY(read_some(fd, buffer, sizeof buffer));
    if (n == 0) return out;
    // Exactly limit bytes are accepted; one more gives EFBIG, and what was read is dropped.
    if (out.size() + n > limit) return std::unexpected(EFBIG);
    out.append(buffer, n);
  }
}
std::expected<void, int> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL a closed peer gives EPIPE instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
std::expected<short, int> poll_one(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, timeout_ms);
    // Zero means the timeout passed; otherwise revents may also hold POLLERR or POLLHUP, which
    // poll reports unasked.
    if (ready >= 0) return ready == 0 ? short{0} : p.revents;
    if (errno != EINTR) return std::unexpected(errno);
  }
}
}  // namespace util
