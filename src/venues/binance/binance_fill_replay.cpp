// The Binance Spot venue's reading of the account's trade history (GET /api/v3/myTrades):
// the fills replay books the executions the engine has not seen, the execution audit
// hands a window of them to the fill auditor. Orders a replayed trade names that the
// venue does not know are looked up with GET /api/v3/order.

#include <algorithm>
#include <memory>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "recon_state.hpp"
#include "venues/binance_common/list_replies.hpp"
#include "venues/binance_common/small_replies.hpp"
#include "venues/binance_common/trade_replay.hpp"

namespace quovix::venues::binance {
namespace {

// The two weights are used twice per request: admit() is asked with them before sending, and
// record() books them once the request is queued. Both places have to name the same constant.
constexpr uint32_t kReplayTradesWeight = 20;
constexpr uint32_t kReplayLookupWeight = 4;
constexpr double kReplayShare = 0.5;
// Three waiting requests still let a background read through; with a fourth it has to wait.
constexpr std::size_t kReplayMaxQueued = 3;

}  // namespace

// Wires two schedulers to this venue. replay_ books what it finds through fill_row(), audit_ turns
// rows into AuditFill records through audit_row(). Both send through query_executions(), whose
// flag tells them apart. The hooks capture this, so they must not be called once the venue is
// gone.
void BinanceVenue::install_replay_hooks(const ReplayLimits& limits) {
  // Fresh parser, body buffer and unreadable-row state. The reply handlers dereference recon_
  // without a test, so this has to run before the first query goes out.
  recon_.reset(new ReconState());
  ReplaySchedulerBase::Hooks hooks;
  hooks.ready = [this] { return replay_ready(); };
  hooks.now = [this] { return venue_time(); };
  hooks.query = [this](const ReplayQuery& q) { return query_executions(q, false); };
  hooks.done = [this](bool complete) { reconcile_.on_replay_done(complete); };
  hooks.lookup = [this](const ReplayLookup& l) { return lookup_order(l); };
  hooks.can_send = [this] { return replay_admitted(replay_.owed()); };
  hooks.active = [this](uint64_t stream, int64_t since) { return covered(stream, since); };
  replay_.setup(config_.name, "execution(s)", std::move(hooks), limits);
  watch_owed_replay(replay_);
  watch_settle_round(reconcile_);
  replay_.row_hook = [this](uint64_t stream, const MyTradeRow& row) {
    return fill_row(stream, row);
  };
  replay_.order_ref_hook = [this](uint64_t stream, const MyTradeRow& row) {
    return fill_order_ref(stream, row);
  };
  // No done, lookup or active hook is set here: the audit does not report to reconcile_, and its
  // rows need no order to be looked up.
  ReplaySchedulerBase::Hooks audit_hooks;
  audit_hooks.ready = [this] { return replay_ready(); };
  audit_hooks.now = [this] { return venue_time(); };
  audit_hooks.query = [this](const ReplayQuery& q) { return query_executions(q, true); };
  audit_hooks.can_send = [this] { return replay_admitted(replay_.owed()); };
  audit_.setup(config_.name, limits, std::move(audit_hooks),
               [this](uint64_t stream, const MyTradeRow& row, AuditFill& out) {
                 return audit_row(stream, row, out);
               });
}

// Both schedulers ask this. Requests are signed, so a key has to be held, and streams are
// positions in subscribed_, so an empty list leaves nothing to ask.
bool BinanceVenue::replay_ready() const noexcept {
  return config_.orders_off == 0 && connected_ && signer_.holds_key() && recon_rest() != nullptr &&
         !rest_stopped_ && !subscribed_.empty();
}

// An owed replay queues behind the orders like an order does; background reads wait for a
// short queue.
bool BinanceVenue::replay_admitted(bool owed) noexcept {
  const RestChannel* rest = recon_rest();
  // An owed replay skips this test and is held back by the rate limit alone.
  if (!owed && rest != nullptr && rest->queued() > kReplayMaxQueued) return false;
  return rate_.admit(kReplayTradesWeight, monotonic_ns(), false, replay_share(owed, kReplayShare))
             .status == 0;
}

bool BinanceVenue::replay_fills(int64_t since) {
  // A replay in progress is not moved, as that would pull the start from under its open queries. A
  // since of 0 or less keeps the start the scheduler already has.
  if (since > 0 && !replay_.running()) replay_.rewind(since);
  return replay_.kick_owed();
}

void BinanceVenue::seed_replay(int64_t start, std::vector<std::string> execution_ids) {
  replay_.mark_known(start, std::move(execution_ids));
}

// The marks are just stored here, as are the booked trades below. They take effect in
// prepare_fills_replay(), so both have to be handed over before it runs.
void BinanceVenue::set_resume_marks(std::vector<ResumeMark> marks) { pending_marks_ = std::move(marks); }

void BinanceVenue::set_booked_trades(std::vector<BookedTrades> trades) {
  pending_trades_ = std::move(trades);
}

bool BinanceVenue::request_fill_audit(int64_t from, int64_t to, AuditCompletion completion) {
  return audit_.request(from, to, std::move(completion));
}

bool BinanceVenue::supports_fill_audit() const noexcept { return true; }

bool BinanceVenue::audit_fills() { return replay_.kick_owed(); }

void BinanceVenue::prepare_fills_replay() {
  // Stream n is the symbol at subscribed_[n] in both schedulers, so the subscription list has to
  // be final here. Reordering it later would tie replies to the wrong symbol.
  replay_.resize_streams(subscribed_.size());
  audit_.scheduler.resize_streams(subscribed_.size());
  replay_.set_default_start(venue_time());  // only where no start is set yet
  apply_resume_data(replay_, subscribed_, pending_marks_, pending_trades_);
}

// The stream's window reaches back before the live stream began, or past the last order
// activity of its instrument: only then can the user stream have missed a fill.
bool BinanceVenue::covered(uint64_t stream, int64_t venue_ms) const {
  // In doubt the answer is true: for an unknown stream, or before command times are kept, the
  // history is asked for instead of assuming that nothing was missed.
  if (stream >= subscribed_.size() || command_times_start_ns_ == 0) return true;
  const uint32_t id = subscribed_[stream];
  if (id >= last_command_ns_.size()) return true;
  return trades_may_be_missed(venue_ms, venue_time(), monotonic_ns(), command_times_start_ns_,
                              last_command_ns_[id]);
}

// Sends one myTrades request for the replay or the audit. False means that nothing went out and
// on_my_trades_reply() will not be called for this query. The cheap checks come first, then
// signing, then the rate limit.
bool BinanceVenue::query_executions(const ReplayQuery& query, bool audit) {
  RestChannel* rest = recon_rest();
  if (rest == nullptr || rest_stopped_ || query.stream >= subscribed_.size() ||
      symbols_ == nullptr) {
    return false;
  }
  const uint32_t id = subscribed_[query.stream];
  if (id > 255) return false;
  const std::string_view symbol = symbols_->upper(id);
  if (symbol.empty()) return false;
  // Venue time, not local time: the request carries it as its timestamp, and the venue refuses one
  // outside recvWindow.
  const int64_t now_ms = venue_time();
  QueryParams params;
  trade_query_params(params, query, config_.recv_window_ms, symbol, now_ms);
  RestRequest request;
  request.path = "/api/v3/myTrades";
  if (!params.encode_signed(signer_, request.query)) return false;
  // An audit does not get an owed replay's share, even while one is owed.
  const double share = replay_share(!audit && replay_.owed(), kReplayShare);
  // Being held back by the rate limit is normal, so it returns without a log line or a counted
  // failure, unlike the full queue below.
  if (rate_.admit(kReplayTradesWeight, monotonic_ns(), false, share).status != 0) return false;
  std::weak_ptr<int> alive = alive_;
  const bool queued = request_signed(
      *rest, "GET", &signer_, this, request, api_key_header(),
      [this, alive, query, audit](const net::HttpResponse& response) {
        if (alive.expired()) return;
        on_my_trades_reply(query, audit, response);
      });
  if (queued) {
    // Booked only once the request is queued, so a refused one uses up no weight.
    rate_.record(kReplayTradesWeight, monotonic_ns(), false);
    return true;
  }
  if (!audit) ++status_.replay_failures;
  QUOVIX_LOG_ERROR("{}: no room to ask for the account's executions", config_.name);
  return false;
}

void BinanceVenue::on_my_trades_reply(const ReplayQuery& query, bool audit,
                                      const net::HttpResponse& response) {
  ReplayScheduler<MyTradeRow>& sched = audit ? audit_.scheduler : replay_;
  // A reply to a query the scheduler has since given up is dropped before anything is counted or
  // parsed; its rows could otherwise land in a newer run.
  if (!sched.is_current(query)) return;
  ++status_.rest_replies;
  recon_read_rate_headers(response);
  if (response.error != net::NetError::none || response.status < 200 || response.status > 299) {
    if (!audit) ++status_.replay_failures;
    recon_get_failed("myTrades", response, audit ? "the fill audit is incomplete" : "asked again");
    sched.on_query_failed(query);
    // on_query_failed() comes first so that poll() sees the query as open again. The guard leaves
    // a scheduler alone that is no longer armed or running.
    if (sched.armed() && sched.running()) sched.poll();
    return;
  }
  // Trade pages and order lookups share this parser and body buffer, so parsing one reply replaces
  // the contents left by the other.
  ReconState& st = *recon_;
  st.body.assign(response.body.data(), response.body.size());
  MyTradePage page;
  std::vector<UnreadableRow> unreadable;
  const uint8_t rc =
      read_trade_page(st.parser, st.body.size(), st.body.data(), false, page, unreadable);
  // Three outcomes: a page that is fine is taken, AskAgain hands the query back as failed, and
  // GiveUpRows takes the page without its unreadable rows.
  const TradePageVerdict verdict =
      judge_trade_page(rc, audit, query, replay_.stream_count(), st.unreadable, unreadable);
  const bool give_up = verdict == TradePageVerdict::GiveUpRows;
  if (verdict == TradePageVerdict::AskAgain) {
    if (!audit) ++status_.replay_failures;
    QUOVIX_LOG_ERROR("{}: myTrades reply could not be parsed; asked again", config_.name);
    sched.on_query_failed(query);
    sched.poll();
    return;
  }
  if (give_up) {
    std::string_view symbol;
    if (query.stream < subscribed_.size() && subscribed_[query.stream] <= 255 &&
        symbols_ != nullptr) {
      symbol = symbols_->upper(subscribed_[query.stream]);
    }
    // The rows given up are counted and logged with their symbol, because the page is still taken
    // below and the stream moves on past them.
    status_.replay_skipped += static_cast<uint32_t>(unreadable.size());
    log_skipped_trades(config_.name, "myTrades", symbol, unreadable);
  }
  // The page is handed over before poll(), so the next query is chosen with these rows already
  // accounted for.
  sched.take_page(query, page);
  sched.poll();
}

// Books one replayed trade as a fill event and returns true only when it was published. The row's
// symbol comes from the stream's position in subscribed_.
bool BinanceVenue::fill_row(uint64_t stream, const MyTradeRow& row) {
  if (stream >= subscribed_.size() || instruments_ == nullptr) return false;
  const uint32_t id = subscribed_[stream];
  if (id >= instruments_->count) return false;
  ClientOrderId cid;
  if (row.order_id > 0) {
    // An order the table does not know leaves cid at its default, so the fill goes out without a
    // client order id. fill_order_ref() is what supplies a reference for looking such an order up.
    if (const auto known = order_ids_.find(static_cast<uint64_t>(row.order_id))) {
      cid = ClientOrderId{*known};
    }
  }
  TradeFillTexts texts;
  FillFields f;
  // While the scheduler waits for a lookup the fill is marked kFillLookupPending, which tells it
  // apart from one whose order stays unknown.
  if (!trade_fill(row, instruments_->instruments[id], cid,
                  replay_.awaiting_lookup() ? kFillLookupPending : 0, texts, f)) {
    return false;
  }
  if (event_writer_ == nullptr || !emit_fill(*event_writer_, venue_id_, InstrumentId{id}, f)) {
    // Separates "could not be written" from "not bookable": both return false, but here the row
    // itself was good and the scheduler is told that it was not published.
    replay_.row_unpublished();
    return false;
  }
  ++status_.order_events;
  ++status_.replayed_fills;
  return true;
}

std::string BinanceVenue::fill_order_ref(uint64_t, const MyTradeRow& row) const {
  // A row the hook cannot book (a skipped unreadable one) is not worth a lookup.
  return trade_lookup_ref(row, order_ids_);
}

// Asks for the order behind a replayed trade, under the same preconditions as query_executions().
// As there, false means that no reply will follow.
bool BinanceVenue::lookup_order(const ReplayLookup& lookup) {
  RestChannel* rest = recon_rest();
  if (rest == nullptr || rest_stopped_ || lookup.stream >= subscribed_.size() ||
      symbols_ == nullptr) {
    return false;
  }
  const uint32_t id = subscribed_[lookup.stream];
  if (id > 255) return false;
  const std::string_view symbol = symbols_->upper(id);
  if (symbol.empty()) return false;
  const DecimalResult order_id = parse_int(lookup.order_ref);
  // Order ids start at 1, so a reference of "0" or "-5" is refused before a request is spent on
  // it.
  if (!order_id || order_id.value() < 1) return false;
  QueryParams params;
  params.add_int("orderId", order_id.value());
  params.add_int("recvWindow", config_.recv_window_ms);
  params.add("symbol", symbol);
  params.add_int("timestamp", venue_time());
  RestRequest request;
  request.path = "/api/v3/order";
  if (!params.encode_signed(signer_, request.query)) return false;
  const double share = replay_share(replay_.owed(), kReplayShare);
  if (rate_.admit(kReplayLookupWeight, monotonic_ns(), false, share).status != 0) return false;
  std::weak_ptr<int> alive = alive_;
  // Kept by value for the handler, which holds the reply against the id that was asked for.
  const int64_t asked = order_id.value();
  const bool queued = request_signed(
      *rest, "GET", &signer_, this, request, api_key_header(),
      [this, alive, lookup, asked](const net::HttpResponse& response) {
        if (alive.expired()) return;
        on_lookup_reply(lookup, asked, response);
      });
  if (!queued) return false;
  rate_.record(kReplayLookupWeight, monotonic_ns(), false);
  return true;
}

void BinanceVenue::on_lookup_reply(const ReplayLookup& lookup, int64_t order_id,
                                   const net::HttpResponse& response) {
  // A reply that arrives after the disconnect is ignored entirely: it is not counted and the
  // scheduler is not told.
  if (!connected_) return;
  ++status_.rest_replies;
  recon_read_rate_headers(response);
  if (response.error != net::NetError::none || response.status < 200 || response.status > 299) {
    recon_get_failed("order", response, "its fill names no order yet");
    // The scheduler is told about failures as well, since it is waiting for this lookup and would
    // otherwise not learn that it has ended.
    replay_.on_lookup_reply(lookup, false);
    return;
  }
  ReconState& st = *recon_;
  st.body.assign(response.body.data(), response.body.size());
  // Works on order_ids_, the table in which fill_row() searches, so an order learned here gives
  // its name to the fills booked afterwards.
  if (!take_order_lookup(st.parser, st.body.size(), st.body.data(), order_id, order_ids_)) {
    QUOVIX_LOG_WARN("{}: GET order {} reply could not be read", config_.name, order_id);
    replay_.on_lookup_reply(lookup, false);
    return;
  }
  // Found either way: an order of someone else's keeps its fills naming no order.
  replay_.on_lookup_reply(lookup, true);
}

// The audit's counterpart to fill_row(), with the same bounds checks. It fills out and publishes
// nothing, so an audit cannot book a trade twice.
bool BinanceVenue::audit_row(uint64_t stream, const MyTradeRow& row, AuditFill& out) const {
  if (stream >= subscribed_.size() || instruments_ == nullptr) return false;
  const uint32_t id = subscribed_[stream];
  if (id >= instruments_->count) return false;
  return trade_audit_fill(config_.name, instruments_->instruments[id].symbol_view(), row, out);
}

}  // namespace quovix::venues::binance
