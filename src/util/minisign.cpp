/*
 * Turns minisign public key and signature texts into fixed-size arrays and checks messages against
 * them with libsodium. Both parsers cut the text into lines, decode the base64 and test the length
 * and the two-letter tag before copying from fixed offsets. Verification then goes from key id to
 * message signature to global signature and stops at the first failure. A message that arrives in
 * pieces can go through a Prehasher, whose digest is handed to verify.
 */
#include "util/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "util/base64.h"

namespace util::minisign {
namespace {

bool sodium_ready() {
  // The static runs sodium_init once and keeps its result; 1 means the library was already
  // initialised, so only a negative value is a failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Splits on "\n", dropping one "\r" before it; a final line break leaves no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into text, so the caller's buffer must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_line(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return util::base64_decode(line);
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<PublicKey, Failure> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else {
    return std::unexpected(Failure::InvalidKey);
  }
  auto bytes = decode_line(key_line);
  // 42 bytes are 2 of tag, 8 of key id and 32 of key. The size is tested first, so the indexing
  // and the copies below stay in bounds.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected(Failure::InvalidKey);
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<Signature, Failure> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  // The count must be exact: one blank line after the fourth makes five and is refused.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(Failure::InvalidSignature);
  auto sig = decode_line(lines[1]);
  // 74 bytes are 2 of tag, 8 of key id and 64 of signature; the second tag letter selects the
  // mode.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'D' && (*sig)[1] != 'd'))
    return std::unexpected(Failure::InvalidSignature);
  auto global = decode_line(lines[3]);
  if (!global || global->size() != 64) return std::unexpected(Failure::InvalidSignature);
  Signature s;
  s.prehashed = (*sig)[1] == 'D';
  std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, s.signature.begin());
  // Kept byte for byte, trailing blanks included, because verify feeds it to the global signature
  // check.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, s.global_signature.begin());
  return s;
}

// The header holds the state as 512 raw bytes, so the build must stop if libsodium's type would
// not fit.
static_assert(sizeof(crypto_generichash_state) <= 512);

Prehasher::Prehasher() {
  (void)sodium_ready();
  // A null key of length 0 gives the unkeyed hash. The output length set here must equal the size
  // of the Prehash that finish fills.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

void Prehasher::update(std::span<const std::uint8_t> piece) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_), piece.data(),
                            piece.size());
}

// Ends the hash state; another message needs a new Prehasher.
Prehash Prehasher::finish() {
  Prehash out{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), out.data(),
                           out.size());
  return out;
}

bool verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> message,
            const Prehash* prehash) {
  if (!sodium_ready() || key.key_id != signature.key_id) return false;
  bool ok;
  if (signature.prehashed) {
    Prehash digest{};
    // A given digest is used as it is and message is not read, so the caller must pair them
    // correctly. Legacy signatures ignore it.
    if (prehash) {
      digest = *prehash;
    } else if (crypto_generichash(digest.data(), digest.size(), message.data(), message.size(),
                                  nullptr, 0) != 0) {
      return false;
    }
    ok = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                     key.key.data()) == 0;
  } else {
    ok = crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                     key.key.data()) == 0;
  }
  if (!ok) return false;
  // The global signature is over the 64 signature bytes followed by the comment without its
  // prefix: a 10-byte comment makes 74 bytes.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return crypto_sign_verify_detached(signature.global_signature.data(), global.data(),
                                     global.size(), key.key.data()) == 0;
}

bool verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  return verify(key, signature,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()),
                                              message.size()));
}

}  // namespace util::minisign
