// The OKX wholesale-cancel requests and the reconcile and replay pages on arbitrary input:
// the writers refuse exactly what they must and write JSON that reads back to the values
// given; the readers read or refuse with their texts, never a crash, and every answer
// (text and rows) agrees with a plain simdjson DOM reading of the same members.
//
// First input byte: the reader (its value modulo 10; 9 runs them all); for the balance
// reply the account level is (byte / 10) modulo 6. The rest is the body, or for the
// writers the values drawn from it.

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "venues/okx/account_pages.hpp"
#include "venues/okx/cancel_requests.hpp"
#include "venues/okx/replay_pages.hpp"

using namespace quovix;
using namespace quovix::venues::okx;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// ---- the plain reading ----

struct Plain {
  dom::parser parser;
  dom::element root;
  bool ok = false;
  explicit Plain(std::string_view body) {
    const fuzz::Padded copy(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    ok = parser.parse(copy.data(), copy.size(), false).get(root) == SUCCESS;
  }
};

bool member(const dom::element& e, const char* key, dom::element& out) {
  dom::object o;
  return e.get_object().get(o) == SUCCESS && o.at_key(key).get(out) == SUCCESS;
}

// A string member; false when absent or of another type.
bool text_of(const dom::element& e, const char* key, std::string_view& out) {
  dom::element m;
  return member(e, key, m) && m.get_string().get(out) == SUCCESS;
}

std::string_view text_or_empty(const dom::element& e, const char* key) {
  std::string_view v;
  return text_of(e, key, v) ? v : std::string_view{};
}

// The envelope as the plain reading tells it: the expected text, or "" with data set.
std::string plain_envelope(const Plain& p, const std::string& label, dom::array& data) {
  if (!p.ok) return label + ": invalid JSON";
  std::string_view code;
  if (!p.root.is_object() || !text_of(p.root, "code", code)) return label + ": missing code";
  if (code != "0") {
    return label + ": code " + std::string(code) + " " + std::string(text_or_empty(p.root, "msg"));
  }
  dom::element d;
  if (!member(p.root, "data", d) || d.get_array().get(data) != SUCCESS) {
    return label + ": missing data";
  }
  return {};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One optional '-', digits only, magnitude within int64 (judged in 128 bits).
bool plain_int(std::string_view t, int64_t& out) {
  const bool neg = !t.empty() && t[0] == '-';
  const std::string_view digits = neg ? t.substr(1) : t;
  if (digits.empty()) return false;
  __int128 v = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
    if (v > INT64_MAX) return false;
  }
  out = static_cast<int64_t>(neg ? -v : v);
  return true;
}

bool plain_int_member(const dom::element& e, const char* key, int64_t& out) {
  std::string_view t;
  return text_of(e, key, t) && plain_int(t, out);
}

// A quoted, non-empty decimal of at most 8 fractional digits.
bool plain_fixed(const dom::element& e, const char* key, int64_t& out) {
  std::string_view t;
  if (!text_of(e, key, t) || t.empty()) return false;
  const DecimalResult r = parse_decimal(t);
  if (!r) return false;
  out = r.value();
  return true;
}

bool fits(__int128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

// ---- the writers ----

std::size_t escaped_size(std::string_view s) {
  std::size_t n = 2;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

bool untouched(const RestRequest& r) {
  return r.method == "PUT" && r.target == "/t" && r.body == "b";
}

void check_cancel_all_after(fuzz::Draw& d) {
  uint32_t seconds = d.byte();
  seconds = (seconds & 0x80) != 0 ? d.take<uint32_t>() : seconds & 0x7f;
  RestRequest r{"PUT", "/t", "b"};
  const bool ok = cancel_all_after_request(seconds, r);
  QUOVIX_FUZZ_CHECK(ok == (seconds == 0 || (seconds >= 10 && seconds <= 120)));
  if (!ok) {
    QUOVIX_FUZZ_CHECK(untouched(r));
    return;
  }
  QUOVIX_FUZZ_CHECK(r.method == "POST" && r.target == "/api/v5/trade/cancel-all-after");
  dom::parser parser;
  dom::element root;
  std::string_view t;
  QUOVIX_FUZZ_CHECK(parser.parse(r.body).get(root) == SUCCESS && text_of(root, "timeOut", t));
  QUOVIX_FUZZ_CHECK(t == std::to_string(seconds));
  QUOVIX_FUZZ_CHECK(root.get_object().value().size() == 1);
}

void check_cancel_batch(fuzz::Draw& d) {
  const std::size_t count = d.byte() % 23;
  std::vector<CancelEntry> entries;
  std::size_t want_size = 2 + (count == 0 ? 0 : count - 1);
  bool fit = true;
  bool utf8 = true;
  for (std::size_t i = 0; i < count; ++i) {
    CancelEntry e;
    e.inst_id = d.bytes(d.byte() % 48);
    e.ord_id = d.bytes(d.byte() % 192);
    // {"instId":<inst>,"ordId":<ord>}
    const std::size_t object = 20 + escaped_size(e.inst_id) + escaped_size(e.ord_id);
    fit = fit && object <= kCancelEntryBytes;
    want_size += object;
    utf8 = utf8 && simdjson::validate_utf8(e.inst_id.data(), e.inst_id.size()) &&
           simdjson::validate_utf8(e.ord_id.data(), e.ord_id.size());
    entries.push_back(e);
  }
  RestRequest r{"PUT", "/t", "b"};
  const bool ok = cancel_batch_request(entries.data(), count, r);
  QUOVIX_FUZZ_CHECK(ok == (count >= 1 && count <= kCancelBatchMax && fit));
  if (!ok) {
    QUOVIX_FUZZ_CHECK(untouched(r));
    return;
  }
  QUOVIX_FUZZ_CHECK(r.method == "POST" && r.target == "/api/v5/trade/cancel-batch-orders");
  QUOVIX_FUZZ_CHECK(r.body.size() == want_size);
  if (!utf8) return;  // a DOM refuses such text; the sizes above still hold
  dom::parser parser;
  dom::array array;
  QUOVIX_FUZZ_CHECK(parser.parse(r.body).get_array().get(array) == SUCCESS);
  QUOVIX_FUZZ_CHECK(array.size() == count);
  std::size_t i = 0;
  for (const dom::element e : array) {
    std::string_view inst;
    std::string_view ord;
    QUOVIX_FUZZ_CHECK(text_of(e, "instId", inst) && text_of(e, "ordId", ord));
    QUOVIX_FUZZ_CHECK(inst == entries[i].inst_id && ord == entries[i].ord_id);
    QUOVIX_FUZZ_CHECK(e.get_object().value().size() == 2);
    ++i;
  }
}

void check_orders_pending_target(fuzz::Draw& d) {
  const std::string_view type = d.bytes(d.byte() % 12);
  const std::string_view after = d.bytes(d.byte() % 24);
  RestRequest r{"PUT", "/t", "b"};
  orders_pending_target(type, after, r);
  std::string want = "/api/v5/trade/orders-pending?";
  if (!type.empty()) want += "instType=" + std::string(type) + "&";
  want += "limit=100";
  if (!after.empty()) want += "&after=" + std::string(after);
  QUOVIX_FUZZ_CHECK(r.method == "GET" && r.target == want && r.body.empty());
}

// ---- orders-pending ----

void check_orders_pending(std::string_view body) {
  std::vector<PendingOrderRow> got;
  const std::string err = parse_orders_pending(body, got);
  const Plain p(body);
  dom::array data;
  std::string want_err = plain_envelope(p, "orders-pending", data);
  std::vector<PendingOrderRow> want;
  if (want_err.empty()) {
    for (const dom::element e : data) {
      PendingOrderRow row;
      row.inst_id = text_or_empty(e, "instId");
      row.ord_id = text_or_empty(e, "ordId");
      if (row.inst_id.empty() || row.ord_id.empty()) {
        want_err = "orders-pending: entry without ids";
        break;
      }
      row.cl_ord_id = text_or_empty(e, "clOrdId");
      row.side = text_or_empty(e, "side");
      row.state = text_or_empty(e, "state");
      if (!plain_fixed(e, "px", row.px)) row.px = 0;
      if (!plain_fixed(e, "sz", row.sz)) {
        want_err = "orders-pending: bad sz for " + row.ord_id;
        break;
      }
      if (!plain_fixed(e, "accFillSz", row.acc_fill_sz)) row.acc_fill_sz = 0;
      want.push_back(row);
    }
  }
  QUOVIX_FUZZ_CHECK(err == want_err);
  QUOVIX_FUZZ_CHECK(got.size() == want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const PendingOrderRow& a = got[i];
    const PendingOrderRow& b = want[i];
    QUOVIX_FUZZ_CHECK(a.inst_id == b.inst_id && a.ord_id == b.ord_id &&
                      a.cl_ord_id == b.cl_ord_id && a.side == b.side && a.state == b.state);
    QUOVIX_FUZZ_CHECK(a.px == b.px && a.sz == b.sz && a.acc_fill_sz == b.acc_fill_sz);
  }
}

// ---- the cancel-batch-orders reply ----

// Leading digits read 0, 51400, 51401 or 51402, never passing 1,000,000 on the way.
bool plain_cancelled(std::string_view s) {
  if (s.empty() || !is_digit(s[0])) return false;
  __int128 v = 0;
  for (std::size_t i = 0; i < s.size() && is_digit(s[i]); ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > 1'000'000) return false;
  }
  return v == 0 || v == 51400 || v == 51401 || v == 51402;
}

void check_cancel_batch_reply(std::string_view body) {
  std::vector<std::string> got{"kept"};
  const std::string err = parse_cancel_batch_reply(body, got);
  const Plain p(body);
  std::string want_err;
  std::vector<std::string> want{"kept"};
  std::string_view code;
  dom::element d;
  dom::array data;
  if (!p.ok) {
    want_err = "cancel-batch-orders: invalid JSON";
  } else if (!p.root.is_object() || !text_of(p.root, "code", code)) {
    want_err = "cancel-batch-orders: missing code";
  } else if (member(p.root, "data", d) && d.get_array().get(data) == SUCCESS && data.size() > 0) {
    for (const dom::element e : data) {
      const std::string_view s_code = text_or_empty(e, "sCode");
      if (plain_cancelled(s_code)) continue;
      want.push_back(std::string(text_or_empty(e, "ordId")) + ": " + std::string(s_code) + " " +
                     std::string(text_or_empty(e, "sMsg")));
    }
  } else if (code != "0") {
    want_err = "cancel-batch-orders: code " + std::string(code) + " " +
               std::string(text_or_empty(p.root, "msg"));
  }
  QUOVIX_FUZZ_CHECK(err == want_err);
  QUOVIX_FUZZ_CHECK(got == want);
}

// ---- balance ----

// An amount: absent, empty or not a string is not given (0); else it must read, rounded.
bool plain_amount(const dom::element& e, const char* key, bool& given, int64_t& out) {
  given = false;
  out = 0;
  std::string_view t;
  if (!text_of(e, key, t) || t.empty()) return true;
  const DecimalResult r = parse_decimal_rounded(t);
  if (!r) return false;
  given = true;
  out = r.value();
  return true;
}

bool same_row(const BalanceRow& a, const BalanceRow& b) {
  return a.asset == b.asset && a.available == b.available && a.frozen == b.frozen &&
         a.total == b.total && a.equity == b.equity && a.maintenance == b.maintenance;
}

std::string plain_balance(std::string_view body, uint8_t level, BalanceReply& want) {
  const Plain p(body);
  dom::array data;
  std::string err = plain_envelope(p, "balance", data);
  if (!err.empty()) return err;
  if (data.size() == 0) return "balance: empty data";
  const dom::element account = data.at(0).value();
  if (!plain_int_member(account, "uTime", want.u_time_ms)) return "balance: bad uTime";
  if (level == 3 || level == 4) {
    bool g[5];
    int64_t v[5];
    const char* const keys[] = {"totalEq", "adjEq", "availEq", "imr", "mmr"};
    for (int i = 0; i < 5; ++i) {
      if (!plain_amount(account, keys[i], g[i], v[i])) return "balance: bad account-level amount";
    }
    const __int128 available = static_cast<__int128>(g[2] ? v[2] : v[1]) - v[3];
    if (!fits(available)) return "balance: bad account-level amount";
    want.has_account_row = true;
    want.account_row = {"USD", static_cast<int64_t>(available), v[3], v[0], v[1], v[4]};
  }
  dom::element d;
  dom::array details;
  if (!member(account, "details", d) || d.get_array().get(details) != SUCCESS) {
    return "balance: missing details";
  }
  for (const dom::element e : details) {
    const std::string ccy(text_or_empty(e, "ccy"));
    if (ccy.empty()) return "balance: entry without ccy";
    bool g[6];
    int64_t v[6];
    const char* const keys[] = {"availBal", "frozenBal", "cashBal", "eq", "availEq", "mmr"};
    for (int i = 0; i < 6; ++i) {
      if (!plain_amount(e, keys[i], g[i], v[i])) return "balance: bad amount for " + ccy;
    }
    BalanceRow row;
    row.asset = ccy;
    if (level <= 1) {
      const __int128 sum = static_cast<__int128>(v[0]) + v[1];
      if (!fits(sum)) return "balance: bad amount for " + ccy;
      row = {ccy, v[0], v[1], static_cast<int64_t>(sum), static_cast<int64_t>(sum), 0};
    } else {
      row = {ccy, level == 2 && g[4] ? v[4] : v[0], v[1], v[2], v[3], v[5]};
    }
    want.rows.push_back(row);
  }
  return {};
}

void check_balance(std::string_view body, uint8_t level) {
  BalanceReply got;
  got.rows.push_back(BalanceRow{"OLD", 1, 2, 3, 4, 5});
  got.has_account_row = true;
  const std::string err = parse_balance_reply(body, level, got);
  BalanceReply want;
  const std::string want_err = plain_balance(body, level, want);
  QUOVIX_FUZZ_CHECK(err == want_err);
  if (!err.empty()) {
    QUOVIX_FUZZ_CHECK(got.rows.empty());
    return;
  }
  QUOVIX_FUZZ_CHECK(got.u_time_ms == want.u_time_ms);
  QUOVIX_FUZZ_CHECK(got.has_account_row == want.has_account_row);
  if (want.has_account_row) QUOVIX_FUZZ_CHECK(same_row(got.account_row, want.account_row));
  QUOVIX_FUZZ_CHECK(got.rows.size() == want.rows.size());
  for (std::size_t i = 0; i < got.rows.size(); ++i) {
    QUOVIX_FUZZ_CHECK(same_row(got.rows[i], want.rows[i]));
  }
}

// ---- positions ----

void check_positions(std::string_view body) {
  std::vector<PositionRow> got;
  const std::string err = parse_positions_reply(body, got);
  const Plain p(body);
  dom::array data;
  std::string want_err = plain_envelope(p, "positions", data);
  std::vector<PositionRow> want;
  if (want_err.empty()) {
    for (const dom::element e : data) {
      PositionRow row;
      row.inst_id = text_or_empty(e, "instId");
      if (row.inst_id.empty()) {
        want_err = "positions: entry without instId";
        break;
      }
      row.pos_side = text_or_empty(e, "posSide");
      std::string_view pos;
      if (text_of(e, "pos", pos) && !pos.empty() && !plain_fixed(e, "pos", row.pos)) {
        want_err = "positions: bad pos for " + row.inst_id;
        break;
      }
      if (!plain_fixed(e, "avgPx", row.avg_px)) row.avg_px = 0;
      want.push_back(row);
    }
  }
  QUOVIX_FUZZ_CHECK(err == want_err);
  QUOVIX_FUZZ_CHECK(got.size() == want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    QUOVIX_FUZZ_CHECK(got[i].inst_id == want[i].inst_id && got[i].pos_side == want[i].pos_side);
    QUOVIX_FUZZ_CHECK(got[i].pos == want[i].pos && got[i].avg_px == want[i].avg_px);
  }
}

// ---- fills ----

void check_fills(std::string_view body) {
  std::vector<FillRecord> got;
  const std::string err = parse_fills_page(body, got);
  const Plain p(body);
  dom::array data;
  std::string want_err = plain_envelope(p, "fills", data);
  std::vector<FillRecord> want;
  if (want_err.empty()) {
    for (const dom::element e : data) {
      FillRecord r;
      r.inst_id = text_or_empty(e, "instId");
      r.trade_id = text_or_empty(e, "tradeId");
      r.ord_id = text_or_empty(e, "ordId");
      r.cl_ord_id = text_or_empty(e, "clOrdId");
      r.bill_id = text_or_empty(e, "billId");
      r.side = text_or_empty(e, "side");
      r.exec_type = text_or_empty(e, "execType");
      r.fee_ccy = text_or_empty(e, "feeCcy");
      if (r.inst_id.empty() || r.trade_id.empty() || r.bill_id.empty()) {
        want_err = "fills: entry without instId, tradeId or billId";
        break;
      }
      if (!plain_fixed(e, "fillPx", r.fill_px) || !plain_fixed(e, "fillSz", r.fill_sz)) {
        want_err = "fills: bad fillPx or fillSz for trade " + r.trade_id;
        break;
      }
      bool given = false;
      if (!plain_amount(e, "fee", given, r.fee)) {
        want_err = "fills: bad fee for trade " + r.trade_id;
        break;
      }
      if (!plain_int_member(e, "ts", r.ts)) {
        want_err = "fills: bad ts for trade " + r.trade_id;
        break;
      }
      if (!plain_int_member(e, "fillTime", r.fill_time)) r.fill_time = r.ts;
      want.push_back(r);
    }
  }
  QUOVIX_FUZZ_CHECK(err == want_err);
  QUOVIX_FUZZ_CHECK(got.size() == want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const FillRecord& a = got[i];
    const FillRecord& b = want[i];
    QUOVIX_FUZZ_CHECK(a.inst_id == b.inst_id && a.trade_id == b.trade_id && a.ord_id == b.ord_id &&
                      a.cl_ord_id == b.cl_ord_id && a.bill_id == b.bill_id && a.side == b.side &&
                      a.exec_type == b.exec_type && a.fee_ccy == b.fee_ccy);
    QUOVIX_FUZZ_CHECK(a.fill_px == b.fill_px && a.fill_sz == b.fill_sz && a.fee == b.fee &&
                      a.ts == b.ts && a.fill_time == b.fill_time);
  }
}

// ---- bills ----

void check_bills(std::string_view body) {
  std::vector<BillRecord> got;
  const std::string err = parse_bills_page(body, got);
  const Plain p(body);
  dom::array data;
  std::string want_err = plain_envelope(p, "bills", data);
  std::vector<BillRecord> want;
  if (want_err.empty()) {
    for (const dom::element e : data) {
      BillRecord r;
      r.bill_id = text_or_empty(e, "billId");
      r.inst_id = text_or_empty(e, "instId");
      r.ccy = text_or_empty(e, "ccy");
      r.type = text_or_empty(e, "type");
      r.sub_type = text_or_empty(e, "subType");
      if (r.bill_id.empty()) {
        want_err = "bills: entry without billId";
        break;
      }
      std::string_view chg;
      if (!text_of(e, "balChg", chg)) {
        want_err = "bills: no balChg for bill " + r.bill_id;
        break;
      }
      const DecimalResult v = parse_decimal_rounded(chg);
      if (!v) {
        want_err = "bills: bad balChg for bill " + r.bill_id;
        break;
      }
      r.bal_chg = v.value();
      if (!plain_int_member(e, "ts", r.ts)) {
        want_err = "bills: bad ts for bill " + r.bill_id;
        break;
      }
      want.push_back(r);
    }
  }
  QUOVIX_FUZZ_CHECK(err == want_err);
  QUOVIX_FUZZ_CHECK(got.size() == want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const BillRecord& a = got[i];
    const BillRecord& b = want[i];
    QUOVIX_FUZZ_CHECK(a.bill_id == b.bill_id && a.inst_id == b.inst_id && a.ccy == b.ccy &&
                      a.type == b.type && a.sub_type == b.sub_type);
    QUOVIX_FUZZ_CHECK(a.bal_chg == b.bal_chg && a.ts == b.ts);
  }
}

void check_one(uint8_t which, uint8_t level, const uint8_t* rest, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(rest), size);
  fuzz::Draw d(rest, size);
  switch (which) {
    case 0:
      check_cancel_all_after(d);
      break;
    case 1:
      check_cancel_batch(d);
      break;
    case 2:
      check_orders_pending_target(d);
      break;
    case 3:
      check_orders_pending(body);
      break;
    case 4:
      check_cancel_batch_reply(body);
      break;
    case 5:
      check_balance(body, level);
      break;
    case 6:
      check_positions(body);
      break;
    case 7:
      check_fills(body);
      break;
    default:
      check_bills(body);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0] % 10;
  const uint8_t level = static_cast<uint8_t>((data[0] / 10) % 6);
  if (which == 9) {
    for (uint8_t w = 0; w < 9; ++w) check_one(w, level, data + 1, size - 1);
  } else {
    check_one(which, level, data + 1, size - 1);
  }
  return 0;
}
