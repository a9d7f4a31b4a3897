// The Deribit private connection's frame readers on arbitrary text. The first input byte
// picks the reader and its settings, the rest is the frame:
//   bits 0-1: 0 a reply (parse_rpc_reply), 1 a subscription notification
//             (dispatch_user_channel: orders, trades, portfolio; and the text reader,
//             read_user_channel_text), 2 one replayed trade
//             (parse_user_trades), 3 a REST cancel-all body (parse_error_reason)
//   bits 2-4: the staging room: all of it, none (no buffer), else 128 bytes per step
//             above 1 (one order event fits in the first, a fill in the second)
//   bits 5-7: the result's channel, which every reader must leave as it was
// Any frame is read or refused without a crash; the result's status and kind are in
// range; staged events lie back to back inside the room handed over, each 128 bytes (an
// order update) or 256 (a fill) with its fixed members, and nothing is written past
// them; every view lies inside the frame or apart from it and reads back. Where a simdjson
// DOM parser takes the frame (no escapes, no key twice in any object), the reply's id,
// send time, error code, message and reason, order amounts, auth tokens and result count
// or value, the notification's status, counters and every staged event byte for byte
// (prices, amounts and fees within rounding), the portfolio record, the replayed trade
// and the cancel-all outcome are compared with a plain reading of the DOM. The text reader
// either leaves a notification alone (nothing counted, staged or set) or gives exactly
// what the parser's path gives, the frame's tail checked as the connection checks it.
//
// Not checked: that every malformed frame is refused. The readers look only at the
// members they use, so a bad value in a member they skip passes; an entry on an
// instrument outside the session is skipped before its other members are read; and a
// reply's "result" is not read once its "error" is an object.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "deribit_private_ref.hpp"
#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/deribit/private_frame.hpp"
#include "venues/deribit/private_notifications.hpp"
#include "venues/deribit/replies.hpp"
#include "venues/deribit/user_trades.hpp"

using namespace quovix;
using namespace quovix::venues::deribit;
using namespace quovix::fuzz::deribit;

