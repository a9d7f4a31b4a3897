// Gate trade-channel replies and private-connection frames: the reply record (request id,
// ack, header, errors, the order), the private frame's envelope routing, its rows as
// events, and what a malformed row, a full buffer or a frame cut short leave published.

#include "venues/gate/private_frames.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/gate/gate_test_bytes.hpp"

namespace quovix::venues::gate {
namespace {

using testing::at;

constexpr uint8_t kPfVenue = 5;
// The trailing 003 would be lost if the receive time were rounded to milliseconds or microseconds
// on its way into an event.
constexpr int64_t kPfWall = 1'700'000'000'777'000'003;
constexpr int64_t kPfTsc = 424'242;
// Fills the output before each parse, so a byte written outside the published events can be seen.
constexpr uint8_t kPfPoison = 0xA5;

// A frame as the receive buffer holds it: the text, then the padding.
struct Padded {
  // The padding gives the parser bytes it may read past the end. It is not part of the text, so
  // callers pass the length of the JSON and not that of bytes.
  explicit Padded(std::string_view json) : bytes(json) { bytes.append(kFramePadding, '\0'); }
  const char* data() const { return bytes.data(); }
  std::string bytes;
};

// The parser and the reply are reused when parse is called again, which lets a test check that
// nothing carries over. The frame is owned here so the reply's texts can be compared after parse
// returns, even where they point into it.
struct Reply {
  int parse(std::string_view json) {
    frame = std::make_unique<Padded>(json);
    return parse_trade_reply(parser, json.size(), frame->data(), reply);
  }
  simdjson::ondemand::parser parser;
  std::unique_ptr<Padded> frame;
  GateTradeChannelReply reply;
};

// Only a "data" member, without the braces around it: callers put it into an object of their own.
// Size and left are both -10, so nothing of this order is filled.
constexpr std::string_view kOrderResult =
    R"("data":{"result":{"id":74046514,"user":6790020,"create_time":1681195121.622,"finish_as":"",)"
    R"("status":"open","contract":"BTC_USDT","size":-10,"price":"31403.5","tif":"gtc","left":-10,)"
    R"("fill_price":"0","text":"t-qv00000000002a","is_reduce_only":false}})";

// The header argument is inserted as raw JSON, so a case can give its members any type.
std::string order_reply(std::string_view header) {
  return R"({"request_id":"nqv00000000002a","ack":false,"header":)" + std::string(header) + "," +
         std::string(kOrderResult) + "}";
}

TEST(GateTradeReply, HeaderErrorsAndOk) {
  struct Case {
    const char* name;
    std::string frame;
    // 0 is a decoded reply. The table expects 1 for a frame without a string request_id, cut short
    // or followed by more text, and 2 for a root that is no object or a value that cannot be
    // taken.
    int result;
    int32_t status;
    // True needs a status of 0 or 200 to 299, no errs, and either an ack or a data object. A null
    // errs counts as none, while any other errs makes the reply a failure even at status 200.
    bool ok;
    // An errs without a usable label reports "UNKNOWN", so a refused request does not end up with
    // an empty label.
    std::string_view label;
    std::string_view message;
    // The three rate columns use -1 for a member that is absent or is no integer. That keeps a
    // real 0, as in the second case, apart from nothing sent.
    int64_t rate_limit;
    int64_t rate_remaining;
    int64_t rate_reset;
  };
  const std::string whole = order_reply(R"({"status":"200"})");
  // Two limits apply to header integers. 1099511627776 fits 64 bits but not the 32-bit status and
  // becomes -1; cut to 32 bits it would be 0, which counts as success. A number past 64 bits makes
  // the whole reply malformed.
  const Case cases[] = {
      {"an order result with the rate members",
       order_reply(R"({"response_time":"1681195121622","status":"200","channel":"futures.order_place",
         "event":"api","x_gate_ratelimit_requests_remain":99,"x_gate_ratelimit_limit":100,
         "x_gat_ratelimit_reset_timestamp":1736408263697})"),
       0, 200, true, "", "", 100, 99, 1736408263697},
      {"status as a number, rate members as texts",
       order_reply(R"({"status":201,"x_gate_ratelimit_limit":"100","x_gate_ratelimit_requests_remain":"0"})"),
       0, 201, true, "", "", 100, 0, -1},
      {"no header: status 0 is a success", R"({"request_id":"r1",)" + std::string(kOrderResult) + "}",
       0, 0, true, "", "", -1, -1, -1},
      {"status 300", order_reply(R"({"status":"300"})"), 0, 300, false, "", "", -1, -1, -1},
      {"status 199", order_reply(R"({"status":199})"), 0, 199, false, "", "", -1, -1, -1},
      {"a 200 with errs is no success",
       R"({"request_id":"r1","ack":false,"header":{"status":"200"},"data":{"errs":{"label":"ORDER_NOT_FOUND","message":"not found"}}})",
       0, 200, false, "ORDER_NOT_FOUND", "not found", -1, -1, -1},
      {"errs without a header",
       R"({"request_id":"r1","data":{"errs":{"label":"INVALID_PARAM_VALUE","message":"bad size"}}})",
       0, 0, false, "INVALID_PARAM_VALUE", "bad size", -1, -1, -1},
      {"errs without label, status 400",
       R"({"request_id":"r1","header":{"status":"400"},"data":{"errs":{"message":"m"}}})", 0, 400,
       false, "UNKNOWN", "m", -1, -1, -1},
      {"errs with a label that is no string",
       R"({"request_id":"r1","header":{"status":200},"data":{"errs":{"label":7}}})", 0, 200, false,
       "UNKNOWN", "", -1, -1, -1},
      {"errs that is not an object", R"({"request_id":"r1","data":{"errs":"boom"}})", 0, 0, false,
       "UNKNOWN", "", -1, -1, -1},
      {"errs null is no error",
       R"({"request_id":"r1","header":{"status":"200"},"data":{"errs":null,"result":{}}})", 0, 200,
       true, "", "", -1, -1, -1},
      {"both reset members: the later wins",
       R"({"request_id":"r1","header":{"status":"429","x_gat_ratelimit_reset_timestamp":1,"x_gate_ratelimit_reset_timestamp":"1736408263"},"data":{"errs":{"label":"TOO_MANY_REQUESTS"}}})",
       0, 429, false, "TOO_MANY_REQUESTS", "", -1, -1, 1736408263},
      {"both reset members, the other order",
       R"({"request_id":"r1","header":{"x_gate_ratelimit_reset_timestamp":5,"x_gat_ratelimit_reset_timestamp":6},"data":{}})",
       0, 0, true, "", "", -1, -1, 6},
      {"header values that are no integers",
       R"({"request_id":"r1","header":{"status":"abc","x_gate_ratelimit_limit":2.5,"x_gate_ratelimit_requests_remain":null,"x_gat_ratelimit_reset_timestamp":"1e3"},"data":{}})",
       0, -1, false, "", "", -1, -1, -1},
      {"a status past 32 bits", order_reply(R"({"status":1099511627776})"), 0, -1, false, "", "",
       -1, -1, -1},
      {"ack true without data", R"({"request_id":"r1","ack":true,"header":{"status":"200"}})", 0,
       200, true, "", "", -1, -1, -1},
      {"ack false without data", R"({"request_id":"r1","ack":false,"header":{"status":"200"}})", 0,
       200, false, "", "", -1, -1, -1},
      {"data that is not an object counts as none",
       R"({"request_id":"r1","ack":false,"header":{"status":"200"},"data":null})", 0, 200, false, "",
       "", -1, -1, -1},
      {"an ack's result is not read, a number price and all",
       R"({"request_id":"r1","ack":true,"header":{"status":"200"},"data":{"result":{"req_id":"r1","price":100}}})",
       0, 200, true, "", "", -1, -1, -1},
      {"a price as a number in a result order",
       R"({"request_id":"r1","ack":false,"header":{"status":"200"},"data":{"result":{"id":1,"status":"open","price":100}}})",
       2, 200, false, "", "", -1, -1, -1},
      {"an order size past 64 bits",
       R"({"request_id":"r1","header":{"status":"200"},"data":{"result":{"size":123456789012345678901}}})",
       2, 200, false, "", "", -1, -1, -1},
      {"a header integer past 64 bits",
       R"({"request_id":"r1","header":{"status":"200","x_gate_ratelimit_limit":99999999999999999999},"data":{}})",
       2, 200, false, "", "", -1, -1, -1},
      {"no request_id: dropped, rate members untouched",
       R"({"header":{"status":"200","x_gate_ratelimit_limit":100,"x_gate_ratelimit_requests_remain":9,"x_gat_ratelimit_reset_timestamp":7},"data":{}})",
       1, 0, false, "", "", -1, -1, -1},
      {"a request_id that is no string", R"({"request_id":7,"header":{"status":"200"},"data":{}})",
       1, 0, false, "", "", -1, -1, -1},
      {"cut short after a member", whole.substr(0, whole.find("\"user\"")), 1, 0, false, "", "", -1,
       -1, -1},
      {"a second document behind", whole + "{}", 1, 0, false, "", "",
       -1, -1, -1},
      {"not an object", "[]", 2, 0, false, "", "", -1, -1, -1},
      {"not JSON", "hello", 2, 0, false, "", "", -1, -1, -1},
      {"empty", "", 2, 0, false, "", "", -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so no value can come from the case before.
    Reply r;
    ASSERT_EQ(r.parse(c.frame), c.result);
    // The fields of a malformed reply are not checked, so the remaining columns of those rows have
    // no effect.
    if (c.result == kTradeReplyMalformed) continue;
    // Checked for dropped replies as well: a frame with no request_id must not move the rate
    // numbers, although its header carries them.
    EXPECT_EQ(r.reply.rate_limit, c.rate_limit);
    EXPECT_EQ(r.reply.rate_remaining, c.rate_remaining);
    EXPECT_EQ(r.reply.rate_reset_ms, c.rate_reset);
    if (c.result != kTradeReplyDecoded) continue;
    EXPECT_EQ(r.reply.status, c.status);
    EXPECT_EQ(r.reply.ok, c.ok);
    EXPECT_EQ(r.reply.label, c.label);
    EXPECT_EQ(r.reply.message, c.message);
    // Frames written out in the table use the id "r1", the ones built by order_reply the longer
    // one, so the frame's own text tells which to expect.
    EXPECT_EQ(r.reply.request_id, c.frame.find("\"r1\"") != std::string::npos ? "r1" : "nqv00000000002a");
  }
}

TEST(GateTradeReply, OrderAndLoginFields) {
  Reply r;
  ASSERT_EQ(r.parse(order_reply(
                R"({"response_time":"1681195121622","status":"200","channel":"futures.order_place"})")),
            0);
  // A reference and not a copy: after the second parse below, the same name shows the login reply.
  const GateTradeChannelReply& o = r.reply;
  EXPECT_EQ(o.request_id, "nqv00000000002a");
  EXPECT_FALSE(o.ack);
  EXPECT_EQ(o.channel, "futures.order_place");
  EXPECT_EQ(o.response_time_ms, 1681195121622);
  EXPECT_EQ(o.order_id, "74046514");  // an integer id, as text
  EXPECT_EQ(o.text, "t-qv00000000002a");
  EXPECT_EQ(o.order_status, "open");
  EXPECT_EQ(o.finish_as, "");
  // -10 becomes the magnitude 1000000000, with the sign in size_positive; left is treated alike.
  EXPECT_EQ(o.size, 1'000'000'000);
  EXPECT_FALSE(o.size_positive);
  EXPECT_EQ(o.left, 1'000'000'000);
  EXPECT_EQ(o.price, 3'140'350'000'000);
  // The order gives its time in seconds with a fraction, 1681195121.622, which is multiplied by
  // 1000.
  EXPECT_EQ(o.create_time_ms, 1681195121622);
  EXPECT_EQ(o.uid, "");

  // The same record read again starts over: nothing of the order is left.
  ASSERT_EQ(r.parse(R"({"request_id":"login-t","ack":false,"header":{"response_time":"1681195121499",
    "status":"200","channel":"futures.login","event":"api","client_id":"::1-0x140031563c0"},
    "data":{"result":{"api_key":"ea3c68e16137a1d7755ac01a2552b527","uid":"110284739"}}})"),
            0);
  EXPECT_EQ(o.request_id, "login-t");
  EXPECT_TRUE(o.ok);
  // The uid is filled from the login result; it was empty for the order reply above.
  EXPECT_EQ(o.uid, "110284739");
  EXPECT_EQ(o.channel, "futures.login");
  EXPECT_EQ(o.order_id, "");
  EXPECT_EQ(o.order_status, "");
  EXPECT_EQ(o.size, 0);
  EXPECT_EQ(o.price, 0);
  EXPECT_FALSE(o.size_positive);  // the caller presets it; a reply without a size leaves it
}

TEST(GateTradeReply, FrameAboveWhatTheParserTakes) {
  // The argument is the longest document this parser accepts. simdjson reports an error above it
  // and does not grow, and that error has to surface as a malformed reply.
  simdjson::ondemand::parser small(64);
  const std::string json = order_reply(R"({"status":"200"})");
  // Guards the test itself: were the sample ever shortened to 64 bytes or less, the capacity limit
  // would no longer be what is tested.
  ASSERT_GT(json.size(), 64u);
  const Padded frame(json);
  GateTradeChannelReply reply;
  EXPECT_EQ(parse_trade_reply(small, json.size(), frame.data(), reply), kTradeReplyMalformed);
}

// The decoder holds the parser and counters and borrows the index and the table. Both are declared
// before it, so they are destroyed after it.
class GatePrivateFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(index.insert(kPfVenue, 7, "BTC_USDT"), InstrumentIndex::InsertResult::Ok);
    ASSERT_EQ(index.insert(kPfVenue, 8, "ETH_USDT"), InstrumentIndex::InsertResult::Ok);
    table = std::make_unique<InstrumentTable>();
    // Only instrument 7 gets a quote asset. A funding row for instrument 8 without a currency
    // would need one set here first.
    Instrument& ins = table->instruments[7];
    std::memcpy(ins.quote, "USDT", 4);
    ins.quote_len = 4;
    // Has to come last, as the decoder is given the table's address, which exists only from here
    // on.
    fresh();
  }

