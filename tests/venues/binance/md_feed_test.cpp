// The market-data feed through the venue: subscriptions, JSON and SBE frames decoded into
// the market-data ring (read back here), depth events handed to the books, malformed and
// refused frames counted and never published. SBE frames are built from the wire layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/book_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/binance_common/binance_depth_sync.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "support/log_capture.hpp"
#include "venues/binance_common/link_state_report.hpp"

namespace quovix::venues::binance {
namespace {

// ---- SBE frames from the layout: little-endian fields appended in order ----
// The fixed fields and entries are always written whole; a shorter declared length only
// changes what the header or group header says.

struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // The three integer writers copy the value's bytes as they lie in memory, so the frames come out
  // little-endian because the host is; on a big-endian host they would no longer match the wire
  // layout.
  Bytes& u16(uint16_t v) { return raw(&v, 2); }
  Bytes& u32(uint32_t v) { return raw(&v, 4); }
  Bytes& i64(int64_t v) { return raw(&v, 8); }
  Bytes& zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // A length byte followed by the text, with no terminator. "BTCUSDT" takes 1 + 7 = 8 bytes, which
  // is the 8 that the truncation cases subtract to cut off the whole symbol.
  Bytes& symbol(std::string_view s) {
    u8(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(const void* p, std::size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
    return *this;
  }
};

// Four 16-bit fields, 8 bytes in all: the template id sits at bytes 2 and 3 and the schema at
// bytes 4 and 5, the offsets that SbeIgnoredAndUnknownFrames overwrites.
Bytes sbe_header(uint16_t block, uint16_t tmpl, uint16_t schema = 1) {
  Bytes h;
  h.u16(block).u16(tmpl).u16(schema).u16(0);
  return h;
}

// Prices and quantities are mantissas with a shared decimal exponent. Events carry 8 decimals, so
// a mantissa is scaled by 10^(exponent + 8): bid 6500001 at -2 becomes 6500001 x 10^6 =
// 6,500,001,000,000, and quantity 1500 at -3 becomes 1500 x 10^5 = 150,000,000. The default block
// of 50 is 8 + 8 + 1 + 1 + 4 x 8 bytes.
struct TickerFields {
  uint16_t block = 50;
  int8_t px_exp = -2;
  int8_t qty_exp = -3;
  int64_t bid = 6500001, bid_qty = 1500, ask = 6500002, ask_qty = 2500;
  int64_t event_us = 1'700'000'000'123'456;
  int64_t update_id = 777;
  std::string symbol = "BTCUSDT";
};

// With the defaults the frame is 8 header bytes, 50 block bytes and 8 symbol bytes, 66 in all.
std::vector<uint8_t> ticker(const TickerFields& t) {
  Bytes f = sbe_header(t.block, 10001);
  f.i64(t.event_us).i64(t.update_id).u8(static_cast<uint8_t>(t.px_exp));
  f.u8(static_cast<uint8_t>(t.qty_exp)).i64(t.bid).i64(t.bid_qty).i64(t.ask).i64(t.ask_qty);
  // The padding makes a longer declared block true to its header. The comparison has to come
  // first: the subtraction is unsigned, and a block of 49 would wrap to a huge count instead of
  // giving -1.
  f.zeros(t.block > 50 ? t.block - 50u : 0).symbol(t.symbol);
  return f.b;
}

// One group entry on the wire: 8 + 8 + 8 + 1 = 25 bytes, the default entry length of TradesFields.
// A maker value of 1 is expected as side 1 in the published trade.
struct TradeFields {
  int64_t id, price, qty;
  uint8_t maker;
};

// The default block of 18 is two 8-byte times and two exponent bytes. The two times differ by 50
// microseconds so that a test can tell which one ended up in the event.
struct TradesFields {
  uint16_t block = 18;
  uint16_t entry = 25;
  int8_t px_exp = -2;
  int8_t qty_exp = -8;
  int64_t event_us = 1'700'000'000'000'100;
  int64_t transact_us = 1'700'000'000'000'050;
  std::vector<TradeFields> trades{{11, 6500001, 100000, 1}};
  int64_t count_delta = 0;  // numInGroup beyond the entries written
  std::string symbol = "BTCUSDT";
};

std::vector<uint8_t> trades(const TradesFields& t) {
  Bytes f = sbe_header(t.block, 10000);
  f.i64(t.event_us).i64(t.transact_us).u8(static_cast<uint8_t>(t.px_exp));
  f.u8(static_cast<uint8_t>(t.qty_exp)).zeros(t.block > 18 ? t.block - 18u : 0);
  // The group header is 6 bytes here, a 16-bit entry length and a 32-bit count. The sum is made in
  // signed 64 bits so that a negative delta would also work before the narrowing. One trade gives
  // a frame of 8 + 18 + 6 + 25 + 8 = 65 bytes.
  f.u16(t.entry).u32(static_cast<uint32_t>(static_cast<int64_t>(t.trades.size()) + t.count_delta));
  // Entries are written at least 25 bytes long whatever length is declared.
  for (const TradeFields& e : t.trades) {
    f.i64(e.id).i64(e.price).i64(e.qty).u8(e.maker).zeros(t.entry > 25 ? t.entry - 25u : 0);
  }
  f.symbol(t.symbol);
  return f.b;
}

// Describes either a diff or a snapshot. A diff's fixed fields take 8 + 8 + 8 + 1 + 1 = 26 bytes;
// a snapshot has one update id instead of two and takes 18.
struct DepthFields {
  bool diff = true;
  uint16_t block = 26;
  uint16_t entry = 16;
  int8_t px_exp = -2;
  int8_t qty_exp = -8;
  int64_t event_us = 1'700'000'000'000'200;
  int64_t first = 101, last = 105;
  // The second bid has quantity 0 on purpose: such a level must reach the book as a level with
  // zero quantity and not be filtered out on the way.
  std::vector<BookLevel> bids{{6500000, 300000}, {6499900, 0}};  // mantissas
  std::vector<BookLevel> asks{{6500100, 200000}};
  std::string symbol = "BTCUSDT";
};

// Takes its argument by value because it may rewrite the block length. The default diff comes to 8
// + 26 + (4 + 32) + (4 + 16) + 8 = 98 bytes.
std::vector<uint8_t> depth(DepthFields d) {
  // A snapshot left at the diff default gets its own length of 18, while another value, such as
  // the 17 of the short-block case, is kept. A snapshot declaring 26 therefore cannot be built
  // with this function.
  if (!d.diff && d.block == 26) d.block = 18;
  Bytes f = sbe_header(d.block, d.diff ? 10003 : 10002);
  f.i64(d.event_us).i64(d.diff ? d.first : d.last);
  if (d.diff) f.i64(d.last);
  f.u8(static_cast<uint8_t>(d.px_exp)).u8(static_cast<uint8_t>(d.qty_exp));
  const unsigned fixed = d.diff ? 26u : 18u;
  f.zeros(d.block > fixed ? d.block - fixed : 0);
  for (const auto* side : {&d.bids, &d.asks}) {
    // Depth groups have a 4-byte header with a 16-bit count, unlike the 32-bit count of the trades
    // group. A side can therefore hold up to 65,535 levels before the cast would lose bits.
    f.u16(d.entry).u16(static_cast<uint16_t>(side->size()));
    for (const BookLevel& l : *side) f.i64(l.price).i64(l.qty).zeros(d.entry > 16 ? d.entry - 16u : 0);
  }
  f.symbol(d.symbol);
  return f.b;
}

// Drops bytes from the end and leaves the header as it was, so the frame declares more than it
// holds. The number dropped must not exceed the frame's size, since the unsigned subtraction would
// wrap.
std::vector<uint8_t> cut(std::vector<uint8_t> f, std::size_t less) {
  f.resize(f.size() - less);
  return f;
}

// ---- the venue, its rings and what the books were handed ----

struct BookCall {
  uint32_t instrument;
  // A copy taken during the intake call, so tests can read it later whatever becomes of the buffer
  // the feed passed in.
  std::vector<uint8_t> event;
  int64_t now;
};

// A stand-in book: records what depth intake was handed. ETHUSDT (1) gets no book.
struct BookRecorder {
  // The setup is kept as received so tests can check what the venue asked for; the two strings
  // below are the recorder's own copies of its texts.
  SpotMdFeed::EntrySetup setup;
  std::string name, symbol;
  std::vector<BookCall>* calls;
};
// The entry functions are plain function pointers with no argument for a test's own data, so the
// list to record into travels through this global. SetUp points it at the current fixture's list,
// and record_make copies the pointer into the recorder.
std::vector<BookCall>* g_calls = nullptr;

// The feed gets a recorder disguised as its own entry type. That works as long as the pointer is
// handled through the three functions of kRecordingOps; reading it as a real entry would interpret
// a BookRecorder's bytes as something else.
SpotMdFeed::Entry* record_make(const SpotMdFeed::EntrySetup& s) {
  // Null is a valid answer and means no book: the feed then stores no entry for the instrument and
  // its slot stays -1.
  if (s.instrument == 1) return nullptr;
  auto* r = new BookRecorder{s, std::string(s.name), std::string(s.symbol), g_calls};
  return reinterpret_cast<SpotMdFeed::Entry*>(r);
}
// The object must be deleted as the type it was created with, hence the cast back before the
// delete.
void record_destroy(SpotMdFeed::Entry* e) noexcept { delete reinterpret_cast<BookRecorder*>(e); }
void record_intake(SpotMdFeed::Entry& e, uint8_t* event, int64_t now) noexcept {
  auto& r = reinterpret_cast<BookRecorder&>(e);
  uint32_t len;
  // An event begins with its total length in 4 bytes, padding included. That is all the recorder
  // needs to know to copy the event whole.
  std::memcpy(&len, event, 4);
  r.calls->push_back({r.setup.instrument, std::vector<uint8_t>(event, event + len), now});
}
constexpr SpotMdFeed::EntryOps kRecordingOps{&record_make, &record_destroy, &record_intake};

class MdFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ids 0 and 1 belong to venue 4, the one under test. Id 2 belongs to venue 9 and is there to
    // be refused on subscription.
    symbols = std::make_unique<InstrumentIndex>();
    ASSERT_EQ(symbols->insert(4, 0, "BTCUSDT"), InstrumentIndex::InsertResult::Ok);
    ASSERT_EQ(symbols->insert(4, 1, "ETHUSDT"), InstrumentIndex::InsertResult::Ok);
    ASSERT_EQ(symbols->insert(9, 2, "BNBUSDT"), InstrumentIndex::InsertResult::Ok);  // another venue
    md_ring = make_msg_ring(1 << 18);
    ev_ring = make_msg_ring(1 << 12);
    // The writers hold plain pointers to the rings. A test that replaces a ring has to set the
    // writer again, as FullRingDropsTickerAndCountsIt does.
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    g_calls = &books;
  }

