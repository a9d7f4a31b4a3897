/*
 * Builds OpenSSL contexts for TLS clients and servers and picks the CA certificates that clients
 * verify peers against. The constructors all lead to one that applies the shared settings and
 * then, for clients only, loads CAs from the given locations or from those ca_locations finds. The
 * fallback path is process-wide state behind a mutex and is read when locations are searched, so
 * setting it later does not change existing contexts. load_ca_file and add_ca_pem extend a
 * context's store after construction.
 */
#include "quovix/net/tls_context.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "quovix/net/tls_error.hpp"

namespace quovix::net {
namespace {

std::mutex g_fallback_mutex;
std::string g_fallback_file;

// stat follows symbolic links, so a link to a bundle counts and a dangling one does not.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Loads the file and the directory when both are set. A location that cannot be loaded throws, so
// a context is not built with fewer CAs than were configured.
void load_client_cas(SSL_CTX* ctx, const CaLocations& cas) {
  if (cas.source == CaSource::OpensslDefault) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) throw_tls_error("SSL_CTX_set_default_verify_paths");
    return;
  }
  if (!cas.file.empty() && SSL_CTX_load_verify_file(ctx, cas.file.c_str()) != 1) {
    throw_tls_error((cas.source == CaSource::Environment ? "SSL_CERT_FILE=" : "CA bundle ") + cas.file);
  }
  if (!cas.dir.empty()) {
    // OpenSSL only records the directory's name and reads it during verification, so a wrong path
    // would pass the load call and show up later as failed handshakes.
    if (!is_directory(cas.dir)) {
      throw std::runtime_error("SSL_CERT_DIR=" + cas.dir + ": not a directory");
    }
    if (SSL_CTX_load_verify_dir(ctx, cas.dir.c_str()) != 1) throw_tls_error("SSL_CERT_DIR=" + cas.dir);
  }
}

}  // namespace

std::string_view ca_source_name(CaSource source) noexcept {
  switch (source) {
    case CaSource::Environment: return "environment";
    case CaSource::System: return "system";
    case CaSource::Fallback: return "fallback";
    case CaSource::OpensslDefault: return "openssl-default";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new enumerator is not handled.
  return "unknown";
}

void set_ca_fallback_file(std::string path) {
  std::lock_guard lock(g_fallback_mutex);
  g_fallback_file = std::move(path);
}

// Returns a copy made under the lock, so the caller's string is unaffected if another thread
// replaces the path.
std::string ca_fallback_file() {
  std::lock_guard lock(g_fallback_mutex);
  return g_fallback_file;
}

CaLocations ca_locations() { return ca_locations(kSystemCaBundles); }

// The first source that matches wins, in the order environment, system bundles, fallback, OpenSSL
// default. Sources are not merged: with only SSL_CERT_DIR set, file stays empty and no system
// bundle is added. A variable set to an empty string counts as unset. Environment paths are not
// checked here, so a bad one fails on loading instead of passing to the next source.
CaLocations ca_locations(std::span<const std::string_view> system_bundles) {
  const std::string fallback = ca_fallback_file();
  CaLocations out;
  if (const char* v = std::getenv("SSL_CERT_FILE")) out.file = v;
  if (const char* v = std::getenv("SSL_CERT_DIR")) out.dir = v;
  if (!out.file.empty() || !out.dir.empty()) {
    out.source = CaSource::Environment;
    return out;
  }
  for (std::string_view bundle : system_bundles) {
    std::string path(bundle);
    if (is_regular_file(path)) {
      out.source = CaSource::System;
      out.file = std::move(path);
      return out;
    }
  }
  if (!fallback.empty() && is_regular_file(fallback)) {
    out.source = CaSource::Fallback;
    out.file = fallback;
    return out;
  }
  return CaLocations{};
}

TlsContext::TlsContext(bool server) : TlsContext(server, nullptr) {}

TlsContext::TlsContext(const CaLocations& cas) : TlsContext(false, &cas) {}

TlsContext::TlsContext(bool server, const CaLocations* cas) : server_(server) {
  ctx_ = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx_ == nullptr) throw_tls_error("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_COMPRESSION);
  // Partial writes let SSL_write report success after sending only part of the data. The moving
  // buffer mode lets a retry pass the same bytes from another address, which OpenSSL would
  // otherwise reject.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (server) {
    // Servers do not ask clients for a certificate, so they return before any CAs are loaded.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    return;
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // The destructor does not run when this constructor throws, so the context has to be freed here
  // before the exception goes on.
  try {
    load_client_cas(ctx_, cas != nullptr ? *cas : ca_locations());
  } catch (...) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    throw;
  }
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// The source keeps a null ctx_, which SSL_CTX_free accepts, so destroying it is harmless.
TlsContext::TlsContext(TlsContext&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), server_(other.server_), insecure_(other.insecure_) {}

TlsContext& TlsContext::operator=(TlsContext&& other) noexcept {
  if (this != &other) {
    SSL_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    server_ = other.server_;
    insecure_ = other.insecure_;
  }
  return *this;
}

void TlsContext::load_ca_file(const std::string& path) {
  if (SSL_CTX_load_verify_file(ctx_, path.c_str()) == 1) return;
  // OpenSSL's reason does not say which file; the venue's ca_file must be findable.
  try {
    throw_tls_error("SSL_CTX_load_verify_file");
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " (" + path + ")");
  }
}

void TlsContext::add_ca_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) throw_tls_error("BIO_new_mem_buf");
  // The store belongs to ctx_ and must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
  // The loop ends on a null certificate whether or not it found one before, so this count
  // separates a text without certificates from one that was loaded.
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    const int ok = X509_STORE_add_cert(store, cert);
    // The store holds its own reference to an added certificate, so this one is released whether
    // or not the add succeeded.
    X509_free(cert);
    // Certificates added before the failing one remain in the store when this throws.
    if (ok != 1) {
      BIO_free(bio);
      throw_tls_error("X509_STORE_add_cert");
    }
    ++added;
  }
  BIO_free(bio);
  // The loop ends on the "no start line" error of the text's end.
  ERR_clear_error();
  if (added == 0) throw std::runtime_error("add_ca_pem: no certificate in the PEM text");
}

std::unique_ptr<TlsContext> make_client_tls_context() { return std::make_unique<TlsContext>(false); }

}  // namespace quovix::net
