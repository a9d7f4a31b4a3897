// The Advanced Trade REST messages: the batch-cancel body, the open-order page targets, and
// the readers of the batch-cancel, orders-page, time and product replies, over replies
// shaped as the venue documents them.

#include "venues/coinbase/advanced_rest.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::coinbase::advanced_rest_test {
namespace {

// Checks the Advanced Trade request builders and reply readers against literal text, with no
// network. Amounts are compared as integers in units of 1e-8, which this constant spells, so
// "0.01" is kArE8 / 100. Request tests compare whole bodies and targets byte for byte, and the
// faster one-pass writers are held to the output of the general ones. Reader tests start from
// outputs that already hold known values, then check the error text and also which outputs a
// failure leaves alone. The page readers append rows as they go, so rows read before a bad one
// stay, while the cursor changes only when the page succeeds.
constexpr int64_t kArE8 = 100'000'000;

// The ids of a batch-cancel body read back with the plain simdjson API.
std::vector<std::string> ar_body_ids(const std::string& body) {
  // The parser owns the parsed document: root, list and the text views below all point into it, so
  // it has to live until the ids are copied out.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::vector<std::string> ids;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  EXPECT_EQ(parser.parse(body).get(root), simdjson::SUCCESS) << body;
  simdjson::dom::array list;
  EXPECT_EQ(root["order_ids"].get_array().get(list), simdjson::SUCCESS) << body;
  for (const simdjson::dom::element id : list) {
    std::string_view text;
    EXPECT_EQ(id.get_string().get(text), simdjson::SUCCESS);
    // Copies the text. A view would dangle once the parser goes away at the return.
    ids.emplace_back(text);
  }
  return ids;
}

// Builds the command the order-body tests write. In the golden bodies below side 0 comes out as
// BUY and 1 as SELL, type 1 as a market order and type 2 as a post-only limit order. The
// instrument is fixed at 0, so a change of product between two calls is a rename under the same
// instrument. Price and quantity are in 1e-8 units.
OrderCommandView ar_order(uint64_t id, uint8_t side, uint8_t type, uint8_t tif, int64_t price,
                          int64_t qty) {
  OrderCommandView c;
  c.kind = 0;
  c.instrument = 0;
  c.client_order_id = id;
  c.side = side;
  c.order_type = type;
  c.time_in_force = tif;
  c.price = price;
  c.qty = qty;
  return c;
}

// The reference body for the one-pass writer. write_adv_order_body returns the number of bytes
// written, and the string is cut to that count, so a return of 0 shows up as an empty string.
std::string ar_general(const OrderCommandView& c, std::string_view product) {
  char out[AdvOrderBodyWriter::kBodyBound];
  return std::string(out, write_adv_order_body(c, product, out, sizeof out));
}

TEST(CoinbaseAdvRequests, OrderBodyGolden) {
  // 0x4d2 is written as "qv" and twelve lower-case hex digits, padded with zeros. The price 50000
  // * 1e8 becomes "50000" and the quantity 1,000,000 becomes "0.01", without trailing zeros.
  EXPECT_EQ(ar_general(ar_order(0x4d2, 0, 2, 1, 50000 * kArE8, kArE8 / 100), "BTC-USD"),
            R"({"client_order_id":"qv0000000004d2","product_id":"BTC-USD","side":"BUY",)"
            R"("order_configuration":{"limit_limit_gtc":{"base_size":"0.01",)"
            R"("limit_price":"50000","post_only":true}}})");
  // A market order: the price is set in the command but must not appear in the body. The quantity
  // 75,000,000 is written as "0.75".
  EXPECT_EQ(ar_general(ar_order(7, 1, 1, 0, 50000 * kArE8, 3 * kArE8 / 4), "ETH-USD"),
            R"({"client_order_id":"qv000000000007","product_id":"ETH-USD","side":"SELL",)"
            R"("order_configuration":{"market_market_ioc":{"base_size":"0.75"}}})");
}

// The one-pass writer against the general body: every side, type and time in force on two
// products, each shape written again from its kept template with other figures, and a
// product renamed under the same instrument.
TEST(CoinbaseAdvRequests, OnePassOrderBodyIsTheGeneralBody) {
  // One writer serves all the loops below. It keeps templates between calls, so a writer made
  // inside the loop would never take the path that reuses one.
  AdvOrderBodyWriter writer;
  struct Figures {
    uint64_t id;
    int64_t price, qty;
  };
  // After an ordinary order come the extremes: an id of sixteen hex digits and one of thirteen,
  // both wider than the twelve the body shows, the smallest and largest price, zeros, and a
  // negative quantity. Neighbouring rows differ in length, so bytes left from a longer figure
  // would show.
  const Figures figures[] = {
      {0x4d2, 50000 * kArE8, kArE8 / 100},
      {0xffffffffffffffffull, 1, 1},
      {0, 0, 0},
      {0x1000000000000ull, 9223372036854775807, -25 * kArE8},
  };
  // BTC-USD comes back after ETH-USDC, so a kept template must be dropped or renamed in both
  // directions, to a longer product and to a shorter one.
  for (const std::string_view product : {"BTC-USD", "ETH-USDC", "BTC-USD"}) {
    // With the three products, four types, four times in force and four sets of figures this makes
    // 576 bodies. Side 7 and type 9 are odd codes: the test fixes no text for them, just that both
    // writers treat them alike.
    for (const uint8_t side : {0, 1, 7}) {
      for (const uint8_t type : {0, 1, 2, 9}) {
        for (const uint8_t tif : {0, 1, 2, 3}) {
          for (const Figures& f : figures) {
            // The codes are widened to int because a uint8_t would be streamed as a character,
            // mostly an unprintable one.
            SCOPED_TRACE(::testing::Message() << product << " side " << int{side} << " type "
                                              << int{type} << " tif " << int{tif} << " id "
                                              << f.id);
            const OrderCommandView c = ar_order(f.id, side, type, tif, f.price, f.qty);
            const std::string want = ar_general(c, product);
            // Without this, two writers that both gave up and returned 0 would compare equal and
            // the case would pass with nothing tested.
            ASSERT_FALSE(want.empty());
            char out[AdvOrderBodyWriter::kBodyBound];
            // Any byte that the writer counts but does not write shows as '#', and not as a
            // leftover from the previous body, which may well have held the right character.
            std::memset(out, '#', sizeof out);
            // The write runs as an argument, so the buffer is filled before the string constructor
            // reads it, and its return value is the length that is read.
            EXPECT_EQ(std::string(out, writer.write(c, product, out, sizeof out)), want);
          }
        }
      }
    }
  }
  // What the pieces do not cover gets 0, for the general way.
  const OrderCommandView c = ar_order(1, 0, 0, 0, kArE8, kArE8);
  char out[AdvOrderBodyWriter::kBodyBound];
  // Three product names the writer declines: one with a slash, an empty one, and one a single
  // character over kProductMax. A return of 0 tells the caller to use the general writer; it does
  // not mean that the order is bad.
  EXPECT_EQ(writer.write(c, "BTC/USD", out, sizeof out), 0u);
  EXPECT_EQ(writer.write(c, "", out, sizeof out), 0u);
  EXPECT_EQ(writer.write(c, std::string(AdvOrderBodyWriter::kProductMax + 1, 'A'), out, sizeof out),
            0u);
  // The room is measured against the fixed bound, so one byte under kBodyBound is declined.
  // Callers must pass a buffer of the full bound.
  EXPECT_EQ(writer.write(c, "BTC-USD", out, AdvOrderBodyWriter::kBodyBound - 1), 0u);
  // A null buffer is declined even when the stated size is large enough.
  EXPECT_EQ(writer.write(c, "BTC-USD", nullptr, sizeof out), 0u);
}

TEST(CoinbaseAdvRequests, BatchCancelBody) {
  const std::string ids[] = {"5c4a1d3e-9f0b-4e2c-a1b2-c3d4e5f60718",
                             "0b7d9a52-1111-4c3e-8f00-000000000002"};
  // The count decides how many ids are read, not the size of the array: the same two ids give a
  // body of none, one or two.
  EXPECT_EQ(batch_cancel_body(ids, 0), R"({"order_ids":[]})");
  EXPECT_EQ(batch_cancel_body(ids, 1), R"({"order_ids":["5c4a1d3e-9f0b-4e2c-a1b2-c3d4e5f60718"]})");
  EXPECT_EQ(batch_cancel_body(ids, 2), R"({"order_ids":["5c4a1d3e-9f0b-4e2c-a1b2-c3d4e5f60718",)"
                                       R"("0b7d9a52-1111-4c3e-8f00-000000000002"]})");
  // With a count of 0 the pointer is not read, so null is allowed.
  EXPECT_EQ(batch_cancel_body(nullptr, 0), R"({"order_ids":[]})");
}

TEST(CoinbaseAdvRequests, BatchCancelBodyKeepsOddIdsInsideTheirStrings) {
  // An id comes from a venue reply; whatever it holds stays one string of the array.
  const std::string ids[] = {R"(a"],"x":["b)", "back\\slash", std::string("nl\n\x01", 4), ""};
  const std::string body = batch_cancel_body(ids, 4);
  EXPECT_EQ(body, R"({"order_ids":["a\"],\"x\":[\"b","back\\slash","nl\n\u0001",""]})");
  // The exact text above pins the escaping; reading it back with simdjson shows that the escapes
  // also mean the original bytes.
  const std::vector<std::string> back = ar_body_ids(body);
  // ASSERT, since the loop below indexes four entries and would run past the end of a shorter
  // result.
  ASSERT_EQ(back.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(back[i], ids[i]);
}