namespace {

namespace od = simdjson::ondemand;
using fuzz::Has;
using simdjson::SUCCESS;

// Used for the table entries, the symbol index and the contexts alike. check_staged expects it in
// the header of each staged event.
constexpr uint8_t kVenue = 3;
// The id is also the instrument's position in the table, so it must stay below the table's count.
constexpr uint32_t kPerp = 0;  // BTC-PERPETUAL, inverse BTC/USD, multiplier 10
constexpr uint32_t kPair = 1;  // ETH_USDC, linear, multiplier 1
// Receive stamps passed through the context. Staged events must carry them unchanged at bytes 40
// and 48, so an arbitrary frame has little chance of producing them by accident.
constexpr int64_t kRecvNs = 1'700'000'000'123'456'789;
constexpr uint64_t kRecvTsc = 0xABCD'1234'5678ull;
// The 256 spare bytes hold a whole fill, so one written just past the largest room still lands in
// the arena and shows up as changed poison instead of hitting foreign memory.
constexpr std::size_t kArena = kPrivateStagingBytes + 256;
// Not zero on purpose: a reader that writes zeros too far, or leaves a member unset that should be
// zero, changes what check_staged sees.
constexpr uint8_t kPoison = 0xA5;

// Built once and kept across inputs. The counters in stats therefore keep growing, so each check
// takes a copy before the call and compares differences, or starts its expected counters from that
// copy.
struct State {
  State() : table(std::make_unique<InstrumentTable>()) {
    add(kPerp, "BTC-PERPETUAL", "BTC", "USD", 10 * kE8, kInstrumentInverse);
    add(kPair, "ETH_USDC", "ETH", "USDC", kE8, 0);
    // In the symbol table but not in the session's.
    (void)index.insert(kVenue, 7, "SOL-PERPETUAL");
  }
  // Enters an instrument under the same id in the table and in the symbol index, which the readers
  // need together: one finds the id by name, the other gives currencies and multiplier. The
  // currency texts are copied without a length check, so they must fit the fields.
  void add(uint32_t id, const char* symbol, const char* base, const char* quote, int64_t multiplier,
           uint8_t flags) {
    Instrument& in = table->instruments[id];
    in.id = id;
    in.venue = kVenue;
    in.flags = static_cast<uint8_t>(kInstrumentEnabled | flags);
    in.contract_multiplier = multiplier;
    in.base_len = static_cast<uint8_t>(std::strlen(base));
    std::memcpy(in.base, base, in.base_len);
    in.quote_len = static_cast<uint8_t>(std::strlen(quote));
    std::memcpy(in.quote, quote, in.quote_len);
    // The count is the highest id plus one, here 2. SOL-PERPETUAL is indexed under 7 without a
    // table entry, so a lookup finds a name whose id is not below the count, and the readers must
    // treat it as foreign.
    table->count = id + 1 > table->count ? id + 1 : table->count;
    (void)index.insert(kVenue, id, symbol);
  }
  InstrumentIndex index;
  std::unique_ptr<InstrumentTable> table;
  od::parser parser;
  // On-demand values read through this document and its parser, so a root from open_root is usable
  // only until the next frame is opened.
  od::document doc;
  dom::parser reference;
  RpcStats stats;
  uint8_t* staging = static_cast<uint8_t*>(::operator new (kArena, std::align_val_t{64}));
  // A second arena lets the text reader and the parser's path each stage the same frame, after
  // which check_text compares the two byte for byte.
  uint8_t* text_staging = static_cast<uint8_t*>(::operator new (kArena, std::align_val_t{64}));
};

// Copies instead of casting the pointer, so any offset may be read whatever its alignment.
template <class T>
T at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

template <class T>
void put(uint8_t* p, std::size_t offset, T v) {
  std::memcpy(p + offset, &v, sizeof v);
}

// Only a to z are folded, by subtracting 32 ('b' 98 becomes 'B' 66). Other bytes must match
// exactly, so "btc-perpetual" equals "BTC-PERPETUAL" but "BTC_PERPETUAL" does not.
bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The session instrument of a name, the plain way (the symbol index ignores ASCII case);
// -1 outside the session.
int ref_instrument(std::string_view name) {
  if (same_letters(name, "BTC-PERPETUAL")) return static_cast<int>(kPerp);
  if (same_letters(name, "ETH_USDC")) return static_cast<int>(kPair);
  return -1;
}

// Must agree with the multipliers State enters in the table. Callers ask only for instruments that
// ref_instrument found.
int64_t ref_multiplier(int instrument) {
  return instrument == static_cast<int>(kPerp) ? 10 * kE8 : kE8;
}

// 0 quote, 1 base (an inverse contract's own coin included), 2 another; no currency
// stands for the settlement one (the base of an inverse, else the quote).
uint8_t ref_fee_asset(int instrument, int64_t fee, std::string_view currency) {
  const bool inverse = instrument == static_cast<int>(kPerp);
  const std::string_view base = inverse ? "BTC" : "ETH";
  const std::string_view quote = inverse ? "USD" : "USDC";
  // Example with a fee other than zero and no currency: the perpetual falls back to BTC, its base,
  // giving 1, while ETH_USDC falls back to USDC, its quote, giving 0.
  if (currency.empty()) currency = inverse ? base : quote;
  // A zero fee gives 0 whatever the currency says, so a zero fee in an unknown coin is not
  // reported as 2.
  if (fee == 0 || same_letters(currency, quote)) return 0;
  return same_letters(currency, base) ? 1 : 2;
}

// A missing label and a label that parse_client_order_id refuses both give 0, which expect_entry
// then counts as a foreign label.
uint64_t ref_client_id(bool has_label, std::string_view label) {
  if (!has_label) return 0;
  const ParsedClientOrderId id = parse_client_order_id(label);
  return id.ok ? id.id.get() : 0;
}

// A missing time and one too large for nanoseconds both give 0. For example 1700000000123 ms
// becomes 1700000000123000000 ns, while anything above 9223372036854 ms overflows int64 and yields
// 0.
int64_t ref_time_ns(const Num& ms) {
  int64_t ns = 0;
  if (ms.state != Ref::Yes || __builtin_mul_overflow(ms.value, int64_t{1'000'000}, &ns)) return 0;
  return ns;
}

// At most 40 bytes of s, zero-filled, and its length after them.
void put_text40(uint8_t* p, std::size_t offset, std::size_t len_at, std::string_view s) {
  // Longer text is cut, not refused: a 45-byte id keeps its first 40 bytes and records length 40.
  // The zero fill comes from the caller's resize, so the target bytes must be fresh.
  const std::size_t n = s.size() < 40 ? s.size() : 40;
  std::memcpy(p + offset, s.data(), n);
  p[len_at] = static_cast<uint8_t>(n);
}

// The root object of the frame as the private handler hands it over; false when none.
bool open_root(State& s, const fuzz::Padded& frame, od::object& root) {
  // The capacity passed includes the padding, because simdjson may read past the end of the text.
  // Success here says little about the values: on-demand parsing leaves them unread until a reader
  // reaches them.
  const simdjson::padded_string_view view(frame.data(), frame.size(),
                                          frame.size() + fuzz::kPadding);
  return s.parser.iterate(view).get(s.doc) == SUCCESS && s.doc.get_object().get(root) == SUCCESS;
}

void check_order_result(const fuzz::Padded& frame, const RpcOrderResult& o) {
  // The views are checked even when no order is present, since a half-filled result could still
  // hold a dangling one.
  for (const std::string_view v : {o.order_id, o.order_state, o.label, o.instrument_name}) {
    check_view(frame, v);
  }
  if (!o.present) {
    QUOVIX_FUZZ_CHECK(o.order_id.empty() && o.order_state.empty() && o.label.empty() &&
                      o.instrument_name.empty() && o.amount == 0 && o.filled_amount == 0);
  }
}

// Covers every text view of the result, including those the frame did not set, so it suits replies
// and notifications alike.
void check_header_views(const fuzz::Padded& frame, const PrivateFrameResult& r) {
  check_view(frame, r.header.id_text);
  check_view(frame, r.header.error_message);
  check_view(frame, r.header.error_reason);
  check_order_result(frame, r.order);
  check_view(frame, r.auth.access_token);
  check_view(frame, r.auth.refresh_token);
  check_view(frame, r.portfolio.currency);
}

PrivateFrameResult initial_of(uint8_t control) {
  PrivateFrameResult initial = private_frame();
  // Gives 0 to 7, for example control 0xA0 gives 5. The callers compare the returned channel with
  // the same shift.
  initial.channel = static_cast<uint8_t>(control >> 5);
  return initial;
}

// ---- replies ----

void check_reply_order(const dom::object& o, const RpcOrderResult& got) {
  bool has = false;
  QUOVIX_FUZZ_CHECK(got.present);
  QUOVIX_FUZZ_CHECK(got.order_id == string_at(o, "order_id", has));
  QUOVIX_FUZZ_CHECK(got.order_state == string_at(o, "order_state", has));
  QUOVIX_FUZZ_CHECK(got.label == string_at(o, "label", has));
  QUOVIX_FUZZ_CHECK(got.instrument_name == string_at(o, "instrument_name", has));
  const Num amount = fixed8_at(o, "amount");
  const Num filled = fixed8_at(o, "filled_amount");
  // An unsure number is one the plain reading cannot decide. Both amounts are then left out, even
  // if the other one is known.
  if (unsure(amount) || unsure(filled)) return;
  QUOVIX_FUZZ_CHECK(agrees(got.amount, amount) && agrees(got.filled_amount, filled));
}

void check_reply_dom(const dom::object& root, const PrivateFrameResult& r) {
  dom::element id;
  // A frame without an id is not a reply at all, so nothing else in it is compared.
  if (root["id"].get(id) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.kind == MdMessageClass::Ignored);
    return;
  }
  QUOVIX_FUZZ_CHECK(r.kind == MdMessageClass::Reply);
  std::string_view id_text;
  if (id.type() == dom::element_type::INT64) {
    // A numeric id and a text id exclude each other: -1 marks the absence of a number, and the
    // text stays empty when a number was read.
    QUOVIX_FUZZ_CHECK(r.header.id == id.get_int64().value_unsafe() && r.header.id_text.empty());
  } else if (id.get_string().get(id_text) == SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.header.id == -1 && r.header.id_text == id_text);
  } else if (!(id.type() == dom::element_type::DOUBLE && id.get_double().value_unsafe() == 0)) {
    // Other kinds of id, such as null, true, 1.5 or an object, must leave both defaults. A
    // floating-point zero such as 0.0 is excluded by the condition above and stays unchecked.
    QUOVIX_FUZZ_CHECK(r.header.id == -1 && r.header.id_text.empty());
  }
  const Num us_out = int64_at(root, "usOut");
  if (!unsure(us_out)) QUOVIX_FUZZ_CHECK(agrees(r.header.us_out, us_out));

  dom::object error;
  // Only an object counts as an error. With "error": null or a string the reply goes on to the
  // result below and must not be flagged.
  if (root["error"].get_object().get(error) == SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.status == MdFrameKind::ErrorReply && r.header.has_error);
    const Num code = int64_at(error, "code");
    if (!unsure(code)) QUOVIX_FUZZ_CHECK(agrees(r.header.error_code, code));
    bool has = false;
    QUOVIX_FUZZ_CHECK(r.header.error_message == string_at(error, "message", has));
    dom::object data;
    const std::string_view reason = error["data"].get_object().get(data) == SUCCESS
                                        ? string_at(data, "reason", has)
                                        : std::string_view{};
    QUOVIX_FUZZ_CHECK(r.header.error_reason == reason);
    // Holds even if the frame carries a "result" beside its error object: the order, tokens, count
    // and value must keep their defaults.
    QUOVIX_FUZZ_CHECK(!r.order.present && !r.auth.present && r.result_count == 0 &&
                      r.result_value == -1);
    return;
  }
  QUOVIX_FUZZ_CHECK(r.status == MdFrameKind::Handled && !r.header.has_error);

  dom::element result;
  dom::object o;
  dom::array items;
  const bool has_result = root["result"].get(result) == SUCCESS;
  if (has_result && result.get_object().get(o) == SUCCESS) {
    dom::object order;
    std::string_view s;
    bool has = false;
    // The shapes are tried in a fixed order and the first match wins: a nested "order" object,
    // then an order_id of the result itself, then an access_token. A result holding both order_id
    // and access_token must therefore read as an order.
    if (o["order"].get_object().get(order) == SUCCESS) {
      check_reply_order(order, r.order);
      QUOVIX_FUZZ_CHECK(!r.auth.present);
    } else if (fuzz::text(o, "order_id", s) == Has::Text) {
      check_reply_order(o, r.order);
      QUOVIX_FUZZ_CHECK(!r.auth.present);
    } else if (fuzz::text(o, "access_token", s) == Has::Text) {
      QUOVIX_FUZZ_CHECK(!r.order.present && r.auth.present && r.auth.access_token == s);
      QUOVIX_FUZZ_CHECK(r.auth.refresh_token == string_at(o, "refresh_token", has));
      const Num expires = int64_at(o, "expires_in");
      if (!unsure(expires)) QUOVIX_FUZZ_CHECK(agrees(r.auth.expires_in, expires));
    } else {
      QUOVIX_FUZZ_CHECK(!r.order.present && !r.auth.present);
    }
    QUOVIX_FUZZ_CHECK(r.result_count == 0 && r.result_value == -1);
    return;
  }
  QUOVIX_FUZZ_CHECK(!r.order.present && !r.auth.present);
  if (has_result && result.get_array().get(items) == SUCCESS) {
    // An empty array gives count 0, the same as a result that is no array, so the count alone does
    // not tell them apart.
    QUOVIX_FUZZ_CHECK(r.result_count == items.size() && r.result_value == -1);
    return;
  }
  QUOVIX_FUZZ_CHECK(r.result_count == 0);
  if (has_result && result.type() == dom::element_type::INT64) {
    // A plain integer result is passed on as it is: "result": 7 must give 7 with a count of 0.
    QUOVIX_FUZZ_CHECK(r.result_value == result.get_int64().value_unsafe());
  } else if (!(has_result && result.type() == dom::element_type::DOUBLE &&
               result.get_double().value_unsafe() == 0)) {
    // A missing result, text, a boolean or a fraction such as 2.5 keeps the default -1. A
    // floating-point zero is left unchecked, as for the id.
    QUOVIX_FUZZ_CHECK(r.result_value == -1);
  }
}