  // Replaces the venue with a new one subscribed to both instruments, so its counters start from
  // zero. The rings and the recorded book calls belong to the fixture and carry over, which
  // matters to tests that call this twice.
  void make(uint8_t format, int32_t depth_limit = 0, bool recording = true) {
    BinanceVenueConfig c;
    c.name = "bn";
    c.ws_url = "wss://stream.example.test:9443/ws";
    c.sbe_ws_url = "wss://stream-sbe.example.test:9443";
    c.rest_url = "https://api.example.test";
    c.md_format = format;
    c.depth_limit = depth_limit;
    c.orders_off = 1;
    venue = std::make_unique<BinanceVenue>(VenueId{4}, std::move(c));
    // Attaching has to come before subscribing, since a venue that is not attached takes no
    // instruments.
    venue->attach(symbols.get(), nullptr, &md_w, &ev_w, nullptr);
    // Has to precede subscribe, which is where the books are made; set later, the recorder would
    // not stand behind the entries already created. With recording off the venue builds its own
    // books.
    if (recording) venue->set_depth_entry_ops(kRecordingOps);
    const uint32_t ids[] = {0, 1};
    venue->subscribe(ids, 2);
    (void)::quovix::test::drain_log();
  }

  void sbe(const std::vector<uint8_t>& f, int64_t now = 1000) {
    venue->on_md_binary(f.data(), f.size(), now);
  }
  void text(const std::string& t, int64_t now = 1000) {
    // The view handed over ends with the frame, and 64 zero bytes follow it in the same string. A
    // parser that reads ahead in blocks then stays inside the buffer, while the size it is told is
    // still the frame's own.
    std::string padded = t;
    padded.append(64, '\0');
    venue->on_md_text(std::string_view(padded.data(), t.size()), now);
  }

  // Every event on the market-data ring since the last call.
  std::vector<std::vector<uint8_t>> take() {
    std::vector<std::vector<uint8_t>> out;
    while (const uint8_t* e = md_ring->front()) {
      // The event is copied out before pop, which gives its space back to the ring. Calling this
      // also empties the ring, so a test can use it to make room.
      uint32_t len;
      std::memcpy(&len, e, 4);
      out.emplace_back(e, e + len);
      md_ring->pop();
    }
    return out;
  }

  template <class T>
  static T as(const std::vector<uint8_t>& e) {
    // Copied rather than cast, because the bytes of a vector need not be aligned for T.
    T v;
    EXPECT_GE(e.size(), sizeof v);
    std::memcpy(&v, e.data(), sizeof v);
    return v;
  }
  // The levels follow the event head without a gap, bids first and then asks, so the first ask is
  // at index bid_count. The pointer looks into the vector and is good for as long as that vector
  // lives unchanged.
  static const BookLevel* levels(const std::vector<uint8_t>& e) {
    return reinterpret_cast<const BookLevel*>(e.data() + kBookEventHeadBytes);
  }

  // Needs an attached venue, because md_feed() is null before that. The reference belongs to the
  // current venue and ends with it at the next make().
  const MdFeedCounters& counters() { return venue->md_feed()->counters; }
  const VenueStatus& status() { return venue->status_counts(); }

