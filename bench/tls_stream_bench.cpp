// TLS round trip of a 64-byte message over a socket pair, one thread driving both ends:
// the client is our TlsStream (BIO pair, own non-blocking recv/send) or, as the baseline,
// OpenSSL reading and writing the socket itself (SSL_set_fd). The plain send/recv round
// trip on the same socket pair is the floor. The server end is the same OpenSSL fd session
// in all TLS cases. client_allocs: OpenSSL heap allocations in the client's calls per round
// trip (our code adds none; OpenSSL's own count is the same in both forms).

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "quovix/net/socket.hpp"
#include "tls_bench_support.hpp"
#include "quovix/net/tls_context.hpp"
#include "quovix/net/tls_stream.hpp"

namespace {

std::atomic<uint64_t> g_allocs{0};

void* counted_malloc(size_t n, const char*, int) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* counted_realloc(void* p, size_t n, const char*, int) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void counted_free(void* p, const char*, int) { std::free(p); }

// Must run before OpenSSL allocates anything.
const bool g_hooked = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;

using quovix::net::PlainStream;
using quovix::net::TlsContext;
using quovix::net::TlsStream;

constexpr std::size_t kMsg = 64;

SSL_CTX* server_ctx() { return quovix::bench::tls_server_ctx(); }

// Both ends non-blocking, so one thread can step both handshakes.
struct SocketPair {
  int a = -1;
  int b = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair");
    }
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

// The server end: reads one message and echoes it.
void server_echo(SSL* server, char* buf) {
  std::size_t got = 0;
  while (got < kMsg) {
    std::size_t n = 0;
    if (SSL_read_ex(server, buf + got, kMsg - got, &n) == 1) got += n;
  }
  std::size_t n = 0;
  SSL_write_ex(server, buf, kMsg, &n);
}

void BM_TlsStreamRoundTrip64(benchmark::State& state) {
  SocketPair sp;
  TlsContext client_ctx(quovix::net::CaLocations{});
  client_ctx.set_insecure(true);
  SSL_CTX* sctx = server_ctx();
  SSL* server = SSL_new(sctx);
  SSL_set_fd(server, sp.b);
  SSL_set_accept_state(server);
  PlainStream plain;
  plain.fd = std::exchange(sp.a, -1);
  TlsStream<PlainStream> client(client_ctx, "bench", std::move(plain));
  for (int i = 0; i < 100 && !(client.handshake_complete() && SSL_is_init_finished(server)); ++i) {
    (void)client.handshake();
    SSL_do_handshake(server);
  }
  if (!client.handshake_complete()) {
    state.SkipWithError("handshake did not finish");
    return;
  }
  char msg[kMsg];
  std::memset(msg, 'm', sizeof msg);
  char sbuf[kMsg];
  char cbuf[kMsg];
  uint64_t client_allocs = 0;
  for (auto _ : state) {
    uint64_t before = g_allocs.load(std::memory_order_relaxed);
    (void)client.write(msg, kMsg);
    client_allocs += g_allocs.load(std::memory_order_relaxed) - before;
    server_echo(server, sbuf);
    before = g_allocs.load(std::memory_order_relaxed);
    std::size_t got = 0;
    while (got < kMsg) {
      const auto r = client.read(cbuf + got, kMsg - got);
      got += static_cast<std::size_t>(r.bytes);
    }
    client_allocs += g_allocs.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(cbuf);
  }
  state.counters["client_allocs"] =
      benchmark::Counter(static_cast<double>(client_allocs), benchmark::Counter::kAvgIterations);
  SSL_free(server);
  SSL_CTX_free(sctx);
}
BENCHMARK(BM_TlsStreamRoundTrip64);

void BM_OpenSslFdRoundTrip64(benchmark::State& state) {
  SocketPair sp;
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(cctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX* sctx = server_ctx();
  SSL* client = SSL_new(cctx);
  SSL* server = SSL_new(sctx);
  SSL_set_fd(client, sp.a);
  SSL_set_fd(server, sp.b);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  for (int i = 0; i < 100 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++i) {
    SSL_do_handshake(client);
    SSL_do_handshake(server);
  }
  ERR_clear_error();
  char msg[kMsg];
  std::memset(msg, 'm', sizeof msg);
  char sbuf[kMsg];
  char cbuf[kMsg];
  uint64_t client_allocs = 0;
  for (auto _ : state) {
    std::size_t n = 0;
    uint64_t before = g_allocs.load(std::memory_order_relaxed);
    SSL_write_ex(client, msg, kMsg, &n);
    client_allocs += g_allocs.load(std::memory_order_relaxed) - before;
    server_echo(server, sbuf);
    before = g_allocs.load(std::memory_order_relaxed);
    std::size_t got = 0;
    while (got < kMsg) {
      if (SSL_read_ex(client, cbuf + got, kMsg - got, &n) == 1) got += n;
    }
    client_allocs += g_allocs.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(cbuf);
  }
  state.counters["client_allocs"] =
      benchmark::Counter(static_cast<double>(client_allocs), benchmark::Counter::kAvgIterations);
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
}
BENCHMARK(BM_OpenSslFdRoundTrip64);

void BM_PlainRoundTrip64(benchmark::State& state) {
  SocketPair sp;
  char msg[kMsg];
  std::memset(msg, 'm', sizeof msg);
  char buf[kMsg];
  for (auto _ : state) {
    ::send(sp.a, msg, kMsg, MSG_NOSIGNAL);
    ::recv(sp.b, buf, kMsg, 0);
    ::send(sp.b, buf, kMsg, MSG_NOSIGNAL);
    ::recv(sp.a, buf, kMsg, 0);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_PlainRoundTrip64);

}  // namespace
