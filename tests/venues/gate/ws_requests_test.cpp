/*
 * Checks the JSON texts sent over the Gate futures websocket: channel subscriptions, order
 * parameters, order references, the login and the signed or enveloped requests. Contract names are
 * set first, by instrument index; an order command and an optional OrderShadow then become a
 * parameter text, which is wrapped with a time, a channel and a request id. The buffer writers
 * return a length, and 0 means the input was refused or did not fit, which the params helper shows
 * as an empty string. Prices and sizes are integers in units of 1e-8, so 100'000'000 stands for 1.
 * Expected texts are compared byte for byte, so field order and the form of a number count as much
 * as its value.
 */
#include "venues/gate/ws_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quovix/venues/orders/client_order_id.hpp"
#include "venues/gate/signing.hpp"

namespace quovix::venues::gate {
namespace {

// Names only the indices 0 and 1. Tests that need an instrument without a name use other indices,
// such as 5 or 7.
ContractNames names_of_two() {
  ContractNames n;
  EXPECT_TRUE(n.set(0, "BTC_USDT"));
  EXPECT_TRUE(n.set(1, "ETH_USDT"));
  return n;
}

// The payload follows the order of the index list, not the order of the names: {1, 0} gives
// ETH_USDT before BTC_USDT.
TEST(GateSubscribe, ChannelOverTheSubscribedContractsInOrder) {
  const ContractNames names = names_of_two();
  std::vector<std::string> requests;
  const std::string& text = append_subscribe_request({1, 0}, names, "futures.trades", requests);
  EXPECT_EQ(text, R"({"time":0000000000,"channel":"futures.trades","event":"subscribe",)"
                  R"("payload":["ETH_USDT","BTC_USDT"]})");
  ASSERT_EQ(requests.size(), 1u);
  // The returned reference is the element just stored in the vector, not a copy. As with any
  // reference into a std::vector, a later append may reallocate and leave it dangling.
  EXPECT_EQ(&requests.back(), &text);
  // The ten zeros must sit exactly at this offset and width, because the time is written over them
  // later without changing the length of the text.
  EXPECT_EQ(text.substr(kSubscribeTimeOffset, kSubscribeTimeDigits), "0000000000");
}

TEST(GateSubscribe, EmptyListAndUnnamedInstruments) {
  const ContractNames names = names_of_two();
  std::vector<std::string> requests;
  append_subscribe_request({}, names, "futures.trades", requests);
  // Index 7 is in range but unnamed and 300 is beyond the table. Both still yield an empty string,
  // so the payload keeps one entry for each requested instrument.
  append_subscribe_request({0, 7, 300}, names, "futures.tickers", requests);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0],
            R"({"time":0000000000,"channel":"futures.trades","event":"subscribe","payload":[]})");
  EXPECT_EQ(requests[1], R"({"time":0000000000,"channel":"futures.tickers","event":"subscribe",)"
                         R"("payload":["BTC_USDT","",""]})");
}

