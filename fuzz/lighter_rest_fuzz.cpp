// The Lighter REST reply readers on arbitrary bodies. The first byte picks the reader (the
// reply object, orderBookDetails, apikeys, nextNonce, account, accountActiveOrders, the
// member readers, the public-key comparison); the rest is its input. Nothing may crash or
// throw; a failure leaves the caller's output as it was. Each outcome is compared with a
// plain reading of the same body: a DOM walk that finds a member by stepping through the
// object's fields, integers in strings read with std::from_chars, and for the open orders
// each element written back and compared with what the row reader was handed.

#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "venues/lighter/account_rows.hpp"
#include "venues/lighter/rest_replies.hpp"

using namespace quovix;
using namespace quovix::venues::lighter;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// The first field named key.
bool ref_field(dom::object o, std::string_view key, dom::element& out) {
  // A repeated key gives its first value, and the readers under test are held to that.
  for (const dom::key_value_pair kv : o) {
    if (kv.key == key) {
      out = kv.value;
      return true;
    }
  }
  return false;
}

// The view points into the parser that made the object and ends with that parser's next parse.
bool ref_text(dom::object o, std::string_view key, std::string_view& out) {
  dom::element e;
  if (!ref_field(o, key, e) || e.type() != dom::element_type::STRING) return false;
  out = std::string_view(e);
  return true;
}

// Missing, not a string and empty all look the same to the caller.
std::string_view ref_text_or_empty(dom::object o, std::string_view key) {
  std::string_view s;
  return ref_text(o, key, s) ? s : std::string_view{};
}

// An integer member: a JSON integer in the signed range, or a string of an optional '-' and
// digits within +-(2^63 - 1) (the foundation's reader stops one short of INT64_MIN).
bool ref_int(dom::object o, std::string_view key, int64_t& out) {
  dom::element e;
  if (!ref_field(o, key, e)) return false;
  // The DOM gives UINT64 to integers above INT64_MAX, so those fall through to the string test and
  // are refused.
  if (e.type() == dom::element_type::INT64) {
    out = int64_t(e);
    return true;
  }
  if (e.type() != dom::element_type::STRING) return false;
  const std::string_view s(e);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes no leading space or plus and stops at the first foreign character: "12a"
  // parses 12 but ends early, so it is refused. An empty string fails too. out is written only on
  // success.
  if (ec != std::errc() || end != s.data() + s.size() || v == INT64_MIN) return false;
  out = v;
  return true;
}

bool ref_decimal(dom::object o, std::string_view key, int64_t& out) {
  std::string_view s;
  // Decimals count only as strings; a JSON number such as 1.5 is refused.
  if (!ref_text(o, key, s)) return false;
  const DecimalResult r = parse_decimal_rounded(s);
  if (!r) return false;
  out = r.value();
  return true;
}

bool ref_array(dom::object o, std::string_view key, dom::array& out) {
  dom::element e;
  if (!ref_field(o, key, e) || e.type() != dom::element_type::ARRAY) return false;
  out = dom::array(e);
  return true;
}

// The reply rule: null with the root set, or the failure text.
std::string ref_reply(dom::parser& ref, std::string_view body, dom::object& root, bool& ok) {
  ok = false;
  std::string_view text = body;
  // A leading byte order mark is dropped before parsing, yet the failure text below quotes the
  // body with it.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  dom::element e;
  // The true lets simdjson copy the body into padded memory, as the fuzzer's bytes have no padding
  // after them.
  if (ref.parse(text.data(), text.size(), true).get(e) != SUCCESS) {
    return "unreadable reply: " + std::string(body.substr(0, 160));
  }
  if (e.type() != dom::element_type::OBJECT) return "reply is not an object";
  root = dom::object(e);
  dom::element code;
  if (ref_field(root, "code", code)) {
    std::string n;
    // 0 and 200 mean success. A code that is a string or a fraction leaves n empty and is passed
    // over, as if there were none.
    if (code.type() == dom::element_type::INT64 && int64_t(code) != 0 && int64_t(code) != 200) {
      n = std::to_string(int64_t(code));
    } else if (code.type() == dom::element_type::UINT64) {
      n = std::to_string(uint64_t(code));
    }
    // {"code":21,"message":"x"} gives "code 21: x"; without a message the text ends after the
    // colon and space.
    if (!n.empty()) return "code " + n + ": " + std::string(ref_text_or_empty(root, "message"));
  }
  ok = true;
  return {};
}

