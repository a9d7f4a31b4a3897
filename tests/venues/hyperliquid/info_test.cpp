// The Hyperliquid /info bodies and reply readers: the request bodies with their member
// order and escaping, the address and dex readers, the budget, universe and perp-dex
// replies with every failure text, and bodies that must give a text rather than throw.

#include "venues/hyperliquid/info.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::hyperliquid {
namespace {

// The exact text fixes the member order as type, user, dex, and shows that an empty user or dex
// drops its member instead of sending an empty string.
TEST(HyperliquidInfo, InfoBody) {
  struct Case {
    std::string_view type, user, dex, body;
  };
  // In the last row the user text holds a quote and a closing brace. Copied raw, it would end the
  // object right after "0x" and leave text behind it, so the body would not even parse.
  const Case cases[] = {
      {"userRateLimit", "0xabc", "",
       R"({"type":"userRateLimit","user":"0xabc"})"},
      {"metaAndAssetCtxs", "", "abc", R"({"type":"metaAndAssetCtxs","dex":"abc"})"},
      {"perpDexs", "", "", R"({"type":"perpDexs"})"},
      {"frontendOpenOrders", "0xabc", "xyz",
       R"({"type":"frontendOpenOrders","user":"0xabc","dex":"xyz"})"},
      // Configured text cannot break out of its string.
      {"extraAgents", R"(0x"},"type":"x)", "a\\b\n",
       R"({"type":"extraAgents","user":"0x\"},\"type\":\"x","dex":"a\\b\n"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    const std::string body = info_body(c.type, c.user, c.dex);
    EXPECT_EQ(body, c.body);
    // What we send is JSON whose values read back as given.
    simdjson::dom::parser parser;
    // root refers to memory owned by parser, so it can be read only while that parser lives and
    // has not parsed again. Each case therefore has its own pair.
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(body).get(root), simdjson::SUCCESS);
    EXPECT_EQ(std::string_view(root["type"]), c.type);
  }
}

TEST(HyperliquidInfo, ParseAddress) {
  // Forty digits with a to f in both cases: abcdef and ABCDEF must both give the bytes ab cd ef.
  const std::string digits = "0123456789abcdefABCDEF0011223344556677ff";
  // The 20 bytes of those digits, high nibble first.
  const std::array<uint8_t, 20> want = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd,
                                        0xef, 0xab, 0xcd, 0xef, 0x00, 0x11, 0x22,
                                        0x33, 0x44, 0x55, 0x66, 0x77, 0xff};
  for (const std::string& text : {"0x" + digits, "0X" + digits, digits}) {
    SCOPED_TRACE(text);
    std::array<uint8_t, 20> out{};
    ASSERT_TRUE(parse_address(text, out));
    EXPECT_EQ(out, want);
  }
  // Counts of 39 and 41 digits are refused with and without the prefix. The row ending in "g" and
  // the last row are 42 characters long, just like a valid prefixed address, so a length check
  // alone would let them through.
  const std::string refused[] = {
      "0x" + digits.substr(0, 39),
      "0x" + digits + "0",
      digits.substr(0, 39),
      digits + "0",
      "0x" + digits.substr(0, 39) + "g",
      "0x",
      "",
      "0",
      "x" + digits,  // a lone x is no prefix
      "00" + digits.substr(0, 38) + "zz",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    std::array<uint8_t, 20> out;
    // 0x5a is none of the bytes these digits decode to. In the row ending in "g", 19 good bytes
    // come before the bad digit, so a reader that wrote into out as it went would be caught.
    out.fill(0x5a);
    EXPECT_FALSE(parse_address(text, out));
    for (uint8_t b : out) EXPECT_EQ(b, 0x5a);  // untouched
  }
}

// The prefix ends at the first colon, so "a:b:c" gives "a". A name without a colon and one that
// starts with a colon both give the empty prefix.
TEST(HyperliquidInfo, DexPrefix) {
  EXPECT_EQ(dex_prefix("xyz:NVDA"), "xyz");
  EXPECT_EQ(dex_prefix("BTC"), "");
  EXPECT_EQ(dex_prefix(":BTC"), "");
  EXPECT_EQ(dex_prefix("a:b:c"), "a");
  EXPECT_EQ(dex_prefix(""), "");
}

