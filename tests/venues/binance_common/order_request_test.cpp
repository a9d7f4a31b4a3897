/*
 * Checks that order commands become the exact JSON request text, signed or unsigned, and that
 * commands packed for the ring decode back to the right fields. A command view goes in with a
 * context (signer, symbol index, receive window, logon state) and, for replaces, a shadow of the
 * order being replaced; a frame or zero bytes comes out. Expected frames are written out whole, so
 * parameter order, quoting and number format are all pinned. Signatures are recomputed or verified
 * over the query form of the same parameters. The last test feeds the parameter list, logon and
 * subscribe builders directly.
 */
#include "quovix/venues/binance_common/order_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binance_test_keys.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/order_types.hpp"
#include "quovix/venues/binance_common/ws_api_request.hpp"

namespace quovix::venues::binance {
namespace {

// Fixed time in milliseconds, passed in as the clock, so timestamps and the HMACs over them come
// out the same on each run. The expected texts spell it out and must change with it.
constexpr int64_t kNow = 1700000000000;

// Instruments not inserted here have no symbol, which the table below relies on for instrument 4.
struct Fixture {
  InstrumentIndex symbols;
  Signer hmac{Credentials{"key1", "secret", "", false}};
  Fixture() {
    symbols.insert(0, 3, "BTCUSDT");
    symbols.insert(0, 255, "ETHUSDT");
  }
  // Uses the fixture's HMAC signer unless another is passed, so a test can swap the signing and
  // keep the symbols and the 5000 window. With logged_on true an order frame carries neither key
  // nor signature.
  WsApiContext ctx(bool logged_on, const Signer* s = nullptr) const {
    return WsApiContext{s != nullptr ? *s : hmac, symbols, 5000, logged_on};
  }
};

// A buy of BTCUSDT that the tests vary by a field or two. Price and quantity count units of
// 1/100,000,000, so 50000000 is written as "0.5" and 200000000 as "2". The id 0x1a2b is written as
// "qv" and twelve hex digits, qv000000001a2b, and the frame's own id puts one more letter in
// front.
OrderCommandView new_limit(uint8_t type = 0, uint8_t tif = 0) {
  OrderCommandView c;
  c.kind = 0;
  c.instrument = 3;
  c.client_order_id = 0x1a2b;
  c.side = 0;
  c.order_type = type;
  c.time_in_force = tif;
  c.price = 50000000;
  c.qty = 200000000;
  return c;
}

std::string build(const WsApiContext& ctx, const OrderCommandView& c, const OrderShadow* shadow,
                  bool amend, std::size_t capacity = 1536) {
  std::vector<char> out(capacity);
  const std::size_t n = build_order_request(ctx, c, shadow, kNow, out.data(), capacity, amend);
  // A refused request returns 0 bytes and so compares equal to "". The count alone marks the end
  // of the text; no terminating zero is expected.
  return std::string(out.data(), n);
}

// The parameters stand in byte order of their names: "timeInForce" precedes "timestamp" because
// 'I' sorts before 's'. Price and quantity are quoted strings, while recvWindow and timestamp are
// bare numbers.
TEST(OrderRequestTest, NewLimitBuyLoggedOnIsExact) {
  Fixture f;
  const std::string golden =
      R"({"id":"nqv000000001a2b","method":"order.place","params":{"newClientOrderId":)"
      R"("qv000000001a2b","newOrderRespType":"ACK","price":"0.5","quantity":"2",)"
      R"("recvWindow":5000,"side":"BUY","symbol":"BTCUSDT","timeInForce":"GTC",)"
      R"("timestamp":1700000000000,"type":"LIMIT"}})";
  EXPECT_EQ(build(f.ctx(true), new_limit(), nullptr, false), golden);
  // The whole text fits exactly; one byte less gives nothing.
  EXPECT_EQ(build(f.ctx(true), new_limit(), nullptr, false, golden.size()), golden);
  EXPECT_EQ(build(f.ctx(true), new_limit(), nullptr, false, golden.size() - 1), "");
}

TEST(OrderRequestTest, NotLoggedOnCarriesApiKeyFirstAndAVerifiedSignatureLast) {
  Fixture f;
  const std::string frame = build(f.ctx(false), new_limit(), nullptr, false);
  const std::string head =
      R"({"id":"nqv000000001a2b","method":"order.place","params":{"apiKey":"key1",)";
  // rfind with position 0 can match only at the front, which makes this a prefix test.
  ASSERT_EQ(frame.rfind(head, 0), 0u) << frame;
  // What gets signed is the same list in query form: names and values joined by = and &, without
  // quotes and without the signature itself. It is written by hand rather than derived from the
  // frame, so a parameter that changes in just one of the two forms fails here.
  const std::string payload =
      "apiKey=key1&newClientOrderId=qv000000001a2b&newOrderRespType=ACK&price=0.5&quantity=2&"
      "recvWindow=5000&side=BUY&symbol=BTCUSDT&timeInForce=GTC&timestamp=1700000000000&"
      "type=LIMIT";
  // The signature is appended after the sorted list, so it follows "type" although 's' sorts
  // before 't'.
  const std::string tail =
      R"("type":"LIMIT","signature":")" + test::hmac_hex("secret", payload) + R"("}})";
  ASSERT_GE(frame.size(), tail.size());
  EXPECT_EQ(frame.substr(frame.size() - tail.size()), tail);

  // Ed25519: the JSON carries the raw 88 base64 characters, which verify over the payload.
  const auto key = test::make_ed25519();
  const Signer ed(Credentials{"key1", "", test::private_pem(key.get()), true});
  const std::string ed_frame = build(f.ctx(false, &ed), new_limit(), nullptr, false);
  const auto at = ed_frame.find(R"("signature":")");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 13 characters long, so the value starts at + 13. An Ed25519 signature has
  // 64 bytes: 21 groups of three and one byte over, which base64 turns into 22 groups of four, 88
  // characters, the last group padded with "==".
  const std::string sig = ed_frame.substr(at + 13, 88);
  EXPECT_EQ(ed_frame.substr(at + 13 + 88), R"("}})");
  EXPECT_EQ(sig.substr(86), "==");
  EXPECT_TRUE(test::ed25519_verifies(key.get(), payload, sig));

