/*
 * Runs one HTTP or HTTPS request to completion on the calling thread and returns the outcome as a
 * value, with network failures told in the reply's error text. The constructor splits the base URL
 * once into host, port, path prefix and scheme. perform then resolves, connects and hands the
 * stream to exchange, which drives a client on a reactor until the client's callback fires or a
 * deadline passes. Of what a call sets up, only the TLS context is kept for later calls, so each
 * perform opens its own connection. run_request enters the same exchange with a reactor and stream
 * supplied by its caller.
 */
#include "quovix/venues/rest/blocking_http.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_client.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/tls_context.hpp"
#include "quovix/net/url.hpp"

namespace quovix::venues {
namespace {

constexpr uint64_t kSendBufferBytes = 262144;
constexpr uint64_t kQueueBound = 8;
// Longest single wait in exchange. The deadline is tested between polls, so a timeout may be
// noticed about 50 ms late.
constexpr int kPollMs = 50;

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const net::Endpoint& ep) {
  const std::string addr = net::address_text(ep);
  const std::string port = std::to_string(ep.port());
  return ep.family() == AF_INET6 ? "[" + addr + "]:" + port : addr + ":" + port;
}

// A refused or unreachable peer names the URL it was asked for and the socket's own reason,
// so the operator sees which setting points where.
std::string connect_failure(std::string_view url, int err) {
  std::string text = "connect failed to ";
  text.append(url);
  if (err != 0) {
    text.append(": ").append(std::system_category().message(err));
  } else {
    text.append(" (connection refused or unreachable)");
  }
  return text;
}

// The socket error lives in the plain stream, so a TLS stream is asked for its lower layer. The
// choice is made at compile time, which keeps the lower() branch from being instantiated for
// PlainStream.
template <class Stream>
int connect_errno(const Stream& stream) noexcept {
  if constexpr (std::is_same_v<Stream, net::PlainStream>) {
    return stream.last_errno;
  } else {
    return stream.lower().last_errno;
  }
}

}  // namespace

