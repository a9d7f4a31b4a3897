#include "sim/server_harness.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include "quovix/net/endpoint.hpp"
#include "support/test_certs.hpp"

namespace quovix::test {

void use_identity(net::TlsContext& ctx, const std::string& cert_pem, const std::string& key_pem) {
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx.native(), cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx.native(), key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot install the test identity");
}

ServerHarness::ServerHarness(bool tls, net::HttpServerLimits limits) {
  const auto ep = net::parse_address("127.0.0.1", 0);
  if (tls) {
    ctx_ = std::make_unique<net::TlsContext>(true);
    use_identity(*ctx_, test_certs().leaf.cert, test_certs().leaf.key);
    const net::TlsContext* ctx = ctx_.get();
    tls_ = std::make_unique<net::HttpServer<net::TlsStream<net::PlainStream>>>(
        reactor_,
        [ctx](net::TcpSocket&& s) { return net::TlsStream<net::PlainStream>(*ctx, {}, std::move(s)); },
        limits);
    if (!tls_->listen(*ep)) throw std::runtime_error("listen failed");
  } else {
    plain_ = std::make_unique<net::HttpServer<net::PlainStream>>(
        reactor_, [](net::TcpSocket&& s) { return net::PlainStream(std::move(s)); }, limits);
    if (!plain_->listen(*ep)) throw std::runtime_error("listen failed");
  }
}

}  // namespace quovix::test
