// Cryptographically strong random bytes from the kernel (getrandom(2)), one failure style: a
// Result, never an exception or a bare flag.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace util {
Result<std::vector<std::uint8_t>> random_bytes_checked(std::size_t n);
// Lower-case hex of n random bytes.
Result<std::string> random_hex(std::size_t n);
}  // namespace util
