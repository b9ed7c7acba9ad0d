// Build-time generator of the test shell's update key: a fresh minisign key pair per build
// tree. Writes <dir>/update_test_key.h (the public key text, base64, for the test shell) and
// <dir>/update_test_key.sec (key id and secret key, for the tests that sign packages).
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "util/base64.h"

int main(int argc, char** argv) {
  if (argc != 2 || sodium_init() < 0) return 2;
  const std::string dir = argv[1];
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], id[8];
  crypto_sign_keypair(pk, sk);
  randombytes_buf(id, sizeof id);
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id), 8);
  raw.append(reinterpret_cast<const char*>(pk), sizeof pk);
  const std::string text = "untrusted comment: update test key\n" + util::base64_encode(raw) + "\n";
  std::ofstream(dir + "/update_test_key.h")
      << "#pragma once\ninline constexpr const char* kUpdateTestPubkey = \""
      << util::base64_encode(text) << "\";\n";
  std::string secret(reinterpret_cast<const char*>(id), 8);
  secret.append(reinterpret_cast<const char*>(sk), sizeof sk);
  std::ofstream(dir + "/update_test_key.sec", std::ios::binary) << secret;
  return 0;
}
