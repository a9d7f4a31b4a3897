#include "quovix/venues/events/venue_events.hpp"

#include <cstring>

#include "quovix/core/clock.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::venues {
namespace {

constexpr std::size_t kTextMax = 40;

template <class T>
void put(uint8_t* buf, std::size_t at, T v) noexcept {
  std::memcpy(buf + at, &v, sizeof v);
}

// The header of a zeroed event buffer.
void start(uint8_t* buf, uint32_t length, EventType type, VenueId venue,
           uint32_t instrument) noexcept {
  std::memset(buf, 0, length);
  const EventHeader h{length, type, kEventVersion, venue.get(), 0, instrument};
  std::memcpy(buf, &h, sizeof h);
}

// Up to 40 bytes of text at `at`, its stored length at len_at.
void put_text(uint8_t* buf, std::size_t at, std::size_t len_at, std::string_view text) noexcept {
  const std::size_t n = text.size() < kTextMax ? text.size() : kTextMax;
  if (n != 0) std::memcpy(buf + at, text.data(), n);
  buf[len_at] = static_cast<uint8_t>(n);
}

// Local time, then the TSC right after it; reserve, copy, commit.
bool publish(RingWriter& w, uint8_t* buf, uint32_t length) noexcept {
  put(buf, 40, wall_clock_ns());
  put(buf, 48, TscClock::tsc_serialising_source());
  uint8_t* p = w.reserve(length);
  if (p == nullptr) return false;
  std::memcpy(p, buf, length);
  w.commit();
  return true;
}

bool emit_reject(RingWriter& w, EventType type, VenueId venue, InstrumentId instrument,
                 ClientOrderId id, RejectReason reason, int32_t venue_code,
                 std::string_view text, uint8_t flags = 0) noexcept {
  alignas(8) uint8_t buf[kEventBytes];
  start(buf, kEventBytes, type, venue, instrument.get());
  put(buf, offsetof(RejectEvent, client_order_id), id.get());
  put(buf, offsetof(RejectEvent, reason), reason);
  put(buf, offsetof(RejectEvent, flags), flags);
  put(buf, offsetof(RejectEvent, venue_code), venue_code);
  put_text(buf, offsetof(RejectEvent, text), offsetof(RejectEvent, text_len), text);
  return publish(w, buf, kEventBytes);
}

// ms to ns; a value no real clock gives (beyond year 2262) becomes 0, "not given".
int64_t ms_to_ns(int64_t ms) noexcept {
  int64_t ns = 0;
  return __builtin_mul_overflow(ms, int64_t{1'000'000}, &ns) ? 0 : ns;
}

}  // namespace

bool emit_order_ack(RingWriter& w, VenueId venue, InstrumentId instrument, ClientOrderId id,
                    std::string_view venue_order_id, bool amend, int64_t venue_ns) noexcept {
  alignas(8) uint8_t buf[kEventBytes];
  start(buf, kEventBytes, EventType::OrderAck, venue, instrument.get());
  put(buf, kVenueTimeAt, venue_ns);
  put(buf, kAckClientIdAt, id.get());
  put_text(buf, kAckVenueIdAt, kAckVenueIdLenAt, venue_order_id);
  buf[kAckAmendAt] = amend ? 1 : 0;
  return publish(w, buf, kEventBytes);
}

bool emit_order_reject(RingWriter& w, VenueId venue, InstrumentId instrument, ClientOrderId id,
                       RejectReason reason, int32_t venue_code, std::string_view text) noexcept {
  return emit_reject(w, EventType::OrderReject, venue, instrument, id, reason, venue_code, text);
}

bool emit_cancel_reject(RingWriter& w, VenueId venue, InstrumentId instrument, ClientOrderId id,
                        RejectReason reason, int32_t venue_code, std::string_view text,
                        uint8_t flags) noexcept {
  return emit_reject(w, EventType::CancelReject, venue, instrument, id, reason, venue_code, text,
                     flags);
}

bool emit_order_canceled(RingWriter& w, VenueId venue, InstrumentId instrument, ClientOrderId id,
                         std::string_view venue_order_id, int64_t late_qty,
                         int64_t venue_ns) noexcept {
  alignas(8) uint8_t buf[kEventBytes];
  start(buf, kEventBytes, EventType::OrderCanceled, venue, instrument.get());
  put(buf, kVenueTimeAt, venue_ns);
  put(buf, kAckClientIdAt, id.get());
  put_text(buf, kAckVenueIdAt, kAckVenueIdLenAt, venue_order_id);
  put(buf, kCanceledLateQtyAt, late_qty);
  return publish(w, buf, kEventBytes);
}

namespace {

bool publish_fill(RingWriter& w, VenueId venue, InstrumentId instrument, const FillFields& fill,
                  uint8_t flags) noexcept {
  alignas(8) uint8_t buf[kFillEventBytes];
  FillFields f = fill;
  f.flags = flags;
  write_fill_event(buf, StreamStamp{venue.get(), instrument.get(), ms_to_ns(fill.trade_ms), 0, 0},
                   f);
  return publish(w, buf, kFillEventBytes);
}

}  // namespace

bool emit_fill(RingWriter& w, VenueId venue, InstrumentId instrument,
               const FillFields& fill) noexcept {
  return publish_fill(w, venue, instrument, fill, static_cast<uint8_t>(fill.flags | kFillReplayed));
}

bool emit_live_fill(RingWriter& w, VenueId venue, InstrumentId instrument,
                    const FillFields& fill) noexcept {
  return publish_fill(w, venue, instrument, fill, fill.flags);
}

