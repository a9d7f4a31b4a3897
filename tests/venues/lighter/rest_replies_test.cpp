// The Lighter REST reply readers: the "code" rule, the member readers, the markets, the API
// key slots, the nonce, the account with its positions and balance, and the open orders
// handed element by element to a row reader. Bodies are written from the venue's documented
// reply shapes; each failure is checked to leave the caller's output as it was.

#include "venues/lighter/rest_replies.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "venues/lighter/account_rows.hpp"

namespace rest_replies_test {

using namespace quovix::venues::lighter;
namespace dom = simdjson::dom;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string reply_error(std::string_view body) {
  dom::parser parser;
  dom::object root;
  return parse_reply_object(parser, body, root);
}

std::string html_502() {
  std::string page =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
      "Gateway</h1></center>\r\n";
  while (page.size() < 400)
    page += "<!-- a padding to disable MSIE and Chrome friendly error page -->\r\n";
  return page + "</body>\r\n</html>\r\n";
}

TEST(LighterRestReplies, CodeDecidesWhateverTheHttpStatus) {
  const std::string html = html_502();
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"code":200,"order_book_details":[]})", ""},
      {R"({"code":0})", ""},
      {R"({})", ""},
      {R"({"code":"21100","message":"invalid auth"})", ""},  // a string is no code
      {R"({"code":200.0,"message":"x"})", ""},               // nor is a double
      {R"({"code":null})", ""},
      {R"({"code":21100,"message":"invalid auth"})", "code 21100: invalid auth"},
      {R"({"message":"too many","code":429})", "code 429: too many"},
      {R"({"code":-1,"message":7})", "code -1: "},
      {R"({"code":18446744073709551615,"message":"m"})", "code 18446744073709551615: m"},
      {R"({"code":500,"code":200})", "code 500: "},  // the first "code" decides
      {std::string(kBom) + R"({"code":200})", ""},
      {std::string(kBom) + R"({"code":1,"message":"x"})", "code 1: x"},
      {R"([{"code":500}])", "reply is not an object"},
      {R"("ok")", "reply is not an object"},
      {"42", "reply is not an object"},
      {"", "unreadable reply: "},
      {R"({"code":200,"order_book_details":[{"market_id":1)",
       R"(unreadable reply: {"code":200,"order_book_details":[{"market_id":1)"},
      {R"({"code":200,"nonce":123456789012345678901})",
       R"(unreadable reply: {"code":200,"nonce":123456789012345678901})"},
      {html, "unreadable reply: " + html.substr(0, 160)},
      {std::string(kBom) + "<html>", "unreadable reply: " + std::string(kBom) + "<html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(reply_error(c.body), c.error);
  }
}

TEST(LighterRestReplies, RootObjectIsHandedOut) {
  dom::parser parser;
  dom::object root;
  ASSERT_EQ(parse_reply_object(parser, std::string(kBom) + R"({"code":200,"a":{"b":3}})", root),
            "");
  int64_t b = 0;
  dom::object a;
  ASSERT_EQ(root["a"].get_object().get(a), simdjson::SUCCESS);
  EXPECT_TRUE(read_int_member(a, "b", b));
  EXPECT_EQ(b, 3);
}

