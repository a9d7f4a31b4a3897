/*
 * Pins the byte layout of outgoing order commands and follows queued commands through a batch to
 * the venues. The layout tests run the builders on poisoned buffers and compare fixed offsets, so
 * they fail on any moved field. The transport tests share a fixture that records wake calls: a
 * test attaches rings, a hook, a journal or a stamp source, queues commands, flushes, then drains
 * the rings to see what arrived. A flush empties the batch even when sending stops early, so the
 * result, the totals and the journal flags are what tell of unsent commands.
 */
#include "quovix/core/live_transport.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/engine_journal.hpp"
#include "quovix/core/order_table.hpp"
#include "quovix/venues/orders/order_command.hpp"

namespace quovix {
namespace {

using venues::OrderCommand;

// Fixed-point scale of the prices and quantities here. 3 * kTransportUnit / 2 is 150'000'000, a
// quantity of 1.5; multiplying before dividing keeps it exact.
constexpr int64_t kTransportUnit = 100'000'000;
constexpr int64_t kNow = 1'700'000'000'123'456'789;
// All eight bytes differ, so a stamp written in the wrong byte order or at a shifted offset cannot
// read back equal.
constexpr uint64_t kStamp = 0x0102030405060708ull;

// Assembles the value byte by byte, so the result depends neither on the host's byte order nor on
// the alignment of p. width may be at most 8, since a shift by 64 bits or more is undefined.
uint64_t read_le(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t k = 0; k < width; ++k) v |= uint64_t{p[k]} << (8 * k);
  return v;
}

// For a text range only offset and width count; its value is not compared, and the test checks the
// characters itself.
struct Field {
  size_t offset;
  size_t width;
  uint64_t value;
};

// Every listed field holds its value little-endian at its offset; every other byte of
// the length is zero except the text ranges given.
void expect_layout(const uint8_t* msg, size_t length, std::initializer_list<Field> fields,
                   std::initializer_list<Field> texts = {}) {
  // Marks the bytes some field accounts for. Fields must lie within length, because vector<bool>
  // indexing is not bounds-checked. Whatever stays unmarked must be zero, which also catches bytes
  // a builder forgot to write, as Buffer starts out non-zero.
  std::vector<bool> covered(length, false);
  for (const Field& f : fields) {
    SCOPED_TRACE(testing::Message() << "offset " << f.offset);
    EXPECT_EQ(read_le(msg + f.offset, f.width), f.value);
    for (size_t k = 0; k < f.width; ++k) covered[f.offset + k] = true;
  }
  for (const Field& t : texts) {
    for (size_t k = 0; k < t.width; ++k) covered[t.offset + k] = true;
  }
  for (size_t k = 0; k < length; ++k) {
    if (!covered[k]) {
      EXPECT_EQ(msg[k], 0) << "byte " << k;
    }
  }
}

// The pending id, price and quantity differ from the live ones, so a builder that takes the wrong
// set is noticed. The venue order id is copied without a terminator; its length field alone says
// where it ends.
OrderSlot sample_slot() {
  OrderSlot s{};
  s.client_id = 0x00000007000000A1ull;
  std::memcpy(s.venue_order_id, "VOID-12345", 10);
  s.venue_order_id_len = 10;
  s.instrument = 0x0000002B;
  s.venue = 5;
  s.side = 1;
  s.order_type = 0;
  s.tif = 2;
  s.flags = kSlotReduceOnly;
  s.price = 12'345 * kTransportUnit;
  s.qty = 3 * kTransportUnit / 2;
  s.pending_id = 0x00000007000000B2ull;
  s.pending_price = 12'346 * kTransportUnit;
  s.pending_qty = 2 * kTransportUnit;
  return s;
}

// The 0xEE fill shows both a gap left inside a command and a write beyond it. 192 bytes is exactly
// a replace command, so only the 128-byte commands have guard bytes behind them.
struct Buffer {
  alignas(64) uint8_t bytes[192];
  Buffer() { std::memset(bytes, 0xEE, sizeof bytes); }
};

TEST(OrderCommandLayout, NewOrder) {
  Buffer b;
  const OrderSlot s = sample_slot();
  venues::build_new_order(b.bytes, s, kNow, kStamp);
  expect_layout(b.bytes, 128,
                {{0, 4, 128},
                 {4, 1, 17},
                 {5, 1, 1},
                 {6, 1, 5},
                 {8, 4, 0x2B},
                 {40, 8, static_cast<uint64_t>(kNow)},
                 {48, 8, kStamp},
                 {64, 8, s.client_id},
                 {72, 8, static_cast<uint64_t>(s.price)},
                 {80, 8, static_cast<uint64_t>(s.qty)},
                 {88, 1, 1},
                 {89, 1, 0},
                 {90, 1, 2},
                 {91, 1, 1}});
  EXPECT_EQ(b.bytes[128], 0xEE);  // nothing written past the command
}

// The id text may take 40 bytes from offset 72, with its length at 112. Only the 10 bytes in use
// are exempt from the zero check, so the other 30 must be cleared by the builder.
TEST(OrderCommandLayout, Cancel) {
  Buffer b;
  const OrderSlot s = sample_slot();
  venues::build_cancel(b.bytes, s, kNow, kStamp);
  expect_layout(b.bytes, 128,
                {{0, 4, 128},
                 {4, 1, 18},
                 {5, 1, 1},
                 {6, 1, 5},
                 {8, 4, 0x2B},
                 {40, 8, static_cast<uint64_t>(kNow)},
                 {48, 8, kStamp},
                 {64, 8, s.client_id},
                 {112, 1, 10}},
                {{72, 10, 0}});
  EXPECT_EQ(std::memcmp(b.bytes + 72, "VOID-12345", 10), 0);
  EXPECT_EQ(b.bytes[128], 0xEE);
}

// The text area ends at byte 111, right before the length at 112. Copying more than 40 of the 60
// characters would overwrite the length and leave an 'x' in byte 113.
TEST(OrderCommandLayout, CancelCutsALongVenueOrderIdTo40Bytes) {
  Buffer b;
  const std::string text(60, 'x');
  venues::build_cancel(b.bytes, 1, 2, 3, text.data(), 60, kNow, 0);
  EXPECT_EQ(b.bytes[112], 40);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.bytes + 72), 40), text.substr(0, 40));
  EXPECT_EQ(b.bytes[113], 0);
}

