// The Coinbase Exchange order texts over golden bytes: the POST /orders body of each order
// type, the client_oid that carries the low 48 bits of the client order id (and decodes
// back), the DELETE target, and what cannot be encoded.

#include "venues/coinbase/exchange_orders.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "quovix/core/instrument_index.hpp"
#include "venues/coinbase/exchange_user_frames.hpp"

namespace quovix::venues::coinbase {
namespace {

// Pins the Coinbase Exchange order encoders to exact text: a test fills an order, encodes it into
// a stack buffer and compares the bytes. The fixture owns a symbol index and an encoder that
// points at it, and its helpers turn the written length into a string, so a refused order reads as
// an empty one. The general body writer is held to literal JSON, and the one-pass writer is then
// held to the general one. Prices and quantities are integers scaled by 1e8.
constexpr int64_t kEotE8 = 100'000'000;
constexpr uint32_t kEotBtc = 0;
constexpr uint32_t kEotEth = 1;
// The fixture never inserts this id, so a lookup for it finds no symbol.
constexpr uint32_t kEotUnnamed = 2;
// Twelve hex digits, no two alike, so a swapped or dropped digit in the last group of the oid
// changes the text.
constexpr uint64_t kEotOid = 0x0123456789abull;
constexpr const char* kEotOidText = "71760000-0000-4000-8000-0123456789ab";

// GoogleTest builds a new fixture for each test, so an added symbol or a changed stp does not
// reach the next one.
class ExchangeOrdersTest : public ::testing::Test {
 public:
  void SetUp() override {
    (void)index.insert(0, kEotBtc, "BTC-USD");
    (void)index.insert(0, kEotEth, "eth-usd");  // stored upper-cased
    // The encoder holds a pointer, so a symbol inserted later is seen without setting it again;
    // the cancel test relies on this.
    encoder.symbols = &index;
  }
  std::string body(const ExNewOrder& order) const {
    char out[kOrderBodyBytes];
    const std::size_t n = write_order_body(encoder, order, out);
    return std::string(out, n);
  }
  std::string target(uint32_t instrument, uint64_t id) const {
    char out[kCancelTargetBytes];
    const std::size_t n = write_cancel_target(encoder, instrument, id, out);
    return std::string(out, n);
  }
  // The oid has a fixed width of 36 characters, so the whole buffer is the text and no length is
  // needed.
  static std::string oid(uint64_t id) {
    char out[kClientOidChars];
    write_client_oid(id, out);
    return std::string(out, kClientOidChars);
  }

