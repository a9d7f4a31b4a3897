#include "venues/lighter/account_rows.hpp"

#include <cstring>
#include <utility>

#include "quovix/core/decimal.hpp"
#include "quovix/venues/text/json_cursor.hpp"

namespace quovix::venues::lighter {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// A decimal string member: a number or any other kind refuses, as does text that reader
// does not take.
template <DecimalResult (*Reader)(std::string_view)>
bool ar_decimal_member(od::value& v, int64_t& out) noexcept {
  std::string_view text;
  if (v.get_string().get(text) != SUCCESS) return false;
  const DecimalResult r = Reader(text);
  if (!r) return false;
  out = r.value();
  return true;
}

bool ar_bool_member(od::value& v, uint8_t& out) noexcept {
  bool b = false;
  if (v.get_bool().get(b) != SUCCESS) return false;
  out = b ? 1 : 0;
  return true;
}

// A trade id: 1 to 20 digits within 64 bits unsigned, as a number or a string; 0 passes
// here and is refused with the object.
bool ar_trade_id_member(od::value& v, uint64_t& out) noexcept {
  od::json_type t{};
  if (v.type().get(t) != SUCCESS) return false;
  std::string_view text;
  if (t == od::json_type::number) {
    text = json_members::scalar_text(v);
  } else if (t != od::json_type::string || v.get_string().get(text) != SUCCESS) {
    return false;
  }
  return json_text::plain_uint(text, out);
}

// Each element of an array through element(value); on any failure the rows go back to
// where they were.
template <class Row, class Element>
bool ar_read_rows(od::value& v, std::vector<Row>& rows, Element&& element) noexcept {
  const std::size_t before = rows.size();
  od::array array;
  bool ok = v.get_array().get(array) == SUCCESS;
  if (ok) {
    for (auto e : array) {
      od::value item;
      if (std::move(e).get(item) != SUCCESS || !element(item)) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(before), rows.end());
  return ok;
}

}  // namespace

bool read_int_value(od::value& v, int64_t& out) noexcept {
  od::json_type t{};
  if (v.type().get(t) != SUCCESS) return false;
  if (t == od::json_type::number) {
    int64_t x = 0;
    if (!json_text::plain_int(json_members::scalar_text(v), x)) return false;
    out = x;
    return true;
  }
  std::string_view text;
  if (t != od::json_type::string || v.get_string().get(text) != SUCCESS) return false;
  const DecimalResult r = parse_int(text);
  if (!r) return false;
  out = r.value();
  return true;
}

bool read_order_object(od::value& v, OrderRow& row) noexcept {
  row = OrderRow{};
  od::object o;
  if (v.get_object().get(o) != SUCCESS) return false;
  json_members::Seen seen;
  const bool ok = json_members::each(o, [&](std::string_view key, od::value& m) {
    using json_members::is;
    switch (key.size()) {
      case 5:
        if (is(key, "price"))
          return seen.first(0) && ar_decimal_member<parse_decimal>(m, row.price);
        break;
      case 6:
        if (is(key, "is_ask")) return seen.first(1) && ar_bool_member(m, row.is_ask);
        if (is(key, "status")) return seen.first(2) && m.get_string().get(row.status) == SUCCESS;
        break;
      case 11:
        if (is(key, "order_index")) return seen.first(3) && read_int_value(m, row.order_index);
        break;
      case 12:
        if (is(key, "market_index")) return seen.first(4) && read_int_value(m, row.market_index);
        break;
      case 16:
        if (is(key, "transaction_time")) {
          // The venue's time only feeds a latency sample: a bad one is 0, not a lost order.
          if (!seen.first(5)) return false;
          if (!read_int_value(m, row.transaction_time)) row.transaction_time = 0;
          return true;
        }
        break;
      case 18:
        if (is(key, "client_order_index")) {
          return seen.first(6) && read_int_value(m, row.client_order_index);
        }
        if (is(key, "filled_base_amount")) {
          return seen.first(7) && ar_decimal_member<parse_decimal_rounded>(m, row.filled_amount);
        }
        break;
      case 19:
        if (is(key, "initial_base_amount")) {
          return seen.first(8) && ar_decimal_member<parse_decimal_rounded>(m, row.initial_amount);
        }
        break;
      case 21:
        if (is(key, "remaining_base_amount")) {
          return seen.first(9) && ar_decimal_member<parse_decimal_rounded>(m, row.remaining_amount);
        }
        break;
      default:
        break;
    }
    return true;
  });
  return ok && row.market_index >= 0 && !row.status.empty();
}

bool read_order_array(od::value& v, std::vector<OrderRow>& rows) noexcept {
  return ar_read_rows(v, rows, [&](od::value& item) {
    OrderRow row;
    if (!read_order_object(item, row)) return false;
    rows.push_back(row);
    return true;
  });
}

bool read_account_trade(od::value& v, int64_t account_index,
                        std::vector<AccountTradeRow>& rows) noexcept {
  od::object o;
  if (v.get_object().get(o) != SUCCESS) return false;
  AccountTradeRow t;
  t.market_id = -1;
  uint8_t maker_ask = 0;
  int64_t ask_account = -1, bid_account = -1;
  int64_t ask_id = 0, bid_id = 0, ask_client = 0, bid_client = 0;
  int64_t maker_fee = 0, taker_fee = 0;
  json_members::Seen seen;
  const bool ok = json_members::each(o, [&](std::string_view key, od::value& m) {
    using json_members::is;
    switch (key.size()) {
      case 4:
        if (is(key, "size"))
          return seen.first(0) && ar_decimal_member<parse_decimal_rounded>(m, t.size);
        break;
      case 5:
        if (is(key, "price")) return seen.first(1) && ar_decimal_member<parse_decimal>(m, t.price);
        break;
      case 6:
        if (is(key, "ask_id")) return seen.first(2) && read_int_value(m, ask_id);
        if (is(key, "bid_id")) return seen.first(3) && read_int_value(m, bid_id);
        break;
      case 8:
        if (is(key, "trade_id")) return seen.first(4) && ar_trade_id_member(m, t.trade_id);
        break;
      case 9:
        if (is(key, "market_id")) return seen.first(5) && read_int_value(m, t.market_id);
        if (is(key, "maker_fee")) return seen.first(6) && read_int_value(m, maker_fee);
        if (is(key, "taker_fee")) return seen.first(7) && read_int_value(m, taker_fee);
        if (is(key, "timestamp")) return seen.first(8) && read_int_value(m, t.timestamp_ms);
        break;
      case 10:
        if (is(key, "usd_amount")) {
          return seen.first(9) && ar_decimal_member<parse_decimal_rounded>(m, t.usd_amount);
        }
        break;
      case 12:
        if (is(key, "is_maker_ask")) return seen.first(10) && ar_bool_member(m, maker_ask);
        break;
      case 13:
        if (is(key, "ask_client_id")) return seen.first(11) && read_int_value(m, ask_client);
        if (is(key, "bid_client_id")) return seen.first(12) && read_int_value(m, bid_client);
        break;
      case 14:
        if (is(key, "ask_account_id")) return seen.first(13) && read_int_value(m, ask_account);
        if (is(key, "bid_account_id")) return seen.first(14) && read_int_value(m, bid_account);
        break;
      default:
        break;
    }
    return true;
  });
  if (!ok || t.market_id < 0 || t.trade_id == 0) return false;
  // An absent account id is no account, also for a reader without one (-1).
  const bool ask_ours = seen.had(13) && ask_account == account_index;
  const bool bid_ours = seen.had(14) && bid_account == account_index;
  if (ask_ours) {
    AccountTradeRow a = t;
    a.is_ask = 1;
    a.is_maker = maker_ask;
    a.fee = maker_ask != 0 ? maker_fee : taker_fee;
    a.order_index = ask_id;
    a.client_order_index = ask_client;
    rows.push_back(a);
  }
  if (bid_ours) {
    AccountTradeRow b = t;
    b.is_ask = 0;
    b.is_maker = maker_ask != 0 ? 0 : 1;
    b.fee = maker_ask != 0 ? taker_fee : maker_fee;
    b.order_index = bid_id;
    b.client_order_index = bid_client;
    b.second_of_pair = ask_ours ? 1 : 0;
    rows.push_back(b);
  }
  return true;
}

bool read_account_trades(od::value& v, int64_t account_index,
                         std::vector<AccountTradeRow>& rows) noexcept {
  return ar_read_rows(
      v, rows, [&](od::value& item) { return read_account_trade(item, account_index, rows); });
}

}  // namespace quovix::venues::lighter
