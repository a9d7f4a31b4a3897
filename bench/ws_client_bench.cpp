// The WebSocket session's send path beside its baseline (the session's frame reader is
// measured beside Boost.Beast in ws_codec_bench):
// - a batch of 32 order frames through a session over a socket: corked (one write at
//   uncork) against sending each frame at once (the usual way: one write per frame).
// writes/batch counts the session's write calls, each one system call; allocs/iter counts
// operator new calls: the session's paths must show 0.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "alloc_counter.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/socket.hpp"
#include "quovix/net/ws_client.hpp"
#include "quovix/net/ws_codec.hpp"
#include "ws_bench_support.hpp"


namespace {

namespace qn = quovix::net;

// ---- Batches of order frames --------------------------------------------------------------

struct CountingStream : qn::PlainStream {
  static inline uint64_t writes = 0;
  qn::IoResult write(const void* data, std::size_t len) noexcept {
    ++writes;
    return qn::PlainStream::write(data, len);
  }
};

using quovix::bench::NoEvents;

// An open session over a Unix stream socket whose other end a thread answers and drains.
struct OrderSession {
  qn::Reactor reactor{qn::ReactorBackend::epoll};
  NoEvents events;
  std::unique_ptr<qn::WsClient<CountingStream, NoEvents>> client;
  std::thread drain;
  int server_fd = -1;

  OrderSession() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    server_fd = fds[1];  // blocking: the thread below reads the request, answers, then drains
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    CountingStream stream;
    stream.fd = fds[0];
    qn::WsSessionSettings s;
    s.recv_buffer_bytes = 64 * 1024;
    s.send_buffer_bytes = 256 * 1024;
    s.host = "localhost";
    s.port = 443;
    s.secure = true;
    s.target = "/ws-api/v3";
    client = std::make_unique<qn::WsClient<CountingStream, NoEvents>>(reactor, std::move(stream), &events, s);
    drain = std::thread([fd = server_fd] {
      std::string request;
      char buf[65536];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t at = request.find("Sec-WebSocket-Key: ");
      char accept[qn::kWsAcceptLength];
      qn::ws_accept_key(std::span<const char, qn::kWsKeyLength>(request.data() + at + 19, qn::kWsKeyLength),
                        std::span<char, qn::kWsAcceptLength>(accept, qn::kWsAcceptLength));
      const std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: " + std::string(accept, sizeof accept) + "\r\n\r\n";
      if (::send(fd, response.data(), response.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(response.size())) return;
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    });
    if (!client->start()) return;
    for (int i = 0; i < 1000 && !events.open && !events.dead; ++i) reactor.poll(5);
  }

  ~OrderSession() {
    client.reset();  // closes the client end: the drain thread reads end of stream
    if (drain.joinable()) drain.join();
    if (server_fd >= 0) ::close(server_fd);
  }
};

const std::string& order_json() {
  static const std::string o =
      "{\"id\":\"o-123456\",\"method\":\"order.place\",\"params\":{\"symbol\":\"BTCUSDT\",\"side\":\"BUY\","
      "\"type\":\"LIMIT\",\"price\":\"65000.01\",\"quantity\":\"0.001\",\"timeInForce\":\"GTC\"}}";
  return o;
}

void batch_bench(benchmark::State& state, bool corked) {
  OrderSession s;
  if (!s.events.open) {
    state.SkipWithError("session did not open");
    return;
  }
  const std::string& order = order_json();
  uint64_t allocs = 0;
  uint64_t writes = 0;
  bool ok = true;
  for (auto _ : state) {
    const uint64_t a0 = quovix::bench::allocations();
    const uint64_t w0 = CountingStream::writes;
    if (corked) s.client->cork();
    for (int i = 0; i < 32; ++i) ok = s.client->send(qn::kWsText, order.data(), order.size()) && ok;
    if (corked) s.client->uncork();
    writes += CountingStream::writes - w0;
    allocs += quovix::bench::allocations() - a0;
    if (!ok) break;
    state.PauseTiming();
    // Every batch starts with an empty send buffer, as between two engine flushes.
    while (s.client->tx().unread() > 0 && s.client->state() == qn::WsState::Open) s.reactor.poll(1);
    state.ResumeTiming();
  }
  if (!ok) {
    state.SkipWithError("send refused");
    return;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 32);
  state.counters["writes/batch"] =
      benchmark::Counter(static_cast<double>(writes) / static_cast<double>(state.iterations()));
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

void BM_Batch32_Corked(benchmark::State& state) { batch_bench(state, true); }
BENCHMARK(BM_Batch32_Corked);

void BM_Batch32_EachAtOnce(benchmark::State& state) { batch_bench(state, false); }
BENCHMARK(BM_Batch32_EachAtOnce);

}  // namespace
