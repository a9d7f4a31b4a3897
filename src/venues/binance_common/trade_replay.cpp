/*
 * Turns trade pages into fills and audit records and decides which pages may be stored.
 * read_trade_page fills the page and lists its unreadable rows; judge_trade_page takes its result
 * code and that list and answers whether to store the page or ask again. For a row whose order is
 * unknown, trade_lookup_ref names the order and take_order_lookup puts the answer into the id map.
 * The functions keep no state of their own: failure counts, id map and streams belong to the
 * caller.
 */
#include "venues/binance_common/trade_replay.hpp"

#include <algorithm>

#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "venues/binance_common/list_replies.hpp"
#include "venues/binance_common/small_replies.hpp"

namespace quovix::venues::binance {

uint8_t read_trade_page(simdjson::ondemand::parser& parser, std::size_t len, const char* text,
                        bool futures_keys, MyTradePage& page,
                        std::vector<UnreadableRow>& unreadable) {
  page.rows.clear();
  page.more = false;
  page.cursor.clear();
  unreadable.clear();
  auto on_row = [&](const MyTradeRecord& rec) {
    // With both fields bad the row is listed once, for its price; it is still added to the page
    // below.
    const bool price_ok = static_cast<bool>(parse_decimal(rec.price));
    if (!price_ok || !parse_decimal(rec.qty)) {
      const std::string_view bad = price_ok ? rec.qty : rec.price;
      unreadable.push_back(
          UnreadableRow{rec.id, price_ok, std::string(bad.substr(0, kUnreadableTextShown))});
    }
    MyTradePageRow r;
    r.time = rec.time;
    r.id = rec.id;
    r.key = trade_id_text(rec.id);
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
  const uint8_t rc = parse_my_trades(parser, len, text, futures_keys, on_row);
  // Rows are added while the body is still being parsed, so an error further on would otherwise
  // leave half a page behind.
  if (rc != kListReplyOk) {
    page.rows.clear();
    unreadable.clear();
  }
  return rc;
}

namespace {

// Counts a page failed by its first unreadable row; true when the same page has already
// failed kUnreadableFailures times because of that row, which is then given up.
bool give_up_row(UnreadableTrade& last, const ReplayQuery& q, const UnreadableRow& row) {
  // The page is the same when from id and window start agree, the row when trade id and bad field
  // agree. With a limit of 3, readings one to three count up and return false, and the fourth
  // returns true.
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

}  // namespace

TradePageVerdict judge_trade_page(uint8_t rc, bool audit, const ReplayQuery& query,
                                  uint64_t streams, std::vector<UnreadableTrade>& last,
                                  const std::vector<UnreadableRow>& unreadable) {
  // A body that did not parse says nothing about its rows, so the counts stay as they are.
  if (rc != kListReplyOk) return TradePageVerdict::AskAgain;
  bool give_up = false;
  if (!audit) {
    if (last.size() < streams) last.resize(streams);
    if (query.stream < last.size()) {
      UnreadableTrade& l = last[query.stream];
      if (unreadable.empty()) {
        // One readable page wipes the count: only failures in a row add up.
        l = UnreadableTrade{};
      } else {
        // Only the first unreadable row is counted, but the verdict covers the whole page.
        give_up = give_up_row(l, query, unreadable.front());
      }
    }
  }
  if (unreadable.empty()) return TradePageVerdict::Take;
  return give_up ? TradePageVerdict::GiveUpRows : TradePageVerdict::AskAgain;
}

void log_skipped_trades(std::string_view venue, std::string_view path, std::string_view symbol,
                        const std::vector<UnreadableRow>& rows) noexcept {
  for (const UnreadableRow& r : rows) {
    QUOVIX_LOG_ERROR(
        "{}: {} {} trade {}: {} \"{}\" cannot be read; the row is skipped after {} failed "
        "pages and its fill is not booked",
        venue, path, symbol, r.id, r.qty ? "qty" : "price", r.text, kUnreadableFailures);
  }
}

// Makes the same two parses as trade_fill, so a row accepted here is not refused there.
bool trade_row_readable(const MyTradeRow& row) noexcept {
  return parse_decimal(row.price) && parse_decimal(row.qty);
}

std::string trade_lookup_ref(const MyTradeRow& row, const BoundedIdMap& order_ids) {
  // The test for a positive order id comes first, which keeps the cast to unsigned from wrapping.
  if (row.order_id <= 0 || order_ids.find(static_cast<uint64_t>(row.order_id)) ||
      !trade_row_readable(row)) {
    return {};
  }
  return trade_id_text(row.order_id);
}

bool take_order_lookup(simdjson::ondemand::parser& parser, std::size_t len, const char* text,
                       int64_t order_id, BoundedIdMap& order_ids) noexcept {
  int64_t named = 0;
  std::string_view client_text;
  // A reply naming another order is refused, or this order would be tied to that one's client id.
  if (parse_order_status(parser, len, text, named, client_text) != 0 || named != order_id) {
    return false;
  }
  const ParsedClientOrderId cid = parse_client_order_id(client_text);
  // A client id that does not parse, or is zero, stores nothing yet still returns true: the lookup
  // was answered.
  if (cid.ok && cid.id.get() != 0) order_ids.put(static_cast<uint64_t>(order_id), cid.id.get());
  return true;
}

std::string trade_id_text(int64_t v) {
  char digits[kIntMaxChars];
  return std::string(digits, format_int(v, digits));
}

void apply_resume_data(ReplaySchedulerBase& replay, const std::vector<uint32_t>& subscribed,
                       std::vector<ResumeMark>& marks, std::vector<BookedTrades>& booked) {
  // A stream's number is its instrument's position in subscribed: with {7, 3, 9}, instrument 9 is
  // stream 2.
  auto stream_of = [&](uint32_t instrument) -> ReplaySchedulerBase::Stream* {
    const auto at = std::find(subscribed.begin(), subscribed.end(), instrument);
    return at == subscribed.end() ? nullptr
                                  : replay.stream(static_cast<uint64_t>(at - subscribed.begin()));
  };
  for (const ResumeMark& m : marks) {
    if (m.next_trade_id <= 0) continue;
    if (ReplaySchedulerBase::Stream* s = stream_of(m.instrument)) s->cursor_id = m.next_trade_id;
  }
  for (BookedTrades& t : booked) {
    ReplaySchedulerBase::Stream* s = stream_of(t.instrument);
    if (s == nullptr) continue;
    std::sort(t.trade_ids.begin(), t.trade_ids.end());
    // Replaces the stream's earlier ids, so of two entries for one instrument the later wins.
    s->applied_ids = std::move(t.trade_ids);
  }
  marks.clear();
  booked.clear();
}

bool trades_may_be_missed(int64_t since_ms, int64_t venue_now_ms, int64_t mono_now_ns,
                          int64_t session_start_ns, int64_t last_ns) noexcept {
  // Without a known session start nothing can be ruled out.
  if (session_start_ns == 0) return true;
  // At venue time 10000, an instant 3 s ago becomes 7000; activity then counts for a since_ms of
  // 7000 but not of 7001.
  auto to_venue = [&](int64_t instant) { return venue_now_ms - (mono_now_ns - instant) / 1'000'000; };
  if (since_ms < to_venue(session_start_ns)) return true;
  if (last_ns == 0) return false;
  return to_venue(last_ns) >= since_ms;
}

bool trade_fill(const MyTradeRow& row, const Instrument& in, ClientOrderId client_order_id,
                uint8_t flags, TradeFillTexts& texts, FillFields& out) noexcept {
  const DecimalResult price = parse_decimal(row.price);
  const DecimalResult qty = parse_decimal(row.qty);
  if (!price || !qty) return false;
  // Reset only after both parses, so a refused row leaves out unchanged.
  out = FillFields{};
  out.client_order_id = client_order_id;
  const DecimalResult fee = parse_decimal(row.commission);
  // A zero or unreadable commission leaves fee and fee asset at their defaults.
  if (fee && fee.value() != 0) {
    out.fee = fee.value();
    const std::string_view asset = row.commission_asset;
    if (asset.empty() || iequals(asset, in.quote_view())) {
      out.fee_asset = FeeAsset::Quote;
    } else if (iequals(asset, in.base_view())) {
      out.fee_asset = FeeAsset::Base;
    } else {
      out.fee_asset = FeeAsset::Other;
    }
  }
  out.venue_order_id = std::string_view(texts.order, format_int(row.order_id, texts.order));
  out.trade_id = std::string_view(texts.trade, format_int(row.id, texts.trade));
  out.side = row.is_buyer ? 0 : 1;
  out.price = price.value();
  out.qty = qty.value();
  out.liquidity = row.is_maker ? FillLiquidity::Maker : FillLiquidity::Taker;
  out.trade_ms = row.time;
  out.flags = flags;
  return true;
}

bool trade_audit_fill(std::string_view venue, std::string_view symbol, const MyTradeRow& row,
                      AuditFill& out) {
  // out is written field by field and not reset, so it should come in fresh: a row without an
  // order or a readable commission leaves those fields as they were.
  const DecimalResult price = parse_decimal(row.price);
  const DecimalResult qty = parse_decimal(row.qty);
  if (!price || !qty) return false;
  out.venue.assign(venue);
  out.symbol.assign(symbol);
  out.exec_id = trade_id_text(row.id);
  if (row.order_id > 0) out.venue_order_id = trade_id_text(row.order_id);
  out.sell = !row.is_buyer;
  out.price = price.value();
  out.qty = qty.value();
  const DecimalResult fee = parse_decimal(row.commission);
  if (fee) {
    out.fee = fee.value();
    // Tells a fee of zero from one that could not be read.
    out.fee_known = true;
  }
  out.fee_asset = row.commission_asset;
  out.exch_ms = row.time;
  return true;
}

}  // namespace quovix::venues::binance
