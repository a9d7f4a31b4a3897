#pragma once
// The index from a Coinbase venue order id (a UUID) to this system's client order id, as
// both Coinbase venues keep it for the replies and streams that name only the venue's id.
// Venue thread only; nothing allocates after construction, locks or throws.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "quovix/venues/tables/hash_slots.hpp"

namespace quovix::venues::coinbase {

// Venue order id -> client order id, keyed by the last 16 hex digits of the UUID; emptied
// whole before an insertion once 7,168 entries are held, never erased one by one.
class OrderIdIndex {
 public:
  using Hash = HashSlots<13>;
  static constexpr std::size_t kSlots = Hash::kSlots;
  static constexpr std::size_t kCeiling = 7'168;

  struct Slot {
    uint64_t key = 0;
    uint64_t client_order_id = 0;
    uint8_t used = 0;
  };

  OrderIdIndex() : slots_(std::make_unique<Slot[]>(kSlots)) {}

  // Records (or replaces) venue_order_id's client order id; nothing without a key
  // (uuid_key) or with client order id 0.
  void remember(std::string_view venue_order_id, uint64_t client_order_id) noexcept;
  // The client order id recorded for venue_order_id, or 0.
  uint64_t find(std::string_view venue_order_id) const noexcept;
  std::size_t size() const noexcept { return count_; }

 private:
  std::unique_ptr<Slot[]> slots_;
  std::size_t count_ = 0;
};

}  // namespace quovix::venues::coinbase
