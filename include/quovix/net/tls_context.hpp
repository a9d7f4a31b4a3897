#pragma once
// TLS contexts (one SSL_CTX with the system's protocol settings) and the search for the
// CA certificates that client contexts trust.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct ssl_ctx_st;

namespace quovix::net {

enum class CaSource : uint8_t {
  Environment = 0,     // SSL_CERT_FILE and/or SSL_CERT_DIR
  System = 1,          // one of kSystemCaBundles
  Fallback = 2,        // the process-wide fallback file
  OpensslDefault = 3,  // OpenSSL's compiled-in default locations
};

// "environment", "system", "fallback", "openssl-default"; "unknown" for any other value.
std::string_view ca_source_name(CaSource source) noexcept;

struct CaLocations {
  CaSource source = CaSource::OpensslDefault;
  std::string file;  // CA bundle file, empty when none
  std::string dir;   // hashed CA directory, empty when none

  bool operator==(const CaLocations&) const = default;
};

// Searched in this order when neither environment variable is set.
inline constexpr std::array<std::string_view, 3> kSystemCaBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
};

// The CA search, evaluated afresh at every call so a changed environment or fallback
// applies to the next context; makes no OpenSSL call and checks no environment path.
CaLocations ca_locations();
// The same search over other system bundle paths (tests point it into a directory).
CaLocations ca_locations(std::span<const std::string_view> system_bundles);

// The process-wide bundle used when the environment and the system bundles give none.
void set_ca_fallback_file(std::string path);
std::string ca_fallback_file();

// One SSL_CTX: TLS 1.2 minimum, no compression, partial writes and moving write buffers.
// A server context verifies no peer and loads no CA (its user installs certificate and
// key); a client context verifies the peer against the CA certificates of ca_locations.
// Built and configured on one thread before its sessions start, only read afterwards.
class TlsContext {
 public:
  // Throws std::runtime_error naming the failed step (and the CA path) on failure.
  explicit TlsContext(bool server);
  // A client context that trusts the given locations instead of a fresh search.
  explicit TlsContext(const CaLocations& cas);
  ~TlsContext();
  TlsContext(TlsContext&& other) noexcept;
  TlsContext& operator=(TlsContext&& other) noexcept;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Adds one PEM file's certificates to the trust store, on top of the CA set-up;
  // certificates already loaded stay trusted when it fails.
  void load_ca_file(const std::string& path);
  // Adds every certificate of a PEM text to the trust store.
  void add_ca_pem(std::string_view pem);

  bool server() const noexcept { return server_; }
  // The TLS stream switches peer verification off for sessions of an insecure context;
  // the context's own verify mode does not change.
  bool insecure() const noexcept { return insecure_; }
  void set_insecure(bool insecure) noexcept { insecure_ = insecure; }

  ssl_ctx_st* native() const noexcept { return ctx_; }

 private:
  TlsContext(bool server, const CaLocations* cas);

  ssl_ctx_st* ctx_ = nullptr;
  bool server_ = false;
  bool insecure_ = false;
};

// A client context (server and insecure false) with the CA set-up of a fresh search.
std::unique_ptr<TlsContext> make_client_tls_context();

}  // namespace quovix::net
