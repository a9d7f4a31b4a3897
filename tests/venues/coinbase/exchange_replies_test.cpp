/*
 * Table-driven checks of how Coinbase Exchange REST replies become verdicts, order records and
 * lists of cancelled ids. An HTTP status and message text are weighed together into a reject
 * reason plus a policy for the caller. The parsers take a raw body, fill an out-parameter and
 * return an error text, where the empty string means success. The tests also pin what is left in
 * the out-parameter after a failure, because callers can see it. They share only constants, so
 * they can run in any order.
 */
#include "venues/coinbase/exchange_replies.hpp"

#include <gtest/gtest.h>

#include <simdjson.h>

#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::coinbase {
namespace {

using R = RejectReason;
using P = RestPolicy;

// One row of classifier input and the verdict expected for it. Rows carry no name, so the failure
// output identifies them by status and message.
struct ErtClassCase {
  int32_t status;
  std::string_view message;
  R reason;
  P error_class;
};

// Each group shows one rule against the rules behind it, so a reordering shows up.
constexpr ErtClassCase kErtClassCases[] = {
    // 2xx: nothing, whatever the text says.
    {200, "", R::None, P::None},
    {204, "rate limit", R::None, P::None},
    {299, "invalid signature", R::None, P::None},
    {199, "", R::VenueReject, P::None},
    {300, "", R::VenueReject, P::None},
    // 429, or the text, is a rate limit before any other reading.
    {429, "", R::VenueRateLimit, P::RateLimited},
    {429, "request timestamp expired", R::VenueRateLimit, P::RateLimited},
    {400, "Rate Limit exceeded", R::VenueRateLimit, P::RateLimited},
    {401, "rate limit", R::VenueRateLimit, P::RateLimited},
    {503, "RATE LIMIT", R::VenueRateLimit, P::RateLimited},
    {400, "ratelimit", R::VenueReject, P::None},
    // A refused timestamp asks for the clock, before the fatal statuses and texts.
    {401, "request timestamp expired", R::VenueReject, P::ClockRefresh},
    {400, "TimeStamp too old", R::VenueReject, P::ClockRefresh},
    {400, "invalid timestamp, invalid signature", R::VenueReject, P::ClockRefresh},
    // Credentials and account: fatal.
    {401, "", R::VenueReject, P::Fatal},
    {403, "Forbidden", R::VenueReject, P::Fatal},
    {403, "insufficient funds", R::VenueReject, P::Fatal},
    {400, "Invalid Signature", R::VenueReject, P::Fatal},
    {400, "invalid API key", R::VenueReject, P::Fatal},
    {500, "INVALID PASSPHRASE", R::VenueReject, P::Fatal},
    // The balance, tick, lot and notional texts come before 404 and 5xx.
    {400, "Insufficient funds", R::InsufficientBalance, P::None},
    {404, "insufficient funds", R::InsufficientBalance, P::None},
    {500, "insufficient funds", R::InsufficientBalance, P::None},
    {400, "insufficient fund", R::VenueReject, P::None},
    {400, "Price is too accurate", R::InvalidTick, P::Precision},
    {400, "price is too small", R::InvalidTick, P::Precision},
    {404, "price is too large", R::InvalidTick, P::Precision},
    {400, "size is too accurate", R::InvalidLot, P::Precision},
    {400, "Size is too small", R::InvalidLot, P::Precision},
    {500, "size is too large", R::InvalidLot, P::Precision},
    {400, "price is too small, size is too small", R::InvalidTick, P::Precision},
    {400, "size is too small, funds is too small", R::InvalidLot, P::Precision},
    {400, "Funds is too small", R::BelowMinNotional, P::None},
    {404, "min_market_funds", R::BelowMinNotional, P::None},
    {400, "funds is too small; order not found", R::BelowMinNotional, P::None},
    // Unknown orders, before the product mode texts and 5xx.
    {404, "", R::VenueUnknownOrder, P::None},
    {400, "Order NOT FOUND", R::VenueUnknownOrder, P::None},
    {400, "order already done", R::VenueUnknownOrder, P::None},
    {502, "not found", R::VenueUnknownOrder, P::None},
    {404, "post only mode", R::VenueUnknownOrder, P::None},
    // The product's mode: a plain reject, also on a 5xx.
    {400, "Post Only mode", R::VenueReject, P::None},
    {400, "cancel only", R::VenueReject, P::None},
    {400, "limit only", R::VenueReject, P::None},
    {500, "Trading Disabled", R::VenueReject, P::None},
    // 5xx backs off; anything else is a plain reject.
    {500, "", R::VenueReject, P::Backoff},
    {503, "Service Unavailable", R::VenueReject, P::Backoff},
    {599, "internal error", R::VenueReject, P::Backoff},
    {400, "", R::VenueReject, P::None},
    {400, "bad request", R::VenueReject, P::None},
    {402, "", R::VenueReject, P::None},
    {0, "", R::VenueReject, P::None},
    {-1, "timeout", R::VenueReject, P::None},
};

// A reply can satisfy several rules at once, and the verdict comes from the first that holds. For
// example, status 400 with "price is too small, size is too small" fits both the tick and the lot
// texts and must give InvalidTick, since price is tried before size. EXPECT is used instead of
// ASSERT so that one wrong row does not hide the rows after it.
TEST(ExchangeReplies, ClassifierTakesTheFirstRuleThatHolds) {
  for (const ErtClassCase& c : kErtClassCases) {
    const RejectVerdict v = classify_exchange_error(c.status, c.message);
    EXPECT_EQ(v.reason(), c.reason) << c.status << " " << c.message;
    EXPECT_EQ(v.error_class(), c.error_class) << c.status << " " << c.message;
  }
}

// The reason sits in the low byte and the class in the bits from 8 up, and the shift binds tighter
// than the OR. For 429 that is 67 + 2 * 256 = 579; for 401 it is 64 + 7 * 256 = 1856. The numbers
// are written out on purpose, so renumbering either enum fails here even though the table above
// would still pass.
TEST(ExchangeReplies, VerdictPacksReasonAndClassInOneWord) {
  EXPECT_EQ(classify_exchange_error(429, "").word, 67u | 2u << 8);
  EXPECT_EQ(classify_exchange_error(401, "").word, 64u | 7u << 8);
  EXPECT_EQ(classify_exchange_error(400, "price is too small").word, 4u | 5u << 8);
  EXPECT_EQ(classify_exchange_error(200, "").word, 0u);
  // A verdict built by hand from its two parts must compare equal to the one the classifier
  // returns for the same parts.
  EXPECT_EQ(RejectVerdict::of(R::VenueReject, P::Backoff), classify_exchange_error(500, ""));
}

// The message is taken from a string member of the root object. Every other shape gives an empty
// text instead of an error, so a caller cannot tell a missing message from an empty one by this
// result.
TEST(ExchangeReplies, ReplyMessageIsTheRootsStringMessageOnly) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  // The rows go from readable objects to wrong member types, wrong roots and bodies that are not
  // JSON. A nested "message" is not searched for. In the last row the object by itself would give
  // "a", but the text after it makes the whole body invalid, so the result is empty.
  const Case cases[] = {
      {R"({"message":"Insufficient funds"})", "Insufficient funds"},
      {R"({"id":"x","message":"order not found","error":"e"})", "order not found"},
      {R"({"message":""})", ""},
      {R"({"message":5})", ""},
      {R"({"message":null})", ""},
      {R"({"message":{"message":"inner"}})", ""},
      {R"({"error":"only an error"})", ""},
      {R"(["message","Insufficient funds"])", ""},
      {R"([{"message":"in an array"}])", ""},
      {R"("message")", ""},
      {"Service Unavailable", ""},
      {"<html>502</html>", ""},
      {"", ""},
      {R"({"message":"cut)", ""},
      {R"({"message":"a"} trailing)", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_message(c.body), c.message) << c.body;
}

// An order with every member the record reads, each with a value that differs from the record's
// default. The price uses all eight decimals, so a lost digit would show.
constexpr std::string_view kErtFullOrder = R"({
  "id": "d0c5340b-6d6c-49d9-b567-48c4bfca13d2",
  "client_oid": "71760000-0000-4000-8000-00000000002a",
  "product_id": "BTC-USD",
  "side": "buy",
  "type": "limit",
  "status": "pending",
  "reject_reason": "post only",
  "price": "30000.12345678",
  "size": "0.01000000",
  "filled_size": "0.005",
  "post_only": true,
  "created_at": "2024-05-01T10:00:00.5Z"
})";

