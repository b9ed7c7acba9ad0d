// Reading a file that a user named: the path is opened without blocking (a FIFO or a device
// there must not hang a thread), close-on-exec, optionally refusing a symbolic link, checked
// on the descriptor (regular file, size limit) and read in a bounded loop that stops at
// limit + 1 bytes, so a file that grows after the check is still caught. Failures say which
// step failed with its errno, so each caller words its own message.
#pragma once
#include <sys/stat.h>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/fd.h"

namespace util::user_file {

// Whether a text can name a file at all. The system reads a path only up to its first NUL
// byte, so a text with U+0000 would name another file than the one written: it names none,
// and what looks it up answers as for a missing file (ENOENT). Every lookup of a path that a
// user gave goes through this test (here, and in the path rules of the workspace).
bool names_a_file(std::string_view text);

enum class Step {
  Metadata,    // stat of the path failed (errno)
  NotRegular,  // not a regular file
  TooLarge,    // the size exceeds the limit (from the metadata, or more bytes than that read)
  Open,        // open failed (errno)
  Inspect,     // fstat of the opened file failed (errno)
  Read,        // read failed (errno)
};
struct Failure {
  Step step;
  int error = 0;
};

struct OpenOptions {
  std::uint64_t limit = UINT64_MAX;
  bool follow_links = true;
};

struct OpenFile {
  Fd fd;
  struct stat info {};
};

// Stats the path (so nothing that is not a regular file is ever opened), opens it with
// O_RDONLY|O_NONBLOCK|O_CLOEXEC (|O_NOFOLLOW) and checks the descriptor again.
std::expected<OpenFile, Failure> open_regular(const std::string& path, const OpenOptions& options);

// Appends to `out` until end of file or until `out` holds `max_total` bytes.
std::expected<void, Failure> read_up_to(int fd, std::string& out, std::size_t max_total);

// The whole file, at most `limit` bytes: TooLarge when more are there (error EFBIG when the
// file grew past the limit after its size was checked).
std::expected<std::string, Failure> read_file(const std::string& path, const OpenOptions& options);

// An operating-system error as text: its description, " (os error N)".
std::string os_error_text(int error);

}  // namespace util::user_file
