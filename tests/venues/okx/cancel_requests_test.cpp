/*
 * Checks both directions of order cancelling over REST: requests built into a RestRequest, and
 * JSON replies read back into rows or failure texts. Builders that can refuse are given a request
 * already filled with a sentinel, so a refusal must return false and also change nothing. The
 * reply readers return an error text that is empty on success and put their results in a vector
 * owned by the caller. An error can therefore leave earlier rows in that vector, and a reply
 * without an error can still report single orders that were not cancelled.
 */
#include "venues/okx/cancel_requests.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

namespace quovix::venues::okx {
namespace {

// A request filled with text no writer produces, to see that a refusal leaves it alone.
RestRequest cancel_sentinel() { return RestRequest{"PUT", "/untouched", "{\"x\":1}"}; }

// All three members are compared, because a builder that wrote the method or target before it
// refused would leave a half-made request.
void cancel_expect_untouched(const RestRequest& r) {
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/untouched");
  EXPECT_EQ(r.body, "{\"x\":1}");
}

// ---- cancel-all-after ----

TEST(OkxCancelRequestsTest, CancelAllAfterTakesZeroOrTenToOneTwenty) {
  struct Case {
    uint32_t seconds;
    const char* body;  // nullptr: refused
  };
  // Both ends of the range and their neighbours: 0 is accepted on its own, 1 and 9 fall in the gap
  // below 10, and 121 is just past the top.
  const Case cases[] = {
      {0, R"({"timeOut":"0"})"},
      {10, R"({"timeOut":"10"})"},
      {60, R"({"timeOut":"60"})"},
      {120, R"({"timeOut":"120"})"},
      {1, nullptr},
      {9, nullptr},
      {121, nullptr},
      {UINT32_MAX, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    RestRequest r = cancel_sentinel();
    const bool ok = cancel_all_after_request(c.seconds, r);
    // This has to stop the test on a mismatch: an accepted value whose body is nullptr would
    // otherwise reach the string comparison below with a null pointer.
    ASSERT_EQ(ok, c.body != nullptr);
    if (!ok) {
      cancel_expect_untouched(r);
      continue;
    }
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v5/trade/cancel-all-after");
    EXPECT_EQ(r.body, c.body);
  }
}

// ---- cancel-batch-orders ----

TEST(OkxCancelRequestsTest, BatchBodyIsTheObjectsInOrder) {
  const CancelEntry entries[] = {{"BTC-USDT-SWAP", "590908157585625111"},
                                 {"ETH-USDT", "590908157585625112"}};
  // Starting from the sentinel also shows that success replaces all three members, with nothing of
  // the old body left.
  RestRequest r = cancel_sentinel();
  ASSERT_TRUE(cancel_batch_request(entries, 2, r));
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v5/trade/cancel-batch-orders");
  EXPECT_EQ(r.body, R"([{"instId":"BTC-USDT-SWAP","ordId":"590908157585625111"},)"
                    R"({"instId":"ETH-USDT","ordId":"590908157585625112"}])");
}

TEST(OkxCancelRequestsTest, BatchValuesAreEscaped) {
  // The C++ literals stand for A\B and for 1, a quote, 2 and a line feed. The expected text is a
  // raw string, so each backslash in it is a real character of the body.
  const CancelEntry entry{"A\\B", "1\"2\n"};
  RestRequest r;
  ASSERT_TRUE(cancel_batch_request(&entry, 1, r));
  EXPECT_EQ(r.body, R"([{"instId":"A\\B","ordId":"1\"2\n"}])");
}

// Twenty is the venue's limit: every entry must come out, once, in order, as valid JSON.
TEST(OkxCancelRequestsTest, BatchOfTwentyReadsBackAsTwentyObjects) {
  std::vector<std::string> ids;
  // One id more than the limit, so the refusal of 21 below has 21 real entries behind it. The
  // largest, 7000000000000000020, still fits a signed 64-bit integer.
  for (int i = 0; i < 21; ++i) ids.push_back(std::to_string(7000000000000000000LL + i));
  std::vector<CancelEntry> entries;
  // ids is complete before this loop starts, so its strings no longer move while entries are made
  // from them.
  for (const std::string& id : ids) entries.push_back({"BTC-USDT", id});

  RestRequest r;
  // The vector holds 21 entries but the count says 20; the count decides, and the last id must not
  // appear in the body.
  ASSERT_TRUE(cancel_batch_request(entries.data(), 20, r));
  // The parser owns the memory behind array, the objects and the string views, so it has to
  // outlive them.
  simdjson::dom::parser parser;
  simdjson::dom::array array;
  ASSERT_EQ(parser.parse(r.body).get_array().get(array), simdjson::SUCCESS) << r.body;
  ASSERT_EQ(array.size(), 20u);
  std::size_t i = 0;
  for (const simdjson::dom::element e : array) {
    simdjson::dom::object o;
    ASSERT_EQ(e.get_object().get(o), simdjson::SUCCESS);
    // Exactly instId and ordId, with no further member.
    EXPECT_EQ(o.size(), 2u);
    std::string_view inst;
    std::string_view ord;
    ASSERT_EQ(o["instId"].get_string().get(inst), simdjson::SUCCESS);
    ASSERT_EQ(o["ordId"].get_string().get(ord), simdjson::SUCCESS);
    EXPECT_EQ(inst, "BTC-USDT");
    // i moves in step with the elements, so a swapped, repeated or lost entry shows up here as a
    // wrong id.
    EXPECT_EQ(ord, ids[i]);
    ++i;
  }

  // One request serves three refusals in a row: too many entries, none, and a null pointer with a
  // count of 1. Each must leave the sentinel whole for the next check to hold.
  RestRequest refused = cancel_sentinel();
  EXPECT_FALSE(cancel_batch_request(entries.data(), 21, refused));
  cancel_expect_untouched(refused);
  EXPECT_FALSE(cancel_batch_request(entries.data(), 0, refused));
  cancel_expect_untouched(refused);
  EXPECT_FALSE(cancel_batch_request(nullptr, 1, refused));
  cancel_expect_untouched(refused);
}

// {"instId":"A","ordId":"<n>"} is 25 + n bytes: n = 135 fills the 160-byte object
// exactly; one more byte, or an escape that doubles a character, does not fit.
TEST(OkxCancelRequestsTest, BatchObjectMustFitItsBuffer) {
  struct Case {
    const char* name;
    std::string ord_id;
    bool ok;
  };
  // The limit counts escaped bytes. 134 digits and a quote become 136 bytes, so the object needs
  // 161 and is refused. 129 digits and the control character become 129 + 6 = 135, which fills the
  // 160 bytes exactly.
  const Case cases[] = {
      {"exactly 160 bytes", std::string(135, '9'), true},
      {"161 bytes", std::string(136, '9'), false},
      {"an escape past the end", std::string(134, '9') + "\"", false},
      {"a control character as \\u00xx", std::string(129, '9') + "\x01", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good entry first: a later entry that does not fit refuses the whole batch.
    const CancelEntry entries[] = {{"A", "1"}, {"A", c.ord_id}};
    RestRequest r = cancel_sentinel();
    ASSERT_EQ(cancel_batch_request(entries, 2, r), c.ok);
    if (!c.ok) {
      // On refusal, not even the first entry, which does fit, may show in the request.
      cancel_expect_untouched(r);
    } else {
      // Bracket, first object (25 + 1 bytes), comma, full object, bracket: 189 bytes.
      EXPECT_EQ(r.body.size(), 1 + 26 + 1 + 160 + 1) << r.body;
    }
  }
}

// ---- orders-pending ----

TEST(OkxCancelRequestsTest, OrdersPendingTarget) {
  struct Case {
    const char* inst_type;
    const char* after;
    const char* target;
  };
  // An empty argument leaves its parameter out altogether instead of sending it without a value.
  // limit=100 is in every target, and the separators must stay right with or without instType in
  // front.
  const Case cases[] = {
      {"", "", "/api/v5/trade/orders-pending?limit=100"},
      {"SWAP", "", "/api/v5/trade/orders-pending?instType=SWAP&limit=100"},
      {"", "590908157585625111", "/api/v5/trade/orders-pending?limit=100&after=590908157585625111"},
      {"SWAP", "590908157585625111",
       "/api/v5/trade/orders-pending?instType=SWAP&limit=100&after=590908157585625111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RestRequest r = cancel_sentinel();
    // This builder returns nothing, so there is no refusal to check; the sentinel shows that the
    // old body is emptied for a GET.
    orders_pending_target(c.inst_type, c.after, r);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, "");
  }
}

// Wraps rows in a successful envelope. The text goes in as it is, so the caller writes the commas
// between rows and can also pass a row that is not an object.
std::string cancel_page(const std::string& rows) {
  return R"({"code":"0","msg":"","data":[)" + rows + "]}";
}

TEST(OkxCancelRequestsTest, OrdersPendingReadsARow) {
  // A row as the venue sends it, trimmed.
  const std::string row =
      R"({"accFillSz":"0.25","avgPx":"","cTime":"1724733617998","category":"normal",)"
      R"("clOrdId":"q1a2b3","fee":"0","feeCcy":"USDT","instId":"BTC-USDT-SWAP",)"
      R"("instType":"SWAP","ordId":"1753197687182819328","ordType":"limit","posSide":"net",)"
      R"("px":"61234.5","side":"buy","state":"partially_filled","sz":"1.5","tdMode":"cross",)"
      R"("uTime":"1724733617998"})";
  // An empty px, and no clOrdId, state or accFillSz: the row must still be accepted, with empty
  // texts and zeros in their place.
  const std::string market = R"({"instId":"ETH-USDT","ordId":"2","px":"","sz":"3","side":"sell"})";
  std::vector<PendingOrderRow> rows;
  ASSERT_EQ(parse_orders_pending(cancel_page(row + "," + market), rows), "");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].inst_id, "BTC-USDT-SWAP");
  EXPECT_EQ(rows[0].ord_id, "1753197687182819328");
  EXPECT_EQ(rows[0].cl_ord_id, "q1a2b3");
  EXPECT_EQ(rows[0].side, "buy");
  EXPECT_EQ(rows[0].state, "partially_filled");
  // Decimals are scaled by 10^8: 61234.5 becomes 6'123'450'000'000, 1.5 becomes 150'000'000 and
  // 0.25 becomes 25'000'000.
  EXPECT_EQ(rows[0].px, 6'123'450'000'000);
  EXPECT_EQ(rows[0].sz, 150'000'000);
  EXPECT_EQ(rows[0].acc_fill_sz, 25'000'000);
  EXPECT_EQ(rows[1].inst_id, "ETH-USDT");
  EXPECT_EQ(rows[1].cl_ord_id, "");
  EXPECT_EQ(rows[1].state, "");
  EXPECT_EQ(rows[1].px, 0);
  EXPECT_EQ(rows[1].sz, 300'000'000);
  EXPECT_EQ(rows[1].acc_fill_sz, 0);
}

