// The one-pass order action writer against the general builder (build_order_wire, then
// encode_order_action) over the same commands: a table of order shapes, batches that cross
// the MessagePack array header's forms and switch assets, a seeded random stream, python's
// bytes for one order, and the refusal past the writer's most orders.

#include "venues/hyperliquid/order_action_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/hmac.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr int64_t kOwE8 = 100'000'000;

// One new-order command as the drain sees it.
struct OwCommand {
  AssetEntry asset;
  uint8_t side;        // 0 buy, 1 sell
  uint8_t order_type;  // 0 limit, 1 market, 2 post-only
  uint8_t tif;         // 0 GTC, 1 IOC
  bool reduce_only;
  int64_t price;
  int64_t quantity;
  uint64_t client_order_id;
};

std::string ow_hex(std::span<const uint8_t> bytes) {
  std::string s(2 * bytes.size(), '0');
  net::hex_lower(bytes.data(), bytes.size(), s.data());
  return s;
}

struct OwForms {
  bool ok = false;
  std::string msgpack_hex;
  std::string json;
};

OwForms ow_forms(const ActionBuffer& b, bool ok) {
  EXPECT_EQ(b.kind, ActionKind::Order);
  return {ok, ow_hex(b.msgpack_bytes()), std::string(b.json_text())};
}

// Every command must be accepted by both roads; the general road's action.
OwForms ow_general(const std::vector<OwCommand>& cmds) {
  std::vector<OrderWire> wires(cmds.size());
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    const OwCommand& c = cmds[i];
    EXPECT_TRUE(build_order_wire(c.asset, c.side, c.order_type, c.tif, c.reduce_only, c.price,
                                 c.quantity, c.client_order_id, wires[i]))
        << "command " << i;
  }
  auto b = std::make_unique<ActionBuffer>();
  const bool ok = encode_order_action(*b, wires);
  return ow_forms(*b, ok);
}

OwForms ow_written(const std::vector<OwCommand>& cmds) {
  std::vector<OrderFigures> figures(cmds.size());
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    const OwCommand& c = cmds[i];
    EXPECT_TRUE(round_order(c.asset, c.side, c.order_type, c.tif, c.reduce_only, c.price,
                            c.quantity, c.client_order_id, figures[i]))
        << "command " << i;
  }
  auto b = std::make_unique<ActionBuffer>();
  // Left-over bytes of an earlier action must not show through.
  std::memset(b.get(), 0x5a, sizeof(ActionBuffer));
  const bool ok = write_order_action(*b, figures);
  return ow_forms(*b, ok);
}

void expect_same(const std::vector<OwCommand>& cmds) {
  const OwForms general = ow_general(cmds);
  const OwForms written = ow_written(cmds);
  ASSERT_TRUE(general.ok);
  EXPECT_TRUE(written.ok);
  EXPECT_EQ(written.msgpack_hex, general.msgpack_hex);
  EXPECT_EQ(written.json, general.json);
}

OwCommand ow_buy() {
  return {{0, 5, true}, 0, 0, 0, false, 50000 * kOwE8, kOwE8 / 100, 1};
}

// The python bytes of o1 in actions_test.cpp, alone in its action:
//   {"type":"order","orders":[o1],"grouping":"na"}, o1 = {"a":3,"b":True,"p":"50000",
//   "s":"0.01","r":False,"t":{"limit":{"tif":"Alo"}},"c":"0x7176...002a"}
TEST(HlOrderActionWriter, OneOrderMatchesPython) {
  OrderFigures f;
  ASSERT_TRUE(round_order({3, 2, true}, 0, 2, 0, false, 50000 * kOwE8, kOwE8 / 100, 42, f));
  auto b = std::make_unique<ActionBuffer>();
  ASSERT_TRUE(write_order_action(*b, std::span<const OrderFigures>(&f, 1)));
  EXPECT_EQ(b->kind, ActionKind::Order);
  EXPECT_EQ(ow_hex(b->msgpack_bytes()),
            "83a474797065a56f72646572a66f726465727391"
            "87a16103a162c3a170a53530303030a173a4302e3031a172c2a17481a56c696d697481a3746966a341"
            "6c6fa163d92230783731373630303030303030303030303030303030303030303030303030303261"
            "a867726f7570696e67a26e61");
  EXPECT_EQ(b->json_text(),
            R"({"type":"order","orders":[{"a":3,"b":true,"p":"50000","s":"0.01","r":false,)"
            R"("t":{"limit":{"tif":"Alo"}},"c":"0x7176000000000000000000000000002a"}],)"
            R"("grouping":"na"})");
}