TEST(HyperliquidInfo, JsonTextAndDecimal) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser
                .parse(std::string_view(
                    R"({"s":"12.5","n":3,"big":92233720369,"f":0.125,"u":18446744073709551615,)"
                    R"("r":"0.000000015","bad":"1.2.3","b":true,"z":null,"e":"x\"y"})"))
                .get(root),
            simdjson::SUCCESS);
  // json_text gives a string with its escapes resolved and an empty text for other kinds of value,
  // so the number 3 is not turned into "3".
  EXPECT_EQ(json_text(root["s"]), "12.5");
  EXPECT_EQ(json_text(root["e"]), "x\"y");
  EXPECT_EQ(json_text(root["n"]), "");
  EXPECT_EQ(json_text(root["z"]), "");

  struct Case {
    const char* key;
    bool ok;
    int64_t value;     // when ok
    DecimalError err;  // when not
  };
  // Values are fixed point with eight decimals: 12.5 becomes 1'250'000'000, whether quoted or a
  // bare number. In "r", 0.000000015 is 1.5 units and becomes 2. "big" would be
  // 9'223'372'036'900'000'000, just above the int64 maximum of 9'223'372'036'854'775'807.
  const Case cases[] = {
      {"s", true, 1'250'000'000, {}},
      {"n", true, 300'000'000, {}},
      {"f", true, 12'500'000, {}},
      {"r", true, 2, {}},  // the ninth decimal rounds half away from zero
      {"big", false, 0, DecimalError::OutOfRange},
      {"u", false, 0, DecimalError::OutOfRange},
      {"bad", false, 0, DecimalError::Malformed},
      {"b", false, 0, DecimalError::Malformed},
      {"z", false, 0, DecimalError::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const DecimalResult r = json_decimal(root[c.key]);
    // Stops the test on a mismatch, so that neither branch below asks the result for the half it
    // does not hold.
    ASSERT_EQ(bool(r), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), c.value);
    } else {
      EXPECT_EQ(r.error(), c.err);
    }
  }
}

TEST(HyperliquidInfo, UserRateLimit) {
  // This reply has no nRequestsSurplus. The member is optional and reads as 0, while the used and
  // cap counts are required.
  UserRateLimit r;
  ASSERT_EQ(parse_user_rate_limit(
                R"({"cumVlm":"1234.5","nRequestsUsed":10,"nRequestsCap":10000})", r),
            "");
  EXPECT_DOUBLE_EQ(r.cum_vlm, 1234.5);
  EXPECT_EQ(r.n_requests_used, 10);
  EXPECT_EQ(r.n_requests_cap, 10'000);
  EXPECT_EQ(r.n_requests_surplus, 0);

  UserRateLimit s;
  ASSERT_EQ(parse_user_rate_limit(
                R"({"cumVlm":12,"nRequestsUsed":1200,"nRequestsCap":10000,"nRequestsSurplus":500})",
                s),
            "");
  EXPECT_EQ(s.cum_vlm, 0.0);  // only a quoted volume is read
  EXPECT_EQ(s.n_requests_surplus, 500);

  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // Both counts must be present as JSON integers: a quoted 10 and 1.5 are refused with the same
  // text as a missing member. A body cut off before its closing brace gets the parse text instead,
  // although both counts can be seen in it.
  const Case cases[] = {
      {R"({"cumVlm":"1","nRequestsUsed":10})", "userRateLimit: no nRequestsUsed / nRequestsCap"},
      {R"({"nRequestsCap":10})", "userRateLimit: no nRequestsUsed / nRequestsCap"},
      {R"({"nRequestsUsed":"10","nRequestsCap":10})",
       "userRateLimit: no nRequestsUsed / nRequestsCap"},
      {R"({"nRequestsUsed":1.5,"nRequestsCap":10})",
       "userRateLimit: no nRequestsUsed / nRequestsCap"},
      {R"([10,10000])", "userRateLimit: no nRequestsUsed / nRequestsCap"},
      {R"({"nRequestsUsed":10,"nRequestsCap":10)", "userRateLimit: unparseable JSON"},
      {"", "userRateLimit: unparseable JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    UserRateLimit out;
    EXPECT_EQ(parse_user_rate_limit(c.body, out), c.error);
  }
}

// Contexts carry no name and belong to assets by position: the first is BTC's, the fifth PURR's,
// and the sixth has no partner. The margin members cover each way to the isolated flag:
// onlyIsolated true, or marginMode noCross or strictIsolated. PURR has the values that leave it
// off.
constexpr std::string_view kMetaAndCtxs = R"([
  {"universe":[
    {"name":"BTC","szDecimals":5,"maxLeverage":40},
    {"name":"ETH","szDecimals":0,"onlyIsolated":true},
    {"name":"MATIC","szDecimals":9,"maxLeverage":20,"isDelisted":true,"marginMode":"noCross"},
    {"name":"HYPE","szDecimals":2,"marginMode":"strictIsolated"},
    {"name":"PURR","szDecimals":1,"marginMode":"cross","onlyIsolated":false}
  ],"marginTables":[]},
  [{"markPx":"97000.5","funding":"0.0001"},{"markPx":2500.25},{"markPx":"1.2.3"},
   {"markPx":"0.000000015"},{"markPx":"0.25"},{"markPx":"5"}]
])";

