// Gate REST order entry, kill, countdown, fee and replay: the requests against golden texts
// and an independently computed signature, the order reply's classification and rate
// headers, the fee table's rows and the my_trades pages with their paging and failures.

#include "venues/gate/rest_orders.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/net/http_response.hpp"

namespace quovix::venues::gate {
namespace {

// Names ids 0 and 1 and leaves the other ids nameless, which the failure cases below rely on. Both
// contracts count in whole units until set_size_decimal says otherwise. The checks are EXPECT
// rather than ASSERT because ASSERT returns from the function and cannot be used in one that
// returns a value.
ContractNames two_contracts() {
  ContractNames n;
  EXPECT_TRUE(n.set(0, "BTC_USDT"));
  EXPECT_TRUE(n.set(1, "ETH_USDT"));
  return n;
}

// Kind 0 places an order, 1 cancels and 2 amends, as the methods POST, DELETE and PUT in
// RequestByKind show. Fields not set here keep the struct's own defaults, so a test sets just what
// its request depends on.
OrderCommandView command(uint8_t kind, uint64_t id) {
  OrderCommandView c;
  c.kind = kind;
  c.instrument = 0;
  c.client_order_id = id;
  return c;
}

// Builds the state remembered for a live order. An empty venue_id stands for an order the venue
// has not acknowledged yet, so requests about it have to use our own text as the reference. The id
// is copied as plain bytes with its length beside it and no terminator is added here, so it must
// fit the field.
OrderShadow shadow_of(uint8_t side, uint64_t id, std::string_view venue_id) {
  OrderShadow s;
  s.side = side;
  s.client_order_id = id;
  std::memcpy(s.venue_order_id, venue_id.data(), venue_id.size());
  s.venue_order_id_len = static_cast<uint8_t>(venue_id.size());
  return s;
}

// Signature from python3:
//   pre = "\n".join([method, path, query, hashlib.sha512(body).hexdigest(), str(ts)])
//   hmac.new(b"gate-test-secret", pre.encode(), hashlib.sha512).hexdigest()
TEST(GateRestOrders, MarketSellGoldenSigned) {
  OrderCommandView c = command(0, 1);
  // Side 1 is a sell, which the venue expresses as a negative size, and order type 1 is a market
  // order, sent as price "0" with tif "ioc". Quantities carry eight decimals: 300'000'000 /
  // 100'000'000 = 3 contracts, hence "size":-3.
  c.side = 1;
  c.order_type = 1;
  c.qty = 300'000'000;
  RestRequest r;
  ASSERT_TRUE(build_order_request("usdt", two_contracts(), c, nullptr, r));
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v4/futures/usdt/orders");
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(
      r.body,
      R"({"contract":"BTC_USDT","size":-3,"price":"0","tif":"ioc","text":"t-qv000000000001"})");
  // With an empty query the target is the bare path, without a trailing question mark.
  EXPECT_EQ(rest_target(r), "/api/v4/futures/usdt/orders");

  std::string secret = "gate-test-secret";
  const GateCredentials credentials("gate-key", secret);
  // The timestamp is an argument in seconds, not read from a clock, which keeps the signature
  // reproducible. Path, query and body go in separately, so a change of a single byte in the body
  // text above also changes the expected SIGN value.
  EXPECT_EQ(sign_headers(credentials, r.method, r.path, r.query, r.body, 1700000000),
            "KEY: gate-key\r\nTimestamp: 1700000000\r\n"
            "SIGN: ab42ab8034f8a7b9a8c73b8e952a388b7dfbc7a784fe6689a0b3a6b26152e85d"
            "380869fb99f6dd03ca17d52328d6d2cc41e9aafab7df2a25c8adbf1ffbc495fb\r\n"
            "Content-Type: application/json\r\n");
}

// Checks method, path and body for each kind of command, and above all which id ends up in the
// path: the command's venue id first, then the shadow's, and our text when neither is there.
TEST(GateRestOrders, RequestByKind) {
  const OrderShadow sell = shadow_of(1, 7, "");
  // Cases hold pointers to these two shadows, so both must live until the loop is done.
  const OrderShadow acked = shadow_of(0, 7, "58828");
  OrderCommandView limit = command(0, 42);
  limit.instrument = 1;
  // Prices use the same eight decimals: 250'000'000'000 is 2500 and the quantity of 1'000'000 is
  // 0.01. Client id 42 shows that the order text is hexadecimal, padded to twelve digits: 42
  // becomes t-qv00000000002a.
  limit.price = 250'000'000'000;
  limit.qty = 1'000'000;
  OrderCommandView by_venue_id = command(1, 9);
  by_venue_id.venue_order_id = "58830";
  OrderCommandView amend = command(2, 9);
  // The amend has its own id 9 but refers to the order placed under id 7, so without a venue id
  // the path must end in t-qv000000000007. The command sets no side; the sign of the new size
  // comes from the shadow, which turns 2 contracts into -2 for the sell and 2 for the buy.
  amend.orig_client_order_id = 7;
  amend.price = 6'500'010'000'000;
  amend.qty = 200'000'000;
  OrderCommandView half_amend = amend;
  half_amend.qty = 50'000'000;
  OrderCommandView whole_limit = limit;
  whole_limit.qty = 300'000'000;
  struct Case {
    const char* name;
    std::string_view settle;
    OrderCommandView cmd;
    const OrderShadow* shadow;
    std::string_view method, path, body;
    // Selects the name table used for the case. It also decides the JSON type of the size in these
    // cases: a quoted "0.01" for decimal contracts, a bare 3 for whole ones.
    bool decimal = false;  // the contracts take decimal sizes
  };
  const Case cases[] = {
      {"limit buy of a fraction, decimal sizes", "usdt", limit, nullptr, "POST",
       "/api/v4/futures/usdt/orders",
       R"({"contract":"ETH_USDT","size":"0.01","price":"2500","tif":"gtc","text":"t-qv00000000002a"})",
       true},
      {"limit buy of whole contracts", "usdt", whole_limit, nullptr, "POST",
       "/api/v4/futures/usdt/orders",
       R"({"contract":"ETH_USDT","size":3,"price":"2500","tif":"gtc","text":"t-qv00000000002a"})"},
      {"amend of a sell to a fraction, decimal sizes", "usdt", half_amend, &sell, "PUT",
       "/api/v4/futures/usdt/orders/t-qv000000000007", R"({"size":"-0.5","price":"65000.1"})",
       true},
      {"cancel by the command's venue id", "usdt", by_venue_id, &acked, "DELETE",
       "/api/v4/futures/usdt/orders/58830", ""},
      {"cancel by the shadow's venue id", "usdt", command(1, 9), &acked, "DELETE",
       "/api/v4/futures/usdt/orders/58828", ""},
      {"cancel by our text, without shadow", "usdt", command(1, 42), nullptr, "DELETE",
       "/api/v4/futures/usdt/orders/t-qv00000000002a", ""},
      {"amend of a sell by the first id", "usdt", amend, &sell, "PUT",
       "/api/v4/futures/usdt/orders/t-qv000000000007", R"({"size":-2,"price":"65000.1"})"},
      {"amend of an acked buy", "btc", amend, &acked, "PUT", "/api/v4/futures/btc/orders/58828",
       R"({"size":2,"price":"65000.1"})"},
  };
  const ContractNames whole = two_contracts();
  // Both ids are switched, since the limit order is for instrument 1 while the amend is for
  // instrument 0.
  ContractNames decimals = two_contracts();
  decimals.set_size_decimal(0, true);
  decimals.set_size_decimal(1, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestRequest r;
    ASSERT_TRUE(build_order_request(c.settle, c.decimal ? decimals : whole, c.cmd, c.shadow, r));
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.body, c.body);
  }
}

// Each command here has to be refused before anything is written to the request, so a caller can
// never send a half-built one by mistake.
TEST(GateRestOrders, RequestsThatCannotBeBuilt) {
  const OrderShadow sell = shadow_of(1, 7, "");
  OrderCommandView unnamed = command(0, 1);
  unnamed.instrument = 5;
  OrderCommandView far = command(0, 1);
  far.instrument = 256;
  OrderCommandView amend = command(2, 9);
  amend.orig_client_order_id = 7;
  // A valid amend to one contract. It fails in the table when passed without a shadow, because
  // nothing then tells whether the new size should be positive or negative.
  amend.qty = 100'000'000;
  OrderCommandView negative = amend;
  negative.qty = -1;
  OrderCommandView fractional_amend = amend;
  // On a whole-contract market 150'000'000 is 1.5 contracts and the 50'000'000 below is half a
  // contract. Both are refused instead of rounded, since rounding would trade a quantity nobody
  // asked for.
  fractional_amend.qty = 150'000'000;
  OrderCommandView fractional = command(0, 1);
  fractional.qty = 50'000'000;
  OrderCommandView slash = command(1, 9);
  // The venue id is placed in the URL path, where a slash would start another segment and a
  // question mark would start the query. Either would address something other than the intended
  // order, so such ids are refused.
  slash.venue_order_id = "588/28";
  OrderCommandView query = command(1, 9);
  query.venue_order_id = "58828?x=1";
  // One byte more than the longest accepted reference of 48.
  const std::string long_id(49, '1');
  OrderCommandView too_long = command(1, 9);
  too_long.venue_order_id = long_id;
  struct Case {
    const char* name;
    OrderCommandView cmd;
    const OrderShadow* shadow;
  };
  const Case cases[] = {
      {"new order without a contract name", unnamed, nullptr},
      {"new order past the named instruments", far, nullptr},
      {"amend without shadow", amend, nullptr},
      {"amend to a negative quantity", negative, &sell},
      {"a fraction of a whole-contract market's contract", fractional, nullptr},
      {"an amend to a fraction there", fractional_amend, &sell},
      {"reference with a slash", slash, nullptr},
      {"reference with a query", query, nullptr},
      {"reference past 48 bytes", too_long, nullptr},
      {"unknown kind", command(3, 1), &sell},
  };
  const ContractNames names = two_contracts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestRequest r;
    // Marker values: if they survive the call, the failed build left the caller's request alone.
    r.method = "KEEP";
    r.path = "kept";
    EXPECT_FALSE(build_order_request("usdt", names, c.cmd, c.shadow, r));
    EXPECT_EQ(r.method, "KEEP");
    EXPECT_EQ(r.path, "kept");
  }
}