// Names compare without regard to case and the first match wins: of two Set-Cookie headers only
// the earlier is found. The pointer refers into this reply's headers, so it must not outlive the
// reply or a change to that list.
const std::string* HttpReply::header(std::string_view name) const noexcept {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

// Throws std::invalid_argument when the URL does not parse or has another scheme, so the other
// methods can use host_, port_ and tls_ without checking them. An empty resolver is replaced by
// net::resolve_host.
BlockingHttp::BlockingHttp(std::string base_url, BlockingHttpOptions options, Resolver resolver)
    : base_url_(std::move(base_url)), options_(std::move(options)), resolver_(std::move(resolver)) {
  if (!resolver_) {
    resolver_ = [](const std::string& host, uint16_t port) { return net::resolve_host(host, port); };
  }
  const std::optional<net::Url> url = net::parse_url(base_url_);
  if (!url) throw std::invalid_argument("BlockingHttp: bad base url '" + base_url_ + "'");
  if (url->scheme != "http" && url->scheme != "https") {
    throw std::invalid_argument("BlockingHttp: scheme must be http(s): '" + base_url_ + "'");
  }
  tls_ = url->scheme == "https";
  host_.assign(url->host);
  port_ = url->port;
  std::string_view path = url->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone because perform joins prefix and path as they are: "/api/v1/"
  // becomes "/api/v1", and the path "/orders" then gives "/api/v1/orders". A path passed without
  // its leading slash would run into the prefix.
  prefix_.assign(path);
  if (tls_ && options_.insecure_tls) {
    QUOVIX_LOG_WARN("HTTP {}: TLS peer verification is off (insecure_tls)", host_);
  }
}

namespace {

// Takes a stream whose connect has already been called and has not failed at once. Every outcome,
// good or bad, is returned through the shared Call, which the callback fills while this function
// polls.
template <class Stream>
HttpReply exchange(net::Reactor& reactor, Stream stream, const std::string& host, uint16_t port,
                   std::string_view url, const BlockingHttpOptions& options,
                   std::string_view method, std::string_view target, std::string_view headers,
                   std::string_view body) {
  // The callback may also run from the client's destructor after a deadline: it fills the
  // reply only while the call still waits.
  struct Call {
    HttpReply reply;
    bool done = false;
    bool waiting = true;
  };
  auto call = std::make_shared<Call>();
  const auto timeout = static_cast<uint32_t>(options.timeout_ms > 0 ? options.timeout_ms : 0);
  // One exchange per client: the 16 MiB reply ceiling is not filled up front.
  net::HttpClient<Stream> client(reactor, std::move(stream), host, port, options.max_response_bytes,
                                 kSendBufferBytes, timeout, kQueueBound, /*prefault=*/false);
  if (!client.start()) {
    call->reply.error = "cannot register socket";
    return std::move(call->reply);
  }
  if (client.state() == net::HttpClient<Stream>::State::Failed) {
    // A handshake refused at its first step is a TLS failure, not a refused connection.
    bool tls_failed = false;
    // Only the TLS stream is asked for an error text. An empty text there means the handshake did
    // not fail, so the message falls back to the socket's reason.
    if constexpr (!std::is_same_v<Stream, net::PlainStream>) {
      tls_failed = client.stream().error_text()[0] != '\0';
    }
    call->reply.error = tls_failed ? std::string("tls: tls handshake failed")
                                   : connect_failure(url, connect_errno(client.stream()));
    return std::move(call->reply);
  }
  const bool queued = client.enqueue(
      method, target, headers, body, [call, &client, url](const net::HttpResponse& r) {
        if (!call->waiting || call->done) return;
        call->done = true;
        HttpReply& out = call->reply;
        // Only transport failures set the error. An HTTP status such as 404 takes the path below,
        // with status, body and headers filled in and the error left empty.
        if (r.error != net::NetError::none) {
          out.error.assign(net::net_error_name(r.error));
          // The match is on the client's exact wording. If that text changes, the message loses
          // the URL and the socket's reason but is still reported through the branch below.
          if (r.error_text == "connect failed") {
            out.error.append(": ").append(connect_failure(url, connect_errno(client.stream())));
          } else {
            out.error.append(": ").append(r.error_text);
          }
          return;
        }
        out.status = r.status;
        // Body and headers are copied into owned strings, since the reply is returned after the
        // client that delivered the response is gone.
        out.body.assign(r.body);
        out.headers.reserve(r.header_count);
        for (uint64_t i = 0; i < r.header_count; ++i) {
          out.headers.emplace_back(std::string(r.headers[i].name), std::string(r.headers[i].value));
        }
      });
  if (!queued) {
    call->reply.error = "request not queued";
    return std::move(call->reply);
  }
  // The slack leaves room for the client's own timeout to report first. With timeout_ms 5000 and
  // slack_ms 500 the limit is 5500 ms, or 5500000000 ns; that exceeds 32 bits, hence the widening
  // before the multiplication.
  const int64_t limit_ns =
      (static_cast<int64_t>(options.timeout_ms > 0 ? options.timeout_ms : 0) + options.slack_ms) *
      1000000;
  const int64_t deadline = net::Reactor::monotonic_ns() + limit_ns;
  while (!call->done) {
    if (net::Reactor::monotonic_ns() > deadline) {
      call->reply = HttpReply{};
      call->reply.error = "timeout";
      break;
    }
    // The callback runs inside this call on the same thread, which is why done is a plain bool.
    reactor.poll(kPollMs);
  }
  // Must come before the return: the reply is moved out first and the client destroyed after, and
  // a callback run by that destructor must find waiting already false.
  call->waiting = false;
  return std::move(call->reply);
}

}  // namespace

template <class Stream>
HttpReply run_request(net::Reactor& reactor, Stream stream, const std::string& host, uint16_t port,
                      bool tls, const BlockingHttpOptions& options, std::string_view method,
                      std::string_view target, std::string_view headers, std::string_view body) {
  // Built only for error messages. The string is a local here because exchange and its callback
  // keep a view of it until the client is gone.
  const std::string url = (tls ? "https://" : "http://") + host + ":" + std::to_string(port);
  return exchange(reactor, std::move(stream), host, port, url, options, method, target, headers,
                  body);
}

// The template body is in this source file, so other units can link only against the stream types
// instantiated here. A new stream type needs its own line.
template HttpReply run_request<net::PlainStream>(net::Reactor&, net::PlainStream, const std::string&,
                                                 uint16_t, bool, const BlockingHttpOptions&,
                                                 std::string_view, std::string_view,
                                                 std::string_view, std::string_view);
template HttpReply run_request<net::TlsStream<net::PlainStream>>(
    net::Reactor&, net::TlsStream<net::PlainStream>, const std::string&, uint16_t, bool,
    const BlockingHttpOptions&, std::string_view, std::string_view, std::string_view,
    std::string_view);

// Built on first use and shared by later calls. The mutex keeps concurrent first calls from
// building two. The context is stored only once fully set up, so a CA file that throws leaves the
// cache empty and the next call tries again.
std::shared_ptr<const net::TlsContext> BlockingHttp::tls_context() const {
  const std::lock_guard<std::mutex> lock(tls_context_->mutex);
  if (tls_context_->context == nullptr) {
    auto context = std::make_shared<net::TlsContext>(false);
    if (!options_.ca_file.empty()) context->load_ca_file(options_.ca_file);
    context->set_insecure(options_.insecure_tls);
    tls_context_->context = std::move(context);
  }
  return tls_context_->context;
}

HttpReply BlockingHttp::perform(std::string_view method, std::string_view path,
                                std::string_view headers, std::string_view body) const {
  HttpReply out;
  net::ResolveResult resolved = resolver_(host_, port_);
  if (resolved.error != 0 || resolved.endpoints.empty()) {
    out.error = "resolve failed: ";
    if (resolved.error != 0) out.error += ::gai_strerror(resolved.error);
    return out;
  }
  // Drops the endpoints that the configured source address cannot reach by family, so the first
  // one left can be used with that source.
  options_.source.filter_endpoints(resolved.endpoints);
  if (resolved.endpoints.empty()) {
    out.error = "no address of " + host_ + " in the family of the source address";
    return out;
  }
  // One attempt, on the first endpoint (IPv4 before IPv6).
  const net::Endpoint& ep = resolved.endpoints.front();
  const std::optional<net::Endpoint> source = options_.source.endpoint_for(ep.family());
  net::PlainStream stream;
  // Catches only a connect that fails at once. One that fails later shows up in exchange, through
  // the client's state or its callback.
  if (stream.connect(ep, source ? &*source : nullptr) == net::PlainStream::kFailed) {
    if (source) {
      out.error = "connect failed from " + endpoint_text(*source) + ": " +
                  std::strerror(stream.last_errno);
    } else {
      out.error = connect_failure(base_url_, stream.last_errno);
    }
    return out;
  }
  stream.set_nodelay();
  std::string target;
  target.reserve(prefix_.size() + path.size());
  target.append(prefix_).append(path);
  try {
    net::Reactor reactor(net::ReactorBackend::epoll);
    if (tls_) {
      // This local pointer keeps the context alive for as long as the TLS stream made from it is
      // in use.
      const std::shared_ptr<const net::TlsContext> context = tls_context();
      net::TlsStream<net::PlainStream> tls(*context, host_, std::move(stream));
      return exchange(reactor, std::move(tls), host_, port_, base_url_, options_, method, target,
                      headers, body);
    }
    return exchange(reactor, std::move(stream), host_, port_, base_url_, options_, method, target,
                    headers, body);
  } catch (const std::exception& e) {
    // A reactor, TLS context or CA file that cannot be set up fails this call alone.
    out.error = e.what();
    return out;
  }
}

}  // namespace quovix::venues
