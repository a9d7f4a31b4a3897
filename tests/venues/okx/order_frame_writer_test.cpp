/*
 * Checks that OrderFrameWriter, which keeps text from earlier orders, gives the same bytes as
 * putting the frame together from write_order_args. fw_tables and fw_new make the inputs,
 * fw_general builds the expected text and fw_write runs the writer under test. Apart from the
 * golden frame, the tests hold one writer over several calls, because what it keeps from an
 * earlier order could go wrong in a later one. A return of 0 means the command is left to the
 * general way.
 */
#include "venues/okx/order_frame_writer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quovix/venues/orders/client_order_id.hpp"

namespace quovix::venues::okx {
namespace {

constexpr uint32_t kFwSwap = 3;    // instIdCode 7
constexpr uint32_t kFwSpot = 4;    // instIdCode 8
constexpr uint32_t kFwNoCode = 5;  // no instIdCode

OrderArgTables fw_tables() {
  OrderArgTables t;
  t.inst_id_code[kFwSwap] = 7;
  t.inst_id_code[kFwSpot] = 8;
  t.spot[kFwSpot] = 1;
  return t;
}

OrderCommandView fw_new(uint32_t instrument, uint8_t type, uint8_t tif, uint8_t side,
                        uint8_t reduce) {
  OrderCommandView c;
  c.kind = 0;
  c.instrument = instrument;
  c.client_order_id = 0x2a;
  c.side = side;
  c.order_type = type;
  c.time_in_force = tif;
  c.reduce_only = reduce;
  // Prices and sizes are integers scaled by 10^8: 10125 * 1'000'000 is 10'125'000'000, which the
  // frame must show as 101.25 without trailing zeros.
  c.price = int64_t{10125} * 1'000'000;  // 101.25
  c.qty = 300'000'000;           // 3
  return c;
}

// The general way: the op frame's head, then write_order_args with the instIdCode.
std::string fw_general(const OrderArgTables& t, const OrderCommandView& c) {
  char args[kOrderArgsBytes];
  const std::size_t n = write_order_args(t, c, nullptr, true, args, sizeof args);
  // An empty string stands for a refusal by write_order_args, so no head is put around missing
  // arguments.
  if (n == 0) return {};
  return std::string(R"({"id":")") + std::string(encode_client_order_id('n', c.client_order_id).view()) +
         R"(","op":"order","args":[)" + std::string(args, n) + "]}";
}

std::string fw_write(OrderFrameWriter& w, const OrderArgTables& t, const OrderCommandView& c) {
  char frame[1024];
  // The fill makes a byte that the writer counts but does not write show up as # in the
  // comparison. A return of 0 gives an empty string.
  std::memset(frame, '#', sizeof frame);
  return std::string(frame, w.write(t, c, frame, sizeof frame));
}

TEST(OkxOrderFrameWriter, GoldenSwapLimitFrame) {
  const OrderArgTables t = fw_tables();
  OrderFrameWriter w;
  EXPECT_EQ(fw_write(w, t, fw_new(kFwSwap, 0, 0, 0, 0)),
            R"({"id":"nqv00000000002a","op":"order","args":[{"instIdCode":7,"tdMode":"cross",)"
            R"("clOrdId":"qv00000000002a","side":"buy","ordType":"limit","px":"101.25","sz":"3"}]})");
}

// Every new-order shape on a swap and a spot instrument under both margin modes, each
// written twice (the second from the kept template) with changing figures: the general
// way's bytes.
TEST(OkxOrderFrameWriter, EveryNewOrderShapeIsTheGeneralFrame) {
  OrderArgTables t = fw_tables();
  OrderFrameWriter w;
  struct Figures {
    int64_t price;
    int64_t qty;
    uint64_t id;
  };
  // Price 1 is 0.00000001, -250000000 is -2.5 and the last price has 18 digits, so the text
  // changes its length from one write to the next.
  const Figures figures[] = {
      {int64_t{10125} * 1'000'000, 300'000'000, 0x2a},
      {1, 99999999999, 0xffffffffffffffff},
      {-250000000, 100000000, 0x10},
      {123456789012345678, 12345678, 0x2000000000000},
  };
  for (const uint8_t td_mode : {0, 1, 2}) {
    t.td_mode = td_mode;
    for (const uint32_t instrument : {kFwSwap, kFwSpot}) {
      for (uint8_t type = 0; type < 4; ++type) {
        for (uint8_t tif = 0; tif < 4; ++tif) {
          for (uint8_t side = 0; side < 2; ++side) {
            for (uint8_t reduce = 0; reduce < 2; ++reduce) {
              OrderCommandView c = fw_new(instrument, type, tif, side, reduce);
              // This loop is innermost so that one shape is written four times running with just
              // price, size and id changing. The loops give 384 shapes and 1536 frames from a
              // single writer.
              for (const Figures& f : figures) {
                c.price = f.price;
                c.qty = f.qty;
                c.client_order_id = f.id;
                SCOPED_TRACE(::testing::Message()
                             << "td " << int{td_mode} << " instrument " << instrument << " type "
                             << int{type} << " tif " << int{tif} << " side " << int{side}
                             << " reduce " << int{reduce} << " price " << f.price);
                const std::string want = fw_general(t, c);
                // Both helpers return an empty string when nothing is written, so without this
                // check a pair of refusals would pass as equal.
                ASSERT_FALSE(want.empty());
                EXPECT_EQ(fw_write(w, t, c), want);
              }
            }
          }
        }
      }
    }
  }
}

// A kept template follows the tables: a new instIdCode or a spot flag set since.
TEST(OkxOrderFrameWriter, TemplateFollowsTheTables) {
  OrderArgTables t = fw_tables();
  OrderFrameWriter w;
  const OrderCommandView c = fw_new(kFwSwap, 1, 0, 1, 1);
  EXPECT_EQ(fw_write(w, t, c), fw_general(t, c));
  // The code grows from one digit to twelve, so the text behind it moves. A template reused
  // without a look at the tables would still show 7.
  t.inst_id_code[kFwSwap] = 123456789012;
  EXPECT_EQ(fw_write(w, t, c), fw_general(t, c));
  t.spot[kFwSwap] = 1;
  EXPECT_EQ(fw_write(w, t, c), fw_general(t, c));
}

// What the pieces do not cover gets 0, for the general way to write (or refuse).
TEST(OkxOrderFrameWriter, UncoveredCommandsGetNothing) {
  const OrderArgTables t = fw_tables();
  OrderFrameWriter w;
  char frame[1024];
  OrderCommandView cancel = fw_new(kFwSwap, 0, 0, 0, 0);
  cancel.kind = 1;
  OrderCommandView amend = fw_new(kFwSwap, 0, 0, 0, 0);
  amend.kind = 2;
  struct Case {
    const char* name;
    OrderCommandView cmd;
    std::size_t capacity;
  };
  // Each row spoils a writable limit order in one respect. The last one is a good order that is
  // offered one byte less than kFrameBound.
  const Case cases[] = {
      {"cancel", cancel, sizeof frame},
      {"amend", amend, sizeof frame},
      {"no instIdCode", fw_new(kFwNoCode, 0, 0, 0, 0), sizeof frame},
      {"instrument out of range", fw_new(kOrderArgInstruments, 0, 0, 0, 0), sizeof frame},
      {"room below the longest frame", fw_new(kFwSwap, 0, 0, 0, 0),
       OrderFrameWriter::kFrameBound - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.write(t, c.cmd, frame, c.capacity), 0u);
  }
}

}  // namespace
}  // namespace quovix::venues::okx
