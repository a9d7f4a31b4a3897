// Lighter order entry on the venue thread without a peer: the create, modify and cancel
// transactions as they leave (fields, amounts, time in force, nonce, signature), every local
// refusal with its text and no nonce taken, the corked batches of 64, what a flush that did
// not get its frames out does, the REST road, and an order path that allocates nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lt_trading_rig.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "support/alloc_count.hpp"
#include "venues/lighter/lt_order_side.hpp"
#include "venues/lighter/tx_writers.hpp"

namespace quovix::venues::lighter::test {
namespace lt_orders_test {

const std::string kGoldenCreate =
    R"({"AccountIndex":5,"ApiKeyIndex":4,"MarketIndex":0,"ClientOrderIndex":42,)"
    R"("BaseAmount":1000,"Price":10000,"IsAsk":0,"Type":0,"TimeInForce":2,"ReduceOnly":0,)"
    R"("TriggerPrice":0,"OrderExpiry":1702419200000,"ExpiredAt":1700000599000,"Nonce":7,)"
    R"("Sig":"NX7Gxjmk8K28S/djtcRlWY0PAY25Z2IeoNzA3Dc5TXE1CQk91TdJFeXLHn4xlUwHxOwn7GASBEdTmMJg)"
    R"(lfLWzIegI9ZZCpaa3xZltjQciD8=","L2TxAttributes":{"4":1}})";

constexpr uint8_t kBuy = 0;
constexpr uint8_t kSell = 1;
constexpr uint8_t kLimit = 0;
constexpr uint8_t kMarket = 1;
constexpr uint8_t kPostOnly = 2;
constexpr uint8_t kGtc = 0;
constexpr uint8_t kIoc = 1;
constexpr uint8_t kFok = 2;

// A corked wire that keeps nothing but counts and the last frame, in fixed storage: what
// the allocation test may put under the order path.
struct CountingWire final : venues::OrderWire {
  void cork() noexcept override { ++corks; }
  uint8_t uncork() noexcept override {
    ++uncorks;
    return venues::kBatchWritten;
  }
  bool send_text(const char* text, std::size_t len) noexcept override {
    ++frames;
    last_len = len < sizeof last ? len : sizeof last;
    std::memcpy(last, text, last_len);
    return true;
  }
  int corks = 0;
  int uncorks = 0;
  std::size_t frames = 0;
  char last[kTradeFrameCapacity];
  std::size_t last_len = 0;
};

class LtOrdersTest : public LtTradingRig {
 public:
  LighterVenue::OrderSide::Counters& counters() { return venue->order_side().counters; }
  std::vector<Frame> frames() const {
    std::vector<Frame> out;
    for (const std::string& f : wire.written) out.push_back(read_frame(f));
    return out;
  }
  // The only frame written, its tx_info read.
  void only_tx(LtTx& tx, int64_t tx_type) {
    ASSERT_EQ(wire.written.size(), 1u);
    const Frame f = read_frame(wire.written[0]);
    ASSERT_EQ(f.tx_type, tx_type);
    read_tx(f.tx_info, tx);
    ASSERT_TRUE(tx.ok) << f.tx_info;
  }
};

TEST_F(LtOrdersTest, PostOnlyCreateIsTheSignedGoldenTransaction) {
  send(new_order(42, kLtEth, kLtE8, kLtE8 / 10, kBuy, kPostOnly));
  ASSERT_EQ(wire.written.size(), 1u);
  EXPECT_EQ(wire.written[0],
            R"({"type":"jsonapi/sendtx","data":{"id":"1","tx_type":14,"tx_info":)" + kGoldenCreate +
                "}}");
  EXPECT_EQ(wire.batch_sizes, std::vector<std::size_t>{1});
  EXPECT_EQ(venue->next_nonce(), 8);
  const OrderShadow* s = venue->shadows().find(42);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->client_order_index, 42);
  EXPECT_EQ(s->quantity, kLtE8 / 10);
  EXPECT_EQ(s->sent_at, kLtWallMs * 1'000'000);
  EXPECT_EQ(s->end_reason, 64);
  EXPECT_EQ(s->acked, 0);
  const Pending& p = venue->pending_slot(1);
  EXPECT_EQ(p.request_id, 1u);
  EXPECT_EQ(p.entry.kind, kEntryNew);
  EXPECT_EQ(p.entry.nonce, 7);
  EXPECT_EQ(p.entry.uses_volume_quota, 1);
  EXPECT_EQ(counters().creates_sent, 1u);
  EXPECT_TRUE(events().empty());
}