// The pending id takes offset 64, where a new order carries its own id, and the id being replaced
// follows at 72. That moves the venue order id to 80 and its length to 120, and the new price and
// quantity fall into a third 64-byte block.
TEST(OrderCommandLayout, Replace) {
  Buffer b;
  const OrderSlot s = sample_slot();
  venues::build_replace(b.bytes, s, kNow, kStamp);
  expect_layout(b.bytes, 192,
                {{0, 4, 192},
                 {4, 1, 19},
                 {5, 1, 1},
                 {6, 1, 5},
                 {8, 4, 0x2B},
                 {40, 8, static_cast<uint64_t>(kNow)},
                 {48, 8, kStamp},
                 {64, 8, s.pending_id},
                 {72, 8, s.client_id},
                 {120, 1, 10},
                 {128, 8, static_cast<uint64_t>(s.pending_price)},
                 {136, 8, static_cast<uint64_t>(s.pending_qty)}},
                {{80, 10, 0}});
  EXPECT_EQ(std::memcmp(b.bytes + 80, "VOID-12345", 10), 0);
}

// No time is listed at offset 40, so those eight bytes have to be zero, unlike in the order
// commands.
TEST(OrderCommandLayout, ReconcileRequest) {
  Buffer b;
  venues::build_reconcile_request(b.bytes, 3, 0x11, kStamp);
  expect_layout(b.bytes, 128,
                {{0, 4, 128}, {4, 1, 13}, {5, 1, 1}, {6, 1, 3}, {8, 4, 0x11}, {48, 8, kStamp},
                 {64, 1, 11}});
}