// First checks rules that must hold for any frame the parser opens, then compares values if the
// DOM parser accepts the frame too. The first part must not assume valid JSON, because on-demand
// parsing can meet an error late.
void fuzz_reply(State& s, uint8_t control, const fuzz::Padded& frame) {
  od::object root;
  if (!open_root(s, frame, root)) return;
  const RpcStats before = s.stats;
  const PrivateFrameResult r = parse_rpc_reply(s.stats, root, initial_of(control));
  QUOVIX_FUZZ_CHECK(r.channel == (control >> 5));
  QUOVIX_FUZZ_CHECK(r.status == MdFrameKind::Handled || r.status == MdFrameKind::ErrorReply);
  QUOVIX_FUZZ_CHECK((r.status == MdFrameKind::ErrorReply) == r.header.has_error);
  QUOVIX_FUZZ_CHECK(r.event_bytes == 0 && r.event_count == 0 && r.portfolio.valid == 0);
  const uint64_t replies = s.stats.replies - before.replies;
  const uint64_t ignored = s.stats.ignored - before.ignored;
  // Each call moves exactly one of the two counters by one. Malformed stays put even when a member
  // is unreadable, since this reader reports no such status.
  QUOVIX_FUZZ_CHECK(replies + ignored == 1 && s.stats.malformed == before.malformed);
  if (replies == 1) {
    QUOVIX_FUZZ_CHECK(r.kind == MdMessageClass::Reply);
  } else {
    QUOVIX_FUZZ_CHECK(r.kind == MdMessageClass::Ignored && r.status == MdFrameKind::Handled);
    // An ignored frame must not leak header values the reader happened to pass on its way, or a
    // caller could match it to a request.
    QUOVIX_FUZZ_CHECK(r.header.id == -1 && r.header.id_text.empty() && r.header.us_out == 0);
  }
  if (!r.header.has_error) {
    QUOVIX_FUZZ_CHECK(r.header.error_code == 0 && r.header.error_message.empty() &&
                      r.header.error_reason.empty());
  }
  if (r.header.id != -1) QUOVIX_FUZZ_CHECK(r.header.id_text.empty());
  if (!r.auth.present) {
    QUOVIX_FUZZ_CHECK(r.auth.access_token.empty() && r.auth.refresh_token.empty() &&
                      r.auth.expires_in == 0);
  }
  QUOVIX_FUZZ_CHECK(!(r.order.present && r.auth.present));
  if (r.result_count != 0) QUOVIX_FUZZ_CHECK(!r.order.present && !r.auth.present);
  check_header_views(frame, r);

  // The DOM has its own parser, so reading it does not disturb the views in r that the comparison
  // still needs.
  dom::object dom_root;
  if (plain_root(s.reference, frame, dom_root)) check_reply_dom(dom_root, r);
}