// The DELETE of the existing signing golden (python3 as above, ts 1699999999).
TEST(GateRestOrders, CancelAllOfOneContract) {
  RestRequest r;
  ASSERT_TRUE(cancel_all_request("usdt", "BTC_USDT", r));
  EXPECT_EQ(r.method, "DELETE");
  EXPECT_EQ(r.path, "/api/v4/futures/usdt/orders");
  // The contract filter travels in the query and not in a body. rest_target joins it to the path
  // with a question mark, while sign_headers takes the two apart.
  EXPECT_EQ(r.query, "contract=BTC_USDT");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(rest_target(r), "/api/v4/futures/usdt/orders?contract=BTC_USDT");
  std::string secret = "gate-test-secret";
  const GateCredentials credentials("gate-key", secret);
  EXPECT_NE(sign_headers(credentials, r.method, r.path, r.query, r.body, 1699999999)
                .find("SIGN: 1d67a3ace4397be8b9c389de27b4e254f60ba7a37bb709e6d4ff9d14723ecf99"
                      "13fccb0f3696bc3190b56086f34c873e54396548016f01a391ca855a392c9391\r\n"),
            std::string::npos);

  // Without a contract the venue would cancel every order of the account.
  RestRequest kept;
  kept.path = "kept";
  EXPECT_FALSE(cancel_all_request("usdt", "", kept));
  EXPECT_EQ(kept.path, "kept");
}

