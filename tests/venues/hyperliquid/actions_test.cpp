// Hyperliquid actions: both forms of every action kind against python's msgpack and json
// packing of the same dict, the MessagePack header forms at their limits, overflow, and
// the order wire's rounding, texts and time in force.

#include "venues/hyperliquid/actions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/hmac.hpp"

namespace quovix::venues::hyperliquid {
namespace {

std::string actions_hex(std::span<const uint8_t> bytes) {
  std::string s(2 * bytes.size(), '0');
  net::hex_lower(bytes.data(), bytes.size(), s.data());
  return s;
}

CloidText actions_cloid(std::string_view text) {
  CloidText c{};
  for (std::size_t i = 0; i < text.size(); ++i) c.text[i] = text[i];
  c.length = static_cast<uint8_t>(text.size());
  return c;
}

OrderWire actions_order(int32_t asset, bool buy, std::string_view price, std::string_view size,
                        bool reduce_only, std::string_view tif, std::string_view cloid) {
  OrderWire o;
  o.asset = asset;
  o.is_buy = buy ? 1 : 0;
  for (std::size_t i = 0; i < price.size(); ++i) o.price.text[i] = price[i];
  o.price.length = static_cast<uint8_t>(price.size());
  for (std::size_t i = 0; i < size.size(); ++i) o.size.text[i] = size[i];
  o.size.length = static_cast<uint8_t>(size.size());
  o.reduce_only = reduce_only ? 1 : 0;
  o.tif = tif;
  o.cloid = actions_cloid(cloid);
  return o;
}

// The two orders of the python dicts below: o1 with a cloid, o2 without.
OrderWire actions_o1() {
  return actions_order(3, true, "50000", "0.01", false, "Alo",
                       "0x7176000000000000000000000000002a");
}
OrderWire actions_o2() { return actions_order(200, false, "0.0124", "12", true, "Ioc", ""); }

struct ActionsBuffer {
  std::unique_ptr<ActionBuffer> b = std::make_unique<ActionBuffer>();
};

void expect_forms(const ActionBuffer& b, ActionKind kind, std::string_view mp_hex,
                  std::string_view json) {
  EXPECT_EQ(b.kind, kind);
  EXPECT_EQ(actions_hex(b.msgpack_bytes()), mp_hex);
  EXPECT_EQ(b.json_text(), json);
}

// Expected bytes and text from python3:
//   msgpack.packb(action).hex()  and  json.dumps(action, separators=(',', ':'))
// with cl(n) = "0x7176000000000000" + format(n, "016x"),
//   o1 = {"a":3,"b":True,"p":"50000","s":"0.01","r":False,"t":{"limit":{"tif":"Alo"}},"c":cl(42)}
//   o2 = {"a":200,"b":False,"p":"0.0124","s":"12","r":True,"t":{"limit":{"tif":"Ioc"}}}
TEST(HlActions, OrderActionMatchesPython) {
  // {"type":"order","orders":[o1,o2],"grouping":"na"}
  ActionsBuffer a;
  const OrderWire orders[] = {actions_o1(), actions_o2()};
  ASSERT_TRUE(encode_order_action(*a.b, orders));
  expect_forms(
      *a.b, ActionKind::Order,
      "83a474797065a56f72646572a66f72646572739287a16103a162c3a170a53530303030a173a4302e3031a172c2"
      "a17481a56c696d697481a3746966a3416c6fa163d922307837313736303030303030303030303030303030303030"
      "30303030303030303261"
      "86a161ccc8a162c2a170a6302e30313234a173a23132a172c3a17481a56c696d697481a3746966a3496f63a8"
      "67726f7570696e67a26e61",
      R"({"type":"order","orders":[{"a":3,"b":true,"p":"50000","s":"0.01","r":false,)"
      R"("t":{"limit":{"tif":"Alo"}},"c":"0x7176000000000000000000000000002a"},)"
      R"({"a":200,"b":false,"p":"0.0124","s":"12","r":true,"t":{"limit":{"tif":"Ioc"}}}],)"
      R"("grouping":"na"})");
}

// A wire text that needs escaping (here a hand-made time in force) is written escaped,
// not copied as it is.
TEST(HlActions, OrderJsonEscapesAHandMadeText) {
  ActionsBuffer a;
  OrderWire o = actions_o2();
  o.tif = "I\"c";
  const OrderWire orders[] = {o};
  ASSERT_TRUE(encode_order_action(*a.b, orders));
  EXPECT_EQ(a.b->json_text(),
            R"({"type":"order","orders":[{"a":200,"b":false,"p":"0.0124","s":"12","r":true,)"
            R"("t":{"limit":{"tif":"I\"c"}}}],"grouping":"na"})");
}

