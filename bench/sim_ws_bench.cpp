// The simulator's WebSocket server side.
//
// Reading: WsFrameReader::read_frames over a batch of masked text messages of 100 B, 4 KiB
// and 256 KiB, UTF-8 check on, against the naive floor: the same frames parsed with a
// byte-at-a-time unmask and the same UTF-8 validator. The batch is restored (masked again)
// with the timer paused. Counter: MB/s of payload.
//
// Sending: send_text of a 200-byte message to each of 100 loopback sessions, against the
// floor of writing the same pre-framed bytes to the same sockets with send(2). The clients
// are drained with the timer paused. Both report allocs_per_msg (C++ heap allocations).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/net/byte_buffer.hpp"
#include "quovix/net/endpoint.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/ws_codec.hpp"
#include "sim/server/http_server.hpp"
#include "sim/server/ws_frame_reader.hpp"
#include "sim/server/ws_server.hpp"

namespace {

using namespace quovix::net;

constexpr uint8_t kMask[4] = {0x12, 0x9a, 0x3c, 0xe5};
constexpr uint64_t kBatchBytes = 4u << 20;

// Masked text frames of size bytes each, filling about kBatchBytes.
std::string masked_batch(std::size_t size, std::size_t& count) {
  std::string payload(size, 'x');
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  if (size <= 125) {
    frame.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 65'535) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int s = 56; s >= 0; s -= 8) frame.push_back(static_cast<char>((size >> s) & 0xFF));
  }
  frame.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < size; ++i) frame.push_back(static_cast<char>(payload[i] ^ kMask[i % 4]));
  count = std::max<std::size_t>(1, kBatchBytes / frame.size());
  std::string out;
  out.reserve(count * frame.size());
  for (std::size_t i = 0; i < count; ++i) out += frame;
  return out;
}

class CountingSink final : public WsFrameSink {
 public:
  bool frame_sink_open() const noexcept override { return true; }
  void frame_text(const char* d, uint64_t n) override {
    bytes += n;
    benchmark::DoNotOptimize(d);
  }
  void frame_binary(const char*, uint64_t n) override { bytes += n; }
  void frame_ping(const char*, uint64_t) override {}
  void frame_pong(const char*, uint64_t) override {}
  void frame_close(uint16_t, std::string_view) override {}
  uint64_t bytes = 0;
};

// The floor: minimal header parse, one byte at a time unmask, the same validator.
uint64_t naive_read(char* data, uint64_t len) {
  uint64_t at = 0;
  uint64_t delivered = 0;
  while (len - at >= 2) {
    const auto* p = reinterpret_cast<unsigned char*>(data + at);
    uint64_t n = p[1] & 0x7F;
    uint64_t h = 2;
    if (n == 126) {
      n = (uint64_t{p[2]} << 8) | p[3];
      h = 4;
    } else if (n == 127) {
      n = 0;
      for (int i = 2; i < 10; ++i) n = (n << 8) | p[i];
      h = 10;
    }
    const unsigned char* mask = p + h;
    char* payload = data + at + h + 4;
    for (uint64_t i = 0; i < n; ++i) {
      payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
      benchmark::ClobberMemory();  // keeps it one byte at a time
    }
    if (!valid_utf8(payload, n)) return 0;
    delivered += n;
    at += h + 4 + n;
  }
  return delivered;
}

void restore(ByteBuffer& rx, const std::string& pristine) {
  std::memcpy(rx.data, pristine.data(), pristine.size());
  rx.read = 0;
  rx.write = pristine.size();
}

void BM_ReadFrames(benchmark::State& state) {
  std::size_t count = 0;
  const std::string pristine = masked_batch(static_cast<std::size_t>(state.range(0)), count);
  ByteBuffer rx;
  rx.init_padded(pristine.size());
  WsFrameReader reader;
  reader.buffer = &rx;
  reader.max_message = 1u << 20;
  CountingSink sink;
  uint64_t payload = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    restore(rx, pristine);
    const uint64_t before = quovix::bench::allocations();
    sink.bytes = 0;
    state.ResumeTiming();
    const CloseCheck r = reader.read_frames(sink);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    allocs += quovix::bench::allocations() - before;
    if (r.code != 1000 || rx.read != rx.write) state.SkipWithError("reader stopped early");
    payload += sink.bytes;
    state.ResumeTiming();
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(payload) / 1e6, benchmark::Counter::kIsRate);
  state.counters["allocs_per_msg"] =
      static_cast<double>(allocs) / static_cast<double>(count * static_cast<std::size_t>(state.iterations()));
}