// The countdown timeout is written as given, with no range check: zero and negative values also
// give a request. INT64_MIN is the hard one to print, because its magnitude does not fit in
// int64_t and negating it first would overflow.
TEST(GateRestOrders, CountdownAndFeeRequests) {
  struct Case {
    int64_t timeout_s;
    std::string_view body;
  };
  const Case cases[] = {{30, R"({"timeout":30})"},
                        {0, R"({"timeout":0})"},
                        {INT64_MIN, R"({"timeout":-9223372036854775808})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout_s);
    RestRequest r;
    ASSERT_TRUE(countdown_request("usdt", c.timeout_s, r));
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v4/futures/usdt/countdown_cancel_all");
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.body, c.body);
  }
  const RestRequest fee = fee_request("usdt");
  EXPECT_EQ(fee.method, "GET");
  EXPECT_EQ(rest_target(fee), "/api/v4/futures/usdt/fee");
  EXPECT_EQ(fee.body, "");
}

// Start and end are milliseconds since the epoch, and the cursor is the text a previous page
// returned, empty for the first page.
ReplayQuery window(int64_t start, int64_t end, std::string cursor) {
  ReplayQuery q;
  q.window_start = start;
  q.window_end = end;
  q.cursor = std::move(cursor);
  return q;
}

// The venue takes whole seconds, so the window is widened and not narrowed: the start is rounded
// down and the end up. 1'700'000'060'001 ms becomes to=1700000061, so that the trades of the last
// started second are not lost. An end of zero or below means open and leaves out "to".
TEST(GateRestOrders, MyTradesQuery) {
  struct Case {
    const char* name;
    ReplayQuery query;
    // An empty, non-numeric or negative cursor reads as offset 0, and offset 0 is left out of the
    // query. The same offset must be passed to parse_my_trades with the reply so that it can work
    // out the next cursor.
    int64_t offset;
    std::string_view text;
  };
  const Case cases[] = {
      {"start truncated, end rounded up", window(1'700'000'000'500, 1'700'000'060'001, ""), 0,
       "from=1700000000&to=1700000061&limit=1000"},
      {"an end on the second", window(1'700'000'000'000, 1'700'000'060'000, ""), 0,
       "from=1700000000&to=1700000060&limit=1000"},
      {"second page", window(1'700'000'000'500, 1'700'000'060'001, "1000"), 1000,
       "from=1700000000&to=1700000061&limit=1000&offset=1000"},
      {"third page, open end", window(1'700'000'000'500, 0, "2000"), 2000,
       "from=1700000000&limit=1000&offset=2000"},
      {"a cursor that is not an offset", window(1'700'000'000'500, -1, "abc"), 0,
       "from=1700000000&limit=1000"},
      {"a negative cursor", window(1'700'000'000'500, 0, "-1000"), 0, "from=1700000000&limit=1000"},
      {"the largest end", window(1, INT64_MAX, ""), 0, "from=0&to=9223372036854776&limit=1000"},
  };
  // For the largest end, INT64_MAX / 1000 is 9223372036854775 with a remainder, so the result is
  // one higher. Rounding up by first adding 999 to the end would overflow here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(my_trades_offset(c.query), c.offset);
    RestRequest r;
    ASSERT_TRUE(my_trades_request("usdt", c.query, r));
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/v4/futures/usdt/my_trades_timerange");
    EXPECT_EQ(r.query, c.text);
    EXPECT_EQ(r.body, "");
  }
  // A replay needs a real start: zero and negative ones are refused and the request stays empty.
  for (const int64_t start : {int64_t{0}, int64_t{-1}}) {
    RestRequest r;
    EXPECT_FALSE(my_trades_request("usdt", window(start, 0, ""), r));
    EXPECT_EQ(r.path, "");
  }
}

// ---- order replies ----

// A response as the HTTP client hands it over; the views are made when it is read, so a
// copied HttpReplyCase points into its own body.
struct HttpReplyCase {
  HttpReplyCase(int32_t status, std::string body) : status(status), text(std::move(body)) {}
  // Returns the object itself so that calls can be chained. The name and value are kept as views,
  // not copies.
  HttpReplyCase& header(std::string_view name, std::string_view value) {
    headers.push_back(net::HttpHeader{name, value});
    return *this;
  }
  // Status and error are copied, but the body is a view into text, so the case must outlive every
  // use of the response. Each header takes the next free slot and raises the count, so a case must
  // not add more than the response has room for.
  net::HttpResponse response() const {
    net::HttpResponse r;
    r.status = status;
    r.error = error;
    r.body = text;
    for (const net::HttpHeader& h : headers) r.headers[r.header_count++] = h;
    return r;
  }
  int32_t status;
  std::string text;
  net::NetError error = net::NetError::none;
  std::vector<net::HttpHeader> headers;  // names and values are literals
};

// Reply to the market sell built above, with sizes and price in the venue's notation. The create
// time is in seconds with a fraction.
constexpr std::string_view kMarketSellBody =
    R"({"id":58828,"contract":"BTC_USDT","text":"t-qv000000000001","status":"open",)"
    R"("size":-3,"left":-3,"price":"50000.1","create_time":1700000000.123})";

