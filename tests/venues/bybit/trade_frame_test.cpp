#include "quovix/venues/bybit/trade_frame.hpp"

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
  const std::size_t n = write_trade_frame(kind, 0xabcdef123456, ts, window, kTfBody, out, capacity);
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
                                    R"(qvabcdef123456","header":{"X-BAPI-TIMESTAMP":)"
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

}  // namespace
}  // namespace quovix::venues::bybit
