/*
 * Drives an ITCH-to-level-2 bridge with hand-built ITCH messages and checks the events it pushes
 * on a ring, the books it keeps and its counters. The fixture wires ring, writer and bridge
 * together; apply feeds one message, which can change a book at once and push a trade when that
 * book is published, while snapshots and deltas wait for publish_all and publish_changed. take
 * empties the ring, so its place in a test decides which events the next check sees. Symbols are
 * bound before their stock directory arrives, as that message gives a locate its book.
 */
#include "quovix/codecs/itch/itch_l2_bridge.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../support/alloc_count.hpp"
#include "../../support/itch_writer.hpp"
#include "quovix/codecs/itch/exchange_day_base.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix::itch {
namespace {

namespace iw = quovix::test::itch;
using Bytes = std::vector<uint8_t>;
using Levels = std::vector<BookLevel>;

// The bridge's tick clock, moved by hand so that latency fields are exact: with a receipt stamp of
// 2000 and g_ticks at 2300, the event carries 300. make sets it back to 0.
uint64_t g_ticks = 0;
uint64_t test_ticks() noexcept { return g_ticks; }

constexpr int64_t kDay = 1'718'668'800'000'000'000;  // 2024-06-18 00:00 UTC
constexpr uint8_t kVenue = 3;
constexpr uint32_t kAapl = 7;
constexpr uint32_t kMsft = 9;
// Quantities are fixed point in units of 1e-8, so one share is 100,000,000.
constexpr int64_t kShare = 100'000'000;
// ITCH prices carry four decimals and events eight, hence the factor of 10,000: 1234500 (123.4500)
// becomes 12,345,000,000. Widening to 64 bits comes first, since that product does not fit in 32.
constexpr int64_t price_of(uint32_t itch_price) { return int64_t{itch_price} * 10'000; }

Bytes from_hex(const std::string& hex) {
  Bytes out;
  // Two digits make one byte; the i + 1 bound keeps substr on whole pairs, so an odd last digit
  // would be dropped silently. Where the length matters, the caller compares it.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <class T>
T read_at(const Bytes& b, std::size_t offset) {
  // Copying through memcpy allows reads at offsets that are not aligned for T. The offset is not
  // checked against the event's size, and the bytes are taken in host order, which suits the
  // little-endian events but not the big-endian ITCH messages.
  T v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

// Byte by byte, so a failure names the offset of the field that differs.
void expect_bytes(const Bytes& got, const Bytes& want) {
  // A fatal assertion ends just this helper, not the test that called it. It has to come first,
  // because the loop indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(int{got[i]}, int{want[i]}) << "byte " << i;
  }
}

// A trade event read by its documented offsets.
struct Trade {
  // The order of the fields is part of the contract: trades_of and the expected lists fill this
  // struct by position, as instrument, sequence, price, quantity, match number, side flag. The
  // flag is 1 when the resting order was a buy and 0 for a resting sell or a cross.
  uint32_t instrument;
  uint64_t sequence;
  int64_t price, qty;
  uint64_t match;
  uint8_t side;
  friend bool operator==(const Trade&, const Trade&) = default;
};
// Lets a failed comparison print readable trades; side is widened to int because a uint8_t would
// be streamed as a character.
std::ostream& operator<<(std::ostream& os, const Trade& t) {
  return os << "{instrument " << t.instrument << ", seq " << t.sequence << ", price " << t.price
            << ", qty " << t.qty << ", match " << t.match << ", side " << int{t.side} << "}";
}

// Holds one bridge with its ring and writer. A test calls make or make_subscribed before anything
// else, and may call it again to start afresh with empty books, zero counters and an empty ring.
class ItchBridgeTest : public testing::Test {
 protected:
  // The bridge receives the address of writer_, a member that stays put across calls, while the
  // ring behind it is replaced. The capacities are small: 64 orders and a window of 64 ticks, so a
  // test that adds more live orders or spreads its prices wider needs a configuration of its own.
  void make(uint32_t depth = 4, std::size_t ring_bytes = std::size_t{1} << 16) {
    ring_ = std::make_unique<MsgRing>(ring_bytes);
    writer_.ring = ring_.get();
    ItchBridgeConfig cfg;
    cfg.venue = kVenue;
    cfg.depth = depth;
    cfg.price_window_ticks = 64;
    cfg.max_orders = 64;
    cfg.overflow_capacity = 8;
    bridge_ = std::make_unique<ItchL2Bridge>(&writer_, cfg, &test_ticks);
    // Message timestamps count nanoseconds since midnight; this gives the midnight they are added
    // to, so a message stamped 9 is dated kDay + 9.
    bridge_->set_day_start(kDay);
    g_ticks = 0;
  }
  // AAPL and MSFT subscribed and on locates 1 and 2; ZZZZ (not subscribed) on locate 3.
  void make_subscribed(uint32_t depth = 4, std::size_t ring_bytes = std::size_t{1} << 16) {
    // Books are numbered in the order of the add_instrument calls, so AAPL is book 0 and MSFT book
    // 1 wherever a test passes a bare book number. Both symbols are bound before the directories,
    // which is what lets locates 1 and 2 find their books.
    make(depth, ring_bytes);
    ASSERT_TRUE(bridge_->add_instrument(kAapl, "AAPL"));
    ASSERT_TRUE(bridge_->add_instrument(kMsft, "MSFT"));
    apply(iw::stock_directory(1, 1, "AAPL"));
    apply(iw::stock_directory(2, 2, "MSFT"));
    apply(iw::stock_directory(3, 3, "ZZZZ"));
  }
  // Sequence 0 and an empty stamp are the defaults for tests that look at neither. A message built
  // in the call expression lives until apply_message returns.
  void apply(const iw::Message& m, uint64_t sequence = 0, ItchStamp stamp = {}) {
    bridge_->apply_message(sequence, m.data(), m.size(), stamp);
  }
  // Drains the ring in push order. Each event starts with its own length in 4 bytes, which tells
  // how much to copy; the copy is made before pop, since the slot may be written again afterwards.
  // An empty ring gives an empty list.
  std::vector<Bytes> take() {
    std::vector<Bytes> out;
    while (const uint8_t* p = ring_->front()) {
      uint32_t len;
      std::memcpy(&len, p, 4);
      out.emplace_back(p, p + len);
      ring_->pop();
    }
    return out;
  }
  std::vector<Trade> trades_of(const std::vector<Bytes>& events) {
    std::vector<Trade> out;
    for (const Bytes& e : events) {
      // Byte 4 is the event type: 1 is a level-2 delta, 2 a snapshot, 4 a trade and 14 a link
      // state. Events other than trades are skipped here, so tests that must rule them out also
      // compare the event count.
      if (e[4] != 4) continue;
      out.push_back({read_at<uint32_t>(e, 8), read_at<uint64_t>(e, 24), read_at<int64_t>(e, 64),
                     read_at<int64_t>(e, 72), read_at<uint64_t>(e, 80), e[88]});
    }
    return out;
  }
  Levels levels(uint16_t book, uint8_t side) {
    // best_levels writes into room for 64 levels and returns how many it filled; the second resize
    // cuts the list to that. The best price comes first, as in the expected lists.
    Levels out(64);
    out.resize(bridge_->book(book).best_levels(side, out.data(), 64));
    return out;
  }
  // Publishes both books and drops what that wrote.
  void go_live() {
    // The snapshots and the Live event are thrown away so that a later take returns just what the
    // message under test pushed. Until this has run, executions change the books without printing
    // trades.
    ASSERT_TRUE(bridge_->publish_all());
    take();
  }
  // Pads the ring with 64-byte events until no more than room bytes are left. With a capacity of
  // 1024 and a room of 128, it stops once 896 bytes are in use. The room should be a multiple of
  // 64, as the padding moves in steps of that size.
  void fill_ring_leaving(std::size_t room) {
    Bytes filler(64, 0);
    const uint32_t len = 64;
    std::memcpy(filler.data(), &len, 4);
    // Type 99 matches none of the event types the tests look for, so leftover padding cannot pass
    // for a trade or a snapshot.
    filler[4] = 99;
    while (ring_->head() - ring_->tail() + room < ring_->capacity()) {
      ASSERT_TRUE(writer_.push(filler.data()));
    }
  }

  // Members are destroyed in reverse order, so the bridge goes before the writer it points to, and
  // the writer before the ring. Keep this order when adding members.
  std::unique_ptr<MsgRing> ring_;
  RingWriter writer_;
  std::unique_ptr<ItchL2Bridge> bridge_;
};

// The writers' output against python3 struct.pack('>...') of the same fields, e.g. for 'A':
// b'A' + struct.pack('>HH', 1, 0) + struct.pack('>HI', ts >> 32, ts & 0xffffffff) +
// struct.pack('>QcI8sI', 1001, b'B', 300, b'AAPL    ', 1234500), ts = 34200000000500.
TEST(ItchWriter, MessagesMatchTheLayoutsByteForByte) {
  // 09:30:00 plus 500 ns, as nanoseconds since midnight. On the wire it takes 48 bits, 0x1f1a then
  // 0xced9f1f4, so the header is 11 bytes long: type, locate, tracking number and timestamp.
  constexpr uint64_t ts = 34'200'000'000'500;
  struct Case {
    char type;
    iw::Message built;
    const char* hex;
  } cases[] = {
      {'A', iw::add_order(1, ts, 1001, 'B', 300, "AAPL", 1234500),
       "41000100001f1aced9f1f400000000000003e9420000012c4141504c202020200012d644"},
      {'F', iw::add_order_mpid(1, ts, 1002, 'S', 200, "AAPL", 1234600, "GSCO"),
       "46000100001f1aced9f1f400000000000003ea53000000c84141504c202020200012d6a84753434f"},
      {'E', iw::order_executed(1, ts, 1001, 100, 0x0102030405060708),
       "45000100001f1aced9f1f400000000000003e9000000640102030405060708"},
      {'C', iw::order_executed_with_price(1, ts, 1001, 50, 9, 'N', 1234700),
       "43000100001f1aced9f1f400000000000003e90000003200000000000000094e0012d70c"},
      {'X', iw::order_cancel(1, ts, 1001, 25), "58000100001f1aced9f1f400000000000003e900000019"},
      {'D', iw::order_delete(1, ts, 1001), "44000100001f1aced9f1f400000000000003e9"},
      {'U', iw::order_replace(1, ts, 1001, 2001, 400, 1234800),
       "55000100001f1aced9f1f400000000000003e900000000000007d1000001900012d770"},
      {'P', iw::trade(1, ts, 0, 'S', 700, "AAPL", 1234900, 77),
       "50000100001f1aced9f1f4000000000000000053000002bc4141504c202020200012d7d4000000000000004d"},
      {'Q', iw::cross_trade(1, ts, 92233720368, "AAPL", 1235000, 78, 'O'),
       "51000100001f1aced9f1f400000015798ee2304141504c202020200012d838000000000000004e4f"},
      {'S', iw::system_event(ts, 'Q'), "53000000001f1aced9f1f451"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.type));
    expect_bytes(c.built, from_hex(c.hex));
    // The other tests rely on length_of and the builders agreeing, so the length table is checked
    // against each built message too.
    EXPECT_EQ(c.built.size(), iw::length_of(c.type));
  }
  // For the directory only the length and the symbol are checked. The symbol starts right after
  // the 11-byte header and is padded with spaces to 8 characters.
  const iw::Message r = iw::stock_directory(5, ts, "MSFT");
  ASSERT_EQ(r.size(), 39u);
  EXPECT_EQ(std::string(r.begin() + 11, r.begin() + 19), "MSFT    ");
}

TEST_F(ItchBridgeTest, StockDirectoryMapsOnlyBoundSymbolsAndMovesLocates) {
  make_subscribed();
  // A directory for an unbound symbol is still counted as received, but it maps nothing: three
  // arrive and two locates are mapped.
  EXPECT_EQ(bridge_->counters().stock_directories, 3u);
  EXPECT_EQ(bridge_->counters().locates_mapped, 2u);
  EXPECT_EQ(bridge_->locate_book(1), 0);
  EXPECT_EQ(bridge_->locate_book(2), 1);
  EXPECT_EQ(bridge_->locate_book(3), ItchL2Bridge::kNoBook);
  EXPECT_EQ(bridge_->locate_instrument(1), static_cast<int32_t>(kAapl));
  EXPECT_EQ(bridge_->locate_instrument(3), -1);

  // The unsubscribed stock's orders are dropped before decoding.
  const uint64_t decoded = bridge_->counters().decoded;
  apply(iw::add_order(3, 10, 1, 'B', 100, "ZZZZ", 10000));
  EXPECT_EQ(bridge_->counters().unsubscribed, 1u);
  EXPECT_EQ(bridge_->counters().decoded, decoded);
  EXPECT_EQ(bridge_->inconsistencies(), 0u);

  // A new directory moves locate 1 to MSFT's book; then to an unbound stock: no book.
  apply(iw::stock_directory(1, 11, "MSFT"));
  EXPECT_EQ(bridge_->locate_book(1), 1);
  // Locate 1 now leads to book 1, so this order must appear among MSFT's asks and leave AAPL's
  // book empty.
  apply(iw::add_order(1, 12, 5, 'S', 10, "MSFT", 20000), 12);
  EXPECT_EQ(levels(1, L3Book::kAsk), (Levels{{price_of(20000), 10 * kShare}}));
  EXPECT_TRUE(levels(0, L3Book::kAsk).empty());
  apply(iw::stock_directory(1, 13, "ZZZZ"));
  EXPECT_EQ(bridge_->locate_book(1), ItchL2Bridge::kNoBook);
  EXPECT_EQ(bridge_->locate_instrument(1), -1);
  // Order 5 still rests in MSFT's book, yet its delete arrives on a locate that no longer has a
  // book. It counts as unsubscribed, the second after the ZZZZ order, and not as an inconsistency.
  apply(iw::order_delete(1, 14, 5));
  EXPECT_EQ(bridge_->counters().unsubscribed, 2u);
  // AAPL, MSFT and the move of locate 1 to MSFT make three; taking the locate's book away does not
  // count as a mapping.
  EXPECT_EQ(bridge_->counters().locates_mapped, 3u);
}

TEST_F(ItchBridgeTest, AddInstrumentRefusals) {
  make();
  EXPECT_TRUE(bridge_->add_instrument(1, "AAPL"));
  EXPECT_FALSE(bridge_->add_instrument(1, "MSFT")) << "a second book for an instrument";
  EXPECT_FALSE(bridge_->add_instrument(2, "ABCDEFGHI")) << "9 characters";
  EXPECT_TRUE(bridge_->add_instrument(3, "ABCDEFGH"));
  EXPECT_TRUE(bridge_->add_instrument(4, ""));  // a book, no symbol
  // The two refused calls left no book behind. Instruments 1, 3 and 4 own books 0, 1 and 2, so the
  // next one accepted gets book 3.
  EXPECT_EQ(bridge_->book_count(), 3u);
  // A symbol bound again goes to the newer instrument.
  EXPECT_TRUE(bridge_->add_instrument(5, "AAPL"));
  apply(iw::stock_directory(8, 1, "AAPL"));
  EXPECT_EQ(bridge_->locate_instrument(8), 5);
  // Rebinding the symbol gives instrument 5 a new book instead of handing over book 0, which
  // instrument 1 keeps.
  EXPECT_EQ(bridge_->locate_book(8), 3);
  apply(iw::stock_directory(9, 1, "ABCDEFGH"));
  EXPECT_EQ(bridge_->locate_instrument(9), 3);
}

TEST_F(ItchBridgeTest, StockTableTakesAtMost14336Symbols) {
  // This test configures its own bridge, since it needs one book per symbol in the table. One
  // order, one level and one overflow entry per book keep thousands of books small.
  ring_ = std::make_unique<MsgRing>(4096);
  writer_.ring = ring_.get();
  ItchBridgeConfig cfg;
  cfg.depth = 1;
  cfg.price_window_ticks = 64;
  cfg.max_orders = 1;
  cfg.overflow_capacity = 1;
  bridge_ = std::make_unique<ItchL2Bridge>(&writer_, cfg, &test_ticks);
  // Writes i in base 26 after an S, lowest digit first, so 17 gives SRAAAA and 14,000 gives
  // SMSUAA. Five digits keep the names distinct for i below 26^5, and six characters stay within
  // the limit of 8.
  auto symbol = [](uint32_t i) {
    std::string s = "S";
    for (int k = 0; k < 5; ++k, i /= 26) s += static_cast<char>('A' + i % 26);
    return s;
  };
  for (uint32_t i = 0; i < ItchL2Bridge::kMaxStocks; ++i) {
    ASSERT_TRUE(bridge_->add_instrument(i, symbol(i))) << i;
  }
  // The table is full, so a new symbol is refused, and the instrument gets no book either: the
  // count below is the table size plus the two calls that follow.
  EXPECT_FALSE(bridge_->add_instrument(20'000, symbol(20'000)));
  EXPECT_TRUE(bridge_->add_instrument(20'001, symbol(17)));  // rebinding takes no slot
  EXPECT_TRUE(bridge_->add_instrument(20'002, ""));
  EXPECT_EQ(bridge_->book_count(), ItchL2Bridge::kMaxStocks + 2);
  apply(iw::stock_directory(40, 1, symbol(14'000)));
  EXPECT_EQ(bridge_->locate_instrument(40), 14'000);
  apply(iw::stock_directory(41, 1, symbol(17)));
  EXPECT_EQ(bridge_->locate_instrument(41), 20'001);
}

// The snapshot, the link state and the trade against python3 struct.pack('<...') of the
// documented layouts (little-endian):
//   snapshot: '<IBBBBI12xQqqQI4xIIQQQ' (192, 2, 1, 3, 4, 7, 12, day + 34200000000500,
//             1718703000000001000, 2000, 300, 2, 1, 12, 12, 0) + '<qqqqqq' levels, zeros to 192
//   link:     '<IBBBBI28xqQI4xBB62x' (128, 14, 1, 3, 0, 0xFFFFFFFF, 1718703000000001000, 2000,
//             300, 2, 0)
//   trade:    '<IBBBBI12xQqqQI4xqqQB39x' (128, 4, 1, 3, 0, 7, 13, day + 34200000001000,
//             1718703000000002000, 3000, 400, 12345000000, 10000000000, 0x0102030405060708, 1)
TEST_F(ItchBridgeTest, SnapshotLinkStateAndTradeBytesAreTheDocumentedLayouts) {
  make();
  ASSERT_TRUE(bridge_->add_instrument(kAapl, "AAPL"));
  apply(iw::stock_directory(1, 1, "AAPL"), 1);
  // The stamp given here must not show up in the snapshot, which takes its receipt from
  // set_current below. The exchange time and the sequence come instead from the last order, 500 ns
  // past 09:30 and sequence 12.
  apply(iw::add_order(1, 34'200'000'000'000, 1001, 'B', 300, "AAPL", 1234500), 10,
        {1000, 1'718'703'000'000'000'000});
  apply(iw::add_order(1, 34'200'000'000'100, 1002, 'S', 200, "AAPL", 1234600), 11);
  apply(iw::add_order(1, 34'200'000'000'500, 1003, 'B', 100, "AAPL", 1234400), 12);
  // Orders build the book silently while it is unpublished; without this check an early event
  // could be mistaken for the snapshot.
  EXPECT_TRUE(take().empty());
  bridge_->set_current({2000, 1'718'703'000'000'001'000});
  // Publication at tick 2300 against a receipt at 2000 puts 300 (0x12c) at offset 56 of both
  // events.
  g_ticks = 2300;
  ASSERT_TRUE(bridge_->publish_all());
  auto events = take();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[0].size(), 192u);
  const char* snapshot_head =
      "\xc0\x00\x00\x00\x02\x01\x03\x04\x07\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x0c\x00\x00\x00\x00\x00\x00\x00"
      "\xf4\xf1\x65\xbd\x45\x0f\xda\x17\xe8\xf3\x65\xbd\x45\x0f\xda\x17"
      "\xd0\x07\x00\x00\x00\x00\x00\x00\x2c\x01\x00\x00\x00\x00\x00\x00"
      "\x02\x00\x00\x00\x01\x00\x00\x00\x0c\x00\x00\x00\x00\x00\x00\x00"
      "\x0c\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x40\xc0\xd1\xdf\x02\x00\x00\x00\x00\xac\x23\xfc\x06\x00\x00\x00"
      "\x00\x7e\xc2\xdf\x02\x00\x00\x00\x00\xe4\x0b\x54\x02\x00\x00\x00"
      "\x80\x02\xe1\xdf\x02\x00\x00\x00\x00\xc8\x17\xa8\x04\x00\x00\x00";
  // 96 bytes of header and three levels of 16 bytes make 144: the bids 123.4500 and 123.4400, then
  // the ask 123.4600. The event is padded to 192, the next multiple of 64.
  expect_bytes(Bytes(events[0].begin(), events[0].begin() + 144),
               Bytes(reinterpret_cast<const uint8_t*>(snapshot_head),
                     reinterpret_cast<const uint8_t*>(snapshot_head) + 144));
  // The documented zeros after the levels.
  for (std::size_t i = 144; i < 192; ++i) EXPECT_EQ(events[0][i], 0) << "byte " << i;
  // Starting from zeros means that just the 66 bytes up to the state (2, Live) and the byte after
  // it need spelling out. The instrument is 0xffffffff because a link state belongs to no single
  // instrument.
  Bytes live(128, 0);
  std::memcpy(live.data(),
              "\x80\x00\x00\x00\x0e\x01\x03\x00\xff\xff\xff\xff\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\xe8\xf3\x65\xbd\x45\x0f\xda\x17"
              "\xd0\x07\x00\x00\x00\x00\x00\x00\x2c\x01\x00\x00\x00\x00\x00\x00"
              "\x02\x00",
              66);
  expect_bytes(events[1], live);
  EXPECT_EQ(bridge_->books_published(), 1u);
  EXPECT_EQ(bridge_->counters().snapshots, 1u);

  // 3400 less the message's own receipt tick of 3000 gives the 400 (0x190) in the trade. A trade
  // uses the stamp passed with its message, not the one left by set_current.
  g_ticks = 3400;
  apply(iw::order_executed(1, 34'200'000'001'000, 1001, 100, 0x0102030405060708), 13,
        {3000, 1'718'703'000'000'002'000});
  events = take();
  ASSERT_EQ(events.size(), 1u);
  Bytes trade(128, 0);
  // 89 bytes reach as far as the side flag at offset 88, which is 1 because a buy order was
  // resting. The match number 0x0102030405060708 has eight different bytes, so a wrong byte order
  // would show.
  std::memcpy(trade.data(),
              "\x80\x00\x00\x00\x04\x01\x03\x00\x07\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x0d\x00\x00\x00\x00\x00\x00\x00"
              "\xe8\xf3\x65\xbd\x45\x0f\xda\x17\xd0\xf7\x65\xbd\x45\x0f\xda\x17"
              "\xb8\x0b\x00\x00\x00\x00\x00\x00\x90\x01\x00\x00\x00\x00\x00\x00"
              "\x40\xc0\xd1\xdf\x02\x00\x00\x00\x00\xe4\x0b\x54\x02\x00\x00\x00"
              "\x08\x07\x06\x05\x04\x03\x02\x01\x01",
              89);
  expect_bytes(events[0], trade);
  EXPECT_EQ(bridge_->counters().trades, 1u);

  // The level-2 delta of the execution, behind the snapshot's sequence.
  bridge_->publish_changed();
  events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0][4], 1);
  // The delta carries its own sequence, 13, and the one before it, 12, which ties it to the
  // snapshot. Its single level states the new total, not the change: 300 shares less the 100
  // executed leave 200.
  EXPECT_EQ(read_at<uint64_t>(events[0], 72), 13u);
  EXPECT_EQ(read_at<uint64_t>(events[0], 88), 12u);
  EXPECT_EQ(read_at<uint32_t>(events[0], 64), 1u);
  EXPECT_EQ(read_at<int64_t>(events[0], 96), price_of(1234500));
  EXPECT_EQ(read_at<int64_t>(events[0], 104), 200 * kShare);
}

// One message applied to a published AAPL book holding a bid 1 of 100 @ 10.0000 and an ask
// 2 of 50 @ 10.0100 (seq 1 and 2).
TEST_F(ItchBridgeTest, OrderMessagesOnAPublishedBook) {
  constexpr uint32_t kBidPx = 100000;
  constexpr uint32_t kAskPx = 100100;
  struct Case {
    const char* name;
    iw::Message msg;
    Levels bids, asks;
    std::vector<Trade> trades;
    // Cases fill these by position and leave out trailing zeros, so a lone 1 after the trades is
    // an inconsistency, 0, 1 a malformed message and 0, 0, 1 one without effect.
    uint64_t inconsistencies = 0, malformed = 0, no_effect = 0;
  };
  const int64_t bid = price_of(kBidPx);
  const int64_t ask = price_of(kAskPx);
  // Two limits are easy to misread. An execution of 150 against 100 resting shares removes the
  // order but prints 150, as reported. The largest cross is 92,233,720,368 shares: times
  // 100,000,000 that is 9,223,372,036,800,000,000, just under the signed 64-bit maximum, and one
  // share more would overflow.
  const Case cases[] = {
      {"execute part", iw::order_executed(1, 9, 1, 40, 501), {{bid, 60 * kShare}}, {{ask, 50 * kShare}},
       {{kAapl, 9, bid, 40 * kShare, 501, 1}}},
      {"execute beyond remaining: order gone, trade of the full quantity",
       iw::order_executed(1, 9, 1, 150, 502), {}, {{ask, 50 * kShare}},
       {{kAapl, 9, bid, 150 * kShare, 502, 1}}},
      {"execute an ask: side flag 0", iw::order_executed(1, 9, 2, 50, 503), {{bid, 100 * kShare}}, {},
       {{kAapl, 9, ask, 50 * kShare, 503, 0}}},
      {"execute with price, printable",
       iw::order_executed_with_price(1, 9, 1, 30, 504, 'Y', 99990), {{bid, 70 * kShare}},
       {{ask, 50 * kShare}}, {{kAapl, 9, price_of(99990), 30 * kShare, 504, 1}}},
      {"execute with price 0 prints at the order's price",
       iw::order_executed_with_price(1, 9, 1, 30, 505, 'Y', 0), {{bid, 70 * kShare}},
       {{ask, 50 * kShare}}, {{kAapl, 9, bid, 30 * kShare, 505, 1}}},
      {"non-printable execution reduces, prints nothing",
       iw::order_executed_with_price(1, 9, 1, 30, 506, 'N', 99990), {{bid, 70 * kShare}},
       {{ask, 50 * kShare}}, {}},
      {"execute an unknown order", iw::order_executed(1, 9, 77, 10, 507), {{bid, 100 * kShare}},
       {{ask, 50 * kShare}}, {}, 1},
      {"cancel part", iw::order_cancel(1, 9, 2, 20), {{bid, 100 * kShare}}, {{ask, 30 * kShare}}, {}},
      {"cancel beyond remaining", iw::order_cancel(1, 9, 2, 80), {{bid, 100 * kShare}}, {}, {}},
      {"cancel of 0 shares changes nothing", iw::order_cancel(1, 9, 2, 0), {{bid, 100 * kShare}},
       {{ask, 50 * kShare}}, {}, 0, 0, 1},
      {"cancel an unknown order", iw::order_cancel(1, 9, 77, 5), {{bid, 100 * kShare}},
       {{ask, 50 * kShare}}, {}, 1},
      {"delete", iw::order_delete(1, 9, 1), {}, {{ask, 50 * kShare}}, {}},
      {"delete an unknown order", iw::order_delete(1, 9, 77), {{bid, 100 * kShare}},
       {{ask, 50 * kShare}}, {}, 1},
      {"replace: same side, new price and size", iw::order_replace(1, 9, 1, 10, 25, 99900),
       {{price_of(99900), 25 * kShare}}, {{ask, 50 * kShare}}, {}},
      {"replace of an unknown original", iw::order_replace(1, 9, 77, 10, 25, 99900),
       {{bid, 100 * kShare}}, {{ask, 50 * kShare}}, {}, 1},
      {"replace onto a live reference: the original goes, the add is refused",
       iw::order_replace(1, 9, 1, 2, 25, 99900), {}, {{ask, 50 * kShare}}, {}, 1},
      {"add", iw::add_order(1, 9, 3, 'S', 5, "AAPL", kAskPx), {{bid, 100 * kShare}},
       {{ask, 55 * kShare}}, {}},
      {"add with attribution", iw::add_order_mpid(1, 9, 3, 'B', 5, "AAPL", 99999, "GSCO"),
       {{bid, 100 * kShare}, {price_of(99999), 5 * kShare}}, {{ask, 50 * kShare}}, {}},
      {"add of a live reference", iw::add_order(1, 9, 1, 'B', 5, "AAPL", kBidPx),
       {{bid, 100 * kShare}}, {{ask, 50 * kShare}}, {}, 1},
      {"add of 0 shares", iw::add_order(1, 9, 3, 'B', 0, "AAPL", kBidPx), {{bid, 100 * kShare}},
       {{ask, 50 * kShare}}, {}, 1},
      {"add with indicator 'Z' is malformed", iw::add_order(1, 9, 3, 'Z', 5, "AAPL", kBidPx),
       {{bid, 100 * kShare}}, {{ask, 50 * kShare}}, {}, 0, 1},
      {"trade against a resting sell", iw::trade(1, 9, 0, 'S', 7, "AAPL", 100050, 600),
       {{bid, 100 * kShare}}, {{ask, 50 * kShare}},
       {{kAapl, 9, price_of(100050), 7 * kShare, 600, 0}}},
      {"trade against a resting buy", iw::trade(1, 9, 0, 'B', 7, "AAPL", 100050, 601),
       {{bid, 100 * kShare}}, {{ask, 50 * kShare}},
       {{kAapl, 9, price_of(100050), 7 * kShare, 601, 1}}},
      {"trade with indicator 'Z' is malformed", iw::trade(1, 9, 0, 'Z', 7, "AAPL", 100050, 602),
       {{bid, 100 * kShare}}, {{ask, 50 * kShare}}, {}, 0, 1},
      {"cross at the largest share count",
       iw::cross_trade(1, 9, 92'233'720'368, "AAPL", 100000, 603), {{bid, 100 * kShare}},
       {{ask, 50 * kShare}}, {{kAapl, 9, bid, 92'233'720'368 * kShare, 603, 0}}},
      {"cross above it is malformed", iw::cross_trade(1, 9, 92'233'720'369, "AAPL", 100000, 604),
       {{bid, 100 * kShare}}, {{ask, 50 * kShare}}, {}, 0, 1},
      {"cross of 0 shares changes nothing", iw::cross_trade(1, 9, 0, "AAPL", 100000, 605),
       {{bid, 100 * kShare}}, {{ask, 50 * kShare}}, {}, 0, 0, 1},
      {"a counted-only type", iw::other('H', 1, 9), {{bid, 100 * kShare}}, {{ask, 50 * kShare}}, {},
       0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bridge for each case, so orders 1 and 2 exist again whatever the previous case did to
    // them.
    make_subscribed();
    apply(iw::add_order(1, 5, 1, 'B', 100, "AAPL", kBidPx), 1);
    apply(iw::add_order(1, 6, 2, 'S', 50, "AAPL", kAskPx), 2);
    go_live();
    // A copy, not a reference: the counters go on changing, and the checks below compare
    // differences.
    const ItchBridgeCounters before = bridge_->counters();
    apply(c.msg, 9);
    EXPECT_EQ(levels(0, L3Book::kBid), c.bids);
    EXPECT_EQ(levels(0, L3Book::kAsk), c.asks);
    // The other instrument's book must stay untouched by a message on locate 1.
    EXPECT_TRUE(levels(1, L3Book::kBid).empty());
    const auto events = take();
    EXPECT_EQ(trades_of(events), c.trades);
    EXPECT_EQ(events.size(), c.trades.size()) << "only trades are pushed per message";
    const ItchBridgeCounters& after = bridge_->counters();
    EXPECT_EQ(after.inconsistencies - before.inconsistencies, c.inconsistencies);
    EXPECT_EQ(after.malformed - before.malformed, c.malformed);
    EXPECT_EQ(after.no_effect - before.no_effect, c.no_effect);
    EXPECT_EQ(after.trades - before.trades, c.trades.size());
    EXPECT_EQ(after.messages - before.messages, 1u);
    EXPECT_EQ(after.decoded - before.decoded, 1u);
    // An event is built once a message decodes to something that could act on a book or print. An
    // unknown or duplicate order reference is found later, at the book, so those cases count an
    // inconsistency and still build their event; malformed and no-effect messages leave decoded()
    // null.
    const bool built = c.malformed == 0 && c.no_effect == 0;
    EXPECT_EQ(after.events_built - before.events_built, built ? 1u : 0u);
    EXPECT_EQ(bridge_->decoded() != nullptr, built);
    if (built) {
      EXPECT_EQ(bridge_->decoded()->sequence, 9u);
      EXPECT_EQ(bridge_->decoded()->exchange_ns, kDay + 9);
      EXPECT_EQ(bridge_->decoded()->header.instrument, kAapl);
    }
  }
}

// A stream written straight from the TotalView-ITCH 5.0 message layouts with python3 struct
// (big-endian; each header b'<type>' + struct.pack('>HH', locate, 0) + struct.pack('>HI',
// ts >> 32, ts & 0xffffffff), message i stamped 09:30:00 + i us), not with the test writer:
// e.g. 'R' struct.pack('>8sccIcc2scccccIc', ...), 'F' '>QcI8sI4s', 'C' '>QIQcI', 'U' '>QQII',
// 'P' '>QcI8sIQ', 'Q' '>Q8sIQc', 'H' '>8scc4s'. Layouts and lengths from the TotalView-ITCH
// 5.0 interface document (03/06/2015), its message formats.
TEST_F(ItchBridgeTest, AStreamWrittenFromThePublicLayoutGivesItsBooksAndTrades) {
  // The length is stated apart from the hex so that a digit lost from a string fails at once,
  // under the message's name, and not as a puzzling book difference later.
  struct Raw {
    const char* name;
    std::size_t length;
    const char* hex;
  } const stream[] = {
      {"S start of messages", 12,
       "53000000001f1aced9f3e84f"},
      {"R AAPL", 39,
       "52000100001f1aced9f7d04141504c20202020514e000000644e435a20504e4e314e000000004e"},
      {"R MSFT", 39,
       "52000200001f1aced9fbb84d53465420202020514e000000644e435a20504e4e314e000000004e"},
      {"R ZZZZ", 39,
       "52000300001f1aced9ffa05a5a5a5a20202020514e000000644e435a20504e4e314e000000004e"},
      {"A 1001 buy 300 @ 123.4500", 36,
       "41000100001f1aceda038800000000000003e9420000012c4141504c202020200012d644"},
      {"A 1002 sell 200 @ 123.4600", 36,
       "41000100001f1aceda077000000000000003ea53000000c84141504c202020200012d6a8"},
      {"F 1003 buy 100 @ 123.4400 GSCO", 40,
       "46000100001f1aceda0b5800000000000003eb42000000644141504c202020200012d5e04753434f"},
      {"A MSFT 2001 sell 500 @ 410.5000", 36,
       "41000200001f1aceda0f4000000000000007d153000001f44d53465420202020003ea328"},
      {"A ZZZZ 3001, not subscribed", 36,
       "41000300001f1aceda13280000000000000bb9420000000a5a5a5a5a20202020000186a0"},
      {"E 1001 100 executed", 31,
       "45000100001f1aceda171000000000000003e9000000640102030405060708"},
      {"C 1002 50 at 123.4700, printable", 36,
       "43000100001f1aceda1af800000000000003ea000000320000000000000009590012d70c"},
      {"X 1003 25 cancelled", 23,
       "58000100001f1aceda1ee000000000000003eb00000019"},
      {"U 1001 to 1004, 400 @ 123.4550", 35,
       "55000100001f1aceda22c800000000000003e900000000000003ec000001900012d676"},
      {"D MSFT 2001", 19,
       "44000200001f1aceda26b000000000000007d1"},
      {"P hidden sell 700 @ 123.4900", 44,
       "50000100001f1aceda2a98000000000000000053000002bc4141504c202020200012d7d4000000000000004d"},
      {"Q opening cross 1000 @ 123.5000", 40,
       "51000100001f1aceda2e8000000000000003e84141504c202020200012d838000000000000004e4f"},
      {"A MSFT 2002 buy 300 @ 410.0000", 36,
       "41000200001f1aceda326800000000000007d2420000012c4d53465420202020003e8fa0"},
      {"H trading action, counted only", 25,
       "48000100001f1aceda36504141504c20202020542020202020"},
  };
  // Instruments are bound but no directory is applied, since the stream brings its own as messages
  // 2 to 4.
  make();
  ASSERT_TRUE(bridge_->add_instrument(kAapl, "AAPL"));
  ASSERT_TRUE(bridge_->add_instrument(kMsft, "MSFT"));
  constexpr int64_t kOpen = 34'200'000'000'000;
  std::vector<Bytes> events;
  uint64_t seq = 0;
  for (const Raw& r : stream) {
    SCOPED_TRACE(r.name);
    const Bytes b = from_hex(r.hex);
    ASSERT_EQ(b.size(), r.length);
    bridge_->apply_message(++seq, b.data(), b.size(), {});
    // Message 4 is the last directory. The books must be live before message 10, the first
    // execution, or its trade would not be printed; publishing them empty here keeps the snapshots
    // out of the collected events.
    if (seq == 4) go_live();  // the directory is in: both books published, empty
    for (Bytes& e : take()) events.push_back(std::move(e));
  }
  const ItchBridgeCounters& c = bridge_->counters();
  EXPECT_EQ(c.messages, std::size(stream));
  EXPECT_EQ(c.malformed, 0u);
  EXPECT_EQ(c.inconsistencies, 0u);
  // E, C, P and Q print one trade each. The C message is flagged printable; otherwise it would
  // reduce order 1002 without a trade.
  EXPECT_EQ(c.trades, 4u);

  // The books: 1001 replaced by 1004, 1003 less its cancel, 1002 less its execution; MSFT's
  // ask deleted and a bid added; ZZZZ never reaches a book.
  EXPECT_EQ(levels(0, L3Book::kBid),
            (Levels{{price_of(1234550), 400 * kShare}, {price_of(1234400), 75 * kShare}}));
  EXPECT_EQ(levels(0, L3Book::kAsk), (Levels{{price_of(1234600), 150 * kShare}}));
  EXPECT_EQ(levels(1, L3Book::kBid), (Levels{{price_of(4100000), 300 * kShare}}));
  EXPECT_TRUE(levels(1, L3Book::kAsk).empty());

  // The trades: E at the resting bid's price, C at its own, P (a resting sell: flag 0), the
  // cross; each at New York midnight plus its ITCH timestamp.
  EXPECT_EQ(trades_of(events),
            (std::vector<Trade>{{kAapl, 10, price_of(1234500), 100 * kShare, 0x0102030405060708, 1},
                                {kAapl, 11, price_of(1234700), 50 * kShare, 9, 0},
                                {kAapl, 15, price_of(1234900), 700 * kShare, 77, 0},
                                {kAapl, 16, price_of(1235000), 1000 * kShare, 78, 0}}));
  // Offset 32 holds the exchange time. Message i is stamped i microseconds after 09:30, so the
  // execution, the tenth message, lands 10,000 ns past kOpen.
  std::vector<int64_t> times;
  for (const Bytes& e : events)
    if (e[4] == 4) times.push_back(read_at<int64_t>(e, 32));
  EXPECT_EQ(times, (std::vector<int64_t>{kDay + kOpen + 10'000, kDay + kOpen + 11'000,
                                         kDay + kOpen + 15'000, kDay + kOpen + 16'000}));
}

// A source that fixes its day (a snapshot's) dates its messages from that midnight whatever
// their receipt; cleared, the receipt's date counts again, the day before for a time of day
// hours past the receipt's.
TEST_F(ItchBridgeTest, ASourceDayDatesMessagesUntilItIsCleared) {
  constexpr int64_t kDayNs = 86'400'000'000'000;
  constexpr uint64_t kHour = 3'600'000'000'000;
  make_subscribed();
  // Three midnights: the day before, today and the day after. Which one a message is dated from
  // depends on its receipt time, unless a source day is set.
  bridge_->set_day(ExchangeDayBase{kDay - kDayNs, kDay, kDay + kDayNs});
  // Received half an hour after midnight, the case in which a late time of day must belong to the
  // day before.
  const int64_t at_0030 = kDay + static_cast<int64_t>(kHour / 2);
  // Adds one order with the given time of day and returns the date the bridge gave it, or -1 if
  // nothing was decoded. Callers pass a new reference each time so that no add collides with a
  // live order.
  const auto dated = [&](uint64_t reference, uint64_t since) {
    apply(iw::add_order(1, since, reference, 'B', 100, "AAPL", 1'000'000), 0, {0, at_0030});
    return bridge_->decoded() != nullptr ? bridge_->decoded()->exchange_ns : -1;
  };
  // 04:00 is 3.5 hours ahead of the receipt and stays today, while 15:00 would be 14.5 hours ahead
  // and goes to the day before.
  EXPECT_EQ(dated(1, 4 * kHour), kDay + static_cast<int64_t>(4 * kHour));
  EXPECT_EQ(dated(2, 15 * kHour), kDay - kDayNs + static_cast<int64_t>(15 * kHour));
  // With the source day set, the same 04:00 that was today's a moment ago is dated to the day
  // before, though the receipt has not changed.
  bridge_->set_source_day(kDay - kDayNs);
  EXPECT_EQ(bridge_->source_day(), kDay - kDayNs);
  EXPECT_EQ(dated(3, 4 * kHour), kDay - kDayNs + static_cast<int64_t>(4 * kHour));
  // Zero means no source day; the next message is dated by its receipt again.
  bridge_->set_source_day(0);
  EXPECT_EQ(dated(4, 4 * kHour), kDay + static_cast<int64_t>(4 * kHour));
}

// A datagram's dating is worked out once for its receipt: a new day, or a new receipt,
// dates the next message afresh even when the other stays as it was.
TEST_F(ItchBridgeTest, ANewDayOrANewReceiptRedatesTheNextMessage) {
  constexpr int64_t kDayNs = 86'400'000'000'000;
  constexpr int64_t kHour = 3'600'000'000'000;
  struct Step {
    const char* what;
    ExchangeDayBase day;
    int64_t recv;
    int64_t since;
    int64_t expect;
  };
  const ExchangeDayBase around{kDay - kDayNs, kDay, kDay + kDayNs};
  const ExchangeDayBase next_day{kDay, kDay + kDayNs, kDay + 2 * kDayNs};
  // The order of the steps matters. Steps 2 to 4 change the day while the receipt stays at 00:30,
  // and step 5 changes the receipt while the day stays, so a date remembered under just one of the
  // two would fail. Step 4 returns to the first day, which a result left over from the fixed day
  // would spoil.
  const Step steps[] = {
      {"late for its receipt: the day before", around, kDay + kHour / 2, 15 * kHour,
       kDay - kDayNs + 15 * kHour},
      {"the day moved on, the same receipt", next_day, kDay + kHour / 2, 15 * kHour,
       kDay + 15 * kHour},
      {"a fixed day, the same receipt", ExchangeDayBase::fixed(kDay + kDayNs), kDay + kHour / 2,
       4 * kHour, kDay + kDayNs + 4 * kHour},
      {"the day as at first, the same receipt", around, kDay + kHour / 2, 15 * kHour,
       kDay - kDayNs + 15 * kHour},
      {"a later receipt, the same day", around, kDay + 12 * kHour, 15 * kHour,
       kDay + 15 * kHour},
      {"no receipt known: today", around, 0, 15 * kHour, kDay + 15 * kHour},
  };
  // One bridge serves all steps, because whatever it remembers from one message to the next is the
  // thing under test; building it inside the loop would hide a stale date.
  make_subscribed();
  uint64_t reference = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    bridge_->set_day(s.day);
    apply(iw::add_order(1, static_cast<uint64_t>(s.since), reference++, 'B', 100, "AAPL",
                        1'000'000),
          0, {0, s.recv});
    ASSERT_NE(bridge_->decoded(), nullptr);
    EXPECT_EQ(bridge_->decoded()->exchange_ns, s.expect);
    // The date is also worked out directly from the day and the receipt, so the bridge's
    // remembered result has to agree with a fresh calculation.
    EXPECT_EQ(bridge_->decoded()->exchange_ns, s.day.date(static_cast<uint64_t>(s.since), s.recv));
  }
}

TEST_F(ItchBridgeTest, EachTypeOneByteShortIsMalformedAndUnknownTypesAreCounted) {
  make_subscribed();
  go_live();
  for (const char type : iw::kAllTypes) {
    SCOPED_TRACE(std::string(1, type));
    iw::Message m = iw::message(type, 1, 9);
    // Byte 19 is the buy/sell indicator, after the 11-byte header and the 8-byte reference. A
    // valid letter there leaves the missing last byte as the reason for the refusal.
    if (type == 'A' || type == 'F' || type == 'P') m[19] = 'B';
    // A bound symbol on its usual locate, so that the symbol itself gives no reason to ignore the
    // directory.
    if (type == 'R') std::memcpy(m.data() + 11, "AAPL    ", 8);
    m.pop_back();
    const ItchBridgeCounters before = bridge_->counters();
    apply(m, 9);
    EXPECT_EQ(bridge_->counters().malformed - before.malformed, 1u);
    // A short message still counts as decoded, because the length is judged in decoding. No event
    // may come out of it and no directory may be counted.
    EXPECT_EQ(bridge_->counters().decoded - before.decoded, 1u);
    EXPECT_EQ(bridge_->counters().events_built, before.events_built);
    EXPECT_EQ(bridge_->counters().stock_directories, before.stock_directories);
  }
  EXPECT_EQ(bridge_->locate_book(1), 0) << "a short directory moved nothing";
  // The short system event was refused before its code was stored, so the value is still the
  // initial 0.
  EXPECT_EQ(bridge_->last_system_event(), 0);

  struct Unknown {
    const char* name;
    iw::Message msg;
  } unknown[] = {
      {"'Z'", iw::message('Z', 1, 9)},  {"'a'", iw::message('a', 1, 9)},
      {"'i' (after 'h')", iw::message('i', 1, 9)}, {"'@' (before 'A')", iw::message('@', 1, 9)},
      {"'G' (a gap in the range)", iw::message('G', 1, 9)},
  };
  for (const auto& u : unknown) {
    SCOPED_TRACE(u.name);
    const uint64_t before = bridge_->counters().unknown_types;
    apply(u.msg, 9);
    EXPECT_EQ(bridge_->counters().unknown_types - before, 1u);
  }
  const uint64_t malformed = bridge_->counters().malformed;
  // The malformed count must rise for a null pointer with length 0 as well; the first byte may not
  // be read to find a type.
  bridge_->apply_message(9, nullptr, 0, {});
  EXPECT_EQ(bridge_->counters().malformed - malformed, 1u) << "an empty message";
  // A type and half of a locate: the type is known, but the locate that selects the book cannot be
  // read.
  const uint8_t two[] = {'A', 0};
  bridge_->apply_message(9, two, sizeof two, {});
  EXPECT_EQ(bridge_->counters().malformed - malformed, 2u) << "too short for a locate";
  apply(iw::system_event(9, 'Q'));
  EXPECT_EQ(bridge_->last_system_event(), 'Q');
  // The books are live here, so silence shows that malformed, unknown and system messages push no
  // event.
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(bridge_->inconsistencies(), 0u);
}

TEST_F(ItchBridgeTest, UnpublishedBooksChangeButPrintNothing) {
  make_subscribed();
  apply(iw::add_order(1, 5, 1, 'B', 100, "AAPL", 100000), 1);
  apply(iw::order_executed(1, 6, 1, 30, 9), 2);
  apply(iw::trade(1, 7, 0, 'S', 5, "AAPL", 100000, 10), 3);
  // An unpublished book has no snapshot for a delta to follow, so its changes are not sent.
  bridge_->publish_changed();
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(levels(0, L3Book::kBid), (Levels{{price_of(100000), 70 * kShare}}));
  EXPECT_EQ(bridge_->counters().trades, 0u);

  // Published: the snapshot holds what the messages built, then trades flow.
  ASSERT_TRUE(bridge_->publish_all());
  auto events = take();
  ASSERT_EQ(events.size(), 3u);  // two snapshots and Live
  EXPECT_EQ(events[0][4], 2);
  // Sequence 2 and not 3: the trade message that came third changed no level, and the snapshot
  // names the last message that changed the book.
  EXPECT_EQ(read_at<uint64_t>(events[0], 24), 2u);
  EXPECT_EQ(read_at<int64_t>(events[0], 104), 70 * kShare);
  EXPECT_EQ(events[2][4], 14);
  EXPECT_EQ(events[2][64], 2);
  apply(iw::order_executed(1, 8, 1, 10, 11), 4);
  EXPECT_EQ(trades_of(take()), (std::vector<Trade>{{kAapl, 4, price_of(100000), 10 * kShare, 11, 1}}));
}

// A snapshot takes 96 bytes plus 16 per level, rounded up to a multiple of 64. No levels give 96,
// sent as 128; three give 144, sent as 192; eight give 224, sent as 256. The depth caps each side
// on its own, so 6 bids at depth 4 count as 4.
TEST_F(ItchBridgeTest, SnapshotLengthFollowsTheLevelCount) {
  struct Case {
    uint32_t depth;
    int bids, asks;
    uint32_t length, nb, na;
  } cases[] = {
      {1, 3, 3, 128, 1, 1},    {1, 0, 0, 128, 0, 0},  {4, 0, 0, 128, 0, 0},
      {4, 2, 0, 128, 2, 0},    {4, 3, 0, 192, 3, 0},  {4, 4, 4, 256, 4, 4},
      {4, 6, 1, 192, 4, 1},    {8, 8, 8, 384, 8, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", " + std::to_string(c.bids) + " bids, " +
                 std::to_string(c.asks) + " asks");
    make(c.depth);
    ASSERT_TRUE(bridge_->add_instrument(kAapl, "AAPL"));
    apply(iw::stock_directory(1, 1, "AAPL"));
    // Numbers the orders and doubles as the message sequence, running on from bids to asks so that
    // no reference is used twice.
    uint64_t ref = 1;
    for (int i = 0; i < c.bids; ++i) {
      apply(iw::add_order(1, 2, ref, 'B', 10, "AAPL", 100000 - static_cast<uint32_t>(i)), ref);
      ++ref;
    }
    for (int i = 0; i < c.asks; ++i) {
      apply(iw::add_order(1, 2, ref, 'S', 10, "AAPL", 100010 + static_cast<uint32_t>(i)), ref);
      ++ref;
    }
    ASSERT_TRUE(bridge_->publish_all());
    const auto events = take();
    ASSERT_EQ(events.size(), 2u);
    const Bytes& s = events[0];
    EXPECT_EQ(read_at<uint32_t>(s, 0), c.length);
    EXPECT_EQ(s.size(), c.length);
    EXPECT_EQ(s[7], 4);
    EXPECT_EQ(read_at<uint32_t>(s, 64), c.nb);
    EXPECT_EQ(read_at<uint32_t>(s, 68), c.na);
    for (uint32_t i = 0; i < c.nb; ++i) {
      EXPECT_EQ(read_at<int64_t>(s, 96 + 16 * i), price_of(100000 - i));
    }
    for (uint32_t i = 0; i < c.na; ++i) {
      // Asks follow the last bid directly, not at a fixed offset for the configured depth. With 4
      // bids the first ask is at 96 + 64 = 160.
      EXPECT_EQ(read_at<int64_t>(s, 96 + 16 * (c.nb + i)), price_of(100010 + i));
    }
    for (std::size_t i = 96 + 16 * (c.nb + c.na); i < s.size(); ++i) EXPECT_EQ(s[i], 0);
  }
}

TEST_F(ItchBridgeTest, FullRingLeavesSnapshotsForTheNextCallAndLosesTrades) {
  make_subscribed(4, 1024);
  apply(iw::add_order(1, 5, 1, 'B', 100, "AAPL", 100000), 1);
  apply(iw::add_order(2, 5, 2, 'S', 100, "MSFT", 200000), 2);
  // Each book has one level, so a snapshot takes 96 + 16 = 112 bytes, rounded up to 128. AAPL's
  // fits exactly and MSFT's finds nothing left.
  fill_ring_leaving(128);  // room for the first snapshot only
  EXPECT_FALSE(bridge_->publish_all());
  EXPECT_EQ(bridge_->books_published(), 1u);
  EXPECT_EQ(bridge_->counters().snapshots, 1u);
  // One loss and not two: the Live event is not attempted while a book is still unpublished.
  EXPECT_EQ(bridge_->counters().events_lost, 1u);
  EXPECT_EQ(bridge_->books().entry(1).publishing, 0);
  EXPECT_FALSE(bridge_->publish_all());
  // The second call tries MSFT again and fails again; each failed attempt counts as a loss.
  EXPECT_EQ(bridge_->counters().events_lost, 2u);

  // Trades of the published book find no room: lost and counted.
  apply(iw::order_executed(1, 6, 1, 10, 7), 3);
  EXPECT_EQ(bridge_->counters().trades, 0u);
  EXPECT_EQ(bridge_->counters().events_lost, 3u);
  EXPECT_EQ(levels(0, L3Book::kBid), (Levels{{price_of(100000), 90 * kShare}}));

  take();
  ASSERT_TRUE(bridge_->publish_all());
  const auto events = take();
  // MSFT's snapshot and Live. AAPL went out in the first call and is not sent twice.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0][4], 2);
  EXPECT_EQ(read_at<uint32_t>(events[0], 8), kMsft);
  EXPECT_EQ(events[1][4], 14);
  EXPECT_EQ(events[1][64], 2) << "Live once the last book is out";
  EXPECT_EQ(bridge_->books_published(), 2u);
  EXPECT_TRUE(bridge_->publish_all());
  EXPECT_TRUE(take().empty()) << "nothing left to publish, nothing announced again";
}

TEST_F(ItchBridgeTest, ResetEmptiesTheBooksAndResyncsUntilEveryBookIsPublished) {
  make_subscribed();
  apply(iw::add_order(1, 5, 1, 'B', 100, "AAPL", 100000), 1);
  apply(iw::add_order(2, 5, 2, 'S', 100, "MSFT", 200000), 2);
  go_live();
  // Left unpublished on purpose: it puts AAPL on the changed list, which the reset has to clear
  // along with the books.
  apply(iw::add_order(1, 6, 3, 'B', 5, "AAPL", 100001), 3);
  ASSERT_FALSE(bridge_->books().changed_list().empty());

  // The link state has no message of its own to take a receipt from, so it uses this one: tick 77
  // at offset 48 and wall time 1,000 at offset 40.
  bridge_->set_current({77, 1'000});
  bridge_->reset_books();
  auto events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0][4], 14);
  EXPECT_EQ(events[0][64], 4) << "Resyncing";
  EXPECT_EQ(events[0][65], 0) << "market data";
  EXPECT_EQ(read_at<uint32_t>(events[0], 8), kNoInstrumentIndex);
  EXPECT_EQ(read_at<int64_t>(events[0], 40), 1'000);
  EXPECT_EQ(read_at<uint64_t>(events[0], 48), 77u);
  EXPECT_EQ(bridge_->books_published(), 0u);
  EXPECT_TRUE(bridge_->books().changed_list().empty());
  EXPECT_TRUE(levels(0, L3Book::kBid).empty());
  EXPECT_TRUE(levels(1, L3Book::kAsk).empty());
  EXPECT_EQ(bridge_->locate_book(1), 0) << "the locate maps survive a reset";

  // Replayed orders (a snapshot's, sequence 0) rebuild without printing; the references
  // are free again.
  apply(iw::add_order(1, 7, 1, 'B', 40, "AAPL", 100002), 0);
  // The book is no longer published after the reset, so this execution takes 10 of the 40 shares
  // without a trade. Reference 1 was live before the reset, and adding it again must not count as
  // an inconsistency.
  apply(iw::order_executed(1, 7, 1, 10, 8), 0);
  EXPECT_EQ(bridge_->inconsistencies(), 0u);
  bridge_->publish_changed();
  EXPECT_TRUE(take().empty());
  ASSERT_TRUE(bridge_->publish_all());
  events = take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(read_at<uint32_t>(events[0], 64), 1u);
  EXPECT_EQ(read_at<int64_t>(events[0], 96), price_of(100002));
  EXPECT_EQ(read_at<int64_t>(events[0], 104), 30 * kShare);
  // MSFT was not rebuilt, but its empty snapshot is still sent: a receiver needs it to drop the
  // old levels, and Live waits for it.
  EXPECT_EQ(read_at<uint32_t>(events[1], 64) + read_at<uint32_t>(events[1], 68), 0u);
  EXPECT_EQ(events[2][64], 2);
  EXPECT_EQ(bridge_->books_published(), 2u);

  // A reset of a bridge without books still goes Resyncing, then Live.
  make();
  bridge_->reset_books();
  // With no books there is nothing to wait for, so the call succeeds and announces Live straight
  // away.
  EXPECT_TRUE(bridge_->publish_all());
  events = take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0][64], 4);
  EXPECT_EQ(events[1][64], 2);
}

TEST_F(ItchBridgeTest, LinkStateOnAFullRingIsLostAndCounted) {
  make(4, 256);
  fill_ring_leaving(0);
  // A link state that finds no room is dropped, not queued: after the ring is emptied, the single
  // event found is the one from the second call.
  EXPECT_FALSE(bridge_->emit_book_link_state(3));
  EXPECT_EQ(bridge_->counters().events_lost, 1u);
  take();
  EXPECT_TRUE(bridge_->emit_book_link_state(3));
  const auto events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0][64], 3);
}

TEST_F(ItchBridgeTest, NoAllocationPerMessageAfterWarmUp) {
  make_subscribed(10, std::size_t{1} << 16);
  go_live();
  // Adds, executions, cancels, replaces and deletes that leave the book empty, in
  // datagrams of 20 with the level-2 publication after each.
  std::vector<iw::Message> stream;
  // Each order goes through its whole life. Even k are AAPL bids and odd k MSFT asks; 100 shares
  // less 10 executed and 20 cancelled leave 70, which are replaced by 50 under ref + 1 and
  // deleted. References step by 2 to leave room for the replacement, so k = 3 uses 106 and 107 at
  // price 100013.
  for (uint32_t k = 0; k < 40; ++k) {
    const uint64_t ref = 100 + k * 2;
    const char side = k % 2 == 0 ? 'B' : 'S';
    const uint32_t px = side == 'B' ? 100000 - k % 7 : 100010 + k % 7;
    stream.push_back(iw::add_order(1 + k % 2, 5, ref, side, 100, "AAPL", px));
    stream.push_back(iw::order_executed(1 + k % 2, 6, ref, 10, k));
    stream.push_back(iw::order_cancel(1 + k % 2, 7, ref, 20));
    stream.push_back(iw::order_replace(1 + k % 2, 8, ref, ref + 1, 50, px));
    stream.push_back(iw::order_delete(1 + k % 2, 9, ref + 1));
  }
  auto run = [&] {
    uint64_t seq = 1;
    for (std::size_t i = 0; i < stream.size(); ++i) {
      const uint64_t s = seq++;
      apply(stream[i], s, {s, 5});
      // Publishes after each 20 messages, the events of four orders, then empties the ring. It
      // pops directly because take copies events into vectors, and those allocations would be
      // counted.
      if (i % 20 == 19) {
        bridge_->publish_changed();
        while (ring_->front() != nullptr) ring_->pop();
      }
    }
  };
  // The first pass lets containers grow to their working size. Counting starts after it, so the
  // following 1,000 messages must get by without allocating.
  run();
  const uint64_t before = quovix::test::allocations();
  for (int i = 0; i < 5; ++i) run();
  EXPECT_EQ(quovix::test::allocations() - before, 0u);
  EXPECT_EQ(bridge_->inconsistencies(), 0u);
  // Guards against an empty success: had the books not been live, no trade would be printed and
  // the trade path would go unmeasured.
  EXPECT_GT(bridge_->counters().trades, 0u);
  // Empty books at the end of a pass are what allow the same references to be added again in the
  // next one.
  EXPECT_EQ(bridge_->book(0).live_orders() + bridge_->book(1).live_orders(), 0u);
}

TEST(ItchBridgeDeathTest, DepthOutsideOneTo256IsAnInvariant) {
  MsgRing ring(4096);
  RingWriter writer;
  writer.ring = &ring;
  // The values just outside the range on either side.
  for (const uint32_t depth : {0u, 257u}) {
    SCOPED_TRACE(depth);
    ItchBridgeConfig cfg;
    cfg.depth = depth;
    cfg.price_window_ticks = 64;
    cfg.max_orders = 4;
    // The statement runs in a child process, so the abort does not end the loop. The pattern asks
    // for the condition's text and the source file, so a crash for another reason does not pass;
    // the parenthesis and the dot are escaped because it is a regular expression.
    EXPECT_DEATH({ ItchL2Bridge bridge(&writer, cfg); },
                 "QUOVIX_ASSERT failed: cfg.depth >= 1 && cfg.depth <= kMaxDepth "
                 "\\(.*src/codecs/itch/itch_l2_bridge\\.cpp");
  }
}

}  // namespace
}  // namespace quovix::itch