// A cancel's body written in one pass: batch_cancel_body's bytes for one id, the odd and
// the longest (every byte escaped to six characters) among them; one byte short of room
// writes nothing.
TEST(CoinbaseAdvRequests, OneCancelBodyIsTheBatchOfOne) {
  const std::string ids[] = {"5c4a1d3e-9f0b-4e2c-a1b2-c3d4e5f60718",
                             R"(a"],"x":["b)",
                             "back\\slash",
                             std::string("nl\n\x01", 4),
                             "",
                             std::string(kAdvCancelIdMax, '\x1f')};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    char out[kAdvCancelBodyBytes];
    const std::size_t n = write_cancel_body(id, out, sizeof out);
    // The address of one string serves as an array of one, so the expected text comes from the
    // general writer and is not spelled out again.
    const std::string want = batch_cancel_body(&id, 1);
    EXPECT_EQ(std::string_view(out, n), want);
    // One byte short of the exact length must give 0, not a cut body. For the empty id the body
    // has 18 bytes, so the room offered is 17.
    EXPECT_EQ(write_cancel_body(id, out, want.size() - 1), 0u);
  }
}

// Pins the order of the query: the status, one product_ids per product, the limit, then the
// cursor. An empty cursor leaves its parameter out, which is how the first page is asked for.
TEST(CoinbaseAdvRequests, OpenOrdersTarget) {
  const std::string products[] = {"BTC-USD", "ETH-USD"};
  struct Case {
    std::size_t count;
    std::string_view cursor;
    const char* expected;
  };
  const Case cases[] = {
      {0, "", "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&limit=250"},
      {1, "",
       "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&product_ids=BTC-USD"
       "&limit=250"},
      {2, "789100",
       "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&product_ids=BTC-USD"
       "&product_ids=ETH-USD&limit=250&cursor=789100"},
      {0, "abc",
       "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&limit=250"
       "&cursor=abc"},
      // A venue cursor cannot end the query or the request line; python3
      // urllib.parse.quote(cursor, safe="-._~") gives the same text.
      {0, "a b&c+d=/\r\n#%\"\xc3\xa9~._-",
       "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&limit=250"
       "&cursor=a%20b%26c%2Bd%3D%2F%0D%0A%23%25%22%C3%A9~._-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " " << c.cursor);
    // In the last case the bytes outside the unreserved set become % and two upper-case hex
    // digits, byte by byte: the two bytes C3 A9 of one UTF-8 letter give %C3%A9, while ~ . _ -
    // stay as they are.
    EXPECT_EQ(adv_open_orders_target(products, c.count, c.cursor), c.expected);
  }
}

// The first separator depends on whether the target already has a '?': "?" if not, "&" if so. A
// target that ends in '?' still gets "&", so "/fills?" becomes "/fills?&product_ids=BTC-USD" with
// an empty pair in front.
TEST(CoinbaseAdvRequests, AppendProductIds) {
  const std::string products[] = {"BTC-USD", "ETH-USDC"};
  struct Case {
    const char* target;
    std::size_t count;
    const char* expected;
  };
  const Case cases[] = {
      {"", 2, "?product_ids=BTC-USD&product_ids=ETH-USDC"},
      {"", 0, ""},
      {"/api/v3/brokerage/orders/historical/fills", 1,
       "/api/v3/brokerage/orders/historical/fills?product_ids=BTC-USD"},
      {"/fills?order_ids=x", 2, "/fills?order_ids=x&product_ids=BTC-USD&product_ids=ETH-USDC"},
      {"/fills?", 1, "/fills?&product_ids=BTC-USD"},
      {"?", 2, "?&product_ids=BTC-USD&product_ids=ETH-USDC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string target = c.target;
    // Extends the string in place, so each case works on its own copy. A count of 0 adds nothing,
    // not even the '?'.
    append_product_ids(target, products, c.count);
    EXPECT_EQ(target, c.expected);
  }
}

TEST(CoinbaseAdvRequests, FixedTargets) {
  // The exact path is pinned because a changed character would still compile and show up just as
  // an error from the venue.
  EXPECT_EQ(kAdvTimeTarget, "/api/v3/brokerage/time");
  EXPECT_EQ(adv_product_target("BTC-USD"), "/api/v3/brokerage/market/products/BTC-USD");
}

TEST(CoinbaseAdvBatchCancel, ReadsEveryResult) {
  // One row is already present, so the four results of the reply land at indexes 1 to 4.
  std::vector<AdvCancelResult> out(1);
  out[0].order_id = "earlier";
  const std::string error = parse_batch_cancel_reply(
      R"({"results":[{"success":true,"failure_reason":"UNKNOWN_FAILURE_REASON",)"
      R"("order_id":"0000-00000"},{"success":false,"failure_reason":"UNKNOWN_CANCEL_ORDER",)"
      R"("order_id":"1111-11111"},{"success":false},{"success":true,"order_id":7,)"
      R"("failure_reason":null}]})",
      out);
  EXPECT_EQ(error, "");
  // Guards the indexing below: one earlier row and four from the reply.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].order_id, "earlier");  // the vector is appended to, not cleared
  EXPECT_TRUE(out[1].success);
  EXPECT_EQ(out[1].order_id, "0000-00000");
  // A successful result also carries a failure_reason. The reader passes the text on as it came,
  // so a caller has to go by success and not by whether the reason is empty.
  EXPECT_EQ(out[1].failure_reason, "UNKNOWN_FAILURE_REASON");
  EXPECT_FALSE(out[2].success);
  EXPECT_EQ(out[2].order_id, "1111-11111");
  EXPECT_EQ(out[2].failure_reason, "UNKNOWN_CANCEL_ORDER");
  // Only success is required of a result. Here the id and the reason are both missing, and both
  // come out empty without an error.
  EXPECT_FALSE(out[3].success);
  EXPECT_EQ(out[3].order_id, "");
  EXPECT_EQ(out[3].failure_reason, "");
  EXPECT_TRUE(out[4].success);
  // The id was the number 7 and the reason null. Values that are not strings are read as empty
  // text, so a caller may get a successful result it cannot match to an order.
  EXPECT_EQ(out[4].order_id, "");
  EXPECT_EQ(out[4].failure_reason, "");
}

// Where there is no results array, the venue's message becomes the error if it is a text, even
// next to "results":null. A result whose success is not a JSON true or false stops the reading: of
// {"success":false}, "x", {"success":true} the first is appended, the second fails and the third
// is not reached.
TEST(CoinbaseAdvBatchCancel, Failures) {
  struct Case {
    std::string_view body;
    const char* error;
    std::size_t appended;  // results appended before the reader stopped
  };
  const Case cases[] = {
      {R"({"results":[]})", "", 0},
      {"", "batch_cancel: invalid JSON", 0},
      {R"({"results":[)", "batch_cancel: invalid JSON", 0},
      {R"({"error":"PERMISSION_DENIED","message":"Missing required scopes"})",
       "batch_cancel: Missing required scopes", 0},
      {R"({"error":"UNKNOWN"})", "batch_cancel: unexpected reply", 0},
      {R"({"results":{"success":true}})", "batch_cancel: unexpected reply", 0},
      {R"({"results":null,"message":"busy"})", "batch_cancel: busy", 0},
      {R"([{"success":true}])", "batch_cancel: unexpected reply", 0},
      {R"({"results":[{"success":true,"order_id":"a"},{"success":"true","order_id":"b"}]})",
       "batch_cancel: result without success", 1},
      {R"({"results":[{"success":1}]})", "batch_cancel: result without success", 0},
      {R"({"results":[{"success":null}]})", "batch_cancel: result without success", 0},
      {R"({"results":[{"order_id":"a"}]})", "batch_cancel: result without success", 0},
      {R"({"results":[true]})", "batch_cancel: result without success", 0},
      {R"({"results":[{"success":false},"x",{"success":true}]})",
       "batch_cancel: result without success", 1},
  };
  for (const Case& c : cases) {
    // Copied into a std::string to be shown as text beside a failure, since several bodies share
    // the same error.
    SCOPED_TRACE(std::string(c.body));
    std::vector<AdvCancelResult> out;
    EXPECT_EQ(parse_batch_cancel_reply(c.body, out), c.error);
    // Checked on failures too: a caller that sees an error may still hold results that were read
    // before it and has to decide what to do with them.
    EXPECT_EQ(out.size(), c.appended);
  }
}

// A page of two orders: a limit order with members the row does not keep, such as user_id, and a
// market order sized in quote currency, which therefore has no base_size. The client id "x" shows
// that ids need not be ones this program made.
constexpr std::string_view kArOrdersPage = R"({
  "orders": [
    {
      "order_id": "5c4a1d3e-9f0b-4e2c-a1b2-c3d4e5f60718",
      "product_id": "BTC-USD",
      "user_id": "2222-000000-000000",
      "order_configuration": {
        "limit_limit_gtc": {"base_size": "0.001", "limit_price": "10000.00", "post_only": false}
      },
      "side": "BUY",
      "client_order_id": "1700000000000000001",
      "status": "OPEN",
      "time_in_force": "GOOD_UNTIL_CANCELLED",
      "created_time": "2021-05-31T09:59:59Z",
      "filled_size": "0.0005",
      "average_filled_price": "50",
      "number_of_fills": "2"
    },
    {
      "order_id": "0b7d9a52-1111-4c3e-8f00-000000000002",
      "product_id": "ETH-USD",
      "order_configuration": {"market_market_ioc": {"quote_size": "10"}},
      "side": "SELL",
      "client_order_id": "x",
      "status": "OPEN",
      "filled_size": "0"
    }
  ],
  "sequence": "0",
  "has_next": true,
  "cursor": "789100"
})";

