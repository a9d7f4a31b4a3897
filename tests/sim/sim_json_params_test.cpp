#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "quovix/net/base64.hpp"
#include "quovix/net/hmac.hpp"
#include "sim/server/sim_json.hpp"
#include "sim/server/sim_params.hpp"

namespace quovix::sim::server {
namespace {

std::string dec(int64_t v) {
  std::string s;
  json_decimal8(s, v);
  return s;
}

TEST(SimJson, Goldens) {
  EXPECT_EQ(dec(5), "0.00000005");
  EXPECT_EQ(dec(-150000000), "-1.50000000");
  EXPECT_EQ(dec(0), "0.00000000");
  EXPECT_EQ(dec(INT64_MIN), "-92233720368.54775808");
  std::string i;
  json_int(i, INT64_MIN);
  EXPECT_EQ(i, "-9223372036854775808");
  std::string e;
  json_string(e, std::string("a\x01\x0c\t\n\r\"\\/\x7f\xc3\xa9", 12));
  EXPECT_EQ(e, "\"a\\u0001\\u000c\\t\\n\\r\\\"\\\\/\x7f\xc3\xa9\"");
  EXPECT_EQ(json_error_body(-1000, "Unknown endpoint."), R"({"code":-1000,"msg":"Unknown endpoint."})");
  const RateLimitView rows[] = {{"REQUEST_WEIGHT", "MINUTE", 1, 6000, -1}, {"ORDERS", "SECOND", 10, 1000, 0}};
  std::string rl;
  json_rate_limits(rl, rows);
  EXPECT_EQ(rl,
            R"([{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":6000},)"
            R"({"rateLimitType":"ORDERS","interval":"SECOND","intervalNum":10,"limit":1000,"count":0}])");
  std::string empty;
  json_rate_limits(empty, {});
  EXPECT_EQ(empty, "[]");
  const std::pair<int64_t, int64_t> lv[] = {{100000000, 5}};
  std::string levels;
  json_price_levels(levels, lv);
  EXPECT_EQ(levels, R"([["1.00000000","0.00000005"]])");
}

TEST(SimJson, OrderObjects) {
  OrderView o;
  o.symbol = "BTCUSDT";
  o.order_id = 7;
  o.client_order_id = "c1";
  o.side = 1;
  o.type = 2;
  o.price = 123;  // a market order shows price 0
  o.orig_qty = 100000000;
  o.status = 9;
  o.time = 11;
  o.update_time = 12;
  std::string q;
  json_order_query(q, o);
  EXPECT_EQ(q,
            R"({"symbol":"BTCUSDT","orderId":7,"orderListId":-1,"clientOrderId":"c1","price":"0.00000000",)"
            R"("origQty":"1.00000000","executedQty":"0.00000000","cummulativeQuoteQty":"0.00000000",)"
            R"("status":"NEW","timeInForce":"GTC","type":"MARKET","side":"SELL","stopPrice":"0.00000000",)"
            R"("icebergQty":"0.00000000","time":11,"updateTime":12,"isWorking":true,"workingTime":11,)"
            R"("origQuoteOrderQty":"0.00000000","selfTradePreventionMode":"NONE"})");
  const FillView fills[] = {{5, 6, 7, "USDT", 9}};
  const std::span<const FillView> span(fills);
  std::string p;
  o.type = 0;
  o.time_in_force = 1;
  json_order_placement(p, o, 99, &span);
  EXPECT_EQ(p,
            R"({"symbol":"BTCUSDT","orderId":7,"orderListId":-1,"clientOrderId":"c1","transactTime":99,)"
            R"("price":"0.00000123","origQty":"1.00000000","executedQty":"0.00000000",)"
            R"("origQuoteOrderQty":"0.00000000","cummulativeQuoteQty":"0.00000000","status":"NEW",)"
            R"("timeInForce":"IOC","type":"LIMIT","side":"SELL","workingTime":99,)"
            R"("selfTradePreventionMode":"NONE","fills":[{"price":"0.00000005","qty":"0.00000006",)"
            R"("commission":"0.00000007","commissionAsset":"USDT","tradeId":9}]})");
}

