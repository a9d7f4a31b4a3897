// Start-up of the Deribit venue against a loopback REST server that answers
// public/get_time and public/get_instruments as Deribit documents them: the requests and
// their order, each instrument rewritten from its row, the tick bands, the refusals, the
// offline start and the clock offset.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "venues/deribit/deribit_venue.hpp"
#include "venues/deribit/instruments.hpp"

namespace quovix::venues::deribit {
namespace {

using ::quovix::test::count_of;
using ::quovix::test::drain_log;
using ::quovix::test::FakeHttpServer;
using ::quovix::test::FakeReply;
using ::quovix::test::FakeRequest;

// Exercises the venue's start-up along two paths. On the first, DrfRow values are written out as
// JSON, served over loopback HTTP and applied by load_reference_data to a table of configured
// instruments. On the second, hand-built InstrumentRecord values go straight to
// apply_instrument_row, with no server involved. The local wall clock is fixed, so a clock offset
// is exactly what the time reply adds to it. The log is drained just before a load, so the lines
// counted afterwards belong to that load. Prices and quantities are integers in units of 1e-8.
constexpr int64_t kDrfE8 = 100'000'000;
constexpr int64_t kDrfLocalMs = 1'700'000'000'000;

FakeReply drf_json(std::string body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The result member is the venue's time in ms: an offset of 250 gives 1700000000250. usIn and
// usOut stay fixed, so a venue reading the time from them would miss the offset.
FakeReply drf_time(int64_t offset_ms) {
  return drf_json(
      R"({"jsonrpc":"2.0","result":)" + std::to_string(kDrfLocalMs + offset_ms) +
      R"(,"usIn":1700000000000000,"usOut":1700000000000015,"usDiff":15,"testnet":true})");
}

// One get_instruments element, with the members Deribit lists; numbers as JSON numbers.
struct DrfRow {
  // The defaults describe a valid inverse perpetual, so a test sets just the members it is about.
  std::string name = "BTC-PERPETUAL";
  std::string kind = "future";
  std::string settlement_period = "perpetual";
  std::string instrument_type = "reversed";
  std::string base = "BTC";
  std::string quote = "USD";
  std::string settlement = "BTC";
  // Numbers are kept as text and pasted in unquoted, so the parser sees 0.0001 as written and not
  // as a formatted double.
  std::string tick = "0.5";
  // Raw JSON for the whole array, brackets included.
  std::string steps = "[]";
  std::string contract = "10";
  std::string min = "10";
  // In ns this would be about 3.25e19, beyond int64_t. The perpetual must load all the same, with
  // an expiry of 0.
  std::string expiration = "32503708800000";
  std::string option_type;  // options only
  std::string strike;       // options only
  bool active = true;
};

std::string drf_row(const DrfRow& r) {
  std::string s = R"({"tick_size":)" + r.tick + R"(,"tick_size_steps":)" + r.steps +
                  R"(,"taker_commission":0.0005,"settlement_period":")" + r.settlement_period +
                  R"(","settlement_currency":")" + r.settlement + R"(","quote_currency":")" +
                  r.quote + R"(","price_index":"btc_usd","min_trade_amount":)" + r.min +
                  R"(,"max_liquidation_commission":0.0075,"max_leverage":50,"maker_commission":0,)"
                  R"("kind":")" +
                  r.kind + R"(","is_active":)" + (r.active ? "true" : "false") +
                  R"(,"instrument_name":")" + r.name +
                  R"(","instrument_id":124972,"expiration_timestamp":)" + r.expiration +
                  R"(,"creation_timestamp":1534167754000,"counter_currency":"USD",)"
                  R"("contract_size":)" +
                  r.contract + R"(,"base_currency":")" + r.base + R"(","instrument_type":")" +
                  r.instrument_type + "\"";
  // An empty text leaves the member out altogether, as for a future, instead of sending an empty
  // string.
  if (!r.option_type.empty()) s += R"(,"option_type":")" + r.option_type + "\"";
  if (!r.strike.empty()) s += R"(,"strike":)" + r.strike;
  return s + "}";
}

FakeReply drf_rows(const std::vector<DrfRow>& rows) {
  std::string body = R"({"jsonrpc":"2.0","result":[)";
  // The comma goes before every row but the first, and an empty vector gives an empty result
  // array, which is a valid reply.
  for (std::size_t i = 0; i < rows.size(); ++i) body += (i == 0 ? "" : ",") + drf_row(rows[i]);
  return drf_json(body + R"(],"usIn":1700000000000000,"usOut":1700000000000100,"usDiff":100})");
}

