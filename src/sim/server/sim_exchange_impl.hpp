#pragma once
// The body of SimExchangeServer: settings, instruments, the account, the matching engine,
// the REST dispatch with its weight window and listenKeys, and the listeners.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "quovix/net/tls_context.hpp"
#include "quovix/net/tls_stream.hpp"
#include "sim/server/depth_publisher.hpp"
#include "sim/server/http_server.hpp"
#include "sim/server/matching_engine.hpp"
#include "sim/server/order_flow.hpp"
#include "sim/server/sim_params.hpp"
#include "sim/server/sim_config.hpp"
#include "sim/server/sim_exchange_server.hpp"
#include "sim/server/sim_json.hpp"
#include "sim/server/sim_orders.hpp"
#include "sim/server/sim_sessions.hpp"
#include "sim/server/ws_envelope.hpp"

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

// The WebSocket API's payload of a signed request: every param but "signature", sorted by
// name (stable), joined as name=value with "&".
std::string signature_payload(const RequestParams& params);
// {"code":..,"msg":"..","data":<data as given>}
void append_error_with_data(std::string& out, int64_t code, std::string_view msg, std::string_view data);
// The request weight of a WebSocket API method.
int64_t api_weight(std::string_view method, const RequestParams& params);

void append_depth_update(std::string& out, int64_t event_time_ms, std::string_view symbol, uint64_t first_id,
                         uint64_t last_id, const PriceTotal* bids, uint32_t bid_count, const PriceTotal* asks,
                         uint32_t ask_count);
void append_book_ticker(std::string& out, uint64_t update_id, std::string_view symbol, int64_t bid_price,
                        int64_t bid_total, int64_t ask_price, int64_t ask_total);

// Start of the fixed window of length that holds t (windows start at multiples of length).
int64_t window_start(int64_t t, int64_t length) noexcept;

class SimExchangeServer::Impl final : public net::WsSessionHandler, public sim::MatchingSink, public BookEventSink {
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

  // ---- order entry ----
  ApiAnswer new_order(SimAccount& account, const RequestParams& params, bool test);
  ApiAnswer place_order(SimAccount& account, const NewOrderParams& params, bool test);
  ApiAnswer place_checked(SimAccount& account, const NewOrderParams& params, bool test);
  ApiAnswer cancel_order_request(SimAccount& account, const RequestParams& params);
  CancelOutcome cancel_order(SimAccount& account, uint32_t instrument, std::optional<std::string_view> order_id,
                             std::optional<std::string_view> orig_client_order_id,
                             std::optional<std::string_view> new_client_order_id);
  void release_lock(OrderRecord& order);
  SimAccount& account_of(uint16_t id) noexcept;
  // The quote a MARKET BUY of qty would pay sweeping the asks of others.
  int64_t market_buy_sweep(uint32_t instrument, uint16_t owner, int64_t qty) const noexcept;
  // Commission headroom kept in free quote for the open BUY orders' locks.
  int64_t quote_commission_reserve(const SimAccount& account, std::string_view quote) const;
  int64_t reserve_rate() const noexcept;

  // ---- execution reports ----
  void apply_fill(OrderRecord& order, int64_t price, int64_t qty, bool maker, int64_t trade_id);
  void send_execution_report(const OrderRecord& order, ExecType type, std::optional<std::string_view> cancel_id,
                             const OrderFill* fill, std::optional<std::string_view> orig_client_order_id,
                             bool maker);
  void begin_user_batch(uint32_t delay_ms) noexcept {
    batching = true;
    reply_delay_ms = delay_ms;
  }
  void flush_user_events();
  void deliver_user_event(uint16_t account, const std::string& text, uint32_t delay_ms);
  OrderView order_view(const OrderRecord& order) const noexcept;

  // ---- amendments and queries ----
  ApiAnswer cancel_replace(SimAccount& account, const RequestParams& params);
  ApiAnswer amend_keep_priority(SimAccount& account, const RequestParams& params);
  ApiAnswer query_order(SimAccount& account, const RequestParams& params);
  ApiAnswer open_orders_request(SimAccount& account, const RequestParams& params);

  // ---- market and account queries ----
  ApiAnswer exchange_info(const RequestParams& params);
  ApiAnswer depth(const RequestParams& params);
  ApiAnswer book_ticker(const RequestParams& params);
  ApiAnswer account_info(const SimAccount& account, const RequestParams& params);
  ApiAnswer cancel_open_orders(SimAccount& account, const RequestParams& params);
  void refresh_flushed_snapshot(uint32_t instrument);

  // ---- WebSocket sessions ----
  bool accepts(std::string_view path) override;
  void on_open(net::WsSession& session) override;
  void on_text(net::WsSession& session, std::string_view text) override;
  void on_binary(net::WsSession& session, const char* data, std::size_t len) override;
  void on_ping(net::WsSession&, const char*, std::size_t) override {}
  void on_pong(net::WsSession& session, const char*, std::size_t) override;
  void on_close(net::WsSession& session, uint16_t, std::string_view) override { forget_session(session); }
  void on_disconnect(net::WsSession& session, net::NetError, std::string_view) override { forget_session(session); }
  bool forget_session(net::WsSession& session);
  void drop_session(net::WsSession& session);
  void send_if_live(net::WsSession* session, uint64_t session_id, std::string_view text);
  void send_later(net::WsSession* session, uint64_t session_id, std::string text, uint32_t delay_ms);
  // Forgets and aborts the user-data sessions on a listenKey.
  void close_listen_key_sessions(const std::string& key, const std::string* event_text);

