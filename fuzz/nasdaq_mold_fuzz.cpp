// MoldUDP64 datagrams cut from the input, each with a line and an arrival time taken from
// it, through a feed whose sink checks the feed's promises: messages in sequence order
// from next, a lost range only where next stood, requests for what is missing, counters
// that add up. Every datagram also goes through the packet reader and a plain one written
// here from the wire table, and both must agree.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "venues/nasdaq/mold_feed.hpp"

using namespace quovix::venues::nasdaq;

namespace {

// Drives a feed from a small opcode stream: leading bytes set the feed's settings, then each
// operation byte and time step builds a datagram, runs a timer or resets the position. Datagrams
// go through compare_readers, then into the feed, which calls back into CheckingSink. The sink's
// expected sequence is the shared state: callbacks advance it, and the main loop compares it with
// the feed's next, or moves it by hand after a reset. check_counters follows every operation that
// reaches the feed, and a final run of polls lets open gaps expire.
constexpr char kAdopted[] = "SESSIONA01";
constexpr char kForeign[] = "SESSIONB01";
constexpr uint8_t kTag = 0xA5;

// Big-endian read of width bytes, at most 8 to fit the result: 01 02 with width 2 gives 258. The
// caller checks that the bytes exist.
uint64_t fz_be(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

void fz_put_be(std::vector<uint8_t>& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// ok stays false until the whole datagram has been accounted for, so every early return in
// ref_parse means refused, even with first, count or some bodies already filled in.
struct RefPacket {
  bool ok = false;
  uint64_t first = 0;
  uint32_t count = 0;
  std::vector<std::pair<std::size_t, std::size_t>> bodies;  // offset, length
};

// The rule as written: a header, then either exactly count blocks and nothing more, or for
// a count of 0 or 0xFFFF nothing at all.
RefPacket ref_parse(const uint8_t* p, std::size_t n) {
  RefPacket r;
  if (n < 20) return r;
  r.first = fz_be(p + 10, 8);
  r.count = static_cast<uint32_t>(fz_be(p + 18, 2));
  if (r.count == 0 || r.count == 0xFFFF) {
    // These two counts carry no blocks, so a single byte after the 20-byte header makes the packet
    // invalid.
    r.ok = n == 20;
    return r;
  }
  std::size_t at = 20;
  for (uint32_t i = 0; i < r.count; ++i) {
    // The length field must fit before it is read, and the body before it is recorded. With n = 31
    // and count = 1, a length of 9 ends at 20 + 2 + 9 = 31 and passes; a length of 10 is refused.
    // A length of 0 is a valid empty body.
    if (at + 2 > n) return r;
    const std::size_t len = fz_be(p + at, 2);
    if (at + 2 + len > n) return r;
    r.bodies.emplace_back(at + 2, len);
    at += 2 + len;
  }
  r.ok = at == n;
  return r;
}

void compare_readers(const uint8_t* p, std::size_t n) {
  const RefPacket ref = ref_parse(p, n);
  MoldPacket got;
  QUOVIX_FUZZ_CHECK(parse_mold_packet(p, n, got) == ref.ok);
  // A refused packet is compared no further, which also keeps the header reads below within
  // bounds, since ref.ok implies at least 20 bytes.
  if (!ref.ok) return;
  QUOVIX_FUZZ_CHECK(std::memcmp(got.session.data(), p, 10) == 0);
  QUOVIX_FUZZ_CHECK(got.first == ref.first && got.count == ref.count);
  QUOVIX_FUZZ_CHECK(got.kind == (ref.count == 0        ? MoldKind::kHeartbeat
                                 : ref.count == 0xFFFF ? MoldKind::kEndOfSession
                                                       : MoldKind::kMessages));
  QUOVIX_FUZZ_CHECK(got.blocks == p + 20 && got.block_bytes == n - 20);
  MoldBlockReader reader(got.blocks, got.block_bytes);
  MoldMessage m;
  std::size_t i = 0;
  while (reader.next(m)) {
    QUOVIX_FUZZ_CHECK(i < ref.bodies.size());
    // Compares pointers, not contents: the reader must hand out views into the datagram itself,
    // not copies.
    QUOVIX_FUZZ_CHECK(m.data == p + ref.bodies[i].first && m.len == ref.bodies[i].second);
    ++i;
  }
  QUOVIX_FUZZ_CHECK(i == ref.bodies.size());
}

// Callbacks read the feed while it is in the middle of its work, so the checks also fix when next
// moves relative to each call. An expected of 0 means the start is not known yet and the first
// sequence seen is accepted.
class CheckingSink : public MoldSink {
 public:
  MoldFeed* feed = nullptr;
  bool check_bodies = false;
  uint64_t expected = 0;  // the next sequence the stream owes, once known
  uint64_t delivered = 0;
  uint64_t lost_messages = 0;
  uint64_t lost_ranges = 0;
  uint64_t requests = 0;
  uint64_t changes = 0;

  void mold_message(uint64_t sequence, const uint8_t* msg, uint16_t len,
                    const DatagramMeta& meta) noexcept override {
    QUOVIX_FUZZ_CHECK(expected == 0 || sequence == expected);
    // During delivery next still names this message and moves past it only afterwards; in
    // mold_lost it has already moved to target.
    QUOVIX_FUZZ_CHECK(sequence == feed->next());
    QUOVIX_FUZZ_CHECK(meta.line <= 3);
    // Bodies can be checked only when every datagram was built by the harness: a tag byte, then
    // the message's own sequence in 8 bytes. Raw datagrams may hold anything.
    if (check_bodies) {
      QUOVIX_FUZZ_CHECK(len == 9 && msg[0] == kTag && fz_be(msg + 1, 8) == sequence);
    }
    expected = sequence + 1;
    ++delivered;
  }
  void mold_lost(uint64_t count, uint64_t from, uint64_t target) noexcept override {
    QUOVIX_FUZZ_CHECK(count > 0 && target == from + count);
    QUOVIX_FUZZ_CHECK(expected == 0 || from == expected);
    QUOVIX_FUZZ_CHECK(feed->next() == target);
    expected = target;
    lost_messages += count;
    ++lost_ranges;
  }
  void mold_send_request(const uint8_t request[20]) noexcept override {
    QUOVIX_FUZZ_CHECK(std::memcmp(request, kAdopted, 10) == 0 ||
                      std::memcmp(request, feed->session().data(), 10) == 0);
    QUOVIX_FUZZ_CHECK(fz_be(request + 10, 8) == feed->next());
    const uint64_t count = fz_be(request + 18, 2);
    QUOVIX_FUZZ_CHECK(count >= 1 && count <= MoldFeed::kMaxRequestMessages);
    // A request may not reach beyond what the feed has seen: with next 5 and highest_end 8, it can
    // ask for at most 3 messages.
    QUOVIX_FUZZ_CHECK(feed->next() + count <= feed->highest_end());
    QUOVIX_FUZZ_CHECK(feed->settings().rerequest_enabled);
    ++requests;
  }
  void mold_session_changed(std::string_view adopted, std::string_view other) noexcept override {
    QUOVIX_FUZZ_CHECK(adopted == feed->session() && adopted != other);
    // A change of session is reported at most once in the life of a feed, however many foreign
    // packets arrive.
    QUOVIX_FUZZ_CHECK(++changes == 1);
  }
};

void check_counters(const MoldFeed& feed, const CheckingSink& sink, uint64_t datagrams) {
  const MoldCounters& c = feed.counters();
  QUOVIX_FUZZ_CHECK(c.messages_delivered == sink.delivered);
  QUOVIX_FUZZ_CHECK(c.messages_lost == sink.lost_messages && c.ranges_lost == sink.lost_ranges);
  QUOVIX_FUZZ_CHECK(c.requests == sink.requests);
  // Each datagram falls in exactly one of these three classes, so the sum must match the harness's
  // own count.
  QUOVIX_FUZZ_CHECK(c.session_packets + c.other_session + c.malformed == datagrams);
  QUOVIX_FUZZ_CHECK(c.heartbeats + c.end_of_session <= c.session_packets);
  // A packet not held at first can be held after a skip frees a slot: both count.
  QUOVIX_FUZZ_CHECK(c.held <= c.ahead_of_gap && c.not_held <= c.ahead_of_gap);
  QUOVIX_FUZZ_CHECK(c.ranges_lost <= c.gaps || feed.settings().rerequest_enabled);
  QUOVIX_FUZZ_CHECK(feed.slots_in_use() <= feed.capacity());
  QUOVIX_FUZZ_CHECK(c.most_slots_in_use <= feed.capacity());
  uint64_t packets = 0, duplicates = 0;
  for (const LineStats& l : feed.lines()) {
    packets += l.packets;
    duplicates += l.duplicates;
    QUOVIX_FUZZ_CHECK(l.race_samples <= l.duplicates);
  }
  QUOVIX_FUZZ_CHECK(packets == c.session_packets && duplicates == c.duplicates);
  QUOVIX_FUZZ_CHECK(sink.changes <= 1);
  if (feed.next() != 0 && feed.next() >= feed.highest_end()) {
    QUOVIX_FUZZ_CHECK(feed.gap_state() != GapState::kRequesting || feed.slots_in_use() == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  quovix::fuzz::Draw in(data, size);
  const uint8_t flags = in.byte();
  MoldFeedSettings s;
  s.rerequest_enabled = (flags & 1) != 0;
  s.start_at_one = (flags & 2) != 0;
  const bool raw_allowed = (flags & 4) != 0;
  s.reorder_packets = in.byte() % 9;
  s.max_request_attempts = in.byte() % 6;
  s.gap_timeout_ns = int64_t{in.byte()} * 100'000;
  s.request_timeout_ns = int64_t{in.byte()} * 100'000 + 1'000'000;
  s.venue_name = "fz";

  CheckingSink sink;
  MoldFeed feed(s, sink);
  // Feed and sink need each other, so the pointer is set once both exist; the callbacks
  // dereference it, so this must come before the first packet.
  sink.feed = &feed;
  sink.check_bodies = !raw_allowed;
  sink.expected = feed.next();

  int64_t now = 1'000'000'000;
  uint64_t datagrams = 0;
  uint64_t ordinal = 0;
  std::vector<uint8_t> d;
  d.reserve(4096);
  while (!in.empty()) {
    const uint8_t op = in.byte();
    const uint8_t dt = in.byte();
    // Squaring gives both fine and coarse steps: dt = 10 adds 20 microseconds, dt = 255 about 13
    // milliseconds. Time can stand still but does not go back.
    now += int64_t{dt} * dt * 200;
    const uint8_t line = static_cast<uint8_t>((op >> 3) & 3);
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
      case 3: {
        // A packet near next: heartbeat, End of Session or up to 6 messages, sometimes of
        // the other session.
        const auto delta = static_cast<int8_t>(in.byte());
        const uint8_t shape = in.byte();
        const uint64_t base = feed.next() == 0 ? 1 : feed.next();
        // Clamps at 0 instead of wrapping: with base 5, delta -2 gives 3 and delta -6 gives 0.
        const uint64_t first = delta < 0 && static_cast<uint64_t>(-delta) > base
                                   ? 0
                                   : base + static_cast<int64_t>(delta);
        uint16_t count = static_cast<uint16_t>(shape % 8);
        // Remainders 0 to 6 are real counts, 0 being a heartbeat; 7 stands in for End of Session,
        // which the loop below leaves without blocks.
        if (count == 7) count = 0xFFFF;
        d.assign(kAdopted, kAdopted + 10);
        if ((op & 0x20) != 0 && (shape & 0x80) != 0) std::memcpy(d.data(), kForeign, 10);
        fz_put_be(d, first, 8);
        fz_put_be(d, count, 2);
        for (uint16_t i = 0; count != 0xFFFF && i < count; ++i) {
          fz_put_be(d, 9, 2);
          d.push_back(kTag);
          fz_put_be(d, first + i, 8);
        }
        break;
      }
      case 4:
      case 5: {
        // The operation is dropped but its time step stays. Leaving with continue matters here and
        // in the timer and reset cases, because d still holds the previous datagram and break
        // would send it again.
        if (!raw_allowed) continue;
        // The extra 20 bytes let some raw inputs get past the header length check; without them
        // lengths run from 0 to 63.
        const std::size_t n = in.byte() % 64 + (op & 0x40 ? 20 : 0);
        const auto raw = in.bytes(n);
        d.assign(raw.begin(), raw.end());
        break;
      }
      case 6:
        if ((op & 8) != 0) {
          feed.check_gap(now);
        } else {
          feed.poll(now);
        }
        check_counters(feed, sink, datagrams);
        continue;
      default: {
        // The snapshot join's reset, a little before or after next.
        const auto delta = static_cast<int8_t>(in.byte());
        const uint64_t at = feed.next();
        const uint64_t to =
            delta < 0 && static_cast<uint64_t>(-delta) >= at ? 1 : at + static_cast<int64_t>(delta);
        feed.reset_to(to, now);
        QUOVIX_FUZZ_CHECK(feed.next() == to && feed.slots_in_use() == 0);
        QUOVIX_FUZZ_CHECK(feed.gap_state() != GapState::kRequesting);
        QUOVIX_FUZZ_CHECK(feed.highest_end() >= to);
        // A reset moves next without delivering anything, so the expectation has to follow or the
        // next message would fail the order check.
        sink.expected = to;
        check_counters(feed, sink, datagrams);
        continue;
      }
    }
    compare_readers(d.data(), d.size());
    const DatagramMeta meta{static_cast<uint64_t>(now), now, ++ordinal, line};
    feed.on_packet(d.data(), d.size(), meta, now);
    ++datagrams;
    QUOVIX_FUZZ_CHECK(feed.last_activity() == now);
    // Once the start is known, next may move only by what the sink was told of. Until then the
    // feed's own value is taken over, which may still be 0.
    if (sink.expected != 0) {
      QUOVIX_FUZZ_CHECK(feed.next() == sink.expected);
    } else {
      sink.expected = feed.next();
    }
    check_counters(feed, sink, datagrams);
  }
  // With time enough and nothing more arriving, every gap ends: requests run out of
  // attempts or, without a limit, keep going.
  for (int i = 0; i < 256; ++i) {
    // Each step is longer than the largest gap timeout (25.5 ms) and request timeout (26.5 ms) the
    // settings can draw, so every poll finds a pending wait expired.
    now += 50'000'000;
    feed.poll(now);
  }
  check_counters(feed, sink, datagrams);
  // With re-requests on and a limit of 0 attempts a gap may stay open for good, so the catch-up
  // check is left out for that combination.
  if (!s.rerequest_enabled || s.max_request_attempts != 0) {
    QUOVIX_FUZZ_CHECK(feed.next() == 0 || feed.next() >= feed.highest_end());
  }
  return 0;
}
