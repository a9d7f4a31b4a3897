// The OKX private and trade connections' readers and writers. The first input byte picks
// the reader and its settings, the rest is the frame:
//   bits 0-2: 0 a trade-connection frame (parse_ws_event), 1 an order reply's "data"
//             value alone (read_order_reply_row), 2 an event frame (parse_private_event),
//             3 an "orders" push, 4 a "positions" push, 5 an "account" push, 6 a
//             "balance_and_position" push (3-6 through parse_private_data), 7 a writer
//   bits 3-4: how full the event buffer already is (none, 256 or 128 bytes left, full);
//             for the event frame and the writers, which word or writer
//   bits 5-7: the account mode (0-4) and whether the venue keeps an asset list; for the
//             writers, the WebSocket form and the table's margin mode
// Every push must leave the buffer holding whole, typed events after what was already in
// it and nothing past them; an "orders" push read from its text (read_orders_text) must
// leave exactly what the parser's path leaves, and a push it gives up on, nothing. Where the frame is plain JSON (no escapes, no key twice), the
// order, position and funding pushes, the trade frames and the event frames are compared
// with a plain reading over the DOM parser. Writer output must parse as JSON and give the
// command back, and is 0 only where nothing is usable.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/core/text.hpp"
#include "venues/okx/envelope.hpp"
#include "venues/okx/order_replies.hpp"
#include "venues/okx/order_requests.hpp"
#include "venues/okx/private_data.hpp"

using namespace quovix;
using namespace quovix::venues::okx;
using quovix::venues::AssetEntry;
using quovix::venues::OrderCommandView;

namespace {

namespace dom = simdjson::dom;
namespace od = simdjson::ondemand;
using fuzz::Has;
using fuzz::text;
using fuzz::text_or_empty;
using fuzz::unique_keys;
using simdjson::SUCCESS;

// Each lookup and each expected event uses this venue. Id 3 is indexed under the next number up,
// so a reader that ignored the venue would find SOL-USDT and fail the instrument check.
constexpr uint8_t kVenue = 3;
// Both receive stamps go into the expected event at bytes 40 and 48, so an event stamped from
// anywhere but the context fails the byte comparison.
constexpr int64_t kRecvNs = 1'700'000'000'999'000'001;
constexpr int64_t kRecvTsc = 77;
constexpr uint32_t kCap = static_cast<uint32_t>(kPrivateBufferBytes);

// The result depends on both the code and the message length and stays within 8 bits: code 51 with
// a 5-byte message gives 19 + 5 = 24. The mask also makes a negative code harmless to the cast, as
// -1 with no message gives 31.
uint32_t classify(int32_t code, std::string_view msg) noexcept {
  return static_cast<uint32_t>((code & 0x1f) + msg.size()) & 0xff;
}

// BTC-USDT-SWAP 0, ETH-USDT 1 (spot), ETH-BTC 2 (spot), SOL-USDT 3 of another venue.
struct State {
  // The parse context and the order tables take raw pointers to the table and index, so both must
  // live as long as State does.
  std::unique_ptr<InstrumentTable> table = std::make_unique<InstrumentTable>();
  std::unique_ptr<InstrumentIndex> index = std::make_unique<InstrumentIndex>();
  AssetEntry assets[3] = {};
  // The two parsers are kept apart because strings from the first may still point into its own
  // buffers while the reference parser reads the same frame for the comparison.
  od::parser parser;
  dom::parser reference;
  // 64-bit words give the event buffer 8-byte alignment. The pointer below is taken from this
  // vector during member initialization, so it must stay declared after it, and the vector must
  // not be resized.
  std::vector<uint64_t> words = std::vector<uint64_t>(kPrivateBufferBytes / 8);
  uint8_t* buffer = reinterpret_cast<uint8_t*>(words.data());
  OrderArgTables tables;

