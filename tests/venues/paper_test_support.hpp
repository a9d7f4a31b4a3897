#pragma once
// Order commands as the engine writes them, for the paper venue tests.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quovix/venues/orders/order_command.hpp"

namespace quovix::venues::test {

inline OrderCommand new_order(uint64_t id, uint8_t tif = 0, uint8_t type = 0, uint8_t side = 0,
                              int64_t price = 100, int64_t qty = 5, uint32_t instrument = 3) {
  OrderCommand c{};
  auto* n = reinterpret_cast<NewOrderCommand*>(&c);
  n->head.length = kNewOrderBytes;
  n->head.type = kTypeNewOrder;
  n->head.version = 1;
  n->head.venue = 2;
  n->head.instrument = instrument;
  n->client_id = id;
  n->price = price;
  n->qty = qty;
  n->side = side;
  n->order_type = type;
  n->tif = tif;
  return c;
}

inline OrderCommand cancel(uint64_t id, uint32_t instrument = 3) {
  OrderCommand c{};
  auto* n = reinterpret_cast<CancelCommand*>(&c);
  n->head.length = kCancelBytes;
  n->head.type = kTypeCancelOrder;
  n->head.version = 1;
  n->head.venue = 2;
  n->head.instrument = instrument;
  n->client_id = id;
  return c;
}

inline OrderCommand replace(uint64_t old_id, uint64_t new_id, int64_t price, int64_t qty,
                            uint32_t instrument = 3) {
  OrderCommand c{};
  auto* n = reinterpret_cast<ReplaceCommand*>(&c);
  n->head.length = kReplaceBytes;
  n->head.type = kTypeReplaceOrder;
  n->head.version = 1;
  n->head.venue = 2;
  n->head.instrument = instrument;
  n->client_id = old_id;
  n->new_client_id = new_id;
  n->new_price = price;
  n->new_qty = qty;
  return c;
}

inline OrderCommand reconcile_request() {
  OrderCommand c{};
  c.head.length = kControlBytes;
  c.head.type = kTypeControl;
  c.head.version = 1;
  c.body[0] = kControlReconcile;
  return c;
}

template <class T>
T field(const std::vector<uint8_t>& rec, std::size_t at) {
  T v;
  std::memcpy(&v, rec.data() + at, sizeof v);
  return v;
}

}  // namespace quovix::venues::test
