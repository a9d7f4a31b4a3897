#include "venues/deribit/order_table.hpp"

#include <cstdint>
#include <memory>

#include "quovix/venues/tables/hash_slots.hpp"

namespace quovix::venues::deribit {
namespace {

using ot_hash = HashSlots<kOrderTableBits>;
static_assert(ot_hash::kSlots == kOrderTableSlots);
static_assert(kOrderTableCeiling == kOrderTableSlots / 8 * 7);

// A free order-table slot: the key -1 marks it for a reader of raw slots; `used` decides.
constexpr OrderShadow ot_free_slot() noexcept {
  OrderShadow s;
  s.key = ~uint64_t{0};
  return s;
}
constexpr OrderShadow kOtFree = ot_free_slot();

constexpr int64_t kOtNsPerSecond = 1'000'000'000;

// a x b for the bucket's set-up figures, held at INT64_MAX instead of wrapping.
constexpr int64_t ot_times(int64_t a, int64_t b) noexcept {
  return a > INT64_MAX / b ? INT64_MAX : a * b;
}

}  // namespace

OrderTable::OrderTable() : slots_(std::make_unique<OrderShadow[]>(kOrderTableSlots)) {
  for (std::size_t i = 0; i < kOrderTableSlots; ++i) slots_[i] = kOtFree;
}

OrderShadow* OrderTable::find(uint64_t client_order_id) noexcept {
  const std::size_t i = ot_hash::find(slots_.get(), client_order_id);
  return i == kOrderTableSlots ? nullptr : &slots_[i];
}

const OrderShadow* OrderTable::find(uint64_t client_order_id) const noexcept {
  const std::size_t i = ot_hash::find(slots_.get(), client_order_id);
  return i == kOrderTableSlots ? nullptr : &slots_[i];
}

OrderShadow* OrderTable::insert(const OrderShadow& record) noexcept {
  const std::size_t i = ot_hash::place(slots_.get(), record.key);
  if (i == kOrderTableSlots) return nullptr;
  OrderShadow& slot = slots_[i];
  if (slot.used == 0) {
    // Seven eighths at most, so every probe run ends at a free slot.
    if (count_ >= kOrderTableCeiling) return nullptr;
    ++count_;
  }
  slot = record;
  slot.used = 1;
  return &slot;
}

bool OrderTable::erase_order(uint64_t client_order_id) noexcept {
  if (!ot_hash::erase(slots_.get(), client_order_id, kOtFree)) return false;
  --count_;
  return true;
}

LabelMap::LabelMap() : slots_(std::make_unique<Slot[]>(kOrderTableSlots)) {}

uint64_t LabelMap::find(uint64_t label_id) const noexcept {
  const std::size_t i = ot_hash::find(slots_.get(), label_id);
  return i == kOrderTableSlots ? 0 : slots_[i].client_order_id;
}

bool LabelMap::insert(uint64_t label_id, uint64_t client_order_id) noexcept {
  const std::size_t i = ot_hash::place(slots_.get(), label_id);
  if (i == kOrderTableSlots) return false;
  Slot& slot = slots_[i];
  if (slot.used == 0) {
    if (count_ >= kOrderTableCeiling) return false;
    ++count_;
    slot.key = label_id;
    slot.used = 1;
  }
  slot.client_order_id = client_order_id;
  return true;
}

bool LabelMap::erase(uint64_t label_id) noexcept {
  if (!ot_hash::erase(slots_.get(), label_id)) return false;
  --count_;
  return true;
}

void drop_order(OrderTable& orders, LabelMap& labels, uint64_t client_order_id) noexcept {
  const OrderShadow* shadow = orders.find(client_order_id);
  if (shadow == nullptr) return;
  // A new order's label is its own id and has no map entry; an edit's is its first order's.
  if (shadow->label_id != 0 && shadow->label_id != client_order_id) labels.erase(shadow->label_id);
  orders.erase_order(client_order_id);
}

void OrderTokenBucket::setup(int64_t burst, int64_t rate_per_s) noexcept {
  capacity = ot_times(burst < 1 ? 1 : burst, kOrderRequestCost);
  rate = ot_times(rate_per_s < 1 ? 1 : rate_per_s, kOrderRequestCost);
  tokens = capacity;
  last = 0;
}

void OrderTokenBucket::refill(int64_t now) noexcept {
  // A first reading, or a clock that went back, only sets the mark: no units for it.
  if (last == 0 || now < last) {
    last = now;
    return;
  }
  const int64_t per_unit = rate > 0 && kOtNsPerSecond / rate > 1 ? kOtNsPerSecond / rate : 1;
  // 128 bits: a long idle bucket counts more units than 64 bits or the capacity hold.
  const __int128 n = (static_cast<__int128>(now) - last) / per_unit;
  if (n == 0) return;
  if (tokens + n >= capacity) {
    tokens = capacity;
    last = now;
    return;
  }
  tokens += static_cast<int64_t>(n);
  last += static_cast<int64_t>(n * per_unit);
}

}  // namespace quovix::venues::deribit
