#pragma once
// The OUCH 5.0 reply reader of the Nasdaq venue: one Sequenced Data payload at a time into
// engine events (acknowledgements, fills, rejects, refused cancels, cancels and order
// done), with the table of live orders the replies refer to.
//
// Every event a message produces is reserved on the ring before the message touches the
// live-order table or the UserRefNums. A full ring stops the message with nothing applied
// (DecodeResult::RingFull); the link keeps its bytes and offers the same packet again, so
// nothing is applied twice or lost. Venue thread only; nothing allocates after
// construction, locks or throws.
//
// Events (little-endian; 40 receive wall clock, 24 the packet's sequence, 32 venue time =
// midnight base + OUCH timestamp; TSC at 48 not stamped):
//   5  ack        64 client order id, 72 order reference text (40), 112 its length,
//                 113 1 for a replace's acknowledgement
//   6  reject / 8 refused cancel: 64 client order id, 72 RejectReason, 76 venue code,
//                 80 text (40, cut to 39 characters), 120 its length
//   7  canceled / 10 done: 64 client order id, 72 order reference text, 112 its length,
//                 120 filled quantity
//   9  fill (256 bytes, FillEvent): order reference and match number as decimal texts.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quovix/codecs/itch/exchange_day_base.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/venues/orders/order_marks.hpp"
#include "venues/nasdaq/ouch_messages.hpp"

namespace quovix {
struct RingWriter;
}

namespace quovix::venues::nasdaq {

// Offsets of the reply fields this reader takes (within the OUCH message, big-endian).
namespace ouch_reply {
inline constexpr std::size_t kTimestamp = 1;   // 8, ns since midnight
inline constexpr std::size_t kUserRefNum = 9;  // 4
namespace accepted {                           // 'A'
inline constexpr std::size_t kSide = 13, kQuantity = 14, kSymbol = 18, kOrderRef = 36, kState = 47,
                             kClOrdId = 48;
}
namespace replaced {  // 'U'
inline constexpr std::size_t kOriginal = 9, kUserRefNum = 13, kSide = 17, kQuantity = 18,
                             kSymbol = 22, kOrderRef = 40, kState = 51, kClOrdId = 52;
}
// The order an Accepted and a Replaced reply both announce: the same fields, each reply at
// its own offsets.
struct AnnouncedAt {
  std::size_t side, quantity, symbol, order_ref, state, cl_ord_id;
};
inline constexpr AnnouncedAt kAcceptedAt{accepted::kSide,   accepted::kQuantity,
                                         accepted::kSymbol, accepted::kOrderRef,
                                         accepted::kState,  accepted::kClOrdId};
inline constexpr AnnouncedAt kReplacedAt{replaced::kSide,   replaced::kQuantity,
                                         replaced::kSymbol, replaced::kOrderRef,
                                         replaced::kState,  replaced::kClOrdId};
namespace executed {  // 'E'
inline constexpr std::size_t kQuantity = 13, kPrice = 17, kLiquidity = 25, kMatch = 26;
}
namespace canceled {  // 'C' and 'D'
inline constexpr std::size_t kQuantity = 13, kReason = 17;
}
namespace rejected {  // 'J'
inline constexpr std::size_t kReason = 13, kClOrdId = 15;
}
namespace modified {  // 'M'
inline constexpr std::size_t kSide = 13, kQuantity = 14;
}
inline constexpr std::size_t kNextUserRefNum = 9;  // 'Q'
inline constexpr std::size_t kEventCode = 9;       // 'S'
}  // namespace ouch_reply

// A live order the replies refer to, keyed by its UserRefNum.
struct OuchOrder {
  uint64_t key;  // UserRefNum
  uint64_t client_order_id;
  uint64_t order_ref;  // the venue's Order Reference Number
  int64_t remaining;   // 1e-8 shares
  int64_t filled;      // 1e-8 shares
  int32_t instrument;  // -1 unknown
  uint8_t side;        // 0 buy, 1 sell
  uint8_t used;
  uint8_t reserved[2];
};
static_assert(sizeof(OuchOrder) == 48);

inline constexpr std::size_t kLiveOrderSlots = 65536;

// Fixed lengths of the accepted reply types, 0 for a letter this reader does not take;
// 'S' (System Event) takes any length from 10.
struct OuchReplyShape {
  uint8_t fixed = 0;
  bool exact = false;  // a message of exactly the fixed length is complete
};
OuchReplyShape ouch_reply_shape(uint8_t type) noexcept;

// The length rule of one reply: true when its length, appendage length and TagValue
// chain are well formed (for 'S': at least 10 bytes). False for unknown types too.
bool ouch_reply_well_formed(const uint8_t* msg, std::size_t len) noexcept;

// The text of a Rejected reason code ("Unknown reject reason" for any other code).
std::string_view ouch_reject_reason_text(uint16_t reason) noexcept;
// Liquidity class of a fill's Liquidity Flag: 1 added, 2 removed, 0 unknown.
uint8_t ouch_liquidity_class(uint8_t flag) noexcept;

enum class DecodeResult : uint8_t {
  Applied = 0,      // handled; its events (if any) are on the ring
  Counted = 1,      // taken without an event: ignored type, unknown reference, no room
  Malformed = 2,    // refused: length rule, side letter or price; nothing changed
  UnknownType = 3,  // refused; nothing changed
  RingFull = 4,     // stopped before anything was applied: offer the message again later
};

struct OuchDecoderCounters {
  uint64_t messages = 0;
  uint64_t events = 0;
  uint64_t unknown_type = 0;
  uint64_t malformed = 0;
  uint64_t unknown_ref = 0;
  uint64_t ring_full = 0;  // messages stopped by a full ring (offered again)
  uint64_t table_full = 0;
  uint64_t ignored = 0;
  uint64_t partial_cancels = 0;
  uint64_t cancel_events = 0;
};

class OuchDecoder {
 public:
  // refs: the encoder's UserRefNumMap (may be null). midnight_ns: wall-clock ns of 00:00
  // New York time of the trading day, the base of the OUCH timestamps. Throws
  // std::bad_alloc.
  OuchDecoder(VenueId venue, UserRefNumMap* refs, int64_t midnight_ns);
  ~OuchDecoder();
  OuchDecoder(const OuchDecoder&) = delete;
  OuchDecoder& operator=(const OuchDecoder&) = delete;

