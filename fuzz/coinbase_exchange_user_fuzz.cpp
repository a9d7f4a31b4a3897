// Coinbase Exchange user-channel frames (UserDecoder::decode) on arbitrary text, with one
// decoder whose known-order table lives on across inputs and always holds two of our
// orders. Any frame is read or refused without a crash; nothing is written past the bytes
// the result names (nor past a small capacity some inputs get); the events are whole
// order, fill or balance events of the decoder's venue with the frame's stamps; the
// counters move by one outcome; a frame refused for room changes nothing.
//
// Where a simdjson DOM reading is plain (it parses, no backslash, no byte-order mark, no
// number the DOM reads as a zero of another kind), walking the DOM's members in order
// gives the status, the outcome, the control kind, the message and reason, and the order
// each event names.
//
// An input starting with '#' is a REST body instead: the single-order, cancelled-ids and
// message readers and the error classifier run on it and agree with the DOM. A second
// character picks one reader instead, checked against the DOM member by member with its
// exact error text, and all or nothing: "#f" a /fills page, "#c" a /time reply (written
// only on success), "#p" a /products/<id> reply (written only on success), "#a" an
// /accounts list, "#o" an /orders page of open orders.

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/utc_time.hpp"
#include "venues/coinbase/exchange_accounts.hpp"
#include "venues/coinbase/exchange_fills.hpp"
#include "venues/coinbase/exchange_products.hpp"
#include "venues/coinbase/exchange_replies.hpp"
#include "venues/coinbase/exchange_user_frames.hpp"

using namespace quovix;
using namespace quovix::venues::coinbase;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 6;
constexpr int64_t kWallNs = 1'700'000'000'000'000'007;
constexpr uint64_t kTsc = 77;
constexpr uint8_t kPoison = 0xA5;
// Room for an order event but not a fill; for one fill but not two.
constexpr std::size_t kCapacities[] = {0, 200, 300};

// Two orders planted in the decoder's table so that match and done frames can hit a known order.
// The instruments must be ones State files under kVenue, since check_event accepts just 0 and 4.
struct Own {
  std::string_view id;
  uint64_t client_order_id;
  int32_t instrument;
  uint8_t side;
  int64_t size;
};
constexpr Own kOwn[] = {
    {"5d3c1a2b-7e8f-4a9b-8c1d-00000000000a", 0x2a, 0, 0, 100'000'000},
    {"5d3c1a2b-7e8f-4a9b-8c1d-00000000000b", 0x2b, 4, 1, 200'000'000},
};

// One instance serves the whole run. The index is declared before the decoder that gets its
// address, so it is built first and destroyed last.
struct State {
  State() {
    (void)index.insert(kVenue, 0, "BTC-USD");
    (void)index.insert(kVenue, 4, "ETH-USD");
    (void)index.insert(kVenue + 1, 8, "SOL-USD");
    decoder = std::make_unique<UserDecoder>(&index, kVenue, std::size_t{1} << 16);
  }
  InstrumentIndex index;
  std::unique_ptr<UserDecoder> decoder;
  // Shared by the frame and REST checks. A new parse invalidates elements and string views from
  // the one before, so an expectation has to be used up before the next parse.
  dom::parser reference;
  uint8_t* events = static_cast<uint8_t*>(::operator new (kUserScratchBytes, std::align_val_t{64}));
  // Holds a copy of the order table, taken before a decode with little room, to show that a
  // refusal for room left the table alone.
  std::unique_ptr<KnownOrder[]> saved = std::make_unique<KnownOrder[]>(kKnownOrderSlots);
};

// A member of another type reads as empty, the same as an absent one, so "side": 5 and no side at
// all lead to the same expectation.
std::string_view dom_text(const dom::element& e) {
  std::string_view s;
  return e.get_string().get(s) == SUCCESS ? s : std::string_view{};
}

// Catches a zero written as a fraction or with an exponent as well as a plain 0. Both locals start
// at 1 so that a failed read cannot pass for zero.
bool dom_zero_number(const dom::element& e) {
  double d = 1;
  uint64_t u = 1;
  return (e.is_double() && e.get_double().get(d) == SUCCESS && d == 0) ||
         (e.is_uint64() && e.get_uint64().get(u) == SUCCESS && u == 0);
}

// The members the decoder reads, last one winning, as the DOM has them.
struct RefRecord {
  std::string_view type, product_id, order_id, client_oid, size, price, side, reason,
      maker_order_id, taker_order_id, message, currency, available, holds;
  // 0 stands for no trade id and makes a match malformed; -1 below stands for no cancel code.
  uint64_t trade_id = 0;
  int64_t cancel_code = -1;
  bool broken = false;   // a member the decoder refuses
  bool unclear = false;  // a zero whose spelling the DOM does not keep
};

// Value of the digits at the front of the text: "12:abc" gives 12, while "" and "x1" give -1. A
// nineteenth digit gives -1 too, which keeps the value under 10^18 and clear of overflow.
int64_t ref_leading_code(std::string_view t) {
  int64_t v = 0;
  std::size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') {
    if (n == 18) return -1;
    v = v * 10 + (t[n] - '0');
    ++n;
  }
  return n == 0 ? -1 : v;
}

// Members are walked in order and overwritten, so the last of a repeated key wins. broken and
// unclear are different: once set, a later good value does not clear them.
void ref_record(const dom::object& root, RefRecord& m) {
  for (const dom::key_value_pair kv : root) {
    const std::string_view k = kv.key;
    const dom::element v = kv.value;
    if (k == "trade_id") {
      uint64_t id = 0;
      if (!v.is_uint64() || v.get_uint64().get(id) != SUCCESS) {
        // Refuses the frame whatever its type, because reference looks at broken before the type.
        // A negative, fractional or quoted id ends here.
        m.broken = true;
      } else if (id == 0) {
        m.unclear = true;
      }
      m.trade_id = id;
    } else if (k == "cancel_reason") {
      // A string gives its leading digits and an integer is taken as it is. Any other number, such
      // as 1.5, leaves an earlier code standing, while null, a bool, an array or an object resets
      // it to -1. So 7 followed by 1.5 keeps 7, and 7 followed by null gives -1.
      int64_t code = 0;
      if (v.is_string()) {
        m.cancel_code = ref_leading_code(dom_text(v));
      } else if (v.is_int64() && v.get_int64().get(code) == SUCCESS) {
        m.cancel_code = code;
      } else if (dom_zero_number(v)) {
        m.unclear = true;
      } else if (!v.is_number()) {
        m.cancel_code = -1;
      }
    } else if (k == "type") {
      m.type = dom_text(v);
    } else if (k == "product_id") {
      m.product_id = dom_text(v);
    } else if (k == "order_id") {
      m.order_id = dom_text(v);
    } else if (k == "client_oid") {
      m.client_oid = dom_text(v);
    } else if (k == "size") {
      m.size = dom_text(v);
    } else if (k == "price") {
      m.price = dom_text(v);
    } else if (k == "side") {
      m.side = dom_text(v);
    } else if (k == "reason") {
      m.reason = dom_text(v);
    } else if (k == "maker_order_id") {
      m.maker_order_id = dom_text(v);
    } else if (k == "taker_order_id") {
      m.taker_order_id = dom_text(v);
    } else if (k == "message") {
      m.message = dom_text(v);
    } else if (k == "currency") {
      m.currency = dom_text(v);
    } else if (k == "available") {
      m.available = dom_text(v);
    } else if (k == "holds") {
      m.holds = dom_text(v);
    }
  }
}