// The post-only flag is folded into the type when the command is built, not at admission: type 0
// with the flag goes out as 2, while types 1 and 2 go out unchanged.
TEST(OrderCommandLayout, PostOnlyLimitGoesOutAsLimitPostOnly) {
  struct Case {
    uint8_t order_type, post_only, want;
  } cases[] = {
      {0, 0, 0}, {0, 1, 2}, {1, 0, 1}, {1, 1, 1}, {2, 0, 2}, {2, 1, 2},
  };
  auto table = std::make_unique<OrderTable>(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.order_type) << " post-only " << int(c.post_only));
    OrderRequest r;
    r.instrument = 0;
    r.order_type = c.order_type;
    r.post_only = c.post_only;
    r.price = kTransportUnit;
    r.qty = kTransportUnit;
    const NewAdmission a = table->admit_new(r, 0, kNow);
    ASSERT_EQ(a.reason, RejectReason::None);
    EXPECT_EQ(table->slot(a.slot).order_type, c.order_type);  // kept as requested
    Buffer b;
    venues::build_new_order(b.bytes, table->slot(a.slot), kNow, 0);
    EXPECT_EQ(b.bytes[89], c.want);
  }
}

TEST(AccountRateLayout, DocumentedOffsets) {
  AccountRateView v{};
  v.tokens = 0x11;
  v.ns_to_token = 0x22;
  // Each window is four 8-byte values, so window w starts at 16 + 32 * w. Window 3 starts at 112
  // and ends at 144, where the paused byte follows.
  for (int w = 0; w < 4; ++w) {
    v.windows[w] = RateWindow{0x100 + w, 0x200 + w, 0x300 + w, 0x400 + w};
  }
  v.paused = 1;
  v.budget_known = 1;
  v.orders_taken = 0x5566;
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  EXPECT_EQ(read_le(p + 0, 8), 0x11u);
  EXPECT_EQ(read_le(p + 8, 8), 0x22u);
  for (int w = 0; w < 4; ++w) {
    SCOPED_TRACE(w);
    EXPECT_EQ(read_le(p + 16 + 32 * w, 8), 0x100u + w);
    EXPECT_EQ(read_le(p + 24 + 32 * w, 8), 0x200u + w);
    EXPECT_EQ(read_le(p + 32 + 32 * w, 8), 0x300u + w);
    EXPECT_EQ(read_le(p + 40 + 32 * w, 8), 0x400u + w);
  }
  EXPECT_EQ(p[144], 1);
  EXPECT_EQ(p[145], 1);
  EXPECT_EQ(read_le(p + 152, 8), 0x5566u);

  // The block puts a 4-byte sequence in front and the view at offset 8, so each view offset above
  // moves up by 8. Readers go by the sequence: 2 after one publication is readable, while an odd
  // value makes try_read refuse.
  AccountRateBlock block;
  block.publish(v);
  const auto* q = reinterpret_cast<const uint8_t*>(&block);
  EXPECT_EQ(read_le(q, 4), 2u);  // even: a whole publication
  EXPECT_EQ(read_le(q + 8, 8), 0x11u);
  EXPECT_EQ(read_le(q + 8 + 152, 8), 0x5566u);
  AccountRateView out{};
  ASSERT_TRUE(block.try_read(out));
  EXPECT_EQ(std::memcmp(&out, &v, sizeof v), 0);
  block.sequence.store(3);  // a writer in the middle of a publication
  EXPECT_FALSE(block.try_read(out));
}

// Empties the ring, oldest message first. Each message is copied out before pop, since pop gives
// its storage back to the producer; the copy's size comes from the length in the first four bytes.
std::vector<std::vector<uint8_t>> drain_ring(MsgRing& ring) {
  std::vector<std::vector<uint8_t>> out;
  for (const uint8_t* m = ring.front(); m != nullptr; m = ring.front()) {
    out.emplace_back(m, m + load_u32_at(m, 0));
    ring.pop();
  }
  return out;
}

// One venue's order ring and its producer handle.
struct VenueRing {
  std::unique_ptr<MsgRing> ring;
  RingWriter writer;
  // The transport is handed the address of writer, so a VenueRing must stay where it is and
  // outlive the last flush that uses it.
  explicit VenueRing(size_t capacity = 1 << 16) : ring(make_msg_ring(capacity)) {
    writer.ring = ring.get();
  }
  std::vector<std::vector<uint8_t>> drain() { return drain_ring(*ring); }
};

