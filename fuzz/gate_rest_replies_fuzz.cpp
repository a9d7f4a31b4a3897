// The Gate REST reply readers on arbitrary bodies. The first input byte picks the reader
// (contract, account, server time, open orders, positions, error object, fee table,
// my_trades page, order reply); the rest is the body (for the order reply, after a status
// byte, a flags byte and the rate-limit reset header's value). Any body is read or refused
// without a crash; a failure is a text naming its reply, and a refused page appends nothing.
// Where a simdjson DOM parser takes the body with no key twice in any object read, the
// outcome is compared with a plain reading of the DOM: the contract's name, the page's
// element count, the error object's label; the fee rows and the my_trades page or its first
// fault; the order reply's class and label. The fee and page readers check the whole body as
// JSON: they fail as not JSON exactly when the DOM parser refuses the body.

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "quovix/net/http_response.hpp"
#include "venues/gate/rest_orders.hpp"
#include "venues/gate/rest_replies.hpp"

using namespace quovix;
using namespace quovix::venues::gate;
using quovix::venues::FeeRow;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

bool starts(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The root the DOM way, when it parses and its object (if any) has each key once.
bool ref_root(dom::parser& p, std::string_view body, dom::element& root) {
  if (p.parse(body.data(), body.size(), true).get(root) != SUCCESS) return false;
  dom::object o;
  return root.get_object().get(o) != SUCCESS || fuzz::unique_keys(o);
}

// The session's side of the fee and page readers: BTC_USDT and ETH_USDT on venue 1, and
// BTC_USDT again on venue 2, which no row may name.
struct Tables {
  Tables() {
    const struct {
      uint32_t id;
      uint8_t venue;
      std::string_view symbol;
    } rows[] = {{0, 1, "BTC_USDT"}, {1, 1, "ETH_USDT"}, {2, 2, "BTC_USDT"}};
    for (const auto& r : rows) {
      Instrument& ins = table.instruments[table.count++];
      ins.id = r.id;
      ins.venue = r.venue;
      std::memcpy(ins.symbol, r.symbol.data(), r.symbol.size());
      ins.symbol_len = static_cast<uint8_t>(r.symbol.size());
      if (r.venue == 1) index.insert(1, r.id, r.symbol);
    }
  }
  InstrumentTable table;
  InstrumentIndex index;
  RestReplyBuffer reply;
  dom::parser reference;
};

// Every object in the document has each key once (first and last occurrence agree).
bool unique_everywhere(dom::element e) {
  dom::object o;
  dom::array a;
  if (e.get_object().get(o) == SUCCESS) {
    if (!fuzz::unique_keys(o)) return false;
    for (const dom::key_value_pair field : o) {
      if (!unique_everywhere(field.value)) return false;
    }
  } else if (e.get_array().get(a) == SUCCESS) {
    for (const dom::element x : a) {
      if (!unique_everywhere(x)) return false;
    }
  }
  return true;
}

// A string or number member as the readers take its text: a string as is, an integer in
// decimal, another number at 8 decimals when it fits cap; false for anything else.
bool ref_text(dom::element e, std::size_t cap, std::string& out) {
  char buf[400];
  if (e.is_string()) {
    out = std::string(std::string_view(e));
    return true;
  }
  if (e.type() == dom::element_type::INT64) {
    out = std::to_string(int64_t(e));
    return true;
  }
  if (e.type() != dom::element_type::DOUBLE) return false;
  const int n = std::snprintf(buf, sizeof buf, "%.8f", double(e));
  if (n <= 0 || static_cast<std::size_t>(n) >= cap) return false;
  out.assign(buf, static_cast<std::size_t>(n));
  return true;
}

// A size the DOM way: the text split into sign and magnitude, the magnitude rounded.
bool ref_size(dom::element e, int64_t& size) {
  std::string text;
  if (!ref_text(e, 48, text) || text.empty()) return false;
  std::string_view t = text;
  const bool negative = t.front() == '-';
  if (negative) t.remove_prefix(1);
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) return false;
  const DecimalResult r = parse_decimal_rounded(t);
  if (!r || r.value() < 0) return false;
  size = negative ? -r.value() : r.value();
  return true;
}

