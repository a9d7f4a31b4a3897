// The MoldUDP64 reader and feed against datagrams written here byte by byte: malformed
// packets, line races, held gaps, re-requests answered in part, attempt limits, End of
// Session, a foreign session, the snapshot reset, and a seeded reordering stream. Every
// test checks that the sink saw each message once, in order, with losses in between.

#include "venues/nasdaq/mold_feed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/alloc_count.hpp"
#include "support/log_capture.hpp"

namespace quovix::venues::nasdaq {
namespace {

// Both names are exactly ten characters, the width of the session field, so mold() writes them
// with no padding.
constexpr std::string_view kSessionA = "SESSIONA01";
constexpr std::string_view kSessionB = "SESSIONB01";
constexpr int64_t kMs = 1'000'000;
// Times here are nanoseconds. Starting at one second keeps a real time distinct from a
// zero-initialised one.
constexpr int64_t kT0 = 1'000'000'000;

using Bytes = std::vector<uint8_t>;

// Writes the low width bytes of v, highest first: v = 0x0102 with width 2 appends 01 then 02. Bits
// above the width are dropped without notice.
void put_be(Bytes& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The inverse of put_be, used to read the sequence and count back out of a request. A width above
// 8 would shift the first bytes out.
uint64_t get_be(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// The body names its own sequence, so expect_in_order can tell a message delivered under the wrong
// sequence from a correct one.
std::string body_of(uint64_t seq) { return "m" + std::to_string(seq); }

// A downstream packet from the wire table: header, then a length and body per message.
Bytes mold(std::string_view session, uint64_t first, uint16_t count,
           const std::vector<std::string>& bodies) {
  // The count is written as given and is not taken from bodies. That is how a heartbeat, an End of
  // Session and a packet whose count disagrees with its blocks come from the same helper.
  Bytes out(session.begin(), session.end());
  put_be(out, first, 8);
  put_be(out, count, 2);
  for (const std::string& b : bodies) {
    put_be(out, b.size(), 2);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// n messages from first, each body naming its sequence.
Bytes msgs(uint64_t first, uint16_t n = 1, std::string_view session = kSessionA) {
  std::vector<std::string> bodies;
  for (uint64_t s = first; s < first + n; ++s) bodies.push_back(body_of(s));
  return mold(session, first, n, bodies);
}

// A count of 0 marks a heartbeat; its sequence field holds the next sequence to be sent, so
// heartbeat(5) says that everything up to 4 is out.
Bytes heartbeat(uint64_t next) { return mold(kSessionA, next, 0, {}); }
// The count 0xFFFF marks End of Session and is no number of messages; as in a heartbeat, the
// sequence field is the next one.
Bytes end_of_session(uint64_t next) { return mold(kSessionA, next, 0xFFFF, {}); }

// One record for every kind of callback, so that a single vector keeps the order between messages,
// losses, requests and resets. The meaning of a, b and c depends on kind; text holds the body, the
// session of a request, or "adopted|other" for a session change.
struct Event {
  enum Kind { kMessage, kLost, kRequest, kSessionChanged, kReset } kind;
  uint64_t a = 0;  // sequence | count | first wanted | next after reset
  uint64_t b = 0;  // -        | from  | count wanted
  uint64_t c = 0;  // ordinal  | target
  std::string text;
  uint8_t line = 0;
};

struct Request {
  uint64_t first;
  uint64_t count;
  bool operator==(const Request&) const = default;
};

// Turns each callback into an Event and judges nothing while the feed is running. The filters
// below pull out one kind for comparison with literals, and expect_in_order replays the whole
// list.
class RecordingSink : public MoldSink {
 public:
  std::vector<Event> events;
  // Runs inside mold_lost, after the event is recorded, so a test can call back into the feed
  // while it is still in the middle of declaring a loss.
  std::function<void()> on_lost;

  void mold_message(uint64_t sequence, const uint8_t* msg, uint16_t len,
                    const DatagramMeta& meta) noexcept override {
    // The body is copied into a string, so the checks made after the call don't depend on the
    // datagram's buffer.
    events.push_back({Event::kMessage, sequence, 0, meta.ordinal,
                      std::string(reinterpret_cast<const char*>(msg), len), meta.line});
  }
  void mold_lost(uint64_t count, uint64_t from, uint64_t target) noexcept override {
    events.push_back({Event::kLost, count, from, target, {}, 0});
    if (on_lost) on_lost();
  }
  void mold_send_request(const uint8_t request[20]) noexcept override {
    // A request is 20 bytes: the session at 0, the first sequence at 10 and the count at 18, both
    // big-endian.
    events.push_back({Event::kRequest, get_be(request + 10, 8), get_be(request + 18, 2), 0,
                      std::string(reinterpret_cast<const char*>(request), 10), 0});
  }
  void mold_session_changed(std::string_view adopted, std::string_view other) noexcept override {
    events.push_back(
        {Event::kSessionChanged, 0, 0, 0, std::string(adopted) + "|" + std::string(other), 0});
  }

  std::vector<uint64_t> delivered() const {
    std::vector<uint64_t> out;
    for (const Event& e : events) {
      if (e.kind == Event::kMessage) out.push_back(e.a);
    }
    return out;
  }
  std::vector<std::array<uint64_t, 3>> lost() const {
    std::vector<std::array<uint64_t, 3>> out;
    for (const Event& e : events) {
      if (e.kind == Event::kLost) out.push_back({e.a, e.b, e.c});
    }
    return out;
  }
  std::vector<Request> requests() const {
    std::vector<Request> out;
    for (const Event& e : events) {
      if (e.kind == Event::kRequest) out.push_back({e.a, e.b});
    }
    return out;
  }

  // The feed's promise: each message once, in order, a lost range only where next stood,
  // the body the one sent for that sequence.
  void expect_in_order() const {
    // Zero means that nothing has been seen yet, so the first message or loss may stand at any
    // sequence; from then on each event must begin exactly where the one before ended.
    uint64_t expected = 0;
    for (const Event& e : events) {
      if (e.kind == Event::kMessage) {
        if (expected != 0) {
          EXPECT_EQ(e.a, expected) << "message out of order";
        }
        EXPECT_EQ(e.text, body_of(e.a));
        expected = e.a + 1;
      } else if (e.kind == Event::kLost) {
        EXPECT_GT(e.a, 0u);
        if (expected != 0) {
          EXPECT_EQ(e.b, expected) << "lost range not at next";
        }
        // The target is the first sequence after the lost range: a loss of 3 from 2 must name 5,
        // and the next message must then be 5.
        EXPECT_EQ(e.c, e.b + e.a);
        expected = e.c;
      } else if (e.kind == Event::kRequest) {
        // An empty request is as wrong as one above 1024, and each must carry the adopted session,
        // which is session A in these tests.
        EXPECT_GE(e.b, 1u);
        EXPECT_LE(e.b, 1024u);
        EXPECT_EQ(e.text, kSessionA);
      } else if (e.kind == Event::kReset) {
        // A reset is the one event that may move the position freely, backward or forward.
        expected = e.a;
      }
    }
  }
};

// The defaults give eight slots, a gap timeout of 2 ms, four attempts and a request timeout of 250
// ms, with the stream free to start at any sequence. Tests that work with edges in time rely on
// the 2 ms.
MoldFeedSettings settings_for(bool rerequest, uint32_t slots = 8, int64_t gap_timeout = 2 * kMs,
                              uint32_t attempts = 4, int64_t request_timeout = 250 * kMs,
                              bool start_at_one = false) {
  MoldFeedSettings s;
  s.start_at_one = start_at_one;
  s.rerequest_enabled = rerequest;
  s.reorder_packets = slots;
  s.gap_timeout_ns = gap_timeout;
  s.max_request_attempts = attempts;
  s.request_timeout_ns = request_timeout;
  s.venue_name = "nq";
  return s;
}

// Joins a feed to a recording sink. The sink is declared first so that it is built before the feed
// that receives it and destroyed after it.
struct Rig {
  RecordingSink sink;
  MoldFeed feed;
  uint64_t ordinal = 0;

  explicit Rig(const MoldFeedSettings& s) : feed(s, sink) {}
  // Every test that uses a Rig gets the order check here, at the end of its scope, without asking
  // for it.
  ~Rig() { sink.expect_in_order(); }

  void send(const Bytes& d, int64_t now, uint8_t line = 0) {
    // The two times in the metadata differ from now on purpose: the first runs three times as fast
    // and the second is 7 ns ahead. A feed that took its gap times from the metadata would miss
    // the exact values expected below. The ordinal counts from 1, in order of sending.
    const DatagramMeta meta{static_cast<uint64_t>(now) * 3, now + 7, ++ordinal, line};
    feed.on_packet(d.data(), d.size(), meta, now);
  }
  void reset(uint64_t next, int64_t at) {
    // The marker goes in before the call, so whatever the feed reports from inside reset_to is
    // judged against the new position.
    sink.events.push_back({Event::kReset, next, 0, 0, {}, 0});
    feed.reset_to(next, at);
  }
};

// Half-open: range(1, 3) is 1, 2, and equal ends give an empty vector.
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t s = from; s < to; ++s) out.push_back(s);
  return out;
}

// --- the wire ------------------------------------------------------------------------------

Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Reads two digits per byte; an odd digit at the end is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The input is a fixed byte string and not the output of mold(), so the layout is checked without
// trusting the helper that the other tests build on.
TEST(MoldWire, ParsesAGoldenPacket) {
  // python3: struct.pack('>10sQHH2sH', b'S000000042', 41, 2, 2, b'AB', 0).hex()
  const Bytes d = from_hex("5330303030303030343200000000000000290002000241420000");
  MoldPacket p;
  ASSERT_TRUE(parse_mold_packet(d.data(), d.size(), p));
  EXPECT_EQ(std::string_view(p.session.data(), p.session.size()), "S000000042");
  EXPECT_EQ(p.first, 41u);
  EXPECT_EQ(p.count, 2u);
  EXPECT_EQ(p.kind, MoldKind::kMessages);
  EXPECT_EQ(p.messages(), 2u);
  EXPECT_EQ(p.blocks, d.data() + 20);
  // Two length fields of 2 bytes, plus the 2 bytes of "AB" and the empty second body, make 6.
  EXPECT_EQ(p.block_bytes, 6u);
  MoldBlockReader r(p.blocks, p.block_bytes);
  MoldMessage m;
  ASSERT_TRUE(r.next(m));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data), m.len), "AB");
  ASSERT_TRUE(r.next(m));
  EXPECT_EQ(m.len, 0u);  // an empty body is a message too
  EXPECT_FALSE(r.next(m));
}

TEST(MoldWire, HeartbeatAndEndOfSessionCarryTheNextSequence) {
  MoldPacket p;
  const Bytes hb = heartbeat(77);
  ASSERT_TRUE(parse_mold_packet(hb.data(), hb.size(), p));
  EXPECT_EQ(p.kind, MoldKind::kHeartbeat);
  EXPECT_EQ(p.first, 77u);
  EXPECT_EQ(p.messages(), 0u);
  const Bytes eos = end_of_session(78);
  ASSERT_TRUE(parse_mold_packet(eos.data(), eos.size(), p));
  EXPECT_EQ(p.kind, MoldKind::kEndOfSession);
  // The raw count stays 0xFFFF while messages() gives 0, so code that loops over or adds
  // messages() does not take the marker for 65535 messages.
  EXPECT_EQ(p.count, 0xFFFFu);
  EXPECT_EQ(p.messages(), 0u);
}

TEST(MoldWire, WritesAGoldenRequest) {
  // python3: struct.pack('>10sQH', b'NASDAQ0001', 0x0102030405060708, 1024).hex()
  const Bytes want = from_hex("4e41534441513030303101020304050607080400");
  MoldSession s;
  // Copies ten characters and leaves out the literal's terminating zero, for which the session has
  // no room.
  std::copy_n("NASDAQ0001", 10, s.begin());
  uint8_t out[20];
  write_mold_request(s, 0x0102030405060708ull, 1024, out);
  EXPECT_EQ(Bytes(out, out + 20), want);
}

// A datagram the feed must refuse. The flag separates those the parser already rejects from those
// that only the feed can reject.
struct MalformedCase {
  const char* name;
  Bytes bytes;
  bool parses;  // well-formed on the wire, refused by the feed
};

// Builds each case from a valid packet with one thing wrong, so that a failure points to a single
// check.
std::vector<MalformedCase> malformed_cases() {
  Bytes hb_tail = heartbeat(9);
  hb_tail.push_back(0);
  Bytes eos_tail = end_of_session(9);
  eos_tail.insert(eos_tail.end(), {0, 0});
  Bytes spare = msgs(9);
  spare.push_back('x');
  Bytes past = mold(kSessionA, 9, 2, {"ab"});
  // The second block claims 5 bytes and only 3 follow. The count matches the number of blocks, so
  // only the bounds check on the body can catch it.
  put_be(past, 5, 2);
  past.insert(past.end(), {'x', 'y', 'z'});
  Bytes half_length = mold(kSessionA, 9, 2, {"ab"});
  // One byte is left where a two-byte length should stand; reading the length without checking for
  // both bytes would run past the datagram.
  half_length.push_back(0);
  // Two messages from the largest 64-bit sequence would end at 1 after overflow. The blocks
  // themselves are in order, so the parser accepts the packet and the feed has to refuse the
  // range.
  Bytes wraps = mold(kSessionA, ~0ull, 2, {"a", "b"});
  const Bytes whole = msgs(9);
  return {
      {"19 bytes", Bytes(whole.begin(), whole.begin() + 19), false},
      {"heartbeat with a trailing byte", hb_tail, false},
      {"End of Session with trailing bytes", eos_tail, false},
      {"message packet with one spare byte", spare, false},
      {"last block runs past the end", past, false},
      {"length cut in half", half_length, false},
      {"fewer blocks than the count", mold(kSessionA, 9, 3, {"a", "b"}), false},
      {"sequence range wraps", wraps, true},
  };
}

// Sends each bad datagram into a fresh feed and into one with an open gap, because a wrong update
// could show in either: an adopted session in the first, a moved position or gap time in the
// second.
TEST(MoldFeed, MalformedDatagramsAreCountedAndChangeNothing) {
  for (const MalformedCase& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    MoldPacket p;
    EXPECT_EQ(parse_mold_packet(c.bytes.data(), c.bytes.size(), p), c.parses);

    // Into a fresh feed: no session adopted.
    {
      Rig fresh(settings_for(false));
      fresh.send(c.bytes, kT0);
      EXPECT_EQ(fresh.feed.counters().malformed, 1u);
      EXPECT_FALSE(fresh.feed.session_known());
      EXPECT_EQ(fresh.feed.next(), 0u);
      EXPECT_EQ(fresh.feed.gap_state(), GapState::kNone);
    }
    // Into a feed with a gap open and a packet held.
    Rig rig(settings_for(false));
    rig.send(msgs(1, 2), kT0);
    // Messages 1 and 2 were delivered, so 5 leaves 3 and 4 missing and takes one slot.
    rig.send(msgs(5), kT0 + 10);
    const uint64_t next = rig.feed.next();
    const uint64_t high = rig.feed.highest_end();
    const int64_t high_time = rig.feed.highest_end_time();
    const int64_t gap = rig.feed.gap_start();
    const MoldCounters before = rig.feed.counters();
    rig.send(c.bytes, kT0 + 20);
    EXPECT_EQ(rig.feed.counters().malformed, before.malformed + 1);
    EXPECT_EQ(rig.feed.counters().session_packets, before.session_packets);
    EXPECT_EQ(rig.feed.next(), next);
    EXPECT_EQ(rig.feed.highest_end(), high);
    EXPECT_EQ(rig.feed.highest_end_time(), high_time);
    EXPECT_EQ(rig.feed.gap_start(), gap);
    EXPECT_EQ(rig.feed.slots_in_use(), 1u);
    EXPECT_EQ(rig.sink.delivered(), range(1, 3));
    // Activity is the exception: a malformed datagram still shows that something arrived, so this
    // time moves on.
    EXPECT_EQ(rig.feed.last_activity(), kT0 + 20);
  }
}

// The limit is checked in the constructor, and the message begins with the venue name from the
// settings. One above the limit is the smallest count refused.
TEST(MoldFeed, RefusesASlotCountAboveTheLimit) {
  RecordingSink sink;
  MoldFeedSettings s = settings_for(false, MoldFeed::kMaxReorderPackets + 1);
  try {
    MoldFeed feed(s, sink);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "nq: reorder_packets 1048577 is above 1048576");
  }
}

