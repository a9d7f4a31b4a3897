// The Gemini REST reply readers on arbitrary bodies. The first input byte picks the reader
// (symbol details with their apply step, key check, open orders, positions, balances,
// margin, bulk cancel, order cancel, trades page, funding page, heartbeat); for the
// judgements the second byte picks the HTTP status. Any body is read or refused without a
// crash; a failure is a text naming its reply and leaves the reader's output exactly as it
// was. The outcome is compared with a plain simdjson DOM reading of the body: the root's
// shape, the element counts of pages (rows, dropped duplicates and skipped elements add up
// to the venue's entries), a text field or two, the flags the judgements look at.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "venues/gemini/account_pages.hpp"
#include "venues/gemini/replay_pages.hpp"
#include "venues/gemini/rest_replies.hpp"

using namespace quovix;
using namespace quovix::venues::gemini;
using quovix::venues::BalanceValues;
using quovix::venues::ReconcileRecord;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// compare clips the count to the length of s, so a text shorter than the prefix is unequal and
// does not throw: "sym" against "symbol details: " gives false.
bool starts(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The string member key of o, when it is one.
bool ref_string(const dom::object& o, const char* key, std::string_view& out) {
  dom::element e;
  // A missing key stops the chain before get_string, and out is written only on success. The view
  // points into the parser's own storage, so it holds until that parser parses again.
  return o.at_key(key).get(e) == SUCCESS && e.get_string().get(out) == SUCCESS;
}

// Wants the JSON literal true: a missing member, the number 1 or the string "true" gives false,
// which is how the order cancel check reads is_cancelled.
bool ref_true(const dom::object& o, const char* key) {
  dom::element e;
  bool b = false;
  return o.at_key(key).get(e) == SUCCESS && e.get_bool().get(b) == SUCCESS && b;
}

// 200 and 204 are the two entries that pass the 200 to 299 tests below. The 0 stands outside the
// HTTP range and must be judged as not ok.
constexpr int32_t kStatuses[] = {200, 204, 400, 403, 404, 406, 429, 500, 503, 0};

// Gives the fields non-default values so that a write by a failing apply step shows in the byte
// comparison. The inverse flag is set on purpose: the success path has to clear it.
Instrument sentinel_record() {
  Instrument r;
  r.id = 7;
  r.venue = 1;
  r.flags = kInstrumentEnabled | kInstrumentInverse;
  r.tick = 11;
  r.lot = 12;
  r.min_qty = 13;
  std::memcpy(r.quote, "USD", 3);
  r.quote_len = 3;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static dom::parser reference;
  // Both selector bytes must be present. At size 2 the body is empty, which the reference parser
  // rejects, so json is false.
  if (size < 2) return 0;
  const uint8_t pick = data[0] % 11;
  // The same byte also carries the transport failure in its top bit for cases 1 and 7. For example
  // 131 (0x83) gives index 1, status 204, together with a transport failure.
  const int32_t status = kStatuses[data[1] % (sizeof kStatuses / sizeof kStatuses[0])];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  dom::element root;
  // The third argument lets simdjson copy the body into a padded buffer, because the input ends
  // without the padding it needs. root, o and a all refer to this parse, so reference must not
  // parse again before the checks are done.
  const bool json = reference.parse(body.data(), body.size(), true).get(root) == SUCCESS;
  dom::object o;
  dom::array a;
  const bool object = json && root.get_object().get(o) == SUCCESS;
  const bool array = json && root.get_array().get(a) == SUCCESS;
  // Stays 0 when the root is not an array, so the count checks below also test array itself.
  const std::size_t entries = array ? a.size() : 0;

  switch (pick) {
    case 0: {
      SymbolDetails d;
      d.symbol = "untouched";
      d.tick_size = -5;
      const std::string e = read_symbol_details(body, d);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "symbol details: "));
      QUOVIX_FUZZ_CHECK(e.empty() || (d.symbol == "untouched" && d.tick_size == -5));
      // Binds both directions: text the DOM refuses must give exactly this message, and text the
      // DOM accepts must not give it.
      QUOVIX_FUZZ_CHECK(!json == (e == "symbol details: invalid JSON"));
      if (e.empty()) {
        QUOVIX_FUZZ_CHECK(object && !d.symbol.empty());
        std::string_view s;
        if (ref_string(o, "symbol", s)) QUOVIX_FUZZ_CHECK(s == d.symbol);
        const Instrument before = sentinel_record();
        Instrument record = before;
        const DetailsApplied r = apply_symbol_details("gem", "x", d, record);
        if (!r.error.empty()) {
          // Comparing the whole record byte by byte also covers fields that sentinel_record leaves
          // at their defaults.
          QUOVIX_FUZZ_CHECK(std::memcmp(&record, &before, sizeof record) == 0);
        } else {
          // The names cross over here: the record's tick comes from quote_increment, while its lot
          // comes from the details' tick_size.
          QUOVIX_FUZZ_CHECK(record.tick == d.quote_increment && d.quote_increment > 0);
          QUOVIX_FUZZ_CHECK(record.lot == d.tick_size && record.min_qty > 0);
          QUOVIX_FUZZ_CHECK(record.quote_view() == d.quote_currency);
          QUOVIX_FUZZ_CHECK((record.flags & kInstrumentInverse) == 0);
        }
      }
      break;
    }
    case 1: {
      const std::string_view transport = data[1] & 0x80 ? "timeout" : "";
      const KeyCheckVerdict v = judge_key_check("gem", "the API key", status, transport, body);
      // Accepted and refused exclude each other but may both be false, which leaves room for an
      // error that is not a refusal, such as a transport failure.
      QUOVIX_FUZZ_CHECK(v.accepted == v.error.empty());
      QUOVIX_FUZZ_CHECK(!(v.accepted && v.refused));
      // A refusal needs an error object from the venue.
      if (v.refused) {
        std::string_view result;
        QUOVIX_FUZZ_CHECK(transport.empty() && object && ref_string(o, "result", result) &&
                          result == "error");
      }
      break;
    }
    case 2: {
      std::vector<OrderRow> rows(1);
      rows[0].order_id = "held";
      const std::string e = read_orders(body, rows);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "orders: "));
      QUOVIX_FUZZ_CHECK(rows[0].order_id == "held");
      // Success means an array root with one new row per entry. An empty array must therefore
      // succeed (1 == 1 + 0), and one unreadable entry among three must fail the whole reply,
      // since 1 is not 1 + 3.
      QUOVIX_FUZZ_CHECK(e.empty() == (array && rows.size() == 1 + entries));
      if (!e.empty()) QUOVIX_FUZZ_CHECK(rows.size() == 1);
      if (e.empty() && entries > 0) {
        dom::object first;
        std::string_view id;
        // Rows are appended behind the held one, so entry 0 of the reply is rows[1].
        QUOVIX_FUZZ_CHECK(a.at(0).get_object().get(first) == SUCCESS);
        if (ref_string(first, "order_id", id)) QUOVIX_FUZZ_CHECK(id == rows[1].order_id);
        ReconcileRecord rec{};
        fill_order_row(rows[1], rec);
        QUOVIX_FUZZ_CHECK(rec.venue_order_id_len <= 40 && rec.filled == rows[1].executed_amount.raw);
      }
      break;
    }
    case 3: {
      std::vector<PositionRow> rows(1);
      rows[0].symbol = "held";
      const std::string e = read_positions(body, rows);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "positions: "));
      QUOVIX_FUZZ_CHECK(rows[0].symbol == "held");
      if (!e.empty()) QUOVIX_FUZZ_CHECK(rows.size() == 1);
      if (e.empty()) {
        dom::element list_e;
        dom::array list;
        // Two shapes are valid: a bare array, or an object whose openPositions is an array. list
        // is filled only in the second case, so the size check below picks its count by array.
        QUOVIX_FUZZ_CHECK(array || (object && o.at_key("openPositions").get(list_e) == SUCCESS &&
                                    list_e.get_array().get(list) == SUCCESS));
        QUOVIX_FUZZ_CHECK(rows.size() == 1 + (array ? entries : list.size()));
        for (std::size_t i = 1; i < rows.size(); ++i) QUOVIX_FUZZ_CHECK(!rows[i].symbol.empty());
      }
      break;
    }
    case 4: {
      std::vector<BalanceRow> rows(1);
      rows[0].currency = "held";
      const std::string e = read_balances(body, rows);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "balances: "));
      QUOVIX_FUZZ_CHECK(rows[0].currency == "held");
      QUOVIX_FUZZ_CHECK(e.empty() == (array && rows.size() == 1 + entries));
      if (!e.empty()) QUOVIX_FUZZ_CHECK(rows.size() == 1);
      // After a failure one row is left and the loop does not run. After a success the root is
      // known to be an array, so a.at(i - 1) finds the entry that belongs to row i.
      for (std::size_t i = 1; i < rows.size(); ++i) {
        const BalanceValues v = balance_values(rows[i]);
        QUOVIX_FUZZ_CHECK(v.locked >= 0 && v.free == rows[i].available.raw && v.equity == v.total);
        dom::object entry;
        std::string_view currency;
        QUOVIX_FUZZ_CHECK(a.at(i - 1).get_object().get(entry) == SUCCESS);
        if (ref_string(entry, "currency", currency)) QUOVIX_FUZZ_CHECK(currency == rows[i].currency);
      }
      break;
    }
    case 5: {
      MarginRow m;
      m.initial_margin = -77;
      const std::string e = read_margin(body, m);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "margin: "));
      if (!e.empty()) QUOVIX_FUZZ_CHECK(m.initial_margin == -77);
      if (e.empty()) QUOVIX_FUZZ_CHECK(object);
      std::string reason, message;
      // Asked whatever read_margin returned, since it judges the status and body by itself. Only a
      // positive answer is checked.
      if (is_no_derivatives_reply(status, false, body, reason, message)) {
        QUOVIX_FUZZ_CHECK(object && reason == "AccountNotOfTypeRequired");
      }
      break;
    }
    case 6: {
      uint64_t count = 99;
      std::vector<std::string> rejects = {"held"};
      const std::string e = read_cancel_reply(body, count, rejects);
      QUOVIX_FUZZ_CHECK(e.empty() || e == "cancel: invalid JSON" || e == "cancel: result not ok");
      if (!e.empty()) QUOVIX_FUZZ_CHECK(count == 99 && rejects.size() == 1 && rejects[0] == "held");
      std::string_view result;
      QUOVIX_FUZZ_CHECK(e.empty() == (object && ref_string(o, "result", result) && result == "ok"));
      if (e.empty()) {
        dom::element details_e, list_e;
        dom::object details;
        dom::array list;
        // A missing or wrongly typed details or cancelledOrders counts as zero orders, not as a
        // failure. {"result":"ok"} must turn the preset 99 into 0, so count is replaced and not
        // added to.
        const bool listed = o.at_key("details").get(details_e) == SUCCESS &&
                            details_e.get_object().get(details) == SUCCESS &&
                            details.at_key("cancelledOrders").get(list_e) == SUCCESS &&
                            list_e.get_array().get(list) == SUCCESS;
        QUOVIX_FUZZ_CHECK(count == (listed ? list.size() : 0));
      }
      const SessionCancelOutcome s = judge_session_cancel(status, "", body);
      // rejects began with "held", so an ok outcome can match only if the successful read replaced
      // the list instead of appending to it.
      QUOVIX_FUZZ_CHECK(s.ok == (status >= 200 && status <= 299 && e.empty() && rejects.empty()));
      break;
    }
    case 7: {
      const bool transport = (data[1] & 0x80) != 0;
      const OrderCancelOutcome c = judge_order_cancel(status, transport, body);
      const bool ok_status = !transport && status >= 200 && status <= 299;
      QUOVIX_FUZZ_CHECK(c.cancelled == (ok_status && object && ref_true(o, "is_cancelled")));
      QUOVIX_FUZZ_CHECK(c.cancelled || !c.text.empty());
      // Depends on transport and status alone. A 200 whose is_cancelled is false is not cancelled
      // and must carry a text, yet report_failure stays false.
      QUOVIX_FUZZ_CHECK(c.report_failure == !ok_status);
      break;
    }
    case 8: {
      TradePage page;
      page.rows.resize(1);
      page.rows[0].key = "held";
      page.duplicates = 3;
      const std::string e = read_trades_page(body, page);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "mytrades: "));
      if (!e.empty()) {
        QUOVIX_FUZZ_CHECK(page.rows.size() == 1 && page.rows[0].key == "held" &&
                          page.duplicates == 3);
        break;
      }
      // Unlike the row vectors above, a page is overwritten on success. For an empty array the sum
      // must be 0; the preset row and duplicates left in place would make it 4.
      QUOVIX_FUZZ_CHECK(array && page.rows.size() + page.duplicates == entries);
      // Counts the venue's entries before duplicates are dropped, so a full page still asks for
      // more even when few of its rows remain.
      QUOVIX_FUZZ_CHECK(page.more == (entries >= static_cast<std::size_t>(kMyTradesLimit)));
      for (std::size_t i = 0; i < page.rows.size(); ++i) {
        const auto& r = page.rows[i];
        QUOVIX_FUZZ_CHECK(!r.key.empty() && r.key == r.row.tid && r.time == r.row.timestamp_ms);
        QUOVIX_FUZZ_CHECK(r.time >= 0);
        if (i > 0) {
          // Rows run in ascending time with ties allowed, and neighbours must differ in key. This
          // order is what makes the last row's time the latest_ms checked below.
          QUOVIX_FUZZ_CHECK(page.rows[i - 1].time <= r.time);
          QUOVIX_FUZZ_CHECK(page.rows[i - 1].key != r.key);
        }
      }
      QUOVIX_FUZZ_CHECK(page.latest_ms == (page.rows.empty() ? 0 : page.rows.back().time));
      break;
    }
    case 9: {
      FundingPage page;
      page.rows.resize(1);
      page.rows[0].key = "held";
      page.skipped = 5;
      const std::string e = read_funding_page(body, page);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "fundingPayment: "));
      if (!e.empty()) {
        QUOVIX_FUZZ_CHECK(page.rows.size() == 1 && page.rows[0].key == "held" && page.skipped == 5);
        break;
      }
      // For example, ten entries with two duplicates and three skipped must leave five rows. The
      // preset skipped of 5 has to be reset for this to hold.
      QUOVIX_FUZZ_CHECK(array && page.rows.size() + page.duplicates + page.skipped == entries);
      QUOVIX_FUZZ_CHECK(!page.more);
      for (const auto& r : page.rows) {
        QUOVIX_FUZZ_CHECK(r.key == "funding:" + r.row.id && r.row.id.size() <= kFundingIdMax);
        // The id must be reproducible from the row's own symbol and timestamp, so the same payment
        // read again gets the same key.
        QUOVIX_FUZZ_CHECK(r.row.id == funding_id(r.row.instrument_symbol, r.row.timestamp_ms));
      }
      break;
    }
    case 10: {
      const bool accepted = heartbeat_accepted(status, false, body);
      std::string_view result;
      // An exact equivalence: a 204 carrying {"result":"ok"} is accepted, and a 200 with another
      // result or a root that is not an object is not.
      QUOVIX_FUZZ_CHECK(accepted == (status >= 200 && status <= 299 && object &&
                                     ref_string(o, "result", result) && result == "ok"));
      break;
    }
    default:
      break;
  }
  return 0;
}