// The currency and kind of a get_instruments target, "BTC option" and the like.
std::string drf_query_of(const FakeRequest& r) {
  // Takes the text between "key=" and the next '&': a target with currency=BTC&kind=option gives
  // "BTC option". A missing key gives "?", which matches none of the handlers' branches.
  const auto value = [&](const std::string& key) {
    const std::size_t at = r.target.find(key + "=");
    if (at == std::string::npos) return std::string("?");
    const std::size_t from = at + key.size() + 1;
    // When the value is the last one, find returns npos; the length is then far too large and
    // substr cuts it at the end of the string.
    return r.target.substr(from, r.target.find('&', from) - from);
  };
  return value("currency") + " " + value("kind");
}

void drf_add(InstrumentTable& t, const std::string& symbol, uint8_t venue = 0) {
  Instrument& ins = t.instruments[t.count];
  // The slot is reset first, so nothing from earlier use of the table survives into the
  // comparisons.
  ins = Instrument{};
  ins.id = t.count;
  ins.venue = venue;
  ins.flags = kInstrumentEnabled;
  // The rows served in these tests make a perpetual, a future or an option, so an instrument still
  // at Spot afterwards is one that no row was applied to.
  ins.asset_class = AssetClass::Spot;
  ins.tick = kDrfE8 / 100;
  ins.lot = kDrfE8 / 100;
  std::memcpy(ins.symbol, symbol.data(), symbol.size());
  ins.symbol_len = static_cast<uint8_t>(symbol.size());
  // Last, because the slot and the id above are both taken from the old count.
  ++t.count;
}

// A port nothing listens on: bound, then closed.
uint16_t drf_closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the system pick a free one. getsockname then writes the
  // chosen port back here, in network byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Builds a venue of index 0 named "drb", the prefix of the log lines and load errors checked
// below. The instruments it takes up are those drf_add gives venue 0, its default.
std::unique_ptr<DeribitVenue> drf_venue(const std::string& rest_url,
                                        std::vector<std::string> currencies = {"BTC"},
                                        bool offline = false) {
  DeribitVenueConfig c;
  c.name = "drb";
  c.rest_url = rest_url;
  c.ws_url = "ws://127.0.0.1:1/ws/api/v2";
  c.dry_run = true;
  c.currencies = std::move(currencies);
  c.allow_offline_reference_data = offline ? 1 : 0;
  c.request_timeout_ms = 2000;
  auto venue = std::make_unique<DeribitVenue>(VenueId{0}, std::move(c));
  // Only the wall clock is replaced; the second clock is passed as an empty function.
  venue->set_clocks_for_test([] { return kDrfLocalMs; }, {});
  return venue;
}

// The level word of the first log line holding text ("WARN", "ERROR"); empty when none.
std::string drf_level_of(const std::string& log, const std::string& text) {
  // Works outward from the text: back to the start of its line, then forward to the "Z " that ends
  // the timestamp. The word after it is the level, so a line reading "...Z WARN drb: ..." gives
  // "WARN".
  const std::size_t at = log.find(text);
  if (at == std::string::npos) return {};
  const std::size_t nl = log.rfind('\n', at);
  const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
  const std::size_t z = log.find("Z ", start);
  // A "Z " found beyond the text belongs to the message or to a later line and says nothing about
  // the level.
  if (z == std::string::npos || z > at) return {};
  return log.substr(z + 2, log.find(' ', z + 2) - (z + 2));
}

TEST(DeribitReferenceTest, NoInstrumentOfTheVenueAsksNothingAndSaysNothing) {
  FakeHttpServer server;
  auto venue = drf_venue(server.url());
  auto table = std::make_unique<InstrumentTable>();
  // Venue 3 is not this venue's index, so the table holds nothing for it. The server has no routes
  // either: a request would raise the count checked below.
  drf_add(*table, "BTC-PERPETUAL", /*venue=*/3);
  drain_log();
  EXPECT_TRUE(venue->load_reference_data(*table).ok);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(drain_log().find("reference data loaded"), std::string::npos);
}

