// A minisign signer for tests: a fresh Ed25519 key per run (no secret key in the tree), and
// the key and signature files in minisign's text forms.
#pragma once

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "util/base64.h"

namespace minisign_test {

// The members are public and the struct can be copied, so a test can pair one signer's id with
// another's key.
struct Signer {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<unsigned char, 8> key_id{};

  Signer() {
    // A repeated call returns 1, which is no failure, so many signers can be created in one
    // process.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(key_id.data(), key_id.size());
  }

  std::string public_key_text() const {
    // The raw key is 42 bytes: "Ed", the 8-byte id and the 32-byte public key. The tag is the same
    // for both signature kinds.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), 8);
    raw.append(reinterpret_cast<const char*>(pk.data()), 32);
    return "untrusted comment: minisign public key test\n" + util::base64_encode(raw) + "\n";
  }

  // The trusted comment must not contain a line break, since it is written as one line of a
  // four-line text.
  std::string sign(std::string_view message, bool prehashed = true,
                   std::string trusted_comment = "timestamp:1700000000\tfile:package") const {
    std::array<unsigned char, 64> sig{};
    if (prehashed) {
      // The prehash is an unkeyed BLAKE2b digest of 64 bytes, and the Ed25519 signature is then
      // made over those 64 bytes.
      std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
      crypto_generichash(digest.data(), digest.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           sk.data());
    }
    // The tag's second letter is what tells a verifier the kind: "ED" for prehashed, "Ed" for
    // legacy.
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(key_id.data()), 8);
    line.append(reinterpret_cast<const char*>(sig.data()), 64);
    // The global signature covers the 64 signature bytes followed by the comment text, without its
    // "trusted comment: " prefix or line break. This binds the comment to this one signature.
    std::vector<unsigned char> global(sig.begin(), sig.end());
    global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<unsigned char, 64> gsig{};
    crypto_sign_detached(gsig.data(), nullptr, global.data(), global.size(), sk.data());
    return "untrusted comment: signature from minisign secret key\n" + util::base64_encode(line) +
           "\ntrusted comment: " + trusted_comment + "\n" +
           util::base64_encode(std::string_view(reinterpret_cast<const char*>(gsig.data()), 64)) +
           "\n";
  }
};

}  // namespace minisign_test
