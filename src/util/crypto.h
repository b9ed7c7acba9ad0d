// SHA-256 and HMAC-SHA-256 through OpenSSL's libcrypto (random bytes: util/random.h).
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {
using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
// Incremental hashing of large inputs.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  void* ctx_;
};
// Lower-case hex of the SHA-256 of a file's bytes, or the error text.
std::expected<std::string, std::string> sha256_file_hex(const std::string& path);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
// Constant-time comparison.
bool constant_time_equal(std::string_view a, std::string_view b);
}  // namespace util