TEST(HlActions, CancelByCloidMatchesPython) {
  // {"type":"cancelByCloid","cancels":[{"asset":1,"cloid":cl(1)},
  //                                    {"asset":70000,"cloid":cl(0xfedcba9876543210)}]}
  ActionsBuffer a;
  const CancelByCloid cancels[] = {{1, format_cloid(1)}, {70000, format_cloid(0xfedcba9876543210)}};
  ASSERT_TRUE(encode_cancel_by_cloid_action(*a.b, cancels));
  expect_forms(
      *a.b, ActionKind::CancelByCloid,
      "82a474797065ad63616e63656c4279436c6f6964a763616e63656c739282a5617373657401a5636c6f6964d922"
      "30783731373630303030303030303030303030303030303030303030303030303031"
      "82a56173736574ce00011170a5636c6f6964d922"
      "30783731373630303030303030303030303066656463626139383736353433323130",
      R"({"type":"cancelByCloid","cancels":[{"asset":1,"cloid":"0x71760000000000000000000000000001"},)"
      R"({"asset":70000,"cloid":"0x7176000000000000fedcba9876543210"}]})");
}

TEST(HlActions, BatchModifyByVenueIdAndByCloidMatchesPython) {
  // {"type":"batchModify","modifies":[{"oid":123456789,"order":o1},{"oid":cl(7),"order":m2}]}
  // m2 = {"a":5,"b":True,"p":"1.2345","s":"100","r":False,"t":{"limit":{"tif":"Gtc"}},"c":cl(8)}
  ActionsBuffer a;
  const ModifyWire modifies[] = {
      {123456789, format_cloid(99), actions_o1()},  // the cloid is not used with a venue id
      {0, format_cloid(7),
       actions_order(5, true, "1.2345", "100", false, "Gtc", format_cloid(8).view())},
  };
  ASSERT_TRUE(encode_batch_modify_action(*a.b, modifies));
  expect_forms(
      *a.b, ActionKind::BatchModify,
      "82a474797065ab62617463684d6f64696679a86d6f6469666965739282a36f6964ce075bcd15a56f72646572"
      "87a16103a162c3a170a53530303030a173a4302e3031a172c2a17481a56c696d697481a3746966a3416c6f"
      "a163d9223078373137363030303030303030303030303030303030303030303030303030326182a36f6964"
      "d92230783731373630303030303030303030303030303030303030303030303030303037a56f72646572"
      "87a16105a162c3a170a6312e32333435a173a3313030a172c2a17481a56c696d697481a3746966a3477463"
      "a163d92230783731373630303030303030303030303030303030303030303030303030303038",
      R"({"type":"batchModify","modifies":[{"oid":123456789,"order":{"a":3,"b":true,"p":"50000",)"
      R"("s":"0.01","r":false,"t":{"limit":{"tif":"Alo"}},"c":"0x7176000000000000000000000000002a"}},)"
      R"({"oid":"0x71760000000000000000000000000007","order":{"a":5,"b":true,"p":"1.2345","s":"100",)"
      R"("r":false,"t":{"limit":{"tif":"Gtc"}},"c":"0x71760000000000000000000000000008"}}]})");
}

