// The Bybit reconcile and replay pages (GET /v5/order/realtime, GET /v5/execution/list) and
// their query texts on arbitrary input: read or refused with their texts, never a crash,
// never half a page; every answer agrees with a plain simdjson DOM reading of the body.
//
// First input byte: the reader (low two bits); the rest is the body, or for the queries
// the values drawn from it.

#include <simdjson.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/bybit/reconcile_readers.hpp"
#include "venues/bybit/replay_readers.hpp"

using namespace quovix;
using namespace quovix::venues::bybit;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// The venue number the pages are read under. The index also holds a symbol of the next venue
// number, so a lookup that ignored the venue would show up as a wrong instrument.
constexpr uint8_t kVenue = 2;

// ---- the plain reading ----

struct Plain {
  // Elements and string views taken from root point into this parser's buffers, so a Plain must
  // stay alive, and must not parse again, while they are in use.
  dom::parser parser;
  dom::element root;
  bool ok = false;
  explicit Plain(const fuzz::Padded& text) {
    // The false stops simdjson from making its own padded copy: it reads past the text's end in
    // place, so the text must come with padding, as fuzz::Padded gives it.
    ok = parser.parse(text.data(), text.size(), false).get(root) == SUCCESS;
  }
};

// A parent that is no object and an absent key give the same false. With a repeated key at_key
// takes the first one, so the page readers are held to the first as well.
bool member(const dom::element& e, const char* key, dom::element& out) {
  dom::object o;
  return e.get_object().get(o) == SUCCESS && o.at_key(key).get(out) == SUCCESS;
}

bool text_of(const dom::element& e, const char* key, std::string_view& out) {
  dom::element m;
  return member(e, key, m) && m.get_string().get(out) == SUCCESS;
}

// Absent, null and non-string members all become "", which is what the optional fields of a record
// are compared with.
std::string text_or_empty(const dom::element& e, const char* key) {
  std::string_view v;
  return text_of(e, key, v) ? std::string(v) : std::string();
}

// The default value means accepted: refusal None with an empty text. Any refusal sets both, and
// both are compared with the reader's verdict.
struct Want {
  PageRefusal refusal = PageRefusal::None;
  std::string text;
};

// The envelope and the list as the plain reading tells them; refusal None with list set.
Want plain_list(const Plain& p, const std::string& label, dom::element& result, dom::array& list) {
  // The order of these checks is part of what is compared: a body with several faults must be
  // refused with the text of the first one met here.
  if (!p.ok) return {PageRefusal::Malformed, label + ": invalid JSON"};
  // A root such as [] is Malformed, while an object lacking the member is a RetCode refusal,
  // though the text is the same in both cases.
  if (!p.root.is_object()) return {PageRefusal::Malformed, label + ": missing retCode"};
  dom::element code;
  int64_t c = 0;
  // Only a JSON integer counts: "0" in quotes or 0.0 is treated as missing, not as success.
  if (!member(p.root, "retCode", code) || code.get_int64().get(c) != SUCCESS) {
    return {PageRefusal::RetCode, label + ": missing retCode"};
  }
  if (c != 0) {
    // Without a retMsg the text still ends in the separating space, as in "order/realtime: retCode
    // 7 ".
    return {PageRefusal::RetCode,
            label + ": retCode " + std::to_string(c) + " " + text_or_empty(p.root, "retMsg")};
  }
  if (!member(p.root, "result", result)) return {PageRefusal::Malformed, label + ": missing result"};
  dom::element l;
  if (!member(result, "list", l) || l.get_array().get(list) != SUCCESS) {
    return {PageRefusal::Malformed, label + ": missing result.list"};
  }
  return {};
}

// Entries count from zero: the third bad entry of a list reads "execution/list: entry 2 is not an
// object".
std::string entry_text(const std::string& label, std::size_t i, const std::string& what) {
  return label + ": entry " + std::to_string(i) + " " + what;
}

// ---- open orders ----

