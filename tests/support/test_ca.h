// A throw-away certificate authority for TLS tests: a CA and one server certificate for a given
// host name (the PEM files of make_pki), removed with the object. The HTTP client trusts the CA
// through its test-only extra CA file.
#pragma once

#include <filesystem>
#include <string>

#include "support/tls_server.h"

namespace test_support {

class TestCa {
 public:
  explicit TestCa(const std::string& host) : pki_(make_pki(host)) {}
  ~TestCa() {
    std::error_code ec;
    std::filesystem::remove_all(pki_.dir, ec);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& ca_file() const { return pki_.ca_file; }
  const std::string& cert_file() const { return pki_.cert_file; }
  const std::string& key_file() const { return pki_.key_file; }

 private:
  TestPki pki_;
};

}  // namespace test_support
