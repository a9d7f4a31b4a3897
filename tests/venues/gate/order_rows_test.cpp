// Gate order replies and private-channel rows: the client order text, the scalar value
// readers, the order object, and each row reader's events, skips, counters and malformed
// rows, on golden frames parsed the way the frame decoder parses them.

#include "venues/gate/order_rows.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/gate/gate_test_bytes.hpp"
#include "venues/gate/row_values.hpp"

namespace quovix::venues::gate {
namespace {

namespace od = simdjson::ondemand;

using testing::at;
// The slot holds a length byte of its own at len_off, so the text ends there and not at a
// terminator; padding behind it never enters the comparison.
std::string text_at(const uint8_t* p, std::size_t off, std::size_t len_off) {
  return std::string(reinterpret_cast<const char*>(p + off), p[len_off]);
}

// Accepted is "t-qv" plus exactly twelve lower-case hex digits, so ids span 48 bits. Zero is
// refused, which leaves 0 free to mean "not one of our orders" in the events further down.
TEST(GateOrderRows, OrderText) {
  struct Case {
    std::string_view text;
    uint64_t id;
    bool ok;
  };
  const Case cases[] = {
      {"t-qv0000000000ff", 255, true},
      {"t-qvffffffffffff", 0xffffffffffffull, true},
      {"t-qv0000000000FF", 0, false},  // upper case
      {"t-qv000000000000", 0, false},  // zero
      {"t-qv00000000000f", 15, true},
      {"t-qv0000000000f", 0, false},   // eleven digits
      {"t-qv0000000000fff", 0, false}, // thirteen
      {"t-qx0000000000ff", 0, false},
      {"x-qv0000000000ff", 0, false},
      {"t-qv0000000000fg", 0, false},
      {"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const OrderText t = decode_order_text(c.text);
    EXPECT_EQ(t.ok, c.ok);
    // Compared on refused texts too: the id must come back as 0 there, not as the digits read
    // before the bad one.
    EXPECT_EQ(t.client_order_id, c.id);
  }
}

// The value of member "v" of a one-member object.
struct OneValue {
  // simdjson reads past the end of its input, so the text is copied into a padded string first.
  // The checks are EXPECT because gtest's ASSERT macros return from the function and cannot be
  // used in a constructor.
  explicit OneValue(std::string_view json) : text(json) {
    EXPECT_EQ(parser.iterate(text).get(doc), simdjson::SUCCESS);
    EXPECT_EQ(doc.find_field("v").get(value), simdjson::SUCCESS);
  }
  // The document and the value point into this text and into the parser, so all four live and die
  // together; a value must not be kept after its OneValue is gone.
  simdjson::padded_string text;
  od::parser parser;
  od::document doc;
  od::value value;
};

TEST(GateOrderRows, ValueReaders) {
  // One JSON value, three readers. When qty_ok is false the last two columns are not looked at,
  // since the reader has to leave its outputs alone.
  struct Case {
    std::string_view json;
    std::string_view text;  // value_text, 24-byte buffer
    int64_t integer;        // value_int, failure 0
    bool qty_ok;
    int64_t magnitude;
    bool non_negative;
  };
  // Quantities are scaled by 10^8. 92233720368 becomes 9223372036800000000, just under INT64_MAX,
  // while 92233720369 would pass it and is refused. "0.000000015" is 1.5 units and rounds to 2. An
  // exponent is accepted in a JSON number but not in a string: 1e3 gives 1000, "1e3" fails.
  const Case cases[] = {
      {R"({"v":"-3"})", "-3", -3, true, 300'000'000, false},
      {R"({"v":-3})", "-3", -3, true, 300'000'000, false},
      {R"({"v":2.5})", "2.50000000", 2, true, 250'000'000, true},
      {R"({"v":"0.000000015"})", "0.000000015", 0, true, 2, true},
      {R"({"v":"1e3"})", "1e3", 0, false, 0, true},
      {R"({"v":1e3})", "1000.00000000", 1000, true, 100'000'000'000, true},
      {R"({"v":9223372036854775807})", "9223372036854775807", INT64_MAX, false, 0, true},
      {R"({"v":92233720368})", "92233720368", 92233720368, true, 9'223'372'036'800'000'000, true},
      {R"({"v":92233720369})", "92233720369", 92233720369, false, 0, true},
      {R"({"v":1e12})", "1000000000000.00000000", 1'000'000'000'000, false, 0, true},
      {R"({"v":"1000000000000"})", "1000000000000", 1'000'000'000'000, false, 0, true},
      // Past 64 bits, or too long for the buffer: refused, not cut.
      {R"({"v":123456789012345678901})", "", 0, false, 0, true},
      {R"({"v":9223372036854775808})", "", 0, false, 0, true},
      {R"({"v":1e300})", "", 0, false, 0, true},
      {R"({"v":0123})", "", 0, false, 0, true},
      {R"({"v":true})", "", 0, false, 0, true},
      {R"({"v":null})", "", 0, false, 0, true},
      {R"({"v":""})", "", 0, false, 0, true},
      {R"({"v":"--1"})", "--1", 0, false, 0, true},
      {R"({"v":"-0"})", "-0", 0, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    {
      // On-demand values are consumed as they are read, so each reader gets a parse of its own.
      OneValue v(c.json);
      char buf[kIdTextBytes];
      EXPECT_EQ(value_text(v.value, buf, sizeof buf), c.text);
    }
    {
      OneValue v(c.json);
      // With 0 as the fallback, a refused value and a real zero look alike in this column; the
      // strict check at the end uses -1 to tell them apart.
      EXPECT_EQ(value_int(v.value, 0), c.integer);
    }
    {
      OneValue v(c.json);
      // No successful read yields a negative magnitude, as the sign is returned separately, so -1
      // still standing proves nothing was written.
      int64_t magnitude = -1;
      bool non_negative = true;
      EXPECT_EQ(value_quantity(v.value, magnitude, non_negative), c.qty_ok);
      if (c.qty_ok) {
        EXPECT_EQ(magnitude, c.magnitude);
        // The sign comes from the minus sign and not from the magnitude: "-0" gives magnitude 0
        // with non_negative false.
        EXPECT_EQ(non_negative, c.non_negative);
      } else {
        EXPECT_EQ(magnitude, -1);  // untouched
      }
    }
  }
  // A number is formatted only when it fits the buffer: 1e14 with 8 decimals does not fit 24.
  OneValue big(R"({"v":100000000000000.5})");
  char buf[kIdTextBytes];
  // Fifteen digits, a point and eight decimals make exactly 24 characters, and that is already
  // refused: a formatted number has to be shorter than the buffer. 1e12 in the table comes to 22
  // and passes.
  EXPECT_EQ(value_text(big.value, buf, sizeof buf), "");
  OneValue strict(R"({"v":2.5})");
  // value_int cuts 2.5 to 2, but the strict reader takes whole numbers only and hands back the
  // fallback.
  EXPECT_EQ(value_int_strict(strict.value, -1), -1);
}

// Same ownership as OneValue, with the root object handed out in place of one member. The object
// is walked forward once, so build a new Frame for each read.
struct Frame {
  explicit Frame(std::string_view json) : text(json) {
    EXPECT_EQ(parser.iterate(text).get(doc), simdjson::SUCCESS);
    EXPECT_EQ(doc.get_object().get(object), simdjson::SUCCESS);
  }
  simdjson::padded_string text;
  od::parser parser;
  od::document doc;
  od::object object;
};

TEST(GateOrderRows, OrderReader) {
  {
    Frame f(R"({"id":58828,"id_string":"58828s","text":"t-qv0000000000ff","status":"finished",
      "finish_as":"cancelled","size":-10,"left":"4","price":"50000.1","create_time":1700000000.1239,
      "create_time_ms":1700000000456,"tif":"gtc"})");
    // The scratch buffer gives an id sent as a number room to be written out as text. Keep it
    // alive for as long as the reply is read.
    GateTradeReply r;
    char scratch[kIdTextBytes];
    ASSERT_TRUE(read_order(f.object, r, scratch));
    EXPECT_EQ(r.order_id, "58828s");  // the later of id and id_string
    EXPECT_EQ(r.text, "t-qv0000000000ff");
    EXPECT_EQ(r.order_status, "finished");
    EXPECT_EQ(r.finish_as, "cancelled");
    // Size is a magnitude scaled by 10^8 with its sign kept apart: -10 gives 1000000000 and
    // size_positive false.
    EXPECT_EQ(r.size, 1'000'000'000);
    EXPECT_FALSE(r.size_positive);
    EXPECT_EQ(r.left, 400'000'000);
    EXPECT_EQ(r.price, 5'000'010'000'000);
    EXPECT_EQ(r.create_time_ms, 1700000000456);  // create_time_ms came last
  }
  {
    Frame f(R"({"create_time_ms":1700000000456,"create_time":1700000000.1239})");
    GateTradeReply r;
    char scratch[kIdTextBytes];
    ASSERT_TRUE(read_order(f.object, r, scratch));
    // 1700000000.1239 seconds are 1700000000123.9 ms, and the fraction is dropped, giving 123 and
    // not 124. It replaces the 456 read before it because the later member wins, whichever of the
    // two it is.
    EXPECT_EQ(r.create_time_ms, 1700000000123);  // seconds x 1000, truncated
  }
  {
    Frame f(R"({"id_string":"x","id":77,"size":2.5})");
    GateTradeReply r;
    char scratch[kIdTextBytes];
    ASSERT_TRUE(read_order(f.object, r, scratch));
    EXPECT_EQ(r.order_id, "77");
    EXPECT_EQ(r.size, 250'000'000);
    EXPECT_TRUE(r.size_positive);
    // The rate limit is no part of an order object, so the reader leaves the default of -1
    // standing.
    EXPECT_EQ(r.rate_limit, -1);
  }
  // One wrong member fails the whole object. An order's price has to be a string, even though size
  // may be a number, and a size of 1e12 would be 10^20 once scaled, beyond 64 bits.
  for (std::string_view bad : {R"({"id":1,"price":100})", R"({"status":5})", R"({"size":"x"})",
                               R"({"left":true})", R"({"size":1e12})"}) {
    SCOPED_TRACE(std::string(bad));
    Frame f(bad);
    GateTradeReply r;
    char scratch[kIdTextBytes];
    EXPECT_FALSE(read_order(f.object, r, scratch));
  }
}

// The context borrows the fixture's index, table, counters and buffer through raw pointers.
// Successive reads in a test append: used and count move on, so the next event lies directly
// behind the last.
class GateRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(index.insert(3, 7, "BTC_USDT"), InstrumentIndex::InsertResult::Ok);
    table = std::make_unique<InstrumentTable>();
    Instrument& ins = table->instruments[7];
    // The quote is raw bytes with a separate length, so no terminator is copied. Funding events
    // fall back on it when a row names no currency.
    std::memcpy(ins.quote, "USDT", 4);
    ins.quote_len = 4;
    ctx.stats = &stats;
    ctx.instruments = &index;
    ctx.instrument_table = table.get();
    ctx.venue = 3;
    // The receive time ends in 111 ms and the frame time below in 222 ms, so an event filled from
    // the wrong clock shows up in the checks.
    ctx.recv_wall_ns = 1'700'000'000'111'000'000;
    ctx.recv_tsc = 999;
    ctx.time_ms = 1700000000222;
    ctx.out = buffer;
    ctx.capacity = sizeof buffer;
  }

  // Only the parse is new on each call; the context carries over. Readers return 0 for a row dealt
  // with, published or skipped, 1 when the event does not fit and 2 for a malformed row.
  template <class Reader>
  int read(Reader reader, std::string_view json) {
    Frame f(json);
    return reader(ctx, f.object);
  }

  const uint8_t* event(std::size_t offset) const { return buffer + offset; }

  InstrumentIndex index;
  std::unique_ptr<InstrumentTable> table;
  GateFeedStats stats;
  GateDecodeContext ctx;
  // Events hold 64-bit fields at offsets that are multiples of eight, hence the alignment. There
  // is room for eight events of 128 bytes or four of 256.
  alignas(8) uint8_t buffer[1024] = {};
};

TEST_F(GateRowsTest, OrdersRows) {
  struct Case {
    std::string_view row;
    int result;
    uint8_t type;  // 0: no event
    int64_t filled;
    int64_t time_ms;
  };
  // Filled is size minus left, taken as magnitudes: -10 with -4 left gives 6, stored as 600000000.
  // An order that is open and partly filled, one finished as filled, and one cancelled with
  // nothing left give no event. Contract names match in either case.
  const Case cases[] = {
      {R"({"contract":"BTC_USDT","id":123,"text":"t-qv0000000000ff","status":"finished",
         "finish_as":"cancelled","size":10,"left":4,"update_time":1700000000333})",
       0, 7, 600'000'000, 1700000000333},
      {R"({"contract":"BTC_USDT","id":123,"text":"t-qv0000000000ff","status":"finished",
         "finish_as":"ioc","size":-10,"left":-4,"finish_time_ms":1700000000444})",
       0, 10, 600'000'000, 1700000000444},
      {R"({"contract":"btc_usdt","id_string":"123","text":"t-qv0000000000ff","status":"open",
         "finish_as":"","size":"10","left":"10","create_time_ms":1700000000555,"update_time":1})",
       0, 5, 0, 1700000000555},
      {R"({"contract":"BTC_USDT","id":123,"text":"t-qv0000000000ff","status":"finished",
         "finish_as":"cancelled","size":10,"left":0})",
       0, 0, 0, 0},
      {R"({"contract":"BTC_USDT","id":123,"status":"finished","finish_as":"filled","size":10,
         "left":4})",
       0, 0, 0, 0},
      {R"({"contract":"BTC_USDT","id":123,"status":"open","size":10,"left":7})", 0, 0, 0, 0},
      {R"({"contract":"ETH_USDT","id":123,"status":"open","size":10,"left":10})", 0, 0, 0, 0},
      {R"({"contract":"BTC_USDT","id":123,"size":10,"left":10})", 2, 0, 0, 0},
      {R"({"contract":"BTC_USDT","status":"open","size":10,"left":10})", 2, 0, 0, 0},
      {R"({"id":1,"status":"open","size":10,"left":10})", 2, 0, 0, 0},
      {R"({"contract":"BTC_USDT","id":1,"status":"open","size":1e12,"left":10})", 2, 0, 0, 0},
      {R"({"contract":"BTC_USDT","id":123456789012345678901,"status":"open","size":1,"left":1})",
       2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.row));
    // Each row writes at offset 0 again over poisoned bytes, but the counters are not reset, so
    // the totals after the loop cover the whole table.
    ctx.used = 0;
    ctx.count = 0;
    std::memset(buffer, 0xee, sizeof buffer);
    EXPECT_EQ(read(read_orders_row, c.row), c.result);
    if (c.type == 0) {
      EXPECT_EQ(ctx.count, 0u);
      EXPECT_EQ(buffer[0], 0xee);  // nothing written
      continue;
    }
    ASSERT_EQ(ctx.count, 1u);
    ASSERT_EQ(ctx.used, 128u);
    const uint8_t* e = event(0);
    EXPECT_EQ(at<uint32_t>(e, 0), 128u);
    EXPECT_EQ(e[4], c.type);
    EXPECT_EQ(e[5], 1);
    EXPECT_EQ(e[6], 3);
    EXPECT_EQ(e[7], 0);
    EXPECT_EQ(at<uint32_t>(e, 8), 7u);
    // Rows carry milliseconds and events nanoseconds. The open row takes its create_time_ms
    // although an update_time of 1 follows it.
    EXPECT_EQ(at<int64_t>(e, 32), c.time_ms * 1'000'000);
    EXPECT_EQ(at<int64_t>(e, 40), ctx.recv_wall_ns);
    EXPECT_EQ(at<int64_t>(e, 48), 999);
    EXPECT_EQ(at<uint64_t>(e, 64), 255u);
    EXPECT_EQ(text_at(e, 72, 112), "123");
    // The buffer was filled with 0xee, so a zero right behind "123" must have been written by the
    // reader.
    EXPECT_EQ(e[75], 0);  // zero padded
    EXPECT_EQ(at<int64_t>(e, 120), c.filled);
  }
  // Twelve rows less five malformed ones: three published, three ignored and one with an unknown
  // contract.
  EXPECT_EQ(stats.orders, 7u);  // malformed rows are the decoder's to count
  EXPECT_EQ(stats.ignored, 3u);
  EXPECT_EQ(stats.unknown_contract, 1u);
  // Three well-formed rows have no client text, yet only two count here: the ETH_USDT row stops at
  // its unknown contract before ownership is considered.
  EXPECT_EQ(stats.not_ours, 2u);
}