void check_reply(dom::parser& ref, std::string_view body) {
  // A second parser, because both roots are alive at the final comparison and one parse would
  // invalidate the other's root.
  dom::parser parser;
  dom::object root;
  const std::string got = parse_reply_object(parser, body, root);
  dom::object want_root;
  bool ok = false;
  const std::string want = ref_reply(ref, body, want_root, ok);
  QUOVIX_FUZZ_CHECK(got == want);
  // Compared as text, since the two roots belong to different parsers.
  if (ok) QUOVIX_FUZZ_CHECK(simdjson::to_string(root) == simdjson::to_string(want_root));
}

// Stops at the first bad market, leaving out partly filled; the caller looks at it only when the
// text is empty.
std::string ref_markets(dom::object root, std::vector<MarketDetails>& out) {
  dom::array list;
  if (!ref_array(root, "order_book_details", list)) return "no order_book_details";
  for (const dom::element x : list) {
    if (x.type() != dom::element_type::OBJECT) return "a market is not an object";
    const dom::object m(x);
    MarketDetails d;
    std::string_view symbol;
    int64_t sd = 0, pd = 0;
    if (!ref_int(m, "market_id", d.market_id) || !ref_text(m, "symbol", symbol) ||
        !ref_int(m, "supported_size_decimals", sd) || !ref_int(m, "supported_price_decimals", pd) ||
        sd != static_cast<int32_t>(sd) || pd != static_cast<int32_t>(pd)) {
      return "a market lacks market_id, symbol or its decimals";
    }
    d.symbol = std::string(symbol);
    d.size_decimals = static_cast<int32_t>(sd);
    d.price_decimals = static_cast<int32_t>(pd);
    d.market_type = std::string(ref_text_or_empty(m, "market_type"));
    d.active = ref_text_or_empty(m, "status") == "active";
    // The results are ignored on purpose of the rule: a missing or unreadable minimum keeps the
    // field's default and does not refuse the market.
    ref_decimal(m, "min_base_amount", d.min_base_amount);
    ref_decimal(m, "min_quote_amount", d.min_quote_amount);
    out.push_back(d);
  }
  return {};
}

void check_markets(dom::parser& ref, std::string_view body) {
  // Seeded with one row, so a failure that clears the list and a success that appends to it both
  // show.
  std::vector<MarketDetails> got(1);
  got[0].symbol = "kept";
  const std::vector<MarketDetails> before = got;
  const std::string e = parse_order_book_details(body, got);
  dom::object root;
  bool ok = false;
  std::string want_e = ref_reply(ref, body, root, ok);
  std::vector<MarketDetails> want;
  if (ok) want_e = ref_markets(root, want);
  QUOVIX_FUZZ_CHECK(e == want_e);
  QUOVIX_FUZZ_CHECK(got == (e.empty() ? want : before));
  if (e.empty()) {
    for (const MarketDetails& m : got) {
      Instrument i;
      // Copies at most what the instrument's symbol field holds. A longer symbol is cut, and the
      // check below then wants is_listed_perp to say no.
      const std::size_t n = m.symbol.size() < sizeof i.symbol ? m.symbol.size() : sizeof i.symbol;
      std::memcpy(i.symbol, m.symbol.data(), n);
      i.symbol_len = static_cast<uint8_t>(n);
      // A market without a type counts as a perp.
      const bool perp = m.market_type.empty() || m.market_type == "perp";
      QUOVIX_FUZZ_CHECK(is_listed_perp(i, m) == (perp && n == m.symbol.size()));
    }
  }
}