  SymbolMap& symbols() noexcept { return *symbols_; }
  // The day with the dates around it, so a reply is dated by its own day.
  void set_day(const itch::ExchangeDayBase& day) noexcept { day_ = day; }
  const itch::ExchangeDayBase& day() const noexcept { return day_; }
  // The SoupBinTCP sequence number of the packet being decoded, written at 24 of its
  // 128-byte events.
  void set_sequence(uint64_t sequence) noexcept { sequence_ = sequence; }

  // One Sequenced Data payload (the OUCH message, len bytes).
  DecodeResult on_message(const uint8_t* msg, std::size_t len, int64_t recv_ts,
                          RingWriter& events) noexcept;

  // The client order id a reply names: UserRefNums first, then a "qv" ClOrdID text
  // (14 bytes, or null), then the live-order table; 0 when none is known.
  uint64_t order_id_for(uint32_t user_ref, const uint8_t* clordid) const noexcept;
  // Ends an order: out of the live-order table and both directions of the UserRefNums.
  void forget_user_ref(uint32_t user_ref) noexcept;
  // One Order Canceled (or AIQ Canceled) reply; timestamp in ns since midnight.
  DecodeResult on_order_canceled(uint64_t timestamp, uint32_t user_ref, uint32_t decrement,
                                 uint8_t reason, int64_t recv_ts, RingWriter& events) noexcept;

  const OuchOrder* find_order(uint32_t user_ref) const noexcept;
  uint64_t live_orders() const noexcept { return live_count_; }
  const OuchOrder* live_table() const noexcept { return orders_; }
  const OuchDecoderCounters& counters() const noexcept { return counters_; }
  uint8_t last_system_event() const noexcept { return system_event_; }

 private:
  DecodeResult on_accepted(const uint8_t* m, int64_t recv_ts, RingWriter& events) noexcept;
  DecodeResult on_replaced(const uint8_t* m, int64_t recv_ts, RingWriter& events) noexcept;
  DecodeResult on_executed(const uint8_t* m, int64_t recv_ts, RingWriter& events) noexcept;
  DecodeResult on_cancel_reject(const uint8_t* m, int64_t recv_ts, RingWriter& events) noexcept;
  DecodeResult on_rejected(const uint8_t* m, int64_t recv_ts, RingWriter& events) noexcept;
  DecodeResult on_modified(const uint8_t* m) noexcept;
  // What an announcing reply says of order ref, read at the reply's offsets, with ring room
  // reserved for its ack (and its end, when the reply says the order is dead). False, with
  // the result to return, when the reply goes no further.
  struct Announced {
    int side = 0;
    uint64_t id = 0;
    int32_t instrument = 0;
    uint64_t order_ref = 0;
    bool dead = false;
    uint8_t* events = nullptr;
  };
  bool read_announced(const uint8_t* m, uint32_t ref, const ouch_reply::AnnouncedAt& at,
                      RingWriter& events, Announced& out, DecodeResult& stop) noexcept;
  // A live announced order into the table, remaining from the reply, filled carried over.
  void store_announced(const uint8_t* m, uint32_t ref, const ouch_reply::AnnouncedAt& at,
                       const Announced& a, int64_t filled) noexcept;
  // Reserves bytes for this message's events; counts the stop when the ring is full.
  uint8_t* reserve(RingWriter& events, uint32_t bytes) noexcept;
  void commit(RingWriter& events, uint32_t count) noexcept;
  void store_order(const OuchOrder& order) noexcept;
  int64_t venue_time(uint64_t timestamp, int64_t recv_ts) const noexcept;

  VenueId venue_;
  UserRefNumMap* refs_;
  itch::ExchangeDayBase day_;
  uint64_t sequence_ = 0;
  SymbolMap* symbols_ = nullptr;
  OuchOrder* orders_ = nullptr;  // kLiveOrderSlots, in the block below
  void* block_ = nullptr;
  std::size_t block_len_ = 0;
  uint64_t live_count_ = 0;
  OuchDecoderCounters counters_;
  uint8_t system_event_ = 0;
};

// A reconcile round with no order rows: the start record (the in-flight floor of marks,
// flags 1) and the end record, published together. False, with nothing written, when the
// ring cannot take both; the caller tries again.
bool publish_empty_reconcile(OrderMarks& marks, RingWriter& events, uint8_t venue,
                             int64_t now_ns) noexcept;

}  // namespace quovix::venues::nasdaq
