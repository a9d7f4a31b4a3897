// The Hyperliquid readers over the messages the venue's documentation gives, verbatim, each
// with its page. The subscriptions page gives l2Book, trades, orderUpdates and userFills only
// as TypeScript interfaces (WsBook, WsTrade[], WsOrder[], WsUserFills), with no example
// message; those readers keep their own fixtures.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "venues/hyperliquid/md_messages.hpp"
#include "venues/hyperliquid/trade_replies.hpp"

namespace quovix::venues::hyperliquid {
namespace documented_test {
namespace {

constexpr uint8_t kDocVenue = 9;
constexpr uint32_t kDocEth = 7;
constexpr uint32_t kDocSol = 8;

// https://hyperliquid.gitbook.io/hyperliquid-docs/for-developers/api/websocket ("Example
// from command line", the server's answer to a trades subscription).
constexpr std::string_view kDocSubscriptionResponse =
    R"({"channel":"subscriptionResponse","data":{"method":"subscribe","subscription":{"type":"trades","coin":"SOL"}}})";

// https://hyperliquid.gitbook.io/hyperliquid-docs/for-developers/api/websocket/post-requests
// (Examples, "Sample response" to the L2Book info request). The page writes "<number>" for
// the id and the time; here they are the request's id 123 and a time, the rest as printed.
constexpr std::string_view kDocPostL2BookReply = R"({
  "channel": "post",
  "data": {
    "id": 123,
    "response": {
      "type": "info",
      "payload": {
        "type": "l2Book",
        "data": {
          "coin": "ETH",
          "time": 1700000000000,
          "levels": [
            [{"px":"3007.1","sz":"2.7954","n":1}],
            [{"px":"3040.1","sz":"3.9499","n":1}]
          ]
        }
      }
    }
  }
})";

struct DocMdRig {
  DocMdRig() : decoder(&index, kDocVenue, {}) {
    EXPECT_EQ(index.insert(kDocVenue, kDocEth, "ETH"), InstrumentIndex::InsertResult::Ok);
    EXPECT_EQ(index.insert(kDocVenue, kDocSol, "SOL"), InstrumentIndex::InsertResult::Ok);
  }
  HyperliquidDecodeResult feed(std::string_view json, bool text_path) {
    decoder.text_path = text_path;
    text.assign(json);
    text.append(kFramePadding, '\0');
    return parse_md_frame(decoder, json.size(), text.data(), 1, 2, out.get(), kEventBufferBytes);
  }
  InstrumentIndex index;
  MdFrameDecoder decoder;
  std::string text;
  std::unique_ptr<uint8_t[]> out{new uint8_t[kEventBufferBytes]};
};

struct DocTradeRig {
  TradeFrameOutcome feed(std::string_view frame) {
    text.assign(frame);
    text.append(kFramePadding, '\0');
    return parse_trade_frame(parser, frame.size(), text.data(), reply);
  }
  simdjson::ondemand::parser parser;
  std::string text;
  ActionReply reply;
};

TEST(HlDocumented, SubscriptionResponseIsAControlFrameOnBothConnections) {
  for (bool text_path : {true, false}) {
    SCOPED_TRACE(text_path ? "text pass" : "parser");
    DocMdRig md;
    const HyperliquidDecodeResult r = md.feed(kDocSubscriptionResponse, text_path);
    EXPECT_EQ(r.status, kDecodeControl);
    EXPECT_EQ(r.control, ControlKind::Subscribed);
    EXPECT_EQ(r.bytes, 0u);
  }
  DocTradeRig trade;
  EXPECT_EQ(trade.feed(kDocSubscriptionResponse), TradeFrameOutcome::Ignored);
}

TEST(HlDocumented, PostInfoReplyGivesItsL2BookData) {
  DocTradeRig trade;
  ASSERT_EQ(trade.feed(kDocPostL2BookReply), TradeFrameOutcome::Parsed);
  const ActionReply& r = trade.reply;
  EXPECT_EQ(r.kind, ReplyKind::Info);
  EXPECT_EQ(r.post_id, 123u);
  EXPECT_EQ(r.info_type, "l2Book");
  ASSERT_EQ(r.info_data.substr(0, 1), "{");
  EXPECT_NE(r.info_data.find(R"([{"px":"3040.1","sz":"3.9499","n":1}])"), std::string_view::npos);

  // The same data is a WsBook: on the md connection, in its "l2Book" channel (the
  // subscriptions page: "channel" is the subscription type, "data" the subscribed data), it
  // is one snapshot of the documented levels.
  const std::string md_frame = R"({"channel":"l2Book","data":)" + std::string(r.info_data) + "}";
  for (bool text_path : {true, false}) {
    SCOPED_TRACE(text_path ? "text pass" : "parser");
    DocMdRig md;
    const HyperliquidDecodeResult b = md.feed(md_frame, text_path);
    ASSERT_EQ(b.status, kDecodeEvents);
    EXPECT_EQ(b.payload, kPayloadBook);
    EXPECT_EQ(b.count, 1u);
    const uint8_t* e = md.out.get();
    EXPECT_EQ(event_load<uint32_t>(e, 8), kDocEth);
    EXPECT_EQ(event_load<uint32_t>(e, 64), 1u);
    EXPECT_EQ(event_load<uint32_t>(e, 68), 1u);
    EXPECT_EQ(event_load<int64_t>(e, 96), 300'710'000'000);
    EXPECT_EQ(event_load<int64_t>(e, 104), 279'540'000);
    EXPECT_EQ(event_load<int64_t>(e, 112), 304'010'000'000);
    EXPECT_EQ(event_load<int64_t>(e, 120), 394'990'000);
  }
}

}  // namespace
}  // namespace documented_test
}  // namespace quovix::venues::hyperliquid
