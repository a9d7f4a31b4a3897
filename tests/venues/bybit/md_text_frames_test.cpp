// The compact-text readers against the parser's readers: a frame the text readers take
// must read to the same status, head, counters, ticker fields and event bytes through the
// parser; a frame they leave must leave the counters untouched.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <simdjson.h>

#include "venues/bybit/md_frames.hpp"

namespace quovix::venues::bybit::md_text_frames_test {
namespace {

namespace od = simdjson::ondemand;

// Other stands for a topic that neither side has a reader for; both then leave the frame unread.
enum class Kind : uint8_t { Book, Trades, Ticker, Other };

// Topics starting with "orderbook.1." are kept out of Book and end as Other, so
// "orderbook.50.BTCUSDT" is a book here and "orderbook.1.BTCUSDT" is not. An empty topic falls
// through to Other as well.
Kind kind_of(std::string_view topic) {
  if (topic.starts_with("orderbook.") && !topic.starts_with("orderbook.1.")) return Kind::Book;
  if (topic.starts_with("publicTrade.")) return Kind::Trades;
  if (topic.starts_with("tickers.")) return Kind::Ticker;
  return Kind::Other;
}

// One reader's answer for one frame.
struct Reading {
  // For books and trades through the parser this is derived from r.status; the text readers return
  // it directly. Every early return leaves it false.
  bool read = false;  // Events (books, trades) or true (tickers)
  // The ticker readers give no MdParseResult, so for a ticker this keeps its default on both
  // sides.
  MdParseResult r;
  MdFrameHead head;
  // Starts from the default for each reading, so counts from the two readers of one frame never
  // add up in one place.
  MdFrameCounters counters;
  TickerFields ticker{};
  std::vector<uint8_t> bytes;  // the events written, when read
};

// Holds one frame and reads it either way. frame_ is a view into buffer_, so buffer_ must not
// change once the constructor is done. Each reading works on its own Reading and its own event
// buffer.
class Readers {
 public:
  // The receive buffer keeps readable bytes behind the frame; they are not zeros.
  explicit Readers(const std::string& text) : buffer_(text) {
    // simdjson may load whole blocks behind the end of the text and needs this room as padding.
    // The filler is a structural JSON byte, so a reader that runs past the frame meets something
    // that looks like JSON, not a terminator.
    buffer_.append(64, ']');
    // Taken after the append, which may move the string's storage, and with the original length,
    // so the filler is not part of the frame.
    frame_ = std::string_view(buffer_.data(), text.size());
  }

  // As the handler reads a frame through the parser: one On-Demand parse, "topic" looked
  // up, the topic's reader.
  Reading parsed() {
    Reading out;
    od::document doc;
    od::object root;
    // Length and capacity differ by the 64 filler bytes; that difference is what tells simdjson
    // the padding is there.
    const simdjson::padded_string_view view(buffer_.data(), frame_.size(), buffer_.size());
    std::string_view topic;
    // The checks run left to right and stop at the first failure, which returns an unread Reading
    // with untouched counters. The unordered lookup finds "topic" wherever it stands in the
    // object, so this path also gets past frames that do not begin with it.
    if (parser_.iterate(view).get(doc) != simdjson::SUCCESS ||
        doc.get_object().get(root) != simdjson::SUCCESS ||
        root.find_field_unordered("topic").get_string().get(topic) != simdjson::SUCCESS) {
      return out;
    }
    Fill fill;
    // The context points into out and fill, so both must exist before it and outlive the reader
    // call.
    const MdFrameContext ctx = context(out, fill.events);
    switch (kind_of(topic)) {
      case Kind::Book:
        // The book reader is handed no root, only the context with the raw frame, unlike the trade
        // and ticker readers, which carry on from the object opened above.
        out.r = parse_orderbook(ctx, out.head, MdParseResult{});
        out.read = out.r.status == MdParseStatus::Events;
        break;
      case Kind::Trades:
        out.r = parse_public_trades(ctx, root, out.head, MdParseResult{});
        out.read = out.r.status == MdParseStatus::Events;
        break;
      case Kind::Ticker:
        // Returns a plain bool and writes no events; what it read is in head and ticker.
        out.read = parse_ticker(frame_, root, false, out.head, out.ticker);
        break;
      case Kind::Other:
        break;
    }
    // Must come after the switch, since it looks at read and r to decide how many bytes to copy.
    // The event buffer is gone once this method returns.
    fill.keep(out);
    return out;
  }