void check_api_keys(dom::parser& ref, std::string_view body) {
  // The seeded slot must survive a failure and be gone after a success.
  std::vector<ApiKeySlot> got = {{9, "kept"}};
  const std::vector<ApiKeySlot> before = got;
  const std::string e = parse_api_keys(body, got);
  dom::object root;
  bool ok = false;
  std::string want_e = ref_reply(ref, body, root, ok);
  std::vector<ApiKeySlot> want;
  dom::array list;
  if (ok && !ref_array(root, "api_keys", list)) {
    want_e = "no api_keys";
  } else if (ok) {
    for (const dom::element x : list) {
      if (x.type() != dom::element_type::OBJECT) {
        want_e = "a key is not an object";
        break;
      }
      ApiKeySlot slot;
      // The result is ignored: a key without a readable index is still listed, with the default
      // index.
      ref_int(dom::object(x), "api_key_index", slot.api_key_index);
      slot.public_key = std::string(ref_text_or_empty(dom::object(x), "public_key"));
      want.push_back(slot);
    }
  }
  QUOVIX_FUZZ_CHECK(e == want_e);
  QUOVIX_FUZZ_CHECK(got == (e.empty() ? want : before));
  if (!e.empty()) return;
  for (const ApiKeySlot& slot : got) {
    const ApiKeySlot* first = find_api_key_slot(got, slot.api_key_index);
    // With repeated indexes the lookup must return the earliest slot, so the pointer may not lie
    // behind the slot being tested.
    QUOVIX_FUZZ_CHECK(first != nullptr && first <= &slot &&
                      first->api_key_index == slot.api_key_index);
  }
}

void check_nonce(dom::parser& ref, std::string_view body) {
  // A negative marker that a successful read cannot return, as negative nonces are refused.
  int64_t got = -77;
  const std::string e = read_next_nonce(body, got);
  dom::object root;
  bool ok = false;
  std::string want_e = ref_reply(ref, body, root, ok);
  int64_t want = -77;
  if (ok && (!ref_int(root, "nonce", want) || want < 0)) {
    want_e = "no nonce";
    // ref_int may already have written a negative value, so the marker is put back.
    want = -77;
  }
  QUOVIX_FUZZ_CHECK(e == want_e);
  QUOVIX_FUZZ_CHECK(got == (e.empty() ? want : -77));
}

std::string ref_account(dom::object root, AccountInfo& a) {
  dom::array accounts;
  if (!ref_array(root, "accounts", accounts)) return "no accounts";
  const dom::element* first = nullptr;
  // Keeps copies of the elements, because first points at one of them and the loop variable would
  // be gone. It is filled before the pointer is taken, so no growth can move it.
  std::vector<dom::element> all;
  for (const dom::element x : accounts) all.push_back(x);
  // Entries that are not objects are skipped: [1, {...}] uses the second one.
  for (const dom::element& x : all) {
    if (x.type() == dom::element_type::OBJECT) {
      first = &x;
      break;
    }
  }
  if (first == nullptr) return "account not found";
  const dom::object o(*first);
  ref_int(o, "index", a.account_index);
  // The only balance that must be there; the index and the other two amounts keep their defaults
  // when unreadable.
  if (!ref_decimal(o, "collateral", a.collateral)) return "no collateral";
  ref_decimal(o, "available_balance", a.available_balance);
  ref_decimal(o, "total_asset_value", a.total_asset_value);
  dom::array positions;
  // An account without a positions array is a success with no positions.
  if (!ref_array(o, "positions", positions)) return {};
  for (const dom::element x : positions) {
    if (x.type() != dom::element_type::OBJECT) return "a position is not an object";
    const dom::object p(x);
    PositionRow row;
    if (!ref_int(p, "market_id", row.market_id) || !ref_decimal(p, "position", row.position)) {
      return "a position lacks market_id or position";
    }
    // The size and its sign come apart: "2.5" with sign -1 becomes -2.5, while a missing, zero or
    // positive sign leaves it as read.
    int64_t sign = 1;
    ref_int(p, "sign", sign);
    if (sign < 0) row.position = -row.position;
    std::string_view price;
    if (ref_text(p, "avg_entry_price", price)) {
      const ParsedValue v = parse_fixed8(price);
      // An unreadable entry price leaves the default and does not refuse the position.
      if (v.ok) row.avg_entry_price = v.value;
    }
    a.positions.push_back(row);
  }
  return {};
}