// --- lines ---------------------------------------------------------------------------------

TEST(MoldFeed, TheLineBCopyIsADuplicateWithItsRaceDelay) {
  // Line B brings the same packets 350 ns and then 100 ns after line A, which gives a last delay
  // of 100, a largest of 350 and a sum of 450. The copies count as session packets too, four in
  // all, but bring no second delivery.
  Rig rig(settings_for(false));
  rig.send(msgs(1, 3), kT0, 0);
  rig.send(msgs(1, 3), kT0 + 350, 1);
  rig.send(msgs(4), kT0 + 2000, 0);
  rig.send(msgs(4), kT0 + 2100, 1);
  EXPECT_EQ(rig.sink.delivered(), range(1, 5));
  for (const Event& e : rig.sink.events) EXPECT_EQ(e.line, 0u);  // the first copies
  const LineStats& a = rig.feed.lines()[0];
  const LineStats& b = rig.feed.lines()[1];
  EXPECT_EQ(a.packets, 2u);
  EXPECT_EQ(a.duplicates, 0u);
  EXPECT_EQ(b.packets, 2u);
  EXPECT_EQ(b.duplicates, 2u);
  EXPECT_EQ(b.race_samples, 2u);
  EXPECT_EQ(b.last_race_ns, 100);
  EXPECT_EQ(b.largest_race_ns, 350);
  EXPECT_EQ(b.race_sum_ns, 450);
  EXPECT_EQ(rig.feed.counters().duplicates, 2u);
  EXPECT_EQ(rig.feed.counters().session_packets, 4u);
}

