// Binance USD-M user-data stream frames through dispatch_user_event: any frame is read or
// refused; a refused one reports no event, the events written fit the buffer, carry the
// kind's type and lengths and name a known instrument, and the flags stay in range. An
// order update or account update that a validating parser also takes (plain keys, none
// twice) agrees with that parser's reading: the fill's figures and ids, and the number
// of one-way positions of known symbols. What the text reader of order updates takes, the
// general on-demand reading takes the same way.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "binance_instruments.hpp"
#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/venues/text/json_shape.hpp"
#include "venues/binance_usdm/user_events.hpp"

using namespace quovix;
using namespace quovix::venues::binance_usdm;

namespace {

// Built once and kept for the whole run, so the parser's counters grow from frame to frame.
// Members are initialised in order: inst has to stand before parser, which is given its index and
// table.
struct State {
  fuzz::BinanceInstruments inst;
  UserEventParser parser{*inst.index, *inst.table, fuzz::kBinanceVenue, fuzz::kBinanceVenue,
                         1 << 16};
  // Aligned to 64 bytes and reused for each frame, so the events of one frame are gone after the
  // next dispatch.
  uint8_t* out =
      static_cast<uint8_t*>(::operator new (kUserEventBufferBytes, std::align_val_t{64}));
};

namespace dom = simdjson::dom;

using fuzz::unique_keys;

// Called for figures of a fill the reader has already accepted, so a text that does not parse here
// is a disagreement and fails the check.
int64_t fixed(std::string_view text) {
  const DecimalResult v = parse_decimal(text);
  QUOVIX_FUZZ_CHECK(v.has_value);
  return v.value();
}

// Copies the bytes out, as the offset need not suit the alignment of T and the buffer holds plain
// bytes.
template <class T>
T load(const uint8_t* p, std::size_t at) {
  T v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

// The length is taken from the event itself and not bounded here; the caller must have checked it
// against kFillTextBytes first.
std::string_view text_of(const uint8_t* p, std::size_t at, std::size_t len_at) {
  return {reinterpret_cast<const char*>(p + at), p[len_at]};
}

// Recomputes each field from the members of "o". The DOM lookup must be unambiguous, so the caller
// has ruled out repeated keys and escapes before.
void check_fill(const uint8_t* e, const dom::object& o) {
  std::string_view c, q, l, z, L, S;
  int64_t i = 0;
  QUOVIX_FUZZ_CHECK(o["c"].get_string().get(c) == simdjson::SUCCESS);
  QUOVIX_FUZZ_CHECK(o["q"].get_string().get(q) == simdjson::SUCCESS);
  QUOVIX_FUZZ_CHECK(o["l"].get_string().get(l) == simdjson::SUCCESS);
  QUOVIX_FUZZ_CHECK(o["z"].get_string().get(z) == simdjson::SUCCESS);
  QUOVIX_FUZZ_CHECK(o["L"].get_string().get(L) == simdjson::SUCCESS);
  QUOVIX_FUZZ_CHECK(o["S"].get_string().get(S) == simdjson::SUCCESS);
  QUOVIX_FUZZ_CHECK(o["i"].get_int64().get(i) == simdjson::SUCCESS);
  // An id that does not parse as one of our own is no error: the event then carries 0.
  const ParsedClientOrderId id = parse_client_order_id(c);
  QUOVIX_FUZZ_CHECK(load<uint64_t>(e, offsetof(FillEvent, client_order_id)) ==
                    (id.ok ? id.id.get() : 0));
  QUOVIX_FUZZ_CHECK(load<int64_t>(e, offsetof(FillEvent, price)) == fixed(L));
  QUOVIX_FUZZ_CHECK(load<int64_t>(e, offsetof(FillEvent, qty)) == fixed(l));
  // The remaining quantity has no member of its own: it is the order quantity q less the
  // cumulative z, so q "5" and z "2" leave 3.
  const int64_t cum = fixed(z);
  QUOVIX_FUZZ_CHECK(load<int64_t>(e, offsetof(FillEvent, cumulative)) == cum);
  QUOVIX_FUZZ_CHECK(load<int64_t>(e, offsetof(FillEvent, remaining)) == fixed(q) - cum);
  // Any text other than exactly "SELL" counts as side 0.
  QUOVIX_FUZZ_CHECK(e[offsetof(FillEvent, side)] == (S == "SELL" ? 1 : 0));
  QUOVIX_FUZZ_CHECK(text_of(e, offsetof(FillEvent, venue_order_id),
                            offsetof(FillEvent, venue_order_id_len)) == std::to_string(i));
  int64_t t = 0;
  // A trade id below 1, or none, gives no usable execution id. The order id and the cumulative
  // figure stand in: i 77 with a fixed-point cumulative of 250 gives "77-250".
  const bool has_t = o["t"].get_int64().get(t) == simdjson::SUCCESS && t >= 1;
  const std::string want =
      has_t ? std::to_string(t) : std::to_string(i) + "-" + std::to_string(cum);
  // The joined text can be longer than the field, so the expected one is cut to kFillTextBytes
  // before comparing.
  QUOVIX_FUZZ_CHECK(
      text_of(e, offsetof(FillEvent, execution_id), offsetof(FillEvent, execution_id_len)) ==
      std::string_view(want).substr(0, kFillTextBytes));
  // A missing or non-boolean m counts as false and gives 2; only a plain true gives 1.
  bool maker = false;
  const bool m = o["m"].get_bool().get(maker) == simdjson::SUCCESS && maker;
  QUOVIX_FUZZ_CHECK(e[offsetof(FillEvent, liquidity)] == (m ? 1 : 2));
}

// One-way positions of known symbols; -1 when an element is not of the shape the reader
// takes, -2 when an element repeats a key (the reader takes the first, this parser the last).
int64_t both_positions(const State& state, const dom::object& a) {
  // No "P" array means no positions, which is a valid update and not a malformed one.
  dom::array list;
  if (a["P"].get_array().get(list) != simdjson::SUCCESS) return 0;
  int64_t n = 0;
  for (const dom::element el : list) {
    dom::object p;
    std::string_view s, pa, ep, ps;
    // Repeated keys are looked for before the members are read: with two "pa" the parsers would
    // pick different values, and neither -1 nor a count could be relied on.
    if (el.get_object().get(p) == simdjson::SUCCESS && !unique_keys(p)) return -2;
    if (el.get_object().get(p) != simdjson::SUCCESS ||
        p["s"].get_string().get(s) != simdjson::SUCCESS ||
        p["pa"].get_string().get(pa) != simdjson::SUCCESS ||
        p["ep"].get_string().get(ep) != simdjson::SUCCESS ||
        p["ps"].get_string().get(ps) != simdjson::SUCCESS) {
      return -1;
    }
    // The position amount must be exact, while the entry price may have more digits than the fixed
    // point holds and is rounded.
    if (!parse_decimal(pa) || !parse_decimal_rounded(ep)) return -1;
    // Elements with another side or an unknown symbol are still checked for shape above, but not
    // counted. One malformed element refuses the whole update, even after good ones.
    if (ps == "BOTH" && state.inst.index->find(fuzz::kBinanceVenue, s) >= 0) ++n;
  }
  return n;
}

// Returns without a verdict wherever the two parsers may rightly differ, and checks the result
// only past those points. It reads the events from state.out, so it has to run before the next
// dispatch.
void check_against_dom(const State& state, const fuzz::Padded& frame, const UserEventResult& r) {
  // The DOM gives unescaped text, which can differ from the bytes in the frame, so frames with a
  // backslash are not compared.
  if (frame.view().find('\\') != std::string_view::npos) return;
  // Kept between calls to reuse its memory; all elements and texts below point into it and end
  // with the next parse.
  static dom::parser* parser = new dom::parser;
  dom::element doc;
  dom::object root;
  // With false, simdjson reads the frame in place, which needs the padding that fuzz::Padded puts
  // behind it.
  if (parser->parse(frame.data(), frame.size(), false).get(doc) != simdjson::SUCCESS) return;
  if (doc.get_object().get(root) != simdjson::SUCCESS || !unique_keys(root)) return;
  dom::object ev = root;
  dom::element data;
  // A frame may carry the event directly or under "data". If "data" is there it must be an object,
  // and the root's own "e" no longer counts.
  if (root["data"].get(data) == simdjson::SUCCESS) {
    if (data.get_object().get(ev) != simdjson::SUCCESS) {
      QUOVIX_FUZZ_CHECK(r.status == kUserMalformed);
      return;
    }
    if (!unique_keys(ev)) return;
  }
  std::string_view kind;
  // An event without a text "e" is ignored, not malformed.
  if (ev["e"].get_string().get(kind) != simdjson::SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.status == kUserIgnored);
    return;
  }
  // Only accepted order updates are compared; a refusal is left unjudged here.
  if (kind == "ORDER_TRADE_UPDATE" && r.status == kUserEvents) {
    dom::object o;
    QUOVIX_FUZZ_CHECK(ev["o"].get_object().get(o) == simdjson::SUCCESS);
    if (!unique_keys(o)) return;
    std::string_view s;
    QUOVIX_FUZZ_CHECK(o["s"].get_string().get(s) == simdjson::SUCCESS);
    // The lookup is negative for an unknown symbol, which cannot equal the stored id: the entry
    // point has already checked that id against the table count.
    QUOVIX_FUZZ_CHECK(static_cast<int32_t>(load<uint32_t>(state.out, 8)) ==
                      state.inst.index->find(fuzz::kBinanceVenue, s));
    if (r.kind == kUserKindFill) check_fill(state.out, o);
  } else if (kind == "ACCOUNT_UPDATE") {
    dom::object a;
    int64_t t = 0;
    if (ev["a"].get_object().get(a) != simdjson::SUCCESS ||
        ev["T"].get_int64().get(t) != simdjson::SUCCESS || !unique_keys(a)) {
      return;
    }
    // A count of zero or more is compared, -1 demands a malformed status, and -2 ends the
    // comparison.
    const int64_t n = both_positions(state, a);
    if (n == -2) return;
    if (n < 0) {
      QUOVIX_FUZZ_CHECK(r.status == kUserMalformed);
      return;
    }
    // Milliseconds become nanoseconds by a factor of 1'000'000, so times beyond about
    // 9'223'372'036'854 either way do not fit 64 bits and are not compared.
    if (t > INT64_MAX / 1'000'000 || t < INT64_MIN / 1'000'000) return;
    std::string_view reason;
    const bool funding =
        a["m"].get_string().get(reason) == simdjson::SUCCESS && reason == "FUNDING_FEE";
    QUOVIX_FUZZ_CHECK(r.funding_fee == (funding ? 1 : 0));
    // When the positions need more room than the buffer has, the count is not compared.
    if (static_cast<std::size_t>(n) * kEventBytes <= kUserEventBufferBytes) {
      QUOVIX_FUZZ_CHECK(r.count == static_cast<uint32_t>(n));
      // An update whose positions are all left out is well formed but writes nothing, so its
      // status is ignored rather than events.
      QUOVIX_FUZZ_CHECK(r.status == (n > 0 ? kUserEvents : kUserIgnored));
    }
  } else if (kind == "listenKeyExpired") {
    // The expiry is told by the flag alone; no event is written, hence the ignored status.
    QUOVIX_FUZZ_CHECK(r.listen_key_expired == 1 && r.status == kUserIgnored);
  }
}

}  // namespace

