#pragma once
// An open WebSocket client session over a Unix stream socket whose other end a thread
// upgrades and drains, with a count of the stream's write calls: the order-path
// benchmarks write their batches on it. Also an Ed25519 key file made once per process.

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

#include <benchmark/benchmark.h>

#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/socket.hpp"
#include "quovix/net/ws_client.hpp"
#include "quovix/net/ws_codec.hpp"
#include "quovix/venues/binance/order_wire.hpp"
#include "quovix/venues/order_command.hpp"
#include "ws_bench_support.hpp"

namespace quovix::bench {

namespace order_session_detail {
namespace qn = quovix::net;
namespace qb = quovix::venues::binance;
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
struct SessionWire final : qb::OrderWire {
  explicit SessionWire(Client& c) : client(c) {}
  void cork() noexcept override { client.cork(); }
  uint8_t uncork() noexcept override {
    if (client.state() != qn::WsState::Open) return qb::kBatchNotWritten;
    client.uncork();
    return client.state() == qn::WsState::Open ? qb::kBatchWritten : qb::kBatchCutInFlush;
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

// n new-order commands for instrument 0 on the venue's order ring, ids from next_id on.
inline void push_new_orders(MsgRing& ring, uint64_t& next_id, int n, int64_t price, int64_t qty) {
  for (int i = 0; i < n; ++i) {
    venues::NewOrderCommand c{};
    c.head.length = venues::kNewOrderBytes;
    c.head.type = venues::kTypeNewOrder;
    c.head.version = 1;
    c.head.instrument = 0;
    c.head.origin_stamp = 1;
    c.client_id = next_id++;
    c.price = price;
    c.qty = qty;
    (void)ring.try_push(&c);
  }
}

// Items per second, ns and allocations per item (unit names the item), and the session's
// writes per iteration unless writes is all ones.
inline void report_per_item(benchmark::State& state, int per_iter, uint64_t allocs, uint64_t writes,
                            const char* unit) {
  const double items = static_cast<double>(state.iterations()) * per_iter;
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.counters[std::string("ns/") + unit] =
      benchmark::Counter(items, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters[std::string("allocs/") + unit] =
      benchmark::Counter(static_cast<double>(allocs) / items);
  if (writes != ~uint64_t{0}) {
    state.counters["writes/iter"] =
        benchmark::Counter(static_cast<double>(writes) / static_cast<double>(state.iterations()));
  }
}

using order_session_detail::Client;
using order_session_detail::CountingStream;
using order_session_detail::ed25519_key_file;
using order_session_detail::OrderSession;
using order_session_detail::SessionWire;

}  // namespace quovix::bench
