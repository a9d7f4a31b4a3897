// Order entry and action dispatch of the Hyperliquid venue: commands checked and refused,
// sorted into cancel, cancelByCloid, batchModify and order actions of at most 40 entries,
// posted on the corked trade wire (or over POST /exchange), and what a flush that did not
// get its posts out does to them.

#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hl_trading_rig.hpp"
#include "venues/hyperliquid/hl_order_side.hpp"

namespace quovix::venues::hyperliquid::test {
namespace orders_test {

// Our cloid of a client order id, as the venue documents it: "0x" and 32 hex digits, the
// first 16 "7176000000000000".
std::string cloid_of(uint64_t id) {
  char text[40];
  std::snprintf(text, sizeof text, "0x7176000000000000%016llx",
                static_cast<unsigned long long>(id));
  return text;
}

// One post or REST body, read back.
struct Body {
  bool ok = false;
  std::string action_type;
  uint64_t nonce = 0;
  uint64_t post_id = 0;      // the envelope's id (posts only)
  std::size_t entries = 0;   // orders, cancels or modifies in the action
  std::string action_json;   // the action as sent
  std::vector<std::string> entry_json;
  bool has_signature = false;
  bool vault_null = false;
  bool expires_null = false;
};

Body read_body(simdjson::dom::element payload) {
  Body b;
  simdjson::dom::element action;
  if (payload["action"].get(action) != simdjson::SUCCESS) return b;
  std::string_view type;
  if (action["type"].get(type) != simdjson::SUCCESS) return b;
  b.action_type = std::string(type);
  b.action_json = simdjson::minify(action);
  const char* list = type == "order" ? "orders" : type == "batchModify" ? "modifies" : "cancels";
  simdjson::dom::array entries;
  if (action[list].get(entries) != simdjson::SUCCESS) return b;
  for (simdjson::dom::element e : entries) b.entry_json.push_back(simdjson::minify(e));
  b.entries = b.entry_json.size();
  if (payload["nonce"].get(b.nonce) != simdjson::SUCCESS) return b;
  simdjson::dom::object sig;
  std::string_view r, s;
  int64_t v = 0;
  // r and s are hex quantities: no leading zero digits, so up to 64 digits.
  const auto quantity = [](std::string_view h) {
    return h.size() > 2 && h.size() <= 66 && h.substr(0, 2) == "0x" &&
           h.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
  };
  b.has_signature = payload["signature"].get(sig) == simdjson::SUCCESS &&
                    sig["r"].get(r) == simdjson::SUCCESS && quantity(r) &&
                    sig["s"].get(s) == simdjson::SUCCESS && quantity(s) &&
                    sig["v"].get(v) == simdjson::SUCCESS && (v == 27 || v == 28);
  simdjson::dom::element vault, expires;
  b.vault_null = payload["vaultAddress"].get(vault) == simdjson::SUCCESS && vault.is_null();
  b.expires_null = payload["expiresAfter"].get(expires) == simdjson::SUCCESS && expires.is_null();
  b.ok = true;
  return b;
}

// {"method":"post","id":N,"request":{"type":"action","payload":...}}
Body read_post(const std::string& frame) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(frame).get(doc) != simdjson::SUCCESS) return {};
  std::string_view method, type;
  uint64_t id = 0;
  simdjson::dom::element payload;
  if (doc["method"].get(method) != simdjson::SUCCESS || method != "post" ||
      doc["id"].get(id) != simdjson::SUCCESS ||
      doc["request"]["type"].get(type) != simdjson::SUCCESS || type != "action" ||
      doc["request"]["payload"].get(payload) != simdjson::SUCCESS) {
    return {};
  }
  Body b = read_body(payload);
  b.post_id = id;
  return b;
}

Body read_rest(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(body).get(doc) != simdjson::SUCCESS) return {};
  return read_body(doc);
}

OrderCommand cancel_with_text(uint64_t id, uint32_t instrument, std::string_view text) {
  OrderCommand c = HlTradingRig::cancel(id, instrument);
  auto* cc = reinterpret_cast<CancelCommand*>(&c);
  std::memcpy(cc->venue_order_id, text.data(), text.size());
  cc->venue_order_id_len = static_cast<uint8_t>(text.size());
  return c;
}

OrderCommand control(uint8_t kind) {
  OrderCommand c{};
  auto* m = reinterpret_cast<VenueControlCommand*>(&c);
  m->head.length = kControlBytes;
  m->head.type = kTypeControl;
  m->head.version = 1;
  m->kind = kind;
  return c;
}

