/*
 * Sends requests to one venue over a connection that is opened on demand and reused, delivering
 * replies through callbacks on a shared reactor. Each request goes through open_client, which
 * keeps a usable client or replaces a failed one, then has its callback wrapped and is queued on
 * the plain or TLS client. The wrapper watches for transport failures and schedules a reset, after
 * which the next request connects anew. Clients are discarded in posted tasks rather than on the
 * spot, and those tasks check alive_ before touching the channel.
 */
#include "quovix/venues/rest/rest_channel.hpp"

#include <netinet/in.h>

#include <stdexcept>
#include <utility>

#include "quovix/log/logger.hpp"
#include "quovix/net/url.hpp"

namespace quovix::venues {
namespace {

// The URL's path without trailing slashes: "", "/" and "///" give no prefix.
std::string path_prefix(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// The channel bounds the queue itself (the bound changes while a client lives).
constexpr uint64_t kClientQueueUnbounded = ~uint64_t{0};

}  // namespace

// Throws on a base URL that does not parse. No connection is made here: the first request does
// that. The TLS context is set up once and used for each later connection, so a changed CA file is
// not picked up while the channel lives.
RestChannel::RestChannel(net::Reactor& reactor, Options options, Resolver resolver)
    : reactor_(reactor), options_(std::move(options)), resolver_(std::move(resolver)) {
  if (!resolver_) {
    resolver_ = [](const std::string& host, uint16_t port) { return net::resolve_host(host, port); };
  }
  const std::optional<net::Url> url = net::parse_url(options_.base_url);
  if (!url) throw std::invalid_argument("RestChannel: bad base url '" + options_.base_url + "'");
  host_.assign(url->host);
  port_ = url->port;
  tls_ = url->tls;
  prefix_ = path_prefix(url->path);
  if (tls_) {
    tls_context_ = net::make_client_tls_context();
    if (!options_.ca_file.empty()) tls_context_->load_ca_file(options_.ca_file);
    tls_context_->set_insecure(options_.insecure_tls);
    if (options_.insecure_tls) {
      QUOVIX_LOG_WARN("REST {}: TLS peer verification is off (insecure_tls)", host_);
    }
  }
}

RestChannel::~RestChannel() {
  // Every client dies here, while the channel is whole: their callbacks may still read it.
  closing_ = true;
  plain_.reset();
  secure_.reset();
  retired_plain_.clear();
  retired_secure_.clear();
  alive_.reset();
}

// tls_ is fixed at construction, so at most one of the two clients exists and the order of the
// tests does not matter.
std::size_t RestChannel::queued() const noexcept {
  if (plain_) return plain_->pending();
  if (secure_) return secure_->pending();
  return 0;
}

bool RestChannel::client_usable() const noexcept {
  if (plain_) return plain_->state() != net::PlainHttpClient::State::Failed;
  if (secure_) return secure_->state() != net::TlsHttpClient::State::Failed;
  return false;
}

// A request may be made from inside a reply, while the failed client is still on the call stack.
// Moving the client aside frees the slot at once and leaves its destruction to a later reactor
// task.
void RestChannel::retire_clients() {
  if (plain_) retired_plain_.push_back(std::move(plain_));
  if (secure_) retired_secure_.push_back(std::move(secure_));
  reactor_.post([this, token = std::weak_ptr<int>(alive_)] {
    if (token.expired()) return;
    retired_plain_.clear();
    retired_secure_.clear();
  });
}

// Returns true only with a client in place. A false return leaves both client slots empty, and a
// later request starts over from here.
bool RestChannel::open_client() {
  if (client_usable()) return true;
  if (plain_ || secure_) retire_clients();

  // Addresses are cached until a connect fails. If resolved_at_ and connect_failures_ are both 0,
  // a failure raises the latter to 1; the next attempt sees the difference, resolves again and
  // records 1.
  if (endpoints_.empty() || resolved_at_ != connect_failures_) {
    net::ResolveResult r = resolver_(host_, port_);
    if (r.error != 0 || r.endpoints.empty()) return false;
    endpoints_ = std::move(r.endpoints);
    options_.source.filter_endpoints(endpoints_);
    if (endpoints_.empty()) return false;
    resolved_at_ = connect_failures_;
  }
  // Each attempt moves on to the next address, wrapping round: with 3 endpoints and next_endpoint_
  // at 4, index 1 is used. The modulo also keeps the index valid when a new resolve returns fewer
  // addresses.
  const net::Endpoint& ep = endpoints_[next_endpoint_ % endpoints_.size()];
  ++next_endpoint_;

  const std::optional<net::Endpoint> source = options_.source.endpoint_for(ep.family());
  net::PlainStream stream;
  if (stream.connect(ep, source ? &*source : nullptr) == net::PlainStream::kFailed) {
    ++connect_failures_;  // the next attempt resolves again
    return false;
  }
  stream.set_nodelay();
  // A negative timeout becomes 0 first; cast directly, -1 would turn into 4294967295.
  const auto timeout = static_cast<uint32_t>(options_.timeout_ms > 0 ? options_.timeout_ms : 0);
  try {
    return start_client(std::move(stream), timeout);
  } catch (const std::exception& e) {
    // A TLS session or buffer that cannot be made is a refused request, not a throw.
    QUOVIX_LOG_WARN("REST {}: cannot start a connection: {}", host_, e.what());
    return false;
  }
}

// The client is stored in its slot only after it has started without failing. Otherwise the local
// pointer destroys it and the channel holds no half-started connection.
bool RestChannel::start_client(net::PlainStream stream, uint32_t timeout) {
  if (tls_) {
    auto client = std::make_unique<net::TlsHttpClient>(
        reactor_, net::TlsStream<net::PlainStream>(*tls_context_, host_, std::move(stream)), host_,
        port_, kRecvBufferBytes, kSendBufferBytes, timeout, kClientQueueUnbounded);
    if (!client->start() || client->state() == net::TlsHttpClient::State::Failed) return false;
    secure_ = std::move(client);
  } else {
    auto client = std::make_unique<net::PlainHttpClient>(reactor_, std::move(stream), host_, port_,
                                                         kRecvBufferBytes, kSendBufferBytes,
                                                         timeout, kClientQueueUnbounded);
    if (!client->start() || client->state() == net::PlainHttpClient::State::Failed) return false;
    plain_ = std::move(client);
  }
  return true;
}

// The clients are the channel's own and die in its destructor at the latest, so a reply
// never outlives it: the wrapper holds the channel's address and nothing else, which keeps
// it (and the reply inside) in the client's callback without an allocation.
net::PlainHttpClient::Callback RestChannel::wrap(Reply on_reply) {
  auto wrapped = [this, on_reply = std::move(on_reply)](const net::HttpResponse& r) {
    // A transport failure tears the connection down; HTTP error statuses do not.
    if (!closing_ && r.error != net::NetError::none && r.error != net::NetError::canceled &&
        !reset_pending_) {
      reset_pending_ = true;
      schedule_reset();
    }
    if (on_reply) on_reply(r);
  };
  // Capturing more in the wrapper can break this check and stop the build, instead of quietly
  // adding an allocation to each request.
  static_assert(net::PlainHttpClient::Callback::fits_inline<decltype(wrapped)>);
  return wrapped;
}

// Posted because the caller is a callback of the very client to be destroyed; resetting it
// directly would free the object while its code is still running.
void RestChannel::schedule_reset() {
  reactor_.post([this, token = std::weak_ptr<int>(alive_)] {
    if (token.expired()) return;
    reset_pending_ = false;
    plain_.reset();
    secure_.reset();
    retired_plain_.clear();
    retired_secure_.clear();
  });
}

// The view points into target_, whose storage is reused between requests, so it holds only until
// the next call.
std::string_view RestChannel::full_target(std::string_view path) {
  target_.assign(prefix_).append(path);
  return target_;
}

// False means the request was not queued. When no client can be opened or the queue is full,
// on_reply is dropped without being called, so the caller must handle the refusal itself.
bool RestChannel::request(std::string_view method, std::string_view path, Reply on_reply,
                          std::string_view headers, std::string_view body) {
  if (!open_client()) return false;
  net::PlainHttpClient::Callback wrapped = wrap(std::move(on_reply));
  // The limit counts what the client has pending: with max_queue 4, a request that finds 4 pending
  // is refused.
  if (!client_usable() || queued() >= options_.max_queue) return false;
  const std::string_view target = full_target(path);
  if (plain_) return plain_->enqueue(method, target, headers, body, std::move(wrapped));
  return secure_->enqueue(method, target, headers, body, std::move(wrapped));
}

// Same path as the plain overload, but the client also receives a writer for the target. An empty
// writer is refused before any connection is opened.
bool RestChannel::request(std::string_view method, std::string_view path, TargetWriter target,
                          std::string_view headers, std::string_view body, Reply on_reply) {
  if (!target) return false;
  if (!open_client()) return false;
  net::PlainHttpClient::Callback wrapped = wrap(std::move(on_reply));
  if (!client_usable() || queued() >= options_.max_queue) return false;
  const std::string_view full = full_target(path);
  if (plain_) {
    return plain_->enqueue(method, full, std::move(target), headers, body, std::move(wrapped));
  }
  return secure_->enqueue(method, full, std::move(target), headers, body, std::move(wrapped));
}

// Here the writer supplies the headers in place of ready text, and an empty one is likewise
// refused first.
bool RestChannel::request(std::string_view method, std::string_view path, HeaderWriter headers,
                          std::string_view body, Reply on_reply) {
  if (!headers) return false;
  if (!open_client()) return false;
  net::PlainHttpClient::Callback wrapped = wrap(std::move(on_reply));
  if (!client_usable() || queued() >= options_.max_queue) return false;
  const std::string_view full = full_target(path);
  if (plain_) return plain_->enqueue(method, full, std::move(headers), body, std::move(wrapped));
  return secure_->enqueue(method, full, std::move(headers), body, std::move(wrapped));
}

}  // namespace quovix::venues