  // The text readers alone.
  Reading compact() {
    Reading out;
    Fill fill;
    const MdFrameContext ctx = context(out, fill.events);
    // The topic is taken from the raw text, with no simdjson parse on this path. If it does not
    // give a known kind, the frame counts as left.
    const std::string_view topic = md_text_topic(frame_);
    switch (kind_of(topic)) {
      case Kind::Book:
        // The roles are turned round compared with parse_orderbook: the return value says whether
        // the frame was taken, and the result comes back through the last argument. When it is
        // false, out.r is not looked at.
        out.read = parse_orderbook_text(ctx, out.head, MdParseResult{}, out.r);
        break;
      case Kind::Trades:
        out.read = parse_public_trades_text(ctx, out.head, MdParseResult{}, out.r);
        break;
      case Kind::Ticker:
        // Needs neither context nor event buffer, so a ticker reading has no counters or event
        // bytes of its own to compare.
        out.read = parse_ticker_text(frame_, out.head, out.ticker);
        break;
      case Kind::Other:
        break;
    }
    fill.keep(out);
    return out;
  }

 private:
  // An event buffer whose bytes are not zero to begin with.
  struct Fill {
    // Both readings start from the same pattern. If one reader writes a zero into a byte of an
    // event and the other leaves that byte unset, the results are 0x00 and 0xAB and the comparison
    // fails; a zeroed buffer would hide it.
    Fill() { std::memset(events, 0xAB, sizeof events); }
    void keep(Reading& out) const {
      // A reader may have written some events before giving up on a frame; those bytes are
      // dropped, as only a frame that was read has events to compare.
      if (!out.read) return;
      // r.bytes is used as a length only when the status says there are events.
      const std::size_t n = out.r.status == MdParseStatus::Events ? out.r.bytes : 0;
      out.bytes.assign(events, events + n);
    }
    alignas(64) uint8_t events[kMdEventBufferBytes];
  };

  // The instrument, venue and receive times go to both readers as the same fixed values. Event
  // bytes are compared whole, so a value taken from a real clock at each call would make equal
  // readings differ.
  MdFrameContext context(Reading& out, uint8_t* events) {
    MdFrameContext ctx;
    ctx.counters = &out.counters;
    ctx.instrument = 7;
    ctx.venue = 3;
    ctx.recv_wall_ns = 1'700'000'000'123'456'789;
    ctx.recv_tsc = 0x1234'5678'9ABC;
    ctx.frame = frame_;
    ctx.events = events;
    ctx.capacity = kMdEventBufferBytes;
    return ctx;
  }

