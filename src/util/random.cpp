/*
 * Fills buffers from the kernel's random source and can return them as lower-case hex.
 */
#include "util/random.h"

#include <sys/random.h>
#include <cerrno>
#include <cstring>

#include "util/hex.h"

namespace util {
Result<std::vector<std::uint8_t>> random_bytes_checked(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("random source failed: ") + std::strerror(errno));
    }
    // getrandom may deliver fewer bytes than asked, so the next call continues after those already
    // written.
    done += static_cast<std::size_t>(got);
  }
  return out;
}
// n counts bytes, so the text has 2n digits.
Result<std::string> random_hex(std::size_t n) {
  auto bytes = TRY(random_bytes_checked(n));
  return hex_encode_lower(bytes);
}
}  // namespace util