using Pending = HyperliquidVenue::Pending;

class HlOrdersTest : public HlTradingRig {
 public:
  // Without the 1 s order window: batches of many orders all pass.
  void make_unlimited(std::function<void(HyperliquidVenueConfig&)> tweak = {}) {
    HyperliquidVenueConfig c = hl_trading_config();
    c.orders_per_second = 0;
    if (tweak) tweak(c);
    make(std::move(c));
  }
  HyperliquidVenue::OrderSide::Counters& counters() { return venue->order_side().counters; }
  uint64_t last_nonce() const { return venue->signer().last_nonce->load(); }
  std::vector<Body> posts() const {
    std::vector<Body> out;
    for (const std::string& f : wire.written) out.push_back(read_post(f));
    return out;
  }
};

// ---- batching ----

TEST_F(HlOrdersTest, HundredOrdersFromTheRingGoAsActionsOfFortyTwentyFourAndThirtySix) {
  make_unlimited();
  trade_live();
  for (uint64_t id = 1; id <= 100; ++id) push(new_order(id));
  venue->drain_commands();

  EXPECT_TRUE(events().empty());
  ASSERT_EQ(wire.written.size(), 3u);
  // Two batches of 64 and 36 commands, each written in one flush.
  EXPECT_EQ(wire.batch_sizes, (std::vector<std::size_t>{2, 1}));
  const std::vector<Body> p = posts();
  const std::size_t sizes[] = {40, 24, 36};
  uint64_t first_id = 1;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(p[i].ok) << wire.written[i];
    EXPECT_EQ(p[i].post_id, i + 1);
    EXPECT_EQ(p[i].action_type, "order");
    ASSERT_EQ(p[i].entries, sizes[i]);
    // List order is ring order.
    EXPECT_NE(p[i].entry_json.front().find(cloid_of(first_id)), std::string::npos);
    EXPECT_NE(p[i].entry_json.back().find(cloid_of(first_id + sizes[i] - 1)), std::string::npos);
    first_id += sizes[i];
    if (i > 0) {
      EXPECT_GT(p[i].nonce, p[i - 1].nonce);
    }
  }
  EXPECT_EQ(p[2].nonce, last_nonce());
  EXPECT_EQ(counters().orders_sent, 100u);
  EXPECT_EQ(counters().commands, 100u);
  EXPECT_EQ(venue->shadows().size(), 100u);
  EXPECT_EQ(venue->post_slot(1).count, 40u);
  EXPECT_EQ(venue->post_slot(2).count, 24u);
  EXPECT_EQ(venue->post_slot(3).count, 36u);
  EXPECT_EQ(venue->post_slot(3).entries[35].client_order_id, 100u);
}

TEST_F(HlOrdersTest, CancelsModifiesAndOrdersGoOutInThatOrderWhateverTheRingOrder) {
  make_unlimited();
  trade_live();
  OrderCommand first = new_order(1);
  reinterpret_cast<NewOrderCommand*>(&first)->reduce_only = 1;
  send_all({first, new_order(5), new_order(7)});
  venue->shadows().find(1)->venue_order_id = 777;
  venue->shadows().find(7)->venue_order_id = 888;
  wire.written.clear();

  // The replace of 1 keeps its reduce-only flag; 5 has no oid yet, so its modify names it
  // by cloid; 7 is cancelled by oid, 9 (no shadow, no text) by cloid.
  send_all({new_order(3), replace(2, 1), cancel(9), replace(6, 5), cancel(7)});
  EXPECT_TRUE(events().empty());
  const std::vector<Body> p = posts();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].action_type, "cancel");
  EXPECT_EQ(p[1].action_type, "cancelByCloid");
  EXPECT_EQ(p[2].action_type, "batchModify");
  EXPECT_EQ(p[3].action_type, "order");
  ASSERT_EQ(p[0].entries, 1u);
  EXPECT_EQ(p[0].entry_json[0], R"({"a":0,"o":888})");
  ASSERT_EQ(p[1].entries, 1u);
  EXPECT_EQ(p[1].entry_json[0], R"({"asset":0,"cloid":")" + cloid_of(9) + R"("})");
  ASSERT_EQ(p[2].entries, 2u);
  EXPECT_EQ(p[2].entry_json[0],
            R"({"oid":777,"order":{"a":0,"b":true,"p":"50100","s":"0.02","r":true,)"
            R"("t":{"limit":{"tif":"Gtc"}},"c":")" +
                cloid_of(2) + R"("}})");
  EXPECT_EQ(p[2].entry_json[1],
            R"({"oid":")" + cloid_of(5) +
                R"(","order":{"a":0,"b":true,"p":"50100","s":"0.02","r":false,)"
                R"("t":{"limit":{"tif":"Gtc"}},"c":")" +
                cloid_of(6) + R"("}})");
  ASSERT_EQ(p[3].entries, 1u);
  EXPECT_NE(p[3].entry_json[0].find(cloid_of(3)), std::string::npos);
  for (std::size_t i = 1; i < p.size(); ++i) EXPECT_GT(p[i].nonce, p[i - 1].nonce);

  // The replacing orders' shadows, beside the replaced ones that stay.
  const OrderShadow* s2 = venue->shadows().find(2);
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(s2->replaces, 1u);
  EXPECT_EQ(s2->reduce_only, 1);
  EXPECT_EQ(s2->quantity, kHlE8 / 50);
  EXPECT_EQ(s2->venue_order_id, 0u);
  EXPECT_TRUE(has_shadow(1));
  EXPECT_TRUE(has_shadow(5));
  EXPECT_EQ(counters().modifies_sent, 2u);
  EXPECT_EQ(counters().cancels_sent, 2u);
  EXPECT_EQ(counters().orders_sent, 4u);
  // The post table holds the batch modify's entries with the replaced ids.
  const Pending& modify = venue->post_slot(p[2].post_id);
  ASSERT_EQ(modify.count, 2u);
  EXPECT_EQ(modify.kind, ActionKind::BatchModify);
  EXPECT_EQ(modify.entries[0].second_id, 1u);
  EXPECT_EQ(modify.entries[1].client_order_id, 6u);
  EXPECT_EQ(modify.entries[2].instrument, 0xffffffffu);
}