  std::string buffer_;
  std::string_view frame_;
  // Owns the memory that On-Demand documents and their strings refer to, so it has to outlive the
  // document in parsed().
  od::parser parser_;
};

// Comparing raw bytes holds only while MdFrameCounters has no padding; padding bytes could differ
// between two equal sets of counters.
bool same_counters(const MdFrameCounters& a, const MdFrameCounters& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Field by field: the struct has padding. The rate bit for bit, so that a NaN read from
// "nan" matches itself.
bool same_ticker(const TickerFields& a, const TickerFields& b) {
  // Comparing bits also tells -0.0 from 0.0, which == would call equal. A field added to
  // TickerFields is checked only once it is named here.
  return a.mark_price == b.mark_price && a.index_price == b.index_price &&
         std::memcmp(&a.funding_rate, &b.funding_rate, sizeof a.funding_rate) == 0 &&
         a.next_funding_ms == b.next_funding_ms && a.funding_interval_ns == b.funding_interval_ns &&
         a.single_open_interest == b.single_open_interest && a.open_interest == b.open_interest &&
         a.present == b.present && a.emptied == b.emptied && a.cross_seq == b.cross_seq;
}

// The rule for one frame; true when the text readers took it.
bool check_frame(const std::string& text) {
  auto readers = std::make_unique<Readers>(text);
  // Both readings are made from the same bytes in the same buffer, each with fresh counters.
  const Reading c = readers->compact();
  const Reading p = readers->parsed();
  if (!c.read) {
    // If a frame left here had already been counted, reading it again through the parser would
    // count it twice.
    EXPECT_TRUE(same_counters(c.counters, MdFrameCounters{})) << "counted without reading";
    return false;
  }
  // The rule runs one way only. The parser may read a frame that the text readers leave, such as
  // one with a blank after a colon, but not the reverse.
  EXPECT_TRUE(p.read) << "taken from the text, refused by the parser's reading";
  // The failure is already recorded, and an unread p holds nothing worth comparing. The answer is
  // still true, because the text readers did take the frame.
  if (!p.read) return true;
  // The checks below run for every kind. Parts that a kind does not fill keep their defaults on
  // both sides and match trivially.
  EXPECT_EQ(c.r.status, p.r.status);
  EXPECT_EQ(c.r.kind, p.r.kind);
  EXPECT_EQ(c.r.bytes, p.r.bytes);
  EXPECT_EQ(c.r.count, p.r.count);
  EXPECT_EQ(c.head.ok, p.head.ok);
  EXPECT_EQ(c.head.ts_ms, p.head.ts_ms);
  EXPECT_EQ(c.head.snapshot, p.head.snapshot);
  EXPECT_TRUE(same_counters(c.counters, p.counters));
  // Covers each byte of each event, including those no single field check would name.
  EXPECT_EQ(c.bytes, p.bytes);
  EXPECT_TRUE(same_ticker(c.ticker, p.ticker));
  return true;
}

// Type and data go in as they are, without escaping. A tail is placed directly behind data, so it
// must be empty or begin with a comma.
std::string book(const std::string& type, const std::string& data,
                 const std::string& tail = R"(,"cts":1672304484976)") {
  return R"({"topic":"orderbook.50.BTCUSDT","type":")" + type +
         R"(","ts":1672304484978,"data":)" + data + tail + "}";
}

// b and a are whole JSON arrays. ids is a list of members without a leading comma and comes last,
// so a case can drop "seq" or add nested extras there.
std::string sides(const std::string& b, const std::string& a,
                  const std::string& ids = R"("u":18521288,"seq":7961638724)") {
  return R"({"s":"BTCUSDT","b":)" + b + R"(,"a":)" + a + "," + ids + "}";
}

// "[["<from>.5","0.25"],...]"
std::string ladder(int from, int count) {
  // Prices rise by one from the start: ladder(7, 3) gives 7.5, 8.5 and 9.5, each with size 0.25. A
  // count of 0 gives an empty array.
  std::string s = "[";
  for (int i = 0; i < count; ++i) {
    if (i != 0) s += ',';
    s += "[\"" + std::to_string(from + i) + ".5\",\"0.25\"]";
  }
  return s + "]";
}

// The second level has a size of zero, so the plain book cases cover that form too.
const std::string kLevels = R"([["16493.50","0.006"],["16493.00","0"]])";
const std::string kAsks = R"([["16611.00","0.029"],["16612.00","0.213"]])";

std::string trade(int i) {
  return R"({"T":167230448)" + std::to_string(1000 + i) +
         R"(,"s":"BTCUSDT","S":")" + (i % 2 != 0 ? "Sell" : "Buy") + R"(","v":"0.00)" +
         std::to_string(1 + i % 9) + R"(","p":"16578.)" + std::to_string(10 + i % 90) +
         R"(","L":"PlusTick","i":"20f43950-d8dd-5b31-9112-a178eb6023a)" + std::to_string(i % 10) +
         R"(","BT":false,"seq":1979347)" + std::to_string(1000 + i) + "}";
}

