// The fill replay: userFillsByTime pages through the scheduler, each new fill booked once
// as the engine's fill; the fill audit that runs before every reconcile round.

#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl_account_side.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "venues/hyperliquid/private_messages.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr std::string_view kHrpHttpError = "HTTP error";
// A page of this many fills has more behind it.
constexpr int64_t kHrpPageRows = 2'000;
// The latest fill time whose ns still fit the event's signed word.
constexpr uint64_t kHrpMaxFillMs =
    static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000);

ReplayLimits hrp_limits() noexcept {
  ReplayLimits l;
  l.max_window_ms = 0;         // open-ended: no endTime
  l.history_ms = 604'800'000;  // the venue keeps a week of fills
  l.recent_ms = 0;
  l.archive_keeps_window = 1;
  l.page_rows = kHrpPageRows;
  l.cursor_paging = 0;  // by time: a full page's next query starts at its latest fill
  l.max_cursor_pages = 20;
  l.max_pages = 100;
  l.settle_ms = 60'000;
  l.interval_ns = 60'000'000'000;
  l.max_lookups = 16;
  return l;
}

struct HrpIdText {
  char text[24];
  std::size_t len = 0;
  explicit HrpIdText(uint64_t v) noexcept {
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    (void)ec;  // 20 digits at most
    len = static_cast<std::size_t>(end - text);
  }
  std::string_view view() const noexcept { return {text, len}; }
};

}  // namespace

void HyperliquidVenue::AccountSide::on_construct(HyperliquidVenue& v) {
  AccountSide& st = *v.account_side_;
  st.lookup.dex = v.config_.dex;
  ReplaySchedulerBase::Hooks hooks;
  hooks.ready = [&v] { return replay_go(v); };
  hooks.now = [&v] { return v.wall_ms(); };
  hooks.query = [&v](const ReplayQuery& q) { return query_fills(v, q); };
  // A reconcile round waiting for the fills starts once they are in.
  hooks.done = [&v](bool complete) { v.reconcile_.on_replay_done(complete); };
  v.replay_.setup(v.config_.name, "fill(s)", std::move(hooks), hrp_limits());
  v.watch_owed_replay(v.replay_);
  v.watch_settle_round(v.reconcile_);
  v.replay_.row_hook = [&v](uint64_t, const FillRow& row) { return apply_fill(v, row); };
  v.replay_.resize_streams(1);  // one query covers every coin of the account
}

bool HyperliquidVenue::AccountSide::replay_go(const HyperliquidVenue& v) noexcept {
  return !v.config_.dry_run && v.connected_ != 0 && v.key_ != nullptr && v.has_rest_road() &&
         !v.subscribed_.empty() && !v.config_.api_key.empty();
}

bool HyperliquidVenue::replay_fills(int64_t since) {
  if (since > 0 && !replay_.running()) replay_.rewind(since);
  return replay_.kick_owed();
}

void HyperliquidVenue::seed_replay(int64_t start, std::vector<std::string> ids) {
  replay_.mark_known(start, std::move(ids));
}

bool HyperliquidVenue::audit_fills() { return replay_.kick_owed(); }

bool HyperliquidVenue::AccountSide::query_fills(HyperliquidVenue& v,
                                                const ReplayQuery& query) noexcept {
  if (!v.has_rest_road() || query.window_start <= 0) return false;
  AccountSide& st = *v.account_side_;
  bool sent = false;
  try {
    sent = v.info(user_fills_body(v.config_.api_key, query.window_start, query.window_end),
                  [&v, query](bool ok, std::string_view body) {
                    --v.account_side_->in_flight.fills;
                    fills_reply(v, query, ok, body);
                  });
  } catch (const std::exception&) {
    sent = false;  // no memory for the request: as if the queue were full
  }
  if (sent) {
    ++st.in_flight.fills;
    return true;
  }
  ++st.counters.replay_failures;
  ++v.status_.replay_failures;
  QUOVIX_LOG_ERROR("{}: no room to ask for the account's fills", v.config_.name);
  return false;
}

