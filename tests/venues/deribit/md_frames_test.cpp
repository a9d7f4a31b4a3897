/*
 * Sends JSON frames through parse_md_frame and checks the returned MdFrameResult, the counters in
 * MdParseState and the raw bytes of the events written. The mt_ helpers build the texts, the
 * fixture's parse() lays them out in a padded buffer, and mt_at and level() read the events back
 * at fixed offsets. A book event is a 96-byte head followed by 16-byte levels, bids before asks,
 * padded to a multiple of 64; a trade event takes 128 bytes. Counters add up over the frames of
 * one test, so totals depend on all earlier parse calls in it. Both settings of text_path must
 * give the same events and counters; only text_frames tells them apart.
 */
#include "quovix/venues/deribit/md_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/text/symbol_hash.hpp"

namespace quovix::venues::deribit::md_frames_test {
namespace {

// Serves both as the venue key for symbol lookups and as the byte expected at offset 6 of an
// event.
constexpr uint8_t kVenue = 2;
// These ids are used directly as positions in the instrument table.
constexpr uint32_t kPerp = 0;
constexpr uint32_t kFuture = 1;  // contract multiplier 10
constexpr uint32_t kOption = 2;
// This time, the TSC value and the venue time below all differ, so an event that stored one in the
// place of another would fail. The digits below a millisecond would also expose a loss of
// precision.
constexpr int64_t kWallNs = 1'700'000'000'123'456'789;
constexpr uint64_t kTsc = 0x1234'5678'9ABCull;
// Venue time in milliseconds; events carry it in nanoseconds, that is multiplied by 1,000,000.
constexpr int64_t kTsMs = 1'700'000'000'555;

// Copies the bytes out instead of casting the pointer, so the offset needs no alignment and no
// aliasing rule is broken. T has to be trivially copyable, and the value is read in the byte order
// of the host.
template <class T>
T mt_at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// Price and amount are kept as JSON text and written without quotes, so a test decides the exact
// digits the parser sees.
struct MtLevel {
  std::string action;
  std::string price;
  std::string amount;
};

// One level {"new", "100.5", "3"} gives [["new",100.5,3]], and an empty list gives [].
std::string mt_side(const std::vector<MtLevel>& levels) {
  std::string s = "[";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i != 0) s += ',';
    s += "[\"" + levels[i].action + "\"," + levels[i].price + "," + levels[i].amount + "]";
  }
  return s + "]";
}

// The data goes in verbatim and unchecked, which lets tests pass arrays, objects of the wrong
// shape or broken levels. The channel is not escaped either.
std::string mt_notification(const std::string& channel, const std::string& data) {
  return R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":")" + channel +
         R"(","data":)" + data + "}}";
}

// A book notification's data in the venue's member order.
std::string mt_book_data(const std::string& type, const std::vector<MtLevel>& bids,
                         const std::vector<MtLevel>& asks, const std::string& ids) {
  // The instrument_name member says BTC-PERPETUAL even when a test puts another symbol in the
  // channel; those tests expect the channel's instrument. The ids argument is a bare run of
  // members, without a comma at either end.
  return R"({"type":")" + type + R"(","timestamp":)" + std::to_string(kTsMs) + "," + ids +
         R"(,"instrument_name":"BTC-PERPETUAL","bids":)" + mt_side(bids) + R"(,"asks":)" +
         mt_side(asks) + "}";
}

// The defaults, 41 and 42, are the ids that tests look for at offsets 88 and 24. The symbol goes
// into the channel only.
std::string mt_book(const std::string& type, const std::vector<MtLevel>& bids,
                    const std::vector<MtLevel>& asks,
                    const std::string& ids = R"("prev_change_id":41,"change_id":42)",
                    const std::string& symbol = "BTC-PERPETUAL") {
  return mt_notification("book." + symbol + ".100ms", mt_book_data(type, bids, asks, ids));
}