void BM_ReadFramesNaiveFloor(benchmark::State& state) {
  std::size_t count = 0;
  const std::string pristine = masked_batch(static_cast<std::size_t>(state.range(0)), count);
  ByteBuffer rx;
  rx.init_padded(pristine.size());
  uint64_t payload = 0;
  for (auto _ : state) {
    state.PauseTiming();
    restore(rx, pristine);
    state.ResumeTiming();
    const uint64_t n = naive_read(rx.data, rx.write);
    benchmark::DoNotOptimize(n);
    payload += n;
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(payload) / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReadFramesNaiveFloor)->Arg(100)->Arg(4096)->Arg(262'144);
BENCHMARK(BM_ReadFrames)->Arg(100)->Arg(4096)->Arg(262'144);

// ---- sending ----------------------------------------------------------------------------

class Collect final : public WsSessionHandler {
 public:
  using WsSessionHandler::accepts;
  bool accepts(std::string_view) override { return true; }
  void on_open(WsSession& s) override { sessions.push_back(&s); }
  void on_text(WsSession&, std::string_view) override {}
  void on_binary(WsSession&, const char*, std::size_t) override {}
  void on_ping(WsSession&, const char*, std::size_t) override {}
  void on_pong(WsSession&, const char*, std::size_t) override {}
  void on_close(WsSession&, uint16_t, std::string_view) override {}
  void on_disconnect(WsSession&, NetError, std::string_view) override {}
  std::vector<WsSession*> sessions;
};

struct Fanout {
  static constexpr int kSessions = 100;
  Reactor reactor{ReactorBackend::epoll};
  Collect handler;
  std::unique_ptr<HttpServer<PlainStream>> server;
  std::vector<int> clients;
  std::vector<int> server_fds;

  Fanout() {
    server = std::make_unique<HttpServer<PlainStream>>(reactor,
                                                       [](TcpSocket&& s) { return PlainStream(std::move(s)); });
    server->set_ws_handler(&handler);
    if (!server->listen(*parse_address("127.0.0.1", 0))) throw std::runtime_error("listen");
    const auto ep = *parse_address("127.0.0.1", server->port());
    const std::string req =
        "GET /x HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    for (int i = 0; i < kSessions; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(fd, ep.sockaddr_ptr(), ep.len);
      clients.push_back(fd);
      for (int k = 0; k < 20 && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0; ++k) reactor.poll(1);
    }
    for (int k = 0; k < 2000 && handler.sessions.size() < static_cast<std::size_t>(kSessions); ++k) reactor.poll(1);
    if (handler.sessions.size() != static_cast<std::size_t>(kSessions)) throw std::runtime_error("upgrades");
    for (WsSession* s : handler.sessions) server_fds.push_back(dynamic_cast<WsServerConnection<PlainStream>&>(*s).fd());
    drain();
  }
  ~Fanout() {
    server.reset();
    for (int fd : clients) ::close(fd);
  }
  void drain() {
    char buf[65536];
    for (int fd : clients) {
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
  }
};

Fanout& fanout() {
  static Fanout f;
  return f;
}

const std::string kMessage(200, 'm');

void BM_SendText100Sessions(benchmark::State& state) {
  Fanout& f = fanout();
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t before = quovix::bench::allocations();
    for (WsSession* s : f.handler.sessions) {
      if (!s->send_text(kMessage)) state.SkipWithError("dropped");
    }
    allocs += quovix::bench::allocations() - before;
    state.PauseTiming();
    f.drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * Fanout::kSessions);
  state.counters["allocs_per_msg"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * Fanout::kSessions);
}

void BM_SendPreframedFloor(benchmark::State& state) {
  Fanout& f = fanout();
  std::string frame = "\x81\x7e";
  frame.push_back(static_cast<char>(kMessage.size() >> 8));
  frame.push_back(static_cast<char>(kMessage.size() & 0xFF));
  frame += kMessage;
  for (auto _ : state) {
    for (int fd : f.server_fds) {
      if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
        state.SkipWithError("short send");
      }
    }
    state.PauseTiming();
    f.drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * Fanout::kSessions);
}

BENCHMARK(BM_SendPreframedFloor);
BENCHMARK(BM_SendText100Sessions);

}  // namespace