TEST(SimParams, FormDecoding) {
  struct Case {
    const char* form;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"flag", {{"flag", ""}}},
      {"price=%41", {{"price", "A"}}},
      {"price=%4", {{"price", "%4"}}},
      {"price=%zz", {{"price", "%zz"}}},
      {"price=1+2", {{"price", "1 2"}}},
      {"k%3D=v=w", {{"k=", "v=w"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    RequestParams p;
    append_form_params(p, c.form);
    EXPECT_EQ(p, c.want);
  }
  RequestParams p;
  append_form_params(p, "flag&a=&a=2");
  EXPECT_FALSE(present_param(p, "flag"));
  EXPECT_FALSE(present_param(p, "a"));  // the first pair wins, and it is empty
}

TEST(SimParams, Readers) {
  struct IntCase {
    const char* text;
    bool ok;
    int64_t value;
  };
  const IntCase ints[] = {{"0", true, 0},           {"-5", true, -5},  {"", false, 0},    {"-", false, 0},
                          {"+1", false, 0},         {" 1", false, 0},  {"1a", false, 0},
                          {"9223372036854775807", true, INT64_MAX},    {"-9223372036854775808", true, INT64_MIN},
                          {"-9223372036854775809", false, 0},          {"-00000000000000000001", false, 0},
                          {"9223372036854775808", false, 0},           {"-922337203685477580", true, -922337203685477580}};
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.text);
    int64_t v = 0;
    EXPECT_EQ(parse_int_param(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  struct DecCase {
    const char* text;
    int64_t code;  // 0 ok
    int64_t value;
  };
  const DecCase decs[] = {{"0.123456789", -1111, 0}, {"0.1234567800", 0, 12345678}, {"1e3", -1100, 0},
                          {"-1", -1100, 0},          {".5", -1100, 0},            {"5.", -1100, 0},
                          {"1 2", -1100, 0},         {"", -1102, 0},              {"2", 0, 200000000}};
  for (const DecCase& c : decs) {
    SCOPED_TRACE(c.text);
    const DecimalRead r = read_decimal_param("quantity", std::string_view(c.text));
    if (c.code == 0) {
      ASSERT_FALSE(r.error);
      EXPECT_EQ(r.value, c.value);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_NE(r.error->body.find("\"code\":" + std::to_string(c.code) + ","), std::string::npos) << r.error->body;
    }
  }
  EXPECT_EQ(read_decimal_param("quantity", std::string_view("0.123456789")).error->body,
            R"({"code":-1111,"msg":"Parameter 'quantity' has too much precision."})");
  EXPECT_TRUE(is_client_order_id("abc.:/_-XYZ09"));
  EXPECT_FALSE(is_client_order_id(std::string(37, 'a')));
  EXPECT_FALSE(is_client_order_id("a b"));
  EXPECT_FALSE(is_client_order_id("a#b"));
  EXPECT_EQ(trim_blanks(" \t\r\nab c\n "), "ab c");
  EXPECT_EQ(trim_blanks("\x01 a"), "\x01 a");
  int64_t counter = 1;
  EXPECT_EQ(next_token(counter, "x-sim-"), "x-sim-000000000001");
  EXPECT_EQ(counter, 2);
}

TEST(SimParams, SignedText) {
  const SignedText s = build_signed_text("symbol=A&timestamp=1&signature=x", "side=BUY");
  EXPECT_EQ(s.text, "symbol=A&timestamp=1side=BUY");
  EXPECT_EQ(s.signature, "x");
  const SignedText t = build_signed_text("sig%6Eature=q&a=%41&flag", "signature=b%2B");
  EXPECT_EQ(t.text, "a=%41&flag");
  EXPECT_EQ(t.signature, "b+");
  EXPECT_EQ(build_signed_text("flag&&a=1&", "=x&b").text, "flag&a=1=x&b");
}

// The reference MAC made by OpenSSL's one-shot HMAC().
std::string openssl_hmac_hex(const std::string& key, const std::string& msg) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), md, &len);
  std::string hex(64, '0');
  net::hex_lower(md, 32, hex.data());
  return hex;
}

struct AuthFixture : ::testing::Test {
  std::vector<SimAccountAuth> accounts{SimAccountAuth{1, "key1", "secret1", nullptr}};
  AuthState state;
  int64_t now = 1'700'000'000'000;

