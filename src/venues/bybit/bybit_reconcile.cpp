// The venue's reconcile rounds: the open orders paged from GET /v5/order/realtime (per
// settle coin on linear), the positions from GET /v5/position/list, the wallet from GET
// /v5/account/wallet-balance; and the connect, disconnect and tick of the driver and
// the executions replay that runs before every open-order round.

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "bybit_account_state.hpp"
#include "page_fields.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "venues/bybit/account_readers.hpp"

namespace quovix::venues::bybit {
namespace {

// Walks one reconcile round as a chain of GET requests: each reply handler asks for the next page
// or ends the round through on_snapshot_reply. Open orders come first, coin by coin on linear,
// then positions over the same coins, and apply_positions reports success. The wallet runs beside
// this chain with a round number of its own. The chain keeps its place in AccountState:
// settle_index names the coin, pages counts that coin's pages, and position_rows gathers rows
// until the last coin has answered. Each reply carries the round it was asked for, so a late one
// changes nothing.
constexpr uint64_t kReconPositionPages = 20;

bool recon_ok(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
}

}  // namespace

// Installs the replay hooks on the first connect, an empty replay name being the sign that setup
// has not run. The attach call comes before reconcile_.assets() is read, because the asset list is
// taken from the driver.
void BybitVenue::connect_account() {
  if (exec_replay_.name().empty()) install_replay();
  AccountState& st = account();
  reconcile_.attach(config_.name, venue_id_.get(), event_writer_, instruments_);
  // Cleared first, so that a reconnect rebuilds the list and does not append the same assets
  // again.
  st.assets.clear();
  for (const AssetCode& a : reconcile_.assets()) {
    AssetEntry e{};
    // Copies the whole fixed array, so a.code must hold at least as many bytes as e.code; len says
    // how many of them count.
    std::memcpy(e.code, a.code, sizeof e.code);
    e.len = a.len;
    st.assets.push_back(e);
  }
  // A dry run or an incomplete key set leaves both the rounds and the replay off, as the account
  // requests must be signed. Rounds need an event writer too; the replay is armed without one, and
  // book_exec_row then reports its rows as unpublished.
  const bool trading = !config_.dry_run && keys_.complete();
  reconcile_.set_enabled(trading && event_writer_ != nullptr);
  exec_replay_.set_armed(trading);
  exec_replay_.set_default_start(venue_now_ms().first);  // only where no start is set yet
}

// Drops what a half-read round had gathered, so that rows of the old connection cannot mix with
// those of the next. account_ is tested directly because account() would allocate the state just
// to clear it.
void BybitVenue::disconnect_account() {
  reconcile_.reset();
  exec_replay_.restart();
  if (account_) {
    account_->order_rows.clear();
    account_->position_rows.clear();
    account_->settle_index = 0;
    account_->pages = 0;
  }
}

// The replay count is copied last, so status_ shows the figure after this tick's timeout check.
void BybitVenue::tick_account(int64_t now) {
  reconcile_.tick(now);
  exec_replay_.check_timeouts(now);
  check_positions(now);
  tick_dcp(now);
  status_.replay_runs = static_cast<int64_t>(exec_replay_.runs());
}

void BybitVenue::request_reconcile() { reconcile_.request(kReconcileOrdinary); }

// Appends to out without clearing it, so whatever the caller left there stays in front.
void BybitVenue::list_shadows(std::vector<ShadowRef>& out) {
  orders_.for_each([&out](uint64_t id, const OrderShadow& s) {
    out.push_back(ShadowRef{id, s.mark_seq});
  });
}

// The first call wins: while account_fatal_ is set, later calls return early, so the error class
// is applied once and with the text of the first cause.
void BybitVenue::latch_account_fatal(std::string_view text) noexcept {
  if (account_fatal_ != 0) return;
  account_fatal_ = 1;
  // The error policy's fatal class: order entry off, the engine asked once to kill us.
  apply_error_class(ErrorClass::fatal, 0, text, -1);
}

// ---- open orders ----

bool BybitVenue::fetch_snapshot(uint64_t round) {
  if (connected_ == 0 || (rest_ == nullptr && !rest_sender_) || venue_fatal()) return false;
  AccountState& st = account();
  // A round that failed part-way leaves its page count, coin index and position rows behind, as
  // the failure paths just report the result. Clearing them here starts the new round at the first
  // coin with no old rows.
  st.pages = 0;
  st.settle_index = 0;
  st.position_rows.clear();
  return request_open_orders_page(round, {});
}

// Queues the request for one page and returns whether that worked; an empty cursor asks for the
// coin's first page. On false no reply will follow, so a caller inside a reply handler has to end
// the round itself.
bool BybitVenue::request_open_orders_page(uint64_t round, const std::string& cursor) {
  if (connected_ == 0 || (rest_ == nullptr && !rest_sender_) || venue_fatal()) return false;
  std::string_view coin;
  if (config_.category == BybitCategory::Linear) {
    // With two settle coins, index 0 and 1 each pick a coin and index 2 is refused. The other
    // categories skip this and pass an empty coin to the query.
    const uint64_t at = account().settle_index;
    if (at >= settle_coins_.size()) return false;
    coin = settle_coins_[at];
    if (coin.empty()) return false;
  }
  const std::string q = open_orders_query(config_.category, coin, cursor);
  if (q.empty()) return false;
  return signed_account_get(
      "/v5/order/realtime", q,
      [this, alive = std::weak_ptr<int>(alive_), round](const net::HttpResponse& r) {
        // The lambda holds a raw this, so the check has to come before it touches a member: the
        // reply may arrive after the venue is destroyed.
        if (alive.expired()) return;
        on_open_orders_page(round, r);
      });
}

void BybitVenue::on_open_orders_page(uint64_t round, const net::HttpResponse& response) {
  // If round 7 has ended and round 8 is in flight, a late page of 7 fails the second test and is
  // dropped before it is counted.
  if (!reconcile_.in_flight() || reconcile_.round() != round) return;
  ++status_.rest_replies;
  apply_rate_headers(response, false);
  if (!recon_ok(response)) {
    ++status_.rest_errors;
    QUOVIX_LOG_WARN("{}: GET order/realtime failed: status={} err={}", config_.name,
                    response.status, net::net_error_name(response.error));
    reconcile_.on_snapshot_reply(round, false);
    return;
  }
  AccountState& st = account();
  std::string cursor;
  const PageVerdict v = read_open_orders_page(st.parser, response.body, st.order_rows, cursor);
  if (!v.ok()) {
    ++status_.rest_errors;
    QUOVIX_LOG_WARN("{}: open orders reply rejected ({}): {}", config_.name,
                    page_refusal_reason(v.refusal), v.text);
    reconcile_.on_snapshot_reply(round, false);
    return;
  }
  // A page reads whole or not at all, so its rows reach the driver only now.
  for (const OpenOrderRecord& rec : st.order_rows) open_order_row(rec);
  st.order_rows.clear();
  if (!cursor.empty()) {
    // Counted once for each page that brings a cursor, so a coin gets at most kOpenOrdersMaxPages
    // pages. If the last of them still has a cursor the round fails, since a cut list would make
    // live orders look gone.
    if (++st.pages >= kOpenOrdersMaxPages) {
      QUOVIX_LOG_WARN("{}: more than {} pages of open orders", config_.name, kOpenOrdersMaxPages);
      reconcile_.on_snapshot_reply(round, false);
      return;
    }
    if (!request_open_orders_page(round, cursor)) reconcile_.on_snapshot_reply(round, false);
    return;
  }
  // No positions are requested outside linear; apply_positions then just reports the round as
  // complete.
  if (config_.category != BybitCategory::Linear) {
    apply_positions(round);
    return;
  }
  // This coin's orders are done, so the page count starts again for the next. After the last coin
  // the index returns to 0, because the positions walk the same list: two coins give orders 0,
  // orders 1, positions 0, positions 1.
  st.pages = 0;
  ++st.settle_index;
  bool queued = false;
  if (st.settle_index < settle_coins_.size()) {
    queued = request_open_orders_page(round, {});
  } else {
    st.settle_index = 0;
    queued = request_positions_page(round, {});
  }
  if (!queued) reconcile_.on_snapshot_reply(round, false);
}

// An order whose symbol the index does not know is skipped without a log line and does not enter
// the round.
void BybitVenue::open_order_row(const OpenOrderRecord& rec) {
  const int32_t found = symbols_ != nullptr ? symbols_->find(venue_id_.get(), rec.symbol) : -1;
  if (found < 0) return;
  ReconcileRecord& r = reconcile_.add_order_row(static_cast<uint32_t>(found));
  // Just the exact texts Sell and PartiallyFilled are told apart; other texts fall to side 0 and
  // status 1.
  r.side = rec.side == "Sell" ? 1 : 0;
  r.status = rec.status == "PartiallyFilled" ? 2 : 1;
  r.client_order_id = current_client_id(rec.order_link_id);
  // A longer venue id is cut to the buffer. No terminator is written, so readers must go by
  // venue_order_id_len.
  const std::size_t len = std::min(rec.order_id.size(), sizeof r.venue_order_id);
  std::memcpy(r.venue_order_id, rec.order_id.data(), len);
  r.venue_order_id_len = static_cast<uint8_t>(len);
  // Text that does not parse leaves its field as add_order_row supplied it, and the row stays in
  // the round.
  if (const DecimalResult p = parse_decimal(rec.price)) r.price = p.value();
  if (const ParsedValue q = Qty::parse(rec.qty); q.ok) r.qty = q.value;
  if (!rec.cum_exec_qty.empty()) {
    if (const DecimalResult c = parse_decimal(rec.cum_exec_qty)) r.filled = c.value();
  }
}

// ---- positions ----

bool BybitVenue::request_positions_page(uint64_t round, const std::string& cursor) {
  if (connected_ == 0 || (rest_ == nullptr && !rest_sender_) || rest_paused_ != 0) return false;
  if (config_.category != BybitCategory::Linear) return false;
  const uint64_t at = account().settle_index;
  if (at >= settle_coins_.size() || settle_coins_[at].empty()) return false;
  std::string q = "category=linear&settleCoin=";
  page_detail::append_query_value(q, settle_coins_[at]);
  page_detail::append_page_tail(q, 200, cursor);
  return signed_account_get(
      "/v5/position/list", q,
      [this, alive = std::weak_ptr<int>(alive_), round](const net::HttpResponse& r) {
        if (alive.expired()) return;
        on_positions_page(round, r);
      });
}

void BybitVenue::on_positions_page(uint64_t round, const net::HttpResponse& response) {
  if (!reconcile_.in_flight() || reconcile_.round() != round) return;
  ++status_.rest_replies;
  apply_rate_headers(response, false);
  AccountState& st = account();
  // A failed transfer and an unreadable body both end up as text here, so a single block below can
  // count, log and end the round.
  std::string error;
  std::string cursor;
  if (!recon_ok(response)) {
    error = "status=" + std::to_string(response.status) +
            " err=" + std::string(net::net_error_name(response.error));
  } else {
    error = parse_position_list(response.body, st.position_rows, cursor);
  }
  if (!error.empty()) {
    ++status_.rest_errors;
    QUOVIX_LOG_WARN("{}: GET position/list failed ({})", config_.name, error);
    reconcile_.on_snapshot_reply(round, false);
    return;
  }
  if (!cursor.empty()) {
    if (++st.pages >= kReconPositionPages) {
      QUOVIX_LOG_WARN("{}: more than {} pages of positions", config_.name, kReconPositionPages);
      reconcile_.on_snapshot_reply(round, false);
      return;
    }
    if (!request_positions_page(round, cursor)) reconcile_.on_snapshot_reply(round, false);
    return;
  }
  st.pages = 0;
  ++st.settle_index;
  if (st.settle_index < settle_coins_.size()) {
    if (!request_positions_page(round, {})) reconcile_.on_snapshot_reply(round, false);
    return;
  }
  // Applied in one go after the last coin: a symbol without a row is taken as flat, which would be
  // wrong while coins are still unread.
  apply_positions(round);
}

void BybitVenue::apply_positions(uint64_t round) {
  if (config_.category != BybitCategory::Linear) {
    reconcile_.on_snapshot_reply(round, true);
    return;
  }
  AccountState& st = account();
  bool hedge = false;
  for (const uint32_t id : subscribed_) {
    const std::string_view symbol =
        symbols_ != nullptr && id < InstrumentIndex::kMaxInstruments ? symbols_->upper(id) : "";
    int64_t size = 0;
    int64_t entry = 0;
    for (const PositionListRow& row : st.position_rows) {
      if (symbol.empty() || !iequals(row.symbol, symbol)) continue;
      // Index 0 is the one-way position and the one whose size is used. A row with index 1 and a
      // size marks hedge mode; the same row with size 0 is passed over.
      if (row.position_idx == 0) {
        size = row.size;
        entry = row.avg_price;
      } else if (row.size != 0) {
        hedge = true;
      }
    }
    // Sent for a flat instrument too, with 0 and 0, so a position closed at the venue is seen as
    // closed.
    reconcile_.add_position_row(id, size, entry);
    // Both running positions restart from the venue's size, which removes any earlier difference
    // between them. The id test keeps the index inside the fixed array.
    if (id < kBybitInstruments) {
      PositionWatch& w = positions_[id];
      w.fills_position = size;
      w.stream_position = size;
      w.stream_entry_price = entry;
      w.stream_seen = 0;
    }
    char a[kDecimal8MaxChars];
    char b[kDecimal8MaxChars];
    QUOVIX_LOG_INFO("{}: {} position {} @ {}", config_.name, symbol,
                    std::string_view(a, format_decimal8(size, a)),
                    std::string_view(b, format_decimal8(entry, b)));
  }
  st.position_rows.clear();
  // The round is answered before the hedge position is latched, so the driver is not left with an
  // open round when the fatal class is applied.
  reconcile_.on_snapshot_reply(round, true);
  if (hedge) {
    QUOVIX_LOG_ERROR("{}: position/list reports a hedge-mode position", config_.name);
    latch_account_fatal("hedge-mode position");
  }
}

// ---- wallet ----

bool BybitVenue::fetch_balances(uint64_t round) {
  if (connected_ == 0 || (rest_ == nullptr && !rest_sender_) || rest_paused_ != 0) return false;
  const bool queued = signed_account_get(
      "/v5/account/wallet-balance", "accountType=UNIFIED",
      [this, alive = std::weak_ptr<int>(alive_), round](const net::HttpResponse& r) {
        if (alive.expired()) return;
        on_wallet_balance(round, r);
      });
  // A request that could not be queued is answered here as a failed round, hence the true below.
  // False from this method means that nothing was begun and no result was reported.
  if (!queued) reconcile_.on_balances_reply(round, false, 0);
  return true;
}

void BybitVenue::on_wallet_balance(uint64_t round, const net::HttpResponse& response) {
  if (!reconcile_.balance_in_flight() || reconcile_.balance_round() != round) return;
  ++status_.rest_replies;
  apply_rate_headers(response, false);
  std::string error;
  WalletBalancePage page;
  if (!recon_ok(response)) {
    error = "status=" + std::to_string(response.status) +
            " err=" + std::string(net::net_error_name(response.error));
  } else {
    error = parse_wallet_balance(response.body, page);
  }
  if (!error.empty()) {
    ++status_.rest_errors;
    QUOVIX_LOG_WARN("{}: GET account/wallet-balance failed ({})", config_.name, error);
    reconcile_.on_balances_reply(round, false, 0);
    return;
  }
  for (const WalletCoinRow& c : page.coins) reconcile_.add_balance(c.coin, c.values, 0);
  // check_margin_mode sets margin_mode_ to 0 for isolated margin and to 1 otherwise; with 1 the
  // account's totals go in as a further row under USD.
  if (margin_mode_ != 0) reconcile_.add_balance("USD", page.account, 4);
  // A page time of 0 or less is replaced by the venue clock's present time.
  reconcile_.on_balances_reply(round, true,
                               page.time_ms >= 1 ? page.time_ms : venue_now_ms().first);
}

}  // namespace quovix::venues::bybit