// Sequences 1 and 4097 are 4096 apart and share an entry, so by the time the copy of 1 comes, the
// arrival it should be timed against is gone. It must still count as a duplicate, but a delay
// measured against 4097 would be false.
TEST(MoldFeed, ALateCopyWhoseEntryWasReusedIsNoRaceSample) {
  Rig rig(settings_for(false));
  rig.send(msgs(1), kT0);
  rig.send(msgs(2, 4095), kT0 + 1);  // 2..4096
  rig.send(msgs(4097), kT0 + 2);     // same arbitration entry as 1
  rig.send(msgs(1), kT0 + 3, 1);
  EXPECT_EQ(rig.feed.lines()[1].duplicates, 1u);
  EXPECT_EQ(rig.feed.lines()[1].race_samples, 0u);
  EXPECT_EQ(rig.sink.delivered(), range(1, 4098));
}

// --- gaps without re-request ---------------------------------------------------------------

TEST(MoldFeed, AHeldGapIsLostAfterTheGapTimeoutThenTheHeldPacketDelivered) {
  (void)test::drain_log();
  // Message 2 is missing while 3 and 4 wait in one slot. The gap's age runs from the arrival of
  // that packet at kT0 + 100, so it is still open 1 ns before the 2 ms are up and lost exactly
  // when they are.
  Rig rig(settings_for(false));
  rig.send(msgs(1), kT0);
  rig.send(msgs(3, 2), kT0 + 100);
  EXPECT_EQ(rig.sink.delivered(), range(1, 2));
  EXPECT_EQ(rig.feed.slots_in_use(), 1u);
  rig.feed.check_gap(kT0 + 100 + 2 * kMs - 1);
  EXPECT_TRUE(rig.sink.lost().empty());
  rig.feed.check_gap(kT0 + 100 + 2 * kMs);
  EXPECT_EQ(rig.sink.lost(), (std::vector<std::array<uint64_t, 3>>{{1, 2, 3}}));
  EXPECT_EQ(rig.sink.delivered(), (std::vector<uint64_t>{1, 3, 4}));
  ASSERT_EQ(rig.sink.events.size(), 4u);
  EXPECT_EQ(rig.sink.events[1].kind, Event::kLost);  // before the held messages
  EXPECT_EQ(rig.sink.events[2].c, 2u);               // the held datagram's own meta
  EXPECT_EQ(rig.sink.events[3].c, 2u);
  const MoldCounters& c = rig.feed.counters();
  EXPECT_EQ(c.ahead_of_gap, 1u);
  EXPECT_EQ(c.held, 1u);
  EXPECT_EQ(c.gaps, 1u);
  EXPECT_EQ(c.ranges_lost, 1u);
  EXPECT_EQ(c.messages_lost, 1u);
  EXPECT_EQ(c.messages_delivered, 3u);
  // With re-request off, the timeout leads straight to the loss and no request is sent.
  EXPECT_EQ(c.requests, 0u);
  EXPECT_EQ(rig.feed.slots_in_use(), 0u);
  EXPECT_EQ(rig.feed.gap_start(), MoldFeed::kNoTime);
  EXPECT_EQ(rig.feed.gap_state(), GapState::kInSequence);
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "nq: 1 message(s) from sequence 2 cannot be recovered"), 1u) << log;
}

// Packet 5 waits from 0 ms, packet 10 from 1.5 ms, and 2 and 3 arrive at 1.6 ms, moving next to 4.
// The gap before 5 must keep the age of packet 5. Taking the time of the latest highest end, or of
// the move, would delay the loss past 2 ms. The gap before 10 is then timed from 1.5 ms and
// expires at 3.5 ms.
TEST(MoldFeed, TheGapAgeCountsFromTheOldestHeldPacket) {
  Rig rig(settings_for(false));
  rig.send(msgs(1), kT0);
  rig.send(msgs(5), kT0);
  rig.send(msgs(10), kT0 + 3 * kMs / 2);    // raises the highest end later
  rig.send(msgs(2, 2), kT0 + 8 * kMs / 5);  // next moves: the gap's age is taken again
  EXPECT_EQ(rig.feed.gap_start(), kT0);
  rig.feed.check_gap(kT0 + 2 * kMs);
  EXPECT_EQ(rig.sink.lost(), (std::vector<std::array<uint64_t, 3>>{{1, 4, 5}}));
  EXPECT_EQ(rig.sink.delivered(), (std::vector<uint64_t>{1, 2, 3, 5}));
  // The next gap's age starts with the packet beyond it.
  EXPECT_EQ(rig.feed.gap_start(), kT0 + 3 * kMs / 2);
  rig.feed.check_gap(kT0 + 7 * kMs / 2 - 1);
  EXPECT_EQ(rig.sink.lost().size(), 1u);
  rig.feed.check_gap(kT0 + 7 * kMs / 2);
  EXPECT_EQ(rig.sink.lost(), (std::vector<std::array<uint64_t, 3>>{{1, 4, 5}, {4, 6, 10}}));
  EXPECT_EQ(rig.sink.delivered(), (std::vector<uint64_t>{1, 2, 3, 5, 10}));
}

