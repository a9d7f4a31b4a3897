// The OUCH reply reader under arbitrary messages, on a small event ring that is often
// full. Checked after every message: the length rule against a plain copy of the
// documented table; a refused or stopped message changes nothing (its orders, its
// UserRefNums, the counts, the ring); a stopped message is applied once the ring has
// room; every event written is a whole order event.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.hpp"
#include "quovix/core/msg_ring.hpp"
#include "venues/nasdaq/ouch_decoder.hpp"

using namespace quovix;
using namespace quovix::venues::nasdaq;

namespace {

// The documented table, written out independently of the reader.
struct Rule {
  char type;
  std::size_t fixed;
  bool exact;
};
constexpr Rule kRules[] = {
    {'A', 62, false}, {'B', 36, true},  {'C', 18, true},  {'D', 32, true},
    {'E', 34, false}, {'G', 17, false}, {'I', 13, true},  {'J', 29, true},
    {'K', 17, false}, {'M', 18, true},  {'P', 13, true},  {'Q', 13, true},
    {'R', 14, false}, {'T', 30, true},  {'U', 66, false}, {'X', 25, false},
};
constexpr char kTypes[] = "ABCDEGIJKMPQRSTUXZ";

// 0 well formed, 1 malformed, 2 unknown type.
int reference_rule(const uint8_t* m, std::size_t len) {
  if (len == 0) return 1;
  if (m[0] == 'S') return len >= 10 ? 0 : 1;
  const Rule* rule = nullptr;
  for (const Rule& r : kRules) {
    if (static_cast<uint8_t>(r.type) == m[0]) rule = &r;
  }
  if (rule == nullptr) return 2;
  const std::size_t f = rule->fixed;
  if (len < f || len == f + 1) return 1;
  if (len == f) return rule->exact ? 0 : 1;
  const std::size_t a = (std::size_t{m[f]} << 8) | m[f + 1];
  if (len < f + 2 + a) return 1;
  std::size_t i = f + 2;
  while (i < f + 2 + a) {
    if (m[i] == 0) return 1;
    i += 1 + m[i];
  }
  return i == f + 2 + a ? 0 : 1;
}

struct OrderShot {
  bool live = false;
  OuchOrder order{};
  uint64_t mapped_id = 0;
  uint32_t mapped_back = 0;
};

struct Shot {
  OrderShot refs[2];
  uint64_t live = 0, held = 0, fwd_overflow = 0, rev_overflow = 0, events = 0, ring_head = 0;
  uint64_t table_full = 0, unknown_ref = 0, partial = 0, ignored = 0;
  uint32_t next = 0;
  uint8_t system_event = 0;
};

struct World {
  MsgRing ring{512};
  RingWriter writer;
  UserRefNumMap refs;
  OuchDecoder dec{VenueId{2}, &refs, 1'000'000'000};
  World() {
    writer.ring = &ring;
    dec.symbols().bind("AAPL", 4, 1);
    dec.symbols().bind("MSFT", 4, 2);
  }
};

Shot shoot(World& w, const uint32_t* refs) {
  Shot s;
  for (int k = 0; k < 2; ++k) {
    OrderShot& o = s.refs[k];
    if (const OuchOrder* p = w.dec.find_order(refs[k])) {
      o.live = true;
      o.order = *p;
    }
    o.mapped_id = w.refs.client_id_of(refs[k]);
    o.mapped_back = w.refs.user_ref_of(o.mapped_id);
  }
  s.live = w.dec.live_orders();
  s.held = w.refs.size();
  s.fwd_overflow = w.refs.forward().overflow_count;
  s.rev_overflow = w.refs.reverse().overflow_count;
  s.next = w.refs.next();
  s.events = w.dec.counters().events;
  s.table_full = w.dec.counters().table_full;
  s.unknown_ref = w.dec.counters().unknown_ref;
  s.partial = w.dec.counters().partial_cancels;
  s.ignored = w.dec.counters().ignored;
  s.system_event = w.dec.last_system_event();
  s.ring_head = w.ring.head();
  return s;
}

bool same(const Shot& a, const Shot& b) {
  for (int k = 0; k < 2; ++k) {
    const OrderShot& x = a.refs[k];
    const OrderShot& y = b.refs[k];
    if (x.live != y.live || x.mapped_id != y.mapped_id || x.mapped_back != y.mapped_back) {
      return false;
    }
    if (x.live && std::memcmp(&x.order, &y.order, sizeof x.order) != 0) return false;
  }
  return a.live == b.live && a.held == b.held && a.fwd_overflow == b.fwd_overflow &&
         a.rev_overflow == b.rev_overflow && a.next == b.next && a.events == b.events &&
         a.table_full == b.table_full && a.unknown_ref == b.unknown_ref && a.partial == b.partial &&
         a.ignored == b.ignored && a.system_event == b.system_event && a.ring_head == b.ring_head;
}

// Every message on the ring is a whole order event; taken off when drain is set.
void check_ring(MsgRing& ring, bool drain) {
  if (!drain) return;
  while (const uint8_t* p = ring.front()) {
    uint32_t len;
    std::memcpy(&len, p, sizeof len);
    const uint8_t type = p[4];
    QUOVIX_FUZZ_CHECK((len == 128 && type >= 5 && type <= 10 && type != 9) ||
                      (len == 256 && type == 9));
    QUOVIX_FUZZ_CHECK(p[5] == 1 && p[6] == 2);
    if (type == 6 || type == 8) {
      QUOVIX_FUZZ_CHECK(p[120] <= 39);  // reply texts are cut to 39 characters
    } else if (type != 9) {
      QUOVIX_FUZZ_CHECK(p[112] >= 1 && p[112] <= 20);  // an order reference in decimal
    }
    ring.pop();
  }
}

void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static World* world = new World();  // the tables are large: built once
  World& w = *world;
  fuzz::Draw in(data, size);

