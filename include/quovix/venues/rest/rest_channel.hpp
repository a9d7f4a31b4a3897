#pragma once
// A venue's asynchronous REST traffic on its own thread: at most one keep-alive HTTP/1.1
// connection (plain or TLS) to the host of the REST base URL, opened when a request needs
// it, with a bounded queue. After a transport failure the connection is torn down (posted,
// never inside a callback) so the next request starts afresh on the next endpoint.
// Requests signed at the moment of sending carry a writer of their target or header lines,
// run as they are written. A request costs no allocation once the client's kept texts have
// grown to the traffic.
//
// Every request that request() accepted gets exactly one call of its callback, on the
// venue thread; a refused one gets none. No locks: construction, requests, callbacks,
// resets and destruction all run on the reactor's thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/core/inline_function.hpp"
#include "quovix/net/endpoint.hpp"
#include "quovix/net/http_client.hpp"
#include "quovix/net/resolver.hpp"
#include "quovix/net/tls_context.hpp"

namespace quovix::venues {

class RestChannel {
 public:
  struct Options {
    std::string base_url;  // scheme, host, optional port and path
    std::string ca_file;   // extra CA file for TLS; empty none
    bool insecure_tls = false;
    int32_t timeout_ms = 5000;  // connect and per-request time-out
    uint64_t max_queue = 8;     // queued requests, the one on the wire included
    net::SourceAddress source;
  };
  // A venue's queue: 32 requests plus 4 per subscribed instrument.
  static constexpr uint64_t venue_queue(std::size_t instruments) noexcept {
    return 32 + 4 * static_cast<uint64_t>(instruments);
  }
  // A venue's channel options with the queue of venue_queue.
  static Options venue_options(std::string base_url, std::string ca_file, bool insecure_tls,
                               int32_t timeout_ms, net::SourceAddress source,
                               std::size_t instruments) {
    Options o;
    o.base_url = std::move(base_url);
    o.ca_file = std::move(ca_file);
    o.insecure_tls = insecure_tls;
    o.timeout_ms = timeout_ms;
    o.max_queue = venue_queue(instruments);
    o.source = std::move(source);
    return o;
  }
  // Held in place up to 64 bytes of captures (an order's reply fits), so queuing one costs
  // no allocation; a bigger one goes to the heap. Its response says (written) whether the
  // request was handed to the connection: a failure after that may leave it carried out.
  using Reply = core::InlineFunction<void(const net::HttpResponse&), 64>;
  using TargetWriter = net::HttpTargetWriter;
  using HeaderWriter = net::HttpHeaderWriter;
  // Blocking host resolution on the venue thread; tests pass their own.
  using Resolver = std::function<net::ResolveResult(const std::string& host, uint16_t port)>;

  static constexpr uint64_t kRecvBufferBytes = 1048576;
  static constexpr uint64_t kSendBufferBytes = 262144;

  // Throws std::invalid_argument "RestChannel: bad base url '<url>'", or the TLS layer's
  // error when ca_file cannot be loaded. Opens nothing.
  RestChannel(net::Reactor& reactor, Options options, Resolver resolver = {});
  // Queued callbacks run with canceled "closed"; a reset still posted does nothing.
  ~RestChannel();
  RestChannel(const RestChannel&) = delete;
  RestChannel& operator=(const RestChannel&) = delete;

  // The target is the base path followed by path. False (on_reply destroyed uncalled) when
  // no connection can be had or the queue is full.
  bool request(std::string_view method, std::string_view path, Reply on_reply,
               std::string_view headers = {}, std::string_view body = {});
  // The target (base path and path) goes through target when the request is written,
  // which may rewrite it: false or an empty text withdraws it (canceled "request target
  // withdrawn"). An empty writer is refused without connecting.
  bool request(std::string_view method, std::string_view path, TargetWriter target,
               std::string_view headers, std::string_view body, Reply on_reply);
  // The header lines come from headers when the request is written: a request signed at
  // that moment, so that nonces reach the venue in the order they were taken. headers
  // sees the request as written (the target with the base path); false or an empty text
  // withdraws it.
  bool request(std::string_view method, std::string_view path, HeaderWriter headers,
               std::string_view body, Reply on_reply);
  // Later requests are tested against the new bound; queued ones stay.
  void set_max_queue(uint64_t max_queue) noexcept { options_.max_queue = max_queue; }

  bool tls() const noexcept { return tls_; }
  const std::string& host() const noexcept { return host_; }
  uint16_t port() const noexcept { return port_; }
  const std::string& prefix() const noexcept { return prefix_; }
  uint64_t max_queue() const noexcept { return options_.max_queue; }
  // Requests held by the current client (0 without one).
  std::size_t queued() const noexcept;

 private:
  // The base path and path in target_, kept from request to request.
  std::string_view full_target(std::string_view path);
  bool open_client();
  bool start_client(net::PlainStream stream, uint32_t timeout);
  net::PlainHttpClient::Callback wrap(Reply on_reply);
  void schedule_reset();
  // A failed client may be the one whose callback is running: it dies in a posted task.
  void retire_clients();
  bool client_usable() const noexcept;

  net::Reactor& reactor_;
  Options options_;
  Resolver resolver_;
  std::string host_;
  uint16_t port_ = 0;
  bool tls_ = false;
  std::string prefix_;
  std::string target_;
  std::unique_ptr<net::TlsContext> tls_context_;
  std::unique_ptr<net::PlainHttpClient> plain_;
  std::unique_ptr<net::TlsHttpClient> secure_;
  std::vector<std::unique_ptr<net::PlainHttpClient>> retired_plain_;
  std::vector<std::unique_ptr<net::TlsHttpClient>> retired_secure_;
  std::vector<net::Endpoint> endpoints_;
  uint64_t next_endpoint_ = 0;
  uint64_t connect_failures_ = 0;
  uint64_t resolved_at_ = ~uint64_t{0};
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  bool reset_pending_ = false;
  bool closing_ = false;  // in the destructor: replies only complete
};

}  // namespace quovix::venues