// Expected results at two moments: right after the last arrival, when the full slots have forced a
// skip, and after the gap timeout has cleared the rest.
struct FullSlotsCase {
  const char* name;
  std::vector<uint64_t> arrivals;  // single-message packets, slots 2
  std::vector<std::array<uint64_t, 3>> lost_at_once;
  std::vector<uint64_t> delivered_at_once;
  std::vector<std::array<uint64_t, 3>> lost_in_the_end;
  std::vector<uint64_t> delivered_in_the_end;
};

// In the first case 5 and 7 fill the slots and 9 finds none: 2 to 4 are lost, 5 is delivered, and
// 9 goes into its place. In the second, 7 and 9 fill the slots and 4 arrives lower than both, so
// only 2 and 3 are lost and 4 is delivered directly, leaving 7 and 9 held. Skipping to a held
// packet there would have thrown 4 away.
TEST(MoldFeed, FullSlotsForceASkipToTheLowestSequenceStillAvailable) {
  const FullSlotsCase cases[] = {
      {"to the lowest held first",
       {1, 5, 7, 9},
       {{3, 2, 5}},
       {1, 5},
       {{3, 2, 5}, {1, 6, 7}, {1, 8, 9}},
       {1, 5, 7, 9}},
      {"to the packet in hand",
       {1, 7, 9, 4},
       {{2, 2, 4}},
       {1, 4},
       {{2, 2, 4}, {2, 5, 7}, {1, 8, 9}},
       {1, 4, 7, 9}},
  };
  for (const FullSlotsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(settings_for(false, 2));
    for (const uint64_t s : c.arrivals) rig.send(msgs(s), kT0);
    EXPECT_EQ(rig.sink.lost(), c.lost_at_once);
    EXPECT_EQ(rig.sink.delivered(), c.delivered_at_once);
    EXPECT_EQ(rig.feed.counters().not_held, 1u);
    EXPECT_EQ(rig.feed.slots_in_use(), 2u);  // the packet took the freed slot
    // All packets came at kT0, so both remaining gaps have reached the timeout and a single call
    // clears them, one loss each.
    rig.feed.check_gap(kT0 + 2 * kMs);
    EXPECT_EQ(rig.sink.lost(), c.lost_in_the_end);
    EXPECT_EQ(rig.sink.delivered(), c.delivered_in_the_end);
    EXPECT_EQ(rig.feed.counters().gaps, c.lost_in_the_end.size());
    EXPECT_EQ(rig.feed.counters().most_slots_in_use, 2u);
    EXPECT_EQ(rig.feed.next(), 10u);
  }
}

// Zero slots is a valid setting: there is nowhere to wait, so 2 and 3 are lost inside the call
// that brings 4, with no check_gap needed.
TEST(MoldFeed, WithoutSlotsEveryGapIsLostAtOnce) {
  Rig rig(settings_for(false, 0));
  rig.send(msgs(1), kT0);
  rig.send(msgs(4, 2), kT0);
  EXPECT_EQ(rig.sink.lost(), (std::vector<std::array<uint64_t, 3>>{{2, 2, 4}}));
  EXPECT_EQ(rig.sink.delivered(), (std::vector<uint64_t>{1, 4, 5}));
  EXPECT_EQ(rig.feed.counters().held, 0u);
}

// --- re-request ----------------------------------------------------------------------------

TEST(MoldFeed, APartlyAnsweredRequestIsRepeatedAfterTheGapTimeout) {
  // The first request covers 2 and 3, and its answer also frees the held 4. Packet 7 has meanwhile
  // opened a second gap, 5 and 6, which has its own age from t1 and is requested 2 ms after that,
  // not together with the answer.
  Rig rig(settings_for(true, 4));
  rig.send(msgs(1), kT0);
  rig.send(msgs(4), kT0);
  rig.feed.check_gap(kT0 + 2 * kMs - 1);
  EXPECT_TRUE(rig.sink.requests().empty());
  rig.feed.check_gap(kT0 + 2 * kMs);
  EXPECT_EQ(rig.sink.requests(), (std::vector<Request>{{2, 2}}));
  EXPECT_EQ(rig.feed.gap_state(), GapState::kRequesting);
  const int64_t t1 = kT0 + 2 * kMs + kMs / 2;
  rig.send(msgs(7), t1);  // a newer gap beyond the held one
  rig.send(msgs(2, 2), kT0 + 3 * kMs, 2);
  EXPECT_EQ(rig.sink.delivered(), range(1, 5));
  EXPECT_EQ(rig.feed.gap_start(), t1);
  EXPECT_EQ(rig.sink.requests().size(), 1u);
  rig.feed.check_gap(t1 + 2 * kMs - 1);
  EXPECT_EQ(rig.sink.requests().size(), 1u);
  rig.feed.check_gap(t1 + 2 * kMs);
  EXPECT_EQ(rig.sink.requests(), (std::vector<Request>{{2, 2}, {5, 2}}));
  rig.send(msgs(5, 2), t1 + 3 * kMs, 2);
  EXPECT_EQ(rig.sink.delivered(), range(1, 8));
  EXPECT_EQ(rig.feed.gap_state(), GapState::kInSequence);
  EXPECT_EQ(rig.feed.gap_start(), MoldFeed::kNoTime);
  EXPECT_EQ(rig.feed.counters().requests, 2u);
  EXPECT_EQ(rig.feed.lines()[2].packets, 2u);
  for (const Event& e : rig.sink.events) {
    if (e.kind == Event::kMessage && (e.a == 2 || e.a == 3 || e.a == 5 || e.a == 6)) {
      EXPECT_EQ(e.line, 2u);
    }
  }
}

// Packet 4 has the only slot, so 6 is dropped while a request is already out. Once 2 to 4 are
// delivered, the feed knows that it threw away something it needs, and asks for 5 and 6 in the
// same call instead of waiting for another gap timeout.
TEST(MoldFeed, APartlyAnsweredRequestIsRepeatedAtOnceWhenPacketsWereNotHeld) {
  Rig rig(settings_for(true, 1));
  rig.send(msgs(1), kT0);
  rig.send(msgs(4), kT0);
  rig.feed.check_gap(kT0 + 2 * kMs);
  rig.send(msgs(6), kT0 + 2 * kMs + 10);  // no slot: not held, already requesting
  EXPECT_EQ(rig.feed.counters().not_held, 1u);
  EXPECT_EQ(rig.sink.requests(), (std::vector<Request>{{2, 2}}));
  rig.send(msgs(2, 2), kT0 + 2 * kMs + 20, 2);
  EXPECT_EQ(rig.sink.requests(), (std::vector<Request>{{2, 2}, {5, 2}}));
  rig.send(msgs(5, 2), kT0 + 2 * kMs + 30, 2);
  EXPECT_EQ(rig.sink.delivered(), range(1, 7));
  EXPECT_EQ(rig.feed.gap_state(), GapState::kInSequence);
  EXPECT_TRUE(rig.sink.lost().empty());
}

