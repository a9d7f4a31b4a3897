#pragma once
// The exchange body driven in process: signed REST calls straight into dispatch_rest,
// resting orders of the order flow (owner 0) put into the book directly, and a recording
// stand-in for a WebSocket session.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <utility>
#include <vector>

#include "quovix/log/logger.hpp"
#include "quovix/net/hmac.hpp"
#include "sim/server/sim_exchange_impl.hpp"
#include "sim/server/ws_server.hpp"

namespace quovix::sim::server::test {

// BTCUSDT: tick 0.01, lot 0.00001; ETHUSDT: tick 0.01, lot 0.001. 100 BTC, 100 ETH and
// 100,000 USDT free.
inline SimConfig exchange_config() {
  SimConfig c;
  c.port = -1;
  c.tls_port = -1;
  c.api_key = "k";
  c.api_secret = "s";
  c.instruments.push_back({"BTCUSDT", "BTC", "USDT", 1'000'000, 1'000, 0, 0, 0, 0, 6'000'000'000'000});
  c.instruments.push_back({"ETHUSDT", "ETH", "USDT", 1'000'000, 100'000, 0, 0, 0, 0, 300'000'000'000});
  c.balances = {{"BTC", 10'000'000'000}, {"ETH", 10'000'000'000}, {"USDT", 10'000'000'000'000}};
  c.generator.enabled = false;
  return c;
}

inline std::string sign_query(SimExchangeServer::Impl& s, std::string q) {
  q += (q.empty() ? "timestamp=" : "&timestamp=") + std::to_string(s.now_ms());
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), "s", 1, reinterpret_cast<const unsigned char*>(q.data()), q.size(), md, &len);
  std::string hex(64, '0');
  net::hex_lower(md, 32, hex.data());
  return q + "&signature=" + hex;
}

inline net::HttpServerResponse rest(SimExchangeServer::Impl& s, RestEndpoint ep, const std::string& query,
                                    bool sign = true) {
  net::HttpHeader headers[1] = {{"X-MBX-APIKEY", "k"}};
  net::HttpRequest req;
  const std::string q = sign ? sign_query(s, query) : query;
  req.query = q;
  req.headers = std::span<const net::HttpHeader>(headers, 1);
  return s.dispatch_rest(ep, req);
}

inline std::string header_of(const net::HttpServerResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

// An order of the order flow resting in the book (or taking from it).
inline sim::SubmitResult flow_order(SimExchangeServer::Impl& s, uint32_t instrument, uint8_t side, int64_t price,
                                    int64_t qty, uint64_t key) {
  sim::OrderRequest r;
  r.owner = 0;
  r.client_key = key;
  r.instrument = instrument;
  r.side = side;
  r.type = sim::kOrderLimit;
  r.price = price;
  r.quantity = qty;
  return s.engine->submit(r, static_cast<uint64_t>(s.sim_now_ns()));
}

inline int64_t free_of(SimExchangeServer::Impl& s, const std::string& asset) {
  return s.accounts[0].balances[asset].free;
}
inline int64_t locked_of(SimExchangeServer::Impl& s, const std::string& asset) {
  return s.accounts[0].balances[asset].locked;
}

// Millisecond times ("E", "T", "O", "W", "transactTime", "workingTime", "updateTime", "time")
// written as 0, so whole texts can be compared.
inline std::string without_times(std::string text) {
  for (const char* key : {"\"E\":", "\"T\":", "\"O\":", "\"W\":", "\"u\":", "\"transactTime\":",
                          "\"workingTime\":", "\"updateTime\":", "\"time\":"}) {
    const std::string k(key);
    for (std::size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + 1)) {
      const std::size_t from = at + k.size();
      std::size_t to = from;
      while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
      if (to > from) text.replace(from, to - from, "0");
    }
  }
  return text;
}

// Records what the server sends; open until aborted or closed by the test.
class FakeSession final : public net::WsSession {
 public:
  explicit FakeSession(std::string target) : target_(std::move(target)) {}
  bool send_text(std::string_view text) override {
    if (!open) return false;
    if (full) {
      ++refused;
      return false;
    }
    texts.emplace_back(text);
    return true;
  }
  bool send_binary(const void*, std::size_t) override { return open; }
  bool send_ping(const void*, std::size_t) override {
    if (!open) return false;
    ++pings;
    if (pong_handler != nullptr) pong_handler->on_pong(*this, nullptr, 0);
    return true;
  }
  bool close(uint16_t, std::string_view) override { return open; }
  bool send_frame(uint8_t, bool, const void*, std::size_t) override { return open; }
  void abort() override {
    if (open) ++aborts;
    open = false;
  }
  uint64_t id() const override { return 1; }
  std::string_view path() const override {
    const std::string_view t(target_);
    return t.substr(0, t.find('?'));
  }
  std::string_view query() const override {
    const std::size_t q = target_.find('?');
    return q == std::string::npos ? std::string_view() : std::string_view(target_).substr(q + 1);
  }
  bool is_open() const override { return open; }
  const net::WsSessionCounters& counters() const override { return counters_; }

  void retarget(std::string target) { target_ = std::move(target); }

  std::vector<std::string> texts;
  int pings = 0;
  int aborts = 0;
  bool open = true;
  // A connection whose send buffer is full refuses every text (and is closing with 1008).
  bool full = false;
  int refused = 0;
  // When set, every ping is answered at once.
  net::WsSessionHandler* pong_handler = nullptr;

 private:
  std::string target_;
  net::WsSessionCounters counters_;
};

// A user-data session on a fresh listenKey.
inline std::string open_user_stream(SimExchangeServer::Impl& s, FakeSession& session) {
  const auto r = rest(s, RestEndpoint::ListenKeyCreate, "", false);
  const std::string key = r.body.substr(14, r.body.size() - 16);
  session.retarget("/ws/" + key);
  s.on_open(session);
  return key;
}

// Polls the server's reactor until done() or the time is up.
template <class Done>
inline bool poll_until(SimExchangeServer::Impl& s, Done done, int64_t timeout_ms) {
  const int64_t end = net::Reactor::monotonic_ns() + timeout_ms * 1'000'000;
  while (!done()) {
    if (net::Reactor::monotonic_ns() > end) return false;
    s.reactor.poll(5);
  }
  return true;
}

// WARN records of this thread whose format starts with prefix, since the ring head given.
inline int warn_lines_since(uint64_t head, std::string_view prefix) {
  LogRing* ring = Logger::instance().thread_ring();
  int n = 0;
  for (uint64_t i = head; i < ring->head.load(); ++i) {
    const LogRecord& r = ring->records[i & kLogRingMask];
    if (r.site != nullptr && r.site->level == 3 && std::string_view(r.site->fmt).substr(0, prefix.size()) == prefix) ++n;
  }
  return n;
}

}  // namespace quovix::sim::server::test
