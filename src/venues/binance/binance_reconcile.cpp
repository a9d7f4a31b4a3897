// The reconcile driver's open-order and balance rounds of the Binance Spot venue: asked
// over the order connection's WebSocket API when it is usable, else over signed REST, and
// their replies turned into the driver's order and balance rows.

#include <cstdint>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/binance_common/ws_api_request.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/text/json_read.hpp"
#include "recon_state.hpp"
#include "venues/binance_common/link_state_report.hpp"
#include "venues/binance_common/list_replies.hpp"

namespace quovix::venues::binance {
namespace {

// Booked with the rate limiter once a query has been accepted, at the same weight on either
// transport. The limiter is not asked for admission beforehand.
constexpr uint32_t kReconOpenOrdersWeight = 80;
constexpr uint32_t kReconAccountWeight = 20;
// A stale link still counts as usable for queries, just as check_command accepts link values 2 and
// 3 for orders.
constexpr uint8_t kReconLinkLive = 2;
constexpr uint8_t kReconLinkStale = 3;

// A decimal field of a balance: a string or a bare number, read into 1e-8 units.
bool recon_decimal(simdjson::ondemand::object& o, std::string_view key, int64_t& out) noexcept {
  // Returns false for a missing field, for any type other than string or number, and for text that
  // is not a decimal. out is written only on success, so callers must test the result before using
  // it.
  simdjson::ondemand::value v;
  if (o.find_field_unordered(key).get(v) != simdjson::SUCCESS) return false;
  std::string_view text;
  simdjson::ondemand::json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return false;
  if (type == simdjson::ondemand::json_type::string) {
    if (v.get_string().get(text) != simdjson::SUCCESS) return false;
  } else if (type == simdjson::ondemand::json_type::number) {
    // The raw token of a bare number can include the white space after it, which is trimmed before
    // parsing: "0.5 " becomes "0.5" and reads as 50000000.
    text = v.raw_json_token();
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == '\t')) {
      text.remove_suffix(1);
    }
  } else {
    return false;
  }
  const DecimalResult d = parse_decimal(text);
  if (!d) return false;
  out = d.value();
  return true;
}

// "<prefix><round>" into buf.
std::string_view recon_request_id(std::string_view prefix, uint64_t round,
                                  char (&buf)[32]) noexcept {
  const auto r = fmt::format_to_n(buf, sizeof buf, "{}{}", prefix, round);
  // format_to_n reports the length the full text would have had, even when it was cut, so the
  // length is held to the buffer. The view points into buf and is good only as long as the caller
  // keeps it.
  return {buf, r.size < sizeof buf ? r.size : sizeof buf};
}

// free + locked of a balance row, held at the int64 edge: two huge venue figures must not
// wrap into a negative total.
int64_t recon_balance_sum(int64_t free, int64_t locked, bool& saturated) noexcept {
  int64_t sum = 0;
  // A sum can overflow only when both figures have the same sign, so the sign of free tells which
  // edge was passed. INT64_MAX - 1 plus 5 is held at INT64_MAX, and saturated lets the caller log
  // it.
  saturated = __builtin_add_overflow(free, locked, &sum);
  if (saturated) sum = free > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

}  // namespace

// Defined here, where recon_state.hpp supplies the full type; delete needs it to run the
// destructor.
void BinanceVenue::ReconStateDelete::operator()(ReconState* p) const noexcept { delete p; }

RestChannel* BinanceVenue::recon_rest() const noexcept {
  if (rest_override_ != nullptr) return rest_override_;
  return const_cast<BinanceVenue*>(this)->rest_channel();
}

bool BinanceVenue::recon_order_link_usable() const noexcept {
  const uint8_t link = links_[kRoleOrder].link;
  return link == kReconLinkLive || link == kReconLinkStale;
}