// ---- notifications ----

// The room a control byte hands over; nullptr for none.
uint64_t room_of(uint8_t control, bool& none) {
  const unsigned step = (control >> 2) & 7u;
  none = step == 1;
  if (step == 0) return kPrivateStagingBytes;
  if (step == 1) return 0;
  return uint64_t{step - 1} * kEventBytes;
}

// Fixed members of the staged events, walked by their lengths.
void check_staged(const State& s, const PrivateParseContext& ctx, uint64_t room) {
  QUOVIX_FUZZ_CHECK(ctx.staged_bytes <= room);
  // Starts at the staged length, not at the room's end, so an event that was begun and then given
  // up is caught as well as a write past the room.
  for (std::size_t i = ctx.staged_bytes; i < kArena; ++i) {
    QUOVIX_FUZZ_CHECK(s.staging[i] == kPoison);
  }
  std::size_t off = 0;
  uint32_t n = 0;
  while (off < ctx.staged_bytes) {
    // Makes sure a full smallest event lies ahead before its header is copied out.
    QUOVIX_FUZZ_CHECK(off + kEventBytes <= ctx.staged_bytes);
    const uint8_t* e = s.staging + off;
    EventHeader h;
    std::memcpy(&h, e, sizeof h);
    QUOVIX_FUZZ_CHECK(h.version == kEventVersion && h.venue == kVenue && h.flags == 0);
    QUOVIX_FUZZ_CHECK(h.instrument < s.table->count);
    QUOVIX_FUZZ_CHECK(at<int64_t>(e, 40) == kRecvNs && at<uint64_t>(e, 48) == kRecvTsc);
    QUOVIX_FUZZ_CHECK(at<uint32_t>(e, 56) == 0);
    // The arena was filled with poison, so zeros here prove that the reader cleared the whole
    // event and did not merely set the members it knows.
    for (std::size_t i = 12; i < 32; ++i) QUOVIX_FUZZ_CHECK(e[i] == 0);
    if (h.type == EventType::Fill) {
      // The loop's first test covers 128 bytes only; a fill needs 256, so its end is tested again
      // before its later members are read.
      QUOVIX_FUZZ_CHECK(h.length == kFillEventBytes && off + h.length <= ctx.staged_bytes);
      QUOVIX_FUZZ_CHECK(e[112] <= 40 && e[153] <= 40);
      QUOVIX_FUZZ_CHECK(at<int64_t>(e, 176) == 0 && at<int64_t>(e, 184) == 0);
      QUOVIX_FUZZ_CHECK(e[200] <= 1 && e[201] <= 2 && e[202] <= 2 && e[203] == 0);
    } else {
      QUOVIX_FUZZ_CHECK(h.type == EventType::OrderAck || h.type == EventType::OrderReject ||
                        h.type == EventType::OrderCanceled);
      QUOVIX_FUZZ_CHECK(h.length == kEventBytes);
      if (h.type == EventType::OrderReject) {
        // A reject carries fixed values instead of an order id: code 64, the text "rejected" at
        // byte 80, and its length 8 at byte 120.
        QUOVIX_FUZZ_CHECK(e[72] == 64 && std::memcmp(e + 80, "rejected", 8) == 0 && e[120] == 8);
      } else {
        QUOVIX_FUZZ_CHECK(e[112] <= 40);
      }
    }
    // The length was just required to be 128 or 256, so the walk moves on and ends.
    off += h.length;
    ++n;
  }
  QUOVIX_FUZZ_CHECK(off == ctx.staged_bytes && n == ctx.staged_events);
}