// 2024-05-01T10:00:00.5Z, from python3 datetime.
constexpr int64_t kErtCreatedNs = 1'714'557'600'500'000'000;

// Success is the empty string, so the first check must hold before the member checks mean
// anything.
TEST(ExchangeReplies, OrderReplyReadsEveryMember) {
  OrderRecord r;
  EXPECT_EQ(parse_order_reply(kErtFullOrder, r), "");
  EXPECT_EQ(r.id, "d0c5340b-6d6c-49d9-b567-48c4bfca13d2");
  EXPECT_EQ(r.client_oid, "71760000-0000-4000-8000-00000000002a");
  EXPECT_EQ(r.product_id, "BTC-USD");
  EXPECT_EQ(r.side, "buy");
  EXPECT_EQ(r.type, "limit");
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.reject_reason, "post only");
  // Prices and sizes are integers in units of 10^-8. 30000.12345678 becomes 3,000,012,345,678 and
  // 0.01000000 becomes 1,000,000; the shorter "0.005" is scaled the same way to 500,000.
  EXPECT_EQ(r.price, 3'000'012'345'678);
  EXPECT_EQ(r.size, 1'000'000);
  EXPECT_EQ(r.filled_size, 500'000);
  EXPECT_EQ(r.created_at, kErtCreatedNs);
}