// One order of each shape: side, reduce-only, every time in force (a market order goes
// Ioc, a post-only Alo), figures with and without fractions, every asset form of the
// MessagePack and cloids at both ends.
TEST(HlOrderActionWriter, EveryOrderShapeIsTheGeneralBuilders) {
  struct Case {
    const char* name;
    OwCommand cmd;
  };
  const Case cases[] = {
      {"buy gtc whole price, fractional size", ow_buy()},
      {"sell gtc", {{0, 5, true}, 1, 0, 0, false, 50000 * kOwE8, kOwE8 / 100, 2}},
      {"buy ioc reduce-only", {{1, 4, true}, 0, 0, 1, true, 3012345 * kOwE8 / 100, kOwE8, 3}},
      {"sell market", {{2, 3, true}, 1, 1, 0, false, 2500 * kOwE8, 25 * kOwE8 / 10, 4}},
      {"buy post-only", {{3, 2, true}, 0, 2, 0, false, 1234567 * kOwE8 / 1000, 12 * kOwE8, 5}},
      {"sell post-only reduce-only", {{3, 2, true}, 1, 2, 1, true, 99 * kOwE8, 7 * kOwE8, 6}},
      {"sell ioc reduce-only", {{4, 0, true}, 1, 0, 1, true, 12345, 3 * kOwE8, 7}},
      {"price below one", {{5, 0, true}, 1, 0, 0, false, 1234567, 5 * kOwE8, 8}},
      {"size of eight decimals", {{5, 8, true}, 0, 0, 0, false, 100 * kOwE8, 1, 8}},
      {"price with a long fraction", {{6, 0, true}, 0, 0, 0, false, 123456789, kOwE8 * 40, 9}},
      {"asset 127", {{127, 5, true}, 0, 0, 0, false, kOwE8, kOwE8, 10}},
      {"asset 128", {{128, 5, true}, 1, 0, 0, true, kOwE8, kOwE8, 11}},
      {"asset 255", {{255, 5, true}, 0, 0, 1, false, kOwE8, kOwE8, 12}},
      {"asset 256", {{256, 5, true}, 0, 2, 0, false, kOwE8, kOwE8, 13}},
      {"asset 65535", {{65535, 5, true}, 1, 1, 0, false, kOwE8, kOwE8, 14}},
      {"asset 65536", {{65536, 5, true}, 0, 0, 0, false, kOwE8, kOwE8, 15}},
      {"asset 110000", {{110000, 5, true}, 0, 0, 0, false, kOwE8, kOwE8, 16}},
      {"largest asset", {{std::numeric_limits<int32_t>::max(), 5, true}, 0, 0, 0, false, kOwE8,
                         kOwE8, 17}},
      {"cloid 0", {{0, 5, true}, 0, 0, 0, false, kOwE8, kOwE8, 0}},
      {"cloid all ones", {{0, 5, true}, 1, 0, 0, false, kOwE8, kOwE8, ~uint64_t{0}}},
      {"cloid mixed digits", {{0, 5, true}, 0, 0, 0, false, kOwE8, kOwE8, 0xfedcba9876543210}},
      {"largest price and size",
       {{0, 8, true}, 0, 0, 0, false, std::numeric_limits<int64_t>::max(),
        std::numeric_limits<int64_t>::max(), 18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same({c.cmd});
  }
}

// Batches around the array header's change (15 orders fixed, 16 the 0xdc form), 40 as the
// flush cuts them with assets and shapes changing, the writer's most, and none.
TEST(HlOrderActionWriter, BatchesAreTheGeneralBuilders) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16},
                              std::size_t{40}, kMaxWrittenOrders}) {
    SCOPED_TRACE(n);
    std::vector<OwCommand> cmds;
    for (std::size_t i = 0; i < n; ++i) {
      OwCommand c = ow_buy();
      // Runs of one asset, then another: the writer's kept heads change under it.
      c.asset.asset_id = static_cast<int32_t>((i / 3) % 4 == 3 ? 300 : (i / 3) % 4);
      c.side = static_cast<uint8_t>(i % 2);
      c.order_type = static_cast<uint8_t>(i % 5 == 4 ? 2 : 0);
      c.tif = static_cast<uint8_t>(i % 3 == 1 ? 1 : 0);
      c.reduce_only = i % 7 == 3;
      c.price = (50000 + static_cast<int64_t>(i) * 7) * kOwE8 + static_cast<int64_t>(i % 4) * 25'000'000;
      c.quantity = kOwE8 / 100 * static_cast<int64_t>(1 + i);
      c.client_order_id = 1000 + i;
      cmds.push_back(c);
    }
    expect_same(cmds);
  }
}