TEST_F(LtOrdersTest, PricesRoundToThePassiveSideAndTypesPickTheTimeInForce) {
  struct Case {
    const char* name;
    int64_t price;
    uint8_t side;
    uint8_t type;
    uint8_t tif;
    int64_t want_price;
    int64_t want_tif;
    int64_t want_expiry;  // ms
  } cases[] = {
      {"1.00005 buy rounds down", 100'005'000, kBuy, kLimit, kGtc, 10000, 1, 1'702'419'200'000},
      {"1.00005 sell rounds up", 100'005'000, kSell, kLimit, kGtc, 10001, 1, 1'702'419'200'000},
      {"1.0001 buy exact", 100'010'000, kBuy, kLimit, kGtc, 10001, 1, 1'702'419'200'000},
      {"1.0001 sell exact", 100'010'000, kSell, kLimit, kGtc, 10001, 1, 1'702'419'200'000},
      {"market is IOC at its price", 100'005'000, kSell, kMarket, kGtc, 10001, 0, 0},
      {"IOC limit", kLtE8, kBuy, kLimit, kIoc, 10000, 0, 0},
      {"post-only", kLtE8, kBuy, kPostOnly, kGtc, 10000, 2, 1'702'419'200'000},
      {"post-only wins over IOC", kLtE8, kSell, kPostOnly, kIoc, 10000, 2, 1'702'419'200'000},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(lt_trading_config());
    send(new_order(++id, kLtEth, c.price, kLtE8 / 10, c.side, c.type, c.tif));
    LtTx tx;
    only_tx(tx, 14);
    EXPECT_EQ(tx.get("Price"), c.want_price);
    EXPECT_EQ(tx.get("IsAsk"), c.side);
    EXPECT_EQ(tx.get("Type"), 0);
    EXPECT_EQ(tx.get("TriggerPrice"), 0);
    EXPECT_EQ(tx.get("TimeInForce"), c.want_tif);
    EXPECT_EQ(tx.get("OrderExpiry"), c.want_expiry);
    EXPECT_EQ(tx.get("BaseAmount"), 1000);
    EXPECT_EQ(tx.get("ClientOrderIndex"), static_cast<int64_t>(id));
    EXPECT_EQ(tx.get("MarketIndex"), 0);
    EXPECT_EQ(tx.nonce, kLtFirstNonce);
    EXPECT_EQ(tx.expired_at, kLtWallMs + 599'000);
    ASSERT_NE(venue->shadows().find(id), nullptr);
    EXPECT_EQ(venue->shadows().find(id)->is_ask, c.side);
  }
}

TEST_F(LtOrdersTest, EveryLocalRefusalIsOneEventAndTakesNoNonce) {
  struct Case {
    const char* name;
    std::function<void(LighterVenueConfig&)> config;
    std::function<void(LighterVenue&)> prepare;
    OrderCommand cmd;
    int type;  // 6 or 8
    int reason;
    const char* text;
  } cases[] = {
      {"dry run refuses cancels too",
       [](LighterVenueConfig& c) { c.dry_run = true; },
       {},
       cancel(5),
       8,
       2,
       "dry-run: orders disabled"},
      {"dry run",
       [](LighterVenueConfig& c) { c.dry_run = true; },
       {},
       new_order(5),
       6,
       2,
       "dry-run: orders disabled"},
      {"venue fatal",
       {},
       [](LighterVenue& v) { v.fatal_venue_error("test"); },
       new_order(5),
       6,
       2,
       "venue fatal"},
      {"no account",
       [](LighterVenueConfig& c) { c.account_index = -1; },
       {},
       new_order(5),
       6,
       64,
       "no API key"},
      {"no key",
       [](LighterVenueConfig& c) { c.private_key = "0x12"; },
       {},
       cancel(5),
       8,
       64,
       "no API key"},
      {"nonce unknown",
       {},
       [](LighterVenue& v) { v.set_next_nonce_for_test(-1); },
       cancel(5),
       8,
       64,
       "the API key's nonce is unknown"},
      {"FOK",
       {},
       {},
       new_order(5, kLtEth, kLtE8, kLtE8, kBuy, kLimit, kFok),
       6,
       64,
       "FOK is not supported (use IOC)"},
      {"replace disabled",
       [](LighterVenueConfig& c) { c.supports_replace = false; },
       {},
       replace(6, 5),
       6,
       64,
       "replace not enabled (supports_replace)"},
      {"volume quota at the reserve",
       {},
       [](LighterVenue& v) { v.set_volume_quota(50); },
       new_order(5),
       6,
       67,
       "local rate limit: volume quota"},
      {"instrument past the table",
       {},
       {},
       new_order(5, 300),
       6,
       5,
       "no market for the instrument"},
      {"instrument without market", {}, {}, new_order(5, 7), 6, 5, "no market for the instrument"},
      {"client order id 0", {}, {}, new_order(0), 6, 64, "client order id beyond 48 bits"},
      {"client order id 2^48",
       {},
       {},
       new_order(uint64_t{1} << 48),
       6,
       64,
       "client order id beyond 48 bits"},
      {"size below one step",
       {},
       {},
       new_order(5, kLtEth, kLtE8, 9'999),
       6,
       5,
       "no price or size for the venue"},
      {"price not positive",
       {},
       {},
       new_order(5, kLtEth, 0, kLtE8),
       6,
       5,
       "no price or size for the venue"},
      {"modify of an unknown order", {}, {}, replace(6, 5), 6, 33, "modify: original unknown"},
      {"cancel without market",
       {},
       {},
       cancel(5, 9),
       8,
       33,
       "cancel: no market for the instrument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LighterVenueConfig config = lt_trading_config();
    if (c.config) c.config(config);
    make(std::move(config));
    if (c.prepare) c.prepare(*venue);
    (void)events();
    const int64_t nonce = venue->next_nonce();
    send(c.cmd);
    send(c.cmd);  // twice: neither takes a nonce
    const std::vector<LtEvent> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    for (const LtEvent& e : ev) {
      EXPECT_EQ(e.type, c.type);
      EXPECT_EQ(e.reason, c.reason);
      EXPECT_EQ(e.text, c.text);
    }
    EXPECT_EQ(venue->next_nonce(), nonce);
    EXPECT_TRUE(wire.written.empty());
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(venue->shadows().size(), 0u);
  }
}

TEST_F(LtOrdersTest, AFatalVenueStillCancels) {
  send(new_order(5));
  venue->fatal_venue_error("account not found");
  (void)events();
  send(cancel(5));
  LtTx tx;
  ASSERT_EQ(wire.written.size(), 2u);
  read_tx(read_frame(wire.written[1]).tx_info, tx);
  EXPECT_EQ(tx.get("Index"), 5);
  EXPECT_TRUE(events().empty());
}

TEST_F(LtOrdersTest, LocalRateWindowRefusesWithItsText) {
  LighterVenueConfig c = lt_trading_config();
  c.orders_per_second = 3;  // 90% of it is ours: two a second
  make(std::move(c));
  send_all({new_order(1), new_order(2), new_order(3)});
  const std::vector<LtEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].client, 3u);
  EXPECT_EQ(ev[0].reason, 67);
  EXPECT_EQ(ev[0].text, "local rate limit: orders 10s");
  EXPECT_EQ(counters().rate_refused.orders_10s, 1u);
  EXPECT_EQ(wire.written.size(), 2u);
  EXPECT_EQ(venue->next_nonce(), kLtFirstNonce + 2);
  // Cancels are not orders: the window lets them through.
  send(cancel(1));
  EXPECT_EQ(wire.written.size(), 3u);
}

TEST_F(LtOrdersTest, VolumeQuotaAboveTheReserveIsSpentBySends) {
  venue->set_volume_quota(51);
  send_all({new_order(1), new_order(2), cancel(1)});
  const std::vector<LtEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].client, 2u);
  EXPECT_EQ(ev[0].text, "local rate limit: volume quota");
  EXPECT_EQ(venue->volume_quota(), 50);
  EXPECT_EQ(counters().quota_refused, 1u);
  EXPECT_EQ(wire.written.size(), 2u);  // the create and the cancel
}