  // Copies the codes without a bounds check, so base and quote must fit the instrument's arrays.
  // The id is both the slot in the table and the value the index returns for the symbol.
  void add(uint32_t id, std::string_view symbol, std::string_view base, std::string_view quote) {
    Instrument& ins = table->instruments[id];
    std::memcpy(ins.base, base.data(), base.size());
    ins.base_len = static_cast<uint8_t>(base.size());
    std::memcpy(ins.quote, quote.data(), quote.size());
    ins.quote_len = static_cast<uint8_t>(quote.size());
    (void)index->insert(id == 3 ? kVenue + 1 : kVenue, id, symbol);
  }
  State() {
    add(0, "BTC-USDT-SWAP", "BTC", "USDT");
    add(1, "ETH-USDT", "ETH", "USDT");
    add(2, "ETH-BTC", "ETH", "BTC");
    add(3, "SOL-USDT", "SOL", "USDT");
    table->count = 4;
    // These three entries are what fuzz_push announces with asset_count = 3, so the two must
    // change together.
    const char* codes[] = {"USDT", "BTC", "ETH"};
    for (int i = 0; i < 3; ++i) {
      assets[i].len = static_cast<uint8_t>(std::strlen(codes[i]));
      std::memcpy(assets[i].code, codes[i], assets[i].len);
    }
    tables.symbols = index.get();
    // The codes sit at the edges. Zero is still a usable code, because the test in fuzz_order_args
    // is >= 0, and the last one is 2^53 + 1, which a double cannot hold, so a writer going through
    // floating point would print a different number.
    tables.inst_id_code[0] = 10459;
    tables.inst_id_code[1] = 0;
    tables.inst_id_code[3] = 9'007'199'254'740'993;
    // The spot flags change what a new order must hold: tdMode becomes "cash", a market order
    // gains tgtCcy, and reduceOnly is left out.
    tables.spot[1] = 1;
    tables.spot[2] = 1;
  }
};

template <class T>
T at(const uint8_t* p, std::size_t offset) {
  // Copying the bytes avoids reading a byte array through a pointer of another type and asks for
  // no alignment. The caller must know that offset + sizeof v lies inside the event.
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}
std::string_view text_at(const uint8_t* p, std::size_t offset, std::size_t len_at) {
  // The length byte is taken as it stands, so it must have been checked against 40 first, as
  // fuzz_push does while walking the events. The view points into the event and lasts no longer
  // than it.
  return {reinterpret_cast<const char*>(p + offset), p[len_at]};
}

// No object anywhere in e has a key twice.
bool unique_everywhere(const dom::element& e) {
  // Objects and arrays are entered and any scalar counts as unique, so the recursion goes no
  // deeper than the nesting the DOM parser has accepted.
  dom::object o;
  dom::array a;
  if (e.get_object().get(o) == SUCCESS) {
    if (!unique_keys(o)) return false;
    for (const dom::key_value_pair m : o) {
      if (!unique_everywhere(m.value)) return false;
    }
  } else if (e.get_array().get(a) == SUCCESS) {
    for (const dom::element el : a) {
      if (!unique_everywhere(el)) return false;
    }
  }
  return true;
}

// A plain DOM reading of a frame, or nothing when the comparison does not apply.
bool plain_root(State& s, const fuzz::Padded& frame, dom::object& root) {
  // Every JSON escape starts with a backslash, so without one the raw and the unescaped text of
  // keys and strings are the same and a reader of either kind must agree with the DOM.
  if (frame.view().find('\\') != std::string_view::npos) return false;
  dom::element e;
  // The false tells the parser not to copy the input, which is allowed because Padded supplies the
  // spare bytes it needs past the end. Parsing again with the same parser ends the life of
  // elements from an earlier frame.
  return s.reference.parse(frame.data(), frame.size(), false).get(e) == SUCCESS &&
         e.get_object().get(root) == SUCCESS && unique_everywhere(e);
}

// ---- trade-connection frames ----

// read_order_reply_row over the DOM: false when it should refuse.
bool plain_row(const dom::element& data, WsReply& w) {
  // Fields are stored as they are met, so after a false result w may be half filled and must not
  // be compared. An empty array succeeds and leaves w as it was.
  dom::array rows;
  if (data.get_array().get(rows) != SUCCESS) return false;
  for (const dom::element el : rows) {
    dom::object row;
    if (el.get_object().get(row) != SUCCESS) return false;
    for (const dom::key_value_pair m : row) {
      std::string_view v;
      const bool str = m.value.get_string().get(v) == SUCCESS;
      std::string_view* field = m.key == "ordId"     ? &w.ord_id
                                : m.key == "clOrdId" ? &w.cl_ord_id
                                : m.key == "reqId"   ? &w.req_id
                                : m.key == "sMsg"    ? &w.s_msg
                                                     : nullptr;
      // Each member that is read must be a string, including the two converted below. A member
      // with any other name may have any type.
      if (field != nullptr || m.key == "sCode" || m.key == "ts") {
        if (!str) return false;
      }
      if (field != nullptr) *field = v;
      if (m.key == "sCode") w.s_code = parse_code_text(v);
      if (m.key == "ts") {
        int64_t ms = 0;
        // A timestamp that is a string but not a number becomes 0 and does not refuse the row.
        w.ts = parse_int_text(v, ms) ? ms : 0;
      }
    }
    // Only the first row counts. Whatever follows it, even something that is not an object,
    // changes nothing.
    break;
  }
  return true;
}

// s_code is left out because fuzz_ws_event lets it fall back to the frame's code before comparing,
// while fuzz_reply_row compares it as read.
bool same_row(const WsReply& a, const WsReply& b) {
  return a.ord_id == b.ord_id && a.cl_ord_id == b.cl_ord_id && a.req_id == b.req_id &&
         a.s_msg == b.s_msg && a.ts == b.ts;
}

void fuzz_ws_event(State& s, std::string_view body) {
  const fuzz::Padded frame(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  WsReply got;
  // Old values are put in first so that a reader that forgets to reset the reply is caught: a pong
  // must come back with code -1 and an empty message.
  got.code = 777;
  got.msg = "stale";
  const uint8_t st = parse_ws_event(s.parser, frame.data(), frame.size(), got);
  QUOVIX_FUZZ_CHECK(st == kWsParsed || st == kWsPong || st == kWsMalformed);
  // Only the four bare bytes count as a pong, so the same word with a space or quotes around it
  // must not.
  QUOVIX_FUZZ_CHECK((st == kWsPong) == (body == "pong"));
  if (st == kWsParsed) QUOVIX_FUZZ_CHECK(got.code >= 0 && got.s_code >= 0);
  if (st == kWsPong) QUOVIX_FUZZ_CHECK(got.code == -1 && got.msg.empty());

  dom::object root;
  if (!plain_root(s, frame, root)) return;
  WsReply want;
  // An object with no members is refused, although nothing in it is wrong by type.
  bool ok = root.size() != 0;
  bool row_read = false;
  int32_t row_code = -1;
  for (const dom::key_value_pair m : root) {
    std::string_view v;
    const bool str = m.value.get_string().get(v) == SUCCESS;
    std::string_view* field = m.key == "id"      ? &want.id
                              : m.key == "op"    ? &want.op
                              : m.key == "event" ? &want.event
                              : m.key == "msg"   ? &want.msg
                                                 : nullptr;
    if (field != nullptr || m.key == "code") {
      if (!str) {
        ok = false;
        break;
      }
    }
    if (field != nullptr) *field = v;
    if (m.key == "code") want.code = parse_code_text(v);
    if (m.key == "data") {
      // Cleared before the row is read, so a row without sCode gives -1 and takes the fallback
      // below.
      want.s_code = -1;
      if (!plain_row(m.value, want)) {
        ok = false;
        break;
      }
      row_read = true;
      row_code = want.s_code;
    }
  }
  // A frame is accepted only with a code that is not negative, so one whose code does not read as
  // a number is refused even if all its members have the right type.
  if (want.code < 0) ok = false;
  QUOVIX_FUZZ_CHECK((st == kWsParsed) == ok);
  if (!ok) return;
  // The row's own code wins when there is one: frame code 1 with row code 51008 gives 51008, while
  // frame code 1 with an empty "data" array gives 1.
  want.s_code = row_read && row_code >= 0 ? row_code : want.code;
  QUOVIX_FUZZ_CHECK(got.id == want.id && got.op == want.op && got.event == want.event &&
                    got.msg == want.msg && got.code == want.code && got.s_code == want.s_code);
  QUOVIX_FUZZ_CHECK(same_row(got, want));
}

// The "data" value alone, as the frame handler hands it over.
void fuzz_reply_row(State& s, std::string_view body) {
  // An on-demand value exists only inside a document, so the input is wrapped in an object. The
  // input may itself close the value and add more members, which is fine because both readings
  // look up "data".
  std::string wrapped = "{\"data\":";
  wrapped.append(body);
  wrapped += '}';
  const fuzz::Padded frame(reinterpret_cast<const uint8_t*>(wrapped.data()), wrapped.size());
  od::document doc;
  od::object root;
  od::value v;
  // The third argument is the whole allocation, padding included, as simdjson reads past the end
  // of the text. On-demand parsing checks the JSON only as it walks, so a frame broken further on
  // can get through here and is left out of the comparison by plain_root.
  if (s.parser.iterate(simdjson::padded_string_view(frame.data(), frame.size(),
                                                    frame.size() + fuzz::kPadding))
              .get(doc) != SUCCESS ||
      doc.get_object().get(root) != SUCCESS || root.find_field("data").get(v) != SUCCESS) {
    return;
  }
  WsReply got;
  const bool read = read_order_reply_row(v, got);
  // The row reader shares its result type with the frame reader and must leave the frame-level
  // fields at their defaults.
  QUOVIX_FUZZ_CHECK(got.id.empty() && got.op.empty() && got.event.empty() && got.code == -1);

  dom::object proot;
  if (!plain_root(s, frame, proot)) return;
  dom::element data;
  QUOVIX_FUZZ_CHECK(proot["data"].get(data) == SUCCESS);
  WsReply want;
  const bool ok = plain_row(data, want);
  QUOVIX_FUZZ_CHECK(read == ok);
  if (ok) QUOVIX_FUZZ_CHECK(same_row(got, want) && got.s_code == want.s_code);
}

// ---- event frames ----

void fuzz_event(State& s, uint8_t control, std::string_view body) {
  static const char* const kWords[] = {"login", "error", "subscribe", "channel-conn-count-error"};
  // The word comes from the control byte and not from the frame's "event" member, so each word is
  // tried against any body, even one that says something else.
  const std::string_view word = kWords[(control >> 3) & 3];
  const fuzz::Padded frame(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  od::document doc;
  od::object root;
  if (s.parser.iterate(simdjson::padded_string_view(frame.data(), frame.size(),
                                                    frame.size() + fuzz::kPadding))
              .get(doc) != SUCCESS ||
      doc.get_object().get(root) != SUCCESS) {
    return;
  }
  PrivateFeedStats stats;
  PrivateParseResult in;
  // Each field gets a value that a default would not give, so the checks can tell what was carried
  // through from what was reset or replaced.
  in.kind = 9;
  in.bytes = 384;
  in.events = 3;
  in.code = 4242;
  in.msg = "before";
  in.channel = "before";
  in.has_checksum = 1;
  in.checksum = -5;
  const PrivateParseResult r = parse_private_event(stats, root, word, in);
  // One call counts as one control frame whatever the body holds. Even a body with members of the
  // wrong type is not counted as malformed.
  QUOVIX_FUZZ_CHECK(stats.control == 1 && stats.malformed == 0 && stats.order_rows == 0);
  QUOVIX_FUZZ_CHECK(r.status == kPrivateRefused || r.status == kPrivateNothing);
  QUOVIX_FUZZ_CHECK(r.accepted == (r.status == kPrivateNothing ? 1 : 0));
  // An event frame writes nothing: what the buffer held stays as it was.
  QUOVIX_FUZZ_CHECK(r.bytes == in.bytes && r.events == in.events && r.kind == in.kind &&
                    r.has_checksum == 1 && r.checksum == -5);
  QUOVIX_FUZZ_CHECK(r.event == event_kind(word.size(), word.data()));
  // The two error words refuse and "subscribe" is accepted, whatever code the body carries. Only
  // "login" lets the code decide.
  if (word == "error" || word == "channel-conn-count-error") {
    QUOVIX_FUZZ_CHECK(r.status == kPrivateRefused);
  }
  if (word == "subscribe") QUOVIX_FUZZ_CHECK(r.status == kPrivateNothing);

  dom::object proot;
  if (!plain_root(s, frame, proot)) return;
  // The expected values start from what was passed in, because a member that is missing or not a
  // string must leave the earlier value standing.
  std::string_view channel = in.channel, msg = in.msg, code_text;
  int32_t code = in.code;
  bool code_read = false;
  dom::object arg;
  if (proot["arg"].get_object().get(arg) == SUCCESS) {
    if (!unique_keys(arg)) return;
    std::string_view c;
    if (text(arg, "channel", c) == Has::Text) channel = c;
  }
  std::string_view m;
  if (text(proot, "msg", m) == Has::Text) msg = m;
  if (text(proot, "code", code_text) == Has::Text) {
    code = parse_code_text(code_text);
    code_read = true;
  }
  QUOVIX_FUZZ_CHECK(r.channel == channel && r.msg == msg && r.code == code);
  if (word == "login") {
    // Login needs a code given as a string that reads as 0. With "code":"0" it is accepted, but
    // with the bare number 0 nothing is read, the code stays 4242 and the frame is refused.
    QUOVIX_FUZZ_CHECK((r.status == kPrivateNothing) == (code_read && code == 0));
  }
}

// ---- data pushes ----

struct Want {
  std::vector<std::vector<uint8_t>> events;  // expected bytes; empty vector: type only
  // Runs in step with events: types[i] is the type of events[i], and both must grow together,
  // including when the bytes are left empty.
  std::vector<uint8_t> types;
  // Applies to the whole push, not to one row. Once it is set, the events gathered so far are not
  // compared.
  bool malformed = false;
  bool refresh = false;
};

// Room left after the events so far, as pd_reserve sees it.
bool fits(uint32_t used, uint32_t n) { return used <= kCap && kCap - used >= n; }

std::vector<uint8_t> head(uint32_t length, uint8_t type, uint32_t instrument, int64_t ms) {
  // Bytes that are not set later stay zero, so the final comparison also requires the reader to
  // write zeros in the unused parts of an event.
  std::vector<uint8_t> e(length, 0);
  std::memcpy(e.data(), &length, 4);
  e[4] = type;
  e[5] = 1;
  e[6] = kVenue;
  std::memcpy(e.data() + 8, &instrument, 4);
  int64_t ns = 0;
  // Milliseconds become nanoseconds, and a time too large for that becomes 0 rather than a wrapped
  // number: 9'223'372'036'854 ms still fits, one more does not.
  if (__builtin_mul_overflow(ms, int64_t{1000000}, &ns)) ns = 0;
  std::memcpy(e.data() + 32, &ns, 8);
  std::memcpy(e.data() + 40, &kRecvNs, 8);
  std::memcpy(e.data() + 48, &kRecvTsc, 8);
  return e;
}
template <class T>
void put(std::vector<uint8_t>& e, std::size_t off, T v) {
  std::memcpy(e.data() + off, &v, sizeof v);
}
void put_text(std::vector<uint8_t>& e, std::size_t off, std::size_t len_at, std::string_view t) {
  // Text is cut at 40 bytes and its length byte says how many were kept, so a 41-byte order id is
  // stored as its first 40 with length 40.
  const std::size_t n = t.size() < 40 ? t.size() : 40;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n != 0) std::memcpy(e.data() + off, t.data(), n);
  e[len_at] = static_cast<uint8_t>(n);
}
int64_t int_or_zero(std::string_view t) {
  int64_t v = 0;
  return parse_int_text(t, v) ? v : 0;
}

// Our members of a row, each a string when present; false when one is not.
bool strings(const dom::object& row, const std::vector<const char*>& keys) {
  for (const char* k : keys) {
    // A missing member passes; only one that is present with a type other than string fails.
    std::string_view v;
    if (text(row, k, v) == Has::Other) return false;
  }
  return true;
}

// One "orders" row; false stops the push (buffer full or malformed).
bool plain_order(const State& s, const dom::object& row, uint32_t& used, Want& w) {
  static const std::vector<const char*> keys = {
      "instId", "ordId",  "clOrdId",     "sz",           "side",    "state",      "accFillSz",
      "fillPx", "fillSz", "tradeId",     "fillTime",     "fillFee", "fillFeeCcy", "execType",
      "uTime",  "reqId",  "amendResult", "cancelSource", "code",    "msg"};
  // All the listed members are checked before any is used, so a number in "msg" makes the push
  // malformed even for a row that would otherwise be skipped.
  if (!strings(row, keys)) {
    w.malformed = true;
    return false;
  }
  auto t = [&](const char* k) { return text_or_empty(row, k); };
  // The required members are tested before the instrument is looked up, so a row for an unknown
  // symbol still spoils the push when it has no state.
  if (t("instId").empty() || t("ordId").empty() || t("state").empty()) {
    w.malformed = true;
    return false;
  }
  const int32_t found = s.index->find(kVenue, t("instId"));
  // A symbol this venue's index does not hold is skipped and the next row is read.
  if (found < 0) return true;
  const auto ins = static_cast<uint32_t>(found);
  const ParsedClientOrderId own = parse_client_order_id(t("clOrdId"));
  // An order whose client id does not parse is still reported, with id 0.
  const uint64_t client = own.ok ? own.id.get() : 0;
  const int64_t u_ms = int_or_zero(t("uTime"));
  const int64_t cumulative = Qty::parse_or_zero(t("accFillSz"));
  const int64_t fill_qty = Qty::parse_or_zero(t("fillSz"));
  // A row counts as a fill only with a positive amount and a trade id; with one of them missing it
  // goes on to the state alone.
  const bool filled = fill_qty > 0 && !t("tradeId").empty();
  auto order_event = [&](uint8_t type, uint64_t id, uint8_t amended, int64_t cum) {
    // Without room nothing is added and false stops the push, but the events already taken stay
    // expected.
    if (!fits(used, 128)) return false;
    std::vector<uint8_t> e = head(128, type, ins, u_ms);
    put<uint64_t>(e, 64, id);
    put_text(e, 72, 112, t("ordId"));
    e[113] = amended;
    put<int64_t>(e, 120, cum);
    w.events.push_back(std::move(e));
    w.types.push_back(type);
    used += 128;
    return true;
  };
  // The fill goes in before the event for the order's state, so a cancelled row that also carries
  // a fill gives two events in that order.
  if (filled) {
    const ParsedValue px = parse_fixed8(t("fillPx"));
    if (!px.ok) {
      w.malformed = true;
      return false;
    }
    int64_t fee = 0;
    if (!t("fillFee").empty()) {
      const DecimalResult f = parse_decimal_rounded(t("fillFee"));
      // The fee changes sign below, and the most negative value has no positive counterpart, so it
      // is refused here. An empty fee counts as 0, while one that cannot be read makes the push
      // malformed.
      if (!f || f.value() == INT64_MIN) {
        w.malformed = true;
        return false;
      }
      fee = -f.value();
    }
    // Room is tested after the price and the fee, so a bad fill in a full buffer is malformed and
    // not merely a reason to stop.
    if (!fits(used, 256)) return false;
    int64_t fill_ms = 0;
    std::vector<uint8_t> e =
        head(256, 9, ins, parse_int_text(t("fillTime"), fill_ms) ? fill_ms : u_ms);
    put<uint64_t>(e, 64, client);
    put_text(e, 72, 112, t("ordId"));
    put_text(e, 113, 153, t("tradeId"));
    put<int64_t>(e, 160, px.value);
    put<int64_t>(e, 168, fill_qty);
    put<int64_t>(e, 176, cumulative);
    const int64_t sz = Qty::parse_or_zero(t("sz"));
    // The open amount never goes below zero: size 10 with 4 filled leaves 6, and with 12 filled
    // leaves 0.
    put<int64_t>(e, 184, cumulative < sz ? sz - cumulative : 0);
    put<int64_t>(e, 192, fee);
    e[200] = t("side") == "sell" ? 1 : 0;
    const bool maker = t("execType") == "M";
    // Only "M" gives 1. An empty or unknown execType gives 2.
    e[201] = maker ? 1 : 2;
    const std::string_view ccy = t("fillFeeCcy");
    const Instrument& in = s.table->instruments[ins];
    // Where the fee was taken: 0 for the quote currency, 1 for the base, 2 for any other. On
    // BTC-USDT-SWAP, USDT gives 0, BTC 1 and ETH 2. A zero fee or a missing currency gives 0.
    e[202] = fee == 0 || ccy.empty() || iequals(ccy, in.quote_view()) ? 0
             : iequals(ccy, in.base_view())                           ? 1
                                                                      : 2;
    w.events.push_back(std::move(e));
    w.types.push_back(9);
    used += 256;
  }
  const std::string_view amend = t("amendResult");
  if (!amend.empty() && !t("reqId").empty()) {
    const ParsedClientOrderId req = parse_client_order_id(t("reqId"));
    // A request id that does not parse ends the row with no event for the amendment or the state.
    // A fill taken above remains.
    if (!req.ok) return true;
    // The event carries the id from reqId, not the one from clOrdId, and its cumulative amount is
    // 0 whatever accFillSz says. A result other than "0" or "-1" falls through to the state.
    if (amend == "0") return order_event(5, req.id.get(), 1, 0);
    if (amend == "-1") {
      if (!fits(used, 128)) return false;
      w.events.emplace_back();  // the reject's bytes are checked where it is read
      w.types.push_back(6);
      used += 128;
      return true;
    }
  }
  const std::string_view state = t("state");
  if (state == "live") {
    // A live row that also tells of an amendment or a fill adds nothing here, so "live" gives its
    // own event only on a plain row.
    if (!amend.empty() || filled) return true;
    return order_event(5, client, 0, 0);
  }
  if (state == "canceled" || state == "mmp_canceled") {
    const std::string_view src = t("cancelSource");
    // These three sources choose type 10; any other, an empty one included, gives type 7. Both
    // carry the amount filled so far.
    const bool user = src == "13" || src == "14" || src == "31";
    return order_event(user ? 10 : 7, client, 0, cumulative);
  }
  // Other states add no event of their own. What such a row has to say is in its fill.
  return true;
}

bool plain_position(const State& s, const dom::object& row, uint32_t& used, Want& w) {
  if (!strings(row, {"instId", "posSide", "pos", "avgPx", "uTime"})) {
    w.malformed = true;
    return false;
  }
  auto t = [&](const char* k) { return text_or_empty(row, k); };
  // Rows for one side of a two-sided position are passed over before the symbol and the numbers
  // are read, so a bad "pos" in them does no harm.
  if (t("posSide") == "long" || t("posSide") == "short") return true;
  const int32_t found = s.index->find(kVenue, t("instId"));
  if (found < 0) return true;
  int64_t qty = 0;
  // An empty "pos" is a position of 0, but one that cannot be read makes the push malformed. The
  // average price is treated more gently and becomes 0.
  if (!t("pos").empty()) {
    const ParsedValue v = parse_fixed8(t("pos"));
    if (!v.ok) {
      w.malformed = true;
      return false;
    }
    qty = v.value;
  }
  if (!fits(used, 128)) return false;
  std::vector<uint8_t> e = head(128, 11, static_cast<uint32_t>(found), int_or_zero(t("uTime")));
  put<int64_t>(e, 64, qty);
  const ParsedValue avg = parse_fixed8(t("avgPx"));
  put<int64_t>(e, 72, avg.ok ? avg.value : 0);
  w.events.push_back(std::move(e));
  w.types.push_back(11);
  used += 128;
  return true;
}

// The push over the DOM; false when the comparison does not apply.
bool plain_push(State& s, const dom::element& data, int route, uint32_t used, Want& w) {
  dom::array rows;
  if (data.get_array().get(rows) != SUCCESS) {
    // The two outcomes are separate: returning true with malformed set means the reader must
    // refuse the push, while returning false means no comparison can be made.
    w.malformed = true;
    return true;
  }
  for (const dom::element el : rows) {
    dom::object row;
    if (el.get_object().get(row) != SUCCESS) {
      w.malformed = true;
      return true;
    }
    if (!unique_keys(row)) return false;
    bool go = true;
    if (route == 3) {
      go = plain_order(s, row, used, w);
    } else if (route == 4) {
      go = plain_position(s, row, used, w);
    } else {
      std::string_view type;
      // One such row anywhere in the push is enough, and later rows do not clear it.
      if (text(row, "eventType", type) == Has::Text && type == "funding_fee") w.refresh = true;
    }
    if (w.malformed) return true;
    // When the buffer is full, the rows left are not looked at, so a malformed one among them must
    // not change the result.
    if (!go) break;
  }
  return true;
}

void fuzz_push(State& s, uint8_t control, std::string_view body) {
  const int route = control & 7;
  // The four levels leave room for everything, for exactly one 256-byte event or two of 128, for
  // one of 128 only, and for none.
  static constexpr uint32_t kUsed[] = {0, kCap - 256, kCap - 128, kCap};
  const uint32_t start = kUsed[(control >> 3) & 3];
  // 0-4 the account mode; 7 no asset list (which turns "account" off).
  const uint8_t setting = static_cast<uint8_t>(control >> 5);
  // Settings 5 and 6 are not account modes and fall back to 0 with the asset list still present.
  const uint8_t mode = setting < 5 ? setting : 0;
  const bool assets = setting != 7;
  static const char* const kChannels[] = {"orders", "positions", "account", "balance_and_position"};
  const std::string_view channel = kChannels[route - 3];

  const fuzz::Padded frame(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  // The filler shows any byte written outside the new events, both before start and after
  // ctx.bytes.
  std::memset(s.buffer, 0xEE, kPrivateBufferBytes);
  PrivateFeedStats stats;
  PrivateParseContext ctx;
  ctx.stats = &stats;
  ctx.symbols = s.index.get();
  ctx.instruments = s.table.get();
  ctx.venue = kVenue;
  ctx.recv_ns = kRecvNs;
  ctx.recv_tsc = kRecvTsc;
  ctx.out = s.buffer;
  ctx.bytes = start;
  // What is already in the buffer is counted as 128-byte events, so start = kCap - 256 gives kCap
  // / 128 - 2.
  ctx.events = start / 128;
  ctx.assets = assets ? s.assets : nullptr;
  ctx.asset_count = assets ? 3 : 0;
  ctx.account_mode = mode;
  // This bit is also the middle bit of the setting, so the classifier is present for settings 2,
  // 3, 6 and 7 and absent for the others.
  ctx.classify = (control & 0x40) != 0 ? classify : nullptr;
  PrivateParseResult in;
  in.snapshot = 1;
  in.kind = 4;

  // An orders push the frame handler reads from its text, over a buffer of its own: where
  // it reads the frame, the parser's path must read it and leave the same.
  static uint8_t text_buffer[kPrivateBufferBytes];
  std::memset(text_buffer, 0xEE, kPrivateBufferBytes);
  PrivateFeedStats text_stats;
  // The copy must be taken before either reader runs, because each moves bytes and events forward
  // in the context it is given.
  PrivateParseContext text_ctx = ctx;
  text_ctx.stats = &text_stats;
  text_ctx.out = text_buffer;
  PrivateParseResult text_r;
  // Differs from the 4 given to the other path, so that a push the text reader gives up on can be
  // seen to have left the result alone.
  text_r.kind = 9;
  const bool text_read =
      route == 3 && read_orders_text(text_ctx, std::string_view(frame.data(), frame.size()), text_r);
  if (!text_read) {
    QUOVIX_FUZZ_CHECK(text_r.kind == 9 && text_ctx.bytes == start && text_stats.order_rows == 0 &&
                      text_stats.malformed == 0 && text_stats.overflows == 0);
    for (uint32_t i = 0; i < kCap; ++i) QUOVIX_FUZZ_CHECK(text_buffer[i] == 0xEE);
  }

  od::document doc;
  od::object root;
  if (s.parser.iterate(simdjson::padded_string_view(frame.data(), frame.size(),
                                                    frame.size() + fuzz::kPadding))
              .get(doc) != SUCCESS ||
      doc.get_object().get(root) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(!text_read);
    return;
  }
  bool seen = false;
  PrivateParseResult r;
  for (auto member : root) {
    od::field f;
    std::string_view key;
    // On-demand parsing reports an error only on reaching it, so a broken member before "data"
    // ends the run here.
    if (std::move(member).get(f) != SUCCESS || f.unescaped_key().get(key) != SUCCESS) return;
    if (key != "data") continue;
    od::value v = f.value();
    r = parse_private_data(ctx, channel, v, in);
    seen = true;
    break;
  }
  if (!seen) {
    QUOVIX_FUZZ_CHECK(!text_read);
    return;
  }
  if (text_read) {
    // kind and snapshot are not compared, since the two results started from different values. The
    // contexts, the counters and the whole buffers, filler included, must be equal.
    QUOVIX_FUZZ_CHECK(text_r.status == r.status && text_r.bytes == r.bytes &&
                      text_r.events == r.events && text_r.refresh_balances == 0);
    QUOVIX_FUZZ_CHECK(text_ctx.bytes == ctx.bytes && text_ctx.events == ctx.events);
    QUOVIX_FUZZ_CHECK(std::memcmp(&text_stats, &stats, sizeof stats) == 0);
    QUOVIX_FUZZ_CHECK(std::memcmp(text_buffer, s.buffer, kPrivateBufferBytes) == 0);
  }

  QUOVIX_FUZZ_CHECK(r.status == kPrivateEvents || r.status == kPrivateNothing ||
                    r.status == kPrivateMalformed);
  QUOVIX_FUZZ_CHECK(ctx.bytes >= start && ctx.bytes <= kCap);
  // kind passes through from the input, while the snapshot mark survives only for positions.
  QUOVIX_FUZZ_CHECK(r.kind == 4 && r.snapshot == (route == 4 ? 1 : 0));
  QUOVIX_FUZZ_CHECK(r.refresh_balances == 0 || route == 6);
  // Nothing before the events this push wrote, nor after them, was touched.
  for (uint32_t i = 0; i < start; ++i) QUOVIX_FUZZ_CHECK(s.buffer[i] == 0xEE);
  for (uint32_t i = ctx.bytes; i < kCap; ++i) QUOVIX_FUZZ_CHECK(s.buffer[i] == 0xEE);
  std::vector<uint32_t> offsets;
  for (uint32_t p = start; p < ctx.bytes;) {
    // The smallest event must be left before its header is read. The length is then checked before
    // it is used as the step, so the walk stays inside the buffer and always ends.
    QUOVIX_FUZZ_CHECK(ctx.bytes - p >= 128);
    const uint8_t* e = s.buffer + p;
    const uint32_t len = at<uint32_t>(e, 0);
    const uint8_t type = e[4];
    QUOVIX_FUZZ_CHECK(len == (type == 9 ? 256u : 128u) && len <= ctx.bytes - p);
    QUOVIX_FUZZ_CHECK(e[5] == 1 && e[6] == kVenue);
    if (route == 3) {
      QUOVIX_FUZZ_CHECK(type == 5 || type == 6 || type == 7 || type == 9 || type == 10);
      // An id below 3 shows that the instrument of the other venue was not taken.
      QUOVIX_FUZZ_CHECK(e[7] == 0 && at<uint32_t>(e, 8) < 3);
      if (type == 5 || type == 7 || type == 10) {
        QUOVIX_FUZZ_CHECK(e[112] <= 40 && e[113] <= 1);
      } else if (type == 6) {
        QUOVIX_FUZZ_CHECK(e[120] <= 40);
        // With no classifier set, every reject must carry the general venue reason.
        QUOVIX_FUZZ_CHECK(ctx.classify != nullptr ||
                          e[72] == static_cast<uint8_t>(RejectReason::VenueReject));
      } else {
        QUOVIX_FUZZ_CHECK(e[112] <= 40 && e[153] <= 40 && at<int64_t>(e, 168) > 0);
        QUOVIX_FUZZ_CHECK(at<int64_t>(e, 184) >= 0 && e[200] <= 1 && (e[201] == 1 || e[201] == 2) &&
                          e[202] <= 2);
      }
    } else if (route == 4) {
      QUOVIX_FUZZ_CHECK(type == 11 && e[7] == 0 && at<uint32_t>(e, 8) < 3);
    } else {
      // Only account pushes may write here. A "balance_and_position" push can ask for a refresh
      // but must leave no event.
      QUOVIX_FUZZ_CHECK(route == 5 && type == 28 && ctx.assets != nullptr);
    }
    offsets.push_back(p);
    p += len;
  }
  QUOVIX_FUZZ_CHECK(ctx.events == start / 128 + offsets.size());
  if (route == 5 && ctx.assets == nullptr) {
    // Not a channel of ours here: the result comes back as it went in.
    QUOVIX_FUZZ_CHECK(ctx.bytes == start && stats.ignored == 1 && r.status == in.status &&
                      r.bytes == 0 && r.events == 0);
    return;
  }
  if (r.status == kPrivateMalformed) {
    QUOVIX_FUZZ_CHECK(r.bytes == 0 && r.events == 0 && stats.malformed == 1);
  } else {
    QUOVIX_FUZZ_CHECK(stats.malformed == 0);
    // The status speaks for the whole buffer and not for this push: with two events already in it,
    // a push that adds none still reports kPrivateEvents.
    QUOVIX_FUZZ_CHECK((r.status == kPrivateEvents) == (ctx.events > 0));
    if (r.status == kPrivateEvents)
      QUOVIX_FUZZ_CHECK(r.bytes == ctx.bytes && r.events == ctx.events);
  }

  dom::object proot;
  // Account pushes have no plain reading here, so for them the checks above are all there is.
  if (route == 5 || !plain_root(s, frame, proot)) return;
  dom::element data;
  QUOVIX_FUZZ_CHECK(proot["data"].get(data) == SUCCESS);
  Want w;
  if (!plain_push(s, data, route, start, w)) return;
  QUOVIX_FUZZ_CHECK(w.malformed == (r.status == kPrivateMalformed));
  if (w.malformed) return;
  QUOVIX_FUZZ_CHECK(r.refresh_balances == (w.refresh ? 1 : 0));
  QUOVIX_FUZZ_CHECK(w.types.size() == offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const uint8_t* e = s.buffer + offsets[i];
    QUOVIX_FUZZ_CHECK(e[4] == w.types[i]);
    if (!w.events[i].empty()) {
      // Field by field first, so a failure names the figure that differs.
      const std::vector<uint8_t>& x = w.events[i];
      if (e[4] == 9) {
        QUOVIX_FUZZ_CHECK(at<int64_t>(e, 168) == at<int64_t>(x.data(), 168));    // fillSz
        QUOVIX_FUZZ_CHECK(at<int64_t>(e, 160) == at<int64_t>(x.data(), 160));    // fillPx
        QUOVIX_FUZZ_CHECK(at<int64_t>(e, 192) == at<int64_t>(x.data(), 192));    // fee, sign
        QUOVIX_FUZZ_CHECK(text_at(e, 113, 153) == text_at(x.data(), 113, 153));  // tradeId
        QUOVIX_FUZZ_CHECK(at<uint64_t>(e, 64) == at<uint64_t>(x.data(), 64));    // clOrdId
      }
      QUOVIX_FUZZ_CHECK(std::memcmp(e, x.data(), x.size()) == 0);
    }
  }
}

// ---- writers ----

std::string printable(std::string_view raw) {
  std::string out(raw);
  // Clearing the top bit keeps the text ASCII, and so valid UTF-8 (0xE9 becomes 0x69). Quotes,
  // backslashes and control characters stay in, so the writers have to escape them.
  for (char& c : out) c = static_cast<char>(static_cast<uint8_t>(c) & 0x7f);
  return out;
}

void fuzz_order_args(State& s, uint8_t control, std::string_view body) {
  fuzz::Draw d(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  OrderCommandView cmd;
  // The order of the draws is the layout of the input: moving one changes what every stored input
  // means. Kinds 0 to 2 are a new order, a cancel and an amendment; 3 is unknown and must be
  // refused.
  cmd.kind = d.byte() & 3;
  const uint8_t ins = d.byte();
  // Small bytes give ids 0 to 7, of which 4 to 7 have no instrument. Bytes from 250 up give 250 to
  // 450 in steps of 40, to try the bound on the id.
  cmd.instrument = ins < 250 ? ins & 7 : 250u + (ins - 250u) * 40u;
  cmd.client_order_id = d.take<uint64_t>();
  cmd.orig_client_order_id = d.take<uint64_t>();
  const uint8_t flags = d.byte();
  cmd.side = flags & 1;
  cmd.order_type = (flags >> 1) & 3;
  cmd.time_in_force = (flags >> 3) & 3;
  cmd.reduce_only = (flags >> 5) & 1;
  const bool with_shadow = (flags & 0x40) != 0;
  cmd.price = d.take<int64_t>();
  cmd.qty = d.take<int64_t>();
  OrderShadow shadow;
  shadow.origin_client_order_id = (flags & 0x80) != 0 ? d.take<uint64_t>() : 0;
  std::size_t cap = d.take<uint16_t>();
  // Without the top bit the room is 512 to 575 bytes, enough for any object. With it, any size
  // from 0 to 65535 is tried, including ones that are too small.
  if ((control & 0x80) == 0) cap = 512 + (cap & 63);
  const std::string venue_id = printable(d.bytes(d.byte() % 41));
  cmd.venue_order_id = venue_id;
  const bool use_code = (control & 0x20) != 0;
  // Set on each run because the tables outlive the call and would otherwise keep the mode of the
  // input before.
  s.tables.td_mode = (control & 0x40) != 0 ? 1 : 0;

  // One byte more than the writer is told about, so writing past cap shows as a changed last byte.
  std::vector<char> out(cap + 1, '#');
  const std::size_t n =
      write_order_args(s.tables, cmd, with_shadow ? &shadow : nullptr, use_code, out.data(), cap);
  QUOVIX_FUZZ_CHECK(n <= kOrderArgsBytes && n <= cap && out[cap] == '#');
  // The bound is tested first because the id is then used as a subscript. Which table decides
  // depends on the form: the numeric code or the symbol.
  const bool known = cmd.instrument < kOrderArgInstruments &&
                     (use_code ? s.tables.inst_id_code[cmd.instrument] >= 0
                               : !s.index->upper(cmd.instrument).empty());
  // An amendment also needs the shadow; without it the writer must give 0.
  const bool usable = known && cmd.kind <= 2 && (cmd.kind != 2 || with_shadow);
  if (!usable) QUOVIX_FUZZ_CHECK(n == 0);
  // The longest object, 40 escaped bytes of venue id included, fits in 512.
  if (cap >= kOrderArgsBytes) QUOVIX_FUZZ_CHECK((n != 0) == usable);
  if (n == 0) return;

  const std::string json(out.data(), n);
  dom::element e;
  dom::object o;
  QUOVIX_FUZZ_CHECK(s.reference.parse(json).get(e) == SUCCESS);
  QUOVIX_FUZZ_CHECK(e.get_object().get(o) == SUCCESS && unique_keys(o));
  if (use_code) {
    int64_t code = -1;
    QUOVIX_FUZZ_CHECK(o["instIdCode"].get_int64().get(code) == SUCCESS &&
                      code == s.tables.inst_id_code[cmd.instrument]);
  } else {
    QUOVIX_FUZZ_CHECK(text_or_empty(o, "instId") == s.index->upper(cmd.instrument));
  }
  // The decimal readers keep to the symmetric range: the most negative value has no way back.
  auto decimal = [&](const char* key, int64_t want) {
    const DecimalResult v = parse_decimal(text_or_empty(o, key));
    QUOVIX_FUZZ_CHECK(want == INT64_MIN ? !text_or_empty(o, key).empty() : v && v.value() == want);
  };
  auto id = [&](const char* key, uint64_t want) {
    QUOVIX_FUZZ_CHECK(text_or_empty(o, key) == format_client_order_id(ClientOrderId{want}).view());
  };
  // Counts the members expected, starting with the instrument, so the size check at the end finds
  // any extra one. A spot market order comes to 1 + 5 + 1 = 7.
  std::size_t members = 1;
  if (cmd.kind == 0) {
    const bool spot = s.tables.spot[cmd.instrument] != 0;
    const bool market = cmd.order_type == 1;
    // Spot comes before the margin mode: a spot order says "cash" whichever mode the table has.
    QUOVIX_FUZZ_CHECK(text_or_empty(o, "tdMode") == (spot                    ? "cash"
                                                     : s.tables.td_mode == 1 ? "isolated"
                                                                             : "cross"));
    id("clOrdId", cmd.client_order_id);
    QUOVIX_FUZZ_CHECK(text_or_empty(o, "side") == (cmd.side != 0 ? "sell" : "buy"));
    // The order of the tests matters. A post-only order stays "post_only" whatever its time in
    // force, and a market order ignores it too.
    const char* type = market                   ? "market"
                       : cmd.order_type == 2    ? "post_only"
                       : cmd.time_in_force == 1 ? "ioc"
                       : cmd.time_in_force == 2 ? "fok"
                                                : "limit";
    QUOVIX_FUZZ_CHECK(text_or_empty(o, "ordType") == type);
    decimal("sz", cmd.qty);
    members += 5;
    if (!market) {
      decimal("px", cmd.price);
      ++members;
    }
    if (spot && market) {
      QUOVIX_FUZZ_CHECK(text_or_empty(o, "tgtCcy") == "base_ccy");
      ++members;
    }
    // The member is present only when it is true, and on spot a reduce-only flag is dropped
    // without refusing the order.
    if (!spot && cmd.reduce_only != 0) {
      bool r = false;
      QUOVIX_FUZZ_CHECK(o["reduceOnly"].get_bool().get(r) == SUCCESS && r);
      ++members;
    }
  } else {
    if (!venue_id.empty()) {
      QUOVIX_FUZZ_CHECK(text_or_empty(o, "ordId") == venue_id);
    } else {
      // The order is named by the venue's id if there is one, then by the shadow's original id,
      // then by the command. For an amendment client_order_id names the request itself and goes
      // out as reqId, so the order's own id is orig_client_order_id.
      const uint64_t fallback = cmd.kind == 1 ? cmd.client_order_id : cmd.orig_client_order_id;
      id("clOrdId", with_shadow && shadow.origin_client_order_id != 0
                        ? shadow.origin_client_order_id
                        : fallback);
    }
    ++members;
    if (cmd.kind == 2) {
      id("reqId", cmd.client_order_id);
      // An amendment states both size and price, so its object has five members in all.
      decimal("newSz", cmd.qty);
      decimal("newPx", cmd.price);
      members += 3;
    }
  }
  QUOVIX_FUZZ_CHECK(o.size() == members);
}

std::string base64(const uint8_t* p, std::size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    // Three bytes make four characters, and missing bytes count as zero and show as '='. The two
    // bytes "Ma" give 0x4D6100, which splits into 19, 22, 4 and the padding: "TWE=".
    const uint32_t v = (uint32_t{p[i]} << 16) | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0) |
                       (i + 2 < n ? p[i + 2] : 0);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < n ? abc[v & 63] : '=';
  }
  return out;
}

void fuzz_login(State& s, uint8_t control, std::string_view body) {
  fuzz::Draw d(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  const int64_t ts = d.take<int64_t>();
  std::size_t cap = d.take<uint16_t>();
  if ((control & 0x80) == 0) cap = 1024 + (cap & 63);
  const uint8_t lens = d.byte();
  // The low four bits give a key of 0 to 45 bytes and the next three a secret of 0 to 63, so 0x25
  // asks for 15 and 18. The passphrase takes what is left, up to 60 bytes.
  const std::string key = printable(d.bytes((lens & 15) * 3));
  const std::string secret = printable(d.bytes(((lens >> 4) & 7) * 9));
  const std::string pass = printable(d.rest().substr(0, 60));
  const OkxCredentials creds(key, secret, pass);
  std::vector<char> out(cap + 1, '#');
  const std::size_t n = write_login(creds, ts, out.data(), cap);
  QUOVIX_FUZZ_CHECK(n <= kLoginFrameBytes && n <= cap && out[cap] == '#');
  const bool complete = !key.empty() && !secret.empty() && !pass.empty();
  // All three credentials are needed; with any of them empty the writer must give 0.
  if (!complete) QUOVIX_FUZZ_CHECK(n == 0);
  // The longest frame (45 key bytes, 60 passphrase bytes, every one escaped) fits in 1024.
  if (cap >= kLoginFrameBytes) QUOVIX_FUZZ_CHECK((n != 0) == complete);
  if (n == 0) {
    // What is left is wiped (zeros) or untouched ('#'): a passphrase of those only says
    // nothing.
    if (complete && pass.size() >= 8 &&
        pass.find_first_not_of(std::string_view("\0#", 2)) != std::string::npos) {
      // The whole buffer is searched, not just the first n bytes, since n is 0 and a partly
      // written frame could lie anywhere in it.
      const std::string_view left(out.data(), cap);
      QUOVIX_FUZZ_CHECK(left.find(pass) == std::string_view::npos);
    }
    return;
  }
  const std::string json(out.data(), n);
  dom::element e;
  dom::object o, a;
  dom::array args;
  QUOVIX_FUZZ_CHECK(s.reference.parse(json).get(e) == SUCCESS);
  QUOVIX_FUZZ_CHECK(e.get_object().get(o) == SUCCESS && o.size() == 2 &&
                    text_or_empty(o, "op") == "login");
  QUOVIX_FUZZ_CHECK(o["args"].get_array().get(args) == SUCCESS && args.size() == 1);
  // The exact sizes mean the frame may hold nothing beyond the members compared here.
  QUOVIX_FUZZ_CHECK(args.at(0).get_object().get(a) == SUCCESS && a.size() == 4 && unique_keys(a));
  QUOVIX_FUZZ_CHECK(text_or_empty(a, "apiKey") == key && text_or_empty(a, "passphrase") == pass);
  const std::string ts_text = std::to_string(ts);
  QUOVIX_FUZZ_CHECK(text_or_empty(a, "timestamp") == ts_text);
  // The signature covers the same timestamp text that the frame carries, so 1700000000 signs
  // "1700000000GET/users/self/verify". Any other spelling of the number would give another
  // signature.
  const std::string prehash = ts_text + "GET/users/self/verify";
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  QUOVIX_FUZZ_CHECK(HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
                         reinterpret_cast<const uint8_t*>(prehash.data()), prehash.size(), mac,
                         &mac_len) != nullptr &&
                    mac_len == 32);
  QUOVIX_FUZZ_CHECK(text_or_empty(a, "sign") == base64(mac, mac_len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Built once and kept for the life of the process, so whatever a run changes in it must be set
  // again by the next run that depends on it.
  static State* state = new State;
  if (size == 0) return 0;
  const uint8_t control = data[0];
  // The control byte is not part of the frame, so a one-byte input tests an empty body.
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (control & 7) {
    case 0:
      fuzz_ws_event(*state, body);
      break;
    case 1:
      fuzz_reply_row(*state, body);
      break;
    case 2:
      fuzz_event(*state, control, body);
      break;
    case 7:
      // Of bits 3 and 4 only the lower one picks the writer; the other has no effect here.
      if ((control & 0x08) != 0) {
        fuzz_login(*state, control, body);
      } else {
        fuzz_order_args(*state, control, body);
      }
      break;
    default:
      // Values 3 to 6 arrive here, which is what lets fuzz_push use the number less 3 as a
      // subscript for the channel name.
      fuzz_push(*state, control, body);
      break;
  }
  return 0;
}