// The first fault of one element as the page reader names it (null when it reads), with the
// row's size and price.
const char* ref_trade(dom::element e, int64_t& size, int64_t& price) {
  dom::object o;
  std::string_view contract;
  if (e.get_object().get(o) != SUCCESS || fuzz::text(o, "contract", contract) != fuzz::Has::Text) {
    return "my_trades: entry without contract";
  }
  dom::element id, order_id, s, p;
  std::string id_text, order_text, price_text;
  if (o["id"].get(id) != SUCCESS || o["order_id"].get(order_id) != SUCCESS ||
      !ref_text(id, 24, id_text) || !ref_text(order_id, 24, order_text) || id_text.empty() ||
      order_text.empty()) {
    return "my_trades: entry without id/order_id";
  }
  if (o["size"].get(s) != SUCCESS || !ref_size(s, size)) return "my_trades: bad size";
  if (o["price"].get(p) != SUCCESS || !ref_text(p, 48, price_text)) return "my_trades: bad price";
  const DecimalResult r = parse_decimal(price_text);
  if (price_text.empty() || !r) return "my_trades: bad price";
  price = r.value();
  return nullptr;
}

void check_my_trades(Tables& t, std::string_view body) {
  GateTradePage page;
  page.more = true;
  page.cursor = "x";
  const std::string e = parse_my_trades(body, &t.index, 1, 0, page);
  QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "my_trades: "));
  if (!e.empty()) QUOVIX_FUZZ_CHECK(page.rows.empty() && !page.more && page.cursor.empty());
  if (e.empty()) {
    QUOVIX_FUZZ_CHECK(page.more == (page.rows.size() >= 1000));
    QUOVIX_FUZZ_CHECK(page.cursor == (page.more ? "1000" : ""));
  }
  for (const GateTradePage::Entry& r : page.rows) {
    QUOVIX_FUZZ_CHECK(!r.row.trade_id.empty() && !r.row.order_id.empty() &&
                      r.key == r.row.trade_id);
    QUOVIX_FUZZ_CHECK(r.time == r.row.create_time_ms && r.id == 0);
    QUOVIX_FUZZ_CHECK(r.row.instrument == 0 || r.row.instrument == 1 ||
                      r.row.instrument == 4294967295u);
  }
  dom::element root;
  if (t.reference.parse(body.data(), body.size(), true).get(root) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(e == "my_trades: invalid JSON");
    return;
  }
  QUOVIX_FUZZ_CHECK(e != "my_trades: invalid JSON");
  if (!unique_everywhere(root)) return;
  dom::array list;
  if (root.get_array().get(list) != SUCCESS) {
    dom::object o;
    std::string_view label;
    if (root.get_object().get(o) == SUCCESS && fuzz::text(o, "label", label) == fuzz::Has::Text) {
      QUOVIX_FUZZ_CHECK(starts(e, "my_trades: " + std::string(label) + " "));
    } else {
      QUOVIX_FUZZ_CHECK(e == "my_trades: not an array");
    }
    return;
  }
  // The first bad element fails the page; otherwise every element is a row, in order.
  std::vector<std::pair<int64_t, int64_t>> want;
  for (const dom::element element : list) {
    int64_t size = 0, price = 0;
    const char* fault = ref_trade(element, size, price);
    if (fault != nullptr) {
      QUOVIX_FUZZ_CHECK(e == fault);
      return;
    }
    want.emplace_back(size, price);
  }
  QUOVIX_FUZZ_CHECK(e.empty() && want.size() == page.rows.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    QUOVIX_FUZZ_CHECK(page.rows[i].row.size == want[i].first &&
                      page.rows[i].row.price == want[i].second);
  }
}

// A rate whose text is a plain decimal, in millionths as the venue means them; false when it
// is not a plain decimal (other forms are not judged) or leaves 32 bits (then no row).
bool ref_rate(const std::string& text, bool& fits, int32_t& out) {
  std::size_t k = text.size() > 0 && text[0] == '-' ? 1 : 0;
  const std::size_t digits = k;
  while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
  if (k == digits || k - digits > 12) return false;
  if (k < text.size() && text[k] == '.') {
    const std::size_t frac = ++k;
    while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
    if (k == frac) return false;
  }
  if (k != text.size()) return false;
  const double bp = std::strtod(text.c_str(), nullptr) * 10000.0;
  const double v = bp * 100.0 + (bp < 0.0 ? -0.5 : 0.5);
  fits = v > -2147483649.0 && v < 2147483648.0;
  out = fits ? static_cast<int32_t>(v) : 0;
  return true;
}