// What a notification should leave: counters, the events' bytes, and how far the DOM
// reading could tell.
struct Expected {
  // Cleared when a number cannot be judged; the caller then drops the whole comparison, because
  // later events and counters depend on it.
  bool sure = true;
  bool bad = false;
  RpcStats stats;
  std::vector<uint8_t> bytes;
  // Members within rounding: offset, value; checked, then taken from the staged bytes.
  struct Approx {
    std::size_t offset;
    Num value;
  };
  std::vector<Approx> approx;
  // Fee asset bytes to work out from the staged fee: offset, instrument, currency.
  struct FeeAsset {
    // The asset depends on whether the fee is zero after rounding, which only the staged value
    // tells, so it is worked out last.
    std::size_t offset;
    int instrument;
    std::string_view currency;
  };
  std::vector<FeeAsset> fee_assets;
  uint32_t events = 0;
};

// The caller must have grown bytes by the whole event first. What is not written here stays zero
// from that resize, as check_staged demands of the readers.
void stage_head(Expected& x, std::size_t off, uint32_t length, EventType type, int instrument,
                int64_t venue_ns, uint64_t client_id) {
  uint8_t* e = x.bytes.data() + off;
  const EventHeader h{length, type, kEventVersion, kVenue, 0, static_cast<uint32_t>(instrument)};
  std::memcpy(e, &h, sizeof h);
  put(e, 32, venue_ns);
  put(e, 40, kRecvNs);
  put(e, 48, kRecvTsc);
  put(e, 64, client_id);
}

// One entry the DOM way; false when the reader must refuse it.
bool expect_entry(Expected& x, const dom::object& entry, bool is_trade, bool none, uint64_t room) {
  bool has = false;
  const std::string_view name = string_at(entry, "instrument_name", has);
  if (!has) return false;
  // Tested before the instrument, so a missing order id refuses even an entry for an instrument
  // outside the session.
  const std::string_view order_id = string_at(entry, "order_id", has);
  if (!has) return false;
  bool has_label = false;
  const std::string_view label = string_at(entry, "label", has_label);
  const int instrument = ref_instrument(name);
  if (instrument < 0) {
    ++x.stats.unknown_instrument;
    return true;
  }
  const uint64_t client_id = ref_client_id(has_label, label);
  // Counted before the remaining members are read, so the count stands even if the entry is then
  // refused or finds no room.
  if (client_id == 0) ++x.stats.foreign_label;
  const std::size_t off = x.bytes.size();

  if (!is_trade) {
    const std::string_view state = string_at(entry, "order_state", has);
    if (!has) return false;
    const Num filled = fixed8_at(entry, "filled_amount");
    const Num updated = int64_at(entry, "last_update_timestamp");
    if (unsure(filled) || unsure(updated)) {
      x.sure = false;
      return true;
    }
    // Counted ahead of the state and the room. An update in an unknown state therefore moves both
    // order_updates and ignored, and one without room moves order_updates and staging_full.
    ++x.stats.order_updates;
    EventType type;
    if (state == "open") {
      type = EventType::OrderAck;
    } else if (state == "rejected") {
      type = EventType::OrderReject;
    } else if (state == "cancelled") {
      type = EventType::OrderCanceled;
    } else {
      ++x.stats.ignored;
      return true;
    }
    // A full room skips the entry without refusing the frame. With 256 bytes and three order
    // updates, the third would need 384, so two are staged and staging_full grows by one.
    if (none || off + kEventBytes > room) {
      ++x.stats.staging_full;
      return true;
    }
    x.bytes.resize(off + kEventBytes, 0);
    stage_head(x, off, kEventBytes, type, instrument, ref_time_ns(updated), client_id);
    uint8_t* e = x.bytes.data() + off;
    if (type == EventType::OrderReject) {
      e[72] = 64;
      std::memcpy(e + 80, "rejected", 8);
      e[120] = 8;
    } else {
      put_text40(e, 72, 112, order_id);
      if (type == EventType::OrderCanceled) {
        // Only a cancel reports the filled quantity. An acknowledgement leaves byte 120 zero even
        // if the entry has a filled_amount.
        x.approx.push_back({off + 120, scaled(filled, ref_multiplier(instrument))});
      }
    }
    ++x.events;
    return true;
  }

  const std::string_view trade_id = string_at(entry, "trade_id", has);
  if (!has) return false;
  const std::string_view direction = string_at(entry, "direction", has);
  if (!has) return false;
  const Num price = fixed8_at(entry, "price");
  const Num amount = fixed8_at(entry, "amount");
  const Num fee = fixed8_at(entry, "fee");
  const Num ts = int64_at(entry, "timestamp");
  if (unsure(price) || unsure(amount) || unsure(fee) || unsure(ts)) {
    x.sure = false;
    return true;
  }
  // A fill cannot do without price and amount, but a missing fee or timestamp is accepted. This
  // comes before the room test, so a trade with a bad price is refused even when nothing could be
  // staged.
  if (price.state != Ref::Yes || amount.state != Ref::Yes) return false;
  const std::string_view liquidity = string_at(entry, "liquidity", has);
  const std::string_view fee_currency = string_at(entry, "fee_currency", has);
  if (none || off + kFillEventBytes > room) {
    ++x.stats.staging_full;
    return true;
  }
  // Unlike order_updates, trades counts only what is staged; fuzz_notification relies on this when
  // it bounds the counter by the number of events.
  ++x.stats.trades;
  x.bytes.resize(off + kFillEventBytes, 0);
  stage_head(x, off, kFillEventBytes, EventType::Fill, instrument, ref_time_ns(ts), client_id);
  uint8_t* e = x.bytes.data() + off;
  put_text40(e, 72, 112, order_id);
  put_text40(e, 113, 153, trade_id);
  x.approx.push_back({off + 160, price});
  x.approx.push_back({off + 168, scaled(amount, ref_multiplier(instrument))});
  x.approx.push_back({off + 192, fee});
  // Any direction other than exactly "sell" gives 0. Likewise a missing or unknown liquidity gives
  // 0 below instead of refusing the trade.
  e[200] = direction == "sell" ? 1 : 0;
  e[201] = liquidity == "M" ? 1 : liquidity == "T" ? 2 : 0;
  x.fee_assets.push_back({off + 202, instrument, fee_currency});
  ++x.events;
  return true;
}