TEST_F(HlOrdersTest, TheExactPostEnvelopeAndTheSignedBodyOfOneOrder) {
  trade_live();
  send(new_order(1));
  ASSERT_EQ(wire.written.size(), 1u);
  const std::string& f = wire.written[0];
  const std::string head = R"({"method":"post","id":1,"request":{"type":"action","payload":)";
  ASSERT_EQ(f.compare(0, head.size(), head), 0) << f;
  ASSERT_GE(f.size(), head.size() + 2);
  EXPECT_EQ(f.substr(f.size() - 2), "}}");
  EXPECT_EQ(f.find(' '), std::string::npos);
  const Body b = read_post(f);
  ASSERT_TRUE(b.ok) << f;
  // The action as the venue documents it, written out by hand.
  EXPECT_EQ(b.action_json, R"({"type":"order","orders":[{"a":0,"b":true,"p":"50000","s":"0.01",)"
                           R"("r":false,"t":{"limit":{"tif":"Gtc"}},"c":")" +
                               cloid_of(1) + R"("}],"grouping":"na"})");
  // The payload's members in order, behind the envelope.
  const std::string payload = f.substr(head.size(), f.size() - head.size() - 2);
  EXPECT_EQ(payload.compare(0, 10, R"({"action":)"), 0);
  EXPECT_NE(payload.find(R"(,"nonce":)" + std::to_string(b.nonce) + R"(,"signature":{"r":"0x)"),
            std::string::npos);
  EXPECT_NE(payload.find(R"(,"vaultAddress":null,"expiresAfter":null})"), std::string::npos);
  EXPECT_TRUE(b.has_signature);
  EXPECT_EQ(b.nonce, last_nonce());
  const Pending& slot = venue->post_slot(1);
  EXPECT_EQ(slot.post_id, 1u);
  EXPECT_EQ(slot.kind, ActionKind::Order);
  EXPECT_EQ(slot.sent_ns, kHlMonoNs);
  const OrderShadow* s = venue->shadows().find(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->sent_ns, kHlWallMs * 1'000'000);
  EXPECT_EQ(s->instrument, kHlBtc);
  EXPECT_EQ(s->quantity, kHlE8 / 100);
}

// ---- the cancel path ----

