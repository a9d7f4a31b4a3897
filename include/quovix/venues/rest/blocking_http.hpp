#pragma once
// One HTTP request that blocks its caller until the reply, a failure or a deadline: each
// call resolves the host, connects on a private reactor, sends, waits and tears all of it
// down again, so it runs on any thread, also while the venue thread is stopped. Failures
// come back in HttpReply::error, never as exceptions.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/net/endpoint.hpp"
#include "quovix/net/resolver.hpp"

namespace quovix::net {
class Reactor;
class TlsContext;
}

namespace quovix::venues {

struct BlockingHttpOptions {
  std::string ca_file;
  bool insecure_tls = false;
  int32_t timeout_ms = 5000;  // the HTTP client's connect and request time-out
  uint32_t slack_ms = 5000;   // on top of timeout_ms: the longest perform waits
  uint64_t max_response_bytes = 16777216;
  net::SourceAddress source;
};

// error empty: a response arrived, whatever its status. Test error first, then status.
struct HttpReply {
  int32_t status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string error;

  // The first header of that name, ASCII case ignored; null when absent.
  const std::string* header(std::string_view name) const noexcept;
};

class BlockingHttp {
 public:
  using Resolver = std::function<net::ResolveResult(const std::string& host, uint16_t port)>;

  // Throws std::invalid_argument "BlockingHttp: bad base url '<url>'" or "BlockingHttp:
  // scheme must be http(s): '<url>'" (exactly "http" or "https").
  BlockingHttp(std::string base_url, BlockingHttpOptions options, Resolver resolver = {});

  // Any thread; calls on one object are independent.
  HttpReply perform(std::string_view method, std::string_view path, std::string_view headers,
                    std::string_view body) const;

  const std::string& host() const noexcept { return host_; }
  uint16_t port() const noexcept { return port_; }
  bool tls() const noexcept { return tls_; }
  const std::string& prefix() const noexcept { return prefix_; }
  const BlockingHttpOptions& options() const noexcept { return options_; }

 private:
  std::string base_url_;
  BlockingHttpOptions options_;
  Resolver resolver_;
  std::string host_;
  uint16_t port_ = 0;
  bool tls_ = false;
  std::string prefix_;
  // The TLS client context, built on the first TLS call and shared by every later call and
  // copy: building one parses the CA bundle, tens of milliseconds, which a kill's cancels
  // must not pay per request. A context that cannot be built is not kept.
  struct SharedContext {
    std::mutex mutex;
    std::shared_ptr<const net::TlsContext> context;
  };
  std::shared_ptr<SharedContext> tls_context_ = std::make_shared<SharedContext>();
  std::shared_ptr<const net::TlsContext> tls_context() const;
};

// The exchange over a stream whose connect is under way, on reactor; Stream is PlainStream
// or TlsStream<PlainStream>.
template <class Stream>
HttpReply run_request(net::Reactor& reactor, Stream stream, const std::string& host, uint16_t port,
                      bool tls, const BlockingHttpOptions& options, std::string_view method,
                      std::string_view target, std::string_view headers, std::string_view body);

}  // namespace quovix::venues
