// Lighter account and trade-connection messages through parse_ws_message, and sendTx REST
// bodies through parse_sendtx_reply, as the venue calls them. Any text is read or refused
// without a crash; a refused message leaves no row and no field; every row holds values its
// reader can give; a text that reads does not once cut before its last byte. Where a
// simdjson DOM reading of the same text is plain (no escapes; an id of 0 may have been
// written -0), the outcome follows from it exactly: the kind, the type and channel, the
// reply's fields, and every order and trade row.
//
// The first input byte: bit 0 picks the reader (0 message, 1 REST body). The rest is the
// text.

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "venues/lighter/ws_messages.hpp"

using namespace quovix;
using namespace quovix::venues::lighter;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// Reads each text with the venue's reader and again through the simdjson DOM, and requires the
// same result wherever the DOM reading is certain. The ref functions rebuild the expected values,
// and the first answer other than Readable ends the walk. Messages are tested by check_shape,
// which needs no reference, then compared with an Expect; REST bodies are compared with a second
// SendTxReply. Rows live in the reader, which is kept across inputs, so they must be compared
// before the next parse, and leftovers from an earlier text would show.
constexpr int64_t kAccount = 12;
constexpr std::size_t kMaxInput = std::size_t{1} << 16;

struct State {
  MessageReader reader{kAccount, kTradeReaderBytes};
  // The limit lies above the largest accepted input, so no text escapes the comparison for its
  // length.
  dom::parser reference{kMaxInput + 64};
};

// Readable means the reader must give the same values, Unreadable that it must refuse the text.
// Unsure means the DOM has lost a spelling that matters, so neither outcome is required.
enum class Ref { Readable, Unreadable, Unsure };

// The DOM's answer for a message.
struct Expect {
  WsKind kind = WsKind::Unreadable;
  // The views point into the reference parser's document, so an Expect must be used up before that
  // parser reads another text.
  std::string_view type;
  std::string_view channel;
  bool has_orders = false;
  bool has_trades = false;
  bool is_reply = false;
  bool has_id = false;
  bool id_exact = false;  // the id text is known (a string or an integer)
  std::string id;
  int64_t code = 0;
  std::string_view message;
  uint8_t error = 0;
  // Stays -1 when the field is missing or holds no readable integer, since ref_int writes its
  // output only on success.
  int64_t quota = -1;
  int64_t predicted = -1;
  std::vector<OrderRow> orders;
  std::vector<AccountTradeRow> trades;
};

// An integer as read_int_value takes it: a number written as one within 64 bits signed, or
// a string that parse_int reads. The DOM reads -0 as a double, the reader as 0.
Ref ref_int(dom::element e, int64_t& out) {
  switch (e.type()) {
    case dom::element_type::INT64:
      out = int64_t(e);
      return Ref::Readable;
    case dom::element_type::DOUBLE: {
      const double d = double(e);
      // A double other than negative zero, such as 1.0, was written with a fraction or an exponent
      // and is no integer. Negative zero may come from -0 or from -0.0, so it settles nothing.
      return d == 0 && std::signbit(d) ? Ref::Unsure : Ref::Unreadable;
    }
    case dom::element_type::STRING: {
      const DecimalResult r = parse_int(std::string_view(e));
      if (!r) return Ref::Unreadable;
      out = r.value();
      return Ref::Readable;
    }
    // Takes in UINT64 too, which simdjson reports only for values above the signed range:
    // 9223372036854775808 is refused.
    default:
      return Ref::Unreadable;
  }
}

// A trade id: an unsigned number, or a string of 1 to 20 digits without a leading zero
// within 64 bits.
Ref ref_trade_id(dom::element e, uint64_t& out) {
  if (e.type() == dom::element_type::UINT64) {
    out = uint64_t(e);
    return Ref::Readable;
  }
  if (e.type() == dom::element_type::INT64) {
    if (int64_t(e) < 0) return Ref::Unreadable;
    out = static_cast<uint64_t>(int64_t(e));
    return Ref::Readable;
  }
  if (e.type() == dom::element_type::DOUBLE) {
    const double d = double(e);
    return d == 0 && std::signbit(d) ? Ref::Unsure : Ref::Unreadable;
  }
  if (e.type() != dom::element_type::STRING) return Ref::Unreadable;
  const std::string_view s(e);
  // The largest 64-bit value, 18446744073709551615, has 20 digits. A lone "0" passes here and is
  // refused later by ref_trade.
  if (s.empty() || s.size() > 20 || (s[0] == '0' && s.size() > 1)) return Ref::Unreadable;
  // Twenty digits can exceed 64 bits but not 128, so the sum cannot wrap before it is compared
  // with the limit.
  unsigned __int128 v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return Ref::Unreadable;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > UINT64_MAX) return Ref::Unreadable;
  out = static_cast<uint64_t>(v);
  return Ref::Readable;
}

