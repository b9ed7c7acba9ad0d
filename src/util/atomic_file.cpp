#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "util/error.h"
#include "util/fd.h"
#include "util/random.h"

namespace util {
namespace {
std::string errno_text(int err) { return std::strerror(err); }

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string temp_path_for(const std::string& dir, const std::string& name) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n =
      counter.fetch_add(1) ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) << 16;
  char tag[17];
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(n));
  std::string base = dir == "/" ? "/" : dir + "/";
  return base + "." + name + "." + std::to_string(::getpid()) + "." + tag + ".tmp";
}
std::expected<std::string, std::string> random_name_chars(std::size_t n) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto bytes = TRY(random_bytes_checked(n));
  std::string out;
  for (std::uint8_t b : bytes) out += kAlphabet[b % 62];
  return out;
}
}  // namespace

std::expected<void, AtomicFailure> atomic_write_steps(const std::string& path,
                                                      std::string_view data,
                                                      const AtomicWriteOptions& options) {
  auto failure = [](AtomicStep step, std::string what, int err) {
    return std::unexpected(AtomicFailure{step, err, std::move(what) + ": " + errno_text(err)});
  };
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(
        AtomicFailure{AtomicStep::Create, EINVAL, "path " + path + " has no file name"});
  const std::string dir = parent_of(path);

  // A fresh random name per call: two writers of one target never share a temporary, and
  // O_EXCL|O_NOFOLLOW means whatever already sits at the name (a symlink included) is never used.
  std::string temp;
  Fd fd;
  for (int attempt = 0;; ++attempt) {
    if (options.temp_prefix.empty()) {
      temp = temp_path_for(dir, name);
    } else {
      auto tag = random_name_chars(options.random_chars);
      if (!tag) return std::unexpected(AtomicFailure{AtomicStep::Create, EIO, tag.error()});
      temp = (dir == "/" ? "/" : dir + "/") + options.temp_prefix + *tag;
    }
    const int raw =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (raw >= 0) {
      fd.reset(raw);
      break;
    }
    if (errno != EEXIST || attempt >= 8)
      return failure(AtomicStep::Create, "failed to create " + temp, errno);
  }

  auto fail = [&](AtomicStep step, std::string what, int err) {
    fd.reset();
    ::unlink(temp.c_str());
    return failure(step, std::move(what), err);
  };
  // The umask must not loosen or tighten the mode the caller chose, unless it asked for it.
  if (!options.apply_umask && ::fchmod(fd.get(), options.mode) != 0)
    return fail(AtomicStep::Permissions, "failed to set permissions on " + temp, errno);
  if (auto written = write_all(fd.get(), data); !written)
    return fail(AtomicStep::Write, "failed to write " + temp, written.error());
  if (::fsync(fd.get()) != 0) return fail(AtomicStep::Sync, "failed to sync " + temp, errno);
  if (int err = fd.close()) return fail(AtomicStep::Close, "failed to write " + temp, err);
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return fail(AtomicStep::Rename, "failed to move " + temp + " to " + path, errno);

  if (options.sync_directory) {
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The rename is done; a directory that cannot be synced (some file systems refuse) only
    // weakens durability, and the new content is in place, so only a real I/O error is reported.
    if (dfd.get() >= 0 && ::fsync(dfd.get()) != 0 && errno == EIO)
      return failure(AtomicStep::SyncDirectory, "failed to sync directory " + dir, EIO);
  }
  return {};
}

std::expected<void, std::string> atomic_write(const std::string& path, std::string_view data,
                                              AtomicWriteOptions options) {
  auto written = atomic_write_steps(path, data, options);
  if (!written) return std::unexpected(std::move(written.error().text));
  return {};
}

std::expected<void, std::string> atomic_write(const std::string& path,
                                              std::span<const std::uint8_t> data,
                                              AtomicWriteOptions options) {
  return atomic_write(
      path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), options);
}

std::expected<void, std::string> create_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return std::unexpected(errno_text(ENOENT));
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;  // repeated slashes
    if (::mkdir(part.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // An existing directory (or a link to one) is fine; anything else at the name is not.
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return std::unexpected(errno_text(ENOTDIR));
    }
    return std::unexpected(errno_text(err));
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::string& path, bool nofollow,
                                                  std::size_t max_bytes) {
  // O_NONBLOCK keeps a FIFO at the path from blocking the open; it is refused below anyway.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (nofollow ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const auto too_large = [&] {
    return std::unexpected("file is larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const auto n = read_some(fd.get(), buffer, sizeof buffer);
    if (!n) return std::unexpected(errno_text(n.error()));
    if (*n == 0) break;
    // The file may grow while it is read.
    if (*n > max_bytes - out.size()) return too_large();
    out.append(buffer, *n);
  }
  return out;
}
}  // namespace util