class TransportTest : public testing::Test {
 protected:
  std::unique_ptr<LiveTransport> tr = std::make_unique<LiveTransport>();
  std::vector<uint32_t> woken;
  std::vector<FlushResult> early;  // flushes made because the batch was full

  // The wake callback is a plain function with a context pointer, so the lambda captures nothing
  // and gets the fixture back through ctx.
  void SetUp() override {
    tr->set_wake(
        [](void* ctx, uint32_t venue) { static_cast<TransportTest*>(ctx)->woken.push_back(venue); },
        this);
  }
  // A cancel for client id `id` to `venue`, queued the way the engine queues.
  void queue_cancel(uint8_t venue, uint64_t id) {
    // take runs the callback only when the batch has no room, then hands out an entry that the
    // builder fills in place. A failed assertion here leaves only this helper, not the calling
    // test.
    uint8_t* e = tr->batch().take([this] { early.push_back(tr->flush()); });
    ASSERT_NE(e, nullptr);
    venues::build_cancel(e, venue, 1, id, "v", 1, kNow, kStamp);
  }
};

// Id 33 finds 32 entries waiting, so they are flushed first and it becomes entry 0 of the emptied
// batch. Offset 64 of a cancel holds the client id, which shows that the order was kept.
TEST_F(TransportTest, The33rdCommandFlushesTheFirst32) {
  VenueRing r0;
  tr->set_order_ring(0, &r0.writer);
  for (uint64_t id = 1; id <= 33; ++id) queue_cancel(0, id);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].count, 32u);
  EXPECT_EQ(early[0].sent, 32u);
  const auto msgs = r0.drain();
  ASSERT_EQ(msgs.size(), 32u);
  for (uint64_t k = 0; k < 32; ++k) EXPECT_EQ(load_u64_at(msgs[k].data(), 64), k + 1);
  ASSERT_EQ(tr->batch().count(), 1u);
  EXPECT_EQ(load_u64_at(tr->batch().entry(0), 64), 33u);
  EXPECT_EQ(tr->sent_total(), 32u);
}

TEST_F(TransportTest, QueueMessageCopiesByLengthAndStampsTheOrigin) {
  alignas(8) uint8_t msg[192];
  std::memset(msg, 0x5A, sizeof msg);
  const uint32_t len = 128;
  std::memcpy(msg, &len, 4);
  int flushes = 0;
  auto flush = [&] {
    ++flushes;
    tr->flush();
  };
  ASSERT_TRUE(tr->batch().queue_message(msg, 77, flush));
  const uint8_t* e = tr->batch().entry(0);
  EXPECT_EQ(load_u64_at(e, 48), 77u);
  EXPECT_EQ(e[127], 0x5A);
  EXPECT_EQ(e[64], 0x5A);

  // Lengths 0 and 256 are refused before anything is copied: msg has only 192 bytes, and a refused
  // message takes no place in the batch.
  for (uint32_t bad : {0u, 256u}) {
    SCOPED_TRACE(bad);
    std::memcpy(msg, &bad, 4);
    EXPECT_FALSE(tr->batch().queue_message(msg, 1, flush));
  }
  EXPECT_EQ(tr->batch().refused(), 2u);
  EXPECT_EQ(tr->batch().count(), 1u);
  std::memcpy(msg, &len, 4);
  // One message is already queued, so 31 of these fill the batch and the last one forces the
  // single flush and then stands alone.
  for (int k = 0; k < 32; ++k) ASSERT_TRUE(tr->batch().queue_message(msg, 2, flush));
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(tr->batch().count(), 1u);
}