  // A signer without a key writes the order unsigned and without "apiKey".
  const Signer keyless(Credentials{"", "", "", true});
  // The logged-on frame serves as the yardstick, being the same order with neither key nor
  // signature.
  EXPECT_EQ(build(f.ctx(false, &keyless), new_limit(), nullptr, false),
            build(f.ctx(true), new_limit(), nullptr, false));
}

// All cases run logged on, so the expected texts hold no key or signature. The letter in front of
// the client id tells the requests apart: n for new, c for cancel, a for amend, r for
// cancelReplace. An amend or cancelReplace is sent under the new client id and names the order it
// acts on by venue id or original client id.
TEST(OrderRequestTest, CommandTable) {
  Fixture f;
  // The order being replaced: a limit sell, IOC, quantity 3 at price 1. The replace commands below
  // set no side, type or time in force, so SELL, LIMIT and IOC in the cancelReplace frame come
  // from here.
  OrderShadow limit_shadow{};
  limit_shadow.side = 1;
  limit_shadow.order_type = 0;
  limit_shadow.time_in_force = 1;
  limit_shadow.price = 100000000;
  limit_shadow.qty = 300000000;
  OrderShadow maker_shadow = limit_shadow;
  // Type 2 is written as LIMIT_MAKER, and the frame then leaves out timeInForce although this
  // shadow still holds one.
  maker_shadow.order_type = 2;

  // A venue id that is a plain decimal number is sent as a bare orderId; otherwise the request
  // falls back to the client id. The cases mark the edges: 9223372036854775807 is used, one more
  // is not, and neither is 0123, since a JSON number cannot begin with a zero and go on with
  // digits.
  auto cancel = [](std::string_view venue_id) {
    OrderCommandView c;
    c.kind = 1;
    c.instrument = 3;
    c.client_order_id = 0x1a2b;
    c.venue_order_id = venue_id;
    return c;
  };
  // Price and quantity are the new values. The id 0x2c belongs to the replacement and 0x1a2b to
  // the order it takes over from.
  auto replace = [](int64_t price, int64_t qty, std::string_view venue_id = "") {
    OrderCommandView c;
    c.kind = 2;
    c.instrument = 3;
    c.client_order_id = 0x2c;
    c.orig_client_order_id = 0x1a2b;
    c.venue_order_id = venue_id;
    c.price = price;
    c.qty = qty;
    return c;
  };
  // Shared end of the cancel and amend frames. The cancelReplace frames go on to "type" and are
  // written out in full.
  const std::string tail = R"("symbol":"BTCUSDT","timestamp":1700000000000)";
  struct Case {
    const char* name;
    OrderCommandView cmd;
    const OrderShadow* shadow;
    bool amend;
    std::string expected;  // empty: no request
  };
  // The amend cases start from the shadow's quantity 3 at price 1. Going down to 1 is accepted; 3,
  // 4 and 0 are refused, and so is a move to price 1.1. With amend false, the change to price 1.1
  // and quantity 4 goes out as a cancelReplace. A market order drops both price and timeInForce
  // even though the command sets a price, while a limit maker keeps its price.
  const std::vector<Case> cases = {
      {"market", new_limit(1), nullptr, false,
       R"({"id":"nqv000000001a2b","method":"order.place","params":{"newClientOrderId":"qv000000001a2b","newOrderRespType":"ACK","quantity":"2","recvWindow":5000,"side":"BUY","symbol":"BTCUSDT","timestamp":1700000000000,"type":"MARKET"}})"},
      {"limit maker", new_limit(2), nullptr, false,
       R"({"id":"nqv000000001a2b","method":"order.place","params":{"newClientOrderId":"qv000000001a2b","newOrderRespType":"ACK","price":"0.5","quantity":"2","recvWindow":5000,"side":"BUY","symbol":"BTCUSDT","timestamp":1700000000000,"type":"LIMIT_MAKER"}})"},
      {"ioc sell",
       [] {
         auto c = new_limit(0, 1);
         // Side 0 gives BUY. The value 7 is written as SELL, just as the shadow's 1 is, so an odd
         // side still yields an order.
         c.side = 7;
         return c;
       }(),
       nullptr, false,
       R"({"id":"nqv000000001a2b","method":"order.place","params":{"newClientOrderId":"qv000000001a2b","newOrderRespType":"ACK","price":"0.5","quantity":"2","recvWindow":5000,"side":"SELL","symbol":"BTCUSDT","timeInForce":"IOC","timestamp":1700000000000,"type":"LIMIT"}})"},
      {"fok", new_limit(0, 2), nullptr, false,
       R"({"id":"nqv000000001a2b","method":"order.place","params":{"newClientOrderId":"qv000000001a2b","newOrderRespType":"ACK","price":"0.5","quantity":"2","recvWindow":5000,"side":"BUY","symbol":"BTCUSDT","timeInForce":"FOK","timestamp":1700000000000,"type":"LIMIT"}})"},
      {"tif 3 is gtc, unknown type is limit", new_limit(9, 3), nullptr, false,
       R"({"id":"nqv000000001a2b","method":"order.place","params":{"newClientOrderId":"qv000000001a2b","newOrderRespType":"ACK","price":"0.5","quantity":"2","recvWindow":5000,"side":"BUY","symbol":"BTCUSDT","timestamp":1700000000000,"type":"LIMIT"}})"},
      {"cancel by orderId", cancel("12345"), nullptr, false,
       R"({"id":"cqv000000001a2b","method":"order.cancel","params":{"orderId":12345,"recvWindow":5000,)" +
           tail + "}}"},
      {"cancel by client id", cancel(""), nullptr, false,
       R"({"id":"cqv000000001a2b","method":"order.cancel","params":{"origClientOrderId":"qv000000001a2b","recvWindow":5000,)" +
           tail + "}}"},
      {"cancel, non-digit venue id", cancel("12,\"x\":1"), nullptr, false,
       R"({"id":"cqv000000001a2b","method":"order.cancel","params":{"origClientOrderId":"qv000000001a2b","recvWindow":5000,)" +
           tail + "}}"},
      {"cancel, id above 2^63-1", cancel("9223372036854775808"), nullptr, false,
       R"({"id":"cqv000000001a2b","method":"order.cancel","params":{"origClientOrderId":"qv000000001a2b","recvWindow":5000,)" +
           tail + "}}"},
      {"cancel, 2^63-1", cancel("9223372036854775807"), nullptr, false,
       R"({"id":"cqv000000001a2b","method":"order.cancel","params":{"orderId":9223372036854775807,"recvWindow":5000,)" +
           tail + "}}"},
      {"cancel, leading zero", cancel("0123"), nullptr, false,
       R"({"id":"cqv000000001a2b","method":"order.cancel","params":{"origClientOrderId":"qv000000001a2b","recvWindow":5000,)" +
           tail + "}}"},
      {"amend", replace(100000000, 100000000, "77"), &limit_shadow, true,
       R"({"id":"aqv00000000002c","method":"order.amend.keepPriority","params":{"newClientOrderId":"qv00000000002c","newQty":"1","orderId":77,"recvWindow":5000,)" +
           tail + "}}"},
      {"amend by client id", replace(100000000, 100000000), &limit_shadow, true,
       R"({"id":"aqv00000000002c","method":"order.amend.keepPriority","params":{"newClientOrderId":"qv00000000002c","newQty":"1","origClientOrderId":"qv000000001a2b","recvWindow":5000,)" +
           tail + "}}"},
      {"amend, larger qty", replace(100000000, 400000000), &limit_shadow, true, ""},
      {"amend, same qty", replace(100000000, 300000000), &limit_shadow, true, ""},
      {"amend, zero qty", replace(100000000, 0), &limit_shadow, true, ""},
      {"amend, price moved", replace(110000000, 100000000), &limit_shadow, true, ""},
      {"replace without shadow", replace(100000000, 100000000), nullptr, false, ""},
      {"cancelReplace of a limit", replace(110000000, 400000000, "77"), &limit_shadow, false,
       R"({"id":"rqv00000000002c","method":"order.cancelReplace","params":{"cancelOrderId":77,"cancelReplaceMode":"STOP_ON_FAILURE","newClientOrderId":"qv00000000002c","newOrderRespType":"ACK","price":"1.1","quantity":"4","recvWindow":5000,"side":"SELL","symbol":"BTCUSDT","timeInForce":"IOC","timestamp":1700000000000,"type":"LIMIT"}})"},
      {"cancelReplace of a maker", replace(110000000, 400000000), &maker_shadow, false, R"({"id":"rqv00000000002c","method":"order.cancelReplace","params":{"cancelOrigClientOrderId":"qv000000001a2b","cancelReplaceMode":"STOP_ON_FAILURE","newClientOrderId":"qv00000000002c","newOrderRespType":"ACK","price":"1.1","quantity":"4","recvWindow":5000,"side":"SELL","symbol":"BTCUSDT","timestamp":1700000000000,"type":"LIMIT_MAKER"}})"},
      {"unknown kind",
       [] {
         auto c = new_limit();
         // Kinds 0, 1 and 2 are new, cancel and replace; 3 must give no request.
         c.kind = 3;
         return c;
       }(),
       nullptr, false, ""},
      {"instrument 256",
       [] {
         auto c = new_limit();
         // One past the highest instrument accepted here. Cut down to a byte it would become 0, so
         // the range has to be checked on the full value.
         c.instrument = 256;
         return c;
       }(),
       nullptr, false, ""},
      {"unused instrument",
       [] {
         auto c = new_limit();
         // In range but without a symbol in the fixture, so there is nothing to name in the frame.
         c.instrument = 4;
         return c;
       }(),
       nullptr, false, ""},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so the trace is what ties a failure to its row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(f.ctx(true), c.cmd, c.shadow, c.amend), c.expected);
  }
  // Instrument 255 is in range.
  auto c = new_limit();
  c.instrument = 255;
  EXPECT_NE(build(f.ctx(true), c, nullptr, false).find(R"("symbol":"ETHUSDT")"), std::string::npos);
}

