// The loopback Coinbase Exchange's account checked with the test's own clients (a blocking
// WebSocket client and BlockingHttp, never the adapter): a signed order is taken, shows on
// the user channel as received and open, and a fill comes as a match with our fee rate and
// lands in the fills listing with its fee and in the balances; cancels answer the order id
// and a cancel-all stays within its product, while one without a product is refused; bad
// orders are refused with a message and change nothing; the order and fill listings page
// with CB-AFTER; the balance channel follows the accounts it names; a fill while the user
// link is down reaches only matches and the fills listing.

#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/venues/rest/blocking_http.hpp"
#include "support/coinbase_exchange_fake.hpp"
#include "support/eventually.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_rig.hpp"
#include "support/ws_test_client.hpp"

namespace {

using quovix::test::CoinbaseExchangeFake;
using quovix::test::CoinbaseExFakeOptions;
using quovix::test::e8;
using quovix::test::fake_dec;
using quovix::test::fake_mul;
using quovix::test::port_of;
using quovix::test::WsTestClient;
using quovix::venues::HttpReply;

constexpr const char* kCbxtrBtc = "BTC-USD";
// The prefix has 24 characters and cbxtr_oid adds 12 hex digits, which makes the 36 of a UUID. The
// fake refuses a client_oid that does not have that form.
constexpr const char* kCbxtrPrefix = "71760000-0000-4000-8000-";
constexpr int64_t kCbxtrSize = 50'000;  // 0.0005 BTC

std::string cbxtr_now_s(int64_t shift_ms = 0) {
  return std::to_string((quovix::test::fake_wall_ms() + shift_ms) / 1000);
}

// The number is written as 12 hex digits with leading zeros, so 0xa1 ends the id in 0000000000a1.
// Equal numbers give equal ids, which lets a test name an order again later without storing its
// id.
std::string cbxtr_oid(int n) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%012x", n);
  return std::string(kCbxtrPrefix) + digits;
}

// The order helpers build on each other: rest() picks a price and calls place(), which writes the
// JSON and calls signed_call(), which signs it and sends it.
struct CbxtrRig : quovix::test::FakeRig<CoinbaseExchangeFake, CoinbaseExFakeOptions> {
  explicit CbxtrRig(bool tls_on, const std::function<void(CoinbaseExFakeOptions&)>& set = {})
      : FakeRig(tls_on, [&](CoinbaseExFakeOptions& o) {
          // cbxtr_subscribe_user also asks for heartbeats. With the timer off none arrive, so
          // tests can expect an exact number of frames on the user link. The caller's set runs
          // afterwards and may change this.
          o.heartbeat_interval_ms = 0;
          if (set) set(o);
        }) {}
  // A request signed now (shift_ms off the clock).
  HttpReply signed_call(const std::string& method, const std::string& target,
                        const std::string& body = {}, int64_t shift_ms = 0) const {
    // The same target and body go into the signature and into the request. The target is signed
    // with its query string, and a body that differs by one byte is refused.
    return http->perform(
        method, target,
        quovix::test::coinbase_ex_fake_headers(cbxtr_now_s(shift_ms), method, target, body), body);
  }
  HttpReply place(const std::string& oid, const std::string& side, int64_t price,
                  int64_t size = kCbxtrSize,
                  const std::string& extra = ",\"post_only\":true") const {
    // Price and size are written as JSON strings, since the fake does not accept a bare number for
    // size. extra is pasted in before the closing brace and needs its own leading comma; passing
    // "" leaves post_only out.
    return signed_call("POST", "/orders",
                       "{\"client_oid\":\"" + oid + "\",\"product_id\":\"BTC-USD\",\"side\":\"" +
                           side + "\",\"type\":\"limit\",\"price\":\"" + fake_dec(price) +
                           "\",\"size\":\"" + fake_dec(size) +
                           "\",\"time_in_force\":\"GTC\",\"stp\":\"dc\"" + extra + "}");
  }
  // A limit resting ticks away from the touch on its side.
  HttpReply rest(const std::string& oid, bool buy, int ticks = 100) const {
    // One tick is 0.01, or 1'000'000 units, so the default of 100 ticks is 1.00 away. A buy goes
    // below the best bid and a sell above the best ask, so neither can trade on arrival and
    // post_only lets them through.
    const int64_t touch = fake.touch(kCbxtrBtc, buy);
    return place(oid, buy ? "buy" : "sell", touch + (buy ? -ticks : ticks) * 1'000'000);
  }
  std::unique_ptr<WsTestClient> feed() const {
    return std::make_unique<WsTestClient>(port_of(fake.ws_url()), tls, "/");
  }
};

// The element points into memory the parser owns, and the next parse with the same parser makes it
// invalid. Read what is needed from one element before passing p in again.
simdjson::dom::element cbxtr_json(simdjson::dom::parser& p, const std::string& text) {
  simdjson::dom::element e;
  EXPECT_EQ(p.parse(text).get(e), simdjson::SUCCESS) << text;
  return e;
}