TEST_F(GateRowsTest, OrdersRowFullBatch) {
  // 64 bytes remain and an order event takes 128, so the reader must return 1 and leave used where
  // it was.
  ctx.capacity = 128 + 64;
  ctx.used = 128;
  const std::string_view row =
      R"({"contract":"BTC_USDT","id":1,"status":"finished","finish_as":"cancelled","size":2,"left":1})";
  EXPECT_EQ(read(read_orders_row, row), 1);
  EXPECT_EQ(ctx.used, 128u);
  EXPECT_EQ(stats.overflow, 1u);
}

TEST_F(GateRowsTest, UserTrades) {
  ASSERT_EQ(read(read_usertrades_row, R"({"id":"9001","create_time":1700000000,
    "create_time_ms":1700000000777,"contract":"BTC_USDT","order_id":"58828","size":-2,
    "price":"50000.5","text":"t-qv0000000000ff","fee":"0.0125","point_fee":"0","role":"maker"})"),
            0);
  // Here id and order_id are numbers and size is a string, the reverse of the first trade. The
  // text "web" is not ours, but the trade is still published, with client order id 0.
  ASSERT_EQ(read(read_usertrades_row, R"({"id":9002,"contract":"BTC_USDT","order_id":58829,
    "size":"3","price":"50001","text":"web","role":"taker"})"),
            0);
  ASSERT_EQ(ctx.count, 2u);
  ASSERT_EQ(ctx.used, 512u);
  const uint8_t* a = event(0);
  EXPECT_EQ(at<uint32_t>(a, 0), 256u);
  EXPECT_EQ(a[4], 9);
  EXPECT_EQ(at<uint32_t>(a, 8), 7u);
  EXPECT_EQ(at<int64_t>(a, 32), 1700000000777 * 1'000'000);
  EXPECT_EQ(at<uint64_t>(a, 64), 255u);
  EXPECT_EQ(text_at(a, 72, 112), "58828");
  EXPECT_EQ(text_at(a, 113, 153), "9001");
  EXPECT_EQ(at<int64_t>(a, 160), 5'000'050'000'000);
  // Size is a magnitude again. The direction sits in byte 200, which is 1 for the size of -2 and 0
  // for the size of 3.
  EXPECT_EQ(at<int64_t>(a, 168), 200'000'000);
  EXPECT_EQ(at<int64_t>(a, 192), 1'250'000);
  EXPECT_EQ(a[200], 1);
  // The role becomes 1 for maker and, in the second event, 2 for taker.
  EXPECT_EQ(a[201], 1);
  const uint8_t* b = event(256);
  // This row carries no time of its own, so the frame's time is used.
  EXPECT_EQ(at<int64_t>(b, 32), ctx.time_ms * 1'000'000);
  EXPECT_EQ(at<uint64_t>(b, 64), 0u);
  EXPECT_EQ(text_at(b, 72, 112), "58829");
  EXPECT_EQ(text_at(b, 113, 153), "9002");
  EXPECT_EQ(at<int64_t>(b, 192), 0);  // no fee
  EXPECT_EQ(b[200], 0);
  EXPECT_EQ(b[201], 2);
  EXPECT_EQ(stats.user_trades, 2u);
  EXPECT_EQ(stats.not_ours, 1u);

  // A trade needs id, order_id, size and price, and the price must be a plain decimal string:
  // neither the number 50000 nor "5e4" will do.
  for (std::string_view bad :
       {R"({"id":1,"contract":"BTC_USDT","order_id":"1","size":1,"price":50000})",
        R"({"id":1,"contract":"BTC_USDT","order_id":"1","size":1,"price":"5e4"})",
        R"({"id":1,"contract":"BTC_USDT","size":1,"price":"1"})",
        R"({"contract":"BTC_USDT","order_id":"1","size":1,"price":"1"})",
        R"({"id":1,"contract":"BTC_USDT","order_id":"1","price":"1"})"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(read(read_usertrades_row, bad), 2);
  }
  EXPECT_EQ(ctx.count, 2u);
}