// Messages 2 to 3000 are missing, 2999 in all, which takes requests for 1024, 1024 and 951. Only
// the first one comes from check_gap; each full answer sets off the next request at once.
TEST(MoldFeed, ARequestNeverAsksForMoreThan1024Messages) {
  Rig rig(settings_for(true, 4));
  rig.send(msgs(1), kT0);
  rig.send(msgs(3001), kT0);
  rig.feed.check_gap(kT0 + 2 * kMs);
  rig.send(msgs(2, 1024), kT0 + 3 * kMs, 2);
  rig.send(msgs(1026, 1024), kT0 + 4 * kMs, 2);
  rig.send(msgs(2050, 951), kT0 + 5 * kMs, 2);
  EXPECT_EQ(rig.sink.requests(), (std::vector<Request>{{2, 1024}, {1026, 1024}, {2050, 951}}));
  EXPECT_EQ(rig.sink.delivered(), range(1, 3002));
  EXPECT_EQ(rig.feed.gap_state(), GapState::kInSequence);
}

// One limit with the number of request timeouts to let pass, and what must have happened by then.
struct AttemptsCase {
  uint32_t max_attempts;
  int rounds;  // request timeouts passed
  std::size_t requests;
  bool lost;
};

TEST(MoldFeed, RequestsRepeatUpToTheAttemptLimitThenTheGapIsLost) {
  // With a limit of 4, requests go out at 0, 10, 20 and 30 ms after the first, and the timeout at
  // 40 ms declares the loss. A limit of 1 gives up after 10 ms. Zero means no limit: the first
  // request and 20 repeats make 21, and the gap stays open.
  const AttemptsCase cases[] = {{4, 4, 4, true}, {1, 1, 1, true}, {0, 20, 21, false}};
  for (const AttemptsCase& c : cases) {
    SCOPED_TRACE("max_request_attempts " + std::to_string(c.max_attempts));
    Rig rig(settings_for(true, 4, 2 * kMs, c.max_attempts, 10 * kMs));
    rig.send(msgs(1), kT0);
    rig.send(msgs(3), kT0);
    const int64_t first = kT0 + 2 * kMs;
    rig.feed.check_gap(first);
    EXPECT_EQ(rig.feed.attempts(), 1u);
    for (int k = 1; k <= c.rounds; ++k) {
      rig.feed.check_gap(first + k * 10 * kMs - 1);
      // Just before timeout k there have been k requests, up to the limit, so a repeat sent 1 ns
      // early fails here.
      EXPECT_EQ(rig.sink.requests().size(), static_cast<std::size_t>(std::min<int>(k, c.requests)));
      rig.feed.check_gap(first + k * 10 * kMs);
    }
    EXPECT_EQ(rig.sink.requests().size(), c.requests);
    for (const Request& r : rig.sink.requests()) EXPECT_EQ(r, (Request{2, 1}));
    if (c.lost) {
      EXPECT_EQ(rig.sink.lost(), (std::vector<std::array<uint64_t, 3>>{{1, 2, 3}}));
      EXPECT_EQ(rig.sink.delivered(), (std::vector<uint64_t>{1, 3}));
      EXPECT_EQ(rig.feed.gap_state(), GapState::kInSequence);
    } else {
      EXPECT_TRUE(rig.sink.lost().empty());
      EXPECT_EQ(rig.feed.attempts(), c.requests);
      EXPECT_EQ(rig.feed.gap_state(), GapState::kRequesting);
    }
    // Repeating a request does not count the gap again.
    EXPECT_EQ(rig.feed.counters().gaps, 1u);
  }
}

struct HeartbeatCase {
  const char* name;
  bool rerequest;
  uint64_t heartbeat_next;
  std::vector<std::array<uint64_t, 3>> lost;
  std::vector<Request> requests;
};

// After message 1, a heartbeat that names 5 as next shows that 2 to 4 were sent and missed, though
// no later packet is held. The gap is timed from the heartbeat's arrival, 10 ns after kT0.
TEST(MoldFeed, AHeartbeatBeyondNextOpensAGap) {
  const HeartbeatCase cases[] = {
      {"lost without re-request", false, 5, {{3, 2, 5}}, {}},
      {"requested with re-request", true, 5, {}, {{2, 3}}},
      {"at next: no gap", true, 2, {}, {}},
  };
  for (const HeartbeatCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(settings_for(c.rerequest));
    rig.send(msgs(1), kT0);
    rig.send(heartbeat(c.heartbeat_next), kT0 + 10);
    // Message 1 alone ends at 2, which is the floor when the heartbeat brings nothing new.
    EXPECT_EQ(rig.feed.highest_end(), std::max<uint64_t>(2, c.heartbeat_next));
    rig.feed.check_gap(kT0 + 10 + 2 * kMs - 1);
    EXPECT_TRUE(rig.sink.lost().empty());
    EXPECT_TRUE(rig.sink.requests().empty());
    rig.feed.check_gap(kT0 + 10 + 2 * kMs);
    EXPECT_EQ(rig.sink.lost(), c.lost);
    EXPECT_EQ(rig.sink.requests(), c.requests);
    EXPECT_EQ(rig.feed.counters().heartbeats, 1u);
    // The result of poll tells whether a gap is still open: true while the request is unanswered,
    // false once the range was lost or when there was no gap.
    EXPECT_EQ(rig.feed.poll(kT0 + 3 * kMs), c.rerequest && c.heartbeat_next > 2);
  }
}

// --- End of Session ------------------------------------------------------------------------

TEST(MoldFeed, EndOfSessionIsLoggedOnceAfterEverythingEarlierWasDelivered) {
  (void)test::drain_log();
  Rig rig(settings_for(true));
  rig.send(msgs(1), kT0);
  rig.send(msgs(3), kT0);
  rig.send(end_of_session(4), kT0 + 1);
  EXPECT_TRUE(rig.feed.end_of_session_seen());
  EXPECT_EQ(test::count_of(test::drain_log(), "End of Session"), 0u);
  rig.send(msgs(2), kT0 + 2, 1);
  EXPECT_EQ(rig.sink.delivered(), range(1, 4));
  EXPECT_EQ(test::count_of(test::drain_log(), "nq: MoldUDP64 End of Session"), 1u);
  rig.send(end_of_session(4), kT0 + 3, 1);
  rig.feed.check_gap(kT0 + 4);
  EXPECT_EQ(test::count_of(test::drain_log(), "End of Session"), 0u);
  EXPECT_EQ(rig.feed.counters().end_of_session, 2u);
}

TEST(MoldFeed, EndOfSessionIsLoggedAfterTheLastGapWasDeclaredLost) {
  (void)test::drain_log();
  Rig rig(settings_for(false));
  rig.send(msgs(1), kT0);
  rig.send(msgs(3), kT0);
  // Naming 5 as next makes 4 missing as well, so the timeout has two ranges to declare, on either
  // side of the held 3, before the end may be logged.
  rig.send(end_of_session(5), kT0);
  rig.feed.check_gap(kT0 + 2 * kMs);
  EXPECT_EQ(rig.sink.lost(), (std::vector<std::array<uint64_t, 3>>{{1, 2, 3}, {1, 4, 5}}));
  const std::string log = test::drain_log();
  const auto eos = log.find("nq: MoldUDP64 End of Session");
  ASSERT_NE(eos, std::string::npos) << log;
  // If the loss were not logged at all, find would give npos, which is above eos, so this
  // comparison catches a missing line as well as a late one.
  EXPECT_LT(log.find("nq: 1 message(s) from sequence 4 cannot be recovered"), eos);
  EXPECT_EQ(test::count_of(log, "End of Session"), 1u);
}

// --- the start of the stream ---------------------------------------------------------------

struct StartCase {
  const char* name;
  bool rerequest;
  uint32_t slots;
  // True when the loss is due in the same call as the packet, with no gap timeout in between.
  bool at_once;
  std::vector<std::array<uint64_t, 3>> lost;
  std::vector<Request> requests;
  std::vector<uint64_t> delivered;
};