TEST(DeribitReferenceTest, TwoCurrenciesInOrderAndEachInstrumentFromItsRow) {
  FakeHttpServer server;
  server.on("GET", "/public/get_time", drf_time(250));
  DrfRow dated;
  dated.name = "BTC-27DEC24";
  dated.settlement_period = "month";
  dated.expiration = "1735286400000";
  dated.min = "1";  // with contract_size 10: a lot of 0.1 contracts
  DrfRow option;
  option.name = "BTC-27DEC24-60000-C";
  option.kind = "option";
  option.settlement_period = "month";
  option.quote = "BTC";  // quoted in its settlement currency
  option.tick = "0.0001";
  // The steps are listed from the highest price down, so the ascending bands checked at the end
  // show that they were sorted.
  option.steps =
      R"([{"above_price":0.5,"tick_size":0.001},{"above_price":0.005,"tick_size":0.0005}])";
  option.contract = "1";
  option.min = "0.1";
  option.expiration = "1735286400000";
  option.option_type = "call";
  option.strike = "60000";
  DrfRow eth;
  eth.name = "ETH-PERPETUAL";
  eth.base = "ETH";
  eth.settlement = "ETH";
  eth.tick = "0.05";
  eth.contract = "1";
  eth.min = "1";
  // The rows are captured by reference, so they have to stay alive until load_reference_data has
  // returned. The ETH option query falls through to an empty list, which must not count as a
  // failure.
  server.on_request("GET", "/public/get_instruments", [&](const FakeRequest& r) {
    const std::string q = drf_query_of(r);
    if (q == "BTC option") return drf_rows({option});
    if (q == "BTC future") return drf_rows({DrfRow{}, dated});
    if (q == "ETH future") return drf_rows({eth});
    return drf_rows({});
  });

  auto venue = drf_venue(server.url(), {"BTC", "ETH"});
  auto table = std::make_unique<InstrumentTable>();
  drf_add(*table, "BTC-PERPETUAL");
  drf_add(*table, "btc-27dec24");  // any case finds its row
  drf_add(*table, "BTC-27DEC24-60000-C");
  drf_add(*table, "ETH-PERPETUAL");
  drf_add(*table, "SOL-PERPETUAL", /*venue=*/1);  // another venue's: untouched
  // A copy taken before the load, compared byte for byte at the end.
  const Instrument other = table->instruments[4];
  drain_log();
  const VenueOutcome<Nothing> result = venue->load_reference_data(*table);
  const std::string log = drain_log();
  ASSERT_TRUE(result.ok) << result.error;

  const std::vector<FakeRequest> reqs = server.requests();
  // One time request, then two kinds for each of two currencies. Options are asked before futures
  // within a currency, and the currencies keep their configured order.
  ASSERT_EQ(reqs.size(), 5u);
  const char* targets[] = {
      "/public/get_time",
      "/public/get_instruments?currency=BTC&kind=option&expired=false",
      "/public/get_instruments?currency=BTC&kind=future&expired=false",
      "/public/get_instruments?currency=ETH&kind=option&expired=false",
      "/public/get_instruments?currency=ETH&kind=future&expired=false",
  };
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "GET");
    EXPECT_EQ(reqs[i].target, targets[i]);
    EXPECT_TRUE(reqs[i].body.empty());
  }
  EXPECT_EQ(venue->clock_offset_ms(), 250);
  EXPECT_EQ(venue->read_status().clock_offset_ms, 250);
  EXPECT_EQ(count_of(log, "drb: reference data loaded for 4 instruments"), 1u) << log;
  EXPECT_EQ(drf_level_of(log, "drb: reference data loaded"), "INFO");
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

  struct Want {
    AssetClass cls;
    OptionType type;
    int64_t tick;
    uint8_t decimals;
    int64_t lot;
    int64_t multiplier;
    int64_t expiry_ns;
    int64_t strike;
    uint8_t flags;
    const char* base;
    const char* quote;
  };
  // Lots are in contracts, min_trade_amount over contract_size: the perpetual has 10 / 10 = 1, the
  // dated future 1 / 10 = 0.1 and the option 0.1 / 1 = 0.1. The multiplier is contract_size
  // itself. A tick of 0.5 shows one decimal, 0.05 two and 0.0001 four. The expiry goes from ms to
  // ns: 1735286400000 becomes 1735286400000000000, while the perpetual gets 0.
  const Want want[] = {
      {AssetClass::Perpetual, OptionType::None, kDrfE8 / 2, 1, kDrfE8, 10 * kDrfE8, 0, 0,
       kInstrumentEnabled | kInstrumentInverse, "BTC", "USD"},
      {AssetClass::Future, OptionType::None, kDrfE8 / 2, 1, kDrfE8 / 10, 10 * kDrfE8,
       1'735'286'400'000'000'000, 0, kInstrumentEnabled | kInstrumentInverse, "BTC", "USD"},
      {AssetClass::Option, OptionType::Call, kDrfE8 / 10000, 4, kDrfE8 / 10, kDrfE8,
       1'735'286'400'000'000'000, 60000 * kDrfE8, kInstrumentEnabled | kInstrumentVenueOption,
       "BTC", "BTC"},
      {AssetClass::Perpetual, OptionType::None, kDrfE8 / 20, 2, kDrfE8, kDrfE8, 0, 0,
       kInstrumentEnabled | kInstrumentInverse, "ETH", "USD"},
  };
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(table->instruments[i].symbol_view());
    const Instrument& ins = table->instruments[i];
    const Want& w = want[i];
    EXPECT_EQ(ins.asset_class, w.cls);
    EXPECT_EQ(ins.option_type, w.type);
    EXPECT_EQ(ins.tick, w.tick);
    EXPECT_EQ(ins.price_decimals, w.decimals);
    EXPECT_EQ(ins.lot, w.lot);
    // The minimum quantity is one lot. The other limits are not taken from the row and must read
    // 0.
    EXPECT_EQ(ins.min_qty, w.lot);
    EXPECT_EQ(ins.max_qty, 0);
    EXPECT_EQ(ins.min_notional, 0);
    EXPECT_EQ(ins.max_notional, 0);
    EXPECT_EQ(ins.contract_multiplier, w.multiplier);
    EXPECT_EQ(ins.expiry_ns, w.expiry_ns);
    EXPECT_EQ(ins.strike, w.strike);
    EXPECT_EQ(ins.flags, w.flags);
    EXPECT_EQ(ins.base_view(), w.base);
    EXPECT_EQ(ins.quote_view(), w.quote);
    EXPECT_EQ(venue->tick_steps(i).base_tick, w.tick);
  }
  // The option's bands, sorted by above_price.
  const TickSteps& steps = venue->tick_steps(2);
  // Above 0.005 the tick is 0.0005 and above 0.5 it is 0.001. Below the first band the base tick
  // of 0.0001 holds, checked in the loop above.
  ASSERT_EQ(steps.count, 2u);
  EXPECT_EQ(steps.bands[0].above_price, kDrfE8 / 200);
  EXPECT_EQ(steps.bands[0].tick, kDrfE8 / 2000);
  EXPECT_EQ(steps.bands[1].above_price, kDrfE8 / 2);
  EXPECT_EQ(steps.bands[1].tick, kDrfE8 / 1000);
  EXPECT_EQ(venue->tick_steps(0).count, 0u);
  EXPECT_EQ(std::memcmp(&table->instruments[4], &other, sizeof other), 0);
}