// An order counts as accepted when the body parses, the status is a success and there is no label.
// A label makes it a refusal even under 200, and an error status without a label gets the label
// "HTTP". A body that cannot be read is kept apart from both, because it does not say what became
// of the order.
TEST(GateRestOrderReply, Classification) {
  struct Case {
    const char* name;
    HttpReplyCase reply;
    RestReplyRead read;
    bool ok;
    std::string_view label, message;
    // -1 stands for a value that was not reported, so it cannot be confused with a remaining count
    // of zero.
    int64_t limit, remaining, reset_ms;
  };
  // The three header names are spelled in different cases on purpose: the lookup must ignore case,
  // as HTTP header names do. The reset comes in seconds and is expected as milliseconds,
  // 1700000001 becoming 1'700'000'001'000.
  const auto limited = [](int32_t status, std::string body) {
    HttpReplyCase r(status, std::move(body));
    r.header("X-Gate-RateLimit-Limit", "100")
        .header("x-gate-ratelimit-requests-remain", "98")
        .header("X-GATE-RATELIMIT-RESET-TIMESTAMP", "1700000001");
    return r;
  };
  // Status 0 because no HTTP reply arrived. The message of the result is then the name of the
  // network error, "timeout".
  HttpReplyCase transport(0, "");
  transport.error = net::NetError::timeout;
  // The rate headers are reported for replies that parse. The HTML page under 401 carries the same
  // three headers, yet its limits stay at -1.
  const Case cases[] = {
      {"accepted", limited(201, std::string(kMarketSellBody)), RestReplyRead::read, true, "", "", 100,
       98, 1'700'000'001'000},
      {"refused with a label", limited(400, R"({"label":"INVALID_PARAM_VALUE","message":"size"})"),
       RestReplyRead::read, false, "INVALID_PARAM_VALUE", "size", 100, 98, 1'700'000'001'000},
      {"a label under 200", HttpReplyCase(200, R"({"message":"gone","label":"ORDER_NOT_FOUND"})"),
       RestReplyRead::read, false, "ORDER_NOT_FOUND", "gone", -1, -1, -1},
      {"a label without message", HttpReplyCase(200, R"({"label":"ORDER_NOT_FOUND","message":5})"),
       RestReplyRead::read, false, "ORDER_NOT_FOUND", "", -1, -1, -1},
      {"an order body under 404", HttpReplyCase(404, "{}"), RestReplyRead::read, false, "HTTP", "", -1, -1,
       -1},
      {"429 without reset", HttpReplyCase(429, R"({"label":"TOO_MANY_REQUESTS","message":"slow"})"),
       RestReplyRead::read, false, "TOO_MANY_REQUESTS", "slow", -1, -1, -1},
      {"html under 401", limited(401, "<html><body>401</body></html>"), RestReplyRead::unparseable,
       false, "UNPARSEABLE", "unparseable REST reply", -1, -1, -1},
      {"empty body", HttpReplyCase(502, ""), RestReplyRead::unparseable, false, "UNPARSEABLE",
       "unparseable REST reply", -1, -1, -1},
      {"an array", HttpReplyCase(200, "[]"), RestReplyRead::unparseable, false, "UNPARSEABLE",
       "unparseable REST reply", -1, -1, -1},
      {"an empty label", HttpReplyCase(400, R"({"label":"","message":"x"})"), RestReplyRead::unparseable,
       false, "UNPARSEABLE", "unparseable REST reply", -1, -1, -1},
      {"a label that is not a string", HttpReplyCase(200, R"({"label":5,"id":1})"),
       RestReplyRead::unparseable, false, "UNPARSEABLE", "unparseable REST reply", -1, -1, -1},
      {"a malformed order", HttpReplyCase(200, R"({"id":1,"status":5})"), RestReplyRead::unparseable, false,
       "UNPARSEABLE", "unparseable REST reply", -1, -1, -1},
      {"text behind the object", HttpReplyCase(200, R"({"id":1} {})"), RestReplyRead::unparseable, false,
       "UNPARSEABLE", "unparseable REST reply", -1, -1, -1},
      {"transport failure", transport, RestReplyRead::transport, false, "TRANSPORT", "timeout", -1,
       -1, -1},
  };
  RestReplyBuffer buffer;  // one buffer for every reply, as the venue keeps it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateTradeReply r;
    // Left over from an imagined earlier reply. Reading must clear it even where the new reply has
    // no order id, or the caller would tie a refusal to the wrong order.
    r.order_id = "stale";
    EXPECT_EQ(read_rest_order_reply(c.reply.response(), buffer, r), c.read);
    EXPECT_EQ(r.status, c.reply.status);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.label, c.label);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.rate_limit, c.limit);
    EXPECT_EQ(r.rate_remaining, c.remaining);
    EXPECT_EQ(r.rate_reset_ms, c.reset_ms);
    // The order reader runs on order bodies only; nothing of an earlier reply is left.
    EXPECT_EQ(r.order_id, c.read == RestReplyRead::read && c.ok ? "58828" : "");
  }
}

TEST(GateRestOrderReply, OrderFields) {
  RestReplyBuffer buffer;
  // The first reply is a long refusal and the second a shorter order, read into the same buffer
  // and result. This shows that neither leftover bytes nor the old label "X" leak into the second
  // read.
  HttpReplyCase big(200, R"({"label":"X","message":")" + std::string(4000, 'm') + R"("})");
  GateTradeReply r;
  ASSERT_EQ(read_rest_order_reply(big.response(), buffer, r), RestReplyRead::read);
  // The buffer that held the long body holds the next one whole.
  const HttpReplyCase order(200, std::string(kMarketSellBody));
  ASSERT_EQ(read_rest_order_reply(order.response(), buffer, r), RestReplyRead::read);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.label, "");
  EXPECT_EQ(r.order_id, "58828");
  EXPECT_EQ(r.text, "t-qv000000000001");
  EXPECT_EQ(r.order_status, "open");
  // An order reply splits the size into a magnitude and a flag: -3 becomes 300'000'000 with
  // size_positive false, and left is a magnitude too. Trade rows further down keep the sign in the
  // size itself.
  EXPECT_EQ(r.size, 300'000'000);
  EXPECT_FALSE(r.size_positive);
  EXPECT_EQ(r.left, 300'000'000);
  EXPECT_EQ(r.price, 5'000'010'000'000);
  EXPECT_EQ(r.create_time_ms, 1'700'000'000'123);
}

