#pragma once
// OUCH 5.0 order entry of the Nasdaq venue: the instrument symbols, the UserRefNums that
// name orders on the wire, and the writers of Enter, Replace and Cancel Order, each behind
// its 3-byte SoupBinTCP Unsequenced Data header. No I/O: the venue sends the bytes and
// answers a refusal with reject_locally. Venue thread only; after construction nothing
// here allocates, locks or throws.
//
// Enter Order (47 bytes + appendage), big-endian:
//    0 1 'O'          1 4 UserRefNum     5 1 side 'B'/'S'    6 4 shares
//   10 8 symbol      18 8 price (1e-4)  26 1 TIF '0'/'3'    27 4 order block "YPNN"
//   31 14 ClOrdID    45 2 appendage length, then TagValue elements {len, tag, value}
// Replace Order (40): 0 'U', 1 original UserRefNum, 5 new UserRefNum, 9 shares, 13 price,
//   21 TIF, 22 display, 23 intermarket sweep, 24 ClOrdID (14), 38 appendage length 0.
// Cancel Order (11): 0 'X', 1 UserRefNum, 5 Quantity 0 (the shares to leave), 9 appendage
// length 0.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quovix/core/reasons.hpp"
#include "quovix/venues/orders/order_command_view.hpp"

namespace quovix::venues::nasdaq {

// Big-endian field access of the OUCH and SoupBinTCP layouts.
namespace ouch_wire {
inline void put_be16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline void put_be64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline uint16_t be16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>((uint16_t{p[0]} << 8) | p[1]);
}
inline uint32_t be32(const uint8_t* p) noexcept {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t be64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
}  // namespace ouch_wire

// ---- Symbols ------------------------------------------------------------------------

inline constexpr uint32_t kSymbolIds = 4096;  // instrument ids 0..4095
inline constexpr uint32_t kSymbolSlots = 8192;
inline constexpr uint64_t kSymbolMaxEntries = 7168;  // keeps probe runs short
inline constexpr std::size_t kSymbolBytes = 8;

struct SymbolSlot {
  uint64_t key;        // the blank-padded symbol read big-endian
  int32_t instrument;  // -1 when free
  uint32_t used;
};
static_assert(sizeof(SymbolSlot) == 16);

// Instrument id <-> 8-byte blank-padded OUCH symbol. One in the encoder, one in the
// decoder; the venue binds both when it subscribes.
struct SymbolMap {
  char symbols[kSymbolIds][kSymbolBytes];
  uint8_t bound[kSymbolIds];
  uint64_t count;
  alignas(64) SymbolSlot table[kSymbolSlots];
  uint64_t reserved;

  SymbolMap() noexcept;
  // Refused unless 1 <= length <= 8 and instrument <= 4095, or when the table already
  // holds 7,168 symbols. Binding a bound symbol again moves it to the new id.
  bool bind(const char* symbol, std::size_t length, uint32_t instrument) noexcept;
  // The instrument of 8 symbol bytes as sent (blank-padded), or -1.
  int32_t lookup(const char* symbol8) const noexcept;
  // The 8 padded bytes of a bound instrument, or null.
  const char* symbol_of(uint32_t instrument) const noexcept;
};

int32_t instrument_for_symbol(const SymbolMap& map, const char* symbol8) noexcept;

// Writes value in decimal into a 40-byte zero-filled text field followed by its length
// byte (dest holds 41 bytes); returns the length (1..20).
uint8_t decimal_text(uint8_t* dest, uint64_t value) noexcept;

// ---- UserRefNums --------------------------------------------------------------------

// Client order id <-> UserRefNum, both ways. Each direction is a direct table indexed by
// the key's low 17 bits (a free slot holds key 0: neither id 0 nor UserRefNum 0 is ever
// stored) plus a small open-addressing table for the keys whose direct slot is taken.
// One block of memory, allocated by the constructor.
class UserRefNumMap {
 public:
  static constexpr std::size_t kDirectSlots = std::size_t{1} << 17;
  static constexpr std::size_t kOverflowSlots = 4096;
  static constexpr uint64_t kOverflowMax = 3584;

  struct DirectSlot {
    uint64_t key;
    uint64_t value;
  };
  struct OverflowSlot {
    uint64_t key;
    uint64_t value;
    uint8_t used;
    uint8_t reserved[7];
  };
  // One direction's tables and counts.
  struct Direction {
    DirectSlot* direct = nullptr;
    OverflowSlot* overflow = nullptr;
    uint64_t count = 0;           // entries in both tables
    uint64_t overflow_count = 0;  // of them in the overflow table
  };

  UserRefNumMap();  // throws std::bad_alloc
  ~UserRefNumMap();
  UserRefNumMap(const UserRefNumMap&) = delete;
  UserRefNumMap& operator=(const UserRefNumMap&) = delete;

  // The id's UserRefNum, a new one when it has none; 0 for id 0, once the numbers are
  // used up, or when an overflow table is full (nothing is stored then).
  uint32_t assign(uint64_t client_order_id) noexcept;
  uint32_t user_ref_of(uint64_t client_order_id) const noexcept;  // 0 when none
  uint64_t client_id_of(uint32_t user_ref) const noexcept;        // 0 when none
  // Removes the UserRefNum and its client order id from both directions.
  void remove_ref(uint32_t user_ref) noexcept;
  // The venue's account reports its next UserRefNum: taken when it is larger.
  void raise_next(uint32_t next) noexcept;
  // The port's last UserRefNum of the day is kept in word (8-byte aligned, outliving the
  // map; high 32 bits the day, low 32 bits the number) from now on: a word of this day
  // raises the next number past it, since the venue ignores an order whose UserRefNum is
  // not above the last it took that day. At set-up, and again when the day turns.
  void keep_last_in(int64_t* word, uint32_t day) noexcept;