void check_open_orders(dom::parser& parser, const fuzz::Padded& text) {
  // The outputs start with stale contents, so the checks below also prove that the reader replaces
  // them on success and clears them on refusal, instead of appending or leaving them.
  std::vector<OpenOrderRecord> rows(2);
  std::string cursor = "old";
  const PageVerdict got = read_open_orders_page(parser, text.view(), rows, cursor);
  const Plain p(text);
  const std::string label = "order/realtime";
  dom::element result;
  dom::array list;
  Want want = plain_list(p, label, result, list);
  std::vector<dom::element> entries;
  if (want.refusal == PageRefusal::None) {
    // The order decides which key a fault names: an entry lacking both orderId and symbol is
    // reported for orderId. An empty string is accepted for all six.
    static const char* const kRequired[] = {"orderId", "symbol", "price", "qty", "side", "orderStatus"};
    for (const dom::element e : list) {
      // Every earlier entry was pushed, so entries.size() is the index of the entry at hand.
      if (!e.is_object()) {
        want = {PageRefusal::Malformed, entry_text(label, entries.size(), "is not an object")};
        break;
      }
      std::string_view v;
      for (const char* key : kRequired) {
        if (!text_of(e, key, v)) {
          want = {PageRefusal::Malformed,
                  entry_text(label, entries.size(), std::string("without a string ") + key)};
          break;
        }
      }
      // The break above leaves only the key loop. Without this one the bad entry would be kept and
      // a later fault could overwrite the first.
      if (want.refusal != PageRefusal::None) break;
      entries.push_back(e);
    }
  }
  QUOVIX_FUZZ_CHECK(got.refusal == want.refusal && got.text == want.text);
  QUOVIX_FUZZ_CHECK(got.ok() == want.text.empty());
  if (!got.ok()) {
    // A refusal at entry 3 must not leave entries 0 to 2 behind: the caller gets a whole page or
    // nothing.
    QUOVIX_FUZZ_CHECK(rows.empty() && cursor.empty());
    return;
  }
  // An empty list is a valid page of no rows, and a missing nextPageCursor gives an empty cursor.
  QUOVIX_FUZZ_CHECK(rows.size() == entries.size() &&
                    cursor == text_or_empty(result, "nextPageCursor"));
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const dom::element& e = entries[n];
    const OpenOrderRecord& r = rows[n];
    QUOVIX_FUZZ_CHECK(r.order_id == text_or_empty(e, "orderId"));
    QUOVIX_FUZZ_CHECK(r.symbol == text_or_empty(e, "symbol"));
    QUOVIX_FUZZ_CHECK(r.price == text_or_empty(e, "price"));
    QUOVIX_FUZZ_CHECK(r.qty == text_or_empty(e, "qty"));
    QUOVIX_FUZZ_CHECK(r.side == text_or_empty(e, "side"));
    QUOVIX_FUZZ_CHECK(r.status == text_or_empty(e, "orderStatus"));
    // This field and the next are optional, so an entry without them, or with a number in their
    // place, must still be accepted with "".
    QUOVIX_FUZZ_CHECK(r.order_link_id == text_or_empty(e, "orderLinkId"));
    QUOVIX_FUZZ_CHECK(r.cum_exec_qty == text_or_empty(e, "cumExecQty"));
  }
}

// ---- executions ----

// The row an entry must give, or the fault text after "entry <i> ".
std::string plain_exec_row(const dom::element& e, const InstrumentIndex& symbols,
                           BybitCategory category, ExecPageRow& out) {
  if (!e.is_object()) return "is not an object";
  std::string_view symbol;
  std::string_view id;
  std::string_view type;
  if (!text_of(e, "symbol", symbol)) return "without a string symbol";
  // An empty execId is refused with the same text as a missing one, since the id is what tells
  // rows apart later.
  if (!text_of(e, "execId", id) || id.empty()) return "without a string execId";
  if (!text_of(e, "execType", type)) return "without a string execType";
  // Depends on the type alone, so the order fields are also waived for a Funding entry read under
  // Spot, although such a row is not marked as funding further down.
  const bool funding_type = type == "Funding";
  for (const char* key : {"orderId", "side", "execPrice", "execQty"}) {
    std::string_view v;
    if (!funding_type && !text_of(e, key, v)) return std::string("without a string ") + key;
  }
  std::string_view time;
  if (!text_of(e, "execTime", time)) return "without a string execTime";
  const DecimalResult ms = parse_int(time);
  if (!ms) return "has an unreadable execTime";
  ExecRow& r = out.row;
  // An unknown symbol is no fault here: what find returns is stored as it is and the page still
  // stands.
  r.instrument = symbols.find(kVenue, symbol);
  r.exec_id = std::string(id);
  r.order_id = text_or_empty(e, "orderId");
  r.order_link_id = text_or_empty(e, "orderLinkId");
  r.exec_price = text_or_empty(e, "execPrice");
  r.exec_qty = text_or_empty(e, "execQty");
  r.exec_fee = text_or_empty(e, "execFee");
  r.fee_currency = text_or_empty(e, "feeCurrency");
  r.fee_rate = text_or_empty(e, "feeRate");
  r.exec_time_ms = ms.value();
  r.sell = text_or_empty(e, "side") == "Sell";
  dom::element m;
  bool maker = false;
  // maker is looked at only after get_bool succeeded, so a missing or non-boolean isMaker counts
  // as false.
  r.maker = member(e, "isMaker", m) && m.get_bool().get(maker) == SUCCESS && maker;
  // Both marks may be false at once, as for "BustTrade", or for "Funding" under Spot.
  r.trade = type == "Trade";
  r.funding = funding_type && category == BybitCategory::Linear;
  out.time = r.exec_time_ms;
  out.id = 0;
  // The prefix keeps a funding and a trade with the same execId apart: "a1" becomes "funding:a1"
  // for the one and stays "a1" for the other. r.funding must be set before this.
  out.key = (r.funding != 0 ? "funding:" : "") + r.exec_id;
  return {};
}