void check_account(dom::parser& ref, std::string_view body) {
  AccountInfo got;
  // Seeds a value that must stay after a failure. After a success without an index it must be
  // gone, since want starts from a fresh AccountInfo.
  got.account_index = 77;
  got.positions = {{1, 2, 3}};
  const AccountInfo before = got;
  const std::string e = parse_account_reply(body, got);
  dom::object root;
  bool ok = false;
  std::string want_e = ref_reply(ref, body, root, ok);
  AccountInfo want;
  if (ok) want_e = ref_account(root, want);
  QUOVIX_FUZZ_CHECK(e == want_e);
  QUOVIX_FUZZ_CHECK(got == (e.empty() ? want : before));
  if (!e.empty()) return;
  const venues::BalanceValues b = usdc_balance(got);
  QUOVIX_FUZZ_CHECK(b.free == got.available_balance && b.total == got.collateral);
  // Widened because the difference of two int64_t values can overflow, for example INT64_MAX minus
  // -1. The result is then held to 0 through INT64_MAX.
  const __int128 locked = static_cast<__int128>(got.collateral) - got.available_balance;
  QUOVIX_FUZZ_CHECK(b.locked == (locked < 0 ? 0 : locked > INT64_MAX ? INT64_MAX : locked));
  // A total of 0 stands for "not given", and the collateral takes its place.
  QUOVIX_FUZZ_CHECK(b.equity ==
                    (got.total_asset_value == 0 ? got.collateral : got.total_asset_value));
  for (const PositionRow& row : got.positions) {
    // Finds the last row of the market by a plain scan, as a repeated market_id must resolve to
    // its latest row.
    PositionRow last{row.market_id, 0, 0};
    for (const PositionRow& r : got.positions) {
      if (r.market_id == row.market_id) last = r;
    }
    QUOVIX_FUZZ_CHECK(last_position(got, row.market_id) == last);
  }
}

// The row reader refuses the element whose position is picked by the input, so a failure
// half way through is reached as often as success.
void check_orders(dom::parser& ref, std::string_view body, uint8_t refuse_at) {
  std::vector<std::string> handed;
  auto read = [&](std::string_view text) {
    // Reads past the view's end: the row reader is promised kOrderTextPadding zero bytes behind
    // the text.
    for (std::size_t i = 0; i < kOrderTextPadding; ++i) {
      QUOVIX_FUZZ_CHECK(text.data()[text.size() + i] == '\0');
    }
    handed.emplace_back(text);
    // Positions count from 1, so refuse_at 3 refuses the third element and 0 refuses none. The
    // element is recorded first, so the refused one is in handed as well.
    return handed.size() != refuse_at;
  };
  const std::string e = parse_active_orders(body, read);
  dom::object root;
  bool ok = false;
  std::string want_e = ref_reply(ref, body, root, ok);
  std::vector<std::string> want;
  dom::array orders;
  if (ok && !ref_array(root, "orders", orders)) {
    want_e = "no orders";
  } else if (ok) {
    for (const dom::element x : orders) {
      // Pushed before the refusal test, matching the order in the row reader above.
      want.push_back(simdjson::minify(x));
      if (want.size() == refuse_at) {
        want_e = "unreadable row: " + want.back().substr(0, 160);
        break;
      }
    }
  }
  QUOVIX_FUZZ_CHECK(e == want_e);
  // Holds on failure too: rows up to and including the refused one were handed over, and none
  // after it.
  QUOVIX_FUZZ_CHECK(handed == want);

  // The collecting form appends only a whole reply.
  std::vector<int> rows = {-1};
  int n = 0;
  const std::string e2 = parse_active_orders(body, rows, [&](std::string_view, int& row) {
    row = n++;
    // n was already increased, so the same position is refused as in the first pass.
    return n != refuse_at;
  });
  QUOVIX_FUZZ_CHECK(e2 == e);
  QUOVIX_FUZZ_CHECK(rows.size() == (e.empty() ? 1 + want.size() : 1));

  // Through the order-object reader: rows only for a whole reply, each status the element's.
  std::vector<std::string> statuses;
  const std::string e3 = parse_active_order_rows(body, [&](const OrderRow& row) {
    QUOVIX_FUZZ_CHECK(row.market_index >= 0 && !row.status.empty());
    statuses.emplace_back(row.status);
  });
  // Only a missing list matters here. A refusal caused by refuse_at may sit in want_e, but this
  // reader does not take part in it.
  const bool has_orders = ok && want_e != "no orders";
  if (!has_orders) {
    QUOVIX_FUZZ_CHECK(e3 == want_e && statuses.empty());
    return;
  }
  std::vector<std::string> all;
  for (const dom::element x : orders) all.push_back(simdjson::minify(x));
  if (!e3.empty()) {
    QUOVIX_FUZZ_CHECK(statuses.empty());
    bool named = false;
    // The reference does not judge which row is unreadable; it only wants the text to quote the
    // start of one of the elements.
    for (const std::string& t : all) named = named || e3 == "unreadable row: " + t.substr(0, 160);
    QUOVIX_FUZZ_CHECK(named);
    return;
  }
  QUOVIX_FUZZ_CHECK(statuses.size() == all.size());
  std::size_t i = 0;
  for (const dom::element x : orders) {
    QUOVIX_FUZZ_CHECK(x.type() == dom::element_type::OBJECT);
    QUOVIX_FUZZ_CHECK(ref_text_or_empty(dom::object(x), "status") == statuses[i]);
    ++i;
  }
}

