#include "util/user_file.h"
#include "util/error.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace util::user_file {

bool names_a_file(std::string_view text) { return text.find('\0') == std::string_view::npos; }

std::expected<OpenFile, Failure> open_regular(const std::string& path, const OpenOptions& options) {
  if (!names_a_file(path)) return std::unexpected(Failure{Step::Metadata, ENOENT});
  struct stat info {};
  const int stat_result =
      options.follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (stat_result != 0) return std::unexpected(Failure{Step::Metadata, errno});
  if (!S_ISREG(info.st_mode)) return std::unexpected(Failure{Step::NotRegular});
  if (static_cast<std::uint64_t>(info.st_size) > options.limit)
    return std::unexpected(Failure{Step::TooLarge});
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  auto opened = open_file(path.c_str(), flags);
  if (!opened) return std::unexpected(Failure{Step::Open, opened.error()});
  const int fd = opened->get();
  OpenFile file{std::move(*opened), {}};
  // The path may have been swapped between the stat and the open: judge what was opened.
  if (::fstat(fd, &file.info) != 0) return std::unexpected(Failure{Step::Inspect, errno});
  if (!S_ISREG(file.info.st_mode)) return std::unexpected(Failure{Step::NotRegular});
  if (static_cast<std::uint64_t>(file.info.st_size) > options.limit)
    return std::unexpected(Failure{Step::TooLarge});
  return file;
}

std::expected<void, Failure> read_up_to(int fd, std::string& out, std::size_t max_total) {
  while (out.size() < max_total) {
    const std::size_t old = out.size();
    const std::size_t chunk = std::min<std::size_t>(
        max_total - old, std::max<std::size_t>(out.capacity() - old, 64 * 1024));
    out.resize(old + chunk);
    auto n = util::read_some(fd, out.data() + old, chunk);
    if (!n) {
      out.resize(old);
      return std::unexpected(Failure{Step::Read, n.error()});
    }
    out.resize(old + *n);
    if (*n == 0) break;
  }
  return {};
}

std::expected<std::string, Failure> read_file(const std::string& path, const OpenOptions& options) {
  auto file = TRY(open_regular(path, options));
  std::string out;
  const std::uint64_t cap = options.limit == UINT64_MAX ? UINT64_MAX : options.limit + 1;
  const auto size = static_cast<std::uint64_t>(file.info.st_size);
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, cap)));
  TRY(read_up_to(file.fd.get(), out,
                 static_cast<std::size_t>(std::min<std::uint64_t>(cap, SIZE_MAX))));
  if (out.size() > options.limit) return std::unexpected(Failure{Step::TooLarge, EFBIG});
  return out;
}

std::string os_error_text(int error) {
  char buffer[256];
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

}  // namespace util::user_file