// The list is put in unchecked, so cases can pass an empty array or one whose element is no
// object.
std::string trades(const std::string& list) {
  return R"({"topic":"publicTrade.BTCUSDT","type":"snapshot","ts":1672304486868,"data":)" +
         list + "}";
}

std::string trade_list(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i != 0 ? "," : "") + trade(i);
  return s + "]";
}

// Not every value is a text: there is a null and a nested object among the members, so a reader
// cannot assume that quotes alternate between key and value.
const std::string kTickerData =
    R"({"symbol":"BTCUSDT","tickDirection":"PlusTick","price24hPcnt":"0.017103",)"
    R"("lastPrice":"17216.00","markPrice":"17217.33","indexPrice":"17227.36",)"
    R"("openInterest":"68744.761","openInterestValue":"1183601235.91",)"
    R"("nextFundingTime":"1673280000000","fundingRate":"-0.0000125",)"
    R"("fundingIntervalHour":"8","bid1Size":"9.9","curPreListingPhase":null,)"
    R"("singleOpenInterest":"34372.3805","fundingCap":{"x":[1]}})";

// Every member a text, as the venue sends a linear ticker: read pair by pair from the quotes.
const std::string kTickerTexts =
    R"({"symbol":"BTCUSDT","tickDirection":"PlusTick","price24hPcnt":"0.017103",)"
    R"("lastPrice":"17216.00","prevPrice24h":"16926.50","markPrice":"17217.33",)"
    R"("indexPrice":"17227.36","openInterest":"68744.761","openInterestValue":"1183601235.91",)"
    R"("turnover24h":"1570383121.943499","volume24h":"91705.276","nextFundingTime":"1673280000000",)"
    R"("fundingRate":"-0.0000125","fundingIntervalHour":"8","fundingCap":"0.005",)"
    R"("bid1Price":"17215.50","bid1Size":"84.489","ask1Price":"17216.00","ask1Size":"83.020",)"
    R"("preOpenPrice":"","preQty":"","curPreListingPhase":"","singleOpenInterest":"34372.3805"})";

// Here "ts" stands last, behind data and the tail, whereas the book and trade frames carry it
// before data.
std::string ticker(const std::string& type, const std::string& data,
                   const std::string& tail = R"(,"cs":24987956059)") {
  return R"({"topic":"tickers.BTCUSDT","type":")" + type + R"(","data":)" + data + tail +
         R"(,"ts":1673272861686})";
}

struct Case {
  const char* name;
  std::string frame;
  // A true case also has to match the parser in full; a false case only has to leave the counters
  // alone, whatever the parser makes of it.
  bool taken;  // whether the text readers must take it
};

