// Market-data streams of the exchange body in process: control messages, raw and combined
// delivery, the depth publisher's update ids across flushes, overflow and the skip fault,
// trades and book tickers.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/exchange_test_support.hpp"

namespace quovix::sim::server {
namespace {

using test::exchange_config;
using test::FakeSession;
using test::flow_order;

// Amounts and prices are integers with eight decimal places: this tick is 0.01 and the middle
// price is 60000.00, so five ticks below it prints as 59999.95000000.
constexpr int64_t kTick = 1'000'000;
constexpr int64_t kMid = 6'000'000'000'000;

// Runs one driver pass at the publisher's next flush time.
void flush(SimExchangeServer::Impl& s) { s.run_driver(s.publisher->next_flush_ns()); }

// The integer after "key": in text, or -1.
int64_t int_field(const std::string& text, const std::string& key) {
  // Takes the first match and is case sensitive, so "u" and "U" are different fields. The offset
  // skips two quotes and the colon besides the key. A value that is not a number makes stoll
  // throw.
  const std::size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + key.size() + 3));
}

std::vector<std::string> of_kind(const FakeSession& s, const std::string& marker) {
  std::vector<std::string> out;
  for (const std::string& t : s.texts) {
    if (t.find(marker) != std::string::npos) out.push_back(t);
  }
  return out;
}

// One session runs through the cases in order, so each list reply depends on the subscriptions
// made and removed before it.
TEST(MdControl, RepliesAsGoldenText) {
  SimExchangeServer::Impl s(exchange_config());
  FakeSession md("/ws");
  s.on_open(md);
  struct Case {
    const char* message;
    const char* reply;
  };
  // Names are kept as sent, so two spellings of one stream are two entries, while repeating a name
  // adds nothing. One unknown name refuses the whole request: the bookTicker sent along with a bad
  // name is missing from the later lists. An unknown method answers with the request's id, but a
  // malformed message answers with id null even if it had one.
  const Case cases[] = {
      {R"({"method":"SUBSCRIBE","params":["btcusdt@depth","ETHUSDT@trade"],"id":1})", R"({"result":null,"id":1})"},
      {R"({"method":"SUBSCRIBE","params":["btcusdt@depth"],"id":"a"})", R"({"result":null,"id":"a"})"},
      {R"({"method":"SUBSCRIBE","params":["btcusdt@bookTicker","btcusdt@Depth"],"id":2})",
       R"({"error":{"code":2,"msg":"Invalid request: unknown stream name"},"id":2})"},
      {R"({"method":"SUBSCRIBE","params":["btcusdt@depth@500ms"],"id":3})",
       R"({"error":{"code":2,"msg":"Invalid request: unknown stream name"},"id":3})"},
      {R"({"method":"SUBSCRIBE","params":[],"id":4})", R"({"result":null,"id":4})"},
      {R"({"method":"SUBSCRIBE","params":["BTCUSDT@depth","btcusdt@depth@100ms"]})", R"({"result":null,"id":null})"},
      {R"({"method":"LIST_SUBSCRIPTIONS","id":5})",
       R"({"result":["btcusdt@depth","ETHUSDT@trade","BTCUSDT@depth","btcusdt@depth@100ms"],"id":5})"},
      {R"({"method":"UNSUBSCRIBE","params":["ETHUSDT@trade","ethusdt@trade"],"id":6})", R"({"result":null,"id":6})"},
      {R"({"method":"LIST_SUBSCRIPTIONS","id":7})",
       R"({"result":["btcusdt@depth","BTCUSDT@depth","btcusdt@depth@100ms"],"id":7})"},
      {R"({"method":"subscribe","id":8})", R"({"error":{"code":1,"msg":"Invalid request: unknown method"},"id":8})"},
      {R"({"method":"SUBSCRIBE","params":[1],"id":9})",
       R"({"error":{"code":2,"msg":"Invalid request: malformed JSON or missing method"},"id":null})"},
      {R"({"params":[],"id":10})", R"({"error":{"code":2,"msg":"Invalid request: malformed JSON or missing method"},"id":null})"},
      {R"(["SUBSCRIBE"])", R"({"error":{"code":2,"msg":"Invalid request: malformed JSON or missing method"},"id":null})"},
      {R"({"method":"SUBSCRIBE","params":"btcusdt@depth","id":11})",
       R"({"error":{"code":2,"msg":"Invalid request: malformed JSON or missing method"},"id":null})"},
      {R"({"method":"LIST_SUBSCRIPTIONS","other":{"x":[1]},"id": 12 })",
       R"({"result":["btcusdt@depth","BTCUSDT@depth","btcusdt@depth@100ms"],"id":12})"},
  };
  for (const Case& c : cases) {
    s.on_text(md, c.message);
    ASSERT_FALSE(md.texts.empty());
    EXPECT_EQ(md.texts.back(), c.reply) << c.message;
    md.texts.clear();
  }
}