// Rows as the reader gives them, straight into one instrument.
InstrumentRecord drf_record() {
  // Amounts are already in units of 1e-8 here, while the expiration is still in ms as the venue
  // sends it. The defaults match those of DrfRow.
  InstrumentRecord r;
  r.instrument_name = "BTC-PERPETUAL";
  r.kind = "future";
  r.settlement_period = "perpetual";
  r.instrument_type = "reversed";
  r.base_currency = "BTC";
  r.quote_currency = "USD";
  r.settlement_currency = "BTC";
  r.is_active = true;
  r.tick_size = kDrfE8 / 2;
  r.contract_size = 10 * kDrfE8;
  r.min_trade_amount = 10 * kDrfE8;
  r.expiration_timestamp = 32503708800000;
  return r;
}

// Starts from the future, so it keeps instrument_type "reversed" and settlement in BTC. With the
// quote set to BTC too, quote and settlement are equal, which is what marks it as a venue option
// and not as inverse.
InstrumentRecord drf_option() {
  InstrumentRecord r = drf_record();
  r.instrument_name = "BTC-27DEC24-60000-C";
  r.kind = "option";
  r.option_type = "call";
  r.settlement_period = "month";
  r.quote_currency = "BTC";
  r.strike = 60000 * kDrfE8;
  r.contract_size = kDrfE8;
  r.min_trade_amount = kDrfE8 / 10;
  r.expiration_timestamp = 1735286400000;
  return r;
}

// Id 0 is where the tick schedule of an applied row lands, hence tick_steps(0) in the tests that
// use this.
Instrument drf_instrument(uint8_t flags = kInstrumentEnabled) {
  Instrument ins;
  ins.id = 0;
  ins.venue = 0;
  ins.flags = flags;
  return ins;
}