TEST_F(LtOrdersTest, SixtyFiveCommandsFlushAsSixtyFourAndOne) {
  for (uint64_t id = 1; id <= 65; ++id) push(new_order(id));
  venue->drain_commands();
  EXPECT_EQ(wire.batch_sizes, (std::vector<std::size_t>{64, 1}));
  EXPECT_EQ(wire.corks, 2);
  const std::vector<Frame> fs = frames();
  ASSERT_EQ(fs.size(), 65u);
  for (std::size_t i = 0; i < fs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fs[i].id, std::to_string(i + 1));
    LtTx tx;
    read_tx(fs[i].tx_info, tx);
    EXPECT_EQ(tx.nonce, kLtFirstNonce + static_cast<int64_t>(i));
    EXPECT_EQ(tx.get("ClientOrderIndex"), static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(venue->next_nonce(), kLtFirstNonce + 65);
  EXPECT_EQ(counters().creates_sent, 65u);
  EXPECT_EQ(venue->shadows().size(), 65u);
  EXPECT_EQ(venue->marks().count, 65u);
  EXPECT_TRUE(events().empty());
}

TEST_F(LtOrdersTest, ABatchNotWrittenRefusesEveryTransactionAndFreesItsSlots) {
  send(new_order(1));  // an order that went out before: untouched
  wire.next_outcome = venues::kBatchNotWritten;
  std::vector<OrderCommand> batch;
  for (uint64_t id = 10; id < 19; ++id) batch.push_back(new_order(id));
  batch.push_back(cancel(1));
  send_all(batch);
  const std::vector<LtEvent> ev = events();
  ASSERT_EQ(ev.size(), 10u);
  for (std::size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].type, i < 9 ? 6 : 8);
    EXPECT_EQ(ev[i].reason, 36);
    EXPECT_EQ(ev[i].text, "order batch not written");
    EXPECT_EQ(venue->pending_slot(i + 2).request_id, 0u);
  }
  EXPECT_EQ(venue->pending_slot(1).request_id, 1u);
  EXPECT_EQ(venue->shadows().size(), 1u);
  EXPECT_TRUE(has_shadow(1));
  // Their nonces were taken: the venue will see a gap, which skip_nonce allows.
  EXPECT_EQ(venue->next_nonce(), kLtFirstNonce + 11);
  EXPECT_EQ(counters().creates_sent, 1u);
  EXPECT_EQ(counters().cancels_sent, 0u);
  EXPECT_EQ(counters().frames_unwritten, 1u);
}