// What the text reader takes of an order update, over padding that a reader looking past
// the end would take for more members, the general on-demand reading of the same text
// gives: the frame is well formed and its "o" members read the same.
void check_text_reader(const uint8_t* data, std::size_t size) {
  // The copy goes on past size with at least kPadding bytes of JSON-like members. Both readers are
  // given size as the end, so a value taken from behind it would show up as a difference.
  std::string text(reinterpret_cast<const char*>(data), size);
  while (text.size() < size + fuzz::kPadding) text += R"(,"i":1,"T":"1"})";
  OrderTradeUpdate fast;
  // Refusing is allowed, as the comparison runs one way: what this reader takes, the general one
  // must take too.
  if (!read_order_trade_frame(text.data(), size, fast)) return;
  QUOVIX_FUZZ_CHECK(quovix::venues::well_formed_json(text.data(), size, false));
  static simdjson::ondemand::parser* json = new simdjson::ondemand::parser;
  namespace od = simdjson::ondemand;
  od::document doc;
  od::object root, inner, o;
  QUOVIX_FUZZ_CHECK(json->iterate(simdjson::padded_string_view(text.data(), size, text.size()))
                            .get(doc) == simdjson::SUCCESS &&
                    doc.get_object().get(root) == simdjson::SUCCESS);
  // Follows the same envelope rule as the dispatch: the members are looked up in "data" if it is
  // an object, else in the root.
  od::object* event = &root;
  if (root.find_field_unordered("data").get_object().get(inner) == simdjson::SUCCESS) {
    event = &inner;
  }
  std::string_view name;
  // The on-demand document has one cursor, so the name is read to its end before "o" is opened.
  QUOVIX_FUZZ_CHECK(event->find_field_unordered("e").get_string().get(name) == simdjson::SUCCESS &&
                    name == "ORDER_TRADE_UPDATE");
  QUOVIX_FUZZ_CHECK(event->find_field_unordered("o").get_object().get(o) == simdjson::SUCCESS);
  OrderTradeUpdate general;
  QUOVIX_FUZZ_CHECK(read_order_trade_update(o, general));
  QUOVIX_FUZZ_CHECK(fast.symbol == general.symbol && fast.client_order_id == general.client_order_id &&
                    fast.side == general.side && fast.order_qty == general.order_qty &&
                    fast.execution_type == general.execution_type &&
                    fast.order_id == general.order_id && fast.last_qty == general.last_qty &&
                    fast.cumulative_qty == general.cumulative_qty &&
                    fast.last_price == general.last_price &&
                    fast.commission_asset == general.commission_asset &&
                    fast.commission == general.commission && fast.trade_ms == general.trade_ms &&
                    fast.trade_id == general.trade_id && fast.maker == general.maker);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Made at the first call and never freed, so what one input leaves in the parser is still there
  // for the next.
  static State* state = new State;
  check_text_reader(data, size);
  const fuzz::Padded frame(data, size);
  // The counters are never reset, so the step of one message is measured against a copy taken
  // before the call.
  const UserEventStats before = state->parser.stats;
  // The 1 and 2 are the receive stamps; they must come back at offsets 40 and 48 of each event.
  const UserEventResult r = dispatch_user_event(state->parser, frame.size(), frame.data(), 1, 2,
                                                state->out, kUserEventBufferBytes);
  QUOVIX_FUZZ_CHECK(state->parser.stats.messages == before.messages + 1);
  QUOVIX_FUZZ_CHECK(r.status <= kUserUnknownSymbol);
  QUOVIX_FUZZ_CHECK(r.listen_key_expired <= 1 && r.funding_fee <= 1 && r.balances_changed <= 1);
  // The margin mode has a third value besides 0 and 1, for frames that do not mention it.
  QUOVIX_FUZZ_CHECK(r.multi_assets == 0 || r.multi_assets == 1 ||
                    r.multi_assets == kMarginModeUnsaid);
  // Without events the count, length and kind must all be zero, though flags such as
  // listen_key_expired may still be set.
  if (r.status != kUserEvents) {
    QUOVIX_FUZZ_CHECK(r.count == 0 && r.bytes == 0 && r.kind == 0);
    check_against_dom(*state, frame, r);
    return 0;
  }
  QUOVIX_FUZZ_CHECK(r.count != 0 && r.bytes <= kUserEventBufferBytes);
  uint8_t type = 0;
  // Maps the reported kind to the type byte each event must carry. A kind outside the list fails
  // at once, so type is not zero below.
  switch (r.kind) {
    case kUserKindAck:
      type = 5;
      break;
    case kUserKindCanceled:
      type = 7;
      break;
    case kUserKindExpired:
      type = 10;
      break;
    case kUserKindFill:
      type = 9;
      break;
    case kUserKindPositions:
      type = 11;
      break;
    default:
      QUOVIX_FUZZ_CHECK(false);
  }
  // Fills have a record size of their own; all other kinds use kEventBytes.
  const uint32_t each = type == 9 ? kFillEventBytes : kEventBytes;
  QUOVIX_FUZZ_CHECK(r.bytes == r.count * each);
  // Only an account update can give several events, one for each position; the order kinds give
  // exactly one.
  QUOVIX_FUZZ_CHECK(type == 11 || r.count == 1);
  for (uint32_t i = 0; i < r.count; ++i) {
    // Events lie back to back: with i at 2 the record starts at 2 * each.
    const uint8_t* e = state->out + std::size_t{i} * each;
    QUOVIX_FUZZ_CHECK(load<uint32_t>(e, 0) == each);
    QUOVIX_FUZZ_CHECK(e[4] == type && e[5] == kEventVersion && e[6] == fuzz::kBinanceVenue &&
                      e[7] == 0);
    QUOVIX_FUZZ_CHECK(load<uint32_t>(e, 8) < state->inst.table->count);
    QUOVIX_FUZZ_CHECK(load<int64_t>(e, 40) == 1 && load<uint64_t>(e, 48) == 2);
    // These length checks have to come before check_against_dom, which takes the texts by the
    // lengths stored in the event.
    if (type == 9) {
      QUOVIX_FUZZ_CHECK(e[offsetof(FillEvent, venue_order_id_len)] <= kFillTextBytes);
      // The execution id may not be empty: without a trade id it is built from the order id and
      // the cumulative quantity.
      QUOVIX_FUZZ_CHECK(e[offsetof(FillEvent, execution_id_len)] != 0 &&
                        e[offsetof(FillEvent, execution_id_len)] <= kFillTextBytes);
      QUOVIX_FUZZ_CHECK(e[offsetof(FillEvent, side)] <= 1 &&
                        e[offsetof(FillEvent, fee_asset)] <= 2);
      QUOVIX_FUZZ_CHECK(e[offsetof(FillEvent, fill_flags)] == 0);
    } else if (type != 11) {
      QUOVIX_FUZZ_CHECK(e[112] <= 40 && load<uint64_t>(e, 64) != 0);
    }
  }
  check_against_dom(*state, frame, r);
  return 0;
}