// Replays the frame on a copy of the earlier counters and compares the outcome. It must run after
// the dispatcher, while s.staging still holds that frame's events.
void check_notification_dom(const State& s, const dom::object& root, const PrivateFrameResult& r,
                            const RpcStats& before, const PrivateParseContext& ctx, bool none,
                            uint64_t room) {
  Expected x;
  x.stats = before;
  dom::object params;
  std::string_view channel;
  dom::element data;
  if (root["params"].get_object().get(params) != SUCCESS ||
      params["channel"].get_string().get(channel) != SUCCESS) {
    x.bad = true;
  } else if (channel.starts_with("user.portfolio.")) {
    dom::object summary;
    PortfolioRef ref;
    if (params["data"].get_object().get(summary) == SUCCESS) ref = portfolio_of(summary);
    // One undecidable number in the summary ends the check, since even the status could not be
    // predicted.
    if (ref.state == Ref::Unsure) return;
    check_portfolio(ref, r.portfolio);
    x.bad = ref.state == Ref::No;
    if (!x.bad) {
      // A portfolio reports Events although nothing is staged; its record travels in the result
      // itself.
      QUOVIX_FUZZ_CHECK(r.status == MdFrameKind::Events && r.event_count == 0);
    }
  } else if (!channel.starts_with("user.trades.") && !channel.starts_with("user.orders.")) {
    // The channel is judged before the data, so an unknown channel counts as ignored even when its
    // data is missing.
    ++x.stats.ignored;
  } else if (params["data"].get(data) != SUCCESS) {
    x.bad = true;
  } else {
    const bool is_trade = channel.starts_with("user.trades.");
    dom::array entries;
    dom::object entry;
    // Data may be a list of entries or one bare entry; both go through expect_entry.
    if (data.get_array().get(entries) == SUCCESS) {
      for (const dom::element item : entries) {
        if (item.get_object().get(entry) != SUCCESS ||
            !expect_entry(x, entry, is_trade, none, room)) {
          // The first refused entry ends the reading, but what came before stays. With three
          // trades and the second lacking trade_id, one fill remains in the arena and trades and
          // malformed each grow by one, while the result reports no events.
          x.bad = true;
          break;
        }
        if (!x.sure) return;
      }
    } else if (data.get_object().get(entry) == SUCCESS) {
      x.bad = !expect_entry(x, entry, is_trade, none, room);
      if (!x.sure) return;
    } else {
      x.bad = true;
    }
  }
  if (x.bad) ++x.stats.malformed;

  // A refusal outranks events already staged. Without one, an update list whose entries were all
  // skipped gives Handled.
  const MdFrameKind want = x.bad                                    ? MdFrameKind::Malformed
                           : channel.starts_with("user.portfolio.") ? MdFrameKind::Events
                           : x.events != 0                          ? MdFrameKind::Events
                                                                    : MdFrameKind::Handled;
  QUOVIX_FUZZ_CHECK(r.status == want);
  // Compares the whole struct, so a counter that moved without reason is caught as well as one
  // that failed to move.
  QUOVIX_FUZZ_CHECK(std::memcmp(&s.stats, &x.stats, sizeof x.stats) == 0);
  // The sizes must agree before the loops below, which use offsets from the expected bytes to read
  // the staged ones.
  QUOVIX_FUZZ_CHECK(ctx.staged_bytes == x.bytes.size() && ctx.staged_events == x.events);
  for (const Expected::Approx& a : x.approx) {
    const int64_t got = at<int64_t>(s.staging, a.offset);
    QUOVIX_FUZZ_CHECK(agrees(got, a.value));
    // Once a value is known to be within rounding, the staged one replaces the expected one, so
    // the final byte comparison does not fail on the last digit.
    put(x.bytes.data(), a.offset, got);
  }
  for (const Expected::FeeAsset& f : x.fee_assets) {
    // The fee sits 10 bytes before its asset.
    x.bytes[f.offset] =
        ref_fee_asset(f.instrument, at<int64_t>(s.staging, f.offset - 10), f.currency);
  }
  QUOVIX_FUZZ_CHECK(x.bytes.empty() || std::memcmp(s.staging, x.bytes.data(), x.bytes.size()) == 0);
}

// The text reader's reading of the frame, on its own counters and arena.
struct TextRead {
  bool read = false;
  RpcStats stats;
  PrivateParseContext ctx;
  PrivateFrameResult r;
};

void read_text(State& s, uint8_t control, const fuzz::Padded& frame, bool none, uint64_t room,
               TextRead& t) {
  // Taken before the parser's path runs, so both readers start from the same counters and can be
  // compared directly afterwards.
  t.stats = s.stats;
  std::memset(s.text_staging, kPoison, kArena);
  t.ctx = PrivateParseContext{&t.stats,
                              &s.index,
                              s.table.get(),
                              kVenue,
                              kRecvNs,
                              kRecvTsc,
                              none ? nullptr : s.text_staging,
                              room,
                              0,
                              0,
                              true};
  t.r = initial_of(control);
  t.read = read_user_channel_text(frame.view(), t.ctx, t.r);
  // On a refusal the rest proves that nothing was touched, because the connection must be able to
  // hand the same frame to the parser with a clean slate.
  if (t.read) return;
  const PrivateFrameResult initial = initial_of(control);
  QUOVIX_FUZZ_CHECK(std::memcmp(&t.stats, &s.stats, sizeof t.stats) == 0);
  QUOVIX_FUZZ_CHECK(t.ctx.staged_bytes == 0 && t.ctx.staged_events == 0);
  QUOVIX_FUZZ_CHECK(t.r.status == initial.status && t.r.kind == initial.kind &&
                    t.r.event_bytes == 0 && t.r.event_count == 0 && t.r.channel == initial.channel);
}