// A decimal must be a string; a bare JSON number is refused. Callers pass rounded as false for
// prices and true for amounts, and this must match how the reader takes each field.
Ref ref_decimal(dom::element e, bool rounded, int64_t& out) {
  if (e.type() != dom::element_type::STRING) return Ref::Unreadable;
  const std::string_view s(e);
  const DecimalResult r = rounded ? parse_decimal_rounded(s) : parse_decimal(s);
  if (!r) return Ref::Unreadable;
  out = r.value();
  return Ref::Readable;
}

Ref ref_bool(dom::element e, uint8_t& out) {
  if (e.type() != dom::element_type::BOOL) return Ref::Unreadable;
  out = bool(e) ? 1 : 0;
  return Ref::Readable;
}

// Any of the names given twice in o.
bool twice(dom::object o, std::initializer_list<std::string_view> names) {
  // The DOM keeps both members of a repeated name, and a plain walk would just let the later one
  // win. Names outside the list may repeat.
  for (const std::string_view n : names) {
    int seen = 0;
    for (const dom::key_value_pair m : o) seen += m.key == n ? 1 : 0;
    if (seen > 1) return true;
  }
  return false;
}

// Returns from the enclosing function or lambda, not merely from the loop it stands in. The
// do-while form makes it one statement, so it can follow an if without braces.
#define REF_TRY(expr)                   \
  do {                                  \
    const Ref r_ = (expr);              \
    if (r_ != Ref::Readable) return r_; \
  } while (0)

Ref ref_order(dom::element e, OrderRow& row) {
  dom::object o;
  if (e.get_object().get(o) != SUCCESS) return Ref::Unreadable;
  if (twice(o, {"market_index", "order_index", "client_order_index", "price", "initial_base_amount",
                "remaining_base_amount", "filled_base_amount", "is_ask", "status",
                "transaction_time"})) {
    return Ref::Unreadable;
  }
  for (const dom::key_value_pair m : o) {
    if (m.key == "market_index") REF_TRY(ref_int(m.value, row.market_index));
    if (m.key == "order_index") REF_TRY(ref_int(m.value, row.order_index));
    if (m.key == "client_order_index") REF_TRY(ref_int(m.value, row.client_order_index));
    if (m.key == "price") REF_TRY(ref_decimal(m.value, false, row.price));
    if (m.key == "initial_base_amount") REF_TRY(ref_decimal(m.value, true, row.initial_amount));
    if (m.key == "remaining_base_amount") {
      REF_TRY(ref_decimal(m.value, true, row.remaining_amount));
    }
    if (m.key == "filled_base_amount") REF_TRY(ref_decimal(m.value, true, row.filled_amount));
    if (m.key == "is_ask") REF_TRY(ref_bool(m.value, row.is_ask));
    if (m.key == "status") {
      if (m.value.type() != dom::element_type::STRING) return Ref::Unreadable;
      row.status = std::string_view(m.value);
    }
    // The one lenient field of an order: an unreadable time becomes 0 instead of refusing the row.
    // A negative zero needs no Unsure here, as both of its readings give 0.
    if (m.key == "transaction_time" && ref_int(m.value, row.transaction_time) != Ref::Readable) {
      row.transaction_time = 0;
    }
  }
  // Only the market index and the status are required. Other fields may be missing and then keep
  // the row's defaults.
  return row.market_index >= 0 && !row.status.empty() ? Ref::Readable : Ref::Unreadable;
}