TEST_F(TransportTest, AVenueWithoutARingStopsTheBatchAndEveryCommandIsJournaled) {
  VenueRing r0;
  tr->set_order_ring(0, &r0.writer);
  auto journal = make_msg_ring(1 << 14);
  uint64_t next_seq = 40;
  uint8_t healthy = 1;
  uint64_t drops_a = 0, drops_b = 0;
  tr->set_journal(journal.get(), next_seq, healthy, &drops_a, &drops_b);

  // The first command is a prepared message whose journal bytes are not clean.
  alignas(8) uint8_t msg[128] = {};
  const uint32_t len = 128;
  std::memcpy(msg, &len, 4);
  msg[4] = 18;
  msg[5] = 1;
  msg[6] = 0;
  msg[7] = 0x31;  // bit 0 is the producer's; bits 4 and 5 are the journal's
  // Fills bytes 12 to 23, which the journal overwrites with a zero word at 12 and the sequence
  // number at 16. The venue must still see 0xAB there, so those edits may not reach the copy that
  // is sent.
  std::memset(msg + 12, 0xAB, 12);
  ASSERT_TRUE(tr->batch().queue_message(msg, kStamp, [] {}));
  queue_cancel(1, 2);  // venue 1 has no ring
  // Venue 0 could take this command, but sending stops at the first failure, so what goes out is
  // always an unbroken run from the front of the batch.
  queue_cancel(0, 3);

  const FlushResult r = tr->flush();
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.sent, 1u);
  EXPECT_FALSE(r.all_sent());
  EXPECT_EQ(tr->sent_total(), 1u);
  EXPECT_EQ(tr->not_sent_total(), 2u);
  EXPECT_TRUE(tr->batch().empty());
  EXPECT_EQ(woken, (std::vector<uint32_t>{0}));

  const auto sent = r0.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][7], 0x31);  // the venue gets the command as queued
  EXPECT_EQ(sent[0][12], 0xAB);

  const auto j = drain_ring(*journal);
  ASSERT_EQ(j.size(), 3u);
  // Each record carries 8, and an unsent one adds 32. The first command's 0x31 loses bits 4 and 5,
  // leaving 0x01, and with 8 becomes 9; the cancels start from 0 and become 40.
  const uint8_t want_flags[3] = {0x01 | 8, 40, 40};
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(j[k][7], want_flags[k]);
    EXPECT_EQ(load_u64_at(j[k].data(), 16), 40 + k);
    EXPECT_EQ(load_u32_at(j[k].data(), 12), 0u);
    EXPECT_EQ(load_u32_at(j[k].data(), 0), 128u);
  }
  EXPECT_EQ(load_u64_at(j[1].data(), 64), 2u);
  EXPECT_EQ(load_u64_at(j[2].data(), 64), 3u);
  // Apart from the flags and 12..23 the journal holds the command unchanged.
  EXPECT_EQ(std::memcmp(j[0].data() + 24, msg + 24, 24), 0);
  EXPECT_EQ(load_u64_at(j[0].data(), 48), kStamp);
  EXPECT_EQ(next_seq, 43u);
  EXPECT_EQ(healthy, 1);
  EXPECT_EQ(drops_a, 0u);
}

TEST_F(TransportTest, EachTouchedVenueIsWokenOnceInAscendingOrder) {
  VenueRing r0, r1, r3;
  tr->set_order_ring(0, &r0.writer);
  tr->set_order_ring(1, &r1.writer);
  tr->set_order_ring(3, &r3.writer);
  struct Case {
    const char* what;
    std::vector<uint8_t> venues;
    std::vector<uint32_t> want;
    uint32_t want_sent;
  } cases[] = {
      {"two to venue 1, one to venue 0", {1, 1, 0}, {0, 1}, 3},
      {"3, 0, 3, 1", {3, 0, 3, 1}, {0, 1, 3}, 4},
      {"stopped at venue 8: earlier venues still woken", {3, 8, 0}, {3}, 1},
      {"stopped at once", {2, 0}, {}, 0},
  };
  // Wakes follow venue number, not queue order, and repeats collapse: 3, 0, 3, 1 wakes 0, 1, 3.
  // Venue 8 is outside the range 0 to 7, so it ends the batch just as a venue without a ring does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    woken.clear();
    uint64_t id = 1;
    for (uint8_t v : c.venues) queue_cancel(v, id++);
    const FlushResult r = tr->flush();
    EXPECT_EQ(r.sent, c.want_sent);
    EXPECT_EQ(woken, c.want);
  }
  // r1 is not drained between cases, so it holds two commands from the first case and one from the
  // second.
  EXPECT_EQ(r1.drain().size(), 3u);
}