TEST_F(HlOrdersTest, CancelNamesTheOrderByOidOrCloidOrIsRefused) {
  struct Case {
    const char* name;
    uint32_t command_instrument;
    std::string_view text;  // the command's venue order id text
    bool shadow;            // a shadow on xyz:NVDA with oid 99
    const char* action;     // "" when refused
    std::string entry;
  };
  const Case cases[] = {
      {"no oid anywhere", kHlBtc, "", false, "cancelByCloid",
       R"({"asset":0,"cloid":")" + cloid_of(42) + R"("})"},
      {"the command's oid", kHlNvda, "12345", false, "cancel", R"({"a":110000,"o":12345})"},
      {"an oid text that is no number", kHlBtc, "12a45", false, "cancelByCloid",
       R"({"asset":0,"cloid":")" + cloid_of(42) + R"("})"},
      {"a negative oid text", kHlBtc, "-5", false, "cancelByCloid",
       R"({"asset":0,"cloid":")" + cloid_of(42) + R"("})"},
      {"the shadow's instrument and oid", 7, "555", true, "cancel", R"({"a":110000,"o":99})"},
      {"no asset for the instrument", 7, "", false, "", ""},
      {"an id past the asset table", 256, "12345", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_unlimited();
    trade_live();
    if (c.shadow) {
      OrderShadow s;
      s.key = 42;
      s.instrument = kHlNvda;
      s.venue_order_id = 99;
      ASSERT_NE(venue->shadows().put(s), nullptr);
    }
    send(cancel_with_text(42, c.command_instrument, c.text));
    const std::vector<HlEvent> ev = events();
    if (std::string_view(c.action).empty()) {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].type, 8);
      EXPECT_EQ(ev[0].reason, static_cast<int>(RejectReason::UnknownOrder));
      EXPECT_EQ(ev[0].text, "cancel: no asset for the instrument");
      EXPECT_TRUE(wire.written.empty());
      continue;
    }
    EXPECT_TRUE(ev.empty());
    const std::vector<Body> p = posts();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].action_type, c.action);
    ASSERT_EQ(p[0].entries, 1u);
    EXPECT_EQ(p[0].entry_json[0], c.entry);
    EXPECT_EQ(venue->post_slot(1).entries[0].instrument, c.shadow ? kHlNvda : c.command_instrument);
  }
}

// ---- local refusals ----

TEST_F(HlOrdersTest, LocalRefusalsInTheOrderOfTheChecks) {
  struct Case {
    const char* name;
    std::function<void(HyperliquidVenueConfig&)> config;
    std::function<void(HlOrdersTest&)> before;
    OrderCommand command;
    int type;
    RejectReason reason;
    const char* text;
  };
  OrderCommand fok = new_order(1, kHlBtc, 50000 * kHlE8, kHlE8 / 100, 0, 0, 2);
  const Case cases[] = {
      {"dry run refuses orders", [](HyperliquidVenueConfig& c) { c.dry_run = true; }, {},
       new_order(1), 6, RejectReason::VenueKilled, "dry-run: orders disabled"},
      {"dry run refuses cancels", [](HyperliquidVenueConfig& c) { c.dry_run = true; }, {},
       cancel(1), 8, RejectReason::VenueKilled, "dry-run: orders disabled"},
      {"fatal latch", {}, [](HlOrdersTest& t) { t.venue->set_fatal_for_test(true); },
       new_order(1), 6, RejectReason::VenueKilled, "venue fatal"},
      {"fatal latch, replace", {}, [](HlOrdersTest& t) { t.venue->set_fatal_for_test(true); },
       replace(2, 1), 6, RejectReason::VenueKilled, "venue fatal"},
      {"no key, order", [](HyperliquidVenueConfig& c) { c.api_secret.clear(); }, {},
       new_order(1), 6, RejectReason::VenueReject, "no signing key"},
      {"no key, cancel", [](HyperliquidVenueConfig& c) { c.api_secret.clear(); }, {}, cancel(1),
       8, RejectReason::VenueReject, "no signing key"},
      {"FOK", {}, {}, fok, 6, RejectReason::VenueReject, "FOK is not supported (use IOC)"},
      {"replace disabled", [](HyperliquidVenueConfig& c) { c.supports_replace = false; }, {},
       replace(2, 1), 6, RejectReason::VenueReject, "replace not enabled (supports_replace)"},
      {"paused", {}, [](HlOrdersTest& t) { t.venue->rate().paused_until = kHlMonoNs + 1; },
       new_order(1), 6, RejectReason::VenueRateLimit, "local rate limit: paused"},
      {"replace of an unknown order", {}, {}, replace(2, 1), 6, RejectReason::UnknownOrder,
       "modify: original unknown"},
      {"price 0", {}, {}, new_order(1, kHlBtc, 0), 6, RejectReason::InvalidLot,
       "no asset, price or size for the venue"},
      {"quantity under the lot", {}, {}, new_order(1, kHlBtc, 50000 * kHlE8, 999), 6,
       RejectReason::InvalidLot, "no asset, price or size for the venue"},
      {"no asset", {}, {}, new_order(1, 7), 6, RejectReason::InvalidLot,
       "no asset, price or size for the venue"},
      {"an id past the asset table", {}, {}, new_order(1, 256), 6, RejectReason::InvalidLot,
       "no asset, price or size for the venue"},
      {"order table full", {},
       [](HlOrdersTest& t) {
         for (uint64_t i = 0; i < kOrderTableFull; ++i) {
           OrderShadow s;
           s.key = 1'000'000 + i;
           ASSERT_NE(t.venue->shadows().put(s), nullptr);
         }
       },
       new_order(1), 6, RejectReason::OrderTableFull, "order table full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HyperliquidVenueConfig cfg = hl_trading_config();
    if (c.config) c.config(cfg);
    make(std::move(cfg));
    trade_live();
    if (c.before) c.before(*this);
    send(c.command);
    const std::vector<HlEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, c.type);
    EXPECT_EQ(ev[0].reason, static_cast<int>(c.reason));
    EXPECT_EQ(ev[0].text, c.text);
    EXPECT_EQ(ev[0].client, c.command.head.type == kTypeReplaceOrder ? 2u : 1u);
    EXPECT_TRUE(wire.written.empty());
    EXPECT_TRUE(rest.empty());
    EXPECT_FALSE(has_shadow(c.command.head.type == kTypeReplaceOrder ? 2 : 1));
  }
  (void)log();
}

