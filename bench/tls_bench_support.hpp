/*
 * Each server context takes its key and certificate from one function-local static, so key
 * generation and signing happen on first use and later contexts reuse the pair.
 */
#pragma once
// What the TLS benchmarks share: a self-signed P-256 identity made once per process and a
// server context that presents it.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace quovix::bench {

struct TlsIdentity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  TlsIdentity() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Expiry is 3600 s after the identity is built, not after each context is made.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    // The name is copied, so the CN entry has to be added first.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    // Signing comes last because the signature covers every field set above.
    if (X509_sign(cert, key, EVP_sha256()) <= 0) throw std::runtime_error("bench identity");
  }
  ~TlsIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // A copy would free the same key and certificate twice.
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
};

inline const TlsIdentity& tls_identity() {
  static const TlsIdentity id;
  return id;
}

// The caller frees it.
inline SSL_CTX* tls_server_ctx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The context takes its own references, so freeing it leaves the shared identity intact.
  SSL_CTX_use_certificate(ctx, tls_identity().cert);
  SSL_CTX_use_PrivateKey(ctx, tls_identity().key);
  return ctx;
}

}  // namespace quovix::bench
