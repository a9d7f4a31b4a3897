// The Gemini start-up and cancel replies: the symbol details and what they change in an
// instrument record, the key check's judgement, the bulk-cancel, order-cancel and
// heartbeat replies, and the shared field readers. Failed readers leave their outputs as
// they were.

#include "venues/gemini/rest_replies.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <simdjson.h>

#include "venues/gemini/errors.hpp"

namespace quovix::venues::gemini::replies_test {
namespace {

constexpr int64_t kRtE8 = 100'000'000;

auto rt_fields(const SymbolDetails& d) {
  return std::tie(d.symbol, d.base_currency, d.quote_currency, d.contract_price_currency,
                  d.product_type, d.contract_type, d.status, d.quote_increment, d.tick_size,
                  d.min_order_size);
}

SymbolDetails rt_sentinel_details() {
  SymbolDetails d;
  d.symbol = "kept";
  d.quote_increment = 7;
  d.tick_size = 8;
  d.min_order_size = 9;
  return d;
}

TEST(GeminiSymbolDetails, ReadsTextAndNumberFormsAlike) {
  struct Case {
    const char* body;
    int64_t quote_increment;
    int64_t tick_size;
    int64_t min_order_size;
  };
  const Case cases[] = {
      {R"({"symbol":"BTCUSD","quote_increment":"0.01","tick_size":"0.00000001",)"
       R"("min_order_size":"0.00001"})",
       1'000'000, 1, 1'000},
      {R"({"symbol":"BTCUSD","quote_increment":0.01,"tick_size":1e-8,"min_order_size":0.00001})",
       1'000'000, 1, 1'000},
      // Without a readable minimum the lot is the minimum.
      {R"({"symbol":"BTCUSD","quote_increment":"0.5","tick_size":"0.001"})", kRtE8 / 2, 100'000,
       100'000},
      {R"({"symbol":"BTCUSD","quote_increment":"0.5","tick_size":"0.001","min_order_size":""})",
       kRtE8 / 2, 100'000, 100'000},
      {R"({"symbol":"BTCUSD","quote_increment":1,"tick_size":2,"min_order_size":null})", kRtE8,
       2 * kRtE8, 2 * kRtE8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    SymbolDetails d;
    ASSERT_EQ(read_symbol_details(c.body, d), "");
    EXPECT_EQ(d.symbol, "BTCUSD");
    EXPECT_EQ(d.quote_increment, c.quote_increment);
    EXPECT_EQ(d.tick_size, c.tick_size);
    EXPECT_EQ(d.min_order_size, c.min_order_size);
  }
}

TEST(GeminiSymbolDetails, ReadsEveryText) {
  SymbolDetails d;
  ASSERT_EQ(read_symbol_details(
                R"({"symbol":"BTCGUSDPERP","base_currency":"BTC","quote_currency":"GUSD",)"
                R"("contract_price_currency":"GUSD","product_type":"swap",)"
                R"("contract_type":"linear","status":"open","quote_increment":0.5,)"
                R"("tick_size":0.0001,"min_order_size":"0.0001","wrap":true})",
                d),
            "");
  SymbolDetails want;
  want.symbol = "BTCGUSDPERP";
  want.base_currency = "BTC";
  want.quote_currency = "GUSD";
  want.contract_price_currency = "GUSD";
  want.product_type = "swap";
  want.contract_type = "linear";
  want.status = "open";
  want.quote_increment = kRtE8 / 2;
  want.tick_size = 10'000;
  want.min_order_size = 10'000;
  EXPECT_EQ(rt_fields(d), rt_fields(want));
}

TEST(GeminiSymbolDetails, FailuresLeaveTheDetails) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"symbol":"BTCUSD","quote_incr)", "symbol details: invalid JSON"},
      {"", "symbol details: invalid JSON"},
      {R"({"result":"error","reason":"InvalidSymbol","message":"no such symbol"})",
       "symbol details: InvalidSymbol: no such symbol"},
      {R"({"result":"error"})", "symbol details: ?: "},
      {R"(["BTCUSD"])", "symbol details: not an object"},
      {R"({"symbol":"","quote_increment":"0.01","tick_size":"1"})", "symbol details: no symbol"},
      {R"({"quote_increment":"0.01","tick_size":"1"})", "symbol details: no symbol"},
      {R"({"symbol":"BTCUSD","tick_size":"1"})", "symbol details: bad quote_increment"},
      {R"({"symbol":"BTCUSD","quote_increment":"0.0.1","tick_size":"1"})",
       "symbol details: bad quote_increment"},
      {R"({"symbol":"BTCUSD","quote_increment":true,"tick_size":"1"})",
       "symbol details: bad quote_increment"},
      {R"({"symbol":"BTCUSD","quote_increment":"0.01","tick_size":""})",
       "symbol details: bad tick_size"},
      {R"({"symbol":"BTCUSD","quote_increment":"0.01","tick_size":1e300})",
       "symbol details: bad tick_size"},
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    SymbolDetails d = rt_sentinel_details();
    EXPECT_EQ(read_symbol_details(body, d), text);
    EXPECT_EQ(rt_fields(d), rt_fields(rt_sentinel_details()));
  }
}

Instrument rt_record(AssetClass cls, std::string_view quote) {
  Instrument r;
  r.id = 3;
  r.venue = 1;
  r.asset_class = cls;
  r.flags = kInstrumentEnabled | kInstrumentInverse | kInstrumentVenueRules;
  r.tick = 1'000'000;
  r.lot = 1'000;
  r.min_qty = 1'000;
  std::memcpy(r.quote, quote.data(), quote.size());
  r.quote_len = static_cast<uint8_t>(quote.size());
  return r;
}

SymbolDetails rt_details(std::string product, std::string contract, std::string status) {
  SymbolDetails d;
  d.symbol = "BTCUSD";
  d.base_currency = "BTC";
  d.quote_currency = "USD";
  d.product_type = std::move(product);
  d.contract_type = std::move(contract);
  d.status = std::move(status);
  d.quote_increment = 1'000'000;
  d.tick_size = 1'000;
  d.min_order_size = 1'000;
  return d;
}

TEST(GeminiSymbolDetails, UnsupportedProductsFailAndLeaveTheRecord) {
  struct Case {
    SymbolDetails details;
    const char* error;
  };
  SymbolDetails long_quote = rt_details("spot", "", "open");
  long_quote.quote_currency = "ABCDEFGHI";
  SymbolDetails long_base = rt_details("spot", "", "open");
  long_base.base_currency = "ABCDEFGHI";
  long_base.quote_increment = 5;  // a change that must not land either
  SymbolDetails zero_tick = rt_details("spot", "", "open");
  zero_tick.quote_increment = 0;
  SymbolDetails negative_lot = rt_details("spot", "", "open");
  negative_lot.tick_size = -1;
  const Case cases[] = {
      {rt_details("swap", "inverse", "open"),
       "gem: btcusd is a inverse perpetual; only linear perpetuals are supported"},
      {rt_details("swap", "", "open"),
       "gem: btcusd is a ? perpetual; only linear perpetuals are supported"},
      {rt_details("futures", "linear", "open"), "gem: btcusd has product_type futures"},
      {rt_details("", "", "open"), "gem: btcusd has product_type "},
      {long_quote, "gem: btcusd currency names too long"},
      {long_base, "gem: btcusd currency names too long"},
      {zero_tick, "gem: btcusd has an invalid quote_increment or tick_size"},
      {negative_lot, "gem: btcusd has an invalid quote_increment or tick_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Instrument before = rt_record(AssetClass::Spot, "EUR");
    Instrument record = before;
    const DetailsApplied r = apply_symbol_details("gem", "btcusd", c.details, record);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
  }
}

TEST(GeminiSymbolDetails, AppliesTheVenueRulesWithTheirLines) {
  struct Case {
    const char* name;
    SymbolDetails details;
    AssetClass configured;
    const char* configured_quote;
    AssetClass asset_class;
    bool enabled;
    std::vector<std::pair<LogLevel, std::string>> lines;
  };
  SymbolDetails perp = rt_details("swap", "linear", "open");
  perp.quote_currency = "GUSD";
  perp.contract_price_currency = "USD";
  perp.quote_increment = kRtE8 / 2;
  perp.tick_size = 10'000;
  perp.min_order_size = 0;
  const Case cases[] = {
      {"open spot, nothing to say", rt_details("spot", "", "open"), AssetClass::Spot, "USD",
       AssetClass::Spot, true, {}},
      {"closed spot is disabled", rt_details("spot", "", "closed"), AssetClass::Spot, "usd",
       AssetClass::Spot, false,
       {{LogLevel::ERROR, "gem: btcusd status is closed (not open): disabled"}}},
      {"empty status is disabled", rt_details("spot", "", ""), AssetClass::Spot, "", AssetClass::Spot,
       false, {{LogLevel::ERROR, "gem: btcusd status is  (not open): disabled"}}},
      {"post only stays enabled", rt_details("spot", "", "post_only"), AssetClass::Spot, "USD",
       AssetClass::Spot, true, {{LogLevel::WARN, "gem: btcusd status is post_only"}}},
      {"a perpetual configured as spot", perp, AssetClass::Spot, "USD", AssetClass::Perpetual, true,
       {{LogLevel::WARN,
         "gem: btcusd tick/lot from symbols/details override config (0.01 / 0.00001 -> 0.5 / "
         "0.0001)"},
        {LogLevel::WARN, "gem: btcusd is a perpetual; asset_class set accordingly"},
        {LogLevel::WARN, "gem: btcusd is quoted in GUSD, not the configured USD; using GUSD"},
        {LogLevel::INFO,
         "gem: btcusd collateral (contract_price_currency) is USD; PnL is booked in GUSD"}}},
      {"spot configured as a perpetual", rt_details("spot", "", "limit_only"), AssetClass::Perpetual,
       "USD", AssetClass::Spot, true,
       {{LogLevel::WARN, "gem: btcusd is spot; asset_class set accordingly"},
        {LogLevel::WARN, "gem: btcusd status is limit_only"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instrument record = rt_record(c.configured, c.configured_quote);
    const DetailsApplied r = apply_symbol_details("gem", "btcusd", c.details, record);
    ASSERT_EQ(r.error, "");
    std::vector<std::pair<LogLevel, std::string>> lines;
    for (const LogLine& l : r.lines) lines.emplace_back(l.level, l.text);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(record.tick, c.details.quote_increment);
    EXPECT_EQ(record.lot, c.details.tick_size);
    EXPECT_EQ(record.min_qty,
              c.details.min_order_size > 0 ? c.details.min_order_size : c.details.tick_size);
    EXPECT_EQ(record.asset_class, c.asset_class);
    EXPECT_EQ((record.flags & kInstrumentEnabled) != 0, c.enabled);
    EXPECT_EQ(record.flags & (kInstrumentInverse | kInstrumentVenueRules), 0);
    EXPECT_EQ(record.quote_view(), c.details.quote_currency);
    EXPECT_EQ(record.base_view(), "BTC");
    EXPECT_EQ(record.id, 3u);
  }
}

TEST(GeminiSymbolDetails, ShorterCurrencyClearsTheRestOfTheField) {
  Instrument record = rt_record(AssetClass::Spot, "");
  std::memcpy(record.base, "ABCDEFGH", 8);
  record.base_len = 8;
  SymbolDetails d = rt_details("spot", "", "open");
  d.quote_currency = "ABCDEFGH";  // eight characters fit
  ASSERT_EQ(apply_symbol_details("gem", "btcusd", d, record).error, "");
  EXPECT_EQ(record.base_view(), "BTC");
  EXPECT_EQ(std::string(record.base, sizeof record.base), std::string("BTC\0\0\0\0\0", 8));
  EXPECT_EQ(record.quote_view(), "ABCDEFGH");
}

TEST(GeminiKeyCheck, JudgesEachReply) {
  const std::string html = "<html><body>" + std::string(300, 'x') + "</body></html>";
  struct Case {
    const char* what;
    int32_t status;
    const char* transport;
    std::string body;
    bool accepted;
    bool refused;
    std::string error;
  };
  const Case cases[] = {
      {"the API key", 200, "", "[]", true, false, ""},
      {"positions", 204, "", "", true, false, ""},
      {"the API key", 400, "",
       R"({"result":"error","reason":"InvalidSignature","message":"bad signature"})", false, true,
       "gem: the API key refused: InvalidSignature bad signature"},
      {"the API key", 403, "",
       R"({"result":"error","reason":"RemoteAddressForbidden","message":"ip"})", false, true,
       "gem: the API key refused: RemoteAddressForbidden ip"},
      {"the API key", 400, "", R"({"result":"error","reason":"InvalidPrice","message":"m"})", false,
       false, "gem: the API key refused: InvalidPrice m"},
      {"positions", 400, "",
       R"({"result":"error","reason":"AccountNotOfTypeRequired","message":"not derivatives"})",
       false, true,
       "gem: the API key's account is not a derivatives account (AccountNotOfTypeRequired: not "
       "derivatives); perpetuals trade in a derivatives account, with a key scoped to it"},
      // An error object is no acceptance, whatever the status.
      {"the API key", 200, "", R"({"result":"error","reason":"MissingRole","message":"r"})", false,
       true, "gem: the API key refused: MissingRole r"},
      {"the API key", 503, "", html, false, false,
       "gem: the API key failed: HTTP 503 " + html.substr(0, 200)},
      {"the API key", 400, "", R"({"result":"error","reason":"Inval)", false, false,
       R"(gem: the API key failed: HTTP 400 {"result":"error","reason":"Inval)"},
      {"positions", 0, "timeout", "", false, false, "gem: positions failed: timeout"},
      // A transport failure is judged as such even when a body came with it.
      {"positions", 200, "closed", "[]", false, false, "gem: positions failed: closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const KeyCheckVerdict v = judge_key_check("gem", c.what, c.status, c.transport, c.body);
    EXPECT_EQ(v.accepted, c.accepted);
    EXPECT_EQ(v.refused, c.refused);
    EXPECT_EQ(v.error, c.error);
  }
}

TEST(GeminiCancelReply, ReadsCountAndRejects) {
  struct Case {
    const char* body;
    uint64_t count;
    std::vector<std::string> rejects;
  };
  const Case cases[] = {
      {R"({"result":"ok","details":{"cancelledOrders":[1,2,3],"cancelRejects":[]}})", 3, {}},
      {R"({"result":"ok","details":{"cancelledOrders":[],"cancelRejects":["x",17,1.5,null,)"
       R"(18446744073709551615,{"a":1}]}})",
       0,
       {"x", "17", "18446744073709551615"}},
      {R"({"result":"ok"})", 0, {}},
      {R"({"result":"ok","details":{"cancelledOrders":5,"cancelRejects":"x"}})", 0, {}},
      {R"({"result":"ok","details":[1]})", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    uint64_t count = 99;
    std::vector<std::string> rejects = {"old"};
    ASSERT_EQ(read_cancel_reply(c.body, count, rejects), "");
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(rejects, c.rejects);
  }
}

TEST(GeminiCancelReply, FailuresLeaveCountAndRejects) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"result":"ok","details":{"cancelledOrd)", "cancel: invalid JSON"},
      {"", "cancel: invalid JSON"},
      {R"({"result":"error","reason":"x"})", "cancel: result not ok"},
      {R"({"details":{"cancelledOrders":[1]}})", "cancel: result not ok"},
      {R"({"result":"OK"})", "cancel: result not ok"},
      {R"(["ok"])", "cancel: result not ok"},
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    uint64_t count = 99;
    std::vector<std::string> rejects = {"old"};
    EXPECT_EQ(read_cancel_reply(body, count, rejects), text);
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(rejects, std::vector<std::string>{"old"});
  }
}

TEST(GeminiCancelReply, JudgesTheSessionCancel) {
  struct Case {
    int32_t status;
    const char* transport;
    const char* body;
    bool ok;
    uint64_t cancelled;
    const char* detail;
  };
  const Case cases[] = {
      {200, "", R"({"result":"ok","details":{"cancelledOrders":[1,2],"cancelRejects":[]}})", true,
       2, ""},
      {200, "", R"({"result":"ok","details":{"cancelledOrders":[1],"cancelRejects":["x","y"]}})",
       false, 1, "x"},
      {200, "", R"({"result":"ok","deta)", false, 0, "cancel: invalid JSON"},
      {429, "", R"({"result":"error","reason":"RateLimited"})", false, 0,
       R"(HTTP 429 {"result":"error","reason":"RateLimited"})"},
      {0, "timeout", "", false, 0, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const SessionCancelOutcome o = judge_session_cancel(c.status, c.transport, c.body);
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.cancelled, c.cancelled);
    EXPECT_EQ(o.detail, c.detail);
  }
}

TEST(GeminiCancelReply, JudgesOneOrderCancel) {
  struct Case {
    const char* name;
    int32_t status;
    bool transport;
    const char* body;
    bool cancelled;
    int64_t executed;
    RejectReason reason;
    const char* text;
    bool report;
  };
  const Case cases[] = {
      {"cancelled with its executed amount", 200, false,
       R"({"order_id":"1","symbol":"btcusd","side":"buy","price":"100","original_amount":"1",)"
       R"("executed_amount":"0.5","is_cancelled":true})",
       true, kRtE8 / 2, RejectReason::VenueReject, "", false},
      {"cancelled without symbol: executed unknown", 200, false,
       R"({"order_id":"1","side":"buy","price":"100","original_amount":"1",)"
       R"("executed_amount":"0.5","is_cancelled":true})",
       true, 0, RejectReason::VenueReject, "", false},
      {"not cancelled, no result", 200, false, R"({"order_id":"1","is_cancelled":false})", false, 0,
       RejectReason::VenueReject, "cancel failed", false},
      {"a message quoting the flag is no confirmation", 200, false,
       R"({"result":"error","reason":"OrderNotFound","message":"\"is_cancelled\":true"})", false, 0,
       RejectReason::VenueReject, "OrderNotFound", false},
      {"truncated 2xx", 200, false, R"({"order_id":"1","is_cancelled":tr)", false, 0,
       RejectReason::VenueReject, "cancel failed", false},
      {"unknown order", 404, false,
       R"({"result":"error","reason":"OrderNotFound","message":"gone"})", false, 0,
       RejectReason::VenueUnknownOrder, "OrderNotFound", true},
      {"rate limited by reason", 400, false, R"({"result":"error","reason":"RateLimit"})", false, 0,
       RejectReason::VenueRateLimit, "RateLimit", true},
      {"429 without a body", 429, false, "", false, 0, RejectReason::VenueRateLimit,
       "cancel failed", true},
      {"406 without a reason", 406, false, "<html>", false, 0, RejectReason::InsufficientBalance,
       "cancel failed", true},
      {"500", 500, false, "", false, 0, RejectReason::VenueReject, "cancel failed", true},
      {"transport failure", 0, true, "", false, 0, RejectReason::VenueReject, "cancel failed", true},
      {"a 2xx status outside 200", 302, false, R"({"is_cancelled":true})", false, 0,
       RejectReason::VenueReject, "cancel failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OrderCancelOutcome o = judge_order_cancel(c.status, c.transport, c.body);
    EXPECT_EQ(o.cancelled, c.cancelled);
    EXPECT_EQ(o.executed, c.executed);
    if (!c.cancelled) {
      EXPECT_EQ(o.reason, c.reason);
      EXPECT_EQ(o.text, c.text);
    }
    EXPECT_EQ(o.report_failure, c.report);
  }
}

TEST(GeminiHeartbeatReply, AcceptsOnlyAnOkResult) {
  struct Case {
    int32_t status;
    bool transport;
    const char* body;
    bool accepted;
  };
  const Case cases[] = {
      {200, false, R"({"result":"ok"})", true},
      {200, false, R"( { "result" : "ok" } )", true},
      {200, false, R"({"result":"error","reason":"ok"})", false},
      {200, false, R"({"result":"o)", false},
      {200, false, "", false},
      {200, false, R"(["ok"])", false},
      {500, false, R"({"result":"ok"})", false},
      {200, true, R"({"result":"ok"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(heartbeat_accepted(c.status, c.transport, c.body), c.accepted);
  }
}

// Reads member "v" of body with one of the field readers; nullopt-like false when it fails.
template <bool (*Read)(const simdjson::dom::object&, std::string_view, int64_t&) noexcept>
bool rt_read_v(const std::string& body, int64_t& out) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::object o;
  if (!parse_json(parser, body, root).empty() || root.get_object().get(o) != simdjson::SUCCESS) {
    ADD_FAILURE() << "test body does not parse: " << body;
    return false;
  }
  return Read(o, "v", out);
}

TEST(GeminiFieldReaders, IntMoneyAndAmount) {
  struct Case {
    const char* v;
    bool int_ok;
    int64_t int_value;
    bool money_ok;
    int64_t money_value;
    bool amount_ok;
    int64_t amount_value;
  };
  const Case cases[] = {
      {"\"1.5\"", false, 0, true, 150'000'000, true, 150'000'000},
      {"1.5", false, 0, true, 150'000'000, true, 150'000'000},
      {"-2", true, -2, true, -200'000'000, true, -200'000'000},
      {"\"1700000000\"", true, 1'700'000'000, true, 170'000'000'000'000'000, true,
       170'000'000'000'000'000},
      // Past the fixed-point range as money, still an integer.
      {"\"1700000000123\"", true, 1'700'000'000'123, false, 0, false, 0},
      // A ninth decimal: money refuses it, an amount rounds it half away from zero.
      {"\"0.000000015\"", false, 0, false, 0, true, 2},
      {"\"-0.000000015\"", false, 0, false, 0, true, -2},
      {"\"\"", false, 0, false, 0, false, 0},
      {"\"abc\"", false, 0, false, 0, false, 0},
      {"null", false, 0, false, 0, false, 0},
      {"true", false, 0, false, 0, false, 0},
      {"[1]", false, 0, false, 0, false, 0},
      {"9223372036854775807", true, INT64_MAX, false, 0, false, 0},
      {"18446744073709551615", false, 0, false, 0, false, 0},
      {"\"99999999999999999999\"", false, 0, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    const std::string body = std::string(R"({"v":)") + c.v + "}";
    int64_t i = 42;
    int64_t m = 42;
    int64_t a = 42;
    EXPECT_EQ(rt_read_v<json_int>(body, i), c.int_ok);
    if (c.int_ok) {
      EXPECT_EQ(i, c.int_value);
    }
    EXPECT_EQ(rt_read_v<json_money>(body, m), c.money_ok);
    if (c.money_ok) {
      EXPECT_EQ(m, c.money_value);
    }
    EXPECT_EQ(rt_read_v<json_amount_field>(body, a), c.amount_ok);
    if (c.amount_ok) {
      EXPECT_EQ(a, c.amount_value);
    }
  }
  int64_t absent = 42;
  EXPECT_FALSE(rt_read_v<json_int>(R"({"w":1})", absent));
  EXPECT_FALSE(rt_read_v<json_money>(R"({"w":1})", absent));
  EXPECT_FALSE(rt_read_v<json_amount_field>(R"({"w":1})", absent));
}

TEST(GeminiFieldReaders, ArrayReplyNamesTheReply) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", ""},
      {"[1,{}]", ""},
      {"{}", "orders: not an array"},
      {"[1,", "orders: invalid JSON"},
      {"", "orders: invalid JSON"},
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    simdjson::dom::parser parser;
    simdjson::dom::array list;
    EXPECT_EQ(read_array_reply(body, "orders", parser, list), text);
  }
}

}  // namespace
}  // namespace quovix::venues::gemini::replies_test