  // A new connection: parser and counters from nothing.
  void fresh() { decoder = std::make_unique<PrivateFrameDecoder>(&index, table.get(), kPfVenue); }

  // Each call repoisons the whole output and replaces the frame, so events and texts of an earlier
  // result must be checked before feeding again. The counters run on until fresh is called.
  GateDecodeResult feed(std::string_view json, std::size_t capacity = kEventBufferBytes) {
    frame = std::make_unique<Padded>(json);
    std::memset(out, kPfPoison, sizeof out);
    return parse_private_frame(*decoder, json.size(), frame->data(), kPfWall, kPfTsc, out, capacity);
  }

  // The event list of a result: types in order, after checking the events lie back to back.
  std::vector<uint8_t> types(const GateDecodeResult& r) const {
    // Walks the events by the size each one carries in its first four bytes, since types differ in
    // length: a trade takes 256 bytes, an order 128.
    std::vector<uint8_t> t;
    std::size_t off = 0;
    for (uint32_t i = 0; i < r.count; ++i) {
      const uint8_t* e = out + off;
      EXPECT_EQ(e[5], 1);
      EXPECT_EQ(e[6], kPfVenue);
      EXPECT_EQ(at<int64_t>(e, 40), kPfWall);
      EXPECT_EQ(at<int64_t>(e, 48), kPfTsc);
      t.push_back(e[4]);
      off += at<uint32_t>(e, 0);
    }
    // The sizes must add up to the reported byte count; a gap or a wrong size field would make the
    // two differ.
    EXPECT_EQ(off, r.bytes);
    // Scans to the end of the whole buffer, not just to the capacity given, and stops at the first
    // bad byte to keep the failure output short.
    for (std::size_t i = r.bytes; i < sizeof out; ++i) {
      if (out[i] != kPfPoison) {
        ADD_FAILURE() << "byte " << i << " written past the events";
        break;
      }
    }
    return t;
  }

