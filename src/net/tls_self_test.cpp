/*
 * Checks at run time that the TLS setup works, without any network. It makes a throwaway
 * certificate and key, loads them into a server context, and joins a client and a server through
 * two memory pipes. The first client trusts that certificate and must finish the handshake and
 * exchange bytes both ways; the second does not, and must fail to finish. Both links use the same
 * server context, so the identity has to be installed before either starts.
 */
#include "quovix/net/tls_self_test.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "quovix/net/net_error.hpp"
#include "quovix/net/tls_error.hpp"

namespace quovix::net {
namespace {

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free_all(b); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Both caps turn a stalled exchange into a result instead of an endless loop; the message in
// pump_tls_handshake spells out the 64, so change the two together.
constexpr int kStepLimit = 64;
constexpr int kReadRounds = 16;
constexpr long kValidityDays = 36525;  // one hundred years

// The server's certificate and key, made at each run so the program carries no key.
struct TestIdentity {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8, unencrypted

  TestIdentity() = default;
  TestIdentity(const TestIdentity&) = delete;
  TestIdentity& operator=(const TestIdentity&) = delete;
  ~TestIdentity() { OPENSSL_cleanse(key_pem.data(), key_pem.size()); }
};

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied before the
// BIO goes.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

void add_extension(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, v3, nid, value);
  if (ext == nullptr) throw_tls_error("X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so ext is freed on both outcomes and before the throw; -1 appends
  // it.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) throw_tls_error("X509_add_ext");
}

// Self-signed, CN and issuer "localhost", SAN DNS localhost and IP 127.0.0.1, critical
// CA:TRUE (it is also the trusting client's anchor), key identifiers, P-256, ECDSA-SHA256.
void make_test_identity(TestIdentity& id) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw_tls_error("EVP_PKEY_Q_keygen");
  X509Ptr cert(X509_new());
  if (!cert) throw_tls_error("X509_new");
  uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) throw_tls_error("RAND_bytes");
  // The shift clears the top bit and the OR sets the lowest: 0 becomes 1, and 5 becomes 3.
  serial = (serial >> 1) | 1;  // positive and non-zero
  // notBefore lies an hour back, so a verifier whose clock runs slightly behind still accepts the
  // certificate.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidityDays, 0, nullptr) == nullptr) {
    throw_tls_error("X509_set_version");
  }
  // The name belongs to the certificate and is edited in place; copying it to the issuer makes the
  // two equal, as a self-signed certificate needs.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    throw_tls_error("X509_NAME_add_entry_by_txt");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) throw_tls_error("X509_set_pubkey");
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The order matters: the subject key identifier hashes the public key set above, and the
  // authority key identifier copies it from the issuer, which is this same certificate.
  add_extension(cert.get(), &v3, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), &v3, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), &v3, NID_authority_key_identifier, "keyid:always");
  add_extension(cert.get(), &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // Signing comes last because the signature covers the fields and extensions; X509_sign returns
  // its length, hence the test against zero.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw_tls_error("X509_sign");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) throw_tls_error("PEM_write_bio_X509");
  id.cert_pem = bio_text(cert_bio.get());
  // A memory BIO clears its buffer when freed.
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw_tls_error("PEM_write_bio_PrivateKey");
  }
  id.key_pem = bio_text(key_bio.get());
}

void install_identity(TlsContext& server, const TestIdentity& id) {
  SSL_CTX* ctx = server.native();
  // The BIO reads straight from id's string without a copy, so id must outlive it.
  BioPtr cert_bio(BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size())));
  if (!cert_bio) throw_tls_error("BIO_new_mem_buf");
  X509Ptr leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) throw_tls_error("PEM_read_bio_X509");
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) throw_tls_error("SSL_CTX_use_certificate");
  // Later certificates in the text form the chain; the test identity has just one, so the loop
  // ends at the first try. On success add0 takes ownership, on failure chain is still ours to
  // free.
  while (X509* chain = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, chain) != 1) {
      X509_free(chain);
      throw_tls_error("SSL_CTX_add0_chain_cert");
    }
  }
  ERR_clear_error();  // the end of the text leaves a "no start line" error

  BioPtr key_bio(BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size())));
  if (!key_bio) throw_tls_error("BIO_new_mem_buf");
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw_tls_error("PEM_read_bio_PrivateKey");
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) throw_tls_error("SSL_CTX_use_PrivateKey");
  if (SSL_CTX_check_private_key(ctx) != 1) throw_tls_error("SSL_CTX_check_private_key");
}

