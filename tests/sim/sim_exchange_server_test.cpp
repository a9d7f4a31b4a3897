// The exchange facade: settings it refuses, its listeners and their three failure texts,
// the unknown-endpoint answer on both, and its statistics.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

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
    ASSERT_TRUE(client.send("GET /api/v3/ping HTTP/1.1\r\n\r\nPUT /api/v3/order HTTP/1.1\r\n\r\n"
                            "DELETE /x?y HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"));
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

}  // namespace
}  // namespace quovix::sim::server
