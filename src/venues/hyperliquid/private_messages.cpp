/*
 * Turns one frame of the private stream into engine events packed into the EventBatch's staging
 * area. read_private_frame finds the channel and walks its entries, directly for orders and
 * through read_user_channel for fills and fundings. The entry parsers first collect an entry's
 * members, then check and convert them, and take staging bytes last, so a refused entry leaves no
 * half-written event. The batch carries the fill level, the overflow flag and the counters between
 * these steps. Text read from a frame lives in the parser, so results must be used before the next
 * frame is parsed.
 */
#include "venues/hyperliquid/private_messages.hpp"

#include <algorithm>
#include <cstring>

#include "quovix/core/decimal.hpp"
#include "quovix/core/text.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/events/event_text.hpp"
#include "quovix/venues/events/md_event_head.hpp"
#include "quovix/venues/events/venue_events.hpp"

#include "md_common.hpp"

namespace quovix::venues::hyperliquid {
namespace {

namespace od = simdjson::ondemand;
using namespace md_detail;
using simdjson::SUCCESS;

// A key no member has: an ordered look-up for it walks the rest of an object.
constexpr std::string_view kPmNoKey = "\x01";
// Must stay lower case: decode_cloid lowers the incoming text, not this constant, before
// comparing.
constexpr std::string_view kPmCloidPrefix = "0x7176000000000000";
constexpr std::string_view kPmUsdc = "USDC";
static_assert(staged::kTextMax == kEventTextMax);

// Which members of an entry were seen (a second time refuses) and which were read.
struct PmGot {
  // Keys met so far, whatever their value turned out to be.
  uint16_t seen = 0;
  // Keys whose value was read; a string member given as null is in seen but not in has.
  uint16_t has = 0;