TEST(LighterRestReplies, IntMember) {
  struct Case {
    const char* value;  // the JSON text of member "v"; null: no such member
    bool ok;
    int64_t want;
  } cases[] = {
      {"5", true, 5},
      {"-5", true, -5},
      {"0", true, 0},
      {R"("42")", true, 42},
      {R"("-7")", true, -7},
      {R"("007")", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {R"("9223372036854775807")", true, INT64_MAX},
      {"9223372036854775808", false, 0},   // 64 bits unsigned only
      {"18446744073709551615", false, 0},  // 20 digits
      {R"("18446744073709551616")", false, 0},
      {R"("9223372036854775808")", false, 0},
      {"4.0", false, 0},
      {"1e3", false, 0},
      {R"("4.5")", false, 0},
      {R"("")", false, 0},
      {R"(" 1")", false, 0},
      {R"("+1")", false, 0},
      {"true", false, 0},
      {"null", false, 0},
      {"[1]", false, 0},
      {"{}", false, 0},
      {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "absent" : c.value);
    const std::string body =
        c.value == nullptr ? R"({"w":1})" : std::string(R"({"v":)") + c.value + R"(,"v":99})";
    dom::parser parser;
    dom::object root;
    ASSERT_EQ(parse_reply_object(parser, body, root), "");
    int64_t out = -12345;
    EXPECT_EQ(read_int_member(root, "v", out), c.ok);
    EXPECT_EQ(out, c.ok ? c.want : -12345);
  }
}

TEST(LighterRestReplies, DecimalMember) {
  struct Case {
    const char* value;
    bool ok;
    int64_t want;
  } cases[] = {
      {R"("1.5")", true, 150'000'000},
      {R"("0")", true, 0},
      {R"("-2.25")", true, -225'000'000},
      {R"("0.00000001")", true, 1},
      {R"("0.000000015")", true, 2},  // a ninth digit rounds half away from zero
      {R"("0.000000014")", true, 1},
      {R"("-0.000000015")", true, -2},
      {R"("1.123456789")", true, 112'345'679},
      {R"("92233720368.54775807")", true, INT64_MAX},
      {R"("92233720369")", false, 0},
      {"1.5", false, 0},  // a JSON number is not read
      {"2", false, 0},
      {R"("1e5")", false, 0},
      {R"("abc")", false, 0},
      {R"("")", false, 0},
      {"null", false, 0},
      {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "absent" : c.value);
    const std::string body =
        c.value == nullptr ? R"({"w":"1"})" : std::string(R"({"v":)") + c.value + "}";
    dom::parser parser;
    dom::object root;
    ASSERT_EQ(parse_reply_object(parser, body, root), "");
    int64_t out = -12345;
    EXPECT_EQ(read_decimal_member(root, "v", out), c.ok);
    EXPECT_EQ(out, c.ok ? c.want : -12345);
  }
}

MarketDetails market(int64_t id, std::string symbol, std::string type, bool active, int32_t sd,
                     int32_t pd, int64_t min_base, int64_t min_quote) {
  MarketDetails m;
  m.market_id = id;
  m.symbol = std::move(symbol);
  m.market_type = std::move(type);
  m.active = active;
  m.size_decimals = sd;
  m.price_decimals = pd;
  m.min_base_amount = min_base;
  m.min_quote_amount = min_quote;
  return m;
}

TEST(LighterRestReplies, OrderBookDetails) {
  const std::string body = std::string(kBom) + R"({"code":200,"order_book_details":[
    {"symbol":"ETH","market_id":0,"market_type":"perp","status":"active","taker_fee":"0.0000",
     "supported_size_decimals":4,"supported_price_decimals":2,"min_base_amount":"0.0050",
     "min_quote_amount":"10.000000","order_quote_limit":"","size_decimals":4},
    {"symbol":"BTC","market_id":"1","status":"inactive","supported_size_decimals":"5",
     "supported_price_decimals":1,"min_base_amount":0.0002,"min_quote_amount":"0.000000015"},
    {"symbol":"SOL","market_id":2,"market_type":7,"status":"Active","supported_size_decimals":3,
     "supported_price_decimals":9,"min_base_amount":"x"}]})";
  std::vector<MarketDetails> out = {MarketDetails{}};
  ASSERT_EQ(parse_order_book_details(body, out), "");
  const std::vector<MarketDetails> want = {
      market(0, "ETH", "perp", true, 4, 2, 500'000, 1'000'000'000),
      market(1, "BTC", "", false, 5, 1, 0, 2),
      market(2, "SOL", "", false, 3, 9, 0, 0),
  };
  EXPECT_EQ(out, want);

  ASSERT_EQ(parse_order_book_details(R"({"code":200,"order_book_details":[]})", out), "");
  EXPECT_TRUE(out.empty());
}

