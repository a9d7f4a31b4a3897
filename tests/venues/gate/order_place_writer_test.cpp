/*
 * Checks that OrderPlaceWriter, which fills in templates it keeps between calls, produces the same
 * bytes as the general path of write_order_params followed by write_api_request. One test pins a
 * full request as literal text; the others compare the two paths over many orders, change the
 * contract table under a kept template, or expect 0 for commands the writer declines. A test
 * shares one writer across its calls, so state left by an earlier order is part of what is tested.
 * The helpers build the contract table and the commands, and run each path into a string.
 */
#include "venues/gate/order_place_writer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quovix/venues/orders/client_order_id.hpp"

namespace quovix::venues::gate {
namespace {

constexpr uint32_t kPwWhole = 0;    // BTC_USDT, whole contracts
constexpr uint32_t kPwDecimal = 1;  // ETH_USDT, decimal sizes
// Prices and quantities are integers scaled by 10^8, so 3 * kPwE8 is three contracts and 12345678
// is 0.12345678 of one.
constexpr int64_t kPwE8 = 100'000'000;

// Returned by value, so a test can rename or reflag contracts without touching another test's
// table. EXPECT is used because gtest's ASSERT macros need a function returning void.
ContractNames pw_names() {
  ContractNames n;
  EXPECT_TRUE(n.set(kPwWhole, "BTC_USDT"));
  EXPECT_TRUE(n.set(kPwDecimal, "ETH_USDT"));
  n.set_size_decimal(kPwDecimal, true);
  return n;
}

// Builds a new order (kind 0) with fixed id, price and quantity; tests overwrite the fields they
// vary. Side 1 gives a negative size in the request, so quantity 3 is written as -3, while qty
// itself stays positive.
OrderCommandView pw_new(uint32_t instrument, uint8_t type, uint8_t tif, uint8_t side,
                        uint8_t reduce) {
  OrderCommandView c;
  c.kind = 0;
  c.instrument = instrument;
  c.client_order_id = 0x2a;
  c.side = side;
  c.order_type = type;
  c.time_in_force = tif;
  c.reduce_only = reduce;
  c.price = 6000050000000;  // 60000.5
  c.qty = 3 * kPwE8;
  return c;
}

// The general way: the parameters, then the request around them.
std::string pw_general(const ContractNames& names, const OrderCommandView& c, int64_t time_s) {
  char params[kOrderParamsBytes];
  const std::size_t n = write_order_params(names, c, nullptr, params, sizeof params);
  // An empty string marks a refusal by the general path, which callers have to rule out before
  // comparing, since two refusals would look equal.
  if (n == 0) return {};
  char out[1024];
  const RequestIdText id = encode_client_order_id('n', c.client_order_id);
  const std::size_t len = write_api_request("futures.order_place", id.view(),
                                            std::string_view(params, n), time_s, out, sizeof out);
  return std::string(out, len);
}

// Takes the writer by reference so its templates survive from call to call.
std::string pw_write(OrderPlaceWriter& w, const ContractNames& names, const OrderCommandView& c,
                     int64_t time_s) {
  char out[1024];
  // The filler makes a byte that the writer counts but never stores show up as '#' in the
  // comparison.
  std::memset(out, '#', sizeof out);
  // The write call is an argument, so it finishes before the string constructor copies from out; a
  // return of 0 gives an empty string.
  return std::string(out, w.write(names, c, time_s, out, sizeof out));
}

// The anchor for the comparisons below: they only show that two paths agree, so a mistake common
// to both would pass them but fail here.
TEST(GateOrderPlaceWriter, GoldenLimitRequest) {
  const ContractNames names = pw_names();
  OrderPlaceWriter w;
  EXPECT_EQ(pw_write(w, names, pw_new(kPwWhole, 0, 0, 1, 1), 1700000000),
            R"({"time":1700000000,"channel":"futures.order_place","event":"api","payload":{)"
            R"("req_id":"nqv00000000002a","req_param":{"contract":"BTC_USDT","size":-3,)"
            R"("price":"60000.5","tif":"gtc","text":"t-qv00000000002a","reduce_only":true}}})");
}

// Every new-order shape on a whole-contract and a decimal-size contract, each written more
// than once (from the kept template) with changing figures: the general way's bytes.
TEST(GateOrderPlaceWriter, EveryNewOrderShapeIsTheGeneralRequest) {
  const ContractNames names = pw_names();
  OrderPlaceWriter w;
  struct Figures {
    int64_t price;
    int64_t qty;
    uint64_t id;
    int64_t time_s;
  };
  // Neighbouring rows differ in text length, so a template has to cope with fields that grow and
  // shrink: sizes go 3, 0, 1234, 99999999 and prices 60000.5, 0.00000001, -2.5,
  // 1234567890.12345678. The ids run from 0x10 to the full 64 bits, and time 0 is valid.
  const Figures figures[] = {
      {6000050000000, 3 * kPwE8, 0x2a, 1700000000},
      {1, 0, 0xffffffffffffffff, 0},
      {-250000000, 1234 * kPwE8, 0x10, 9},
      {123456789012345678, 99999999 * kPwE8, 0x2000000000000, 1700000001},
  };
  for (const uint32_t instrument : {kPwWhole, kPwDecimal}) {
    for (uint8_t type = 0; type < 4; ++type) {
      for (uint8_t tif = 0; tif < 4; ++tif) {
        for (uint8_t side = 0; side < 3; ++side) {
          for (uint8_t reduce = 0; reduce < 2; ++reduce) {
            OrderCommandView c = pw_new(instrument, type, tif, side, reduce);
            // The figures are the innermost loop, so one shape is written four times in a row with
            // only its figures changing.
            for (const Figures& f : figures) {
              c.price = f.price;
              c.qty = f.qty;
              c.client_order_id = f.id;
              // The uint8_t values are widened to int because a stream would print them as
              // characters.
              SCOPED_TRACE(::testing::Message()
                           << "instrument " << instrument << " type " << int{type} << " tif "
                           << int{tif} << " side " << int{side} << " reduce " << int{reduce}
                           << " qty " << f.qty);
              const std::string want = pw_general(names, c, f.time_s);
              ASSERT_FALSE(want.empty());
              EXPECT_EQ(pw_write(w, names, c, f.time_s), want);
            }
          }
        }
      }
    }
  }
  // A fraction of a contract where the contract takes them.
  OrderCommandView part = pw_new(kPwDecimal, 0, 0, 1, 0);
  part.qty = 12345678;
  EXPECT_EQ(pw_write(w, names, part, 5), pw_general(names, part, 5));
}

// The REST body from the same pieces: write_order_params's bytes for every new-order shape
// and figure, including after the same template wrote a whole request.
TEST(GateOrderPlaceWriter, ParamsAreTheGeneralParams) {
  const ContractNames names = pw_names();
  OrderPlaceWriter w;
  const int64_t prices[] = {6000050000000, 1, -250000000, 123456789012345678};
  const int64_t sizes[] = {3 * kPwE8, 0, 1234 * kPwE8, 99999999 * kPwE8};
  const uint64_t ids[] = {0x2a, 0xffffffffffffffff, 0x10, 0x2000000000000};
  for (const uint32_t instrument : {kPwWhole, kPwDecimal}) {
    for (uint8_t type = 0; type < 4; ++type) {
      for (uint8_t tif = 0; tif < 4; ++tif) {
        for (uint8_t side = 0; side < 3; ++side) {
          for (uint8_t reduce = 0; reduce < 2; ++reduce) {
            for (std::size_t f = 0; f < 4; ++f) {
              OrderCommandView c = pw_new(instrument, type, tif, side, reduce);
              c.price = prices[f];
              c.qty = sizes[f];
              c.client_order_id = ids[f];
              SCOPED_TRACE(::testing::Message()
                           << "instrument " << instrument << " type " << int{type} << " tif "
                           << int{tif} << " side " << int{side} << " reduce " << int{reduce}
                           << " figures " << f);
              char want[kOrderParamsBytes];
              const std::size_t n = write_order_params(names, c, nullptr, want, sizeof want);
              ASSERT_NE(n, 0u);
              // Figures 1 and 3 write a whole request first, while 0 and 2 go straight to the
              // parameters, so both orders of use are covered for each shape.
              if (f % 2 == 1) (void)pw_write(w, names, c, 1700000000);
              char out[1024];
              std::memset(out, '#', sizeof out);
              const std::size_t got = w.write_params(names, c, out, sizeof out);
              EXPECT_EQ(std::string(out, got), std::string(want, n));
            }
          }
        }
      }
    }
  }
  // A fraction of a contract where the contract takes them.
  OrderCommandView part = pw_new(kPwDecimal, 0, 0, 1, 0);
  part.qty = 12345678;
  char want[kOrderParamsBytes];
  const std::size_t n = write_order_params(names, part, nullptr, want, sizeof want);
  char out[1024];
  EXPECT_EQ(std::string(out, w.write_params(names, part, out, sizeof out)), std::string(want, n));
}

// A kept template follows the contract table: a renamed contract, or one whose sizes
// became decimal.
TEST(GateOrderPlaceWriter, TemplateFollowsTheContractTable) {
  // Not const, unlike in the tests above: the table changes between writes while the writer stays
  // the same.
  ContractNames names = pw_names();
  OrderPlaceWriter w;
  const OrderCommandView c = pw_new(kPwWhole, 0, 1, 0, 0);
  EXPECT_EQ(pw_write(w, names, c, 7), pw_general(names, c, 7));
  names.set_size_decimal(kPwWhole, true);
  EXPECT_EQ(pw_write(w, names, c, 7), pw_general(names, c, 7));
  // The new name is the old one cut short, and the next, BTC_USDC, extends it again to the first
  // name's length. A template check that compared only lengths or a common prefix could miss such
  // a change.
  ASSERT_TRUE(names.set(kPwWhole, "BTC_USD"));
  EXPECT_EQ(pw_write(w, names, c, 7), pw_general(names, c, 7));
  ASSERT_TRUE(names.set(kPwWhole, "BTC_USDC"));
  EXPECT_EQ(pw_write(w, names, c, 7), pw_general(names, c, 7));
}

// What the pieces do not cover gets 0, for the general way to write (or refuse).
TEST(GateOrderPlaceWriter, UncoveredCommandsGetNothing) {
  ContractNames names = pw_names();
  // The table accepts a name with a quote, which would end the JSON string early if copied
  // unescaped, so the writer has to decline it.
  ASSERT_TRUE(names.set(2, "BAD\"NAME"));
  OrderPlaceWriter w;
  char out[1024];
  OrderCommandView cancel = pw_new(kPwWhole, 0, 0, 0, 0);
  cancel.kind = 1;
  OrderCommandView amend = pw_new(kPwWhole, 0, 0, 0, 0);
  amend.kind = 2;
  OrderCommandView fraction = pw_new(kPwWhole, 0, 0, 0, 0);
  // Half a contract, on the contract that takes whole ones; the decimal contract accepts fractions
  // in the tests above.
  fraction.qty = kPwE8 / 2;
  OrderCommandView negative = pw_new(kPwDecimal, 0, 0, 0, 0);
  // Direction comes from side, so a negative quantity is declined even where decimal sizes are
  // allowed.
  negative.qty = -kPwE8;
  struct Case {
    const char* name;
    OrderCommandView cmd;
    int64_t time_s;
    std::size_t capacity;
  };
  // Each row spoils one thing in an otherwise writable order, so a 0 can be traced to that cause.
  const Case cases[] = {
      {"cancel", cancel, 1, sizeof out},
      {"amend", amend, 1, sizeof out},
      {"fraction of a whole contract", fraction, 1, sizeof out},
      {"negative size", negative, 1, sizeof out},
      {"unnamed instrument", pw_new(9, 0, 0, 0, 0), 1, sizeof out},
      {"name that needs escaping", pw_new(2, 0, 0, 0, 0), 1, sizeof out},
      {"negative time", pw_new(kPwWhole, 0, 0, 0, 0), -1, sizeof out},
      {"room below the longest request", pw_new(kPwWhole, 0, 0, 0, 0), 1,
       OrderPlaceWriter::kRequestBound - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.write(names, c.cmd, c.time_s, out, c.capacity), 0u);
    // The parameters carry no time.
    if (c.time_s >= 0) {
      EXPECT_EQ(w.write_params(names, c.cmd, out, c.capacity), 0u);
    }
  }
}

}  // namespace
}  // namespace quovix::venues::gate