TEST(HyperliquidInfo, MetaAndAssetCtxs) {
  // The stale entry has to disappear, because the reader replaces the contents of the vector
  // instead of adding to them.
  std::vector<AssetMeta> assets = {AssetMeta{"stale", 1, 1, true, true, 1}};
  ASSERT_EQ(parse_meta_and_asset_ctxs(kMetaAndCtxs, assets), "");
  struct Want {
    std::string_view name;
    int32_t sz, leverage;
    bool isolated, delisted;
    int64_t mark;
  };
  // Marks use the same eight-decimal scale, so 97000.5 is 9'700'050'000'000. HYPE's 0.000000015 is
  // left at 0 here, although json_decimal would round the same text to 2. Absent leverage also
  // reads as 0.
  const Want want[] = {
      {"BTC", 5, 40, false, false, 9'700'050'000'000},
      {"ETH", 0, 0, true, false, 0},      // an unquoted mark is not read
      {"MATIC", 9, 20, true, true, 0},    // an unreadable one neither
      {"HYPE", 2, 0, true, false, 0},     // a ninth decimal is no exact mark
      {"PURR", 1, 0, false, false, 25'000'000},
  };
  // Has to hold before the loop, which uses one index for both assets and want.
  ASSERT_EQ(assets.size(), std::size(want));  // the extra context has no asset
  for (std::size_t i = 0; i < assets.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(assets[i].name, want[i].name);
    EXPECT_EQ(assets[i].sz_decimals, want[i].sz);
    EXPECT_EQ(assets[i].max_leverage, want[i].leverage);
    EXPECT_EQ(assets[i].isolated_only, want[i].isolated);
    EXPECT_EQ(assets[i].delisted, want[i].delisted);
    EXPECT_EQ(assets[i].mark, want[i].mark);
  }
}

// The reader takes two shapes: the universe object alone, and the pair of meta and contexts. Names
// of a builder dex keep their prefix, as in "xyz:NVDA".
TEST(HyperliquidInfo, BareMetaAndBuilderDex) {
  std::vector<AssetMeta> assets;
  ASSERT_EQ(parse_meta_and_asset_ctxs(
                R"({"universe":[{"name":"xyz:NVDA","szDecimals":3,"maxLeverage":10},)"
                R"({"name":"xyz:TSLA","szDecimals":2}]})",
                assets),
            "");
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].name, "xyz:NVDA");
  EXPECT_EQ(assets[1].name, "xyz:TSLA");
  EXPECT_EQ(assets[0].sz_decimals, 3);
  EXPECT_EQ(assets[0].mark, 0);  // a bare meta carries no contexts

  // Fewer contexts than assets leave the rest unmarked.
  ASSERT_EQ(parse_meta_and_asset_ctxs(
                R"([{"universe":[{"name":"xyz:A","szDecimals":1},{"name":"xyz:B","szDecimals":1}]},)"
                R"([{"markPx":"3"}]])",
                assets),
            "");
  // The vector still held two assets from the first reply, so a size of 2 and not 4 shows that it
  // was emptied first.
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].mark, 300'000'000);
  EXPECT_EQ(assets[1].mark, 0);
}

