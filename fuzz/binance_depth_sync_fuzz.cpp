// The Binance depth synchroniser under arbitrary sequences of session opens, diffs,
// stream and REST snapshots (some read from arbitrary snapshot bodies), explicit
// resyncs, link losses, ticks and failed requests, with a small engine ring that fills.
// The engine side replays what was published: a snapshot first, then diffs that
// continue the book by the venue's rule, none after a resync notice until the next
// snapshot, each one byte for byte a diff that was handed in. Snapshot requests come one
// at a time, never closer than the minimum interval, and never during the open delay
// unless a diff came. The USD-M rules' replay is checked the same way.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <simdjson.h>

#include "fuzz_support.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/binance_common/binance_depth_sync.hpp"

using namespace quovix;
using namespace quovix::venues::binance;

namespace {

constexpr uint8_t kVenue = 2;
constexpr uint32_t kInstrument = 7;
constexpr uint32_t kMaxLevels = 3;

// Every event handed in, by its tag (receive_tsc), to compare what comes out.
struct Sent {
  std::vector<std::vector<uint8_t>> events;
  uint64_t tag(const BookEvent& e) const { return e.receive_tsc; }
};

struct alignas(64) EventBytes {
  uint8_t b[book_event_length(2 * kMaxLevels)];
};

// The engine's view of the book.
template <class Rules>
struct Consumer {
  bool synced = false;
  bool first = false;  // the next diff is the first after a snapshot
  uint64_t last = 0;
};

constexpr bool kSpot = true;

template <class Rules, bool Spot>
void drain(MsgRing& ring, Consumer<Rules>& c, const Sent& sent) {
  while (const uint8_t* p = ring.front()) {
    EventHeader head;
    std::memcpy(&head, p, sizeof head);
    if (head.type == EventType::BookSnapshot || head.type == EventType::BookUpdate) {
      BookEvent ev;
      std::memcpy(&ev, p, sizeof ev);
      QUOVIX_FUZZ_CHECK(ev.header.instrument == kInstrument && ev.header.venue == kVenue);
      const uint64_t tag = sent.tag(ev);
      QUOVIX_FUZZ_CHECK(tag < sent.events.size());
      const std::vector<uint8_t>& original = sent.events[tag];
      QUOVIX_FUZZ_CHECK(original.size() == head.length);
      QUOVIX_FUZZ_CHECK(std::memcmp(original.data(), p, head.length) == 0);
      if ((ev.header.flags & kBookFlagSnapshot) != 0) {
        QUOVIX_FUZZ_CHECK(ev.first_update_id == ev.last_update_id);
        c.synced = true;
        c.first = true;
        c.last = ev.last_update_id;
      } else {
        QUOVIX_FUZZ_CHECK(c.synced);
        if (c.first) {
          // Spans the snapshot's id: the next id for spot, the id itself for USD-M.
          const uint64_t want = Spot ? c.last + 1 : c.last;
          QUOVIX_FUZZ_CHECK(ev.first_update_id <= want && want <= ev.last_update_id);
          c.first = false;
        } else {
          QUOVIX_FUZZ_CHECK(Rules::continues(ev, c.last));
        }
        c.last = ev.last_update_id;
      }
    } else {
      QUOVIX_FUZZ_CHECK(head.type == EventType::LinkState);
      venues::BookResyncEvent ev;
      std::memcpy(&ev, p, sizeof ev);
      QUOVIX_FUZZ_CHECK(ev.state == LinkState::Resyncing);
      QUOVIX_FUZZ_CHECK(ev.reason >= 1 && ev.reason <= 4);
      QUOVIX_FUZZ_CHECK(ev.header.instrument == kInstrument);
      c.synced = false;
    }
    ring.pop();
  }
}

// Builds an event from drawn ids near the book's and a few levels; keeps its bytes.
const BookEvent& make_event(fuzz::Draw& draw, EventBytes& bytes, Sent& sent, uint64_t near,
                            bool snapshot, uint8_t op) {
  const auto fo = static_cast<int8_t>(draw.byte());
  const auto lo = static_cast<int8_t>(draw.byte());
  const auto po = static_cast<int8_t>(draw.byte());
  const uint8_t shape = draw.byte();
  BookEvent head{};
  head.header.type = snapshot ? EventType::BookSnapshot : EventType::BookUpdate;
  head.header.venue = kVenue;
  head.header.flags = snapshot ? kBookFlagSnapshot : 0;
  head.header.instrument = kInstrument;
  const auto at = [&](int8_t off) { return static_cast<uint64_t>(static_cast<int64_t>(near) + off); };
  head.last_update_id = at(lo);
  head.first_update_id = snapshot ? head.last_update_id : at(fo);
  head.prev_update_id = snapshot ? 0 : at(po);
  if ((op & 0x80) != 0) head.last_update_id = snapshot ? 0 : static_cast<uint64_t>(lo & 3);
  if (snapshot) head.first_update_id = head.last_update_id;
  head.sequence = head.last_update_id;
  head.receive_tsc = sent.events.size();
  BookLevel bids[kMaxLevels];
  BookLevel asks[kMaxLevels];
  const uint32_t nb = shape % (kMaxLevels + 1);
  const uint32_t na = (shape >> 2) % (kMaxLevels + 1);
  for (uint32_t i = 0; i < kMaxLevels; ++i) {
    bids[i] = BookLevel{100'000'000 - static_cast<int64_t>(i) * 1'000'000, draw.byte() + 1};
    asks[i] = BookLevel{101'000'000 + static_cast<int64_t>(i) * 1'000'000, draw.byte() + 1};
  }
  const uint32_t length = write_book_event(bytes.b, head, bids, nb, asks, na);
  sent.events.emplace_back(bytes.b, bytes.b + length);
  return *reinterpret_cast<const BookEvent*>(bytes.b);
}

// Snapshot requests as the venue sees them.
struct Requests {
  SpotDepthEntry* entry = nullptr;
  uint64_t calls = 0;
  int64_t last = 0;
  bool outstanding = false;
};

void on_request(void* context, uint32_t instrument) {
  auto& r = *static_cast<Requests*>(context);
  QUOVIX_FUZZ_CHECK(instrument == kInstrument);
  QUOVIX_FUZZ_CHECK(r.entry->requesting && r.entry->in_flight && !r.entry->wanted);
  QUOVIX_FUZZ_CHECK(!r.outstanding);
  const int64_t now = r.entry->last_request;
  if (r.calls != 0) QUOVIX_FUZZ_CHECK(now - r.last >= r.entry->min_interval);
  r.last = now;
  ++r.calls;
  r.outstanding = true;
}

// The same entry for every input: its 8 MiB buffer is faulted in once.
SpotDepthEntry& spot_entry() {
  static SpotDepthEntry* e = new SpotDepthEntry();
  return *e;
}

void reset(SpotDepthEntry& e, RingWriter* writer, Requests* requests) {
  e.sync.set_state(DepthState::Idle);
  e.sync.set_first_after_snapshot(false);
  e.sync.set_last_applied(0);
  e.sync.clear();
  static_cast<DepthEntryState&>(e) = DepthEntryState{};
  e.instrument = kInstrument;
  e.venue = kVenue;
  e.ring = writer;
  e.snapshot_fn = on_request;
  e.snapshot_context = requests;
  e.venue_name = "binance";
  e.symbol = "BTCUSDT";
}

DepthSnapshotReader& snapshot_reader() {
  static DepthSnapshotReader* r = new DepthSnapshotReader();
  return *r;
}

// A snapshot body read as the REST reply would be (Spot's, or USD-M's with "E" and "T");
// an accepted one must agree with a plain JSON reading of the same text. Null when
// refused.
const BookEvent* read_body(std::string_view body, Sent& sent) {
  bool cut = false;
  DepthSnapshotReader& reader = snapshot_reader();
  const SnapshotParse r = reader.read(body, kInstrument, kVenue, 1, sent.events.size(), cut);
  if (r != SnapshotParse::Ok) return nullptr;
  BookEvent& ev = reader.event();
  QUOVIX_FUZZ_CHECK(ev.header.type == EventType::BookSnapshot);
  QUOVIX_FUZZ_CHECK((ev.header.flags & kBookFlagSnapshot) != 0);
  QUOVIX_FUZZ_CHECK(ev.first_update_id == ev.last_update_id);
  QUOVIX_FUZZ_CHECK(ev.bid_count <= kMaxLevelsPerSide && ev.ask_count <= kMaxLevelsPerSide);
  QUOVIX_FUZZ_CHECK(ev.header.length == book_event_length(ev.bid_count + ev.ask_count));
  QUOVIX_FUZZ_CHECK(cut == ((ev.header.flags & (kBookFlagBidsCut | kBookFlagAsksCut)) != 0));
  sent.events.emplace_back(reinterpret_cast<const uint8_t*>(&ev),
                           reinterpret_cast<const uint8_t*>(&ev) + ev.header.length);
  // The reader reads lazily and may accept text a full validation refuses (bytes after
  // the object, say); whatever a validating reader also takes must agree with it.
  static simdjson::dom::parser dom;
  simdjson::dom::element doc;
  if (dom.parse(body.data(), body.size()).get(doc) != simdjson::SUCCESS) return &ev;
  simdjson::dom::object obj;
  QUOVIX_FUZZ_CHECK(doc.get_object().get(obj) == simdjson::SUCCESS);
  uint64_t id = 0;
  QUOVIX_FUZZ_CHECK(obj["lastUpdateId"].get_uint64().get(id) == simdjson::SUCCESS);
  QUOVIX_FUZZ_CHECK(id == ev.last_update_id);
  // USD-M's "T" (ms) is the book's exchange time: the last one that is a usable time.
  int64_t exchange_ns = 0;
  for (const simdjson::dom::key_value_pair field : obj) {
    int64_t t_ms = 0;
    if (field.key == "T" && field.value.get_int64().get(t_ms) == simdjson::SUCCESS && t_ms > 0 &&
        t_ms <= INT64_MAX / 1'000'000) {
      exchange_ns = t_ms * 1'000'000;
    }
  }
  QUOVIX_FUZZ_CHECK(ev.exchange_ns == exchange_ns);
  const BookLevel* levels = book_event_levels(ev);
  for (const bool bids : {true, false}) {
    simdjson::dom::array side;
    QUOVIX_FUZZ_CHECK(obj[bids ? "bids" : "asks"].get_array().get(side) == simdjson::SUCCESS);
    // Every level of an accepted side is a pair of decimal strings (more strings may follow).
    std::vector<BookLevel> all;
    for (simdjson::dom::element level : side) {
      simdjson::dom::array pair;
      QUOVIX_FUZZ_CHECK(level.get_array().get(pair) == simdjson::SUCCESS);
      BookLevel l{};
      int k = 0;
      for (simdjson::dom::element part : pair) {
        std::string_view text;
        QUOVIX_FUZZ_CHECK(part.get_string().get(text) == simdjson::SUCCESS);
        // Price and quantity; anything behind them is a string nobody reads.
        if (k < 2) {
          const ParsedValue v = parse_fixed8(text);
          QUOVIX_FUZZ_CHECK(v.ok);
          (k == 0 ? l.price : l.qty) = v.value;
        }
        ++k;
      }
      QUOVIX_FUZZ_CHECK(k >= 2);
      all.push_back(l);
    }
    const std::size_t n = all.size();
    const uint32_t kept = bids ? ev.bid_count : ev.ask_count;
    const BookLevel* out = bids ? levels : levels + ev.bid_count;
    const bool side_cut = (ev.header.flags & (bids ? kBookFlagBidsCut : kBookFlagAsksCut)) != 0;
    QUOVIX_FUZZ_CHECK(kept == (n > kMaxLevelsPerSide ? kMaxLevelsPerSide : n));
    QUOVIX_FUZZ_CHECK(side_cut == (n > kMaxLevelsPerSide));
    // The kept levels come in message order, and when a side is cut they are the ones
    // nearest the touch: no dropped level is better than the worst one kept.
    std::size_t j = 0;
    for (std::size_t i = 0; i < n && j < kept; ++i) {
      if (all[i].price == out[j].price && all[i].qty == out[j].qty) ++j;
    }
    QUOVIX_FUZZ_CHECK(j == kept);
    if (side_cut) {
      int64_t worst = out[0].price;
      for (uint32_t i = 0; i < kept; ++i) {
        worst = bids ? std::min(worst, out[i].price) : std::max(worst, out[i].price);
      }
      const auto better = [&](int64_t p) { return bids ? p > worst : p < worst; };
      std::size_t better_all = 0, better_kept = 0;
      for (const BookLevel& l : all) better_all += better(l.price) ? 1 : 0;
      for (uint32_t i = 0; i < kept; ++i) better_kept += better(out[i].price) ? 1 : 0;
      QUOVIX_FUZZ_CHECK(better_all == better_kept);
    }
  }
  return &ev;
}

void check_entry(const SpotDepthEntry& e) {
  const DepthState s = e.sync.state();
  QUOVIX_FUZZ_CHECK(s == DepthState::Idle || s == DepthState::Buffering || s == DepthState::Synced);
  QUOVIX_FUZZ_CHECK(e.sync.buffered() <= kDepthBufferEvents);
  QUOVIX_FUZZ_CHECK(e.sync.buffered_bytes() <= kDepthBufferBytes);
  // A synced book holds nothing back; buffered diffs are whole, one after the other.
  if (s == DepthState::Synced) QUOVIX_FUZZ_CHECK(e.sync.buffered() == 0);
  if (s == DepthState::Idle) QUOVIX_FUZZ_CHECK(e.sync.buffered() == 0);
  uint64_t bytes = 0;
  for (uint64_t i = 0; i < e.sync.buffered(); ++i) {
    const BookEvent& b = e.sync.buffered_event(i);
    QUOVIX_FUZZ_CHECK((b.header.flags & kBookFlagSnapshot) == 0);
    bytes += b.header.length;
  }
  QUOVIX_FUZZ_CHECK(bytes == e.sync.buffered_bytes());
  QUOVIX_FUZZ_CHECK(!e.requesting);
}

// Rings of 1, 2 and 4 KiB, made once; every run leaves its ring drained.
MsgRing& ring_of(unsigned which) {
  static MsgRing* rings[3] = {new MsgRing(1 << 10), new MsgRing(1 << 11), new MsgRing(1 << 12)};
  return *rings[which];
}

void run_spot(fuzz::Draw& draw) {
  MsgRing& ring = ring_of(draw.byte() % 3);
  QUOVIX_FUZZ_CHECK(ring.front() == nullptr);
  RingWriter writer;
  writer.ring = &ring;
  Requests requests;
  SpotDepthEntry& e = spot_entry();
  requests.entry = &e;
  reset(e, &writer, &requests);
  Sent sent;
  Consumer<SpotDepthRules> consumer;
  int64_t now = 1'000'000'000;
  uint64_t base = 1000;
  int64_t opened = -1;      // the last open, while no diff has been handled since
  while (!draw.empty()) {
    const uint8_t op = draw.byte();
    now += static_cast<int64_t>(draw.byte()) * 50'000'000;
    const uint64_t calls = requests.calls;
    const uint64_t near = e.sync.last_applied() != 0 ? e.sync.last_applied() : base;
    switch (op % 12) {
      case 0:
        requests.outstanding = false;
        e.session_opened(now);
        opened = now;
        break;
      case 1:
      case 2:
      case 3:
      case 4: {
        EventBytes bytes;
        const BookEvent& ev = make_event(draw, bytes, sent, near, false, op);
        e.apply_depth(ev, now);
        opened = -1;
        break;
      }
      case 5: {
        // A snapshot that came on the stream.
        EventBytes bytes;
        const BookEvent& ev = make_event(draw, bytes, sent, near, true, op);
        e.apply_depth(ev, now);
        opened = -1;
        break;
      }
      case 6: {
        EventBytes bytes;
        const BookEvent& ev = make_event(draw, bytes, sent, near, true, op);
        requests.outstanding = false;
        e.apply_rest_snapshot(ev, now);
        break;
      }
      case 7: {
        const uint16_t n = draw.take<uint16_t>();
        requests.outstanding = false;
        if (const BookEvent* ev = read_body(draw.bytes(n), sent)) {
          e.apply_rest_snapshot(*ev, now);
        } else {
          e.snapshot_failed(now);
        }
        break;
      }
      case 8:
        e.resync_explicit(now);
        break;
      case 9:
        // The open delay goes with the session.
        requests.outstanding = false;
        e.link_lost();
        opened = -1;
        break;
      case 10:
        e.on_tick(now);
        break;
      default:
        if ((op & 0x10) != 0) {
          requests.outstanding = false;
          e.snapshot_failed(now);
        } else {
          drain<SpotDepthRules, kSpot>(ring, consumer, sent);
        }
        break;
    }
    // The first request after an open waits out the delay unless a diff came first.
    if (requests.calls != calls && opened >= 0) {
      QUOVIX_FUZZ_CHECK(now - opened >= kDepthOpenDeferNs);
    }
    if (e.sync.state() == DepthState::Synced) base = e.sync.last_applied();
    check_entry(e);
  }
  drain<SpotDepthRules, kSpot>(ring, consumer, sent);
  e.ring = nullptr;
}

// The USD-M instance's buffer and replay, driven directly.
void run_usdm(fuzz::Draw& draw) {
  MsgRing& ring = ring_of(2);
  QUOVIX_FUZZ_CHECK(ring.front() == nullptr);
  RingWriter writer;
  writer.ring = &ring;
  static DepthEntryState* owner = new DepthEntryState();
  static DepthSync<UsdmDepthRules>* sync = new DepthSync<UsdmDepthRules>(*owner);
  *owner = DepthEntryState{};
  owner->instrument = kInstrument;
  owner->venue = kVenue;
  owner->ring = &writer;
  sync->clear();
  sync->set_state(DepthState::Buffering);
  sync->set_first_after_snapshot(false);
  sync->set_last_applied(0);
  Sent sent;
  Consumer<UsdmDepthRules> consumer;
  uint64_t base = 1000;
  while (!draw.empty()) {
    const uint8_t op = draw.byte();
    const uint64_t near = sync->last_applied() != 0 ? sync->last_applied() : base;
    EventBytes bytes;
    switch (op % 4) {
      case 0:
      case 1: {
        const BookEvent& ev = make_event(draw, bytes, sent, near, false, op);
        if (sync->state() == DepthState::Buffering) {
          if (!sync->buffer_update(ev)) sync->start_resync(ResyncReason::BufferOverflow);
        }
        break;
      }
      case 2: {
        const BookEvent& ev = make_event(draw, bytes, sent, near, true, op);
        owner->apply_failed = false;
        sync->apply_snapshot(ev);
        if (owner->apply_failed) sync->start_resync(ResyncReason::Explicit);
        if (sync->state() == DepthState::Synced) {
          // What live diffs would do is the spot path's; here the next round buffers.
          QUOVIX_FUZZ_CHECK(sync->buffered() == 0);
          base = sync->last_applied();
          sync->set_state(DepthState::Buffering);
        }
        break;
      }
      default:
        drain<UsdmDepthRules, false>(ring, consumer, sent);
        break;
    }
    QUOVIX_FUZZ_CHECK(sync->state() == DepthState::Buffering);
  }
  drain<UsdmDepthRules, false>(ring, consumer, sent);
  owner->ring = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The resync lines would only fill the log ring.
  log_threshold.store(LogLevel::ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Draw draw(data, size);
  if (draw.byte() % 4 == 3) {
    run_usdm(draw);
  } else {
    run_spot(draw);
  }
  return 0;
}
