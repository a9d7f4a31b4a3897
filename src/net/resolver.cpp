/*
 * Turns a host name and port into socket endpoints, either inline or on a single worker thread
 * that hands results to the reactor. resolve queues a request under mutex_ and wakes the worker;
 * run takes requests in arrival order, calls lookup_ with the lock released, and posts the
 * callback to the reactor. Lookups run one at a time, so a slow one delays those queued behind it.
 */
#include "quovix/net/resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "quovix/core/assert.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/thread_signals.hpp"
#include "quovix/net/reactor.hpp"

namespace quovix::net {

// Puts IPv4 addresses before the rest and keeps the list's order within each group: v6a, v4a, v6b,
// v4b becomes v4a, v4b, v6a, v6b. Entries without an address, or with one larger than
// sockaddr_storage, are skipped, and a null list gives an empty vector. The caller still has to
// free the list.
std::vector<Endpoint> endpoints_from_addrinfo(const addrinfo* list) {
  std::vector<Endpoint> v4;
  std::vector<Endpoint> others;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint ep;
    std::memcpy(&ep.addr, ai->ai_addr, ai->ai_addrlen);
    ep.len = ai->ai_addrlen;
    (ai->ai_family == AF_INET ? v4 : others).push_back(ep);
  }
  v4.insert(v4.end(), others.begin(), others.end());
  return v4;
}

ResolveResult resolve_host(std::string_view host, uint16_t port) {
  ResolveResult result;
  if (auto literal = parse_address(host, port)) {
    result.endpoints.push_back(*literal);
    return result;
  }
  // getaddrinfo would stop at a zero byte and look up a different, shorter name.
  if (host.find('\0') != std::string_view::npos) {
    result.error = EAI_NONAME;
    return result;
  }
  char service[kIntMaxChars + 1] = {};
  format_int(port, service);
  const std::string name(host);
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may return the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  result.error = ::getaddrinfo(name.c_str(), service, &hints, &list);
  if (result.error == 0) {
    result.endpoints = endpoints_from_addrinfo(list);
    ::freeaddrinfo(list);
  }
  return result;
}

AsyncResolver::AsyncResolver(Reactor& reactor)
    : AsyncResolver(reactor, [](const std::string& host, uint16_t port, std::stop_token) {
        return resolve_host(host, port);
      }) {}

AsyncResolver::AsyncResolver(Reactor& reactor, Lookup lookup)
    : reactor_(reactor),
      lookup_(std::move(lookup)),
      worker_([this](std::stop_token stop) {
        block_stop_signals_here();
        run(std::move(stop));
      }) {}

AsyncResolver::~AsyncResolver() {
  // The stop request must come before the join, which would otherwise wait for a loop that never
  // ends. A lookup already running has to return first, and the default one ignores its stop
  // token.
  worker_.request_stop();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void AsyncResolver::resolve(std::string host, uint16_t port, Done done) {
  QUOVIX_ASSERT(done);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Request{std::move(host), port, std::move(done)});
  }
  cv_.notify_one();
}

void AsyncResolver::run(std::stop_token stop) {
  for (;;) {
    Request req;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      if (stop.stop_requested()) return;  // destruction drops what is still queued
      req = std::move(queue_.front());
      queue_.pop_front();
    }
    ResolveResult result = lookup_(req.host, req.port, stop);
    // A stop during the lookup discards the result, so done is not called for that request.
    if (stop.stop_requested()) return;
    // The posted work owns done and the result, so it stays valid after the resolver dies.
    reactor_.post([done = std::move(req.done), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  }
}

}  // namespace quovix::net