// Sixteen entries take the 0xdc array header; the venue order ids walk every integer form
// up to 2^64 - 1.
TEST(HlActions, SixteenCancelsAndEveryIntegerFormMatchPython) {
  // {"type":"cancel","cancels":[{"a":i,"o":oids[i]} for i in range(16)]}
  const uint64_t oids[16] = {0,          127,          128, 255, 256, 65535, 65536, 4294967295,
                             4294967296, ~uint64_t{0}, 7,   8,   9,   10,    11,    12};
  std::vector<CancelById> cancels;
  for (int32_t i = 0; i < 16; ++i) cancels.push_back({i, oids[i]});
  ActionsBuffer a;
  ASSERT_TRUE(encode_cancel_action(*a.b, cancels));
  expect_forms(
      *a.b, ActionKind::Cancel,
      "82a474797065a663616e63656ca763616e63656c73dc0010"
      "82a16100a16f0082a16101a16f7f82a16102a16fcc8082a16103a16fccff82a16104a16fcd0100"
      "82a16105a16fcdffff82a16106a16fce0001000082a16107a16fceffffffff"
      "82a16108a16fcf000000010000000082a16109a16fcfffffffffffffffff"
      "82a1610aa16f0782a1610ba16f0882a1610ca16f0982a1610da16f0a82a1610ea16f0b82a1610fa16f0c",
      R"({"type":"cancel","cancels":[{"a":0,"o":0},{"a":1,"o":127},{"a":2,"o":128},{"a":3,"o":255},)"
      R"({"a":4,"o":256},{"a":5,"o":65535},{"a":6,"o":65536},{"a":7,"o":4294967295},)"
      R"({"a":8,"o":4294967296},{"a":9,"o":18446744073709551615},{"a":10,"o":7},{"a":11,"o":8},)"
      R"({"a":12,"o":9},{"a":13,"o":10},{"a":14,"o":11},{"a":15,"o":12}]})");

  // {"type":"cancel","cancels":[{"a":0,"o":4294967296}]}: 0xcf and eight bytes.
  const CancelById big[] = {{0, 4294967296u}};
  ASSERT_TRUE(encode_cancel_action(*a.b, big));
  expect_forms(*a.b, ActionKind::Cancel,
               "82a474797065a663616e63656ca763616e63656c739182a16100a16fcf0000000100000000",
               R"({"type":"cancel","cancels":[{"a":0,"o":4294967296}]})");
}