// Failures are told apart in steps. A body that is not exactly one JSON value is invalid JSON,
// which includes two objects in a row. Without an "id", a string "message" is passed on behind the
// "order: " prefix, even when it is empty. What remains is an unexpected reply.
TEST(ExchangeReplies, OrderReplyFailureTexts) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "order: invalid JSON"},
      {"{", "order: invalid JSON"},
      {"Bad Gateway", "order: invalid JSON"},
      {R"({"id":"a"} {"id":"b"})", "order: invalid JSON"},
      {R"({"message":"Insufficient funds"})", "order: Insufficient funds"},
      {R"({"message":""})", "order: "},
      {R"({"message":7})", "order: unexpected reply"},
      {"{}", "order: unexpected reply"},
      {R"([{"id":"d0c5340b-6d6c-49d9-b567-48c4bfca13d2"}])", "order: unexpected reply"},
      {R"("d0c5340b-6d6c-49d9-b567-48c4bfca13d2")", "order: unexpected reply"},
      {"null", "order: unexpected reply"},
      // The member test passes for an "id" of any type; the record reader then refuses it.
      {R"({"id":"","message":"ignored","product_id":"BTC-USD"})", "order: order without id"},
      {R"({"id":5,"product_id":"BTC-USD"})", "order: order without id"},
      {R"({"id":null})", "order: order without id"},
      {R"({"id":["x"]})", "order: order without id"},
  };
  for (const Case& c : cases) {
    OrderRecord r;
    // A marker value set before the call. Two rows carry a product_id of their own, so the marker
    // would be overwritten if reading went on after the id was refused.
    r.product_id = "kept";
    EXPECT_EQ(parse_order_reply(c.body, r), c.error) << c.body;
    EXPECT_EQ(r.id, "") << c.body;
    EXPECT_EQ(r.product_id, "kept") << c.body;  // nothing past the id is read
  }
}

// A price or size that cannot be read is not an error: the reply still succeeds and the field
// keeps what it held. The size here is the JSON number 0.5, not a string, and counts as unreadable
// too.
TEST(ExchangeReplies, UnreadableNumbersKeepTheRecordsValues) {
  constexpr std::string_view body =
      R"({"id":"x-1","price":"abc","size":0.5,"filled_size":"","side":1,"status":null})";
  // With a new record, keeping the old value means the default 0, so this half alone could not
  // tell "kept" from "reset to 0".
  OrderRecord fresh;
  ASSERT_EQ(parse_order_reply(body, fresh), "");
  EXPECT_EQ(fresh.id, "x-1");
  EXPECT_EQ(fresh.price, 0);
  EXPECT_EQ(fresh.size, 0);
  EXPECT_EQ(fresh.filled_size, 0);
  EXPECT_EQ(fresh.side, "");
  EXPECT_EQ(fresh.status, "");

  // The record is reused with nonzero numbers to settle that question. Numbers survive an
  // unreadable member, while a text member of the wrong type is replaced by an empty string.
  OrderRecord used;
  used.price = 7;
  used.size = 8;
  used.filled_size = 9;
  used.side = "sell";
  ASSERT_EQ(parse_order_reply(body, used), "");
  EXPECT_EQ(used.price, 7);
  EXPECT_EQ(used.size, 8);
  EXPECT_EQ(used.filled_size, 9);
  EXPECT_EQ(used.side, "");  // texts are always written
}