TEST(DeribitReferenceTest, FlagsFollowTheContractTypeAndTheTradingState) {
  struct Case {
    const char* label;
    InstrumentRecord row;
    uint8_t configured;
    uint8_t flags;
  };
  std::vector<Case> cases;
  // Quote USD differs from settlement BTC, so a reversed contract counts as inverse.
  cases.push_back({"reversed future settled in its base", drf_record(), kInstrumentEnabled,
                   kInstrumentEnabled | kInstrumentInverse});
  cases.push_back({"reversed option quoted in its settlement", drf_option(), kInstrumentEnabled,
                   kInstrumentEnabled | kInstrumentVenueOption});
  InstrumentRecord no_quote = drf_option();
  // An empty quote is not equal to the settlement currency, so the option falls back to inverse.
  no_quote.quote_currency.clear();
  cases.push_back({"reversed option without a quote", no_quote, kInstrumentEnabled,
                   kInstrumentEnabled | kInstrumentInverse});
  InstrumentRecord case_differs = drf_record();
  // "btc" against "BTC" counts as different. Were case ignored, the future would lose its inverse
  // bit, as the quote_settled case does.
  case_differs.quote_currency = "btc";
  cases.push_back({"quote and settlement compared with case", case_differs, kInstrumentEnabled,
                   kInstrumentEnabled | kInstrumentInverse});
  InstrumentRecord quote_settled = drf_record();
  // Quote equals settlement, but this is a future: the inverse bit goes and the venue-option bit,
  // kept for options, is not set in its place.
  quote_settled.quote_currency = "BTC";
  cases.push_back({"reversed future quoted in its settlement", quote_settled, kInstrumentEnabled,
                   kInstrumentEnabled});
  InstrumentRecord linear = drf_record();
  linear.instrument_type = "linear";
  linear.quote_currency = linear.settlement_currency = "USDC";
  // Starts with both contract bits set from configuration, to show that a row clears stale ones.
  // The venue-rules bit is not the row's business and stays.
  cases.push_back(
      {"linear clears both bits", linear,
       kInstrumentEnabled | kInstrumentInverse | kInstrumentVenueOption | kInstrumentVenueRules,
       kInstrumentEnabled | kInstrumentVenueRules});
  InstrumentRecord inactive = drf_record();
  inactive.is_active = false;
  cases.push_back({"inactive", inactive, kInstrumentEnabled, kInstrumentInverse});
  InstrumentRecord closed = drf_record();
  closed.state = "closed";
  cases.push_back({"state closed", closed, kInstrumentEnabled, kInstrumentInverse});
  InstrumentRecord open = drf_record();
  open.state = "open";
  cases.push_back(
      {"state open", open, kInstrumentEnabled, kInstrumentEnabled | kInstrumentInverse});
  // An active row does not switch on an instrument that was configured off: the enabled bit can be
  // cleared by a row but not set.
  cases.push_back({"configured disabled stays so", drf_record(), 0, kInstrumentInverse});
  DeribitVenue venue(VenueId{0}, DeribitVenueConfig{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Instrument ins = drf_instrument(c.configured);
    // An empty text means the row was accepted. That holds for the inactive and closed rows too:
    // they disable the instrument without being refused.
    EXPECT_EQ(venue.apply_instrument_row(c.row, ins), "");
    EXPECT_EQ(ins.flags, c.flags);
  }
}

TEST(DeribitReferenceTest, LotPriceDecimalsAndCurrencies) {
  struct Case {
    int64_t tick;
    int64_t contract;
    int64_t min;
    uint8_t decimals;
    int64_t lot;
  };
  // The fourth row divides 1 by 3, which gives 33'333'333 and drops the rest. Its tick of 1 unit
  // is 1e-8, hence eight decimals. A tick of 2.5 needs one decimal, and 25 needs none.
  const Case cases[] = {
      {kDrfE8 / 2, 10 * kDrfE8, kDrfE8, 1, kDrfE8 / 10},      // 10 a contract, 1 at least
      {kDrfE8, kDrfE8, 3 * kDrfE8 / 10, 0, 3 * kDrfE8 / 10},  // contract 1: min itself
      {kDrfE8 / 10000, kDrfE8 / 1000, kDrfE8 / 1000, 4, kDrfE8},
      {1, 3 * kDrfE8, kDrfE8, 8, 33'333'333},  // truncated
      {25 * kDrfE8 / 10, kDrfE8, kDrfE8, 1, kDrfE8},
      {25 * kDrfE8, kDrfE8, kDrfE8, 0, kDrfE8},  // never below 0 decimals
  };
  DeribitVenue venue(VenueId{0}, DeribitVenueConfig{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tick);
    InstrumentRecord row = drf_record();
    row.tick_size = c.tick;
    row.contract_size = c.contract;
    row.min_trade_amount = c.min;
    Instrument ins = drf_instrument();
    ASSERT_EQ(venue.apply_instrument_row(row, ins), "");
    EXPECT_EQ(ins.price_decimals, c.decimals);
    EXPECT_EQ(ins.lot, c.lot);
    EXPECT_EQ(ins.min_qty, c.lot);
    EXPECT_EQ(ins.contract_multiplier, c.contract);
  }
  // Codes longer than 8 keep their first 8; empty ones keep the configured codes.
  Instrument ins = drf_instrument();
  // Configured codes that differ from the row's: the base must survive because the row's base is
  // empty, the quote must be replaced because the row has one.
  std::memcpy(ins.base, "XBT", 3);
  ins.base_len = 3;
  std::memcpy(ins.quote, "USDT", 4);
  ins.quote_len = 4;
  InstrumentRecord row = drf_record();
  row.base_currency.clear();
  // Ten characters, of which the first eight are kept; the stored length has to be 8 as well.
  row.quote_currency = "LONGQUOTE1";
  ASSERT_EQ(venue.apply_instrument_row(row, ins), "");
  EXPECT_EQ(ins.base_view(), "XBT");
  EXPECT_EQ(ins.quote_view(), "LONGQUOT");
  EXPECT_EQ(ins.quote_len, 8);
}

TEST(DeribitReferenceTest, RowsTheVenueCannotTradeAreRefusedByName) {
  struct Case {
    const char* label;
    InstrumentRecord row;
    std::string refusal;
  };
  std::vector<Case> cases;
  InstrumentRecord r = drf_record();
  r.tick_size = 0;
  cases.push_back(
      {"tick 0", r,
       "BTC-PERPETUAL has a non-positive tick_size, min_trade_amount or contract_size"});
  // The record is rebuilt before each change, so a case carries one defect and its refusal can
  // come from nothing else.
  r = drf_record();
  r.contract_size = -kDrfE8;
  cases.push_back(
      {"contract negative", r,
       "BTC-PERPETUAL has a non-positive tick_size, min_trade_amount or contract_size"});
  r = drf_option();
  r.option_type.clear();
  cases.push_back({"empty option_type", r, "BTC-27DEC24-60000-C has option_type ''"});
  r = drf_option();
  // The option type is matched with case: "call" passes and "CALL" is refused, quoted as it came.
  r.option_type = "CALL";
  cases.push_back({"option_type CALL", r, "BTC-27DEC24-60000-C has option_type 'CALL'"});
  r = drf_option();
  r.strike = 0;
  cases.push_back({"no strike", r, "BTC-27DEC24-60000-C has no strike"});
  r = drf_option();
  // 9.3e12 ms is 9.3e18 ns, just past the int64_t limit of about 9.22e18. The perpetual's far
  // larger timestamp is accepted elsewhere because its expiry becomes 0.
  r.expiration_timestamp = 9'300'000'000'000;
  cases.push_back(
      {"expiry past ns", r,
       "BTC-27DEC24-60000-C has expiration_timestamp 9300000000000 beyond the ns range"});
  r = drf_record();
  r.kind = "future_combo";
  cases.push_back({"combo", r, "BTC-PERPETUAL has unsupported kind 'future_combo'"});
  r = drf_record();
  // 1e-8 over 10 is below one unit and truncates to 0. The amount itself is positive and passes
  // the first check, so the lot needs a check of its own.
  r.min_trade_amount = 1;  // 1e-8 of a 10-unit contract
  cases.push_back({"lot 0", r, "BTC-PERPETUAL: min_trade_amount / contract_size is not positive"});
  r = drf_option();
  for (int i = 0; i < 5; ++i) r.tick_size_steps.push_back({(5 - i) * kDrfE8, kDrfE8 / 1000});
  cases.push_back({"five steps", r, "BTC-27DEC24-60000-C: unsupported tick_size_steps"});
  r = drf_option();
  // The first step is good and the second has tick 0: one bad step refuses the whole schedule.
  r.tick_size_steps = {{kDrfE8 / 200, kDrfE8 / 2000}, {kDrfE8, 0}};
  cases.push_back({"a step of tick 0", r, "BTC-27DEC24-60000-C: unsupported tick_size_steps"});
  DeribitVenue venue(VenueId{0}, DeribitVenueConfig{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Instrument ins = drf_instrument();
    // The refusal names the instrument but not the venue; load_reference_data puts "drb: " in
    // front, as the next test shows.
    EXPECT_EQ(venue.apply_instrument_row(c.row, ins), c.refusal);
  }
  // Four steps are the most a schedule holds.
  r = drf_option();
  // Given as 4, 3, 2, 1 and expected back as 1, 2, 3, 4, so a full schedule is sorted too.
  for (int i = 0; i < 4; ++i) r.tick_size_steps.push_back({(4 - i) * kDrfE8, kDrfE8 / 1000});
  Instrument ins = drf_instrument();
  ASSERT_EQ(venue.apply_instrument_row(r, ins), "");
  ASSERT_EQ(venue.tick_steps(0).count, 4u);
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(venue.tick_steps(0).bands[i].above_price, (i + 1) * kDrfE8);
}

// The failures come from different stages: a row that is refused, an instrument without a row, an
// HTTP error status and a body that cannot be read. In each the load returns an error and the
// closing "loaded" line must be absent.
TEST(DeribitReferenceTest, ARefusalOrAMissingInstrumentStopsTheStart) {
  struct Case {
    const char* label;
    FakeReply option;
    FakeReply future;
    bool offline;
    std::string error;
  };
  DrfRow five;
  five.steps = R"([{"above_price":1,"tick_size":1},{"above_price":2,"tick_size":1},)"
               R"({"above_price":3,"tick_size":1},{"above_price":4,"tick_size":1},)"
               R"({"above_price":5,"tick_size":1}])";
  // The reply is good and has a row, but for another name. The configured instrument stays without
  // one, and the error lists the configured currencies to help find out why.
  DrfRow other;
  other.name = "BTC-28MAR25";
  const Case cases[] = {
      {"five steps", drf_rows({}), drf_rows({five}), false,
       "drb: BTC-PERPETUAL: unsupported tick_size_steps"},
      {"not listed", drf_rows({}), drf_rows({other}), false,
       "drb: BTC-PERPETUAL is not an active instrument of currencies [BTC,ETH] (expired, or the "
       "currency is not configured)"},
      {"status 500", drf_json("busy", 500), drf_rows({DrfRow{}}), false,
       "drb: get_instruments BTC option failed: HTTP 500 busy"},
      {"truncated JSON", drf_json(R"({"jsonrpc":"2.0","result":[{"tick_size":)"),
       drf_rows({DrfRow{}}), false, "drb: get_instruments: invalid JSON"},
      // The reader's refusal stops the start even when offline data would do.
      {"truncated JSON offline", drf_json(R"({"jsonrpc":"2.0","result":[)"), drf_rows({DrfRow{}}),
       true, "drb: get_instruments: invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHttpServer server;
    server.on("GET", "/public/get_time", drf_time(0));
    // Only the two BTC queries take their reply from the case. ETH is configured as well and gets
    // empty lists, which must not cause an error of their own.
    server.on_request("GET", "/public/get_instruments", [&](const FakeRequest& r) {
      const std::string q = drf_query_of(r);
      if (q == "BTC option") return c.option;
      if (q == "BTC future") return c.future;
      return drf_rows({});
    });
    auto venue = drf_venue(server.url(), {"BTC", "ETH"}, c.offline);
    auto table = std::make_unique<InstrumentTable>();
    drf_add(*table, "BTC-PERPETUAL");
    drain_log();
    const VenueOutcome<Nothing> result = venue->load_reference_data(*table);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(drain_log().find("reference data loaded"), std::string::npos);
  }
}

TEST(DeribitReferenceTest, OfflineStartWarnsPerRequestAndPerInstrumentAndKeepsTheConfig) {
  // Connecting to this port should be refused at once, so the test does not have to wait for the
  // request timeout.
  const std::string url = "http://127.0.0.1:" + std::to_string(drf_closed_port());
  for (const bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline allowed" : "offline refused");
    auto venue = drf_venue(url, {"BTC"}, offline);
    auto table = std::make_unique<InstrumentTable>();
    drf_add(*table, "BTC-PERPETUAL");
    drf_add(*table, "BTC-27DEC24");
    const Instrument before = table->instruments[0];
    drain_log();
    const VenueOutcome<Nothing> result = venue->load_reference_data(*table);
    const std::string log = drain_log();
    // The same failures end the start or not depending on the one setting.
    EXPECT_EQ(result.ok, offline) << result.error;
    if (!offline) {
      // rfind with position 0 tests for a prefix. The rest of the message comes from the failed
      // connection and is left open. The error names the option query although get_time is asked
      // first, so a failed time request does not stop the start.
      EXPECT_EQ(result.error.rfind("drb: get_instruments BTC option failed: ", 0), 0u)
          << result.error;
      continue;
    }
    // Two requests fail, option and future, and two instruments stay without a row: four warnings,
    // each expected once.
    for (const char* line :
         {"drb: get_instruments BTC option failed (", "drb: get_instruments BTC future failed (",
          "drb: BTC-PERPETUAL not in reference data; keeping the configured values",
          "drb: BTC-27DEC24 not in reference data; keeping the configured values"}) {
      EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
      EXPECT_EQ(drf_level_of(log, line), "WARN") << line;
    }
    // The count covers the venue's instruments, including these two that kept their configured
    // values.
    EXPECT_EQ(count_of(log, "drb: reference data loaded for 2 instruments"), 1u) << log;
    EXPECT_EQ(std::memcmp(&table->instruments[0], &before, sizeof before), 0);
  }
}

TEST(DeribitReferenceTest, OfflineStartAppliesTheRowsThatCame) {
  FakeHttpServer server;
  server.on("GET", "/public/get_time", drf_time(0));
  server.on_request("GET", "/public/get_instruments", [](const FakeRequest& r) {
    // One of the two queries fails while the other delivers, so the offline setting has to work
    // per request and not for the load as a whole.
    if (drf_query_of(r) == "BTC option") return drf_json("down", 503);
    return drf_rows({DrfRow{}});
  });
  auto venue = drf_venue(server.url(), {"BTC"}, /*offline=*/true);
  auto table = std::make_unique<InstrumentTable>();
  drf_add(*table, "BTC-PERPETUAL");
  drf_add(*table, "BTC-27DEC24-60000-C");
  drain_log();
  ASSERT_TRUE(venue->load_reference_data(*table).ok);
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "drb: get_instruments BTC option failed (HTTP 503 down)"), 1u) << log;
  EXPECT_EQ(table->instruments[0].asset_class, AssetClass::Perpetual);
  EXPECT_EQ(count_of(log, "drb: BTC-27DEC24-60000-C not in reference data"), 1u) << log;
  // Still the class set by drf_add, so no row was applied to the option.
  EXPECT_EQ(table->instruments[1].asset_class, AssetClass::Spot);
}

TEST(DeribitReferenceTest, AClientThatCannotBeBuiltFailsOrWarnsOffline) {
  for (const bool offline : {false, true}) {
    SCOPED_TRACE(offline);
    // An empty base URL makes the HTTP client itself fail, before a request can be made. Online
    // this is an error; offline it becomes one warning and the configured values stand.
    auto venue = drf_venue("", {"BTC"}, offline);
    auto table = std::make_unique<InstrumentTable>();
    drf_add(*table, "BTC-PERPETUAL");
    drain_log();
    const VenueOutcome<Nothing> result = venue->load_reference_data(*table);
    const std::string log = drain_log();
    if (!offline) {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error, "drb: reference data failed: BlockingHttp: bad base url ''");
      continue;
    }
    EXPECT_TRUE(result.ok);
    const std::string line =
        "drb: reference data failed (BlockingHttp: bad base url ''); keeping the configured values";
    EXPECT_EQ(count_of(log, line), 1u) << log;
    EXPECT_EQ(drf_level_of(log, line), "WARN");
    EXPECT_EQ(count_of(log, "drb: reference data loaded for 1 instruments"), 1u) << log;
  }
}