// A frame the text reader took: the parser's path, with the connection's tail check, gives
// the same result, counters and staged bytes.
void check_text(State& s, const TextRead& t, const PrivateFrameResult& r,
                const PrivateParseContext& ctx, od::object& root) {
  const char* rest = nullptr;
  QUOVIX_FUZZ_CHECK(r.status != MdFrameKind::Malformed);
  // The root stands where the dispatcher stopped. No valid JSON key holds a raw 0x01 byte, so the
  // search must run through the remaining members to the closing brace, and the location then
  // shows whether text follows it.
  QUOVIX_FUZZ_CHECK(root.find_field("\x01").error() == simdjson::NO_SUCH_FIELD &&
                    s.doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS);
  QUOVIX_FUZZ_CHECK(t.r.status == r.status && t.r.kind == r.kind && t.r.channel == r.channel &&
                    t.r.event_bytes == r.event_bytes && t.r.event_count == r.event_count);
  // The text reader takes no portfolio frames, so neither side may carry a record here.
  QUOVIX_FUZZ_CHECK(r.portfolio.valid == 0 && t.r.portfolio.valid == 0);
  QUOVIX_FUZZ_CHECK(std::memcmp(&t.stats, &s.stats, sizeof t.stats) == 0);
  QUOVIX_FUZZ_CHECK(t.ctx.staged_bytes == ctx.staged_bytes &&
                    t.ctx.staged_events == ctx.staged_events);
  // With no events the staging pointer may be null, so the comparison is skipped.
  QUOVIX_FUZZ_CHECK(ctx.staged_bytes == 0 ||
                    std::memcmp(t.ctx.staging, ctx.staging, ctx.staged_bytes) == 0);
}

// The text reader goes first because the parser's path changes s.stats. The results are compared
// before the DOM reading, so the two readers are held to each other even on frames the DOM
// refuses.
void fuzz_notification(State& s, uint8_t control, const fuzz::Padded& frame) {
  bool none = false;
  const uint64_t room = room_of(control, none);
  TextRead text;
  read_text(s, control, frame, none, room, text);
  od::object root;
  if (!open_root(s, frame, root)) {
    // The text reader must not accept a frame that the parser cannot even open.
    QUOVIX_FUZZ_CHECK(!text.read);
    return;
  }
  std::memset(s.staging, kPoison, kArena);
  const RpcStats before = s.stats;
  PrivateParseContext ctx{&s.stats,
                          &s.index,
                          s.table.get(),
                          kVenue,
                          kRecvNs,
                          kRecvTsc,
                          none ? nullptr : s.staging,
                          room,
                          0,
                          0};
  ctx.text_path = false;
  const PrivateFrameResult r = dispatch_user_channel(root, ctx, initial_of(control));
  const PrivateFrameResult fresh = private_frame();
  QUOVIX_FUZZ_CHECK(r.channel == (control >> 5) && r.kind == MdMessageClass::Notification);
  QUOVIX_FUZZ_CHECK(r.status == MdFrameKind::Events || r.status == MdFrameKind::Handled ||
                    r.status == MdFrameKind::Malformed);
  QUOVIX_FUZZ_CHECK(r.header.id == -1 && r.header.id_text.empty() && !r.header.has_error &&
                    r.header.error_code == 0 && r.header.us_out == 0);
  QUOVIX_FUZZ_CHECK(!r.order.present && !r.auth.present && r.result_count == 0 &&
                    r.result_value == fresh.result_value);
  QUOVIX_FUZZ_CHECK(s.stats.replies == before.replies);
  if (r.status == MdFrameKind::Events) {
    // Events means either a portfolio record or staged events, never both, and the totals in the
    // result must repeat those of the context.
    QUOVIX_FUZZ_CHECK(r.portfolio.valid == 1
                          ? r.event_bytes == 0 && r.event_count == 0
                          : r.event_count != 0 && r.event_bytes == ctx.staged_bytes &&
                                r.event_count == ctx.staged_events);
  } else {
    // A malformed frame may have left events in the arena, as the context's totals show; the
    // result must still report none, so a caller does not publish them.
    QUOVIX_FUZZ_CHECK(r.event_bytes == 0 && r.event_count == 0 && r.portfolio.valid == 0);
  }
  QUOVIX_FUZZ_CHECK((s.stats.malformed - before.malformed) ==
                    (r.status == MdFrameKind::Malformed ? 1u : 0u));
  check_staged(s, ctx, room);
  // Each counted trade has its fill staged, while order updates add events without moving this
  // counter.
  QUOVIX_FUZZ_CHECK(s.stats.trades - before.trades <= ctx.staged_events);
  check_header_views(frame, r);
  if (text.read) check_text(s, text, r, ctx, root);

  dom::object dom_root;
  if (plain_root(s.reference, frame, dom_root))
    check_notification_dom(s, dom_root, r, before, ctx, none, room);
}

// ---- replayed trades ----