  // ---- matching reports ----
  void on_new(const sim::BookOrder& order, uint64_t time) override;
  void on_reject(const sim::OrderRequest& request, RejectReason code, uint64_t time) override;
  void on_cancel(const sim::BookOrder& order, sim::CancelReason reason, uint64_t time) override;
  void on_fill(const sim::BookOrder& maker, const sim::BookOrder& taker, int64_t price, int64_t qty,
               uint64_t time) override;
  void on_level(uint32_t instrument, uint8_t side, int64_t price, int64_t total, uint64_t update_id) override;
  void on_trade(uint32_t instrument, int64_t price, int64_t quantity, uint8_t taker_side, uint64_t trade_id,
                uint64_t time) override;

  // ---- WebSocket API ----
  void handle_api_request(net::WsSession& session, std::string_view text);
  ApiAnswer dispatch_api_method(SessionRecord& rec, const ApiEnvelope& request, int64_t now);
  ApiAnswer subscribe_user_data(SessionRecord& rec, uint16_t account);
  std::string session_status(const SessionRecord& rec, int64_t now) const;

  // ---- market-data streams ----
  void handle_md_control(net::WsSession& session, std::string_view text);
  void publish(uint32_t instrument, StreamKind kind, const std::string& text);
  void on_book_event(const BookEvent& event) override;

  // ---- order flow and faults ----
  void driver_tick();
  void run_driver(int64_t now_ns);
  void fire_timed_faults();

  // Members in destruction order from the bottom: the servers go before the TLS context
  // and the reactor.
  SimConfig settings;
  std::vector<SimInstrument> instruments;
  int64_t construction_ns = 0;
  int64_t listening_since_ns = 0;  // 0 until the first successful listen
  net::Reactor reactor;
  std::unique_ptr<net::TlsContext> tls_context;
  // Queued WebSocket frames of both listeners' sessions; outlives both servers.
  net::WsQueueBudget ws_budget{settings.ws_queue_budget_bytes};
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
  uint32_t reject_next_orders = 0;
  uint32_t delay_ack_ms = 0;

  OrderStore orders;
  OrderStats order_stats;
  int64_t next_order_id = 1;
  int64_t next_engine_key = 1;
  int64_t exec_sequence = 1;
  int64_t trade_counter = 0;
  // The account-update batch of the request being handled.
  bool batching = false;
  uint32_t reply_delay_ms = 0;
  std::vector<PendingUserEvent> user_queue;
  // The order being placed and its fills; the cancel id of an engine cancel; the
  // amendment's mute switch.
  int64_t current_order = 0;
  std::vector<OrderFill> current_fills;
  std::string pending_cancel_id;
  bool mute = false;
  std::unordered_set<std::string> client_ids_seen;

  struct FlushedDepth {
    std::vector<std::pair<int64_t, int64_t>> bids;  // best first
    std::vector<std::pair<int64_t, int64_t>> asks;
    uint64_t update_id = 0;
  };
  std::vector<FlushedDepth> flushed;  // per instrument
  std::vector<std::pair<int64_t, int64_t>> depth_levels;  // the depth answer's scratch

  std::unordered_map<net::WsSession*, SessionRecord> sessions;
  uint64_t next_session_id = 1;

  struct PublishTarget {
    net::WsSession* session;
    uint64_t id;
    bool combined;
    const std::string* name;
  };
  std::unique_ptr<DepthPublisher> publisher;
  std::vector<PublishTarget> publish_targets;
  std::string event_text;    // every event text, reused
  std::string wrapped_text;  // the combined streams' wrapper, reused
  bool skip_depth_armed = false;

  std::vector<OrderFlowGenerator> generators;
  uint64_t next_flow_key = 1;  // shared by every generator
  struct FaultsFired {
    bool drop_md = false;
    bool drop_ws_api = false;
    bool skip_depth = false;
    bool timestamp = false;
    bool rest_off = false;
    bool rest_on = false;
  };
  FaultsFired fired;

 private:
  template <class Server>
  void install_routes(Server& server);
  // The settings' connection timeouts over the listeners' fixed limits.
  net::HttpServerLimits server_limits() const;
  bool open_plain();
  bool open_tls();
  void start_periodic_tasks();
  void expire_listen_keys();
  void keep_alive();
  void return_freed_memory();
  // Connections the servers had destroyed at the last trim and the last check; a burst of
  // closes is under way from 64 closes since a trim until a second passes with none.
  uint64_t reaped_at_trim = 0;
  uint64_t reaped_at_check = 0;
  bool close_burst = false;
};

}  // namespace quovix::sim::server