TEST(LighterRestReplies, OrderBookDetailsFailuresLeaveTheListAlone) {
  const std::string good =
      R"({"symbol":"ETH","market_id":0,"supported_size_decimals":4,"supported_price_decimals":2})";
  auto with = [&](const std::string& second) {
    return R"({"code":200,"order_book_details":[)" + good + "," + second + "]}";
  };
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"code":200})", "no order_book_details"},
      {R"({"code":200,"order_book_details":{}})", "no order_book_details"},
      {R"({"code":200,"order_book_details":null})", "no order_book_details"},
      {R"({"code":21100,"message":"busy","order_book_details":[]})", "code 21100: busy"},
      {with("[]"), "a market is not an object"},
      {with("\"ETH\""), "a market is not an object"},
      {with(R"({"symbol":"BTC","supported_size_decimals":4,"supported_price_decimals":2})"),
       "a market lacks market_id, symbol or its decimals"},
      {with(R"({"market_id":1,"supported_size_decimals":4,"supported_price_decimals":2})"),
       "a market lacks market_id, symbol or its decimals"},
      {with(
           R"({"market_id":1,"symbol":7,"supported_size_decimals":4,"supported_price_decimals":2})"),
       "a market lacks market_id, symbol or its decimals"},
      {with(R"({"market_id":1,"symbol":"BTC","supported_price_decimals":2})"),
       "a market lacks market_id, symbol or its decimals"},
      {with(
           R"({"market_id":1,"symbol":"BTC","supported_size_decimals":4.0,"supported_price_decimals":2})"),
       "a market lacks market_id, symbol or its decimals"},
      {with(
           R"({"market_id":1,"symbol":"BTC","supported_size_decimals":4,"supported_price_decimals":"2.5"})"),
       "a market lacks market_id, symbol or its decimals"},
      {with(
           R"({"market_id":1,"symbol":"BTC","supported_size_decimals":2147483648,"supported_price_decimals":2})"),
       "a market lacks market_id, symbol or its decimals"},
      {with(
           R"({"market_id":18446744073709551615,"symbol":"BTC","supported_size_decimals":4,"supported_price_decimals":2})"),
       "a market lacks market_id, symbol or its decimals"},
      {with(R"({"market_id":1,"symbol":"BTC")"),
       "unreadable reply: " + with(R"({"market_id":1,"symbol":"BTC")").substr(0, 160)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<MarketDetails> out = {market(9, "KEPT", "", true, 1, 1, 1, 1)};
    const std::vector<MarketDetails> before = out;
    EXPECT_EQ(parse_order_book_details(c.body, out), c.error);
    EXPECT_EQ(out, before);
  }
}

quovix::Instrument instrument(std::string_view symbol) {
  quovix::Instrument i;
  std::memcpy(i.symbol, symbol.data(), symbol.size());
  i.symbol_len = static_cast<uint8_t>(symbol.size());
  return i;
}

TEST(LighterRestReplies, ListedPerp) {
  struct Case {
    const char* instrument;
    const char* symbol;
    const char* type;
    bool listed;
  } cases[] = {
      {"ETH", "ETH", "perp", true},           {"eth", "ETH", "", true},
      {"1000pepe", "1000PEPE", "perp", true}, {"ETH", "ETH", "spot", false},
      {"ETH", "ETH", "PERP", false},          {"ETH", "ETH", "perp ", false},
      {"ETH", "ETHUSD", "perp", false},       {"ETHUSD", "ETH", "perp", false},
      {"ET_", "ET\x7f", "", false},           {"", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.instrument) + " / " + c.symbol + " / " + c.type);
    EXPECT_EQ(
        is_listed_perp(instrument(c.instrument), market(0, c.symbol, c.type, true, 0, 0, 0, 0)),
        c.listed);
  }
}

TEST(LighterRestReplies, ApiKeys) {
  const std::string own(80, 'a');
  const std::string body = R"({"code":200,"api_keys":[
    {"account_index":5,"api_key_index":3,"nonce":10,"public_key":"0xABC"},
    {"api_key_index":"4","public_key":"0X)" +
                           std::string(80, 'A') + R"("},
    {"public_key":12},
    {"api_key_index":4,"public_key":"second"}]})";
  std::vector<ApiKeySlot> out;
  ASSERT_EQ(parse_api_keys(body, out), "");
  const std::vector<ApiKeySlot> want = {
      {3, "0xABC"}, {4, "0X" + std::string(80, 'A')}, {-1, ""}, {4, "second"}};
  EXPECT_EQ(out, want);
  const ApiKeySlot* slot = find_api_key_slot(out, 4);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot, &out[1]);  // the first of that index
  EXPECT_TRUE(same_public_key(slot->public_key, own));
  EXPECT_EQ(find_api_key_slot(out, 7), nullptr);

  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"code":200})", "no api_keys"},
      {R"({"code":200,"api_keys":{"0":{}}})", "no api_keys"},
      {R"({"code":200,"api_keys":[{"api_key_index":1},null]})", "a key is not an object"},
      {R"({"code":21100,"message":"account not found"})", "code 21100: account not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<ApiKeySlot> kept = {{9, "kept"}};
    EXPECT_EQ(parse_api_keys(c.body, kept), c.error);
    EXPECT_EQ(kept, (std::vector<ApiKeySlot>{{9, "kept"}}));
  }
}