std::string HyperliquidVenue::AccountSide::read_fill_page(std::string_view body, FillPage& page) {
  std::vector<FillRow> fills;
  std::string error = parse_user_fills(body, fills);
  if (!error.empty()) return error;
  // The replay's times are signed ms and the event's venue time signed ns.
  for (const FillRow& f : fills) {
    if (f.time > kHrpMaxFillMs) return "userFills: a fill time out of range";
  }
  page.rows.clear();
  page.rows.reserve(fills.size());
  for (FillRow& f : fills) {
    FillPageRow r;
    r.time = static_cast<int64_t>(f.time);
    r.key = fill_key(f);
    r.row = std::move(f);
    page.rows.push_back(std::move(r));
  }
  page.more = static_cast<int64_t>(page.rows.size()) >= kHrpPageRows;
  page.cursor.clear();
  return {};
}

void HyperliquidVenue::AccountSide::fills_reply(HyperliquidVenue& v, const ReplayQuery& query,
                                                bool ok, std::string_view body) noexcept {
  ReplayScheduler<FillRow>& replay = v.replay_;
  AccountSide& st = *v.account_side_;
  if (!replay.is_current(query)) {
    ++st.counters.stale_replies;
    return;
  }
  std::string error;
  try {
    // Local: the page's rows reach the row hook, which may send the next query.
    FillPage page;
    error = ok ? read_fill_page(body, page) : std::string(kHrpHttpError);
    if (error.empty()) {
      replay.take_page(query, page);
      return;
    }
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what();
  }
  ++st.counters.replay_failures;
  ++v.status_.replay_failures;
  QUOVIX_LOG_ERROR(
      "{}: userFillsByTime failed ({}); this reconciliation cannot book the fills the private "
      "stream missed",
      v.config_.name, error);
  replay.on_query_failed(query);
}

bool HyperliquidVenue::AccountSide::apply_fill(HyperliquidVenue& v, const FillRow& row) noexcept {
  AccountSide& st = *v.account_side_;
  const uint32_t instrument = instrument_of(v, row.coin);
  if (instrument == kNoInstrumentIndex) {
    ++st.counters.fills_unknown_coin;
    return false;  // a coin this session does not trade
  }
  const std::optional<uint64_t> client = decode_cloid(row.cloid);
  const HrpIdText oid(row.venue_order_id);
  const HrpIdText tid(row.trade_id);
  FillFields f;
  f.client_order_id = ClientOrderId{client ? *client : 0};
  f.venue_order_id = oid.view();
  f.trade_id = tid.view();
  f.side = row.is_buy ? 0 : 1;
  f.price = row.price;
  f.qty = row.size;
  f.fee = row.fee;
  f.fee_asset =
      row.fee_token.empty() || row.fee_token == "USDC" ? FeeAsset::Quote : FeeAsset::Other;
  f.liquidity = row.crossed ? FillLiquidity::Taker : FillLiquidity::Maker;
  f.trade_ms = row.time <= kHrpMaxFillMs ? static_cast<int64_t>(row.time) : 0;
  if (v.event_writer_ == nullptr ||
      !emit_fill(*v.event_writer_, v.venue_id_, InstrumentId{instrument}, f)) {
    // Not booked: the page stops here and the retry reads this fill again.
    ++st.counters.fills_unpublished;
    QUOVIX_LOG_WARN(
        "{}: replayed fill {} not published (event ring full); the replay reads it "
        "again",
        v.config_.name, tid.view());
    v.replay_.row_unpublished();
    return false;
  }
  if (client) v.marks_.answer(*client);
  ++v.trade_counters_.events_published;
  ++st.counters.fills_replayed;
  ++v.status_.replayed_fills;
  return true;
}

}  // namespace quovix::venues::hyperliquid
