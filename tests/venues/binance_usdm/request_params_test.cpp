/*
 * Holds the requests built from order commands to exact text, including their signatures. A
 * command goes through order_params into a QueryParams list sorted by name, which then leaves as a
 * signed query string through encode_signed or as a JSON frame through build_ws_api_request. A
 * list that overflowed or is out of order makes the first return false and the second return 0.
 * The last test uses that list as the reference for OrderRequestWriter, which must produce the
 * same bytes or nothing. A fixed time, a fixed secret and one base order keep the expected strings
 * constant.
 */
#include "venues/binance_usdm/request_params.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/binance_common/order_request_writer.hpp"
#include "quovix/venues/orders/client_order_id.hpp"
#include "venues/binance_common/binance_test_keys.hpp"

namespace quovix::venues::binance_usdm {
namespace {

// Milliseconds since the epoch. Each hard-coded signature in these tests covers this timestamp, so
// changing it means computing all of them again.
constexpr int64_t kNowMs = 1'700'000'000'000;

// Only the key can vary. The secret is fixed because the hard-coded HMAC values depend on it,
// while the key reaches the signed text only where "apiKey" is itself a parameter, as in an
// unauthenticated WebSocket request.
Signer usdm_signer(std::string key = "usdm-key") {
  return Signer(binance::Credentials{std::move(key), "usdm-test-secret", "", false});
}

// name=value pairs of a list, unencoded, with "#" marking a numeric value.
std::string listed(const QueryParams& p) {
  std::string s;
  for (std::size_t i = 0; i < p.count; ++i) {
    if (i != 0) s += '&';
    // The mark makes the numeric flag visible, which a query string does not show. An entry listed
    // as recvWindow=#5000 becomes "recvWindow":5000 in a JSON frame, while one without the mark is
    // quoted there.
    s.append(p.entries[i].name.view()).append(p.entries[i].numeric ? "=#" : "=");
    s.append(p.entries[i].value.view());
  }
  return s;
}

// Base command that the tests copy and edit: kind 0 is a new order, order_type 0 a limit, side 0 a
// buy and time_in_force 0 GTC. The id 0xab is sent as "qv" and twelve hex digits, qv0000000000ab.
// Price and quantity are integers scaled by 10^8, so 100'000 is 0.001.
OrderCommandView limit_buy() {
  OrderCommandView c;
  c.kind = 0;
  c.client_order_id = 0xab;
  c.side = 0;
  c.order_type = 0;
  c.time_in_force = 0;
  c.price = 3'000'050'000'000;  // 30000.5
  c.qty = 100'000;              // 0.001
  return c;
}

TEST(UsdmRequestParamsTest, SignedQueryMatchesTheKnownHmac) {
  // python3: hmac.new(b"usdm-test-secret", query, hashlib.sha256).hexdigest(); the same
  // value from `openssl dgst -sha256 -hmac usdm-test-secret`.
  QueryParams p;
  // The names are added in ascending order because the encoder does not sort them: it refuses a
  // list that is out of order.
  p.add("dualSidePosition", "false");
  p.add_int("recvWindow", 3000);
  p.add_int("timestamp", kNowMs);
  QueryBuffer out;
  ASSERT_TRUE(p.encode_signed(usdm_signer(), out));
  EXPECT_EQ(out.view(),
            "dualSidePosition=false&recvWindow=3000&timestamp=1700000000000"
            "&signature=37f82a602f40890d3a2d8e1ffd4ff18f2079a459aba2bb165a4084f862cb0ea6");
}

TEST(UsdmRequestParamsTest, RestNewOrderIsExactAndSigned) {
  OrderCommandView c = limit_buy();
  // The parameter appears only when this flag is set. The new orders in the command table leave it
  // at 0 and have no reduceOnly entry at all, rather than reduceOnly=false.
  c.reduce_only = 1;
  QueryParams p;
  // The eighth argument decides whether "apiKey" joins the list. It is false for REST, so the key
  // stays out of the query and out of the signed text.
  ASSERT_TRUE(order_params(p, c, nullptr, "BTCUSDT", kNowMs, 5000, usdm_signer(), false, false));
  QueryBuffer out;
  ASSERT_TRUE(p.encode_signed(usdm_signer(), out));
  // Signature: python3 hmac over the text before "&signature=".
  EXPECT_EQ(out.view(),
            "newClientOrderId=qv0000000000ab&newOrderRespType=ACK&price=30000.5&quantity=0.001"
            "&recvWindow=5000&reduceOnly=true&side=BUY&symbol=BTCUSDT&timeInForce=GTC"
            "&timestamp=1700000000000&type=LIMIT"
            "&signature=f5268e495cc7cefd938ba3f79d8e34f52974f59c91119cfadd3201060b20fb33");
}

TEST(UsdmRequestParamsTest, CommandTable) {
  // What the client remembers of a live order: the id the venue knows it by, its side and the
  // quantity already executed, here 3. Cancel and modify draw on it for what the command does not
  // carry reliably.
  OrderShadow shadow;
  shadow.venue_client_id = 0x11;
  shadow.attrs = 1;  // sell
  shadow.qty_base = 300'000'000;
  OrderShadow no_venue_id = shadow;
  // Zero means that no venue client id is known, so the builder has to fall back to an id from the
  // command.
  no_venue_id.venue_client_id = 0;

  struct Case {
    const char* name;
    OrderCommandView cmd;
    const OrderShadow* shadow;
    bool rpi;
    const char* params;
  };
  // Applies one edit to a fresh limit_buy, so each row of the table shows only what differs from
  // the base order and no edit leaks into the next row.
  auto make = [](auto&& edit) {
    OrderCommandView c = limit_buy();
    edit(c);
    return c;
  };
  // A cancel or modify names its order by the first id it has: venue_order_id, then the shadow's
  // venue client id, then the command's own. That last one is client_order_id (0xab) for a cancel
  // but orig_client_order_id (0xaa) for a modify. A market order drops price and timeInForce.
  // Post-only replaces the time in force with GTX, or with RPI when that flag is passed, and the
  // flag changes nothing for an IOC limit.
  const Case cases[] = {
      {"market sell", make([](OrderCommandView& c) { c.order_type = 1, c.side = 1; }), nullptr,
       false,
       "newClientOrderId=qv0000000000ab&newOrderRespType=ACK&quantity=0.001&recvWindow=#5000"
       "&side=SELL&symbol=BTCUSDT&timestamp=#1700000000000&type=MARKET"},
      {"post-only GTX", make([](OrderCommandView& c) { c.order_type = 2; }), nullptr, false,
       "newClientOrderId=qv0000000000ab&newOrderRespType=ACK&price=30000.5&quantity=0.001"
       "&recvWindow=#5000&side=BUY&symbol=BTCUSDT&timeInForce=GTX&timestamp=#1700000000000"
       "&type=LIMIT"},
      {"post-only RPI", make([](OrderCommandView& c) { c.order_type = 2, c.time_in_force = 1; }),
       nullptr, true,
       "newClientOrderId=qv0000000000ab&newOrderRespType=ACK&price=30000.5&quantity=0.001"
       "&recvWindow=#5000&side=BUY&symbol=BTCUSDT&timeInForce=RPI&timestamp=#1700000000000"
       "&type=LIMIT"},
      {"IOC, RPI flag unused", make([](OrderCommandView& c) { c.time_in_force = 1; }), nullptr,
       true,
       "newClientOrderId=qv0000000000ab&newOrderRespType=ACK&price=30000.5&quantity=0.001"
       "&recvWindow=#5000&side=BUY&symbol=BTCUSDT&timeInForce=IOC&timestamp=#1700000000000"
       "&type=LIMIT"},
      {"FOK", make([](OrderCommandView& c) { c.time_in_force = 2; }), nullptr, false,
       "newClientOrderId=qv0000000000ab&newOrderRespType=ACK&price=30000.5&quantity=0.001"
       "&recvWindow=#5000&side=BUY&symbol=BTCUSDT&timeInForce=FOK&timestamp=#1700000000000"
       "&type=LIMIT"},
      {"cancel by venue id",
       make([](OrderCommandView& c) { c.kind = 1, c.venue_order_id = "8389765"; }), &shadow, false,
       "orderId=#8389765&recvWindow=#5000&symbol=BTCUSDT&timestamp=#1700000000000"},
      {"cancel by the shadow's venue client id", make([](OrderCommandView& c) { c.kind = 1; }),
       &shadow, false,
       "origClientOrderId=qv000000000011&recvWindow=#5000&symbol=BTCUSDT"
       "&timestamp=#1700000000000"},
      {"cancel without shadow", make([](OrderCommandView& c) { c.kind = 1; }), nullptr, false,
       "origClientOrderId=qv0000000000ab&recvWindow=#5000&symbol=BTCUSDT"
       "&timestamp=#1700000000000"},
      {"cancel, shadow without venue client id", make([](OrderCommandView& c) { c.kind = 1; }),
       &no_venue_id, false,
       "origClientOrderId=qv0000000000ab&recvWindow=#5000&symbol=BTCUSDT"
       "&timestamp=#1700000000000"},
      {"modify by venue id adds the executed quantity", make([](OrderCommandView& c) {
         // The command asks for 5 still open and the shadow has 3 executed, so the quantity sent
         // is the total, 8. The rows that keep the base quantity give 0.001 + 3 = 3.001 in the
         // same way. The side sent is the shadow's SELL, although the command still says buy.
         c.kind = 2, c.venue_order_id = "77", c.qty = 500'000'000, c.orig_client_order_id = 0xaa;
       }),
       &shadow, false,
       "orderId=#77&price=30000.5&quantity=8&recvWindow=#5000&side=SELL&symbol=BTCUSDT"
       "&timestamp=#1700000000000"},
      {"modify by the venue client id",
       make([](OrderCommandView& c) { c.kind = 2, c.orig_client_order_id = 0xaa; }), &shadow, false,
       "origClientOrderId=qv000000000011&price=30000.5&quantity=3.001&recvWindow=#5000"
       "&side=SELL&symbol=BTCUSDT&timestamp=#1700000000000"},
      {"modify, shadow without venue client id",
       make([](OrderCommandView& c) { c.kind = 2, c.orig_client_order_id = 0xaa; }), &no_venue_id,
       false,
       "origClientOrderId=qv0000000000aa&price=30000.5&quantity=3.001&recvWindow=#5000"
       "&side=SELL&symbol=BTCUSDT&timestamp=#1700000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryParams p;
    ASSERT_TRUE(
        order_params(p, c.cmd, c.shadow, "BTCUSDT", kNowMs, 5000, usdm_signer(), false, c.rpi));
    // Checked apart from the return value, because the builder can return true for a list whose
    // values did not fit; the overflow case in the next test does so.
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(listed(p), c.params);
  }
}

TEST(UsdmRequestParamsTest, CommandsThatGiveNoRequest) {
  // A modify takes its side and executed quantity from the shadow, so with none it cannot be
  // built. Kind 3 is no known command. Both are refused by the builder itself, before anything is
  // encoded.
  OrderCommandView modify = limit_buy();
  modify.kind = 2;
  OrderCommandView unknown = limit_buy();
  unknown.kind = 3;
  for (const OrderCommandView& c : {modify, unknown}) {
    QueryParams p;
    EXPECT_FALSE(order_params(p, c, nullptr, "BTCUSDT", kNowMs, 5000, usdm_signer(), true, false));
  }
  // A quantity that overflows with the executed part fails the encoding, not the builder.
  OrderShadow s;
  s.qty_base = INT64_MAX;
  // The total would be INT64_MAX + 1, which an int64_t cannot hold. A caller must therefore check
  // the encoder's result too: a true from order_params does not mean that there is a request to
  // send.
  modify.qty = 1;
  QueryParams p;
  ASSERT_TRUE(order_params(p, modify, &s, "BTCUSDT", kNowMs, 5000, usdm_signer(), false, false));
  QueryBuffer out;
  EXPECT_FALSE(p.encode_signed(usdm_signer(), out));
}

TEST(UsdmRequestParamsTest, WsApiOrderPlaceSignedUntilLoggedOn) {
  OrderCommandView c = limit_buy();
  c.order_type = 2;
  const Signer signer = usdm_signer();
  // The request id is the client order id with a letter in front, 'n' here and 'c' for the cancel
  // below, so requests about the same order have different ids.
  const std::string id(encode_client_order_id('n', c.client_order_id).view());
  char frame[1536];

  QueryParams p;
  ASSERT_TRUE(order_params(p, c, nullptr, "BTCUSDT", kNowMs, 5000, signer, true, false));
  // Before logon the request carries its own proof: apiKey takes its sorted place among the
  // parameters, and the signature comes after them all, outside the sort order. The result is a
  // length, so the frame is read as exactly n characters.
  std::size_t n = build_ws_api_request(p, signer, false, "order.place", id, frame, sizeof frame);
  // Signature: python3 hmac over the percent-encoded pairs of the params.
  EXPECT_EQ(std::string(frame, n),
            R"({"id":"nqv0000000000ab","method":"order.place","params":{"apiKey":"usdm-key",)"
            R"("newClientOrderId":"qv0000000000ab","newOrderRespType":"ACK","price":"30000.5",)"
            R"("quantity":"0.001","recvWindow":5000,"side":"BUY","symbol":"BTCUSDT",)"
            R"("timeInForce":"GTX","timestamp":1700000000000,"type":"LIMIT","signature":)"
            R"("0a12911aac6964ee3aff09e43e8ca731e474b7f64276440c465b6f175920e364"}})");

  // Once the session is logged on, the key and the signature are both left out, but timestamp and
  // recvWindow stay. The two flags must agree: the builder is told not to add the key and the
  // encoder not to sign.
  QueryParams logged_on;
  ASSERT_TRUE(order_params(logged_on, c, nullptr, "BTCUSDT", kNowMs, 5000, signer, false, false));
  n = build_ws_api_request(logged_on, signer, true, "order.place", id, frame, sizeof frame);
  EXPECT_EQ(std::string(frame, n),
            R"({"id":"nqv0000000000ab","method":"order.place","params":{)"
            R"("newClientOrderId":"qv0000000000ab","newOrderRespType":"ACK","price":"30000.5",)"
            R"("quantity":"0.001","recvWindow":5000,"side":"BUY","symbol":"BTCUSDT",)"
            R"("timeInForce":"GTX","timestamp":1700000000000,"type":"LIMIT"}})");

  OrderCommandView cancel = c;
  cancel.kind = 1;
  // Held as text in the command but written without quotes in the frame, as 8389765. The order
  // type copied from the post-only order has no effect on a cancel.
  cancel.venue_order_id = "8389765";
  QueryParams cancel_params;
  ASSERT_TRUE(
      order_params(cancel_params, cancel, nullptr, "BTCUSDT", kNowMs, 5000, signer, false, false));
  n = build_ws_api_request(cancel_params, signer, true, "order.cancel",
                           encode_client_order_id('c', cancel.client_order_id).view(), frame,
                           sizeof frame);
  EXPECT_EQ(std::string(frame, n),
            R"({"id":"cqv0000000000ab","method":"order.cancel","params":{"orderId":8389765,)"
            R"("recvWindow":5000,"symbol":"BTCUSDT","timestamp":1700000000000}})");

  // No key configured: no "apiKey" is added and the request goes out unsigned.
  const Signer keyless(binance::Credentials{});
  QueryParams unsigned_params;
  ASSERT_TRUE(
      order_params(unsigned_params, c, nullptr, "BTCUSDT", kNowMs, 5000, keyless, true, false));
  n = build_ws_api_request(unsigned_params, keyless, false, "order.place", id, frame, sizeof frame);
  EXPECT_EQ(std::string(frame, n).find("apiKey"), std::string::npos);
  EXPECT_EQ(std::string(frame, n).find("signature"), std::string::npos);
  // Sixty characters reach just into the first parameter name. Since "ne" follows the opening
  // brace directly, nothing comes before newClientOrderId, which is where apiKey would sort.
  EXPECT_EQ(std::string(frame, n).substr(0, 60),
            R"({"id":"nqv0000000000ab","method":"order.place","params":{"ne)");
}

TEST(UsdmRequestParamsTest, WsApiKeepsRawTextsAndSignsThemUnencoded) {
  QueryParams p;
  p.add("apiKey", "usdm-key");
  // Percent-encoding would change the space, the slash, the plus and the equals sign, so the
  // expected signature comes out only if the raw text is signed.
  p.add("note", "a b/c+=");
  p.add_int("timestamp", kNowMs);
  char frame[1536];
  const std::size_t n =
      build_ws_api_request(p, usdm_signer(), false, "x.y", "1", frame, sizeof frame);
  // ccxt 4.5.92 (npm), binanceusdm signParams({note: "a b/c+="}) with apiKey "usdm-key",
  // secret "usdm-test-secret", nonce 1700000000000 and no recvWindow: the HMAC of the
  // sorted raw pairs "apiKey=usdm-key&note=a b/c+=&timestamp=1700000000000".
  EXPECT_EQ(std::string(frame, n),
            R"({"id":"1","method":"x.y","params":{"apiKey":"usdm-key","note":"a b/c+=",)"
            R"("timestamp":1700000000000,"signature":)"
            R"("c57eb3311b1a66b31314213826657a8e47f843462e6a8689d1f8c7e3723145f6"}})");
}

TEST(UsdmRequestParamsTest, OverflowsAndUnsortedListsFailBothEncoders) {
  const Signer signer = usdm_signer();
  // Both ways out of a list must refuse it, otherwise a broken request could still leave over the
  // other transport. One reports failure as false, the other as a length of 0.
  auto fails_both = [&](const QueryParams& p) {
    QueryBuffer out;
    char frame[1536];
    return !p.encode_signed(signer, out) &&
           build_ws_api_request(p, signer, false, "m", "1", frame, sizeof frame) == 0;
  };
  static const char* const kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i",
                                       "j", "k", "l", "m", "n", "o", "p", "q"};
  QueryParams sixteen;
  // Sixteen entries is the limit, and a full list must still encode. The single-letter names are
  // already in ascending order, so order cannot be the cause of a failure here.
  for (std::size_t i = 0; i < 16; ++i) sixteen.add(kNames[i], "1");
  QueryBuffer out;
  EXPECT_TRUE(sixteen.encode_signed(signer, out));
  QueryParams seventeen = sixteen;
  seventeen.add(kNames[16], "1");
  // The entry that does not fit is dropped and the count stays at 16, yet the list stays failed.
  // Otherwise a request would go out with a parameter silently missing.
  EXPECT_EQ(seventeen.count, 16u);
  EXPECT_TRUE(fails_both(seventeen));

  QueryParams arena;
  // Values share 512 bytes: 500 + 12 fills them exactly and is still fine, and one more byte fails
  // the list. The names do not count towards this limit.
  arena.add("a", std::string(500, 'x'));
  arena.add("b", std::string(12, 'y'));
  EXPECT_TRUE(arena.ok);  // exactly 512 bytes
  arena.add("c", "z");
  EXPECT_TRUE(fails_both(arena));

  QueryParams unsorted;
  unsorted.add("symbol", "BTCUSDT");
  unsorted.add("recvWindow", "1");
  EXPECT_TRUE(fails_both(unsorted));
  // Names must ascend strictly, so two equal neighbours fail just as a wrong order does.
  QueryParams repeated;
  repeated.add("symbol", "A");
  repeated.add("symbol", "B");
  EXPECT_TRUE(fails_both(repeated));
}

TEST(UsdmRequestParamsTest, SymbolQueryAndCountdown) {
  // Signatures: python3 hmac.new(b"usdm-test-secret", text, hashlib.sha256).
  struct Case {
    const char* symbol;
    const char* query;
  };
  const Case queries[] = {
      {"",
       "recvWindow=5000&timestamp=1700000000000"
       "&signature=f17524ebbe64d78fb5dcdf5441f1a3ce7f04a48a8f2c703a6d008d382754eb8a"},
      {"BTCUSDT",
       "recvWindow=5000&symbol=BTCUSDT&timestamp=1700000000000"
       "&signature=790061c188b53da65b9f5fb124d11963527c920a1fd101a42de9cff327d73901"},
  };
  for (const Case& c : queries) {
    SCOPED_TRACE(c.symbol);
    RestRequest r;
    ASSERT_TRUE(
        signed_symbol_query(usdm_signer(), 5000, "/fapi/v1/openOrders", c.symbol, kNowMs, 40, r));
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/fapi/v1/openOrders");
    // Path and weight are the caller's and are passed through to the request. A query is not
    // counted as an order, so it uses request weight only.
    EXPECT_EQ(r.weight, 40);
    EXPECT_FALSE(r.counts_order);
    EXPECT_EQ(r.query.view(), c.query);
  }

  // Unlike the symbol query, the countdown sets its own path and weight. The same object is filled
  // twice below, and the second call must replace the first query completely.
  RestRequest r;
  ASSERT_TRUE(countdown_params(usdm_signer(), 5000, "BTCUSDT", 120000, kNowMs, r));
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/fapi/v1/countdownCancelAll");
  EXPECT_EQ(r.weight, 10);
  EXPECT_FALSE(r.counts_order);
  EXPECT_EQ(r.query.view(),
            "countdownTime=120000&recvWindow=5000&symbol=BTCUSDT&timestamp=1700000000000"
            "&signature=1ae4c33b23a1fd2de37fb4680ebb468999e5c4635567ee7fb45e7466fa96df7a");
  // An empty symbol is still sent.
  ASSERT_TRUE(countdown_params(usdm_signer(), 5000, "", 0, kNowMs, r));
  EXPECT_EQ(r.query.view().substr(0, 50), "countdownTime=0&recvWindow=5000&symbol=&timestamp=");
}

// The venue's order.place of a new order through the parameter list, as it sends every
// request the writer does not cover.
std::string listed_request(const OrderCommandView& c, const binance::WsApiContext& ctx,
                           std::string_view symbol, int64_t now_ms, bool post_only_rpi) {
  QueryParams p;
  p.reset();
  if (!order_params(p, c, nullptr, symbol, now_ms, ctx.recv_window, ctx.signer, !ctx.logged_on,
                    post_only_rpi) ||
      !p.ok) {
    return {};
  }
  char buf[1536];
  const RequestIdText id = encode_client_order_id('n', c.client_order_id);
  const std::size_t n =
      build_ws_api_request(p, ctx.signer, ctx.logged_on, "order.place", id.view(), buf, sizeof buf);
  return std::string(buf, n);
}

// The writer writes a plain new order (limit or market, not reduce-only) byte for byte as
// the parameter list does, and nothing else: post-only, reduce-only, a symbol it would have
// to escape, a key past its buffers, a too small buffer all give 0.
TEST(UsdmPlainNewOrderWriter, EqualsTheParameterListOrWritesNothing) {
  InstrumentIndex symbols;
  symbols.insert(0, 0, "BTCUSDT");
  symbols.insert(0, 5, "1000SHIBUSDT");
  symbols.insert(0, 7, "BTCUSDT_250627");
  symbols.insert(0, 9, "AB\"C/D");  // escaped in the JSON, percent-encoded in the query
  const Signer hmac = usdm_signer();
  // Ed25519 signatures are deterministic: the same key and text give the same bytes. That is what
  // lets the signed output of two separate encoders be compared directly.
  const auto ed_key = binance::test::make_ed25519();
  const Signer ed(
      binance::Credentials{"usdm-key", "", binance::test::private_pem(ed_key.get()), true});
  const Signer keyless(binance::Credentials{"", "", "", false});
  const Signer long_key = usdm_signer(std::string(300, 'k'));
  // Holds the signer by reference, so the signers above must outlive the table. The loop also
  // relies on it to recognise long_key by its address.
  struct Signing {
    const char* name;
    const Signer& signer;
    bool logged_on;
  };
  const Signing signings[] = {{"hmac signed", hmac, false},  {"hmac logged on", hmac, true},
                              {"ed25519 signed", ed, false}, {"ed25519 logged on", ed, true},
                              {"keyless", keyless, false},   {"long key", long_key, false}};
  // Scaled by 10^8 like any price: 30000.5, the smallest step 0.00000001, 0.99999999, zero, the
  // largest value and -2.5. These test number formatting, not whether a venue would take the
  // order.
  const int64_t prices[] = {3'000'050'000'000, 1, 99'999'999, 0, INT64_MAX, -250'000'000};
  const int64_t qtys[] = {100'000, 1, 123'456'789'012, 0, INT64_MAX};
  const uint64_t ids[] = {0xab, 1, 0xffff'ffff'ffffull, UINT64_MAX};
  const int64_t times[] = {kNowMs, 0, INT64_MAX};
  const int32_t windows[] = {5000, 0, 60000};
  const uint32_t instruments[] = {0, 5, 7, 9};
  std::size_t compared = 0;
  std::size_t written = 0;
  for (const Signing& g : signings) {
    binance::OrderRequestWriter w(g.signer);
    for (const int32_t window : windows) {
      const binance::WsApiContext ctx{g.signer, symbols, window, g.logged_on};
      for (const uint32_t instrument : instruments) {
        for (uint8_t type = 0; type < 4; ++type) {
          for (uint8_t tif = 0; tif < 3; ++tif) {
            for (uint8_t reduce = 0; reduce < 2; ++reduce) {
              for (uint8_t side = 0; side < 2; ++side) {
                // The running number picks the values, so ids, prices and quantities vary without
                // further loops. Case 13 is a market sell with id 1, price 0.00000001, quantity 0
                // and time kNowMs. Adding or reordering a loop changes which values meet.
                const std::size_t k = compared++;
                OrderCommandView c = limit_buy();
                c.instrument = instrument;
                c.client_order_id = ids[k % 4];
                c.side = side;
                c.order_type = type;
                c.time_in_force = tif;
                c.reduce_only = reduce;
                c.price = prices[k % 6];
                c.qty = qtys[k % 5];
                const int64_t now = times[(k / 4) % 3];
                SCOPED_TRACE(std::string(g.name) + " window " + std::to_string(window) +
                             " instrument " + std::to_string(instrument) + " type " +
                             std::to_string(type) + " tif " + std::to_string(tif) + " reduce " +
                             std::to_string(reduce) + " case " + std::to_string(k));
                // One byte more than the writer is told about. The mark in the last place must
                // survive, which shows that the writer did not run past its room.
                std::vector<char> out(1537, '#');
                const std::size_t n = w.write_plain_new(ctx, c, now, out.data(), 1536);
                ASSERT_EQ(out[1536], '#');
                // The exact set of requests the writer takes: limit or market, not reduce-only, a
                // symbol that needs no escaping and a key that fits. Both directions are asserted,
                // so a writer that starts to accept more fails here as well.
                const bool covered =
                    type <= 1 && reduce == 0 && instrument != 9 && &g.signer != &long_key;
                ASSERT_EQ(n != 0, covered);
                if (n == 0) continue;
                ++written;
                // The RPI flag flips with the case number. It concerns post-only orders, which do
                // not get this far, so it must not change the list's text.
                const std::string theirs =
                    listed_request(c, ctx, symbols.upper(instrument), now, k % 2 == 0);
                ASSERT_FALSE(theirs.empty());
                ASSERT_EQ(std::string(out.data(), n), theirs);
              }
            }
          }
        }
      }
    }
  }
  // Guards against a loop that compares next to nothing. The covered cases are 5 signings, 3
  // windows, 3 instruments, 2 types, 3 times in force and 2 sides, which makes 540.
  EXPECT_GT(written, 250u);

  // Below the room its longest request needs, nothing: the list then decides.
  binance::OrderRequestWriter w(hmac);
  const binance::WsApiContext ctx{hmac, symbols, 5000, false};
  char small[200];
  EXPECT_EQ(w.write_plain_new(ctx, limit_buy(), kNowMs, small, sizeof small), 0u);
  // A cancel is never the writer's.
  OrderCommandView cancel = limit_buy();
  cancel.kind = 1;
  char buf[1536];
  EXPECT_EQ(w.write_plain_new(ctx, cancel, kNowMs, buf, sizeof buf), 0u);
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
