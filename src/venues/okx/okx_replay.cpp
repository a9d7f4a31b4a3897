// The account's history read back over REST: fills (GET /api/v5/trade/fills, and
// fills-history for windows older than three days) become fill events, funding bills
// (GET /api/v5/account/bills, and bills-archive beyond a week) funding events, each once.
// A fill's identity is its instrument and trade id ("<INSTID>:<tradeId>"), a funding
// payment's "funding:" and its bill id, which the store seeds at start-up.

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "okx_account_side.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "venues/okx/envelope.hpp"

namespace quovix::venues::okx {
namespace {

constexpr std::size_t kRplPageRows = 100;
constexpr std::string_view kRplFundingType = "8";
constexpr std::string_view kRplFundingKey = "funding:";

ReplayLimits rpl_limits(int64_t recent_ms) noexcept {
  ReplayLimits l;
  l.max_window_ms = 0;           // open-ended queries
  l.history_ms = 7'776'000'000;  // 90 days kept
  l.recent_ms = recent_ms;       // older windows go to the history endpoint
  l.archive_keeps_window = 1;
  l.page_rows = static_cast<int64_t>(kRplPageRows);
  l.cursor_paging = 1;  // newest first, "after" the last row's billId
  l.max_cursor_pages = 20;
  l.max_pages = 100;
  l.settle_ms = 300'000;
  l.interval_ns = 60'000'000'000;
  l.max_lookups = 16;
  return l;
}

// 71 hours of fills in the recent endpoint, 167 hours of bills.
constexpr int64_t kRplFillsRecentMs = 255'600'000;
constexpr int64_t kRplBillsRecentMs = 601'200'000;

bool rpl_ok(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
}

std::string rpl_transport_text(const net::HttpResponse& r) {
  return "status=" + std::to_string(r.status) + " err=" + std::string(net::net_error_name(r.error));
}

// "&after=", "&begin=" (start - 1) and "&end=" (end + 1) as the query asks, then the page
// size: OKX's begin and end are exclusive.
void rpl_append_window(std::string& target, const ReplayQuery& q) {
  if (!q.cursor.empty()) target.append("&after=").append(q.cursor);
  if (q.window_start - 1 > 0) target.append("&begin=").append(std::to_string(q.window_start - 1));
  if (q.window_end > 0) target.append("&end=").append(std::to_string(q.window_end + 1));
  target.append("&limit=100");
}

}  // namespace

std::string okx_fill_key(std::string_view inst_id, std::string_view trade_id) {
  std::string key;
  key.reserve(inst_id.size() + 1 + trade_id.size());
  for (const char c : inst_id) key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  key.push_back(':');
  key.append(trade_id);
  return key;
}

void OkxVenue::install_replays() {
  ReplaySchedulerBase::Hooks fills;
  fills.ready = [this] { return replay_ready(); };
  fills.now = [this] { return venue_now_ms(); };
  fills.query = [this](const ReplayQuery& q) { return query_fills(q); };
  // A reconcile round waiting for the fills starts once they are in.
  fills.done = [this](bool complete) { reconcile_.on_replay_done(complete); };
  fill_replay_.setup(config_.name, "fill(s)", std::move(fills), rpl_limits(kRplFillsRecentMs));
  watch_owed_replay(fill_replay_);
  watch_settle_round(reconcile_);
  fill_replay_.row_hook = [this](uint64_t stream, const FillRecord& row) {
    return apply_fill_row(stream, row);
  };
  fill_replay_.resize_streams(1);

  ReplaySchedulerBase::Hooks bills;
  bills.ready = [this] { return replay_ready(); };
  bills.now = [this] { return venue_now_ms(); };
  bills.query = [this](const ReplayQuery& q) { return query_bills(q); };
  bill_replay_.setup(config_.name, "funding payment(s)", std::move(bills),
                     rpl_limits(kRplBillsRecentMs));
  bill_replay_.row_hook = [this](uint64_t stream, const BillRecord& row) {
    return apply_bill_row(stream, row);
  };
  bill_replay_.resize_streams(1);  // all swaps at once
}

bool OkxVenue::replay_ready() const noexcept {
  const bool road = has_rest_road();
  return !config_.dry_run && connected_ != 0 && credentials_.complete() && road &&
         rest_hard_stop_ == 0 && !subscribed_.empty();
}

bool OkxVenue::replay_fills(int64_t since) {
  if (since > 0) {
    if (!fill_replay_.running()) fill_replay_.rewind(since);
    if (!bill_replay_.running()) bill_replay_.rewind(since);
  }
  (void)bill_replay_.kick();
  return fill_replay_.kick_owed();
}

bool OkxVenue::audit_fills() {
  (void)bill_replay_.kick();
  return fill_replay_.kick_owed();
}

// The store hands bare trade ids, but OKX numbers trades per instrument: a bare id is
// known only on the instruments whose marks (every id up to the highest booked, and the
// later ones) may hold it, an instrument's trade ids growing with time. Where no mark
// tells (an instrument without marks, an id that is no number) it stays known there. The
// marks come after the ids; each call keys them all again. "<instId>:<tradeId>" keys and
// funding keys pass as they are.
void OkxVenue::seed_replay(int64_t start, std::vector<std::string> ids) {
  seed_start_ = start;
  seed_ids_ = std::move(ids);
  mark_seeded();
}

void OkxVenue::set_resume_marks(std::vector<ResumeMark> marks) {
  for (const ResumeMark& m : marks) {
    if (m.next_trade_id > 1) seed_marks(m.instrument).high = m.next_trade_id - 1;
  }
  if (seed_start_ > 0) mark_seeded();
}

void OkxVenue::set_booked_trades(std::vector<BookedTrades> trades) {
  for (BookedTrades& t : trades) {
    std::sort(t.trade_ids.begin(), t.trade_ids.end());
    seed_marks(t.instrument).later = std::move(t.trade_ids);
  }
  if (seed_start_ > 0) mark_seeded();
}

OkxVenue::SeedMarks& OkxVenue::seed_marks(uint32_t instrument) {
  for (SeedMarks& m : seed_marks_) {
    if (m.instrument == instrument) return m;
  }
  SeedMarks& m = seed_marks_.emplace_back();
  m.instrument = instrument;
  return m;
}

void OkxVenue::mark_seeded() {
  struct Placed {
    std::string_view symbol;
    const SeedMarks* marks = nullptr;  // null: the store gave none
  };
  std::vector<Placed> symbols;
  if (instruments_ != nullptr) {
    for (uint32_t i = 0; i < instruments_->count && i < kMaxInstruments; ++i) {
      const Instrument& ins = instruments_->instruments[i];
      if (ins.venue != venue_id_.get() || ins.symbol_len == 0) continue;
      Placed p{ins.symbol_view(), nullptr};
      for (const SeedMarks& m : seed_marks_) {
        if (m.instrument == ins.id && (m.high > 0 || !m.later.empty())) p.marks = &m;
      }
      symbols.push_back(p);
    }
  }
  std::vector<std::string> keys;
  keys.reserve(seed_ids_.size() * (symbols.empty() ? 1 : symbols.size()));
  for (const std::string& id : seed_ids_) {
    if (id.empty()) continue;
    const std::size_t colon = id.find(':');
    if (id.rfind(kRplFundingKey, 0) == 0) {
      keys.push_back(id);
    } else if (colon != std::string::npos) {
      keys.push_back(okx_fill_key(std::string_view(id).substr(0, colon),
                                  std::string_view(id).substr(colon + 1)));
    } else {
      const DecimalResult number = parse_int(id);
      for (const Placed& p : symbols) {
        if (number && p.marks != nullptr && number.value() > p.marks->high &&
            !std::binary_search(p.marks->later.begin(), p.marks->later.end(), number.value())) {
          continue;  // above what this instrument booked: another instrument's
        }
        keys.push_back(okx_fill_key(p.symbol, id));
      }
    }
  }
  fill_replay_.mark_known(seed_start_, keys);
  bill_replay_.mark_known(seed_start_, std::move(keys));
}

// ---- fills ----

// One page reply of a replay into the scheduler: read with its reader, every row keyed and
// moved into the page, handed over. Empty on success, else why the page failed (nothing of
// it is handed over then).
template <class Row, class Reader, class Key>
std::string rpl_take_reply(std::vector<Row>& rows, OkxReplayPage<Row>& page,
                           ReplayScheduler<Row>& replay, const ReplayQuery& query,
                           const net::HttpResponse& response, Reader read, Key key_of) noexcept {
  std::string error;
  try {
    rows.clear();
    error = rpl_ok(response) ? read(response.body, rows) : rpl_transport_text(response);
    if (error.empty()) {
      page.rows.clear();
      page.more = rows.size() >= kRplPageRows;
      page.cursor.clear();
      if (!rows.empty()) page.cursor = rows.back().bill_id;
      for (Row& row : rows) {
        const int64_t time = row.ts;
        std::string key = key_of(row);
        page.rows.push_back({time, 0, std::move(key), std::move(row)});
      }
      rows.clear();
      replay.take_page(query, page);
      page.rows.clear();
      return {};
    }
    rows.clear();
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what();
    if (error.empty()) error = "no memory";
  }
  return error;
}

bool OkxVenue::query_fills(const ReplayQuery& query) {
  const bool road = has_rest_road();
  if (!road || rest_hard_stop_ != 0) return false;
  bool queued = false;
  try {
    const std::string_view type =
        query.stream < inst_types_.size() ? inst_types_[query.stream] : std::string_view("SWAP");
    std::string target =
        query.archive ? "/api/v5/trade/fills-history?instType=" : "/api/v5/trade/fills?instType=";
    target.append(type);
    rpl_append_window(target, query);
    const std::string headers = signed_headers("GET", target, {});
    queued = send_rest_request(
        "GET", target, headers, {},
        [this, alive = std::weak_ptr<int>(alive_), query](const net::HttpResponse& r) {
          if (alive.expired()) return;
          AccountSide::fills_reply(*this, query, r);
        });
  } catch (const std::exception&) {
    queued = false;  // no memory for the request: as if the queue were full
  }
  if (!queued) {
    ++status_.replay_failures;
    QUOVIX_LOG_ERROR("{}: no room to ask for the account's fills", config_.name);
  }
  return queued;
}

void OkxVenue::AccountSide::fills_reply(OkxVenue& v, const ReplayQuery& query,
                                        const net::HttpResponse& response) noexcept {
  ReplayScheduler<FillRecord>& replay = v.fill_replay_;
  if (!replay.is_current(query)) return;
  ++v.status_.rest_replies;
  const std::string error =
      rpl_take_reply(v.account_side().fill_rows, v.account_side().fill_page, replay, query,
                     response, parse_fills_page,
                     [](const FillRecord& row) { return okx_fill_key(row.inst_id, row.trade_id); });
  if (error.empty()) return;
  ++v.status_.rest_errors;
  ++v.status_.replay_failures;
  QUOVIX_LOG_ERROR(
      "{}: GET {} failed ({}); this reconciliation cannot book the fills the private stream "
      "missed",
      v.config_.name, query.archive ? "fills-history" : "fills", error);
  int32_t code = kUnreadableCode;
  std::string msg;
  try {
    if (response.error == net::NetError::none && parse_code_msg(response.body, code, msg)) {
      const ErrorClass cls = error_class(classify_error(code, msg));
      // Replayed fills name orders long settled: an order-state code says nothing now.
      if (cls != ErrorClass::order_state) v.apply_error_class(cls, code, msg);
    }
  } catch (const std::exception&) {
    // no memory for the message: the code is not acted on
  }
  replay.on_query_failed(query);
}

bool OkxVenue::apply_fill_row(uint64_t, const FillRecord& row) {
  const uint32_t id = find_instrument(row.inst_id);
  if (id == kNoInstrument || instruments_ == nullptr || id >= instruments_->count) return false;
  const Instrument& ins = instruments_->instruments[id];
  const ParsedClientOrderId cid = parse_client_order_id(row.cl_ord_id);
  FillFields f;
  f.client_order_id = ClientOrderId{cid.ok ? current_client_id(cid.id.get()) : 0};
  f.venue_order_id = row.ord_id;
  f.trade_id = row.trade_id;
  f.side = row.side == "sell" ? 1 : 0;
  f.price = row.fill_px;
  f.qty = row.fill_sz;
  f.fee = -row.fee;  // OKX signs a charge negative, the engine a charge positive
  f.fee_asset = FeeAsset::Quote;
  if (row.fee != 0 && !row.fee_ccy.empty()) {
    f.fee_asset = iequals(row.fee_ccy, ins.quote_view())  ? FeeAsset::Quote
                  : iequals(row.fee_ccy, ins.base_view()) ? FeeAsset::Base
                                                          : FeeAsset::Other;
  }
  f.liquidity = row.exec_type == "M" ? FillLiquidity::Maker : FillLiquidity::Taker;
  f.trade_ms = row.fill_time;
  if (event_writer_ == nullptr || !emit_fill(*event_writer_, venue_id_, InstrumentId{id}, f)) {
    fill_replay_.row_unpublished();  // read again by the retry, not lost
    return false;
  }
  ++status_.order_events;
  ++status_.replayed_fills;
  return true;
}

// ---- funding bills ----

bool OkxVenue::query_bills(const ReplayQuery& query) {
  const bool road = has_rest_road();
  if (!road || rest_hard_stop_ != 0) return false;
  bool queued = false;
  try {
    std::string target = query.archive ? "/api/v5/account/bills-archive?instType=SWAP&type=8"
                                       : "/api/v5/account/bills?instType=SWAP&type=8";
    rpl_append_window(target, query);
    const std::string headers = signed_headers("GET", target, {});
    queued = send_rest_request(
        "GET", target, headers, {},
        [this, alive = std::weak_ptr<int>(alive_), query](const net::HttpResponse& r) {
          if (alive.expired()) return;
          AccountSide::bills_reply(*this, query, r);
        });
  } catch (const std::exception&) {
    queued = false;
  }
  if (!queued) QUOVIX_LOG_ERROR("{}: no room to ask for the account's funding", config_.name);
  return queued;
}

void OkxVenue::AccountSide::bills_reply(OkxVenue& v, const ReplayQuery& query,
                                        const net::HttpResponse& response) noexcept {
  ReplayScheduler<BillRecord>& replay = v.bill_replay_;
  if (!replay.is_current(query)) return;
  ++v.status_.rest_replies;
  const std::string error =
      rpl_take_reply(v.account_side().bill_rows, v.account_side().bill_page, replay, query,
                     response, parse_bills_page, [](const BillRecord& row) {
                       std::string key(kRplFundingKey);
                       key.append(row.bill_id);
                       return key;
                     });
  if (error.empty()) return;
  ++v.status_.rest_errors;
  // A funding page's code is not the order path's business: nothing is classified.
  QUOVIX_LOG_ERROR("{}: GET {} failed ({}); funding is asked again", v.config_.name,
                   query.archive ? "bills-archive" : "bills", error);
  replay.on_query_failed(query);
}

bool OkxVenue::apply_bill_row(uint64_t, const BillRecord& row) {
  if (row.type != kRplFundingType) return false;
  const uint32_t id = find_instrument(row.inst_id);
  if (id == kNoInstrument || instruments_ == nullptr || id >= instruments_->count) return false;
  const Instrument& ins = instruments_->instruments[id];
  FundingFields f;
  f.amount = row.bal_chg;
  f.funding_id = row.bill_id;
  f.asset = !row.ccy.empty() ? std::string_view(row.ccy) : ins.settlement_currency();
  f.time_ms = row.ts;
  if (event_writer_ == nullptr || !emit_funding(*event_writer_, venue_id_, InstrumentId{id}, f)) {
    bill_replay_.row_unpublished();
    return false;
  }
  ++status_.order_events;
  ++status_.funding_events;
  return true;
}

}  // namespace quovix::venues::okx