void write_fill_event(uint8_t* out, const StreamStamp& at, const FillFields& fill) noexcept {
  start(out, kFillEventBytes, EventType::Fill, VenueId{at.venue}, at.instrument);
  put(out, offsetof(FillEvent, venue_ns), at.venue_ns);
  put(out, offsetof(FillEvent, wall_ns), at.receive_ns);
  put(out, offsetof(FillEvent, tsc), at.receive_tsc);
  put(out, offsetof(FillEvent, client_order_id), fill.client_order_id.get());
  put_text(out, offsetof(FillEvent, venue_order_id), offsetof(FillEvent, venue_order_id_len),
           fill.venue_order_id);
  put_text(out, offsetof(FillEvent, execution_id), offsetof(FillEvent, execution_id_len),
           fill.trade_id);
  put(out, offsetof(FillEvent, price), fill.price);
  put(out, offsetof(FillEvent, qty), fill.qty);
  put(out, offsetof(FillEvent, cumulative), fill.cumulative);
  put(out, offsetof(FillEvent, remaining), fill.remaining);
  put(out, offsetof(FillEvent, fee), fill.fee);
  out[offsetof(FillEvent, side)] = fill.side;
  out[offsetof(FillEvent, liquidity)] = static_cast<uint8_t>(fill.liquidity);
  out[offsetof(FillEvent, fee_asset)] = static_cast<uint8_t>(fill.fee_asset);
  out[offsetof(FillEvent, fill_flags)] = fill.flags;
}

void set_fill_quantities(uint8_t* fill, int64_t cumulative, int64_t remaining) noexcept {
  put(fill, offsetof(FillEvent, cumulative), cumulative);
  put(fill, offsetof(FillEvent, remaining), remaining);
}

void set_fill_cumulative(uint8_t* fill, int64_t cumulative) noexcept {
  put(fill, offsetof(FillEvent, cumulative), cumulative);
}

void set_fill_side(uint8_t* fill, uint8_t side) noexcept { fill[offsetof(FillEvent, side)] = side; }

void write_funding_event(uint8_t* out, VenueId venue, InstrumentId instrument,
                         const FundingFields& funding, bool replayed) noexcept {
  start(out, kEventBytes, EventType::Funding, venue, instrument.get());
  put(out, kVenueTimeAt, ms_to_ns(funding.time_ms));
  put(out, kFundingAmountAt, funding.amount);
  put_text(out, kFundingIdAt, kFundingIdLenAt, funding.funding_id);
  const std::size_t n = funding.asset.size() < 8 ? funding.asset.size() : 8;
  if (n != 0) std::memcpy(out + kFundingAssetAt, funding.asset.data(), n);
  out[kFundingAssetLenAt] = static_cast<uint8_t>(n);
  out[kFundingReplayedAt] = replayed ? 1 : 0;
}

bool emit_funding(RingWriter& w, VenueId venue, InstrumentId instrument,
                  const FundingFields& funding) noexcept {
  alignas(8) uint8_t buf[kEventBytes];
  write_funding_event(buf, venue, instrument, funding, true);
  return publish(w, buf, kEventBytes);
}

bool emit_position(RingWriter& w, VenueId venue, InstrumentId instrument, int64_t qty,
                   int64_t entry_price) noexcept {
  alignas(8) uint8_t buf[kEventBytes];
  start(buf, kEventBytes, EventType::PositionReport, venue, instrument.get());
  put(buf, kPositionReportQtyAt, qty);
  put(buf, kPositionReportPriceAt, entry_price);
  return publish(w, buf, kEventBytes);
}

bool emit_venue_halt(RingWriter& w, VenueId venue, KillReason reason) noexcept {
  alignas(8) uint8_t buf[kEventBytes];
  start(buf, kEventBytes, EventType::Control, venue, kNoInstrumentIndex);
  buf[kKillCommandAt] = kControlKillVenue;
  put(buf, kKillReasonAt, static_cast<uint64_t>(reason));
  return publish(w, buf, kEventBytes);
}

void make_venue_event(BalanceRecord& out, VenueId venue, std::string_view asset,
                      const BalanceValues& values, int64_t time_ms, uint8_t flags) noexcept {
  std::memset(&out, 0, sizeof out);
  out.header = EventHeader{kEventBytes, EventType::BalanceReport, kEventVersion, venue.get(), 0,
                           kNoInstrumentIndex};
  out.venue_ns = time_ms > 0 ? ms_to_ns(time_ms) : 0;
  out.wall_ns = wall_clock_ns();
  out.free = values.free;
  out.locked = values.locked;
  out.total = values.total;
  out.equity = values.equity;
  out.maintenance = values.maintenance;
  const std::size_t n = asset.size() < sizeof out.name ? asset.size() : sizeof out.name;
  if (n != 0) std::memcpy(out.name, asset.data(), n);
  out.name_len = static_cast<uint8_t>(n);
  out.row_flags = flags;
  if (values.has_extra) {
    out.row_flags = static_cast<uint8_t>(out.row_flags | kBalanceRowExtra);
    out.extra = values.extra;
  }
}

void make_venue_event(ReconcileRecord& out, VenueId venue, uint32_t instrument,
                      uint8_t kind) noexcept {
  std::memset(&out, 0, sizeof out);
  out.header = EventHeader{kReconcileRecordBytes, EventType::ReconcileDone, kEventVersion,
                           venue.get(), 0, instrument};
  out.wall_ns = wall_clock_ns();
  out.kind = kind;
}

bool report_venue_fatal(VenueFatalLatch& latch, RingWriter* order_events, VenueId venue,
                        std::string_view venue_name, KillReason reason) noexcept {
  if (latch.reported || order_events == nullptr) return false;
  if (!emit_venue_halt(*order_events, venue, reason)) return false;
  latch.reported = true;
  QUOVIX_LOG_ERROR("{}: asking the engine to kill this venue ({})", venue_name, to_string(reason));
  return true;
}

}  // namespace quovix::venues
