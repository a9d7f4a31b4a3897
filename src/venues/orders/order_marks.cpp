/*
 * Tracks recently sent order requests in a fixed ring, to tell a reconcile how far a venue's
 * snapshot can be relied on. Sending adds a mark, an event or an explicit answer settles it, and
 * reconcile_window reports the point just before the oldest request still open. push_order_event
 * settles marks on the way to publishing an event.
 */
#include "quovix/venues/orders/order_marks.hpp"

#include <cstring>

#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::venues {

// Drops answered and timed-out requests from the oldest end; stops at the first that
// still holds the window back.
void OrderMarks::prune(int64_t now) noexcept {
  while (count > 0) {
    const OrderMark& e = entries[head % kOrderMarks];
    if (e.answered == 0 && now - e.sent_ns < kOrderMarkTimeoutNs) break;
    head = (head + 1) % kOrderMarks;
    --count;
  }
}

void OrderMarks::note_sent(uint64_t client_order_id, int64_t now) noexcept {
  prune(now);
  // Still full after pruning: the oldest mark gives way even if unanswered.
  if (count == kOrderMarks) {
    head = (head + 1) % kOrderMarks;
    --count;
  }
  OrderMark& e = entries[(head + count) % kOrderMarks];
  // The mark keeps the id sent before it, so the window can step back by one request without
  // looking at an entry that may be gone.
  e = OrderMark{client_order_id, last_client_order_id, last_sequence + 1, now, 0, 0};
  ++count;
  last_client_order_id = client_order_id;
  last_sequence = e.sequence;
}

void OrderMarks::settle(const void* event) noexcept {
  const auto* p = static_cast<const uint8_t*>(event);
  const uint8_t type = p[4];
  if (type != 5 && type != 6 && type != 7 && type != 9 && type != 10) return;
  uint64_t id;
  std::memcpy(&id, p + 64, sizeof id);
  for (uint64_t i = 0; i < count; ++i) {
    OrderMark& e = at(i);
    // The oldest entry of the id, answered or not: a later event of the same order must
    // not pass for the answer to a newer request under that id.
    if (e.client_order_id == id) {
      e.answered = 1;
      return;
    }
  }
}

void OrderMarks::answer(uint64_t client_order_id) noexcept {
  for (uint64_t i = 0; i < count; ++i) {
    OrderMark& e = at(i);
    if (e.client_order_id == client_order_id && e.answered == 0) {
      e.answered = 1;
      return;
    }
  }
}

void OrderMarks::note_rest(uint64_t client_order_id) noexcept {
  // Searches from the newest, so a reused id flags its latest request.
  for (uint64_t i = count; i-- > 0;) {
    OrderMark& e = at(i);
    if (e.client_order_id == client_order_id) {
      e.sent_over_rest = 1;
      return;
    }
  }
}

void OrderMarks::answer_all_but_rest() noexcept {
  for (uint64_t i = 0; i < count; ++i) {
    OrderMark& e = at(i);
    if (e.sent_over_rest == 0) e.answered = 1;
  }
}

MarkWindow OrderMarks::reconcile_window(int64_t now) noexcept {
  prune(now);
  if (count > 0) {
    const OrderMark& e = at(0);
    // With sequences 4 and 5 open and 3 answered, this yields the id of 3 and sequence 3.
    return {e.previous_client_order_id, e.sequence - 1};
  }
  return {last_client_order_id, last_sequence};
}

bool push_order_event(RingWriter* events, OrderMarks& marks, std::string_view venue,
                      const uint8_t* event, std::size_t length, uint64_t& published,
                      uint64_t& dropped) noexcept {
  // Settled before the push, because the venue has answered even if the event is then dropped.
  marks.settle(event);
  uint32_t stated = 0;
  if (length >= sizeof stated) std::memcpy(&stated, event, sizeof stated);
  if (events != nullptr && stated == length && events->push(event)) {
    ++published;
    return true;
  }
  ++dropped;
  QUOVIX_LOG_ERROR("{}: order event of type {} not published; asking a reconcile", venue,
                   length > 4 ? event[4] : 0);
  return false;
}

}  // namespace quovix::venues