  InstrumentIndex index;
  std::unique_ptr<InstrumentTable> table;
  std::unique_ptr<PrivateFrameDecoder> decoder;
  std::unique_ptr<Padded> frame;
  alignas(64) uint8_t out[kEventBufferBytes];
};

// The rows are inserted as raw JSON, so a test can pass something that is not an array. The frame
// time ends in 999 to differ from the times inside the rows.
std::string update(std::string_view channel, std::string_view rows) {
  return R"({"time":1681195121,"time_ms":1681195121999,"channel":")" + std::string(channel) +
         R"(","event":"update","result":)" + std::string(rows) + "}";
}

// Nothing is filled, so this row gives an order event of type 5. Its price is a number, which an
// orders row tolerates although the order in a trade reply does not.
constexpr std::string_view kOpenRow =
    R"({"contract":"BTC_USDT","create_time":1681195121,"create_time_ms":1681195121555,"fill_price":0,)"
    R"("finish_as":"","id":4872460,"left":5,"price":40000.4,"size":5,"status":"open",)"
    R"("text":"t-qv0000000000ff","tif":"gtc","update_time":1681195121556})";
// Size -4 with -3 left: one contract was filled before the cancel. It gives an event of type 7.
constexpr std::string_view kCancelRow =
    R"({"contract":"ETH_USDT","id":4872461,"left":-3,"size":-4,"status":"finished",)"
    R"("finish_as":"cancelled","text":"t-qv000000000100","finish_time_ms":1681195122000})";