TEST_F(GateRowsTest, Positions) {
  ASSERT_EQ(read(read_positions_row, R"({"contract":"BTC_USDT","mode":"single","size":-5,
    "entry_price":"50000.25","time_ms":1700000000888})"), 0);
  // Mode may be absent, and entry_price may be a number here, unlike the price of a trade.
  ASSERT_EQ(read(read_positions_row, R"({"contract":"BTC_USDT","size":"2","entry_price":12.3456789012})"),
            0);
  EXPECT_EQ(read(read_positions_row, R"({"contract":"BTC_USDT","mode":"dual_long","size":1})"), 0);
  EXPECT_EQ(read(read_positions_row, R"({"contract":"XRP_USDT","size":1})"), 0);
  EXPECT_EQ(read(read_positions_row, R"({"contract":"BTC_USDT"})"), 2);
  EXPECT_EQ(read(read_positions_row, R"({"size":1})"), 2);
  ASSERT_EQ(ctx.count, 2u);
  const uint8_t* a = event(0);
  EXPECT_EQ(a[4], 11);
  EXPECT_EQ(at<int64_t>(a, 32), 1700000000888 * 1'000'000);
  // Position size is signed inside the event itself: -5 is stored as -500000000.
  EXPECT_EQ(at<int64_t>(a, 64), -500'000'000);
  EXPECT_EQ(at<int64_t>(a, 72), 5'000'025'000'000);
  const uint8_t* b = event(128);
  EXPECT_EQ(at<int64_t>(b, 64), 200'000'000);
  EXPECT_EQ(at<int64_t>(b, 72), 1'234'567'890);  // "%.8f" of the number
  EXPECT_EQ(at<int64_t>(b, 32), ctx.time_ms * 1'000'000);
  // Both published rows, the dual-mode row and the unknown contract count as positions; the two
  // malformed rows do not.
  EXPECT_EQ(stats.positions, 4u);
  EXPECT_EQ(stats.dual_mode_positions, 1u);
  EXPECT_EQ(stats.unknown_contract, 1u);
}

TEST_F(GateRowsTest, Balances) {
  ASSERT_EQ(read(read_balances_row, R"({"balance":9.99,"change":"-0.0125","text":"BTC_USDT:x",
    "time":1700000000,"time_ms":1700000000999,"type":"fund","user":"1"})"), 0);
  ASSERT_EQ(read(read_balances_row, R"({"change":0.5,"text":"BTC_USDT","type":"fund",
    "currency":"USD"})"), 0);
  EXPECT_EQ(read(read_balances_row, R"({"change":"3","text":"BTC_USDT:y","type":"pnl"})"), 0);
  EXPECT_EQ(read(read_balances_row, R"({"change":"3","text":"ETH_USDT:y","type":"fund"})"), 0);
  // An amount that cannot be read costs only the event: the result is still 0, so the rows behind
  // it in a frame are not lost.
  EXPECT_EQ(read(read_balances_row, R"({"change":"1e3","text":"BTC_USDT","type":"fund"})"), 0);
  ASSERT_EQ(ctx.count, 2u);
  EXPECT_TRUE(ctx.balances_changed);
  EXPECT_EQ(stats.balances, 5u);
  EXPECT_EQ(stats.funding_payments, 2u);

  const uint8_t* a = event(0);
  EXPECT_EQ(a[4], 27);
  EXPECT_EQ(at<uint32_t>(a, 8), 7u);
  EXPECT_EQ(at<int64_t>(a, 32), 1700000000999 * 1'000'000);
  EXPECT_EQ(at<int64_t>(a, 40), ctx.recv_wall_ns);
  EXPECT_EQ(at<int64_t>(a, 48), 999);
  EXPECT_EQ(at<int64_t>(a, 64), -1'250'000);
  // The id joins the row's time and its text. A row without a time uses the frame's, as the second
  // event shows.
  EXPECT_EQ(text_at(a, 72, 112), "1700000000999:BTC_USDT:x");
  EXPECT_EQ(text_at(a, 113, 121), "USDT");  // the contract's settlement asset
  EXPECT_EQ(a[122], 0);                      // streamed, not replayed
  const uint8_t* b = event(128);
  EXPECT_EQ(at<int64_t>(b, 64), 50'000'000);
  EXPECT_EQ(text_at(b, 72, 112), std::to_string(ctx.time_ms) + ":BTC_USDT");
  EXPECT_EQ(text_at(b, 113, 121), "USD");

  // A long text is cut to the slot.
  ctx.used = 0;
  ctx.count = 0;
  ASSERT_EQ(read(read_balances_row, R"({"change":"1","type":"fund","time_ms":1,
    "text":"BTC_USDT:0123456789012345678901234567890123456789"})"), 0);
  // The slot holds 40 characters: "1:" takes 2, "BTC_USDT:" 9, and the remaining 29 go to the
  // digits.
  EXPECT_EQ(text_at(event(0), 72, 112), "1:BTC_USDT:01234567890123456789012345678");
}

}  // namespace
}  // namespace quovix::venues::gate