// The header may hold seconds or milliseconds, and the magnitude decides. Up to 99'999'999'999 the
// value is taken as seconds and multiplied by 1000; from 100'000'000'000 on it is already
// milliseconds. Negative values become 0, so that a header of -1 is not mistaken for the -1 that
// means absent or unreadable.
TEST(GateRestOrderReply, ResetHeader) {
  struct Case {
    const char* value;  // null: no header
    int64_t reset_ms;
  };
  const Case cases[] = {
      {"1700000001", 1'700'000'001'000},
      {"1700000001000", 1'700'000'001'000},
      {"99999999999", 99'999'999'999'000},
      {"100000000000", 100'000'000'000},
      {"1", 1000},
      {"0", 0},
      {"-5", 0},
      {"-1", 0},
      {"1.5", -1},
      {"soon", -1},
      {nullptr, -1},
  };
  RestReplyBuffer buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "absent" : c.value);
    HttpReplyCase reply(429, R"({"label":"TOO_MANY_REQUESTS"})");
    if (c.value != nullptr) reply.header("X-Gate-RateLimit-Reset-Timestamp", c.value);
    GateTradeReply r;
    ASSERT_EQ(read_rest_order_reply(reply.response(), buffer, r), RestReplyRead::read);
    EXPECT_EQ(r.rate_reset_ms, c.reset_ms);
  }
}

// With no label to go by, the status alone decides the class. 499 and 500 mark the lower edge of
// the server errors, and status 0, where there was no HTTP status, falls into Reject like the
// remaining codes.
TEST(GateRestOrderReply, ClassOfAnUnparseableReply) {
  struct Case {
    int32_t status;
    ErrorClass cls;
  };
  const Case cases[] = {
      {401, ErrorClass::Fatal},       {403, ErrorClass::Fatal},
      {429, ErrorClass::RateLimited}, {500, ErrorClass::ServerError},
      {503, ErrorClass::ServerError}, {499, ErrorClass::Reject},
      {404, ErrorClass::Reject},      {200, ErrorClass::Reject},
      {0, ErrorClass::Reject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(unparseable_reply_class(c.status), c.cls);
  }
}

// ---- fee rates ----

std::unique_ptr<InstrumentTable> fee_table() {
  auto t = std::make_unique<InstrumentTable>();
  struct Row {
    uint32_t id;
    uint8_t venue;
    std::string_view symbol;
  };
  const Row rows[] = {{0, 1, "BTC_USDT"},
                      {1, 1, "ETH_USDT"},
                      {2, 1, "XRP_USDT"},
                      {3, 2, "BTC_USDT"},
                      {4, 1, "DOGE_USDT"}};
  for (const Row& r : rows) {
    // The increment both picks the slot and extends the table, so the slots follow the order of
    // rows. That order is what the fee rows are expected in.
    Instrument& ins = t->instruments[t->count++];
    ins.id = r.id;
    ins.venue = r.venue;
    std::memcpy(ins.symbol, r.symbol.data(), r.symbol.size());
    ins.symbol_len = static_cast<uint8_t>(r.symbol.size());
  }
  return t;
}

TEST(GateFeeRates, RowsInTableOrder) {
  const auto table = fee_table();
  // Member names in another case; XRP without maker_fee; DOGE not in the reply; BTC of the
  // other venue skipped; later contracts of the same name ignored.
  const std::string_view body =
      R"({"eth_usdt":{"maker_fee":"-0.00025","taker_fee":0.0005},)"
      R"("XRP_USDT":{"taker_fee":"0.0005"},"SOL_USDT":{"maker_fee":"1","taker_fee":"1"},)"
      R"("BTC_USDT":{"taker_fee":"0.001","maker_fee":"0.00075","tier":1},)"
      R"("btc_usdt":{"maker_fee":"0.5","taker_fee":"0.5"}})";
  std::vector<FeeRow> rows = {FeeRow{9, 1, 2}};
  // ETH comes first in the body but BTC first in the result, since the rows follow the table.
  // Rates are stored in millionths: "0.00075" is 750 and "-0.00025", a rebate, is -250. Quoted and
  // bare numbers read alike.
  ASSERT_EQ(parse_fee_rates(body, *table, 1, rows), "");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].instrument, 9u);  // appended after what was there
  EXPECT_EQ(rows[1].instrument, 0u);
  EXPECT_EQ(rows[1].maker, 750);
  EXPECT_EQ(rows[1].taker, 1000);
  EXPECT_EQ(rows[2].instrument, 1u);
  EXPECT_EQ(rows[2].maker, -250);
  EXPECT_EQ(rows[2].taker, 500);
}

// Expected millionths from python3: int(bp * 100 + (0.5 if bp >= 0 else -0.5)) with
// bp = float(rate) * 10000, int() truncating toward zero.
TEST(GateFeeRates, RateValues) {
  struct Case {
    const char* maker;  // the member's JSON value
    bool row;
    int32_t millionths;
  };
  const Case cases[] = {
      {R"("0")", true, 0},
      {R"("0.00075")", true, 750},
      {R"("-0.00025")", true, -250},
      {R"("-0.0001")", true, -100},
      {"0.00075", true, 750},
      {R"("7.5e-4")", true, 750},
      {R"("0.0000005")", true, 1},
      {R"("-0.0000005")", true, -1},
      {R"("0.0000015")", true, 2},
      {R"("0.00075 per contract")", true, 750},  // the leading number
      {R"("2147.483647")", true, 2147483647},
      {R"("-2147.483648")", true, -2147483648},
      {R"("2147.4836475")", false, 0},  // past 32 bits
      {R"("abc")", false, 0},
      {R"("")", false, 0},
      {"null", false, 0},
      {R"("inf")", false, 0},
      {"1e300", false, 0},  // too long for the text buffer
      {"1e-400", true, 0},  // an underflow is a zero, as the document parser reads it
      {"0e-77777777777777777777555", true, 0},
  };
  const auto table = fee_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maker);
    const std::string body =
        std::string(R"({"BTC_USDT":{"maker_fee":)") + c.maker + R"(,"taker_fee":"0.0005"}})";
    std::vector<FeeRow> rows;
    ASSERT_EQ(parse_fee_rates(body, *table, 1, rows), "");
    // A rate that cannot be read drops the row of that contract, while the call still succeeds
    // with an empty error. A caller therefore has to look at the rows to learn which contracts
    // have a fee.
    ASSERT_EQ(rows.size(), c.row ? 1u : 0u);
    if (c.row) {
      EXPECT_EQ(rows[0].maker, c.millionths);
      EXPECT_EQ(rows[0].taker, 500);
    }
  }
}