// The same order for the REST side: order_params fills the list, then encode_signed writes it as a
// query and appends the HMAC of the body. The body starts at newClientOrderId, with no apiKey in
// it although the signer has one.
TEST(OrderRequestTest, RestParamsEncodeSignedWithoutApiKey) {
  Fixture f;
  QueryParams p;
  p.reset();
  ASSERT_TRUE(order_params(p, new_limit(), nullptr, "BTCUSDT", kNow, 5000, f.hmac, true, false));
  QueryBuffer q;
  ASSERT_TRUE(p.encode_signed(f.hmac, q));
  const std::string body =
      "newClientOrderId=qv000000001a2b&newOrderRespType=ACK&price=0.5&quantity=2&"
      "recvWindow=5000&side=BUY&symbol=BTCUSDT&timeInForce=GTC&timestamp=1700000000000&"
      "type=LIMIT";
  EXPECT_EQ(q.view(), body + "&signature=" + test::hmac_hex("secret", body));
}

// Packs one slot into a command and reads it back through the view. Command and view are reused
// between steps, so fields a command does not carry must be reset: the price is 5 after the new
// order and has to be 0 after the cancel. The two ids, prices and quantities differ, which shows
// which slot field was taken.
TEST(OrderCommandViewTest, DecodesTheRingCommands) {
  OrderSlot slot{};
  slot.venue = 2;
  slot.instrument = 9;
  slot.client_id = 41;
  slot.price = 5;
  slot.qty = 6;
  slot.side = 1;
  slot.order_type = 1;
  slot.tif = 2;
  slot.pending_id = 42;
  slot.pending_price = 7;
  slot.pending_qty = 8;
  std::memcpy(slot.venue_order_id, "998877", 6);
  slot.venue_order_id_len = 6;
  alignas(8) OrderCommand cmd{};
  OrderCommandView v;

  build_new_order(&cmd, slot, 1, 0);
  ASSERT_TRUE(view_order_command(cmd, v));
  EXPECT_EQ(v.kind, 0);
  EXPECT_EQ(v.instrument, 9u);
  EXPECT_EQ(v.client_order_id, 41u);
  EXPECT_EQ(v.price, 5);
  EXPECT_EQ(v.qty, 6);
  EXPECT_EQ(v.side, 1);
  EXPECT_EQ(v.order_type, 1);
  EXPECT_EQ(v.time_in_force, 2);
  EXPECT_EQ(v.reduce_only, 0);
  // The slot already holds a venue id, but a new order does not pass it on.
  EXPECT_TRUE(v.venue_order_id.empty());
  slot.flags = kSlotReduceOnly;
  build_new_order(&cmd, slot, 1, 0);
  ASSERT_TRUE(view_order_command(cmd, v));
  EXPECT_EQ(v.reduce_only, 1);
  slot.flags = 0;

  build_cancel(&cmd, slot, 1, 0);
  ASSERT_TRUE(view_order_command(cmd, v));
  EXPECT_EQ(v.kind, 1);
  EXPECT_EQ(v.client_order_id, 41u);
  EXPECT_EQ(v.venue_order_id, "998877");
  EXPECT_EQ(v.price, 0);

  build_replace(&cmd, slot, 1, 0);
  ASSERT_TRUE(view_order_command(cmd, v));
  EXPECT_EQ(v.kind, 2);
  // A replace takes its new id, price and quantity from the pending fields (42, 7, 8), and the
  // slot's current id 41 becomes the original one.
  EXPECT_EQ(v.client_order_id, 42u);
  EXPECT_EQ(v.orig_client_order_id, 41u);
  EXPECT_EQ(v.venue_order_id, "998877");
  EXPECT_EQ(v.price, 7);
  EXPECT_EQ(v.qty, 8);
  // The slot's side is 1, yet the view gives 0: a replace carries no side, which is why building
  // the request needs a shadow.
  EXPECT_EQ(v.side, 0);

  // A length byte past 40 is held to the field.
  reinterpret_cast<unsigned char*>(&cmd)[120] = 200;
  ASSERT_TRUE(view_order_command(cmd, v));
  EXPECT_EQ(v.venue_order_id.size(), 40u);

  build_reconcile_request(&cmd, 0, 1, 0);
  // A reconcile request is not an order, so the view reports false and v must not be used after
  // it.
  EXPECT_FALSE(view_order_command(cmd, v));
}