bool BinanceVenue::recon_send_order_frame(const char* text, std::size_t len) {
  // When order_sender_ is set it takes the frame in place of the wire. Otherwise the frame shares
  // the order path's send, so a failure also counts as an unsent frame and, behind orders buffered
  // in the same batch, marks that batch as broken.
  if (order_sender_) return order_sender_(std::string_view(text, len));
  return send_on_order_channel(text, len);
}

void BinanceVenue::recon_read_rate_headers(const net::HttpResponse& response) {
  read_rate_headers(response);
}

void BinanceVenue::recon_get_failed(std::string_view path, const net::HttpResponse& response,
                                    std::string_view note) {
  on_get_failed(path, response, note);
}

uint64_t BinanceVenue::take_pending_open_orders() noexcept {
  // Reading the mark also clears it, so one query is answered once. Zero means that nothing is
  // pending, in this function and in take_pending_balances alike.
  const uint64_t round = pending_oo_round_;
  pending_oo_round_ = 0;
  return round;
}

uint64_t BinanceVenue::take_pending_balances() noexcept {
  const uint64_t round = pending_bal_round_;
  pending_bal_round_ = 0;
  return round;
}

void BinanceVenue::drop_ws_reconcile_requests() {
  // Both marks are taken before the driver hears of either failure, so whatever it does in
  // response finds them already clear. Failing the rounds spares the driver from waiting for
  // replies that will not be matched any more.
  const uint64_t oo = take_pending_open_orders();
  const uint64_t bal = take_pending_balances();
  if (oo != 0) reconcile_.on_snapshot_reply(oo, false);
  if (bal != 0) reconcile_.on_balances_reply(bal, false, 0);
}

void BinanceVenue::request_reconcile() { reconcile_.request(kReconcileOrdinary); }

void BinanceVenue::refresh_balances() { reconcile_.balance_tick(); }

// One round's state query, asked over the WebSocket API or signed REST.
struct BinanceVenue::ReconQuery {
  std::string_view ws_method;
  std::string_view id_prefix;
  const char* rest_path;
  uint32_t weight;
  // Names the member that holds the round asked over the WebSocket API, for matching its reply. A
  // REST query leaves it alone, because its callback carries the round itself.
  uint64_t BinanceVenue::*pending;
  bool one_ws_query;    // not over the WebSocket API while one is pending
  bool omit_zero;       // omitZeroBalances=true
  // Called for REST replies, with the round the query was made for.
  void (BinanceVenue::*on_reply)(uint64_t round, const net::HttpResponse& response);
};

bool BinanceVenue::fetch_state(uint64_t round, const ReconQuery& q) {
  // True means that a query was accepted and its reply will close the round; false means that
  // nothing is under way. The WebSocket API is tried first, and a request that cannot be built or
  // sent there falls through to signed REST within the same call.
  if (!connected_) return false;
  if (config_.order_api == kOrderApiWs && recon_order_link_usable() &&
      (!q.one_ws_query || this->*q.pending == 0)) {
    QueryParams params;
    // Read once, so that the parameters and the request builder agree on the state of the session.
    // The API key goes into the parameters only while the session is not logged on.
    const bool logged_on = ws_api_logged_on_;
    if (!logged_on) params.set_api_key(signer_);
    if (q.omit_zero) params.add_numeric("omitZeroBalances", "true");
    params.add_int("recvWindow", config_.recv_window_ms);
    params.add_int("timestamp", venue_time());
    char id[32];
    const std::size_t len =
        build_ws_api_request(params, signer_, logged_on, q.ws_method,
                             recon_request_id(q.id_prefix, round, id), recon_->request,
                             sizeof recon_->request);
    if (len != 0 && recon_send_order_frame(recon_->request, len)) {
      // Booked and marked pending only after the frame was accepted; otherwise the REST attempt
      // below would be booked on top, and a reply would be awaited that nobody asked for. The
      // false says that a query does not count as an order.
      rate_.record(q.weight, monotonic_ns(), false);
      this->*q.pending = round;
      return true;
    }
  }
  RestChannel* rest = recon_rest();
  // These queries stop completely when REST is stopped; the order path makes an exception for
  // cancels, but there is none here.
  if (rest == nullptr || rest_stopped_) return false;
  RestRequest request;
  request.path = q.rest_path;
  QueryParams params;
  if (q.omit_zero) params.add("omitZeroBalances", "true");
  params.add_int("recvWindow", config_.recv_window_ms);
  params.add_int("timestamp", venue_time());
  if (!params.encode_signed(signer_, request.query)) return false;
  // The callback may run after the venue is gone, so it holds a weak reference and tests it before
  // touching this.
  std::weak_ptr<int> alive = alive_;
  const auto on_reply = q.on_reply;
  const bool queued = request_signed(
      *rest, "GET", &signer_, this, request, api_key_header(),
      [this, alive, round, on_reply](const net::HttpResponse& response) {
        if (alive.expired()) return;
        (this->*on_reply)(round, response);
      });
  if (!queued) return false;
  rate_.record(q.weight, monotonic_ns(), false);
  return true;
}

