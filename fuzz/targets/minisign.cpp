// minisign public keys and signature files, as the update endpoint and the configuration hand
// them over: parsed, and a parsed signature checked against a parsed key (it never verifies by
// accident, and never reads past what it was given).
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "util/base64.h"
#include "util/minisign.h"

using namespace util::minisign;

namespace {

std::string b64(const std::uint8_t* bytes, std::size_t size) {
  return util::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

// Key and signature texts as minisign writes them, signing the input with a fixed key and the
// input's first line (without CR) as the trusted comment: they parse back to what was written,
// and verify the input and nothing else.
void round_trip(std::string_view input, bool prehashed) {
  static std::uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  static const bool ready = [] {
    std::uint8_t seed[crypto_sign_SEEDBYTES] = {7};
    return sodium_init() >= 0 && crypto_sign_seed_keypair(pk, sk, seed) == 0;
  }();
  FUZZ_CHECK(ready);
  const std::uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t key_blob[42] = {'E', 'd'};
  std::memcpy(key_blob + 2, id, 8);
  std::memcpy(key_blob + 10, pk, 32);
  const std::string key_text =
      "untrusted comment: minisign public key\n" + b64(key_blob, sizeof key_blob) + "\n";

  std::string comment(input.substr(0, std::min(input.find('\n'), std::size_t{200})));
  std::erase(comment, '\r');
  std::uint8_t digest[64];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const std::uint8_t*>(input.data()),
                     input.size(), nullptr, 0);
  std::uint8_t sig_blob[74] = {'E', prehashed ? std::uint8_t('D') : std::uint8_t('d')};
  std::memcpy(sig_blob + 2, id, 8);
  if (prehashed)
    crypto_sign_detached(sig_blob + 10, nullptr, digest, sizeof digest, sk);
  else
    crypto_sign_detached(sig_blob + 10, nullptr,
                         reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), sk);
  std::string global_input(reinterpret_cast<const char*>(sig_blob + 10), 64);
  global_input += comment;
  std::uint8_t global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const std::uint8_t*>(global_input.data()),
                       global_input.size(), sk);
  const std::string sig_text = "untrusted comment: signature\n" + b64(sig_blob, sizeof sig_blob) +
                               "\ntrusted comment: " + comment + "\n" + b64(global, sizeof global) +
                               "\n";

  auto key = parse_public_key(key_text);
  FUZZ_CHECK(key.has_value());
  FUZZ_CHECK(std::equal(key->key.begin(), key->key.end(), pk));
  auto signature = parse_signature(sig_text);
  FUZZ_CHECK(signature.has_value());
  FUZZ_CHECK_EQ(signature->prehashed, prehashed);
  FUZZ_CHECK_EQ(signature->trusted_comment, comment);
  FUZZ_CHECK(verify(*key, *signature, input));
  std::string other(input);
  other.push_back('x');
  FUZZ_CHECK(!verify(*key, *signature, other));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (size <= 4096) round_trip(input, size % 2 == 0);
  auto key = parse_public_key(input);
  auto signature = parse_signature(input);
  // A signature and a key together: the key is the first line or two, split at a form feed.
  const std::size_t cut = input.find('\f');
  if (cut == std::string_view::npos) return 0;
  auto split_key = parse_public_key(input.substr(0, cut));
  auto split_signature = parse_signature(input.substr(cut + 1));
  if (split_key && split_signature) {
    (void)verify(*split_key, *split_signature, std::string_view("message"));
    Prehasher hasher;
    hasher.update(std::span<const std::uint8_t>(data, cut));
    const Prehash prehash = hasher.finish();
    const bool with =
        verify(*split_key, *split_signature, std::span<const std::uint8_t>(data, cut), &prehash);
    const bool without =
        verify(*split_key, *split_signature, std::span<const std::uint8_t>(data, cut));
    FUZZ_CHECK_EQ(with, without);
  }
  (void)key;
  (void)signature;
  return 0;
}