TEST(OkxCancelRequestsTest, OrdersPendingRowMembers) {
  // px, sz and acc are compared only when error is empty.
  struct Case {
    const char* name;
    std::string row;
    const char* error;
    int64_t px;
    int64_t sz;
    int64_t acc;
  };
  // The members fall into two groups. instId, ordId and sz are required, and a missing, empty or
  // wrongly typed one refuses the row. px and accFillSz are optional and read as 0 when unusable.
  // The scale has eight decimals, so 0.00000001 is 1, the smallest step, while a ninth decimal
  // makes sz an error and px a 0. A caller cannot tell a px of 0 from one that was unreadable.
  const Case cases[] = {
      {"no px", R"({"instId":"A","ordId":"7","sz":"1"})", "", 0, 100'000'000, 0},
      {"px not a decimal", R"({"instId":"A","ordId":"7","px":"x","sz":"1"})", "", 0, 100'000'000,
       0},
      {"px a JSON number", R"({"instId":"A","ordId":"7","px":5,"sz":"1"})", "", 0, 100'000'000, 0},
      {"px of nine decimals", R"({"instId":"A","ordId":"7","px":"1.000000001","sz":"1"})", "", 0,
       100'000'000, 0},
      {"accFillSz bad", R"({"instId":"A","ordId":"7","sz":"1","accFillSz":"1e2"})", "", 0,
       100'000'000, 0},
      {"accFillSz empty", R"({"instId":"A","ordId":"7","sz":"1","accFillSz":""})", "", 0,
       100'000'000, 0},
      {"members in any order", R"({"sz":"0.00000001","ordId":"7","px":"-2","instId":"A"})", "",
       -200'000'000, 1, 0},
      {"no sz", R"({"instId":"A","ordId":"7","px":"1"})", "orders-pending: bad sz for 7", 0, 0, 0},
      {"sz empty", R"({"instId":"A","ordId":"7","sz":""})", "orders-pending: bad sz for 7", 0, 0,
       0},
      {"sz a JSON number", R"({"instId":"A","ordId":"7","sz":1})", "orders-pending: bad sz for 7",
       0, 0, 0},
      {"sz of nine decimals", R"({"instId":"A","ordId":"7","sz":"0.000000001"})",
       "orders-pending: bad sz for 7", 0, 0, 0},
      {"no ordId", R"({"instId":"A","sz":"1"})", "orders-pending: entry without ids", 0, 0, 0},
      {"ordId a JSON number", R"({"instId":"A","ordId":7,"sz":"1"})",
       "orders-pending: entry without ids", 0, 0, 0},
      {"instId empty", R"({"instId":"","ordId":"7","sz":"1"})", "orders-pending: entry without ids",
       0, 0, 0},
      {"row not an object", R"("A")", "orders-pending: entry without ids", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PendingOrderRow> rows;
    EXPECT_EQ(parse_orders_pending(cancel_page(c.row), rows), c.error);
    // After an error there is no row to compare, since each page here has a single row.
    if (*c.error != '\0') continue;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].px, c.px);
    EXPECT_EQ(rows[0].sz, c.sz);
    EXPECT_EQ(rows[0].acc_fill_sz, c.acc);
  }
}

