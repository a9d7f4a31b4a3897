#pragma once
// The engine's state of fill booking: the executions seen lately, so that a fill the
// venue repeats (a reconnect, a replay of the execution history) is booked once, and the
// counters of irregular fills. Engine thread only; fixed arrays, nothing allocates.

#include <cstddef>
#include <cstdint>

#include "quovix/core/instrument.hpp"

namespace quovix {

inline constexpr uint32_t kSeenExecutionSlots = 8192;
inline constexpr uint32_t kSeenExecutionKeys = 4096;
inline constexpr uint32_t kExecutionIdMax = 40;

// One execution: FNV-1a 64 of its id, mixed with the raw side byte and the instrument so
// that the same trade id on the other side or another instrument is a different key.
// FNV-1a 64 of a venue id of at most 40 bytes.
constexpr uint64_t venue_id_hash(const char* id, uint32_t len) noexcept {
  uint64_t h = 0xcbf29ce484222325ull;
  if (len > kExecutionIdMax) len = kExecutionIdMax;
  for (uint32_t k = 0; k < len; ++k) {
    h ^= static_cast<uint8_t>(id[k]);
    h *= 0x100000001b3ull;
  }
  return h;
}

constexpr uint64_t execution_key(const char* id, uint32_t len, uint8_t side,
                                 uint32_t instrument) noexcept {
  return venue_id_hash(id, len) ^ (uint64_t{side} * 0x9e3779b97f4a7c15ull) ^ (uint64_t{instrument} * 2);
}

// Home slot of a key: the top 13 bits of its golden-ratio product.
constexpr uint32_t seen_execution_home(uint64_t key) noexcept {
  return static_cast<uint32_t>((key * 0x9e3779b97f4a7c15ull) >> 51);
}

// What the table knew of a key when it was booked.
enum class SeenBooking : uint8_t {
  New,         // not seen; now remembered
  Booked,      // seen already
  BookedHeld,  // seen already, booked naming no order while the venue looked it up
};

// The last 4,096 execution keys: an open-addressing table of 8,192 slots with linear
// probing, and a FIFO of the keys in insertion order. A key is in the table exactly while
// it is in the FIFO; the oldest leaves both when a new one arrives at a full FIFO. The
// held mark shares the used byte, so it moves with its key and costs no memory.
class SeenExecutions {
 public:
  // True when the key is new (now remembered), false when it was seen already.
  bool insert(uint64_t key) noexcept { return book(key, false) == SeenBooking::New; }
  // As insert; a new key is remembered with the held mark when held.
  SeenBooking book(uint64_t key, bool held) noexcept {
    uint32_t pos = seen_execution_home(key);
    while (used_[pos] != 0) {
      if (keys_[pos] == key) {
        return (used_[pos] & kHeldMark) != 0 ? SeenBooking::BookedHeld : SeenBooking::Booked;
      }
      pos = (pos + 1) & (kSeenExecutionSlots - 1);
    }
    if (tail_ - head_ == kSeenExecutionKeys) {
      erase(fifo_[head_ & (kSeenExecutionKeys - 1)]);
      ++head_;
      // The erase may have shifted an entry into the free slot found above.
      pos = seen_execution_home(key);
      while (used_[pos] != 0) pos = (pos + 1) & (kSeenExecutionSlots - 1);
    }
    keys_[pos] = key;
    used_[pos] = held ? kUsed | kHeldMark : kUsed;
    fifo_[tail_ & (kSeenExecutionKeys - 1)] = key;
    ++tail_;
    return SeenBooking::New;
  }
  // The held booking has named its order: later copies are plain duplicates.
  void clear_held(uint64_t key) noexcept {
    const uint32_t pos = find(key);
    if (pos != kSeenExecutionSlots) used_[pos] = kUsed;
  }
  bool contains(uint64_t key) const noexcept { return find(key) != kSeenExecutionSlots; }
  bool held(uint64_t key) const noexcept {
    const uint32_t pos = find(key);
    return pos != kSeenExecutionSlots && (used_[pos] & kHeldMark) != 0;
  }
  uint64_t size() const noexcept { return tail_ - head_; }

