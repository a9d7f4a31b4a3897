// The account's executions read back from GET /v5/execution/list: the trade rows the
// private stream missed become fills, the linear funding settlements funding events, each
// once. A row's identity is its execId ("funding:" before it for a funding row), which the
// store seeds at start-up.

#include <memory>
#include <string>
#include <utility>

#include "bybit_account_state.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues::bybit {
namespace {

// Reads the account's executions back window by window and books them as fill or funding events.
// The scheduler exec_replay_ sets the pace: it calls query_executions through a hook,
// on_executions_page gives it the parsed page, and it passes rows to book_exec_row, which returns
// true once the event is written. The done hook then tells reconcile_ how the run ended.
// install_replay wires this up and has to come before the first run. Limits are in milliseconds
// unless named ns: 7 days are 7 x 86,400,000 = 604,800,000.
ReplayLimits exec_limits() {
  ReplayLimits l;
  l.max_window_ms = 604'800'000;  // 7 days per query
  l.history_ms = 63'072'000'000;  // 730 days kept
  l.recent_ms = 0;
  l.archive_keeps_window = 1;
  l.page_rows = 0;      // the cursor alone says more
  l.cursor_paging = 1;  // newest first within a window
  l.max_cursor_pages = 40;
  l.max_pages = 100;
  l.settle_ms = 60'000;
  l.interval_ns = 60'000'000'000;
  l.max_lookups = 0;
  return l;
}

bool exec_reply_ok(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
}

}  // namespace

// Defined here because delete needs AccountState as a complete type, which the account state
// header supplies.
void BybitVenue::AccountStateDelete::operator()(AccountState* p) const noexcept { delete p; }

// Allocates the state on first use and keeps that object, so a reference taken from here stays
// good across later calls.
BybitVenue::AccountState& BybitVenue::account() {
  if (!account_) account_.reset(new AccountState());
  return *account_;
}

void BybitVenue::install_replay() {
  // The hooks capture a raw this. They are kept by exec_replay_, a member, and so go when the
  // venue goes.
  ReplaySchedulerBase::Hooks hooks;
  hooks.ready = [this] { return replay_ready(); };
  hooks.now = [this] { return venue_now_ms().first; };
  hooks.query = [this](const ReplayQuery& q) { return query_executions(q); };
  hooks.done = [this](bool complete) { reconcile_.on_replay_done(complete); };
  exec_replay_.setup(config_.name, "execution(s)", std::move(hooks), exec_limits());
  watch_owed_replay(exec_replay_);
  watch_settle_round(reconcile_);
  exec_replay_.row_hook = [this](uint64_t stream, const ExecRow& row) {
    return book_exec_row(stream, row);
  };
  // One stream covers the whole account, which is why book_exec_row ignores its stream number.
  exec_replay_.resize_streams(1);
}

// Evaluated afresh whenever the scheduler asks, as the connection, the REST pause and the
// subscriptions change while the venue runs.
bool BybitVenue::replay_ready() const noexcept {
  const bool road = rest_sender_ || rest_ != nullptr;
  return !config_.dry_run && connected_ != 0 && keys_.complete() && road && rest_paused_ == 0 &&
         instruments_ != nullptr && !subscribed_.empty();
}

// A since above 0 moves the start back before the audit. During a run the start is left alone and
// the result just says whether the replay is armed; 0 or less audits from the present start.
bool BybitVenue::replay_fills(int64_t since) {
  if (since > 0) {
    if (exec_replay_.running()) return exec_replay_.armed();
    exec_replay_.rewind(since);
  }
  return audit_fills();
}

// False when the replay is not armed, so a dry run or a venue without complete keys asks for
// nothing.
bool BybitVenue::audit_fills() {
  if (!exec_replay_.armed()) return false;
  return exec_replay_.kick_owed();
}

// Belongs before connect_account: the start given here then holds, since the default start set
// there applies where none exists.
void BybitVenue::seed_replay(int64_t start, std::vector<std::string> execution_ids) {
  exec_replay_.mark_known(start, std::move(execution_ids));
}