TEST_F(TransportTest, AFullOrderRingStopsTheBatch) {
  VenueRing small(256);  // room for two 128-byte commands
  tr->set_order_ring(0, &small.writer);
  for (uint64_t id = 1; id <= 3; ++id) queue_cancel(0, id);
  const FlushResult r = tr->flush();
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.sent, 2u);
  EXPECT_EQ(small.writer.fulls.load(), 1u);
  EXPECT_EQ(small.writer.commits.load(), 2u);
  EXPECT_EQ(woken, (std::vector<uint32_t>{0}));
  EXPECT_TRUE(tr->batch().empty());  // the rest is dropped, not retried
  EXPECT_EQ(tr->flush().count, 0u);
}

TEST_F(TransportTest, AGatewayVenueGoesThroughItsSharedRing) {
  const std::string path = testing::TempDir() + "quovix_orders_shared_ring_" +
                           std::to_string(::getpid());
  {
    std::vector<uint8_t> file(kSharedRingHeaderBytes + 4096, 0);
    SharedRingHeader h{};
    std::memcpy(h.magic, kSharedRingMagic, sizeof h.magic);
    h.version = kSharedRingVersion;
    h.capacity = 4096;
    std::memcpy(file.data(), &h, sizeof h);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
    // Closing writes out the buffered data, which has to be in the file before open_shared_ring
    // looks at the header.
    std::fclose(f);
  }
  RingView view;
  std::string error;
  ASSERT_TRUE(open_shared_ring(path.c_str(), view, &error)) << error;
  // On POSIX systems a file that is still open or mapped survives the loss of its name, so the
  // ring keeps working and nothing is left in the temporary directory.
  std::remove(path.c_str());
  RingWriter shared;
  shared.view = &view;
  VenueRing own;
  tr->set_shared_ring(2, &shared);
  tr->set_shared_ring(4, &shared);
  tr->set_order_ring(4, &own.writer);  // an order ring wins over a shared ring

  queue_cancel(2, 7);
  queue_cancel(4, 8);
  const FlushResult r = tr->flush();
  EXPECT_EQ(r.sent, 2u);
  EXPECT_EQ(woken, (std::vector<uint32_t>{2, 4}));
  const uint8_t* m = view.front();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m[4], 18);
  EXPECT_EQ(load_u64_at(m, 64), 7u);
  view.pop();
  // Venue 4 has both kinds of ring, and its command must not show up here as well.
  EXPECT_EQ(view.front(), nullptr);
  const auto mine = own.drain();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(load_u64_at(mine[0].data(), 64), 8u);
}

// take is what the hook will claim to have sent; the other members record what it was given.
struct HookLog {
  uint32_t take = 0;
  uint32_t calls = 0;
  uint32_t count = 0;
  const OrderCommand* const* commands = nullptr;
};