  // Members are destroyed in reverse order, so the venue goes before the writers, rings and index
  // whose addresses it was given. Moving the venue above them would leave it pointing at destroyed
  // objects during its own destruction.
  std::unique_ptr<InstrumentIndex> symbols;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  RingWriter md_w;
  RingWriter ev_w;
  std::unique_ptr<BinanceVenue> venue;
  std::vector<BookCall> books;
};

// ---- subscription ----

TEST_F(MdFeedTest, SubscribeTakesOwnValidIdsOnceAndSetsLimits) {
  BinanceVenueConfig c;
  c.name = "bn";
  c.ws_url = "wss://stream.example.test/ws";
  BinanceVenue before(VenueId{4}, c);
  const uint32_t early[] = {0};
  before.subscribe(early, 1);  // not attached: nothing taken
  EXPECT_TRUE(before.subscribed().empty());
  EXPECT_EQ(before.md_feed(), nullptr);

  make(kMdJson);
  EXPECT_EQ(venue->subscribed(), (std::vector<uint32_t>{0, 1}));
  // Another venue's instrument, an unused id and one above 255 are refused; repeats ignored.
  const uint32_t more[] = {2, 1, 5, 300, 0};
  venue->subscribe(more, 5);
  EXPECT_EQ(venue->subscribed(), (std::vector<uint32_t>{0, 1}));
  // Counts two although the recorder made no book for ETHUSDT: the number follows the accepted
  // instruments and not the entries created.
  EXPECT_EQ(status().books_subscribed, 2u);
  EXPECT_EQ(venue->depth_limit_in_use(), 1000);
  ASSERT_GE(venue->last_command_times().size(), 2u);
  EXPECT_GT(venue->command_times_start(), 0);
  EXPECT_EQ(venue->fills_replay().stream_count(), 2u);
  // The JSON base keeps its port and path and gets the list as a query. Symbols are lower-cased,
  // and three streams per instrument follow in subscription order.
  EXPECT_EQ(venue->md_url(),
            "wss://stream.example.test:9443/ws?streams=btcusdt@depth@100ms/btcusdt@bookTicker/"
            "btcusdt@trade/ethusdt@depth@100ms/ethusdt@bookTicker/ethusdt@trade");

  make(kMdSbe);
  // The SBE base has no path, so /stream is added. The stream names differ too: depth carries no
  // interval and the ticker is bestBidAsk.
  EXPECT_EQ(venue->md_url(),
            "wss://stream-sbe.example.test:9443/stream?streams=btcusdt@depth/btcusdt@bestBidAsk/"
            "btcusdt@trade/ethusdt@depth/ethusdt@bestBidAsk/ethusdt@trade");
}

TEST_F(MdFeedTest, SubscribeMakesOneBookPerInstrument) {
  make(kMdJson);
  SpotMdFeed& feed = *venue->md_feed();
  ASSERT_EQ(feed.entries.size(), 1u);  // the stand-in makes none for ETHUSDT
  EXPECT_EQ(feed.ids, (std::vector<uint32_t>{0}));
  // The slot table maps an instrument id to its index in entries, with -1 for no book, so entry_of
  // can answer null for id 1 although that id is subscribed.
  EXPECT_EQ(feed.slot[0], 0);
  EXPECT_EQ(feed.slot[1], -1);
  ASSERT_NE(feed.entry_of(0), nullptr);
  EXPECT_EQ(feed.entry_of(1), nullptr);
  EXPECT_EQ(feed.entry_of(300), nullptr);
  // The cast is right here because make() installed the recording functions; with the venue's own
  // books the entry would not be a BookRecorder.
  const auto& r = *reinterpret_cast<const BookRecorder*>(feed.entry_of(0));
  EXPECT_EQ(r.name, "bn");
  EXPECT_EQ(r.symbol, "BTCUSDT");
  EXPECT_EQ(r.setup.venue, 4);
  EXPECT_EQ(r.setup.ring, &md_w);
  EXPECT_EQ(r.setup.snapshot_context, venue.get());
  // The interval is in nanoseconds, so this is 2 seconds; the buffer below is 8 MiB.
  EXPECT_EQ(r.setup.min_interval_ns, 2'000'000'000);
  EXPECT_EQ(r.setup.buffer_bytes, std::size_t{8} << 20);
  EXPECT_EQ(r.setup.offset_slots, 4096u);
  // A repeated subscription must not build a second book for the same instrument, which would
  // split its depth events between two entries.
  const uint32_t again[] = {0};
  venue->subscribe(again, 1);
  EXPECT_EQ(feed.entries.size(), 1u);

  // A pool member streams nothing of its own: no books, none counted as subscribed.
  BinanceVenueConfig c;
  c.name = "member";
  c.ws_url = "wss://stream.example.test/ws";
  // The member runs as venue 5 but names venue 4 as its primary. That is why it may take ids 0 and
  // 1, which are registered to venue 4 and would otherwise be refused as another venue's.
  c.pool_primary = 4;
  c.in_pool = 1;
  c.orders_off = 1;
  BinanceVenue member(VenueId{5}, c);
  member.attach(symbols.get(), nullptr, &md_w, &ev_w, nullptr);
  member.set_depth_entry_ops(kRecordingOps);
  const uint32_t ids[] = {0, 1};
  member.subscribe(ids, 2);
  EXPECT_EQ(member.subscribed(), (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(member.md_feed()->entries.empty());
  EXPECT_EQ(member.status_counts().books_subscribed, 0u);
}

// Connected, a new instrument restarts the market-data connection on the longer stream
// list and widens the REST queue. Nothing listens on the port and the reactor is never
// polled: no attempt gets anywhere.
TEST_F(MdFeedTest, SubscribingWhileConnectedRestartsTheStream) {
  BinanceVenueConfig c;
  c.name = "bn";
  c.ws_url = "ws://127.0.0.1:9/ws";
  c.rest_url = "http://127.0.0.1:9";
  c.orders_off = 1;
  venue = std::make_unique<BinanceVenue>(VenueId{4}, std::move(c));
  venue->attach(symbols.get(), nullptr, &md_w, &ev_w, nullptr);
  const uint32_t first[] = {0};
  venue->subscribe(first, 1);
  // The reactor is local while the venue is a fixture member, so without the explicit reset at the
  // end the venue would outlive the reactor its connections use.
  net::Reactor reactor(net::ReactorBackend::epoll);
  venue->connect(reactor);
  ASSERT_TRUE(venue->has_connection(kRoleMd));
  EXPECT_EQ(venue->connection_url(kRoleMd),
            "ws://127.0.0.1:9/ws?streams=btcusdt@depth@100ms/btcusdt@bookTicker/btcusdt@trade");
  ASSERT_NE(venue->rest_channel(), nullptr);
  (void)::quovix::test::drain_log();

  // One new id and one repeat: the new one alone must lengthen the stream list, and ids already
  // present must not appear twice in it.
  const uint32_t second[] = {1, 0};
  venue->subscribe(second, 2);
  EXPECT_EQ(venue->connection_url(kRoleMd),
            "ws://127.0.0.1:9/ws?streams=btcusdt@depth@100ms/btcusdt@bookTicker/btcusdt@trade/"
            "ethusdt@depth@100ms/ethusdt@bookTicker/ethusdt@trade");
  // The queue bound follows the subscribed count: two instruments give 4 x 2 + 32 = 40.
  EXPECT_EQ(venue->rest_channel()->max_queue(), 4u * 2 + 32);
  venue->subscribe(second, 2);  // nothing new
  EXPECT_EQ(venue->subscribed(), (std::vector<uint32_t>{0, 1}));
  EXPECT_NE(venue->connection_url(kRoleMd).find("ethusdt@trade"), std::string::npos);
  venue->disconnect();
  // Before the reactor: a connection's resolver thread may still post its answer to it.
  venue.reset();
}

TEST_F(MdFeedTest, DepthLimitFollowsTheInstrumentCount) {
  // Ids 12 to 21 are added to venue 4. With 0 and 1 that makes twelve instruments, enough for the
  // largest case of eleven.
  for (uint32_t i = 2; i < 12; ++i) {
    ASSERT_EQ(symbols->insert(4, i + 10, "S" + std::to_string(i) + "USDT"),
              InstrumentIndex::InsertResult::Ok);
  }
  struct Case {
    uint32_t count;  // instruments subscribed in all
    int32_t configured;
    int32_t expected;
  };
  // Ten instruments is the last count that gets 1000 by default, and the eleventh lowers it to
  // 100. A configured limit wins at either count.
  const Case cases[] = {{10, 0, 1000}, {11, 0, 100}, {11, 500, 500}, {2, 5000, 5000}};
  for (const Case& k : cases) {
    make(kMdJson, k.configured);
    // make() has already subscribed two, so count - 2 more are added, one per call. For 11 that is
    // ids 12 to 20, and for 2 the loop does nothing. Adding them singly checks that the limit is
    // worked out again as the count grows.
    for (uint32_t id = 12; id < 12 + k.count - 2; ++id) venue->subscribe(&id, 1);
    EXPECT_EQ(venue->subscribed().size(), k.count);
    EXPECT_EQ(venue->depth_limit_in_use(), k.expected) << k.count << " " << k.configured;
  }
}

// ---- JSON ----

TEST_F(MdFeedTest, JsonTickerAndTradeReachTheRing) {
  make(kMdJson);
  // The ticker comes bare and the trade below inside a stream/data wrapper, so both shapes have to
  // be recognised. The decimal texts become 8-decimal integers: "65000.01" gives 6,500,001,000,000
  // and "40.66" gives 4,066,000,000.
  text(R"({"u":400900217,"s":"BTCUSDT","b":"65000.01","B":"31.2","a":"65000.02","A":"40.66"})");
  text(R"({"stream":"ethusdt@trade","data":{"e":"trade","E":1700000000123,"s":"ETHUSDT","t":12345,"p":"3000.5","q":"0.001","T":1700000000120,"m":true}})",
       2000);
  const auto events = take();
  ASSERT_EQ(events.size(), 2u);
  const auto bbo = as<BboEvent>(events[0]);
  EXPECT_EQ(bbo.head.header.type, EventType::TopOfBook);
  EXPECT_EQ(bbo.head.header.venue, 4);
  EXPECT_EQ(bbo.head.header.instrument, 0u);
  EXPECT_EQ(bbo.head.sequence, 400900217u);
  EXPECT_EQ(bbo.bid_px, 6'500'001'000'000);
  EXPECT_EQ(bbo.ask_qty, 4'066'000'000);
  EXPECT_NE(bbo.head.receive_tsc, 0u);
  const auto trade = as<TradeEvent>(events[1]);
  EXPECT_EQ(trade.head.header.type, EventType::Trade);
  EXPECT_EQ(trade.head.header.instrument, 1u);
  EXPECT_EQ(trade.trade_id, 12345u);
  EXPECT_EQ(trade.side, 1);
  // The event takes T, in milliseconds, and not E, which is 3 ms later in this frame:
  // 1,700,000,000,120 x 10^6 nanoseconds.
  EXPECT_EQ(trade.head.exchange_ns, 1'700'000'000'120'000'000);
  EXPECT_EQ(counters().published, 2u);
  const VenueStatus st = status();
  EXPECT_EQ(st.md_msgs, 2);
  // This is the time passed in with the latest frame, not a clock reading, which is why it can be
  // compared exactly.
  EXPECT_EQ(st.last_md_ns, 2000);
  EXPECT_EQ(st.malformed, 0);
}

TEST_F(MdFeedTest, JsonDepthGoesToTheBookNotTheRing) {
  make(kMdJson);
  text(R"({"e":"depthUpdate","E":1700000000123,"s":"BTCUSDT","U":157,"u":160,"b":[["65000.00","1.5"]],"a":[["65000.10","0"]]})",
       5000);
  EXPECT_TRUE(take().empty());
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0].now, 5000);
  const auto e = as<BookEvent>(books[0].event);
  EXPECT_EQ(e.first_update_id, 157u);
  EXPECT_EQ(e.last_update_id, 160u);
  EXPECT_EQ(e.bid_count, 1u);
  // Published also covers events handed to a book, so it can be 1 while the ring is empty.
  EXPECT_EQ(counters().published, 1u);
  // An instrument without a book: result 3, yet no unknown symbol is counted.
  text(R"({"e":"depthUpdate","E":1700000000123,"s":"ETHUSDT","U":1,"u":2,"b":[],"a":[]})");
  EXPECT_EQ(books.size(), 1u);
  EXPECT_EQ(counters().unknown_symbols, 0u);
  EXPECT_EQ(counters().published, 1u);
  // The ETHUSDT frame still counts as a received message, even though there was no book to take
  // it.
  EXPECT_EQ(status().md_msgs, 2);
}

TEST_F(MdFeedTest, JsonDepthWithALongSideLogsTheCap) {
  make(kMdJson);
  std::string bids;
  // Builds 1,025 bids at prices 1000 to 2024 in rising order, one above the cap of 1,024. The
  // farthest from the touch, 1000, comes first in the message, so cutting the tail would remove
  // the wrong one.
  for (int i = 0; i < 1025; ++i) bids += (i ? ",[\"" : "[\"") + std::to_string(1000 + i) + "\",\"1\"]";
  const std::string frame = R"({"e":"depthUpdate","E":1,"s":"BTCUSDT","U":1,"u":2,"b":[)" + bids +
                            R"(],"a":[]})";
  text(frame);
  text(frame);
  ASSERT_EQ(books.size(), 2u);
  EXPECT_EQ(as<BookEvent>(books[0].event).header.flags, kBookFlagBidsCut);
  EXPECT_EQ(as<BookEvent>(books[0].event).bid_count, 1024u);
  const std::string log = ::quovix::test::drain_log();
  EXPECT_NE(log.find("nearest the touch (1 so far)"), std::string::npos) << log;
  EXPECT_NE(log.find("nearest the touch (2 so far)"), std::string::npos);
}

TEST_F(MdFeedTest, JsonRefusalsAreCountedNotPublished) {
  make(kMdJson);
  struct Case {
    const char* frame;
    // A pointer to the counter that the frame should raise, so that one loop can check three
    // different counters.
    uint64_t MdFeedCounters::*counter;
  };
  const Case cases[] = {
      {R"({"u":1,"s":"BTCUSDT","b":"x","B":"1","a":"1","A":"1"})", &MdFeedCounters::malformed},
      {R"(not json)", &MdFeedCounters::malformed},
      {R"({"u":1,"s":"DOGEUSDT","b":"1","B":"1","a":"1","A":"1"})",
       &MdFeedCounters::unknown_symbols},
      {R"({"result":null,"id":1})", &MdFeedCounters::ignored},
  };
  for (const Case& c : cases) {
    const uint64_t before = counters().*c.counter;
    text(c.frame);
    EXPECT_EQ(counters().*c.counter, before + 1) << c.frame;
  }
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(counters().published, 0u);
  const VenueStatus st = status();
  EXPECT_EQ(st.md_msgs, 4);
  // Of the four frames, the two malformed ones count here. An unknown symbol or a reply without
  // market data is a received message but not a malformed one.
  EXPECT_EQ(st.malformed, 2);
  EXPECT_NE(::quovix::test::drain_log().find("bn: malformed market-data frame (2 so far)"),
            std::string::npos);
}

TEST_F(MdFeedTest, FullRingDropsTickerAndCountsIt) {
  // A ticker event is 128 bytes long, so the first one fills this ring and the second finds no
  // space.
  md_ring = make_msg_ring(128);  // room for one ticker
  // The writer still holds the address of the ring just replaced, and has to be pointed at the new
  // one before the venue uses it.
  md_w.ring = md_ring.get();
  make(kMdJson);
  const std::string t = R"({"u":5,"s":"BTCUSDT","b":"1","B":"1","a":"2","A":"1"})";
  text(t);
  text(t);
  EXPECT_EQ(counters().published, 1u);
  EXPECT_EQ(counters().dropped, 1u);
  EXPECT_EQ(status().dropped, 1);
  EXPECT_EQ(take().size(), 1u);
  // Binary frames meet the same full ring.
  make(kMdSbe);
  (void)take();
  // The new venue started with fresh counters and the ring was emptied, so the same pattern
  // repeats: one ticker goes in, the next is dropped, and the count is 1 rather than 2.
  sbe(ticker({}));
  sbe(ticker({}));
  EXPECT_EQ(counters().dropped, 1u);
  EXPECT_EQ(status().dropped, 1);
}

// ---- SBE ----

TEST_F(MdFeedTest, SbeTickerAndTradesDecode) {
  make(kMdSbe);
  sbe(ticker({}));
  TickerFields exact;
  exact.px_exp = -10;  // k = -2: 12300 is exact, 123e-8
  exact.bid = 12300;
  // A zero price converts to zero, so an empty side does not make the ticker malformed.
  exact.ask = 0;
  sbe(ticker(exact));
  TradesFields t;
  t.trades = {{11, 6500001, 100000, 1}, {12, 6500002, 200000, 0}};
  sbe(trades(t));
  TradesFields no_transact;
  // Without a transaction time the event falls back to the frame's event time, which the last
  // trade must show as ...100 microseconds instead of ...050.
  no_transact.transact_us = 0;
  sbe(trades(no_transact));

  const auto events = take();
  ASSERT_EQ(events.size(), 5u);
  const auto bbo = as<BboEvent>(events[0]);
  EXPECT_EQ(bbo.head.header.type, EventType::TopOfBook);
  EXPECT_EQ(bbo.head.header.length, 128u);
  EXPECT_EQ(bbo.head.header.venue, 4);
  EXPECT_EQ(bbo.head.sequence, 777u);
  EXPECT_EQ(bbo.head.exchange_ns, 1'700'000'000'123'456'000);
  EXPECT_EQ(bbo.bid_px, 6'500'001'000'000);  // 65000.01
  EXPECT_EQ(bbo.bid_qty, 150'000'000);       // 1.5
  EXPECT_EQ(bbo.ask_qty, 250'000'000);
  EXPECT_NE(bbo.head.receive_ns, 0);
  EXPECT_EQ(as<BboEvent>(events[1]).bid_px, 123);
  EXPECT_EQ(as<BboEvent>(events[1]).ask_px, 0);
  const auto t1 = as<TradeEvent>(events[2]);
  const auto t2 = as<TradeEvent>(events[3]);
  EXPECT_EQ(t1.head.header.type, EventType::Trade);
  EXPECT_EQ(t1.trade_id, 11u);
  EXPECT_EQ(t1.head.sequence, 11u);
  EXPECT_EQ(t1.price, 6'500'001'000'000);
  EXPECT_EQ(t1.qty, 100000);
  EXPECT_EQ(t1.side, 1);
  EXPECT_EQ(t2.side, 0);
  EXPECT_EQ(t1.head.exchange_ns, 1'700'000'000'000'050'000);
  EXPECT_EQ(t1.head.receive_tsc, t2.head.receive_tsc);  // one reading per frame
  EXPECT_EQ(as<TradeEvent>(events[4]).head.exchange_ns, 1'700'000'000'000'100'000);
  const MdFeedCounters& c = counters();
  // Frames and contents are counted apart: four binary frames hold two tickers and three trades,
  // which makes five published events.
  EXPECT_EQ(c.binary_frames, 4u);
  EXPECT_EQ(c.sbe.best_bid_asks, 2u);
  EXPECT_EQ(c.sbe.trades, 3u);
  EXPECT_EQ(c.published, 5u);
  EXPECT_EQ(status().md_msgs, 4);
}

TEST_F(MdFeedTest, SbeTradeThatOverflowsIsSkipped) {
  make(kMdSbe);
  TradesFields t;
  // At 10^10 the first quantity becomes 5 x 10^10. The second would be 10^9 x 10^10 = 10^19, above
  // the int64 limit of about 9.22 x 10^18, and is skipped alone. A depth diff differs here: one
  // bad level there rejects the whole frame.
  t.qty_exp = 2;  // k = 10
  t.trades = {{1, 100, 5, 0}, {2, 100, 1'000'000'000, 0}, {3, 100, 7, 0}};
  sbe(trades(t));
  const auto events = take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(as<TradeEvent>(events[0]).qty, 50'000'000'000);
  EXPECT_EQ(as<TradeEvent>(events[1]).trade_id, 3u);
  // The skipped trade raises the decoder's own count, but the venue's malformed count stays at 0
  // because other trades of the frame went out.
  EXPECT_EQ(counters().sbe.malformed, 1u);
  EXPECT_EQ(status().malformed, 0);  // the frame itself published
}

TEST_F(MdFeedTest, SbeFramesThatBreakARuleAreNotPublished) {
  make(kMdSbe);
  TickerFields inexact;
  // The factor is 10^-2, and 12345 / 100 leaves a remainder. Prices are not rounded, so the frame
  // is refused.
  inexact.px_exp = -10;
  inexact.bid = 12345;
  TickerFields short_block;
  short_block.block = 49;
  TradesFields t_block;
  t_block.block = 17;
  TradesFields t_entry;
  t_entry.entry = 24;
  TradesFields t_count;
  // Declares two entries with one written. Only the 8 symbol bytes are left where the second entry
  // needs 25.
  t_count.count_delta = 1;
  DepthFields d_block;
  d_block.block = 25;
  DepthFields s_block;
  s_block.diff = false;
  s_block.block = 17;
  DepthFields d_entry;
  d_entry.entry = 15;
  TickerFields exp_range;
  // Scaling would take 10^19, which itself does not fit in int64; the largest usable power is
  // 10^18.
  exp_range.px_exp = 11;  // k = 19
  // The full lengths let a cut be expressed by what should remain. Trades: 65 - 34 leaves 31
  // bytes, the header, the block and 5 of the 6 group header bytes. Diff: 98 - 61 leaves 37, with
  // 3 of the 4 bytes of the bids header.
  const std::size_t trades_len = trades({}).size();
  const std::size_t depth_len = depth({}).size();
  const std::vector<uint8_t> t_valid = trades({});
  // Ends right after the trade entries: no room for the symbol's length byte.
  const std::vector<uint8_t> t_no_symbol(t_valid.begin(), t_valid.end() - 8);

  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    uint8_t expected;
  };
  // One byte less than the message header itself, so not even the template id can be relied on.
  Bytes b7;
  b7.zeros(7);
  const Case cases[] = {
      {"7 bytes", b7.b, kMdMalformed},
      {"ticker block 49", ticker(short_block), kMdMalformed},
      {"ticker symbol text short", cut(ticker({}), 1), kMdMalformed},
      {"ticker block reaches the end", cut(ticker({}), 8), kMdMalformed},
      {"ticker inexact price", ticker(inexact), kMdMalformed},
      {"ticker exponent out of range", ticker(exp_range), kMdMalformed},
      {"trades block 17", trades(t_block), kMdMalformed},
      {"trades group header short", cut(trades({}), trades_len - 8 - 18 - 5), kMdMalformed},
      {"trades entry 24 bytes", trades(t_entry), kMdMalformed},
      {"trades one entry more than sent", trades(t_count), kMdMalformed},
      {"trades without symbol byte", t_no_symbol, kMdMalformed},
      {"trades symbol text short", cut(trades({}), 1), kMdMalformed},
      {"diff block 25", depth(d_block), kMdMalformed},
      {"snapshot block 17", depth(s_block), kMdMalformed},
      {"diff entry 15 bytes", depth(d_entry), kMdMalformed},
      {"diff bids header short", cut(depth({}), depth_len - 8 - 26 - 3), kMdMalformed},
      {"diff asks entries short", cut(depth({}), 8 + 1), kMdMalformed},
      {"diff symbol text short", cut(depth({}), 1), kMdMalformed},
  };
  int64_t malformed = 0;
  for (const Case& c : cases) {
    // The counters run on across the cases, so each is measured against its own starting value. A
    // failure then names the case that did not count, or counted twice.
    const uint64_t sbe_bad = counters().sbe.malformed;
    sbe(c.frame);
    EXPECT_EQ(counters().sbe.malformed, sbe_bad + 1) << c.name;
    ++malformed;
  }
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(books.empty());
  EXPECT_EQ(counters().published, 0u);
  EXPECT_EQ(counters().malformed, static_cast<uint64_t>(malformed));
  const VenueStatus st = status();
  EXPECT_EQ(st.malformed, malformed);
  EXPECT_EQ(st.md_msgs, malformed);
  // The first five are logged, then every thousandth.
  const std::string log = ::quovix::test::drain_log();
  EXPECT_EQ(::quovix::test::count_of(log, "malformed market-data frame"), 5u);
  EXPECT_NE(log.find("bn: malformed market-data frame (5 so far)"), std::string::npos);
  // The 18 cases above already count, so the loop sends 982 more short frames to end exactly at
  // 1,000, the next total that is logged.
  for (int64_t i = malformed; i < 1000; ++i) sbe(b7.b);
  const std::string later = ::quovix::test::drain_log();
  EXPECT_EQ(::quovix::test::count_of(later, "malformed market-data frame"), 1u);
  EXPECT_NE(later.find("(1000 so far)"), std::string::npos);
}

TEST_F(MdFeedTest, SbeIgnoredAndUnknownFrames) {
  make(kMdSbe);
  std::vector<uint8_t> schema2 = ticker({});
  // Byte 4 is the low byte of the schema field, which turns schema 1 into 2 in an otherwise valid
  // ticker.
  schema2[4] = 2;
  std::vector<uint8_t> tmpl = ticker({});
  // Writes 10004 low byte first, as the field is little-endian: 0x14, then 0x27.
  tmpl[2] = static_cast<uint8_t>(10004 & 0xFF);
  tmpl[3] = static_cast<uint8_t>(10004 >> 8);
  TradesFields none;
  none.trades.clear();
  TickerFields doge;
  doge.symbol = "dogeusdt";
  TickerFields lower;
  lower.symbol = "btcusdt";  // case does not matter
  DepthFields snapshot;
  snapshot.diff = false;

  EXPECT_EQ(counters().sbe.unknown_templates, 0u);
  sbe(schema2);
  sbe(tmpl);
  sbe(trades(none));
  // The trades frame with an empty group is counted here as well, beside the foreign schema and
  // template. None of the three is treated as malformed.
  EXPECT_EQ(counters().sbe.unknown_templates, 3u);
  EXPECT_EQ(counters().ignored, 3u);
  sbe(ticker(doge));
  EXPECT_EQ(counters().sbe.unknown_symbols, 1u);
  EXPECT_EQ(counters().unknown_symbols, 1u);
  sbe(depth(snapshot));  // checked, but the books take snapshots from REST
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(books.empty());
  sbe(ticker(lower));
  EXPECT_EQ(take().size(), 1u);
  const VenueStatus st = status();
  EXPECT_EQ(st.md_msgs, 6);
  EXPECT_EQ(st.malformed, 0);
  EXPECT_EQ(st.dropped, 0);
}

TEST_F(MdFeedTest, SbeDiffGoesToTheBook) {
  make(kMdSbe);
  sbe(depth({}), 7000);
  EXPECT_TRUE(take().empty());
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0].now, 7000);
  const auto& ev = books[0].event;
  const auto e = as<BookEvent>(ev);
  EXPECT_EQ(e.header.type, EventType::BookUpdate);
  // Three levels of 16 bytes after the 96-byte head make 144 bytes, and the event is padded to
  // 192.
  EXPECT_EQ(e.header.length, book_event_length(3));
  EXPECT_EQ(ev.size(), 192u);
  EXPECT_EQ(e.header.flags, 0);
  EXPECT_EQ(e.header.venue, 4);
  // The event's sequence is the last update id of the diff, not the first.
  EXPECT_EQ(e.sequence, 105u);
  EXPECT_EQ(e.first_update_id, 101u);
  EXPECT_EQ(e.last_update_id, 105u);
  EXPECT_EQ(e.prev_update_id, 0u);
  EXPECT_EQ(e.exchange_ns, 1'700'000'000'000'200'000);
  EXPECT_EQ(e.bid_count, 2u);
  EXPECT_EQ(e.ask_count, 1u);
  const BookLevel* l = levels(ev);
  EXPECT_EQ(l[0], (BookLevel{6'500'000'000'000, 300000}));
  EXPECT_EQ(l[1], (BookLevel{6'499'900'000'000, 0}));
  EXPECT_EQ(l[2], (BookLevel{6'500'100'000'000, 200000}));
  for (std::size_t i = 12; i < 24; ++i) EXPECT_EQ(ev[i], 0) << i;
  // Bytes 144 to 191 are padding and must be zero, so that no leftovers from earlier use of the
  // buffer travel with the event.
  for (std::size_t i = 96 + 48; i < ev.size(); ++i) EXPECT_EQ(ev[i], 0) << i;
  EXPECT_EQ(counters().sbe.depth_diffs, 1u);
  EXPECT_EQ(counters().published, 1u);
  // A level that does not convert spoils the whole diff.
  DepthFields bad;
  // With factor 10^-2 both bids and the first ask divide exactly, for example 6500100 / 100 =
  // 65001. The refusal can therefore come from nothing but 12345.
  bad.asks = {{6500100, 1}, {12345, 1}};
  bad.px_exp = -10;
  sbe(depth(bad));
  EXPECT_EQ(books.size(), 1u);
  EXPECT_EQ(status().malformed, 1);
}

TEST_F(MdFeedTest, SbeLongSidesKeepTheNearestAndHugeOnesDrop) {
  make(kMdSbe);
  DepthFields d;
  d.bids.clear();
  // 1,025 bids in a shuffled order: prices 1..1025 (mantissa x 100); the lowest, 1, goes.
  for (int64_t i = 0; i < 1025; ++i) d.bids.push_back({((i * 7) % 1025 + 1) * 100, i + 1});
  // Six identical frames, one more than the number of log lines allowed, so the test sees the
  // sixth go unlogged while it still counts.
  for (int i = 0; i < 6; ++i) sbe(depth(d));
  ASSERT_EQ(books.size(), 6u);
  const auto e = as<BookEvent>(books[0].event);
  EXPECT_EQ(e.header.flags, kBookFlagBidsCut);
  EXPECT_EQ(e.bid_count, 1024u);
  EXPECT_EQ(e.header.length, book_event_length(1025));
  const BookLevel* l = levels(books[0].event);
  std::size_t at = 0;
  for (const BookLevel& want : d.bids) {
    // The one level that should have gone; skipping it leaves the expected 1,024 in the order they
    // were sent.
    if (want.price == 100) continue;
    ASSERT_EQ(l[at].price, want.price * 1'000'000) << at;  // received order kept
    ++at;
  }
  EXPECT_EQ(l[1024].price, 6'500'100'000'000);  // the ask follows
  EXPECT_EQ(counters().sbe.levels_cut, 6u);
  const std::string log = ::quovix::test::drain_log();
  EXPECT_EQ(::quovix::test::count_of(log, "levels on a side"), 5u);
  EXPECT_NE(log.find("bn: depth update with more than 1024 levels on a side; kept the 1024 "
                     "nearest the touch (5 so far)"),
            std::string::npos);

  DepthFields huge;
  // One level above the accepted maximum of 16,384 per side. Such a diff is well formed, so it is
  // counted as too large and dropped, not as malformed.
  huge.asks.assign(16385, BookLevel{6500100, 1});
  sbe(depth(huge));
  EXPECT_EQ(books.size(), 6u);
  EXPECT_EQ(counters().sbe.too_large, 1u);
  EXPECT_EQ(counters().dropped, 1u);
  EXPECT_EQ(status().dropped, 1);
  DepthFields most;
  // Exactly at the maximum the diff is accepted and cut to 1,024 like another long side.
  most.asks.assign(16384, BookLevel{6500100, 1});
  sbe(depth(most));
  EXPECT_EQ(books.size(), 7u);
  EXPECT_EQ(as<BookEvent>(books[6].event).header.flags, kBookFlagAsksCut);
}

// A long side against a plain selection: the 1,024 best prices, the earlier of equal ones
// first, kept in message order; every other level must still convert. Sides in and out
// of their usual best-first order, ties across the cut, a break in either half.
TEST_F(MdFeedTest, SbeLongSidesMatchAPlainSelection) {
  using Levels = std::vector<BookLevel>;
  // Quantities run from 1 to 13 in turn, so that neighbours with equal prices can still be told
  // apart when the test checks which of them were kept.
  auto run = [](std::size_t n, auto price) {
    Levels side;
    for (std::size_t i = 0; i < n; ++i) side.push_back({price(int64_t(i)), int64_t(i % 13 + 1)});
    return side;
  };
  auto with = [](Levels side, std::size_t at, int64_t price) {
    side[at].price = price;
    return side;
  };
  // The slow but obvious way to the same answer: rank the indices by price with a stable sort,
  // which leaves the earlier of two equals in front, keep the first 1,024, then sort the indices
  // again to get back to message order. Bids rank high to low, asks low to high.
  auto reference = [](const Levels& side, bool bids) {
    std::vector<std::size_t> rank(side.size());
    for (std::size_t i = 0; i < rank.size(); ++i) rank[i] = i;
    std::stable_sort(rank.begin(), rank.end(), [&](std::size_t a, std::size_t b) {
      return bids ? side[a].price > side[b].price : side[a].price < side[b].price;
    });
    rank.resize(std::min<std::size_t>(rank.size(), 1024));
    std::sort(rank.begin(), rank.end());
    Levels kept;
    // The default price exponent of -2 means a factor of 10^6; quantities at -8 are already in
    // event units.
    for (const std::size_t i : rank) kept.push_back({side[i].price * 1'000'000, side[i].qty});
    return kept;
  };
  const auto down = [](int64_t i) { return 9'000'000 - i; };
  const auto up = [](int64_t i) { return 1'000'000 + i; };
  // Puts a run of equal prices across the cut: indices 1000 to 1099 share one price, and of these
  // only 1000 to 1023 may stay.
  const auto steps_down = [](int64_t i) { return 9'000'000 - i / 100; };  // runs of 100 equal prices
  struct Case {
    const char* name;
    Levels bids;
    Levels asks;
    bool malformed;
  };
  // The altered levels aim at the edges of the selection. A best bid at index 1099 must push out
  // index 1023. An ask at index 1400 that equals the price at 1023 must lose to the earlier one. A
  // price of 2^60 cannot be multiplied by 10^6, and it spoils the diff even though the cut would
  // have removed it.
  const Case cases[] = {
      {"both sides best first", run(2000, down), run(1025, up), false},
      {"equal prices across the cut", run(1500, steps_down), run(1024, up), false},
      {"the best bid last", with(run(1100, down), 1099, 9'500'000), run(3, up), false},
      {"an ask out of order in the kept half", run(2, down), with(run(3000, up), 500, 999'000), false},
      {"an ask behind the kept half equal to the cut", run(2, down), with(run(1500, up), 1400, up(1023)), false},
      {"asks best first with one that does not convert past the cut", run(2, down),
       with(run(1100, up), 1050, int64_t{1} << 60), true},
      {"bids with one that does not convert past the cut", with(run(1100, down), 1050, -(int64_t{1} << 60)),
       run(2, up), true},
  };
  make(kMdSbe);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DepthFields d;
    d.bids = c.bids;
    d.asks = c.asks;
    const std::size_t before = books.size();
    const int64_t malformed = status().malformed;
    sbe(depth(d));
    if (c.malformed) {
      EXPECT_EQ(books.size(), before);
      EXPECT_EQ(status().malformed, malformed + 1);
      continue;
    }
    ASSERT_EQ(books.size(), before + 1);
    const auto e = as<BookEvent>(books.back().event);
    const Levels want_bids = reference(c.bids, true);
    const Levels want_asks = reference(c.asks, false);
    uint8_t flags = 0;
    if (c.bids.size() > 1024) flags |= kBookFlagBidsCut;
    if (c.asks.size() > 1024) flags |= kBookFlagAsksCut;
    // A side of exactly 1,024 levels is whole and carries no flag, which the asks of the second
    // case check.
    EXPECT_EQ(e.header.flags, flags);
    // The counts have to be right before the loops below, as the asks are found by stepping over
    // the bids.
    ASSERT_EQ(e.bid_count, want_bids.size());
    ASSERT_EQ(e.ask_count, want_asks.size());
    const BookLevel* l = levels(books.back().event);
    for (std::size_t i = 0; i < want_bids.size(); ++i) {
      ASSERT_EQ(l[i].price, want_bids[i].price) << "bid " << i;
      ASSERT_EQ(l[i].qty, want_bids[i].qty) << "bid " << i;
    }
    l += want_bids.size();
    for (std::size_t i = 0; i < want_asks.size(); ++i) {
      ASSERT_EQ(l[i].price, want_asks[i].price) << "ask " << i;
      ASSERT_EQ(l[i].qty, want_asks[i].qty) << "ask " << i;
    }
  }
}

// A level past the cap converts by the same rule as one within it: a product by 10^(e+8)
// within int64, a quotient exact, 0 at any exponent, nothing else when e+8 is out of
// range. The same mantissa at either place, on either side, at each edge of that rule.
TEST_F(MdFeedTest, SbeLevelsPastTheCapConvertAsWithinIt) {
  // The rule, in 128 bits.
  auto converts = [](int64_t m, int8_t exp) {
    const int k = int{exp} + 8;
    // Zero is settled before the exponent is looked at, because it converts to zero at a power
    // that would otherwise be refused.
    if (m == 0) return true;
    if (k < -18 || k > 18) return false;
    __int128 pow = 1;
    for (int i = 0; i < (k < 0 ? -k : k); ++i) pow *= 10;
    if (k < 0) return m % static_cast<int64_t>(pow) == 0;
    // The widest product is about 9.2 x 10^18 x 10^18, near 9.2 x 10^36, which fits in 128 bits
    // with room to spare, so the comparison with the int64 limits is exact.
    const __int128 p = static_cast<__int128>(m) * pow;
    return p >= INT64_MIN && p <= INT64_MAX;
  };
  struct Case {
    const char* name;
    int8_t px_exp;
    int8_t qty_exp;
    bool is_qty;
    int64_t value;
    int64_t qty_mod;  // the other levels' quantities: i % qty_mod + 1, or 0 when 0
  };
  const Case cases[] = {
      {"price at the top of 1e6", -2, -8, false, 9'223'372'036'854, 9},
      {"price past the top of 1e6", -2, -8, false, 9'223'372'036'855, 9},
      {"price at the bottom of 1e6", -2, -8, false, -9'223'372'036'854, 9},
      {"price past the bottom of 1e6", -2, -8, false, -9'223'372'036'855, 9},
      {"price at the top of 1e9", 1, -8, false, 9'223'372'036, 9},
      {"price past the top of 1e9", 1, -8, false, 9'223'372'037, 9},
      {"price divided exactly", -10, -8, false, 12'300, 9},
      {"price divided with a rest", -10, -8, false, 12'301, 9},
      {"negative price divided exactly", -10, -8, false, -12'300, 9},
      {"quantity at the top of 1e18", -2, 10, true, 9, 9},
      {"quantity past the top of 1e18", -2, 10, true, 10, 9},
      {"quantity past the bottom of 1e18", -2, 10, true, -10, 9},
      {"quantity unscaled at the int64 edges", -2, -8, true, INT64_MAX, 9},
      {"quantity unscaled at the int64 bottom", -2, -8, true, INT64_MIN, 9},
      {"quantity zero, exponent out of range", -2, -30, true, 0, 0},
      {"quantity one, exponent out of range", -2, -30, true, 1, 0},
  };
  make(kMdSbe);
  for (const Case& c : cases) {
    for (const bool bids : {true, false}) {
      // Index 10 lies among the first 1,024 levels and index 1300 beyond them. The verdict must be
      // the same at both, whichever way the decoder treats the two parts.
      for (const std::size_t at : {std::size_t{10}, std::size_t{1300}}) {
        SCOPED_TRACE(std::string(c.name) + (bids ? ", bids" : ", asks") + " at " +
                     std::to_string(at));
        DepthFields d;
        d.px_exp = c.px_exp;
        d.qty_exp = c.qty_exp;
        std::vector<BookLevel> side;
        for (int64_t i = 0; i < 1500; ++i) {
          // The factor 100 keeps the other prices convertible in all the cases: they divide
          // exactly at exponent -10, and at exponent 1 the largest, 9 x 10^8, becomes 9 x 10^17
          // and still fits.
          const int64_t px = (bids ? 9'000'000 - i : 1'000'000 + i) * 100;
          // Quantities stop at 9 because 9 x 10^18 is the largest multiple of 10^18 that fits in
          // int64. Where the exponent is out of range they are all 0, so the level under test
          // alone decides the outcome.
          side.push_back({px, c.qty_mod == 0 ? 0 : i % c.qty_mod + 1});
        }
        (c.is_qty ? side[at].qty : side[at].price) = c.value;
        (bids ? d.bids : d.asks) = side;
        (bids ? d.asks : d.bids) = {{bids ? 1'000'000 * 100 : 9'000'000 * 100, 0}};
        const std::size_t before = books.size();
        const int64_t malformed = status().malformed;
        sbe(depth(d));
        if (!converts(c.value, c.is_qty ? c.qty_exp : c.px_exp)) {
          EXPECT_EQ(books.size(), before);
          EXPECT_EQ(status().malformed, malformed + 1);
          continue;
        }
        ASSERT_EQ(books.size(), before + 1);
        const auto e = as<BookEvent>(books.back().event);
        // Only the long side is flagged; the other has a single level.
        EXPECT_EQ(e.header.flags, bids ? kBookFlagBidsCut : kBookFlagAsksCut);
        EXPECT_EQ(bids ? e.bid_count : e.ask_count, 1024u);
      }
    }
  }
}

// With the venue's own books: a diff of either format lands in the instrument's book,
// which buffers it while it waits for its snapshot.
TEST_F(MdFeedTest, DepthEventsReachTheVenuesBooks) {
  for (const uint8_t format : {kMdJson, kMdSbe}) {
    // Recording is off, so ETHUSDT gets a book here too and two entries are expected.
    make(format, 0, false);
    ASSERT_EQ(venue->md_feed()->entries.size(), 2u);
    venue->depth_md_opened(1000);
    if (format == kMdJson) {
      text(R"({"e":"depthUpdate","E":1700000000123,"s":"ETHUSDT","U":157,"u":160,"b":[["1.5","2"]],"a":[]})",
           2000);
    } else {
      DepthFields d;
      d.symbol = "ETHUSDT";
      sbe(depth(d), 2000);
    }
    const SpotDepthEntry* book = venue->depth_entry(1);
    ASSERT_NE(book, nullptr);
    ASSERT_EQ(book->sync.buffered(), 1u) << int(format);
    const BookEvent& e = book->sync.buffered_event(0);
    EXPECT_EQ(e.header.instrument, 1u);
    // The JSON frame ends at update 160, the SBE one at the default last id of DepthFields, 105.
    EXPECT_EQ(e.last_update_id, format == kMdJson ? 160u : 105u);
    // The BTCUSDT book must stay empty, which shows that the diff was routed by its symbol.
    EXPECT_EQ(venue->depth_entry(0)->sync.buffered(), 0u);
    EXPECT_EQ(counters().published, 1u);
    EXPECT_TRUE(take().empty());  // not on the ring before the book is anchored
  }
}

TEST_F(MdFeedTest, TextOnAnSbeStreamIsLoggedNotCounted) {
  make(kMdSbe);
  const std::string frame = R"({"e":"trade","E":1700000000123,"s":"BTCUSDT","t":12345,"p":"3000.5","q":"0.001","T":1,"m":true})";
  text(frame);
  EXPECT_TRUE(take().empty());
  // The text is set aside before the feed sees it, so neither the feed's frame count nor the
  // venue's message count moves.
  EXPECT_EQ(counters().frames, 0u);
  EXPECT_EQ(status().md_msgs, 0);
  const std::string log = ::quovix::test::drain_log();
  // The logger keeps the first 64 characters of a text argument.
  EXPECT_NE(log.find("bn: text frame on the SBE stream: " + frame.substr(0, 61) + "..."),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace quovix::venues::binance
