#include "venues/bybit/trade_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quovix::venues::bybit {
namespace {

constexpr std::string_view kTfBody = R"({"category":"spot","symbol":"BTCUSDT","orderId":"7"})";

std::string tf_write(uint8_t kind, std::size_t capacity = 1024, int64_t ts = 1'700'000'000'000,
                     int32_t window = 5000) {
  char out[1024];
  const std::size_t n =
      write_trade_frame(kind, 0xabcdef123456, 7, ts, window, kTfBody, out, capacity);
  EXPECT_LE(n, capacity);
  return std::string(out, n);
}

TEST(BybitTradeFrame, EachKindHasItsOpAndLetter) {
  const struct {
    uint8_t kind;
    const char* op;
    char letter;
  } cases[] = {{0, "order.create", 'n'}, {1, "order.cancel", 'c'}, {2, "order.amend", 'r'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(tf_write(c.kind), std::string(R"({"reqId":")") + c.letter +
                                    R"(qvabcdef123456-7","header":{"X-BAPI-TIMESTAMP":)"
                                    R"("1700000000000","X-BAPI-RECV-WINDOW":"5000"},"op":")" +
                                    c.op + R"(","args":[)" + std::string(kTfBody) + "]}");
  }
}

TEST(BybitTradeFrame, RefusesWhatItCannotWriteWhole) {
  const std::size_t whole = tf_write(0).size();
  EXPECT_EQ(tf_write(0, whole).size(), whole);
  EXPECT_EQ(tf_write(0, whole - 1), "");  // never a cut frame
  EXPECT_EQ(tf_write(3), "");             // no such kind
  EXPECT_EQ(tf_write(0, 1024, -1), "");
  EXPECT_EQ(tf_write(0, 1024, 0, -1), "");
  EXPECT_NE(tf_write(0, 1024, 0, 0).find(R"("X-BAPI-TIMESTAMP":"0","X-BAPI-RECV-WINDOW":"0")"),
            std::string::npos);
}

// "reqId ... If passed, it can't be duplicated, otherwise you will get 20006", and at most
// 36 characters (https://bybit-exchange.github.io/docs/v5/websocket/trade/guideline).
TEST(BybitTradeFrame, EveryAttemptHasItsOwnReqIdDecodedBackToTheOrder) {
  const struct {
    char letter;
    uint64_t id;
    uint64_t attempt;
    const char* text;
  } cases[] = {
      {'c', 0xabcdef123456, 1, "cqvabcdef123456-1"},
      {'c', 0xabcdef123456, 2, "cqvabcdef123456-2"},
      {'n', 1, 0, "nqv000000000001-0"},
      {'r', 0xffffffffffff, UINT64_MAX, "rqvffffffffffff-18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TradeRequestId id = encode_trade_request_id(c.letter, c.id, c.attempt);
    EXPECT_EQ(id.view(), c.text);
    EXPECT_LE(id.view().size(), 36u);
    const DecodedRequestId back = decode_trade_request_id(id.view());
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.letter, c.letter);
    EXPECT_EQ(back.client_order_id, c.id);
  }
  // The bare request id is still this system's.
  EXPECT_EQ(decode_trade_request_id("cqvabcdef123456").client_order_id, 0xabcdef123456u);
}

TEST(BybitTradeFrame, ReqIdsThisSystemDidNotWriteAreNotDecoded) {
  for (const char* text : {"cqvabcdef123456-", "cqvabcdef123456x1", "cqvabcdef123456-1a",
                           "cqvabcdef123456--1", "cqvabcdef123456-184467440737095516150",
                           "xqvabcdef123456-1", "cqvABCDEF123456-1", "someone-else-1", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_trade_request_id(text).ok);
  }
}

}  // namespace
}  // namespace quovix::venues::bybit