TEST(CoinbaseAdvOrders, ReadsAPage) {
  std::vector<AdvOrderRow> rows;
  // Set to something else than the reply's cursor, so the check below proves that it was replaced
  // and not appended to.
  std::string cursor = "old";
  bool has_next = false;
  ASSERT_EQ(parse_adv_orders_page(kArOrdersPage, rows, cursor, has_next), "");
  EXPECT_EQ(cursor, "789100");
  EXPECT_TRUE(has_next);
  // The rows are indexed from here on, so a wrong count must end the test.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].order_id, "5c4a1d3e-9f0b-4e2c-a1b2-c3d4e5f60718");
  EXPECT_EQ(rows[0].client_order_id, "1700000000000000001");
  EXPECT_EQ(rows[0].product_id, "BTC-USD");
  EXPECT_EQ(rows[0].side, "BUY");
  EXPECT_EQ(rows[0].status, "OPEN");
  // "10000.00" has trailing zeros and still gives exactly 10000 * 1e8. The sizes are "0.001",
  // which is 100,000 units, and "0.0005", which is 50,000.
  EXPECT_EQ(rows[0].limit_price, 10000 * kArE8);
  EXPECT_EQ(rows[0].base_size, kArE8 / 1000);
  EXPECT_EQ(rows[0].filled_size, kArE8 / 2000);
  // A market order has no limit price, and this one no base size.
  EXPECT_EQ(rows[1].order_id, "0b7d9a52-1111-4c3e-8f00-000000000002");
  EXPECT_EQ(rows[1].side, "SELL");
  // The 0 stands for "not given", since the reply names no price. A caller must not take it for a
  // price of zero.
  EXPECT_EQ(rows[1].limit_price, 0);
  EXPECT_EQ(rows[1].base_size, 0);
  EXPECT_EQ(rows[1].filled_size, 0);
}

