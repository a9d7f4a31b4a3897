#include "quovix/net/resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "support/reactor_backends.hpp"

namespace quovix::net {
namespace {

bool resolver_poll_until(Reactor& r, const std::function<bool()>& cond, int limit_ms = 30000) {
  const int64_t deadline = Reactor::monotonic_ns() + int64_t{limit_ms} * 1'000'000;
  while (!cond()) {
    if (Reactor::monotonic_ns() > deadline) return false;
    r.poll(10);
  }
  return true;
}

std::vector<std::string> texts(const std::vector<Endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& ep : eps) out.push_back(address_text(ep) + "/" + std::to_string(ep.port()));
  return out;
}

TEST(ResolveHostTest, LiteralAddressesNeedNoLookup) {
  struct Case {
    const char* host;
    const char* want;
  };
  // ::1 resolves even where no IPv6 address is configured, which getaddrinfo with
  // AI_ADDRCONFIG would refuse: the literal never reaches it.
  const Case cases[] = {{"127.0.0.1", "127.0.0.1/9443"}, {"::1", "::1/9443"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const ResolveResult r = resolve_host(c.host, 9443);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(texts(r.endpoints), std::vector<std::string>{c.want});
  }
}

TEST(ResolveHostTest, NameWithZeroByteIsRefusedNotTruncated) {
  // Truncated at the zero byte this would be the literal 127.0.0.1 (or a lookup of "localhost").
  for (const std::string& host : {std::string("127.0.0.1\0.example", 18), std::string("localhost\0x", 11)}) {
    SCOPED_TRACE(host.size());
    const ResolveResult r = resolve_host(host, 443);
    EXPECT_TRUE(r.endpoints.empty());
    EXPECT_EQ(r.error, EAI_NONAME);
  }
}

// A getaddrinfo list built by hand, in the order a resolver might give it.
struct FakeList {
  std::vector<sockaddr_storage> addrs;
  std::vector<addrinfo> nodes;

  void add(const char* text, uint16_t port, socklen_t len_override = 0) {
    const auto ep = parse_address(text, port);
    ASSERT_TRUE(ep.has_value());
    addrs.push_back(ep->addr);
    addrinfo ai{};
    ai.ai_family = ep->family();
    ai.ai_socktype = SOCK_STREAM;
    ai.ai_addrlen = len_override != 0 ? len_override : ep->len;
    nodes.push_back(ai);
  }
  const addrinfo* link() {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].ai_addr = reinterpret_cast<sockaddr*>(&addrs[i]);
      nodes[i].ai_next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    return nodes.empty() ? nullptr : nodes.data();
  }
};

TEST(ResolveHostTest, Ipv4EndpointsComeFirstKeepingLookupOrder) {
  FakeList list;
  list.add("2001:db8::1", 443);
  list.add("192.0.2.7", 443);
  list.add("2001:db8::2", 443);
  list.add("192.0.2.3", 443);
  list.add("192.0.2.9", 443, 200);  // longer than a sockaddr_storage: skipped
  const std::vector<std::string> want = {"192.0.2.7/443", "192.0.2.3/443", "2001:db8::1/443",
                                         "2001:db8::2/443"};
  EXPECT_EQ(texts(endpoints_from_addrinfo(list.link())), want);
  EXPECT_TRUE(endpoints_from_addrinfo(nullptr).empty());
}

class AsyncResolverTest : public ::testing::TestWithParam<ReactorBackend> {
 protected:
  void SetUp() override {
    const std::string reason = test::backend_skip_reason(GetParam());
    if (!reason.empty()) GTEST_SKIP() << reason;
    reactor_ = std::make_unique<Reactor>(GetParam());
  }
  std::unique_ptr<Reactor> reactor_;
};

TEST_P(AsyncResolverTest, UnknownNameGivesEmptyListAndLookupError) {
  AsyncResolver resolver(*reactor_);
  bool done = false;
  ResolveResult got;
  resolver.resolve("no-such-host.quovix.invalid", 443, [&](ResolveResult r) {
    got = std::move(r);
    done = true;
  });
  ASSERT_TRUE(resolver_poll_until(*reactor_, [&] { return done; }));
  EXPECT_TRUE(got.endpoints.empty());
  EXPECT_NE(got.error, 0) << gai_strerror(got.error);
}

TEST_P(AsyncResolverTest, RequestsCompleteInOrderOnTheReactorThread) {
  std::vector<std::string> looked_up;
  std::mutex mu;
  AsyncResolver resolver(*reactor_, [&](const std::string& host, uint16_t port, std::stop_token) {
    std::lock_guard<std::mutex> lock(mu);
    looked_up.push_back(host);
    return resolve_host(host, port);
  });
  std::vector<std::string> completed;
  bool all_on_reactor_thread = true;
  const auto reactor_thread = std::this_thread::get_id();
  const char* hosts[] = {"127.0.0.1", "::1", "127.0.0.2", "127.0.0.3"};
  for (const char* h : hosts) {
    resolver.resolve(h, 80, [&, h](ResolveResult r) {
      all_on_reactor_thread = all_on_reactor_thread && std::this_thread::get_id() == reactor_thread;
      completed.push_back(std::string(h) + "=" + (r.endpoints.empty() ? "" : address_text(r.endpoints[0])));
    });
  }
  ASSERT_TRUE(resolver_poll_until(*reactor_, [&] { return completed.size() == 4; }));
  for (int i = 0; i < 5; ++i) reactor_->poll(0);
  const std::vector<std::string> want = {"127.0.0.1=127.0.0.1", "::1=::1", "127.0.0.2=127.0.0.2",
                                         "127.0.0.3=127.0.0.3"};
  EXPECT_EQ(completed, want);  // each exactly once, in the order queued
  EXPECT_TRUE(all_on_reactor_thread);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(looked_up, (std::vector<std::string>{"127.0.0.1", "::1", "127.0.0.2", "127.0.0.3"}));
}

TEST_P(AsyncResolverTest, DestructionDuringLookupDropsItAndTheQueue) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool lookup_started = false;
  bool lookup_finished = false;
  int lookups = 0;
  auto resolver = std::make_unique<AsyncResolver>(
      *reactor_, [&](const std::string& host, uint16_t port, std::stop_token stop) {
        std::unique_lock<std::mutex> lock(mu);
        ++lookups;
        lookup_started = true;
        cv.notify_all();
        // Like a slow getaddrinfo: returns only once the resolver is being destroyed.
        cv.wait(lock, stop, [] { return false; });
        lookup_finished = true;
        return resolve_host(host, port);
      });
  int done_calls = 0;
  for (int i = 0; i < 3; ++i) {
    resolver->resolve("127.0.0.1", 80, [&](ResolveResult) { ++done_calls; });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return lookup_started; }));
  }
  resolver.reset();  // joins the worker, which is inside the first lookup
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(lookup_finished);
    EXPECT_EQ(lookups, 1);  // the queued requests were never looked up
  }
  for (int i = 0; i < 5; ++i) reactor_->poll(0);
  EXPECT_EQ(done_calls, 0);
}

TEST_P(AsyncResolverTest, DestroyingIdleResolverReturnsAtOnce) {
  auto resolver = std::make_unique<AsyncResolver>(*reactor_);
  const int64_t start = Reactor::monotonic_ns();
  resolver.reset();
  EXPECT_LT(Reactor::monotonic_ns() - start, 5'000'000'000);
}

INSTANTIATE_TEST_SUITE_P(Backends, AsyncResolverTest,
                         ::testing::Values(ReactorBackend::epoll, ReactorBackend::io_uring),
                         [](const ::testing::TestParamInfo<ReactorBackend>& info) {
                           return std::string(info.param == ReactorBackend::io_uring ? "io_uring"
                                                                                     : "epoll");
                         });

}  // namespace
}  // namespace quovix::net