// The whole body is checked before a row is added. A broken value behind a good contract still
// fails the call, and so does a string label, whatever contracts stand beside it. A label without
// a message leaves the message empty, hence the trailing space after FORBIDDEN.
TEST(GateFeeRates, Failures) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "fee: invalid JSON"},
      {"<html></html>", "fee: invalid JSON"},
      {R"({"BTC_USDT":{"maker_fee":"0.1"})", "fee: invalid JSON"},
      {R"({"BTC_USDT":{"maker_fee":"0.1","taker_fee":"0.1","x":tru}})", "fee: invalid JSON"},
      {R"({"BTC_USDT":{}} [])", "fee: invalid JSON"},
      {R"({"BTC_USDT":{"maker_fee":1e400,"taker_fee":"0.1"}})", "fee: invalid JSON"},
      {R"({"BTC_USDT":{"maker_fee":"0.1","taker_fee":"0.1"},"n":18446744073709551616})",
       "fee: invalid JSON"},
      {"[]", "fee: not an object"},
      {"5", "fee: not an object"},
      {R"({"label":"INVALID_KEY","message":"bad key"})", "fee: INVALID_KEY bad key"},
      {R"({"BTC_USDT":{"maker_fee":"0.1","taker_fee":"0.1"},"label":"FORBIDDEN"})",
       "fee: FORBIDDEN "},
  };
  const auto table = fee_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    std::vector<FeeRow> rows = {FeeRow{9, 1, 2}};
    EXPECT_EQ(parse_fee_rates(c.body, *table, 1, rows), c.error);
    // The row that was there before the call remains and none is added, so a failed refresh does
    // not mix partial fees into the caller's list.
    EXPECT_EQ(rows.size(), 1u);
  }
  // A label that is not a string is no error object: a member like any other.
  std::vector<FeeRow> rows;
  EXPECT_EQ(parse_fee_rates(R"({"label":5,"BTC_USDT":{"maker_fee":"0","taker_fee":"0"}})", *table,
                            1, rows),
            "");
  EXPECT_EQ(rows.size(), 1u);
}

// ---- my_trades ----

struct Index {
  Index() {
    EXPECT_EQ(index.insert(1, 0, "BTC_USDT"), InstrumentIndex::InsertResult::Ok);
    EXPECT_EQ(index.insert(1, 1, "ETH_USDT"), InstrumentIndex::InsertResult::Ok);
  }
  InstrumentIndex index;
};

// The entries mix JSON types on purpose: ids, sizes, prices, fees and times may come as numbers or
// strings. The contract name is matched without regard to case, so "eth_usdt" finds id 1.
TEST(GateMyTrades, GoldenPage) {
  const Index ix;
  const std::string_view body =
      R"([{"id":123456789,"create_time":1700000000.1234,"contract":"BTC_USDT","order_id":"58828",)"
      R"("size":"-3","price":"50000.1","text":"t-qv000000000001","fee":"0.0375","role":"maker",)"
      R"("point_fee":"0"},)"
      R"({"id":"123456790","create_time":"1700000000.5","contract":"eth_usdt","order_id":58829,)"
      R"("size":2.5,"price":"2500","fee":-0.001,"role":"taker"},)"
      R"({"id":"7","create_time":1700000001,"contract":"SOL_USDT","order_id":"1","size":1,)"
      R"("price":"20","text":5}])";
  GateTradePage page;
  page.cursor = "stale";
  // The page is overwritten and not appended to, unlike the list given to parse_fee_rates. That is
  // why the stale cursor must be gone afterwards.
  ASSERT_EQ(parse_my_trades(body, &ix.index, 1, 0, page), "");
  EXPECT_FALSE(page.more);
  EXPECT_EQ(page.cursor, "");
  ASSERT_EQ(page.rows.size(), 3u);

  const GateTradeRow& a = page.rows[0].row;
  EXPECT_EQ(a.instrument, 0u);
  EXPECT_EQ(a.trade_id, "123456789");
  EXPECT_EQ(a.order_id, "58828");
  EXPECT_EQ(a.text, "t-qv000000000001");
  // The sign stays in the size here: -3 contracts is a sell of 300'000'000 units. The fee keeps
  // its sign as well, 0.0375 being a cost of 3'750'000 and the -0.001 of the next row a rebate of
  // -100'000.
  EXPECT_EQ(a.size, -300'000'000);
  EXPECT_EQ(a.price, 5'000'010'000'000);
  EXPECT_EQ(a.fee, 3'750'000);
  EXPECT_TRUE(a.maker);
  EXPECT_EQ(a.create_time_ms, 1'700'000'000'123);
  EXPECT_EQ(page.rows[0].time, 1'700'000'000'123);
  // The trade id is handed on as text in key, and the numeric id of the page row stays 0.
  EXPECT_EQ(page.rows[0].key, "123456789");
  EXPECT_EQ(page.rows[0].id, 0);

  const GateTradeRow& b = page.rows[1].row;
  EXPECT_EQ(b.instrument, 1u);
  EXPECT_EQ(b.trade_id, "123456790");
  EXPECT_EQ(b.order_id, "58829");
  EXPECT_EQ(b.text, "");
  EXPECT_EQ(b.size, 250'000'000);
  EXPECT_EQ(b.price, 250'000'000'000);
  EXPECT_EQ(b.fee, -100'000);
  EXPECT_FALSE(b.maker);
  EXPECT_EQ(b.create_time_ms, 1'700'000'000'500);

  const GateTradeRow& c = page.rows[2].row;
  // 4294967295 is the largest uint32_t and marks a contract the index does not know. The row stays
  // on the page, so a caller must test for this value before using it to address an instrument.
  EXPECT_EQ(c.instrument, 4294967295u);  // not traded here: kept, not booked
  EXPECT_EQ(c.size, 100'000'000);
  EXPECT_EQ(c.fee, 0);
  EXPECT_FALSE(c.maker);
  EXPECT_EQ(c.text, "");
  EXPECT_EQ(c.create_time_ms, 1'700'000'001'000);

  // Without an index nothing is traded here.
  ASSERT_EQ(parse_my_trades(body, nullptr, 1, 0, page), "");
  EXPECT_EQ(page.rows[0].row.instrument, 4294967295u);
}

// The venue's documented 200 body, verbatim:
// https://www.gate.io/docs/developers/apiv4/en/#getmytradeswithtimerange-responses
TEST(GateMyTrades, DocumentedPageNamesTheFillTradeId) {
  const Index ix;
  const std::string_view body = R"([
  {
    "trade_id": "121234231",
    "create_time": 1514764800.123,
    "contract": "BTC_USDT",
    "order_id": "21893289839",
    "size": 100,
    "price": "100.123",
    "text": "t-123456",
    "fee": "0.01",
    "point_fee": "0",
    "role": "taker",
    "close_size": 0
  }
])";
  GateTradePage page;
  ASSERT_EQ(parse_my_trades(body, &ix.index, 1, 0, page), "");
  ASSERT_EQ(page.rows.size(), 1u);
  const GateTradeRow& r = page.rows[0].row;
  EXPECT_EQ(r.instrument, 0u);
  EXPECT_EQ(r.trade_id, "121234231");
  EXPECT_EQ(page.rows[0].key, "121234231");
  EXPECT_EQ(r.order_id, "21893289839");
  EXPECT_EQ(r.text, "t-123456");
  EXPECT_EQ(r.size, 10'000'000'000);
  EXPECT_EQ(r.price, 10'012'300'000);
  EXPECT_EQ(r.fee, 1'000'000);
  EXPECT_FALSE(r.maker);
  EXPECT_EQ(r.create_time_ms, 1'514'764'800'123);

  // Where a row carries both, the fill id is trade_id; a row with only "id" still reads.
  const std::string_view both =
      R"([{"trade_id":"77","id":"5","contract":"BTC_USDT","order_id":"9","size":1,"price":"1"},)"
      R"({"id":"6","contract":"BTC_USDT","order_id":"9","size":1,"price":"1"}])";
  // Reuses the page, which again replaces its rows: two are expected, not three. The reference r
  // above is no longer valid from here on.
  ASSERT_EQ(parse_my_trades(both, &ix.index, 1, 0, page), "");
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.rows[0].row.trade_id, "77");
  EXPECT_EQ(page.rows[1].row.trade_id, "6");
}

// Ids run from 1 to n, so the key of the last row equals the row count and shows that nothing was
// cut off. Zero gives "[]", a valid empty page.
std::string trades(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += R"({"id":)" + std::to_string(i + 1) +
         R"(,"contract":"BTC_USDT","order_id":"9","size":1,"price":"1","create_time":1})";
  }
  return s + "]";
}

