#pragma once
// The simulated exchange as one object: its settings, its reactor and its plain and TLS
// HTTP listeners. The owner calls listen, then drives reactor().poll on its own thread.
// Everything except stats and destruction runs on that thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quovix/net/reactor.hpp"
#include "sim/server/sim_config.hpp"

namespace quovix::sim::server {

// The figures of one statistics line; money, positions and prices in 1e-8 units.
struct SimServerStats {
  int64_t uptime_ms = 0;  // since the listeners opened; 0 before
  uint64_t http = 0;      // HTTP connections of both listeners
  uint64_t ws_queued = 0;  // bytes of WebSocket frames queued for clients, both listeners
  uint64_t md_ws = 0;
  uint64_t api_ws = 0;
  uint64_t user_subs = 0;
  uint64_t orders = 0;
  uint64_t rejects = 0;
  uint64_t cancels = 0;
  uint64_t replaces = 0;
  uint64_t fills = 0;
  uint64_t open = 0;
  uint64_t trades = 0;
  uint64_t depth_diffs = 0;
  uint64_t tickers = 0;
  uint64_t snapshots = 0;
  uint64_t rest = 0;
  uint64_t ws_api = 0;
  uint64_t rate_limited = 0;
  uint64_t bad_signatures = 0;      // printed summed with timestamp_refusals
  uint64_t timestamp_refusals = 0;  // as auth_errors
  uint64_t unknown_api_keys = 0;
  uint64_t rest_dropped = 0;  // unanswered while REST is made unresponsive
  uint64_t time_requests = 0;
  uint64_t trade_list_requests = 0;
  int64_t position = 0;  // the first instrument's
  int64_t fees = 0;      // over every instrument
  int64_t pnl = 0;       // over every instrument, each marked at its own mid
  int64_t bid = 0;
  int64_t ask = 0;
  int64_t bid_qty = 0;
  int64_t ask_qty = 0;
  int64_t cash = 0;  // the first instrument's cash flow
  uint64_t book_update_id = 0;
  uint64_t logons = 0;
  uint64_t md_dropped = 0;
  uint64_t api_dropped = 0;
  uint64_t generator_events = 0;
  uint64_t skipped_depth_updates = 0;
  uint64_t md_sessions_opened = 0;
  uint64_t api_sessions_opened = 0;
  uint64_t open_order_queries = 0;
  uint64_t cancel_all_requests = 0;
  uint64_t client_id_repeats = 0;  // accepted orders whose client order id was used before
  uint64_t cancel_misses = 0;      // cancels that found no open order
  uint64_t amendments = 0;         // keep-priority amendments
  uint64_t most_open = 0;          // open-order counts seen at account-update flushes
  uint64_t fewest_open = 0;        // from 0, so it stays 0: the account starts with none
  int64_t largest_order_qty = 0;
  int64_t largest_position = 0;  // the first instrument's, absolute
  // Per instrument in the settings' order, so the line can show every position.
  std::vector<std::string> symbols;
  std::vector<int64_t> positions;
  std::vector<uint64_t> fills_by_instrument;
};

// cash + position x mid / 1e8 with mid = bid + (ask - bid) / 2, both truncated; 0 unless
// both sides are priced.
int64_t mark_to_market(int64_t bid, int64_t ask, int64_t position, int64_t cash) noexcept;

class SimExchangeServer {
 public:
  // Throws std::invalid_argument "SimExchangeServer: ..." for settings it cannot run with,
  // and the reactor's std::runtime_error.
  explicit SimExchangeServer(SimConfig settings);
  // The TLS server, then the plain server, then the reactor: reap tasks still queued are
  // dropped without running.
  ~SimExchangeServer();
  SimExchangeServer(const SimExchangeServer&) = delete;
  SimExchangeServer& operator=(const SimExchangeServer&) = delete;

  // Opens the listeners whose port is not negative; true also when already listening.
  // False with last_error "bad bind address '...'", "cannot listen on ..." or
  // "TLS certificate/key (...)"; a listener opened before the failure stays open.
  bool listen();
  net::Reactor& reactor() noexcept;
  uint16_t bound_port() const noexcept;      // 0 when not open
  uint16_t bound_tls_port() const noexcept;  // 0 when not open
  const std::string& bind_address() const noexcept;
  const std::string& last_error() const noexcept;
  uint64_t seed() const noexcept;
  std::size_t symbol_count() const noexcept;
  SimServerStats stats() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quovix::sim::server