// Distinct prices 1000 + i in a shuffled arrival order (fixed seed), amounts i + 1.
std::vector<MtLevel> mt_shuffled(int count, uint32_t seed) {
  // The order produced by std::shuffle may differ between standard libraries even with the same
  // seed, so tests work out their expectations from the returned list and not from fixed
  // positions.
  std::vector<int> order(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
  std::mt19937 rng(seed);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<MtLevel> out;
  // Position 4, for example, becomes price 1004 with amount 5. As the amount follows from the
  // price, a level whose amount was taken from another one is noticed.
  for (int i : order) out.push_back({"new", std::to_string(1000 + i), std::to_string(i + 1)});
  return out;
}

// One md connection's parse state over a small session table; frames are handed over as
// the receive buffer does, followed by 64 readable bytes that are not JSON white space.
// Every case runs twice: with the compact form read from the text, and through the parser.
class DeribitMdFramesTest : public ::testing::TestWithParam<bool> {
 protected:
  // After the three mt_add calls the table's count is 3, which is what puts id 7 beyond it. The
  // parse state is built last because it receives the addresses of the index and the table; being
  // declared after them, it is also destroyed first.
  DeribitMdFramesTest() : table(std::make_unique<InstrumentTable>()) {
    mt_add(kPerp, "BTC-PERPETUAL", AssetClass::Perpetual, kFixedScale);
    mt_add(kFuture, "BTC-27DEC24", AssetClass::Future, 10 * kFixedScale);
    mt_add(kOption, "BTC-27DEC24-50000-C", AssetClass::Option, kFixedScale);
    // Known to the symbol index but beyond the session table.
    EXPECT_EQ(index.insert(kVenue, 7, "ETH-PERPETUAL"), InstrumentIndex::InsertResult::Ok);
    state = std::make_unique<MdParseState>(&index, table.get(), kVenue);
    state->text_path = GetParam();
  }

  // The count becomes the highest id plus one, so ids may leave gaps: adding id 10 to the
  // fixture's table raises the count from 3 to 11 and leaves slots 3 to 9 unset.
  void mt_add(uint32_t id, const char* symbol, AssetClass cls, int64_t multiplier) {
    Instrument& in = table->instruments[id];
    in.id = id;
    in.venue = kVenue;
    in.asset_class = cls;
    in.contract_multiplier = multiplier;
    table->count = std::max(table->count, id + 1);
    EXPECT_EQ(index.insert(kVenue, id, symbol), InstrumentIndex::InsertResult::Ok);
  }

  // The length passed is that of the text alone; the padding lies behind it. The data pointer is
  // taken only after the append, which may move the string. Filling the events with 0xAB means
  // that a byte found to be zero was written by the parser. Each call overwrites buffer and
  // events, so a test has to read or copy what it needs before the next one.
  MdFrameResult parse(const std::string& text, std::size_t capacity = kMdEventBufferBytes) {
    buffer = text;
    buffer.append(kMdFramePadding, '}');
    std::memset(events, 0xAB, sizeof events);
    return parse_md_frame(*state, text.size(), buffer.data(), kWallNs, kTsc, events, capacity);
  }

  // Counts through both sides in one run: with two bids, level(2) is the first ask, at offset 96 +
  // 2 x 16 = 128.
  BookLevel level(std::size_t i) const {
    return mt_at<BookLevel>(events, kBookEventHeadBytes + 16 * i);
  }

  InstrumentIndex index;
  std::unique_ptr<InstrumentTable> table;
  std::unique_ptr<MdParseState> state;
  // A member rather than a local of parse(), so the frame's bytes outlive the call and stay in
  // place until the next one.
  std::string buffer;
  alignas(64) uint8_t events[kMdEventBufferBytes];
};

// Only a params.type of exactly "test_request" asks for an answer. A missing, non-string or
// differently cased type counts as a plain heartbeat and not as malformed.
TEST_P(DeribitMdFramesTest, Heartbeats) {
  struct Case {
    const char* text;
    MdMessageClass cls;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"heartbeat","params":{"type":"test_request"}})",
       MdMessageClass::TestRequest},
      {R"({"params":{"type":"test_request"},"method":"heartbeat"})", MdMessageClass::TestRequest},
      {R"({"jsonrpc":"2.0","method":"heartbeat","params":{"type":"heartbeat"}})",
       MdMessageClass::Heartbeat},
      {R"({"jsonrpc":"2.0","method":"heartbeat"})", MdMessageClass::Heartbeat},
      {R"({"method":"heartbeat","params":{"type":7}})", MdMessageClass::Heartbeat},
      {R"({"method":"heartbeat","params":{"type":"Test_request"}})", MdMessageClass::Heartbeat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MdFrameResult r = parse(c.text);
    EXPECT_EQ(r.kind, MdFrameKind::Handled);
    EXPECT_EQ(r.message_class, c.cls);
    EXPECT_EQ(r.events, 0u);
  }
  // Test requests are counted as heartbeats too, so this total covers both classes.
  EXPECT_EQ(state->counters.heartbeats, std::size(cases));
  EXPECT_EQ(state->counters.frames, std::size(cases));
}

// The data is the same valid snapshot in each row of the table, so the outcome there depends on
// the channel alone.
TEST_P(DeribitMdFramesTest, ChannelDispatch) {
  const std::string data = mt_book_data("snapshot", {{"new", "100", "1"}}, {}, R"("change_id":5)");
  struct Case {
    std::string channel;
    MdFrameKind kind;
  };
  // A book channel is taken as "book.", a name and ".100ms". The prefix is case-sensitive while
  // the name is not. Other shapes, such as an empty name or the longer grouped form, are ignored
  // without counting as unknown instruments. ETH-PERPETUAL is in the symbol index, but its id 7 is
  // not below the table's count of 3, so it is reported like a name nobody knows.
  const Case cases[] = {
      {"book.BTC-PERPETUAL.100ms", MdFrameKind::Events},
      {"book.btc-perpetual.100ms", MdFrameKind::Events},  // the name ignores case
      {"book.BTC-PERPETUAL.none.10.100ms", MdFrameKind::Handled},
      {"book.100ms", MdFrameKind::Handled},
      {"book..100ms", MdFrameKind::Handled},
      {"book.BTC-PERPETUAL", MdFrameKind::Handled},
      {"book.", MdFrameKind::Handled},
      {"Book.BTC-PERPETUAL.100ms", MdFrameKind::Handled},
      {"quote.BTC-PERPETUAL", MdFrameKind::Handled},
      {"", MdFrameKind::Handled},
      {"book.UNKNOWN-NAME.100ms", MdFrameKind::UnknownInstrument},
      {"book.ETH-PERPETUAL.100ms", MdFrameKind::UnknownInstrument},
  };
  uint64_t ignored = 0;
  uint64_t unknown = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    const MdFrameResult r = parse(mt_notification(c.channel, data));
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.message_class, MdMessageClass::Notification);
    // A notification has no request id, and -1 stands for that.
    EXPECT_EQ(r.id, -1);
    if (c.kind == MdFrameKind::Handled) ++ignored;
    if (c.kind == MdFrameKind::UnknownInstrument) ++unknown;
    if (c.kind != MdFrameKind::Events) {
      EXPECT_EQ(r.bytes, 0u);
    }
  }
  EXPECT_EQ(state->counters.ignored, ignored);
  EXPECT_EQ(state->counters.unknown_instrument, unknown);
  // Unlike the two totals above, this one is counted by hand: a further row that yields Events has
  // to raise it.
  EXPECT_EQ(state->counters.book_snapshots, 2u);

  // Each prefix reaches its own reader.
  const std::string trade =
      R"([{"timestamp":1,"price":1,"amount":1,"direction":"buy","trade_id":"1"}])";
  // Trades give event type 4 and tickers type 3; books are 1 for a change and 2 for a snapshot. A
  // ticker needs no more than a timestamp here to become an event.
  EXPECT_EQ(parse(mt_notification("trades.BTC-PERPETUAL.100ms", trade)).event_type, 4);
  EXPECT_EQ(parse(mt_notification("ticker.BTC-PERPETUAL.100ms", R"({"timestamp":1})")).event_type,
            3);
}