Ref ref_trade(dom::element e, std::vector<AccountTradeRow>& rows) {
  dom::object o;
  if (e.get_object().get(o) != SUCCESS) return Ref::Unreadable;
  if (twice(o, {"market_id", "trade_id", "price", "size", "usd_amount", "is_maker_ask",
                "ask_account_id", "bid_account_id", "ask_id", "bid_id", "ask_client_id",
                "bid_client_id", "maker_fee", "taker_fee", "timestamp"})) {
    return Ref::Unreadable;
  }
  AccountTradeRow t;
  // Lets a missing market id fail the range test below, as 0 is a valid market.
  t.market_id = -1;
  uint8_t maker_ask = 0;
  int64_t ask_account = -1, bid_account = -1, ask_id = 0, bid_id = 0, ask_client = 0,
          bid_client = 0, maker_fee = 0, taker_fee = 0;
  bool ask_named = false, bid_named = false;
  // The members may come in any order, so the values are gathered first and given to the ask or
  // bid role only after the loop.
  for (const dom::key_value_pair m : o) {
    if (m.key == "market_id") REF_TRY(ref_int(m.value, t.market_id));
    if (m.key == "trade_id") REF_TRY(ref_trade_id(m.value, t.trade_id));
    if (m.key == "price") REF_TRY(ref_decimal(m.value, false, t.price));
    if (m.key == "size") REF_TRY(ref_decimal(m.value, true, t.size));
    if (m.key == "usd_amount") REF_TRY(ref_decimal(m.value, true, t.usd_amount));
    if (m.key == "is_maker_ask") REF_TRY(ref_bool(m.value, maker_ask));
    if (m.key == "ask_account_id") {
      REF_TRY(ref_int(m.value, ask_account));
      ask_named = true;
    }
    if (m.key == "bid_account_id") {
      REF_TRY(ref_int(m.value, bid_account));
      bid_named = true;
    }
    if (m.key == "ask_id") REF_TRY(ref_int(m.value, ask_id));
    if (m.key == "bid_id") REF_TRY(ref_int(m.value, bid_id));
    if (m.key == "ask_client_id") REF_TRY(ref_int(m.value, ask_client));
    if (m.key == "bid_client_id") REF_TRY(ref_int(m.value, bid_client));
    if (m.key == "maker_fee") REF_TRY(ref_int(m.value, maker_fee));
    if (m.key == "taker_fee") REF_TRY(ref_int(m.value, taker_fee));
    if (m.key == "timestamp") REF_TRY(ref_int(m.value, t.timestamp_ms));
  }
  // Tested before the account is looked at, so a bad trade between two other accounts still
  // refuses the message.
  if (t.market_id < 0 || t.trade_id == 0) return Ref::Unreadable;
  const bool ask = ask_named && ask_account == kAccount;
  const bool bid = bid_named && bid_account == kAccount;
  // A trade gives no row, one, or two when the account is on both sides, ask first. With
  // is_maker_ask true, maker_fee 2 and taker_fee 5, the ask row is the maker with fee 2 and the
  // bid row the taker with fee 5.
  if (ask) {
    AccountTradeRow a = t;
    a.is_ask = 1;
    a.is_maker = maker_ask;
    a.fee = maker_ask ? maker_fee : taker_fee;
    a.order_index = ask_id;
    a.client_order_index = ask_client;
    rows.push_back(a);
  }
  if (bid) {
    AccountTradeRow b = t;
    b.is_maker = maker_ask ? 0 : 1;
    b.fee = maker_ask ? taker_fee : maker_fee;
    b.order_index = bid_id;
    b.client_order_index = bid_client;
    // Set only when the ask row of the same trade was pushed just before.
    b.second_of_pair = ask ? 1 : 0;
    rows.push_back(b);
  }
  return Ref::Readable;
}

// An array of rows, or an object whose every member is one.
template <class Element>
Ref ref_rows(dom::element e, Element&& element) {
  // Rows from all arrays of an object are joined in document order, and the member names are not
  // looked at. An empty array is readable and adds nothing; a null in place of an array is not.
  auto array = [&](dom::element a) {
    if (a.type() != dom::element_type::ARRAY) return Ref::Unreadable;
    for (const dom::element x : dom::array(a)) REF_TRY(element(x));
    return Ref::Readable;
  };
  if (e.type() == dom::element_type::ARRAY) return array(e);
  if (e.type() != dom::element_type::OBJECT) return Ref::Unreadable;
  for (const dom::key_value_pair m : dom::object(e)) REF_TRY(array(m.value));
  return Ref::Readable;
}

// An unreadable code is passed over rather than refused. Codes 0 and 200 count as success, and a
// later code replaces the number without clearing the error: 400 followed by 200 ends as code 200
// with error 1.
Ref ref_code(dom::element e, Expect& x) {
  int64_t code = 0;
  const Ref r = ref_int(e, code);
  if (r == Ref::Readable) {
    x.code = code;
    if (code != 0 && code != 200) x.error = 1;
  }
  return r == Ref::Unsure ? r : Ref::Readable;
}

