/*
 * Makes a short-lived two-level certificate chain for TLS tests and formats raw HTTP answers.
 * make_pki creates a self-signed CA, then a server certificate signed with the CA's key, and
 * returns the paths of the PEM files it wrote; the CA's key is never written out and is freed at
 * the end. Issuer name and extensions go in before X509_sign, because the signature covers them.
 */
#include "support/tls_server.h"

#include <stdlib.h>

#include <cstdio>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace test_support {
namespace {

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context tells "hash" and "keyid" where to look: the first hashes the key of `cert`, the
  // second copies the key identifier of `issuer`, so the CA needs its own identifier before the
  // server certificate is built.
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

template <class F>
void write_pem(const std::string& path, F write) {
  FILE* f = std::fopen(path.c_str(), "w");
  write(f);
  std::fclose(f);
}

}  // namespace

TestPki make_pki(const std::string& host) {
  // A writable array, since mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/test-pki-XXXXXX";
  TestPki pki{::mkdtemp(pattern), "", "", ""};
  pki.ca_file = pki.dir + "/ca.pem";
  pki.cert_file = pki.dir + "/server.pem";
  pki.key_file = pki.dir + "/server.key";

  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = new_cert(ca_key, "Test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = new_cert(key, host.c_str(), 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  add_extension(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, ca, NID_ext_key_usage, "serverAuth");
  add_extension(cert, ca, NID_subject_alt_name, ("DNS:" + host).c_str());
  add_extension(cert, ca, NID_authority_key_identifier, "keyid");
  X509_sign(cert, ca_key, EVP_sha256());

  write_pem(pki.ca_file, [&](FILE* f) { PEM_write_X509(f, ca); });
  write_pem(pki.cert_file, [&](FILE* f) { PEM_write_X509(f, cert); });
  write_pem(pki.key_file,
            [&](FILE* f) { PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

Reply http_reply(int status, std::string_view body, std::string extra) {
  // `extra` lands directly before Content-Length, so each header line in it must end with \r\n.
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
          extra + "Content-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + std::string(body)};
}

}  // namespace test_support
