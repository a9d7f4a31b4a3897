/*
 * Holds OrderCreateWriter, which keeps a template between writes, to the exact bytes of the
 * general path through encode_order_args and write_trade_frame. One test pins a frame as literal
 * text; the sweep and the template test compare cw_write with cw_general, which must be given the
 * same arguments. Another covers input for which the writer returns 0. A single writer serves all
 * calls within a test, because a stale template can only show on a later write.
 */
#include "venues/bybit/order_create_writer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "quovix/core/instrument_index.hpp"
#include "venues/bybit/order_requests.hpp"
#include "venues/bybit/trade_frame.hpp"

namespace quovix::venues::bybit {
namespace {

constexpr uint32_t kCwBtc = 3;
constexpr uint32_t kCwEth = 9;

// Builds a new order on kCwBtc from raw codes; 0 for type, tif and side comes out as Limit, GTC
// and Buy in the golden frame. Price and quantity count units of 10^-8, so 150000000 / 10^8 = 1.5.
OrderCommandView cw_new(uint8_t type, uint8_t tif, uint8_t side, uint8_t reduce) {
  OrderCommandView c;
  c.kind = 0;
  c.instrument = kCwBtc;
  c.client_order_id = 0xabcdef123456;
  c.side = side;
  c.order_type = type;
  c.time_in_force = tif;
  c.reduce_only = reduce;
  c.price = 6000050000000;  // 60000.5
  c.qty = 150000000;        // 1.5
  return c;
}

// The general way: the body, then the frame around it.
std::string cw_general(const RequestContext& ctx, const OrderCommandView& c, uint64_t attempt,
                       int64_t ms, int32_t window) {
  char body[kOrderArgsBytes];
  const std::size_t n = encode_order_args(ctx, c, nullptr, body, sizeof body);
  // A body length of 0 means the command was refused. Returning an empty string keeps an empty
  // body from being framed and gives callers something to test.
  if (n == 0) return {};
  char frame[1024];
  const std::size_t len =
      write_trade_frame(c.kind, c.client_order_id, attempt, ms, window,
                        std::string_view(body, n), frame, sizeof frame);
  return std::string(frame, len);
}

std::string cw_write(OrderCreateWriter& w, const RequestContext& ctx, const OrderCommandView& c,
                     uint64_t attempt, int64_t ms, int32_t window) {
  char frame[1024];
  // The filler makes a byte that was counted in the length but not written show up as '#', instead
  // of as leftover stack contents that might happen to match.
  std::memset(frame, '#', sizeof frame);
  const std::size_t len = w.write(ctx, c, attempt, ms, window, frame, sizeof frame);
  return std::string(frame, len);
}

TEST(BybitOrderCreateWriter, GoldenLinearLimitFrame) {
  InstrumentIndex symbols;
  symbols.insert(0, kCwBtc, "BTCUSDT");
  const RequestContext ctx{nullptr, &symbols, 5000, BybitCategory::Linear};
  OrderCreateWriter w;
  OrderCommandView c = cw_new(0, 0, 0, 0);
  c.client_order_id = 1;
  c.qty = 100000;
  c.price = 60000LL * 100000000;
  // Literal text, since a mistake shared by both ways would pass the comparisons. Attempt 7
  // becomes the "-7" ending reqId, the id 1 is padded to twelve digits, and 100000 / 10^8 gives
  // "0.001" without trailing zeros.
  EXPECT_EQ(cw_write(w, ctx, c, 7, 1700000000123, 5000),
            R"({"reqId":"nqv000000000001-7","header":{"X-BAPI-TIMESTAMP":"1700000000123",)"
            R"("X-BAPI-RECV-WINDOW":"5000"},"op":"order.create","args":[{"category":"linear",)"
            R"("symbol":"BTCUSDT","side":"Buy","orderType":"Limit","qty":"0.001","price":"60000",)"
            R"("timeInForce":"GTC","orderLinkId":"qv000000000001","positionIdx":0}]})");
}

// Every new-order shape under both categories, written twice (the second from the kept
// template) and with figures that change between the two: the general way's bytes.
TEST(BybitOrderCreateWriter, EveryNewOrderShapeIsTheGeneralFrame) {
  InstrumentIndex symbols;
  symbols.insert(0, kCwBtc, "BTCUSDT");
  // Longer than BTCUSDT and with punctuation that JSON leaves unescaped, so the writer still has
  // to cover it.
  ASSERT_EQ(symbols.insert(1, kCwEth, "ETH-PERP_1.x~"), InstrumentIndex::InsertResult::Ok);
  OrderCreateWriter w;
  struct Figures {
    int64_t price;
    int64_t qty;
    uint64_t id;
    uint64_t attempt;
    int64_t ms;
  };
  // Neighbouring rows differ in field width: the timestamp goes from 13 digits to 1 and later back
  // to 13, the attempt from 1 digit to 20. A field position or byte left over from the previous
  // frame would break the comparison. A price of 1 is 0.00000001 and -250000000 is -2.5.
  const Figures figures[] = {
      {6000050000000, 150000000, 0xabcdef123456, 1, 1700000000123},
      {1, 99999999999, 0xffffffffffffffff, 18446744073709551615ull, 0},
      {-250000000, 100000000, 0x10, 42, 9},
      {123456789012345678, 12345678, 0x2000000000000, 100, 1700000000124},
  };
  // The loops make 2 * 3 * 2 * 4 * 4 * 2 * 2 = 768 shapes, each written with 4 sets of figures in
  // a row, so 3072 frames pass through the one writer.
  for (const uint8_t category : {0, 1}) {
    for (const int32_t window : {0, 5000, 2147483647}) {
      const RequestContext ctx{nullptr, &symbols, 5000, static_cast<BybitCategory>(category)};
      for (const uint32_t instrument : {kCwBtc, kCwEth}) {
        for (uint8_t type = 0; type < 4; ++type) {
          for (uint8_t tif = 0; tif < 4; ++tif) {
            for (uint8_t side = 0; side < 2; ++side) {
              for (uint8_t reduce = 0; reduce < 2; ++reduce) {
                OrderCommandView c = cw_new(type, tif, side, reduce);
                c.instrument = instrument;
                for (const Figures& f : figures) {
                  c.price = f.price;
                  c.qty = f.qty;
                  c.client_order_id = f.id;
                  // The int{} conversions matter because a uint8_t would be streamed as a
                  // character.
                  SCOPED_TRACE(::testing::Message() << "category " << int{category} << " window "
                                                  << window << " instrument " << instrument
                                                  << " type " << int{type} << " tif " << int{tif}
                                                  << " side " << int{side} << " reduce "
                                                  << int{reduce} << " price " << f.price);
                  const std::string want = cw_general(ctx, c, f.attempt, f.ms, window);
                  // Without this, a refusal by both ways would compare as two equal empty strings
                  // and pass.
                  ASSERT_FALSE(want.empty());
                  EXPECT_EQ(cw_write(w, ctx, c, f.attempt, f.ms, window), want);
                }
              }
            }
          }
        }
      }
    }
  }
}

// What the pieces do not cover gets 0, for the general way to write (or refuse).
TEST(BybitOrderCreateWriter, UncoveredCommandsGetNothing) {
  InstrumentIndex symbols;
  symbols.insert(0, kCwBtc, "BTCUSDT");
  ASSERT_EQ(symbols.insert(1, kCwEth, "ETH\"USD"), InstrumentIndex::InsertResult::Ok);
  const RequestContext ctx{nullptr, &symbols, 5000, BybitCategory::Linear};
  OrderCreateWriter w;
  char frame[1024];
  struct Case {
    const char* name;
    OrderCommandView cmd;
    int64_t ms;
    int32_t window;
    std::size_t capacity;
  };
  OrderCommandView cancel = cw_new(0, 0, 0, 0);
  cancel.kind = 1;
  OrderCommandView amend = cw_new(0, 0, 0, 0);
  amend.kind = 2;
  OrderCommandView escaped = cw_new(0, 0, 0, 0);
  escaped.instrument = kCwEth;
  OrderCommandView no_symbol = cw_new(0, 0, 0, 0);
  no_symbol.instrument = 4;
  OrderCommandView out_of_range = cw_new(0, 0, 0, 0);
  out_of_range.instrument = InstrumentIndex::kMaxInstruments;
  // Each row changes one thing in a command that is otherwise written. Instrument 4 is in range
  // but has no name, while kMaxInstruments is the first index outside the range. One byte less
  // than kFrameBound is already refused.
  const Case cases[] = {
      {"cancel", cancel, 1, 5000, sizeof frame},
      {"amend", amend, 1, 5000, sizeof frame},
      {"symbol that needs escaping", escaped, 1, 5000, sizeof frame},
      {"instrument without symbol", no_symbol, 1, 5000, sizeof frame},
      {"instrument out of range", out_of_range, 1, 5000, sizeof frame},
      {"negative timestamp", cw_new(0, 0, 0, 0), -1, 5000, sizeof frame},
      {"negative receive window", cw_new(0, 0, 0, 0), 1, -1, sizeof frame},
      {"room below the longest frame", cw_new(0, 0, 0, 0), 1, 5000,
       OrderCreateWriter::kFrameBound - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.write(ctx, c.cmd, 1, c.ms, c.window, frame, c.capacity), 0u);
  }
  // A context without a symbol index also gets 0, so the pointer has to be tested before any
  // lookup.
  const RequestContext none{nullptr, nullptr, 5000, BybitCategory::Linear};
  EXPECT_EQ(w.write(none, cw_new(0, 0, 0, 0), 1, 1, 5000, frame, sizeof frame), 0u);
}

// A kept template is not reused once the index names the instrument differently, the
// category or the window changed: each frame is the general way's for what holds now.
TEST(BybitOrderCreateWriter, TemplateFollowsSymbolCategoryAndWindow) {
  InstrumentIndex symbols;
  symbols.insert(0, kCwBtc, "BTCUSDT");
  OrderCreateWriter w;
  const OrderCommandView c = cw_new(0, 1, 1, 1);
  const RequestContext linear{nullptr, &symbols, 5000, BybitCategory::Linear};
  const RequestContext spot{nullptr, &symbols, 5000, BybitCategory::Spot};
  EXPECT_EQ(cw_write(w, linear, c, 1, 5, 5000), cw_general(linear, c, 1, 5, 5000));
  EXPECT_EQ(cw_write(w, spot, c, 2, 5, 5000), cw_general(spot, c, 2, 5, 5000));
  EXPECT_EQ(cw_write(w, spot, c, 3, 5, 3000), cw_general(spot, c, 3, 5, 3000));
  // BTCUSDC is as long as BTCUSDT and sits under the same instrument number, so comparing only the
  // number or the length would reuse the wrong name.
  InstrumentIndex renamed;
  renamed.insert(0, kCwBtc, "BTCUSDC");
  const RequestContext other{nullptr, &renamed, 5000, BybitCategory::Spot};
  EXPECT_EQ(cw_write(w, other, c, 4, 6, 3000), cw_general(other, c, 4, 6, 3000));
  InstrumentIndex longer;
  // One character more shifts everything behind the symbol, so patching the name into the old
  // template would not be enough.
  longer.insert(0, kCwBtc, "BTCUSDC1");
  const RequestContext grown{nullptr, &longer, 5000, BybitCategory::Spot};
  EXPECT_EQ(cw_write(w, grown, c, 5, 6, 3000), cw_general(grown, c, 5, 6, 3000));
}

}  // namespace
}  // namespace quovix::venues::bybit