// One event the frame should write, as far as the reference can tell.
struct RefEvent {
  uint8_t type = 0;
  uint64_t client_order_id = 0;
  uint32_t instrument = 0;
  int64_t filled = 0;  // canceled, expired: the order's filled; fill: its cumulative
};

// While known is false the rest means nothing and the frame gets the general checks alone. Two
// events are enough because a match names at most two of our orders, the maker and the taker.
struct Expected {
  bool known = false;
  uint8_t status = kUserNothing;
  uint8_t outcome = 0;
  uint8_t control = kUserControlNone;
  std::string_view message, reason;
  uint32_t count = 0;
  RefEvent events[2];
};

bool ref_side(std::string_view s) { return s == "buy" || s == "sell"; }

// Adds and stops at the ends of the range instead of wrapping: INT64_MAX plus 1 stays INT64_MAX.
// Overflow needs both operands of one sign, so the sign of b tells which end was passed.
int64_t ref_add(int64_t a, int64_t b) {
  int64_t s = 0;
  if (!__builtin_add_overflow(a, b, &s)) return s;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// What decode should make of a plain frame, read before the frame changes the table.
Expected reference(State& st, std::string_view frame, std::size_t room) {
  Expected x;
  if (frame.find('\\') != std::string_view::npos || frame.substr(0, 3) == "\xEF\xBB\xBF") {
    return x;
  }
  dom::element root_e;
  dom::object root;
  if (st.reference.parse(frame.data(), frame.size()).get(root_e) != SUCCESS ||
      root_e.get_object().get(root) != SUCCESS) {
    return x;
  }
  RefRecord m;
  ref_record(root, m);
  // With the zero's spelling lost, the DOM cannot tell what the decoder saw, so no claim is made.
  if (m.unclear) return x;
  x.known = true;
  const UserDecoder& d = *st.decoder;
  if (m.broken) {
    x.status = kUserMalformed;
  } else if (m.type == "subscriptions" || m.type == "heartbeat" || m.type == "error") {
    x.control = m.type == "heartbeat"  ? kUserControlHeartbeat
                : m.type == "error"    ? kUserControlError
                                       : kUserControlSubscriptions;
    // A heartbeat reports no text even when the frame carries a message or reason.
    if (x.control != kUserControlHeartbeat) {
      x.message = m.message;
      x.reason = m.reason;
    }
  } else if (m.type == "received") {
    // The order of these tests is part of the result. An id that is not ours is passed over first,
    // so a stranger's order on an unlisted product gives nothing rather than an unknown product.
    // Room is tested last: only a frame that would have produced an event can be refused for room.
    const std::optional<uint64_t> cid = decode_client_oid(m.client_oid);
    const int32_t instrument = m.product_id.empty() ? -1 : st.index.find(kVenue, m.product_id);
    if (!cid) {
      x.status = kUserNothing;
    } else if (instrument < 0) {
      x.status = kUserUnknownProduct;
    } else if (m.order_id.empty() || !ref_side(m.side)) {
      x.status = kUserMalformed;
    } else if (room < 128) {
      x.status = kUserNoRoom;
    } else {
      x.status = kUserEvents;
      x.outcome = kUserOutcomeAck;
      x.count = 1;
      x.events[0] = {5, *cid, static_cast<uint32_t>(instrument), 0};
    }
  } else if (m.type == "match") {
    const DecimalResult size = parse_decimal(m.size);
    // Checked before the orders are looked up, so a match with a bad price is malformed even when
    // neither side is ours.
    if (!parse_fixed8(m.price).ok || !size || m.trade_id == 0 || !ref_side(m.side)) {
      x.status = kUserMalformed;
    } else {
      const KnownOrder* maker = d.find(m.maker_order_id);
      const KnownOrder* taker = d.find(m.taker_order_id);
      // The maker's event comes before the taker's. Client id and instrument are taken from the
      // table, not from the frame's product_id, which a match does not need.
      for (const KnownOrder* o : {maker, taker}) {
        if (o == nullptr) continue;
        x.events[x.count++] = {9, o->client_order_id, static_cast<uint32_t>(o->instrument),
                               ref_add(o->filled, size.value())};
      }
      // One order on both sides (its id spelt either way) is filled twice.
      if (maker != nullptr && maker == taker) {
        // The loop gave both events the same total, as neither had been applied yet. With 10
        // filled and a match of 4 it put 14 in both; the second must become 18.
        x.events[1].filled = ref_add(x.events[0].filled, size.value());
      }
      if (x.count == 0) {
        x.status = kUserNothing;
      } else if (room < 256 * x.count) {
        // A fill takes 256 bytes, so 300 bytes hold one and two need 512. The match is taken whole
        // or refused whole, and the count built up by the loop goes back to 0.
        x.status = kUserNoRoom;
        x.count = 0;
      } else {
        x.status = kUserEvents;
        x.outcome = kUserOutcomeFills;
      }
    }
  } else if (m.type == "done") {
    const KnownOrder* o = d.find(m.order_id);
    const bool canceled = m.reason == "canceled";
    // A known order that ended for another reason than "canceled" yields no event here.
    if (o == nullptr || !canceled) {
      x.status = kUserNothing;
    } else if (room < 128) {
      x.status = kUserNoRoom;
    } else {
      // The cancel code tells an expiry (type 10) from a plain cancel (type 7). Both carry the
      // filled amount the table holds at this moment.
      const bool expired = m.cancel_code == kCancelReasonExpired;
      x.status = kUserEvents;
      x.outcome = expired ? kUserOutcomeExpired : kUserOutcomeCanceled;
      x.count = 1;
      x.events[0] = {static_cast<uint8_t>(expired ? 10 : 7), o->client_order_id,
                     static_cast<uint32_t>(o->instrument), o->filled};
    }
  } else if (m.type == "balance") {
    const TruncatedDecimal available = parse_decimal_truncated(m.available);
    const TruncatedDecimal holds = parse_decimal_truncated(m.holds);
    int64_t total = 0;
    // The amounts are judged before the currency's length, so a nine-letter currency with bad
    // holds is malformed, while with good amounts it is passed over. A sum of available and holds
    // that overflows counts as malformed.
    if (!available.ok || !holds.ok || m.currency.empty() ||
        __builtin_add_overflow(available.value, holds.value, &total)) {
      x.status = kUserMalformed;
    } else if (m.currency.size() > 8) {
      x.status = kUserNothing;
    } else if (room < 128) {
      x.status = kUserNoRoom;
    } else {
      x.status = kUserEvents;
      x.outcome = kUserOutcomeBalance;
      x.count = 1;
      // An all-ones instrument marks an event that belongs to no instrument.
      x.events[0] = {28, 0, 0xFFFF'FFFFu, 0};
    }
  }
  // A type none of the branches name arrives here with the default status, kUserNothing.
  return x;
}

// Covers from up to but not including to, so an empty range passes, as it does when an id fills
// its field.
bool zeros(const uint8_t* p, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// want is null when the reference made no claim; the layout checks run either way. The common
// header is checked first, then a balance leaves early, since the client id and order id rules
// below do not apply to it.
void check_event(const uint8_t* ev, const RefEvent* want) {
  const uint32_t length = fuzz::load_at<uint32_t>(ev, 0);
  const uint8_t type = ev[4];
  QUOVIX_FUZZ_CHECK(ev[5] == 1 && ev[6] == kVenue && ev[7] == 0);
  QUOVIX_FUZZ_CHECK(fuzz::load_at<int64_t>(ev, 40) == kWallNs);
  QUOVIX_FUZZ_CHECK(fuzz::load_at<uint64_t>(ev, 48) == kTsc);
  QUOVIX_FUZZ_CHECK(fuzz::load_at<int64_t>(ev, 32) >= 0);
  const uint32_t instrument = fuzz::load_at<uint32_t>(ev, 8);
  if (want != nullptr) {
    QUOVIX_FUZZ_CHECK(type == want->type && instrument == want->instrument);
  }
  if (type == 28) {
    QUOVIX_FUZZ_CHECK(length == 128 && instrument == 0xFFFF'FFFFu);
    return;
  }
  QUOVIX_FUZZ_CHECK(instrument == 0 || instrument == 4);
  const uint64_t cid = fuzz::load_at<uint64_t>(ev, kUserClientIdAt);
  QUOVIX_FUZZ_CHECK(cid != 0);
  // Order and fill events leave this header word zero. A balance has already returned by now.
  QUOVIX_FUZZ_CHECK(fuzz::load_at<uint64_t>(ev, 56) == 0);
  if (want != nullptr) QUOVIX_FUZZ_CHECK(cid == want->client_order_id);
  if (type == 9) {
    QUOVIX_FUZZ_CHECK(length == kFillEventBytes);
    QUOVIX_FUZZ_CHECK(zeros(ev, offsetof(FillEvent, zero0), offsetof(FillEvent, venue_ns)));
    const uint8_t id_len = ev[offsetof(FillEvent, venue_order_id_len)];
    const uint8_t exec_len = ev[offsetof(FillEvent, execution_id_len)];
    // The order id of a fill comes from the table, where ids are 36 characters long. The execution
    // id is the trade id in decimal: at least one digit and at most 20, the length of the largest
    // uint64.
    QUOVIX_FUZZ_CHECK(id_len == 36 && exec_len >= 1 && exec_len <= 20);
    // No leading zero, and "0" itself cannot occur because a match with trade id 0 is refused.
    QUOVIX_FUZZ_CHECK(ev[offsetof(FillEvent, execution_id)] != '0');
    QUOVIX_FUZZ_CHECK(zeros(ev, offsetof(FillEvent, execution_id) + exec_len,
                            offsetof(FillEvent, execution_id_len)));
    QUOVIX_FUZZ_CHECK(zeros(ev, offsetof(FillEvent, zero2), offsetof(FillEvent, price)));
    QUOVIX_FUZZ_CHECK(zeros(ev, offsetof(FillEvent, zero3), kFillEventBytes));
    QUOVIX_FUZZ_CHECK(ev[offsetof(FillEvent, side)] <= 1);
    const uint8_t liquidity = ev[offsetof(FillEvent, liquidity)];
    QUOVIX_FUZZ_CHECK(liquidity == static_cast<uint8_t>(FillLiquidity::Maker) ||
                      liquidity == static_cast<uint8_t>(FillLiquidity::Taker));
    QUOVIX_FUZZ_CHECK(ev[offsetof(FillEvent, fee_asset)] == static_cast<uint8_t>(FeeAsset::Quote));
    QUOVIX_FUZZ_CHECK(ev[offsetof(FillEvent, fill_flags)] == 0);  // live
    const int64_t cumulative = fuzz::load_at<int64_t>(ev, offsetof(FillEvent, cumulative));
    // Fills pile up across inputs and can take the cumulative past the order's size; what remains
    // must still not go negative.
    QUOVIX_FUZZ_CHECK(fuzz::load_at<int64_t>(ev, offsetof(FillEvent, remaining)) >= 0);
    if (want != nullptr) QUOVIX_FUZZ_CHECK(cumulative == want->filled);
    return;
  }
  QUOVIX_FUZZ_CHECK(length == 128 && (type == 5 || type == 7 || type == 10));
  const uint8_t id_len = ev[kUserVenueIdLenAt];
  // An ack's id is copied from the frame and may have any length up to 40. A cancel or expiry
  // takes its id from the table, hence the fixed 36 further down.
  QUOVIX_FUZZ_CHECK(id_len >= 1 && id_len <= 40);
  QUOVIX_FUZZ_CHECK(zeros(ev, 12, 32));
  QUOVIX_FUZZ_CHECK(zeros(ev, kUserVenueIdAt + id_len, kUserVenueIdLenAt));
  if (type == 5) {
    QUOVIX_FUZZ_CHECK(zeros(ev, kUserVenueIdLenAt + 1, 128));
  } else {
    QUOVIX_FUZZ_CHECK(id_len == 36 && zeros(ev, kUserVenueIdLenAt + 1, kUserFilledAt));
    if (want != nullptr) {
      QUOVIX_FUZZ_CHECK(fuzz::load_at<int64_t>(ev, kUserFilledAt) == want->filled);
    }
  }
}

// Adds up the counters picked by an array of member pointers, so that a group can be compared
// before and after a frame as one number.
uint64_t sum(const UserCounters& c, uint64_t UserCounters::*const* members, std::size_t n) {
  uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += c.*members[i];
  return s;
}

// Every frame is of one kind (a match or an unknown type: none) and has at most one
// refusal; a frame of no kind is refused, or fills.
void check_counters(const UserCounters& a, const UserCounters& b, const UserDecodeResult& r) {
  static constexpr uint64_t UserCounters::*kKinds[] = {
      &UserCounters::control, &UserCounters::received, &UserCounters::done,
      &UserCounters::change, &UserCounters::balance};
  static constexpr uint64_t UserCounters::*kRefusals[] = {
      &UserCounters::malformed, &UserCounters::unknown_products, &UserCounters::unknown_orders,
      &UserCounters::no_room, &UserCounters::ignored};
  QUOVIX_FUZZ_CHECK(b.frames == a.frames + 1);
  const uint64_t kinds = sum(b, kKinds, 5) - sum(a, kKinds, 5);
  const uint64_t refusals = sum(b, kRefusals, 5) - sum(a, kRefusals, 5);
  const uint64_t fills = b.fills - a.fills;
  QUOVIX_FUZZ_CHECK(kinds <= 1 && refusals <= 1 && b.overflow - a.overflow <= 1);
  // overflow may move only together with received: it belongs to an acknowledged order.
  QUOVIX_FUZZ_CHECK(b.overflow == a.overflow || b.received == a.received + 1);
  // Counts events, not matches: a match between two of our orders adds 2, and one refused for room
  // adds nothing.
  QUOVIX_FUZZ_CHECK(fills == (r.outcome == kUserOutcomeFills && r.status == kUserEvents ? r.count : 0));
  // Two fills still count as one ending here. A match that fills nothing and a broken frame must
  // each move exactly one refusal counter instead.
  if (kinds == 0) QUOVIX_FUZZ_CHECK(refusals + (fills != 0 ? 1 : 0) == 1);  // a match or broken
  // Tested in both directions, here and in the next two checks: the status implies the counter and
  // the counter implies the status.
  QUOVIX_FUZZ_CHECK((r.status == kUserMalformed) == (b.malformed == a.malformed + 1));
  QUOVIX_FUZZ_CHECK((r.status == kUserUnknownProduct) ==
                    (b.unknown_products == a.unknown_products + 1));
  QUOVIX_FUZZ_CHECK((r.status == kUserNoRoom) == (b.no_room == a.no_room + 1));
  QUOVIX_FUZZ_CHECK(r.control == kUserControlNone || b.control == a.control + 1);
}

void check_frame(State& st, const uint8_t* data, size_t size) {
  UserDecoder& d = *st.decoder;
  for (const Own& o : kOwn) {
    // The table outlives the input, so one of our orders may be gone by now and is put back. An
    // order still present keeps whatever earlier inputs did to it, which is why the reference
    // reads its filled amount from the table.
    if (d.find(o.id) == nullptr) {
      (void)d.remember(o.id, o.client_order_id, o.instrument, o.side, o.size, 0);
    }
  }
  // The length picks the room, so an input replays the same way: a 16-byte frame gives 16 % 7 = 2
  // and therefore 300 bytes. Remainders 3 to 6 get the full buffer.
  const std::size_t pick = size % 7;
  const std::size_t capacity = pick < 3 ? kCapacities[pick] : kUserScratchBytes;
  // 512 bytes hold two fills, the largest output of one frame. With more room a refusal for room
  // cannot be right, so the table is copied for the small capacities alone.
  const bool small = capacity < 512;
  if (small) std::memcpy(st.saved.get(), d.orders, sizeof d.orders);
  const uint64_t order_count = d.order_count;

  const fuzz::Padded frame(data, size);
  // Has to run before decode: it reads filled amounts that the frame is about to change.
  const Expected x = reference(st, frame.view(), capacity);
  std::memset(st.events, kPoison, kUserScratchBytes);
  const UserCounters before = d.counters;
  const UserDecodeResult r = d.decode(frame.data(), frame.size(), kWallNs, kTsc, st.events, capacity);

  QUOVIX_FUZZ_CHECK(r.status <= kUserNoRoom);
  QUOVIX_FUZZ_CHECK(r.bytes <= capacity);
  QUOVIX_FUZZ_CHECK(fuzz::untouched(st.events, r.bytes, kUserScratchBytes, kPoison));
  QUOVIX_FUZZ_CHECK((r.status == kUserEvents) == (r.count != 0));
  QUOVIX_FUZZ_CHECK(r.status == kUserEvents || r.bytes == 0);
  QUOVIX_FUZZ_CHECK(r.control == kUserControlNone || r.status == kUserNothing);
  QUOVIX_FUZZ_CHECK(r.control == kUserControlSubscriptions || r.control == kUserControlError ||
                    (r.message.empty() && r.reason.empty()));
  QUOVIX_FUZZ_CHECK(d.order_count <= kKnownOrderLimit);
  check_counters(before, d.counters, r);
  // A refused frame must leave the table identical byte for byte, so that decoding it again with
  // more room gives the full result.
  if (r.status == kUserNoRoom) {
    QUOVIX_FUZZ_CHECK(d.order_count == order_count);
    QUOVIX_FUZZ_CHECK(small && std::memcmp(st.saved.get(), d.orders, sizeof d.orders) == 0);
  }

  std::size_t at = 0;
  for (uint32_t i = 0; i < r.count; ++i) {
    // An event is at least 128 bytes, so its header is known to lie inside the result before the
    // length is read from it. Stepping by that length must end exactly at r.bytes.
    QUOVIX_FUZZ_CHECK(at + 128 <= r.bytes);
    const uint8_t* ev = st.events + at;
    // The index test keeps the lookup inside the reference's two entries. Should the decoder write
    // more events than expected, their layout is still checked here and the counts are compared
    // further down.
    check_event(ev, x.known && i < x.count ? &x.events[i] : nullptr);
    at += fuzz::load_at<uint32_t>(ev, 0);
  }
  QUOVIX_FUZZ_CHECK(at == r.bytes);
  if (r.status == kUserEvents) {
    const uint8_t type = st.events[4];
    const uint8_t want = r.outcome == kUserOutcomeAck        ? 5
                         : r.outcome == kUserOutcomeCanceled ? 7
                         : r.outcome == kUserOutcomeExpired  ? 10
                         : r.outcome == kUserOutcomeFills    ? 9
                                                             : 28;
    QUOVIX_FUZZ_CHECK(r.outcome <= kUserOutcomeExpired && type == want);
    QUOVIX_FUZZ_CHECK(r.count <= (type == 9 ? 2u : 1u));
  }

  if (x.known) {
    QUOVIX_FUZZ_CHECK(r.status == x.status);
    QUOVIX_FUZZ_CHECK(r.control == x.control);
    QUOVIX_FUZZ_CHECK(r.message == x.message && r.reason == x.reason);
    QUOVIX_FUZZ_CHECK(r.count == x.count);
    // The outcome has a meaning only together with events.
    if (r.status == kUserEvents) QUOVIX_FUZZ_CHECK(r.outcome == x.outcome);
  }

  // An accepted frame that ends in its closing brace is no longer JSON without it, so it must be
  // malformed and write nothing. The full buffer is used here so that a lack of room cannot hide
  // the answer.
  if (r.status != kUserMalformed && size > 1 && data[size - 1] == '}') {
    const fuzz::Padded cut(data, size - 1);
    const UserDecodeResult c =
        d.decode(cut.data(), cut.size(), kWallNs, kTsc, st.events, kUserScratchBytes);
    QUOVIX_FUZZ_CHECK(c.status == kUserMalformed && c.bytes == 0);
  }
}

// ---- REST bodies ----

void check_rest(State& st, std::string_view body, uint8_t salt) {
  dom::element root;
  const bool parses = st.reference.parse(body.data(), body.size()).get(root) == SUCCESS;
  dom::object object;
  const bool is_object = parses && root.get_object().get(object) == SUCCESS;

  OrderRecord order;
  const std::string order_error = parse_order_reply(body, order);
  QUOVIX_FUZZ_CHECK(order_error.empty() || order_error.rfind("order: ", 0) == 0);
  QUOVIX_FUZZ_CHECK(!order_error.empty() || (!order.id.empty() && order.created_at >= 0));
  if (!parses) QUOVIX_FUZZ_CHECK(order_error == "order: invalid JSON");
  dom::element id;
  // at_key takes the first member of that name, so a repeated "id" is decided by its first value,
  // unlike in the frames above. An empty id and one of another type both count as no id.
  if (is_object && object.at_key("id").get(id) == SUCCESS) {
    const std::string_view text = dom_text(id);
    QUOVIX_FUZZ_CHECK(text.empty() ? order_error == "order: order without id"
                                   : order_error.empty() && order.id == text);
  } else if (parses) {
    QUOVIX_FUZZ_CHECK(!order_error.empty() && order_error != "order: invalid JSON");
  }

  // A row already in the caller's list shows that the reader appends and leaves earlier entries
  // alone.
  std::vector<std::string> ids{"pre"};
  const std::string ids_error = parse_cancelled_ids(body, ids);
  QUOVIX_FUZZ_CHECK(ids.size() >= 1 && ids[0] == "pre");
  QUOVIX_FUZZ_CHECK(ids_error.empty() || ids_error.rfind("ids: ", 0) == 0);
  dom::array array;
  if (!parses) {
    QUOVIX_FUZZ_CHECK(ids_error == "ids: invalid JSON" && ids.size() == 1);
  } else if (root.is_string()) {
    // A bare JSON string is a valid reply and counts as one id.
    QUOVIX_FUZZ_CHECK(ids_error.empty() && ids.size() == 2 && ids[1] == dom_text(root));
  } else if (root.get_array().get(array) == SUCCESS) {
    // This reader is not all or nothing: for ["a", 5, "b"] it reports the error and still leaves
    // "a" behind the caller's row, while "b" is not read. Hence the count stops at the first
    // element that is not a string.
    std::size_t n = 0;
    bool all = true;
    for (const dom::element e : array) {
      if (!e.is_string()) {
        all = false;
        break;
      }
      QUOVIX_FUZZ_CHECK(n + 1 < ids.size() && ids[n + 1] == dom_text(e));
      ++n;
    }
    QUOVIX_FUZZ_CHECK(ids.size() == n + 1);
    QUOVIX_FUZZ_CHECK(all ? ids_error.empty() : ids_error == "ids: not a string");
    // The same elements as order objects of a page.
    for (const dom::element e : array) {
      // Run on every element whatever its type: a string or number must come back as an order
      // without id, and the record's id must stay empty.
      OrderRecord page_order;
      const std::string e_error = parse_order_record(e, page_order);
      QUOVIX_FUZZ_CHECK(e_error.empty() ? !page_order.id.empty()
                                        : e_error == "order without id" && page_order.id.empty());
    }
  } else {
    QUOVIX_FUZZ_CHECK(!ids_error.empty() && ids_error != "ids: invalid JSON" &&
                      ids_error != "ids: not a string" && ids.size() == 1);
  }

  const std::string message = reply_message(body);
  dom::element m;
  const std::string_view want =
      is_object && object.at_key("message").get(m) == SUCCESS ? dom_text(m) : std::string_view{};
  QUOVIX_FUZZ_CHECK(message == want);

  const int32_t status = 100 + static_cast<int32_t>(salt) * 2;
  const RejectVerdict v = classify_exchange_error(status, message);
  const uint8_t c = static_cast<uint8_t>(v.error_class());
  QUOVIX_FUZZ_CHECK(c == 0 || c == 1 || c == 2 || c == 3 || c == 5 || c == 7);
  if (status >= 200 && status <= 299) QUOVIX_FUZZ_CHECK(v.word == 0);
  if (status == 429) QUOVIX_FUZZ_CHECK(v.error_class() == RestPolicy::RateLimited);
  if (c == 1) QUOVIX_FUZZ_CHECK(status >= 500);
  const RejectReason reason = rejected_order_reason(body);
  QUOVIX_FUZZ_CHECK(reason == RejectReason::VenueReject ||
                    reason == RejectReason::PostOnlyWouldCross ||
                    reason == RejectReason::InsufficientBalance);
}

// ---- /fills pages ----

// The member's string, or none for another type or an absent member (first key decides).
std::optional<std::string_view> fills_string(const dom::element& e, const char* key) {
  dom::element v;
  std::string_view s;
  if (e.at_key(key).get(v) != SUCCESS || v.get_string().get(s) != SUCCESS) return std::nullopt;
  return s;
}

// The error the reader must give for one element, or empty when the row reads.
std::string fills_row_error(const dom::element& e, FillRow& want) {
  // The checks run in the reader's order, because the exact error text is compared. trade_id goes
  // first since the later messages name it. On an error want may be half filled and the caller
  // throws it away.
  int64_t trade_id = 0;
  dom::element v;
  if (!e.is_object() || e.at_key("trade_id").get(v) != SUCCESS ||
      v.get_int64().get(trade_id) != SUCCESS) {
    return "fills: row without trade_id";
  }
  want.trade_id = trade_id;
  for (const char* key : {"price", "size"}) {
    const std::optional<std::string_view> text = fills_string(e, key);
    const DecimalResult d = text ? parse_decimal(*text) : DecimalResult{};
    // Zero and negative values are refused along with unreadable, unquoted and missing ones, and
    // price and size share one message.
    if (!d || d.value() <= 0) {
      return "fills: bad price or size in trade " + std::to_string(trade_id);
    }
    (key[0] == 'p' ? want.price : want.size) = d.value();
  }
  // A fee that is absent, empty or not a string leaves the row's default. Text that is no decimal
  // fails the page. The sign is not checked, so a negative fee passes.
  if (const std::optional<std::string_view> fee = fills_string(e, "fee"); fee && !fee->empty()) {
    const DecimalResult d = parse_decimal(*fee);
    if (!d) return "fills: bad fee in trade " + std::to_string(trade_id);
    want.fee = d.value();
  }
  if (const std::optional<std::string_view> t = fills_string(e, "created_at")) {
    const int64_t ns = parse_utc_timestamp_ns(*t);
    // Cut down to whole milliseconds, not rounded: 1'999'999 ns becomes 1. An unreadable time
    // gives 0 and does not fail the row.
    want.created_ms = ns > 0 ? ns / 1'000'000 : 0;
  }
  want.order_id = fills_string(e, "order_id").value_or("");
  want.product_id = fills_string(e, "product_id").value_or("");
  want.side = fills_string(e, "side").value_or("");
  want.liquidity = fills_string(e, "liquidity").value_or("");
  return {};
}

void check_fills(State& st, std::string_view body) {
  std::vector<FillRow> rows(1);
  // A marker row with a trade id of -7 shows whether the reader touched what the caller already
  // had.
  rows[0].trade_id = -7;
  const std::string error = parse_fills_page(body, rows);
  QUOVIX_FUZZ_CHECK(error.empty() || error.rfind("fills: ", 0) == 0);
  // All or nothing: a failed page adds no row.
  QUOVIX_FUZZ_CHECK(!rows.empty() && rows[0].trade_id == -7);
  QUOVIX_FUZZ_CHECK(error.empty() || rows.size() == 1);
  dom::element root;
  if (st.reference.parse(body.data(), body.size()).get(root) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(error == "fills: invalid JSON");
    return;
  }
  dom::array array;
  if (root.get_array().get(array) != SUCCESS) {
    const std::optional<std::string_view> m =
        root.is_object() ? fills_string(root, "message") : std::nullopt;
    QUOVIX_FUZZ_CHECK(error == (m ? "fills: " + std::string(*m) : "fills: unexpected reply"));
    return;
  }
  std::vector<FillRow> want;
  for (const dom::element e : array) {
    FillRow row;
    const std::string row_error = fills_row_error(e, row);
    // The first bad row decides the error, so nothing after it needs to be walked.
    if (!row_error.empty()) {
      QUOVIX_FUZZ_CHECK(error == row_error);
      return;
    }
    want.push_back(std::move(row));
  }
  QUOVIX_FUZZ_CHECK(error.empty() && rows.size() == want.size() + 1);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const FillRow& got = rows[i + 1];
    const FillRow& w = want[i];
    QUOVIX_FUZZ_CHECK(got.trade_id == w.trade_id && got.price == w.price && got.size == w.size &&
                      got.fee == w.fee && got.created_ms == w.created_ms);
    QUOVIX_FUZZ_CHECK(got.order_id == w.order_id && got.product_id == w.product_id &&
                      got.side == w.side && got.liquidity == w.liquidity);
  }
}

// ---- start-up and reconcile replies ----

// The first member named key, walking the object in order; none for another root.
std::optional<dom::element> first_member(const dom::element& e, std::string_view key) {
  dom::object object;
  if (e.get_object().get(object) != SUCCESS) return std::nullopt;
  for (const dom::key_value_pair kv : object) {
    if (kv.key == key) return kv.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> first_string(const dom::element& e, std::string_view key) {
  const std::optional<dom::element> v = first_member(e, key);
  std::string_view s;
  // The first member of the name decides even when its type is wrong: {"id":5,"id":"x"} has no id.
  // Callers cannot tell this from an absent key, and the readers must not either.
  if (!v || v->get_string().get(s) != SUCCESS) return std::nullopt;
  return s;
}

// What reply_error_text gives for a root the reader refuses.
std::string ref_reply_error(const dom::element& root, std::string_view what) {
  // A string "message" becomes the text: for "time" and a message of "down" this gives "time:
  // down". An array, a scalar or an object without such a message gives the unexpected reply.
  const std::optional<std::string_view> m = first_string(root, "message");
  return std::string(what) + (m ? ": " + std::string(*m) : std::string(": unexpected reply"));
}

// A non-empty quoted decimal, else none.
std::optional<int64_t> ref_decimal(const dom::element& e, std::string_view key) {
  // A bare number such as 0.01 gives none, just like bad text. The caller decides what none means:
  // an error for an increment, 0 for an optional amount.
  const std::optional<std::string_view> t = first_string(e, key);
  if (!t || t->empty()) return std::nullopt;
  const DecimalResult d = parse_decimal(*t);
  if (!d) return std::nullopt;
  return d.value();
}

// Only a JSON true counts; the string "true", a 1 and an absent member are all false.
bool ref_true(const dom::element& e, std::string_view key) {
  const std::optional<dom::element> v = first_member(e, key);
  bool b = false;
  return v && v->get_bool().get(b) == SUCCESS && b;
}

// A negative marker that no good reply can produce in these fields by way of a positive time or
// increment, so a value still equal to it after a failure was not written.
constexpr int64_t kUnwritten = -0x5A5A;

void check_time(State& st, std::string_view body) {
  int64_t ms = kUnwritten;
  const std::string error = parse_time_reply(body, ms);
  QUOVIX_FUZZ_CHECK(error.empty() || error.rfind("time: ", 0) == 0);
  // Written only on success, and a clock reading is a positive time.
  QUOVIX_FUZZ_CHECK(error.empty() ? ms > 0 : ms == kUnwritten);
  dom::element root;
  if (st.reference.parse(body.data(), body.size()).get(root) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(error == "time: invalid JSON");
    return;
  }
  int64_t want = 0;
  if (const std::optional<dom::element> e = first_member(root, "epoch")) {
    double seconds = 0;
    int64_t i = 0;
    uint64_t u = 0;
    // Integers are tried before the double reading so that i keeps the exact value for the check
    // below; it stays 0 when the number is not a signed integer.
    if (e->get_int64().get(i) == SUCCESS) {
      seconds = static_cast<double>(i);
    } else if (e->get_uint64().get(u) == SUCCESS) {
      seconds = static_cast<double>(u);
    } else if (e->get_double().get(seconds) != SUCCESS) {
      seconds = 0;
    }
    // Seconds whose ms would not fit are no clock.
    if (seconds > 0 && seconds <= 9.2e15) want = std::llround(seconds * 1000.0);
    // Under this limit the milliseconds stay below 2^53, where a double holds integers exactly, so
    // the result has to equal plain integer arithmetic.
    if (want > 0 && e->is_int64() && i < 9'000'000'000'000) {
      QUOVIX_FUZZ_CHECK(want == i * 1000);
    }
  }
  // "iso" is the fallback whenever epoch gives no usable time: absent, of another type, negative,
  // too large or rounded to 0. A time under one millisecond after the Unix epoch also counts as
  // none.
  if (want <= 0) {
    const std::optional<std::string_view> iso = first_string(root, "iso");
    const int64_t ns = iso ? parse_utc_timestamp_ns(*iso) : -1;
    want = ns > 0 ? ns / 1'000'000 : 0;
  }
  if (want > 0) {
    QUOVIX_FUZZ_CHECK(error.empty() && ms == want);
  } else {
    QUOVIX_FUZZ_CHECK(error == ref_reply_error(root, "time"));
  }
}

void check_product(State& st, std::string_view body) {
  ExchangeProduct got;
  // The fields are set to values a reply would not leave behind, with post_only true, so a failed
  // read that writes some of them is noticed. On success a missing "post_only" must turn it back
  // to false.
  got.record.product_id = "pre";
  got.quote_increment = kUnwritten;
  got.min_market_funds = kUnwritten;
  got.post_only = true;
  const std::string error = parse_exchange_product_reply(body, got);
  QUOVIX_FUZZ_CHECK(error.empty() || error.rfind("products: ", 0) == 0);
  if (!error.empty()) {
    QUOVIX_FUZZ_CHECK(got.record.product_id == "pre" && got.quote_increment == kUnwritten &&
                      got.min_market_funds == kUnwritten && got.post_only &&
                      got.base_increment == 0 && got.record.status.empty());
  }
  dom::element root;
  if (st.reference.parse(body.data(), body.size()).get(root) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(error == "products: invalid JSON");
    return;
  }
  const std::string id(first_string(root, "id").value_or(""));
  if (id.empty()) {
    QUOVIX_FUZZ_CHECK(error == ref_reply_error(root, "products"));
    return;
  }
  // The tick is judged before the lot: when both are bad, the error must name quote_increment.
  const std::optional<int64_t> tick = ref_decimal(root, "quote_increment");
  if (!tick || *tick <= 0) {
    QUOVIX_FUZZ_CHECK(error == "products: bad quote_increment for " + id);
    return;
  }
  const std::optional<int64_t> lot = ref_decimal(root, "base_increment");
  if (!lot || *lot <= 0) {
    QUOVIX_FUZZ_CHECK(error == "products: bad base_increment for " + id);
    return;
  }
  QUOVIX_FUZZ_CHECK(error.empty());
  QUOVIX_FUZZ_CHECK(got.record.product_id == id);
  QUOVIX_FUZZ_CHECK(got.record.base_currency == first_string(root, "base_currency").value_or(""));
  QUOVIX_FUZZ_CHECK(got.record.quote_currency == first_string(root, "quote_currency").value_or(""));
  const std::string_view status = first_string(root, "status").value_or("");
  QUOVIX_FUZZ_CHECK(got.record.status == status);
  QUOVIX_FUZZ_CHECK(got.quote_increment == *tick && got.base_increment == *lot);
  // These two are optional: absent, unquoted or unreadable gives 0 and the product is still
  // accepted.
  QUOVIX_FUZZ_CHECK(got.base_min_size == ref_decimal(root, "base_min_size").value_or(0));
  QUOVIX_FUZZ_CHECK(got.min_market_funds == ref_decimal(root, "min_market_funds").value_or(0));
  const bool disabled = ref_true(root, "trading_disabled");
  const bool cancel_only = ref_true(root, "cancel_only");
  QUOVIX_FUZZ_CHECK(got.trading_disabled == disabled && got.cancel_only == cancel_only &&
                    got.limit_only == ref_true(root, "limit_only") &&
                    got.post_only == ref_true(root, "post_only"));
  // limit_only and post_only narrow the kinds of order but do not make a product untradable.
  QUOVIX_FUZZ_CHECK(got.tradable() == (status == "online" && !disabled && !cancel_only));
}

// The amount rule on a string member: fraction digits past the eighth dropped, all digits.
std::optional<int64_t> ref_amount(const dom::element& e, std::string_view key) {
  const std::optional<std::string_view> t = first_string(e, key);
  if (!t) return std::nullopt;
  const TruncatedDecimal v = parse_decimal_truncated(*t);
  // Where the strict reader takes the text cut to eight fraction digits, both agree.
  const std::size_t dot = t->find('.');
  // dot + 9 keeps the dot and eight digits behind it: "1.123456789" has its dot at 1, so ten
  // characters remain, "1.12345678". A shorter fraction is kept whole.
  const std::string_view cut = dot == std::string_view::npos ? *t : t->substr(0, dot + 9);
  if (const DecimalResult d = parse_decimal(cut); d && v.ok) {
    QUOVIX_FUZZ_CHECK(v.value == d.value());
  }
  if (!v.ok) return std::nullopt;
  return v.value;
}

// Runs a list reader after one row of the caller's, which must survive, and checks the
// error's prefix, all or nothing, and the replies that hold no array. True, with array
// set, when the root is an array: the caller walks it.
template <class Row, class Reader>
bool check_list(State& st, std::string_view body, std::string_view what, Reader reader,
                std::vector<Row>& rows, std::string& error, dom::array& array) {
  // The caller's row goes in first, which is why results start at index 1 in both callers. Row
  // needs an id that takes a string.
  rows.assign(1, Row{});
  rows[0].id = "pre";
  error = reader(body, rows);
  const std::string prefix = std::string(what) + ": ";
  QUOVIX_FUZZ_CHECK(error.empty() || error.rfind(prefix, 0) == 0);
  QUOVIX_FUZZ_CHECK(!rows.empty() && rows[0].id == "pre");
  QUOVIX_FUZZ_CHECK(error.empty() || rows.size() == 1);
  dom::element root;
  // The array handed back lives in this parser, so the caller has to finish its walk before
  // anything parses with st.reference again.
  if (st.reference.parse(body.data(), body.size()).get(root) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(error == prefix + "invalid JSON");
    return false;
  }
  if (root.get_array().get(array) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(error == ref_reply_error(root, what));
    return false;
  }
  return true;
}

void check_accounts(State& st, std::string_view body) {
  std::vector<AccountRow> rows;
  std::string error;
  dom::array array;
  if (!check_list(st, body, "accounts", parse_accounts_reply, rows, error, array)) return;
  // The first bad account decides the error; rows are compared only for a whole list.
  std::vector<AccountRow> want;
  // Accounts are judged in list order, and within one the names come before the amounts, since the
  // second error quotes the currency. An absent or unquoted amount is an error here, not 0.
  for (const dom::element e : array) {
    AccountRow row;
    row.id = first_string(e, "id").value_or("");
    row.currency = first_string(e, "currency").value_or("");
    if (row.id.empty() || row.currency.empty()) {
      QUOVIX_FUZZ_CHECK(error == "accounts: account without id or currency");
      return;
    }
    const std::optional<int64_t> available = ref_amount(e, "available");
    const std::optional<int64_t> hold = ref_amount(e, "hold");
    if (!available || !hold) {
      QUOVIX_FUZZ_CHECK(error == "accounts: bad available or hold for " + row.currency);
      return;
    }
    row.available = *available;
    row.hold = *hold;
    want.push_back(std::move(row));
  }
  QUOVIX_FUZZ_CHECK(error.empty() && rows.size() == want.size() + 1);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const AccountRow& got = rows[i + 1];
    QUOVIX_FUZZ_CHECK(got.id == want[i].id && got.currency == want[i].currency &&
                      got.available == want[i].available && got.hold == want[i].hold);
  }
}

// created_at as the record reader keeps it: the time in ns, 0 when absent or unreadable.
int64_t ref_created_ns(const dom::element& e) {
  const std::optional<std::string_view> t = first_string(e, "created_at");
  const int64_t ns = t && !t->empty() ? parse_utc_timestamp_ns(*t) : 0;
  return ns > 0 ? ns : 0;
}

void check_open_orders(State& st, std::string_view body) {
  std::vector<OrderRecord> orders;
  std::string error;
  dom::array array;
  if (!check_list(st, body, "orders", parse_open_orders_page, orders, error, array)) return;
  // The first order without an id decides; records are compared only for a whole page.
  std::size_t count = 0;
  // A first pass settles whether the page must fail, so the second can compare records without
  // having to stop halfway.
  for (const dom::element e : array) {
    if (first_string(e, "id").value_or("").empty()) {
      QUOVIX_FUZZ_CHECK(error == "orders: order without id");
      return;
    }
    ++count;
  }
  QUOVIX_FUZZ_CHECK(error.empty() && orders.size() == count + 1);
  // Starts past the caller's own row.
  std::size_t n = 1;
  for (const dom::element e : array) {
    const OrderRecord& got = orders[n++];
    QUOVIX_FUZZ_CHECK(got.id == first_string(e, "id").value_or(""));
    QUOVIX_FUZZ_CHECK(got.client_oid == first_string(e, "client_oid").value_or("") &&
                      got.product_id == first_string(e, "product_id").value_or("") &&
                      got.side == first_string(e, "side").value_or("") &&
                      got.type == first_string(e, "type").value_or("") &&
                      got.status == first_string(e, "status").value_or("") &&
                      got.reject_reason == first_string(e, "reject_reason").value_or(""));
    // A bad or missing amount reads as 0 and does not fail the page; a missing id is the one thing
    // in an order that does.
    QUOVIX_FUZZ_CHECK(got.price == ref_decimal(e, "price").value_or(0) &&
                      got.size == ref_decimal(e, "size").value_or(0) &&
                      got.filled_size == ref_decimal(e, "filled_size").value_or(0));
    QUOVIX_FUZZ_CHECK(got.created_at == ref_created_ns(e));
  }
}


// The second character of a REST input that picks one reader.
struct RestReader {
  char tag;
  void (*check)(State&, std::string_view);
};
constexpr RestReader kRestReaders[] = {
    {'f', check_fills},    {'c', check_time},        {'p', check_product},
    {'a', check_accounts}, {'o', check_open_orders},
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State st;
  // Two characters are needed to pick a reader. An unlisted second character falls through to the
  // general REST check, which drops the '#' alone, so the brace in #{"id":"x"} stays part of the
  // body. A body that begins with a listed letter, such as #false, goes to that reader without it.
  if (size > 1 && data[0] == '#') {
    const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
    for (const RestReader& r : kRestReaders) {
      if (data[1] == r.tag) {
        r.check(st, body);
        return 0;
      }
    }
  }
  // The size is tested before the first byte is read, because an empty input may come without
  // data. It goes on to check_frame as an empty frame.
  if (size != 0 && data[0] == '#') {
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The low byte of the length serves as the salt from which check_rest derives the HTTP status.
    check_rest(st, body, static_cast<uint8_t>(size));
    return 0;
  }
  check_frame(st, data, size);
  return 0;
}