// Common path of the signed account requests. An exception turns into false, so callers have one
// case to handle: no request was queued and no reply will come.
bool BybitVenue::signed_account_get(std::string_view path, const std::string& query,
                                    std::function<void(const net::HttpResponse&)> reply) {
  if (rest_ == nullptr && !rest_sender_) return false;
  try {
    RestCall call;
    call.method = "GET";
    call.path.assign(path);
    call.query = query;
    // Headers and target are built from the same call. The signature covers the query, so a change
    // between the two steps would make the venue refuse the request.
    const std::string headers = sign_request(request_, call, venue_now_ms().first);
    return send_rest("GET", rest_target(call), headers, std::move(reply));
  } catch (const std::exception&) {
    return false;  // no memory for the request: asked again later
  }
}

bool BybitVenue::query_executions(const ReplayQuery& query) {
  // A window start below 1 means that no start is known yet; like a paused or absent REST channel
  // it returns false without counting a failure.
  if ((rest_ == nullptr && !rest_sender_) || rest_paused_ != 0 || query.window_start < 1) {
    return false;
  }
  const std::string q =
      executions_query(config_.category, query.window_start, query.window_end, query.cursor);
  if (q.empty()) return false;
  const bool queued = signed_account_get(
      "/v5/execution/list", q,
      [this, alive = std::weak_ptr<int>(alive_), query](const net::HttpResponse& r) {
        if (alive.expired()) return;
        on_executions_page(query, r);
      });
  if (!queued) {
    ++status_.replay_failures;
    QUOVIX_LOG_ERROR("{}: no room to ask for the account's executions", config_.name);
  }
  return queued;
}

void BybitVenue::on_executions_page(const ReplayQuery& query, const net::HttpResponse& response) {
  if (!exec_replay_.is_current(query)) return;
  ++status_.rest_replies;
  apply_rate_headers(response, false);
  if (!exec_reply_ok(response)) {
    ++status_.rest_errors;
    ++status_.replay_failures;
    QUOVIX_LOG_ERROR(
        "{}: GET execution/list failed: status={} err={}; this reconciliation cannot book the "
        "fills the private stream missed",
        config_.name, response.status, net::net_error_name(response.error));
    // The failure is recorded first and the state read afterwards, so poll is called just where
    // the run is still armed and going.
    exec_replay_.on_query_failed(query);
    if (exec_replay_.armed() && exec_replay_.running()) exec_replay_.poll();
    return;
  }
  AccountState& st = account();
  PageVerdict verdict;
  // Without the index no row can be matched to an instrument. The page is refused, since reading
  // it as empty would let the window pass as complete.
  if (symbols_ == nullptr) {
    verdict = {PageRefusal::Malformed, "execution/list: no instruments"};
  } else {
    verdict = read_executions_page(st.parser, response.body, *symbols_, venue_id_.get(),
                                   config_.category, st.exec_page);
  }
  if (!verdict.ok()) {
    ++status_.rest_errors;
    ++status_.replay_failures;
    QUOVIX_LOG_ERROR("{}: execution/list reply rejected ({}); its executions are not booked: {}",
                     config_.name, page_refusal_reason(verdict.refusal), verdict.text);
    exec_replay_.on_query_failed(query);
    if (exec_replay_.armed() && exec_replay_.running()) exec_replay_.poll();
    return;
  }
  if (st.exec_page.repeats != 0) {
    QUOVIX_LOG_WARN("{}: execution/list repeated {} execution(s); each is booked once",
                    config_.name, st.exec_page.repeats);
  }
  // The rows must be taken before they are cleared. The poll comes last, once the scheduler knows
  // this page and can choose what to ask next.
  exec_replay_.take_page(query, st.exec_page);
  st.exec_page.rows.clear();
  exec_replay_.poll();
}

// Returns 0 where the link id does not parse or holds 0. Otherwise the parsed id goes through
// orders_.current_id, so open-order rows and replayed fills of one order carry the same id.
uint64_t BybitVenue::current_client_id(std::string_view order_link_id) const noexcept {
  const ParsedClientOrderId cid = parse_client_order_id(order_link_id);
  if (!cid.ok || cid.id.get() == 0) return 0;
  return orders_.current_id(cid.id.get());
}

