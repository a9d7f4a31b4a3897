/*
 * Checks the JSON body that an order command becomes, byte for byte, for new orders, cancels and
 * amends. A command goes in with a request context, which supplies the symbol table and the
 * category, and with an optional shadow of the order that holds the id it was created under. The
 * encoder writes into a caller's buffer and returns the length, and a length of 0 is how it
 * refuses. Prices and quantities are integers in units of 1e-8, and client order ids appear as qv
 * and twelve hex digits.
 */
#include "venues/bybit/order_requests.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "quovix/core/instrument_index.hpp"

namespace quovix::venues::bybit {
namespace {

constexpr uint32_t kOrBtc = 3;
constexpr uint32_t kOrNoSymbol = 4;

// The context takes a pointer to this symbols table, so the fixture must outlive the contexts it
// hands out. Category byte 0 is spot and 1 is linear.
struct OrFixture {
  InstrumentIndex symbols;
  OrFixture() { symbols.insert(0, kOrBtc, "BTCUSDT"); }
  RequestContext encoder(uint8_t category) const {
    return RequestContext{nullptr, &symbols, 5000, static_cast<BybitCategory>(category)};
  }
};

// Type 0 is a limit order, 1 a market order and 2 a post-only one; side 0 buys and 1 sells. The
// defaults encode as price 60000 and qty 0.001, since 100000 / 100000000 is 0.001.
OrderCommandView or_new(uint8_t type, uint8_t tif = 0, uint8_t side = 0, uint8_t reduce = 0) {
  OrderCommandView c;
  c.kind = 0;
  c.instrument = kOrBtc;
  c.client_order_id = 1;
  c.side = side;
  c.order_type = type;
  c.time_in_force = tif;
  c.reduce_only = reduce;
  c.price = 60000LL * 100000000;
  c.qty = 100000;  // 0.001
  return c;
}

// The command's own id 0x2a and the original id 0x29 differ, so the body shows which of them the
// encoder chose. Kind 1 is a cancel and 2 an amend.
OrderCommandView or_named(uint8_t kind, std::string_view venue_order_id) {
  OrderCommandView c;
  c.kind = kind;
  c.instrument = kOrBtc;
  c.client_order_id = 0x2a;
  c.orig_client_order_id = 0x29;
  c.venue_order_id = venue_order_id;
  c.price = 5999950000000;  // 59999.5
  c.qty = 200000;
  return c;
}

// Returns the n bytes written, so a refusal shows as an empty string. The capacity must not exceed
// the local buffer of kOrderArgsBytes + 8.
std::string or_encode(const RequestContext& e, const OrderCommandView& c, const OrderShadow* s,
                      std::size_t capacity = kOrderArgsBytes) {
  char out[kOrderArgsBytes + 8];
  std::memset(out, '#', sizeof out);
  const std::size_t n = encode_order_args(e, c, s, out, capacity);
  EXPECT_LE(n, capacity);
  return std::string(out, n);
}

TEST(BybitOrderArgs, LinearPostOnlyIsTheGoldenBody) {
  OrFixture f;
  EXPECT_EQ(or_encode(f.encoder(1), or_new(2, 1), nullptr),
            R"({"category":"linear","symbol":"BTCUSDT","side":"Buy","orderType":"Limit",)"
            R"("qty":"0.001","price":"60000","timeInForce":"PostOnly",)"
            R"("orderLinkId":"qv000000000001","positionIdx":0})");
}

TEST(BybitOrderArgs, NewOrdersByCategoryTypeAndFlags) {
  OrFixture f;
  struct Case {
    const char* name;
    uint8_t category;
    OrderCommandView cmd;
    const char* body;
  };
  OrderCommandView ioc_sell = or_new(0, 1, 1, 1);
  ioc_sell.qty = 150000000;
  ioc_sell.price = 6000050000000;
  ioc_sell.client_order_id = 0xabcdef123456;
  // Post-only outranks the time in force, so type 2 with tif 2 gives PostOnly and not FOK. Market
  // orders carry no price and no timeInForce, and spot bodies have neither positionIdx nor
  // reduceOnly.
  const Case cases[] = {
      {"linear IOC reduce-only sell", 1, ioc_sell,
       R"({"category":"linear","symbol":"BTCUSDT","side":"Sell","orderType":"Limit","qty":"1.5",)"
       R"("price":"60000.5","timeInForce":"IOC","orderLinkId":"qvabcdef123456","positionIdx":0,)"
       R"("reduceOnly":true})"},
      {"linear FOK", 1, or_new(0, 2),
       R"({"category":"linear","symbol":"BTCUSDT","side":"Buy","orderType":"Limit","qty":"0.001",)"
       R"("price":"60000","timeInForce":"FOK","orderLinkId":"qv000000000001","positionIdx":0})"},
      {"linear GTC for any other tif byte", 1, or_new(0, 7),
       R"({"category":"linear","symbol":"BTCUSDT","side":"Buy","orderType":"Limit","qty":"0.001",)"
       R"("price":"60000","timeInForce":"GTC","orderLinkId":"qv000000000001","positionIdx":0})"},
      {"linear market reduce-only", 1, or_new(1, 1, 0, 1),
       R"({"category":"linear","symbol":"BTCUSDT","side":"Buy","orderType":"Market","qty":"0.001",)"
       R"("orderLinkId":"qv000000000001","positionIdx":0,"reduceOnly":true})"},
      {"spot market counts the base asset, reduce-only not sent", 0, or_new(1, 0, 1, 1),
       R"({"category":"spot","symbol":"BTCUSDT","side":"Sell","orderType":"Market","qty":"0.001",)"
       R"("marketUnit":"baseCoin","orderLinkId":"qv000000000001"})"},
      {"spot limit reduce-only not sent", 0, or_new(0, 0, 0, 1),
       R"({"category":"spot","symbol":"BTCUSDT","side":"Buy","orderType":"Limit","qty":"0.001",)"
       R"("price":"60000","timeInForce":"GTC","orderLinkId":"qv000000000001"})"},
      {"spot post-only", 0, or_new(2, 2),
       R"({"category":"spot","symbol":"BTCUSDT","side":"Buy","orderType":"Limit","qty":"0.001",)"
       R"("price":"60000","timeInForce":"PostOnly","orderLinkId":"qv000000000001"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(or_encode(f.encoder(c.category), c.cmd, nullptr), c.body);
  }
}

TEST(BybitOrderArgs, CancelsAndAmendsNameTheOrderTheVenueKnows) {
  OrFixture f;
  OrderShadow amended;  // the order was created as 5 and amended since
  amended.instrument = kOrBtc;
  amended.link_id = 5;
  OrderShadow unlinked;  // link id not known
  struct Case {
    const char* name;
    OrderCommandView cmd;
    const OrderShadow* shadow;
    const char* body;
  };
  // The order is named by the venue's id if there is one, then by the shadow's link id, then by an
  // id from the command: 2a, its own, for a cancel and 29, the amended one, for an amend. The
  // three ids 5, 29 and 2a differ, so a wrong choice shows in the body.
  const Case cases[] = {
      {"cancel by venue id", or_named(1, "1321003749386327552"), &amended,
       R"({"category":"linear","symbol":"BTCUSDT","orderId":"1321003749386327552"})"},
      {"cancel by the first id of an amended order", or_named(1, ""), &amended,
       R"({"category":"linear","symbol":"BTCUSDT","orderLinkId":"qv000000000005"})"},
      {"cancel without shadow by its own id", or_named(1, ""), nullptr,
       R"({"category":"linear","symbol":"BTCUSDT","orderLinkId":"qv00000000002a"})"},
      {"cancel with a shadow of link 0 by its own id", or_named(1, ""), &unlinked,
       R"({"category":"linear","symbol":"BTCUSDT","orderLinkId":"qv00000000002a"})"},
      {"amend by venue id sends both values", or_named(2, "c6f055d9-7f21-4079-913d"), &amended,
       R"({"category":"linear","symbol":"BTCUSDT","orderId":"c6f055d9-7f21-4079-913d",)"
       R"("qty":"0.002","price":"59999.5"})"},
      {"second amend still names the first id", or_named(2, ""), &amended,
       R"({"category":"linear","symbol":"BTCUSDT","orderLinkId":"qv000000000005",)"
       R"("qty":"0.002","price":"59999.5"})"},
      {"amend with link 0 names the amended id", or_named(2, ""), &unlinked,
       R"({"category":"linear","symbol":"BTCUSDT","orderLinkId":"qv000000000029",)"
       R"("qty":"0.002","price":"59999.5"})"},
      {"another kind writes only the instrument", or_named(3, "x"), &amended,
       R"({"category":"linear","symbol":"BTCUSDT"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(or_encode(f.encoder(1), c.cmd, c.shadow), c.body);
  }
}

TEST(BybitOrderArgs, NothingUsableGivesZero) {
  OrFixture f;
  const RequestContext e = f.encoder(1);
  // An amend needs a shadow even though this one has a venue id; a cancel in the test above does
  // without.
  EXPECT_EQ(or_encode(e, or_named(2, "1"), nullptr), "") << "amend without shadow";
  OrderCommandView c = or_new(0);
  c.instrument = 256;
  EXPECT_EQ(or_encode(e, c, nullptr), "") << "instrument 256";
  c.instrument = kOrNoSymbol;
  EXPECT_EQ(or_encode(e, c, nullptr), "") << "instrument without a symbol";
  const RequestContext none{nullptr, nullptr, 5000, BybitCategory::Linear};
  EXPECT_EQ(or_encode(none, or_new(0), nullptr), "") << "no symbol table";
}

TEST(BybitOrderArgs, BodyThatDoesNotFitGivesZero) {
  OrFixture f;
  const RequestContext e = f.encoder(1);
  // The full length is measured first and then used as the capacity: an exact fit is written
  // whole, and a body one byte too long gives 0, not a cut-off piece.
  const std::string full = or_encode(e, or_new(2), nullptr);
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(or_encode(e, or_new(2), nullptr, full.size()), full) << "exactly its length";
  EXPECT_EQ(or_encode(e, or_new(2), nullptr, full.size() - 1), "") << "one byte short";
  EXPECT_EQ(or_encode(e, or_new(2), nullptr, 0), "");
  // A venue order id beyond what 512 bytes hold: the writer stops at 512 whatever the
  // caller's capacity says.
  const std::string long_id(500, '7');
  // The text around the id takes 53 bytes, so the body would be 553 bytes: within this buffer of
  // 1024 but past the writer's own limit.
  char big[1024];
  EXPECT_EQ(encode_order_args(e, or_named(1, long_id), nullptr, big, sizeof big), 0u);
}

TEST(BybitOrderArgs, VenueOrderIdIsEscaped) {
  OrFixture f;
  EXPECT_EQ(or_encode(f.encoder(1), or_named(1, "a\"b\\c"), nullptr),
            R"({"category":"linear","symbol":"BTCUSDT","orderId":"a\"b\\c"})");
}

}  // namespace
}  // namespace quovix::venues::bybit