TEST_F(TransportTest, TheBatchHookTakesTheWholeBatchWithoutRingsOrWakes) {
  VenueRing r0;
  tr->set_order_ring(0, &r0.writer);
  HookLog log;
  tr->set_batch_hook(
      [](void* ctx, const OrderCommand* const* cmds, uint32_t n) -> uint32_t {
        auto* l = static_cast<HookLog*>(ctx);
        ++l->calls;
        l->count = n;
        l->commands = cmds;
        return l->take;
      },
      &log);
  auto journal = make_msg_ring(1 << 14);
  uint64_t next_seq = 1;
  uint8_t healthy = 1;
  tr->set_journal(journal.get(), next_seq, healthy);

  struct Case {
    uint32_t take, want_sent;
    std::vector<uint8_t> want_flags;
  } cases[] = {
      {2, 2, {8, 8, 40}},
      {3, 3, {8, 8, 8}},
      {9, 3, {8, 8, 8}},  // a hook claiming more than it was given
      {0, 0, {40, 40, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.take);
    log.take = c.take;
    for (uint64_t id = 1; id <= 3; ++id) queue_cancel(0, id);
    const FlushResult r = tr->flush();
    EXPECT_EQ(r.sent, c.want_sent);
    EXPECT_EQ(log.count, 3u);
    // The hook sees the batch's own pointer array and entries, not copies, so it must not hold on
    // to them once later commands reuse the batch.
    EXPECT_EQ(log.commands, tr->batch().commands());
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(log.commands[1]), tr->batch().entry(1));
    const auto j = drain_ring(*journal);
    ASSERT_EQ(j.size(), 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(j[k][7], c.want_flags[k]) << k;
  }
  EXPECT_EQ(log.calls, 4u);
  EXPECT_TRUE(woken.empty());
  EXPECT_TRUE(r0.drain().empty());
  // The four cases send 2, 3, 3 and 0 of three commands each. The claim of 9 counts as 3, or the
  // total would be 14 instead of 8.
  EXPECT_EQ(tr->sent_total(), 8u);
  EXPECT_EQ(tr->not_sent_total(), 4u);
}

TEST_F(TransportTest, AFullJournalLosesRecordsOnlyAndSaysSo) {
  VenueRing r0;
  tr->set_order_ring(0, &r0.writer);
  auto journal = make_msg_ring(128);  // one command
  uint64_t next_seq = 5;
  uint8_t healthy = 1;
  uint64_t drops_a = 0, drops_b = 0;
  tr->set_journal(journal.get(), next_seq, healthy, &drops_a, &drops_b);
  queue_cancel(0, 1);
  queue_cancel(0, 2);
  // The first record takes sequence 5 and fills the journal. The second uses up 6 but is lost,
  // which bumps both drop counters and clears healthy, while both orders still reach the venue.
  const FlushResult r = tr->flush();
  EXPECT_EQ(r.sent, 2u);
  EXPECT_EQ(r0.drain().size(), 2u);
  EXPECT_EQ(drops_a, 1u);
  EXPECT_EQ(drops_b, 1u);
  EXPECT_EQ(healthy, 0);
  EXPECT_EQ(next_seq, 7u);  // the lost record leaves a gap
  const auto j = drain_ring(*journal);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(load_u64_at(j[0].data(), 16), 5u);
}

TEST_F(TransportTest, StampsBracketTheSendAndNothingQueuedDoesNothing) {
  VenueRing r0;
  tr->set_order_ring(0, &r0.writer);
  struct Ticks {
    uint64_t next = 100;
  } ticks;
  // Each reading advances the counter by 100, so the values reveal how often and in what order the
  // clock was read. Casting const away is allowed because ticks itself is not a const object.
  tr->set_stamp_source(
      [](const void* ctx) noexcept -> uint64_t {
        auto* t = const_cast<Ticks*>(static_cast<const Ticks*>(ctx));
        const uint64_t v = t->next;
        t->next += 100;
        return v;
      },
      &ticks);
  const FlushResult none = tr->flush();
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.t0, 0u);
  EXPECT_EQ(ticks.next, 100u);  // the clock is not read for an empty batch
  EXPECT_TRUE(woken.empty());

  queue_cancel(0, 1);
  // The first reading, 100, is taken before the send and the second, 200, after it.
  const FlushResult r = tr->flush();
  EXPECT_EQ(r.t0, 100u);
  EXPECT_EQ(r.t1, 200u);
  EXPECT_TRUE(r.all_sent());

  // An engine clock without a counter mapping stamps in nanoseconds of its wall source.
  EngineClock clock(nullptr, nullptr, []() noexcept -> int64_t { return 555; });
  tr->set_stamp_source(&LiveTransport::engine_clock_stamp, &clock);
  queue_cancel(0, 2);
  EXPECT_EQ(tr->flush().t1, 555u);
}

// Venue numbers 0 to 7 are valid. Setters drop anything higher and getters answer null or false
// for it, so a bad number neither fails loudly nor disturbs another venue's entry.
TEST_F(TransportTest, SetUpIgnoresVenuesAbove7) {
  VenueRing r;
  tr->set_order_ring(8, &r.writer);
  tr->set_supports_replace(8, true);
  tr->set_supports_replace(3, true);
  AccountRateBlock block;
  tr->set_rate_view(2, &block);
  EXPECT_EQ(tr->order_ring(8), nullptr);
  EXPECT_FALSE(tr->supports_replace(8));
  EXPECT_TRUE(tr->supports_replace(3));
  EXPECT_EQ(tr->supports_replace()[3], 1);
  EXPECT_EQ(tr->supports_replace()[0], 0);
  EXPECT_EQ(tr->rate_view(2), &block);
  EXPECT_EQ(tr->rate_view(9), nullptr);
}

}  // namespace
}  // namespace quovix