// Repeated members are treated by level. A second "topic", "type", "ts" or "data" at the top of a
// book makes the text reader leave the frame, while a repeat inside a trade or a ticker's data is
// taken and must give what the parser gives.
TEST(MdTextFramesTest, CompactFramesReadAsTheParserReadsThemAndOthersAreLeft) {
  const std::string delta = book("delta", sides(kLevels, kAsks));
  // Limits are tried on both sides: 1024 levels taken, 1025 left; u of 2^64 - 1 taken, one more
  // left. An interval of 2562047 hours is about 9.2233692e18 ns and fits a signed 64-bit count,
  // whose maximum is about 9.2233720e18; 2562048 hours is about 9.2233728e18 and does not.
  const Case cases[] = {
      {"book delta", delta, true},
      {"book snapshot without cts", book("snapshot", sides(kLevels, kAsks), ""), true},
      {"book without seq", book("delta", sides(kLevels, kAsks, R"("u":5)")), true},
      {"book with nested extras",
       book("delta", sides(kLevels, kAsks, R"("u":5,"x":{"y":[1,{"z":null}]})"),
            R"(,"cts":1,"extra":[true,"t"])"),
       true},
      {"book of empty sides", book("delta", sides("[]", "[]")), true},
      {"book of 1024 levels a side", book("snapshot", sides(ladder(1, 1024), ladder(5000, 1024))),
       true},
      {"book of 1025 bids", book("snapshot", sides(ladder(1, 1025), kAsks)), false},
      {"book ids at 64 bits", book("delta", sides(kLevels, kAsks,
                                                  R"("u":18446744073709551615,"seq":0)")),
       true},
      {"book id past 64 bits",
       book("delta", sides(kLevels, kAsks, R"("u":18446744073709551616)")), false},
      {"book negative ts", R"({"topic":"orderbook.50.X","type":"delta","ts":-5,"data":)" +
                               sides(kLevels, kAsks) + "}",
       true},
      {"book type not snapshot", book("Snapshot", sides(kLevels, kAsks)), true},
      {"asks before bids",
       book("delta", R"({"a":)" + kAsks + R"(,"b":)" + kLevels + R"(,"u":5})"), false},
      {"blank after a colon", book("delta", sides(kLevels, kAsks, R"("u": 5)")), false},
      {"blank before the frame", " " + delta, false},
      {"escaped price", book("delta", sides(R"([["1\u0036493.5","1"]])", kAsks)), false},
      {"exponent price", book("delta", sides(R"([["1e5","1"]])", kAsks)), false},
      {"leading zero price", book("delta", sides(R"([["01.5","1"]])", kAsks)), false},
      {"negative size", book("delta", sides(R"([["1.5","-1"]])", kAsks)), false},
      {"nine fraction digits", book("delta", sides(R"([["1.123456789","1"]])", kAsks)), false},
      {"three strings a level", book("delta", sides(R"([["1","2","3"]])", kAsks)), false},
      {"u of another type", book("delta", sides(kLevels, kAsks, R"("u":1.5)")), false},
      {"cts of another type", book("delta", sides(kLevels, kAsks), R"(,"cts":1.5)"), false},
      {"ts as text", R"({"topic":"orderbook.50.X","type":"delta","ts":"1","data":)" +
                         sides(kLevels, kAsks) + "}",
       false},
      {"topic twice", book("delta", sides(kLevels, kAsks), R"(,"topic":"x")"), false},
      {"data twice", book("delta", sides(kLevels, kAsks), ",\"data\":" + sides(kLevels, kAsks)),
       false},
      {"a byte after the frame", delta + "x", false},
      {"non-ASCII in a skipped text", book("delta", R"({"s":"BTC)" "\xc3\xa9" R"(","b":)" +
                                                        kLevels + R"(,"a":[],"u":5})"),
       false},
      {"invalid UTF-8 in a skipped text",
       book("delta", R"({"s":"BTC)" "\xff" R"(","b":)" + kLevels + R"(,"a":[],"u":5})"), false},
      {"type twice", book("delta", sides(kLevels, kAsks), R"(,"type":"snapshot")"), false},
      {"ts twice", book("delta", sides(kLevels, kAsks), R"(,"ts":1)"), false},
      {"ts after data", R"({"topic":"orderbook.50.X","type":"snapshot","data":)" +
                            sides(kLevels, kAsks) + R"(,"ts":1672304484978})",
       true},
      {"type after ts", R"({"topic":"orderbook.50.X","ts":1672304484978,"type":"snapshot",)"
                        R"("data":)" + sides(kLevels, kAsks) + "}",
       true},
      {"type of another type", R"({"topic":"orderbook.50.X","type":1,"ts":1,"data":)" +
                                   sides(kLevels, kAsks) + "}",
       false},
      {"ts first after topic", R"({"topic":"orderbook.50.X","ts":-1,"data":)" +
                                   sides(kLevels, kAsks) + R"(,"type":"delta"})",
       true},
      {"topic alone", R"({"topic":"orderbook.50.X"})", false},
      {"topic not first", R"({"type":"delta","topic":"orderbook.50.X","ts":1,"data":)" +
                              sides(kLevels, kAsks) + "}",
       false},

      {"one trade", trades(trade_list(1)), true},
      {"a hundred trades", trades(trade_list(100)), true},
      {"trades filling the buffer", trades(trade_list(kMdEventBufferBytes / kEventBytes)), true},
      {"one trade past the buffer", trades(trade_list(kMdEventBufferBytes / kEventBytes + 1)),
       false},
      {"trade keys in another order",
       trades(R"([{"i":"9","seq":4,"p":"1.5","v":"2","S":"Sell","T":1672304486865}])"), true},
      {"trade member sent twice",
       trades(R"([{"T":1672304486865,"s":"X","S":"Buy","v":"2","p":"1.5","L":"","i":"9",)"
              R"("p":"3.25","S":"Sell","seq":4}])"),
       true},
      {"trade without seq",
       trades(R"([{"T":1,"s":"X","S":"Buy","v":"2","p":"1.5","L":"","i":"77"}])"), true},
      {"trade seq of another type",
       trades(R"([{"T":1,"s":"X","S":"Buy","v":"2","p":"1.5","L":"","i":"7","seq":1.5}])"),
       false},
      {"trade flag true",
       trades(R"([{"T":1,"s":"X","S":"Buy","v":"2","p":"1.5","L":"","i":"7","BT":true,)"
              R"("seq":4}])"),
       true},
      {"trade flag without seq",
       trades(R"([{"T":1,"s":"X","S":"Buy","v":"2","p":"1.5","L":"","i":"7","BT":false}])"),
       true},
      {"trade seq twice behind the flag",
       trades(R"([{"T":1,"s":"X","S":"Buy","v":"2","p":"1.5","L":"","i":"7","BT":false,)"
              R"("seq":4,"seq":5}])"),
       true},
      {"trade member between flag and seq",
       trades(R"([{"T":1,"s":"X","S":"Buy","v":"2","p":"1.5","L":"","i":"7","BT":false,)"
              R"("x":[1,{"y":2}],"seq":6}])"),
       true},
      {"trade seq before the flag",
       trades(R"([{"T":1,"s":"X","S":"Buy","v":"2","p":"1.5","L":"","i":"7","seq":8,)"
              R"("BT":false}])"),
       true},
      {"trade flag of another form",
       trades(R"([{"T":1,"s":"X","S":"Buy","v":"2","p":"1.5","L":"","i":"7","BT":"no",)"
              R"("seq":9}])"),
       true},
      {"trade seq of another type behind the flag",
       trades(R"([{"T":1,"s":"X","S":"Buy","v":"2","p":"1.5","L":"","i":"7","BT":false,)"
              R"("seq":-1}])"),
       false},
      {"trade T twice",
       trades(R"([{"T":1,"s":"X","S":"Buy","v":"2","p":"1.5","L":"","i":"7","BT":false,)"
              R"("seq":9,"T":2}])"),
       true},
      {"trade without T", trades(R"([{"S":"Buy","v":"2","p":"1.5","i":"7"}])"), false},
      {"trade T past the ns range",
       trades(R"([{"T":9223372036854775,"S":"Buy","v":"2","p":"1.5","i":"7"}])"), false},
      {"trade id escaped", trades(R"([{"T":1,"S":"Buy","v":"2","p":"1.5","i":"\u0037"}])"),
       false},
      {"no trades", trades("[]"), false},
      {"a trade no object", trades(R"([1])"), false},

      {"ticker snapshot", ticker("snapshot", kTickerData), true},
      {"ticker of texts only", ticker("snapshot", kTickerTexts), true},
      {"ticker of texts only, a text escaped behind the data",
       ticker("snapshot", kTickerTexts, R"(,"cs":24987956059,"x":"\u0041")"), false},
      {"ticker of texts only, a number last",
       ticker("snapshot", kTickerTexts.substr(0, kTickerTexts.size() - 1) + R"(,"n":1})"), true},
      {"ticker delta", ticker("delta", R"({"symbol":"BTCUSDT","markPrice":"17217.5"})"), true},
      {"ticker emptied and sent twice",
       ticker("delta", R"({"markPrice":"1","indexPrice":"","markPrice":"","fundingRate":"1e-5"})"),
       true},
      {"ticker without cs", ticker("snapshot", kTickerData, ""), true},
      {"ticker cs of another type", ticker("snapshot", kTickerData, R"(,"cs":-1)"), false},
      {"ticker bad rate", ticker("snapshot", R"({"fundingRate":"abc"})"), false},
      {"ticker zero interval", ticker("snapshot", R"({"fundingIntervalHour":"0"})"), false},
      {"ticker keys a byte off long ones",
       ticker("snapshot", R"({"fundingIntervalHoux":"0","singleOpenInterext":"x"})"), true},
      {"ticker data null", ticker("snapshot", "null"), false},
      {"ticker mark of another type", ticker("snapshot", R"({"markPrice":17217.5})"), false},
      // The rate and funding figures in every form a word read could get wrong.
      {"ticker rates in other forms",
       ticker("snapshot", R"({"fundingRate":"00.5","fundingRate":".5","fundingRate":"1.",)"
                          R"("fundingRate":"-0","fundingRate":"1E+2"})"),
       true},
      {"ticker rate with a plus sign", ticker("snapshot", R"({"fundingRate":"+1"})"), false},
      {"ticker rate of many digits",
       ticker("snapshot", R"({"fundingRate":"0.00012345678901234567"})"), true},
      {"ticker rate of 15 and 16 digits",
       ticker("snapshot", R"({"fundingRate":"0.12345678901234","fundingRate":"9.876543210987654"})"),
       true},
      {"ticker rate with a stray byte", ticker("snapshot", R"({"fundingRate":"0.1x"})"), false},
      {"ticker funding time with leading zeros",
       ticker("snapshot", R"({"nextFundingTime":"0001673280000000"})"), true},
      {"ticker funding time of 8, 16 and 17 digits",
       ticker("snapshot", R"({"nextFundingTime":"16732800","nextFundingTime":"1673280000000000",)"
                          R"("nextFundingTime":"16732800000000001"})"),
       true},
      {"ticker funding time negative", ticker("snapshot", R"({"nextFundingTime":"-5"})"), true},
      {"ticker funding time of 20 digits",
       ticker("snapshot", R"({"nextFundingTime":"99999999999999999999"})"), false},
      {"ticker funding time not a number", ticker("snapshot", R"({"nextFundingTime":"12a"})"),
       false},
      {"ticker interval at the ns range",
       ticker("snapshot", R"({"fundingIntervalHour":"00002562047"})"), true},
      {"ticker interval past the ns range",
       ticker("snapshot", R"({"fundingIntervalHour":"2562048"})"), false},
      {"ticker interval negative", ticker("snapshot", R"({"fundingIntervalHour":"-8"})"), false},
  };
  for (const Case& c : cases) {
    // Names the case in failures raised inside check_frame too, which knows only the frame's text.
    SCOPED_TRACE(c.name);
    // Pinning the answer matters as much as the comparison: a text reader that left every frame
    // would pass check_frame without reading anything.
    EXPECT_EQ(check_frame(c.frame), c.taken);
  }
}

