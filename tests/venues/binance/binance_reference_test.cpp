/*
 * Drives a Binance spot venue's start-up calls, load_reference_data and fetch_fees, with canned
 * HTTP replies, and checks what they leave in the instrument table, the rate windows, the venue
 * clock, the fee list and the log. A typical test fills an InstrumentTable, queues replies in a
 * Recorder, installs its hook with set_http before the call, and then compares the recorded paths
 * and the resulting state. The hook must go in first, because the call under test sends its
 * requests at once. The JSON builders produce a valid reply by default, so a test spells out just
 * the part it wants changed or broken. Parsing and window lengths are also checked directly,
 * without a venue.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "venues/binance/venue_test_support.hpp"

namespace quovix::venues::binance {
namespace {

using test::venue_table;

// Scale of prices, quantities and notionals held as integers with eight decimals: "0.01000000"
// becomes 1'000'000 and "9000" becomes 9000 * kE8.
constexpr int64_t kE8 = 100'000'000;

// Appends an enabled instrument at the end of the table. Its id equals its index, which is why the
// tests can address instruments by the order in which they were added. Tick and lot are raw scaled
// integers, so the default 1 stands for 0.00000001. The caller keeps the table within its capacity
// and the symbol within the instrument's symbol array.
void add_instrument(InstrumentTable& t, uint8_t venue, const char* symbol, int64_t tick = 1,
                    int64_t lot = 1) {
  Instrument& i = t.instruments[t.count];
  i.id = t.count;
  i.venue = venue;
  i.flags = kInstrumentEnabled;
  i.tick = tick;
  i.lot = lot;
  i.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
  // Just the characters are copied, without a terminator; symbol_len tells where the name ends.
  std::memcpy(i.symbol, symbol, i.symbol_len);
  // Raised last, since the slot and the id above are both taken from the old count.
  ++t.count;
}

// Wall-clock milliseconds since the Unix epoch, the unit in which the tests write serverTime.
// Seconds are widened before the multiplication: 2 s and 500'000'000 ns give 2000 + 500 = 2500.
int64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// One symbol entry of an exchangeInfo reply. Leaving filters empty selects the default set, which
// gives tick 1'000'000, lot 1000, min_qty 10'000 and min_notional 5 * kE8 once scaled. A symbol
// whose filter list is really empty therefore has to be written by hand, as the bad-body cases do.
std::string symbol_json(const std::string& name, const std::string& status = "TRADING",
                        const std::string& filters = "") {
  const std::string f = filters.empty()
                            ? R"({"filterType":"PRICE_FILTER","tickSize":"0.01000000"},)"
                              R"({"filterType":"LOT_SIZE","stepSize":"0.00001000","minQty":"0.00010000","maxQty":"9000.00000000"},)"
                              R"({"filterType":"NOTIONAL","minNotional":"5.00000000","maxNotional":"9000000.00000000"})"
                            : filters;
  return R"({"symbol":")" + name + R"(","status":")" + status +
         R"(","orderTypes":["LIMIT","LIMIT_MAKER"],"filters":[)" + f + "]}";
}

// Wraps symbol entries into a whole reply. The extra text is pasted straight after the timezone
// value, so it must bring its own leading comma, as in ,"serverTime":1, and must not end with one.
std::string info_json(const std::string& symbols, const std::string& extra = "") {
  return R"({"timezone":"UTC")" + extra + R"(,"symbols":[)" + symbols + "]}";
}

// Stands in for the HTTP client: it keeps what was asked and plays back the queued replies in
// order. The hook holds a pointer to this object, so a Recorder must stay in place for as long as
// the venue may send a request.
struct Recorder {
  std::vector<std::string> paths;
  std::vector<std::string> headers;
  std::vector<HttpReply> replies;
  std::size_t next = 0;

  BinanceVenue::Http hook() {
    return [this](std::string_view path, std::string_view head) {
      paths.emplace_back(path);
      headers.emplace_back(head);
      // Once the queue runs out, the last reply is repeated: with one reply queued, the calls at
      // next 0, 1 and 2 all read index 0. At least one reply must be queued before the first call,
      // because size() - 1 has no valid index on an empty list.
      const HttpReply& r = replies[next < replies.size() ? next : replies.size() - 1];
      // Keeps counting past the end of the queue; the choice above clamps the index.
      ++next;
      return r;
    };
  }
};

// A 200 reply with this body and no headers set. A test that needs response headers adds them to
// the returned value before queuing it.
HttpReply ok(std::string body) {
  HttpReply r;
  r.status = 200;
  r.body = std::move(body);
  return r;
}

// Builds a venue through the real factory, so configuration text is read as in production. Entries
// in extra overwrite those of the same name in table.extra. No HTTP hook is installed here: a
// caller that does not call set_http gets the venue's own client, built from rest_url.
std::unique_ptr<BinanceVenue> venue(ConfigTextMap extra = {}, VenueFactoryContext ctx = {},
                                    uint8_t id = 0, VenueConfig table = venue_table()) {
  for (auto& kv : extra) table.extra[kv.first] = kv.second;
  std::unique_ptr<Venue> v = make_binance_spot_venue(VenueId{id}, table, ctx);
  // The factory hands back the base type, while the tests need the Binance members. Ownership
  // moves through release() into the new pointer, so the object keeps exactly one owner.
  return std::unique_ptr<BinanceVenue>(static_cast<BinanceVenue*>(v.release()));
}

// Covers three kinds of entry in one load: a traded symbol whose configured rules differ from the
// venue's, an instrument of another venue, and a lower-case name whose market is halted.
TEST(BinanceReferenceTest, ExchangeInfoRulesReachTheInstruments) {
  auto table = std::make_unique<InstrumentTable>();
  // Configured as tick 1 and lot 1 in whole units, so the venue's 0.01 / 0.00001 differs and the
  // override message has both pairs to show.
  add_instrument(*table, 0, "BTCUSDT", kE8, kE8);
  add_instrument(*table, 1, "OTHER");
  // Lower case on purpose: the request carries the name as configured, the reply names ETHUSDT,
  // and the rules must still find this entry.
  add_instrument(*table, 0, "ethusdt");
  const std::string eth_filters =
      R"({"filterType":"PRICE_FILTER","tickSize":"0.10000000"},)"
      R"({"filterType":"LOT_SIZE","stepSize":"0.00100000","minQty":"0.00000000","maxQty":"100.00000000"})";
  Recorder http;
  http.replies = {ok(info_json(symbol_json("BTCUSDT") + "," +
                               symbol_json("ETHUSDT", "BREAK", eth_filters)))};
  auto v = venue();
  v->set_http(http.hook());
  test::log_lines();
  ASSERT_TRUE(v->load_reference_data(*table));
  const std::string log = test::log_lines();
  ASSERT_EQ(http.paths.size(), 1u);
  // The percent-encoded form of ["BTCUSDT","ethusdt"]. OTHER is absent because it belongs to venue
  // 1.
  EXPECT_EQ(http.paths[0], "/api/v3/exchangeInfo?symbols=%5B%22BTCUSDT%22%2C%22ethusdt%22%5D");
  // exchangeInfo is asked without an API key header, unlike the commission request further down.
  EXPECT_EQ(http.headers[0], "");
  const Instrument& btc = table->instruments[0];
  // 0.01 scaled by 10^8. The lot below is worked the same way: 0.00001 * 10^8 = 1000.
  EXPECT_EQ(btc.tick, 1'000'000);
  EXPECT_EQ(btc.lot, 1000);
  EXPECT_EQ(btc.min_qty, 10'000);
  EXPECT_EQ(btc.max_qty, 9000 * kE8);
  EXPECT_EQ(btc.min_notional, 5 * kE8);
  EXPECT_EQ(btc.flags & kInstrumentEnabled, kInstrumentEnabled);
  EXPECT_EQ(table->instruments[1].tick, 1);  // another venue's instrument is untouched
  const Instrument& eth = table->instruments[2];
  EXPECT_EQ(eth.tick, 10'000'000);
  EXPECT_EQ(eth.min_qty, 100'000);  // minQty 0: the step
  // A status other than TRADING clears the enabled flag but does not fail the load, and the tick
  // and minimum above are still written.
  EXPECT_EQ(eth.flags & kInstrumentEnabled, 0);
  EXPECT_NE(log.find("bn: BTCUSDT tick/lot from exchangeInfo override config (1 / 1 -> 0.01 / 0.00001)"),
            std::string::npos) << log;
  EXPECT_NE(log.find("bn: ethusdt status is BREAK (not TRADING): disabled"), std::string::npos);
  // The count takes in the disabled symbol and leaves out the other venue's instrument: BTCUSDT
  // and ethusdt make 2.
  EXPECT_NE(log.find("reference data loaded for 2 symbols (0 rate limit rules)"), std::string::npos);
}

// An instrument belongs to a venue through its venue id. Venue 0 finds none in a table holding
// just venue 2's, and succeeds without a request; a pool member looks under its primary's id
// instead.
TEST(BinanceReferenceTest, NoInstrumentOfItsOwnSendsNothing) {
  auto table = std::make_unique<InstrumentTable>();
  add_instrument(*table, 2, "BTCUSDT");
  Recorder http;
  http.replies = {ok("{}")};
  auto v = venue();
  v->set_http(http.hook());
  EXPECT_TRUE(v->load_reference_data(*table));
  EXPECT_TRUE(http.paths.empty());
  // A pool member asks for the primary's instruments.
  VenueFactoryContext member;
  member.pool_primary = 2;
  // Venue 5 owns nothing in the table, but its primary is 2, so BTCUSDT counts as its own and one
  // request goes out.
  auto m = venue({}, member, 5);
  // The first venue sent nothing, so this queue starts at its first reply and the path count below
  // is the member's alone.
  http.replies = {ok(info_json(symbol_json("BTCUSDT")))};
  m->set_http(http.hook());
  EXPECT_TRUE(m->load_reference_data(*table));
  EXPECT_EQ(http.paths.size(), 1u);
}

// Calls the parser directly. It returns an empty string on success and otherwise the fault,
// without the "bn: " prefix that load_reference_data puts in front.
TEST(BinanceReferenceTest, BadReplyBodiesNameTheFault) {
  const std::string price = R"({"filterType":"PRICE_FILTER","tickSize":"0.01"})";
  const std::string lot = R"({"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001","maxQty":"10"})";
  struct Case {
    std::string body;
    std::string error;
  };
  // The rows go from the outside in: the document, the symbols array, a symbol's name and filters,
  // then single filter fields. A value of the wrong JSON type is refused like an absent one:
  // symbols given as an object counts as missing, and a minNotional written as a bare number is
  // bad because the amounts must be quoted text.
  const Case cases[] = {
      {"not json", "exchangeInfo: invalid JSON"},
      {R"({"serverTime":1})", "exchangeInfo: missing symbols[]"},
      {R"({"symbols":{}})", "exchangeInfo: missing symbols[]"},
      {R"({"symbols":[{"status":"TRADING"}]})", "exchangeInfo: symbol without name"},
      {R"({"symbols":[{"symbol":"BTCUSDT"}]})", "exchangeInfo: BTCUSDT without filters"},
      {info_json(symbol_json("BTCUSDT", "TRADING", price)), "exchangeInfo: BTCUSDT lacks PRICE_FILTER/LOT_SIZE"},
      {info_json(R"({"symbol":"BTCUSDT","filters":[]})"), "exchangeInfo: BTCUSDT lacks PRICE_FILTER/LOT_SIZE"},
      {info_json(symbol_json("BTCUSDT", "TRADING", R"({"filterType":"PRICE_FILTER","tickSize":"x"},)" + lot)),
       "exchangeInfo: bad PRICE_FILTER for BTCUSDT"},
      {info_json(symbol_json("BTCUSDT", "TRADING", price + R"(,{"filterType":"LOT_SIZE","stepSize":"0.1"})")),
       "exchangeInfo: bad LOT_SIZE for BTCUSDT"},
      {info_json(symbol_json("BTCUSDT", "TRADING", price + "," + lot + R"(,{"filterType":"NOTIONAL"})")),
       "exchangeInfo: bad NOTIONAL for BTCUSDT"},
      {info_json(symbol_json("BTCUSDT", "TRADING", price + "," + lot + R"(,{"filterType":"MIN_NOTIONAL","minNotional":1})")),
       "exchangeInfo: bad MIN_NOTIONAL for BTCUSDT"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    // A fresh result for every body, so nothing parsed from one case can carry over to the next.
    ExchangeInfo info;
    EXPECT_EQ(parse_exchange_info(k.body, info), k.error);
  }
  // NOTIONAL wins over MIN_NOTIONAL in either order.
  const std::string notional = R"({"filterType":"NOTIONAL","minNotional":"7"})";
  const std::string min_notional = R"({"filterType":"MIN_NOTIONAL","minNotional":"3"})";
  // Both orders are tried because a parser that simply let the last filter win would pass one of
  // them: it would give 7 for the second list but 3 for the first.
  for (const std::string& order : {notional + "," + min_notional, min_notional + "," + notional}) {
    ExchangeInfo info;
    ASSERT_EQ(parse_exchange_info(info_json(symbol_json("X", "TRADING", price + "," + lot + "," + order)), info), "");
    EXPECT_EQ(info.symbols.at(0).min_notional, 7 * kE8) << order;
  }
  // MIN_NOTIONAL alone is still used, so a symbol that lists just the older filter keeps its
  // minimum.
  ExchangeInfo only_min;
  ASSERT_EQ(parse_exchange_info(info_json(symbol_json("X", "TRADING", price + "," + lot + "," + min_notional)), only_min), "");
  EXPECT_EQ(only_min.symbols.at(0).min_notional, 3 * kE8);
  EXPECT_TRUE(only_min.symbols.at(0).limit_maker);
  // Written by hand because symbol_json puts LIMIT_MAKER in the order types of every symbol it
  // builds.
  ExchangeInfo no_maker;
  ASSERT_EQ(parse_exchange_info(
                info_json(R"({"symbol":"X","orderTypes":["LIMIT"],"filters":[)" + price + "," + lot + "]}"),
                no_maker),
            "");
  EXPECT_FALSE(no_maker.symbols.at(0).limit_maker);
}

// The offline option forgives a request that got no usable answer, such as a 503, and keeps the
// configured rules with a warning. It does not forgive a 200 reply whose body cannot be read: that
// fails the load with the option on as well.
TEST(BinanceReferenceTest, FailuresAndTheOfflineFallback) {
  HttpReply unavailable;
  unavailable.status = 503;
  unavailable.body = "Service Unavailable";
  // A transport failure carries its reason in error, and that text takes the place of the HTTP
  // status and body in the message.
  HttpReply refused;
  refused.error = "connect: connection refused";
  struct Case {
    const char* what;
    HttpReply reply;
    bool offline;
    bool ok;
    std::string text;  // the failure, or the warning
  };
  const Case cases[] = {
      {"503", unavailable, false, false, "bn: exchangeInfo failed: HTTP 503 Service Unavailable"},
      {"503 offline", unavailable, true, true,
       "bn: exchangeInfo failed (HTTP 503 Service Unavailable); keeping configured tick/lot"},
      {"transport", refused, false, false, "bn: exchangeInfo failed: connect: connection refused"},
      {"not json offline", ok("<html>"), true, false, "bn: exchangeInfo: invalid JSON"},
      {"absent", ok(info_json(symbol_json("ETHUSDT"))), false, false,
       "bn: symbol BTCUSDT not in exchangeInfo"},
      {"zero tick",
       ok(info_json(symbol_json("BTCUSDT", "TRADING",
                                R"({"filterType":"PRICE_FILTER","tickSize":"0"},{"filterType":"LOT_SIZE","stepSize":"1","minQty":"1","maxQty":"1"})"))),
       false, false, "bn: BTCUSDT has invalid tick/step"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto table = std::make_unique<InstrumentTable>();
    // Tick 5 and lot 7 match neither the defaults nor a value in the replies, so finding them
    // afterwards proves they were kept.
    add_instrument(*table, 0, "BTCUSDT", 5, 7);
    Recorder http;
    http.replies = {k.reply};
    auto v = venue(k.offline ? ConfigTextMap{{"allow_offline_reference_data", "true"}} : ConfigTextMap{});
    v->set_http(http.hook());
    test::log_lines();
    const VenueOutcome<Nothing> out = v->load_reference_data(*table);
    EXPECT_EQ(out.ok, k.ok);
    if (k.ok) {
      EXPECT_NE(test::log_lines().find(k.text), std::string::npos);
    } else {
      EXPECT_EQ(out.error, k.text);
    }
    // The zero-tick reply is well formed and is refused for its values, so this check makes no
    // claim about the table in that case.
    if (std::string(k.what) != "zero tick") {
      EXPECT_EQ(table->instruments[0].tick, 5);  // configured rules kept
      EXPECT_EQ(table->instruments[0].lot, 7);
    }
  }
  auto table = std::make_unique<InstrumentTable>();
  // Long enough to pass the limit on the symbol list. Percent-encoded, the list takes 970
  // characters of names, 720 of quotes, 357 of commas and 6 of brackets, 2053 in all.
  for (int i = 0; i < 120; ++i) add_instrument(*table, 0, ("SYMBOL" + std::to_string(i)).c_str());
  auto v = venue();
  Recorder http;
  http.replies = {ok("{}")};
  v->set_http(http.hook());
  EXPECT_EQ(v->load_reference_data(*table).error, "exchangeInfo: symbol list too long");
  // The length is checked before anything is sent, so the canned reply is never asked for.
  EXPECT_TRUE(http.paths.empty());
}

// Instruments added only to settle earlier sessions' orders are asked for after the traded
// ones, together, and each alone when that fails: one the venue no longer lists is marked for
// the start to drop, and the start goes on; one it lists takes its rules and stays not
// traded, whatever its status.
TEST(BinanceReferenceTest, SettleOnlyInstrumentsAreAskedForApart) {
  // The venue's answer when a requested symbol is unknown. One such name refuses the whole
  // request, so the failed batch alone does not tell which of its symbols is at fault.
  HttpReply invalid;
  invalid.status = 400;
  invalid.body = R"({"code":-1121,"msg":"Invalid symbol."})";
  const auto table_of = [] {
    auto table = std::make_unique<InstrumentTable>();
    add_instrument(*table, 0, "BTCUSDT");
    add_instrument(*table, 0, "ETHUSDT", 5, 7);
    add_instrument(*table, 0, "XRPUSDT", 5, 7);
    // Plain assignment drops the enabled flag that add_instrument set, leaving settle-only as the
    // sole flag. Index 0 stays the one traded instrument.
    for (uint32_t i : {1u, 2u}) table->instruments[i].flags = kInstrumentSettleOnly;
    return table;
  };
  // Run with the offline option on and off, because a refused settle-only symbol must lead to the
  // same four requests and the same marks either way.
  for (const bool offline : {false, true}) {
    SCOPED_TRACE(offline ? "offline reference data allowed" : "default");
    auto table = table_of();
    Recorder http;
    // Replies in request order: the traded symbol, the refused pair, ETHUSDT alone, XRPUSDT alone.
    // A change in the order of the requests would hand a reply to the wrong symbol.
    http.replies = {ok(info_json(symbol_json("BTCUSDT"), R"(,"serverTime":1)")), invalid,
                    ok(info_json(symbol_json("ETHUSDT", "BREAK"))), invalid};
    auto v = venue(offline ? ConfigTextMap{{"allow_offline_reference_data", "true"}}
                           : ConfigTextMap{});
    v->set_http(http.hook());
    test::log_lines();
    ASSERT_TRUE(v->load_reference_data(*table));
    const std::string log = test::log_lines();
    ASSERT_EQ(http.paths.size(), 4u);
    EXPECT_EQ(http.paths[0], "/api/v3/exchangeInfo?symbols=%5B%22BTCUSDT%22%5D");
    EXPECT_EQ(http.paths[1], "/api/v3/exchangeInfo?symbols=%5B%22ETHUSDT%22%2C%22XRPUSDT%22%5D");
    EXPECT_EQ(http.paths[2], "/api/v3/exchangeInfo?symbols=%5B%22ETHUSDT%22%5D");
    EXPECT_EQ(http.paths[3], "/api/v3/exchangeInfo?symbols=%5B%22XRPUSDT%22%5D");
    const Instrument& eth = table->instruments[1];
    EXPECT_EQ(eth.tick, 1'000'000);
    // Compared for equality, not by mask: a listed symbol gets neither the enabled nor the
    // unlisted bit.
    EXPECT_EQ(eth.flags, kInstrumentSettleOnly);
    // ETHUSDT is in BREAK and its tick changes from 5, either of which is logged for a traded
    // instrument. For a settle-only one both messages are left out.
    EXPECT_EQ(log.find("ETHUSDT status"), std::string::npos) << log;
    EXPECT_EQ(log.find("ETHUSDT tick/lot"), std::string::npos) << log;
    const Instrument& xrp = table->instruments[2];
    EXPECT_EQ(xrp.flags, kInstrumentSettleOnly | kInstrumentUnlisted);
    EXPECT_NE(log.find(R"(bn: XRPUSDT is not listed now (exchangeInfo failed: HTTP 400 {"code":-1121)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("ETHUSDT is not listed"), std::string::npos) << log;
    EXPECT_EQ(table->instruments[0].flags, kInstrumentEnabled);
    // Counts the traded request alone; the settle-only symbols are not added to it.
    EXPECT_NE(log.find("reference data loaded for 1 symbols"), std::string::npos) << log;
  }
  // Both listed: one request for the two.
  auto table = table_of();
  Recorder http;
  // Two replies suffice here, since the pair is accepted together and no single requests follow.
  http.replies = {ok(info_json(symbol_json("BTCUSDT"))),
                  ok(info_json(symbol_json("ETHUSDT") + "," + symbol_json("XRPUSDT")))};
  auto v = venue();
  v->set_http(http.hook());
  ASSERT_TRUE(v->load_reference_data(*table));
  EXPECT_EQ(http.paths.size(), 2u);
  EXPECT_EQ(table->instruments[2].flags, kInstrumentSettleOnly);
  EXPECT_EQ(table->instruments[2].tick, 1'000'000);
}

// No hook is set, so the venue tries to build its own client from a URL whose scheme is refused.
// The reason must come back as the call's error, with the prefix of the request that needed the
// client.
TEST(BinanceReferenceTest, AClientThatCannotBeBuiltFailsTheCall) {
  VenueConfig t = venue_table({{"fetch_fees", "true"}});
  t.rest_url = "ftp://testnet.binance.vision";
  auto v = venue({}, {}, 0, t);
  auto table = std::make_unique<InstrumentTable>();
  // Needed to reach the client at all: a table without an instrument of this venue returns success
  // before a request is made.
  add_instrument(*table, 0, "BTCUSDT");
  EXPECT_EQ(v->load_reference_data(*table).error,
            "bn: exchangeInfo failed: BlockingHttp: scheme must be http(s): "
            "'ftp://testnet.binance.vision'");
  EXPECT_EQ(v->fetch_fees(*table).error,
            "bn: account/commission: BlockingHttp: scheme must be http(s): "
            "'ftp://testnet.binance.vision'");
}

// The offset is the venue's time minus the local time, in milliseconds. The three values cover
// both signs and both sides of the limit above which a warning is logged: 1500 and -1500 warn, 900
// does not.
TEST(BinanceReferenceTest, ServerTimeSetsTheVenueClock) {
  for (const int64_t ahead : {1500, 900, -1500}) {
    SCOPED_TRACE(ahead);
    auto table = std::make_unique<InstrumentTable>();
    add_instrument(*table, 0, "BTCUSDT");
    Recorder http;
    // The server time is fixed here, just before the load, so the time until the venue reads it
    // makes the measured offset slightly smaller. The 400 ms tolerance below absorbs that.
    http.replies = {ok(info_json(symbol_json("BTCUSDT"),
                                 ",\"serverTime\":" + std::to_string(now_ms() + ahead)))};
    auto v = venue();
    v->set_http(http.hook());
    test::log_lines();
    ASSERT_TRUE(v->load_reference_data(*table));
    const std::string log = test::log_lines();
    EXPECT_NEAR(static_cast<double>(v->clock_offset_ms()), static_cast<double>(ahead), 400.0);
    EXPECT_NEAR(static_cast<double>(v->venue_time() - now_ms()), static_cast<double>(ahead), 400.0);
    EXPECT_NE(v->clock_measured_ns(), 0);
    // The limiter receives the offset too, since it lines up its windows with the venue's clock.
    EXPECT_NE(v->rate().clock_offset, 0);
    EXPECT_EQ(log.find("clock offset to venue is") != std::string::npos, ahead != 900) << log;
  }
}

// Follows one set of rules through three set-ups: a venue on its own, one whose weight slots are
// already taken, and two venues sharing a pool's limiter.
TEST(BinanceReferenceTest, RateLimitRulesInstallWindows) {
  const std::string rules =
      R"(,"rateLimits":[{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":6000},)"
      R"({"rateLimitType":"ORDERS","interval":"SECOND","intervalNum":10,"limit":100},)"
      R"({"rateLimitType":"ORDERS","interval":"DAY","intervalNum":1,"limit":200000},)"
      R"({"rateLimitType":"RAW_REQUESTS","interval":"MINUTE","intervalNum":5,"limit":61000}])";
  auto table = std::make_unique<InstrumentTable>();
  add_instrument(*table, 0, "BTCUSDT");
  Recorder http;
  HttpReply reply = ok(info_json(symbol_json("BTCUSDT"), rules));
  // The same reply carries the weight used so far, so the rules must be installed before this
  // figure can be applied to a window.
  reply.headers = {{"X-MBX-USED-WEIGHT-1M", "42"}};
  http.replies = {reply};
  auto v = venue();
  v->set_http(http.hook());
  test::log_lines();
  ASSERT_TRUE(v->load_reference_data(*table));
  EXPECT_NE(test::log_lines().find("(4 rate limit rules)"), std::string::npos);
  const SharedRate& r = v->rate();
  EXPECT_EQ(r.weight_windows[0].active, 1);
  EXPECT_EQ(r.weight_windows[0].limit, 6000u);
  EXPECT_EQ(r.weight_windows[0].interval, 60'000'000'000);
  // The limiter does not believe a report in the first two seconds of its window (the
  // venue may still be counting the last one); otherwise the reported weight is taken.
  timespec mono{};
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  // How far the current window has run, on the monotonic clock that its start is kept in. The
  // margin of 3 s, above the two seconds named, keeps a load close to that edge from failing the
  // test.
  const int64_t into_window =
      static_cast<int64_t>(mono.tv_sec) * 1'000'000'000 + mono.tv_nsec - r.weight_windows[0].start;
  if (into_window > 3'000'000'000) {
    EXPECT_EQ(r.weight_windows[0].used, 42u);
  }
  // REQUEST_WEIGHT fills slot 0 and nothing follows it: RAW_REQUESTS is among the four rules
  // counted in the log but takes no weight slot.
  EXPECT_EQ(r.weight_windows[1].active, 0);
  EXPECT_EQ(r.order_windows[0].interval, 10'000'000'000);
  EXPECT_EQ(r.order_windows[1].limit, 200000u);
  // One day is 86'400 s. The two ORDERS rules keep the order of the reply, 10 seconds first.
  EXPECT_EQ(r.order_windows[1].interval, 86'400'000'000'000);

  // With the four slots in use a further rule is dropped.
  auto full = venue();
  // Fills the slots with limits 10, 11, 12 and so on, values the reply does not contain, so an
  // overwritten slot would show. The load must still succeed, without making room for the new
  // rule.
  for (uint32_t i = 0; i < kRateWindows; ++i) ASSERT_TRUE(full->rate().install_weight_window(10 + i, 1'000'000'000));
  full->set_http(http.hook());
  ASSERT_TRUE(full->load_reference_data(*table));
  for (uint32_t i = 0; i < kRateWindows; ++i) EXPECT_EQ(full->rate().weight_windows[i].limit, 10 + i);

  // On a shared limiter the second venue of the account skips the same rule.
  VenueFactoryContext pool;
  pool.in_pool = 1;
  VenueConfig t = venue_table();
  t.rest_url = "https://shared-rules.local";
  auto first = venue({}, pool, 0, t);
  VenueFactoryContext member = pool;
  member.pool_primary = 0;
  // Venue 1 with primary 0: it asks for the same BTCUSDT entry and receives the same rules as the
  // first, which is what could install them twice.
  auto second = venue({}, member, 1, t);
  first->set_http(http.hook());
  second->set_http(http.hook());
  ASSERT_TRUE(first->load_reference_data(*table));
  ASSERT_TRUE(second->load_reference_data(*table));
  const SharedRate& parent = *first->pool_limiter();
  EXPECT_EQ(parent.weight_windows[0].limit, 6000u);
  // A second copy of the weight rule in the parent would charge the same traffic twice, so the
  // slot after the first stays free.
  EXPECT_EQ(parent.weight_windows[1].active, 0);
  // Weight is counted in the parent for a pool, so the member's own weight slots stay empty.
  EXPECT_EQ(second->rate().weight_windows[0].active, 0);
  EXPECT_EQ(second->rate().order_windows[0].limit, 100u);  // order windows stay per venue
}

// The venue's clock reaches every window at start-up, a pool's shared weight window too:
// each starts on a whole window of venue time.
TEST(BinanceReferenceTest, ServerTimeAlignsEveryWindowOfThePool) {
  // The clock and the rules arrive in one reply, so the windows must end up aligned whichever of
  // the two the venue handles first.
  const std::string rules =
      R"(,"serverTime":)" + std::to_string(now_ms() + 2500) +
      R"(,"rateLimits":[{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":6000},)"
      R"({"rateLimitType":"ORDERS","interval":"SECOND","intervalNum":10,"limit":100}])";
  auto table = std::make_unique<InstrumentTable>();
  add_instrument(*table, 0, "BTCUSDT");
  Recorder http;
  http.replies = {ok(info_json(symbol_json("BTCUSDT"), rules))};
  VenueFactoryContext pool;
  pool.in_pool = 1;
  VenueConfig t = venue_table();
  t.rest_url = "https://aligned-rules.local";
  auto v = venue({}, pool, 0, t);
  v->set_http(http.hook());
  ASSERT_TRUE(v->load_reference_data(*table));
  const int64_t offset = v->rate().clock_offset;
  // With a zero offset the comparison in the loop would hold for a window the clock never reached,
  // so the test stops here in that case.
  ASSERT_NE(offset, 0);
  const RateWindow& shared = v->pool_limiter()->weight_windows[0];
  const RateWindow& orders = v->rate().order_windows[0];
  for (const RateWindow* w : {&shared, &orders}) {
    ASSERT_EQ(w->active, 1);
    EXPECT_EQ(w->offset, offset);
    // A window's start is local time; adding the offset gives the venue's. The doubled remainder
    // keeps the result between 0 and interval - 1 for a negative start as well: -4 s in a 10 s
    // window gives -4 + 10 = 6, not aligned.
    const int64_t venue_start = w->start + w->offset;
    EXPECT_EQ((venue_start % w->interval + w->interval) % w->interval, 0) << w->interval;
  }
}

// A rule whose window cannot be a positive 64-bit length in ns refuses the start, naming
// the rule; a good one is installed.
TEST(BinanceReferenceTest, RateLimitRulesOutOfRangeRefuseTheStart) {
  struct Case {
    std::string rule;
    int64_t window_ns;  // of the installed order window; 0 when the load fails
    std::string error;
  };
  // Both texts begin with the parenthesis that closes the rule's description; the opening one is
  // in the expected error at the end of the loop.
  const std::string range = "): intervalNum is not a positive 32-bit integer";
  const std::string overflow = "): the window overflows 64-bit nanoseconds";
  // The limits are tested from both sides. An hour is 3.6 * 10^12 ns, so 2562047 hours make about
  // 9.2233692 * 10^18, just below the 64-bit maximum of about 9.2233720 * 10^18, and one hour more
  // passes it. 4294967306 is 2^32 + 10 and would pass for a harmless 10 if cut to 32 bits. A
  // missing intervalNum counts as 1, and an interval name that is not known counts in seconds, so
  // WEEK with 7 gives 7 s.
  const Case cases[] = {
      {R"("interval":"HOUR","intervalNum":1,"limit":20)", 3'600'000'000'000, ""},
      {R"("interval":"HOUR","limit":20)", 3'600'000'000'000, ""},
      {R"("interval":"WEEK","intervalNum":7,"limit":20)", 7'000'000'000, ""},
      {R"("interval":"HOUR","intervalNum":2562047,"limit":20)", 2'562'047 * 3'600'000'000'000, ""},
      {R"("interval":"HOUR","intervalNum":2562048,"limit":20)", 0,
       "interval HOUR, intervalNum 2562048, limit 20" + overflow},
      {R"("interval":"DAY","intervalNum":200000,"limit":160000)", 0,
       "interval DAY, intervalNum 200000, limit 160000" + overflow},
      {R"("interval":"SECOND","intervalNum":4294967306,"limit":20)", 0,
       "interval SECOND, intervalNum 4294967306, limit 20" + range},
      {R"("interval":"SECOND","intervalNum":2147483648,"limit":20)", 0,
       "interval SECOND, intervalNum 2147483648, limit 20" + range},
      {R"("interval":"SECOND","intervalNum":0,"limit":20)", 0,
       "interval SECOND, intervalNum 0, limit 20" + range},
      {R"("interval":"SECOND","intervalNum":-1,"limit":20)", 0,
       "interval SECOND, intervalNum -1, limit 20" + range},
      {R"("interval":"MINUTE","intervalNum":"1","limit":20)", 0,
       "interval MINUTE, intervalNum \"1\", limit 20" + range},
      {R"("interval":"MINUTE","intervalNum":18446744073709551615,"limit":20)", 0,
       "interval MINUTE, intervalNum 18446744073709551615, limit 20" + range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto table = std::make_unique<InstrumentTable>();
    add_instrument(*table, 0, "BTCUSDT");
    Recorder http;
    http.replies = {ok(info_json(symbol_json("BTCUSDT"),
                                 R"(,"rateLimits":[{"rateLimitType":"ORDERS",)" + c.rule + "}]"))};
    // The offline option is on to show that it does not excuse a bad rule: the reply did arrive,
    // so the load must fail.
    auto v = venue({{"allow_offline_reference_data", "true"}});
    v->set_http(http.hook());
    const auto result = v->load_reference_data(*table);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error;
      EXPECT_EQ(v->rate().order_windows[0].active, 1);
      EXPECT_EQ(v->rate().order_windows[0].interval, c.window_ns);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error, "bn: exchangeInfo: bad rate limit (rateLimitType ORDERS, " + c.error);
      // A refused rule leaves no window behind, not even one with a cut-down length.
      EXPECT_EQ(v->rate().order_windows[0].active, 0);
    }
  }
}

// NOTIONAL's maxNotional reaches the instrument beside minNotional; a symbol without one
// clears what was there.
TEST(BinanceReferenceTest, MaxNotionalReachesTheInstrument) {
  // Has no NOTIONAL filter, so neither a minimum nor a maximum notional is given for ETHUSDT.
  const std::string plain =
      R"({"filterType":"PRICE_FILTER","tickSize":"0.01"},)"
      R"({"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001","maxQty":"10"})";
  auto table = std::make_unique<InstrumentTable>();
  add_instrument(*table, 0, "BTCUSDT");
  add_instrument(*table, 0, "ETHUSDT");
  // A leftover value to be cleared. Without it the final 0 could simply be the field's initial
  // state.
  table->instruments[1].max_notional = 7;
  Recorder http;
  http.replies = {ok(info_json(symbol_json("BTCUSDT") + "," + symbol_json("ETHUSDT", "TRADING", plain)))};
  auto v = venue();
  v->set_http(http.hook());
  ASSERT_TRUE(v->load_reference_data(*table));
  EXPECT_EQ(table->instruments[0].min_notional, 5 * kE8);
  EXPECT_EQ(table->instruments[0].max_notional, 9'000'000 * kE8);
  EXPECT_EQ(table->instruments[1].max_notional, 0);
}

// The length is the unit times the count: HOUR with 2 is 2 * 3600 * 10^9 ns. An empty interval
// name falls back to seconds, so 3 gives 3'000'000'000.
TEST(BinanceReferenceTest, WindowLengths) {
  struct Case {
    const char* interval;
    int32_t n;
    int64_t ns;
  };
  for (const Case k : {Case{"MINUTE", 1, 60'000'000'000}, Case{"HOUR", 2, 7'200'000'000'000},
                       Case{"DAY", 1, 86'400'000'000'000}, Case{"SECOND", 10, 10'000'000'000},
                       Case{"", 3, 3'000'000'000}}) {
    RateLimitRule r;
    r.interval = k.interval;
    r.interval_num = k.n;
    EXPECT_EQ(r.window_ns(), k.ns) << k.interval;
  }
}

// Builds a commission reply from four rates given as decimal text, with zero tax rates. It names
// BTCUSDT whichever symbol was asked for, and the fee test uses it for ETHUSDT too.
std::string commission(const std::string& maker, const std::string& taker,
                       const std::string& buyer, const std::string& seller) {
  return R"({"symbol":"BTCUSDT","standardCommission":{"maker":")" + maker + R"(","taker":")" +
         taker + R"(","buyer":")" + buyer + R"(","seller":")" + seller +
         R"("},"taxCommission":{"maker":"0","taker":"0","buyer":"0","seller":"0"}})";
}

// Fees come out in millionths: 0.001 becomes 1000. The buyer or seller rate, whichever is larger,
// is added to both maker and taker, so ETHUSDT gets 1000 + max(5, 3) = 1005.
TEST(BinanceReferenceTest, FeesFromAccountCommission) {
  auto table = std::make_unique<InstrumentTable>();
  add_instrument(*table, 0, "BTCUSDT");
  add_instrument(*table, 1, "OTHER");
  add_instrument(*table, 0, "ETHUSDT");
  Recorder http;
  http.replies = {ok(commission("0.001", "0.001", "0", "0")),
                  ok(commission("0.001", "0.001", "0.000005", "0.000003"))};
  auto v = venue({{"fetch_fees", "true"}});
  v->set_http(http.hook());
  test::log_lines();
  const auto fees = v->fetch_fees(*table);
  ASSERT_TRUE(fees) << fees.error;
  ASSERT_EQ(fees.value.size(), 2u);
  EXPECT_EQ(fees.value[0].instrument, 0u);
  EXPECT_EQ(fees.value[0].maker, 1000);
  EXPECT_EQ(fees.value[0].taker, 1000);
  // The entry carries the table index, not its place in the result: index 1 belongs to another
  // venue and is skipped, so the second fee is for instrument 2.
  EXPECT_EQ(fees.value[1].instrument, 2u);
  EXPECT_EQ(fees.value[1].maker, 1005);
  EXPECT_EQ(fees.value[1].taker, 1005);
  const std::string log = test::log_lines();
  // Logged for ETHUSDT alone; equal buyer and seller rates, as in the first reply, say nothing.
  EXPECT_EQ(::quovix::test::count_of(log, "charges buyers and sellers differently"), 1u);
  EXPECT_NE(log.find("bn: ETHUSDT charges buyers and sellers differently; the larger rate is used"),
            std::string::npos);
  ASSERT_EQ(http.paths.size(), 2u);
  EXPECT_EQ(http.paths[0].rfind("/api/v3/account/commission?symbol=BTCUSDT&timestamp=", 0), 0u);
  const std::string query = http.paths[0].substr(http.paths[0].find('?') + 1);
  const std::size_t sig = query.find("&signature=");
  ASSERT_NE(sig, std::string::npos);
  // The signature is the HMAC of the query text before "&signature=", which is 11 characters long.
  // Comparing everything after it also proves that the signature is the last parameter; one added
  // behind it would not be covered.
  EXPECT_EQ(query.substr(sig + 11), test::hmac_hex("secret", query.substr(0, sig)));
  EXPECT_EQ(http.headers[0], "X-MBX-APIKEY: key\r\n");

  // Without the fetch_fees option the call is a success with an empty list, so a caller cannot
  // take an empty list for a failure.
  auto off = venue();
  off->set_http(http.hook());
  const auto none = off->fetch_fees(*table);
  EXPECT_TRUE(none);
  EXPECT_TRUE(none.value.empty());
}

TEST(BinanceReferenceTest, FeeFailures) {
  HttpReply forbidden;
  forbidden.status = 401;
  forbidden.body = R"({"code":-2015,"msg":"Invalid API-key"})";
  struct Case {
    const char* what;
    HttpReply reply;
    std::string error;
  };
  // A refused request and an unreadable body are worded differently, but both name the symbol.
  // Rates must be quoted text, so a bare 0.001 is bad. specialCommission may be absent, as in the
  // successful replies above, but must be readable when it is there.
  const Case cases[] = {
      {"401", forbidden,
       "bn: account/commission for BTCUSDT failed: HTTP 401 {\"code\":-2015,\"msg\":\"Invalid API-key\"}"},
      {"not json", ok("nope"), "bn: BTCUSDT: account/commission: invalid JSON"},
      {"no symbol", ok(R"({"standardCommission":{}})"), "bn: BTCUSDT: account/commission: missing symbol"},
      {"no standard", ok(R"({"symbol":"BTCUSDT"})"),
       "bn: BTCUSDT: account/commission: missing standardCommission"},
      {"bad maker", ok(R"({"symbol":"BTCUSDT","standardCommission":{"maker":0.001,"taker":"0.001"}})"),
       "bn: BTCUSDT: account/commission: bad standardCommission"},
      {"bad special",
       ok(R"({"symbol":"BTCUSDT","standardCommission":{"maker":"0.001","taker":"0.001"},"specialCommission":{"maker":"x","taker":"0"}})"),
       "bn: BTCUSDT: account/commission: bad specialCommission"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto table = std::make_unique<InstrumentTable>();
    add_instrument(*table, 0, "BTCUSDT");
    Recorder http;
    http.replies = {k.reply};
    auto v = venue({{"fetch_fees", "true"}});
    v->set_http(http.hook());
    const auto out = v->fetch_fees(*table);
    EXPECT_FALSE(out);
    EXPECT_EQ(out.error, k.error);
    // A failure hands back no fees at all, so a partial list cannot be mistaken for a whole one.
    EXPECT_TRUE(out.value.empty());
  }
  VenueConfig no_key = venue_table();
  no_key.api_secret = "";
  auto unsigned_venue = venue({{"fetch_fees", "true"}}, {}, 0, no_key);
  auto table = std::make_unique<InstrumentTable>();
  add_instrument(*table, 0, "BTCUSDT");
  EXPECT_EQ(unsigned_venue->fetch_fees(*table).error,
            "bn: fetch_fees needs api_key and a secret or Ed25519 key to sign the request");
}

// A full limiter may delay the fee request but must not block the start for good.
TEST(BinanceReferenceTest, FeesWaitForTheLimiter) {
  auto table = std::make_unique<InstrumentTable>();
  add_instrument(*table, 0, "BTCUSDT");
  Recorder http;
  // Maker and taker differ here, so the 2000 checked below can only come from the taker rate.
  http.replies = {ok(commission("0.001", "0.002", "0", "0"))};
  auto v = venue({{"fetch_fees", "true"}});
  v->set_http(http.hook());
  // Takes the pause out of the wait between admission attempts, so the test runs through the
  // bounded number of tries without real delay.
  v->set_admission_sleep_ms(0);
  // Half of a 20-weight window never admits weight 20: after the bounded wait the
  // request goes out anyway.
  ASSERT_TRUE(v->rate().install_weight_window(20, 1'000'000'000));
  v->rate().apply_reported_usage(20, -1, 0);
  const auto fees = v->fetch_fees(*table);
  ASSERT_TRUE(fees) << fees.error;
  EXPECT_EQ(fees.value.at(0).taker, 2000);
  // The refused attempts send nothing: the request goes out once, after the wait has ended.
  EXPECT_EQ(http.paths.size(), 1u);
}

}  // namespace
}  // namespace quovix::venues::binance