// Serves both the root and the data object. A message, quota or predicted time marks a reply only
// at the root, while id, code, error and tx_hash do so in either place. When both places give a
// readable value, the later one in the document stands.
Ref ref_reply_member(std::string_view key, dom::element v, Expect& x, bool in_data) {
  // An id of another type, such as null, still marks a reply but supplies no id.
  if (key == "id") {
    x.is_reply = true;
    if (v.type() == dom::element_type::STRING) {
      x.has_id = x.id_exact = true;
      x.id = std::string(std::string_view(v));
    } else if (v.type() == dom::element_type::INT64) {
      // 0 may have been written -0, which the DOM does not tell.
      x.has_id = true;
      x.id_exact = int64_t(v) != 0;
      x.id = std::to_string(int64_t(v));
    } else if (v.type() == dom::element_type::UINT64) {
      x.has_id = x.id_exact = true;
      x.id = std::to_string(uint64_t(v));
    } else if (v.type() == dom::element_type::DOUBLE) {
      x.has_id = true;  // its text is not kept by the DOM
    }
  } else if (key == "code") {
    x.is_reply = true;
    return ref_code(v, x);
  } else if (key == "error") {
    // A null or boolean error marks a reply without setting the error flag.
    x.is_reply = true;
    if (v.type() == dom::element_type::STRING) {
      x.error = 1;
      x.message = std::string_view(v);
    } else if (v.type() == dom::element_type::OBJECT) {
      // Set before the inner code is read, so an error object with code 200 still counts as an
      // error.
      x.error = 1;
      const dom::object o(v);
      if (twice(o, {"code", "message"})) return Ref::Unreadable;
      for (const dom::key_value_pair m : o) {
        if (m.key == "code") REF_TRY(ref_code(m.value, x));
        if (m.key == "message") {
          x.message = m.value.type() == dom::element_type::STRING ? std::string_view(m.value)
                                                                  : std::string_view{};
        }
      }
    }
  } else if (key == "tx_hash") {
    x.is_reply = true;
  } else if (key == "message") {
    x.is_reply = x.is_reply || !in_data;
    x.message = v.type() == dom::element_type::STRING ? std::string_view(v) : std::string_view{};
  } else if (key == "volume_quota_remaining" || key == "predicted_execution_time_ms") {
    x.is_reply = x.is_reply || !in_data;
    int64_t& out = key == "volume_quota_remaining" ? x.quota : x.predicted;
    // Only Unsure ends the walk; an unreadable number leaves the field as it was.
    if (ref_int(v, out) == Ref::Unsure) return Ref::Unsure;
  }
  return Ref::Readable;
}

constexpr std::initializer_list<std::string_view> kReplyNames = {"id",
                                                                 "code",
                                                                 "message",
                                                                 "error",
                                                                 "tx_hash",
                                                                 "volume_quota_remaining",
                                                                 "predicted_execution_time_ms"};

