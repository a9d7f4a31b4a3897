#pragma once
// The Deribit venue's mirror of the orders it entered, keyed by client order id, the map
// from an edited order's label to its latest replacement, and the local bucket that keeps
// order requests within the account's matching-engine rate. Fixed open-addressing tables
// of 8,192 slots (Fibonacci hashing, linear probing, backward-shift deletion) that take a
// new key only below 7,168 entries. Venue thread only; nothing allocates after
// construction, locks or throws.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quovix::venues::deribit {

inline constexpr unsigned kOrderTableBits = 13;
inline constexpr std::size_t kOrderTableSlots = std::size_t{1} << kOrderTableBits;
inline constexpr std::size_t kOrderTableCeiling = 7168;

struct OrderShadow {
  uint64_t key = 0;  // client order id (of an edited order: its latest replacement)
  uint32_t instrument = 0;
  uint8_t side = 0;  // 0 buy, else sell
  uint8_t order_type = 0;
  uint8_t time_in_force = 0;
  uint64_t label_id = 0;     // the client order id whose text is the venue label
  uint64_t replaced_id = 0;  // a replace's predecessor; 0 for a new order
  char venue_order_id[40] = {};
  uint8_t venue_order_id_len = 0;  // 0 until acknowledged
  int64_t quantity = 0;            // 1e-8, as last sent
  int64_t filled = 0;              // 1e-8
  uint8_t edit_pending = 0;
  uint64_t mark_sequence = 0;
  uint8_t used = 0;
};

class OrderTable {
 public:
  OrderTable();

  OrderShadow* find(uint64_t client_order_id) noexcept;
  const OrderShadow* find(uint64_t client_order_id) const noexcept;
  // The record under its key: an existing key is overwritten in place, a new one taken
  // below kOrderTableCeiling entries; null when refused.
  OrderShadow* insert(const OrderShadow& record) noexcept;
  // Removes the key with backward-shift deletion; false when absent.
  bool erase_order(uint64_t client_order_id) noexcept;
  std::size_t count() const noexcept { return count_; }
  // Slot i, used or not (i below kOrderTableSlots); a free slot's key is -1.
  const OrderShadow& slot(std::size_t i) const noexcept { return slots_[i]; }

 private:
  std::unique_ptr<OrderShadow[]> slots_;
  std::size_t count_ = 0;
};

class LabelMap {
 public:
  LabelMap();

  // The latest replacement of the label, 0 when there is none.
  uint64_t find(uint64_t label_id) const noexcept;
  // Sets or overwrites; false when a new label finds the map at its ceiling.
  bool insert(uint64_t label_id, uint64_t client_order_id) noexcept;
  bool erase(uint64_t label_id) noexcept;
  std::size_t count() const noexcept { return count_; }

 private:
  struct Slot {
    uint64_t key = 0;  // label id
    uint64_t client_order_id = 0;
    uint8_t used = 0;
  };
  std::unique_ptr<Slot[]> slots_;
  std::size_t count_ = 0;
};

// Forgets an order: its label's map entry when the label is another order's id, then its
// own entry. An unknown id changes nothing.
void drop_order(OrderTable& orders, LabelMap& labels, uint64_t client_order_id) noexcept;

// Units of the account's order-request rate: one request costs kOrderRequestCost.
inline constexpr int64_t kOrderRequestCost = 1000;

struct OrderTokenBucket {
  int64_t capacity = 0;  // burst x 1000
  int64_t rate = 0;      // rate x 1000 units a second
  int64_t tokens = 0;    // may go negative
  int64_t last = 0;      // monotonic ns of the last refill; 0 never

  // burst and rate below 1 count as 1; the bucket starts full.
  void setup(int64_t burst, int64_t rate_per_s) noexcept;
  void refill(int64_t now) noexcept;
  bool enabled() const noexcept { return capacity >= 1; }
};

}  // namespace quovix::venues::deribit