// Unlike prices and sizes, the creation time is written on every successful reply, with 0 standing
// for no usable time. A reused record therefore cannot carry over the time of an earlier order.
TEST(ExchangeReplies, CreatedAtIsNanosecondsOrZero) {
  struct Case {
    // The text brings its own leading comma, so an empty member still leaves a valid object when
    // the closing brace is added.
    std::string_view member;  // text after "id" in the object
    int64_t created_at;
  };
  // Both a "T" and a space between date and time are read. Times before 1970 give 0, and so does
  // the epoch itself, which makes it indistinguishable from an unreadable time. The bare number
  // 1714557600 is not taken as seconds.
  const Case cases[] = {
      {R"(,"created_at":"2024-05-01T10:00:00.5Z")", kErtCreatedNs},
      {R"(,"created_at":"2024-05-01 10:00:00.500000Z")", kErtCreatedNs},
      {R"(,"created_at":"1970-01-01T00:00:01Z")", 1'000'000'000},
      {R"(,"created_at":"yesterday")", 0},
      {R"(,"created_at":"2024-13-01T10:00:00Z")", 0},
      {R"(,"created_at":"1969-12-31T23:59:59Z")", 0},
      {R"(,"created_at":"1970-01-01T00:00:00Z")", 0},
      {R"(,"created_at":"")", 0},
      {R"(,"created_at":1714557600)", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    const std::string body = std::string(R"({"id":"o-1")") + std::string(c.member) + "}";
    OrderRecord r;
    r.created_at = 99;  // absent or unreadable writes 0, not the previous value
    ASSERT_EQ(parse_order_reply(body, r), "") << body;
    EXPECT_EQ(r.created_at, c.created_at) << body;
  }
}

TEST(ExchangeReplies, OrderRecordReadsAnElementOfAParsedPage) {
  // The parser owns the memory the elements point into, so it has to outlive the loop below. The
  // input string may be a temporary, because the simdjson DOM keeps its own copy of the strings.
  simdjson::dom::parser parser;
  simdjson::dom::element page;
  ASSERT_EQ(parser.parse(std::string(R"([{"id":"a","size":"2"},{"id":""},5])")).get(page),
            simdjson::SUCCESS);
  std::vector<std::string> errors;
  std::vector<int64_t> sizes;
  // A new record for each element, so the sizes of the two refused elements show the default 0 and
  // not the 200,000,000 read from the first.
  for (const simdjson::dom::element e : page.get_array()) {
    OrderRecord r;
    // The element reader returns its text without the "order: " prefix that parse_order_reply puts
    // in front.
    errors.push_back(parse_order_record(e, r));
    sizes.push_back(r.size);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"", "order without id", "order without id"}));
  EXPECT_EQ(sizes, (std::vector<int64_t>{200'000'000, 0, 0}));
}

// Ids are added behind what the vector already holds. A failure in the middle of an array does not
// take back the ids added before it, so a caller must not read an error as "nothing was added".
TEST(ExchangeReplies, CancelledIdsAppendInOrder) {
  struct Case {
    std::string_view body;
    std::string_view error;
    std::vector<std::string> ids;  // after "pre", which is there before every call
  };
  // The root may be an array of strings or one bare string, and an empty string counts as an id.
  // In ["a",5,"c"] reading stops at the 5, which leaves "a" in place and never reaches "c". The
  // cut-off ["a", is refused while parsing, so nothing is added.
  const Case cases[] = {
      {R"(["a","b","c"])", "", {"a", "b", "c"}},
      {R"("d0c5340b-6d6c-49d9-b567-48c4bfca13d2")", "", {"d0c5340b-6d6c-49d9-b567-48c4bfca13d2"}},
      {R"("")", "", {""}},
      {"[]", "", {}},
      {R"(["a",5,"c"])", "ids: not a string", {"a"}},
      {R"(["a","b",null])", "ids: not a string", {"a", "b"}},
      {R"([["a"]])", "ids: not a string", {}},
      {"", "ids: invalid JSON", {}},
      {R"(["a",)", "ids: invalid JSON", {}},
      {"Internal Server Error", "ids: invalid JSON", {}},
      {R"({"message":"order not found"})", "ids: order not found", {}},
      {R"({"message":1})", "ids: unexpected reply", {}},
      {"{}", "ids: unexpected reply", {}},
      {"5", "ids: unexpected reply", {}},
      {"null", "ids: unexpected reply", {}},
      {"true", "ids: unexpected reply", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out{"pre"};
    EXPECT_EQ(parse_cancelled_ids(c.body, out), c.error) << c.body;
    std::vector<std::string> want{"pre"};
    want.insert(want.end(), c.ids.begin(), c.ids.end());
    EXPECT_EQ(out, want) << c.body;
  }
}

// This maps the reason text of an order the venue rejected, and is narrower than
// classify_exchange_error: "price is too small" is a plain VenueReject here, not InvalidTick.
TEST(ExchangeReplies, RejectedOrderReasonFromTheVenuesText) {
  struct Case {
    std::string_view text;
    R reason;
  };
  // Case does not matter, and "post only" may be joined by a space or an underscore but not run
  // together. When post-only and balance texts both occur, post-only wins.
  const Case cases[] = {
      {"post only", R::PostOnlyWouldCross},
      {"Post Only would cross", R::PostOnlyWouldCross},
      {"POST_ONLY", R::PostOnlyWouldCross},
      {"post only; insufficient funds", R::PostOnlyWouldCross},
      {"insufficient funds", R::InsufficientBalance},
      {"Insufficient balance", R::InsufficientBalance},
      {"postonly", R::VenueReject},
      {"price is too small", R::VenueReject},
      {"", R::VenueReject},
  };
  for (const Case& c : cases) EXPECT_EQ(rejected_order_reason(c.text), c.reason) << c.text;
}

}  // namespace
}  // namespace quovix::venues::coinbase