// Covers the members that drive paging. On success an absent or non-text cursor becomes empty, and
// a has_next of "true" or 1 does not count as true. Of two equal keys the first decides, so the
// cursors "a" and "b" give "a".
TEST(CoinbaseAdvOrders, PageFlagsAndFailures) {
  struct Case {
    std::string_view body;
    const char* error;
    std::size_t rows;
    const char* cursor;  // "kept" when it must not change
    bool has_next;       // false when it must not change
  };
  const Case cases[] = {
      {R"({"orders":[],"has_next":false,"cursor":""})", "", 0, "", false},
      {R"({"orders":[]})", "", 0, "", false},
      {R"({"orders":[],"has_next":"true","cursor":"c1"})", "", 0, "c1", false},
      {R"({"orders":[],"has_next":1,"cursor":5})", "", 0, "", false},
      {R"({"orders":[],"has_next":true,"has_next":false,"cursor":"a","cursor":"b"})", "", 0, "a",
       true},
      {R"({"orders":[{"order_id":"a"},{"product_id":"BTC-USD"}],"has_next":true,"cursor":"n"})",
       "orders: order without order_id", 1, "kept", false},
      {R"({"orders":[{"order_id":""}]})", "orders: order without order_id", 0, "kept", false},
      {R"({"orders":[{"order_id":12}]})", "orders: order without order_id", 0, "kept", false},
      {R"({"orders":["a"]})", "orders: order without order_id", 0, "kept", false},
      {R"({"orders":{"order_id":"a"}})", "orders: unexpected reply", 0, "kept", false},
      {R"({"error":"UNAUTHENTICATED","message":"Unauthorized"})", "orders: Unauthorized", 0, "kept",
       false},
      {R"([])", "orders: unexpected reply", 0, "kept", false},
      {"", "orders: invalid JSON", 0, "kept", false},
      {R"({"orders":[)", "orders: invalid JSON", 0, "kept", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    // Fresh outputs for each case. The cursor starts as "kept", which no body contains, so an
    // untouched cursor can be told from an emptied one.
    std::vector<AdvOrderRow> rows;
    std::string cursor = "kept";
    bool has_next = false;
    EXPECT_EQ(parse_adv_orders_page(c.body, rows, cursor, has_next), c.error);
    EXPECT_EQ(rows.size(), c.rows);
    // When the second order has no id the reply's cursor "n" must not get out, or a caller could
    // go on to the next page and lose the rest of this one.
    EXPECT_EQ(cursor, c.cursor);
    EXPECT_EQ(has_next, c.has_next);
  }
  // A failure leaves has_next as the caller had it, true included.
  std::vector<AdvOrderRow> rows;
  std::string cursor = "kept";
  // The table starts from false and so cannot tell "left alone" from "set to false"; this run
  // starts from true.
  bool has_next = true;
  EXPECT_NE(parse_adv_orders_page("{}", rows, cursor, has_next), "");
  EXPECT_TRUE(has_next);
}

TEST(CoinbaseAdvOrders, OrderConfigurationAndAmounts) {
  // A value no case produces. With 0 in its place, an amount that was left alone would look the
  // same as one that was read as "0".
  constexpr int64_t kKept = -9;
  struct Case {
    const char* order;
    int64_t limit_price;
    int64_t base_size;
    int64_t filled_size;
  };
  // Each case gives the limit price, base size and filled size in that order. The first reads
  // "1.5", "2" and "0.25" as 150,000,000, 200,000,000 and 25,000,000. "1.123456789" needs a ninth
  // decimal, which 1e-8 units cannot hold, so the field keeps its old value and the order is still
  // accepted.
  const Case cases[] = {
      {R"({"order_id":"a","order_configuration":{"limit_limit_fok":{"limit_price":"1.5",)"
       R"("base_size":"2"}},"filled_size":"0.25"})",
       kArE8 + kArE8 / 2, 2 * kArE8, kArE8 / 4},
      {R"({"order_id":"a","order_configuration":{"market_market_ioc":{"base_size":"3"}}})", kKept,
       3 * kArE8, kKept},
      // The first member whose value is an object is the order's; the rest are not read.
      {R"({"order_id":"a","order_configuration":{"x":"y","n":null,"sor_limit_ioc":)"
       R"({"limit_price":"7","base_size":"8"},"limit_limit_gtc":{"limit_price":"9"}}})",
       7 * kArE8, 8 * kArE8, kKept},
      {R"({"order_id":"a","order_configuration":{"limit_limit_gtc":{},"b":{"limit_price":"9"}}})",
       kKept, kKept, kKept},
      {R"({"order_id":"a","order_configuration":{"x":"1","y":[{"limit_price":"9"}]}})", kKept,
       kKept, kKept},
      {R"({"order_id":"a","order_configuration":[{"limit_price":"9"}]})", kKept, kKept, kKept},
      {R"({"order_id":"a","order_configuration":"limit"})", kKept, kKept, kKept},
      {R"({"order_id":"a","limit_price":"9","base_size":"9"})", kKept, kKept, kKept},
      // Amounts that are not valid decimal strings keep what the row held.
      {R"({"order_id":"a","order_configuration":{"limit_limit_gtc":{"limit_price":10,)"
       R"("base_size":"1.123456789"}},"filled_size":0.5})",
       kKept, kKept, kKept},
      {R"({"order_id":"a","order_configuration":{"limit_limit_gtc":{"limit_price":"",)"
       R"("base_size":"abc"}},"filled_size":""})",
       kKept, kKept, kKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    // Declared before the element and alive through the call, because the element refers to the
    // parser's memory.
    simdjson::dom::parser parser;
    simdjson::dom::element order;
    ASSERT_EQ(parser.parse(std::string_view(c.order)).get(order), simdjson::SUCCESS);
    AdvOrderRow row;
    // Amounts and texts follow different rules on a row in use: an amount that cannot be read is
    // kept, a text is overwritten. A caller that reuses a row has to clear its amounts first.
    row.limit_price = row.base_size = row.filled_size = kKept;
    row.side = "stale";
    EXPECT_EQ(parse_adv_order(order, row), "");
    EXPECT_EQ(row.order_id, "a");
    EXPECT_EQ(row.side, "");  // texts are replaced, absent ones by empty text
    EXPECT_EQ(row.limit_price, c.limit_price);
    EXPECT_EQ(row.base_size, c.base_size);
    EXPECT_EQ(row.filled_size, c.filled_size);
  }
}

// A lookup of a single order wraps it in an "order" member, and parse_adv_order expects the inner
// object, so the caller does the unwrapping.
TEST(CoinbaseAdvOrders, LookupReadsTheObjectUnderOrder) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser
                .parse(std::string_view(
                    R"({"order":{"order_id":"id-1","client_order_id":"42","product_id":"BTC-USD",)"
                    R"("side":"SELL","status":"FILLED","filled_size":"1"}})"))
                .get(root),
            simdjson::SUCCESS);
  AdvOrderRow row;
  // value_unsafe skips simdjson's error check on the lookup. That holds here because the literal
  // above does have an "order" member.
  ASSERT_EQ(parse_adv_order(root["order"].value_unsafe(), row), "");
  EXPECT_EQ(row.order_id, "id-1");
  EXPECT_EQ(row.client_order_id, "42");
  EXPECT_EQ(row.status, "FILLED");
  EXPECT_EQ(row.filled_size, kArE8);

  AdvOrderRow missing;
  missing.order_id = "stale";
  missing.filled_size = 5;
  missing.side = "BUY";
  // The root is passed without unwrapping, so its order_id lies one level too deep to be found.
  // The error has no "orders: " in front, unlike the one from the page reader.
  EXPECT_EQ(parse_adv_order(root, missing), "order without order_id");
  // The id is overwritten before it is checked, while the other fields are not reached. After a
  // failure the row is therefore part new, part old, and should not be used.
  EXPECT_EQ(missing.order_id, "");
  EXPECT_EQ(missing.filled_size, 5);
  EXPECT_EQ(missing.side, "BUY");
}