TEST_F(HlOrdersTest, FatalLatchStillSendsCancels) {
  trade_live();
  venue->set_fatal_for_test(true);
  send_all({new_order(1), cancel(9)});
  const std::vector<HlEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].client, 1u);
  EXPECT_EQ(ev[0].text, "venue fatal");
  const std::vector<Body> p = posts();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].action_type, "cancelByCloid");
  EXPECT_EQ(counters().commands, 1u);
}

TEST_F(HlOrdersTest, OrderTypesBecomeTheVenueTimeInForce) {
  struct Case {
    uint8_t type;
    uint8_t tif;
    uint8_t side;
    const char* tif_text;
    const char* price;
  };
  // A sell's price rounds up to five significant figures, a buy's down.
  const Case cases[] = {
      {0, 0, 0, "Gtc", "50000"}, {0, 1, 0, "Ioc", "50000"}, {1, 0, 0, "Ioc", "50000"},
      {1, 0, 1, "Ioc", "50001"}, {2, 0, 0, "Alo", "50000"}, {2, 1, 1, "Alo", "50001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tif_text) + " " + c.price);
    make(hl_trading_config());
    trade_live();
    send(new_order(1, kHlBtc, 5'000'050'000'000, kHlE8 / 100, c.side, c.type, c.tif));
    EXPECT_TRUE(events().empty());
    const std::vector<Body> p = posts();
    ASSERT_EQ(p.size(), 1u);
    ASSERT_EQ(p[0].entries, 1u);
    EXPECT_EQ(p[0].entry_json[0], std::string(R"({"a":0,"b":)") + (c.side == 0 ? "true" : "false") +
                                      R"(,"p":")" + c.price + R"(","s":"0.01","r":false,)" +
                                      R"("t":{"limit":{"tif":")" + c.tif_text + R"("}},"c":")" +
                                      cloid_of(1) + R"("})");
  }
}

TEST_F(HlOrdersTest, TheNineteenthOrderOfOneSecondIsRefusedWhileCancelsPass) {
  std::vector<OrderCommand> batch;
  for (uint64_t id = 1; id <= 19; ++id) batch.push_back(new_order(id));
  trade_live();
  send_all(batch);
  std::vector<HlEvent> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].client, 19u);
  EXPECT_EQ(ev[0].reason, static_cast<int>(RejectReason::VenueRateLimit));
  EXPECT_EQ(ev[0].text, "local rate limit: orders 10s");
  EXPECT_FALSE(has_shadow(19));
  EXPECT_EQ(counters().rate_refused.orders_10s, 1u);
  std::vector<Body> p = posts();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].entries, 18u);

  send_all({cancel(1), cancel(2), cancel(3), new_order(20)});
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].client, 20u);
  p = posts();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].action_type, "cancelByCloid");
  EXPECT_EQ(p[1].entries, 3u);

  // The next second's window takes orders again.
  mono_ns += 1'000'000'000;
  send(new_order(21));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(posts().size(), 3u);
}

