#include "venues/gemini/replay_pages.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <simdjson.h>

#include "quovix/core/decimal.hpp"
#include "quovix/core/text.hpp"
#include "venues/gemini/errors.hpp"
#include "venues/gemini/rest_replies.hpp"

namespace quovix::venues::gemini {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// Row times become event times in ns: later ones would overflow there.
constexpr int64_t kRpMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000;

bool rp_time_ok(int64_t ms) noexcept { return ms >= 0 && ms <= kRpMaxMs; }

bool rp_literal_true(const dom::object& o, std::string_view key) noexcept {
  dom::element v;
  bool b = false;
  return o.at_key(key).get(v) == SUCCESS && v.get_bool().get(b) == SUCCESS && b;
}

bool rp_string_is(const dom::object& o, std::string_view key, std::string_view want) noexcept {
  dom::element v;
  std::string_view s;
  return o.at_key(key).get(v) == SUCCESS && v.get_string().get(s) == SUCCESS && s == want;
}

bool rp_object(const dom::object& o, std::string_view key, dom::object& out) noexcept {
  dom::element v;
  return o.at_key(key).get(v) == SUCCESS && v.get_object().get(out) == SUCCESS;
}

std::string rp_trade(const dom::object& o, TradeRow& t) {
  t.tid = json_text(o, "tid");
  t.order_id = json_text(o, "order_id");
  t.client_order_id = json_text(o, "client_order_id");
  t.symbol = json_text(o, "symbol");
  t.fee_currency = json_text(o, "fee_currency");
  t.break_kind = json_text(o, "break");
  t.is_buy = rp_string_is(o, "type", "Buy");
  t.aggressor = rp_literal_true(o, "aggressor");
  if (t.tid.empty()) return "mytrades: entry without tid";
  if (!json_decimal(o, "price", t.price)) return "mytrades: bad price for " + t.tid;
  // The venue writes amounts and fees with up to ten decimals: they round at the eighth
  // rather than fail the page (or zero the fee) for good.
  if (!json_amount_field(o, "amount", t.amount)) return "mytrades: bad amount for " + t.tid;
  int64_t fee = 0;
  t.fee_amount = json_amount_field(o, "fee_amount", fee) ? fee : 0;
  int64_t ms = 0;
  if (!json_int(o, "timestampms", ms)) {
    int64_t s = 0;
    if (!json_int(o, "timestamp", s)) return "mytrades: no timestamp for " + t.tid;
    if (__builtin_mul_overflow(s, int64_t{1000}, &ms)) {
      return "mytrades: timestamp out of range for " + t.tid;
    }
  }
  if (!rp_time_ok(ms)) return "mytrades: timestamp out of range for " + t.tid;
  t.timestamp_ms = ms;
  return {};
}

// One element: false with the page's error, or true with row set or skipped set.
std::string rp_funding(const dom::element& e, FundingRow& f, bool& skipped) {
  dom::object outer;
  dom::object h;
  skipped = e.get_object().get(outer) != SUCCESS || !rp_object(outer, "hourlyFundingTransfer", h);
  if (skipped) return {};
  f.instrument_symbol = json_text(h, "instrumentSymbol");
  f.asset_code = json_text(h, "assetCode");
  if (!json_int(h, "timestamp", f.timestamp_ms)) return "fundingPayment: entry without timestamp";
  if (!rp_time_ok(f.timestamp_ms)) return "fundingPayment: timestamp out of range";
  dom::object quantity;
  if (!rp_object(h, "quantity", quantity) || !json_money(quantity, "value", f.amount)) {
    return "fundingPayment: bad quantity";
  }
  if (f.asset_code.empty()) f.asset_code = json_text(quantity, "currency");
  // The transfer carries its direction; an element that has it only outside is read there.
  dom::element present;
  const std::string action = h.at_key("action").get(present) == SUCCESS
                                 ? json_text(h, "action")
                                 : json_text(outer, "action");
  if (iequals(action, "Debit")) {
    // json_money stays strictly inside the range, so the negation cannot overflow.
    f.amount = -f.amount;
  } else if (!iequals(action, "Credit")) {
    return "fundingPayment: unknown action " + action;
  }
  f.id = funding_id(f.instrument_symbol, f.timestamp_ms);
  return {};
}

// Drops entries whose key an earlier entry of the page holds (reply order), counting
// them, then orders the page by time, keeping the reply order among equal times.
template <class Entry>
uint64_t rp_dedupe_sort(std::vector<Entry>& rows) {
  std::unordered_set<std::string> keys;
  keys.reserve(rows.size());
  std::vector<Entry> kept;
  kept.reserve(rows.size());
  for (Entry& r : rows) {
    if (keys.insert(r.key).second) kept.push_back(std::move(r));
  }
  const uint64_t dropped = rows.size() - kept.size();
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Entry& a, const Entry& b) { return a.time < b.time; });
  rows = std::move(kept);
  return dropped;
}

}  // namespace

std::string read_trades_page(std::string_view body, TradePage& page) {
  dom::parser parser;
  dom::array list;
  std::string error = read_array_reply(body, "mytrades", parser, list);
  if (!error.empty()) return error;
  std::vector<TradePage::Entry> rows;
  rows.reserve(list.size());
  for (const dom::element e : list) {
    dom::object o;
    TradePage::Entry entry;
    if (e.get_object().get(o) != SUCCESS) return "mytrades: entry without tid";
    error = rp_trade(o, entry.row);
    if (!error.empty()) return error;
    entry.time = entry.row.timestamp_ms;
    entry.key = entry.row.tid;
    rows.push_back(std::move(entry));
  }
  // Fullness counts the venue's entries: a full page that names a trade twice still has
  // more behind it.
  const bool full = static_cast<int64_t>(list.size()) >= kMyTradesLimit;
  const uint64_t duplicates = rp_dedupe_sort(rows);
  page.latest_ms = rows.empty() ? 0 : rows.back().time;
  page.rows = std::move(rows);
  page.more = full;
  page.cursor.clear();
  page.duplicates = duplicates;
  return {};
}

bool trade_bookable(const TradeRow& row) noexcept { return row.break_kind != "full"; }

std::string funding_id(std::string_view symbol, int64_t timestamp_ms) {
  char digits[kIntMaxChars];
  std::string id(symbol);
  id.push_back(':');
  id.append(digits, format_int(timestamp_ms, digits));
  if (id.size() > kFundingIdMax) id.resize(kFundingIdMax);
  return id;
}

std::string funding_key(std::string_view id) { return "funding:" + std::string(id); }

std::string read_funding_page(std::string_view body, FundingPage& page) {
  dom::parser parser;
  dom::array list;
  std::string error = read_array_reply(body, "fundingPayment", parser, list);
  if (!error.empty()) return error;
  std::vector<FundingPage::Entry> rows;
  rows.reserve(list.size());
  uint64_t skipped = 0;
  for (const dom::element e : list) {
    FundingPage::Entry entry;
    bool skip = false;
    error = rp_funding(e, entry.row, skip);
    if (!error.empty()) return error;
    if (skip) {
      ++skipped;
      continue;
    }
    entry.time = entry.row.timestamp_ms;
    entry.key = funding_key(entry.row.id);
    rows.push_back(std::move(entry));
  }
  const uint64_t duplicates = rp_dedupe_sort(rows);
  page.rows = std::move(rows);
  page.more = false;
  page.cursor.clear();
  page.duplicates = duplicates;
  page.skipped = skipped;
  return {};
}

}  // namespace quovix::venues::gemini