TEST(GateSubscribe, StampedWithTheVenueSecondsAtSend) {
  const ContractNames names = names_of_two();
  std::vector<std::string> requests;
  // Takes a copy, unlike the reference held in the first test, so that stamping changes this text
  // and not the stored request.
  std::string text = append_subscribe_request({0}, names, "futures.book_ticker", requests);
  ASSERT_TRUE(stamp_request_time(text, 1'700'000'123));
  EXPECT_EQ(text, R"({"time":1700000123,"channel":"futures.book_ticker","event":"subscribe",)"
                  R"("payload":["BTC_USDT"]})");
  // The stored request keeps its placeholder for the next open.
  EXPECT_EQ(requests[0].substr(kSubscribeTimeOffset, kSubscribeTimeDigits), "0000000000");

  // Kept to show that a refused stamp leaves the text untouched. A second stamp fails because the
  // zeros it looks for are already replaced by 1700000123.
  const std::string stamped = text;
  EXPECT_FALSE(stamp_request_time(text, 1'700'000'999));  // no placeholder left
  EXPECT_EQ(text, stamped);
  std::string fresh = requests[0];
  // 999'999'999 has nine digits and 10'000'000'000 has eleven. Either would change the length of
  // the ten-digit field, so both are refused and the zeros stay.
  EXPECT_FALSE(stamp_request_time(fresh, 999'999'999));  // not ten digits
  EXPECT_FALSE(stamp_request_time(fresh, 10'000'000'000));
  EXPECT_EQ(fresh, requests[0]);
  std::string none = R"({"channel":"x"})";
  EXPECT_FALSE(stamp_request_time(none, 1'700'000'000));
}

// Pins the limits of the table: 255 is the last index, and a name has 1 to 20 characters. A
// refused set leaves the slot unnamed, and reading an index as far out as 4000 gives an empty
// name.
TEST(GateContractNames, RefusesWhatDoesNotFit) {
  ContractNames n;
  EXPECT_FALSE(n.set(256, "BTC_USDT"));
  EXPECT_FALSE(n.set(3, ""));
  EXPECT_FALSE(n.set(3, std::string(21, 'A')));
  EXPECT_TRUE(n.set(255, std::string(20, 'A')));
  EXPECT_EQ(n.name(255), std::string(20, 'A'));
  EXPECT_EQ(n.name(3), "");
  EXPECT_EQ(n.name(4000), "");
}

// Builds a kind 0 command on instrument 0. As the expected texts show, side 0 buys and 1 sells;
// type 0 is limit, 1 market and 2 post-only; time in force 0 is gtc, 1 ioc and 2 fok. The client
// id 42 is 0x2a, hence the texts ending in 2a.
OrderCommandView new_order(uint8_t side, uint8_t type, uint8_t tif, int64_t price, int64_t qty) {
  OrderCommandView c;
  c.kind = 0;
  c.instrument = 0;
  c.client_order_id = 42;
  c.side = side;
  c.order_type = type;
  c.time_in_force = tif;
  c.price = price;
  c.qty = qty;
  return c;
}

// Copies the venue id byte by byte and records its length, with no terminator. The id must fit the
// field, since the loop does not check it.
OrderShadow ws_shadow_of(uint8_t side, uint64_t id, std::string_view venue_id) {
  OrderShadow s;
  s.side = side;
  s.client_order_id = id;
  for (std::size_t i = 0; i < venue_id.size(); ++i) s.venue_order_id[i] = venue_id[i];
  s.venue_order_id_len = static_cast<uint8_t>(venue_id.size());
  return s;
}

// The two contracts, both listed with "enable_decimal" when decimal.
ContractNames names_of(bool decimal) {
  ContractNames n = names_of_two();
  n.set_size_decimal(0, decimal);
  n.set_size_decimal(1, decimal);
  return n;
}

// Builds the string from the returned length, so a refusal, which writes 0 bytes, becomes "". The
// capacity can be lowered to test the size check but must not exceed kOrderParamsBytes, the real
// size of the buffer.
std::string params(const OrderCommandView& cmd, const OrderShadow* shadow,
                   std::size_t capacity = kOrderParamsBytes, bool decimal = false) {
  // Both tables are static, so they are built once, on the first call, and shared by later calls.
  static const ContractNames whole = names_of(false);
  static const ContractNames decimals = names_of(true);
  char out[kOrderParamsBytes];
  return std::string(out,
                     write_order_params(decimal ? decimals : whole, cmd, shadow, out, capacity));
}

TEST(GateOrderParams, PostOnlySellGolden) {
  // The price 6'500'010'000'000 is 65000.1 and the quantity 50'000'000 is 0.5. The sell side shows
  // only as the minus sign in the size, as there is no side field in the text.
  const OrderCommandView c = new_order(1, 2, 0, 6'500'010'000'000, 50'000'000);
  const std::string text = params(c, nullptr, kOrderParamsBytes, true);
  EXPECT_EQ(
      text,
      R"({"contract":"BTC_USDT","size":"-0.5","price":"65000.1","tif":"poc","text":"t-qv00000000002a"})");
  EXPECT_EQ(text.size(), 93u);
  // A whole-contract market takes no fraction: the size means contracts there.
  EXPECT_EQ(params(c, nullptr), "");
}

// Walks through how type, time in force, side and the decimal flag combine. Market orders go out
// with price 0 and ioc whatever price or time in force the command has, and post-only gives poc
// even when the command asks for ioc.
TEST(GateOrderParams, NewOrderKinds) {
  struct Case {
    const char* name;
    OrderCommandView cmd;
    const char* want;
    // Decides the JSON form of the size as well as its range: with decimals the size is a string,
    // even when whole ("-1"), and without them it is a bare number (-1).
    bool decimal = false;  // the contracts take decimal sizes
  };
  // A sell of 300'000'000 units is 3 contracts, so the size becomes -3.
  OrderCommandView reduce = new_order(1, 0, 0, 100'000'000, 300'000'000);
  reduce.reduce_only = 1;
  OrderCommandView eth = new_order(0, 0, 0, 250'000'000'000, 1'000'000);
  eth.instrument = 1;
  // This id fills all 12 hex digits of the text, and its letters come out in lower case. Shorter
  // ids are padded with zeros on the left, as 2a is elsewhere.
  eth.client_order_id = 0xABCDEF123456;
  const Case cases[] = {
      {"market buy sends price 0 and ioc", new_order(0, 1, 0, 6'500'000'000'000, 200'000'000),
       R"({"contract":"BTC_USDT","size":2,"price":"0","tif":"ioc","text":"t-qv00000000002a"})"},
      {"market ignores a fok", new_order(0, 1, 2, 0, 100'000'000),
       R"({"contract":"BTC_USDT","size":1,"price":"0","tif":"ioc","text":"t-qv00000000002a"})"},
      {"post-only over ioc", new_order(0, 2, 1, 100'000'000, 100'000'000),
       R"({"contract":"BTC_USDT","size":1,"price":"1","tif":"poc","text":"t-qv00000000002a"})"},
      {"limit fok", new_order(0, 0, 2, 100'000'000, 100'000'000),
       R"({"contract":"BTC_USDT","size":1,"price":"1","tif":"fok","text":"t-qv00000000002a"})"},
      {"limit ioc", new_order(1, 0, 1, 100'000'000, 100'000'000),
       R"({"contract":"BTC_USDT","size":-1,"price":"1","tif":"ioc","text":"t-qv00000000002a"})"},
      {"limit gtc, decimal sizes", new_order(0, 0, 0, 1, 1),
       R"({"contract":"BTC_USDT","size":"0.00000001","price":"0.00000001","tif":"gtc","text":"t-qv00000000002a"})",
       true},
      {"whole sizes as strings where decimal", new_order(1, 0, 1, 100'000'000, 100'000'000),
       R"({"contract":"BTC_USDT","size":"-1","price":"1","tif":"ioc","text":"t-qv00000000002a"})",
       true},
      {"reduce only", reduce,
       R"({"contract":"BTC_USDT","size":-3,"price":"1","tif":"gtc","text":"t-qv00000000002a","reduce_only":true})"},
      {"second contract, 48-bit id", eth,
       R"({"contract":"ETH_USDT","size":"0.01","price":"2500","tif":"gtc","text":"t-qvabcdef123456"})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(params(c.cmd, nullptr, kOrderParamsBytes, c.decimal), c.want);
  }
}

TEST(GateOrderParams, NewOrderRefusals) {
  // Price and quantity are both a plain 1, so the missing name of instrument 5 is the only reason
  // left for the refusal. The copy below moves the index past the table instead.
  OrderCommandView unnamed = new_order(0, 0, 0, 100'000'000, 100'000'000);
  unnamed.instrument = 5;
  OrderCommandView beyond = unnamed;
  beyond.instrument = 256;
  // The sign of the size comes from the side alone, so a negative quantity is refused rather than
  // read as a sell.
  const OrderCommandView negative = new_order(0, 0, 0, 100'000'000, -100'000'000);
  OrderCommandView unknown_kind = new_order(0, 0, 0, 100'000'000, 100'000'000);
  // Kind 0 is a new order, 1 a cancel and 2 a replace. Another value writes nothing.
  unknown_kind.kind = 3;
  EXPECT_EQ(params(unnamed, nullptr), "");
  EXPECT_EQ(params(beyond, nullptr), "");
  EXPECT_EQ(params(negative, nullptr), "");
  EXPECT_EQ(params(unknown_kind, nullptr), "");
  // A fraction of a contract on a whole-contract market.
  EXPECT_EQ(params(new_order(0, 0, 0, 100'000'000, 150'000'000), nullptr), "");
  // One unit is 0.00000001 of a contract, the size that the decimal case above accepts. Here it is
  // refused, not rounded to 0.
  EXPECT_EQ(params(new_order(0, 0, 0, 100'000'000, 1), nullptr), "");
  // One byte short of the golden text writes nothing usable.
  const OrderCommandView golden = new_order(1, 2, 0, 6'500'010'000'000, 50'000'000);
  // The text needs 93 bytes and no room for a terminator: 92 gives nothing, not a cut text, and 93
  // is enough.
  EXPECT_EQ(params(golden, nullptr, 92, true), "");
  EXPECT_EQ(params(golden, nullptr, 93, true).size(), 93u);
}

// The rows go down the order of preference, each taking away the source that won before. The ids
// differ on purpose (0x99 in the shadow, 0x2a in the command), so the result tells which source
// was used.
TEST(GateOrderRef, ChoosesTheVenueIdThenTheOwnText) {
  OrderCommandView cancel;
  cancel.kind = 1;
  cancel.client_order_id = 0x2a;
  OrderCommandView replace;
  replace.kind = 2;
  replace.client_order_id = 0x2b;
  // A replace has a new id of its own, 0x2b, but must point at the order already resting, so the
  // reference comes from the original id 0x2a.
  replace.orig_client_order_id = 0x2a;
  OrderCommandView with_id = cancel;
  with_id.venue_order_id = "58828270140";
  const OrderShadow stored = ws_shadow_of(0, 0x99, "58828270777");
  const OrderShadow no_venue_id = ws_shadow_of(0, 0x99, "");
  // A client id of 0 in the shadow counts as no id, so the choice moves on to the command.
  const OrderShadow no_ids = ws_shadow_of(0, 0, "");
  struct Case {
    const char* name;
    const OrderCommandView* cmd;
    const OrderShadow* shadow;
    const char* want;
  };
  const Case cases[] = {
      {"the command's venue id first", &with_id, &stored, "58828270140"},
      {"then the shadow's", &cancel, &stored, "58828270777"},
      {"then the shadow's client id", &cancel, &no_venue_id, "t-qv000000000099"},
      {"a cancel without shadow: its own id", &cancel, nullptr, "t-qv00000000002a"},
      {"a shadow without ids: the command's", &cancel, &no_ids, "t-qv00000000002a"},
      {"a replace: the replaced order's id", &replace, nullptr, "t-qv00000000002a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[kOrderRefBytes];
    EXPECT_EQ(std::string(out, write_order_ref(*c.cmd, c.shadow, out)), c.want);
  }
}

// The limit for a venue id is 48 characters. A longer one is neither cut nor passed over for the
// client id 7, since either could name a different order; the refusal also leaves the whole
// parameter text empty.
TEST(GateOrderRef, FortyNineCharactersDoNotFit) {
  OrderCommandView cancel;
  cancel.kind = 1;
  cancel.client_order_id = 7;
  const std::string long_id(49, '7');
  cancel.venue_order_id = long_id;
  char out[kOrderRefBytes];
  EXPECT_EQ(write_order_ref(cancel, nullptr, out), 0u);
  EXPECT_EQ(params(cancel, nullptr), "");
  const std::string fits(48, '7');
  cancel.venue_order_id = fits;
  EXPECT_EQ(std::string(out, write_order_ref(cancel, nullptr, out)), fits);
  EXPECT_EQ(params(cancel, nullptr), R"({"order_id":")" + fits + R"("})");
}

TEST(GateOrderParams, CancelAndReplace) {
  OrderCommandView cancel;
  cancel.kind = 1;
  cancel.client_order_id = 0x2a;
  // The shadow is a sell, which matters only for the replace further down, where the size needs a
  // sign.
  const OrderShadow stored = ws_shadow_of(1, 0x2a, "58828270140");
  EXPECT_EQ(params(cancel, &stored), R"({"order_id":"58828270140"})");
  EXPECT_EQ(params(cancel, nullptr), R"({"order_id":"t-qv00000000002a"})");

  OrderCommandView replace;
  replace.kind = 2;
  replace.client_order_id = 0x2b;
  replace.orig_client_order_id = 0x2a;
  replace.price = 6'499'950'000'000;
  replace.qty = 25'000'000;
  replace.side = 0;  // a replace takes its side from the shadow
  // Without a shadow the side is unknown, so the sign of the new size cannot be chosen and the
  // replace is refused. A cancel carries no size and works without one.
  EXPECT_EQ(params(replace, nullptr), "");
  EXPECT_EQ(params(replace, &stored, kOrderParamsBytes, true),
            R"({"order_id":"58828270140","size":"-0.25","price":"64999.5"})");
  // A buy shadow without ids gives the positive sign, while the order reference falls back to the
  // original client id in the command.
  const OrderShadow buy = ws_shadow_of(0, 0, "");
  EXPECT_EQ(params(replace, &buy, kOrderParamsBytes, true),
            R"({"order_id":"t-qv00000000002a","size":"0.25","price":"64999.5"})");
  // A whole-contract market: whole sizes as numbers, no fraction at all.
  EXPECT_EQ(params(replace, &stored), "");
  // 400'000'000 is 4 whole contracts, which the market without decimals accepts, as -4 because the
  // shadow sells.
  replace.qty = 400'000'000;
  EXPECT_EQ(params(replace, &stored), R"({"order_id":"58828270140","size":-4,"price":"64999.5"})");
}


// Signatures: python3 -c "import hmac,hashlib; print(hmac.new(b'gate-test-secret', TEXT,
// hashlib.sha512).hexdigest())" over the texts named beside them.
// The login signs an empty req_param, as the venue's login section writes it; ccxt 4.5.92's
// gate signs "{}" there instead, and the venue's page decides.
constexpr std::string_view kLoginSign =  // b"api\nfutures.login\n\n1700000000"
    "9cc3dcb0ffe4b882b991a7aef6fe6c0716fa716f02593dc329cf66dd20ae0fd0"
    "323752e624b4a58a09311458a4bfc381a7a07f0c81b8fda571af7755d7a26d95";
// The signed text holds the channel, the event and the time but not the payload. A change of
// channel, time or secret in the tests needs a new signature, while a change of payload does not.
constexpr std::string_view kOrdersSign =  // b"channel=futures.orders&event=subscribe&time=1700000000"
    "50d547b7ac019fe9f866fce71e52cff5d4efae9d252d54842c41f3dddc8b396d"
    "a45b860cbb90b13f4bf95d0777352bde1ecae171319851352e50f4127e088c81";
constexpr std::string_view kBalancesSign =  // b"channel=futures.balances&event=subscribe&time=1700000000"
    "02709c96f46794651198f490d088f9ec90325cd591a7132b7b1dac38c43f61bb"
    "6859ea8691bbdf2e309f34d8dd66b25ab888ca0a5654bb898716c910c64a01d1";

// The order of the members matters: they are initialized as declared, and creds is built from
// secret, so secret has to come first.
struct Keys {
  std::string secret = "gate-test-secret";
  GateCredentials creds{"gate-test-key", secret};
};

// The two connections differ only in the req_id, login-t or login-p. That id is not part of the
// signed text, so both carry the same signature.
TEST(GateLogin, SignedRequestOfEachConnection) {
  Keys k;
  char out[kApiRequestBytes];
  for (const bool trade : {true, false}) {
    const std::size_t n = write_login_request(k.creds, 1'700'000'000, trade, out, sizeof out);
    EXPECT_EQ(std::string_view(out, n),
              std::string(R"({"time":1700000000,"channel":"futures.login","event":"api",)"
                          R"("payload":{"api_key":"gate-test-key","signature":")") +
                  std::string(kLoginSign) + R"(","timestamp":"1700000000","req_id":")" +
                  (trade ? "login-t" : "login-p") + R"("}})");
  }
  std::string none;
  const GateCredentials no_secret("gate-test-key", none);
  EXPECT_EQ(write_login_request(no_secret, 1'700'000'000, true, out, sizeof out), 0u);
  EXPECT_EQ(write_login_request(k.creds, 1'700'000'000, true, out, 200), 0u);  // does not fit
}

// The orders channel adds "!all" after the user id, while balances sends the user id alone. The
// time stands in the request and in the signed text, and the two must agree.
TEST(GatePrivateSubscribe, SignedChannelRequests) {
  Keys k;
  char out[kApiRequestBytes];
  const struct Case {
    std::string_view channel;
    std::string_view payload;
    std::string_view sign;
  } cases[] = {
      {"futures.orders", R"(["10001","!all"])", kOrdersSign},
      {"futures.balances", R"(["10001"])", kBalancesSign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    const std::size_t n =
        write_private_subscribe(k.creds, "10001", c.channel, 1'700'000'000, out, sizeof out);
    EXPECT_EQ(std::string_view(out, n),
              std::string(R"({"time":1700000000,"channel":")") + std::string(c.channel) +
                  R"(","event":"subscribe","payload":)" + std::string(c.payload) +
                  R"(,"auth":{"method":"api_key","KEY":"gate-test-key","SIGN":")" +
                  std::string(c.sign) + R"("}})");
  }
  // The user id comes from the venue: written as a JSON string, whatever it holds.
  const std::size_t n =
      write_private_subscribe(k.creds, "1\"}", "futures.positions", 1'700'000'000, out, sizeof out);
  // The quote in the user id has to arrive escaped. Written raw, it would end the string early and
  // the brace would close the payload in the wrong place.
  EXPECT_NE(std::string_view(out, n).find(R"("payload":["1\"}","!all"])"), std::string_view::npos);
  EXPECT_EQ(write_private_subscribe(k.creds, "", "futures.orders", 1'700'000'000, out, sizeof out),
            0u);
}

// Follows one order through all the steps: params gives the inner object, the client id gives the
// request id, and the envelope joins them. Both ids carry the same 12 hex digits, with "n" in
// front for the request and "t-" for the order text.
TEST(GateApiRequest, MarketSellEnvelope) {
  OrderCommandView c = new_order(1, 1, 0, 0, 300'000'000);
  c.client_order_id = 1;
  const std::string p = params(c, nullptr);
  const RequestIdText id = encode_client_order_id('n', c.client_order_id);
  char out[kApiRequestBytes];
  const std::size_t n =
      write_api_request("futures.order_place", id.view(), p, 1'700'000'000, out, sizeof out);
  EXPECT_EQ(std::string_view(out, n),
            R"({"time":1700000000,"channel":"futures.order_place","event":"api","payload":)"
            R"({"req_id":"nqv000000000001","req_param":{"contract":"BTC_USDT","size":-3,)"
            R"("price":"0","tif":"ioc","text":"t-qv000000000001"}}})");
  // One byte less than the finished request is refused. An empty parameter text is refused too, so
  // an order that write_order_params turned down cannot go out as an empty request.
  EXPECT_EQ(write_api_request("futures.order_place", id.view(), p, 1'700'000'000, out, n - 1), 0u);
  EXPECT_EQ(write_api_request("futures.order_place", id.view(), "", 1'700'000'000, out, sizeof out),
            0u);
}

}  // namespace
}  // namespace quovix::venues::gate
