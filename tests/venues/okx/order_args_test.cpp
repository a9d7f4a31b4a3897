#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "quovix/core/instrument_index.hpp"
#include "venues/okx/order_requests.hpp"

namespace quovix::venues::okx {
namespace {

constexpr uint8_t kOaVenue = 2;
constexpr uint32_t kOaSwap = 3;    // BTC-USDT-SWAP, instIdCode 7
constexpr uint32_t kOaSpot = 4;    // BTC-USDT, instIdCode 8
constexpr uint32_t kOaNoCode = 5;  // ETH-USDT-SWAP, instIdCode unknown
constexpr int64_t kOaE8 = 100'000'000;

struct OaTables {
  InstrumentIndex symbols;
  OrderArgTables tables;
  OaTables() {
    symbols.insert(kOaVenue, kOaSwap, "BTC-USDT-SWAP");
    symbols.insert(kOaVenue, kOaSpot, "BTC-USDT");
    symbols.insert(kOaVenue, kOaNoCode, "ETH-USDT-SWAP");
    tables.symbols = &symbols;
    tables.inst_id_code[kOaSwap] = 7;
    tables.inst_id_code[kOaSpot] = 8;
    tables.spot[kOaSpot] = 1;
  }
};

OrderCommandView oa_new(uint32_t instrument, uint8_t type, uint8_t tif, uint8_t side, int64_t px,
                        int64_t qty, uint8_t reduce = 0) {
  OrderCommandView c;
  c.kind = 0;
  c.instrument = instrument;
  c.client_order_id = 0x2a;
  c.side = side;
  c.order_type = type;
  c.time_in_force = tif;
  c.reduce_only = reduce;
  c.price = px;
  c.qty = qty;
  return c;
}

OrderCommandView oa_named(uint8_t kind, std::string_view ord_id) {
  OrderCommandView c;
  c.kind = kind;
  c.instrument = kOaSwap;
  c.client_order_id = 0x2b;
  c.orig_client_order_id = kind == 2 ? 0x2a : 0;
  c.venue_order_id = ord_id;
  c.price = 10125 * kOaE8 / 100;
  c.qty = 3 * kOaE8;
  return c;
}

OrderShadow oa_shadow(uint64_t origin) {
  OrderShadow s;
  s.instrument = kOaSwap;
  s.origin_client_order_id = origin;
  s.used = 1;
  return s;
}

struct OaCase {
  const char* name;
  OrderCommandView cmd;
  bool has_shadow;
  uint64_t origin;
  uint8_t td_mode;
  bool use_code;
  std::string_view expected;  // empty: nothing written
};

TEST(OkxOrderArgs, Table) {
  const OaCase cases[] = {
      {"post-only buy, cross", oa_new(kOaSwap, 2, 0, 0, 100 * kOaE8, kOaE8), false, 0, 0, true,
       R"({"instIdCode":7,"tdMode":"cross","clOrdId":"qv00000000002a","side":"buy","ordType":"post_only","px":"100","sz":"1"})"},
      {"spot market sell", oa_new(kOaSpot, 1, 0, 1, 5 * kOaE8, kOaE8 / 2), false, 0, 0, true,
       R"({"instIdCode":8,"tdMode":"cash","clOrdId":"qv00000000002a","side":"sell","ordType":"market","sz":"0.5","tgtCcy":"base_ccy"})"},
      {"spot limit never reduce-only", oa_new(kOaSpot, 0, 0, 0, 1, 2 * kOaE8, 1), false, 0, 1,
       false,
       R"({"instId":"BTC-USDT","tdMode":"cash","clOrdId":"qv00000000002a","side":"buy","ordType":"limit","px":"0.00000001","sz":"2"})"},
      {"reduce-only swap ioc, isolated", oa_new(kOaSwap, 0, 1, 1, 650005 * kOaE8 / 10, -kOaE8, 1),
       false, 0, 1, true,
       R"({"instIdCode":7,"tdMode":"isolated","clOrdId":"qv00000000002a","side":"sell","ordType":"ioc","px":"65000.5","sz":"-1","reduceOnly":true})"},
      {"fok, td_mode 2 is cross", oa_new(kOaSwap, 0, 2, 0, kOaE8, kOaE8), false, 0, 2, false,
       R"({"instId":"BTC-USDT-SWAP","tdMode":"cross","clOrdId":"qv00000000002a","side":"buy","ordType":"fok","px":"1","sz":"1"})"},
      {"swap market has no px", oa_new(kOaSwap, 1, 3, 0, 7 * kOaE8, kOaE8), false, 0, 0, true,
       R"({"instIdCode":7,"tdMode":"cross","clOrdId":"qv00000000002a","side":"buy","ordType":"market","sz":"1"})"},
      {"gtd reads as limit", oa_new(kOaSwap, 0, 3, 0, kOaE8, kOaE8), false, 0, 0, true,
       R"({"instIdCode":7,"tdMode":"cross","clOrdId":"qv00000000002a","side":"buy","ordType":"limit","px":"1","sz":"1"})"},
      {"cancel by ordId despite a shadow", oa_named(1, "612345678"), true, 0x10, 0, true,
       R"({"instIdCode":7,"ordId":"612345678"})"},
      {"cancel by the shadow's origin", oa_named(1, ""), true, 0x10, 0, true,
       R"({"instIdCode":7,"clOrdId":"qv000000000010"})"},
      {"cancel, shadow origin unknown", oa_named(1, ""), true, 0, 0, false,
       R"({"instId":"BTC-USDT-SWAP","clOrdId":"qv00000000002b"})"},
      {"cancel without shadow", oa_named(1, ""), false, 0, 0, true,
       R"({"instIdCode":7,"clOrdId":"qv00000000002b"})"},
      {"amend by origin", oa_named(2, ""), true, 0x10, 0, true,
       R"({"instIdCode":7,"clOrdId":"qv000000000010","reqId":"qv00000000002b","newSz":"3","newPx":"101.25"})"},
      {"amend by ordId", oa_named(2, "612345678"), true, 0x10, 0, false,
       R"({"instId":"BTC-USDT-SWAP","ordId":"612345678","reqId":"qv00000000002b","newSz":"3","newPx":"101.25"})"},
      {"amend, shadow origin unknown", oa_named(2, ""), true, 0, 0, true,
       R"({"instIdCode":7,"clOrdId":"qv00000000002a","reqId":"qv00000000002b","newSz":"3","newPx":"101.25"})"},
      {"amend without shadow", oa_named(2, "612345678"), false, 0, 0, true, ""},
      {"an ordId that needs escapes", oa_named(1, "6\"1\\2\n"), false, 0, 0, true,
       R"({"instIdCode":7,"ordId":"6\"1\\2\n"})"},
  };
  for (const OaCase& c : cases) {
    SCOPED_TRACE(c.name);
    OaTables t;
    t.tables.td_mode = c.td_mode;
    const OrderShadow shadow = oa_shadow(c.origin);
    char out[kOrderArgsBytes];
    const std::size_t n = write_order_args(t.tables, c.cmd, c.has_shadow ? &shadow : nullptr,
                                           c.use_code, out, sizeof out);
    EXPECT_EQ(std::string_view(out, n), c.expected);
  }
}

TEST(OkxOrderArgs, InstrumentRefusals) {
  OaTables t;
  char out[kOrderArgsBytes];
  OrderCommandView c = oa_new(256, 0, 0, 0, kOaE8, kOaE8);
  EXPECT_EQ(write_order_args(t.tables, c, nullptr, true, out, sizeof out), 0u);
  EXPECT_EQ(write_order_args(t.tables, c, nullptr, false, out, sizeof out), 0u);
  c = oa_named(1, "1");
  c.instrument = 256;
  EXPECT_EQ(write_order_args(t.tables, c, nullptr, false, out, sizeof out), 0u);

  // No instIdCode: the WebSocket form cannot name it, REST still can.
  c = oa_new(kOaNoCode, 0, 0, 0, kOaE8, kOaE8);
  EXPECT_EQ(write_order_args(t.tables, c, nullptr, true, out, sizeof out), 0u);
  t.tables.inst_id_code[kOaNoCode] = -7;
  EXPECT_EQ(write_order_args(t.tables, c, nullptr, true, out, sizeof out), 0u);
  const std::size_t n = write_order_args(t.tables, c, nullptr, false, out, sizeof out);
  EXPECT_EQ(std::string_view(out, n).substr(0, 26), R"({"instId":"ETH-USDT-SWAP",)");

  // No symbol, or no symbol table: REST refuses, the code still works.
  c = oa_new(kOaSwap, 0, 0, 0, kOaE8, kOaE8);
  c.instrument = 9;
  t.tables.inst_id_code[9] = 11;
  EXPECT_EQ(write_order_args(t.tables, c, nullptr, false, out, sizeof out), 0u);
  EXPECT_GT(write_order_args(t.tables, c, nullptr, true, out, sizeof out), 0u);
  t.tables.symbols = nullptr;
  c.instrument = kOaSwap;
  EXPECT_EQ(write_order_args(t.tables, c, nullptr, false, out, sizeof out), 0u);

  c.kind = 3;
  EXPECT_EQ(write_order_args(t.tables, c, nullptr, true, out, sizeof out), 0u);
}

TEST(OkxOrderArgs, RoomIsAllOrNothing) {
  OaTables t;
  const OrderCommandView c = oa_new(kOaSwap, 2, 0, 0, 100 * kOaE8, kOaE8);
  char out[kOrderArgsBytes];
  const std::size_t full = write_order_args(t.tables, c, nullptr, true, out, sizeof out);
  ASSERT_GT(full, 0u);
  EXPECT_EQ(write_order_args(t.tables, c, nullptr, true, out, full - 1), 0u);
  EXPECT_EQ(write_order_args(t.tables, c, nullptr, true, out, full), full);
  EXPECT_EQ(write_order_args(t.tables, c, nullptr, true, nullptr, 0), 0u);
  // A venue order id too long for the 512-byte object.
  const std::string huge(600, '9');
  OrderCommandView cancel = oa_named(1, huge);
  std::string room(2048, '\0');
  EXPECT_EQ(write_order_args(t.tables, cancel, nullptr, true, room.data(), room.size()), 0u);
}

TEST(OkxOrderArgs, EveryShortRoomGivesNothing) {
  OaTables t;
  const OrderShadow shadow = oa_shadow(0x10);
  OrderCommandView reduce = oa_new(kOaSwap, 0, 1, 1, 650005 * kOaE8 / 10, kOaE8, 1);
  const struct {
    const char* name;
    OrderCommandView cmd;
    bool use_code;
  } cases[] = {
      {"new, by code", reduce, true},
      {"new, by symbol", reduce, false},
      {"cancel by an escaped ordId", oa_named(1, "6\"1\\2"), true},
      {"amend by the shadow's origin", oa_named(2, ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char out[kOrderArgsBytes + 1];
    const std::size_t full = write_order_args(t.tables, c.cmd, &shadow, c.use_code, out, sizeof out);
    ASSERT_GT(full, 0u);
    const std::string whole(out, full);
    for (std::size_t room = 0; room < full; ++room) {
      SCOPED_TRACE(room);
      std::memset(out, '#', sizeof out);
      EXPECT_EQ(write_order_args(t.tables, c.cmd, &shadow, c.use_code, out, room), 0u);
      // Never a byte past the room it was given.
      EXPECT_EQ(out[room], '#');
    }
    EXPECT_EQ(write_order_args(t.tables, c.cmd, &shadow, c.use_code, out, full), full);
    EXPECT_EQ(std::string_view(out, full), whole);
  }
}

TEST(OkxOrderArgs, NewTablesKnowNoCode) {
  const OrderArgTables fresh;
  for (const int64_t code : fresh.inst_id_code) ASSERT_EQ(code, -1);
  EXPECT_EQ(fresh.symbols, nullptr);
}

}  // namespace
}  // namespace quovix::venues::okx