  std::string code_of(const AuthResult& r) {
    if (!r.error) return "ok";
    const std::string& b = r.error->body;
    return b.substr(8, b.find(',') - 8);
  }
  AuthResult run(const std::string& key, const std::string& query, const std::string& sig_override = "",
                 bool use_override = false) {
    RequestParams p;
    append_form_params(p, query);
    const std::string text = build_signed_text(query, "").text;
    const std::string sig = use_override ? sig_override : openssl_hmac_hex("secret1", text);
    return authenticate(accounts, state, key, p, now, text, sig);
  }
};

TEST_F(AuthFixture, HmacAndTimestamps) {
  const std::string ts = "timestamp=" + std::to_string(now);
  EXPECT_EQ(code_of(run("key1", "symbol=A&" + ts)), "ok");
  std::string upper = openssl_hmac_hex("secret1", "symbol=A&" + ts);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(code_of(run("key1", "symbol=A&" + ts, upper, true)), "ok");
  const std::string good = openssl_hmac_hex("secret1", "symbol=A&" + ts);
  EXPECT_EQ(code_of(run("key1", "symbol=A&" + ts, good.substr(0, 63), true)), "-1022");
  EXPECT_EQ(code_of(run("key1", "symbol=A&" + ts, good + "0", true)), "-1022");
  EXPECT_EQ(state.bad_signatures, 2u);
  EXPECT_EQ(code_of(run("", "symbol=A&" + ts)), "-2014");
  EXPECT_EQ(code_of(run("key2", "symbol=A&" + ts)), "-2015");
  EXPECT_EQ(code_of(run("key1", "symbol=A")), "-1102");
  EXPECT_EQ(code_of(run("key1", ts, "", true)), "-1102");

  struct TsCase {
    int64_t offset;
    const char* extra;
    const char* code;
  };
  const TsCase cases[] = {{999, "", "ok"},
                          {1000, "", "-1021"},
                          {-5000, "", "ok"},
                          {-5001, "", "-1021"},
                          {-60000, "&recvWindow=60000", "ok"},
                          {0, "&recvWindow=60001", "-1131"},
                          {0, "&recvWindow=0", "-1102"},
                          {0, "&recvWindow=-5", "-1102"},
                          {0, "&recvWindow=", "-1102"}};
  for (const TsCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + c.extra);
    const AuthResult r = run("key1", "timestamp=" + std::to_string(now + c.offset) + c.extra);
    EXPECT_EQ(code_of(r), c.code);
  }
  const AuthResult r = run("key1", "timestamp=" + std::to_string(now) + "&recvWindow=60001");
  EXPECT_EQ(r.error->body, R"({"code":-1131,"msg":"recvWindow must be less than 60000."})");
  state.timestamp_fault = true;
  EXPECT_EQ(code_of(run("key1", ts)), "-1021");
  EXPECT_EQ(code_of(run("key1", ts)), "ok");

  // Differences from the server time beyond 64 bits are out of the window, not malformed.
  const std::string min_ts = "timestamp=-9223372036854775808";
  EXPECT_EQ(run("key1", min_ts).error->body,
            R"({"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})");
  EXPECT_EQ(code_of(run("key1", min_ts + "&recvWindow=60000")), "-1021");
  EXPECT_EQ(code_of(run("key1", "timestamp=-9223370000000000000")), "-1021");
  EXPECT_EQ(code_of(run("key1", "timestamp=9223372036854775807")), "-1021");
  EXPECT_EQ(code_of(run("key1", "timestamp=-9223372036854775809")), "-1102");
}

TEST_F(AuthFixture, AClientSigningItsRawQueryIsAccepted) {
  // The MAC over the query exactly as sent, flags without "=" and percent escapes included.
  for (const std::string& query : {"symbol=BTCUSDT&flag&timestamp=" + std::to_string(now),
                                  "flag&symbol=%42TC&timestamp=" + std::to_string(now) + "&x="}) {
    SCOPED_TRACE(query);
    RequestParams p;
    append_form_params(p, query);
    const SignedText st = build_signed_text(query + "&signature=" + openssl_hmac_hex("secret1", query), "");
    EXPECT_EQ(st.text, query);
    EXPECT_EQ(code_of(authenticate(accounts, state, "key1", p, now, st.text, st.signature)), "ok");
  }
}