 private:
  static constexpr uint8_t kUsed = 1;
  static constexpr uint8_t kHeldMark = 2;

  uint32_t find(uint64_t key) const noexcept {
    for (uint32_t pos = seen_execution_home(key); used_[pos] != 0;
         pos = (pos + 1) & (kSeenExecutionSlots - 1)) {
      if (keys_[pos] == key) return pos;
    }
    return kSeenExecutionSlots;
  }
  // Backward-shift deletion: an entry moves into the hole unless its home lies cyclically
  // in (hole, its own position], so every remaining key stays reachable from its home.
  void erase(uint64_t key) noexcept {
    uint32_t hole = find(key);
    if (hole == kSeenExecutionSlots) return;
    for (uint32_t j = (hole + 1) & (kSeenExecutionSlots - 1); used_[j] != 0;
         j = (j + 1) & (kSeenExecutionSlots - 1)) {
      const uint32_t h = seen_execution_home(keys_[j]);
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (!stays) {
        keys_[hole] = keys_[j];
        used_[hole] = used_[j];
        hole = j;
      }
    }
    keys_[hole] = 0;
    used_[hole] = 0;
  }

  uint64_t keys_[kSeenExecutionSlots] = {};
  uint8_t used_[kSeenExecutionSlots] = {};  // 0 free, else kUsed with the held mark
  uint64_t fifo_[kSeenExecutionKeys] = {};
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
};

// The price difference d of an execution at price that replaces qty of an estimate booked
// at estimate_price: qty x (price - estimate price), scaled by the contract multiplier; for
// an inverse contract (qty x multiplier) x (price - estimate) / (estimate x price), and 0
// without two positive prices. A buy's realized PnL changes by -d, a sell's by +d.
// Divisions truncate toward zero; products are 128-bit.
inline int64_t estimate_price_difference(const Instrument& ins, int64_t qty, int64_t price,
                                            int64_t estimate_price) noexcept {
  using i128 = __int128;
  const int64_t k = ins.contract_multiplier;
  if (ins.inverse()) {
    if (price <= 0 || estimate_price <= 0) return 0;
    return static_cast<int64_t>(static_cast<i128>(qty) * k * (static_cast<i128>(price) - estimate_price) /
                                (static_cast<i128>(estimate_price) * price));
  }
  i128 d = static_cast<i128>(qty) * (static_cast<i128>(price) - estimate_price) / kFixedScale;
  if (k != kFixedScale) d = d * k / kFixedScale;
  return static_cast<int64_t>(d);
}

// What the booking of one fill hands on to the strategy step.
struct FillBooked {
  uint32_t instrument = 0xFFFFFFFFu;
  uint8_t side = 0;             // 0 buy, 1 sell
  bool inside = false;          // the instrument is inside the instrument table
  int64_t fee_to_position = 0;  // the fee passed to the position update
  int64_t position_after = 0;
};

struct FillBookingState {
  SeenExecutions seen;
  uint64_t duplicates = 0;          // fills dropped as already booked
  uint64_t malformed = 0;           // type-9 messages shorter than a fill event
  uint64_t fee_other_asset = 0;     // fee in an asset other than base or quote (kind 2)
  uint64_t fee_invalid_asset = 0;   // fee asset byte above 2, booked as quote
  uint64_t outside_table = 0;       // instrument at or beyond the instrument table
  uint64_t estimates_replaced = 0;  // fills that settled an estimate
  uint64_t held_attributed = 0;     // held bookings later given to the order they named
  uint64_t held_estimates = 0;      // of those, the ones that also settled an estimate
  uint64_t other_venue_orders = 0;  // executions of another venue order than their client id's
  // The part of an estimate settlement no position update carried: the price difference
  // (realized) and, when nothing was left to book into the position, the fee. Per
  // instrument 0..255, in its settlement currency, until the portfolio books them.
};

}  // namespace quovix
