/*
 * Turns one Nasdaq OUCH reply at a time into engine events on a ring, while keeping a hash table
 * of the orders still live. on_message checks the type letter and the length rule, then hands the
 * reply to a handler, which resolves the client order id, reserves ring space, changes the table
 * and commits. Reservation comes before any change to the table or the UserRefNum map, so a reply
 * stopped by a full ring can be offered again unchanged. Accepted and Replaced replies fill the
 * table; executions, cancels and rejects shrink or remove its entries. publish_empty_reconcile
 * stands apart and writes a reconcile round that lists no orders.
 */
#include "venues/nasdaq/ouch_decoder.hpp"

#include <cstring>
#include <new>

#include "quovix/core/buffer.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/reconcile_record.hpp"
#include "quovix/venues/events/event_text.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"
#include "quovix/venues/tables/hash_slots.hpp"

namespace quovix::venues::nasdaq {

using ouch_wire::be16;
using ouch_wire::be32;
using ouch_wire::be64;

namespace od_reply = ouch_reply;

namespace {

using LiveHash = HashSlots<16>;
// The constructor sizes the memory with kLiveOrderSlots while lookups probe kSlots entries and
// also return kSlots for "not found". If the two differed, a probe could run past the table.
static_assert(LiveHash::kSlots == kLiveOrderSlots);

// The largest Execution Price (1e-4) whose 1e-8 value fits a signed 64-bit price.
constexpr uint64_t kMaxExecutionPrice = 922'337'203'685'477;
// The event's text field has 40 bytes, so one always stays zero after the longest text.
constexpr std::size_t kReplyTextMax = 39;
// A Cancel Reject reply carries no reason code of its own, so its type letter stands in as the
// venue code.
constexpr int32_t kCancelRejectCode = 73;  // 'I'
constexpr std::string_view kCancelRejectText = "Cancel Reject";

// Order side letters of Accepted and Replaced: 0 buy, 1 sell, -1 none of them.
int od_side(uint8_t letter) noexcept {
  // The numbers are the ones OuchOrder::side stores. The short sale letters T and E fold into a
  // plain sell, so the distinction is lost from here on. Callers treat -1 differently: an
  // announcing reply is refused, a Modified reply keeps the side already stored.
  if (letter == 'B') return 0;
  if (letter == 'S' || letter == 'T' || letter == 'E') return 1;
  return -1;
}

// Copies in host byte order and needs no alignment of p + at. The width written is that of T, so
// the argument's type must match the event field exactly: an int64_t passed for a 4-byte field
// would overwrite the next one.
template <class T>
void od_put(uint8_t* p, std::size_t at, T v) noexcept {
  std::memcpy(p + at, &v, sizeof v);
}

// A zeroed 128-byte event with its header, the packet's sequence at 24 and the common
// stamps.
void od_head(uint8_t* p, EventType type, VenueId venue, int32_t instrument, uint64_t sequence,
             int64_t venue_ns, int64_t recv_ts) noexcept {
  // Must come first: the writers after it fill only some fields, and the rest of the reserved ring
  // bytes, text padding included, would otherwise keep whatever the ring held before.
  std::memset(p, 0, kEventBytes);
  // An unknown instrument, -1, becomes 4294967295 in the unsigned header field.
  const EventHeader h{kEventBytes, type, kEventVersion,
                      venue.get(), 0,    static_cast<uint32_t>(instrument)};
  std::memcpy(p, &h, sizeof h);
  od_put(p, 24, sequence);
  od_put(p, kVenueTimeAt, venue_ns);
  od_put(p, 40, recv_ts);
}

// Types 7 and 10 share the acknowledgement's first fields; 120 carries the filled quantity.
void od_order_event(uint8_t* p, EventType type, VenueId venue, int32_t instrument,
                    uint64_t sequence, int64_t venue_ns, int64_t recv_ts, uint64_t client_id,
                    uint64_t order_ref, bool amend, int64_t filled) noexcept {
  od_head(p, type, venue, instrument, sequence, venue_ns, recv_ts);
  od_put(p, kAckClientIdAt, client_id);
  decimal_text(p + kAckVenueIdAt, order_ref);  // its length lands at 112
  // Only an acknowledgement has the amend flag and only the ending types have the filled quantity.
  // The caller's value for the other one is dropped, which is why acknowledgements pass 0 for
  // filled.
  if (type == EventType::OrderAck) {
    p[kAckAmendAt] = amend ? 1 : 0;
  } else {
    od_put(p, kCanceledLateQtyAt, filled);
  }
}

// Builds both kinds of reject. The reason is VenueReject in each case, so the venue's own code and
// text are what tell one refusal from another.
void od_reject_event(uint8_t* p, EventType type, VenueId venue, int32_t instrument,
                     uint64_t sequence, int64_t venue_ns, int64_t recv_ts, uint64_t client_id,
                     int32_t venue_code, std::string_view text) noexcept {
  od_head(p, type, venue, instrument, sequence, venue_ns, recv_ts);
  od_put(p, offsetof(RejectEvent, client_order_id), client_id);
  p[offsetof(RejectEvent, reason)] = static_cast<uint8_t>(RejectReason::VenueReject);
  od_put(p, offsetof(RejectEvent, venue_code), venue_code);
  // Longer texts are cut, not refused. "Risk: Duplicate Message Rate Restriction" has 40
  // characters, so it loses its last letter and text_len becomes 39.
  const std::size_t n = text.size() < kReplyTextMax ? text.size() : kReplyTextMax;
  std::memcpy(p + offsetof(RejectEvent, text), text.data(), n);
  p[offsetof(RejectEvent, text_len)] = static_cast<uint8_t>(n);
}

// Indexed directly by reason code, with entry 0 as the fallback text. The order is therefore part
// of the meaning: a text inserted in the middle would shift the name of each code after it.
constexpr std::string_view kRejectTexts[] = {
    "Unknown reject reason",
    "Quote Unavailable",
    "Destination Closed",
    "Invalid Display",
    "Invalid Max Floor",
    "Invalid Peg Type",
    "Fat Finger",
    "Halted",
    "ISO Not Allowed",
    "Invalid Side",
    "Processing Error",
    "Cancel Pending",
    "Firm Not Authorized",
    "Invalid Min Quantity",
    "No Closing Reference Price",
    "Other",
    "Cancel Not Allowed",
    "Pegging Not Allowed",
    "Crossed Market",
    "Invalid Quantity",
    "Invalid Cross Order",
    "Replace Not Allowed",
    "Routing Not Allowed",
    "Invalid Symbol",
    "Test",
    "Late LOC Too Aggressive",
    "Retail Not Allowed",
    "Invalid Midpoint Post Only Price",
    "Invalid Destination",
    "Invalid Price",
    "Shares Exceed Threshold",
    "Exceeds Maximum Allowed Notional Value",
    "Risk: Aggregate Exposure Exceeded",
    "Risk: Market Impact",
    "Risk: Restricted Stock",
    "Risk: Short Sell Restricted",
    "Risk: ISO Not Allowed",
    "Risk: Exceeds ADV Limit",
    "Risk: Fat Finger",
    "Risk: Locate Required",
    "Risk: Symbol Message Rate Restriction",
    "Risk: Port Message Rate Restriction",
    "Risk: Duplicate Message Rate Restriction",
    "Risk: Short Sell Not Allowed",
    "Risk: Market Order Not Allowed",
    "Risk: Pre-Market Not Allowed",
    "Risk: Post-Market Not Allowed",
    "Risk: Short Sell Exempt Not Allowed",
    "Risk: Single Order Notional Exceeded",
    "Risk: Max Quantity Exceeded",
    "Reg SHO State Not Available",
    "Risk: IPO Market Buy Not Allowed",
};
// Must stay the index of the last table entry: 52 texts, so 51. A larger value would let a code
// read past the array.
constexpr uint16_t kLastListedReason = 51;
// Lies outside the table's run of codes, so it is matched separately instead of padding the table
// with unused entries.
constexpr uint16_t kInvalidAiqReason = 64;

}  // namespace

// ---- Reading rules ------------------------------------------------------------------

OuchReplyShape ouch_reply_shape(uint8_t type) noexcept {
  // fixed counts the type letter and stops before the appendage length. exact tells whether a
  // reply may end right there: an 'A' of 62 bytes is incomplete because its two length bytes must
  // follow, while an 'I' of 13 bytes is whole. The handlers read fields without checking the
  // length, so each size here must cover the offsets they use.
  switch (type) {
    case 'A':
      return {62, false};
    case 'B':
      return {36, true};
    case 'C':
      return {18, true};
    case 'D':
      return {32, true};
    case 'E':
      return {34, false};
    case 'G':
      return {17, false};
    case 'I':
      return {13, true};
    case 'J':
      return {29, true};
    case 'K':
      return {17, false};
    case 'M':
      return {18, true};
    case 'P':
      return {13, true};
    case 'Q':
      return {13, true};
    case 'R':
      return {14, false};
    case 'S':
      return {10, true};
    case 'T':
      return {30, true};
    case 'U':
      return {66, false};
    case 'X':
      return {25, false};
    default:
      return {};
  }
}

// Reading depends on this check having passed: the handlers get no length. It walks the optional
// appendage by its length bytes only and does not interpret the tags.
bool ouch_reply_well_formed(const uint8_t* msg, std::size_t len) noexcept {
  if (len == 0) return false;
  const OuchReplyShape shape = ouch_reply_shape(msg[0]);
  if (shape.fixed == 0) return false;
  if (msg[0] == 'S') return len >= shape.fixed;
  const std::size_t f = shape.fixed;
  if (len < f) return false;
  if (len == f) return shape.exact;
  // One byte past the fixed part is half of the two-byte appendage length, which be16 would read
  // beyond the message.
  if (len == f + 1) return false;
  // For an 'A' (f = 62) with appendage length 4, end is 68. The first element starts at 64; a
  // length byte of 3 moves at to 64 + 1 + 3 = 68, which is exactly the end, so the chain is
  // accepted.
  const std::size_t end = f + 2 + be16(msg + f);
  if (len < end) return false;
  for (std::size_t at = f + 2; at < end;) {
    // The length byte does not count itself. A zero length has no room for a tag, and an element
    // that crosses end would claim bytes the appendage does not own, so both refuse the whole
    // reply.
    const std::size_t element = msg[at];
    if (element == 0 || at + 1 + element > end) return false;
    at += 1 + element;
  }
  return true;
}

std::string_view ouch_reject_reason_text(uint16_t reason) noexcept {
  // Code 0, codes 52 to 63 and codes above 64 all fall through to the unknown text.
  if (reason >= 1 && reason <= kLastListedReason) return kRejectTexts[reason];
  if (reason == kInvalidAiqReason) return "Invalid AIQ";
  return kRejectTexts[0];
}

// The result is cast straight to FillLiquidity in on_executed, so these numbers must agree with
// that enum. Letter case matters: 'A' is added liquidity, while 'a' is not listed and gives 0.
uint8_t ouch_liquidity_class(uint8_t flag) noexcept {
  switch (flag) {
    case '1':
    case '2':
    case '4':
    case '5':
    case '7':
    case '8':
    case '9':
    case 'A':
    case 'J':
    case 'N':
    case 'W':
    case 'e':
    case 'f':
    case 'g':
    case 'j':
    case 'k':
    case 'u':
      return 1;
    case '3':
    case '6':
    case 'R':
    case 'd':
    case 'm':
    case 'p':
    case 'q':
    case 'r':
    case 't':
      return 2;
    default:
      return 0;
  }
}

// ---- Decoder ------------------------------------------------------------------------

OuchDecoder::OuchDecoder(VenueId venue, UserRefNumMap* refs, int64_t midnight_ns)
    : venue_(venue), refs_(refs), day_(itch::ExchangeDayBase::fixed(midnight_ns)) {
  // One block holds both structures: 65536 orders of 48 bytes take 3,145,728 bytes, and the symbol
  // map starts right behind them. The assertion keeps that offset a multiple of the map's
  // alignment.
  constexpr std::size_t kTableBytes = kLiveOrderSlots * sizeof(OuchOrder);
  static_assert(kTableBytes % alignof(SymbolMap) == 0);
  block_ = alloc_huge_buffer(kTableBytes + sizeof(SymbolMap), block_len_);
  orders_ = static_cast<OuchOrder*>(block_);  // zeroed: every slot free
  symbols_ = new (static_cast<uint8_t*>(block_) + kTableBytes) SymbolMap();
}

// Frees the orders and the symbol map together. No SymbolMap destructor runs here, so the map must
// not come to own anything that needs one. refs_ belongs to the caller and is left alone.
OuchDecoder::~OuchDecoder() { free_buffer(block_, block_len_); }

int64_t OuchDecoder::venue_time(uint64_t timestamp, int64_t recv_ts) const noexcept {
  return day_.date(timestamp, recv_ts);
}

// The pointer is good only until an order is next removed, since removal can move other entries.
// Copy what is needed before calling forget_user_ref.
const OuchOrder* OuchDecoder::find_order(uint32_t user_ref) const noexcept {
  const std::size_t i = LiveHash::find(orders_, user_ref);
  return i == LiveHash::kSlots ? nullptr : &orders_[i];
}

uint64_t OuchDecoder::order_id_for(uint32_t user_ref, const uint8_t* clordid) const noexcept {
  if (refs_ != nullptr) {
    // Zero means "no id" in every source consulted here, so it moves the search on to the next
    // one.
    const uint64_t id = refs_->client_id_of(user_ref);
    if (id != 0) return id;
  }
  // Twelve lowercase hex digits follow the prefix: "qv00000000002a" gives 42. Another character,
  // an uppercase digit included, rejects the whole text rather than keeping the digits read so
  // far. This source still names the order after its UserRefNum has been forgotten, as with a
  // replayed reply.
  if (clordid != nullptr && clordid[0] == 'q' && clordid[1] == 'v') {
    uint64_t v = 0;
    bool hex = true;
    for (std::size_t i = 2; i < kOuchClOrdIdBytes && hex; ++i) {
      const uint8_t c = clordid[i];
      if (c >= '0' && c <= '9') {
        v = (v << 4) | (c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = (v << 4) | (c - 'a' + 10);
      } else {
        hex = false;
      }
    }
    if (hex && v != 0) return v;
  }
  const OuchOrder* o = find_order(user_ref);
  return o == nullptr ? 0 : o->client_order_id;
}

// The two removals are independent: an order that never reached the table still loses its
// UserRefNum mapping. Resolve the client order id before calling this, because two of its sources
// are gone afterwards.
void OuchDecoder::forget_user_ref(uint32_t user_ref) noexcept {
  const std::size_t i = LiveHash::find(orders_, user_ref);
  if (i != LiveHash::kSlots) {
    LiveHash::erase_at(orders_, i);
    --live_count_;
  }
  if (refs_ != nullptr) refs_->remove_ref(user_ref);
}

void OuchDecoder::store_order(const OuchOrder& order) noexcept {
  // The slot returned is either the one already holding this key, a free one, or kSlots when none
  // can be had; the used byte tells the first two apart.
  const std::size_t i = LiveHash::place(orders_, order.key);
  if (i != LiveHash::kSlots && orders_[i].used != 0) {
    // Already live (a replayed reply): what its executions booked stays.
    OuchOrder& o = orders_[i];
    o.client_order_id = order.client_order_id;
    o.order_ref = order.order_ref;
    o.instrument = order.instrument;
    o.side = order.side;
    return;
  }
  // The limit is tested only for new keys, so an order already in the table can still be updated
  // when the table is full.
  if (i == LiveHash::kSlots || live_count_ >= kOrderTableLimit) {
    ++counters_.table_full;
    return;
  }
  orders_[i] = order;
  // Set after the copy, because the order passed in arrives with used at 0 and the assignment
  // overwrites the whole slot.
  orders_[i].used = 1;
  ++live_count_;
}

uint8_t* OuchDecoder::reserve(RingWriter& events, uint32_t bytes) noexcept {
  uint8_t* p = events.reserve(bytes);
  // Counts each stop, so one reply offered three times to a full ring adds three here but nothing
  // to messages.
  if (p == nullptr) ++counters_.ring_full;
  return p;
}

// Publishes what reserve handed out; count is the number of events written into that space, 2 when
// an acknowledgement and its end go together.
void OuchDecoder::commit(RingWriter& events, uint32_t count) noexcept {
  events.commit();
  counters_.events += count;
}

DecodeResult OuchDecoder::on_message(const uint8_t* msg, std::size_t len, int64_t recv_ts,
                                     RingWriter& events) noexcept {
  if (len == 0) {
    ++counters_.malformed;
    ++counters_.messages;
    return DecodeResult::Malformed;
  }
  const uint8_t type = msg[0];
  // Tested before the length rule so that an unfamiliar letter is reported as UnknownType, not as
  // Malformed.
  if (ouch_reply_shape(type).fixed == 0) {
    ++counters_.unknown_type;
    ++counters_.messages;
    return DecodeResult::UnknownType;
  }
  // Stays Malformed when the length rule fails; otherwise each case replaces it.
  DecodeResult r = DecodeResult::Malformed;
  if (ouch_reply_well_formed(msg, len)) {
    switch (type) {
      case 'A':
        r = on_accepted(msg, recv_ts, events);
        break;
      case 'U':
        r = on_replaced(msg, recv_ts, events);
        break;
      case 'E':
        r = on_executed(msg, recv_ts, events);
        break;
      case 'C':
      case 'D':
        // Both reply types keep the quantity and the reason at the same offsets, so one handler
        // serves them. The extra bytes of a 'D' are not read.
        r = on_order_canceled(be64(msg + od_reply::kTimestamp), be32(msg + od_reply::kUserRefNum),
                              be32(msg + od_reply::canceled::kQuantity),
                              msg[od_reply::canceled::kReason], recv_ts, events);
        break;
      case 'I':
        r = on_cancel_reject(msg, recv_ts, events);
        break;
      case 'J':
        r = on_rejected(msg, recv_ts, events);
        break;
      case 'M':
        r = on_modified(msg);
        break;
      case 'Q':
        if (refs_ != nullptr) refs_->raise_next(be32(msg + od_reply::kNextUserRefNum));
        r = DecodeResult::Applied;
        break;
      case 'S':
        system_event_ = msg[od_reply::kEventCode];
        r = DecodeResult::Applied;
        break;
      default:
        // Reached by the letters that have a shape but no handler: B, G, K, P, R, T and X.
        ++counters_.ignored;
        r = DecodeResult::Counted;
        break;
    }
  }
  // A stopped message is offered again; it counts once, when it is taken.
  if (r == DecodeResult::RingFull) return r;
  if (r == DecodeResult::Malformed) ++counters_.malformed;
  ++counters_.messages;
  return r;
}

// The checks run from refusal to reservation: side, client id, then ring space. Nothing but
// counters changes before the reservation succeeds, and unknown_ref rises only on a path that
// finishes the message, so a repeated offer does not count it twice.
bool OuchDecoder::read_announced(const uint8_t* m, uint32_t ref, const od_reply::AnnouncedAt& at,
                                 RingWriter& events, Announced& out, DecodeResult& stop) noexcept {
  out.side = od_side(m[at.side]);
  if (out.side < 0) {
    stop = DecodeResult::Malformed;
    return false;
  }
  out.id = order_id_for(ref, m + at.cl_ord_id);
  if (out.id == 0) {
    ++counters_.unknown_ref;
    stop = DecodeResult::Counted;
    return false;
  }
  out.instrument = instrument_for_symbol(*symbols_, reinterpret_cast<const char*>(m + at.symbol));
  out.order_ref = be64(m + at.order_ref);
  out.dead = m[at.state] == 'D';
  // Space for both events is taken at once. With two separate reservations the second could fail
  // after the acknowledgement had been published.
  out.events = reserve(events, out.dead ? 2 * kEventBytes : kEventBytes);
  if (out.events == nullptr) {
    stop = DecodeResult::RingFull;
    return false;
  }
  return true;
}

void OuchDecoder::store_announced(const uint8_t* m, uint32_t ref, const od_reply::AnnouncedAt& at,
                                  const Announced& a, int64_t filled) noexcept {
  OuchOrder o{};
  o.key = ref;
  o.client_order_id = a.id;
  o.order_ref = a.order_ref;
  // The reply gives whole shares and the table holds units of 1e-8 shares. Widening to 64 bits
  // before the multiplication keeps a large quantity from overflowing.
  o.remaining = static_cast<int64_t>(be32(m + at.quantity)) * kShareUnits;
  o.filled = filled;
  o.instrument = a.instrument;
  o.side = static_cast<uint8_t>(a.side);
  store_order(o);
}

DecodeResult OuchDecoder::on_accepted(const uint8_t* m, int64_t recv_ts,
                                      RingWriter& events) noexcept {
  const uint32_t ref = be32(m + od_reply::kUserRefNum);
  Announced a;
  DecodeResult stop = DecodeResult::Applied;
  if (!read_announced(m, ref, od_reply::kAcceptedAt, events, a, stop)) return stop;

  const int64_t vt = venue_time(be64(m + od_reply::kTimestamp), recv_ts);
  od_order_event(a.events, EventType::OrderAck, venue_, a.instrument, sequence_, vt, recv_ts, a.id,
                 a.order_ref, false, 0);
  // The venue took the order and ended it in the same reply. The engine gets an acknowledgement
  // followed by a done event, and nothing is stored.
  if (a.dead) {
    // Normally there is no entry yet and the filled quantity is 0; one exists if the same order
    // was announced before, and its fills must be read before it is forgotten.
    const OuchOrder* live = find_order(ref);
    const int64_t filled = live == nullptr ? 0 : live->filled;
    forget_user_ref(ref);
    od_order_event(a.events + kEventBytes, EventType::OrderStatus, venue_, a.instrument, sequence_,
                   vt, recv_ts, a.id, a.order_ref, false, filled);
    commit(events, 2);
    return DecodeResult::Applied;
  }
  store_announced(m, ref, od_reply::kAcceptedAt, a, 0);
  commit(events, 1);
  return DecodeResult::Applied;
}

DecodeResult OuchDecoder::on_replaced(const uint8_t* m, int64_t recv_ts,
                                      RingWriter& events) noexcept {
  const uint32_t original = be32(m + od_reply::replaced::kOriginal);
  const uint32_t ref = be32(m + od_reply::replaced::kUserRefNum);
  Announced a;
  DecodeResult stop = DecodeResult::Applied;
  if (!read_announced(m, ref, od_reply::kReplacedAt, events, a, stop)) return stop;

  // What was filled moves to the new order; a replayed reply finds it there already.
  const OuchOrder* now_live = find_order(ref);
  const OuchOrder* old = find_order(original);
  // Read both entries before the next line removes one of them. Example: the old order had 100
  // shares filled, so the new one starts with 100. If the reply is replayed, the old entry is gone
  // and the 100, plus any later fills, comes from the new one.
  const int64_t filled = now_live != nullptr ? now_live->filled : old != nullptr ? old->filled : 0;
  // When both numbers are equal there is only one entry, and dropping it would lose the order that
  // is about to be updated.
  if (original != ref) forget_user_ref(original);
  const int64_t vt = venue_time(be64(m + od_reply::kTimestamp), recv_ts);
  od_order_event(a.events, EventType::OrderAck, venue_, a.instrument, sequence_, vt, recv_ts, a.id,
                 a.order_ref, true, 0);
  if (a.dead) {
    forget_user_ref(ref);
    od_order_event(a.events + kEventBytes, EventType::OrderStatus, venue_, a.instrument, sequence_,
                   vt, recv_ts, a.id, a.order_ref, false, filled);
    commit(events, 2);
    return DecodeResult::Applied;
  }
  store_announced(m, ref, od_reply::kReplacedAt, a, filled);
  commit(events, 1);
  return DecodeResult::Applied;
}

DecodeResult OuchDecoder::on_executed(const uint8_t* m, int64_t recv_ts,
                                      RingWriter& events) noexcept {
  const uint32_t ref = be32(m + od_reply::kUserRefNum);
  const uint64_t px = be64(m + od_reply::executed::kPrice);
  // Checked before the lookup and the reservation, so a refused price leaves no trace in the table
  // or on the ring.
  if (px > kMaxExecutionPrice) return DecodeResult::Malformed;
  const std::size_t slot = LiveHash::find(orders_, ref);
  if (slot == LiveHash::kSlots) {
    ++counters_.unknown_ref;
    return DecodeResult::Counted;
  }
  uint8_t* p = reserve(events, kFillEventBytes);
  if (p == nullptr) return DecodeResult::RingFull;

  OuchOrder& live = orders_[slot];
  const int64_t qty = static_cast<int64_t>(be32(m + od_reply::executed::kQuantity)) * kShareUnits;
  // The builtin stores the wrapped sum when it overflows, so the total is then pinned at the
  // maximum instead of turning negative.
  if (__builtin_add_overflow(live.filled, qty, &live.filled)) live.filled = INT64_MAX;
  // An execution larger than what is left brings remaining to 0, never below. With 300 shares
  // open, an execution of 100 leaves 200; one of 400 leaves 0 and ends the order.
  if (qty < live.remaining) {
    live.remaining -= qty;
  } else {
    live.remaining = 0;
  }
  const OuchOrder o = live;  // forget_user_ref moves the table's entries
  if (o.remaining == 0) forget_user_ref(ref);

  // fill refers to these buffers, so they must stay in scope until write_fill_event has run.
  char order_text[kIntMaxChars];
  char match_text[kIntMaxChars];
  FillFields fill;
  fill.client_order_id = ClientOrderId{o.client_order_id};
  fill.venue_order_id = {order_text, format_uint_digits(o.order_ref, order_text)};
  fill.trade_id = {match_text,
                   format_uint_digits(be64(m + od_reply::executed::kMatch), match_text)};
  fill.side = o.side;
  // The price limit checked above keeps this product within 64 bits. 1,500,000 in units of 1e-4 is
  // 150.00 and becomes 15,000,000,000 in units of 1e-8.
  fill.price = static_cast<int64_t>(px) * kPriceStep;
  fill.qty = qty;
  fill.cumulative = o.filled;
  fill.remaining = o.remaining;
  fill.liquidity =
      static_cast<FillLiquidity>(ouch_liquidity_class(m[od_reply::executed::kLiquidity]));
  write_fill_event(p,
                   StreamStamp{venue_.get(), static_cast<uint32_t>(o.instrument),
                               venue_time(be64(m + od_reply::kTimestamp), recv_ts), recv_ts, 0},
                   fill);
  commit(events, 1);
  return DecodeResult::Applied;
}

DecodeResult OuchDecoder::on_order_canceled(uint64_t timestamp, uint32_t user_ref,
                                            uint32_t decrement, uint8_t reason, int64_t recv_ts,
                                            RingWriter& events) noexcept {
  const std::size_t slot = LiveHash::find(orders_, user_ref);
  if (slot == LiveHash::kSlots) {
    ++counters_.unknown_ref;
    return DecodeResult::Counted;
  }
  const int64_t cut = static_cast<int64_t>(decrement) * kShareUnits;
  // The quantity is the number of shares taken off, not the number left. With 500 open, a cancel
  // of 200 leaves 300 and produces no event, only a count; a cancel of 500 or more ends the order
  // below.
  if (cut < orders_[slot].remaining) {
    orders_[slot].remaining -= cut;
    ++counters_.partial_cancels;
    return DecodeResult::Counted;
  }
  uint8_t* p = reserve(events, kEventBytes);
  if (p == nullptr) return DecodeResult::RingFull;
  // Copied because the event is written after the entry has been removed.
  const OuchOrder o = orders_[slot];
  forget_user_ref(user_ref);
  // 'I' (immediate or cancel) and 'T' (timeout) end the order without a cancel request.
  const EventType type =
      reason == 'I' || reason == 'T' ? EventType::OrderStatus : EventType::OrderCanceled;
  od_order_event(p, type, venue_, o.instrument, sequence_, venue_time(timestamp, recv_ts), recv_ts,
                 o.client_order_id, o.order_ref, false, o.filled);
  commit(events, 1);
  ++counters_.cancel_events;
  return DecodeResult::Applied;
}

DecodeResult OuchDecoder::on_cancel_reject(const uint8_t* m, int64_t recv_ts,
                                           RingWriter& events) noexcept {
  const uint32_t ref = be32(m + od_reply::kUserRefNum);
  // This reply has no ClOrdID text, so only the UserRefNum map and the live table can name the
  // order.
  const uint64_t id = order_id_for(ref, nullptr);
  if (id == 0) {
    ++counters_.unknown_ref;
    return DecodeResult::Counted;
  }
  // The order is only looked up, not removed: a refused cancel leaves it live. An id known from
  // the map alone gives instrument -1.
  const OuchOrder* live = find_order(ref);
  const int32_t instrument = live == nullptr ? -1 : live->instrument;
  uint8_t* p = reserve(events, kEventBytes);
  if (p == nullptr) return DecodeResult::RingFull;
  od_reject_event(p, EventType::CancelReject, venue_, instrument, sequence_,
                  venue_time(be64(m + od_reply::kTimestamp), recv_ts), recv_ts, id,
                  kCancelRejectCode, kCancelRejectText);
  commit(events, 1);
  return DecodeResult::Applied;
}

DecodeResult OuchDecoder::on_rejected(const uint8_t* m, int64_t recv_ts,
                                      RingWriter& events) noexcept {
  const uint32_t ref = be32(m + od_reply::kUserRefNum);
  const uint16_t reason = be16(m + od_reply::rejected::kReason);
  // Must be resolved before forget_user_ref below, which removes the mapping it may come from.
  const uint64_t id = order_id_for(ref, m + od_reply::rejected::kClOrdId);
  if (id == 0) {
    ++counters_.unknown_ref;
    return DecodeResult::Counted;
  }
  uint8_t* p = reserve(events, kEventBytes);
  if (p == nullptr) return DecodeResult::RingFull;
  forget_user_ref(ref);
  // The fields read from this reply do not include a symbol, so the instrument is reported as
  // unknown.
  od_reject_event(p, EventType::OrderReject, venue_, -1, sequence_,
                  venue_time(be64(m + od_reply::kTimestamp), recv_ts), recv_ts, id, reason,
                  ouch_reject_reason_text(reason));
  commit(events, 1);
  return DecodeResult::Applied;
}

// Updates the table without telling the engine, so no ring space is needed. The quantity in the
// reply replaces what is left, and filled stays as it was.
DecodeResult OuchDecoder::on_modified(const uint8_t* m) noexcept {
  const std::size_t slot = LiveHash::find(orders_, be32(m + od_reply::kUserRefNum));
  if (slot == LiveHash::kSlots) {
    ++counters_.unknown_ref;
    return DecodeResult::Counted;
  }
  OuchOrder& o = orders_[slot];
  o.remaining = static_cast<int64_t>(be32(m + od_reply::modified::kQuantity)) * kShareUnits;
  const int side = od_side(m[od_reply::modified::kSide]);
  // An unlisted side letter does not refuse the reply; the quantity has been applied and the
  // stored side remains.
  if (side >= 0) o.side = static_cast<uint8_t>(side);
  return DecodeResult::Applied;
}

// ---- Reconcile while the order session is down -------------------------------------

bool publish_empty_reconcile(OrderMarks& marks, RingWriter& events, uint8_t venue,
                             int64_t now_ns) noexcept {
  // Both records in one reservation: the engine sees the whole round or none of it.
  uint8_t* p = events.reserve(2 * kReconcileRecordBytes);
  // Leaves before marks is consulted, so a failed attempt does not ask for a window it cannot
  // publish.
  if (p == nullptr) return false;
  const MarkWindow window = marks.reconcile_window(now_ns);
  auto* start = reinterpret_cast<ReconcileRecord*>(p);
  auto* end = reinterpret_cast<ReconcileRecord*>(p + kReconcileRecordBytes);
  make_venue_event(*start, VenueId{venue}, kNoInstrumentIndex, kReconcileStart);
  // Only the start record carries the cutoff, and the flag marks it as valid. The end record keeps
  // what make_venue_event gives it.
  start->cutoff = window.client_order_id;
  start->flags = kReconcileCutoffValid;
  make_venue_event(*end, VenueId{venue}, kNoInstrumentIndex, kReconcileEnd);
  events.commit();
  return true;
}

}  // namespace quovix::venues::nasdaq