Ref ref_message(dom::element root_e, Expect& x) {
  dom::object root;
  if (root_e.get_object().get(root) != SUCCESS) return Ref::Unreadable;
  // The reply names are tested separately for the root and for data, so a name may appear once in
  // each.
  if (twice(root, {"type", "channel", "data", "orders", "trades"}) || twice(root, kReplyNames)) {
    return Ref::Unreadable;
  }
  for (const dom::key_value_pair m : root) {
    if (m.key == "type") {
      x.type = m.value.type() == dom::element_type::STRING ? std::string_view(m.value)
                                                           : std::string_view{};
    } else if (m.key == "channel") {
      x.channel = m.value.type() == dom::element_type::STRING ? std::string_view(m.value)
                                                              : std::string_view{};
    } else if (m.key == "data") {
      // Data of another type is skipped, not refused.
      if (m.value.type() != dom::element_type::OBJECT) continue;
      const dom::object data(m.value);
      if (twice(data, kReplyNames)) return Ref::Unreadable;
      for (const dom::key_value_pair d : data) REF_TRY(ref_reply_member(d.key, d.value, x, true));
    } else if (m.key == "orders") {
      x.has_orders = true;
      // One unreadable order refuses the whole message, including orders already gathered.
      REF_TRY(ref_rows(m.value, [&](dom::element e) {
        OrderRow row;
        const Ref r = ref_order(e, row);
        if (r == Ref::Readable) x.orders.push_back(row);
        return r;
      }));
    } else if (m.key == "trades") {
      x.has_trades = true;
      REF_TRY(ref_rows(m.value, [&](dom::element e) { return ref_trade(e, x.trades); }));
    } else {
      REF_TRY(ref_reply_member(m.key, m.value, x, false));
    }
  }
  // The order of these tests is the rule of precedence: type, then orders, then trades, then
  // reply. A "subscribed/" message with orders is Ignore, yet has_orders stays set and its rows
  // are still compared.
  if (x.type.starts_with("subscribed/") || x.type == "connected" || x.type == "pong") {
    x.kind = WsKind::Ignore;
  } else if (x.has_orders) {
    x.kind = WsKind::Orders;
  } else if (x.has_trades) {
    x.kind = WsKind::Trades;
  } else if (x.is_reply) {
    // Only an error without an id gets the separate kind; a successful reply without one stays a
    // Reply.
    x.kind = x.has_id || x.error == 0 ? WsKind::Reply : WsKind::ErrorWithoutId;
  } else {
    x.kind = WsKind::Ignore;
  }
  return Ref::Readable;
}

bool same_order(const OrderRow& a, const OrderRow& b) {
  return a.market_index == b.market_index && a.order_index == b.order_index &&
         a.client_order_index == b.client_order_index && a.price == b.price &&
         a.initial_amount == b.initial_amount && a.remaining_amount == b.remaining_amount &&
         a.filled_amount == b.filled_amount && a.is_ask == b.is_ask && a.status == b.status &&
         a.transaction_time == b.transaction_time;
}

bool same_trade(const AccountTradeRow& a, const AccountTradeRow& b) {
  return a.market_id == b.market_id && a.trade_id == b.trade_id && a.price == b.price &&
         a.size == b.size && a.usd_amount == b.usd_amount && a.is_ask == b.is_ask &&
         a.is_maker == b.is_maker && a.fee == b.fee && a.order_index == b.order_index &&
         a.client_order_index == b.client_order_index && a.timestamp_ms == b.timestamp_ms &&
         a.second_of_pair == b.second_of_pair;
}

// What holds of any message, whatever its text.
void check_shape(const MessageReader& reader, const WsMessage& m) {
  QUOVIX_FUZZ_CHECK(static_cast<uint8_t>(m.kind) <= 5);
  // A refusal may come after some rows were already read, so this also proves that partial results
  // are cleared.
  if (m.kind == WsKind::Unreadable) {
    QUOVIX_FUZZ_CHECK(reader.order_rows.empty() && reader.trade_rows.empty());
    QUOVIX_FUZZ_CHECK(m.type.empty() && m.channel.empty() && m.reply.id.empty());
    QUOVIX_FUZZ_CHECK(m.reply.message.empty() && m.reply.code == 0 && m.reply.error == 0);
    QUOVIX_FUZZ_CHECK(!m.is_reply && !m.has_id && !m.has_orders && !m.has_trades);
    return;
  }
  // One way only: an empty array sets the flag without giving a row.
  QUOVIX_FUZZ_CHECK(m.has_orders || reader.order_rows.empty());
  QUOVIX_FUZZ_CHECK(m.has_trades || reader.trade_rows.empty());
  QUOVIX_FUZZ_CHECK(m.kind != WsKind::Orders || m.has_orders);
  QUOVIX_FUZZ_CHECK(m.kind != WsKind::Trades || (m.has_trades && !m.has_orders));
  QUOVIX_FUZZ_CHECK((m.kind != WsKind::Reply && m.kind != WsKind::ErrorWithoutId) || m.is_reply);
  QUOVIX_FUZZ_CHECK(m.kind != WsKind::ErrorWithoutId || (!m.has_id && m.reply.error == 1));
  QUOVIX_FUZZ_CHECK(m.subscribed == m.type.starts_with("subscribed/"));
  QUOVIX_FUZZ_CHECK(m.reply.error <= 1);
  // The reverse does not hold, since an error member can set the flag while the code is 0 or 200.
  QUOVIX_FUZZ_CHECK(m.reply.code == 0 || m.reply.code == 200 || m.reply.error == 1);
  for (const OrderRow& o : reader.order_rows) {
    QUOVIX_FUZZ_CHECK(o.market_index >= 0 && !o.status.empty() && o.is_ask <= 1);
  }
  const std::vector<AccountTradeRow>& t = reader.trade_rows;
  for (std::size_t i = 0; i < t.size(); ++i) {
    QUOVIX_FUZZ_CHECK(t[i].market_id >= 0 && t[i].trade_id != 0);
    QUOVIX_FUZZ_CHECK(t[i].is_ask <= 1 && t[i].is_maker <= 1 && t[i].second_of_pair <= 1);
    if (t[i].second_of_pair != 0) {
      // The bid row right behind the ask row of the same trade, on the other role.
      QUOVIX_FUZZ_CHECK(i > 0 && t[i].is_ask == 0 && t[i - 1].is_ask == 1);
      // The row before must not be a second itself, so one trade gives at most a pair.
      QUOVIX_FUZZ_CHECK(t[i - 1].trade_id == t[i].trade_id && t[i - 1].second_of_pair == 0);
      QUOVIX_FUZZ_CHECK(t[i - 1].is_maker != t[i].is_maker);
    }
  }
}