TEST(CoinbaseAdvTime, EpochMillis) {
  // Differs from all the times in the table, so a failure that still wrote its output would be
  // noticed.
  constexpr int64_t kKept = 424242;
  struct Case {
    std::string_view body;
    const char* error;
    int64_t ms;
  };
  // The time has to be a JSON string made of digits with at most a leading minus, and nothing
  // around them. Leading zeros pass, so "007" is 7. The largest int64 passes, and one more is
  // refused instead of wrapping round. A failed reading shows the venue's message when there is
  // one, so "1e3" beside "odd" gives "time: odd".
  const Case cases[] = {
      {R"({"iso":"2023-11-14T22:13:20.123Z","epochSeconds":"1700000000","epochMillis":)"
       R"("1700000000123"})",
       "", 1'700'000'000'123},
      {R"({"epochMillis":"0"})", "", 0},
      {R"({"epochMillis":"-5"})", "", -5},
      {R"({"epochMillis":"007"})", "", 7},
      {R"({"epochMillis":"9223372036854775807"})", "", 9'223'372'036'854'775'807},
      {R"({"epochMillis":"9223372036854775808"})", "time: unexpected reply", kKept},
      {R"({"epochMillis":1700000000123})", "time: unexpected reply", kKept},
      {R"({"epochMillis":""})", "time: unexpected reply", kKept},
      {R"({"epochMillis":"+5"})", "time: unexpected reply", kKept},
      {R"({"epochMillis":"-"})", "time: unexpected reply", kKept},
      {R"({"epochMillis":"1.5"})", "time: unexpected reply", kKept},
      {R"({"epochMillis":"12a"})", "time: unexpected reply", kKept},
      {R"({"epochMillis":" 12"})", "time: unexpected reply", kKept},
      {R"({"epochMillis":"1e3","message":"odd"})", "time: odd", kKept},
      {R"({"message":"maintenance"})", "time: maintenance", kKept},
      {R"(["1700000000123"])", "time: unexpected reply", kKept},
      {"", "time: invalid JSON", kKept},
      {"1700000000123x", "time: invalid JSON", kKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    int64_t ms = kKept;
    EXPECT_EQ(parse_adv_time_reply(c.body, ms), c.error);
    EXPECT_EQ(ms, c.ms);
  }
}

// The layout matters as much as the content: ar_product_with and ar_product_without search this
// text for a quoted name, a colon and one space, and rely on one member per line. Reformatting it,
// or adding a value that contains a comma, would break the cases built from it.
constexpr std::string_view kArProduct = R"({
  "product_id": "BTC-USD",
  "price": "37000.01",
  "base_increment": "0.00000001",
  "quote_increment": "0.01",
  "quote_min_size": "1",
  "quote_max_size": "150000000",
  "base_min_size": "0.00001",
  "base_max_size": "3400",
  "base_name": "Bitcoin",
  "quote_name": "US Dollar",
  "status": "online",
  "cancel_only": false,
  "limit_only": false,
  "post_only": false,
  "trading_disabled": false,
  "auction_mode": false,
  "product_type": "SPOT",
  "quote_currency_id": "USD",
  "base_currency_id": "BTC",
  "view_only": false,
  "is_disabled": false
})";