// The sessions open in the constructor body, after the server and both sessions have been built.
class Depth : public testing::Test {
 protected:
  Depth() : s(config()) {
    s.on_open(raw);
    s.on_open(combined);
  }
  // Static because it supplies the server's constructor argument while the fixture is still being
  // built.
  static SimConfig config() {
    SimConfig c = exchange_config();
    c.depth_snapshot_flushed = true;
    return c;
  }
  // Rises by one with each order, so the fourth order of a test has key 4 and can be cancelled by
  // that number.
  uint64_t key = 1;
  sim::SubmitResult order(uint8_t side, int64_t ticks_from_mid, int64_t qty) {
    return flow_order(s, 0, side, kMid + ticks_from_mid * kTick, qty, key++);
  }

  SimExchangeServer::Impl s;
  FakeSession raw{"/ws/btcusdt@depth/btcusdt@trade/btcusdt@bookTicker"};
  // Names the same stream twice, with and without the speed suffix, plus one symbol that gets no
  // orders.
  FakeSession combined{"/stream?streams=btcusdt@depth/btcusdt@depth@100ms/ethusdt@depth"};
};

TEST_F(Depth, RawAndCombinedDeliveryOfOneFlush) {
  order(0, -5, 1000);
  order(0, -5, 2000);  // the same price again: one entry with the last total
  order(1, 5, 3000);
  order(0, -6, 1000);
  s.engine->cancel(0, 4, 0);  // emptied within the period: listed with total 0
  flush(s);
  const auto raw_depth = of_kind(raw, "depthUpdate");
  ASSERT_EQ(raw_depth.size(), 1u);
  // Four orders and one cancel make five book changes, hence U 1 and u 5. The two bids at 59999.95
  // add up to 3,000 units, printed as 0.00003000.
  const std::string body =
      R"("s":"BTCUSDT","U":1,"u":5,"b":[["59999.95000000","0.00003000"],["59999.94000000","0.00000000"]],"a":[["60000.05000000","0.00003000"]]})";
  // The 23 characters end just before the event time, which is left out of the comparison; the
  // rest is compared from the symbol on.
  EXPECT_EQ(raw_depth[0].substr(0, 23), R"({"e":"depthUpdate","E":)");
  EXPECT_EQ(raw_depth[0].substr(raw_depth[0].find("\"s\"")), body);
  // An upper-case B key appears in book tickers but not in this session's depth or trade messages.
  const auto tickers = of_kind(raw, "\"B\"");
  ASSERT_EQ(tickers.size(), 1u);
  EXPECT_EQ(tickers[0],
            R"({"u":5,"s":"BTCUSDT","b":"59999.95000000","B":"0.00003000","a":"60000.05000000","A":"0.00003000"})");

  // Two names of one stream: the update twice, under each name; nothing for ethusdt.
  ASSERT_EQ(combined.texts.size(), 2u);
  EXPECT_TRUE(combined.texts[0].starts_with(R"({"stream":"btcusdt@depth","data":{"e":"depthUpdate","E":)"));
  EXPECT_TRUE(combined.texts[1].starts_with(R"({"stream":"btcusdt@depth@100ms","data":{"e":"depthUpdate","E":)"));
  EXPECT_EQ(combined.texts[1].substr(combined.texts[1].find("\"s\"")), body + "}");
  // Counts the update once, although three stream names received it.
  EXPECT_EQ(s.live.depth_diffs, 1u);
  EXPECT_EQ(s.live.tickers, 1u);

  // Nothing changed: neither an update nor a ticker.
  raw.texts.clear();
  flush(s);
  EXPECT_TRUE(raw.texts.empty());
}

TEST_F(Depth, TradesCarryTheMakerFlag) {
  order(0, -1, 5000);
  order(1, 1, 5000);
  // Hits the resting bid at 59999.99. The buyer is the maker there, so m is true; the next order
  // lifts the ask and gives false.
  order(1, -1, 1000);  // sell taker
  order(0, 1, 2000);   // buy taker
  const auto trades = of_kind(raw, R"("e":"trade")");
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_NE(trades[0].find(R"("s":"BTCUSDT","t":1,"p":"59999.99000000","q":"0.00001000","T":)"), std::string::npos)
      << trades[0];
  EXPECT_NE(trades[0].find(R"("m":true,"M":true})"), std::string::npos);
  EXPECT_NE(trades[1].find(R"("m":false,"M":true})"), std::string::npos);
  EXPECT_EQ(int_field(trades[0], "E"), int_field(trades[0], "T"));
  EXPECT_EQ(s.live.trades, 2u);
}

