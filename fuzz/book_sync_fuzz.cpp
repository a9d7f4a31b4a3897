// BookSync under arbitrary sequences of snapshots, deltas, stops, restarts, ticks and
// forced resyncs, with a small engine ring that fills. The engine side replays what was
// published: no delta before a snapshot or after a resync notice until the next
// snapshot, and every delta continues the book by the synchroniser's own rule.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/book_sync.hpp"

using namespace quovix;
using namespace quovix::venues;

namespace {

constexpr uint8_t kVenue = 3;
constexpr uint32_t kInstrument = 9;

struct alignas(64) EventBytes {
  uint8_t b[book_event_length(2)];
};

// The engine's view of the book from the ring.
struct Consumer {
  bool synced = false;
  uint64_t update_id = 0;
};

template <ContinuityRule Rule>
void drain(MsgRing& ring, Consumer& c) {
  while (const uint8_t* p = ring.front()) {
    EventHeader head;
    std::memcpy(&head, p, sizeof head);
    if (head.type == EventType::BookSnapshot) {
      BookEvent ev;
      std::memcpy(&ev, p, sizeof ev);
      c.synced = true;
      c.update_id = ev.last_update_id;
    } else if (head.type == EventType::BookUpdate) {
      BookEvent ev;
      std::memcpy(&ev, p, sizeof ev);
      QUOVIX_FUZZ_CHECK(c.synced);
      QUOVIX_FUZZ_CHECK(judge_delta(Rule, c.update_id, ev.first_update_id, ev.last_update_id,
                                    ev.prev_update_id) == DeltaVerdict::Pass);
      QUOVIX_FUZZ_CHECK(!(Rule == ContinuityRule::increasing && ev.last_update_id == 1));
      c.update_id = ev.last_update_id;
    } else {
      QUOVIX_FUZZ_CHECK(head.type == EventType::LinkState);
      c.synced = false;
    }
    ring.pop();
  }
}

template <ContinuityRule Rule>
void run(fuzz::Draw& draw) {
  MsgRing ring(1 << 10);
  RingWriter writer;
  writer.ring = &ring;
  uint64_t resubscribes = 0;
  BookSync<Rule> sync(
      kInstrument, kVenue, &writer,
      [](void* ctx, uint32_t) { ++*static_cast<uint64_t*>(ctx); }, &resubscribes, 1'000'000);
  Consumer consumer;
  int64_t now = 1'000'000'000;
  uint64_t base = 100;
  while (!draw.empty()) {
    const uint8_t op = draw.byte();
    now += static_cast<int64_t>(draw.byte()) * 100'000'000;
    switch (op % 8) {
      case 0:
        sync.start(now);
        break;
      case 1:
        if (op & 0x80) sync.stop();
        break;
      case 2:
        sync.tick(now);
        break;
      case 3:
        sync.force_resync(ResyncReason::Explicit, now);
        break;
      case 4:
        drain<Rule>(ring, consumer);
        break;
      default: {
        const bool snapshot = op % 8 == 5;
        // Ids near the book's, so that continuity holds often enough to matter.
        const auto fo = static_cast<int8_t>(draw.byte());
        const auto lo = static_cast<int8_t>(draw.byte());
        const auto po = static_cast<int8_t>(draw.byte());
        const uint64_t b = sync.update_id() != 0 ? sync.update_id() : base;
        BookEvent head{};
        head.header.type = snapshot ? EventType::BookSnapshot : EventType::BookUpdate;
        head.header.venue = kVenue;
        head.header.flags = snapshot ? kBookFlagSnapshot : 0;
        head.header.instrument = kInstrument;
        head.first_update_id = static_cast<uint64_t>(static_cast<int64_t>(b) + fo);
        head.last_update_id = static_cast<uint64_t>(static_cast<int64_t>(b) + lo);
        head.prev_update_id = static_cast<uint64_t>(static_cast<int64_t>(b) + po);
        if (op & 0x40) head.last_update_id = lo & 3;  // resets and small ids
        head.sequence = head.last_update_id;
        const BookLevel bid{100'000'000, 1};
        const BookLevel ask{101'000'000, 1};
        EventBytes bytes;
        write_book_event(bytes.b, head, &bid, 1, &ask, 1);
        sync.on_book_message(*reinterpret_cast<const BookEvent*>(bytes.b), now);
        // A snapshot taken while running sets the book to it.
        if (snapshot && sync.active() && sync.synced()) {
          QUOVIX_FUZZ_CHECK(sync.update_id() == head.last_update_id);
        }
        break;
      }
    }
    if (sync.synced()) base = sync.update_id();
  }
  drain<Rule>(ring, consumer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Draw draw(data, size);
  switch (draw.byte() % 6) {
    case 0:
      run<ContinuityRule::previous_id>(draw);
      break;
    case 1:
      run<ContinuityRule::previous_id_or_stale>(draw);
      break;
    case 2:
      run<ContinuityRule::next_first_id>(draw);
      break;
    case 3:
      run<ContinuityRule::overlap>(draw);
      break;
    case 4:
      run<ContinuityRule::increasing>(draw);
      break;
    default:
      run<ContinuityRule::none>(draw);
      break;
  }
  return 0;
}
