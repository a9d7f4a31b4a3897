/*
 * Pins the exact JSON text of order placements, cancels, subscriptions and plain method calls. The
 * order tests build a command, let the encoder find its symbol in a small index, and compare the
 * bytes it reports as written. A length of 0 is the failure signal both for a command that cannot
 * be expressed and for text that does not fit. The later tests call the subscribe and method
 * writers directly and check escaping and the upper limit on request length.
 */
#include "venues/gemini/order_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quovix::venues::gemini {
namespace {

constexpr uint8_t kOrqVenue = 2;
// Prices and quantities are integers in units of 1e-8, so 12'345'000 goes out as "0.12345", with
// trailing zeros dropped.
constexpr int64_t kOrqE8 = 100'000'000;

// Symbols go in upper case although requests carry them in lower case. Positions 1 to 4 stay
// empty, and the test of failing commands relies on 3 having no symbol.
InstrumentIndex orq_symbols() {
  InstrumentIndex s;
  EXPECT_EQ(s.insert(kOrqVenue, 0, "BTCUSD"), InstrumentIndex::InsertResult::Ok);
  EXPECT_EQ(s.insert(kOrqVenue, 5, "ETHGUSDPERP"), InstrumentIndex::InsertResult::Ok);
  return s;
}

// Side, order type and time in force keep the defaults of OrderCommandView; PlaceGolden expects
// those to come out as BUY, LIMIT and GTC.
OrderCommandView orq_new(uint64_t client, uint32_t instrument = 0) {
  OrderCommandView c;
  c.kind = 0;
  c.instrument = instrument;
  c.client_order_id = client;
  c.price = 100 * kOrqE8;
  c.qty = 1 * kOrqE8;
  return c;
}

std::string orq_encode(const InstrumentIndex& s, const OrderCommandView& c,
                       std::string_view venue_id = {}, std::size_t capacity = kRequestBytes) {
  // The capacity passed in must not exceed this array, since the encoder knows only the number it
  // is given. A result of 0 becomes an empty string.
  char buf[kRequestBytes + 16];
  const std::size_t n = encode_order_request(s, c, venue_id, buf, capacity);
  return std::string(buf, n);
}

TEST(GeminiOrderRequests, PlaceGolden) {
  const InstrumentIndex s = orq_symbols();
  EXPECT_EQ(orq_encode(s, orq_new(1234)),
            R"({"id":"nqv0000000004d2","method":"order.place","params":{"symbol":"btcusd",)"
            R"("side":"BUY","type":"LIMIT","timeInForce":"GTC","price":"100","quantity":"1",)"
            R"("clientOrderId":"qv0000000004d2"}})");
}

TEST(GeminiOrderRequests, SidesTypesAndTimesInForce) {
  const InstrumentIndex s = orq_symbols();
  // params holds just the text between the symbol and clientOrderId; the loop adds the constant
  // parts around it.
  const struct {
    const char* name;
    uint8_t side, type, tif, reduce_only;
    int64_t price, qty;
    const char* params;
  } cases[] = {
      {"sell IOC, fractions", 1, 0, 1, 0, 6'500'012'345'678, 12'345'000,
       R"("side":"SELL","type":"LIMIT","timeInForce":"IOC","price":"65000.12345678","quantity":"0.12345")"},
      {"buy FOK", 0, 0, 2, 0, 5 * kOrqE8, 2 * kOrqE8,
       R"("side":"BUY","type":"LIMIT","timeInForce":"FOK","price":"5","quantity":"2")"},
      {"limit maker goes as LIMIT MOC whatever its tif", 1, 2, 1, 0, 1, 1,
       R"("side":"SELL","type":"LIMIT","timeInForce":"MOC","price":"0.00000001","quantity":"0.00000001")"},
      {"market has no price", 0, 1, 1, 0, 123 * kOrqE8, 3 * kOrqE8,
       R"("side":"BUY","type":"MARKET","timeInForce":"IOC","quantity":"3")"},
      {"unknown tif is GTC; reduce-only is not sent", 0, 0, 9, 1, 10 * kOrqE8, kOrqE8 / 2,
       R"("side":"BUY","type":"LIMIT","timeInForce":"GTC","price":"10","quantity":"0.5")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This id fills exactly 48 bits, so all twelve hex digits show. Instrument 5 selects the
    // second symbol.
    OrderCommandView cmd = orq_new(0xabcdef123456ull, 5);
    cmd.side = c.side;
    cmd.order_type = c.type;
    cmd.time_in_force = c.tif;
    cmd.reduce_only = c.reduce_only;
    cmd.price = c.price;
    cmd.qty = c.qty;
    EXPECT_EQ(orq_encode(s, cmd),
              std::string(R"({"id":"nqvabcdef123456","method":"order.place","params":{"symbol":"ethgusdperp",)") +
                  c.params + R"(,"clientOrderId":"qvabcdef123456"}})");
  }
}

TEST(GeminiOrderRequests, OnlyTheLow48BitsOfTheClientIdGoOut) {
  const InstrumentIndex s = orq_symbols();
  // The top 16 bits are dropped: 0xffff000000000001 is written as 000000000001, the same text that
  // client id 1 would give.
  const std::string text = orq_encode(s, orq_new(0xffff000000000001ull));
  EXPECT_NE(text.find(R"("id":"nqv000000000001")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("clientOrderId":"qv000000000001")"), std::string::npos) << text;
}

TEST(GeminiOrderRequests, SymbolIsWrittenAsAJsonString) {
  InstrumentIndex s;
  ASSERT_EQ(s.insert(kOrqVenue, 1, "A\"B\\C"), InstrumentIndex::InsertResult::Ok);
  const std::string text = orq_encode(s, orq_new(1, 1));
  EXPECT_NE(text.find(R"("symbol":"a\"b\\c",)"), std::string::npos) << text;
}

TEST(GeminiOrderRequests, CancelGolden) {
  const InstrumentIndex s = orq_symbols();
  OrderCommandView cmd;
  cmd.kind = 1;
  cmd.client_order_id = 1234;
  cmd.venue_order_id = "999";  // the argument is what names the order
  // The request id is the client order text with a letter in front, n for a placement and c for a
  // cancel, so both requests for one order keep different ids. 1234 is 4d2 in hex.
  EXPECT_EQ(orq_encode(s, cmd, "73797746498585286"),
            R"({"id":"cqv0000000004d2","method":"order.cancel","params":{"orderId":"73797746498585286"}})");
  // Twenty digits still pass, though this number is above the int64 maximum; 21 digits are refused
  // further down.
  EXPECT_EQ(orq_encode(s, cmd, "12345678901234567890"),
            R"({"id":"cqv0000000004d2","method":"order.cancel","params":{"orderId":"12345678901234567890"}})");
}

TEST(GeminiOrderRequests, WhatCannotBeEncoded) {
  const InstrumentIndex s = orq_symbols();
  OrderCommandView cancel;
  cancel.kind = 1;
  cancel.client_order_id = 1;
  // The replace is otherwise complete and gets a valid venue id, so its kind alone must cause the
  // refusal.
  OrderCommandView replace = orq_new(7);
  replace.kind = 2;
  replace.orig_client_order_id = 6;
  OrderCommandView other = orq_new(7);
  other.kind = 3;
  // Instrument 256 would turn into 0, which has a symbol, if the index were cut to eight bits. A
  // quote in a cancel id would end the JSON string early.
  const struct {
    const char* name;
    OrderCommandView cmd;
    std::string_view venue_id;
  } cases[] = {
      {"replace", replace, "123"},
      {"unknown kind", other, ""},
      {"instrument 256", orq_new(1, 256), ""},
      {"instrument without a symbol", orq_new(1, 3), ""},
      {"cancel without an id", cancel, ""},
      {"cancel id with a letter", cancel, "12a"},
      {"cancel id of 21 digits", cancel, "123456789012345678901"},
      {"cancel id with a sign", cancel, "-12"},
      {"cancel id with a quote", cancel, "1\"2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[kRequestBytes];
    EXPECT_EQ(encode_order_request(s, c.cmd, c.venue_id, buf, sizeof buf), 0u);
  }
}

TEST(GeminiOrderRequests, BufferTooSmallGivesZero) {
  const InstrumentIndex s = orq_symbols();
  const std::string whole = orq_encode(s, orq_new(1234));
  // An empty result would make whole.size() - 1 below wrap to a huge capacity.
  ASSERT_FALSE(whole.empty());
  // A capacity of exactly the text length is enough, so no terminator is written.
  EXPECT_EQ(orq_encode(s, orq_new(1234), {}, whole.size()), whole);
  for (std::size_t cap : {whole.size() - 1, std::size_t{20}, std::size_t{0}}) {
    SCOPED_TRACE(cap);
    EXPECT_EQ(orq_encode(s, orq_new(1234), {}, cap), "");
  }
}

TEST(GeminiOrderRequests, MethodAndSubscribeRequests) {
  char buf[kRequestBytes];
  std::size_t n = write_subscribe_request(kOrdersRequestId, kOrdersStream, buf, sizeof buf);
  EXPECT_EQ(std::string_view(buf, n),
            R"({"id":"orders","method":"subscribe","params":["orders@account"]})");
  n = write_subscribe_request(kBalancesRequestId, kBalancesStream, buf, sizeof buf);
  EXPECT_EQ(std::string_view(buf, n),
            R"({"id":"balances","method":"subscribe","params":["balances@account"]})");
  n = write_method_request(kTimeRequestId, "time", buf, sizeof buf);
  EXPECT_EQ(std::string_view(buf, n), R"({"id":"time","method":"time"})");
  n = write_method_request(kPingRequestId, "ping", buf, sizeof buf);
  EXPECT_EQ(std::string_view(buf, n), R"({"id":"ping","method":"ping"})");
  // Keys and values are JSON strings with their escapes.
  n = write_method_request("a\"b\\c", "x\ty\n\x01", buf, sizeof buf);
  EXPECT_EQ(std::string_view(buf, n), R"({"id":"a\"b\\c","method":"x\ty\n\u0001"})");
}

TEST(GeminiOrderRequests, RequestsLongerThanTheRequestBufferGiveZero) {
  // Larger than a request may be, so the zeros below come from the kRequestBytes limit and not
  // from the capacity. Only the last call fails on its capacity, which is 10.
  static char big[4096];
  // {"id":"","method":"subscribe","params":[""]} is 44 characters.
  const std::string fits(kRequestBytes - 44, 's');
  EXPECT_EQ(write_subscribe_request("", fits, big, sizeof big), kRequestBytes);
  // One character more than fits: 44 + kRequestBytes - 43 is kRequestBytes + 1.
  const std::string over(kRequestBytes - 43, 's');
  EXPECT_EQ(write_subscribe_request("", over, big, sizeof big), 0u);
  EXPECT_EQ(write_method_request(std::string(kRequestBytes, 'i'), "m", big, sizeof big), 0u);
  EXPECT_EQ(write_subscribe_request("orders", kOrdersStream, big, 10), 0u);
}

}  // namespace
}  // namespace quovix::venues::gemini
