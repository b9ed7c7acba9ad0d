// minisign signatures (Ed25519 on libsodium): the public key and signature texts, and the
// verification of a message, prehashed ("ED", BLAKE2b-512 of the message) or legacy ("Ed"). The
// global signature covers the signature and the trusted comment, so neither can be swapped.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace util::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

enum class Failure { InvalidKey, InvalidSignature, VerificationFailed };

// The key file's text: an untrusted comment line, then the base64 key line. A lone key line is
// accepted too (the form `minisign -P` takes).
std::expected<PublicKey, Failure> parse_public_key(std::string_view text);
// The signature file's text: untrusted comment, signature line, trusted comment, global
// signature line.
std::expected<Signature, Failure> parse_signature(std::string_view text);
using Prehash = std::array<std::uint8_t, 64>;

// The BLAKE2b-512 prehash of a message fed in pieces, so a download can hash as it receives.
class Prehasher {
 public:
  Prehasher();
  void update(std::span<const std::uint8_t> piece);
  Prehash finish();

 private:
  alignas(64) unsigned char state_[512];
};

// Key id match, the message signature and the global signature. With `prehash` (the digest of
// `message`, computed while it arrived) a prehashed signature skips hashing it again.
bool verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> message,
            const Prehash* prehash = nullptr);
bool verify(const PublicKey& key, const Signature& signature, std::string_view message);

}  // namespace util::minisign