// False covers two cases. A row that cannot be booked is given up here, while one the event writer
// did not take is first reported through row_unpublished. The index check comes first because the
// instrument array is read right after it.
bool BybitVenue::book_exec_row(uint64_t, const ExecRow& row) {
  if (row.instrument < 0 || instruments_ == nullptr ||
      static_cast<uint32_t>(row.instrument) >= instruments_->count) {
    return false;
  }
  const uint32_t id = static_cast<uint32_t>(row.instrument);
  const Instrument& ins = instruments_->instruments[id];
  if (row.funding != 0) {
    const ParsedValue fee = Price::parse(row.exec_fee);
    if (!fee.ok) {
      QUOVIX_LOG_WARN("{}: funding {} has an unreadable execFee", config_.name, row.exec_id);
      return false;
    }
    FundingFields f;
    // An execFee of 0.25 gives -0.25; one of -0.10, money received, gives 0.10.
    f.amount = -fee.value;  // a fee paid is a negative funding amount
    // The bare execId, as the private stream books it: one payment, one identity.
    f.funding_id = row.exec_id;
    f.asset =
        !row.fee_currency.empty() ? std::string_view(row.fee_currency) : ins.settlement_currency();
    f.time_ms = row.exec_time_ms;
    if (event_writer_ == nullptr || !emit_funding(*event_writer_, venue_id_, InstrumentId{id}, f)) {
      exec_replay_.row_unpublished();  // read again by the retry, not lost
      return false;
    }
    ++status_.order_events;
    ++status_.funding_events;
    return true;
  }
  // A row that is neither funding nor a trade books nothing.
  if (row.trade == 0) return false;
  const DecimalResult price = parse_decimal(row.exec_price);
  const DecimalResult qty = parse_decimal(row.exec_qty);
  if (!price || !qty) {
    QUOVIX_LOG_WARN("{}: execution {} has an unreadable price or quantity", config_.name,
                    row.exec_id);
    return false;
  }
  int64_t fee = 0;
  // An absent or unreadable fee counts as 0 and the fill is still booked, whereas a bad price or
  // quantity above drops the row.
  if (!row.exec_fee.empty()) {
    const DecimalResult f = parse_decimal(row.exec_fee);
    if (f) fee = f.value();
  }
  FeeAsset asset = FeeAsset::Quote;
  // A fee currency named in the row decides. Without one, spot derives the asset from the side and
  // linear stays with the quote.
  if (fee != 0) {
    if (!row.fee_currency.empty()) {
      asset = iequals(row.fee_currency, ins.quote_view())  ? FeeAsset::Quote
              : iequals(row.fee_currency, ins.base_view()) ? FeeAsset::Base
                                                           : FeeAsset::Other;
    } else if (config_.category == BybitCategory::Spot) {
      // A spot buy pays in the base asset, a sell in the quote; a maker rebate the other way.
      bool base = row.sell == 0;
      // A maker sell at a fee rate of -0.0001 starts with base false and is flipped to true, so
      // the rebate is booked in the base asset.
      if (row.maker != 0 && !row.fee_rate.empty() && row.fee_rate.front() == '-') base = !base;
      asset = base ? FeeAsset::Base : FeeAsset::Quote;
    }
  }
  FillFields f;
  // A client id of 0 does not stop the fill; the venue order id and the execId still identify it.
  f.client_order_id = ClientOrderId{current_client_id(row.order_link_id)};
  f.venue_order_id = row.order_id;
  f.trade_id = row.exec_id;
  f.side = row.sell;
  f.price = price.value();
  f.qty = qty.value();
  f.fee = fee;
  f.fee_asset = asset;
  f.liquidity = row.maker != 0 ? FillLiquidity::Maker : FillLiquidity::Taker;
  f.trade_ms = row.exec_time_ms;
  if (event_writer_ == nullptr || !emit_fill(*event_writer_, venue_id_, InstrumentId{id}, f)) {
    exec_replay_.row_unpublished();
    return false;
  }
  // Counted after the write, so a row that is read again after a failed write is not counted
  // twice.
  ++status_.order_events;
  ++status_.replayed_fills;
  return true;
}

}  // namespace quovix::venues::bybit