// Well-formed JSON that is still a malformed row, because an order without a status cannot be
// classified.
constexpr std::string_view kNoStatusRow = R"({"contract":"BTC_USDT","id":4872462,"left":1,"size":1})";

TEST_F(GatePrivateFrames, EnvelopesAndControlFrames) {
  struct Case {
    const char* name;
    std::string frame;
    // 1 stands for nothing to publish, 2 for a malformed frame and 5 for an error sent by the
    // venue.
    uint8_t status;
    EnvelopeKind envelope;
    uint64_t control;
    uint64_t ignored;
    uint64_t malformed;
    // Wanted when account data may have been lost. A refused subscribe or a frame of another
    // channel does not ask for it.
    bool reconcile;
  };
  // A request_id member decides first, even when null: the first frame names an account channel
  // and an update event, yet is an API reply. An empty usertrades update counts as neither control
  // nor ignored.
  const Case cases[] = {
      {"an API reply on an account channel",
       R"({"request_id":"login-p","channel":"futures.orders","event":"update","header":{"status":"200"},"data":{}})",
       1, EnvelopeKind::ApiReply, 1, 0, 0, false},
      {"an API reply whose request_id is null",
       R"({"header":{"channel":"futures.login"},"request_id":null})", 1, EnvelopeKind::ApiReply, 1,
       0, 0, false},
      {"a subscribe ack",
       R"({"time":1545459681,"time_ms":1545459681123,"channel":"futures.orders","event":"subscribe","result":{"status":"success"}})",
       1, EnvelopeKind::Subscribed, 1, 0, 0, false},
      {"a subscribe refused",
       R"({"time":1545459681,"channel":"futures.positions","event":"subscribe","error":{"code":2,"message":"unknown contract"},"result":null})",
       5, EnvelopeKind::Subscribed, 1, 0, 0, false},
      {"a pong", R"({"time":1545404023,"channel":"futures.pong","event":"","error":null,"result":null})",
       1, EnvelopeKind::Pong, 1, 0, 0, false},
      {"an update of another channel", update("futures.autoorders", R"([{"id":1}])"), 1,
       EnvelopeKind::None, 0, 1, 0, false},
      {"an empty usertrades update", update("futures.usertrades", "[]"), 1, EnvelopeKind::None, 0,
       0, 0, false},
      {"an update without result",
       R"({"time_ms":1,"channel":"futures.orders","event":"update"})", 2, EnvelopeKind::None, 0, 0,
       1, true},
      {"a result that is not an array", update("futures.orders", std::string(kOpenRow)), 2,
       EnvelopeKind::None, 0, 0, 1, true},
      {"a time_ms past 64 bits",
       R"({"time_ms":99999999999999999999,"channel":"futures.orders","event":"update","result":[]})",
       2, EnvelopeKind::None, 0, 0, 1, true},
      {"not an object", "[]", 2, EnvelopeKind::None, 0, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a new decoder per case the counters describe exactly one frame.
    fresh();
    const GateDecodeResult r = feed(c.frame);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.envelope, c.envelope);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.reconcile_wanted, c.reconcile);
    EXPECT_EQ(decoder->stats.frames, 1u);
    EXPECT_EQ(decoder->stats.control, c.control);
    EXPECT_EQ(decoder->stats.ignored, c.ignored);
    EXPECT_EQ(decoder->stats.malformed, c.malformed);
    // A refused subscribe keeps the Subscribed envelope, so the status and the error code are what
    // tell it from an accepted one.
    if (c.status == kDecodeVenueError) {
      EXPECT_EQ(r.error_code, 2);
      EXPECT_EQ(r.error_message, "unknown contract");
    }
  }
}

