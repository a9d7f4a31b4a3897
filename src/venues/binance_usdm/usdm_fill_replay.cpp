// Fills and funding replayed from the venue's history: GET /fapi/v1/userTrades per
// subscribed instrument books the executions the user stream did not deliver, GET
// /fapi/v1/income the funding payments; an execution naming an order the venue does not
// know is looked up with GET /fapi/v1/order. The same trade reader serves the fill audit.

#include <algorithm>
#include <memory>
#include <utility>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "usdm_replay_state.hpp"
#include "venues/binance_common/small_replies.hpp"
#include "venues/binance_common/trade_replay.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"

namespace quovix::venues::binance_usdm {
namespace {

constexpr uint32_t kFillTradesWeight = 5;
constexpr uint32_t kFillIncomeWeight = 30;
constexpr uint32_t kFillLookupWeight = 1;
constexpr double kFillShare = 0.5;
constexpr std::size_t kFillMaxQueued = 3;
constexpr int64_t kFillIncomeLimit = 1000;

ReplayLimits fill_limits(int64_t max_pages) {
  ReplayLimits l;
  l.max_window_ms = 604'800'000;
  l.history_ms = 7'776'000'000;
  l.recent_ms = 0;
  l.archive_keeps_window = 1;
  l.page_rows = 1000;
  l.cursor_paging = 0;
  l.max_cursor_pages = 20;
  l.max_pages = max_pages;
  l.settle_ms = 60'000;
  l.interval_ns = 60'000'000'000;
  l.max_lookups = 16;
  return l;
}

bool fill_reply_ok(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
}

}  // namespace

void BinanceUsdmVenue::ReplayStateDelete::operator()(ReplayState* p) const noexcept { delete p; }

void BinanceUsdmVenue::install_replays() {
  replay_state_.reset(new ReplayState());
  ReplaySchedulerBase::Hooks hooks;
  hooks.ready = [this] { return replay_ready(); };
  hooks.now = [this] { return wall_now_ms() + clock_offset_ms(); };
  hooks.query = [this](const ReplayQuery& q) { return query_executions(q, false); };
  hooks.done = [this](bool complete) { reconcile_.on_replay_done(complete); };
  hooks.lookup = [this](const ReplayLookup& l) { return lookup_order(l); };
  hooks.can_send = [this] { return replay_may_query(kFillTradesWeight, trades_replay_.owed()); };
  hooks.active = [this](uint64_t stream, int64_t since) { return trades_missed(stream, since); };
  trades_replay_.setup(config_.name, "execution(s)", std::move(hooks), fill_limits(10));
  watch_owed_replay(trades_replay_);
  watch_settle_round(reconcile_);
  trades_replay_.row_hook = [this](uint64_t stream, const binance::MyTradeRow& row) {
    return book_trade(stream, row);
  };
  trades_replay_.order_ref_hook = [this](uint64_t stream, const binance::MyTradeRow& row) {
    return trade_order_ref(stream, row);
  };

  ReplaySchedulerBase::Hooks audit_hooks;
  audit_hooks.ready = [this] { return replay_ready(); };
  audit_hooks.now = [this] { return wall_now_ms() + clock_offset_ms(); };
  audit_hooks.query = [this](const ReplayQuery& q) { return query_executions(q, true); };
  audit_hooks.can_send = [this] { return replay_may_query(kFillTradesWeight, false); };
  audit_.setup(config_.name, fill_limits(10), std::move(audit_hooks),
               [this](uint64_t stream, const binance::MyTradeRow& row, AuditFill& out) {
                 return to_audit_fill(stream, row, out);
               });

  ReplaySchedulerBase::Hooks funding_hooks;
  funding_hooks.ready = [this] { return replay_ready(); };
  funding_hooks.now = [this] { return wall_now_ms() + clock_offset_ms(); };
  funding_hooks.query = [this](const ReplayQuery& q) { return query_funding(q); };
  funding_hooks.done = [](bool) {};
  funding_hooks.can_send = [this] { return replay_may_query(kFillIncomeWeight, false); };
  funding_replay_.setup(config_.name, "funding payment(s)", std::move(funding_hooks),
                        fill_limits(20));
  funding_replay_.row_hook = [this](uint64_t stream, const IncomeRecord& row) {
    return book_funding(stream, row);
  };
  funding_replay_.resize_streams(1);
}

// Subscriptions may change after connect: the per-instrument streams follow the list.
void BinanceUsdmVenue::size_replays() {
  if (trades_replay_.stream_count() != subscribed_.size()) {
    trades_replay_.resize_streams(subscribed_.size());
  }
  if (audit_.scheduler.stream_count() != subscribed_.size()) {
    audit_.scheduler.resize_streams(subscribed_.size());
  }
}

bool BinanceUsdmVenue::replay_ready() const noexcept {
  const bool road = rest_sender_ || const_cast<BinanceUsdmVenue*>(this)->rest_channel() != nullptr;
  return !config_.no_orders && connected_ && signer_.holds_key() && road && !rest_stopped_ &&
         !subscribed_.empty();
}

// An owed trades replay queues behind the orders like an order does; background reads
// wait for a short queue.
bool BinanceUsdmVenue::replay_may_query(uint32_t weight, bool owed) noexcept {
  const RestChannel* rest = rest_channel();
  if (!owed && rest != nullptr && rest->queued() > kFillMaxQueued) return false;
  return rate_.admit(weight, net::Reactor::monotonic_ns(), false, replay_share(owed, kFillShare))
             .status == 0;
}

bool BinanceUsdmVenue::replay_get(const RestRequest& request,
                                  std::function<void(const net::HttpResponse&)> reply) {
  if (rest_sender_) {
    std::string target(request.path);
    target.push_back('?');
    target.append(request.query.view());
    return rest_sender_("GET", target, std::move(reply));
  }
  RestChannel* rest = rest_channel();
  if (rest == nullptr) return false;
  return binance::request_signed(*rest, "GET", &signer_, this, request, api_key_header(),
                                 std::move(reply));
}

void BinanceUsdmVenue::defer_funding_step(int64_t at_ns) noexcept {
  if (funding_step_at_ == 0 || at_ns < funding_step_at_) funding_step_at_ = at_ns;
}

bool BinanceUsdmVenue::replay_fills(int64_t since) {
  size_replays();
  if (since > 0) {
    if (!trades_replay_.running()) trades_replay_.rewind(since);
    if (!funding_replay_.running()) funding_replay_.rewind(since);
  }
  (void)funding_replay_.kick();
  return trades_replay_.kick_owed();
}

void BinanceUsdmVenue::seed_replay(int64_t start, std::vector<std::string> keys) {
  trades_replay_.mark_known(start, keys);
  funding_replay_.mark_known(start, std::move(keys));
}

void BinanceUsdmVenue::set_resume_marks(std::vector<ResumeMark> marks) {
  pending_marks_ = std::move(marks);
}

void BinanceUsdmVenue::set_booked_trades(std::vector<BookedTrades> trades) {
  pending_trades_ = std::move(trades);
}

bool BinanceUsdmVenue::request_fill_audit(int64_t from, int64_t to, AuditCompletion completion) {
  size_replays();
  return audit_.request(from, to, std::move(completion));
}

bool BinanceUsdmVenue::trades_missed(uint64_t stream, int64_t since_ms) const {
  if (stream >= subscribed_.size() || first_subscribe_ns_ == 0) return true;
  const uint32_t id = subscribed_[stream];
  if (id >= last_activity_ns_.size()) return true;
  return binance::trades_may_be_missed(since_ms, wall_now_ms() + clock_offset_ms(),
                                       net::Reactor::monotonic_ns(), first_subscribe_ns_,
                                       last_activity_ns_[id]);
}

bool BinanceUsdmVenue::query_executions(const ReplayQuery& query, bool audit) {
  const bool road = rest_sender_ || rest_channel() != nullptr;
  if (!road || rest_stopped_ || query.stream >= subscribed_.size() || symbols_ == nullptr) {
    return false;
  }
  const uint32_t id = subscribed_[query.stream];
  if (id > 255) return false;
  const std::string_view symbol = symbols_->upper(id);
  if (symbol.empty()) return false;
  QueryParams params;
  binance::trade_query_params(params, query, config_.recv_window_ms, symbol,
                              wall_now_ms() + clock_offset_ms());
  RestRequest request;
  request.path = "/fapi/v1/userTrades";
  if (!params.encode_signed(signer_, request.query)) return false;
  const double share = replay_share(!audit && trades_replay_.owed(), kFillShare);
  if (rate_.admit(kFillTradesWeight, net::Reactor::monotonic_ns(), false, share).status != 0) {
    return false;
  }
  const bool queued = replay_get(
      request, [this, alive = std::weak_ptr<int>(alive_), query, audit](const net::HttpResponse& r) {
        if (alive.expired()) return;
        on_user_trades(query, audit, r);
      });
  if (queued) {
    rate_.record(kFillTradesWeight, net::Reactor::monotonic_ns(), false);
    return true;
  }
  if (!audit) ++status_.replay_failures;
  QUOVIX_LOG_ERROR("{}: no room to ask for the account's executions", config_.name);
  return false;
}

void BinanceUsdmVenue::on_user_trades(const ReplayQuery& query, bool audit,
                                      const net::HttpResponse& response) {
  ReplayScheduler<binance::MyTradeRow>& sched = audit ? audit_.scheduler : trades_replay_;
  if (!sched.is_current(query)) return;
  ++status_.rest_replies;
  read_rate_headers(response);
  if (!fill_reply_ok(response)) {
    if (!audit) ++status_.replay_failures;
    on_get_failed("userTrades", response, audit ? "the fill audit is incomplete" : "asked again");
    sched.on_query_failed(query);
    if (sched.armed() && sched.running()) sched.poll();
    return;
  }
  ReplayState& st = *replay_state_;
  st.body.assign(response.body.data(), response.body.size());
  binance::MyTradePage page;
  std::vector<binance::UnreadableRow> unreadable;
  const uint8_t rc =
      binance::read_trade_page(st.parser, st.body.size(), st.body.data(), true, page, unreadable);
  const binance::TradePageVerdict verdict = binance::judge_trade_page(
      rc, audit, query, trades_replay_.stream_count(), st.unreadable, unreadable);
  if (verdict == binance::TradePageVerdict::AskAgain) {
    if (!audit) ++status_.replay_failures;
    QUOVIX_LOG_ERROR("{}: userTrades reply could not be parsed; asked again", config_.name);
    sched.on_query_failed(query);
    sched.poll();
    return;
  }
  if (verdict == binance::TradePageVerdict::GiveUpRows) {
    const uint32_t id = query.stream < subscribed_.size() ? subscribed_[query.stream] : 256;
    const std::string_view symbol = id <= 255 && symbols_ != nullptr ? symbols_->upper(id) : "";
    status_.replay_skipped += static_cast<uint32_t>(unreadable.size());
    binance::log_skipped_trades(config_.name, "userTrades", symbol, unreadable);
  }
  sched.take_page(query, page);
  sched.poll();
}

bool BinanceUsdmVenue::book_trade(uint64_t stream, const binance::MyTradeRow& row) {
  if (stream >= subscribed_.size() || instruments_ == nullptr) return false;
  const uint32_t id = subscribed_[stream];
  if (id >= instruments_->count) return false;
  ClientOrderId cid;
  if (row.order_id > 0) {
    if (const auto known = order_ids_.find(static_cast<uint64_t>(row.order_id))) {
      cid = ClientOrderId{orders_.current_id(*known)};
    }
  }
  binance::TradeFillTexts texts;
  FillFields f;
  if (!binance::trade_fill(row, instruments_->instruments[id], cid,
                           trades_replay_.awaiting_lookup() ? kFillLookupPending : 0, texts, f)) {
    return false;
  }
  if (event_writer_ == nullptr || !emit_fill(*event_writer_, venue_id_, InstrumentId{id}, f)) {
    // Not booked: the page stops here and the row is read again.
    trades_replay_.row_unpublished();
    return false;
  }
  ++status_.order_events;
  ++status_.replayed_fills;
  return true;
}

std::string BinanceUsdmVenue::trade_order_ref(uint64_t, const binance::MyTradeRow& row) const {
  return binance::trade_lookup_ref(row, order_ids_);
}

bool BinanceUsdmVenue::lookup_order(const ReplayLookup& lookup) {
  const bool road = rest_sender_ || rest_channel() != nullptr;
  if (!road || rest_stopped_ || lookup.stream >= subscribed_.size() || symbols_ == nullptr) {
    return false;
  }
  const DecimalResult order_id = parse_int(lookup.order_ref);
  if (!order_id || order_id.value() < 1) return false;
  const uint32_t id = subscribed_[lookup.stream];
  const std::string_view symbol = id <= 255 ? symbols_->upper(id) : std::string_view();
  if (symbol.empty()) return false;
  QueryParams params;
  params.add_int("orderId", order_id.value());
  params.add_int("recvWindow", config_.recv_window_ms);
  params.add("symbol", symbol);
  params.add_int("timestamp", wall_now_ms() + clock_offset_ms());
  RestRequest request;
  request.path = "/fapi/v1/order";
  if (!params.encode_signed(signer_, request.query)) return false;
  const double share = replay_share(trades_replay_.owed(), kFillShare);
  if (rate_.admit(kFillLookupWeight, net::Reactor::monotonic_ns(), false, share).status != 0) {
    return false;
  }
  const int64_t asked = order_id.value();
  const bool queued = replay_get(
      request, [this, alive = std::weak_ptr<int>(alive_), lookup, asked](const net::HttpResponse& r) {
        if (alive.expired()) return;
        on_order_lookup(lookup, asked, r);
      });
  if (!queued) return false;
  rate_.record(kFillLookupWeight, net::Reactor::monotonic_ns(), false);
  return true;
}

void BinanceUsdmVenue::on_order_lookup(const ReplayLookup& lookup, int64_t order_id,
                                       const net::HttpResponse& response) {
  if (!connected_) return;
  ++status_.rest_replies;
  read_rate_headers(response);
  if (!fill_reply_ok(response)) {
    on_get_failed("order", response, "its fill names no order yet");
    trades_replay_.on_lookup_reply(lookup, false);
    return;
  }
  ReplayState& st = *replay_state_;
  st.body.assign(response.body.data(), response.body.size());
  if (!binance::take_order_lookup(st.parser, st.body.size(), st.body.data(), order_id,
                                  order_ids_)) {
    QUOVIX_LOG_WARN("{}: GET order {} reply could not be read", config_.name, order_id);
    trades_replay_.on_lookup_reply(lookup, false);
    return;
  }
  // Answered either way: an order of someone else's keeps its fills naming no order.
  trades_replay_.on_lookup_reply(lookup, true);
}

bool BinanceUsdmVenue::to_audit_fill(uint64_t stream, const binance::MyTradeRow& row,
                                     AuditFill& out) const {
  if (stream >= subscribed_.size() || instruments_ == nullptr) return false;
  const uint32_t id = subscribed_[stream];
  if (id >= instruments_->count) return false;
  return binance::trade_audit_fill(config_.name, instruments_->instruments[id].symbol_view(), row,
                                   out);
}

bool BinanceUsdmVenue::query_funding(const ReplayQuery& query) {
  const bool road = rest_sender_ || rest_channel() != nullptr;
  if (!road || rest_stopped_) return false;
  QueryParams params;
  if (query.window_end > 0) params.add_int("endTime", query.window_end);
  params.add("incomeType", "FUNDING_FEE");
  params.add_int("limit", kFillIncomeLimit);
  params.add_int("recvWindow", config_.recv_window_ms);
  if (query.window_start > 0) params.add_int("startTime", query.window_start);
  params.add_int("timestamp", wall_now_ms() + clock_offset_ms());
  RestRequest request;
  request.path = "/fapi/v1/income";
  if (!params.encode_signed(signer_, request.query)) return false;
  if (rate_.admit(kFillIncomeWeight, net::Reactor::monotonic_ns(), false, kFillShare).status != 0) {
    return false;
  }
  const bool queued = replay_get(
      request, [this, alive = std::weak_ptr<int>(alive_), query](const net::HttpResponse& r) {
        if (alive.expired()) return;
        on_income(query, r);
      });
  if (queued) {
    rate_.record(kFillIncomeWeight, net::Reactor::monotonic_ns(), false);
    return true;
  }
  QUOVIX_LOG_ERROR("{}: no room to ask for the account's funding", config_.name);
  return false;
}

void BinanceUsdmVenue::on_income(const ReplayQuery& query, const net::HttpResponse& response) {
  if (!funding_replay_.is_current(query)) return;
  ++status_.rest_replies;
  read_rate_headers(response);
  if (!fill_reply_ok(response)) {
    on_get_failed("income", response, "asked again");
    funding_replay_.on_query_failed(query);
    funding_replay_.poll();
    return;
  }
  ReplayState& st = *replay_state_;
  const std::string error = parse_income(response.body.data(), response.body.size(), st.income);
  if (!error.empty()) {
    ++status_.replay_failures;
    QUOVIX_LOG_ERROR("{}: {}; funding is asked again", config_.name, error);
    funding_replay_.on_query_failed(query);
    funding_replay_.poll();
    return;
  }
  // Rows are told apart by their key alone: a funding payment has no row id the
  // scheduler could page by.
  funding_replay_.pages.resize(funding_replay_.stream_count());
  if (query.stream < funding_replay_.pages.size()) {
    std::vector<IncomeRecord>& typed = funding_replay_.pages[query.stream];
    st.funding_rows.clear();
    for (IncomeRecord& r : st.income) {
      st.funding_rows.push_back(ReplayRow{r.time, 0, funding_key(r.tran_id), typed.size()});
      typed.push_back(std::move(r));
    }
    funding_replay_.store_page(query.stream, st.funding_rows, false, {});
  }
  st.income.clear();
  funding_replay_.poll();
}

bool BinanceUsdmVenue::book_funding(uint64_t, const IncomeRecord& row) {
  if (row.income_type != "FUNDING_FEE" || symbols_ == nullptr) return false;
  const int32_t found = symbols_->find(instrument_venue_, row.symbol);
  if (found < 0) return false;
  const uint32_t id = static_cast<uint32_t>(found);
  if (std::find(subscribed_.begin(), subscribed_.end(), id) == subscribed_.end()) return false;
  char digits[kIntMaxChars];
  FundingFields f;
  f.amount = row.income;
  f.funding_id = std::string_view(digits, format_int(row.tran_id, digits));
  f.asset = row.asset;
  f.time_ms = row.time;
  if (event_writer_ == nullptr || !emit_funding(*event_writer_, venue_id_, InstrumentId{id}, f)) {
    // Not booked: the page stops here and the payment is read again.
    funding_replay_.row_unpublished();
    return false;
  }
  ++status_.order_events;
  ++status_.funding_events;
  return true;
}

}  // namespace quovix::venues::binance_usdm