  // This input's orders: UserRefNums the map hands out now, and what it held before is
  // forgotten so that inputs stay independent.
  uint32_t assigned[8];
  static uint64_t next_id = 1;
  for (uint32_t& r : assigned) {
    r = w.refs.assign(next_id++);
    if (r == 0) {  // the numbers ran out (raised by Account Query replies): start over
      delete world;
      world = new World();
      return 0;
    }
  }

  while (!in.empty()) {
    const uint8_t control = in.byte();
    const std::size_t len = in.byte() % 80;
    uint8_t msg[80] = {};
    const auto body = in.bytes(len);
    std::memcpy(msg, body.data(), body.size());
    if ((control & 3) != 0 && len > 0) msg[0] = static_cast<uint8_t>(kTypes[msg[0] % 18]);
    // Point the UserRefNum fields at this input's orders most of the time.
    uint32_t refs[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const std::size_t at = k == 0 ? 9 : 13;
      if (len >= at + 4 && (control & 4) != 0) {
        put_be32(msg + at, assigned[msg[at] % 8]);
      }
      if (len >= at + 4) {
        refs[k] = (uint32_t{msg[at]} << 24) | (uint32_t{msg[at + 1]} << 16) |
                  (uint32_t{msg[at + 2]} << 8) | msg[at + 3];
      }
    }
    // Keep Account Query raises small so the numbers last.
    if (len >= 13 && msg[0] == 'Q') put_be32(msg + 9, w.refs.next() + msg[12] % 16);

    const int want = reference_rule(msg, len);
    QUOVIX_FUZZ_CHECK(ouch_reply_well_formed(msg, len) == (want == 0));
    const Shot before = shoot(w, refs);
    const DecodeResult r = w.dec.on_message(msg, len, 5, w.writer);
    if (want == 1) QUOVIX_FUZZ_CHECK(r == DecodeResult::Malformed);
    if (want == 2) QUOVIX_FUZZ_CHECK(r == DecodeResult::UnknownType);
    if (r == DecodeResult::Malformed || r == DecodeResult::UnknownType ||
        r == DecodeResult::RingFull) {
      QUOVIX_FUZZ_CHECK(same(before, shoot(w, refs)));
    }
    if (r == DecodeResult::RingFull) {
      check_ring(w.ring, true);  // the consumer catches up; the same message goes through
      const DecodeResult again = w.dec.on_message(msg, len, 5, w.writer);
      QUOVIX_FUZZ_CHECK(again == DecodeResult::Applied || again == DecodeResult::Counted);
    }
    QUOVIX_FUZZ_CHECK(w.dec.live_orders() <= kOrderTableLimit);
    check_ring(w.ring, (control & 0x18) == 0);
  }
  check_ring(w.ring, true);
  for (uint32_t r : assigned) w.dec.forget_user_ref(r);
  // Orders stored under other UserRefNums (named by ClOrdID text) go too.
  for (std::size_t i = 0; i < kLiveOrderSlots && w.dec.live_orders() != 0;) {
    const OuchOrder& o = w.dec.live_table()[i];
    if (o.used != 0) {
      w.dec.forget_user_ref(static_cast<uint32_t>(o.key));  // may move another entry here
    } else {
      ++i;
    }
  }
  QUOVIX_FUZZ_CHECK(w.dec.live_orders() == 0);
  return 0;
}