TEST_F(GatePrivateFrames, AccountRowsBecomeEvents) {
  struct Case {
    const char* name;
    std::string frame;
    // Orders and balances share one kind. It is set only when events were published, so balances
    // without a funding row report 0.
    uint8_t kind;
    std::vector<uint8_t> types;
    bool balances_changed;
  };
  // Skipped rows do not disturb their neighbours: the dual_long position and the fee row yield no
  // event and no error. In the last case the rows arrive before the channel and event that say how
  // to read them, and "all" is handled like "update".
  const Case cases[] = {
      {"orders", update("futures.orders", "[" + std::string(kOpenRow) + "," + std::string(kCancelRow) + "]"),
       kPrivateOrdersOrBalances, {5, 7}, false},
      {"usertrades",
       update("futures.usertrades",
              R"([{"id":"3335259","create_time":1681195121,"create_time_ms":1681195121321,"contract":"BTC_USDT","order_id":"4872460","size":-1,"price":"40000.4","role":"maker","text":"t-qv0000000000ff","fee":0.0009290592,"point_fee":0}])"),
       kPrivateUserTrades, {9}, false},
      {"positions",
       update("futures.positions",
              R"([{"contract":"BTC_USDT","entry_price":40000.36666661111,"mode":"single","size":3,"time":1681195121,"time_ms":1681195121321,"user":"110xxxxx"},{"contract":"ETH_USDT","mode":"dual_long","size":1}])"),
       kPrivatePositions, {11}, false},
      {"balances",
       update("futures.balances",
              R"([{"balance":9.998739899488,"change":-0.000002074115,"text":"BTC_USDT:3914424","time":1547199246,"time_ms":1547199246123,"type":"fund","user":"211xxx","currency":"USDT"},{"balance":9.9,"change":"-0.1","text":"BTC_USDT:3914425","type":"fee"}])"),
       kPrivateOrdersOrBalances, {27}, true},
      {"balances without a funding row",
       update("futures.balances", R"([{"balance":9.9,"change":"-0.1","text":"BTC_USDT:1","type":"fee"}])"),
       0, {}, true},
      {"the envelope after the rows",
       R"({"result":[)" + std::string(kOpenRow) + R"(],"event":"all","channel":"futures.orders","time_ms":5})",
       kPrivateOrdersOrBalances, {5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const GateDecodeResult r = feed(c.frame);
    // A frame that only changes balances reports nothing to publish, so balances_changed has to be
    // looked at whatever the status is.
    EXPECT_EQ(r.status, c.types.empty() ? kDecodeNothing : kDecodeEvents);
    EXPECT_EQ(r.private_kind, c.kind);
    EXPECT_EQ(r.count, c.types.size());
    EXPECT_EQ(types(r), c.types);
    EXPECT_EQ(r.balances_changed, c.balances_changed);
    EXPECT_FALSE(r.reconcile_wanted);
    EXPECT_EQ(decoder->stats.malformed, 0u);
  }
  // The rows' own times where they carry one, the frame's "time_ms" where they do not.
  fresh();
  GateDecodeResult r = feed(update("futures.orders", "[" + std::string(kOpenRow) + "]"));
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(at<uint32_t>(out, 8), 7u);
  // The row's create_time_ms is used, not its update_time one millisecond later, nor the frame's
  // time ending in 999.
  EXPECT_EQ(at<int64_t>(out, 32), 1681195121555 * 1'000'000);
  // The decoder is the same as for the orders frame, so this also covers two frames on one
  // connection; the new event starts at offset 0 again.
  r = feed(update("futures.positions", R"([{"contract":"ETH_USDT","size":"-2"}])"));
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(at<uint32_t>(out, 8), 8u);
  EXPECT_EQ(at<int64_t>(out, 32), 1681195121999 * 1'000'000);
  EXPECT_EQ(at<int64_t>(out, 64), -200'000'000);
}

TEST_F(GatePrivateFrames, MalformedRowKeepsTheRowsBeforeIt) {
  struct Case {
    const char* name;
    std::string rows;
    uint8_t status;
    uint32_t count;
    // The malformed row itself is not counted, nor is any row behind it.
    uint64_t orders;  // rows read
  };
  const std::string open(kOpenRow);
  const std::string cancel(kCancelRow);
  // Reading stops at the first bad row, and good rows after it are lost: the first case holds
  // three good rows but publishes two, the second publishes one of two. With nothing before the
  // bad row the status is malformed.
  const Case cases[] = {
      {"a row without status after two good ones",
       "[" + open + "," + cancel + "," + std::string(kNoStatusRow) + "," + open + "]", kDecodeEvents,
       2, 2},
      {"an element that is not an object", "[" + open + ",5," + cancel + "]", kDecodeEvents, 1, 1},
      {"the first row malformed", "[" + std::string(kNoStatusRow) + "," + open + "]",
       kDecodeMalformed, 0, 0},
      {"a row whose id is past 64 bits",
       "[" + open + R"(,{"contract":"BTC_USDT","id":123456789012345678901,"status":"open","size":1,"left":1}])",
       kDecodeEvents, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const GateDecodeResult r = feed(update("futures.orders", c.rows));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(types(r).size(), c.count);
    EXPECT_EQ(r.private_kind, c.count != 0 ? kPrivateOrdersOrBalances : 0);
    // Set even when the status is kDecodeEvents. The status alone does not tell that the rest of
    // the frame was dropped.
    EXPECT_TRUE(r.reconcile_wanted);
    EXPECT_EQ(decoder->stats.malformed, 1u);
    EXPECT_EQ(decoder->stats.orders, c.orders);
  }
}

TEST_F(GatePrivateFrames, FullBufferKeepsWhatFits) {
  const std::string rows = "[" + std::string(kOpenRow) + "," + std::string(kCancelRow) + "," +
                           std::string(kOpenRow) + "]";
  struct Case {
    std::size_t capacity;
    uint8_t status;
    uint32_t count;
  };
  // An order event takes 128 bytes. 2 * 128 + 64 leaves room for two and no part of a third, and
  // 127 is one byte short of the first. Overflow is the status only when nothing fitted.
  const Case cases[] = {{3 * 128, kDecodeEvents, 3}, {2 * 128 + 64, kDecodeEvents, 2},
                        {128, kDecodeEvents, 1},     {127, kDecodeOverflow, 0},
                        {0, kDecodeOverflow, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    fresh();
    const GateDecodeResult r = feed(update("futures.orders", rows), c.capacity);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.bytes, c.count * 128u);
    // Starts at the end of the last whole event, so half an event left behind would be found, even
    // within the capacity.
    for (std::size_t i = c.count * 128u; i < sizeof out; ++i) ASSERT_EQ(out[i], kPfPoison) << i;
    const bool full = c.count < 3;
    EXPECT_EQ(r.reconcile_wanted, full);
    // At a capacity of 128 two rows do not fit, but the counter goes up once: decoding ends at the
    // first row without room.
    EXPECT_EQ(decoder->stats.overflow, full ? 1u : 0u);
    // A full buffer is not the frame's fault and must not be counted as malformed.
    EXPECT_EQ(decoder->stats.malformed, 0u);
  }
}

TEST_F(GatePrivateFrames, FrameCutShortPublishesNothing) {
  const std::string good = update("futures.orders", "[" + std::string(kOpenRow) + "," +
                                                        std::string(kCancelRow) + "]");
  fresh();
  // Shows first that the whole frame gives two events, so the failures below come from the cut and
  // not from the sample.
  ASSERT_EQ(feed(good).count, 2u);
  std::vector<std::string> bad;
  // Covers every shorter length, from the empty frame to one lacking only its last brace. In that
  // one both rows are complete, and still neither may be published.
  for (std::size_t n = 0; n < good.size(); ++n) bad.push_back(good.substr(0, n));
  // Text behind a complete document is treated like a cut: the frame boundary is wrong, so its
  // rows are not used.
  bad.push_back(good + "{}");
  bad.push_back(good + "]");
  for (const std::string& frame : bad) {
    SCOPED_TRACE(frame);
    fresh();
    const GateDecodeResult r = feed(frame);
    ASSERT_EQ(r.status, kDecodeMalformed);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_TRUE(r.reconcile_wanted);
    GateFeedStats want;
    want.frames = 1;
    want.malformed = 1;
    // Compares the whole counter block at once. Rows decoded before the end of the frame proved
    // bad must leave no trace in orders or any other counter.
    EXPECT_EQ(std::memcmp(&decoder->stats, &want, sizeof want), 0);
  }
}

TEST_F(GatePrivateFrames, FrameAboveWhatTheParserTakes) {
  // The last argument caps the frame length this decoder's parser accepts.
  PrivateFrameDecoder small(&index, table.get(), kPfVenue, 256);
  std::string rows = "[";
  // A comma goes before each row but the first; the closing bracket is added when the frame is
  // built.
  for (int i = 0; i < 4; ++i) rows += std::string(i ? "," : "") + std::string(kOpenRow);
  const std::string json = update("futures.orders", rows + "]");
  ASSERT_GT(json.size(), 256u);
  const Padded padded(json);
  // Called directly, because feed would use the fixture's own decoder with its default limit.
  const GateDecodeResult r =
      parse_private_frame(small, json.size(), padded.data(), kPfWall, kPfTsc, out, sizeof out);
  EXPECT_EQ(r.status, kDecodeMalformed);
  EXPECT_EQ(small.stats.malformed, 1u);
  // The frame is refused by its length, before a single row is read.
  EXPECT_EQ(small.stats.orders, 0u);
}

}  // namespace
}  // namespace quovix::venues::gate
