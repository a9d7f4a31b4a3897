#pragma once
// The body of SimExchangeServer: settings, instruments, the account, the matching engine,
// the REST dispatch with its weight window and listenKeys, and the listeners.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "quovix/net/tls_context.hpp"
#include "quovix/net/tls_stream.hpp"
#include "sim/server/http_server.hpp"
#include "sim/server/matching_engine.hpp"
#include "sim/server/sim_params.hpp"
#include "sim/server/sim_config.hpp"
#include "sim/server/sim_exchange_server.hpp"

namespace quovix::sim::server {

using PlainHttpServer = net::HttpServer<net::PlainStream>;
using TlsHttpServer = net::HttpServer<net::TlsStream<net::PlainStream>>;

// The answer to every request that matches no route: 404, code -1000.
net::HttpServerResponse unknown_endpoint_answer();

// The REST routes; the number travels with each route to dispatch_rest.
enum class RestEndpoint : uint8_t {
  Ping = 0,
  Time = 1,
  ExchangeInfo = 2,
  Depth = 3,
  BookTicker = 4,
  Account = 5,
  NewOrder = 6,
  TestOrder = 7,
  CancelOrder = 8,
  QueryOrder = 9,
  CancelReplace = 10,
  AmendKeepPriority = 11,
  OpenOrders = 12,
  MyTrades = 13,
  Commission = 14,
  CancelOpenOrders = 15,
  ListenKeyCreate = 16,
  ListenKeyKeepalive = 17,
  ListenKeyDelete = 18,
};
inline constexpr int kRestEndpoints = 19;

struct RestRoute {
  const char* method;
  const char* path;
  RestEndpoint endpoint;
};
extern const RestRoute kRestRoutes[kRestEndpoints];

// The weight of a depth request by its "limit".
int64_t depth_request_weight(const RequestParams& params);
// The weight of a REST endpoint for these parameters.
int64_t rest_weight(RestEndpoint endpoint, const RequestParams& params);

struct SimAccount {
  SimAccountAuth auth;
  struct Balance {
    int64_t free = 0;
    int64_t locked = 0;
  };
  std::map<std::string, Balance> balances;
  struct Window {
    int64_t length_ms;
    int64_t start = -1;
    int64_t count = 0;
  };
  Window orders_10s{10'000};
  Window orders_day{86'400'000};
  bool balances_changed = false;
};

struct TradeRecord {
  int64_t trade_id = 0;
  int64_t order_id = 0;
  uint32_t instrument = 0;
  uint16_t account = 0;
  int64_t price = 0;
  int64_t qty = 0;
  int64_t commission = 0;
  int64_t time_ms = 0;
  bool buyer = false;
  bool maker = false;
};

struct ListenKeyEntry {
  uint16_t account = 0;
  int64_t expiry_ms = 0;
};

// Start of the fixed window of length that holds t (windows start at multiples of length).
int64_t window_start(int64_t t, int64_t length) noexcept;

class SimExchangeServer::Impl final : public net::WsSessionHandler, public sim::MatchingSink {
 public:
  explicit Impl(SimConfig settings);
  ~Impl() override;

  bool listen();
  SimServerStats snapshot_stats() const;

  int64_t now_ms() const noexcept;
  int64_t sim_now_ns() const noexcept;
  int64_t find_symbol(std::string_view symbol) const noexcept { return find_symbol_in(instruments, symbol); }
  std::string next_token(std::string_view prefix) { return server::next_token(token_counter, prefix); }

  net::HttpServerResponse dispatch_rest(RestEndpoint endpoint, const net::HttpRequest& request);
  ApiAnswer weight_limit_answer(int64_t now, bool ws_api);
  ApiAnswer handle_my_trades(const SimAccount& account, const RequestParams& params);
  ApiAnswer handle_commission(const RequestParams& params);
  ApiAnswer handle_listen_key(RestEndpoint endpoint, const net::HttpRequest& request, const RequestParams& params,
                              int64_t now);
  std::string random_listen_key();
  // The count of an order window for now, rolling it over first.
  static int64_t window_count(SimAccount::Window& w, int64_t now) noexcept;

  // WebSocket sessions: no endpoint is served yet, so every upgrade is refused.
  bool accepts(std::string_view) override { return false; }
  void on_open(net::WsSession&) override {}
  void on_text(net::WsSession&, std::string_view) override {}
  void on_binary(net::WsSession&, const char*, std::size_t) override {}
  void on_ping(net::WsSession&, const char*, std::size_t) override {}
  void on_pong(net::WsSession&, const char*, std::size_t) override {}
  void on_close(net::WsSession&, uint16_t, std::string_view) override {}
  void on_disconnect(net::WsSession&, net::NetError, std::string_view) override {}

  // Matching reports; the order, balance and stream Parts fill these in.
  void on_new(const sim::BookOrder&, uint64_t) override {}
  void on_reject(const sim::OrderRequest&, RejectReason, uint64_t) override {}
  void on_cancel(const sim::BookOrder&, sim::CancelReason, uint64_t) override {}
  void on_fill(const sim::BookOrder&, const sim::BookOrder&, int64_t, int64_t, uint64_t) override {}
  void on_level(uint32_t, uint8_t, int64_t, int64_t, uint64_t) override {}
  void on_trade(uint32_t, int64_t, int64_t, uint8_t, uint64_t, uint64_t) override {}

  // Members in destruction order from the bottom: the servers go before the TLS context
  // and the reactor.
  SimConfig settings;
  std::vector<SimInstrument> instruments;
  int64_t construction_ns = 0;
  int64_t listening_since_ns = 0;  // 0 until the first successful listen
  net::Reactor reactor;
  std::unique_ptr<net::TlsContext> tls_context;
  std::unique_ptr<PlainHttpServer> plain_server;
  std::unique_ptr<TlsHttpServer> tls_server;
  uint16_t bound_port = 0;
  uint16_t bound_tls_port = 0;
  std::string last_error;
  SimServerStats live;  // counters kept up to date by the endpoints
  int32_t maker_fee = 0;  // hundredths of a basis point (millionths)
  int32_t taker_fee = 0;
  int64_t clock_origin_ns = 0;
  std::unique_ptr<sim::OrderBook> engine;
  std::vector<SimAccount> accounts;
  std::vector<SimAccountAuth> auth_accounts;  // the accounts' credentials, same order
  AuthState auth;
  std::vector<TradeRecord> trades;
  std::map<std::string, ListenKeyEntry> listen_keys;
  int64_t weight_window_start = -1;
  int64_t weight_used = 0;
  int64_t token_counter = 1;
  bool rest_unresponsive = false;
  uint32_t rate_limit_next = 0;

 private:
  template <class Server>
  void install_routes(Server& server);
  bool open_plain();
  bool open_tls();
  void start_periodic_tasks();
  void driver_tick();
  void expire_listen_keys();
  void keep_alive();
};

}  // namespace quovix::sim::server
