#pragma once
// The events a market-data reader wrote back to back for one frame, handed on: each is
// stamped with the frame's decode ticks, book events go to the adapter's book gate and
// every other event straight onto the engine's ring. Venue thread; no allocation, no lock.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix::venues {

// count events in the first bytes of buf. on_book(header, event) takes a book event
// (types 1 and 2) and returns false to end the walk; the others are pushed, each counted
// in pushed or refused. A length that does not fit what was written ends the walk.
template <class OnBook>
void publish_feed_events(uint8_t* buf, uint32_t count, uint32_t bytes, uint32_t decode_ticks,
                         RingWriter& ring, uint64_t& pushed, uint64_t& refused,
                         OnBook&& on_book) noexcept {
  uint32_t at = 0;
  for (uint32_t i = 0; i < count && at + kEventBytes <= bytes; ++i) {
    uint8_t* p = buf + at;
    EventHeader h;
    std::memcpy(&h, p, sizeof h);
    if (h.length < kEventBytes || h.length > bytes - at) return;
    std::memcpy(p + offsetof(BookEvent, decode_ticks), &decode_ticks, sizeof decode_ticks);
    at += h.length;
    if (h.type == EventType::BookUpdate || h.type == EventType::BookSnapshot) {
      if (!on_book(h, p)) return;
      continue;
    }
    if (ring.push(p)) {
      ++pushed;
    } else {
      ++refused;
    }
  }
}

// publish_feed_events for a feed whose books are a table of synchronisers (find(instrument)
// giving an entry with a sync, or null): each book event goes to its book at receive_ns,
// where a refused push resyncs it; one of an instrument without a book ends the walk.
// handled counts what was pushed or given to a book.
template <class Books>
void publish_to_books(uint8_t* buf, uint32_t count, uint32_t bytes, uint32_t decode_ticks,
                      RingWriter& ring, uint64_t& handled, uint64_t& refused, Books& books,
                      int64_t receive_ns) noexcept {
  publish_feed_events(buf, count, bytes, decode_ticks, ring, handled, refused,
                      [&](const EventHeader& h, uint8_t* p) noexcept {
                        auto* b = books.find(h.instrument);
                        if (b == nullptr) return false;
                        b->sync.on_book_message(*reinterpret_cast<const BookEvent*>(p),
                                                receive_ns);
                        ++handled;
                        return true;
                      });
}

}  // namespace quovix::venues
