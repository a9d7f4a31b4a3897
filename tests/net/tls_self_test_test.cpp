#include "quovix/net/tls_self_test.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "support/test_certs.hpp"
#include "support/tls_test_util.hpp"

namespace quovix::net {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::test_certs;

bool self_test_starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A server context with one of the test identities (not the self test's own).
TlsContext server_context(const test::TestIdentityPem& id) {
  TlsContext ctx(true);
  BIO* cb = BIO_new_mem_buf(id.cert.data(), static_cast<int>(id.cert.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(id.key.data(), static_cast<int>(id.key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  const bool ok = SSL_CTX_use_certificate(ctx.native(), cert) == 1 && SSL_CTX_use_PrivateKey(ctx.native(), key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("test server identity");
  return ctx;
}

class TlsSelfTest : public ::testing::Test {
 protected:
  void SetUp() override { set_ca_fallback_file(""); }

  ScopedEnv file_{"SSL_CERT_FILE", std::nullopt};
  ScopedEnv dir_{"SSL_CERT_DIR", std::nullopt};
  TempDir tmp_;
};

TEST_F(TlsSelfTest, PassesAndReportsTheSession) {
  const SelfTestResult r = run_tls_self_test();
  EXPECT_EQ(r.protocol, "TLSv1.3");
  EXPECT_FALSE(r.cipher.empty());
  EXPECT_EQ(r.ca, ca_locations());
  EXPECT_FALSE(tls_library_version().empty());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsSelfTest, ReportsTheConfiguredCaLocations) {
  const std::string ca = tmp_.write("ca.pem", test_certs().ca);
  ScopedEnv f("SSL_CERT_FILE", ca);
  const SelfTestResult r = run_tls_self_test();
  EXPECT_EQ(r.ca, (CaLocations{CaSource::Environment, ca, ""}));
}

TEST_F(TlsSelfTest, FailsWithTheContextMessageWhenTheCaFileCannotLoad) {
  const std::string missing = tmp_.file("missing.pem");
  const std::string garbage = tmp_.write("garbage.pem", "not PEM\n");
  for (const std::string& path : {missing, garbage}) {
    SCOPED_TRACE(path);
    ScopedEnv f("SSL_CERT_FILE", path);
    try {
      (void)run_tls_self_test();
      ADD_FAILURE() << "self test passed with SSL_CERT_FILE=" << path;
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(self_test_starts_with(e.what(), "SSL_CERT_FILE=" + path + ": ")) << e.what();
    }
  }
}

// Two in-memory endpoints over fresh pipes, as the self test wires them.
struct Pair {
  MemoryPipe to_server;
  MemoryPipe to_client;
  PipeTlsStream client;
  PipeTlsStream server;
  Pair(const TlsContext& c, const TlsContext& s, std::string_view host)
      : client(c, host, PipeStream{&to_client, &to_server}), server(s, {}, PipeStream{&to_server, &to_client}) {}
};

TEST_F(TlsSelfTest, PumpHandshakeReasons) {
  const TlsContext server = server_context(test_certs().leaf);
  TlsContext trusting(CaLocations{});
  trusting.add_ca_pem(test_certs().ca);
  const TlsContext untrusting(CaLocations{});

  {
    SCOPED_TRACE("trusted");
    Pair p(trusting, server, "localhost");
    EXPECT_EQ(pump_tls_handshake(p.client, p.server), "");
    EXPECT_TRUE(p.client.handshake_complete());
    EXPECT_TRUE(p.server.handshake_complete());
    EXPECT_EQ(tls_round_trip(p.client, p.server, "ping"), "ping");
    EXPECT_EQ(tls_round_trip(p.server, p.client, "pong"), "pong");
  }
  {
    SCOPED_TRACE("untrusted");
    Pair p(untrusting, server, "localhost");
    const std::string reason = pump_tls_handshake(p.client, p.server);
    EXPECT_TRUE(self_test_starts_with(reason, "client: tls: ")) << reason;
    EXPECT_NE(reason.find("(verify: "), std::string::npos) << reason;
  }
  {
    SCOPED_TRACE("wrong name");
    Pair p(trusting, server, "other.example.test");
    EXPECT_TRUE(self_test_starts_with(pump_tls_handshake(p.client, p.server), "client: tls: "));
  }
  {
    SCOPED_TRACE("client transport gone");
    Pair p(trusting, server, "localhost");
    p.client.lower().disabled = true;
    EXPECT_EQ(pump_tls_handshake(p.client, p.server), "client: invalid_state");
  }
  {
    SCOPED_TRACE("server transport gone");
    Pair p(trusting, server, "localhost");
    p.server.lower().disabled = true;
    EXPECT_EQ(pump_tls_handshake(p.client, p.server), "server: invalid_state");
  }
  {
    SCOPED_TRACE("nobody reads the client");
    MemoryPipe void_pipe, to_client, to_server;
    PipeTlsStream client(trusting, "localhost", PipeStream{&to_client, &void_pipe});
    PipeTlsStream srv(server, {}, PipeStream{&to_server, &to_client});
    EXPECT_EQ(pump_tls_handshake(client, srv), "handshake did not finish in 64 steps");
  }
}

TEST_F(TlsSelfTest, RoundTripFailures) {
  const TlsContext server = server_context(test_certs().leaf);
  TlsContext trusting(CaLocations{});
  trusting.add_ca_pem(test_certs().ca);
  {
    Pair p(trusting, server, "localhost");
    ASSERT_EQ(pump_tls_handshake(p.client, p.server), "");
    p.to_server.closed = true;  // the writer's transport refuses bytes
    try {
      (void)tls_round_trip(p.client, p.server, "ping");
      ADD_FAILURE() << "write to a closed transport passed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "self-test: TLS write failed");
    }
  }
  {
    Pair p(trusting, server, "localhost");
    ASSERT_EQ(pump_tls_handshake(p.client, p.server), "");
    p.server.lower().disabled = true;
    try {
      (void)tls_round_trip(p.client, p.server, "ping");
      ADD_FAILURE() << "read from a gone transport passed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "self-test: TLS read failed");
    }
  }
  {
    // Bytes that never arrive: 16 rounds, then what came (nothing).
    Pair p(trusting, server, "localhost");
    ASSERT_EQ(pump_tls_handshake(p.client, p.server), "");
    MemoryPipe elsewhere;
    p.client.lower().out = &elsewhere;
    EXPECT_EQ(tls_round_trip(p.client, p.server, "ping"), "");
  }
}

TEST(MemoryPipe, Reads) {
  MemoryPipe pipe;
  char buf[8];
  EXPECT_EQ(pipe.take(buf, sizeof buf), 0u);
  pipe.put("abcdefghij", 10);
  pipe.read_limit = 3;
  ASSERT_EQ(pipe.take(buf, sizeof buf), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  pipe.read_limit = 0;
  ASSERT_EQ(pipe.take(buf, sizeof buf), 7u);
  EXPECT_EQ(std::string(buf, 7), "defghij");
  EXPECT_TRUE(pipe.bytes.empty());  // emptied once read to the end
  EXPECT_EQ(pipe.read_pos, 0u);

  // Past 64 KiB consumed with bytes left, the rest moves to the front.
  std::string big(70000, 'x');
  big += "tail";
  pipe.put(big.data(), big.size());
  std::string drained;
  char chunk[4096];
  while (pipe.unread() > 4) drained.append(chunk, pipe.take(chunk, std::min<std::size_t>(sizeof chunk, pipe.unread() - 4)));
  EXPECT_EQ(drained.size(), 70000u);
  EXPECT_LT(pipe.read_pos, 65537u);
  EXPECT_EQ(pipe.unread(), 4u);
  ASSERT_EQ(pipe.take(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "tail");
}

TEST(PipeStream, Results) {
  MemoryPipe in, out;
  PipeStream s{&in, &out};
  char buf[8];
  IoResult r = s.read(buf, sizeof buf);
  EXPECT_TRUE(r.want_read);
  EXPECT_FALSE(r.failed());
  in.put("abc", 3);
  r = s.read(buf, sizeof buf);
  EXPECT_EQ(r.bytes, 3);
  EXPECT_TRUE(s.short_read);
  in.put("12345678", 8);
  r = s.read(buf, sizeof buf);
  EXPECT_EQ(r.bytes, 8);
  EXPECT_FALSE(s.short_read);
  in.closed = true;
  r = s.read(buf, sizeof buf);
  EXPECT_EQ(r.kind, NetError::closed);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(s.write("xy", 2).bytes, 2);
  EXPECT_EQ(out.unread(), 2u);
  out.closed = true;
  EXPECT_EQ(s.write("xy", 2).kind, NetError::closed);

  PipeStream none;
  EXPECT_EQ(none.read(buf, sizeof buf).kind, NetError::invalid_state);
  EXPECT_EQ(none.write("x", 1).kind, NetError::invalid_state);
  PipeStream off{&in, &out, true};
  EXPECT_EQ(off.read(buf, sizeof buf).kind, NetError::invalid_state);
}

}  // namespace
}  // namespace quovix::net