void check_against(const MessageReader& reader, const WsMessage& m, const Expect& x) {
  QUOVIX_FUZZ_CHECK(m.kind == x.kind);
  QUOVIX_FUZZ_CHECK(m.type == x.type && m.channel == x.channel);
  QUOVIX_FUZZ_CHECK(m.has_orders == x.has_orders && m.has_trades == x.has_trades);
  QUOVIX_FUZZ_CHECK(m.is_reply == x.is_reply && m.has_id == x.has_id);
  // An exactly known id must match byte for byte. For one whose spelling the DOM lost, such as
  // 1.5, it is only required that some text was kept.
  if (x.id_exact) QUOVIX_FUZZ_CHECK(m.reply.id == x.id);
  if (x.has_id) QUOVIX_FUZZ_CHECK(x.id_exact || !m.reply.id.empty());
  if (!x.has_id) QUOVIX_FUZZ_CHECK(m.reply.id.empty());
  QUOVIX_FUZZ_CHECK(m.reply.code == x.code && m.reply.error == x.error);
  QUOVIX_FUZZ_CHECK(m.reply.message == x.message);
  QUOVIX_FUZZ_CHECK(m.reply.volume_quota_remaining == x.quota);
  QUOVIX_FUZZ_CHECK(m.reply.predicted_execution_time_ms == x.predicted);
  // The sizes are compared first so that the loop index is valid in both lists.
  QUOVIX_FUZZ_CHECK(reader.order_rows.size() == x.orders.size());
  for (std::size_t i = 0; i < x.orders.size(); ++i) {
    QUOVIX_FUZZ_CHECK(same_order(reader.order_rows[i], x.orders[i]));
  }
  QUOVIX_FUZZ_CHECK(reader.trade_rows.size() == x.trades.size());
  for (std::size_t i = 0; i < x.trades.size(); ++i) {
    QUOVIX_FUZZ_CHECK(same_trade(reader.trade_rows[i], x.trades[i]));
  }
}

// A sendTx body as the DOM reads it.
Ref ref_body(dom::element root_e, SendTxReply& r) {
  dom::object root;
  if (root_e.get_object().get(root) != SUCCESS) return Ref::Unreadable;
  if (twice(root, {"code", "message", "volume_quota_remaining", "predicted_execution_time_ms"})) {
    return Ref::Unreadable;
  }
  for (const dom::key_value_pair m : root) {
    // Maps a member name to the field it fills. Other names give null and are ignored.
    int64_t* out = m.key == "code"                          ? &r.code
                   : m.key == "volume_quota_remaining"      ? &r.volume_quota_remaining
                   : m.key == "predicted_execution_time_ms" ? &r.predicted_execution_time_ms
                                                            : nullptr;
    if (out != nullptr && ref_int(m.value, *out) == Ref::Unsure) return Ref::Unsure;
    if (m.key == "message") {
      r.message = m.value.type() == dom::element_type::STRING ? std::string_view(m.value)
                                                              : std::string_view{};
    }
  }
  // Only 200 is success in a REST body, so a code of 0 is an error here although ref_code lets it
  // pass for messages.
  r.error = r.code != 200 ? 1 : 0;
  return Ref::Readable;
}