bool BinanceVenue::fetch_snapshot(uint64_t round) {
  // A new open-orders query may go out over the WebSocket while an earlier one is unanswered; its
  // round then replaces the older one in the mark.
  static constexpr ReconQuery kOpenOrders{
      "openOrders.status", kReconOpenOrdersId, "/api/v3/openOrders", kReconOpenOrdersWeight,
      &BinanceVenue::pending_oo_round_, false, false, &BinanceVenue::on_open_orders_reply};
  return fetch_state(round, kOpenOrders);
}

bool BinanceVenue::fetch_balances(uint64_t round) {
  // With one_ws_query set, a second balance query made while the first is pending goes over REST,
  // so the pending round is not overwritten.
  static constexpr ReconQuery kAccount{
      "account.status", kReconBalancesId, "/api/v3/account", kReconAccountWeight,
      &BinanceVenue::pending_bal_round_, true, true, &BinanceVenue::on_account_reply};
  return fetch_state(round, kAccount);
}

void BinanceVenue::on_open_orders_reply(uint64_t round, const net::HttpResponse& response) {
  ++status_.rest_replies;
  // Read before the status is looked at, so the rate headers of a refused request are used as
  // well.
  recon_read_rate_headers(response);
  if (response.error == net::NetError::none && response.status >= 200 && response.status <= 299) {
    on_open_orders(round, response.body, true);
    return;
  }
  ++status_.rest_errors;
  QUOVIX_LOG_WARN("{}: GET openOrders failed: status={} err={}", config_.name, response.status,
                  net::net_error_name(response.error));
  // A failed request must still close its round, or the driver would go on treating it as in
  // flight.
  reconcile_.on_snapshot_reply(round, false);
}

void BinanceVenue::on_account_reply(uint64_t round, const net::HttpResponse& response) {
  ++status_.rest_replies;
  recon_read_rate_headers(response);
  if (response.error == net::NetError::none && response.status >= 200 && response.status <= 299) {
    parse_account(round, response.body);
    return;
  }
  ++status_.rest_errors;
  QUOVIX_LOG_WARN("{}: GET account failed: status={} err={}", config_.name, response.status,
                  net::net_error_name(response.error));
  reconcile_.on_balances_reply(round, false, 0);
}