// Every member of the root object through both member readers.
void check_members(dom::parser& ref, std::string_view body) {
  dom::element e;
  if (ref.parse(body.data(), body.size(), true).get(e) != SUCCESS ||
      e.type() != dom::element_type::OBJECT) {
    return;
  }
  const dom::object o(e);
  // With a repeated key each round must still give the first field's value from both sides.
  for (const dom::key_value_pair kv : o) {
    // Both start from the same marker, so a reader that writes its output and then fails is caught
    // by the second comparison.
    int64_t got = -5;
    int64_t want = -5;
    QUOVIX_FUZZ_CHECK(read_int_member(o, kv.key, got) == ref_int(o, kv.key, want));
    QUOVIX_FUZZ_CHECK(got == want);
    got = -5;
    want = -5;
    QUOVIX_FUZZ_CHECK(read_decimal_member(o, kv.key, got) == ref_decimal(o, kv.key, want));
    QUOVIX_FUZZ_CHECK(got == want);
  }
  int64_t untouched = -5;
  QUOVIX_FUZZ_CHECK(!read_int_member(o, "\x01no such key", untouched) && untouched == -5);
}

void check_same_key(std::string_view input) {
  // registered, then own: split at the first NUL.
  const std::size_t cut = input.find('\0');
  const std::string_view registered = input.substr(0, cut);
  // Without a NUL the whole input is the registered key and own is empty.
  const std::string_view own =
      cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);
  // Only the registered key is normalised; own is compared as it stands, so upper-case letters in
  // own make a mismatch.
  std::string lowered(registered);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Runs after the lowering, so "0XAB" also becomes "ab". One prefix is removed, not several.
  if (lowered.rfind("0x", 0) == 0) lowered.erase(0, 2);
  QUOVIX_FUZZ_CHECK(same_public_key(registered, own) == (lowered == own));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Shared by the checks, so an element from it is good only until the next parse.
  static dom::parser reference;
  // Two bytes are taken off before the body: the selector and the row to refuse. The second is
  // used only for the open orders but is skipped in each case.
  if (size < 2) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 8) {
    case 0:
      check_reply(reference, body);
      break;
    case 1:
      check_markets(reference, body);
      break;
    case 2:
      check_api_keys(reference, body);
      break;
    case 3:
      check_nonce(reference, body);
      break;
    case 4:
      check_account(reference, body);
      break;
    case 5:
      check_orders(reference, body, data[1]);
      break;
    case 6:
      check_members(reference, body);
      break;
    default:
      check_same_key(body);
      break;
  }
  return 0;
}