std::string cbxtr_s(const simdjson::dom::element& e, const char* key) {
  std::string_view s;
  return e[key].get_string().get(s) == simdjson::SUCCESS ? std::string(s) : std::string("<none>");
}

// Frames of a connection up to the first of that type (it included); empty when none came.
std::vector<std::string> cbxtr_until(WsTestClient& c, const std::string& type,
                                     int timeout_ms = 5000) {
  // The raw text is collected, not parsed elements, because this parser is local and each frame's
  // document is lost at the next one. The timeout is per frame, and the frames read here are gone
  // from the connection, so later waits start after them.
  std::vector<std::string> out;
  simdjson::dom::parser p;
  while (std::optional<std::string> text = c.next(timeout_ms)) {
    out.push_back(*text);
    if (cbxtr_s(cbxtr_json(p, *text), "type") == type) return out;
  }
  ADD_FAILURE() << "no " << type << " frame after " << out.size() << " frames";
  return {};
}

// Money as the exchange writes it, with 16 decimals, in 1e-8 units.
int64_t cbxtr_money(const std::string& text) {
  // Sixteen decimals are twice what 1e-8 units can hold, so the last eight must be zeros before
  // they are cut off. For example "1.2345678900000000" becomes "1.23456789" and then 123'456'789.
  const std::size_t point = text.find('.');
  EXPECT_TRUE(point != std::string::npos && text.size() - point - 1 == 16) << text;
  EXPECT_EQ(text.substr(text.size() - 8), "00000000") << text;
  return e8(text.substr(0, text.size() - 8));
}

// Returns members with a leading comma, to be appended to a request whose closing brace is not yet
// written. The signature is over a fixed path and an empty body, so only the timestamp makes it
// change.
std::string cbxtr_auth(const std::string& ts) {
  const std::string sig = quovix::test::coinbase_ex_fake_sign(quovix::test::kCoinbaseExFakeSecret,
                                                              ts, "GET", "/users/self/verify", "");
  return ",\"signature\":\"" + sig + "\",\"key\":\"" + quovix::test::kCoinbaseExFakeKey +
         "\",\"passphrase\":\"" + quovix::test::kCoinbaseExFakePassphrase + "\",\"timestamp\":\"" +
         ts + "\"";
}

// The user channel subscribed as the venue does; its subscriptions frame.
std::string cbxtr_subscribe_user(WsTestClient& c) {
  // Subscribe before placing an order whose frames matter. The result is an empty string when no
  // confirmation came, so a search in it simply finds nothing.
  EXPECT_TRUE(
      c.send_text("{\"type\":\"subscribe\",\"product_ids\":[\"BTC-USD\"],\"channels\":[\"user\","
                  "\"heartbeat\"]" +
                  cbxtr_auth(cbxtr_now_s()) + "}"));
  const std::vector<std::string> frames = cbxtr_until(c, "subscriptions");
  return frames.empty() ? std::string() : frames.back();
}

// The parameter switches TLS on or off for the rig, so the trading checks run over both kinds of
// link.
class CbxTradeBoth : public ::testing::TestWithParam<bool> {};

