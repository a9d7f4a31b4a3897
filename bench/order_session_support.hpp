#pragma once
// An open WebSocket client session over a Unix stream socket whose other end a thread
// upgrades and drains, with a count of the stream's write calls: the order-path
// benchmarks write their batches on it, and a batch's frames sent uncorked on one as the
// baseline. Also an Ed25519 key file made once per process.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "order_session.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/socket.hpp"
#include "quovix/net/ws_client.hpp"
#include "quovix/net/ws_codec.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "ws_bench_support.hpp"

namespace quovix::bench {

namespace order_session_detail {
namespace qn = quovix::net;
namespace qv = quovix::venues;
struct CountingStream : qn::PlainStream {
  static inline uint64_t writes = 0;
  qn::IoResult write(const void* data, std::size_t len) noexcept {
    ++writes;
    return qn::PlainStream::write(data, len);
  }
};

using Client = qn::WsClient<CountingStream, NoEvents>;

// An open session over a Unix stream socket whose other end a thread answers and drains.
struct OrderSession {
  qn::Reactor reactor{qn::ReactorBackend::epoll};
  NoEvents events;
  std::unique_ptr<Client> client;
  std::thread drain;
  int server_fd = -1;

  OrderSession() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    server_fd = fds[1];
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
    client = std::make_unique<Client>(reactor, std::move(stream), &events, s);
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
      qn::ws_accept_key(
          std::span<const char, qn::kWsKeyLength>(request.data() + at + 19, qn::kWsKeyLength),
          std::span<char, qn::kWsAcceptLength>(accept, qn::kWsAcceptLength));
      const std::string response =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          std::string(accept, sizeof accept) + "\r\n\r\n";
      if (::send(fd, response.data(), response.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(response.size()))
        return;
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    });
    if (!client->start()) return;
    for (int i = 0; i < 1000 && !events.open && !events.dead; ++i) reactor.poll(5);
  }
  ~OrderSession() {
    client.reset();
    if (drain.joinable()) drain.join();
    if (server_fd >= 0) ::close(server_fd);
  }
  // Every batch starts with an empty send buffer, as between two engine wake-ups.
  void settle() {
    while (client->tx().unread() > 0 && client->state() == qn::WsState::Open) reactor.poll(1);
  }
};

// The order connection's wire over the bare session (the Connection adds only the choice
// of session).
struct SessionWire final : qv::OrderWire {
  explicit SessionWire(Client& c) : client(c) {}
  void cork() noexcept override { client.cork(); }
  uint8_t uncork() noexcept override {
    if (client.state() != qn::WsState::Open) return qv::kBatchNotWritten;
    client.uncork();
    return client.state() == qn::WsState::Open ? qv::kBatchWritten : qv::kBatchCutInFlush;
  }
  bool send_text(const char* text, std::size_t len) noexcept override {
    return client.send(qn::kWsText, text, len);
  }
  Client& client;
};

inline std::string ed25519_key_file() {
  static const std::string path = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    char name[] = "/tmp/qv_bn_orders_bench_XXXXXX";
    const int fd = ::mkstemp(name);
    FILE* f = ::fdopen(fd, "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY_free(key);
    return std::string(name);
  }();
  return path;
}

}  // namespace order_session_detail

// A rig's venue whose trade wire is set from outside, with its trade connection Live on an
// open session; error says why not (the rig's own error, when it has one, first).
template <class Rig>
struct LiveTradeRig {
  order_session_detail::OrderSession s;
  std::unique_ptr<order_session_detail::SessionWire> wire;
  Rig rig;
  std::string error;

  template <class... Args>
  explicit LiveTradeRig(Args&&... args) : rig(std::forward<Args>(args)...) {
    if (!s.events.open) {
      error = "session did not open";
      return;
    }
    if constexpr (requires { rig.error.empty(); }) {
      if (!rig.error.empty()) {
        error = rig.error;
        return;
      }
    }
    wire = std::make_unique<order_session_detail::SessionWire>(*s.client);
    rig.venue->set_trade_wire_for_test(wire.get());
    rig.venue->on_trade_state(7);  // the trade connection is Live
    rig.drain_events();
  }
  LiveTradeRig(const LiveTradeRig&) = delete;
  LiveTradeRig& operator=(const LiveTradeRig&) = delete;
};

// One batch of a rig's drain of n new orders on the session, as between two engine
// wake-ups: the orders pushed onto the rig's ring before it, the drain (run), the shadows
// forgotten and the session's send buffer emptied after it. Also the whole batch as one
// step (true when no order was refused).
template <class Rig>
struct SessionDrainBatch {
  Rig& rig;
  order_session_detail::OrderSession& s;
  int n;
  uint64_t batches = 0;

  void before() { rig.push_orders(n); }
  void run() {
    rig.venue->drain_commands();
    ++batches;
  }
  void after() {
    rig.forget_orders(n);
    s.settle();
  }
  bool ok() const { return rig.events->front() == nullptr; }
  bool operator()() {
    before();
    run();
    after();
    return ok();
  }
};

// A rig's drain of n new orders on the session, timed alone (run() of the batch).
template <class Rig>
TimedCounts time_session_drains(benchmark::State& state, order_session_detail::OrderSession& s,
                                Rig& rig, int n) {
  SessionDrainBatch<Rig> b{rig, s, n};
  return time_each(
      state, &order_session_detail::CountingStream::writes, [&] { b.before(); },
      [&] { b.run(); }, [&] { b.after(); });
}

// Frames written one by one on an uncorked session, one write each (send), and its send
// buffer emptied (settle); as one step, both.
struct UncorkedSends {
  order_session_detail::OrderSession& s;
  const std::vector<std::string>& frames;
  bool sent = true;  // every send taken

  void send() {
    for (const std::string& f : frames) {
      sent = s.client->send(net::kWsText, f.data(), f.size()) && sent;
    }
  }
  void settle() { s.settle(); }
  bool operator()() {
    send();
    settle();
    return sent;
  }
};

// The baseline of a corked batch: frames (a venue's, taken off it; none when error says why)
// written one by one on an uncorked session, one write each, every iteration timed.
inline void send_uncorked(benchmark::State& state, const std::vector<std::string>& frames,
                          const std::string& error) {
  if (frames.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  order_session_detail::OrderSession s;
  if (!s.events.open) {
    state.SkipWithError("session did not open");
    return;
  }
  UncorkedSends sends{s, frames};
  const TimedCounts timed = time_each(
      state, &order_session_detail::CountingStream::writes, [] {}, [&] { sends.send(); },
      [&] { sends.settle(); });
  if (!sends.sent) state.SkipWithError("send refused");
  report_per_item(state, static_cast<int>(frames.size()), timed.allocs, timed.writes, "order");
}

using order_session_detail::Client;
using order_session_detail::CountingStream;
using order_session_detail::ed25519_key_file;
using order_session_detail::OrderSession;
using order_session_detail::SessionWire;

}  // namespace quovix::bench