void check_fees(Tables& t, std::string_view body) {
  std::vector<FeeRow> rows = {FeeRow{77, 1, 2}};
  const std::string e = parse_fee_rates(body, t.table, 1, rows);
  QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "fee: "));
  QUOVIX_FUZZ_CHECK(rows.size() >= 1 && rows[0].instrument == 77);
  if (!e.empty()) QUOVIX_FUZZ_CHECK(rows.size() == 1);
  QUOVIX_FUZZ_CHECK(rows.size() <= 3);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    QUOVIX_FUZZ_CHECK(rows[i].instrument == 0 || rows[i].instrument == 1);
    if (i > 1) QUOVIX_FUZZ_CHECK(rows[i].instrument > rows[i - 1].instrument);
  }
  dom::element root;
  if (t.reference.parse(body.data(), body.size(), true).get(root) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(e == "fee: invalid JSON");
    return;
  }
  dom::object o;
  if (root.get_object().get(o) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(e == "fee: not an object");
    return;
  }
  if (!unique_everywhere(root)) return;
  std::string_view label;
  if (fuzz::text(o, "label", label) == fuzz::Has::Text) {
    QUOVIX_FUZZ_CHECK(starts(e, "fee: " + std::string(label) + " "));
    return;
  }
  QUOVIX_FUZZ_CHECK(e.empty());
  const char* const symbols[] = {"BTC_USDT", "ETH_USDT"};
  for (uint32_t id = 0; id < 2; ++id) {
    const FeeRow* row = nullptr;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      if (rows[i].instrument == id) row = &rows[i];
    }
    dom::object contract;
    bool found = false;
    for (const dom::key_value_pair field : o) {
      if (!iequals(field.key, symbols[id])) continue;
      found = field.value.get_object().get(contract) == SUCCESS;
      break;
    }
    if (!found) {
      QUOVIX_FUZZ_CHECK(row == nullptr);
      continue;
    }
    dom::element maker, taker;
    std::string maker_text, taker_text;
    if (contract["maker_fee"].get(maker) != SUCCESS ||
        contract["taker_fee"].get(taker) != SUCCESS) {
      QUOVIX_FUZZ_CHECK(row == nullptr);
      continue;
    }
    bool maker_fits = false, taker_fits = false;
    int32_t m = 0, k = 0;
    if (!ref_text(maker, 48, maker_text) || !ref_text(taker, 48, taker_text) ||
        !ref_rate(maker_text, maker_fits, m) || !ref_rate(taker_text, taker_fits, k)) {
      continue;  // a form the plain reading does not judge
    }
    if (!maker_fits || !taker_fits) {
      QUOVIX_FUZZ_CHECK(row == nullptr);
      continue;
    }
    QUOVIX_FUZZ_CHECK(row != nullptr && row->maker == m && row->taker == k);
  }
}