// With start_at_one, next is 1 before any packet arrives, so a first packet at 2 leaves a gap of
// one message. In the last case nobody answers the request, so 2 stays held and nothing is
// delivered.
TEST(MoldFeed, AStreamThatMustStartAtOneButBeginsAtTwo) {
  const StartCase cases[] = {
      {"held, lost after the gap timeout", false, 8, false, {{1, 1, 2}}, {}, {2}},
      {"no slot, lost at once", false, 0, true, {{1, 1, 2}}, {}, {2}},
      {"requested from 1", true, 8, false, {}, {{1, 1}}, {}},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(settings_for(c.rerequest, c.slots, 2 * kMs, 4, 250 * kMs, true));
    EXPECT_EQ(rig.feed.next(), 1u);
    rig.send(msgs(2), kT0);
    if (!c.at_once) {
      EXPECT_TRUE(rig.sink.lost().empty());
      rig.feed.check_gap(kT0 + 2 * kMs);
    }
    EXPECT_EQ(rig.sink.lost(), c.lost);
    EXPECT_EQ(rig.sink.requests(), c.requests);
    EXPECT_EQ(rig.sink.delivered(), c.delivered);
  }
}

// Here next is 0 until the stream is joined, meaning unknown. Message 500 then sets the position,
// and 1 to 499 are not treated as lost.
TEST(MoldFeed, WithoutStartAtOneTheFirstPacketSetsNext) {
  Rig rig(settings_for(false));
  EXPECT_EQ(rig.feed.next(), 0u);
  EXPECT_FALSE(rig.feed.poll(kT0));
  rig.send(msgs(500, 2), kT0);
  EXPECT_EQ(rig.sink.delivered(), range(500, 502));
  EXPECT_EQ(rig.feed.session(), kSessionA);
  EXPECT_EQ(rig.feed.gap_state(), GapState::kInSequence);
}

// --- sessions ------------------------------------------------------------------------------

TEST(MoldFeed, AForeignSessionIsCountedAndAfterTwoSecondsAloneReportedOnce) {
  // The two seconds run from the first foreign packet after the last one of the adopted session.
  // The run begun at 0.5 s is broken by message 2 at 2.5 s; the next begins at 3 s and is reported
  // at 5 s. Counting from message 2 would already have reported at 5 s less 1 ns.
  constexpr int64_t kS = 1'000'000'000;
  Rig rig(settings_for(false));
  rig.send(msgs(1), kT0);
  rig.send(msgs(1, 3, kSessionB), kT0 + kS / 2);
  EXPECT_EQ(rig.feed.counters().other_session, 1u);
  // The foreign packet covers 1 to 3, which would look like new messages if its session were not
  // checked first.
  EXPECT_EQ(rig.feed.next(), 2u);
  EXPECT_EQ(rig.feed.highest_end(), 2u);
  rig.send(msgs(9, 1, kSessionB), kT0 + kS / 2 + 2 * kS - 1);
  rig.send(msgs(2), kT0 + kS / 2 + 2 * kS);  // the adopted session is still there
  rig.send(msgs(10, 1, kSessionB), kT0 + 3 * kS);
  rig.send(msgs(11, 1, kSessionB), kT0 + 5 * kS - 1);
  EXPECT_TRUE(std::none_of(rig.sink.events.begin(), rig.sink.events.end(),
                           [](const Event& e) { return e.kind == Event::kSessionChanged; }));
  rig.send(msgs(12, 1, kSessionB), kT0 + 5 * kS);
  // The session is still alone a second later, but it has already been reported.
  rig.send(msgs(13, 1, kSessionB), kT0 + 6 * kS);
  std::vector<std::string> changes;
  for (const Event& e : rig.sink.events) {
    if (e.kind == Event::kSessionChanged) changes.push_back(e.text);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"SESSIONA01|SESSIONB01"}));
  EXPECT_EQ(rig.feed.counters().other_session, 6u);
  EXPECT_EQ(rig.feed.counters().session_packets, 2u);
  EXPECT_EQ(rig.sink.delivered(), range(1, 3));
  // The feed reports the other session and stays with its own; it does not switch by itself.
  EXPECT_EQ(rig.feed.session(), kSessionA);
}

// --- the snapshot reset --------------------------------------------------------------------

TEST(MoldFeed, ResetBeyondTheHighestEndDropsHeldPacketsAndContinuesThere) {
  // Messages 4 and 5 are missing, 6 is held and a request is out when the reset to 10 comes. All
  // of that lies below 10, so the slot, the attempts and the gap's age must go; any of them left
  // behind could cause a request or a loss for messages no longer wanted.
  Rig rig(settings_for(true));
  rig.send(msgs(1, 3), kT0);
  rig.send(msgs(6), kT0);
  rig.feed.check_gap(kT0 + 2 * kMs);
  ASSERT_EQ(rig.feed.gap_state(), GapState::kRequesting);
  rig.reset(10, kT0 + 5 * kMs);
  EXPECT_EQ(rig.feed.next(), 10u);
  EXPECT_EQ(rig.feed.slots_in_use(), 0u);
  EXPECT_EQ(rig.feed.attempts(), 0u);
  EXPECT_EQ(rig.feed.last_requested(), 0u);
  EXPECT_EQ(rig.feed.gap_state(), GapState::kInSequence);
  EXPECT_EQ(rig.feed.gap_start(), MoldFeed::kNoTime);
  EXPECT_EQ(rig.feed.highest_end(), 10u);
  EXPECT_EQ(rig.feed.highest_end_time(), kT0 + 5 * kMs);
  // This packet covers 8 to 10 and straddles the new position, so only 10 is delivered.
  rig.send(msgs(8, 3), kT0 + 6 * kMs);
  rig.send(msgs(11), kT0 + 6 * kMs);
  EXPECT_EQ(rig.sink.delivered(), (std::vector<uint64_t>{1, 2, 3, 10, 11}));
  // Long after both timeouts there is still nothing to do, and the one request on record is the
  // one from before the reset.
  EXPECT_FALSE(rig.feed.poll(kT0 + 100 * kMs));
  EXPECT_EQ(rig.sink.requests().size(), 1u);
}

// The highest end stays at 8 because 5 to 7 were already seen. After the reset to 3 the range 3 to
// 7 is open, and one request covers all five messages, those of the earlier held packet included.
// The age runs from the reset, not from the arrival of that packet, so the timeout is a fresh 2
// ms.
TEST(MoldFeed, ResetBelowTheHighestEndRequestsTheDifferenceAfterTheGapTimeout) {
  Rig rig(settings_for(true));
  rig.send(msgs(1), kT0);
  rig.send(msgs(5, 3), kT0);
  const int64_t at = kT0 + 7 * kMs;
  rig.reset(3, at);
  EXPECT_EQ(rig.feed.gap_start(), at);
  EXPECT_EQ(rig.feed.highest_end(), 8u);
  EXPECT_TRUE(rig.feed.poll(at + 2 * kMs - 1));
  EXPECT_TRUE(rig.sink.requests().empty());
  EXPECT_TRUE(rig.feed.poll(at + 2 * kMs));
  EXPECT_EQ(rig.sink.requests(), (std::vector<Request>{{3, 5}}));
  // An idle poll moves the activity time too, not just a datagram.
  EXPECT_EQ(rig.feed.last_activity(), at + 2 * kMs);
  rig.send(msgs(3, 5), at + 3 * kMs, 2);
  EXPECT_EQ(rig.sink.delivered(), (std::vector<uint64_t>{1, 3, 4, 5, 6, 7}));
}