void BinanceVenue::on_open_orders(uint64_t round, std::string_view text, bool is_rest) {
  // A late reply is dropped without a word: if round 7 is answered while the driver is on round 8,
  // its rows must not mix with those of the newer round.
  if (!reconcile_.in_flight() || round != reconcile_.round()) return;
  ReconState& st = *recon_;
  // Copied because the parser needs readable padding after the text, which the reply's own buffer
  // does not promise.
  st.body.assign(text.data(), text.size());
  bool rows_ok = true;
  auto on_row = [&](const OpenOrderRecord& rec) {
    const int32_t id = symbols_ != nullptr ? symbols_->find(instrument_venue_, rec.symbol) : -1;
    // An order on a symbol that is not in the index is passed over and does not fail the snapshot.
    if (id < 0) return;
    // An order whose figures cannot be read would reach the engine as an order at price
    // or size 0: the whole snapshot is refused instead.
    const DecimalResult price = parse_decimal(rec.price);
    const DecimalResult qty = parse_decimal(rec.orig_qty);
    const DecimalResult filled = parse_decimal(rec.executed_qty);
    if (!price || !qty || !filled) {
      rows_ok = false;
      return;
    }
    // The row is added only after all three figures have been read, so the driver does not get a
    // half-filled one. Rows added before a bad one stay with the driver, and the false passed at
    // the end tells it that the snapshot failed.
    ReconcileRecord& r = reconcile_.add_order_row(static_cast<uint32_t>(id));
    r.side = rec.side == "SELL" ? 1 : 0;
    r.status = rec.status == "PARTIALLY_FILLED" ? 2 : 1;
    const ParsedClientOrderId cid = parse_client_order_id(rec.client_order_id);
    // A client id that does not parse, such as that of an order placed by other means, becomes 0.
    // The order is still reported, but it is kept out of order_ids_, where a zero would tie the
    // venue's id to no real order.
    r.client_order_id = cid.ok ? cid.id.get() : 0;
    char digits[kIntMaxChars + 1];
    const std::size_t n = format_int(rec.order_id, digits);
    // The id is stored as digits with a separate length and no terminator, and is cut to the field
    // if longer. Order 12345 gives five bytes and a length of 5.
    const std::size_t len = n < sizeof r.venue_order_id ? n : sizeof r.venue_order_id;
    std::memcpy(r.venue_order_id, digits, len);
    r.venue_order_id_len = static_cast<uint8_t>(len);
    if (r.client_order_id != 0 && rec.order_id >= 1) {
      order_ids_.put(static_cast<uint64_t>(rec.order_id), r.client_order_id);
    }
    r.price = price.value();
    r.qty = qty.value();
    r.filled = filled.value();
  };
  const uint8_t rc = parse_open_orders(st.parser, st.body.size(), st.body.data(), is_rest, on_row);
  const bool ok = rc == kListReplyOk && rows_ok;
  if (!ok) QUOVIX_LOG_WARN("{}: open orders reply could not be parsed", config_.name);
  // Called after the parser has run on_row for every row it found, because this closes the round.
  reconcile_.on_snapshot_reply(round, ok);
}