// Random batches of random commands, each compared with the general builder; commands
// either road refuses are refused by both.
TEST(HlOrderActionWriter, RandomBatchesAreTheGeneralBuilders) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  const auto below = [&rng](uint64_t n) { return rng() % n; };
  const auto figure = [&]() -> int64_t {
    // Any magnitude from 1e-8 up to the top of the range.
    const int64_t digits = static_cast<int64_t>(1 + below(19));
    int64_t top = 1;
    for (int64_t i = 0; i < digits && top <= std::numeric_limits<int64_t>::max() / 10; ++i) {
      top *= 10;
    }
    const int64_t v = static_cast<int64_t>(rng() % static_cast<uint64_t>(top));
    return below(16) == 0 ? std::numeric_limits<int64_t>::max() - static_cast<int64_t>(below(3)) : v;
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<OwCommand> cmds;
    const std::size_t n = 1 + below(kMaxWrittenOrders);
    while (cmds.size() < n) {
      OwCommand c;
      const uint64_t asset_form = below(4);
      c.asset.asset_id = static_cast<int32_t>(asset_form == 0   ? below(128)
                                              : asset_form == 1 ? below(256)
                                              : asset_form == 2 ? below(70000)
                                                                : below(1u << 31));
      c.asset.sz_decimals = static_cast<int32_t>(below(10)) - 1;  // -1 and 9 clamp
      c.asset.known = true;
      c.side = static_cast<uint8_t>(below(2));
      c.order_type = static_cast<uint8_t>(below(3));
      c.tif = static_cast<uint8_t>(below(3));
      c.reduce_only = below(2) == 0;
      c.price = figure();
      c.quantity = figure();
      c.client_order_id = rng();
      OrderWire wire;
      OrderFigures f;
      const bool built = build_order_wire(c.asset, c.side, c.order_type, c.tif, c.reduce_only,
                                          c.price, c.quantity, c.client_order_id, wire);
      const bool rounded = round_order(c.asset, c.side, c.order_type, c.tif, c.reduce_only,
                                       c.price, c.quantity, c.client_order_id, f);
      ASSERT_EQ(rounded, built) << "price " << c.price << " quantity " << c.quantity;
      if (built) cmds.push_back(c);
    }
    SCOPED_TRACE(testing::Message() << "round " << round);
    expect_same(cmds);
    if (HasFailure()) return;
  }
}

TEST(HlOrderActionWriter, MoreThanItsMostIsRefusedWithNoForms) {
  std::vector<OrderFigures> figures(kMaxWrittenOrders + 1);
  for (OrderFigures& f : figures) {
    ASSERT_TRUE(round_order({0, 5, true}, 0, 0, 0, false, kOwE8, kOwE8, 1, f));
  }
  auto b = std::make_unique<ActionBuffer>();
  b->msgpack_length = 7;
  b->json_length = 7;
  EXPECT_FALSE(write_order_action(*b, figures));
  EXPECT_EQ(b->msgpack_length, 0u);
  EXPECT_EQ(b->json_length, 0u);
  // One fewer fits.
  EXPECT_TRUE(write_order_action(*b, std::span<const OrderFigures>(figures).first(kMaxWrittenOrders)));
  EXPECT_GT(b->json_length, 0u);
}

}  // namespace
}  // namespace quovix::venues::hyperliquid