// Consecutive updates chain U = previous u + 1, and the flushed REST depth answers the
// last u; gaps only where an overflow or the skip fault lay.
TEST_F(Depth, UpdateIdsChainAcrossFlushesWithOneGapPerFault) {
  uint64_t rng = 12345;
  auto next = [&] {
    // A linear congruential generator with a fixed start, so the stream repeats. Its low bits have
    // short periods, so the upper 31 are used.
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    return rng >> 33;
  };
  auto random_period = [&] {
    for (int k = 0; k < 20; ++k) {
      const uint8_t side = next() & 1;
      // Between 10 and 49 ticks away from the middle, buys below and sells above, so these orders
      // never cross and the book only grows.
      const int64_t ticks = static_cast<int64_t>(next() % 40) + 10;
      order(side, side == 0 ? -ticks : ticks, static_cast<int64_t>(next() % 5 + 1) * 1000);
    }
    flush(s);
  };
  for (int p = 0; p < 30; ++p) random_period();
  s.skip_depth_armed = true;
  random_period();
  for (int p = 0; p < 5; ++p) random_period();
  // 1,025 distinct bid prices in one period: that period is not published.
  for (int64_t i = 0; i < 1'025; ++i) order(0, -100 - i, 1000);
  flush(s);
  for (int p = 0; p < 5; ++p) random_period();

  const auto updates = of_kind(raw, "depthUpdate");
  // 42 periods are flushed and 40 published: the one with the skip armed and the one that
  // overflowed are missing.
  ASSERT_EQ(updates.size(), 30u + 5u + 5u);
  int gaps = 0;
  for (std::size_t i = 1; i < updates.size(); ++i) {
    const int64_t u_prev = int_field(updates[i - 1], "u");
    const int64_t first = int_field(updates[i], "U");
    EXPECT_GE(first, u_prev + 1);
    // Adds 1 when the ids do not join up. The skip and the overflow each swallow a range, which
    // makes two gaps.
    gaps += first != u_prev + 1;
  }
  EXPECT_EQ(gaps, 2);
  EXPECT_EQ(s.live.skipped_depth_updates, 1u);
  EXPECT_EQ(s.publisher->snapshots(), 1u);

  const auto answer = test::rest(s, RestEndpoint::Depth, "symbol=BTCUSDT&limit=5", false);
  EXPECT_EQ(int_field(answer.body, "lastUpdateId"), int_field(updates.back(), "u"));
}

TEST(DepthPublisherUnit, OverflowSetsOnceAndEmptySidePublishesZero) {
  sim::OrderBook book(1, &sim::null_matching_sink());
  // Stores the events and, beside each, its number of bid and ask entries, so the test can look at
  // them after the flush.
  struct Sink : BookEventSink {
    std::vector<BookEvent> events;
    std::vector<uint32_t> levels;
    void on_book_event(const BookEvent& e) override {
      events.push_back(e);
      levels.push_back(e.bid_count + e.ask_count);
    }
  } sink;
  // The book itself never gets an order. The test calls on_level directly, so the publisher
  // collects changes while both sides of the book stay empty.
  DepthPublisher p(book, 1, 1'000'000, 0, &sink);
  // No baseline yet: the first flush is a snapshot.
  p.flush(1'000'000);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(static_cast<int>(sink.events[0].header.type), kBookSnapshot);
  EXPECT_EQ(sink.events[0].header.flags, kSnapshotFlag);
  EXPECT_EQ(sink.events[0].header.length, 128u);  // 96 rounded up to 64s
  // Fills one side with 1,024 distinct prices, the most it takes without overflowing. The order at
  // 5000 below is the 1,025th.
  for (int64_t i = 0; i < 1'024; ++i) p.on_level(0, 1, 1000 + i, 5, static_cast<uint64_t>(i + 1));
  EXPECT_FALSE(p.diff(0).overflow);
  p.on_level(0, 1, 1000, 7, 1'025);  // an existing price: no new entry
  EXPECT_FALSE(p.diff(0).overflow);
  EXPECT_EQ(p.diff(0).sides[1].changes[0].total, 7);
  p.on_level(0, 1, 5000, 5, 1'026);
  EXPECT_TRUE(p.diff(0).overflow);
  // The last update id still advances after the overflow, so the snapshot that follows can stand
  // for the newest state.
  EXPECT_EQ(p.diff(0).last_update_id, 1'026u);
  // A late flush skips the missed periods.
  p.flush(10'500'000);
  // The period is 1,000,000 ns. A flush at 10,500,000 sets the next one to 11,000,000, the next
  // multiple, instead of working through 2,000,000, 3,000,000 and so on.
  EXPECT_EQ(p.next_flush_ns(), 11'000'000);
  ASSERT_EQ(sink.events.size(), 2u);
  // After an overflow the flush sends a snapshot in place of a difference, then clears the flag
  // and the collected changes. That is why the count of differences stays 0.
  EXPECT_EQ(static_cast<int>(sink.events[1].header.type), kBookSnapshot);
  EXPECT_FALSE(p.diff(0).overflow);
  EXPECT_EQ(p.diff(0).sides[1].count, 0u);
  EXPECT_EQ(p.diffs(), 0u);
  EXPECT_EQ(p.tickers(), 0u);  // the book stayed empty: (0, 0) both sides, as published at first
}

}  // namespace
}  // namespace quovix::sim::server