TEST_P(CbxTradeBoth, AnOrderIsAckedOnTheUserChannelThenFilledWithItsFee) {
  CbxtrRig rig(GetParam());
  simdjson::dom::parser p;
  const auto user = rig.feed();
  const std::string subs = cbxtr_subscribe_user(*user);
  EXPECT_NE(subs.find("\"name\":\"user\""), std::string::npos) << subs;
  const auto md = rig.feed();
  ASSERT_TRUE(md->send_text(
      "{\"type\":\"subscribe\",\"product_ids\":[\"BTC-USD\"],\"channels\":[\"matches\"]}"));
  cbxtr_until(*md, "subscriptions");

  const std::string oid = cbxtr_oid(0xa1);
  // 100'000'000 units are 1.00 USD. The buy sits that far under the best bid, so it rests and
  // waits for the fake's fill() instead of trading at once.
  const int64_t price = rig.fake.touch(kCbxtrBtc, true) - 100'000'000;
  HttpReply r = rig.place(oid, "buy", price);
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  simdjson::dom::element e = cbxtr_json(p, r.body);
  const std::string id = cbxtr_s(e, "id");
  ASSERT_EQ(id.size(), 36u) << r.body;
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(id[23], '-');
  // The answer to the request still says "pending" with nothing filled; that the order rests is
  // told by the user channel. Reading through cbxtr_s also checks that sizes are sent as text.
  for (const auto& [key, want] :
       std::vector<std::pair<const char*, std::string>>{{"client_oid", oid},
                                                        {"product_id", kCbxtrBtc},
                                                        {"side", "buy"},
                                                        {"type", "limit"},
                                                        {"status", "pending"},
                                                        {"filled_size", "0.00000000"},
                                                        {"size", "0.00050000"},
                                                        {"time_in_force", "GTC"}}) {
    EXPECT_EQ(cbxtr_s(e, key), want) << key << ": " << r.body;
  }
  EXPECT_EQ(e8(cbxtr_s(e, "price")), price);

  // received then open, naming the order and our client_oid.
  std::vector<std::string> frames = cbxtr_until(*user, "open");
  // Exactly two frames: the order's own events and nothing else on this link.
  ASSERT_EQ(frames.size(), 2u);
  e = cbxtr_json(p, frames[0]);
  EXPECT_EQ(cbxtr_s(e, "type"), "received") << frames[0];
  EXPECT_EQ(cbxtr_s(e, "order_id"), id);
  EXPECT_EQ(cbxtr_s(e, "client_oid"), oid);
  EXPECT_EQ(e8(cbxtr_s(e, "size")), kCbxtrSize);
  e = cbxtr_json(p, frames[1]);
  EXPECT_EQ(e8(cbxtr_s(e, "remaining_size")), kCbxtrSize) << frames[1];
  const int64_t notional = fake_mul(price, kCbxtrSize);
  // The hold covers the notional plus a fee at the taker rate of 0.006, although the fills below
  // are charged 0.004. At a price of 42000.00, say, the notional of 0.0005 is 21.00 and the hold
  // 21.126.
  EXPECT_EQ(rig.fake.balance("USD").hold, notional + fake_mul(notional, e8("0.006")));

  // The fake's taker takes 0.0002 and then the rest: a match each with our maker rate, the
  // second one ends the order.
  const quovix::test::CoinbaseExFakeFill first = rig.fake.fill(oid, 20'000);
  // This fill names the order by the venue's id where the first used our client_oid. No size is
  // given, so it takes what is left: 50'000 less 20'000 is 30'000.
  const quovix::test::CoinbaseExFakeFill second = rig.fake.fill(id);
  ASSERT_NE(first.trade_id, 0u);
  EXPECT_EQ(second.trade_id, first.trade_id + 1) << "the product's trade ids";
  EXPECT_TRUE(first.reported && second.reported);
  EXPECT_EQ(second.left, 0);
  frames = cbxtr_until(*user, "done");
  // Two matches and the done frame. A partial fill sends a match only, so no done may stand
  // between them.
  ASSERT_EQ(frames.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    e = cbxtr_json(p, frames[static_cast<std::size_t>(i)]);
    uint64_t trade = 0;
    EXPECT_EQ(e["trade_id"].get_uint64().get(trade), simdjson::SUCCESS) << "a number";
    EXPECT_EQ(trade, i == 0 ? first.trade_id : second.trade_id);
    EXPECT_EQ(cbxtr_s(e, "maker_order_id"), id);
    EXPECT_EQ(cbxtr_s(e, "side"), "buy") << "the maker's side";
    EXPECT_EQ(cbxtr_s(e, "maker_fee_rate"), "0.004");
    EXPECT_EQ(cbxtr_s(e, "taker_fee_rate"), "<none>");
    EXPECT_EQ(e8(cbxtr_s(e, "size")), i == 0 ? 20'000 : 30'000);
    EXPECT_EQ(e8(cbxtr_s(e, "price")), price);
  }
  e = cbxtr_json(p, frames[2]);
  EXPECT_EQ(cbxtr_s(e, "reason"), "filled") << frames[2];
  EXPECT_EQ(e8(cbxtr_s(e, "remaining_size")), 0);
  // The public feed shows both trades under the same ids.
  const std::vector<std::string> public_frames = cbxtr_until(*md, "match");
  ASSERT_FALSE(public_frames.empty());
  uint64_t seen = 0;
  EXPECT_EQ(cbxtr_json(p, public_frames.back())["trade_id"].get_uint64().get(seen),
            simdjson::SUCCESS);
  // The wait stops at the first match, so it is the first fill's id that is compared. This test
  // never steps the fake, so no other trade can come before it.
  EXPECT_EQ(seen, first.trade_id);

  // The fills listing: newest first, maker, the fee of each notional at 0.004.
  r = rig.signed_call("GET", "/fills?product_id=BTC-USD&limit=100");
  ASSERT_EQ(r.status, 200) << r.body;
  simdjson::dom::array rows = cbxtr_json(p, r.body).get_array();
  ASSERT_EQ(rows.size(), 2u) << r.body;
  int64_t fees = 0;
  for (const simdjson::dom::element row : rows) {
    uint64_t trade = 0;
    ASSERT_EQ(row["trade_id"].get_uint64().get(trade), simdjson::SUCCESS) << r.body;
    // The size is chosen by trade id, not by position in the list, so this loop holds whatever the
    // order of the rows; the order is checked on its own below.
    const int64_t size = trade == second.trade_id ? 30'000 : 20'000;
    // Each row's fee is worked out from its own notional and then summed, so any rounding is done
    // per fill, as the listing has it. At a price of 42000.00, say, 0.0003 is 12.60 and its fee
    // 0.0504.
    const int64_t fee = fake_mul(fake_mul(price, size), e8("0.004"));
    EXPECT_EQ(cbxtr_money(cbxtr_s(row, "fee")), fee) << r.body;
    EXPECT_EQ(cbxtr_s(row, "liquidity"), "M");
    EXPECT_EQ(cbxtr_s(row, "order_id"), id);
    EXPECT_EQ(cbxtr_s(row, "side"), "buy");
    fees += fee;
  }
  EXPECT_EQ(rows.at(0)["trade_id"].get_uint64().value(), second.trade_id) << "newest first";
  EXPECT_GT(fees, 0);

  // The order ended filled; the balances moved by the trade and its fees.
  r = rig.signed_call("GET", "/orders/" + id);
  // Parsing into p again makes rows unusable, which is why the fees were added up before this
  // point.
  e = cbxtr_json(p, r.body);
  EXPECT_EQ(cbxtr_s(e, "status"), "done") << r.body;
  EXPECT_EQ(cbxtr_s(e, "done_reason"), "filled");
  EXPECT_EQ(e8(cbxtr_s(e, "filled_size")), kCbxtrSize);
  // The order looked up by our client_oid must give the same text, byte for byte, as by the
  // venue's id.
  EXPECT_EQ(rig.signed_call("GET", "/orders/client:" + oid).body, r.body);
  EXPECT_EQ(rig.fake.balance("BTC").amount, e8("2") + kCbxtrSize);
  EXPECT_EQ(rig.fake.balance("USD").amount, e8("100000") - notional - fees);
  // The hold was taken at the taker rate and the fills were charged the lower maker rate. Zero
  // here means the difference was released too, not just the part that was spent.
  EXPECT_EQ(rig.fake.balance("USD").hold, 0);
  r = rig.signed_call("GET", "/accounts");
  ASSERT_EQ(r.status, 200) << r.body;
  rows = cbxtr_json(p, r.body).get_array();
  ASSERT_EQ(rows.size(), 2u) << r.body;
  const simdjson::dom::element usd = rows.at(0);
  EXPECT_EQ(cbxtr_s(usd, "currency"), "USD");
  EXPECT_EQ(cbxtr_s(usd, "id"), rig.fake.account_id("USD"));
  // Nothing is held any more, so what is available equals the full amount: the starting 100000
  // less the notional and both fees.
  EXPECT_EQ(cbxtr_money(cbxtr_s(usd, "available")), e8("100000") - notional - fees);
  EXPECT_EQ(cbxtr_money(cbxtr_s(usd, "hold")), 0);
}

TEST_P(CbxTradeBoth, CancelsAnswerTheIdAndCancelAllStaysWithinItsProduct) {
  CbxtrRig rig(GetParam(), [](CoinbaseExFakeOptions& o) {
    o.products = quovix::test::coinbase_ex_fake_products();
    // The second product is a copy of the first with another name, base and price, so ticks and
    // sizes follow the same rules. It is there to show that a cancel-all for one product leaves
    // the other alone.
    quovix::test::CoinbaseExFakeProduct eth = o.products[0];
    eth.id = "ETH-USD";
    eth.base = "ETH";
    eth.mid = "3200";
    o.products.push_back(eth);
  });
  simdjson::dom::parser p;
  const auto user = rig.feed();
  cbxtr_subscribe_user(*user);
  std::vector<std::string> ids;
  for (int i = 1; i <= 3; ++i) {
    // Orders 1 and 3 are buys and order 2 is a sell, so the cancel-all further down has to take
    // one from each side.
    const HttpReply r = rig.rest(cbxtr_oid(i), i != 2);
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(cbxtr_s(cbxtr_json(p, r.body), "id"));
  }
  const int64_t eth_bid = rig.fake.touch("ETH-USD", true) - 100'000'000;
  HttpReply r = rig.signed_call(
      "POST", "/orders",
      "{\"client_oid\":\"" + cbxtr_oid(9) +
          "\",\"product_id\":\"ETH-USD\",\"side\":\"buy\",\"type\":\"limit\",\"price\":\"" +
          fake_dec(eth_bid) + "\",\"size\":\"0.01\",\"post_only\":true}");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(rig.fake.open_orders().size(), 4u);

  // By client_oid within its product: the id back, done canceled on the user channel.
  r = rig.signed_call("DELETE", "/orders/client:" + cbxtr_oid(1) + "?product_id=BTC-USD");
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer is a bare JSON string, so the id comes back inside quotes and not as a member of an
  // object.
  EXPECT_EQ(r.body, "\"" + ids[0] + "\"");
  const std::vector<std::string> frames = cbxtr_until(*user, "done");
  ASSERT_FALSE(frames.empty());
  const simdjson::dom::element done = cbxtr_json(p, frames.back());
  EXPECT_EQ(cbxtr_s(done, "order_id"), ids[0]);
  EXPECT_EQ(cbxtr_s(done, "reason"), "canceled");
  EXPECT_EQ(e8(cbxtr_s(done, "remaining_size")), kCbxtrSize);

  struct Miss {
    const char* what;
    std::string target;
    int status;
  };
  // Order 2 is still open here, but naming it under the wrong product is a 404, just like an order
  // that is gone or was never placed. A cancel-all with a missing or empty product is a 400
  // instead.
  for (const Miss& k :
       {Miss{"cancelled before", "/orders/client:" + cbxtr_oid(1), 404},
        Miss{"another product", "/orders/client:" + cbxtr_oid(2) + "?product_id=ETH-USD", 404},
        Miss{"unknown", "/orders/client:" + cbxtr_oid(77), 404}, Miss{"no product", "/orders", 400},
        Miss{"an empty product", "/orders?product_id=", 400}}) {
    r = rig.signed_call("DELETE", k.target);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
    EXPECT_NE(cbxtr_s(cbxtr_json(p, r.body), "message"), "<none>") << r.body;
  }
  EXPECT_EQ(rig.fake.open_orders().size(), 3u) << "a refused cancel-all cancels nothing";

  r = rig.signed_call("DELETE", "/orders?product_id=BTC-USD");
  ASSERT_EQ(r.status, 200) << r.body;
  std::set<std::string> cancelled;
  // The ids are put in a set because the test does not depend on the order in which the cancelled
  // orders are listed.
  for (const simdjson::dom::element id : cbxtr_json(p, r.body).get_array()) {
    cancelled.emplace(id.get_string().value());
  }
  EXPECT_EQ(cancelled, (std::set<std::string>{ids[1], ids[2]}));
  ASSERT_EQ(rig.fake.open_orders().size(), 1u);
  EXPECT_EQ(rig.fake.open_orders()[0].product_id, "ETH-USD");
  // With nothing left to cancel, the answer is an empty list and not an error.
  EXPECT_EQ(rig.signed_call("DELETE", "/orders?product_id=BTC-USD").body, "[]");
  // By the venue's id as well.
  const std::string eth_id = rig.fake.open_orders()[0].id;
  r = rig.signed_call("DELETE", "/orders/" + eth_id + "?product_id=ETH-USD");
  EXPECT_EQ(r.body, "\"" + eth_id + "\"");
  EXPECT_TRUE(rig.fake.open_orders().empty());
  // Cancelling the buys has to give back what each of them held, across both products.
  EXPECT_EQ(rig.fake.balance("USD").hold, 0);
}

TEST_P(CbxTradeBoth, BadOrdersAreRefusedWithAMessageAndChangeNothing) {
  CbxtrRig rig(GetParam());
  simdjson::dom::parser p;
  const int64_t bid = rig.fake.touch(kCbxtrBtc, true);
  const int64_t ask = rig.fake.touch(kCbxtrBtc, false);
  // This price is on the tick and 1.00 below the bid, so the cases that use it fail for the one
  // thing they get wrong and not for the price.
  const std::string good_price = fake_dec(bid - 100'000'000);
  // Every body built here carries the same client_oid. Only a case that is wrongly accepted would
  // put it to use, and the check after the loop shows that none was.
  const auto body = [&](const std::string& members) {
    return "{\"client_oid\":\"" + cbxtr_oid(5) + "\",\"product_id\":\"BTC-USD\"," + members + "}";
  };
  struct Case {
    const char* what;
    std::string body;
    int status;
    const char* message;
  };
  // The two funds cases rest on the starting balances: 100 BTC could be bought with 100000 USD
  // only at a price below 1000.00, and 3 BTC are more than the 2 held.
  const std::vector<Case> cases = {
      {"not JSON", "{\"client_oid\":", 400, "not a JSON object"},
      {"unknown product",
       "{\"product_id\":\"DOGE-USD\",\"side\":\"buy\",\"price\":\"1\",\"size\":\"1\"}", 400,
       "Invalid product_id"},
      {"another side", body("\"side\":\"hold\",\"price\":\"1\",\"size\":\"1\""), 400,
       "Invalid side"},
      {"another type", body("\"side\":\"buy\",\"type\":\"stop\",\"size\":\"1\""), 400,
       "Invalid order type"},
      {"size as a number", body("\"side\":\"buy\",\"price\":\"" + good_price + "\",\"size\":1"),
       400, "size is required"},
      {"price off the tick", body("\"side\":\"buy\",\"price\":\"100.005\",\"size\":\"0.001\""), 400,
       "price is too accurate"},
      {"no price", body("\"side\":\"buy\",\"size\":\"0.001\""), 400, "price is required"},
      {"another time in force",
       body("\"side\":\"buy\",\"price\":\"" + good_price +
            "\",\"size\":\"0.001\","
            "\"time_in_force\":\"GTD\""),
       400, "Invalid time_in_force"},
      {"another stp",
       body("\"side\":\"buy\",\"price\":\"" + good_price + "\",\"size\":\"0.001\",\"stp\":\"xx\""),
       400, "Invalid stp"},
      {"a client_oid not a UUID",
       "{\"client_oid\":\"abc\",\"product_id\":\"BTC-USD\",\"side\":\"buy\",\"price\":\"" +
           good_price + "\",\"size\":\"0.001\"}",
       400, "Invalid client_oid"},
      {"more than the USD held",
       body("\"side\":\"buy\",\"price\":\"" + good_price + "\",\"size\":\"100\""), 400,
       "Insufficient funds"},
      {"more than the BTC held",
       body("\"side\":\"sell\",\"price\":\"" + fake_dec(ask + 100'000'000) + "\",\"size\":\"3\""),
       400, "Insufficient funds"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const HttpReply r = rig.signed_call("POST", "/orders", k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    // The expected words need only occur in the message, so the fake may say more around them.
    EXPECT_NE(cbxtr_s(cbxtr_json(p, r.body), "message").find(k.message), std::string::npos)
        << r.body;
  }
  // orders() and not open_orders(): a refused request must leave no record of an order, not even a
  // closed one.
  EXPECT_TRUE(rig.fake.orders().empty());

  // Unsigned, stale or signed over another body: 401 before anything is read.
  const std::string order =
      body("\"side\":\"buy\",\"price\":\"" + good_price + "\",\"size\":\"0.001\"");
  HttpReply r = rig.http->perform("POST", "/orders", "", order);
  EXPECT_EQ(r.status, 401) << r.body;
  r = rig.signed_call("POST", "/orders", order, -40'000);
  EXPECT_EQ(cbxtr_s(cbxtr_json(p, r.body), "message"), "request timestamp expired");
  // The headers are signed over the order with one space added, while the order goes out without
  // it. That single byte is enough for a refusal, which shows that the body is part of what is
  // signed.
  r = rig.http->perform(
      "POST", "/orders",
      quovix::test::coinbase_ex_fake_headers(cbxtr_now_s(), "POST", "/orders", order + " "), order);
  EXPECT_EQ(cbxtr_s(cbxtr_json(p, r.body), "message"), "invalid signature");
  EXPECT_TRUE(rig.fake.orders().empty());

  // A post-only that would take is an order refused: "rejected" with its reason, nothing
  // held, nothing open.
  r = rig.place(cbxtr_oid(6), "buy", ask);
  // Unlike the malformed orders above, this one is answered with 200 and the refusal stands in its
  // status, so a client that checks only the HTTP code would take it as accepted.
  ASSERT_EQ(r.status, 200) << r.body;
  const simdjson::dom::element e = cbxtr_json(p, r.body);
  EXPECT_EQ(cbxtr_s(e, "status"), "rejected") << r.body;
  EXPECT_EQ(cbxtr_s(e, "reject_reason"), "post only");
  EXPECT_TRUE(rig.fake.open_orders().empty());
  EXPECT_EQ(rig.fake.balance("USD").hold, 0);
  // The same order without post_only takes the ask as taker and ends filled.
  r = rig.place(cbxtr_oid(7), "buy", ask, kCbxtrSize, "");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(rig.fake.fills().size(), 1u);
  EXPECT_FALSE(rig.fake.fills()[0].maker);
  // Taking from the book costs the taker rate of 0.006, against the 0.004 of the resting fills in
  // the first test.
  EXPECT_EQ(rig.fake.fills()[0].fee, fake_mul(fake_mul(ask, kCbxtrSize), e8("0.006")));
  EXPECT_EQ(rig.fake.orders().back().done_reason, "filled");
}

// A listing's pages followed with CB-AFTER: the ids of every page, and the header of each.
std::vector<std::vector<std::string>> cbxtr_pages(const CbxtrRig& rig, const std::string& target,
                                                  const char* key) {
  // The first request goes out without a cursor; later ones append it with "&", so target must
  // already contain a "?". Each page becomes one list of ids, and the number of lists shows how
  // often the fake offered another page.
  std::vector<std::vector<std::string>> pages;
  simdjson::dom::parser p;
  std::string after;
  // The bound keeps the loop finite if the fake went on sending cursors.
  for (int guard = 0; guard < 20; ++guard) {
    const HttpReply r = rig.signed_call("GET", target + (after.empty() ? "" : "&after=" + after));
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) break;
    // The reference is used only until the next emplace_back, which may move the lists elsewhere.
    std::vector<std::string>& ids = pages.emplace_back();
    for (const simdjson::dom::element row : cbxtr_json(p, r.body).get_array()) {
      uint64_t n = 0;
      // Trade ids are JSON numbers and order ids are strings; both end up as text, so one helper
      // serves both listings.
      ids.push_back(row[key].get_uint64().get(n) == simdjson::SUCCESS ? std::to_string(n)
                                                                      : cbxtr_s(row, key));
    }
    const std::string* next = r.header("CB-AFTER");
    if (next == nullptr) break;
    after = *next;
  }
  return pages;
}

TEST_P(CbxTradeBoth, OrdersAndFillsPageWithCbAfter) {
  CbxtrRig rig(GetParam());
  std::vector<std::string> placed;
  for (int i = 1; i <= 7; ++i) {
    // Even numbers are buys and odd ones sells, each one tick further from the touch than the one
    // before, so all seven rest.
    ASSERT_EQ(rig.rest(cbxtr_oid(i), i % 2 == 0, 100 + i).status, 200);
    placed.push_back(rig.fake.orders().back().id);
  }
  const auto orders =
      cbxtr_pages(rig, "/orders?status=open&status=pending&status=active&limit=3", "id");
  // Seven orders at three to a page give 3, 3 and 1.
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[0].size(), 3u);
  EXPECT_EQ(orders[1].size(), 3u);
  EXPECT_EQ(orders[2].size(), 1u);
  std::vector<std::string> all;
  for (const auto& page : orders) all.insert(all.end(), page.begin(), page.end());
  // Comparing the joined pages with the placing order reversed also shows that no order is lost or
  // listed twice where one page ends and the next begins.
  EXPECT_EQ(all, std::vector<std::string>(placed.rbegin(), placed.rend())) << "newest first";
  // Exactly a page's worth: no header.
  EXPECT_EQ(cbxtr_pages(rig, "/orders?status=open&limit=7", "id").size(), 1u);

  std::vector<std::string> trades;
  for (int i = 1; i <= 5; ++i)
    trades.push_back(std::to_string(rig.fake.fill(cbxtr_oid(i)).trade_id));
  const auto fills = cbxtr_pages(rig, "/fills?product_id=BTC-USD&limit=2", "trade_id");
  // Five fills at two to a page give 2, 2 and 1.
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_EQ(fills[2].size(), 1u);
  all.clear();
  for (const auto& page : fills) all.insert(all.end(), page.begin(), page.end());
  EXPECT_EQ(all, std::vector<std::string>(trades.rbegin(), trades.rend()));
  // Filled orders leave the open listing.
  EXPECT_EQ(cbxtr_pages(rig, "/orders?status=open&limit=100", "id")[0].size(), 2u);

  // The window: start_date after every fill, end_date before every fill.
  simdjson::dom::parser p;
  // The window is built from the fake's own clock, so it also holds if that clock is offset from
  // the machine's. 60'000'000'000 ns is one minute to either side.
  const int64_t now_ns = rig.fake.server_time_ms() * 1'000'000;
  const std::string later = quovix::test::fake_rfc3339(now_ns + 60'000'000'000, 3);
  const std::string earlier = quovix::test::fake_rfc3339(now_ns - 60'000'000'000, 3);
  EXPECT_EQ(rig.signed_call("GET", "/fills?product_id=BTC-USD&start_date=" + later).body, "[]");
  EXPECT_EQ(rig.signed_call("GET", "/fills?product_id=BTC-USD&end_date=" + earlier).body, "[]");
  EXPECT_EQ(cbxtr_json(p, rig.signed_call("GET", "/fills?product_id=BTC-USD&start_date=" + earlier +
                                                     "&end_date=" + later)
                              .body)
                .get_array()
                .size(),
            5u);
  // Fills need a product or an order to go by, a page size is refused both above 100 and at 0, and
  // a cursor, date or status that cannot be read is an error and not ignored.
  for (const char* bad : {"/fills?limit=10", "/fills?product_id=BTC-USD&limit=101",
                          "/fills?product_id=BTC-USD&after=x",
                          "/fills?product_id=BTC-USD&"
                          "start_date=yesterday",
                          "/orders?status=closed", "/orders?limit=0"}) {
    EXPECT_EQ(rig.signed_call("GET", bad).status, 400) << bad;
  }
}

TEST_P(CbxTradeBoth, TheBalanceChannelFollowsTheAccountsItNames) {
  CbxtrRig rig(GetParam());
  simdjson::dom::parser p;
  const auto c = rig.feed();
  const std::string usd = rig.fake.account_id("USD");
  ASSERT_FALSE(usd.empty());
  // The closing brace is left off on purpose, so that a case can append the signed members first
  // or close the request unsigned.
  const std::string request =
      "{\"type\":\"subscribe\",\"channels\":[{\"name\":\"balance\",\"account_ids\":[\"" + usd +
      "\"]}]";
  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  };
  for (const Case& k :
       {Case{"unsigned", request + "}", "balance channel requires authentication"},
        Case{"an unknown account",
             "{\"type\":\"subscribe\",\"channels\":[{\"name\":\"balance\",\"account_ids\":"
             "[\"nope\"]}]" +
                 cbxtr_auth(cbxtr_now_s()) + "}",
             "nope is not a valid account"}}) {
    ASSERT_TRUE(c->send_text(k.text));
    const std::vector<std::string> frames = cbxtr_until(*c, "error");
    // One error and nothing else: the refused request leaves no confirmation behind, and the
    // connection can still be used for the good subscribe that follows.
    ASSERT_EQ(frames.size(), 1u) << k.what;
    EXPECT_EQ(cbxtr_s(cbxtr_json(p, frames[0]), "reason"), k.reason) << frames[0];
  }
  ASSERT_TRUE(c->send_text(request + cbxtr_auth(cbxtr_now_s()) + "}"));
  const std::vector<std::string> subs = cbxtr_until(*c, "subscriptions");
  ASSERT_EQ(subs.size(), 1u);
  // The text itself is searched, so the entry must list account_ids, and name exactly the one
  // account asked for.
  EXPECT_NE(subs[0].find("{\"name\":\"balance\",\"account_ids\":[\"" + usd + "\"]}"),
            std::string::npos)
      << subs[0];

  // A buy holds USD: one balance frame of USD, none of BTC.
  ASSERT_EQ(rig.rest(cbxtr_oid(1), true).status, 200);
  const std::vector<std::string> frames = cbxtr_until(*c, "balance");
  ASSERT_EQ(frames.size(), 1u);
  const simdjson::dom::element e = cbxtr_json(p, frames[0]);
  EXPECT_EQ(cbxtr_s(e, "account_id"), usd);
  EXPECT_EQ(cbxtr_s(e, "currency"), "USD");
  const quovix::test::CoinbaseExFakeBalance b = rig.fake.balance("USD");
  // Without this the comparison of holds below could pass with zero on both sides.
  EXPECT_GT(b.hold, 0);
  EXPECT_EQ(cbxtr_money(cbxtr_s(e, "holds")), b.hold) << frames[0];
  EXPECT_EQ(cbxtr_money(cbxtr_s(e, "available")), b.available());
  EXPECT_NE(cbxtr_s(e, "updated"), "<none>");
  // Silence can only be shown by waiting: 300 ms without a further frame is taken as none coming.
  EXPECT_FALSE(c->next(300).has_value()) << "BTC is not subscribed";
  EXPECT_EQ(rig.fake.balance_frames_sent(), 1u);
}

TEST_P(CbxTradeBoth, AFillWhileTheUserLinkIsDownReachesOnlyMatchesAndTheFills) {
  CbxtrRig rig(GetParam());
  simdjson::dom::parser p;
  // The public feed gets its own connection, so dropping the user link leaves it open to see the
  // trade.
  const auto md = rig.feed();
  ASSERT_TRUE(md->send_text(
      "{\"type\":\"subscribe\",\"product_ids\":[\"BTC-USD\"],\"channels\":[\"matches\"]}"));
  cbxtr_until(*md, "subscriptions");
  const auto user = rig.feed();
  cbxtr_subscribe_user(*user);
  ASSERT_EQ(rig.rest(cbxtr_oid(1), false).status, 200);
  cbxtr_until(*user, "open");

  // A change first, while the link is up.
  const int64_t smaller = 30'000;
  ASSERT_TRUE(rig.fake.change_size(cbxtr_oid(1), smaller));
  const std::vector<std::string> changed = cbxtr_until(*user, "change");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(e8(cbxtr_s(cbxtr_json(p, changed[0]), "new_size")), smaller) << changed[0];
  // Asking for the size the order already has is refused; a change must make it smaller.
  EXPECT_FALSE(rig.fake.change_size(cbxtr_oid(1), smaller)) << "not below its size";

  // Only links in the user role are reset, which spares the one that carries matches.
  rig.fake.drop_links(quovix::test::CoinbaseExDrop::Reset, quovix::test::CoinbaseExRole::User);
  EXPECT_TRUE(user->wait_end());
  // The client can notice the end before the fake has taken the link off its books. Waiting until
  // just the public link is left makes sure the fill below finds no user connection to report to.
  ASSERT_TRUE(quovix::test::eventually([&] { return rig.fake.open_links() == 1; },
                                       std::chrono::milliseconds(5000)));
  const quovix::test::CoinbaseExFakeFill f = rig.fake.fill(cbxtr_oid(1), 0, true);
  ASSERT_NE(f.trade_id, 0u);
  EXPECT_FALSE(f.reported) << "no user connection was open";
  // The fill takes the size left after the change, 30'000, and not the 50'000 the order was placed
  // with.
  EXPECT_EQ(f.size, smaller);
  const std::vector<std::string> public_frames = cbxtr_until(*md, "match");
  ASSERT_FALSE(public_frames.empty());
  const simdjson::dom::element m = cbxtr_json(p, public_frames.back());
  EXPECT_EQ(m["trade_id"].get_uint64().value(), f.trade_id);
  EXPECT_EQ(cbxtr_s(m, "side"), "sell") << "our resting sell was the maker";
  EXPECT_EQ(e8(cbxtr_s(m, "size")), smaller);
  // Here the fills are asked for by order id and without a product. This is how a client learns of
  // a fill that its user link missed.
  const HttpReply r = rig.signed_call("GET", "/fills?order_id=" + f.order_id);
  const simdjson::dom::array rows = cbxtr_json(p, r.body).get_array();
  ASSERT_EQ(rows.size(), 1u) << r.body;
  EXPECT_EQ(rows.at(0)["trade_id"].get_uint64().value(), f.trade_id);
  // The fill added nothing to the count, so it was neither sent nor kept for a later connection.
  EXPECT_EQ(rig.fake.user_frames_sent(), 3u) << "received, open and change only";
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, CbxTradeBoth, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           // The suffix tells in the test's name which kind of link failed.
                           return i.param ? "Tls" : "Plain";
                         });

}  // namespace