// Packets 5 and 9 fill both slots, and 13 forces a skip that reports 2 to 4 as lost. The callback
// resets the feed to 20 before mold_lost has returned. The code after that call must then work
// from the new state: going on to deliver 5, or storing 13, would put messages below 20 into the
// stream.
TEST(MoldFeed, AResetFromInsideMoldLostIsSafe) {
  Rig rig(settings_for(false, 2));
  rig.sink.on_lost = [&rig] {
    rig.sink.events.push_back({Event::kReset, 20, 0, 0, {}, 0});
    rig.feed.reset_to(20, kT0);
  };
  rig.send(msgs(1), kT0);
  rig.send(msgs(5), kT0);
  rig.send(msgs(9), kT0);
  rig.send(msgs(13), kT0);  // no slot: the skip resets the feed under the packet
  EXPECT_EQ(rig.sink.lost().size(), 1u);
  EXPECT_EQ(rig.feed.next(), 20u);
  EXPECT_EQ(rig.feed.slots_in_use(), 0u);
  rig.send(msgs(20), kT0 + 1);
  // No gap may be left behind by the interrupted skip, so this late check must add no loss.
  rig.feed.check_gap(kT0 + 10 * kMs);
  EXPECT_EQ(rig.sink.delivered(), (std::vector<uint64_t>{1, 20}));
  EXPECT_EQ(rig.sink.lost().size(), 1u);
}

// --- order ---------------------------------------------------------------------------------

struct Packet {
  // A packet reduced to its range and line; the bytes are made by msgs when it is sent.
  uint64_t first;
  uint16_t count;
  uint8_t line;
};

struct OrderCase {
  const char* name;
  std::vector<Packet> packets;
  std::vector<uint64_t> delivered;
  // Counts packets, not messages, and only those that brought nothing new.
  uint64_t duplicates;
  uint64_t held;
};