TEST(LighterRestReplies, SamePublicKey) {
  const std::string own = "0123456789abcdef" + std::string(64, 'e');
  struct Case {
    std::string registered;
    bool same;
  } cases[] = {
      {own, true},
      {"0x" + own, true},
      {"0X0123456789ABCDEF" + std::string(64, 'E'), true},
      {"0x0x" + own, false},  // one prefix only
      {own.substr(1), false},
      {own + "0", false},
      {"1" + own.substr(1), false},
      {"", false},
      {"0x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registered);
    EXPECT_EQ(same_public_key(c.registered, own), c.same);
  }
}

TEST(LighterRestReplies, NextNonce) {
  struct Case {
    std::string body;
    std::string error;
    int64_t nonce;  // -99: left as it was
  } cases[] = {
      {R"({"code":200,"nonce":7})", "", 7},
      {R"({"nonce":"12","code":200})", "", 12},
      {R"({"code":200,"nonce":0})", "", 0},
      {R"({"code":200,"nonce":9223372036854775807})", "", INT64_MAX},
      {R"({"code":200})", "no nonce", -99},
      {R"({"code":200,"nonce":-1})", "no nonce", -99},
      {R"({"code":200,"nonce":7.0})", "no nonce", -99},
      {R"({"code":200,"nonce":18446744073709551615})", "no nonce", -99},
      {R"({"code":200,"nonce":"7x"})", "no nonce", -99},
      {R"({"code":21120,"message":"invalid api key","nonce":7})", "code 21120: invalid api key",
       -99},
      {R"({"code":200,"nonce":7)", R"(unreadable reply: {"code":200,"nonce":7)", -99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    int64_t nonce = -99;
    EXPECT_EQ(read_next_nonce(c.body, nonce), c.error);
    EXPECT_EQ(nonce, c.nonce);
  }
}

TEST(LighterRestReplies, Account) {
  const std::string body = R"({"code":200,"total":1,"accounts":[7,
    {"code":0,"account_type":0,"index":5,"l1_address":"0x1","status":1,
     "collateral":"1000.500000","available_balance":"250.25","total_asset_value":"1100.123456789",
     "positions":[
       {"market_id":0,"symbol":"ETH","sign":1,"position":"1.5000","avg_entry_price":"2000.100000000"},
       {"market_id":1,"symbol":"BTC","sign":-1,"position":"0.5","avg_entry_price":"60000.000000001"},
       {"market_id":"0","sign":"-1","position":"0.000000015","avg_entry_price":2000},
       {"market_id":2,"position":"-3","avg_entry_price":"1.0000000010"}]},
    {"index":6,"collateral":"1"}]})";
  AccountInfo out;
  ASSERT_EQ(parse_account_reply(body, out), "");
  AccountInfo want;
  want.account_index = 5;
  want.collateral = 100'050'000'000;
  want.available_balance = 25'025'000'000;
  want.total_asset_value = 110'012'345'679;
  want.positions = {{0, 150'000'000, 200'010'000'000},
                    {1, -50'000'000, 0},  // a ninth digit that is not zero: no price
                    {0, -2, 0},
                    {2, -300'000'000, 0}};  // no sign: as given
  EXPECT_EQ(out, want);

  // The later entry of a market is current; a market without one is flat.
  EXPECT_EQ(last_position(out, 0), (PositionRow{0, -2, 0}));
  EXPECT_EQ(last_position(out, 1), (PositionRow{1, -50'000'000, 0}));
  EXPECT_EQ(last_position(out, 3), (PositionRow{3, 0, 0}));

  const quovix::venues::BalanceValues b = usdc_balance(out);
  EXPECT_EQ(b.free, 25'025'000'000);
  EXPECT_EQ(b.locked, 75'025'000'000);
  EXPECT_EQ(b.total, 100'050'000'000);
  EXPECT_EQ(b.equity, 110'012'345'679);
  EXPECT_EQ(b.maintenance, 0);
  EXPECT_EQ(b.extra, 0);
  EXPECT_FALSE(b.has_extra);
}

TEST(LighterRestReplies, AccountBalanceRow) {
  struct Case {
    const char* account;
    int64_t free, locked, total, equity;
  } cases[] = {
      // More available than collateral: nothing locked; no total asset value: the collateral.
      {R"({"collateral":"100","available_balance":"120"})", 12'000'000'000, 0, 10'000'000'000,
       10'000'000'000},
      {R"({"collateral":"100","total_asset_value":"0"})", 0, 10'000'000'000, 10'000'000'000,
       10'000'000'000},
      {R"({"collateral":"-5","available_balance":"-7","total_asset_value":"-1"})", -700'000'000,
       200'000'000, -500'000'000, -100'000'000},
      {R"({"collateral":"92233720368.54775807","available_balance":"-92233720368.54775807"})",
       -INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX},
      {R"({"collateral":"1","available_balance":1,"total_asset_value":2})", 0, 100'000'000,
       100'000'000, 100'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    AccountInfo a;
    ASSERT_EQ(parse_account_reply(std::string(R"({"accounts":[)") + c.account + "]}", a), "");
    EXPECT_TRUE(a.positions.empty());
    EXPECT_EQ(a.account_index, -1);
    const quovix::venues::BalanceValues b = usdc_balance(a);
    EXPECT_EQ(b.free, c.free);
    EXPECT_EQ(b.locked, c.locked);
    EXPECT_EQ(b.total, c.total);
    EXPECT_EQ(b.equity, c.equity);
  }
}

TEST(LighterRestReplies, AccountFailuresLeaveTheRecordAlone) {
  auto acct = [](const std::string& inner) {
    return R"({"code":200,"accounts":[{"index":5,"collateral":"10")" + inner + "}]}";
  };
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"code":200})", "no accounts"},
      {R"({"code":200,"accounts":{"index":5}})", "no accounts"},
      {R"({"code":200,"accounts":[]})", "account not found"},
      {R"({"code":200,"accounts":[1,"a",null,[]]})", "account not found"},
      {R"({"code":200,"accounts":[{"index":5}]})", "no collateral"},
      {R"({"code":200,"accounts":[{"index":5,"collateral":10.5}]})", "no collateral"},
      {R"({"code":200,"accounts":[{"index":5,"collateral":"ten"}]})", "no collateral"},
      {R"({"code":200,"accounts":[{"collateral":"1"},{"index":6}]})", ""},  // the first only
      {acct(R"(,"positions":[{"market_id":0,"position":"1"},2])"), "a position is not an object"},
      {acct(R"(,"positions":[{"position":"1"}])"), "a position lacks market_id or position"},
      {acct(R"(,"positions":[{"market_id":0,"position":1}])"),
       "a position lacks market_id or position"},
      {acct(R"(,"positions":[{"market_id":0.5,"position":"1"}])"),
       "a position lacks market_id or position"},
      {acct(R"(,"positions":[{"market_id":0,"position":"1.5.0"}])"),
       "a position lacks market_id or position"},
      {R"({"code":20001,"message":"account not found"})", "code 20001: account not found"},
      {acct(R"(,"positions":[{"market_id":0,"position":"1"})"),
       "unreadable reply: " + acct(R"(,"positions":[{"market_id":0,"position":"1"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    AccountInfo out;
    out.account_index = 77;
    out.positions = {{1, 2, 3}};
    std::string error = parse_account_reply(c.body, out);
    EXPECT_EQ(error, c.error);
    if (error.empty()) {
      EXPECT_EQ(out.collateral, 100'000'000);
      continue;
    }
    EXPECT_EQ(out.account_index, 77);
    EXPECT_EQ(out.positions, (std::vector<PositionRow>{{1, 2, 3}}));
  }
  // Positions absent or of another type: none.
  for (const char* inner : {"", R"(,"positions":null)", R"(,"positions":{"0":[]})"}) {
    SCOPED_TRACE(inner);
    AccountInfo out;
    out.positions = {{1, 2, 3}};
    ASSERT_EQ(parse_account_reply(acct(inner), out), "");
    EXPECT_TRUE(out.positions.empty());
  }
}

// A row reader written for the test: the element's text must carry its zero padding, then it
// is read with the incremental parser (which relies on that padding) for two members.
struct OrderRowForTest {
  int64_t order_index = 0;
  std::string status;
  std::string text;
};

bool read_row_for_test(std::string_view text, OrderRowForTest& row) {
  for (std::size_t i = 0; i < kOrderTextPadding; ++i) {
    if (text.data()[text.size() + i] != '\0') return false;
  }
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (parser.iterate(text.data(), text.size(), text.size() + kOrderTextPadding).get(doc) !=
      simdjson::SUCCESS) {
    return false;
  }
  simdjson::ondemand::object o;
  std::string_view status;
  if (doc.get_object().get(o) != simdjson::SUCCESS ||
      o["order_index"].get_int64().get(row.order_index) != simdjson::SUCCESS ||
      o["status"].get_string().get(status) != simdjson::SUCCESS || status.empty()) {
    return false;
  }
  row.status = std::string(status);
  row.text = std::string(text);
  return true;
}

TEST(LighterRestReplies, ActiveOrdersHandsEachElementCompactAndPadded) {
  const std::string body = std::string(kBom) + R"({"code":200,"next_cursor":"",
    "orders": [ { "order_index" : 281474976710657, "status" : "open", "price" : "1.5",
                  "note" : "a \"quoted\" \u00e9" },
                {"status":"open","order_index":2,"filled_base_amount":"0.000000015"} ] })";
  std::vector<OrderRowForTest> rows(1);
  rows[0].status = "earlier";
  ASSERT_EQ(parse_active_orders(body, rows, read_row_for_test), "");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, "earlier");
  EXPECT_EQ(rows[1].order_index, 281474976710657);
  EXPECT_EQ(rows[1].text,
            "{\"order_index\":281474976710657,\"status\":\"open\",\"price\":\"1.5\","
            "\"note\":\"a \\\"quoted\\\" \xC3\xA9\"}");
  EXPECT_EQ(rows[2].order_index, 2);
  EXPECT_EQ(rows[2].text,
            R"({"status":"open","order_index":2,"filled_base_amount":"0.000000015"})");

  std::vector<OrderRowForTest> none;
  ASSERT_EQ(parse_active_orders(R"({"code":200,"orders":[]})", none, read_row_for_test), "");
  EXPECT_TRUE(none.empty());
}

TEST(LighterRestReplies, ActiveOrdersFailuresAppendNothing) {
  const std::string good = R"({"order_index":1,"status":"open"})";
  const std::string long_row = R"({"order_index":3,"price":")" + std::string(200, '9') + R"("})";
  struct Case {
    std::string body;
    std::string error;
    int reads;  // elements handed to the reader
  } cases[] = {
      {R"({"code":200})", "no orders", 0},
      {R"({"code":200,"orders":{"0":[]}})", "no orders", 0},
      {R"({"code":20001,"message":"bad","orders":[]})", "code 20001: bad", 0},
      {R"({"code":200,"orders":[)" + good + R"(,{"order_index":2}]})",
       R"(unreadable row: {"order_index":2})", 2},
      {R"({"code":200,"orders":[)" + good + R"(,7,)" + good + "]}", "unreadable row: 7", 2},
      {R"({"code":200,"orders":[)" + long_row + "," + good + "]}",
       "unreadable row: " + long_row.substr(0, 160), 1},
      {R"({"code":200,"orders":[)" + good, "unreadable reply: {\"code\":200,\"orders\":[" + good,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<OrderRowForTest> rows(1);
    int reads = 0;
    auto counting = [&](std::string_view text, OrderRowForTest& row) {
      ++reads;
      return read_row_for_test(text, row);
    };
    EXPECT_EQ(parse_active_orders(c.body, rows, counting), c.error);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(reads, c.reads);
  }
}

TEST(LighterRestReplies, ActiveOrdersWithABorrowedReader) {
  std::vector<std::string> texts;
  auto keep = [&](std::string_view text) {
    texts.emplace_back(text);
    return true;
  };
  ASSERT_EQ(parse_active_orders(R"({"orders":[1, [2 ,3], "x"]})", keep), "");
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "[2,3]", "\"x\""}));
}

TEST(LighterRestReplies, ActiveOrderRowsThroughTheOrderObjectReader) {
  const std::string body = R"({"code":200,"orders":[
    {"order_index":281474976710657,"client_order_index":42,"order_id":"281474976710657",
     "market_index":1,"owner_account_index":5,"initial_base_amount":"0.5000",
     "price":"3050.50","nonce":7,"remaining_base_amount":"0.2000","is_ask":false,
     "base_size":5000,"base_price":305050,"filled_base_amount":"0.3000",
     "filled_quote_amount":"915.150000","side":"","type":"limit","time_in_force":"good-till-time",
     "reduce_only":false,"trigger_price":"0.00","order_expiry":1702419200000,
     "status":"open","trigger_status":"na","transaction_time":1722000000123456},
    {"order_index":9,"client_order_index":0,"market_index":0,"price":"1.5",
     "initial_base_amount":"1","remaining_base_amount":"1","filled_base_amount":"0",
     "is_ask":true,"status":"in-progress"}]})";
  struct Seen {
    int64_t market_index, order_index, client_order_index, price, initial, filled;
    uint8_t is_ask;
    std::string status;
    int64_t transaction_time;
  };
  std::vector<Seen> seen;
  auto sink = [&](const OrderRow& row) {
    seen.push_back({row.market_index, row.order_index, row.client_order_index, row.price,
                    row.initial_amount, row.filled_amount, row.is_ask, std::string(row.status),
                    row.transaction_time});
  };
  ASSERT_EQ(parse_active_order_rows(body, sink), "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].market_index, 1);
  EXPECT_EQ(seen[0].order_index, 281474976710657);
  EXPECT_EQ(seen[0].client_order_index, 42);
  EXPECT_EQ(seen[0].price, 305'050'000'000);
  EXPECT_EQ(seen[0].initial, 50'000'000);
  EXPECT_EQ(seen[0].filled, 30'000'000);
  EXPECT_EQ(seen[0].is_ask, 0);
  EXPECT_EQ(seen[0].status, "open");
  EXPECT_EQ(seen[0].transaction_time, 1722000000123456);
  EXPECT_EQ(seen[1].order_index, 9);
  EXPECT_EQ(seen[1].is_ask, 1);
  EXPECT_EQ(seen[1].status, "in-progress");

  const std::string no_status = R"({"order_index":3,"market_index":0,"price":"1","is_ask":true})";
  const std::string twice = R"({"market_index":0,"status":"open","status":"filled"})";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"code":200,"orders":[{"market_index":0,"status":"open"},)" + no_status + "]}",
       "unreadable row: " + no_status},
      {R"({"code":200,"orders":[)" + twice + "]}", "unreadable row: " + twice},
      {R"({"code":200,"orders":[{"market_index":0,"status":"open","price":1.5}]})",
       R"(unreadable row: {"market_index":0,"status":"open","price":1.5})"},
      {R"({"code":200,"orders":"none"})", "no orders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    int handed = 0;
    EXPECT_EQ(parse_active_order_rows(c.body, [&](const OrderRow&) { ++handed; }), c.error);
    EXPECT_EQ(handed, 0);  // nothing before the whole reply has read
  }
}

TEST(LighterRestReplies, Targets) {
  EXPECT_EQ(kOrderBookDetailsTarget, "/api/v1/orderBookDetails");
  EXPECT_EQ(api_keys_target(5, 3), "/api/v1/apikeys?account_index=5&api_key_index=3");
  EXPECT_EQ(next_nonce_target(281474976710655, 254),
            "/api/v1/nextNonce?account_index=281474976710655&api_key_index=254");
  EXPECT_EQ(active_orders_target(5), "/api/v1/accountActiveOrders?account_index=5");
  EXPECT_EQ(account_target(-1), "/api/v1/account?by=index&value=-1");
}

}  // namespace rest_replies_test
