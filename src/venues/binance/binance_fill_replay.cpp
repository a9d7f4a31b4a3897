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
#include "quovix/venues/binance/list_replies.hpp"
#include "quovix/venues/binance/small_replies.hpp"
#include "quovix/venues/rest_channel.hpp"
#include "quovix/venues/venue_events.hpp"
#include "recon_state.hpp"

namespace quovix::venues::binance {
namespace {

constexpr uint32_t kReplayTradesWeight = 20;
constexpr uint32_t kReplayLookupWeight = 4;
constexpr double kReplayShare = 0.5;
constexpr int64_t kReplayTradesLimit = 1000;
constexpr std::size_t kReplayMaxQueued = 3;
// A page failed this many times by the same unreadable row is taken without that row.
constexpr uint32_t kUnreadableFailures = 3;
constexpr std::size_t kUnreadableTextShown = 64;

struct UnreadableRow {
  int64_t id = 0;
  bool qty = false;
  std::string text;
};

// Counts a page failed by its first unreadable row; true when the same page has already
// failed kUnreadableFailures times because of that row, which is then given up.
bool give_up_row(UnreadableTrade& last, const ReplayQuery& q, const UnreadableRow& row) {
  const bool same = last.failures > 0 && last.from_id == q.from_id &&
                    last.window_start == q.window_start && last.trade_id == row.id &&
                    last.qty == row.qty;
  if (same && last.failures >= kUnreadableFailures) {
    last = UnreadableTrade{};
    return true;
  }
  if (!same) last = UnreadableTrade{q.from_id, q.window_start, row.id, row.qty, 0};
  ++last.failures;
  return false;
}

bool readable(const MyTradeRow& row) { return parse_decimal(row.price) && parse_decimal(row.qty); }

std::string replay_decimal_text(int64_t v) {
  char digits[kIntMaxChars];
  return std::string(digits, format_int(v, digits));
}

}  // namespace

void BinanceVenue::install_replay_hooks(const ReplayLimits& limits) {
  recon_.reset(new ReconState());
  ReplaySchedulerBase::Hooks hooks;
  hooks.ready = [this] { return replay_ready(); };
  hooks.now = [this] { return venue_time(); };
  hooks.query = [this](const ReplayQuery& q) { return query_executions(q, false); };
  hooks.done = [this](bool complete) { reconcile_.on_replay_done(complete); };
  hooks.lookup = [this](const ReplayLookup& l) { return lookup_order(l); };
  hooks.can_send = [this] { return replay_admitted(); };
  hooks.active = [this](uint64_t stream, int64_t since) { return covered(stream, since); };
  replay_.setup(config_.name, "execution(s)", std::move(hooks), limits);
  replay_.row_hook = [this](uint64_t stream, const MyTradeRow& row) {
    return fill_row(stream, row);
  };
  replay_.order_ref_hook = [this](uint64_t stream, const MyTradeRow& row) {
    return fill_order_ref(stream, row);
  };
  ReplaySchedulerBase::Hooks audit_hooks;
  audit_hooks.ready = [this] { return replay_ready(); };
  audit_hooks.now = [this] { return venue_time(); };
  audit_hooks.query = [this](const ReplayQuery& q) { return query_executions(q, true); };
  audit_hooks.can_send = [this] { return replay_admitted(); };
  audit_.setup(config_.name, limits, std::move(audit_hooks),
               [this](uint64_t stream, const MyTradeRow& row, AuditFill& out) {
                 return audit_row(stream, row, out);
               });
}

bool BinanceVenue::replay_ready() const noexcept {
  return config_.orders_off == 0 && connected_ && signer_.holds_key() && recon_rest() != nullptr &&
         !rest_stopped_ && !subscribed_.empty();
}

bool BinanceVenue::replay_admitted() noexcept {
  const RestChannel* rest = recon_rest();
  if (rest != nullptr && rest->queued() > kReplayMaxQueued) return false;
  return rate_.admit(kReplayTradesWeight, monotonic_ns(), false, kReplayShare).status == 0;
}

bool BinanceVenue::replay_fills(int64_t since) {
  if (since > 0 && !replay_.running()) replay_.rewind(since);
  return replay_.kick();
}

void BinanceVenue::seed_replay(int64_t start, std::vector<std::string> execution_ids) {
  replay_.mark_known(start, std::move(execution_ids));
}

void BinanceVenue::set_resume_marks(std::vector<ResumeMark> marks) { pending_marks_ = std::move(marks); }

void BinanceVenue::set_booked_trades(std::vector<BookedTrades> trades) {
  pending_trades_ = std::move(trades);
}

bool BinanceVenue::request_fill_audit(int64_t from, int64_t to, AuditCompletion completion) {
  return audit_.request(from, to, std::move(completion));
}

bool BinanceVenue::supports_fill_audit() const noexcept { return true; }

bool BinanceVenue::audit_fills() { return replay_.kick(); }

void BinanceVenue::prepare_fills_replay() {
  replay_.resize_streams(subscribed_.size());
  audit_.scheduler.resize_streams(subscribed_.size());
  replay_.set_default_start(venue_time());  // only where no start is set yet
  for (const ResumeMark& m : pending_marks_) {
    if (m.next_trade_id <= 0) continue;
    const auto at = std::find(subscribed_.begin(), subscribed_.end(), m.instrument);
    if (at == subscribed_.end()) continue;
    replay_.stream(static_cast<uint64_t>(at - subscribed_.begin()))->cursor_id = m.next_trade_id;
  }
  for (BookedTrades& t : pending_trades_) {
    const auto at = std::find(subscribed_.begin(), subscribed_.end(), t.instrument);
    if (at == subscribed_.end()) continue;
    std::sort(t.trade_ids.begin(), t.trade_ids.end());
    replay_.stream(static_cast<uint64_t>(at - subscribed_.begin()))->applied_ids =
        std::move(t.trade_ids);
  }
  pending_marks_.clear();
  pending_trades_.clear();
}

// The stream's window reaches back before the live stream began, or past the last order
// activity of its instrument: only then can the user stream have missed a fill.
bool BinanceVenue::covered(uint64_t stream, int64_t venue_ms) const {
  if (stream >= subscribed_.size() || command_times_start_ns_ == 0) return true;
  const int64_t venue_now = venue_time();
  const int64_t mono_now = monotonic_ns();
  auto to_venue = [&](int64_t instant) { return venue_now - (mono_now - instant) / 1'000'000; };
  if (venue_ms < to_venue(command_times_start_ns_)) return true;
  const uint32_t id = subscribed_[stream];
  if (id >= last_command_ns_.size()) return true;
  const int64_t last = last_command_ns_[id];
  if (last == 0) return false;
  return to_venue(last) >= venue_ms;
}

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
  const int64_t now_ms = venue_time();
  QueryParams params;
  if (query.from_id > 0) {
    params.add_int("fromId", query.from_id);
    params.add_int("limit", kReplayTradesLimit);
    params.add_int("recvWindow", config_.recv_window_ms);
  } else if (query.window_start > 0 && query.window_end > 0) {
    params.add_int("endTime", query.window_end);
    params.add_int("limit", kReplayTradesLimit);
    params.add_int("recvWindow", config_.recv_window_ms);
    params.add_int("startTime", query.window_start);
  } else {
    params.add_int("limit", kReplayTradesLimit);
    params.add_int("recvWindow", config_.recv_window_ms);
    if (query.window_start > 0) params.add_int("startTime", query.window_start);
  }
  params.add("symbol", symbol);
  params.add_int("timestamp", now_ms);
  RestRequest request;
  request.path = "/api/v3/myTrades";
  if (!params.encode_signed(signer_, request.query)) return false;
  if (rate_.admit(kReplayTradesWeight, monotonic_ns(), false, kReplayShare).status != 0) return false;
  std::weak_ptr<int> alive = alive_;
  const bool queued = rest->request(
      "GET", signed_target(request), api_key_header(), {},
      [this, alive, query, audit](const net::HttpResponse& response) {
        if (alive.expired()) return;
        on_my_trades_reply(query, audit, response);
      });
  if (queued) {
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
  if (!sched.is_current(query)) return;
  ++status_.rest_replies;
  recon_read_rate_headers(response);
  if (response.error != net::NetError::none || response.status < 200 || response.status > 299) {
    if (!audit) ++status_.replay_failures;
    recon_get_failed("myTrades", response, audit ? "the fill audit is incomplete" : "asked again");
    sched.on_query_failed(query);
    if (sched.armed() && sched.running()) sched.poll();
    return;
  }
  ReconState& st = *recon_;
  st.body.assign(response.body.data(), response.body.size());
  MyTradePage page;
  std::vector<UnreadableRow> unreadable;
  auto on_row = [&](const MyTradeRecord& rec) {
    const bool price_ok = static_cast<bool>(parse_decimal(rec.price));
    if (!price_ok || !parse_decimal(rec.qty)) {
      const std::string_view text = price_ok ? rec.qty : rec.price;
      unreadable.push_back(
          UnreadableRow{rec.id, price_ok, std::string(text.substr(0, kUnreadableTextShown))});
    }
    MyTradePageRow r;
    r.time = rec.time;
    r.id = rec.id;
    r.key = replay_decimal_text(rec.id);
    r.row.id = rec.id;
    r.row.order_id = rec.order_id;
    r.row.price.assign(rec.price);
    r.row.qty.assign(rec.qty);
    r.row.commission.assign(rec.commission);
    r.row.commission_asset.assign(rec.commission_asset);
    r.row.time = rec.time;
    r.row.is_buyer = rec.is_buyer;
    r.row.is_maker = rec.is_maker;
    page.rows.push_back(std::move(r));
  };
  const uint8_t rc = parse_my_trades(st.parser, st.body.size(), st.body.data(), false, on_row);
  // An unreadable row would be lost for good once its page is taken, so the page is asked
  // again; a row that fails the same page every time would stop its stream for good, so
  // after a few tries it alone is given up: the row hook refuses it, and the row still
  // moves the stream past it.
  bool give_up = false;
  if (!audit && rc == kListReplyOk) {
    if (st.unreadable.size() < replay_.stream_count()) {
      st.unreadable.resize(replay_.stream_count());
    }
    if (query.stream < st.unreadable.size()) {
      UnreadableTrade& last = st.unreadable[query.stream];
      if (unreadable.empty()) {
        last = UnreadableTrade{};
      } else {
        give_up = give_up_row(last, query, unreadable.front());
      }
    }
  }
  if (rc != kListReplyOk || (!unreadable.empty() && !give_up)) {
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
    for (const UnreadableRow& r : unreadable) {
      ++status_.replay_skipped;
      QUOVIX_LOG_ERROR(
          "{}: myTrades {} trade {}: {} \"{}\" cannot be read; the row is skipped after {} "
          "failed pages and its fill is not booked",
          config_.name, symbol, r.id, r.qty ? "qty" : "price", r.text, kUnreadableFailures);
    }
  }
  sched.take_page(query, page);
  sched.poll();
}

bool BinanceVenue::fill_row(uint64_t stream, const MyTradeRow& row) {
  if (stream >= subscribed_.size() || instruments_ == nullptr) return false;
  const uint32_t id = subscribed_[stream];
  if (id >= instruments_->count) return false;
  const Instrument& in = instruments_->instruments[id];
  const DecimalResult price = parse_decimal(row.price);
  const DecimalResult qty = parse_decimal(row.qty);
  if (!price || !qty) return false;
  FillFields f;
  if (row.order_id > 0) {
    if (const auto cid = order_ids_.find(static_cast<uint64_t>(row.order_id))) {
      f.client_order_id = ClientOrderId{*cid};
    }
  }
  const DecimalResult fee = parse_decimal(row.commission);
  if (fee && fee.value() != 0) {
    f.fee = fee.value();
    const std::string_view asset = row.commission_asset;
    if (asset.empty() || iequals(asset, in.quote_view())) {
      f.fee_asset = FeeAsset::Quote;
    } else if (iequals(asset, in.base_view())) {
      f.fee_asset = FeeAsset::Base;
    } else {
      f.fee_asset = FeeAsset::Other;
    }
  }
  char order_text[kIntMaxChars];
  char trade_text[kIntMaxChars];
  f.venue_order_id = std::string_view(order_text, format_int(row.order_id, order_text));
  f.trade_id = std::string_view(trade_text, format_int(row.id, trade_text));
  f.side = row.is_buyer ? 0 : 1;
  f.price = price.value();
  f.qty = qty.value();
  f.liquidity = row.is_maker ? FillLiquidity::Maker : FillLiquidity::Taker;
  f.trade_ms = row.time;
  f.flags = replay_.awaiting_lookup() ? kFillLookupPending : 0;
  if (event_writer_ == nullptr || !emit_fill(*event_writer_, venue_id_, InstrumentId{id}, f)) {
    replay_.row_unpublished();
    return false;
  }
  ++status_.order_events;
  ++status_.replayed_fills;
  return true;
}

std::string BinanceVenue::fill_order_ref(uint64_t, const MyTradeRow& row) const {
  // A row the hook cannot book (a skipped unreadable one) is not worth a lookup.
  if (row.order_id <= 0 || order_ids_.find(static_cast<uint64_t>(row.order_id)) ||
      !readable(row)) {
    return {};
  }
  return replay_decimal_text(row.order_id);
}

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
  if (!order_id || order_id.value() < 1) return false;
  QueryParams params;
  params.add_int("orderId", order_id.value());
  params.add_int("recvWindow", config_.recv_window_ms);
  params.add("symbol", symbol);
  params.add_int("timestamp", venue_time());
  RestRequest request;
  request.path = "/api/v3/order";
  if (!params.encode_signed(signer_, request.query)) return false;
  if (rate_.admit(kReplayLookupWeight, monotonic_ns(), false, kReplayShare).status != 0) return false;
  std::weak_ptr<int> alive = alive_;
  const int64_t asked = order_id.value();
  const bool queued = rest->request(
      "GET", signed_target(request), api_key_header(), {},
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
  if (!connected_) return;
  ++status_.rest_replies;
  recon_read_rate_headers(response);
  if (response.error != net::NetError::none || response.status < 200 || response.status > 299) {
    recon_get_failed("order", response, "its fill names no order yet");
    replay_.on_lookup_reply(lookup, false);
    return;
  }
  ReconState& st = *recon_;
  st.body.assign(response.body.data(), response.body.size());
  int64_t named = 0;
  std::string_view client_text;
  if (parse_order_status(st.parser, st.body.size(), st.body.data(), named, client_text) != 0 ||
      named != order_id) {
    QUOVIX_LOG_WARN("{}: GET order {} reply could not be read", config_.name, order_id);
    replay_.on_lookup_reply(lookup, false);
    return;
  }
  const ParsedClientOrderId cid = parse_client_order_id(client_text);
  if (cid.ok) order_ids_.put(static_cast<uint64_t>(order_id), cid.id.get());
  // Found either way: an order of someone else's keeps its fills naming no order.
  replay_.on_lookup_reply(lookup, true);
}

bool BinanceVenue::audit_row(uint64_t stream, const MyTradeRow& row, AuditFill& out) const {
  if (stream >= subscribed_.size() || instruments_ == nullptr) return false;
  const uint32_t id = subscribed_[stream];
  if (id >= instruments_->count) return false;
  const DecimalResult price = parse_decimal(row.price);
  const DecimalResult qty = parse_decimal(row.qty);
  if (!price || !qty) return false;
  out.venue = config_.name;
  out.symbol.assign(instruments_->instruments[id].symbol_view());
  out.exec_id = replay_decimal_text(row.id);
  if (row.order_id > 0) out.venue_order_id = replay_decimal_text(row.order_id);
  out.sell = !row.is_buyer;
  out.price = price.value();
  out.qty = qty.value();
  const DecimalResult fee = parse_decimal(row.commission);
  if (fee) {
    out.fee = fee.value();
    out.fee_known = true;
  }
  out.fee_asset = row.commission_asset;
  out.exch_ms = row.time;
  return true;
}

}  // namespace quovix::venues::binance
