#include "quovix/net/tls_stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "quovix/log/logger.hpp"
#include "quovix/net/socket.hpp"
#include "quovix/net/tls_context.hpp"
#include "quovix/net/tls_pipe.hpp"
#include "support/test_certs.hpp"
#include "support/tls_peer.hpp"

namespace quovix::net {
namespace {

using test::long_host_name;
using test::test_certs;
using test::TlsPeer;
using test::TlsPeerScript;
using Clock = std::chrono::steady_clock;
using SocketTls = TlsStream<PlainStream>;
using PipeTls = TlsStream<PipeStream>;

constexpr auto kDeadline = std::chrono::seconds(5);

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A client context that trusts the given CA text only (plus OpenSSL's defaults, which
// never hold the test CAs).
TlsContext client_context(const std::string& ca_pem, bool insecure = false) {
  TlsContext ctx(CaLocations{});
  ctx.add_ca_pem(ca_pem);
  ctx.set_insecure(insecure);
  return ctx;
}

PlainStream connect_loopback(int family, uint16_t port) {
  PlainStream s;
  const auto ep = parse_address(family == AF_INET6 ? "::1" : "127.0.0.1", port);
  if (!ep) throw std::runtime_error("no loopback address");
  if (s.connect(*ep, nullptr) == PlainStream::kFailed) throw std::runtime_error("connect failed");
  return s;
}

// Repeats op while it would block, waiting on the socket for what it asked; the last
// result (still blocked) after the deadline.
template <class Op>
IoResult drive(SocketTls& tls, Op op) {
  const auto end = Clock::now() + kDeadline;
  for (;;) {
    const IoResult r = op();
    if (r.failed() || !r.would_block()) return r;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return r;
    pollfd p{tls.lower().fd, static_cast<short>((r.want_read ? POLLIN : 0) | (r.want_write ? POLLOUT : 0)), 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

// Writes all of data, waiting while the socket is full; the last result, with bytes the
// total taken.
IoResult write_all(SocketTls& tls, const char* data, std::size_t len) {
  const auto end = Clock::now() + kDeadline;
  std::size_t taken = 0;
  IoResult r;
  while (Clock::now() < end) {
    r = tls.write(data + taken, len - taken);
    taken += static_cast<std::size_t>(r.bytes);
    r.bytes = static_cast<int64_t>(taken);
    if (r.failed() || (taken == len && !r.would_block())) return r;
    if (taken == len) {
      r = drive(tls, [&] { return tls.flush(); });
      r.bytes = static_cast<int64_t>(taken);
      return r;
    }
    pollfd p{tls.lower().fd, static_cast<short>((r.want_read ? POLLIN : 0) | POLLOUT), 0};
    ::poll(&p, 1, 100);
  }
  return r;
}

IoResult handshake(SocketTls& tls) {
  return drive(tls, [&] { return tls.handshake(); });
}

// Reads until want bytes arrived or the stream fails; the failure (or success) result.
IoResult read_n(SocketTls& tls, std::string& out, std::size_t want) {
  char buf[4096];
  IoResult r;
  while (out.size() < want) {
    r = drive(tls, [&] { return tls.read(buf, std::min(sizeof buf, want - out.size())); });
    if (r.failed() || r.would_block()) return r;
    out.append(buf, static_cast<std::size_t>(r.bytes));
  }
  return r;
}

TlsPeerScript script_for(const test::TestIdentityPem& id) {
  TlsPeerScript s;
  s.cert_pem = id.cert;
  s.key_pem = id.key;
  return s;
}

std::string verify_text(long code) { return std::string("(verify: ") + X509_verify_cert_error_string(code) + ")"; }

TEST(TlsStreamLoopback, VerifiesTheServerForItsHost) {
  const auto& certs = test_certs();
  enum class Trust { TestCa, OtherCa };
  const struct {
    const char* name;
    const test::TestIdentityPem& server;
    std::string host;
    Trust trust;
    bool insecure;
    long verify;  // X509_V_OK: the handshake completes
    std::string sni;
  } cases[] = {
      {"name matches", certs.leaf, "localhost", Trust::TestCa, false, X509_V_OK, "localhost"},
      {"IP literal matches the IP entry, no SNI", certs.leaf, "127.0.0.1", Trust::TestCa, false, X509_V_OK, ""},
      {"host of 64+ characters: name check and SNI", certs.leaf, long_host_name(), Trust::TestCa, false,
       X509_V_OK, long_host_name()},
      {"wrong name", certs.wrong_name, "localhost", Trust::TestCa, false, X509_V_ERR_HOSTNAME_MISMATCH, ""},
      {"IP literal against a name-only certificate", certs.wrong_name, "127.0.0.1", Trust::TestCa, false,
       X509_V_ERR_IP_ADDRESS_MISMATCH, ""},
      {"IP literal is not matched as a DNS name", certs.ip_as_name, "127.0.0.1", Trust::TestCa, false,
       X509_V_ERR_IP_ADDRESS_MISMATCH, ""},
      {"name of another host", certs.leaf, "other.example.test", Trust::TestCa, false,
       X509_V_ERR_HOSTNAME_MISMATCH, ""},
      {"untrusted issuer", certs.leaf, "localhost", Trust::OtherCa, false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, ""},
      {"self-signed", certs.self_signed, "localhost", Trust::TestCa, false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       ""},
      {"insecure accepts self-signed and still sends SNI", certs.self_signed, "localhost", Trust::TestCa, true,
       X509_V_OK, "localhost"},
      {"insecure accepts a wrong name", certs.wrong_name, "localhost", Trust::OtherCa, true, X509_V_OK,
       "localhost"},
      {"insecure IP literal sends no SNI", certs.self_signed, "127.0.0.1", Trust::OtherCa, true, X509_V_OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPeerScript script = script_for(c.server);
    script.end = TlsPeerScript::End::TcpClose;
    TlsPeer peer(script);
    const TlsContext ctx = client_context(c.trust == Trust::TestCa ? certs.ca : certs.other_ca, c.insecure);
    SocketTls tls(ctx, c.host, connect_loopback(AF_INET, peer.port()));
    const IoResult r = handshake(tls);
    if (c.verify == X509_V_OK) {
      EXPECT_TRUE(r.complete()) << tls.error_text();
      EXPECT_TRUE(tls.handshake_complete());
      EXPECT_EQ(tls.error_text()[0], '\0');
    } else {
      EXPECT_EQ(r.kind, NetError::tls);
      EXPECT_FALSE(tls.handshake_complete());
      const std::string err = tls.error_text();
      EXPECT_TRUE(err.rfind("tls: ", 0) == 0) << err;
      EXPECT_TRUE(contains(err, verify_text(c.verify))) << err;
      EXPECT_EQ(ERR_peek_error(), 0u);  // recorded and cleared
    }
    tls.lower().close();
    const auto& rec = peer.finish();
    EXPECT_TRUE(rec.accepted);
    EXPECT_EQ(rec.handshake_ok, c.verify == X509_V_OK) << rec.error;
    if (c.verify == X509_V_OK) {
      EXPECT_EQ(rec.server_name, c.sni);
    }
  }
}

TEST(TlsStreamLoopback, Ipv6LiteralIsCheckedAsAnAddress) {
  std::optional<TlsPeer> peer;
  try {
    TlsPeerScript script = script_for(test_certs().leaf);
    script.family = AF_INET6;
    script.end = TlsPeerScript::End::TcpClose;
    peer.emplace(script);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  const TlsContext ctx = client_context(test_certs().ca);
  SocketTls tls(ctx, "::1", connect_loopback(AF_INET6, peer->port()));
  EXPECT_TRUE(handshake(tls).complete()) << tls.error_text();
  tls.lower().close();
  EXPECT_EQ(peer->finish().server_name, "");
}

TEST(TlsStreamSetUp, VerifyingClientNeedsAHost) {
  const TlsContext verifying = client_context(test_certs().ca);
  const TlsContext insecure = client_context(test_certs().ca, true);
  const TlsContext server(true);
  try {
    SocketTls tls(verifying, "");
    ADD_FAILURE() << "a verifying client without a host was built";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(contains(e.what(), "host")) << e.what();
  }
  EXPECT_NO_THROW(SocketTls(insecure, ""));
  EXPECT_NO_THROW(SocketTls(server, ""));
}

TEST(TlsStreamSetUp, HostThatOpensslRefusesThrows) {
  const TlsContext ctx = client_context(test_certs().ca);
  try {
    SocketTls tls(ctx, std::string_view("bad\0host", 8));
    ADD_FAILURE() << "a host with a NUL byte was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).rfind("X509_VERIFY_PARAM_set1_host: ", 0) == 0) << e.what();
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(TlsStreamSetUp, InsecureClientLogsAWarningNamingTheHost) {
  const TlsContext ctx = client_context(test_certs().ca, true);
  LogRing* ring = Logger::instance().thread_ring();
  if (ring == nullptr) GTEST_SKIP() << "this thread has no log ring";
  const uint64_t before = ring->head.load();
  { SocketTls tls(ctx, "sim.example.test"); }
  ASSERT_EQ(ring->head.load(), before + 1);
  const LogRecord& rec = ring->records[before & kLogRingMask];
  EXPECT_EQ(rec.site->level & 0xff, static_cast<uint32_t>(LogLevel::WARN));
  std::string line;
  rec.format(line);
  EXPECT_TRUE(contains(line, "TLS certificate verification is off")) << line;
  EXPECT_TRUE(contains(line, "sim.example.test")) << line;

  const TlsContext verifying = client_context(test_certs().ca);
  { SocketTls tls(verifying, "sim.example.test"); }
  EXPECT_EQ(ring->head.load(), before + 1);  // verifying sessions log nothing
}

TEST(TlsStreamLoopback, RoundTripThenCloseNotifyReadsClosed) {
  TlsPeerScript script = script_for(test_certs().leaf);
  script.expect = 5;
  script.echo = true;
  script.end = TlsPeerScript::End::CloseNotify;
  TlsPeer peer(script);
  const TlsContext ctx = client_context(test_certs().ca);
  SocketTls tls(ctx, "localhost", connect_loopback(AF_INET, peer.port()));
  ASSERT_TRUE(handshake(tls).complete()) << tls.error_text();
  const IoResult w = write_all(tls, "hello", 5);
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(w.bytes, 5);
  std::string got;
  EXPECT_TRUE(read_n(tls, got, 5).complete());
  EXPECT_EQ(got, "hello");
  char buf[16];
  const IoResult end = drive(tls, [&] { return tls.read(buf, sizeof buf); });
  EXPECT_TRUE(end.closed);
  EXPECT_EQ(end.kind, NetError::closed);
  tls.lower().close();
  EXPECT_EQ(peer.finish().received, "hello");
}

TEST(TlsStreamLoopback, DataBeforeATcpCloseIsDeliveredFirst) {
  TlsPeerScript script = script_for(test_certs().leaf);
  script.payload = "last words";
  script.end = TlsPeerScript::End::TcpClose;
  TlsPeer peer(script);
  const TlsContext ctx = client_context(test_certs().ca);
  SocketTls tls(ctx, "localhost", connect_loopback(AF_INET, peer.port()));
  ASSERT_TRUE(handshake(tls).complete()) << tls.error_text();
  peer.finish();  // the payload and the close are both on their way
  std::string got;
  EXPECT_TRUE(read_n(tls, got, 10).complete());
  EXPECT_EQ(got, "last words");
  char buf[16];
  const IoResult end = drive(tls, [&] { return tls.read(buf, sizeof buf); });
  EXPECT_EQ(end.kind, NetError::closed);
  EXPECT_TRUE(end.closed);
}

TEST(TlsStreamLoopback, WriteToAResetPeerReportsClosed) {
  TlsPeerScript script = script_for(test_certs().leaf);
  script.end = TlsPeerScript::End::Reset;
  TlsPeer peer(script);
  const TlsContext ctx = client_context(test_certs().ca);
  SocketTls tls(ctx, "localhost", connect_loopback(AF_INET, peer.port()));
  ASSERT_TRUE(handshake(tls).complete()) << tls.error_text();
  ASSERT_TRUE(peer.finish().handshake_ok);
  // The reset is delivered on loopback by the time the peer's close returned. A first
  // send may still be taken by the kernel; the next one sees the reset.
  IoResult r;
  for (int i = 0; i < 3 && !r.failed(); ++i) r = tls.write("ping", 4);
  EXPECT_EQ(r.kind, NetError::closed) << "errno " << r.error;
  EXPECT_TRUE(r.closed);
}

TEST(TlsStreamLoopback, TcpCloseMidHandshakeIsATlsFailure) {
  TlsPeerScript script = script_for(test_certs().leaf);
  script.start = TlsPeerScript::Start::CloseMidHandshake;
  TlsPeer peer(script);
  const TlsContext ctx = client_context(test_certs().ca);
  SocketTls tls(ctx, "localhost", connect_loopback(AF_INET, peer.port()));
  const IoResult r = handshake(tls);
  EXPECT_EQ(r.kind, NetError::tls);
  EXPECT_TRUE(std::string(tls.error_text()).rfind("tls: unexpected eof", 0) == 0) << tls.error_text();
  EXPECT_FALSE(peer.finish().received.empty());  // our hello went out
}

TEST(TlsStreamLoopback, RefusedConnectIsReportedByTheHandshake) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Bound but not listening: a connect is refused, and the port stays ours. Closed, it was
  // free for another test's listener in a parallel run, which then took the connect.
  const TlsContext ctx = client_context(test_certs().ca);
  SocketTls tls(ctx, "localhost", connect_loopback(AF_INET, ntohs(a.sin_port)));
  const IoResult r = handshake(tls);
  ::close(fd);
  EXPECT_EQ(r.kind, NetError::syscall);
  EXPECT_EQ(r.error, ECONNREFUSED);
  EXPECT_FALSE(tls.tcp_ready());
}

TEST(TlsStreamSetUp, HandshakeWithoutASocketIsInvalidState) {
  const TlsContext ctx = client_context(test_certs().ca);
  SocketTls tls(ctx, "localhost");
  const IoResult r = tls.handshake();
  EXPECT_EQ(r.kind, NetError::invalid_state);
  EXPECT_FALSE(tls.tcp_ready());
}

// The peer reads nothing until released, so a large write fills the socket buffers.
class TlsStreamSlowPeer : public ::testing::Test {
 protected:
  static constexpr std::size_t kLen = 4 * 1024 * 1024;

  void SetUp() override {
    data_.resize(kLen);
    for (std::size_t i = 0; i < kLen; ++i) data_[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }

  void start(std::size_t expect) {
    TlsPeerScript script = script_for(test_certs().leaf);
    script.hold = true;
    script.expect = expect;
    script.recv_buffer = 16384;
    script.end = TlsPeerScript::End::TcpClose;
    peer_.emplace(script);
    tls_.emplace(ctx_, "localhost", connect_loopback(AF_INET, peer_->port()));
    const int sndbuf = 16384;
    ::setsockopt(tls_->lower().fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    ASSERT_TRUE(handshake(*tls_).complete()) << tls_->error_text();
  }

  std::string data_;
  TlsContext ctx_ = client_context(test_certs().ca);
  std::optional<TlsPeer> peer_;
  std::optional<SocketTls> tls_;
};

TEST_F(TlsStreamSlowPeer, LargeWriteTakesWhatFitsAndResumes) {
  start(kLen);
  const IoResult first = tls_->write(data_.data(), kLen);
  ASSERT_FALSE(first.failed());
  EXPECT_TRUE(first.want_write);
  EXPECT_GT(first.bytes, 0);
  EXPECT_LT(first.bytes, static_cast<int64_t>(kLen));
  // Still blocked while the peer does not read.
  const IoResult again = tls_->write(data_.data() + first.bytes, kLen - static_cast<std::size_t>(first.bytes));
  EXPECT_TRUE(again.want_write);
  EXPECT_FALSE(again.failed());

  peer_->release();
  const auto taken = static_cast<std::size_t>(first.bytes + again.bytes);
  const IoResult rest = write_all(*tls_, data_.data() + taken, kLen - taken);
  EXPECT_TRUE(rest.complete()) << "kind " << static_cast<int>(rest.kind) << " errno " << rest.error << " "
                               << tls_->error_text();
  EXPECT_EQ(taken + static_cast<std::size_t>(rest.bytes), kLen);
  const auto& rec = peer_->finish();
  EXPECT_EQ(rec.error, "");
  ASSERT_EQ(rec.received.size(), kLen);
  EXPECT_TRUE(rec.received == data_);
}

TEST_F(TlsStreamSlowPeer, ReadOfSizeZeroFlushesPendingOutput) {
  // What write took is fully encrypted, and part of it still waits in the network half.
  // Only empty reads run afterwards, so the peer gets all of it only if they flush.
  start(0);
  const IoResult w = tls_->write(data_.data(), 1024 * 1024);
  ASSERT_TRUE(w.want_write);
  ASSERT_GT(w.bytes, 0);
  peer_->release_expecting(static_cast<std::size_t>(w.bytes));
  const auto end = Clock::now() + kDeadline;
  while (!peer_->done() && Clock::now() < end) {
    pollfd p{tls_->lower().fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
    char none = 0;
    const IoResult r = tls_->read(&none, 0);
    ASSERT_TRUE(r.complete());
    ASSERT_EQ(r.bytes, 0);
  }
  const auto& rec = peer_->finish();
  EXPECT_EQ(rec.error, "");
  EXPECT_TRUE(rec.received == data_.substr(0, static_cast<std::size_t>(w.bytes)));
}

// The other end of an in-memory link: plain OpenSSL over two memory BIOs, driven by
// the test, so the stream under test never talks to itself.
class MemoryServer {
 public:
  explicit MemoryServer(const test::TestIdentityPem& id) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(id.cert.data(), static_cast<int>(id.cert.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(id.key.data(), static_cast<int>(id.key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
      throw std::runtime_error("memory server identity");
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);  // empty means "more later", not end of stream
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
  }
  ~MemoryServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  MemoryServer(const MemoryServer&) = delete;
  MemoryServer& operator=(const MemoryServer&) = delete;

  // Takes what the client sent, advances the handshake, queues the output for the client.
  void exchange(MemoryPipe& from_client, MemoryPipe& to_client) {
    pull(from_client);
    if (SSL_is_init_finished(ssl_) != 1) SSL_do_handshake(ssl_);
    push(to_client);
  }
  bool done() const { return SSL_is_init_finished(ssl_) == 1; }

  void send(const std::string& data, MemoryPipe& to_client) {
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1 || n != data.size()) {
      throw std::runtime_error("memory server write");
    }
    push(to_client);
  }
  void close_notify(MemoryPipe& to_client) {
    SSL_shutdown(ssl_);
    push(to_client);
  }
  std::string receive(MemoryPipe& from_client) {
    pull(from_client);
    std::string out;
    char buf[16384];
    std::size_t n = 0;
    while (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) out.append(buf, n);
    ERR_clear_error();
    return out;
  }

 private:
  void pull(MemoryPipe& from) {
    char buf[16384];
    while (std::size_t n = from.take(buf, sizeof buf)) BIO_write(rbio_, buf, static_cast<int>(n));
  }
  void push(MemoryPipe& to) {
    char buf[16384];
    int n = 0;
    while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) to.put(buf, static_cast<std::size_t>(n));
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
};

class TlsStreamInMemory : public ::testing::Test {
 protected:
  TlsContext ctx_ = client_context(test_certs().ca);
  MemoryPipe to_server_;
  MemoryPipe to_client_;
  MemoryServer server_{test_certs().leaf};
  PipeTls client_{ctx_, "localhost", PipeStream{&to_client_, &to_server_}};

  // The last client result; complete when both sides finished.
  IoResult run_handshake() {
    IoResult r;
    for (int i = 0; i < 32; ++i) {
      r = client_.handshake();
      if (r.failed()) return r;
      server_.exchange(to_server_, to_client_);
      if (client_.handshake_complete() && server_.done()) return r;
    }
    return r;
  }
};

TEST_F(TlsStreamInMemory, HandshakeAndRoundTrip) {
  ASSERT_TRUE(run_handshake().complete()) << client_.error_text();
  const IoResult w = client_.write("ping", 4);
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(w.bytes, 4);
  EXPECT_EQ(server_.receive(to_server_), "ping");
  server_.send("pong", to_client_);
  char buf[64];
  const IoResult r = client_.read(buf, sizeof buf);
  ASSERT_TRUE(r.complete());
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(r.bytes)), "pong");
  EXPECT_TRUE(client_.drained());
  // Nothing more: would block, not a failure.
  const IoResult more = client_.read(buf, sizeof buf);
  EXPECT_TRUE(more.want_read);
  EXPECT_FALSE(more.failed());
}

TEST_F(TlsStreamInMemory, TransportThatMovesFewBytesPerRead) {
  to_client_.read_limit = 7;
  ASSERT_TRUE(run_handshake().complete()) << client_.error_text();
  const std::string msg(5000, 'q');
  server_.send(msg, to_client_);
  std::string got;
  char buf[1024];
  for (int i = 0; i < 10000 && got.size() < msg.size(); ++i) {
    const IoResult r = client_.read(buf, sizeof buf);
    ASSERT_FALSE(r.failed()) << client_.error_text();
    got.append(buf, static_cast<std::size_t>(r.bytes));
  }
  EXPECT_EQ(got, msg);
}

TEST_F(TlsStreamInMemory, LargeWriteIsTakenInRecordsAndArrivesWhole) {
  ASSERT_TRUE(run_handshake().complete());
  std::string msg(1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i % 253);
  const IoResult w = client_.write(msg.data(), msg.size());
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(w.bytes, static_cast<int64_t>(msg.size()));
  EXPECT_TRUE(server_.receive(to_server_) == msg);
}

TEST_F(TlsStreamInMemory, DrainedOnlyWhenTlsHoldsNothing) {
  ASSERT_TRUE(run_handshake().complete());
  server_.send(std::string(3000, 'd'), to_client_);
  char buf[100];
  IoResult r = client_.read(buf, sizeof buf);
  ASSERT_EQ(r.bytes, 100);
  EXPECT_TRUE(client_.lower().short_read);  // the transport is empty
  EXPECT_FALSE(client_.drained());          // but OpenSSL holds 2900 decrypted bytes
  std::size_t total = 100;
  while (total < 3000) {
    r = client_.read(buf, sizeof buf);
    ASSERT_GT(r.bytes, 0);
    total += static_cast<std::size_t>(r.bytes);
  }
  EXPECT_TRUE(client_.drained());

  // Two records: after the first, the second still waits undecrypted in the BIO.
  server_.send("one", to_client_);
  server_.send("two", to_client_);
  r = client_.read(buf, 3);
  ASSERT_EQ(std::string(buf, 3), "one");
  EXPECT_FALSE(client_.drained());
  r = client_.read(buf, sizeof buf);
  ASSERT_EQ(std::string(buf, static_cast<std::size_t>(r.bytes)), "two");
  EXPECT_TRUE(client_.drained());
}

TEST_F(TlsStreamInMemory, CloseNotifyReadsClosed) {
  ASSERT_TRUE(run_handshake().complete());
  server_.send("bye", to_client_);
  server_.close_notify(to_client_);
  char buf[16];
  const IoResult data = client_.read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(data.bytes)), "bye");
  const IoResult end = client_.read(buf, sizeof buf);
  EXPECT_TRUE(end.closed);
  EXPECT_EQ(end.kind, NetError::closed);
}

TEST_F(TlsStreamInMemory, TransportFailures) {
  const struct {
    const char* name;
    bool close_mid_handshake;
    bool disable;
    NetError kind;
    const char* text_prefix;
  } cases[] = {
      {"end of stream mid-handshake", true, false, NetError::tls, "tls: unexpected eof"},
      {"transport gone", false, true, NetError::invalid_state, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPipe up, down;
    MemoryServer server(test_certs().leaf);
    PipeTls client(ctx_, "localhost", PipeStream{&down, &up});
    IoResult r = client.handshake();
    ASSERT_TRUE(r.want_read);  // hello sent, waiting for the server
    EXPECT_TRUE(client.tcp_ready());
    EXPECT_GT(up.unread(), 0u);
    if (c.close_mid_handshake) down.closed = true;
    if (c.disable) client.lower().disabled = true;
    r = client.handshake();
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_TRUE(std::string(client.error_text()).rfind(c.text_prefix, 0) == 0) << client.error_text();
  }
}

TEST_F(TlsStreamInMemory, MovedStreamCarriesTheSession) {
  ASSERT_TRUE(run_handshake().complete());
  PipeTls moved(std::move(client_));
  EXPECT_EQ(client_.native(), nullptr);
  EXPECT_TRUE(moved.handshake_complete());
  EXPECT_TRUE(moved.write("abc", 3).complete());
  EXPECT_EQ(server_.receive(to_server_), "abc");
}

}  // namespace
}  // namespace quovix::net