TEST(HyperliquidInfo, MetaFailures) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  constexpr std::string_view kBadAsset = "meta: an asset without name or szDecimals";
  constexpr std::string_view kNotPair = "metaAndAssetCtxs: expected [meta, contexts]";
  // szDecimals must be a JSON integer that fits 32 bits: "5" and 5.0 are refused, and so is
  // 4294967301, which is 2^32 + 5 and would pass as 5 if cut to 32 bits. A context without markPx
  // fails the whole reply, whereas one with an unreadable markPx just leaves that mark at 0. The
  // outer value picks the text: a bad array is no pair, an object or null has no universe. The
  // byte 0xff is not valid UTF-8, which the parser rejects.
  const Case cases[] = {
      {R"([{"universe":[{"szDecimals":1}]},[]])", kBadAsset},
      {R"([{"universe":[{"name":"","szDecimals":1}]},[]])", kBadAsset},
      {R"([{"universe":[{"name":7,"szDecimals":1}]},[]])", kBadAsset},
      {R"([{"universe":[{"name":"BTC","szDecimals":"5"}]},[]])", kBadAsset},
      {R"([{"universe":[{"name":"BTC","szDecimals":5.0}]},[]])", kBadAsset},
      {R"([{"universe":[{"name":"BTC"}]},[]])", kBadAsset},
      {R"([{"universe":[{"name":"BTC","szDecimals":4294967301}]},[]])", kBadAsset},
      {R"({"universe":[{"name":"BTC","szDecimals":1},"BTC"]})", kBadAsset},
      {R"([{"universe":[{"name":"BTC","szDecimals":1}]},[{"funding":"0"}]])",
       "metaAndAssetCtxs: a context without markPx"},
      {R"([{"universe":[{"name":"BTC","szDecimals":1}]},[null]])",
       "metaAndAssetCtxs: a context without markPx"},
      {R"([{"universe":[]}])", kNotPair},
      {R"([{"universe":{}},[]])", kNotPair},
      {R"([{"meta":[]},[]])", kNotPair},
      {R"([{"universe":[]},{}])", kNotPair},
      {R"([[],[]])", kNotPair},
      {"[]", kNotPair},
      {R"({"universe":{"name":"BTC"}})", "meta: no universe"},
      {R"({"assets":[]})", "meta: no universe"},
      {"null", "meta: no universe"},
      {R"([{"universe":[{"name":"BTC","szDecimals":1}]},[{"markPx":"1"})", "meta: unparseable JSON"},
      {"", "meta: unparseable JSON"},
      {"{\"universe\":[{\"name\":\"\xff\",\"szDecimals\":1}]}", "meta: unparseable JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    // The entry from before must be gone after a failure as well, so a caller cannot go on with
    // old assets by mistake.
    std::vector<AssetMeta> assets = {AssetMeta{"stale", 1, 1, false, false, 0}};
    EXPECT_EQ(parse_meta_and_asset_ctxs(c.body, assets), c.error);
    EXPECT_TRUE(assets.empty());  // a refused reply maps nothing
  }
}

// parse_universe works on an element that is already parsed and adds to the vector, unlike
// parse_meta_and_asset_ctxs, which empties it first.
TEST(HyperliquidInfo, ParseUniverseAppends) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(std::string_view(R"({"a":[{"name":"BTC","szDecimals":5}],)"
                                          R"("b":[{"name":"ETH","szDecimals":4},{"name":"X"}]})"))
                .get(root),
            simdjson::SUCCESS);
  // This entry must survive, so BTC lands at index 1. In "b" ETH is valid and comes before the
  // broken element, yet it must not stay behind.
  std::vector<AssetMeta> assets = {AssetMeta{"first", 0, 0, false, false, 0}};
  ASSERT_EQ(parse_universe(root["a"], assets), "");
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[1].name, "BTC");
  // A bad element appends none of its universe.
  EXPECT_EQ(parse_universe(root["b"], assets), "meta: an asset without name or szDecimals");
  EXPECT_EQ(assets.size(), 2u);
  // The function expects the universe array itself. An object in its place is refused, and the
  // assets are not what the result depends on.
  EXPECT_EQ(parse_universe(root, assets), "meta: no universe");
}

TEST(HyperliquidInfo, PerpDexs) {
  // Entries keep their order, and the leading null takes a place of its own as the empty name, so
  // a position in the result is the position in the reply.
  std::vector<std::string> dexes = {"stale"};
  ASSERT_EQ(parse_perp_dexs(R"([null,{"name":"abc","full_name":"A"},{"name":"xyz"}])", dexes), "");
  EXPECT_EQ(dexes, (std::vector<std::string>{"", "abc", "xyz"}));

  ASSERT_EQ(parse_perp_dexs(R"([null,{"name":5}])", dexes), "");
  EXPECT_EQ(dexes, (std::vector<std::string>{"", ""}));  // a name that is no string is empty

  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // An entry that lacks the name member fails the reply, while a name of the wrong type was
  // accepted above as empty. Failures clear the output too, even where a good null entry came
  // first.
  const Case cases[] = {
      {R"({"name":"abc"})", "perpDexs: not an array"},
      {"null", "perpDexs: not an array"},
      {R"([null,{"name":"abc")", "perpDexs: unparseable JSON"},
      {"not json", "perpDexs: unparseable JSON"},
      {R"([null,{"full_name":"abc"}])", "perpDexs: an entry without name"},
      {R"([null,"abc"])", "perpDexs: an entry without name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    std::vector<std::string> out = {"stale"};
    EXPECT_EQ(parse_perp_dexs(c.body, out), c.error);
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace quovix::venues::hyperliquid