void check_replay_dom(const dom::object& t, bool ok, bool ours, const UserTradeRecord& out) {
  bool has_order = false;
  bool has_name = false;
  bool has_trade = false;
  bool has_direction = false;
  bool has_label = false;
  bool has = false;
  (void)string_at(t, "order_id", has_order);
  const std::string_view name = string_at(t, "instrument_name", has_name);
  const std::string_view label = string_at(t, "label", has_label);
  const std::string_view trade_id = string_at(t, "trade_id", has_trade);
  const std::string_view direction = string_at(t, "direction", has_direction);
  const Num price = fixed8_at(t, "price");
  const Num amount = fixed8_at(t, "amount");
  const Num fee = fixed8_at(t, "fee");
  const Num ts = int64_at(t, "timestamp");
  if (unsure(price) || unsure(amount) || unsure(fee) || unsure(ts)) return;
  // Stricter than the live feed: the timestamp is required too, and a bad price refuses the trade
  // even on an instrument outside the session.
  const bool want = has_order && has_name && has_trade && has_direction &&
                    price.state == Ref::Yes && amount.state == Ref::Yes && ts.state == Ref::Yes;
  QUOVIX_FUZZ_CHECK(ok == want);
  if (!want) return;
  QUOVIX_FUZZ_CHECK(out.trade_id == trade_id && out.order_id == string_at(t, "order_id", has));
  QUOVIX_FUZZ_CHECK(agrees(out.price, price) && agrees(out.fee, fee));
  QUOVIX_FUZZ_CHECK(out.timestamp_ms == ts.value);
  const int instrument = ref_instrument(name);
  if (instrument < 0) {
    // A foreign trade still parses, with its ids, price, fee and time filled in, but it has no
    // quantity because the multiplier is unknown.
    QUOVIX_FUZZ_CHECK(!ours && out.instrument == kNoInstrumentIndex && out.quantity == 0);
    return;
  }
  QUOVIX_FUZZ_CHECK(ours && out.instrument == static_cast<uint32_t>(instrument));
  QUOVIX_FUZZ_CHECK(agrees(out.quantity, scaled(amount, ref_multiplier(instrument))));
  QUOVIX_FUZZ_CHECK(out.client_order_id == ref_client_id(has_label, label));
  QUOVIX_FUZZ_CHECK(out.side == (direction == "sell" ? 1 : 0));
  const std::string_view liquidity = string_at(t, "liquidity", has);
  QUOVIX_FUZZ_CHECK(out.liquidity == (liquidity == "M" ? 1 : liquidity == "T" ? 2 : 0));
  QUOVIX_FUZZ_CHECK(out.fee_asset ==
                    ref_fee_asset(instrument, out.fee, string_at(t, "fee_currency", has)));
}

void fuzz_replay(State& s, const fuzz::Padded& frame) {
  od::object root;
  if (!open_root(s, frame, root)) return;
  UserTradeRecord out;
  // Starts out true so that a reader which returns early without clearing it is caught by the
  // check below.
  bool ours = true;
  const bool ok = parse_user_trades(root, s.index, *s.table, kVenue, out, ours);
  if (!ok || !ours) QUOVIX_FUZZ_CHECK(!ours && out.instrument == kNoInstrumentIndex);
  if (ours) QUOVIX_FUZZ_CHECK(out.instrument < s.table->count);
  // Holds for refused trades as well, so the record never carries a value outside its range.
  QUOVIX_FUZZ_CHECK(out.side <= 1 && out.liquidity <= 2 && out.fee_asset <= 2);
  check_view(frame, out.trade_id);
  check_view(frame, out.order_id);
  dom::object dom_root;
  if (plain_root(s.reference, frame, dom_root)) check_replay_dom(dom_root, ok, ours, out);
}

// ---- cancel-all bodies ----

void fuzz_cancel_all(State& s, const fuzz::Padded& frame) {
  RpcReplyStatus out;
  // Filled with leftovers from an imagined earlier reply: the reader must clear code and message
  // itself, both on success and on a body it cannot read.
  out.ok = true;
  out.code = 5;
  out.message = "stale";
  // Takes the raw text, not an opened root, so malformed JSON reaches it directly.
  const bool read = parse_error_reason(frame.size(), frame.data(), out);
  if (!read || out.ok) {
    QUOVIX_FUZZ_CHECK(out.code == 0 && out.message.empty() && out.reason.empty());
  }
  if (!read) QUOVIX_FUZZ_CHECK(!out.ok);
  dom::object root;
  if (!plain_root(s.reference, frame, root)) return;
  dom::object error;
  if (root["error"].get_object().get(error) == SUCCESS) {
    const Num code = int64_at(error, "code");
    if (unsure(code)) return;
    // An error object without a usable integer code counts as unread, and ok must be false either
    // way.
    QUOVIX_FUZZ_CHECK(read == (code.state == Ref::Yes) && !out.ok);
    if (!read) return;
    bool has = false;
    QUOVIX_FUZZ_CHECK(out.code == code.value && out.message == string_at(error, "message", has));
    dom::object data;
    const std::string_view reason = error["data"].get_object().get(data) == SUCCESS
                                        ? string_at(data, "reason", has)
                                        : std::string_view{};
    QUOVIX_FUZZ_CHECK(out.reason == reason);
    return;
  }
  dom::element result;
  const bool has_result = root["result"].get(result) == SUCCESS;
  // Without an error object the presence of "result" decides alone, whatever its value, null
  // included. A body with neither member is unread and not ok.
  QUOVIX_FUZZ_CHECK(read == has_result && out.ok == has_result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Never freed, so the tables, parsers and arenas are set up once for the whole run.
  static State& s = *new State;
  if (size == 0) return 0;
  const uint8_t control = data[0];
  // An input of one byte gives an empty frame, which the readers must refuse cleanly.
  const fuzz::Padded frame(data + 1, size - 1);
  switch (control & 3) {
    case 0:
      fuzz_reply(s, control, frame);
      break;
    case 1:
      fuzz_notification(s, control, frame);
      break;
    case 2:
      // The replay and cancel-all readers get no control byte, so bits 2 to 7 change nothing for
      // them.
      fuzz_replay(s, frame);
      break;
    default:
      fuzz_cancel_all(s, frame);
      break;
  }
  return 0;
}