void check_executions(dom::parser& parser, const InstrumentIndex& symbols, BybitCategory category,
                      const fuzz::Padded& text) {
  ExecPage page;
  page.rows.resize(1);
  page.more = true;
  page.cursor = "old";
  page.repeats = 9;
  const PageVerdict got = read_executions_page(parser, text.view(), symbols, kVenue, category, page);
  const Plain p(text);
  const std::string label = "execution/list";
  dom::element result;
  dom::array list;
  Want want = plain_list(p, label, result, list);
  std::vector<ExecPageRow> rows;
  if (want.refusal == PageRefusal::None) {
    std::size_t i = 0;
    for (const dom::element e : list) {
      ExecPageRow row;
      const std::string fault = plain_exec_row(e, symbols, category, row);
      if (!fault.empty()) {
        want = {PageRefusal::Malformed, entry_text(label, i, fault)};
        break;
      }
      rows.push_back(std::move(row));
      ++i;
    }
  }
  // One identity: all its rows alike keep the first; else the least such identity refuses.
  std::vector<ExecPageRow> kept;
  uint32_t repeats = 0;
  if (want.refusal == PageRefusal::None) {
    // The pointers go into rows, which must not change from here on. The map is sorted by key, so
    // with conflicts under both "b" and "a" the refusal names "a", whatever their order on the
    // page.
    std::map<std::string, std::vector<const ExecRow*>> by_key;
    for (const ExecPageRow& r : rows) by_key[r.key].push_back(&r.row);
    for (const auto& [key, same] : by_key) {
      for (const ExecRow* r : same) {
        // Comparing each row with the first is enough: if all equal the first, they equal each
        // other.
        if (!(*r == *same.front())) {
          want = {PageRefusal::Malformed, label + ": " + key + " twice with different fields"};
          break;
        }
      }
      if (want.refusal != PageRefusal::None) break;
    }
    std::map<std::string, bool> seen;
    for (const ExecPageRow& r : rows) {
      // operator[] adds a false entry at the first meeting, so three equal rows give one kept row,
      // in its first place, and repeats 2.
      if (seen[r.key]) {
        ++repeats;
      } else {
        seen[r.key] = true;
        kept.push_back(r);
      }
    }
  }
  QUOVIX_FUZZ_CHECK(got.refusal == want.refusal && got.text == want.text);
  if (!got.ok()) {
    QUOVIX_FUZZ_CHECK(page.rows.empty() && !page.more && page.cursor.empty() && page.repeats == 0);
    return;
  }
  QUOVIX_FUZZ_CHECK(page.rows.size() == kept.size() && page.repeats == repeats);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const ExecPageRow& a = page.rows[i];
    const ExecPageRow& b = kept[i];
    QUOVIX_FUZZ_CHECK(a.time == b.time && a.id == 0 && a.key == b.key && a.row == b.row);
  }
  // more follows from the cursor alone: even a page with an empty list has more when a cursor came
  // with it.
  const std::string next = text_or_empty(result, "nextPageCursor");
  QUOVIX_FUZZ_CHECK(page.cursor == next && page.more == !next.empty());
}

// ---- the queries ----

bool query_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '%' || c == '=' || c == '&';
}