// Comparing two readers cannot show a mistake both make, so this test holds the event bytes
// against figures worked out by hand from trade(0) and trade(1).
TEST(MdTextFramesTest, TakenFramesGiveTheDocumentedFigures) {
  // One trade read from the text, its event checked at the documented offsets.
  auto readers = std::make_unique<Readers>(trades(trade_list(2)));
  const Reading r = readers->compact();
  // These stop the test at once, since the reads below would run past the end of a missing or
  // short byte vector.
  ASSERT_TRUE(r.read);
  ASSERT_EQ(r.r.count, 2u);
  ASSERT_EQ(r.bytes.size(), 2 * kEventBytes);
  // Copies the eight bytes out instead of casting the pointer, which keeps clear of alignment and
  // aliasing rules. The value is read in the host's byte order.
  const auto i64 = [&](std::size_t off) {
    int64_t v;
    std::memcpy(&v, r.bytes.data() + off, 8);
    return v;
  };
  // Offsets from kEventBytes on belong to the second event, made from trade(1).
  EXPECT_EQ(i64(kEventBytes + 24), 19'793'471'001);                // sequence
  // T is in milliseconds: 1672304481001 times 1,000,000.
  EXPECT_EQ(i64(kEventBytes + 32), 1'672'304'481'001'000'000);     // exchange_ns
  // Prices and sizes are whole numbers of 1e-8: 16578.11 times 100,000,000 is 1,657,811,000,000,
  // and 0.002 becomes 200,000.
  EXPECT_EQ(i64(kEventBytes + 64), 1'657'811'000'000);             // price 16578.11
  EXPECT_EQ(i64(kEventBytes + 72), 200'000);                       // qty 0.002
  EXPECT_EQ(r.bytes[kEventBytes + 88], 1);                         // side: Sell
  EXPECT_EQ(r.bytes[88], 0);                                       // side: Buy
  // Counts trades, not frames: one frame with two trades gives 2.
  EXPECT_EQ(r.counters.trades, 2u);
}

// Compact frames with bytes changed at random: whatever the text readers take, the
// parser's readers must read the same way.
TEST(MdTextFramesTest, RandomlyChangedFramesReadTheSameOrAreLeft) {
  // Each seed is in a form the text readers take unchanged, so a frame is left only because of the
  // edits made to it.
  const std::string seeds[] = {
      book("delta", sides(kLevels, kAsks)),
      book("snapshot", sides(ladder(7, 3), ladder(90, 2)), ""),
      trades(trade_list(3)),
      ticker("snapshot", kTickerData),
      ticker("snapshot", kTickerTexts),
  };
  // Mostly bytes that mean something in JSON, so that an edit tends to hit the grammar. The last
  // few are control and non-ASCII bytes; 0xff cannot occur in valid UTF-8.
  constexpr char kBytes[] = "\" \t\n,:[]{}0123456789.-+eE\\u/abnrtfS\x01\x7f\xc3\xa9\xff";
  // Differs on each run. To replay a failure, put the number from the trace here; mt19937 gives
  // the same sequence for the same seed on every platform, and plain remainders are used instead
  // of library distributions.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int taken = 0;
  for (int i = 0; i < 6000; ++i) {
    std::string f = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // Needs a frame that is not empty, or the remainder would divide by zero; the check at the
      // end of the loop body keeps that true for the next edit.
      const std::size_t at = rng() % f.size();
      switch (rng() % 3) {
        case 0:
          // The size less one leaves out the literal's closing NUL.
          f[at] = kBytes[rng() % (sizeof kBytes - 1)];
          break;
        case 1:
          f.erase(at, 1);
          break;
        default:
          // Inserts in front of an existing byte, so nothing is ever added behind the last one;
          // the table's "a byte after the frame" covers that.
          f.insert(at, 1, kBytes[rng() % (sizeof kBytes - 1)]);
          break;
      }
      if (f.empty()) f = "{";
    }
    // Prints the changed frame with a failure, so it can be copied into the table as a fixed case.
    SCOPED_TRACE(f);
    if (check_frame(f)) ++taken;
    // Ends at the first bad frame, so the output shows one frame and not thousands.
    if (::testing::Test::HasFailure()) break;
  }
  // Many single changes (a digit for a digit) keep the compact form.
  EXPECT_GT(taken, 300);
}

}  // namespace
}  // namespace quovix::venues::bybit::md_text_frames_test
