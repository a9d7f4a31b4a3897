// The trade replay: my_trades_timerange pages through the scheduler, each new trade booked
// as a fill once.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "gate_account_side.hpp"
#include "gate_links.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/events/venue_events.hpp"

namespace quovix::venues::gate {
namespace {

constexpr std::size_t kRpBodyQuote = 120;

ReplayLimits rp_limits() noexcept {
  ReplayLimits l;
  l.max_window_ms = 0;  // open-ended windows
  l.page_rows = kMyTradesPageLimit;
  // Pages of one window by offset: the cursor is the next page's offset.
  l.cursor_paging = 1;
  l.max_cursor_pages = 20;
  l.max_pages = 100;
  l.settle_ms = 60'000;
  l.interval_ns = 60'000'000'000;
  l.max_lookups = 16;
  return l;
}

}  // namespace

void GateUsdtVenue::install_replay() {
  ReplaySchedulerBase::Hooks hooks;
  hooks.ready = [this] { return replay_ready(); };
  hooks.now = [this] { return venue_now_ms(); };
  hooks.query = [this](const ReplayQuery& q) { return query_trades(q); };
  // A reconcile round waiting for the fills starts once they are in.
  hooks.done = [this](bool complete) { reconcile_.on_replay_done(complete); };
  hooks.can_send = [this] { return rate_.admit(1, monotonic_ns(), false, 1.0).status == 0; };
  replay_.setup(config_.name, "fill(s)", std::move(hooks), rp_limits());
  watch_owed_replay(replay_);
  watch_settle_round(reconcile_);
  replay_.row_hook = [this](uint64_t stream, const GateTradeRow& row) {
    return apply_trade_row(stream, row);
  };
  replay_.resize_streams(1);  // one query covers every contract of the settle currency
}

bool GateUsdtVenue::replay_ready() const noexcept {
  return !config_.dry_run && connected_ != 0 && credentials_.complete() && has_rest_road() &&
         rest_hard_stop_ == 0 && !subscribed_.empty();
}

bool GateUsdtVenue::replay_fills(int64_t since) {
  if (since > 0 && !replay_.running()) replay_.rewind(since);
  return replay_.kick_owed();
}

void GateUsdtVenue::seed_replay(int64_t start, std::vector<std::string> ids) {
  replay_.mark_known(start, std::move(ids));
}

bool GateUsdtVenue::audit_fills() { return replay_.kick_owed(); }

bool GateUsdtVenue::query_trades(const ReplayQuery& query) {
  if (!has_rest_road() || rest_hard_stop_ != 0 || query.window_start <= 0) return false;
  bool queued = false;
  try {
    RestRequest req;
    if (!my_trades_request(config_.settle, query, req)) return false;
    const std::string headers = signed_headers(req);
    if (!headers.empty()) {
      queued = send_rest("GET", rest_target(req), headers, {},
                         [this, alive = std::weak_ptr<int>(alive_token()), query,
                          offset = my_trades_offset(query)](const net::HttpResponse& r) {
                           if (alive.expired()) return;
                           AccountSide::trades_reply(*this, query, offset, r);
                         });
    }
  } catch (const std::exception&) {
    queued = false;  // no memory for the request: as if the queue were full
  }
  if (!queued) {
    ++status_.replay_failures;
    QUOVIX_LOG_ERROR("{}: no room to ask for the account's fills", config_.name);
  }
  return queued;
}

void GateUsdtVenue::AccountSide::trades_reply(GateUsdtVenue& v, const ReplayQuery& query,
                                              int64_t offset,
                                              const net::HttpResponse& response) noexcept {
  ReplayScheduler<GateTradeRow>& replay = v.replay_;
  if (!replay.is_current(query)) return;
  v.note_rest_reply(response);
  std::string error;
  try {
    GateTradePage& page = v.account_side().trade_page;
    if (response.error != net::NetError::none || response.status < 200 || response.status > 299) {
      error =
          fmt::format("status={} err={} {}", response.status, net::net_error_name(response.error),
                      std::string_view(response.body).substr(0, kRpBodyQuote));
    } else {
      error = parse_my_trades(response.body, v.symbols_, v.venue_id_.get(), offset, page);
    }
    if (error.empty()) {
      replay.take_page(query, page);
      page.rows.clear();
      return;
    }
    page.rows.clear();
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what();
  }
  ++v.rest_failures_;
  ++v.status_.replay_failures;
  QUOVIX_LOG_ERROR(
      "{}: GET my_trades_timerange failed ({}); this reconciliation cannot book the fills the "
      "private stream missed",
      v.config_.name, error);
  replay.on_query_failed(query);
}

bool GateUsdtVenue::apply_trade_row(uint64_t, const GateTradeRow& row) {
  if (row.instrument == kNoInstrumentIndex) return false;  // a contract of no session
  const OrderText text = decode_order_text(row.text);
  FillFields f;
  f.client_order_id = ClientOrderId{text.ok ? current_client_id(text.client_order_id) : 0};
  f.venue_order_id = row.order_id;
  f.trade_id = row.trade_id;
  f.side = row.size < 0 ? 1 : 0;
  f.price = row.price;
  f.qty = row.size < 0 ? -row.size : row.size;
  f.fee = row.fee;  // the venue's sign is the engine's: a rebate is negative
  f.fee_asset = FeeAsset::Quote;
  f.liquidity = row.maker ? FillLiquidity::Maker : FillLiquidity::Taker;
  f.trade_ms = row.create_time_ms;
  if (event_writer_ == nullptr ||
      !emit_fill(*event_writer_, venue_id_, InstrumentId{row.instrument}, f)) {
    replay_.row_unpublished();  // read again by the retry, not lost
    return false;
  }
  ++order_counters_.events_emitted;
  ++status_.replayed_fills;
  return true;
}

}  // namespace quovix::venues::gate