// A page with at least 1000 rows, the limit in the query, announces another one. The cursor moves
// on by the limit and not by the row count: 1001 rows at offset 0 still give "1000". Passed back
// in a ReplayQuery, that becomes offset=1000. At INT64_MAX the next offset would overflow, so
// paging ends there.
TEST(GateMyTrades, Paging) {
  struct Case {
    int rows;
    int64_t offset;
    bool more;
    std::string_view cursor;
  };
  const Case cases[] = {{0, 0, false, ""},           {999, 0, false, ""},
                        {1000, 0, true, "1000"},     {1000, 1000, true, "2000"},
                        {1001, 0, true, "1000"},     {999, 2000, false, ""},
                        {1000, INT64_MAX, false, ""}};
  GateTradePage page;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows at " + std::to_string(c.offset));
    ASSERT_EQ(parse_my_trades(trades(c.rows), nullptr, 1, c.offset, page), "");
    EXPECT_EQ(page.rows.size(), static_cast<std::size_t>(c.rows));
    EXPECT_EQ(page.more, c.more);
    EXPECT_EQ(page.cursor, c.cursor);
    if (c.rows != 0) {
      EXPECT_EQ(page.rows.back().key, std::to_string(c.rows));
    }
  }
}

// One bad entry fails the whole page. Skipping it would silently lose a fill, so the error is
// returned and no rows are kept.
TEST(GateMyTrades, FailedPages) {
  constexpr std::string_view kGood =
      R"({"id":1,"contract":"BTC_USDT","order_id":"9","size":"1","price":"1"})";
  struct Case {
    std::string body;  // the entry behind a good one, unless it starts with '!'
    std::string_view error;
  };
  // A price with nine decimals is an error, since it does not fit the eight that are stored,
  // whereas a fee with as many digits is rounded. An id of 18446744073709551615 is still valid
  // JSON but is refused as an id, and the size 9223372036854775808 is one past INT64_MAX.
  const Case cases[] = {
      {"!<html>", "my_trades: invalid JSON"},
      {"!", "my_trades: invalid JSON"},
      {R"({"id":1,"contract":"BTC_USDT")", "my_trades: invalid JSON"},
      {R"({"contract":5},{"x":tru})", "my_trades: invalid JSON"},  // not JSON before bad entry
      // An integer past 64 bits is not JSON to the document parser either, read or not.
      {R"({"id":2,"contract":"BTC_USDT","order_id":"9","size":"1","price":"1","x":-9223372036854775809})",
       "my_trades: invalid JSON"},
      {R"(!{"label":"INVALID_KEY","message":"bad key"})", "my_trades: INVALID_KEY bad key"},
      {"!{}", "my_trades: not an array"},
      {R"(!"trades")", "my_trades: not an array"},
      {"5", "my_trades: entry without contract"},
      {R"({"id":2,"contract":5,"order_id":"9","size":"1","price":"1"})",
       "my_trades: entry without contract"},
      {R"({"id":2,"contract":"BTC_USDT","size":"1","price":"1"})",
       "my_trades: entry without id/order_id"},
      {R"({"id":"","contract":"BTC_USDT","order_id":"9","size":"1","price":"1"})",
       "my_trades: entry without id/order_id"},
      {R"({"id":18446744073709551615,"contract":"BTC_USDT","order_id":"9","size":"1",)"
       R"("price":"1"})",
       "my_trades: entry without id/order_id"},
      {R"({"id":true,"contract":"BTC_USDT","order_id":"9","size":"1","price":"1"})",
       "my_trades: entry without id/order_id"},
      {R"({"id":2,"contract":"BTC_USDT","order_id":"9","price":"1"})", "my_trades: bad size"},
      {R"({"id":2,"contract":"BTC_USDT","order_id":"9","size":"abc","price":"1"})",
       "my_trades: bad size"},
      {R"({"id":2,"contract":"BTC_USDT","order_id":"9","size":9223372036854775808,)"
       R"("price":"1"})",
       "my_trades: bad size"},
      {R"({"id":2,"contract":"BTC_USDT","order_id":"9","size":"--1","price":"1"})",
       "my_trades: bad size"},
      {R"({"id":2,"contract":"BTC_USDT","order_id":"9","size":"1"})", "my_trades: bad price"},
      {R"({"id":2,"contract":"BTC_USDT","order_id":"9","size":"1","price":"1.123456789"})",
       "my_trades: bad price"},
      {R"({"id":2,"contract":"BTC_USDT","order_id":"9","size":"1","price":""})",
       "my_trades: bad price"},
  };
  const Index ix;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Without the leading '!' the text is placed behind a good entry, which proves that rows
    // already read are dropped too. With it, the rest of the text is the complete body, and a lone
    // '!' gives an empty one.
    const std::string body = c.body.empty() || c.body[0] != '!'
                                 ? "[" + std::string(kGood) + "," + c.body + "]"
                                 : c.body.substr(1);
    GateTradePage page;
    // Set as if an earlier page had announced more. After a failure both must be cleared, or a
    // paging loop would carry on from a page that was not read.
    page.more = true;
    page.cursor = "1000";
    EXPECT_EQ(parse_my_trades(body, &ix.index, 1, 0, page), c.error);
    EXPECT_TRUE(page.rows.empty());
    EXPECT_FALSE(page.more);
    EXPECT_EQ(page.cursor, "");
  }
}

