#pragma once
// Host name resolution off the network thread: getaddrinfo may block for seconds.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quovix/net/endpoint.hpp"

struct addrinfo;

namespace quovix::net {

class Reactor;

// IPv4 endpoints first, then the others, each group in the order getaddrinfo gave them.
// error is getaddrinfo's return code: 0 on success and for a literal address.
struct ResolveResult {
  std::vector<Endpoint> endpoints;
  int error = 0;
};

// Blocking; any thread. A literal address costs no lookup.
ResolveResult resolve_host(std::string_view host, uint16_t port);
// The endpoints of a getaddrinfo list, IPv4 first; entries longer than 128 bytes are skipped.
std::vector<Endpoint> endpoints_from_addrinfo(const addrinfo* list);

// One worker thread resolving requests in the order queued; each result is posted to the
// reactor, so done runs on the reactor's thread, exactly once unless the resolver is
// destroyed first.
class AsyncResolver {
 public:
  using Done = std::function<void(ResolveResult)>;
  // The lookup the worker runs; the stop token is requested when the resolver is destroyed
  // (getaddrinfo itself cannot be interrupted and ignores it).
  using Lookup = std::function<ResolveResult(const std::string& host, uint16_t port,
                                             std::stop_token stop)>;

  struct Request {
    std::string host;
    uint16_t port = 0;
    Done done;
  };

  // reactor must outlive the results this resolver posts.
  explicit AsyncResolver(Reactor& reactor);
  AsyncResolver(Reactor& reactor, Lookup lookup);
  // Stops and joins the worker; queued requests are dropped without their done.
  ~AsyncResolver();
  AsyncResolver(const AsyncResolver&) = delete;
  AsyncResolver& operator=(const AsyncResolver&) = delete;

  // Any thread; returns at once. done must not be empty.
  void resolve(std::string host, uint16_t port, Done done);

 private:
  void run(std::stop_token stop);

  Reactor& reactor_;
  Lookup lookup_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<Request> queue_;
  std::jthread worker_;  // last: started once everything above exists
};

}  // namespace quovix::net