TEST(CoinbaseAdvProduct, ReadsTheRules) {
  AdvProduct p;
  ASSERT_EQ(parse_adv_product_reply(kArProduct, p), "");
  EXPECT_EQ(p.record.product_id, "BTC-USD");
  EXPECT_EQ(p.record.base_currency, "BTC");
  EXPECT_EQ(p.record.quote_currency, "USD");
  EXPECT_EQ(p.record.status, "online");
  EXPECT_EQ(p.product_type, "SPOT");
  // "0.01" is 1,000,000 units. The base increment "0.00000001" is 1, the smallest step these
  // integers can hold.
  EXPECT_EQ(p.quote_increment, 1'000'000);
  EXPECT_EQ(p.base_increment, 1);
  EXPECT_EQ(p.base_min_size, 1'000);
  EXPECT_EQ(p.quote_min_size, kArE8);
  EXPECT_FALSE(p.disabled || p.cancel_only || p.limit_only || p.post_only);
  // A product with no flag set and the status "online" is the baseline from which the Flags cases
  // each change one member.
  EXPECT_TRUE(p.tradable());
}

// The reference reply with one member's value replaced (or the member added at the front,
// where the first of two equal keys decides).
std::string ar_product_with(std::string_view member, std::string_view value) {
  std::string body(kArProduct);
  // The opening quote and the colon make the search match a whole key, so a name that is merely
  // the tail of a longer one is not found.
  const std::string key = "\"" + std::string(member) + "\": ";
  const std::size_t at = body.find(key);
  if (at == std::string::npos) {
    body.insert(1, key + std::string(value) + ",");
    return body;
  }
  const std::size_t start = at + key.size();
  // A value ends at its comma, or at the line end for the last member, is_disabled, which has
  // none. For "post_only" the span is the word false.
  const std::size_t end = body.find_first_of(",\n", start);
  // The new value goes in as raw JSON, so a string must bring its own quotes: "\"0\"" gives a text
  // and "5" a number, which is how the cases test the wrong type.
  body.replace(start, end - start, value);
  return body;
}

// The member must be in the reply and must not be the last one: taking out is_disabled would leave
// the comma of the line before it, and the body would no longer parse.
std::string ar_product_without(std::string_view member) {
  std::string body(kArProduct);
  const std::size_t at = body.find("\"" + std::string(member) + "\": ");
  const std::size_t end = body.find('\n', at);
  // Cuts from the key through the newline, comma included. The two spaces of indent stay behind
  // and are just white space to the parser.
  body.erase(at, end + 1 - at);
  return body;
}

TEST(CoinbaseAdvProduct, Flags) {
  struct Case {
    std::string body;
    bool disabled;
    bool cancel_only;
    bool limit_only;
    bool post_only;
    bool tradable;
  };
  // Any of trading_disabled, is_disabled and view_only sets disabled. Just a JSON true counts, so
  // "true" in quotes and 1 leave a flag down. A product is not tradable when disabled, when
  // cancel_only, or when its status is absent or differs from "online" even in case; limit_only
  // and post_only restrict orders but leave it tradable.
  const Case cases[] = {
      {ar_product_with("trading_disabled", "true"), true, false, false, false, false},
      {ar_product_with("is_disabled", "true"), true, false, false, false, false},
      {ar_product_with("view_only", "true"), true, false, false, false, false},
      {ar_product_with("view_only", "\"true\""), false, false, false, false, true},
      {ar_product_with("cancel_only", "true"), false, true, false, false, false},
      {ar_product_with("limit_only", "true"), false, false, true, false, true},
      {ar_product_with("post_only", "true"), false, false, false, true, true},
      {ar_product_with("post_only", "1"), false, false, false, false, true},
      {ar_product_with("status", "\"delisted\""), false, false, false, false, false},
      {ar_product_with("status", "\"Online\""), false, false, false, false, false},
      {ar_product_without("status"), false, false, false, false, false},
      {ar_product_without("trading_disabled"), false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    AdvProduct p;
    // None of these members can fail the reading, not even a missing status: the reply is accepted
    // and tradable() gives the answer.
    ASSERT_EQ(parse_adv_product_reply(c.body, p), "");
    EXPECT_EQ(p.disabled, c.disabled);
    EXPECT_EQ(p.cancel_only, c.cancel_only);
    EXPECT_EQ(p.limit_only, c.limit_only);
    EXPECT_EQ(p.post_only, c.post_only);
    EXPECT_EQ(p.tradable(), c.tradable);
  }
}

// The minimum sizes are optional, unlike the increments. One that is absent, malformed or a bare
// number is read as 0 with no error, so a 0 here may mean "unknown" as well as "no minimum".
TEST(CoinbaseAdvProduct, OptionalSizes) {
  struct Case {
    std::string body;
    int64_t base_min_size;
    int64_t quote_min_size;
  };
  const Case cases[] = {
      {ar_product_with("base_min_size", "\"0\""), 0, kArE8},
      {ar_product_without("base_min_size"), 0, kArE8},
      {ar_product_with("base_min_size", "\"x\""), 0, kArE8},
      {ar_product_without("quote_min_size"), 1'000, 0},
      {ar_product_with("quote_min_size", "\"\""), 1'000, 0},
      {ar_product_with("quote_min_size", "\"1a\""), 1'000, 0},
      {ar_product_with("quote_min_size", "5"), 1'000, 0},
      {ar_product_with("quote_min_size", "\"0.5\""), 1'000, kArE8 / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    AdvProduct p;
    ASSERT_EQ(parse_adv_product_reply(c.body, p), "");
    EXPECT_EQ(p.base_min_size, c.base_min_size);
    EXPECT_EQ(p.quote_min_size, c.quote_min_size);
  }
}

// The increments have to be strings above zero in 1e-8 units. "0.000000001" is positive but finer
// than one unit, so it is refused and not rounded to 0. The type is compared with its case, so
// "spot" fails, and the error repeats the venue's spelling.
TEST(CoinbaseAdvProduct, Refusals) {
  struct Case {
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {ar_product_with("quote_increment", "\"0\""), "products: bad quote_increment for BTC-USD"},
      {ar_product_with("quote_increment", "\"abc\""), "products: bad quote_increment for BTC-USD"},
      {ar_product_with("quote_increment", "\"-0.01\""),
       "products: bad quote_increment for BTC-USD"},
      {ar_product_with("quote_increment", "0.01"), "products: bad quote_increment for BTC-USD"},
      {ar_product_without("quote_increment"), "products: bad quote_increment for BTC-USD"},
      {ar_product_with("base_increment", "\"0.000000000\""),
       "products: bad base_increment for BTC-USD"},
      {ar_product_with("base_increment", "\"0.000000001\""),
       "products: bad base_increment for BTC-USD"},
      {ar_product_without("base_increment"), "products: bad base_increment for BTC-USD"},
      {ar_product_with("product_type", "\"FUTURE\""),
       "products: BTC-USD is a FUTURE product; only SPOT is supported"},
      {ar_product_with("product_type", "\"spot\""),
       "products: BTC-USD is a spot product; only SPOT is supported"},
      {ar_product_with("product_id", "\"\""), "products: unexpected reply"},
      {ar_product_with("product_id", "7"), "products: unexpected reply"},
      {R"({"error":"NOT_FOUND","error_details":"","message":"product not found"})",
       "products: product not found"},
      {R"({"message":3})", "products: unexpected reply"},
      {R"([{"product_id":"BTC-USD"}])", "products: unexpected reply"},
      {"", "products: invalid JSON"},
      {"<html>", "products: invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    AdvProduct p;
    // The product may already be in use by the caller. Both fields must survive every refusal,
    // including those found late, when the product id had already been read.
    p.record.product_id = "kept";
    p.quote_increment = 77;
    EXPECT_EQ(parse_adv_product_reply(c.body, p), c.error);
    EXPECT_EQ(p.record.product_id, "kept");
    EXPECT_EQ(p.quote_increment, 77);
  }
  // An absent or empty type is a spot product.
  AdvProduct p;
  EXPECT_EQ(parse_adv_product_reply(ar_product_without("product_type"), p), "");
  EXPECT_EQ(parse_adv_product_reply(ar_product_with("product_type", "\"\""), p), "");
}

// ---- fills pages ----

TEST(CoinbaseAdvFills, ReadsEveryFill) {
  // The first fill has all the members, some of them unused. The second has just what a fill
  // needs, an order_id of the wrong type, and a commission of nine decimals.
  const std::string_view body =
      R"({"fills":[{"entry_id":"e1","trade_id":"t-1","order_id":"5f0b1e2c-7d3a-4c8e-b1f2-00000000000a",)"
      R"("trade_time":"2024-01-02T03:04:05.678901Z","trade_type":"FILL","price":"65000.12",)"
      R"("size":"0.00100000","commission":"-0.0325","product_id":"BTC-USD",)"
      R"("sequence_timestamp":"2024-01-02T03:04:05.7Z","liquidity_indicator":"MAKER",)"
      R"("size_in_quote":false,"user_id":"u","side":"BUY"},)"
      R"({"trade_id":"t-2","price":"1","size":"2","commission":"0.000000010","order_id":7}],)"
      R"("cursor":"789"})";
  std::vector<AdvFillRow> rows;
  std::string cursor;
  ASSERT_EQ(parse_adv_fills_page(body, rows, cursor), "");
  EXPECT_EQ(cursor, "789");
  ASSERT_EQ(rows.size(), 2u);
  const AdvFillRow& a = rows[0];
  EXPECT_EQ(a.trade_id, "t-1");
  EXPECT_EQ(a.order_id, "5f0b1e2c-7d3a-4c8e-b1f2-00000000000a");
  EXPECT_EQ(a.product_id, "BTC-USD");
  EXPECT_EQ(a.side, "BUY");
  EXPECT_EQ(a.liquidity_indicator, "MAKER");
  // 65000.12 times 1e8. The commission "-0.0325" becomes -3,250,000: its sign is kept, so a
  // negative commission is not an error.
  EXPECT_EQ(a.price, 6'500'012'000'000);
  EXPECT_EQ(a.size, 100'000);
  EXPECT_EQ(a.commission, -3'250'000);
  EXPECT_EQ(a.trade_time_ms, 1'704'164'645'678);  // truncated, not rounded
  const AdvFillRow& b = rows[1];
  EXPECT_EQ(b.order_id, "");  // not a string
  // "0.000000010" has nine decimals, but the last is a zero, so it is exactly 1 unit and is
  // accepted. "0.123456789" in the failure table below would lose a digit and is refused.
  EXPECT_EQ(b.commission, 1);
  // The second fill has no trade_time. That gives 0 and does not fail the page, unlike a missing
  // price, size or commission.
  EXPECT_EQ(b.trade_time_ms, 0);
  EXPECT_TRUE(b.side.empty() && b.product_id.empty() && b.liquidity_indicator.empty());
}

// A time that cannot be read costs the fill its time but not its place on the page. The result 0
// covers a missing value, a month of 13, a moment before 1970 and 1970-01-01 itself, so 0 has to
// be read as "no time". A space in place of the T is accepted, and ".5" means 500 milliseconds.
TEST(CoinbaseAdvFills, TradeTimesThatDoNotReadAreZero) {
  const struct {
    const char* member;  // the "trade_time" member, or nothing
    int64_t ms;
  } cases[] = {
      {R"(,"trade_time":"2024-01-02T03:04:05Z")", 1'704'164'645'000},
      {R"(,"trade_time":"2024-01-02 03:04:05.5Z")", 1'704'164'645'500},
      {"", 0},
      {R"(,"trade_time":"yesterday")", 0},
      {R"(,"trade_time":"2024-13-02T03:04:05Z")", 0},
      {R"(,"trade_time":"1969-12-31T23:59:59Z")", 0},
      {R"(,"trade_time":"1970-01-01T00:00:00Z")", 0},
      {R"(,"trade_time":1704164645678)", 0},
      {R"(,"trade_time":null)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // Each member text begins with its own comma, so the empty one leaves a valid fill with no
    // trade_time at all.
    const std::string body = std::string(R"({"fills":[{"trade_id":"t","price":"1","size":"1",)") +
                             R"("commission":"0")" + c.member + "}]}";
    std::vector<AdvFillRow> rows;
    std::string cursor = "kept";
    ASSERT_EQ(parse_adv_fills_page(body, rows, cursor), "");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].trade_time_ms, c.ms);
    // The body has no cursor. On a page that succeeds this empties the caller's old one, so a loop
    // over pages does not ask for the same page again.
    EXPECT_EQ(cursor, "");
  }
}

// Price and size must be readable and above zero, and the commission must be readable, though it
// may be zero. Missing texts such as the side are tolerated, but a wrong amount would end up in
// the books, so the reader stops there and names the trade. Fill "a" of the two-fill body was
// already appended when "b" failed, which leaves one row.
TEST(CoinbaseAdvFills, AFillThatCannotBeBookedFailsThePage) {
  const struct {
    std::string_view body;
    const char* error;
    std::size_t rows;  // appended before the failure
  } cases[] = {
      {R"({"fills":[]})", "", 0},
      {R"({"fills":[{"trade_id":"t","price":"1","size":"1","commission":""}]})",
       "fills: bad commission in trade t", 0},
      {R"({"fills":[{"trade_id":"t","price":"1","size":"1"}]})",
       "fills: bad commission in trade t", 0},
      {R"({"fills":[{"trade_id":"t","price":"1","size":"1","commission":0.5}]})",
       "fills: bad commission in trade t", 0},
      {R"({"fills":[{"trade_id":"t","price":"1","size":"1","commission":"0.123456789"}]})",
       "fills: bad commission in trade t", 0},
      {R"({"fills":[{"trade_id":"a","price":"1","size":"1","commission":"0"},)"
       R"({"trade_id":"b","price":"1","size":"","commission":"0"}]})",
       "fills: bad price or size in trade b", 1},
      {R"({"fills":[{"trade_id":"t","price":"x","size":"1","commission":"0"}]})",
       "fills: bad price or size in trade t", 0},
      {R"({"fills":[{"trade_id":"t","size":"1","commission":"0"}]})",
       "fills: bad price or size in trade t", 0},
      {R"({"fills":[{"trade_id":"t","price":"1","size":1,"commission":"0"}]})",
       "fills: bad price or size in trade t", 0},
      {R"({"fills":[{"trade_id":"t","price":"1","size":"0","commission":"0"}]})",
       "fills: bad price or size in trade t", 0},
      {R"({"fills":[{"trade_id":"t","price":"1","size":"-1","commission":"0"}]})",
       "fills: bad price or size in trade t", 0},
      {R"({"fills":[{"trade_id":"t","price":"0","size":"1","commission":"0"}]})",
       "fills: bad price or size in trade t", 0},
      {R"({"fills":[{"trade_id":"","price":"1","size":"1","commission":"0"}]})",
       "fills: row without trade_id", 0},
      {R"({"fills":[{"trade_id":5,"price":"1","size":"1","commission":"0"}]})",
       "fills: row without trade_id", 0},
      {R"({"fills":["t"]})", "fills: row without trade_id", 0},
      {R"({"fills":{"trade_id":"t"}})", "fills: unexpected reply", 0},
      {R"({"error":"NOT_FOUND","message":"no such order"})", "fills: no such order", 0},
      {R"([])", "fills: unexpected reply", 0},
      {"<html><body>502 Bad Gateway</body></html>", "fills: invalid JSON", 0},
      {"", "fills: invalid JSON", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    std::vector<AdvFillRow> rows;
    std::string cursor = "kept";
    EXPECT_EQ(parse_adv_fills_page(c.body, rows, cursor), c.error);
    EXPECT_EQ(rows.size(), c.rows);
    // The expected cursor follows from the error: the one case without an error has no cursor in
    // its body and so empties it, and the failures must leave it alone.
    EXPECT_EQ(cursor, *c.error == '\0' ? "" : "kept");
  }
}

}  // namespace
}  // namespace quovix::venues::coinbase::advanced_rest_test
