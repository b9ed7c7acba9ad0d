/*
 * Computes SHA-256 digests and HMACs with libcrypto, for whole buffers, streams and files. A
 * Sha256 object owns one context: update may be called any number of times, and finish returns the
 * digest and starts a new message in the same context. sha256_file_hex feeds such an object with
 * chunks from read_some. A libcrypto failure throws, whereas a file that cannot be opened or read
 * comes back as error text.
 */
#include "util/crypto.h"
#include "util/fd.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "util/hex.h"

namespace util {
namespace {
// The header stores the context as void*, so its users need no OpenSSL headers.
EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// Failures of these calls mean a broken libcrypto (allocation or provider), not bad input.
[[noreturn]] void crypto_failure(const char* what) {
  throw std::runtime_error(std::string("libcrypto: ") + what);
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here;
    // EVP_MD_CTX_free accepts null, which covers a failed allocation.
    EVP_MD_CTX_free(as_ctx(ctx_));
    crypto_failure("SHA-256 init failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(as_ctx(ctx_), data.data(), data.size()) != 1)
    crypto_failure("SHA-256 update failed");
}

void Sha256::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(as_ctx(ctx_), digest.data(), &len) != 1 || len != digest.size())
    crypto_failure("SHA-256 final failed");
  // Ready for a new message, so a finished hasher is never left half-usable.
  if (EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr) != 1)
    crypto_failure("SHA-256 init failed");
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  unsigned int len = 0;
  // The one-shot call manages its own context, so no Sha256 object is needed.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1)
    crypto_failure("SHA-256 failed");
  return digest;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::expected<std::string, std::string> sha256_file_hex(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::strerror(errno));
  Sha256 hasher;
  // The fixed chunk keeps memory use independent of the file's size.
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    const auto n = read_some(fd.get(), buffer, sizeof buffer);
    if (!n) return std::unexpected(std::strerror(n.error()));
    // Zero bytes mean end of file, so an empty file gives the digest of the empty message.
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer, *n));
  }
  return hex_encode_lower(hasher.finish());
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest mac{};
  unsigned int len = 0;
  // An empty key still needs a valid pointer: a null key means "reuse the previous key".
  static const char kEmpty = 0;
  const void* key_data = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
           &len) == nullptr ||
      len != mac.size())
    crypto_failure("HMAC-SHA-256 failed");
  return mac;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is not secret; the bytes are compared without an early exit.
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, which is kept away from CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace util
