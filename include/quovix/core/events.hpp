#pragma once
// The header of every ring message, the common 128-byte event, and the producers the
// venue adapters call to report link states and refused orders or cancels.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quovix/core/ids.hpp"
#include "quovix/core/reasons.hpp"

namespace quovix {

struct RingWriter;

// The type byte of an EventHeader. The numbers are journaled and exchanged with other
// processes; never renumber them. 30 and above mean nothing to the engine.
enum class EventType : uint8_t {
  Padding = 0,  // the ring's wrap padding, never an event
  BookUpdate = 1,
  BookSnapshot = 2,
  TopOfBook = 3,
  Trade = 4,
  OrderAck = 5,
  OrderReject = 6,
  OrderCanceled = 7,
  CancelReject = 8,
  Fill = 9,  // 256 bytes
  OrderStatus = 10,
  PositionReport = 11,
  TimerFired = 12,
  Control = 13,
  LinkState = 14,
  ReconcileDone = 15,
  LatencySummary = 16,
  NewOrder = 17,
  CancelOrder = 18,
  ReplaceOrder = 19,
  L3Add = 20,
  L3Execute = 21,
  L3Delete = 22,
  L3Replace = 23,
  Ticker = 24,  // 192 bytes
  SessionMarker = 25,
  ParamUpdate = 26,  // 448 bytes
  Funding = 27,
  BalanceReport = 28,
  MarkPrice = 29,
};

inline constexpr uint8_t kEventVersion = 1;
inline constexpr uint8_t kNoVenueIndex = 255;
inline constexpr uint32_t kNoInstrumentIndex = 4294967295u;
inline constexpr uint32_t kEventBytes = 128;

// At the start of every ring message, little-endian:
//   0  4  length of the whole message, a multiple of 64
//   4  1  type (0 = wrap padding)
//   5  1  version, 1
//   6  1  venue index (255 = none)
//   7  1  flags
//   8  4  instrument index (4,294,967,295 = none, or every instrument of the venue)
struct EventHeader {
  uint32_t length;
  EventType type;
  uint8_t version;
  uint8_t venue;
  uint8_t flags;
  uint32_t instrument;
};
static_assert(sizeof(EventHeader) == 12);
static_assert(offsetof(EventHeader, type) == 4 && offsetof(EventHeader, version) == 5);
static_assert(offsetof(EventHeader, venue) == 6 && offsetof(EventHeader, flags) == 7);
static_assert(offsetof(EventHeader, instrument) == 8);

// The 128-byte event:
//   0   12  EventHeader, length 128
//   12  28  type-specific
//   40   8  wall clock at publication, ns since the epoch (CLOCK_REALTIME)
//   48   8  time-stamp counter at publication (0 = not stamped)
//   56   8  type-specific
//   64  64  payload
struct Event {
  EventHeader header;
  uint8_t fields[28];
  int64_t wall_ns;
  uint64_t tsc;
  uint8_t word[8];
  uint8_t payload[64];
};
static_assert(sizeof(Event) == kEventBytes);
static_assert(offsetof(Event, fields) == 12 && offsetof(Event, wall_ns) == 40);
static_assert(offsetof(Event, tsc) == 48 && offsetof(Event, word) == 56);
static_assert(offsetof(Event, payload) == 64);

enum class LinkState : uint8_t {
  Disconnected = 0,
  Connecting = 1,
  Live = 2,
  Stale = 3,
  Resyncing = 4,
  Dead = 5,
};
std::string_view to_string(LinkState state) noexcept;  // "Disconnected" .. "Dead", else "?"

enum class LinkClass : uint8_t {
  MarketData = 0,  // the venue's market-data connection
  Private = 1,     // its account or order connection
};

// Link state of a connection state 1..8 (Resolving .. Subscribing connect, 7 is Live,
// 8 is Stale); every other state (Idle, Closing, Backoff) is Disconnected.
constexpr LinkState link_state_of_connection(uint8_t connection_state) noexcept {
  constexpr LinkState kTable[8] = {
      LinkState::Connecting, LinkState::Connecting, LinkState::Connecting, LinkState::Connecting,
      LinkState::Connecting, LinkState::Connecting, LinkState::Live,       LinkState::Stale};
  return connection_state >= 1 && connection_state <= 8 ? kTable[connection_state - 1]
                                                        : LinkState::Disconnected;
}

// Type 14. The instrument is 4,294,967,295 (the whole venue); the counter is not stamped.
//   64  1  LinkState
//   65  1  LinkClass
struct LinkStateEvent {
  EventHeader header;
  uint8_t fields[28];
  int64_t wall_ns;
  uint64_t tsc;
  uint8_t word[8];
  LinkState state;
  LinkClass link_class;
  uint8_t reserved[62];
};
static_assert(sizeof(LinkStateEvent) == kEventBytes);
static_assert(offsetof(LinkStateEvent, state) == 64);
static_assert(offsetof(LinkStateEvent, link_class) == 65);

// Types 6 (order reject) and 8 (cancel reject):
//   64   8  client order id
//   72   1  RejectReason
//   76   4  the venue's own numeric error code (signed; 0 when none)
//   80  40  reason text, zero-filled
//   120  1  length of the reason text, 0..40
struct RejectEvent {
  EventHeader header;
  uint8_t fields[28];
  int64_t wall_ns;
  uint64_t tsc;
  uint8_t word[8];
  uint64_t client_order_id;
  RejectReason reason;
  uint8_t flags;  // kRejectOutcomeOpen
  uint8_t reserved0[2];
  int32_t venue_code;
  char text[40];
  uint8_t text_len;
  uint8_t reserved1[7];
};
static_assert(sizeof(RejectEvent) == kEventBytes);
static_assert(offsetof(RejectEvent, client_order_id) == 64);
static_assert(offsetof(RejectEvent, reason) == 72);
static_assert(offsetof(RejectEvent, flags) == 73);
static_assert(offsetof(RejectEvent, venue_code) == 76);
// A refused cancel whose "unknown order" may as well mean the order has just filled (the
// venue answers both alike): the order stays open until a fill or a snapshot taken with
// the venue's executions replayed settles it.
inline constexpr uint8_t kRejectOutcomeOpen = 1u << 0;
static_assert(offsetof(RejectEvent, text) == 80);
static_assert(offsetof(RejectEvent, text_len) == 120);
inline constexpr std::size_t kRejectTextMax = 40;

// Producers. Each writes one 128-byte event into the venue's input ring through w;
// false when the ring stayed full (the writer has counted it; the event is lost).
bool publish_link_state(RingWriter& w, VenueId venue, LinkState state) noexcept;
bool publish_link_state_for(RingWriter& w, VenueId venue, LinkClass link_class,
                            LinkState state) noexcept;
// Texts longer than 40 characters are cut to their first 40.
bool publish_order_reject(RingWriter& w, VenueId venue, InstrumentId instrument, ClientOrderId id,
                          RejectReason reason, std::string_view text) noexcept;
// An order reject with reason TransportFull.
bool publish_order_reject_text(RingWriter& w, VenueId venue, InstrumentId instrument,
                               ClientOrderId id, std::string_view text) noexcept;
// Type 8: the venue refused to cancel the order.
bool publish_order_failure(RingWriter& w, VenueId venue, InstrumentId instrument, ClientOrderId id,
                           RejectReason reason, std::string_view text) noexcept;

}  // namespace quovix