  uint32_t next() const noexcept { return next_; }
  // Orders holding a UserRefNum (working or in flight).
  uint64_t size() const noexcept { return forward_.count; }
  const Direction& forward() const noexcept { return forward_; }
  const Direction& reverse() const noexcept { return reverse_; }

 private:
  static bool insert(Direction& d, uint64_t key, uint64_t value) noexcept;
  static uint64_t find(const Direction& d, uint64_t key) noexcept;
  static void erase(Direction& d, uint64_t key) noexcept;

  void* block_ = nullptr;
  std::size_t block_len_ = 0;
  Direction forward_;  // client order id -> UserRefNum
  Direction reverse_;  // UserRefNum -> client order id
  uint32_t next_ = 1;
  int64_t* kept_ = nullptr;
  uint64_t kept_day_ = 0;
};

// ---- Order entry --------------------------------------------------------------------

inline constexpr std::size_t kSoupPacketHeader = 3;  // 16-bit length, 'U'
inline constexpr std::size_t kEnterOrderBytes = 47;
inline constexpr std::size_t kReplaceOrderBytes = 40;
inline constexpr std::size_t kCancelOrderBytes = 11;
inline constexpr std::size_t kOuchClOrdIdBytes = 14;
// Enter Order with every appendage element (Firm 6, MinQty 6, PostOnly 3).
inline constexpr std::size_t kOuchMaxMessage = 62;
inline constexpr std::size_t kOuchMaxPacket = kSoupPacketHeader + kOuchMaxMessage;

// Orders that may hold UserRefNums at once: every acknowledged one needs a live-order
// entry, and that table stays at most 7/8 full.
inline constexpr uint64_t kOrderTableLimit = 57343;

// Price and quantity limits in 1e-8 units.
inline constexpr int64_t kShareUnits = 100'000'000;
inline constexpr int64_t kPriceStep = 10'000;             // 0.0001
inline constexpr int64_t kMaxPrice = 19'999'999'000'000;  // 199,999.99
inline constexpr int64_t kMaxShares = 999'999;
inline constexpr uint64_t kMaxTriggerSequence = 9'999'999'999'999;

inline constexpr std::string_view kEncodingFailed = "OUCH encoding failed";
inline constexpr std::string_view kOrderTableFullText = "order table full";

// One command's packet, or why it was refused (length 0, code and text for
// reject_locally).
struct OuchEncoded {
  uint32_t length = 0;        // packet bytes written (header + message)
  uint32_t user_ref_num = 0;  // the UserRefNum the message names (the new one of a replace)
  RejectReason code = RejectReason::None;
  std::string_view text;

  bool ok() const noexcept { return length != 0; }
};

struct OuchEncoderCounters {
  uint64_t encoded = 0;
  uint64_t market_refused = 0;
  uint64_t bad_price_or_qty = 0;
  uint64_t no_symbol = 0;
  uint64_t unknown_user_ref = 0;
  uint64_t assign_failed = 0;
  uint64_t table_full = 0;
};

class OuchEncoder {
 public:
  OuchEncoder();  // throws std::bad_alloc
  OuchEncoder(const OuchEncoder&) = delete;
  OuchEncoder& operator=(const OuchEncoder&) = delete;

  UserRefNumMap& refs() noexcept { return refs_; }
  const UserRefNumMap& refs() const noexcept { return refs_; }
  SymbolMap& symbols() noexcept { return symbols_; }
  // The Firm of the order block, blank-padded to 4 characters (blank by default; a
  // non-blank firm travels as a TagValue element).
  void set_firm(std::string_view firm) noexcept;

  // Builds the packet of one command into out (at least kOuchMaxPacket bytes).
  // trigger_sequence is the ITCH sequence the command's trigger stamp names, 0 for none;
  // in 1..9,999,999,999,999 it becomes the ClOrdID "T" + 13 digits.
  OuchEncoded encode(const OrderCommandView& cmd, uint64_t trigger_sequence, uint8_t* out) noexcept;

  // New orders and replaces are refused (OrderTableFull) while this holds.
  bool order_table_full() const noexcept { return refs_.size() >= kOrderTableLimit; }
  const OuchEncoderCounters& counters() const noexcept { return counters_; }

 private:
  OuchEncoded encode_new(const OrderCommandView& cmd, uint64_t trigger, uint8_t* out) noexcept;
  OuchEncoded encode_replace(const OrderCommandView& cmd, uint64_t trigger, uint8_t* out) noexcept;
  OuchEncoded encode_cancel(const OrderCommandView& cmd, uint8_t* out) noexcept;
  bool price_qty_ok(int64_t price, int64_t qty) noexcept;

  UserRefNumMap refs_;
  char block_[8] = {' ', ' ', ' ', ' ', 'Y', 'P', 'N', 'N'};
  char replace_tif_ = '0';
  OuchEncoderCounters counters_;
  SymbolMap symbols_;
};

// The 14-character ClOrdID: "qv" + 12 lowercase hex digits of the id's low 48 bits, or
// "T" + the trigger sequence in 13 digits when it is in range.
void write_clordid(uint8_t* out, uint64_t client_order_id, uint64_t trigger_sequence) noexcept;

}  // namespace quovix::venues::nasdaq
