// The account replay: the trades of each traded symbol (/v1/mytrades) and, for an account
// that trades perpetuals, its funding payments (/v1/perpetuals/fundingPayment), paged
// through the schedulers; each new trade booked once as the engine's fill and each
// payment once as its funding event. The fill audit runs before every open-order round.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "gm_account_side.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/gemini/errors.hpp"
#include "venues/gemini/rest_payloads.hpp"

namespace quovix::venues::gemini {
namespace {

ReplayLimits grp_trade_limits() noexcept {
  ReplayLimits l;  // open-ended windows advancing by time, a run a minute
  l.page_rows = kMyTradesLimit;
  return l;
}

FeeAsset grp_fee_asset(const TradeRow& row, const Instrument& in) noexcept {
  if (row.fee_currency.empty() || row.fee_amount == 0) return FeeAsset::Quote;
  if (iequals(row.fee_currency, in.quote_view())) return FeeAsset::Quote;
  if (iequals(row.fee_currency, in.base_view())) return FeeAsset::Base;
  return FeeAsset::Other;
}

}  // namespace

void GeminiVenue::AccountSideDelete::operator()(AccountSide* p) const noexcept { delete p; }

void GeminiVenue::install_account_side() {
  account_side_.reset(new AccountSide);
  ReplaySchedulerBase::Hooks trades;
  trades.ready = [this] { return AccountSide::trades_ready(*this); };
  trades.now = [this] { return replay_clock_ms(); };
  trades.query = [this](const ReplayQuery& q) { return AccountSide::query_trades(*this, q); };
  // An open-order round waiting for the fills starts once they are in.
  trades.done = [this](bool complete) { reconcile_.on_replay_done(complete); };
  trade_replay_.setup(config_.name, "trade(s)", std::move(trades), grp_trade_limits());
  watch_owed_replay(trade_replay_);
  watch_settle_round(reconcile_);
  trade_replay_.row_hook = [this](uint64_t stream, const TradeRow& row) {
    return AccountSide::apply_trade_row(*this, stream, row);
  };

  ReplaySchedulerBase::Hooks funding;
  funding.ready = [this] { return AccountSide::funding_ready(*this); };
  funding.now = [this] { return replay_clock_ms(); };
  funding.query = [this](const ReplayQuery& q) { return AccountSide::query_funding(*this, q); };
  funding.done = [](bool) {};
  funding_replay_.setup(config_.name, "funding payment(s)", std::move(funding), ReplayLimits{});
  funding_replay_.row_hook = [this](uint64_t, const FundingRow& row) {
    return AccountSide::apply_funding_row(*this, row);
  };
  funding_replay_.resize_streams(1);  // one query covers every perpetual of the account
}

int64_t GeminiVenue::replay_clock_ms() const noexcept { return wall_ms() + clock_offset_ms(); }

void GeminiVenue::resize_trade_streams() {
  trade_replay_.resize_streams(instrument_ids_.size());
  // A stream added after the first connect starts where the others did.
  if (trade_replay_.default_start() > 0) {
    trade_replay_.set_default_start(trade_replay_.default_start());
  }
}

void GeminiVenue::start_account_side() {
  const bool on = may_trade() && event_writer_ != nullptr;
  reconcile_.set_enabled(on);
  trade_replay_.set_armed(on);
  funding_replay_.set_armed(on);
  if (!on) return;
  // Without a replay_fills the replay covers what happened since the first connect.
  const int64_t now = replay_clock_ms();
  trade_replay_.set_default_start(now);
  funding_replay_.set_default_start(now);
}

void GeminiVenue::stop_account_side() {
  reconcile_.reset();
  trade_replay_.restart();
  funding_replay_.restart();
}

void GeminiVenue::account_tick(int64_t now) {
  reconcile_.tick(now);
  trade_replay_.check_timeouts(now);
  funding_replay_.check_timeouts(now);
}

bool GeminiVenue::AccountSide::trades_ready(const GeminiVenue& v) noexcept {
  return !v.config_.dry_run && v.connected_ != 0 && v.credentials_.has_key() &&
         (v.rest_ != nullptr || static_cast<bool>(v.rest_sender_)) && v.fatal_ == 0 &&
         !v.instrument_ids_.empty();
}

bool GeminiVenue::AccountSide::funding_ready(const GeminiVenue& v) noexcept {
  return trades_ready(v) && v.trades_perpetuals();
}

bool GeminiVenue::replay_fills(int64_t since) {
  if (since > 0) {
    if (!trade_replay_.running()) trade_replay_.rewind(since);
    if (!funding_replay_.running()) funding_replay_.rewind(since);
  }
  return audit_fills();
}

bool GeminiVenue::audit_fills() {
  (void)funding_replay_.kick();
  return trade_replay_.kick_owed();
}

// ---- trades ----

bool GeminiVenue::AccountSide::query_trades(GeminiVenue& v, const ReplayQuery& query) noexcept {
  if (v.fatal_ != 0 || query.stream >= v.instrument_ids_.size()) return false;
  const uint32_t id = v.instrument_ids_[query.stream];
  const std::string_view symbol =
      id < kGmInstruments && v.symbols_ != nullptr ? v.symbols_->lower(id) : std::string_view();
  bool sent = false;
  try {
    sent = post(v, mytrades_request(kNonceStampedWhenWritten, symbol, query.window_start),
                [&v, query](const net::HttpResponse& r) { trades_page(v, query, r); });
  } catch (const std::exception&) {
    sent = false;  // no memory for the request: as if the queue were full
  }
  if (sent) return true;
  ++v.account_side_->counters.trade_replay_failures;
  ++v.status_.replay_failures;
  QUOVIX_LOG_ERROR("{}: no room to ask for the account's trades", v.config_.name);
  return false;
}

template <class Page, class Replay>
bool GeminiVenue::AccountSide::take_page_reply(GeminiVenue& v, Replay& replay,
                                               const ReplayQuery& query,
                                               const net::HttpResponse& r,
                                               PageReader<Page> read,
                                               std::string& error) noexcept {
  if (!replay.is_current(query)) {
    ++v.account_side_->counters.stale_replies;
    return true;
  }
  try {
    Page page;
    error = http_ok(r) ? read(r.body, page) : describe_rest_error(r);
    if (error.empty()) {
      replay.take_page(query, page);
      return true;
    }
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what();
  }
  return false;
}

template <class Replay>
void GeminiVenue::AccountSide::page_failed(GeminiVenue& v, Replay& replay,
                                           const ReplayQuery& query, const net::HttpResponse& r,
                                           std::string_view what) noexcept {
  if (http_ok(r)) {
    ++v.rest_errors_;  // the body did not read: the policy has nothing to class
  } else {
    v.report_rest_failure(r, what);
  }
  replay.on_query_failed(query);
}

void GeminiVenue::AccountSide::trades_page(GeminiVenue& v, const ReplayQuery& query,
                                           const net::HttpResponse& r) noexcept {
  std::string error;
  if (take_page_reply<TradePage>(v, v.trade_replay_, query, r, &read_trades_page, error)) return;
  ++v.account_side_->counters.trade_replay_failures;
  ++v.status_.replay_failures;
  QUOVIX_LOG_ERROR(
      "{}: mytrades failed ({}); this reconciliation cannot book the fills the order stream "
      "missed",
      v.config_.name, error);
  page_failed(v, v.trade_replay_, query, r, "mytrades");
}

bool GeminiVenue::AccountSide::apply_trade_row(GeminiVenue& v, uint64_t stream,
                                               const TradeRow& row) noexcept {
  int32_t found = row.symbol.empty() ? -1 : v.instrument_for_symbol(row.symbol);
  if (found < 0 && stream < v.instrument_ids_.size()) {
    found = static_cast<int32_t>(v.instrument_ids_[stream]);
  }
  if (found < 0 || v.instruments_ == nullptr ||
      static_cast<uint32_t>(found) >= v.instruments_->count) {
    return false;
  }
  const uint32_t instrument = static_cast<uint32_t>(found);
  if (!trade_bookable(row)) {
    ++v.account_side_->counters.broken_trades;
    QUOVIX_LOG_WARN("{}: trade {} was broken (full): not booked", v.config_.name, row.tid);
    return false;
  }
  const ParsedClientOrderId client = parse_client_order_id(row.client_order_id);
  FillFields f;
  f.client_order_id = client.ok ? client.id : ClientOrderId{0};
  f.venue_order_id = row.order_id;
  f.trade_id = row.tid;
  f.side = row.is_buy ? 0 : 1;
  f.price = row.price;
  f.qty = row.amount;
  f.fee = row.fee_amount;
  f.fee_asset = grp_fee_asset(row, v.instruments_->instruments[instrument]);
  f.liquidity = row.aggressor ? FillLiquidity::Taker : FillLiquidity::Maker;
  f.trade_ms = row.timestamp_ms;
  if (v.event_writer_ == nullptr ||
      !emit_fill(*v.event_writer_, v.venue_id_, InstrumentId{instrument}, f)) {
    // Not booked: the page stops here and the retry reads this trade again.
    ++v.account_side_->counters.rows_unpublished;
    QUOVIX_LOG_WARN("{}: replayed trade {} not published (event ring full); read again later",
                    v.config_.name, row.tid);
    v.trade_replay_.row_unpublished();
    return false;
  }
  if (client.ok) v.marks_.answer(client.id.get());
  ++v.account_side_->counters.events_pushed;
  ++v.account_side_->counters.replayed_trades;
  ++v.status_.replayed_fills;
  return true;
}

// ---- funding payments ----

bool GeminiVenue::AccountSide::query_funding(GeminiVenue& v, const ReplayQuery& query) noexcept {
  if (v.fatal_ != 0) return false;
  try {
    return post(v, funding_request(kNonceStampedWhenWritten, query.window_start, query.window_end),
                [&v, query](const net::HttpResponse& r) { funding_page(v, query, r); });
  } catch (const std::exception&) {
    return false;
  }
}

void GeminiVenue::AccountSide::funding_page(GeminiVenue& v, const ReplayQuery& query,
                                            const net::HttpResponse& r) noexcept {
  std::string error;
  if (take_page_reply<FundingPage>(v, v.funding_replay_, query, r, &read_funding_page, error)) {
    return;
  }
  ++v.account_side_->counters.funding_replay_failures;
  QUOVIX_LOG_ERROR("{}: fundingPayment failed ({}); funding is asked again", v.config_.name,
                   error);
  page_failed(v, v.funding_replay_, query, r, "fundingPayment");
}

bool GeminiVenue::AccountSide::apply_funding_row(GeminiVenue& v, const FundingRow& row) noexcept {
  const int32_t found = v.instrument_for_symbol(row.instrument_symbol);
  if (found < 0 || v.instruments_ == nullptr ||
      static_cast<uint32_t>(found) >= v.instruments_->count) {
    return false;
  }
  const uint32_t instrument = static_cast<uint32_t>(found);
  const Instrument& in = v.instruments_->instruments[instrument];
  FundingFields f;
  f.amount = row.amount;
  f.funding_id = row.id;
  f.asset = row.asset_code.empty() ? in.settlement_currency() : std::string_view(row.asset_code);
  f.time_ms = row.timestamp_ms;
  if (v.event_writer_ == nullptr ||
      !emit_funding(*v.event_writer_, v.venue_id_, InstrumentId{instrument}, f)) {
    ++v.account_side_->counters.rows_unpublished;
    QUOVIX_LOG_WARN("{}: replayed funding {} not published (event ring full); read again later",
                    v.config_.name, row.id);
    v.funding_replay_.row_unpublished();
    return false;
  }
  ++v.account_side_->counters.events_pushed;
  ++v.account_side_->counters.replayed_funding;
  ++v.status_.funding_events;
  return true;
}

}  // namespace quovix::venues::gemini
