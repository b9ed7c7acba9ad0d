// Opening a log file of the data home for appending without ever blocking: a FIFO or a device
// put at a log's name must not hold the thread that writes (the error log writes on the main
// thread). Only a regular file is appended to; a symbolic link at the name is refused too.
#pragma once
#include <sys/types.h>

#include <expected>
#include <string>

#include "util/fd.h"

namespace diagnostics::log_file {

inline constexpr const char* kNotRegular = "not a regular file";

// Opens `path` write-only for appending, creating it with `mode` (less the umask) when absent.
// The error is the system's description, or kNotRegular for anything but a regular file.
std::expected<util::Fd, std::string> open_append(const std::string& path, mode_t mode);

}  // namespace diagnostics::log_file