// Header forms past the actions' own sizes, against the MessagePack format's tables.
TEST(HlActions, MsgpackHeaderForms) {
  struct Case {
    std::string_view name;
    void (*write)(MsgpackWriter&);
    std::string_view hex;
  };
  const Case cases[] = {
      {"map 15", [](MsgpackWriter& w) { w.map(15); }, "8f"},
      {"map 16", [](MsgpackWriter& w) { w.map(16); }, "de0010"},
      {"map 65536", [](MsgpackWriter& w) { w.map(65536); }, "df00010000"},
      {"array 15", [](MsgpackWriter& w) { w.array(15); }, "9f"},
      {"array 65535", [](MsgpackWriter& w) { w.array(65535); }, "dcffff"},
      {"array 65536", [](MsgpackWriter& w) { w.array(65536); }, "dd00010000"},
      {"false true", [](MsgpackWriter& w) { w.bool_value(false).bool_value(true); }, "c2c3"},
      {"empty string", [](MsgpackWriter& w) { w.string(""); }, "a0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buf[16];
    MsgpackWriter w(buf, sizeof buf);
    c.write(w);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(actions_hex({buf, w.size()}), c.hex);
  }
  // Strings: fixstr below 32, then 0xd9, 0xda and 0xdb with 1, 2 and 4 length bytes.
  struct Text {
    std::size_t length;
    std::string_view head;
  };
  const Text texts[] = {{31, "bf"},      {32, "d920"},      {255, "d9ff"},
                        {256, "da0100"}, {65535, "daffff"}, {65536, "db00010000"}};
  std::vector<uint8_t> big(70000);
  for (const Text& t : texts) {
    SCOPED_TRACE(t.length);
    MsgpackWriter w(big.data(), big.size());
    w.string(std::string(t.length, 'y'));
    ASSERT_TRUE(w.ok());
    const std::size_t head = t.head.size() / 2;
    EXPECT_EQ(actions_hex({big.data(), head}), t.head);
    EXPECT_EQ(w.size(), head + t.length);
    EXPECT_EQ(big[head], 'y');
  }
}

TEST(HlActions, WriterOverflowDropsEverythingAfter) {
  uint8_t buf[8] = {};
  MsgpackWriter w(buf, sizeof buf);
  w.string("abcdef");  // 7 bytes
  EXPECT_TRUE(w.ok());
  w.uint_value(65536);  // 5 more: does not fit
  EXPECT_FALSE(w.ok());
  w.bool_value(true);  // would fit, but the writer has failed
  EXPECT_EQ(w.size(), 7u);
  EXPECT_EQ(buf[7], 0);
}

// Too many orders for the 8,192-byte area, or an asset the venue cannot have: not
// encodable, both lengths 0.
TEST(HlActions, ActionThatDoesNotFitIsNotEncodable) {
  ActionsBuffer a;
  std::vector<OrderWire> orders(200, actions_o1());
  EXPECT_FALSE(encode_order_action(*a.b, orders));
  EXPECT_EQ(a.b->msgpack_length, 0u);
  EXPECT_EQ(a.b->json_length, 0u);

  // Within the MessagePack area but not the JSON one: each element packs into 15 bytes and
  // takes 33 characters of JSON with its comma; the heads are 24 bytes and 28 characters.
  std::vector<CancelById> cancels(400, CancelById{1, ~uint64_t{0}});
  ASSERT_LT(24 + 400 * 15, 8192);
  ASSERT_GT(28 + 400 * 33, 12288);
  EXPECT_FALSE(encode_cancel_action(*a.b, cancels));
  EXPECT_EQ(a.b->msgpack_length, 0u);
  EXPECT_EQ(a.b->json_length, 0u);

  // Forty of them fit.
  cancels.resize(40);
  EXPECT_TRUE(encode_cancel_action(*a.b, cancels));
  EXPECT_GT(a.b->msgpack_length, 0u);

  const CancelById negative[] = {{-1, 7}};
  EXPECT_FALSE(encode_cancel_action(*a.b, negative));
  EXPECT_EQ(a.b->json_length, 0u);
}

TEST(HlActions, Texts) {
  EXPECT_EQ(format_cloid(1).view(), "0x71760000000000000000000000000001");
  EXPECT_EQ(format_cloid(~uint64_t{0}).view(), "0x7176000000000000ffffffffffffffff");
  EXPECT_EQ(format_cloid(0x0123456789abcdefull).view(), "0x71760000000000000123456789abcdef");
  EXPECT_EQ(format_cloid(5).length, 34);

  struct Decimal {
    int64_t value;
    std::string_view text;
  };
  const Decimal decimals[] = {
      {150'000'000, "1.5"},
      {2'500'000'000, "25"},
      {12'345, "0.00012345"},
      {0, "0"},
      {1, "0.00000001"},
      {100'000'000, "1"},
      {std::numeric_limits<int64_t>::max(), "92233720368.54775807"},
  };
  for (const Decimal& d : decimals) {
    SCOPED_TRACE(d.value);
    EXPECT_EQ(format_wire_decimal(d.value).view(), d.text);
  }
}

TEST(HlActions, PriceDecimals) {
  struct Case {
    int64_t price;
    int32_t sz;
    int32_t decimals;
  };
  const Case cases[] = {
      {12'345'000'000, 2, 2},  // 123.45: five figures leave 2, szDecimals allows 4
      {1'230'000, 0, 6},       // 0.0123
      {1'000, 0, 6},           // 0.00001: szDecimals caps it
      {150'000'000, 4, 2},     // 1.5
      {3'000'000'000'000, 5, 0},
      {-12'345'000'000, 2, 2},  // the absolute value
      {10'000'000, 0, 5},       // 0.1
      {9'999'999, 0, 6},
      {99'999'999'999, 0, 2},   // 999.99999999: three integer digits
      {100'000'000'000, 0, 1},  // 1000
      {1'000'000'000'000, 0, 0},
      {1'000, -3, 8},  // negative szDecimals: at most 8
      {1'000, 9, 0},   // more than 6: none
      {std::numeric_limits<int64_t>::min(), 0, 0},
      {5, std::numeric_limits<int32_t>::min(), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.price) + " sz " + std::to_string(c.sz));
    EXPECT_EQ(price_decimals(c.price, c.sz), c.decimals);
  }
}

TEST(HlActions, OrderWireRounding) {
  struct Case {
    std::string_view name;
    int32_t sz;
    uint8_t side;
    int64_t price;
    int64_t quantity;
    bool ok;
    std::string_view price_text;
    std::string_view size_text;
  };
  const Case cases[] = {
      {"0.0123456 buy", 2, 0, 1'234'560, 100'000'000, true, "0.0123", "1"},
      {"0.0123456 sell", 2, 1, 1'234'560, 100'000'000, true, "0.0124", "1"},
      {"9.99996 sell reaches 10", 0, 1, 999'996'000, 300'000'000, true, "10", "3"},
      {"12345.678 buy", 0, 0, 1'234'567'800'000, 100'000'000, true, "12345", "1"},
      {"99999.5 sell reaches 100000", 1, 1, 9'999'950'000'000, 10'000'000, true, "100000", "0.1"},
      {"sell on the step stays", 2, 1, 1'230'000, 100'000'000, true, "0.0123", "1"},
      {"quantity rounds down", 3, 0, 5'000'000'000'000, 123'456'789, true, "50000", "1.234"},
      {"quantity 0.0049 at 2 decimals", 2, 0, 100'000'000, 490'000, false, "", ""},
      {"negative quantity", 2, 0, 100'000'000, -100'000'000, false, "", ""},
      {"zero price", 2, 0, 0, 100'000'000, false, "", ""},
      {"negative price", 2, 1, -100'000'000, 100'000'000, false, "", ""},
      {"buy below the smallest step", 0, 0, 50, 100'000'000, false, "", ""},
      {"sell at the top has no step above", 0, 1, std::numeric_limits<int64_t>::max(), 100'000'000,
       false, "", ""},
      {"neither buy nor sell", 2, 2, 100'000'000, 100'000'000, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderWire w;
    const OrderWire before = w;
    const bool ok =
        build_order_wire({11, c.sz, true}, c.side, 0, 0, false, c.price, c.quantity, 77, w);
    ASSERT_EQ(ok, c.ok);
    if (!ok) {
      EXPECT_EQ(w.price.length, before.price.length);
      continue;
    }
    EXPECT_EQ(w.price.view(), c.price_text);
    EXPECT_EQ(w.size.view(), c.size_text);
    EXPECT_EQ(w.asset, 11);
    EXPECT_EQ(w.is_buy, c.side == 0 ? 1 : 0);
  }
  OrderWire w;
  EXPECT_FALSE(build_order_wire({11, 2, false}, 0, 0, 0, false, 100'000'000, 100'000'000, 1, w));
  EXPECT_FALSE(build_order_wire({-1, 2, true}, 0, 0, 0, false, 100'000'000, 100'000'000, 1, w));
}

TEST(HlActions, OrderWireTimeInForceAndCloid) {
  struct Case {
    uint8_t order_type;
    uint8_t tif;
    std::string_view text;
  };
  const Case cases[] = {
      {0, 0, "Gtc"},  // limit
      {2, 0, "Alo"},  // post-only
      {2, 1, "Alo"},  // post-only wins over IOC
      {1, 0, "Ioc"},  // market
      {0, 1, "Ioc"},  // limit IOC
      {0, 2, "Gtc"},  // FOK has no venue form; rests
  };
  // One wire reused throughout, as the venue does: each order writes its own text.
  OrderWire w;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.order_type) + "/" + std::to_string(c.tif));
    ASSERT_TRUE(build_order_wire({4, 1, true}, 1, c.order_type, c.tif, true, 300'000'000,
                                 50'000'000, 0x2a, w));
    EXPECT_EQ(w.tif, c.text);
    EXPECT_EQ(w.reduce_only, 1);
    EXPECT_EQ(w.cloid.view(), "0x7176000000000000000000000000002a");
  }
}

}  // namespace
}  // namespace quovix::venues::hyperliquid
