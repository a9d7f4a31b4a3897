#pragma once
// The events a venue writes on its order-event ring for the engine: acknowledgements (5),
// rejects (6), cancels (7), refused cancels (8), fills (9), positions (11), kill requests
// (13) and replayed funding payments (27), and the type-28 balance row of streaming
// balance updates.
//
// Every writer builds the whole event locally (texts cut to 40 bytes, every other byte
// zero), stamps CLOCK_REALTIME at 40 and the serialising TSC right after it at 48, then
// reserves, copies and commits; true when the event was committed. A full ring drops the
// event (the ring writer counts it). Venue thread only; nothing allocates or throws.
//
// A command that cannot be sent is answered with emit_order_reject (type 6) for a new
// order or a replace, and with emit_cancel_reject (type 8, never 6) for a cancel.

#include <cstdint>
#include <string_view>

#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"

namespace quovix {
struct RingWriter;
}

namespace quovix::venues {

// Type 5, 128 bytes: 64 client order id, 72 venue order id (40), 112 its length,
// 113 amend flag (1: answers an amendment of a working order), 32 venue time.
inline constexpr std::size_t kAckClientIdAt = 64;
inline constexpr std::size_t kAckVenueIdAt = 72;
inline constexpr std::size_t kAckVenueIdLenAt = 112;
inline constexpr std::size_t kAckAmendAt = 113;
// Type 7, 128 bytes: 64 client order id, 72 venue order id (40), 112 its length,
// 120 late-executed quantity, 32 venue time.
inline constexpr std::size_t kCanceledLateQtyAt = 120;
// Type 13, 128 bytes: 64 control command (8: kill this venue), 72 kill reason (8 bytes).
inline constexpr std::size_t kKillCommandAt = 64;
inline constexpr std::size_t kKillReasonAt = 72;
inline constexpr uint8_t kControlKillVenue = 8;
// Common: 32 venue time (ns, 0 none), 40 local time, 48 TSC.
inline constexpr std::size_t kVenueTimeAt = 32;
// Fill flag bit 0 (every fill emit_fill writes) and bit 1 (the caller's: the fill names
// no order yet, an order lookup is pending).
inline constexpr uint8_t kFillLookupPending = 1u << 1;

bool emit_order_ack(RingWriter& w, VenueId venue, InstrumentId instrument, ClientOrderId id,
                    std::string_view venue_order_id, bool amend, int64_t venue_ns) noexcept;
bool emit_order_reject(RingWriter& w, VenueId venue, InstrumentId instrument, ClientOrderId id,
                       RejectReason reason, int32_t venue_code, std::string_view text) noexcept;
// flags: kRejectOutcomeOpen when the venue's answer leaves open whether the order filled.
bool emit_cancel_reject(RingWriter& w, VenueId venue, InstrumentId instrument, ClientOrderId id,
                        RejectReason reason, int32_t venue_code, std::string_view text,
                        uint8_t flags = 0) noexcept;
bool emit_order_canceled(RingWriter& w, VenueId venue, InstrumentId instrument, ClientOrderId id,
                         std::string_view venue_order_id, int64_t late_qty,
                         int64_t venue_ns) noexcept;

// Where and when one event happened: the header's venue and instrument, the venue time,
// and the caller's receive time and TSC.
struct StreamStamp {
  uint8_t venue;
  uint32_t instrument;
  int64_t venue_ns;
  int64_t receive_ns;
  uint64_t receive_tsc;
};

// One execution; venue time = trade_ms x 1,000,000 (the emit_ writers).
struct FillFields {
  ClientOrderId client_order_id;  // none when the fill names no order of this system
  std::string_view venue_order_id;
  std::string_view trade_id;
  uint8_t side = 0;  // 0 buy, 1 sell
  int64_t price = 0;
  int64_t qty = 0;
  int64_t fee = 0;
  FeeAsset fee_asset = FeeAsset::Quote;
  FillLiquidity liquidity = FillLiquidity::Unknown;
  int64_t trade_ms = 0;
  uint8_t flags = 0;  // kFillLookupPending; emit_fill always adds bit 0
  int64_t cumulative = 0;  // filled after this execution; 0: not reported
  int64_t remaining = 0;
};
// A fill read back from the account's history (replayed).
bool emit_fill(RingWriter& w, VenueId venue, InstrumentId instrument,
               const FillFields& fill) noexcept;
// A fill of the venue's live account view (a stream, or a fetch it prompted): flags as given.
bool emit_live_fill(RingWriter& w, VenueId venue, InstrumentId instrument,
                    const FillFields& fill) noexcept;
// The one writer of the fill event (type 9, 256 bytes) into out, for every venue: every
// byte zeroed, then the stamp (venue time at 32, receive time at 40, TSC at 48), the
// fields and fill.flags as given, the ids cut to 40 bytes; trade_ms is not read (the stamp
// holds the venue time). Publishes nothing. A venue whose ids are integers reaches it
// through write_fill_event(out, at, StreamFill) (user_event_layout.hpp).
void write_fill_event(uint8_t* out, const StreamStamp& at, const FillFields& fill) noexcept;
// The quantities of a fill already written (staged, not yet published), for a venue that
// learns the order's totals only when the fill reaches its order shadow: the cumulative
// filled quantity at 176 and the remaining one at 184; no other byte changes.
void set_fill_quantities(uint8_t* fill, int64_t cumulative, int64_t remaining) noexcept;
// The cumulative quantity alone, the remaining figure the venue gave kept.
void set_fill_cumulative(uint8_t* fill, int64_t cumulative) noexcept;
// The side at 200 (0 buy, 1 sell), for a venue whose order shadow knows it better than
// the frame did.
void set_fill_side(uint8_t* fill, uint8_t side) noexcept;

// Type 27, 128 bytes: one funding payment. 64 the amount (1e-8; negative: paid), 72 the
// venue's id of the payment (40) with its length at 112, 113 the asset code (8) with its
// length at 121, 122 1 when read back from the account's history (emit_funding's always
// are; the engine books each id once either way), 32 venue time = time_ms x 1,000,000.
inline constexpr std::size_t kFundingAmountAt = 64;
inline constexpr std::size_t kFundingIdAt = 72;
inline constexpr std::size_t kFundingIdLenAt = 112;
inline constexpr std::size_t kFundingAssetAt = 113;
inline constexpr std::size_t kFundingAssetLenAt = 121;
inline constexpr std::size_t kFundingReplayedAt = 122;

struct FundingFields {
  int64_t amount = 0;
  std::string_view funding_id;  // cut to 40 bytes
  std::string_view asset;       // cut to 8 bytes
  int64_t time_ms = 0;
};
bool emit_funding(RingWriter& w, VenueId venue, InstrumentId instrument,
                  const FundingFields& funding) noexcept;
// The same event built into out (128 bytes) for a caller that batches its events: the
// stamps at 40 and 48 left 0, replayed at 122 as given; publishes nothing.
void write_funding_event(uint8_t* out, VenueId venue, InstrumentId instrument,
                         const FundingFields& funding, bool replayed) noexcept;

// Type 11, 128 bytes: a position the venue reports, 64 quantity (1e-8, signed), 72 entry
// price (1e-8, 0 none); venue time 0.
inline constexpr std::size_t kPositionReportQtyAt = 64;
inline constexpr std::size_t kPositionReportPriceAt = 72;
bool emit_position(RingWriter& w, VenueId venue, InstrumentId instrument, int64_t qty,
                   int64_t entry_price) noexcept;

bool emit_venue_halt(RingWriter& w, VenueId venue, KillReason reason) noexcept;

// Fills out as a type-28 balance row (instrument none, TSC 0); publishes nothing. The
// extra amount and flag bit 3 are set when values has one; venue time is time_ms x
// 1,000,000 when time_ms > 0, else 0. An asset code is cut to 8 bytes.
void make_venue_event(BalanceRecord& out, VenueId venue, std::string_view asset,
                      const BalanceValues& values, int64_t time_ms, uint8_t flags) noexcept;

// Fills out as a type-15 record of kind (kReconcileStart .. kReconcileEnd): header,
// wall time and kind, every other byte zero; publishes nothing.
void make_venue_event(ReconcileRecord& out, VenueId venue, uint32_t instrument,
                      uint8_t kind) noexcept;

// A venue's one-shot kill report: the latch closes only once the event is committed, so a
// report before attach (no ring) or into a full ring can be made again.
struct VenueFatalLatch {
  bool reported = false;
};

// Publishes a type-13 kill request on order_events and logs ERROR "{}: asking the engine
// to kill this venue ({})"; does nothing when the latch is closed or order_events is
// null. True when this call committed the event.
bool report_venue_fatal(VenueFatalLatch& latch, RingWriter* order_events, VenueId venue,
                        std::string_view venue_name, KillReason reason) noexcept;

}  // namespace quovix::venues