void BinanceVenue::parse_account(uint64_t round, std::string_view text) {
  if (!reconcile_.balance_in_flight() || round != reconcile_.balance_round()) return;
  namespace od = simdjson::ondemand;
  ReconState& st = *recon_;
  st.body.assign(text.data(), text.size());
  st.balances.clear();
  std::string error;
  od::document doc;
  od::object root;
  // The on-demand parser checks the text as it is walked, so a fault further in does not show
  // here. That is why each later step tests its own result.
  if (st.parser.iterate(st.body.data(), st.body.size(), st.body.size() + PaddedBuffer::kPadding)
              .get(doc) != simdjson::SUCCESS ||
      doc.get_object().get(root) != simdjson::SUCCESS) {
    error = "account: invalid JSON";
  }
  od::object account;
  if (error.empty()) {
    od::value result;
    const auto found = root.find_field_unordered("result").get(result);
    if (found == simdjson::SUCCESS) {
      if (result.get_object().get(account) != simdjson::SUCCESS) error = "account: invalid JSON";
    } else if (found == simdjson::NO_SUCH_FIELD) {
      // The two reply forms meet here: one wraps the account in "result", the other is the account
      // itself. The failed search has moved through the object, so it must be rewound before the
      // fields are looked up again.
      root.reset();
      account = root;
    } else {
      error = "account: invalid JSON";
    }
  }
  if (error.empty()) {
    od::array balances;
    od::value v;
    const auto found = account.find_field_unordered("balances").get(v);
    if (found == simdjson::NO_SUCH_FIELD) {
      error = "account: missing balances[]";
    } else if (found != simdjson::SUCCESS) {
      error = "account: invalid JSON";
    } else if (v.get_array().get(balances) != simdjson::SUCCESS) {
      error = "account: missing balances[]";
    } else {
      for (auto element : balances) {
        od::object item;
        if (element.get_object().get(item) != simdjson::SUCCESS) {
          error = "account: a balance without an asset";
          break;
        }
        std::string_view asset;
        if (json::text(item, "asset", asset) != json::Got::Yes) {
          error = "account: a balance without an asset";
          break;
        }
        ReconState::Balance b;
        // Copied into the row, since the parsed text is a view into the parser's memory.
        b.asset.assign(asset);
        if (!recon_decimal(item, "free", b.free) || !recon_decimal(item, "locked", b.locked)) {
          // One unreadable figure refuses the whole reply; taking it as 0 would report a balance
          // that the venue did not state.
          error = "account: unreadable free/locked for " + b.asset;
          break;
        }
        st.balances.push_back(std::move(b));
      }
    }
  }
  if (!error.empty()) {
    st.balances.clear();
    QUOVIX_LOG_WARN("{}: {}", config_.name, error);
    reconcile_.on_balances_reply(round, false, 0);
    return;
  }
  // The rows reach the driver only now that the whole list has been read, so an error in the fifth
  // balance does not leave the first four applied.
  for (const ReconState::Balance& b : st.balances) {
    BalanceValues values;
    values.free = b.free;
    values.locked = b.locked;
    bool saturated = false;
    values.total = recon_balance_sum(b.free, b.locked, saturated);
    // Equity is simply the total here: 100 free and 50 locked give 150 for both.
    values.equity = values.total;
    if (saturated) {
      QUOVIX_LOG_WARN("{}: account: free + locked of {} overflows; total held at {}", config_.name,
                      b.asset, values.total);
    }
    reconcile_.add_balance(b.asset, values);
  }
  st.balances.clear();
  // Closes the round after its last row, with the venue time at which the reply was read.
  reconcile_.on_balances_reply(round, true, venue_time());
}

void BinanceVenue::list_shadows(std::vector<ShadowRef>& out) {
  // Walks the whole table, since used entries lie scattered over it. It goes by the used mark and
  // not by the key, and adds to out without clearing it.
  for (std::size_t i = 0; i < kOrderTableEntries; ++i) {
    const OrderShadow& s = shadows_[i];
    if (s.used != 0) out.push_back(ShadowRef{s.key, s.sequence});
  }
}

void BinanceVenue::drop_shadow(uint64_t client_order_id) { (void)erase_shadow(client_order_id); }

void BinanceVenue::recon_tick(int64_t now) {
  reconcile_.tick(now);
  replay_.check_timeouts(now);
  if (audit_.scheduler.running()) audit_.scheduler.check_timeouts(now);
  run_cancel_retries();
}

void BinanceVenue::recon_disconnect() {
  reconcile_.reset();
  // Cleared directly instead of through drop_ws_reconcile_requests, because the driver has just
  // been reset and has no round left to fail.
  pending_oo_round_ = 0;
  pending_bal_round_ = 0;
  replay_.restart();
  // Noted before the scheduler restarts and acted on afterwards, so whoever waits for the audit
  // hears of its failure once the scheduler is back at its start. Without a callback there is
  // nobody to tell.
  const bool auditing = audit_.on_done != nullptr;
  audit_.scheduler.restart();
  if (auditing) audit_.complete(false);
  recon_->cancels.clear();
}

}  // namespace quovix::venues::binance