// The text without its last non-blank byte.
std::string_view cut_short(std::string_view t) {
  // Trailing blanks go first, because removing just a blank would leave a complete text that still
  // reads. "{} " becomes "{", while an empty or blank text becomes empty.
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  if (!t.empty()) t.remove_suffix(1);
  return t;
}

void run_body(State& st, std::string_view body) {
  SendTxReply r;
  ReplyErrorText error;
  const bool read = parse_sendtx_reply(st.reader, body, r, error);
  if (!read) {
    // The error text quotes at most the first 160 bytes of the body; a shorter body is quoted
    // whole.
    const std::string want = "unreadable reply: " + std::string(body.substr(0, 160));
    QUOVIX_FUZZ_CHECK(error.view() == want);
    QUOVIX_FUZZ_CHECK(r.code == 0 && r.message.empty() && r.volume_quota_remaining == -1);
    QUOVIX_FUZZ_CHECK(r.predicted_execution_time_ms == -1 && r.error == 0);
  } else {
    QUOVIX_FUZZ_CHECK(error.size == 0 && r.error == (r.code != 200 ? 1 : 0) && r.id.empty());
  }
  std::string_view text = body;
  // The DOM gets the text behind a UTF-8 byte order mark, so a body with the mark must read the
  // same as one without it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  dom::element root;
  // A text the DOM refuses sets no requirement here, so the comparison is skipped rather than
  // counted as a refusal. The last argument of parse lets simdjson copy the text when it lacks the
  // padding the parser needs.
  if (text.find('\\') == std::string_view::npos && !text.empty() &&
      st.reference.parse(text.data(), text.size(), true).get(root) == SUCCESS) {
    SendTxReply want;
    const Ref ref = ref_body(root, want);
    // With Unsure neither branch runs, and only the checks above and the cut below apply.
    if (ref == Ref::Unreadable) QUOVIX_FUZZ_CHECK(!read);
    if (ref == Ref::Readable) {
      QUOVIX_FUZZ_CHECK(read);
      QUOVIX_FUZZ_CHECK(r.code == want.code && r.message == want.message && r.error == want.error);
      QUOVIX_FUZZ_CHECK(r.volume_quota_remaining == want.volume_quota_remaining);
      QUOVIX_FUZZ_CHECK(r.predicted_execution_time_ms == want.predicted_execution_time_ms);
    }
  }
  if (read) {
    SendTxReply again;
    // The body ended in its closing brace, so the cut leaves the object open and it must be
    // refused.
    QUOVIX_FUZZ_CHECK(!parse_sendtx_reply(st.reader, cut_short(body), again, error));
  }
}

void run_message(State& st, const fuzz::Padded& text) {
  const std::string_view view = text.view();
  // The result and the rows in st.reader belong together until the next parse with that reader, so
  // check_against has to run before the second call below.
  const WsMessage m = parse_ws_message(st.reader, view.size(), text.data());
  check_shape(st.reader, m);
  dom::element root;
  if (view.find('\\') == std::string_view::npos &&
      st.reference.parse(view.data(), view.size(), true).get(root) == SUCCESS) {
    Expect x;
    const Ref ref = ref_message(root, x);
    if (ref == Ref::Unreadable) QUOVIX_FUZZ_CHECK(m.kind == WsKind::Unreadable);
    if (ref == Ref::Readable) check_against(st.reader, m, x);
  }
  if (m.kind != WsKind::Unreadable) {
    const std::string_view cut = cut_short(view);
    // The cut removes only from the end, so the same start with a smaller length describes it. The
    // removed brace still stands in memory right behind the text, so a reader that looked past its
    // length would accept it and fail the check.
    const WsMessage again = parse_ws_message(st.reader, cut.size(), text.data());
    QUOVIX_FUZZ_CHECK(again.kind == WsKind::Unreadable);
    // The first parse may have filled the rows, so this shows that a refusal empties them.
    QUOVIX_FUZZ_CHECK(st.reader.order_rows.empty() && st.reader.trade_rows.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State st;
  // An empty input has no mode byte, and size - 1 would wrap. A single byte is accepted and gives
  // an empty text, which both readers must handle.
  if (size == 0 || size > kMaxInput) return 0;
  const fuzz::Padded text(data + 1, size - 1);
  if ((data[0] & 1) != 0) {
    run_body(st, text.view());
  } else {
    run_message(st, text);
  }
  return 0;
}