// false with the endpoint's failure; a finished endpoint only sends what it still holds.
bool advance(PipeTlsStream& ep, NetError& kind) {
  // A blocked result is not a failure: it gives true, and the other endpoint gets its turn.
  const IoResult r = ep.handshake_complete() ? ep.flush() : ep.handshake();
  kind = r.kind;
  return !r.failed();
}

std::string failure_text(const PipeTlsStream& ep, NetError kind) {
  return ep.error_text()[0] != '\0' ? std::string(ep.error_text()) : std::string(net_error_name(kind));
}

// A pair of in-memory endpoints; the pipes outlive the streams that point at them.
struct Link {
  MemoryPipe to_server;
  MemoryPipe to_client;
  PipeTlsStream client;
  PipeTlsStream server;

  // The streams hold pointers to this object's pipes, so a copy would point into the original.
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  Link(const TlsContext& client_ctx, const TlsContext& server_ctx)
      : client(client_ctx, "localhost", PipeStream{&to_client, &to_server}),
        server(server_ctx, {}, PipeStream{&to_server, &to_client}) {}
};

}  // namespace

// Returns an empty string on success, else which side failed and why. The client goes first in
// each step because it opens the handshake; the server then reads what the client just wrote.
std::string pump_tls_handshake(PipeTlsStream& client, PipeTlsStream& server) {
  for (int step = 0; step < kStepLimit; ++step) {
    NetError kind = NetError::none;
    if (!advance(client, kind)) return "client: " + failure_text(client, kind);
    if (!advance(server, kind)) return "server: " + failure_text(server, kind);
    if (client.handshake_complete() && server.handshake_complete()) return {};
  }
  return "handshake did not finish in 64 steps";
}

std::string tls_round_trip(PipeTlsStream& writer, PipeTlsStream& reader, std::string_view data) {
  const IoResult w = writer.write(data.data(), data.size());
  if (w.failed() || w.bytes < static_cast<int64_t>(data.size())) {
    throw std::runtime_error("self-test: TLS write failed");
  }
  std::string got;
  char buf[256];
  // Sixteen reads of 256 bytes give back at most 4096 bytes; a round that finds nothing also
  // counts, so missing data yields a short string.
  for (int round = 0; round < kReadRounds && got.size() < data.size(); ++round) {
    const IoResult r = reader.read(buf, sizeof buf);
    if (r.failed()) throw std::runtime_error("self-test: TLS read failed");
    got.append(buf, static_cast<std::size_t>(r.bytes));
  }
  return got;
}

std::string_view tls_library_version() noexcept { return OpenSSL_version(OPENSSL_VERSION); }

SelfTestResult run_tls_self_test() {
  SelfTestResult out;
  out.ca = ca_locations();
  // The CA files a live connection would load must load.
  (void)make_client_tls_context();

  TlsContext server(true);
  {
    // The block ends the life of the key text before the second handshake; the server context
    // keeps the parsed certificate and key.
    TestIdentity id;
    make_test_identity(id);
    install_identity(server, id);
    auto trusting = make_client_tls_context();
    trusting->add_ca_pem(id.cert_pem);

    Link link(*trusting, server);
    const std::string reason = pump_tls_handshake(link.client, link.server);
    if (!reason.empty()) throw std::runtime_error("self-test: handshake failed: " + reason);
    if (tls_round_trip(link.client, link.server, "ping") != "ping" ||
        tls_round_trip(link.server, link.client, "pong") != "pong") {
      throw std::runtime_error("self-test: TLS round trip returned other bytes");
    }
    out.protocol = SSL_get_version(link.client.native());
    const SSL_CIPHER* cipher = SSL_get_current_cipher(link.client.native());
    out.cipher = cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "";
  }

  auto untrusting = make_client_tls_context();
  Link link(*untrusting, server);
  if (pump_tls_handshake(link.client, link.server).empty()) {
    throw std::runtime_error("self-test: a client without the test CA completed the handshake");
  }
  return out;
}

}  // namespace quovix::net
