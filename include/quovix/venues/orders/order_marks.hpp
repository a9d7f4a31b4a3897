#pragma once
// The ring of a venue's recently sent new and replace requests. Each request is noted when
// it is sent and settled by the first order event that answers it; the reconcile driver
// reads the oldest unanswered request to know which orders a snapshot taken now may miss.
// Venue thread only; fixed size, no allocation.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quovix {
struct RingWriter;
}  // namespace quovix

namespace quovix::venues {

inline constexpr uint32_t kOrderMarks = 256;
// A request unanswered this long no longer holds the window back.
inline constexpr int64_t kOrderMarkTimeoutNs = 10'000'000'000;

struct OrderMark {
  uint64_t client_order_id;
  uint64_t previous_client_order_id;  // the last id sent before this one
  uint64_t sequence;
  int64_t sent_ns;  // monotonic
  uint8_t answered;
  uint8_t sent_over_rest;
};

// A reconcile round's watermark: orders sent after this point may be missing.
struct MarkWindow {
  uint64_t client_order_id;
  uint64_t sequence;
};

struct OrderMarks {
  OrderMark entries[kOrderMarks] = {};
  uint64_t head = 0;  // oldest entry
  uint64_t count = 0;
  uint64_t last_client_order_id = 0;
  uint64_t last_sequence = 0;

  // Entry i from the oldest (0 <= i < count).
  OrderMark& at(uint64_t i) noexcept { return entries[(head + i) % kOrderMarks]; }
  const OrderMark& at(uint64_t i) const noexcept { return entries[(head + i) % kOrderMarks]; }

  void note_sent(uint64_t client_order_id, int64_t now) noexcept;
  // For an event about to be published: types 5, 6, 7, 9 and 10 mark the oldest entry of
  // their client order id (offset 64) answered; anything else changes nothing.
  void settle(const void* event) noexcept;
  MarkWindow reconcile_window(int64_t now) noexcept;
  // A reply to the request of client_order_id: its oldest unanswered entry is answered.
  void answer(uint64_t client_order_id) noexcept;
  // The newest entry of client_order_id went over REST.
  void note_rest(uint64_t client_order_id) noexcept;
  // The order connection is gone: what was sent on it gets no answer there.
  void answer_all_but_rest() noexcept;

 private:
  void prune(int64_t now) noexcept;
};

// One event of a venue's trading side: its mark settled, then pushed whole onto events.
// False when there is no ring, the event's length word is not length, or the ring refused
// it: counted in dropped and logged at ERROR, and the caller asks a reconcile.
bool push_order_event(RingWriter* events, OrderMarks& marks, std::string_view venue,
                      const uint8_t* event, std::size_t length, uint64_t& published,
                      uint64_t& dropped) noexcept;

}  // namespace quovix::venues