TEST(DeribitReferenceTest, TheClockOffsetAndWhenItWarns) {
  struct Case {
    const char* label;
    FakeReply time;
    int64_t offset;
    bool warns;
  };
  // The limit is 1000 ms in either direction: exactly 1000 is quiet and 1001 warns. A time that is
  // text, has a fraction or is not in an object leaves the offset at 0. The status 500 body would
  // read as +5000, so the 0 expected there shows that the status is looked at first.
  const Case cases[] = {
      {"+1000", drf_time(1000), 1000, false},
      {"-1000", drf_time(-1000), -1000, false},
      {"+1001", drf_time(1001), 1001, true},
      {"-1001", drf_time(-1001), -1001, true},
      {"a text result", drf_json(R"({"jsonrpc":"2.0","result":"1700000000000"})"), 0, false},
      {"a fraction", drf_json(R"({"jsonrpc":"2.0","result":1700000000000.5})"), 0, false},
      {"no object", drf_json("[1700000000000]"), 0, false},
      {"status 500", drf_json(R"({"jsonrpc":"2.0","result":1700000005000})", 500), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHttpServer server;
    server.on("GET", "/public/get_time", c.time);
    // Registered by path, so the option query gets this future row as well. The load has to
    // succeed with the same row in both replies.
    server.on("GET", "/public/get_instruments", drf_rows({DrfRow{}}));
    auto venue = drf_venue(server.url());
    auto table = std::make_unique<InstrumentTable>();
    drf_add(*table, "BTC-PERPETUAL");
    drain_log();
    // Success is required in the unreadable cases too: without a usable time the venue starts with
    // an offset of 0.
    ASSERT_TRUE(venue->load_reference_data(*table).ok);
    const std::string log = drain_log();
    EXPECT_EQ(venue->clock_offset_ms(), c.offset);
    EXPECT_EQ(venue->read_status().clock_offset_ms, c.offset);
    const std::string line = "drb: clock offset to venue is " + std::to_string(c.offset) + " ms";
    EXPECT_EQ(count_of(log, line), c.warns ? 1u : 0u) << log;
    if (c.warns) {
      EXPECT_EQ(drf_level_of(log, line), "WARN");
    }
    // Counts the bare words too, so a warning worded with another number would also be caught.
    EXPECT_EQ(count_of(log, "clock offset"), c.warns ? 1u : 0u) << log;
  }
}

TEST(DeribitReferenceTest, AnInstrumentNotOpenForTradingIsDisabledWithAnError) {
  FakeHttpServer server;
  server.on("GET", "/public/get_time", drf_time(0));
  DrfRow inactive;
  inactive.active = false;
  server.on("GET", "/public/get_instruments", drf_rows({inactive}));
  auto venue = drf_venue(server.url());
  auto table = std::make_unique<InstrumentTable>();
  drf_add(*table, "BTC-PERPETUAL");
  drain_log();
  // An instrument that is not active does not fail the load, unlike one that is missing from the
  // replies. It is switched off in the table and reported as an error.
  ASSERT_TRUE(venue->load_reference_data(*table).ok);
  const std::string log = drain_log();
  EXPECT_EQ(table->instruments[0].flags & kInstrumentEnabled, 0);
  // The row carries no state member, so the text between "state " and the bracket is empty;
  // is_active alone led to the disabling.
  const std::string line = "drb: BTC-PERPETUAL is not open for trading (state ): disabled";
  EXPECT_EQ(count_of(log, line), 1u) << log;
  EXPECT_EQ(drf_level_of(log, line), "ERROR");
}

}  // namespace
}  // namespace quovix::venues::deribit