// Names met again are found again: forty strikes of one expiry, which share the first bytes
// and the length, in turn and out of order, in either case, between unknown names and one
// beyond the session table, each frame giving its own instrument.
TEST_P(DeribitMdFramesTest, NamesMetAgainGiveTheirOwnInstrument) {
  // The strikes run from 51000 to 90000 under ids 10 to 49, which lifts the table's count to 50.
  std::vector<std::pair<std::string, uint32_t>> names;
  for (uint32_t i = 0; i < 40; ++i) {
    const std::string name = "BTC-27DEC24-" + std::to_string(51000 + 1000 * i) + "-C";
    mt_add(10 + i, name.c_str(), AssetClass::Option, kFixedScale);
    names.emplace_back(name, 10 + i);
  }
  // Id 200 lies beyond that count, so the name is found in the index yet must be refused each time
  // it returns.
  EXPECT_EQ(index.insert(kVenue, 200, "BTC-27DEC24-99000-C"), InstrumentIndex::InsertResult::Ok);
  const std::string data = mt_book_data("snapshot", {{"new", "100", "1"}}, {}, R"("change_id":5)");
  // The frame's event lands in the shared events array, so the instrument id has to be read before
  // the lambda is called again.
  const auto instrument_of = [&](const std::string& name) {
    return parse(mt_notification("book." + name + ".100ms", data));
  };
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      // 7 and 40 have no common factor, so a round visits each of the forty names once, in the
      // order 0, 7, 14 and so on up to 35, then 2. The round number shifts the starting point,
      // which varies the order in which names return.
      const auto& [name, id] = names[(k * 7 + static_cast<std::size_t>(round)) % names.size()];
      SCOPED_TRACE(name);
      MdFrameResult r = instrument_of(name);
      ASSERT_EQ(r.kind, MdFrameKind::Events);
      EXPECT_EQ(mt_at<uint32_t>(events, 8), id);
      std::string lower = name;
      // The cast to unsigned char is needed because std::tolower is undefined for negative values
      // other than EOF.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r = instrument_of(lower);
      ASSERT_EQ(r.kind, MdFrameKind::Events);
      EXPECT_EQ(mt_at<uint32_t>(events, 8), id);
      // Same length and first bytes, no such strike; then a name the table does not hold.
      EXPECT_EQ(instrument_of(name.substr(0, name.size() - 1) + "P").kind,
                MdFrameKind::UnknownInstrument);
      EXPECT_EQ(instrument_of("BTC-27DEC24-99000-C").kind, MdFrameKind::UnknownInstrument);
    }
  }
  // This name was registered by the fixture and not used in the loop, so it must still resolve
  // after all the lookups of the others.
  ASSERT_EQ(instrument_of("BTC-27DEC24-50000-C").kind, MdFrameKind::Events);
  EXPECT_EQ(mt_at<uint32_t>(events, 8), kOption);
}

// The method is enough to class these frames as notifications, and they keep that class although
// they are malformed. Frames that break as JSON are classed as Ignored instead.
TEST_P(DeribitMdFramesTest, NotificationWithoutParamsOrChannelIsMalformed) {
  const char* const cases[] = {
      R"({"method":"subscription"})",
      R"({"method":"subscription","params":[]})",
      R"({"method":"subscription","params":{"data":{}}})",
      R"({"method":"subscription","params":{"channel":5,"data":{}}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const MdFrameResult r = parse(text);
    EXPECT_EQ(r.kind, MdFrameKind::Malformed);
    EXPECT_EQ(r.message_class, MdMessageClass::Notification);
  }
  EXPECT_EQ(state->counters.malformed, std::size(cases));
}

// A method that is neither a heartbeat nor a subscription is no error: the frame is Handled and
// only the ignored counter moves.
TEST_P(DeribitMdFramesTest, OtherMethodsAreIgnored) {
  const MdFrameResult r = parse(R"({"method":"public/hello","params":{}})");
  EXPECT_EQ(r.kind, MdFrameKind::Handled);
  EXPECT_EQ(r.message_class, MdMessageClass::Ignored);
  EXPECT_EQ(state->counters.ignored, 1u);
}