void check_order_reply(Tables& t, const uint8_t* data, std::size_t size) {
  static const int32_t kStatuses[] = {200, 201, 204, 302, 400, 401, 403, 404, 429, 500, 503, 0};
  fuzz::Draw draw(data, size);
  const int32_t status = kStatuses[draw.byte() % (sizeof kStatuses / sizeof kStatuses[0])];
  const uint8_t flags = draw.byte();
  const int64_t reset = draw.take<int64_t>();
  const std::string_view body = draw.rest();
  char reset_text[24];
  const int n = std::snprintf(reset_text, sizeof reset_text, "%lld", static_cast<long long>(reset));
  net::HttpResponse response;
  response.status = status;
  response.body = body;
  if ((flags & 1) != 0) response.error = net::NetError::closed;
  if ((flags & 2) != 0) {
    response.headers[response.header_count++] = {"x-gate-ratelimit-limit", "100"};
    response.headers[response.header_count++] = {"X-Gate-RateLimit-Reset-Timestamp",
                                                 std::string_view(reset_text, std::size_t(n))};
  }
  GateTradeReply r;
  const RestReplyRead read = read_rest_order_reply(response, t.reply, r);
  QUOVIX_FUZZ_CHECK(r.status == status);
  QUOVIX_FUZZ_CHECK(
      !r.ok || (read == RestReplyRead::read && r.label.empty() && status >= 200 && status <= 299));
  QUOVIX_FUZZ_CHECK(r.ok || !r.label.empty());
  if ((flags & 1) != 0) {
    QUOVIX_FUZZ_CHECK(read == RestReplyRead::transport && r.label == "TRANSPORT");
    return;
  }
  if (read == RestReplyRead::unparseable) {
    QUOVIX_FUZZ_CHECK(r.label == "UNPARSEABLE" && r.rate_limit == -1 && r.rate_reset_ms == -1);
  } else {
    QUOVIX_FUZZ_CHECK(read == RestReplyRead::read);
    // The header lookup reads integers within +-(2^63 - 1): INT64_MIN is no integer to it.
    const int64_t want = (flags & 2) == 0 || reset == INT64_MIN ? -1
                         : reset < 1                            ? 0
                         : reset <= 99'999'999'999              ? reset * 1000
                                                                : reset;
    QUOVIX_FUZZ_CHECK(r.rate_reset_ms == want && r.rate_limit == ((flags & 2) ? 100 : -1));
  }
  // The reply's keys are matched as written: escaped keys are not judged.
  dom::element root;
  if (body.find('\\') != std::string_view::npos ||
      t.reference.parse(body.data(), body.size(), true).get(root) != SUCCESS) {
    return;
  }
  dom::object o;
  if (root.get_object().get(o) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(read == RestReplyRead::unparseable);
    return;
  }
  if (!fuzz::unique_keys(o)) return;
  std::string_view label;
  switch (fuzz::text(o, "label", label)) {
    case fuzz::Has::Text:
      if (label.empty()) {
        QUOVIX_FUZZ_CHECK(read == RestReplyRead::unparseable);
      } else {
        QUOVIX_FUZZ_CHECK(read == RestReplyRead::read && r.label == label && !r.ok);
      }
      break;
    case fuzz::Has::Other:
      QUOVIX_FUZZ_CHECK(read == RestReplyRead::unparseable);
      break;
    case fuzz::Has::No:
      if (read == RestReplyRead::read) {
        QUOVIX_FUZZ_CHECK(r.ok == (status >= 200 && status <= 299));
        if (!r.ok) QUOVIX_FUZZ_CHECK(r.label == "HTTP");
      }
      break;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static dom::parser reference;
  static Tables tables;
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 9;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  dom::element root;
  const bool plain = ref_root(reference, body, root);
  dom::object o;
  const bool object = plain && root.get_object().get(o) == SUCCESS;

  switch (pick) {
    case 0: {
      ContractInfo c;
      const std::string e = parse_contract(body, c);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "contract: ") || starts(e, "contracts: "));
      if (e.empty()) QUOVIX_FUZZ_CHECK(!c.name.empty() && c.multiplier > 0 && c.tick > 0);
      if (e.empty() && object) {
        std::string_view name;
        QUOVIX_FUZZ_CHECK(fuzz::text(o, "name", name) == fuzz::Has::Text && name == c.name);
      }
      break;
    }
    case 1: {
      AccountInfo a;
      a.user = "untouched";
      const std::string e = parse_account(body, a);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "accounts: "));
      if (!e.empty()) QUOVIX_FUZZ_CHECK(a.user == "untouched");
      if (e.empty() && object) {
        dom::element t, v;
        QUOVIX_FUZZ_CHECK(o["total"].get(t) == SUCCESS && o["available"].get(v) == SUCCESS);
      }
      break;
    }
    case 2: {
      int64_t ms = -1;
      const std::string e = parse_server_time(body, ms);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "time: "));
      QUOVIX_FUZZ_CHECK(e.empty() ? ms >= 0 : ms == -1);
      break;
    }
    case 3: {
      std::vector<OpenOrderEntry> page;
      const std::string e = parse_open_orders(body, page);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "orders: "));
      if (!e.empty()) QUOVIX_FUZZ_CHECK(page.empty());
      for (const OpenOrderEntry& r : page) QUOVIX_FUZZ_CHECK(!r.id.empty() && r.size.magnitude >= 0);
      dom::array list;
      if (plain && root.get_array().get(list) == SUCCESS && e.empty()) {
        QUOVIX_FUZZ_CHECK(page.size() == list.size());
      }
      if (plain && root.get_array().get(list) != SUCCESS) QUOVIX_FUZZ_CHECK(!e.empty());
      break;
    }
    case 4: {
      std::vector<PositionEntry> list;
      const std::string e = parse_positions(body, list);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "positions: "));
      dom::array arr;
      if (plain && root.get_array().get(arr) == SUCCESS) {
        QUOVIX_FUZZ_CHECK(e.empty() ? list.size() == arr.size() : list.size() < arr.size());
      }
      break;
    }
    case 6:
      check_fees(tables, body);
      break;
    case 7:
      check_my_trades(tables, body);
      break;
    case 8:
      check_order_reply(tables, data + 1, size - 1);
      break;
    default: {
      std::string label, message;
      const bool ok = parse_error_object(body, label, message);
      if (plain) {
        std::string_view l;
        const bool want = object && fuzz::text(o, "label", l) == fuzz::Has::Text;
        QUOVIX_FUZZ_CHECK(ok == want);
        if (ok) QUOVIX_FUZZ_CHECK(label == l);
      }
      break;
    }
  }
  return 0;
}
