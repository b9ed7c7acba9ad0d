#include "diagnostics/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace diagnostics::log_file {

std::expected<util::Fd, std::string> open_append(const std::string& path, mode_t mode) {
  // A FIFO without a reader would fail the open with ENXIO: judge the name first, so every
  // kind of non-regular file gets the same answer.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    return std::unexpected(std::string(kNotRegular));
  auto opened = util::open_file(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
      mode);
  if (!opened) return std::unexpected(std::string(std::strerror(opened.error())));
  util::Fd owned = std::move(*opened);
  // The name may have been swapped since the check: judge what was opened.
  if (::fstat(owned.get(), &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotRegular));
  return owned;
}

}  // namespace diagnostics::log_file