// A parameter list is reset first, then takes the key if one is wanted, then the names in sorted
// order. The builder turns it into a frame and returns 0 for a list it cannot use.
TEST(WsApiRequestTest, QueriesLogonAndSubscribe) {
  Fixture f;
  char out[1536];
  // Most requests share this buffer, so the bytes are copied out before the next call overwrites
  // them.
  auto text = [&](std::size_t n) { return std::string(out, n); };

  // "oo" logged on: no key, no signature; before logon both.
  for (const bool logged_on : {true, false}) {
    QueryParams p;
    p.reset();
    // The key is put in by the caller, ahead of the other parameters, and is part of what is
    // signed. The signature is added by the builder when logged_on is false.
    if (!logged_on) p.set_api_key(f.hmac);
    p.add_int("recvWindow", 5000);
    p.add_int("timestamp", kNow);
    const std::size_t n =
        build_ws_api_request(p, f.hmac, logged_on, "openOrders.status", "oo", out, sizeof out);
    if (logged_on) {
      EXPECT_EQ(
          text(n),
          R"({"id":"oo","method":"openOrders.status","params":{"recvWindow":5000,"timestamp":1700000000000}})");
    } else {
      const std::string payload = "apiKey=key1&recvWindow=5000&timestamp=1700000000000";
      EXPECT_EQ(
          text(n),
          R"({"id":"oo","method":"openOrders.status","params":{"apiKey":"key1","recvWindow":5000,"timestamp":1700000000000,"signature":")" +
              test::hmac_hex("secret", payload) + R"("}})");
    }
  }
  // "bal" with the bare literal true.
  QueryParams b;
  b.reset();
  b.add_numeric("omitZeroBalances", "true");
  b.add_int("recvWindow", 5000);
  b.add_int("timestamp", kNow);
  EXPECT_EQ(
      text(build_ws_api_request(b, f.hmac, true, "account.status", "bal", out, sizeof out)),
      R"({"id":"bal","method":"account.status","params":{"omitZeroBalances":true,"recvWindow":5000,"timestamp":1700000000000}})");
  // Out of order: nothing.
  QueryParams bad;
  bad.reset();
  bad.add_int("timestamp", kNow);
  bad.add_int("recvWindow", 5000);
  // recvWindow sorts before timestamp. A list in the wrong order is refused instead of being
  // sorted.
  EXPECT_EQ(build_ws_api_request(bad, f.hmac, true, "m", "i", out, sizeof out), 0u);
  // A numeric value that is no bare JSON token is refused, not copied.
  QueryParams inj;
  inj.reset();
  // Copied as it stands, this would read "orderId":1,"x":2 and give params one member more than
  // was added.
  inj.add_numeric("orderId", "1,\"x\":2");
  EXPECT_EQ(build_ws_api_request(inj, f.hmac, true, "m", "i", out, sizeof out), 0u);
  // Empty list: empty params object.
  QueryParams empty;
  empty.reset();
  EXPECT_EQ(text(build_ws_api_request(empty, f.hmac, true, "m", "i", out, sizeof out)),
            R"({"id":"i","method":"m","params":{}})");
  // Overflowed list: nothing.
  QueryParams full;
  full.reset();
  full.add("a", std::string(600, 'x'));
  // The frame would have fitted in out; it is the list that cannot hold 600 characters. The
  // overflow shows up here, as a 0 from the builder.
  EXPECT_EQ(build_ws_api_request(full, f.hmac, true, "m", "i", out, sizeof out), 0u);
  // The payload is signed unencoded: values that would pass 1,536 bytes once
  // percent-encoded still sign.
  QueryParams long_list;
  long_list.reset();
  long_list.add("a", std::string(500, ' '));  // 1,500 bytes once encoded
  // Encoded, the list would take 2 + 1500 bytes for a and 3 + 36 for b, 1541 in all, while the raw
  // values come to just 512.
  long_list.add("b", std::string(12, ' '));
  char big[4096];
  EXPECT_GT(build_ws_api_request(long_list, f.hmac, false, "m", "i", big, sizeof big), 0u);
  EXPECT_GT(build_ws_api_request(long_list, f.hmac, true, "m", "i", big, sizeof big), 0u);

  // Logon is signed even when the context is logged on; Ed25519 signature verifies.
  const auto key = test::make_ed25519();
  const Signer ed(Credentials{"key1", "", test::private_pem(key.get()), true});
  const std::string logon =
      text(build_ws_api_logon(f.ctx(true, &ed), "logon-o", kNow, out, sizeof out));
  const std::string head =
      R"({"id":"logon-o","method":"session.logon","params":{"apiKey":"key1","recvWindow":5000,"timestamp":1700000000000,"signature":")";
  ASSERT_EQ(logon.rfind(head, 0), 0u) << logon;
  EXPECT_TRUE(test::ed25519_verifies(key.get(),
                                     "apiKey=key1&recvWindow=5000&timestamp=1700000000000",
                                     logon.substr(head.size(), 88)));
  // No API key: unsigned with an empty "apiKey".
  const Signer nokey(Credentials{"", "secret", "", false});
  // The secret is set here, so it is the missing key that turns signing off.
  EXPECT_EQ(
      text(build_ws_api_logon(f.ctx(false, &nokey), "logon-o", kNow, out, sizeof out)),
      R"({"id":"logon-o","method":"session.logon","params":{"apiKey":"","recvWindow":5000,"timestamp":1700000000000}})");

  // With the flag false the frame has a method and no params at all, whatever the signer holds.
  EXPECT_EQ(text(build_user_stream_subscribe(f.ctx(false), "uds", kNow, false, out, sizeof out)),
            R"({"id":"uds","method":"userDataStream.subscribe"})");
  EXPECT_EQ(build_user_stream_subscribe(f.ctx(false), "uds", kNow, false, out, 10), 0u);
  // With the flag true another method is used, and it carries key and signature even though this
  // context is logged on.
  const std::string sub =
      text(build_user_stream_subscribe(f.ctx(true), "uds", kNow, true, out, sizeof out));
  EXPECT_EQ(
      sub,
      R"({"id":"uds","method":"userDataStream.subscribe.signature","params":{"apiKey":"key1","recvWindow":5000,"timestamp":1700000000000,"signature":")" +
          test::hmac_hex("secret", "apiKey=key1&recvWindow=5000&timestamp=1700000000000") +
          R"("}})");
}

}  // namespace
}  // namespace quovix::venues::binance