TEST(OkxCancelRequestsTest, OrdersPendingStopsAtTheFirstBadRow) {
  std::vector<PendingOrderRow> rows;
  // The second of three rows lacks sz. The first must be kept and the third, though good, must not
  // be read.
  const std::string body =
      cancel_page(R"({"instId":"A","ordId":"1","sz":"1"},{"instId":"A","ordId":"2"},)"
                  R"({"instId":"A","ordId":"3","sz":"1"})");
  EXPECT_EQ(parse_orders_pending(body, rows), "orders-pending: bad sz for 2");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ord_id, "1");

  // The envelope's texts come back as they are.
  rows.clear();
  EXPECT_EQ(parse_orders_pending(R"({"code":"50011","msg":"Too Many Requests","data":[]})", rows),
            "orders-pending: code 50011 Too Many Requests");
  EXPECT_EQ(parse_orders_pending("<html>", rows), "orders-pending: invalid JSON");
  // Neither a refusal by the venue nor a body that is not JSON adds a row.
  EXPECT_TRUE(rows.empty());
}

// ---- the cancel-batch-orders reply ----

TEST(OkxCancelRequestsTest, BatchReply) {
  // error is for the reply as a whole, failures for single orders; a reply can have an empty error
  // and still list failures.
  struct Case {
    const char* name;
    std::string body;
    const char* error;
    std::vector<std::string> failures;
  };
  // Once data has elements, each sCode decides for its own order and the outer code no longer
  // matters. 0, 51400, 51401 and 51402 mean nothing is left to cancel; other codes give a line of
  // ordId, sCode as received and sMsg. Missing or non-string members become empty, hence "12:  "
  // with two blanks. Only leading digits are read: "51400 " counts as 51400, but "-0" has none and
  // is a failure. Without elements, the outer code decides.
  const Case cases[] = {
      {"all cancelled",
       R"({"code":"0","msg":"","data":[{"clOrdId":"","ordId":"11","sCode":"0","sMsg":""},)"
       R"({"clOrdId":"","ordId":"12","sCode":"0","sMsg":""}]})",
       "",
       {}},
      {"partial code with every order gone",
       R"({"code":"1","msg":"All operations failed","data":[{"ordId":"11","sCode":"51400",)"
       R"("sMsg":"Cancellation failed as the order has been filled"},{"ordId":"12","sCode":"0"}]})",
       "",
       {}},
      // Already cancelled or completed: nothing of the order is left to cancel.
      {"already cancelled or completed",
       R"({"code":"1","msg":"All operations failed","data":[{"ordId":"11","sCode":"51401",)"
       R"("sMsg":"Order has been canceled"},{"ordId":"12","sCode":"51402"},)"
       R"({"ordId":"13","sCode":"51403","sMsg":"x"}]})",
       "",
       {"13: 51403 x"}},
      {"one order still live",
       R"({"code":"0","msg":"","data":[{"ordId":"11","sCode":"0","sMsg":""},)"
       R"({"ordId":"12","sCode":"51000","sMsg":"Parameter ordId error"}]})",
       "",
       {"12: 51000 Parameter ordId error"}},
      {"only the leading digits of sCode count",
       R"({"code":"2","data":[{"ordId":"11","sCode":"51000x","sMsg":"m"},)"
       R"({"ordId":"12","sCode":"51400 ","sMsg":"m"},{"ordId":"13","sCode":"0.0"}]})",
       "",
       {"11: 51000x m"}},
      {"sCode unreadable",
       R"({"code":"1","data":[{"ordId":"11","sCode":"","sMsg":"a"},{"ordId":"12","sCode":0},)"
       R"({"ordId":"13","sCode":"-0"},{"ordId":"14","sCode":"1051400"},{"sCode":"x5"}]})",
       "",
       {"11:  a", "12:  ", "13: -0 ", "14: 1051400 ", ": x5 "}},
      {"a code beyond the cap is not read as 0",
       R"({"code":"1","data":[{"ordId":"11","sCode":"10000000000000000000000000000000"}]})",
       "",
       {"11: 10000000000000000000000000000000 "}},
      {"an element that is not an object", R"({"code":"1","data":["x"]})", "", {":  "}},
      {"no data and code 0", R"({"code":"0","msg":""})", "", {}},
      {"empty data and code 0", R"({"code":"0","msg":"","data":[]})", "", {}},
      {"empty data and a refusal",
       R"({"code":"50013","msg":"System is busy","data":[]})",
       "cancel-batch-orders: code 50013 System is busy",
       {}},
      {"data not an array",
       R"({"code":"50014","data":{"ordId":"1"}})",
       "cancel-batch-orders: code 50014 ",
       {}},
      {"code is a JSON number",
       R"({"code":0,"data":[{"ordId":"11","sCode":"0"}]})",
       "cancel-batch-orders: missing code",
       {}},
      {"no code",
       R"({"data":[{"ordId":"11","sCode":"1"}]})",
       "cancel-batch-orders: missing code",
       {}},
      {"root an array", R"([{"code":"0"}])", "cancel-batch-orders: missing code", {}},
      {"not JSON", "Bad Gateway", "cancel-batch-orders: invalid JSON", {}},
      {"empty body", "", "cancel-batch-orders: invalid JSON", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry already in the list must survive, which shows that the reader appends and does not
    // clear. A caller can so gather the failures of several batches in one list.
    std::vector<std::string> failures{"earlier"};
    EXPECT_EQ(parse_cancel_batch_reply(c.body, failures), c.error);
    std::vector<std::string> want{"earlier"};
    want.insert(want.end(), c.failures.begin(), c.failures.end());
    // Compares the order too: failures follow the order of the elements in data.
    EXPECT_EQ(failures, want);
  }
}

// The body is read by its length, not up to a terminator.
TEST(OkxCancelRequestsTest, BatchReplyIsTakenByLength) {
  const std::string text = R"({"code":"0","data":[]}{"code":"1"})";
  std::vector<std::string> failures;
  // The first 22 bytes are exactly the first object. The full text has a second object right
  // behind it, which is not one valid JSON document.
  EXPECT_EQ(parse_cancel_batch_reply(std::string_view(text).substr(0, 22), failures), "");
  EXPECT_EQ(parse_cancel_batch_reply(text, failures), "cancel-batch-orders: invalid JSON");
}

}  // namespace
}  // namespace quovix::venues::okx