TEST_F(LtOrdersTest, ABatchCutInItsFlushKeepsItsOrdersForTheReconcile) {
  wire.next_outcome = venues::kBatchNotWritten;
  wire.refuse_after = 2;  // the third frame is refused behind two corked ones
  send_all({new_order(1), new_order(2), new_order(3)});
  // The third went over REST; the first two may or may not be at the venue.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].target, "/api/v1/sendTx");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(has_shadow(1));
  EXPECT_TRUE(has_shadow(2));
  EXPECT_TRUE(has_shadow(3));
  const std::string text = log();
  EXPECT_NE(text.find("lt: order 1 outcome unknown (order batch cut in its flush); asking the "
                      "venue to reconcile"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("lt: order 2 outcome unknown"), std::string::npos);
  EXPECT_EQ(venue->trade_counters().unknown_outcomes, 2u);
  EXPECT_GE(venue->trade_counters().reconcile_asks, 2u);
  EXPECT_EQ(venue->pending_slot(1).request_id, 0u);
  EXPECT_EQ(venue->pending_slot(2).request_id, 0u);
}

TEST_F(LtOrdersTest, CancelNamesTheOrderByShadowVenueTextOrClientId) {
  struct Case {
    const char* name;
    bool shadow;
    std::string text;
    uint32_t instrument;
    int64_t want_index;
    int64_t want_market;
  } cases[] = {
      {"shadow's client order index", true, "777", kLtBtc, 9, 0},
      {"decimal venue text", false, "777", kLtBtc, 777, 1},
      {"negative decimal text", false, "-3", kLtEth, -3, 0},
      {"text that is no integer", false, "x77", kLtBtc, 9, 1},
      {"no text", false, "", kLtEth, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(lt_trading_config());
    if (c.shadow) send(new_order(9, kLtEth));
    wire.written.clear();
    send(cancel_with_text(9, c.instrument, c.text));
    LtTx tx;
    only_tx(tx, 15);
    EXPECT_EQ(tx.get("Index"), c.want_index);
    EXPECT_EQ(tx.get("MarketIndex"), c.want_market);
    EXPECT_FALSE(tx.has("BaseAmount"));
    const Pending& p = venue->pending_slot(c.shadow ? 2 : 1);
    EXPECT_EQ(p.entry.kind, kEntryCancel);
    EXPECT_EQ(p.entry.uses_volume_quota, 0);
    EXPECT_EQ(p.entry.instrument, c.shadow ? kLtEth : c.instrument);
  }
}

TEST_F(LtOrdersTest, ModifyKeepsTheVenuesNameAndTheReplacedShadow) {
  send(new_order(5, kLtEth, kLtE8, kLtE8 / 10, kSell));
  wire.written.clear();
  send(replace(6, 5, kLtEth, 100'005'000, kLtE8 / 5));
  LtTx tx;
  only_tx(tx, 17);
  EXPECT_EQ(tx.get("Index"), 5);
  EXPECT_EQ(tx.get("Price"), 10001);  // the replaced order sells: rounded up
  EXPECT_EQ(tx.get("BaseAmount"), 2000);
  EXPECT_EQ(tx.get("TriggerPrice"), 0);
  EXPECT_EQ(tx.nonce, kLtFirstNonce + 1);
  EXPECT_TRUE(has_shadow(5));
  const OrderShadow* s = venue->shadows().find(6);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->client_order_index, 5);
  EXPECT_EQ(s->is_ask, 1);
  EXPECT_EQ(s->quantity, kLtE8 / 5);
  const Pending& p = venue->pending_slot(2);
  EXPECT_EQ(p.entry.kind, kEntryReplace);
  EXPECT_EQ(p.entry.replaced_client_order_id, 5u);
  EXPECT_EQ(counters().modifies_sent, 1u);
}

TEST_F(LtOrdersTest, AFullTableRefusesNewKeysAndLeavesTheReplacedOrder) {
  OrderShadow s;
  s.instrument = kLtEth;
  for (uint64_t id = 1; venue->shadows().size() < 7168; ++id) {
    s.key = 1000 + id;
    s.client_order_index = static_cast<int64_t>(s.key);
    ASSERT_NE(venue->shadows().put(s), nullptr);
  }
  send_all({new_order(1), replace(2, 1001)});
  const std::vector<LtEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  for (const LtEvent& e : ev) {
    EXPECT_EQ(e.reason, 39);
    EXPECT_EQ(e.text, "order table full");
  }
  EXPECT_TRUE(has_shadow(1001));
  EXPECT_EQ(venue->next_nonce(), kLtFirstNonce);
  EXPECT_NE(log().find("order table full"), std::string::npos);
}

TEST_F(LtOrdersTest, SkipNonceDecidesTheAttributes) {
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip);
    LighterVenueConfig c = lt_trading_config();
    c.skip_nonce = skip;
    make(std::move(c));
    send(new_order(1));
    LtTx tx;
    only_tx(tx, 14);
    simdjson::dom::element attrs;
    ASSERT_EQ(tx.doc["L2TxAttributes"].get(attrs), simdjson::SUCCESS);
    if (skip) {
      int64_t v = 0;
      ASSERT_EQ(attrs["4"].get(v), simdjson::SUCCESS);
      EXPECT_EQ(v, 1);
      EXPECT_EQ(simdjson::minify(attrs), R"({"4":1})");
    } else {
      EXPECT_TRUE(attrs.is_null());
    }
  }
}