TEST_F(HlOrdersTest, TheWeightWindowRefusesTheWholeAction) {
  make_unlimited([](HyperliquidVenueConfig& c) { c.posts_per_minute = 10; });
  trade_live();
  // 9 of 10 admitted.
  for (uint64_t id = 1; id <= 9; ++id) send(new_order(id));
  EXPECT_TRUE(events().empty());
  send_all({new_order(10), new_order(11)});
  std::vector<HlEvent> ev = events();
  ASSERT_EQ(ev.size(), 2u);
  for (const HlEvent& e : ev) {
    EXPECT_EQ(e.type, 6);
    EXPECT_EQ(e.text, "local rate limit: weight");
  }
  EXPECT_FALSE(has_shadow(10));
  send(cancel(1));
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 8);
  EXPECT_EQ(ev[0].text, "local rate limit: weight");
  EXPECT_TRUE(has_shadow(1));
  EXPECT_EQ(wire.written.size(), 9u);
  EXPECT_EQ(counters().rate_refused.weight, 2u);
}

TEST_F(HlOrdersTest, AddressBudgetKeepsItsReserve) {
  struct Case {
    int64_t used;
    bool refused;
  };
  for (const Case c : {Case{9800, true}, Case{9799, false}, Case{10'500, true}}) {
    SCOPED_TRACE(c.used);
    make(hl_trading_config());
    trade_live();
    venue->set_address_budget_for_test(AddressBudget{10'000, c.used, true});
    send_all({new_order(1), replace(3, 2)});
    const std::vector<HlEvent> ev = events();
    if (c.refused) {
      ASSERT_EQ(ev.size(), 2u);
      for (const HlEvent& e : ev) {
        EXPECT_EQ(e.reason, static_cast<int>(RejectReason::VenueRateLimit));
        EXPECT_EQ(e.text, "local rate limit: address budget");
      }
      EXPECT_EQ(venue->address_budget().used, c.used);
    } else {
      // The order passes (the replace's original is unknown) and is booked.
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].text, "modify: original unknown");
      EXPECT_EQ(posts().size(), 1u);
      EXPECT_EQ(venue->address_budget().used, c.used + 1);
    }
    // Cancels pass the budget and do not use it.
    const int64_t before = venue->address_budget().used;
    send(cancel(1));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(venue->address_budget().used, before);
  }
}

TEST_F(HlOrdersTest, AnOrderActionOfFortyAddsFortyToTheBudget) {
  make_unlimited();
  trade_live();
  venue->set_address_budget_for_test(AddressBudget{100'000, 10, true});
  std::vector<OrderCommand> batch;
  for (uint64_t id = 1; id <= 40; ++id) batch.push_back(new_order(id));
  send_all(batch);
  EXPECT_EQ(venue->address_budget().used, 50);
  // Unknown, the budget is left alone.
  venue->set_address_budget_for_test(AddressBudget{});
  send(new_order(41));
  EXPECT_EQ(venue->address_budget().used, 0);
}

// ---- transports ----

TEST_F(HlOrdersTest, TransportByOrderApiAndTradeLink) {
  struct Case {
    const char* name;
    bool ws;
    uint8_t link;  // 0 down, 2 Live, 3 Stale
    bool refuse;
    bool over_ws;
    uint64_t failed;
  };
  const Case cases[] = {
      {"live", true, 2, false, true, 0},
      {"stale", true, 3, false, true, 0},
      {"link down", true, 0, false, false, 0},
      {"send refused", true, 2, true, false, 1},
      {"order_api rest", false, 2, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_unlimited([&](HyperliquidVenueConfig& cfg) { cfg.order_api_ws = c.ws; });
    venue->set_trade_link_for_test(c.link);
    if (c.refuse) wire.refuse_after = 0;
    send(new_order(1));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(counters().failed_sends, c.failed);
    EXPECT_EQ(counters().orders_sent, 1u);
    Body b;
    if (c.over_ws) {
      ASSERT_EQ(wire.written.size(), 1u);
      EXPECT_TRUE(rest.empty());
      b = read_post(wire.written[0]);
      EXPECT_EQ(venue->post_slot(1).post_id, 1u);
    } else {
      EXPECT_TRUE(wire.written.empty());
      ASSERT_EQ(rest.size(), 1u);
      EXPECT_EQ(rest[0].method, "POST");
      EXPECT_EQ(rest[0].target, "/exchange");
      EXPECT_EQ(rest[0].headers, "Content-Type: application/json\r\n");
      b = read_rest(rest[0].body);
      // Not in the post table, and its mark outlives the trade connection.
      EXPECT_EQ(venue->post_slot(1).post_id, 0u);
      ASSERT_EQ(venue->marks().count, 1u);
      EXPECT_EQ(venue->marks().at(0).sent_over_rest, 1);
    }
    ASSERT_TRUE(b.ok);
    EXPECT_TRUE(b.has_signature);
    EXPECT_TRUE(b.vault_null && b.expires_null);
    // One nonce per action, the fallback's included.
    EXPECT_EQ(b.nonce, last_nonce());
  }
}

TEST_F(HlOrdersTest, AFallbackKeepsItsNonceAndPostId) {
  make_unlimited();
  venue->set_trade_link_for_test(2);
  wire.refuse_after = 0;
  send(new_order(1));
  ASSERT_EQ(rest.size(), 1u);
  const Body first = read_rest(rest[0].body);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.nonce, last_nonce());
  wire.refuse_after = ~std::size_t{0};
  send(new_order(2));
  ASSERT_EQ(wire.written.size(), 1u);
  const Body second = read_post(wire.written[0]);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.post_id, 2u);
  EXPECT_GT(second.nonce, first.nonce);
  EXPECT_EQ(second.nonce, last_nonce());
}

TEST_F(HlOrdersTest, RestRefusals) {
  struct Case {
    const char* name;
    bool queue_full;  // else no REST road at all
    RejectReason reason;
    const char* text;
  };
  const Case cases[] = {
      {"queue full", true, RejectReason::TransportFull, "rest queue full"},
      {"no channel", false, RejectReason::VenueReject, "no order channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_unlimited([](HyperliquidVenueConfig& cfg) { cfg.order_api_ws = false; });
    if (c.queue_full) {
      rest_accepts = false;
    } else {
      venue->set_rest_sender_for_test(nullptr);
    }
    send_all({new_order(1), cancel(9)});
    const std::vector<HlEvent> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    // The cancel's action goes first.
    EXPECT_EQ(ev[0].type, 8);
    EXPECT_EQ(ev[0].client, 9u);
    EXPECT_EQ(ev[1].type, 6);
    EXPECT_EQ(ev[1].client, 1u);
    for (const HlEvent& e : ev) {
      EXPECT_EQ(e.reason, static_cast<int>(c.reason));
      EXPECT_EQ(e.text, c.text);
    }
    EXPECT_FALSE(has_shadow(1));
    EXPECT_EQ(counters().failed_sends, 2u);
    EXPECT_EQ(counters().orders_sent, 0u);
    EXPECT_EQ(counters().cancels_sent, 0u);
  }
}

// ---- the post table ----

TEST_F(HlOrdersTest, AReusedUnansweredSlotWarnsAndAsksAReconcile) {
  make_unlimited();
  trade_live();
  (void)log();
  uint64_t asks = venue->trade_counters().reconcile_asks;
  for (uint64_t id = 1; id <= 260; ++id) {
    send(new_order(id));
    // Every post but 5 is answered.
    if (id != 5) venue->post_slot(id) = Pending{};
  }
  EXPECT_EQ(venue->trade_counters().reconcile_asks, asks);
  EXPECT_EQ(log().find("still unanswered"), std::string::npos);
  send(new_order(261));
  EXPECT_EQ(venue->trade_counters().reconcile_asks, asks + 1);
  const std::string text = log();
  EXPECT_NE(text.find("hl: post 5 still unanswered when its slot was reused"), std::string::npos)
      << text;
  EXPECT_EQ(venue->post_slot(261).post_id, 261u);
  EXPECT_EQ(venue->post_slot(5).entries[0].client_order_id, 261u);
  EXPECT_TRUE(events().empty());
}

TEST_F(HlOrdersTest, ALongVenueNameIsCutInTheReuseWarning) {
  make_unlimited([](HyperliquidVenueConfig& c) { c.name = std::string(70, 'n'); });
  trade_live();
  (void)log();
  send(new_order(1));
  for (uint64_t id = 2; id <= 257; ++id) {
    send(new_order(id));
    if (id != 257) venue->post_slot(id) = Pending{};
  }
  const std::string text = log();
  EXPECT_NE(text.find(std::string(61, 'n') + "...: post 1 still unanswered"), std::string::npos)
      << text;
  EXPECT_EQ(text.find(std::string(62, 'n')), std::string::npos);
}

// ---- the flush ----

TEST_F(HlOrdersTest, ABatchNotWrittenIsRefusedAndItsSlotsFreed) {
  make_unlimited();
  trade_live();
  send(new_order(50));  // an earlier post, still waiting for its answer
  wire.next_outcome = venues::kBatchNotWritten;
  send_all({new_order(1), cancel(9), new_order(2)});
  const std::vector<HlEvent> ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].type, 8);
  EXPECT_EQ(ev[0].client, 9u);
  EXPECT_EQ(ev[1].client, 1u);
  EXPECT_EQ(ev[2].client, 2u);
  for (const HlEvent& e : ev) {
    EXPECT_EQ(e.reason, static_cast<int>(RejectReason::TransportFull));
    EXPECT_EQ(e.text, "order batch not written");
  }
  EXPECT_FALSE(has_shadow(1));
  EXPECT_FALSE(has_shadow(2));
  EXPECT_TRUE(has_shadow(50));
  EXPECT_EQ(venue->post_slot(2).post_id, 0u);
  EXPECT_EQ(venue->post_slot(3).post_id, 0u);
  EXPECT_EQ(venue->post_slot(1).post_id, 1u);
  EXPECT_EQ(counters().failed_batches, 1u);
  EXPECT_EQ(counters().orders_sent, 1u);
  EXPECT_EQ(counters().cancels_sent, 0u);
  EXPECT_EQ(venue->marks().at(0).answered, 0);  // order 50
  for (uint64_t i = 1; i < venue->marks().count; ++i) EXPECT_EQ(venue->marks().at(i).answered, 1);
}

TEST_F(HlOrdersTest, ABatchCutInItsFlushLeavesItsOrdersToAReconcile) {
  make_unlimited();
  trade_live();
  send(new_order(5));
  wire.written.clear();
  (void)log();
  const uint64_t asks = venue->trade_counters().reconcile_asks;
  wire.next_outcome = venues::kBatchCutInFlush;
  send_all({new_order(1), cancel(9), replace(6, 5)});
  // The cancel may have gone out with the rest: no refusal either.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(has_shadow(1));
  EXPECT_TRUE(has_shadow(6));
  for (uint64_t id = 2; id <= 4; ++id) EXPECT_EQ(venue->post_slot(id).post_id, 0u);
  EXPECT_EQ(venue->trade_counters().unknown_outcomes, 3u);
  EXPECT_GT(venue->trade_counters().reconcile_asks, asks);
  const std::string text = log();
  EXPECT_NE(text.find("outcome unknown (order batch cut in its flush)"), std::string::npos) << text;
  EXPECT_NE(text.find("hl: cancel of order qv000000000009 outcome unknown (order batch cut in its "
                      "flush)"),
            std::string::npos)
      << text;
  EXPECT_EQ(counters().failed_batches, 1u);
}

TEST_F(HlOrdersTest, APostRefusedBehindCorkedPostsMakesTheBatchCutInFlush) {
  make_unlimited();
  trade_live();
  (void)log();
  // 41 orders: the action of 40 is corked, the one of 1 is refused by the session and goes
  // over REST; the session then reports it wrote nothing.
  std::vector<OrderCommand> batch;
  for (uint64_t id = 1; id <= 41; ++id) batch.push_back(new_order(id));
  wire.refuse_after = 1;
  wire.next_outcome = venues::kBatchNotWritten;
  send_all(batch);
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(read_rest(rest[0].body).entries, 1u);
  EXPECT_EQ(venue->trade_counters().unknown_outcomes, 40u);
  for (uint64_t id = 1; id <= 41; ++id) EXPECT_TRUE(has_shadow(id));
  EXPECT_EQ(venue->post_slot(1).post_id, 0u);
  EXPECT_EQ(counters().failed_sends, 1u);
  (void)log();
}

// ---- ring records ----

TEST_F(HlOrdersTest, ControlMessagesOnTheRing) {
  trade_live();
  const uint64_t asks = venue->trade_counters().reconcile_asks;
  push(control(kControlReconcile));
  push(control(7));
  push(new_order(1));
  venue->drain_commands();
  EXPECT_EQ(venue->trade_counters().reconcile_asks, asks + 1);
  EXPECT_EQ(counters().skipped, 1u);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(order_ring->front(), nullptr);
}

TEST_F(HlOrdersTest, ANullEndsTheEngineBatch) {
  trade_live();
  const OrderCommand a = new_order(1);
  const OrderCommand b = new_order(2);
  const OrderCommand* ps[] = {&a, nullptr, &b};
  venue->send_commands(ps, 3);
  const std::vector<Body> p = posts();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].entries, 1u);
  EXPECT_FALSE(has_shadow(2));
}

}  // namespace orders_test
}  // namespace quovix::venues::hyperliquid::test