// Pins the byte layout of a book event, offset by offset. Code that reads events by these offsets
// depends on it, so a change here is a change of format.
TEST_P(DeribitMdFramesTest, SnapshotEventLayout) {
  const MdFrameResult r = parse(mt_book("snapshot", {{"new", "100.5", "3"}, {"new", "100", "0.5"}},
                                        {{"new", "101", "7"}}, R"("change_id":42)"));
  ASSERT_EQ(r.kind, MdFrameKind::Events);
  EXPECT_EQ(r.event_type, 2);
  EXPECT_EQ(r.events, 1u);
  EXPECT_EQ(r.bytes, 192u);  // 96 + 3 x 16 = 144, up to a multiple of 64
  EXPECT_EQ(r.message_class, MdMessageClass::Notification);
  // The event states its own length, the same as the bytes returned, which lets a reader step from
  // one event to the next.
  EXPECT_EQ(mt_at<uint32_t>(events, 0), 192u);
  EXPECT_EQ(events[4], 2);
  EXPECT_EQ(events[5], 1);
  EXPECT_EQ(events[6], kVenue);
  // 0x04 marks a snapshot; an ordinary change has 0 here.
  EXPECT_EQ(events[7], 0x04);
  EXPECT_EQ(mt_at<uint32_t>(events, 8), kPerp);
  // The buffer held 0xAB beforehand, so zeros in this gap show that the parser clears it instead
  // of leaving old bytes.
  for (std::size_t i = 12; i < 24; ++i) EXPECT_EQ(events[i], 0) << i;
  EXPECT_EQ(mt_at<int64_t>(events, 24), 42);
  // 1,700,000,000,555 ms becomes 1,700,000,000,555,000,000 ns.
  EXPECT_EQ(mt_at<int64_t>(events, 32), kTsMs * 1'000'000);
  EXPECT_EQ(mt_at<int64_t>(events, 40), kWallNs);
  EXPECT_EQ(mt_at<uint64_t>(events, 48), kTsc);
  EXPECT_EQ(mt_at<uint64_t>(events, 56), 0u);
  EXPECT_EQ(mt_at<uint32_t>(events, 64), 2u);
  EXPECT_EQ(mt_at<uint32_t>(events, 68), 1u);
  // The change_id stands at offsets 72 and 80 as well as at 24, and the previous id follows at 88.
  EXPECT_EQ(mt_at<int64_t>(events, 72), 42);
  EXPECT_EQ(mt_at<int64_t>(events, 80), 42);
  EXPECT_EQ(mt_at<int64_t>(events, 88), 0);  // a snapshot without prev_change_id
  // Prices and amounts are scaled by 1e8: 100.5 becomes 10,050,000,000 and 3 becomes 300,000,000.
  EXPECT_EQ(level(0), (BookLevel{10'050'000'000, 300'000'000}));
  EXPECT_EQ(level(1), (BookLevel{10'000'000'000, 50'000'000}));
  EXPECT_EQ(level(2), (BookLevel{10'100'000'000, 700'000'000}));
  // The three levels end at byte 144, and the padding up to 192 must be zeroed too.
  for (std::size_t i = 144; i < 192; ++i) EXPECT_EQ(events[i], 0) << i;
  EXPECT_EQ(state->counters.book_snapshots, 1u);
  EXPECT_EQ(state->counters.capped_snapshots, 0u);
  // The venue's own form is read from the text.
  EXPECT_EQ(state->text_frames, GetParam() ? 1u : 0u);
}

// With no bids, the single ask is level(0). The size is 96 + 16 = 112, rounded up to 128.
TEST_P(DeribitMdFramesTest, ChangeCarriesBothIds) {
  const MdFrameResult r = parse(mt_book("change", {}, {{"delete", "101", "5"}}));
  ASSERT_EQ(r.kind, MdFrameKind::Events);
  EXPECT_EQ(r.event_type, 1);
  EXPECT_EQ(r.bytes, 128u);
  EXPECT_EQ(events[4], 1);
  EXPECT_EQ(events[7], 0);
  EXPECT_EQ(mt_at<int64_t>(events, 24), 42);
  EXPECT_EQ(mt_at<int64_t>(events, 88), 41);
  EXPECT_EQ(mt_at<uint32_t>(events, 64), 0u);
  EXPECT_EQ(mt_at<uint32_t>(events, 68), 1u);
  EXPECT_EQ(level(0), (BookLevel{10'100'000'000, 0}));  // a delete's amount is 0
  EXPECT_EQ(state->counters.book_changes, 1u);
}

// For a change, a prev_change_id that is missing, quoted or negative refuses the frame. For a
// snapshot the member is optional: a quoted one reads as 0, and a valid one is carried over.
TEST_P(DeribitMdFramesTest, PrevChangeIdIsRequiredForChangesOnly) {
  struct Case {
    const char* type;
    const char* ids;
    MdFrameKind kind;
    int64_t prev;
  };
  const Case cases[] = {
      {"change", R"("change_id":42)", MdFrameKind::Malformed, 0},
      {"change", R"("change_id":42,"prev_change_id":"41")", MdFrameKind::Malformed, 0},
      {"change", R"("change_id":42,"prev_change_id":-1)", MdFrameKind::Malformed, 0},
      {"snapshot", R"("change_id":42,"prev_change_id":"41")", MdFrameKind::Events, 0},
      {"snapshot", R"("change_id":42,"prev_change_id":40)", MdFrameKind::Events, 40},
      // Member order does not matter.
      {"change", R"("prev_change_id":7,"change_id":42)", MdFrameKind::Events, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.ids);
    const MdFrameResult r = parse(mt_book(c.type, {{"new", "1", "1"}}, {}, c.ids));
    EXPECT_EQ(r.kind, c.kind);
    // A refused frame has no event, so offset 88 would show only the 0xAB fill.
    if (r.kind == MdFrameKind::Events) {
      EXPECT_EQ(mt_at<int64_t>(events, 88), c.prev);
    }
  }
}

TEST_P(DeribitMdFramesTest, LevelActionsAndAmounts) {
  // The future's contract multiplier is 10: venue amounts become contracts.
  const MdFrameResult r = parse(
      mt_book("change", {{"new", "100.5", "20"}, {"change", "100", "25"}, {"delete", "99", "5"}},
              {{"new", "101", "1"}}, R"("prev_change_id":1,"change_id":2)", "BTC-27DEC24"));
  ASSERT_EQ(r.kind, MdFrameKind::Events);
  EXPECT_EQ(mt_at<uint32_t>(events, 8), kFuture);
  // The amount is divided by the multiplier and the price is not: 20 / 10 = 2 contracts, or
  // 200,000,000. The next level shows that fractions survive, as 25 / 10 = 2.5 gives 250,000,000,
  // and the ask of 1 becomes 0.1.
  EXPECT_EQ(level(0), (BookLevel{10'050'000'000, 200'000'000}));
  EXPECT_EQ(level(1), (BookLevel{10'000'000'000, 250'000'000}));
  EXPECT_EQ(level(2), (BookLevel{9'900'000'000, 0}));
  EXPECT_EQ(level(3), (BookLevel{10'100'000'000, 10'000'000}));

  // Elements after the amount are skipped.
  const std::string extra = mt_notification(
      "book.BTC-PERPETUAL.100ms",
      R"({"type":"snapshot","timestamp":1,"change_id":3,"bids":[["new",5,2,"x",[1]]],"asks":[]})");
  ASSERT_EQ(parse(extra).kind, MdFrameKind::Events);
  EXPECT_EQ(level(0), (BookLevel{500'000'000, 200'000'000}));
}

// One bad level refuses the whole frame, even behind a good one as in the last case. Actions are
// matched exactly, so "New" fails, and the price 1e20 cannot be held once scaled by 1e8.
TEST_P(DeribitMdFramesTest, MalformedLevels) {
  const char* const sides[] = {
      R"([["remove",1,1]])", R"([["New",1,1]])",    R"([["new",1]])",      R"([["new","1",1]])",
      R"([["new",1,"1"]])",  R"([["new",1e20,1]])", R"([["new",null,1]])", R"([["new",1,null]])",
      R"([[1,1,1]])",        R"([{"a":1}])",        R"({"a":1})",          R"("x")",
      R"([["new",1,1],5])",
  };
  for (const char* side : sides) {
    SCOPED_TRACE(side);
    const std::string frame = mt_notification(
        "book.BTC-PERPETUAL.100ms",
        std::string(R"({"type":"snapshot","timestamp":1,"change_id":3,"asks":[],"bids":)") + side +
            "}");
    EXPECT_EQ(parse(frame).kind, MdFrameKind::Malformed);
  }
  // A broken frame may have been read up to its last level, yet it must not count as a snapshot.
  EXPECT_EQ(state->counters.book_snapshots, 0u);
  EXPECT_EQ(state->counters.malformed, std::size(sides));
}

TEST_P(DeribitMdFramesTest, BookHeadMembers) {
  struct Case {
    const char* data;
    MdFrameKind kind;
  };
  // Type, timestamp, change_id, bids and asks are all required, and each is left out once.
  // 18446744073709551615 is the largest unsigned 64-bit value and passes as a change_id; one more
  // fails. The timestamp 9223372036855 ms becomes 9,223,372,036,855,000,000 ns, just above the
  // signed limit of 9,223,372,036,854,775,807. Numbers in quotes, and 3.0 for an integer, are
  // refused.
  const Case cases[] = {
      {R"({"type":"snapshot","timestamp":1,"change_id":3,"bids":[],"asks":[]})",
       MdFrameKind::Events},
      // 20 digits fit an unsigned change_id.
      {R"({"type":"snapshot","timestamp":1,"change_id":18446744073709551615,"bids":[],"asks":[]})",
       MdFrameKind::Events},
      {R"({"type":"snapshot","timestamp":1,"change_id":18446744073709551616,"bids":[],"asks":[]})",
       MdFrameKind::Malformed},
      {R"({"type":"snapshot","timestamp":12345678901234567890,"change_id":3,"bids":[],"asks":[]})",
       MdFrameKind::Malformed},
      // Milliseconds whose nanoseconds leave 64 bits.
      {R"({"type":"snapshot","timestamp":9223372036855,"change_id":3,"bids":[],"asks":[]})",
       MdFrameKind::Malformed},
      {R"({"type":"snapshot","timestamp":1,"change_id":"3","bids":[],"asks":[]})",
       MdFrameKind::Malformed},
      {R"({"type":"snapshot","timestamp":1,"change_id":3.0,"bids":[],"asks":[]})",
       MdFrameKind::Malformed},
      {R"({"type":"snapshot","timestamp":"1","change_id":3,"bids":[],"asks":[]})",
       MdFrameKind::Malformed},
      {R"({"type":"full","timestamp":1,"change_id":3,"bids":[],"asks":[]})",
       MdFrameKind::Malformed},
      {R"({"timestamp":1,"change_id":3,"bids":[],"asks":[]})", MdFrameKind::Malformed},
      {R"({"type":"snapshot","change_id":3,"bids":[],"asks":[]})", MdFrameKind::Malformed},
      {R"({"type":"snapshot","timestamp":1,"bids":[],"asks":[]})", MdFrameKind::Malformed},
      {R"({"type":"snapshot","timestamp":1,"change_id":3,"asks":[]})", MdFrameKind::Malformed},
      {R"({"type":"snapshot","timestamp":1,"change_id":3,"bids":[]})", MdFrameKind::Malformed},
      {R"([])", MdFrameKind::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(parse(mt_notification("book.BTC-PERPETUAL.100ms", c.data)).kind, c.kind);
  }
}

// The event puts bids before asks whatever the text does, so levels cannot simply be written out
// in reading order. In the second frame the type and ids also come after both sides.
TEST_P(DeribitMdFramesTest, AsksBeforeBidsGiveTheSameEvent) {
  const std::string bids = mt_side({{"new", "10", "1"}, {"new", "9", "2"}});
  const std::string asks = mt_side({{"new", "11", "3"}});
  const std::string head = R"("type":"change","timestamp":5,"change_id":8,"prev_change_id":7)";
  ASSERT_EQ(parse(mt_notification("book.BTC-PERPETUAL.100ms",
                                  "{" + head + R"(,"bids":)" + bids + R"(,"asks":)" + asks + "}"))
                .kind,
            MdFrameKind::Events);
  // Three levels take 96 + 48 = 144 bytes, padded to 192, so this copy is the whole event. It is
  // needed because the next parse refills the buffer.
  const std::vector<uint8_t> first(events, events + 192);
  ASSERT_EQ(parse(mt_notification("book.BTC-PERPETUAL.100ms",
                                  R"({"asks":)" + asks + R"(,"bids":)" + bids + "," + head + "}"))
                .kind,
            MdFrameKind::Events);
  EXPECT_EQ(std::vector<uint8_t>(events, events + 192), first);
}

// A side beyond the event's room keeps the 1024 prices nearest the touch, in arrival order.
TEST_P(DeribitMdFramesTest, LongSidesKeepTheNearestLevels) {
  struct Case {
    const char* type;
    bool bids;
    int count;
    uint8_t flags;
  };
  // 0x40 reports cut bids and 0x80 cut asks of a change. A cut snapshot keeps just 0x04 and shows
  // up in capped_snapshots instead. The limit is exact: 1024 levels set no flag and 1025 do.
  // 16,384 is the longest side still accepted.
  const Case cases[] = {
      {"change", true, 1500, 0x40}, {"change", false, 1500, 0x80},  {"snapshot", true, 1500, 0x04},
      {"change", true, 1025, 0x40}, {"change", false, 16384, 0x80}, {"change", true, 1024, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.bids ? " bids " : " asks ") + std::to_string(c.count));
    const std::vector<MtLevel> side = mt_shuffled(c.count, static_cast<uint32_t>(c.count));
    // The other side holds a single level, priced so that the book does not cross: an ask far
    // above the bids, or a bid of 1 below the asks.
    const std::vector<MtLevel> other = {{"new", c.bids ? "5000000" : "1", "1"}};
    // The counters run on from case to case, so each case compares the difference.
    const uint64_t capped_before = state->counters.level_caps();
    const MdFrameResult r =
        parse(c.bids ? mt_book(c.type, side, other) : mt_book(c.type, other, side));
    ASSERT_EQ(r.kind, MdFrameKind::Events);
    EXPECT_EQ(events[7], c.flags);

    // The reference: the kept price set, then the side filtered in arrival order.
    std::vector<int64_t> prices;
    for (const MtLevel& l : side) prices.push_back(std::stoll(l.price));
    std::sort(prices.begin(), prices.end());
    // The nearest bids are the highest prices and the nearest asks the lowest, so only bids are
    // turned round.
    if (c.bids) std::reverse(prices.begin(), prices.end());
    // With 1500 bids at prices 1000 to 2499, the 1024 kept are 1476 to 2499.
    const std::size_t keep = std::min<std::size_t>(prices.size(), 1024);
    // Prices are distinct, so the set holds exactly keep entries. With repeated prices it would be
    // smaller, and the filter below would no longer match the limit.
    const std::set<int64_t> kept(prices.begin(),
                                 prices.begin() + static_cast<std::ptrdiff_t>(keep));
    std::vector<BookLevel> expected;
    for (const MtLevel& l : side) {
      const int64_t p = std::stoll(l.price);
      if (kept.count(p) != 0)
        expected.push_back({p * kFixedScale, std::stoll(l.amount) * kFixedScale});
    }
    const uint32_t nb = mt_at<uint32_t>(events, 64);
    const uint32_t na = mt_at<uint32_t>(events, 68);
    ASSERT_EQ(c.bids ? nb : na, expected.size());
    ASSERT_EQ(c.bids ? na : nb, 1u);
    // For 1025 levels this is 96 + 16,400 = 16,496 bytes, rounded up to 16,512.
    EXPECT_EQ(r.bytes, book_event_length(nb + na));
    // When asks are the long side, they begin at level 1, behind the single bid.
    const std::size_t first = c.bids ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(level(first + i), expected[i]) << i;
    }
    EXPECT_EQ(state->counters.level_caps() - capped_before, c.count > 1024 ? 1u : 0u);
  }
  EXPECT_EQ(state->counters.capped_snapshots, 1u);
}

// Levels are staged before the nearest are picked, with room for 16,384 a side. A side beyond that
// is not cut down to 1024 like a shorter one; the frame is dropped whole and counted under
// overflow alone.
TEST_P(DeribitMdFramesTest, SidesBeyondTheStagingStoreOverflow) {
  const std::vector<MtLevel> huge = mt_shuffled(20'000, 7);
  const std::vector<MtLevel> one = {{"new", "1", "1"}};
  for (bool bids : {true, false}) {
    SCOPED_TRACE(bids);
    const MdFrameResult r =
        parse(bids ? mt_book("snapshot", huge, one) : mt_book("snapshot", one, huge));
    EXPECT_EQ(r.kind, MdFrameKind::Overflow);
    EXPECT_EQ(r.events, 0u);
  }
  // One level past the store.
  EXPECT_EQ(parse(mt_book("change", mt_shuffled(16'385, 3), one)).kind, MdFrameKind::Overflow);
  EXPECT_EQ(state->counters.overflow, 3u);
  EXPECT_EQ(state->counters.book_snapshots + state->counters.book_changes, 0u);
}

// An empty book would need only 128 bytes, yet 64 bytes less than the full buffer is refused. The
// room is judged by the largest possible event before the real size matters.
TEST_P(DeribitMdFramesTest, BookNeedsTheWholeEventBuffer) {
  const MdFrameResult r =
      parse(mt_book("snapshot", {}, {}, R"("change_id":1)"), kMdEventBufferBytes - 64);
  EXPECT_EQ(r.kind, MdFrameKind::Overflow);
  EXPECT_EQ(state->counters.overflow, 1u);
}

// Every cut of a valid frame is malformed, and nothing of it is counted as a book.
TEST_P(DeribitMdFramesTest, TruncatedFramesAreMalformed) {
  const std::string frame =
      mt_book("change", {{"new", "100.5", "20"}}, {{"change", "101", "5"}, {"delete", "102", "0"}});
  // The uncut frame has to parse first, or the failures below would prove nothing about the cuts.
  ASSERT_EQ(parse(frame).kind, MdFrameKind::Events);
  const MdCounters before = state->counters;
  // In the longest cut only the final brace is missing, and the first padding byte is just such a
  // brace. A reader that looked past the given length would accept it.
  for (std::size_t n = 1; n < frame.size(); ++n) {
    const MdFrameResult r = parse(frame.substr(0, n));
    ASSERT_EQ(r.kind, MdFrameKind::Malformed) << frame.substr(0, n);
    // The cut may come well after the method, but a frame broken as JSON is still classed as
    // Ignored.
    EXPECT_EQ(r.message_class, MdMessageClass::Ignored);
    EXPECT_EQ(r.events, 0u);
  }
  EXPECT_EQ(state->counters.book_changes, before.book_changes);
  EXPECT_EQ(state->counters.malformed, before.malformed + frame.size() - 1);
  // Text after the closing brace spoils a frame as well, even when it is a complete second object.
  for (const char* tail : {"}", "]", ",1", " x", "{}"}) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(parse(frame + tail).kind, MdFrameKind::Malformed);
  }
  EXPECT_EQ(state->counters.book_changes, before.book_changes);
}

// Some of these are valid JSON, such as [] and 5, but a frame has to be an object. The empty text
// completes the cuts tested above, which start at one byte.
TEST_P(DeribitMdFramesTest, FramesThatAreNotObjects) {
  const char* const cases[] = {"", "   ", "[]", "5", "\"x\"", "{", "nul", "{\"a\":}"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const MdFrameResult r = parse(text);
    EXPECT_EQ(r.kind, MdFrameKind::Malformed);
    EXPECT_EQ(r.message_class, MdMessageClass::Ignored);
    EXPECT_EQ(r.id, -1);
  }
  EXPECT_EQ(state->counters.malformed, std::size(cases));
}

TEST_P(DeribitMdFramesTest, FramesAboveTheLimitAreMalformed) {
  // The last argument is the frame limit in bytes. The fixture's parse() always uses its own
  // state, so this test pads its frames and calls parse_md_frame directly.
  MdParseState small(&index, table.get(), kVenue, 256);
  small.text_path = GetParam();
  const std::string frame = mt_book("snapshot", mt_shuffled(40, 1), {}, R"("change_id":1)");
  ASSERT_GT(frame.size(), 256u);
  std::string padded = frame + std::string(kMdFramePadding, ' ');
  const MdFrameResult r =
      parse_md_frame(small, frame.size(), padded.data(), 0, 0, events, sizeof events);
  EXPECT_EQ(r.kind, MdFrameKind::Malformed);
  EXPECT_EQ(small.counters.malformed, 1u);
  const std::string ok = mt_book("snapshot", {}, {}, R"("change_id":1)");
  padded = ok + std::string(kMdFramePadding, ' ');
  // A refused frame must leave the state usable: a short frame right after it parses as usual.
  EXPECT_EQ(parse_md_frame(small, ok.size(), padded.data(), 0, 0, events, sizeof events).kind,
            MdFrameKind::Events);
}

TEST_P(DeribitMdFramesTest, TradeEvents) {
  const std::string data =
      R"([{"trade_seq":30,"trade_id":"12345","timestamp":)" + std::to_string(kTsMs) +
      R"(,"price":100.5,"amount":20,"direction":"sell","tick_direction":0},)"
      R"({"timestamp":2,"price":99,"amount":10,"direction":"buy","trade_id":"ETH-77"},)"
      R"({"timestamp":3,"price":98,"amount":5,"direction":"Sell","trade_id":"9","trade_seq":"4"}])";
  // The channel names the future with multiplier 10, so that amounts which went undivided would be
  // seen.
  const MdFrameResult r = parse(mt_notification("trades.BTC-27DEC24.100ms", data));
  ASSERT_EQ(r.kind, MdFrameKind::Events);
  EXPECT_EQ(r.event_type, 4);
  EXPECT_EQ(r.events, 3u);
  // 3 x 128 = 384. Each trade is a complete event with its own head, unlike a book, where one head
  // covers all levels.
  EXPECT_EQ(r.bytes, 384u);
  EXPECT_EQ(state->counters.trades, 3u);

  const uint8_t* e = events;
  EXPECT_EQ(mt_at<uint32_t>(e, 0), 128u);
  EXPECT_EQ(e[4], 4);
  EXPECT_EQ(e[5], 1);
  EXPECT_EQ(e[6], kVenue);
  EXPECT_EQ(e[7], 0);
  EXPECT_EQ(mt_at<uint32_t>(e, 8), kFuture);
  for (std::size_t i = 12; i < 24; ++i) EXPECT_EQ(e[i], 0) << i;
  // Offset 24, which holds the change_id in a book event, holds the trade_seq here.
  EXPECT_EQ(mt_at<int64_t>(e, 24), 30);
  EXPECT_EQ(mt_at<int64_t>(e, 32), kTsMs * 1'000'000);
  EXPECT_EQ(mt_at<int64_t>(e, 40), kWallNs);
  EXPECT_EQ(mt_at<uint64_t>(e, 48), kTsc);
  EXPECT_EQ(mt_at<uint64_t>(e, 56), 0u);
  EXPECT_EQ(mt_at<int64_t>(e, 64), 10'050'000'000);
  EXPECT_EQ(mt_at<int64_t>(e, 72), 200'000'000);  // 20 / multiplier 10
  // A trade_id made of digits is stored as its number. The id ETH-77 in the next trade is not one,
  // so its symbol_hash is stored instead.
  EXPECT_EQ(mt_at<uint64_t>(e, 80), 12345u);
  EXPECT_EQ(e[88], 1);

  e = events + 128;
  EXPECT_EQ(mt_at<int64_t>(e, 24), 0);  // no trade_seq
  EXPECT_EQ(mt_at<uint64_t>(e, 80), symbol_hash("ETH-77"));
  EXPECT_EQ(e[88], 0);
  e = events + 256;
  EXPECT_EQ(mt_at<int64_t>(e, 24), 0);  // a quoted trade_seq
  EXPECT_EQ(e[88], 0);                  // only "sell" exactly is a sell
}

TEST_P(DeribitMdFramesTest, TradeFramesThatAreMalformed) {
  const std::string good =
      R"({"timestamp":1,"price":1,"amount":1,"direction":"buy","trade_id":"1"})";
  // The frame stands or falls as a whole: in the first case a complete trade comes before the
  // faulty one, and still none is counted. A direction must be a string, but its wording is not
  // checked, since "Sell" passes in the test above while 0 fails here.
  const std::string cases[] = {
      // The second trade lacks "direction": nothing of the frame counts.
      "[" + good + R"(,{"timestamp":2,"price":1,"amount":1,"trade_id":"2"}])",
      R"([{"timestamp":1,"price":1,"amount":1,"direction":"buy"}])",
      R"([{"timestamp":1,"price":1,"amount":1,"direction":"buy","trade_id":5}])",
      R"([{"timestamp":1,"price":"1","amount":1,"direction":"buy","trade_id":"1"}])",
      R"([{"timestamp":1.5,"price":1,"amount":1,"direction":"buy","trade_id":"1"}])",
      R"([{"timestamp":1,"price":1,"amount":1,"direction":0,"trade_id":"1"}])",
      "[" + good + ",5]",
      R"({"a":1})",
  };
  for (const std::string& data : cases) {
    SCOPED_TRACE(data);
    const MdFrameResult r = parse(mt_notification("trades.BTC-PERPETUAL.100ms", data));
    EXPECT_EQ(r.kind, MdFrameKind::Malformed);
    EXPECT_EQ(r.events, 0u);
  }
  EXPECT_EQ(state->counters.trades, 0u);
  // An empty list is well formed but yields no event, so the frame is Handled and counted as
  // ignored.
  const MdFrameResult empty = parse(mt_notification("trades.BTC-PERPETUAL.100ms", "[]"));
  EXPECT_EQ(empty.kind, MdFrameKind::Handled);
  EXPECT_EQ(state->counters.ignored, 1u);
}

TEST_P(DeribitMdFramesTest, TradesStopWhereTheBufferEnds) {
  std::string data = "[";
  for (int i = 0; i < 3; ++i) {
    if (i != 0) data += ',';
    data += R"({"timestamp":1,"price":1,"amount":1,"direction":"buy","trade_id":")" +
            std::to_string(i) + "\"}";
  }
  data += "]";
  // 300 bytes hold two events of 128, and the 44 left over are not enough for a third.
  const MdFrameResult r = parse(mt_notification("trades.BTC-PERPETUAL.100ms", data), 300);
  ASSERT_EQ(r.kind, MdFrameKind::Events);
  EXPECT_EQ(r.events, 2u);
  EXPECT_EQ(r.bytes, 256u);
  EXPECT_EQ(events[256], 0xAB);  // nothing written past the room
  // The dropped trade is visible only here: the result still says Events and reports the two that
  // fitted. Books differ, as a lack of room refuses them completely.
  EXPECT_EQ(state->counters.overflow, 1u);
  EXPECT_EQ(state->counters.trades, 2u);
}

TEST_P(DeribitMdFramesTest, Replies) {
  MdFrameResult r =
      parse(R"({"jsonrpc":"2.0","id":1003,"result":["book.A.100ms","ticker.A.100ms"],)"
            R"("usIn":1,"usOut":2})");
  EXPECT_EQ(r.kind, MdFrameKind::Handled);
  EXPECT_EQ(r.message_class, MdMessageClass::Reply);
  EXPECT_EQ(r.id, 1003);
  // Counts the elements of a result array; a result of another type, such as "ok" below, gives 0.
  EXPECT_EQ(r.result_count, 2u);
  EXPECT_FALSE(r.has_error);

  r = parse(
      R"({"jsonrpc":"2.0","error":{"message":"Invalid params","data":{"reason":"bad channel",)"
      R"("param":"channels"},"code":-32602},"id":1001})");
  EXPECT_EQ(r.kind, MdFrameKind::ErrorReply);
  EXPECT_EQ(r.message_class, MdMessageClass::Reply);
  EXPECT_EQ(r.id, 1001);
  EXPECT_TRUE(r.has_error);
  EXPECT_EQ(r.error_code, -32602);
  EXPECT_EQ(r.error_message, "Invalid params");
  // The reason is taken from the data object nested in the error. The id after the error and the
  // code after the data show that member order does not matter.
  EXPECT_EQ(r.error_reason, "bad channel");

  r = parse(R"({"id":"abc","error":{}})");
  // An empty error object is enough to make the reply an error, with code 0 and an empty message.
  EXPECT_EQ(r.kind, MdFrameKind::ErrorReply);
  EXPECT_EQ(r.id, -1);
  // An id that is a string is kept as text, while the numeric id stays at -1.
  EXPECT_EQ(r.id_text, "abc");
  EXPECT_EQ(r.error_code, 0);
  EXPECT_TRUE(r.error_message.empty());

  r = parse(R"({"id":12345678901234567890,"result":"ok"})");
  EXPECT_EQ(r.message_class, MdMessageClass::Reply);
  // The number is above the int64 range, so the id is given as -1 while the frame still counts as
  // a reply.
  EXPECT_EQ(r.id, -1);
  EXPECT_EQ(r.result_count, 0u);

  // A non-string method is no method.
  r = parse(R"({"method":5,"id":3,"result":[1]})");
  EXPECT_EQ(r.message_class, MdMessageClass::Reply);
  EXPECT_EQ(r.id, 3);
  EXPECT_EQ(r.result_count, 1u);
  EXPECT_EQ(state->counters.replies, 5u);

  // A JSON error met inside the reply ends the reading there.
  for (const char* text :
       {R"({"id":1001,"error":{"message":"x","data":N1{"reason":"y"},"code":1}})",
        R"({"id":1001,"error":{"code":1,"message":"x"}, ])", R"({"id":7,"result":[1,2})"}) {
    SCOPED_TRACE(text);
    r = parse(text);
    EXPECT_EQ(r.kind, MdFrameKind::Malformed);
    // The id had already been seen in these texts, but a reply that breaks later is not passed on
    // as one, and the count below stays at five.
    EXPECT_EQ(r.message_class, MdMessageClass::Ignored);
  }
  EXPECT_EQ(state->counters.replies, 5u);

  r = parse(R"({"jsonrpc":"2.0","result":[1,2]})");
  EXPECT_EQ(r.kind, MdFrameKind::Handled);
  // With neither a method nor an id there is no request to match, so the result is ignored.
  EXPECT_EQ(r.message_class, MdMessageClass::Ignored);
  EXPECT_EQ(r.id, -1);
  EXPECT_EQ(state->counters.ignored, 1u);
  EXPECT_EQ(state->counters.replies, 5u);
}

// True selects reading from the text and false the parser, so a failing test shows by its suffix
// which path broke. GoogleTest allows only letters, digits and underscores in these names.
INSTANTIATE_TEST_SUITE_P(Paths, DeribitMdFramesTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Text" : "Parser";
                         });

}  // namespace
}  // namespace quovix::venues::deribit::md_frames_test