TEST_F(LtOrdersTest, WithoutTheTradeLinkTransactionsGoOverRest) {
  struct Case {
    const char* name;
    bool ws_orders;
    uint8_t link;
  } cases[] = {
      {"REST order entry", false, 2},
      {"trade link down", true, 0},
      {"trade link connecting", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LighterVenueConfig config = lt_trading_config();
    config.ws_orders = c.ws_orders;
    make(std::move(config));
    venue->set_trade_link_for_test(c.link);
    send_all({new_order(3), cancel(3)});
    EXPECT_TRUE(wire.written.empty());
    ASSERT_EQ(rest.size(), 2u);
    const int want_types[] = {14, 15};
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(rest[i].method, "POST");
      EXPECT_EQ(rest[i].target, "/api/v1/sendTx");
      EXPECT_EQ(rest[i].headers, "Content-Type: application/x-www-form-urlencoded\r\n");
      const auto [type, info] = read_form(rest[i].body);
      EXPECT_EQ(type, want_types[i]);
      LtTx tx;
      read_tx(info, tx);
      EXPECT_TRUE(tx.ok) << info;
      EXPECT_EQ(tx.nonce, kLtFirstNonce + static_cast<int64_t>(i));
    }
    EXPECT_EQ(venue->marks().count, 1u);
    EXPECT_EQ(venue->marks().at(0).sent_over_rest, 1);
    // Nothing waits in a slot: the reply callback holds the request.
    EXPECT_EQ(venue->pending_slot(1).request_id, 0u);
  }
}

