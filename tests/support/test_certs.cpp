#include "support/test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace quovix::test {
namespace {

struct Key {
  EVP_PKEY* p = nullptr;
  Key() : p(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
    if (p == nullptr) throw std::runtime_error("test certs: EC key generation failed");
  }
  ~Key() { EVP_PKEY_free(p); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

struct Cert {
  X509* x = X509_new();
  ~Cert() { X509_free(x); }
  Cert() = default;
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certs: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok == 1, "add extension");
}

// issuer/issuer_key null: self-signed.
void build(Cert& cert, const Key& key, const std::string& cn, bool is_ca, const std::string& san,
           const Cert* issuer, const Key* issuer_key) {
  X509* x = cert.x;
  check(x != nullptr, "X509_new");
  uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
  check(X509_set_version(x, X509_VERSION_3) == 1, "version");
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), (serial >> 1) | 1) == 1, "serial");
  check(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600) != nullptr, "not after");
  X509_NAME* name = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1,
        "subject");
  check(X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer->x) : name) == 1, "issuer");
  check(X509_set_pubkey(x, key.p) == 1, "public key");
  X509* signer = issuer != nullptr ? issuer->x : x;
  add_ext(x, signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(x, signer, NID_key_usage,
          is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add_ext(x, signer, NID_subject_key_identifier, "hash");
  add_ext(x, signer, NID_authority_key_identifier, "keyid:always");
  if (!is_ca) add_ext(x, signer, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) add_ext(x, signer, NID_subject_alt_name, san);
  check(X509_sign(x, issuer_key != nullptr ? issuer_key->p : key.p, EVP_sha256()) > 0, "sign");
}

std::string mem_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(const Cert& c) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, c.x) == 1, "write certificate");
  std::string out = mem_text(bio);
  BIO_free(bio);
  return out;
}

std::string key_pem(const Key& k) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_PrivateKey(bio, k.p, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  std::string out = mem_text(bio);
  BIO_free(bio);
  return out;
}

TestIdentityPem leaf_signed_by(const Cert& ca, const Key& ca_key, const std::string& cn, const std::string& san) {
  Key key;
  Cert cert;
  build(cert, key, cn, false, san, &ca, &ca_key);
  return {cert_pem(cert), key_pem(key)};
}

TestCerts generate() {
  TestCerts out;
  Key ca_key;
  Cert ca;
  build(ca, ca_key, "quovix test CA", true, "", nullptr, nullptr);
  out.ca = cert_pem(ca);

  out.leaf = leaf_signed_by(ca, ca_key, "localhost",
                            "DNS:localhost,DNS:" + long_host_name() + ",IP:127.0.0.1,IP:::1");
  out.wrong_name = leaf_signed_by(ca, ca_key, "wrong.example.invalid", "DNS:wrong.example.invalid");
  out.ip_as_name = leaf_signed_by(ca, ca_key, "127.0.0.1", "DNS:127.0.0.1");

  Key self_key;
  Cert self;
  build(self, self_key, "localhost", false, "DNS:localhost,IP:127.0.0.1", nullptr, nullptr);
  out.self_signed = {cert_pem(self), key_pem(self_key)};

  Key other_key;
  Cert other;
  build(other, other_key, "quovix other CA", true, "", nullptr, nullptr);
  out.other_ca = cert_pem(other);
  return out;
}

}  // namespace

std::string long_host_name() {
  return std::string(40, 'a') + "." + std::string(30, 'b') + ".example.test";
}

const TestCerts& test_certs() {
  static const TestCerts certs = generate();
  return certs;
}

}  // namespace quovix::test