// The names of the query's pairs in order; every pair one '=', every byte a query byte.
std::vector<std::string> query_names(const std::string& q) {
  std::vector<std::string> names;
  std::size_t at = 0;
  // The <= gives an empty last pair when q is empty or ends in '&', and that pair then fails the
  // '=' check. For "a=1&b=2" the pairs start at 0 and 4, and at 8 the loop ends.
  while (at <= q.size()) {
    std::size_t end = q.find('&', at);
    if (end == std::string::npos) end = q.size();
    const std::string pair = q.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    QUOVIX_FUZZ_CHECK(eq != std::string::npos && pair.find('=', eq + 1) == std::string::npos);
    names.push_back(pair.substr(0, eq));
    at = end + 1;
  }
  for (const char c : q) QUOVIX_FUZZ_CHECK(query_byte(c));
  return names;
}

void check_queries(const uint8_t* data, std::size_t size) {
  fuzz::Draw d(data, size);
  const BybitCategory category = (d.byte() & 1) != 0 ? BybitCategory::Linear : BybitCategory::Spot;
  // Up to 7 arbitrary bytes, and up to 255 for the cursor below, so separators and control bytes
  // occur and must come out escaped.
  const std::string coin(d.bytes(d.byte() % 8));
  const std::string cursor(d.bytes(d.byte()));
  const int64_t start = d.take<int64_t>();
  const int64_t end = d.take<int64_t>();
  const std::string cat = category == BybitCategory::Linear ? "linear" : "spot";

  const std::string oq = open_orders_query(category, coin, cursor);
  // For linear a settle coin is required, and without one the encoder gives no query at all; for
  // spot the coin is simply left out.
  if (category == BybitCategory::Linear && coin.empty()) {
    QUOVIX_FUZZ_CHECK(oq.empty());
  } else {
    std::vector<std::string> want = {"category"};
    if (!coin.empty()) want.push_back("settleCoin");
    want.push_back("limit");
    if (!cursor.empty()) want.push_back("cursor");
    QUOVIX_FUZZ_CHECK(query_names(oq) == want);
    QUOVIX_FUZZ_CHECK(oq.starts_with("category=" + cat + "&"));
    QUOVIX_FUZZ_CHECK(oq.find("&limit=50") != std::string::npos);
  }

  const std::string eq = executions_query(category, start, end, cursor);
  // A start below 1 yields no query, whatever the end and the cursor are.
  if (start < 1) {
    QUOVIX_FUZZ_CHECK(eq.empty());
    return;
  }
  std::vector<std::string> want = {"category", "startTime"};
  // An end of zero or less means no upper bound and is left out. An end before the start is not
  // refused here.
  if (end > 0) want.push_back("endTime");
  want.push_back("limit");
  if (!cursor.empty()) want.push_back("cursor");
  QUOVIX_FUZZ_CHECK(query_names(eq) == want);
  std::string head = "category=" + cat + "&startTime=" + std::to_string(start);
  if (end > 0) head += "&endTime=" + std::to_string(end);
  head += "&limit=100";
  QUOVIX_FUZZ_CHECK(eq.starts_with(head));
  // A cursor of query bytes only (the venue's own form) goes as it came.
  bool plain = true;
  // '%' passes this test, so a cursor that came percent-encoded must not be encoded again: "a%3D"
  // stays "a%3D" and does not become "a%253D".
  for (const char c : cursor) plain = plain && query_byte(c) && c != '=' && c != '&';
  if (plain && !cursor.empty()) QUOVIX_FUZZ_CHECK(eq == head + "&cursor=" + cursor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Made once and reused by every run, so state left by one input meets the next, as it does with
  // a parser that lives as long as its connection.
  static auto* parser = new dom::parser();
  static auto* symbols = [] {
    // The instrument numbers leave a gap, so a reader that gave back a position in place of the
    // stored number would be caught with ETHUSDT.
    auto* s = new InstrumentIndex();
    (void)s->insert(kVenue, 0, "BTCUSDT");
    (void)s->insert(kVenue, 5, "ETHUSDT");
    (void)s->insert(kVenue + 1, 6, "SOLUSDT");
    return s;
  }();
  // Without a first byte there is no reader to pick, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const uint8_t which = data[0];
  const fuzz::Padded text(data + 1, size - 1);
  // Only the remainder counts, so 2 and 6 both read executions under Spot.
  switch (which % 4) {
    case 0: check_open_orders(*parser, text); break;
    case 1: check_executions(*parser, *symbols, BybitCategory::Linear, text); break;
    case 2: check_executions(*parser, *symbols, BybitCategory::Spot, text); break;
    default: check_queries(data + 1, size - 1); break;
  }
  return 0;
}
