// The exchange facade: settings it refuses, its listeners and their three failure texts,
// the unknown-endpoint answer on both, and its statistics.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/loop_client.hpp"
#include "sim/server/sim_exchange_server.hpp"
#include "support/test_certs.hpp"
#include "support/tls_test_util.hpp"

namespace quovix::sim::server {
namespace {

SimInstrument instrument(const std::string& symbol) {
  SimInstrument in;
  in.symbol = symbol;
  in.base = symbol.substr(0, 3);
  in.quote = "USDT";
  in.tick = 1'000'000;
  in.lot = 1'000;
  in.start_mid = 6'000'000'000'000;
  return in;
}

SimConfig plain_only() {
  SimConfig c;
  c.instruments.push_back(instrument("BTCUSDT"));
  c.port = 0;
  c.tls_port = -1;
  return c;
}

// A fresh key pair of this type, its public half as PEM.
std::string public_key_pem(int type) {
  EVP_PKEY* key = type == EVP_PKEY_RSA ? EVP_RSA_gen(1024) : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

TEST(SimExchangeServer, RefusesSettingsItCannotRunWith) {
  struct Case {
    const char* name;
    void (*edit)(SimConfig&);
    const char* message;
  } const cases[] = {
      {"no instruments", [](SimConfig& c) { c.instruments.clear(); }, "SimExchangeServer: no symbols configured"},
      {"65 instruments",
       [](SimConfig& c) {
         for (int i = 0; i < 64; ++i) c.instruments.push_back(instrument("S" + std::to_string(i) + "USDT"));
       },
       "SimExchangeServer: too many symbols"},
      {"empty key", [](SimConfig& c) { c.api_key.clear(); }, "SimExchangeServer: api_key/api_secret must not be empty"},
      {"empty secret, no public key", [](SimConfig& c) { c.api_secret.clear(); },
       "SimExchangeServer: api_key/api_secret must not be empty"},
      {"depth period 0", [](SimConfig& c) { c.depth_update_ms = 0; },
       "SimExchangeServer: depth_update_ms/driver_tick_ms must be > 0"},
      {"instrument without quote", [](SimConfig& c) { c.instruments[0].quote.clear(); },
       "SimExchangeServer: symbol 'BTCUSDT' needs base/quote assets and tick, lot, start_mid > 0"},
      {"zero lot", [](SimConfig& c) { c.instruments[0].lot = 0; },
       "SimExchangeServer: symbol 'BTCUSDT' needs base/quote assets and tick, lot, start_mid > 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SimConfig c = plain_only();
    k.edit(c);
    try {
      SimExchangeServer s(std::move(c));
      ADD_FAILURE() << "constructed";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
  SimConfig sixty_four = plain_only();
  for (int i = 1; i < 64; ++i) sixty_four.instruments.push_back(instrument("S" + std::to_string(i) + "USDT"));
  SimExchangeServer s(std::move(sixty_four));
  EXPECT_EQ(s.symbol_count(), 64u);
  SimConfig ed = plain_only();
  ed.api_secret.clear();
  ed.ed25519_public_key = public_key_pem(EVP_PKEY_ED25519);
  EXPECT_NO_THROW(SimExchangeServer{std::move(ed)});
  for (const std::string& pem : {public_key_pem(EVP_PKEY_RSA), std::string("-----BEGIN PUBLIC KEY-----\n")}) {
    SimConfig other = plain_only();
    other.ed25519_public_key = pem;
    try {
      SimExchangeServer x(std::move(other));
      ADD_FAILURE() << "constructed";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "SimExchangeServer: ed25519_public_key is not an Ed25519 PEM");
    }
  }
}

class SimExchangeServerBackend : public ::testing::TestWithParam<net::ReactorBackend> {};

// io_uring where the kernel offers it; elsewhere the server warns and runs on epoll.
TEST_P(SimExchangeServerBackend, ServesRoutesAndTheFallbackOnBothListeners) {
  test::TempDir dir;
  SimConfig c = plain_only();
  c.backend = GetParam();
  c.tls_port = 0;
  c.tls_cert = dir.write("cert.pem", test::test_certs().leaf.cert);
  c.tls_key = dir.write("key.pem", test::test_certs().leaf.key);
  SimExchangeServer s(std::move(c));
  EXPECT_EQ(s.stats().uptime_ms, 0);
  ASSERT_TRUE(s.listen()) << s.last_error();
  ASSERT_NE(s.bound_port(), 0);
  ASSERT_NE(s.bound_tls_port(), 0);
  EXPECT_TRUE(s.listen());  // a second call opens nothing

  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    test::LoopClient client(s.reactor(), tls ? s.bound_tls_port() : s.bound_port(), tls);
    // A known route, the same path under the wrong method, and an unknown path.
    ASSERT_TRUE(client.send("GET /api/v3/ping HTTP/1.1\r\nHost: x\r\n\r\nPUT /api/v3/order HTTP/1.1\r\nHost: x\r\n\r\n"
                            "DELETE /x?y HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
    const auto replies = client.wait_replies(3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, "{}");
    // The second ping shares the first one's minute unless the window turned in between.
    const std::string used = replies[0].header("X-MBX-USED-WEIGHT-1M");
    EXPECT_TRUE(used == "1" || (tls && used == "2")) << used;
    for (std::size_t i = 1; i < 3; ++i) {
      const auto& r = replies[i];
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, R"({"code":-1000,"msg":"Unknown endpoint."})");
      EXPECT_EQ(r.header("X-MBX-USED-WEIGHT-1M"), "");  // the fallback charges nothing
    }
    EXPECT_EQ(s.stats().http, 1u);
  }
  EXPECT_GE(s.stats().uptime_ms, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, SimExchangeServerBackend,
                         ::testing::Values(net::ReactorBackend::epoll, net::ReactorBackend::io_uring),
                         [](const ::testing::TestParamInfo<net::ReactorBackend>& i) {
                           return std::string(net::backend_name(i.param));
                         });

// ---- one client flooding, the others served --------------------------------------------

int64_t now_ms() { return net::Reactor::monotonic_ns() / 1'000'000; }

// A blocking loopback socket whose reads and writes give up after two seconds.
int connect_blocking(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until marker has arrived (after from) or the socket gives up.
bool read_until(int fd, std::string& got, std::string_view marker, std::size_t from = 0) {
  char buf[4096];
  while (got.find(marker, from) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::string upgrade_to(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A client text frame, masked with a zero key (the payload goes as it is).
std::string masked_text(const std::string& text) {
  std::string f = "\x81";
  f.push_back(static_cast<char>(0x80 | text.size()));
  f.append(4, '\0');
  return f + text;
}

// One client floods pings as fast as the server takes them, reading its pongs; another
// client's REST ping and a market-data session are served promptly all the same, no
// reactor pass runs long, and a stop request ends the loop at once.
TEST(SimExchangeServer, AFloodingClientDoesNotHoldUpTheOthers) {
  SimExchangeServer server(plain_only());
  ASSERT_TRUE(server.listen());
  const uint16_t port = server.bound_port();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest_pass_ms{0};
  std::thread loop([&] {
    while (!stop.load()) {
      const int64_t t0 = now_ms();
      server.reactor().poll(50);
      longest_pass_ms.store(std::max(longest_pass_ms.load(), now_ms() - t0));
    }
  });

  std::atomic<bool> flooding{true};
  std::atomic<uint64_t> pong_bytes{0};
  std::thread flood([&] {
    const int fd = connect_blocking(port);
    std::string got;
    const std::string up = upgrade_to("/ws-api/v3");
    if (::send(fd, up.data(), up.size(), MSG_NOSIGNAL) <= 0 || !read_until(fd, got, "\r\n\r\n")) {
      ::close(fd);
      return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string pings;
    for (int i = 0; i < 10'000; ++i) pings += std::string("\x89\x80\0\0\0\0", 6);
    std::size_t at = 0;
    char buf[65536];
    while (flooding.load()) {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      if (p.revents & POLLOUT) {
        const ssize_t n = ::send(fd, pings.data() + at, pings.size() - at, MSG_NOSIGNAL);
        if (n > 0) at = (at + static_cast<std::size_t>(n)) % pings.size();
      }
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) pong_bytes += static_cast<uint64_t>(n);
      if (p.revents & (POLLERR | POLLHUP)) break;
    }
    ::close(fd);
  });
  // Whatever fails below, both threads end before the server goes.
  struct Joiner {
    std::function<void()> end;
    ~Joiner() { end(); }
  } joiner{[&] {
    stop.store(true);
    server.reactor().post([] {});
    if (loop.joinable()) loop.join();
    flooding.store(false);
    if (flood.joinable()) flood.join();
  }};
  const int64_t flood_deadline = now_ms() + 5'000;
  while (pong_bytes.load() < 100'000 && now_ms() < flood_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(pong_bytes.load(), 100'000u) << "the flood never got going";

  {
    const int64_t t0 = now_ms();
    const int fd = connect_blocking(port);
    const std::string ping = "GET /api/v3/ping HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string got;
    ASSERT_GT(::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), 0);
    EXPECT_TRUE(read_until(fd, got, "\r\n\r\n{}"));
    ::close(fd);
    EXPECT_LT(now_ms() - t0, 1'000) << "REST ping waited behind the flood";
  }
  {
    const int64_t t0 = now_ms();
    const int fd = connect_blocking(port);
    const std::string up = upgrade_to("/ws/btcusdt@trade");
    std::string got;
    ASSERT_GT(::send(fd, up.data(), up.size(), MSG_NOSIGNAL), 0);
    ASSERT_TRUE(read_until(fd, got, "\r\n\r\n"));
    const std::string sub = masked_text(R"({"method":"SUBSCRIBE","params":["btcusdt@depth"],"id":7})");
    ASSERT_GT(::send(fd, sub.data(), sub.size(), MSG_NOSIGNAL), 0);
    EXPECT_TRUE(read_until(fd, got, R"("id":7)"));
    ::close(fd);
    EXPECT_LT(now_ms() - t0, 1'000) << "market-data session waited behind the flood";
  }
  // A sanitizer on a loaded machine can leave the flood unserved for a while, not for good.
  const uint64_t pongs_before = pong_bytes.load();
  const int64_t served_deadline = now_ms() + 5'000;
  while (pong_bytes.load() <= pongs_before && now_ms() < served_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(pong_bytes.load(), pongs_before) << "the flooding client is served too";

  const int64_t t0 = now_ms();
  stop.store(true);
  server.reactor().post([] {});
  loop.join();
  EXPECT_LT(now_ms() - t0, 1'000) << "the stop request waited behind the flood";
  EXPECT_LT(longest_pass_ms.load(), 1'000);
}

TEST(SimExchangeServer, ListenFailuresLeaveTheirText) {
  {
    SimConfig c = plain_only();
    c.bind = "localhost";
    SimExchangeServer s(std::move(c));
    EXPECT_FALSE(s.listen());
    EXPECT_EQ(s.last_error(), "bad bind address 'localhost'");
  }
  {
    // A port already taken by a listener of our own.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    SimConfig c = plain_only();
    c.port = ntohs(a.sin_port);
    SimExchangeServer s(std::move(c));
    EXPECT_FALSE(s.listen());
    EXPECT_EQ(s.last_error(), "cannot listen on 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                                  ": Address already in use");
    EXPECT_EQ(s.bound_port(), 0);
    ::close(fd);
  }
  {
    test::TempDir dir;
    SimConfig c = plain_only();
    c.tls_port = 0;
    c.tls_cert = dir.write("cert.pem", test::test_certs().leaf.cert);
    c.tls_key = dir.file("missing-key.pem");
    SimExchangeServer s(std::move(c));
    EXPECT_FALSE(s.listen());
    const std::string prefix = "TLS certificate/key (" + dir.file("cert.pem") + ", " + dir.file("missing-key.pem") +
                               "): SSL_CTX_use_PrivateKey_file: ";
    EXPECT_EQ(s.last_error().substr(0, prefix.size()), prefix);
    EXPECT_NE(s.bound_port(), 0);  // the plain listener stays open
    EXPECT_EQ(s.bound_tls_port(), 0);
    EXPECT_EQ(s.stats().uptime_ms, 0);
  }
  {
    SimConfig c = plain_only();
    c.port = -1;
    SimExchangeServer s(std::move(c));
    EXPECT_TRUE(s.listen());  // nothing to open
    EXPECT_EQ(s.bound_port(), 0);
    EXPECT_EQ(s.bound_tls_port(), 0);
  }
}

// Framing the exchange cannot read one way only: one 400, then the close, so nothing after
// it is read as a request of its own.
TEST(SimExchangeServer, AmbiguousFramingIsAnswered400AndClosed) {
  SimExchangeServer s(plain_only());
  ASSERT_TRUE(s.listen()) << s.last_error();
  const std::string ping = "GET /api/v3/ping HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string wire;
    std::size_t pings;  // answered with 200; 0: refused
  } const cases[] = {
      {"bare LF", "GET /api/v3/ping HTTP/1.1\nHost: x\n\n", 0},
      {"conflicting Content-Length",
       "POST /api/v3/order HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: " + std::to_string(ping.size()) +
           "\r\n\r\n" + ping,
       0},
      {"NUL in a header value", std::string("GET /api/v3/ping HTTP/1.1\r\nX-MBX-APIKEY: lab\0uid\r\n\r\n", 52), 0},
      {"escape in a header value", "GET /api/v3/ping HTTP/1.1\r\nUser-Agent: a\x1b[2Jb\r\n\r\n", 0},
      {"duplicate equal Content-Length",
       "GET /api/v3/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\ncontent-length: 0\r\n\r\n" + ping, 2},
      {"good request", ping, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::LoopClient client(s.reactor(), s.bound_port(), false);
    ASSERT_TRUE(client.send(k.wire));
    if (k.pings == 0) {
      EXPECT_TRUE(client.wait_closed());
      const auto replies = test::parse_replies(client.received());
      ASSERT_EQ(replies.size(), 1u) << client.received();
      EXPECT_EQ(replies[0].status, 400);
      EXPECT_EQ(replies[0].header("Connection"), "close");
      EXPECT_EQ(replies[0].body, "malformed request");
    } else {
      const auto replies = client.wait_replies(k.pings);
      ASSERT_EQ(replies.size(), k.pings);
      for (const auto& r : replies) EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(client.still_open_after(50));
    }
  }
  // A request line without its line end is only incomplete: no answer, the connection waits.
  test::LoopClient partial(s.reactor(), s.bound_port(), false);
  ASSERT_TRUE(partial.send("GET /api/v3/ping HTTP/1.1"));
  EXPECT_TRUE(partial.still_open_after(100));
  EXPECT_EQ(partial.received(), "");
}

}  // namespace
}  // namespace quovix::sim::server