// A member nested as deep as the document parser allows still reads; one level more is not
// JSON to it.
TEST(GateMyTrades, NestingLimit) {
  struct Case {
    int containers;  // the root array and the entry count as two
    std::string_view error;
  };
  const Case cases[] = {{1024, ""}, {1025, "my_trades: invalid JSON"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.containers);
    // The root array and the entry already take two levels, so 1024 containers leave 1022 for the
    // member x. That member is not one the trade row uses, yet its depth still counts against the
    // limit.
    const std::size_t inner = static_cast<std::size_t>(c.containers - 2);
    const std::string body = R"([{"id":1,"contract":"BTC_USDT","order_id":"9","size":"1",)"
                             R"("price":"1","x":)" +
                             std::string(inner, '[') + std::string(inner, ']') + "}]";
    GateTradePage page;
    EXPECT_EQ(parse_my_trades(body, nullptr, 1, 0, page), c.error);
    EXPECT_EQ(page.rows.size(), c.error.empty() ? 1u : 0u);
  }
}

// Fee, create time and role do not identify or size a fill, so a bad value falls back to 0 or to
// taker and the row is kept. Values that do read are rounded to the nearest unit, halves away from
// zero: a fee of 0.000000015 is 1.5 units and becomes 2, and -1.5e-3 seconds is -1.5 ms and
// becomes -2.
TEST(GateMyTrades, FieldsThatDoNotFailThePage) {
  struct Case {
    const char* members;  // appended to an entry that reads
    int64_t fee;
    int64_t create_time_ms;
    bool maker;
  };
  const Case cases[] = {
      {R"("fee":"0.000000015")", 2, 0, false},  // the ninth digit rounds
      {R"("fee":"-0.000000015")", -2, 0, false},
      {R"("fee":"n/a")", 0, 0, false},
      {R"("fee":null)", 0, 0, false},
      {R"("create_time":1700000000)", 0, 1'700'000'000'000, false},
      // x 1000 is exactly half in binary (python3: 1700000000.0005 * 1000 == 1700000000000.5).
      {R"("create_time":1700000000.0005)", 0, 1'700'000'000'001, false},
      {R"("create_time":-1.5e-3)", 0, -2, false},
      {R"("create_time":"1700000000.5Z")", 0, 1'700'000'000'500, false},
      {R"("create_time":"1.7e9")", 0, 1'700'000'000'000, false},
      {R"("create_time":"soon")", 0, 0, false},
      {R"("create_time":9223372036854775807)", 0, 0, false},  // past 64 bits as ms
      {R"("create_time":[1])", 0, 0, false},
      {R"("role":"maker","role":"taker")", 0, 0, true},  // the first occurrence
      {R"("role":"MAKER")", 0, 0, false},
      {R"("role":1)", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // The extra members follow an entry that is complete without them, so a failure here can come
    // from nothing but the member under test.
    const std::string body = std::string(R"([{"id":1,"contract":"BTC_USDT","order_id":"9",)") +
                             R"("size":"1","price":"1",)" + c.members + "}]";
    GateTradePage page;
    ASSERT_EQ(parse_my_trades(body, nullptr, 1, 0, page), "");
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0].row.fee, c.fee);
    EXPECT_EQ(page.rows[0].row.create_time_ms, c.create_time_ms);
    EXPECT_EQ(page.rows[0].row.maker, c.maker);
  }
}

}  // namespace
}  // namespace quovix::venues::gate