TEST_F(LtOrdersTest, NoRoadAtAllIsNotSent) {
  venue->set_trade_link_for_test(0);
  venue->set_volume_quota(60);
  rest_accepts = false;
  send_all({new_order(3), cancel(4)});
  const std::vector<LtEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, 6);
  EXPECT_EQ(ev[1].type, 8);
  for (const LtEvent& e : ev) {
    EXPECT_EQ(e.reason, 36);
    EXPECT_EQ(e.text, "not sent");
  }
  EXPECT_FALSE(has_shadow(3));
  // Signed before sending failed: both nonces were taken, but no quota.
  EXPECT_EQ(venue->next_nonce(), kLtFirstNonce + 2);
  EXPECT_EQ(venue->volume_quota(), 60);
}

TEST_F(LtOrdersTest, AReconcileRequestOnTheRingIsNoCommand) {
  push(venues::test::reconcile_request());
  push(new_order(1));
  venue->drain_commands();
  EXPECT_EQ(venue->trade_counters().reconcile_asks, 1u);
  EXPECT_EQ(wire.written.size(), 1u);
}

TEST_F(LtOrdersTest, TheOrderPathAllocatesNothing) {
  CountingWire counting;
  venue->set_trade_wire_for_test(&counting);
  (void)venue->signer_mut().refill_nonce_pool(256);
  // Warm: the first pass may size what it keeps.
  for (uint64_t id = 1; id <= 64; ++id) push(new_order(id));
  venue->drain_commands();
  for (uint64_t id = 1; id <= 64; ++id) push(cancel(id));
  venue->drain_commands();
  std::vector<OrderCommand> cmds;
  for (uint64_t id = 100; id < 164; ++id) cmds.push_back(new_order(id, kLtBtc, 50000 * kLtE8));
  for (uint64_t id = 100; id < 110; ++id)
    cmds.push_back(replace(id + 1000, id, kLtBtc, 50010 * kLtE8));
  for (const OrderCommand& c : cmds) push(c);
  const uint64_t before = ::quovix::test::allocations();
  venue->drain_commands();
  const uint64_t after = ::quovix::test::allocations();
  EXPECT_EQ(after - before, 0u);
  EXPECT_EQ(counting.frames, 64u + 64u + 74u);
  EXPECT_EQ(counting.corks, 4);  // 64, 64, then 74 as 64 + 10
  EXPECT_TRUE(events().empty());
  const std::string_view last(counting.last, counting.last_len);
  EXPECT_NE(last.find(R"("tx_type":17)"), std::string_view::npos);
}

}  // namespace lt_orders_test
}  // namespace quovix::venues::lighter::test