// A packet counts as a duplicate only if it adds nothing when it arrives: 2 to 5 after 1 to 3
// still delivers 4 and 5, while 5 inside a held 4 to 6 is dropped as a duplicate. Of two held
// packets that overlap, 5 to 6 and 4 to 7, both take a slot, and the one overtaken by next is
// freed without being counted as a duplicate.
TEST(MoldFeed, OutOfOrderAndDuplicatePacketsComeOutOnceInOrder) {
  const OrderCase cases[] = {
      {"reversed", {{1, 1, 0}, {5, 1, 0}, {4, 1, 1}, {3, 1, 0}, {2, 1, 1}}, range(1, 6), 0, 3},
      {"overlap with next", {{1, 3, 0}, {2, 4, 1}}, range(1, 6), 0, 0},
      {"inside a held packet", {{1, 1, 0}, {4, 3, 0}, {5, 1, 1}, {2, 2, 0}}, range(1, 7), 1, 1},
      {"old copies", {{1, 2, 0}, {1, 2, 1}, {1, 1, 1}, {3, 1, 0}}, range(1, 4), 2, 0},
      {"held packets overlapping", {{1, 1, 0}, {5, 2, 0}, {4, 4, 1}, {2, 2, 0}}, range(1, 8), 0, 2},
      {"copy of a held packet", {{1, 1, 0}, {3, 2, 0}, {3, 2, 1}, {2, 1, 0}}, range(1, 5), 1, 1},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The gap timeout of one second is far beyond the 10 ns steps, so no case can end in a loss by
    // time.
    Rig rig(settings_for(false, 4, 1'000 * kMs));
    int64_t now = kT0;
    for (const Packet& p : c.packets) rig.send(msgs(p.first, p.count), now += 10, p.line);
    EXPECT_EQ(rig.sink.delivered(), c.delivered);
    EXPECT_EQ(rig.feed.counters().duplicates, c.duplicates);
    EXPECT_EQ(rig.feed.counters().held, c.held);
    EXPECT_EQ(rig.feed.slots_in_use(), 0u);
    EXPECT_EQ(rig.feed.gap_state(), GapState::kInSequence);
  }
}

// Packets of one to three messages, shuffled within windows smaller than the slots (the
// first stays first, so the stream starts at 1) and copied onto line B with a delay:
// nothing lost, every copy a duplicate.
TEST(MoldFeed, ASeededReorderedStreamComesOutWhole) {
  for (const uint32_t seed : {1u, 7u, 42u, 20240611u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<Packet> packets;
    // Packets follow each other without a hole; the last one may run past 2000, which is why end
    // is taken from it and not fixed.
    for (uint64_t s = 1; s <= 2000;) {
      const auto n = static_cast<uint16_t>(1 + rng() % 3);
      packets.push_back({s, n, 0});
      s += n;
    }
    const uint64_t end = packets.back().first + packets.back().count;
    // Starts at index 1 and shuffles whole groups of six. At most five packets can wait for the
    // one that comes last in its group, well within the 16 slots; a rest shorter than six stays in
    // order.
    for (std::size_t i = 1; i + 6 <= packets.size(); i += 6) {
      std::shuffle(packets.begin() + static_cast<std::ptrdiff_t>(i),
                   packets.begin() + static_cast<std::ptrdiff_t>(i + 6), rng);
    }
    struct Arrival {
      int64_t at;
      Packet p;
    };
    std::vector<Arrival> arrivals;
    uint64_t copies = 0;
    int64_t t = kT0;
    for (const Packet& p : packets) {
      arrivals.push_back({t += 1000, p});
      if (rng() % 10 < 3) {
        // A copy arrives 0 to 3999 ns after its original, while packets are 1000 ns apart, so it
        // can fall behind several later ones.
        arrivals.push_back({t + static_cast<int64_t>(rng() % 4000), {p.first, p.count, 1}});
        ++copies;
      }
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    Rig rig(settings_for(false, 16, 1'000 * kMs));
    for (const Arrival& a : arrivals) rig.send(msgs(a.p.first, a.p.count), a.at, a.p.line);
    // Late enough for any gap still open to expire, so a hole in the output would also show up as
    // a loss.
    rig.feed.check_gap(t + 1'000 * kMs);
    EXPECT_EQ(rig.sink.delivered(), range(1, end));
    EXPECT_EQ(rig.feed.counters().duplicates, copies);
    EXPECT_TRUE(rig.sink.lost().empty());
    // Sequences stay below the arbitration table's size: every duplicate is a race sample.
    EXPECT_EQ(rig.feed.lines()[0].race_samples + rig.feed.lines()[1].race_samples, copies);
    // Guards the test itself: without a held packet the shuffle would have reordered nothing.
    EXPECT_GT(rig.feed.counters().held, 0u);
  }
}

// --- allocation ----------------------------------------------------------------------------

class CountingSink : public MoldSink {
 public:
  // Keeps only numbers, because a sink that stored events would allocate and hide what the feed
  // does.
  uint64_t messages = 0, lost = 0, requests = 0, last = 0;
  uint64_t wanted = 0;  // first sequence of the last request, until answered
  void mold_message(uint64_t sequence, const uint8_t*, uint16_t,
                    const DatagramMeta&) noexcept override {
    ++messages;
    last = sequence;
  }
  void mold_lost(uint64_t count, uint64_t, uint64_t) noexcept override { lost += count; }
  void mold_send_request(const uint8_t* request) noexcept override {
    ++requests;
    wanted = get_be(request + 10, 8);
  }
  void mold_session_changed(std::string_view, std::string_view) noexcept override {}
};

// Replays 200 runs of 16 messages with the allocation counter read before and after. The datagrams
// and replies are built first, so building them does not count.
TEST(MoldFeed, NoAllocationPerDatagram) {
  for (const bool rerequest : {false, true}) {
    SCOPED_TRACE(rerequest ? "re-request" : "no re-request");
    // Datagrams built ahead: runs of 16 packets with packet 3 missing from both lines (the
    // rest held, then it is requested and answered, or lost), every packet copied on line
    // B, a heartbeat per run, and a foreign packet.
    std::vector<uint8_t> lines;
    std::vector<Bytes> stream;
    std::vector<Bytes> replies;
    for (uint64_t base = 1; base < 16 * 200; base += 16) {
      replies.push_back(msgs(base + 3, 1));
      for (uint64_t k = 0; k < 16; ++k) {
        if (k == 3) continue;
        stream.push_back(msgs(base + k, 1));
        lines.push_back(0);
        stream.push_back(msgs(base + k, 1));
        lines.push_back(1);
      }
      stream.push_back(heartbeat(base + 16));
      lines.push_back(0);
      stream.push_back(msgs(base, 1, kSessionB));
      lines.push_back(0);
    }
    CountingSink sink;
    MoldFeed feed(settings_for(rerequest, 32, 2 * kMs, 0, 5 * kMs), sink);
    // Each datagram moves the time on by 0.3 ms, so a gap passes its 2 ms timeout within about
    // seven datagrams, well inside its run of 32.
    int64_t now = kT0;
    auto feed_range = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        const DatagramMeta meta{static_cast<uint64_t>(i), now, i, lines[i]};
        feed.on_packet(stream[i].data(), stream[i].size(), meta, now += 300'000);
        feed.poll(now);
        if (sink.wanted != 0) {
          // The missing sequence of run r is 16r + 4, so a request for 20 gives (20 - 1) / 16 = 1,
          // the second reply.
          const Bytes& reply = replies[(sink.wanted - 1) / 16];
          // Cleared before the reply goes in, because a request sent while the reply is handled
          // would set it again, and clearing afterwards would lose that request.
          sink.wanted = 0;
          feed.on_packet(reply.data(), reply.size(), DatagramMeta{0, now, i, 2}, now);
        }
      }
    };
    feed_range(0, 64);  // warm-up: the logger's ring for this thread
    const uint64_t before = test::allocations();
    // The warm-up took the first two runs of 32 datagrams, including a gap each, so the paths
    // measured here have been taken before.
    feed_range(64, stream.size());
    EXPECT_EQ(test::allocations(), before);
    if (rerequest) {
      // Every run is complete with re-request on; without it, each run loses its one missing
      // message and delivers 15.
      EXPECT_EQ(sink.messages, 16u * 200);
      EXPECT_EQ(sink.requests, 200u);
    } else {
      EXPECT_EQ(sink.lost, 200u);
      EXPECT_EQ(sink.messages, 15u * 200);
    }
  }
}

// --- receive latency -----------------------------------------------------------------------

TEST(RxLatencyHistogram, BinsAreExactBelowSixteenThenSixteenPerOctave) {
  struct Case {
    uint64_t d;
    std::size_t bin;
  };
  // From 16 on, each doubling is split into 16 equal bins. 100 lies in 64 to 127 with bins 4 wide:
  // that octave begins at bin 48, and (100 - 64) / 4 = 9 gives 57. 5000 lies in 4096 to 8191 with
  // bins 256 wide: 144 + 3 = 147. The last regular value is 2^43 - 1, and anything larger is put
  // into bin 639 too.
  const Case cases[] = {{0, 0},
                        {15, 15},
                        {16, 16},
                        {31, 31},
                        {32, 32},
                        {34, 33},
                        {35, 33},
                        {100, 57},
                        {5000, 147},
                        {(1ull << 43) - 1, 639},
                        {1ull << 43, 639},
                        {~0ull, 639}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    EXPECT_EQ(RxLatencyHistogram::bin_of(c.d), c.bin);
    // The last bin has no next bin whose lower bound could limit it, so it is left out.
    if (c.bin < 639) {
      EXPECT_LE(RxLatencyHistogram::lower_bound(c.bin), c.d);
      EXPECT_GT(RxLatencyHistogram::lower_bound(c.bin + 1), c.d);
    }
  }
  // Checks both edges of each bin, which shows that neighbouring bins meet with neither a hole nor
  // an overlap.
  for (std::size_t b = 0; b + 1 < RxLatencyHistogram::kBins; ++b) {
    EXPECT_EQ(RxLatencyHistogram::bin_of(RxLatencyHistogram::lower_bound(b)), b);
    EXPECT_EQ(RxLatencyHistogram::bin_of(RxLatencyHistogram::lower_bound(b + 1) - 1), b);
  }
}

TEST(RxLatencyHistogram, PercentilesAreBinUpperBoundsCappedAtTheLargest) {
  RxLatencyHistogram empty;
  // With no samples the answer is 0, not an unset value.
  EXPECT_EQ(empty.percentile(0.5), 0u);
  EXPECT_EQ(empty.count(), 0u);

  RxLatencyHistogram small;
  for (uint64_t d = 0; d < 10; ++d) small.record(d);
  EXPECT_EQ(small.percentile(0.5), 5u);  // t = 5: the sixth sample
  EXPECT_EQ(small.percentile(0.99), 9u);
  EXPECT_EQ(small.percentile(0.999), 9u);
  EXPECT_EQ(small.largest(), 9u);
  EXPECT_EQ(small.smallest(), 0u);
  EXPECT_EQ(small.sum(), 45u);

  RxLatencyHistogram wide;
  for (int i = 0; i < 999; ++i) wide.record(100);  // bin [100, 103]
  wide.record(5000);                               // bin [4864, 5119]
  // The bin keeps only that a sample was between 100 and 103, so the upper bound 103 is reported
  // although each one was 100. At 0.999, t = 999 picks the thousandth sample; its bin ends at
  // 5119, but no sample was above 5000.
  EXPECT_EQ(wide.percentile(0.5), 103u);
  EXPECT_EQ(wide.percentile(0.99), 103u);
  EXPECT_EQ(wide.percentile(0.999), 5000u);  // capped at the largest
  EXPECT_EQ(wide.bin(57), 999u);

  RxLatencyHistogram last;
  last.record(1ull << 50);
  // The value lies far beyond the last bin's regular range, so the result must come from the
  // largest sample and not from a bin edge.
  EXPECT_EQ(last.percentile(0.5), 1ull << 50);
}

// A small table from a receive stamp to a message sequence, with one entry per slot and no search.
// A find that does not match the stored stamp gives 0, so 0 stands for no entry.
TEST(TriggerSequences, KeepsTheFirstSequenceOfEachStampUntilTheSlotIsTaken) {
  TriggerSequences t;
  EXPECT_EQ(t.find(12345), 0u);
  t.store(12345, 700);
  t.store(12345, 701);  // a later message of the same datagram
  EXPECT_EQ(t.find(12345), 700u);
  // A stamp of zero is not stored, since it could not be told from an empty slot.
  t.store(0, 5);
  EXPECT_EQ(t.find(0), 0u);
  // Another stamp on the same slot replaces the entry.
  uint64_t other = 12346;
  while (TriggerSequences::slot_of(other) != TriggerSequences::slot_of(12345)) ++other;
  t.store(other, 900);
  EXPECT_EQ(t.find(other), 900u);
  // The earlier stamp maps to the same slot, so find must compare the whole stamp; otherwise it
  // would answer 900 here.
  EXPECT_EQ(t.find(12345), 0u);
  // Multiplying by 1 leaves the constant itself, so this pins both multiplier and shift. The top
  // 12 bits are 0x9E3, slot 2531 of 4096.
  EXPECT_EQ(TriggerSequences::slot_of(1), static_cast<std::size_t>(0x9E3779B97F4A7C15ull >> 52));
}

}  // namespace
}  // namespace quovix::venues::nasdaq