  // Marks the bit and tells whether this was its first time, so a repeated key makes the caller
  // refuse the entry instead of letting the later value win.
  bool first(uint16_t bit) noexcept {
    const bool once = (seen & bit) == 0;
    seen |= bit;
    return once;
  }
  // Hands ok back unchanged, so it can end a return expression while noting the member as read.
  bool read(uint16_t bit, bool ok) noexcept {
    if (ok) has |= bit;
    return ok;
  }
  // Needs all the bits given; with a single bit it is a plain presence test.
  bool all(uint16_t bits) const noexcept { return (has & bits) == bits; }
};

// A string member; any other kind of value reads as absent, broken JSON refuses.
bool pm_text(od::value& v, PmGot& got, uint16_t bit, std::string_view& out) noexcept {
  // The type error is let through so that an optional member may be null: "cloid": null leaves out
  // empty and its has bit clear. A required member is then caught by the caller's all() test.
  if (!got.first(bit)) return false;
  const simdjson::error_code e = v.get_string().get(out);
  if (got.read(bit, e == SUCCESS)) return true;
  out = {};
  return e == simdjson::INCORRECT_TYPE;
}

// A number member's own text decides: integers are read exactly, anything else refuses.
bool pm_uint(od::value& v, PmGot& got, uint16_t bit, uint64_t& out) noexcept {
  // Unlike pm_text, a null here refuses the entry; leaving the key out is the way to have no
  // value, and out then keeps the caller's default.
  return got.first(bit) && got.read(bit, json_text::plain_uint(md_scalar_text(v), out));
}
bool pm_int(od::value& v, PmGot& got, uint16_t bit, int64_t& out) noexcept {
  return got.first(bit) && got.read(bit, json_text::plain_int(md_scalar_text(v), out));
}
bool pm_bool(od::value& v, PmGot& got, uint16_t bit, bool& out) noexcept {
  return got.first(bit) && got.read(bit, v.get_bool().get(out) == SUCCESS);
}

void pm_put_uint_text(uint8_t* e, std::size_t at, std::size_t len_at, uint64_t v) noexcept {
  char digits[kIntMaxChars];
  put_event_text(e, at, len_at, std::string_view(digits, format_uint_digits(v, digits)));
}

// The next length bytes of the staging area, or null (counted, the overflow flag set) when
// they do not fit: the entry is skipped.
uint8_t* pm_take(EventBatch& b, uint32_t length) noexcept {
  // The used > capacity test comes before the subtraction, which is unsigned and would wrap to a
  // huge free space. With capacity 300 and used 256, 44 bytes are left, so a 128-byte event
  // overflows.
  if (b.staging == nullptr || b.used > b.capacity || b.capacity - b.used < length) {
    ++b.counters->overflow;
    b.overflow = true;
    return nullptr;
  }
  uint8_t* at = b.staging + b.used;
  // Space and count move together and are not given back, so callers take room after their last
  // check that can refuse the entry.
  b.used += length;
  ++b.count;
  return at;
}

// A zeroed event with the common fields.
uint8_t* pm_stage(EventBatch& b, uint32_t length, EventType type, uint32_t instrument,
                  int64_t venue_ns) noexcept {
  // length must be at least 64, or the size given to memset would wrap.
  uint8_t* at = pm_take(b, length);
  if (at == nullptr) return nullptr;
  write_md_head(at, length, type, 0, MdReceipt{b.venue, b.recv_wall_ns, b.recv_tsc}, instrument, 0,
                venue_ns);
  // The area is reused from frame to frame and read_private_frame resets just the fill level, so
  // without this the fields an event does not set would show bytes of an older one.
  std::memset(at + 64, 0, length - 64);
  return at;
}

// The event an order status stands for; Padding: none, the entry is skipped.
EventType pm_status_event(std::string_view status) noexcept {
  // The tests are case-sensitive: "canceled" is matched whole, while "marginCanceled" falls to the
  // suffix test and becomes OrderStatus. A status such as "filled" matches nothing and yields
  // Padding.
  if (status == "open") return EventType::OrderAck;
  if (status == "canceled") return EventType::OrderCanceled;
  if (status == "rejected" || status.ends_with("Rejected")) return EventType::OrderReject;
  // The venue ended the order itself (margin, self-trade, dead-man switch, ...).
  if (status == "scheduledCancel" || status.ends_with("Canceled")) return EventType::OrderStatus;
  return EventType::Padding;
}

// Bits of an orderUpdates entry's members.
constexpr uint16_t kOuOrder = 1, kOuStatus = 2, kOuTime = 4, kOuCoin = 8, kOuSz = 16,
                   kOuOrigSz = 32, kOuOid = 64, kOuCloid = 128;

// The members of one entry, outer and nested alike. The views point into the parser's string
// buffer, and the defaults stand for absent members: empty text, time 0, oid 0.
struct PmOrderUpdate {
  std::string_view status;
  std::string_view coin;
  std::string_view sz;
  std::string_view orig_sz;
  std::string_view cloid;
  int64_t time_ms = 0;
  uint64_t oid = 0;
  PmGot got;
};

// Fills the same PmOrderUpdate as the outer object and shares its PmGot, which is why the bits of
// the nested members must differ from those of "order", "status" and "statusTimestamp". Unknown
// keys are passed over.
bool pm_read_order(od::value& v, PmOrderUpdate& u) noexcept {
  od::object order;
  if (v.get_object().get(order) != SUCCESS) return false;
  return md_members(order, [&](const od::raw_json_string& key, od::value& m) {
    if (key.unsafe_is_equal("coin")) return pm_text(m, u.got, kOuCoin, u.coin);
    if (key.unsafe_is_equal("sz")) return pm_text(m, u.got, kOuSz, u.sz);
    if (key.unsafe_is_equal("origSz")) return pm_text(m, u.got, kOuOrigSz, u.orig_sz);
    if (key.unsafe_is_equal("oid")) return pm_uint(m, u.got, kOuOid, u.oid);
    if (key.unsafe_is_equal("cloid")) return pm_text(m, u.got, kOuCloid, u.cloid);
    return true;
  });
}

// The filled size of a finished order: origSz - sz, 0 when not positive; false when either
// does not read.
bool pm_filled(const PmOrderUpdate& u, int64_t& filled) noexcept {
  // Both sizes are 1e-8 integers: origSz "1.5" and sz "0.5" give 150000000 - 50000000 = 100000000,
  // a filled size of 1. A difference that overflows is refused rather than wrapped.
  const DecimalResult left = parse_decimal_rounded(u.sz);
  const DecimalResult orig = parse_decimal_rounded(u.orig_sz);
  int64_t diff = 0;
  if (!left || !orig || __builtin_sub_overflow(orig.value(), left.value(), &diff)) return false;
  filled = diff > 0 ? diff : 0;
  return true;
}

// Bits of a userFills entry's members.
constexpr uint16_t kUfCoin = 1, kUfPx = 2, kUfSz = 4, kUfSide = 8, kUfFee = 16, kUfFeeToken = 32,
                   kUfCloid = 64, kUfTime = 128, kUfOid = 256, kUfTid = 512, kUfCrossed = 1024;

// Takes the outcome by value, so a channel already found is kept. The batch's bytes and count are
// reported too, because events staged before the refusal are still to be published.
PrivateFrameOutcome pm_malformed(EventBatch& b, PrivateFrameOutcome r) noexcept {
  ++b.counters->malformed;
  r.kind = PrivateFrameKind::Malformed;
  r.error = {};
  r.overflow = b.overflow;
  r.bytes = b.used;
  r.count = b.count;
  return r;
}

// The rest of the document after what was read must be JSON closing the root object,
// with nothing behind it: a frame cut short never passes for the one it began.
bool pm_whole(od::document& doc, od::object& frame) noexcept {
  const char* rest = nullptr;
  // The look-up reaches NO_SUCH_FIELD by walking to the root's closing brace; a truncated or
  // broken rest gives another error. The location must then be out of bounds: with text behind the
  // brace it is still a valid position, and the frame is refused. Call it after the last read,
  // since it uses up the object.
  return frame.find_field(kPmNoKey).error() == simdjson::NO_SUCH_FIELD &&
         doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

// Each element, an object, through parse until one is refused (false) or finds no room.
bool pm_entries(EventBatch& b, od::array& entries, EntryParser parse) noexcept {
  for (auto element : entries) {
    od::object entry;
    if (std::move(element).get_object().get(entry) != SUCCESS || !parse(b, entry)) return false;
    // Running out of room is not a refusal: the result stays true and the overflow flag tells the
    // caller that entries were left out.
    if (b.overflow) break;
  }
  return true;
}

}  // namespace

// max_bytes becomes the parser's capacity limit, the bound read_private_frame tests a frame's
// length against. The buffers reserved here may be smaller than that limit.
PrivateDecoder::PrivateDecoder(const InstrumentIndex* instruments, uint8_t venue,
                               std::string_view dex, std::size_t max_bytes)
    : parser(max_bytes), lookup{instruments, venue, std::string(dex)} {
  // A failed reservation is not fatal: the parser grows with the first frame.
  const simdjson::error_code reserved =
      parser.allocate(std::min(max_bytes, kMdParserPreparedBytes), kMdParserDepth);
  (void)reserved;
}

// The batch points at this decoder's counters and lookup, so the decoder must outlive it and stay
// in place.
EventBatch PrivateDecoder::batch(int64_t recv_wall_ns, uint64_t recv_tsc, uint8_t* staging,
                                 uint32_t capacity) noexcept {
  EventBatch b;
  b.counters = &counters;
  b.lookup = &lookup;
  b.venue = lookup.venue;
  b.recv_wall_ns = recv_wall_ns;
  b.recv_tsc = recv_tsc;
  b.staging = staging;
  b.capacity = capacity;
  return b;
}

// The text must be exactly 18 + 16 = 34 characters, so an absent cloid, read as empty text, ends
// at the first test. "0x7176000000000000000000000000002a" gives 42.
std::optional<uint64_t> decode_cloid(std::string_view text) noexcept {
  if (text.size() != kPmCloidPrefix.size() + 16) return std::nullopt;
  for (std::size_t i = 0; i < kPmCloidPrefix.size(); ++i) {
    if (ascii_lower(text[i]) != kPmCloidPrefix[i]) return std::nullopt;
  }
  uint64_t id = 0;
  for (std::size_t i = kPmCloidPrefix.size(); i < text.size(); ++i) {
    const char c = ascii_lower(text[i]);
    const int digit = json_text::digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    // Sixteen digits of 4 bits fill the 64-bit id exactly, so no digit is shifted out. For the
    // ending "2a", id goes from 2 to 2 << 4 | 10 = 42.
    id = id << 4 | static_cast<uint64_t>(digit);
  }
  // Zero is refused because the callers store 0 for an order without a client id of ours.
  if (id == 0) return std::nullopt;
  return id;
}

// Compares whole names, so a plain "rejected" or a rejection not in the table falls through to
// VenueReject; the event's text field still receives the status itself.
RejectReason reject_code_of(std::string_view status) noexcept {
  struct Code {
    std::string_view status;
    RejectReason reason;
  };
  static constexpr Code kCodes[] = {
      {"tickRejected", RejectReason::InvalidTick},
      {"minTradeNtlRejected", RejectReason::BelowMinNotional},
      {"oracleRejected", RejectReason::PriceCollar},
      {"badAloPxRejected", RejectReason::PostOnlyWouldCross},
      {"perpMarginRejected", RejectReason::InsufficientBalance},
      {"insufficientSpotBalanceRejected", RejectReason::InsufficientBalance},
  };
  for (const Code& c : kCodes) {
    if (c.status == status) return c.reason;
  }
  return RejectReason::VenueReject;
}

bool parse_order_update(EventBatch& b, od::object& entry) noexcept {
  PmOrderUpdate u;
  const bool ok = md_members(entry, [&](const od::raw_json_string& key, od::value& v) {
    if (key.unsafe_is_equal("order"))
      return u.got.first(kOuOrder) && u.got.read(kOuOrder, pm_read_order(v, u));
    if (key.unsafe_is_equal("status")) return pm_text(v, u.got, kOuStatus, u.status);
    if (key.unsafe_is_equal("statusTimestamp")) return pm_int(v, u.got, kOuTime, u.time_ms);
    return true;
  });
  // An oid of 0 also covers a missing one, and a missing "order" object shows up as a missing
  // coin. The timestamp is not required and stays 0 without one.
  if (!ok || !u.got.all(kOuCoin | kOuStatus) || u.oid == 0) return false;
  ++b.counters->order_updates;
  const EventType type = pm_status_event(u.status);
  // Leaves before the coin and sizes are looked at, so a status without an event neither counts as
  // an unknown coin nor refuses the frame over its figures.
  if (type == EventType::Padding) return true;
  const uint32_t instrument = b.lookup->find(u.coin);
  if (instrument == kNoInstrumentIndex) {
    ++b.counters->unknown_coins;
    return true;
  }
  // An order without a decodable cloid is still staged, with client id 0.
  const uint64_t client_id = decode_cloid(u.cloid).value_or(0);
  const bool finished = type == EventType::OrderCanceled || type == EventType::OrderStatus;
  int64_t filled = 0;
  int64_t venue_ns = 0;
  // The sizes matter just for finished orders, so an ack or reject is not refused over them. Both
  // conversions come before pm_stage because a refusal after it would leave an unfinished event
  // counted in the batch.
  if ((finished && !pm_filled(u, filled)) || !venue_ms_to_ns(u.time_ms, venue_ns)) return false;

  uint8_t* e = pm_stage(b, kEventBytes, type, instrument, venue_ns);
  if (e == nullptr) return true;
  event_store<uint64_t>(e, staged::kClientOrderIdAt, client_id);
  // A reject returns before the common tail: its code lies at offset 72, where the other types
  // keep the venue order id text, and its text length at 120, where they keep the filled size.
  // Writing the oid as well would overwrite the code.
  if (type == EventType::OrderReject) {
    e[staged::kRejectCodeAt] = static_cast<uint8_t>(reject_code_of(u.status));
    put_event_text(e, staged::kRejectTextAt, staged::kRejectTextLenAt, u.status);
    return true;
  }
  pm_put_uint_text(e, staged::kVenueOrderIdAt, staged::kVenueOrderIdLenAt, u.oid);
  if (finished) event_store<int64_t>(e, staged::kFilledSizeAt, filled);
  return true;
}

bool parse_user_fill(EventBatch& b, od::object& entry) noexcept {
  std::string_view coin, px, sz, side_text, fee, fee_token, cloid;
  int64_t time_ms = 0;
  uint64_t oid = 0;
  uint64_t tid = 0;
  bool crossed = false;
  PmGot got;
  const bool ok = md_members(entry, [&](const od::raw_json_string& key, od::value& v) {
    if (key.unsafe_is_equal("coin")) return pm_text(v, got, kUfCoin, coin);
    if (key.unsafe_is_equal("px")) return pm_text(v, got, kUfPx, px);
    if (key.unsafe_is_equal("sz")) return pm_text(v, got, kUfSz, sz);
    if (key.unsafe_is_equal("side")) return pm_text(v, got, kUfSide, side_text);
    if (key.unsafe_is_equal("fee")) return pm_text(v, got, kUfFee, fee);
    if (key.unsafe_is_equal("feeToken")) return pm_text(v, got, kUfFeeToken, fee_token);
    if (key.unsafe_is_equal("cloid")) return pm_text(v, got, kUfCloid, cloid);
    if (key.unsafe_is_equal("time")) return pm_int(v, got, kUfTime, time_ms);
    if (key.unsafe_is_equal("oid")) return pm_uint(v, got, kUfOid, oid);
    if (key.unsafe_is_equal("tid")) return pm_uint(v, got, kUfTid, tid);
    if (key.unsafe_is_equal("crossed")) return pm_bool(v, got, kUfCrossed, crossed);
    return true;
  });
  const int side = md_trade_side(side_text);
  constexpr uint16_t kRequired = kUfCoin | kUfPx | kUfSz;
  // tid starts at 0, so this refuses a missing trade id as well as a zero one. The oid is
  // optional, and its text is set further down just when it was read.
  if (!ok || !got.all(kRequired) || tid == 0 || side < 0) return false;
  ++b.counters->fills;
  const uint32_t instrument = b.lookup->find(coin);
  if (instrument == kNoInstrumentIndex) {
    ++b.counters->unknown_coins;
    return true;
  }
  const DecimalResult price = parse_decimal(px);
  const DecimalResult qty = parse_decimal_rounded(sz);
  // A fill without a fee, or with a null one, is staged with fee 0, but a fee that is present and
  // does not parse refuses the entry.
  const bool has_fee = got.all(kUfFee);
  const DecimalResult fee_amount = has_fee ? parse_decimal_rounded(fee) : DecimalResult::of(0);
  int64_t venue_ns = 0;
  if (!price || !qty || !fee_amount || !venue_ms_to_ns(time_ms, venue_ns)) return false;

  uint8_t* e = pm_take(b, kFillEventBytes);
  if (e == nullptr) return true;
  // These two arrays hold the digits that fill is given by pointer and length, so they must live
  // until write_fill_event has run.
  char oid_text[kIntMaxChars];
  char tid_text[kIntMaxChars];
  FillFields fill;
  fill.client_order_id = ClientOrderId{decode_cloid(cloid).value_or(0)};
  if (got.all(kUfOid)) fill.venue_order_id = {oid_text, format_uint_digits(oid, oid_text)};
  fill.trade_id = {tid_text, format_uint_digits(tid, tid_text)};
  fill.side = static_cast<uint8_t>(side);
  fill.price = price.value();
  fill.qty = qty.value();
  fill.fee = fee_amount.value();
  // crossed starts false, so an entry without the member is staged as a maker fill.
  fill.liquidity = crossed ? FillLiquidity::Taker : FillLiquidity::Maker;
  // A missing fee token counts as USDC; another token's amount is kept but marked FeeAsset::Other.
  const bool quote_fee = !got.all(kUfFeeToken) || fee_token == kPmUsdc;
  fill.fee_asset = quote_fee ? FeeAsset::Quote : FeeAsset::Other;
  write_fill_event(e, StreamStamp{b.venue, instrument, venue_ns, b.recv_wall_ns, b.recv_tsc}, fill);
  // The shadow's repeat check reads the trade id as a number at 24.
  event_store<uint64_t>(e, staged::kTradeIdAt, tid);
  return true;
}

bool parse_user_funding(EventBatch& b, od::object& entry) noexcept {
  constexpr uint16_t kCoin = 1, kUsdcAmount = 2, kTime = 4;
  std::string_view coin, usdc;
  int64_t time_ms = 0;
  PmGot got;
  const bool ok = md_members(entry, [&](const od::raw_json_string& key, od::value& v) {
    if (key.unsafe_is_equal("coin")) return pm_text(v, got, kCoin, coin);
    if (key.unsafe_is_equal("usdc")) return pm_text(v, got, kUsdcAmount, usdc);
    if (key.unsafe_is_equal("time")) return pm_int(v, got, kTime, time_ms);
    return true;
  });
  // The time is required here, unlike in the other two parsers, because it forms part of the
  // payment's id.
  if (!ok || !got.all(kCoin | kUsdcAmount | kTime) || time_ms < 1) return false;
  ++b.counters->fundings;
  const uint32_t instrument = b.lookup->find(coin);
  if (instrument == kNoInstrumentIndex) {
    ++b.counters->unknown_coins;
    return true;
  }
  const DecimalResult amount = parse_decimal_rounded(usdc);
  int64_t venue_ns = 0;
  if (!amount || !venue_ms_to_ns(time_ms, venue_ns)) return false;

  uint8_t* e = pm_take(b, kEventBytes);
  if (e == nullptr) return true;
  // The venue gives a payment no id: its time and coin make one.
  char id[kIntMaxChars + 1 + staged::kTextMax];
  // Builds the id without a terminator: time 1700000000000 and coin "BTC" give
  // "1700000000000:BTC", with n at 14 after the colon, k = 3 and a length of 17.
  std::size_t n = format_int(time_ms, id);
  id[n++] = ':';
  // A coin name longer than the space left is cut, so the copy stays inside id.
  const std::size_t k = std::min(coin.size(), sizeof id - n);
  std::memcpy(id + n, coin.data(), k);
  FundingFields f;
  f.amount = amount.value();
  f.funding_id = std::string_view(id, n + k);
  f.asset = kPmUsdc;
  f.time_ms = time_ms;
  write_funding_event(e, VenueId{b.venue}, InstrumentId{instrument}, f, false);
  // write_funding_event is not passed the receive times, so they are stored after it has written
  // the record.
  event_store<int64_t>(e, staged::kReceiveWallAt, b.recv_wall_ns);
  event_store<uint64_t>(e, staged::kReceiveTscAt, b.recv_tsc);
  return true;
}

// Bit 1 of got stands for "isSnapshot" and bit 2 for the array; either key given twice refuses the
// frame. Data without the array is accepted and stages nothing.
bool read_user_channel(EventBatch& b, od::object& data, std::string_view array_key,
                       EntryParser parse, bool& snapshot) noexcept {
  snapshot = false;
  PmGot got;
  for (auto member : data) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return false;
    const od::raw_json_string key = f.key();
    if (key.unsafe_is_equal("isSnapshot")) {
      if (!pm_bool(f.value(), got, 1, snapshot)) return false;
    } else if (key.unsafe_is_equal(array_key)) {
      if (!got.first(2)) return false;
      // With the flag ahead of the array its entries are not parsed, so their counters stay put;
      // the rest of the JSON is still checked by pm_whole. With the flag behind it, entries have
      // been staged by then and read_private_frame drops them.
      if (snapshot) return true;
      // After an overflow the members behind the array are still walked: an "isSnapshot"
      // there must be seen, or a snapshot too large for the area would pass for new fills.
      od::array entries;
      if (f.value().get_array().get(entries) != SUCCESS || !pm_entries(b, entries, parse)) {
        return false;
      }
    }
  }
  return true;
}

PrivateFrameOutcome read_private_frame(od::parser& parser, std::size_t length, const char* text,
                                       EventBatch& b) noexcept {
  // Resets the fill level so that a batch can be used again; its counters, receive times and
  // staging area are kept.
  b.used = 0;
  b.count = 0;
  b.overflow = false;
  PrivateDecoderCounters& counters = *b.counters;
  ++counters.frames;
  PrivateFrameOutcome r;
  // The length is tested before parsing, so an oversized frame is counted as malformed without its
  // text being read.
  if (text == nullptr || length == 0 || length > parser.max_capacity()) return pm_malformed(b, r);
  od::document doc;
  od::object frame;
  const simdjson::padded_string_view view(text, length, length + kFramePadding);
  if (parser.iterate(view).get(doc) != SUCCESS || doc.get_object().get(frame) != SUCCESS) {
    return pm_malformed(b, r);
  }
  std::string_view channel;
  // The unordered look-up accepts "channel" before or after "data".
  if (frame.find_field_unordered("channel").get_string().get(channel) != SUCCESS) {
    return pm_malformed(b, r);
  }
  r.channel = channel;

  bool ok = true;
  bool control = false;
  uint64_t* counted = nullptr;  // the frame's kind counter, moved once the frame is whole
  r.kind = PrivateFrameKind::Entries;
  if (channel == "orderUpdates") {
    od::array data;
    ok = frame.find_field_unordered("data").get_array().get(data) == SUCCESS &&
         pm_entries(b, data, parse_order_update);
  } else if (channel == "userFills" || channel == "userFundings") {
    const bool fills = channel == "userFills";
    od::object data;
    bool snapshot = false;
    ok = frame.find_field_unordered("data").get_object().get(data) == SUCCESS &&
         read_user_channel(b, data, fills ? "fills" : "fundings",
                           fills ? parse_user_fill : parse_user_funding, snapshot);
    // This also runs when read_user_channel refused the frame after seeing the flag: pm_malformed
    // then reports 0 bytes, so no snapshot entry is published that way either. Clearing the
    // overflow flag keeps a snapshot too large for the area from being reported as lost events.
    if (snapshot) {
      // Nothing of a snapshot is published, whatever was staged before its flag was seen.
      b.used = 0;
      b.count = 0;
      b.overflow = false;
      r.kind = PrivateFrameKind::Snapshot;
      counted = &counters.snapshots;
    }
  } else {
    // Unknown channels count as control frames too, and additionally in unknown_channels.
    control = true;
    r.kind = PrivateFrameKind::OtherChannel;
    if (channel == "pong") {
      r.kind = PrivateFrameKind::Pong;
    } else if (channel == "subscriptionResponse") {
      r.kind = PrivateFrameKind::SubscriptionResponse;
    } else if (channel == "error") {
      // The text lies in the parser's string buffer until the next frame is parsed.
      r.kind = PrivateFrameKind::VenueError;
      const simdjson::error_code e = frame.find_field_unordered("data").get_string().get(r.error);
      if (e != SUCCESS) r.error = {};
      // An "error" frame whose "data" is missing or not a string is still a VenueError with empty
      // text; other errors mean broken JSON and make it malformed.
      ok = e == SUCCESS || e == simdjson::NO_SUCH_FIELD || e == simdjson::INCORRECT_TYPE;
    } else {
      counted = &counters.unknown_channels;
    }
  }
  // The wholeness test comes last, as the reads above stop where they have what they need. The
  // control, snapshot and unknown-channel counters move after it, while the entry counters have
  // already moved during the walk.
  if (!ok || !pm_whole(doc, frame)) return pm_malformed(b, r);
  if (control) ++counters.control;
  if (counted != nullptr) ++*counted;
  r.overflow = b.overflow;
  r.bytes = b.used;
  r.count = b.count;
  return r;
}

}  // namespace quovix::venues::hyperliquid