  InstrumentIndex index;
  ExOrderEncoder encoder;
};

TEST_F(ExchangeOrdersTest, APostOnlyBuyIsWrittenByteForByte) {
  ExNewOrder o;
  o.instrument = kEotBtc;
  o.client_order_id = kEotOid;
  o.side = 0;
  o.order_type = 2;
  o.time_in_force = 1;  // a post-only order rests whatever the engine asked
  // 10'050'000'000 in 1e8 units is written as "100.5": trailing zeros are dropped.
  o.price = 100 * kEotE8 + kEotE8 / 2;
  o.quantity = kEotE8 / 100;
  EXPECT_EQ(body(o),
            R"({"client_oid":"71760000-0000-4000-8000-0123456789ab","product_id":"BTC-USD",)"
            R"("side":"buy","type":"limit","price":"100.5","size":"0.01","time_in_force":"GTC",)"
            R"("post_only":true,"stp":"dc"})");
}

TEST_F(ExchangeOrdersTest, EachOrderTypeAndTimeInForceHasItsMembers) {
  struct Case {
    const char* what;
    uint32_t instrument;
    uint8_t side, type, tif, stp;
    int64_t price, qty;
    const char* tail;  // the members after product_id
  };
  // Market rows set a price or a time in force to show that neither reaches the body. Side 7 is
  // written as a sell, type 9 as a limit, and times in force 3 and 255 as GTC.
  const Case cases[] = {
      {"market buy with a price", kEotBtc, 0, 1, 1, 0, 30000 * kEotE8, 3 * kEotE8 / 4,
       R"("side":"buy","type":"market","size":"0.75","stp":"dc"})"},
      {"market sell", kEotEth, 1, 1, 0, 1, 0, 1,
       R"("side":"sell","type":"market","size":"0.00000001","stp":"co"})"},
      {"limit gtc", kEotBtc, 1, 0, 0, 2, 2 * kEotE8, kEotE8,
       R"("side":"sell","type":"limit","price":"2","size":"1","time_in_force":"GTC","stp":"cn"})"},
      {"limit ioc", kEotBtc, 0, 0, 1, 3, 123456789, kEotE8,
       R"("side":"buy","type":"limit","price":"1.23456789","size":"1","time_in_force":"IOC","stp":"cb"})"},
      {"limit fok", kEotBtc, 0, 0, 2, 0, 5 * kEotE8, 2 * kEotE8,
       R"("side":"buy","type":"limit","price":"5","size":"2","time_in_force":"FOK","stp":"dc"})"},
      {"tif 3 is gtc", kEotBtc, 0, 0, 3, 0, 5 * kEotE8, 2 * kEotE8,
       R"("side":"buy","type":"limit","price":"5","size":"2","time_in_force":"GTC","stp":"dc"})"},
      {"tif 255 is gtc", kEotBtc, 0, 0, 255, 0, 5 * kEotE8, 2 * kEotE8,
       R"("side":"buy","type":"limit","price":"5","size":"2","time_in_force":"GTC","stp":"dc"})"},
      {"post-only fok is gtc", kEotBtc, 7, 2, 2, 0, 5 * kEotE8, 2 * kEotE8,
       R"("side":"sell","type":"limit","price":"5","size":"2","time_in_force":"GTC","post_only":true,"stp":"dc"})"},
      {"unknown order type is a limit", kEotBtc, 0, 9, 0, 0, 5 * kEotE8, 2 * kEotE8,
       R"("side":"buy","type":"limit","price":"5","size":"2","time_in_force":"GTC","stp":"dc"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stp code belongs to the encoder, not the order, so it must be set before body() runs.
    // Codes 0 to 3 give dc, co, cn and cb.
    encoder.stp = c.stp;
    ExNewOrder o;
    o.instrument = c.instrument;
    o.client_order_id = 42;
    o.side = c.side;
    o.order_type = c.type;
    o.time_in_force = c.tif;
    o.price = c.price;
    o.quantity = c.qty;
    const std::string product = c.instrument == kEotBtc ? "BTC-USD" : "ETH-USD";
    // The shared front of the body is rebuilt here, so a row pins only what follows the product.
    EXPECT_EQ(body(o), std::string(R"({"client_oid":")") + oid(42) + R"(","product_id":")" +
                           product + "\"," + c.tail);
  }
}

TEST_F(ExchangeOrdersTest, AnOrderWithoutASymbolOrAKnownStpIsNotEncoded) {
  struct Case {
    const char* what;
    uint32_t instrument;
    uint8_t stp;
    bool symbols;
  };
  const Case cases[] = {
      {"no symbol", kEotUnnamed, 0, true},
      {"past the index", 256, 0, true},
      {"far past the index", 0xFFFFFFFFu, 0, true},
      {"no index", kEotBtc, 0, false},
      {"stp 4", kEotBtc, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExOrderEncoder e;
    e.symbols = c.symbols ? &index : nullptr;
    e.stp = c.stp;
    ExNewOrder o;
    o.instrument = c.instrument;
    o.client_order_id = 1;
    // Price and quantity are usable, so a 0 can come only from the symbol, the index or the stp
    // code.
    o.price = kEotE8;
    o.quantity = kEotE8;
    char out[kOrderBodyBytes];
    EXPECT_EQ(write_order_body(e, o, out), 0u);
    // A cancel target carries no stp, so the stp row says nothing about it; the other rows must be
    // refused here too.
    if (c.stp == 0) {
      char t[kCancelTargetBytes];
      EXPECT_EQ(write_cancel_target(e, c.instrument, 1, t), 0u);
    }
  }
}

// The one-pass writer against the general body: every side, type, time in force and stp
// code on two products, each shape written again from its kept template with other figures.
TEST_F(ExchangeOrdersTest, TheOnePassBodyIsTheGeneralBody) {
  // One writer lives through all the loops, so a template kept for one shape would show if it were
  // used for another.
  ExOrderBodyWriter writer;
  struct Figures {
    uint64_t id;
    int64_t price, qty;
  };
  // The first figures of a shape can build its template and the later ones refill it with texts of
  // other lengths: "100.5", then "0.00000001", then zero, then the largest int64 with a negative
  // quantity. The last id is 2^48, whose low 48 bits are all zero.
  const Figures figures[] = {
      {kEotOid, 100 * kEotE8 + kEotE8 / 2, kEotE8 / 100},
      {0xffffffffffffffffull, 1, 1},
      {0, 0, 0},
      {0x1000000000000ull, 9223372036854775807, -25 * kEotE8},
  };
  for (const uint32_t instrument : {kEotBtc, kEotEth}) {
    for (const uint8_t side : {0, 1, 7}) {
      for (const uint8_t type : {0, 1, 2, 9}) {
        for (const uint8_t tif : {0, 1, 2, 3, 255}) {
          for (uint8_t stp = 0; stp < 4; ++stp) {
            for (const Figures& f : figures) {
              // The uint8_t values are widened to int because a stream would print them as
              // characters.
              SCOPED_TRACE(::testing::Message()
                           << "instrument " << instrument << " side " << int{side} << " type "
                           << int{type} << " tif " << int{tif} << " stp " << int{stp} << " id "
                           << f.id);
              encoder.stp = stp;
              ExNewOrder o;
              o.instrument = instrument;
              o.client_order_id = f.id;
              o.side = side;
              o.order_type = type;
              o.time_in_force = tif;
              o.price = f.price;
              o.quantity = f.qty;
              char out[kOrderBodyBytes];
              // Bytes that are counted but not written show up as '#' instead of matching
              // leftovers from the previous round.
              std::memset(out, '#', sizeof out);
              const std::string want = body(o);
              // Two refusals would compare equal as empty strings, so the general body must exist
              // first.
              ASSERT_FALSE(want.empty());
              // The write runs while the constructor's arguments are evaluated, so the buffer is
              // full before the string copies it.
              EXPECT_EQ(std::string(out, writer.write(encoder, o, out)), want);
            }
          }
        }
      }
    }
  }
}

// A kept template follows the index (a product renamed between two sessions); what the
// pieces do not cover gets 0 and is left to the general way.
TEST_F(ExchangeOrdersTest, TheOnePassBodyFollowsTheIndexAndLeavesTheRest) {
  ExOrderBodyWriter writer;
  ExNewOrder o;
  o.instrument = kEotBtc;
  o.client_order_id = 7;
  o.price = 5 * kEotE8;
  o.quantity = kEotE8;
  char out[kOrderBodyBytes];
  EXPECT_EQ(std::string(out, writer.write(encoder, o, out)), body(o));
  InstrumentIndex renamed;
  (void)renamed.insert(0, kEotBtc, "BTC-USDC");
  // Same writer, same instrument and same shape: only the index differs, so a template looked up
  // by those alone would still say BTC-USD.
  encoder.symbols = &renamed;
  EXPECT_EQ(std::string(out, writer.write(encoder, o, out)), body(o));
  // Agreement between the writers is not enough, since both could have kept the old name.
  EXPECT_NE(body(o).find("BTC-USDC"), std::string::npos);

  InstrumentIndex odd;
  // The index accepts the slash, so the 0 expected below is the writer's own refusal.
  ASSERT_EQ(odd.insert(0, 0, "BTC/USD"), InstrumentIndex::InsertResult::Ok);  // not plain
  struct Case {
    const char* what;
    const InstrumentIndex* symbols;
    uint32_t instrument;
    uint8_t stp;
  };
  const Case cases[] = {
      {"symbol that is not plain", &odd, 0, 0},
      {"no symbol", &index, kEotUnnamed, 0},
      {"past the index", &index, 256, 0},
      {"no index", nullptr, kEotBtc, 0},
      {"stp 4", &index, kEotBtc, 4},
  };
  // The writer already holds templates for instrument 0, and they must not answer for a missing
  // index, another symbol or an unknown stp.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExOrderEncoder e;
    e.symbols = c.symbols;
    e.stp = c.stp;
    o.instrument = c.instrument;
    EXPECT_EQ(writer.write(e, o, out), 0u);
  }
}

TEST_F(ExchangeOrdersTest, TheClientOidCarriesTheLow48BitsAndDecodesBack) {
  EXPECT_EQ(oid(kEotOid), kEotOidText);
  // The high 16 bits are not carried.
  EXPECT_EQ(oid(0xFFFF000000000000ull | kEotOid), kEotOidText);
  EXPECT_EQ(oid(1), "71760000-0000-4000-8000-000000000001");
  EXPECT_EQ(oid(0xFFFFFFFFFFFFull), "71760000-0000-4000-8000-ffffffffffff");
  for (const uint64_t id : {kEotOid, uint64_t{1}, uint64_t{0xFFFFFFFFFFFF}, uint64_t{0xA0B0C}}) {
    SCOPED_TRACE(id);
    const std::optional<uint64_t> back = decode_client_oid(oid(id));
    // Stops here on an empty optional, because reading its value would be undefined.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, id);
  }
  // Only the lower-case hex that the writer produces is decoded.
  EXPECT_FALSE(decode_client_oid("71760000-0000-4000-8000-0123456789AB").has_value());
  // Id 0 can be written but not read back, and so can any id whose low 48 bits are zero, such as
  // 0x1000000000000.
  EXPECT_FALSE(decode_client_oid(oid(0)).has_value());
}

TEST_F(ExchangeOrdersTest, TheCancelTargetNamesTheClientOidAndTheProduct) {
  EXPECT_EQ(target(kEotBtc, kEotOid),
            "/orders/client:71760000-0000-4000-8000-0123456789ab?product_id=BTC-USD");
  // Bit 48 of this id is dropped, which leaves 5 in the oid.
  EXPECT_EQ(target(kEotEth, 0x1000000000005ull),
            "/orders/client:71760000-0000-4000-8000-000000000005?product_id=ETH-USD");
  // The longest symbol the index holds still fits.
  (void)index.insert(0, 3, "ABCDEFGHIJ-KLMNOPQRS");
  // The symbol has 20 characters, so the target is 15 + 36 + 12 + 20 = 83 characters long.
  EXPECT_EQ(target(3, 1),
            "/orders/client:71760000-0000-4000-8000-000000000001?product_id=ABCDEFGHIJ-KLMNOPQRS");
}

}  // namespace
}  // namespace quovix::venues::coinbase