TEST_F(AuthFixture, Ed25519) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
  ASSERT_EQ(EVP_PKEY_keygen(kctx, &key), 1);
  EVP_PKEY_CTX_free(kctx);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  accounts[0].ed25519 = Ed25519PublicKey::from_pem(pem);
  ASSERT_TRUE(accounts[0].ed25519);
  EXPECT_FALSE(Ed25519PublicKey::from_pem("not a pem"));

  // Sign until the base64 holds a "+", so the raw and the escaped forms differ.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::string query = "timestamp=" + std::to_string(now) + "&n=" + std::to_string(attempt);
    uint8_t sig[64];
    std::size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
    ASSERT_EQ(EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const uint8_t*>(query.data()), query.size()), 1);
    EVP_MD_CTX_free(ctx);
    std::string b64(88, '\0');
    net::base64_encode(sig, 64, b64.data(), b64.size());
    if (b64.find('+') == std::string::npos) continue;
    std::string escaped;
    for (char c : b64) escaped += c == '+' ? std::string("%2B") : std::string(1, c);
    auto verdict = [&](const std::string& sig_text) {
      RequestParams p;
      const std::string full = query + "&signature=" + sig_text;
      append_form_params(p, full);
      const SignedText st = build_signed_text(full, "");
      return code_of(authenticate(accounts, state, "key1", p, now, st.text, st.signature));
    };
    EXPECT_EQ(verdict(escaped), "ok");
    EXPECT_EQ(verdict(b64), "-1022");
    // An HMAC signature is no longer accepted by this account.
    EXPECT_EQ(verdict(openssl_hmac_hex("secret1", query)), "-1022");
    EVP_PKEY_free(key);
    return;
  }
  EVP_PKEY_free(key);
  FAIL() << "no signature with a '+' in 200 tries";
}

TEST(SimParams, NewOrder) {
  auto find = [](std::string_view s) -> int64_t { return s == "BTCUSDT" || s == "btcusdt" ? 0 : -1; };
  struct Case {
    const char* form;
    int64_t code;  // 0 ok
  };
  const Case cases[] = {
      {"side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=1", -1102},
      {"symbol=X&side=BUY", -1121},
      {"symbol=BTCUSDT&type=LIMIT", -1102},
      {"symbol=BTCUSDT&side=buy&type=LIMIT", -1100},
      {"symbol=BTCUSDT&side=BUY&type=LIMIT&quantity=1&price=1", -1102},
      {"symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTX&quantity=1&price=1", -1115},
      {"symbol=BTCUSDT&side=BUY&type=MARKET&timeInForce=GTC&quantity=1", -1106},
      {"symbol=BTCUSDT&side=BUY&type=MARKET&quantity=1&price=1", -1106},
      {"symbol=BTCUSDT&side=BUY&type=STOP_LOSS&quantity=1", -1014},
      {"symbol=BTCUSDT&side=BUY&type=stop_loss&quantity=1", -1116},
      {"symbol=BTCUSDT&side=BUY&type=MARKET&quantity=1&quoteOrderQty=5", -1014},
      {"symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=1.000000001", -1111},
      {"symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1", -1102},
      {"symbol=BTCUSDT&side=BUY&type=MARKET&quantity=1&newClientOrderId=a%20b", -1100},
      {"symbol=BTCUSDT&side=BUY&type=MARKET&quantity=1&newOrderRespType=full", -1100},
      {"symbol=btcusdt&side=SELL&type=LIMIT_MAKER&quantity=0.5&price=2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    RequestParams p;
    append_form_params(p, c.form);
    int64_t counter = 1;
    const NewOrderRead r = parse_new_order(p, find, counter);
    if (c.code == 0) {
      ASSERT_FALSE(r.error) << r.error->body;
      EXPECT_EQ(r.order.side, 1);
      EXPECT_EQ(r.order.type, 1);
      EXPECT_EQ(r.order.quantity, 50'000'000);
      EXPECT_EQ(r.order.price, 200'000'000);
      EXPECT_EQ(r.order.response_type, 0);
      EXPECT_EQ(r.order.client_order_id, "x-sim-000000000001");
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->status, 400);
      EXPECT_NE(r.error->body.find("\"code\":" + std::to_string(c.code) + ","), std::string::npos) << r.error->body;
    }
  }
}

}  // namespace
}  // namespace quovix::sim::server
