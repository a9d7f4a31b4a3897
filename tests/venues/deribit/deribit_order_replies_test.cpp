// The Deribit private frame handler: replies routed by their id, the order replies (new,
// replace, cancel) and what they do to the order table and the label map, the user.orders
// and user.trades notifications completed from the table, the portfolio's balance rows,
// the heartbeat answer, the recorder's redaction, and frames the readers refuse or cut.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "deribit_private_venue_rig.hpp"
#include "quovix/core/asset_balances.hpp"
#include "quovix/core/fill_event.hpp"

namespace quovix::venues::deribit {
namespace {

using md_rig::count_of;
using md_rig::RigEvent;
using md_rig::rig_log;
using private_venue_rig::logged_at;
using private_venue_rig::PrivateVenueRig;
using private_venue_rig::reject_text;
using private_venue_rig::traded_config;
using private_venue_rig::venue_order_id;

constexpr int64_t kE8 = 100'000'000;
constexpr uint64_t kOld = 0x11;
constexpr uint64_t kNew = 0x22;
constexpr std::string_view kLabelOld = "qv000000000011";

std::string order_id_text(char letter, uint64_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%cqv%012llx", letter, static_cast<unsigned long long>(id));
  return text;
}

std::string reply(const std::string& id, const std::string& body) {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(",)" + body + "}";
}

std::string orders_note(std::string_view label, std::string_view state,
                        std::string_view order_id = "ETH-7") {
  return R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":)"
         R"("user.orders.future.BTC.raw","data":{"instrument_name":"BTC-PERPETUAL","order_id":")" +
         std::string(order_id) + R"(","label":")" + std::string(label) +
         R"(","order_state":")" + std::string(state) +
         R"(","filled_amount":0,"last_update_timestamp":1700000000000}}})";
}

std::string trade(std::string_view trade_id, std::string_view label, std::string_view amount) {
  return R"({"trade_id":")" + std::string(trade_id) +
         R"(","direction":"buy","price":50000.5,"amount":)" + std::string(amount) +
         R"(,"fee":0,"order_id":"ETH-7","instrument_name":"BTC-PERPETUAL","label":")" +
         std::string(label) + R"(","timestamp":1700000000001})";
}

std::string trades_note(const std::vector<std::string>& trades) {
  std::string s =
      R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":)"
      R"("user.trades.future.BTC.raw","data":[)";
  for (std::size_t i = 0; i < trades.size(); ++i) {
    if (i != 0) s += ",";
    s += trades[i];
  }
  return s + "]}}";
}

OrderShadow shadow(uint64_t id, int64_t qty, uint64_t label = 0, uint64_t replaced = 0) {
  OrderShadow s;
  s.key = id;
  s.instrument = 0;
  s.label_id = label != 0 ? label : id;
  s.replaced_id = replaced;
  s.quantity = qty;
  return s;
}

struct DeribitOrderRepliesTest : ::testing::Test {
  // A fresh venue on one inverse perpetual settled in BTC, the venue's only asset.
  void make(DeribitVenueConfig c = traded_config()) {
    if (r.rig.table->count != 0) {
      r.make(std::move(c), 7, "tok");
      return;
    }
    const uint32_t id = r.add("BTC-PERPETUAL", AssetClass::Perpetual);
    Instrument& in = r.rig.table->instruments[id];
    in.flags = static_cast<uint8_t>(in.flags | kInstrumentInverse);
    std::memcpy(in.base, "BTC", 3);
    in.base_len = 3;
    std::memcpy(in.quote, "USD", 3);
    in.quote_len = 3;
    r.make(std::move(c), 7, "tok");
  }
  void insert(const OrderShadow& s) { ASSERT_NE(r.venue->order_table().insert(s), nullptr); }
  OrderShadow* find(uint64_t id) { return r.venue->order_table().find(id); }
  // A round was asked (it fails at once here, nothing answering) since rounds_before.
  bool round_asked(uint64_t rounds_before) {
    const ReconcileDriver& d = r.venue->reconcile_driver();
    return d.round() != rounds_before || d.replaying() || d.in_flight();
  }

  PrivateVenueRig r;
};

TEST_F(DeribitOrderRepliesTest, OrderRepliesAnswerTheEngineAndKeepTheTableTrue) {
  struct Case {
    const char* name;
    char kind;
    std::string body;
    bool ack_from_response;
    bool all_subscribed;
    uint8_t type;  // event posted, 0 none
    RejectReason reason;
    int32_t code;
    std::string text;
    std::string venue_id;
    int64_t late_qty;
    bool counted;
    bool old_kept;
    bool new_kept;
    uint64_t label_maps_to;
  };
  const std::string order_ok =
      R"("result":{"order":{"order_id":"ETH-9","order_state":"open","amount":10}},)"
      R"("usOut":1700000000123456)";
  // name, letter, reply body, acks from replies, all channels, event type, reason, code,
  // text, venue order id, late quantity, counted, kOld kept, kNew kept, kOld's label maps to
  const Case cases[] = {
      {"new", 'n', order_ok, true, false, 5, {}, 0, "", "ETH-9", 0, true, true, true, 0},
      {"new, acks left to the notification", 'n', order_ok, false, false, 0, {}, 0, "", "ETH-9",
       0, true, true, true, 0},
      {"new refused", 'n', R"("error":{"code":10009,"message":"not_enough_funds"})", true, false,
       6, RejectReason::InsufficientBalance, 10009, "not_enough_funds", "", 0, true, true, false,
       0},
      {"replace", 'r', order_ok, true, false, 5, {}, 0, "", "ETH-9", 0, true, false, true, kNew},
      {"replace refused", 'r', R"("error":{"code":10010,"message":"already_closed"})", true,
       false, 6, RejectReason::VenueUnknownOrder, 10010, "already_closed", "", 0, true, true,
       false, 0},
      {"cancel refused", 'c', R"("error":{"code":10010,"message":"already_closed"})", true,
       false, 8, RejectReason::VenueUnknownOrder, 10010, "already_closed", "", 0, true, true,
       true, 0},
      {"cancel by label of nothing", 'c', R"("result":0)", true, false, 8,
       RejectReason::VenueUnknownOrder, 0, "no open order with this label", "", 0, true, true,
       true, 0},
      {"cancel by label, fewer channels", 'c', R"("result":1)", true, false, 7, {}, 0, "", "",
       3 * kE8, true, true, false, 0},
      {"cancel returning the order, fewer channels", 'c',
       R"("result":{"order_id":"ETH-9","order_state":"cancelled"},"usOut":5000)", true, false,
       7, {}, 0, "", "ETH-9", 3 * kE8, true, true, false, 0},
      {"cancel, the notification reports it", 'c', R"("result":1)", true, true, 0, {}, 0, "",
       "", 0, false, true, true, 0},
      {"amend letter: nothing of its own", 'a', order_ok, true, false, 0, {}, 0, "", "", 0,
       false, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeribitVenueConfig config = traded_config();
    config.emit_ack_from_response = c.ack_from_response ? 1 : 0;
    make(config);
    r.side().all_channels_subscribed = c.all_subscribed ? 1 : 0;
    // kOld is working and being edited into kNew; a new order or a cancel concerns kNew.
    OrderShadow old = shadow(kOld, 10 * kE8);
    old.edit_pending = c.kind == 'r' ? 1 : 0;
    insert(old);
    OrderShadow fresh_order = shadow(kNew, 10 * kE8, c.kind == 'r' ? kOld : 0,
                                     c.kind == 'r' ? kOld : 0);
    fresh_order.filled = 3 * kE8;
    insert(fresh_order);
    r.venue->marks().note_sent(kNew, r.now);
    const int64_t counted_before = r.venue->status_counts().order_events;

    r.feed(reply(order_id_text(c.kind, kNew), c.body));
    const std::vector<RigEvent> events = r.events();
    if (c.type == 0) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      const RigEvent& e = events[0];
      EXPECT_EQ(e.type(), c.type);
      EXPECT_EQ(e.at<uint64_t>(64), kNew);
      EXPECT_EQ(e.instrument(), 0u);
      if (c.type == 6 || c.type == 8) {
        EXPECT_EQ(e.bytes[offsetof(RejectEvent, reason)], static_cast<uint8_t>(c.reason));
        EXPECT_EQ(e.at<int32_t>(offsetof(RejectEvent, venue_code)), c.code);
        EXPECT_EQ(reject_text(e), c.text);
      } else {
        EXPECT_EQ(venue_order_id(e), c.venue_id);
      }
      if (c.type == 5) {
        EXPECT_EQ(e.at<int64_t>(kVenueTimeAt), 1'700'000'000'124 * 1'000'000);
      }
      if (c.type == 7) {
        EXPECT_EQ(e.at<int64_t>(kCanceledLateQtyAt), c.late_qty);
      }
    }
    EXPECT_EQ(r.venue->status_counts().order_events - counted_before, c.counted ? 1 : 0);
    EXPECT_EQ(find(kOld) != nullptr, c.old_kept);
    EXPECT_EQ(find(kNew) != nullptr, c.new_kept);
    EXPECT_EQ(r.venue->label_map().find(kOld), c.label_maps_to);
    if (c.kind == 'r' && find(kOld) != nullptr) {
      EXPECT_EQ(find(kOld)->edit_pending, 0);
    }
    if (c.kind == 'n' && !c.venue_id.empty() && find(kNew) != nullptr) {
      EXPECT_EQ(std::string(find(kNew)->venue_order_id, find(kNew)->venue_order_id_len),
                c.venue_id);
    }
    // A cancel's reply answers no new-order request.
    EXPECT_EQ(r.venue->marks().at(r.venue->marks().count - 1).answered, c.kind != 'c' ? 1 : 0);
  }
}

TEST_F(DeribitOrderRepliesTest, AReplaceReplyWithoutEntryStillAnswers) {
  make();
  r.feed(reply(order_id_text('r', kNew), R"("result":{"order":{"order_id":"ETH-9"}})"));
  std::vector<RigEvent> events = r.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type(), 5);
  EXPECT_EQ(events[0].instrument(), kNoInstrumentIndex);
  r.feed(reply(order_id_text('r', kNew), R"("error":{"code":10010,"message":"already_closed"})"));
  events = r.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type(), 6);
}

TEST_F(DeribitOrderRepliesTest, RefusedOrdersActOnTheirErrorClass) {
  make();
  // Not authorised: a new login unless one is already on its way.
  r.wire.frames.clear();
  r.feed(reply(order_id_text('n', kNew), R"("error":{"code":13009,"message":"unauthorized"})"));
  ASSERT_EQ(r.wire.frames.size(), 1u);
  EXPECT_NE(r.wire.frames[0].find(R"("id":7,"method":"public/auth")"), std::string::npos);
  r.feed(reply(order_id_text('c', kNew), R"("error":{"code":10000,"message":"unauthorized"})"));
  EXPECT_EQ(r.wire.frames.size(), 1u);  // still in flight

  // Rate limited: the bucket is emptied, as for an amend that asks nothing else.
  r.venue->token_bucket().tokens = r.venue->token_bucket().capacity;
  r.feed(reply(order_id_text('a', kNew),
               R"("error":{"code":10028,"message":"too_many_requests"})"));
  EXPECT_EQ(r.venue->token_bucket().tokens, 0);
  r.venue->token_bucket().tokens = r.venue->token_bucket().capacity;
  r.feed(reply(order_id_text('n', kNew),
               R"("error":{"code":10028,"message":"too_many_requests"})"));
  EXPECT_EQ(r.venue->token_bucket().tokens, 0);
  EXPECT_EQ(r.venue->rate_limited(), 1u);  // counted once: by the class the new order applies

  // An order state the venue disputes asks a round.
  const uint64_t rounds = r.venue->reconcile_driver().round();
  r.feed(reply(order_id_text('c', kNew), R"("error":{"code":10004,"message":"order_not_found"})"));
  EXPECT_TRUE(round_asked(rounds));
}

// A written request whose fate the venue left open: an error of the codes that may come
// after the venue acted (https://docs.deribit.com/#rpc-error-codes: 10001 "error", 11094
// "internal_server_error", 13028 "temporarily_unavailable", 13888 "timed_out"), a success
// whose result does not read, or the connection lost before any answer. No event, both
// entries stay, the request's mark is settled, a WARN, and a round is asked.
TEST_F(DeribitOrderRepliesTest, AWrittenRequestOfUnknownOutcomeKeepsItsEntriesAndAsksARound) {
  struct Case {
    const char* name;
    std::string body;  // empty: no answer, the connection is lost and comes back
    std::string why;   // in the WARN; empty: none of its own
  };
  const Case cases[] = {
      {"internal server error", R"("error":{"code":11094,"message":"internal_server_error"})",
       "11094 internal_server_error"},
      {"general error", R"("error":{"code":10001,"message":"error"})", "10001 error"},
      {"temporarily unavailable", R"("error":{"code":13028,"message":"temporarily_unavailable"})",
       "13028 temporarily_unavailable"},
      {"timed out", R"("error":{"code":13888,"message":"timed_out"})", "13888 timed_out"},
      {"unreadable result", R"("result":{"trades":[]})", "unreadable result"},
      {"connection lost after the write", "", ""},
  };
  const struct {
    char kind;
    const char* what;
  } kinds[] = {{'n', "order"}, {'r', "edit of order"}, {'c', "cancel of order"}};
  for (const auto& k : kinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(1, k.kind) + ": " + c.name);
      DeribitVenueConfig config = traded_config();
      config.emit_ack_from_response = 1;
      make(config);
      const bool lost = c.body.empty();
      if (lost) r.venue->on_private_state(7);
      r.side().all_channels_subscribed = 0;
      // kOld is working and being edited into kNew; a new order or a cancel concerns kNew.
      OrderShadow old = shadow(kOld, 10 * kE8);
      old.edit_pending = k.kind == 'r' ? 1 : 0;
      insert(old);
      insert(shadow(kNew, 10 * kE8, k.kind == 'r' ? kOld : 0, k.kind == 'r' ? kOld : 0));
      r.venue->marks().note_sent(kNew, r.now);
      (void)r.events();
      rig_log();
      if (lost) r.venue->on_private_state(10);
      const uint64_t rounds = r.venue->reconcile_driver().round();
      ASSERT_FALSE(round_asked(rounds));
      if (lost) {
        r.venue->on_private_state(7);
      } else {
        r.feed(reply(order_id_text(k.kind, kNew), c.body));
      }
      std::vector<RigEvent> events = r.events();
      // The loss and the return post link states; no order event either way.
      std::erase_if(events, [](const RigEvent& e) { return e.type() < 5 || e.type() > 10; });
      EXPECT_TRUE(events.empty()) << static_cast<int>(events.empty() ? 0 : events[0].type());
      EXPECT_NE(find(kOld), nullptr);
      EXPECT_NE(find(kNew), nullptr);
      if (k.kind == 'r' && find(kOld) != nullptr) {
        EXPECT_EQ(find(kOld)->edit_pending, 0);
      }
      EXPECT_EQ(r.venue->marks().at(r.venue->marks().count - 1).answered,
                k.kind != 'c' || lost ? 1 : 0);
      EXPECT_TRUE(round_asked(rounds));
      const std::string log = rig_log();
      if (!c.why.empty()) {
        EXPECT_TRUE(logged_at(log, "WARN",
                              "drb: " + std::string(k.what) + " qv000000000022 outcome unknown (" +
                                  c.why + "); asking the venue to reconcile"))
            << log;
        EXPECT_EQ(r.venue->order_counters().unknown_outcomes, 1u);
      } else {
        EXPECT_TRUE(logged_at(log, "WARN", "drb: private channel lost")) << log;
      }
    }
  }
}

TEST_F(DeribitOrderRepliesTest, RepliesAreRoutedByTheirId) {
  make();
  rig_log();
  // Texts that are not our ids, and ids of kinds JSON-RPC allows but we never send.
  for (const std::string& id : {std::string(R"("x1")"), std::string(R"("nqv00000000001G")"),
                                std::string(R"("hello there")")}) {
    r.feed(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
  }
  std::string log = rig_log();
  EXPECT_EQ(count_of(log, "drb: response for unknown request 'x1'"), 1u) << log;
  EXPECT_EQ(count_of(log, "drb: response for unknown request 'nqv00000000001G'"), 1u) << log;
  EXPECT_EQ(r.side().stats.unrouted, 3u);

  // A float or null id is no id: the control replies log it when it failed.
  r.feed(R"({"jsonrpc":"2.0","id":1.5,"error":{"code":11050,"message":"bad_request"}})");
  r.feed(R"({"jsonrpc":"2.0","id":null,"error":{"code":11050,"message":"bad_request"}})");
  // An error without a code is still a failure.
  r.feed(R"({"jsonrpc":"2.0","id":3,"error":{"message":"no code"}})");
  log = rig_log();
  EXPECT_EQ(count_of(log, "drb: request -1 failed: 11050 bad_request"), 2u) << log;
  EXPECT_EQ(count_of(log, "drb: request 3 failed: 0 no code"), 1u) << log;
  EXPECT_TRUE(r.events().empty());

  // A new order's error without a code is still its reject, with a reason the engine knows
  // (code 0 has none of its own in the error table).
  insert(shadow(kNew, kE8));
  r.feed(reply(order_id_text('n', kNew), R"("error":{"message":"who knows"})"));
  const std::vector<RigEvent> events = r.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type(), 6);
  EXPECT_EQ(events[0].at<int32_t>(offsetof(RejectEvent, venue_code)), 0);
  EXPECT_EQ(events[0].bytes[offsetof(RejectEvent, reason)],
            static_cast<uint8_t>(RejectReason::VenueReject));
  EXPECT_EQ(reject_text(events[0]), "who knows");
  EXPECT_EQ(find(kNew), nullptr);
}

TEST_F(DeribitOrderRepliesTest, NotificationsAreCompletedFromTheOrderTable) {
  make();
  // Acks: held while the order's edit is out, and named by the latest replacement.
  OrderShadow editing = shadow(kOld, 10 * kE8);
  editing.edit_pending = 1;
  insert(editing);
  r.feed(orders_note(kLabelOld, "open"));
  EXPECT_TRUE(r.events().empty());
  EXPECT_EQ(std::string(find(kOld)->venue_order_id, find(kOld)->venue_order_id_len), "ETH-7");

  find(kOld)->edit_pending = 0;
  ASSERT_TRUE(r.venue->label_map().insert(kOld, kNew));
  insert(shadow(kNew, 10 * kE8, kOld, kOld));
  r.venue->marks().note_sent(kNew, r.now);
  r.feed(orders_note(kLabelOld, "open"));
  std::vector<RigEvent> events = r.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type(), 5);
  EXPECT_EQ(events[0].at<uint64_t>(64), kNew);
  EXPECT_EQ(r.venue->marks().at(r.venue->marks().count - 1).answered, 1);

  // A cancel drops the order and its label's entry.
  r.feed(orders_note(kLabelOld, "cancelled"));
  events = r.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type(), 7);
  EXPECT_EQ(find(kNew), nullptr);
  EXPECT_EQ(r.venue->label_map().find(kOld), 0u);
}

TEST_F(DeribitOrderRepliesTest, FillsCarryTheOrdersCumulativeAndRemainingQuantity) {
  struct Case {
    const char* name;
    std::vector<std::string> amounts;  // one trade each, in one frame
    std::vector<int64_t> cumulative;
    std::vector<int64_t> remaining;
    bool kept;
  };
  const Case cases[] = {
      {"partial", {"3"}, {7 * kE8}, {3 * kE8}, true},
      {"completing", {"6"}, {10 * kE8}, {0}, false},
      {"over-fill capped", {"8"}, {10 * kE8}, {0}, false},
      {"two in a frame", {"1", "2"}, {5 * kE8, 7 * kE8}, {5 * kE8, 3 * kE8}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    OrderShadow s = shadow(kOld, 10 * kE8);
    s.filled = 4 * kE8;
    insert(s);
    std::vector<std::string> trades;
    for (std::size_t i = 0; i < c.amounts.size(); ++i) {
      trades.push_back(trade("t" + std::to_string(i), kLabelOld, c.amounts[i]));
    }
    r.feed(trades_note(trades));
    const std::vector<RigEvent> fills = r.events_of(9);
    ASSERT_EQ(fills.size(), c.amounts.size());
    for (std::size_t i = 0; i < fills.size(); ++i) {
      EXPECT_EQ(fills[i].at<uint64_t>(offsetof(FillEvent, client_order_id)), kOld);
      EXPECT_EQ(fills[i].at<int64_t>(offsetof(FillEvent, cumulative)), c.cumulative[i]);
      EXPECT_EQ(fills[i].at<int64_t>(offsetof(FillEvent, remaining)), c.remaining[i]);
    }
    EXPECT_EQ(find(kOld) != nullptr, c.kept);
  }
}

TEST_F(DeribitOrderRepliesTest, ARepeatedTradeCannotFillPastTheOrder) {
  make();
  insert(shadow(kOld, 10 * kE8));
  const std::string t = trade("t-1", kLabelOld, "6");
  r.feed(trades_note({t}));
  r.feed(trades_note({t}));
  const std::vector<RigEvent> fills = r.events_of(9);
  ASSERT_EQ(fills.size(), 2u);
  // Both go out under the one execution id, which the engine books once.
  EXPECT_EQ(fills[1].at<int64_t>(offsetof(FillEvent, cumulative)), 10 * kE8);
  EXPECT_EQ(fills[1].at<int64_t>(offsetof(FillEvent, remaining)), 0);
  EXPECT_EQ(find(kOld), nullptr);
}

TEST_F(DeribitOrderRepliesTest, AFrameCutByTheStagingRoomAsksARound) {
  make();
  insert(shadow(kOld, 1000 * kE8));
  std::vector<std::string> trades;
  for (int i = 0; i < 300; ++i) trades.push_back(trade("t" + std::to_string(i), kLabelOld, "1"));
  const uint64_t rounds = r.venue->reconcile_driver().round();
  rig_log();
  r.feed(trades_note(trades));
  EXPECT_EQ(r.events_of(9).size(), 128u);  // what the staging area holds
  EXPECT_EQ(count_of(rig_log(), "drb: private frame cut: 172 event(s) found no staging room"), 1u);
  EXPECT_TRUE(round_asked(rounds));
  EXPECT_EQ(find(kOld)->filled, 128 * kE8);
}

TEST_F(DeribitOrderRepliesTest, FramesTheReadersRefuseAreDroppedWholeAndAskARound) {
  make();
  insert(shadow(kOld, 10 * kE8));
  const std::string good = trade("t-1", kLabelOld, "1");
  const std::string cases[] = {
      "not json",
      "[1,2,3]",
      // an entry without order_state
      R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":"user.orders.future.BTC.raw",)"
      R"("data":{"instrument_name":"BTC-PERPETUAL","order_id":"ETH-7","label":"qv000000000011"}}})",
      // a price written as a string, behind a good trade
      trades_note({good, R"({"trade_id":"t-2","direction":"buy","price":"50000","amount":1,)"
                         R"("order_id":"ETH-7","instrument_name":"BTC-PERPETUAL",)"
                         R"("label":"qv000000000011"})"}),
      // cut short
      trades_note({good}).substr(0, 120),
  };
  for (const std::string& frame : cases) {
    SCOPED_TRACE(frame);
    const uint64_t rounds = r.venue->reconcile_driver().round();
    r.feed(frame);
    EXPECT_EQ(count_of(rig_log(), "drb: malformed private frame"), 1u);
    EXPECT_TRUE(r.events().empty());
    EXPECT_TRUE(round_asked(rounds));
  }
  EXPECT_EQ(find(kOld)->filled, 0);  // nothing of the refused frames was applied
  EXPECT_EQ(r.side().stats.malformed, 5u);
}

TEST_F(DeribitOrderRepliesTest, ThePortfolioPostsTheAssetsRowAndTheUsdBlock) {
  make();
  const std::string base =
      R"("available_funds":1.5,"initial_margin":0.25,"balance":2,"equity":2.125,)"
      R"("maintenance_margin":0.125)";
  const std::string usd =
      R"(,"cross_collateral_enabled":true,"total_initial_margin_usd":100,)"
      R"("total_margin_balance_usd":250,"total_equity_usd":260,)"
      R"("total_maintenance_margin_usd":50)";
  const auto note = [](const std::string& currency, const std::string& data) {
    return R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":"user.portfolio.)" +
           currency + R"(","data":{"currency":")" + currency + R"(",)" + data + "}}}";
  };
  r.venue->set_clock_offset_ms(5);
  r.feed(note("btc", base + usd));
  std::vector<RigEvent> rows = r.events_of(28);
  ASSERT_EQ(rows.size(), 2u);
  const auto check = [](const RigEvent& e, std::string_view asset, uint8_t flags,
                        std::vector<int64_t> amounts) {
    EXPECT_EQ(e.instrument(), kNoInstrumentIndex);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.bytes.data()) + 104, e.bytes[112]),
              asset);
    EXPECT_EQ(e.bytes[113], flags);
    for (std::size_t i = 0; i < amounts.size(); ++i) {
      EXPECT_EQ(e.at<int64_t>(64 + 8 * i), amounts[i]) << i;
    }
    EXPECT_EQ(e.at<int64_t>(32), (private_venue_rig::kWallMs + 5) * 1'000'000);
  };
  check(rows[0], "BTC", 0, {150'000'000, 25'000'000, 200'000'000, 212'500'000, 12'500'000});
  check(rows[1], "USD", 4,
        {150 * kE8, 100 * kE8, 250 * kE8, 260 * kE8, 50 * kE8});

  // Not one of the venue's assets: only the USD block goes out.
  r.feed(note("ETH", base + usd));
  rows = r.events_of(28);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].bytes[113], 4);
  r.feed(note("ETH", base));
  EXPECT_TRUE(r.events().empty());
}

TEST_F(DeribitOrderRepliesTest, ATestRequestIsAnsweredAndOtherMethodsIgnored) {
  make();
  r.wire.frames.clear();
  r.feed(md_rig::kRigTestRequest);
  ASSERT_EQ(r.wire.frames.size(), 1u);
  EXPECT_EQ(r.wire.frames[0], md_rig::kRigPublicTest);
  r.feed(R"({"jsonrpc":"2.0","method":"heartbeat","params":{"type":"heartbeat"}})");
  r.feed(R"({"jsonrpc":"2.0","method":"something_else","params":{}})");
  EXPECT_EQ(r.wire.frames.size(), 1u);
  EXPECT_TRUE(r.events().empty());
  EXPECT_EQ(r.side().stats.ignored, 2u);
}

TEST_F(DeribitOrderRepliesTest, FramesMentioningATokenAreRecordedRedacted) {
  char tmpl[] = "/tmp/qv_drb_rec_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  DeribitVenueConfig c = traded_config();
  c.record_raw = dir;
  make(c);
  r.feed(R"({"jsonrpc":"2.0","id":1,"result":{"access_token":"secret-a","expires_in":900}})");
  r.feed(R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"bad","data":{"access_token":"b"}}})");
  r.feed(R"({"jsonrpc":"2.0","id":4,"result":{"version":"1"}})");
  r.venue->disconnect();  // flushes
  std::ifstream in(dir + "/drb-private.jsonl");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  EXPECT_EQ(count_of(text, R"({"redacted":"public/auth response"})"), 2u) << text;
  EXPECT_EQ(text.find("secret-a"), std::string::npos);
  EXPECT_EQ(count_of(text, R"("version":"1")"), 1u);
  ::unlink((dir + "/drb-private.jsonl").c_str());
  ::unlink((dir + "/drb-md.jsonl").c_str());
  ::rmdir(dir.c_str());
}

// Every error Deribit documents (https://docs.deribit.com/#rpc-error-codes, the code and its
// message word as ccxt 4.5.92's deribit exception table copies them, with its description
// after each row), driven through the private connection's reply road as a new order, an
// edit and a cancel.
TEST_F(DeribitOrderRepliesTest, DocumentedErrorTable) {
  enum Outcome {
    kRefused,      // a reject (cancel-reject) with the venue's code and message
    kUnknown,      // no event, entries kept, a WARN and a round
    kRateLimited,  // refused, and the venue cools down
    kGone,         // the order is not open at the venue: a cancel leaves it to its executions
    kFatal,        // refused, and the venue halts with an ERROR naming the code
    kRelogin,      // refused, and the session authenticates again
  };
  struct Row {
    int32_t code;
    const char* message;
    Outcome outcome;
  };
  const Row rows[] = {
      {-32700, "Parse error", kRefused},  // JSON-RPC 2.0's own code
      {-32602, "Invalid params", kRefused},  // JSON-RPC 2.0's own code
      {-32601, "Method not found", kRefused},  // JSON-RPC 2.0's own code
      {-32000, "Missing params", kRefused},  // JSON-RPC 2.0's own code
      {9999, "api_not_enabled", kFatal},  // User didn't enable API for the Account.
      {10000, "authorization_required", kRelogin},  // Authorization issue, invalid or absent signature etc.
      {10001, "error", kUnknown},  // Some general failure, no public information available.
      {10002, "qty_too_low", kRefused},  // Order quantity is too low.
      {10003, "order_overlap", kRefused},  // Rejection, order overlap is found and self-trading is not enabled.
      {10004, "order_not_found", kGone},  // Attempt to operate with order that can't be found by specified id.
      {10005, "price_too_low <Limit>", kRefused},  // Price is too low, <Limit> defines current limit for the operation.
      {10006, "price_too_low4idx <Limit>", kRefused},  // Price is too low for current index, <Limit> defines current bottom lim
      {10007, "price_too_high <Limit>", kRefused},  // Price is too high, <Limit> defines current up limit for the operation.
      {10008, "price_too_high4idx <Limit>", kRefused},  // Price is too high for current index, <Limit> defines current up limit 
      {10009, "not_enough_funds", kRefused},  // Account has not enough funds for the operation.
      {10010, "already_closed", kGone},  // Attempt of doing something with closed order.
      {10011, "price_not_allowed", kRefused},  // This price is not allowed for some reason.
      {10012, "book_closed", kRefused},  // Operation for instrument which order book had been closed.
      {10013, "pme_max_total_open_orders <Limit>", kRefused},  // Total limit of open orders has been exceeded, it is applicable for PME
      {10014, "pme_max_future_open_orders <Limit>", kRefused},  // Limit of count of futures' open orders has been exceeded, it is applic
      {10015, "pme_max_option_open_orders <Limit>", kRefused},  // Limit of count of options' open orders has been exceeded, it is applic
      {10016, "pme_max_future_open_orders_size <Limit>", kRefused},  // Limit of size for futures has been exceeded, it is applicable for PME 
      {10017, "pme_max_option_open_orders_size <Limit>", kRefused},  // Limit of size for options has been exceeded, it is applicable for PME 
      {10018, "non_pme_max_future_position_size <Limit>", kRefused},  // Limit of size for futures has been exceeded, it is applicable for non-
      {10019, "locked_by_admin", kFatal},  // Trading is temporary locked by admin.
      {10020, "invalid_or_unsupported_instrument", kRefused},  // Instrument name is not valid.
      {10021, "invalid_amount", kRefused},  // Amount is not valid.
      {10022, "invalid_quantity", kRefused},  // quantity was not recognized as a valid number (for API v1).
      {10023, "invalid_price", kRefused},  // price was not recognized as a valid number.
      {10024, "invalid_max_show", kRefused},  // max_show parameter was not recognized as a valid number.
      {10025, "invalid_order_id", kRefused},  // Order id is missing or its format was not recognized as valid.
      {10026, "price_precision_exceeded", kRefused},  // Extra precision of the price is not supported.
      {10027, "non_integer_contract_amount", kRefused},  // Futures contract amount was not recognized as integer.
      {10028, "too_many_requests", kRateLimited},  // Allowed request rate has been exceeded.
      {10029, "not_owner_of_order", kGone},  // Attempt to operate with not own order.
      {10030, "must_be_websocket_request", kRefused},  // REST request where Websocket is expected.
      {10031, "invalid_args_for_instrument", kRefused},  // Some of arguments are not recognized as valid.
      {10032, "whole_cost_too_low", kRefused},  // Total cost is too low.
      {10033, "not_implemented", kRefused},  // Method is not implemented yet.
      {10034, "stop_price_too_high", kRefused},  // Stop price is too high.
      {10035, "stop_price_too_low", kRefused},  // Stop price is too low.
      {10036, "invalid_max_show_amount", kRefused},  // Max Show Amount is not valid.
      {10040, "retry", kUnknown},  // Request can't be processed right now and should be retried.
      {10041, "settlement_in_progress", kRefused},  // Settlement is in progress. Every day at settlement time for several se
      {10043, "price_wrong_tick", kRefused},  // Price has to be rounded to a certain tick size.
      {10044, "stop_price_wrong_tick", kRefused},  // Stop Price has to be rounded to a certain tick size.
      {10045, "can_not_cancel_liquidation_order", kRefused},  // Liquidation order can't be canceled.
      {10046, "can_not_edit_liquidation_order", kRefused},  // Liquidation order can't be edited.
      {10047, "matching_engine_queue_full", kRateLimited},  // Reached limit of pending Matching Engine requests for user.
      {10048, "not_on_this_server", kRefused},  // The requested operation is not available on this server.
      {11008, "already_filled", kGone},  // This request is not allowed in regards to the filled order.
      {11029, "invalid_arguments", kRefused},  // Some invalid input has been detected.
      {11030, "other_reject <Reason>", kRefused},  // Some rejects which are not considered as very often, more info may be 
      {11031, "other_error <Error>", kUnknown},  // Some errors which are not considered as very often, more info may be s
      {11035, "no_more_stops <Limit>", kRefused},  // Allowed amount of stop orders has been exceeded.
      {11036, "invalid_stoppx_for_index_or_last", kRefused},  // Invalid StopPx (too high or too low) as to current index or market.
      {11037, "outdated_instrument_for_IV_order", kRefused},  // Instrument already not available for trading.
      {11038, "no_adv_for_futures", kRefused},  // Advanced orders are not available for futures.
      {11039, "no_adv_postonly", kRefused},  // Advanced post-only orders are not supported yet.
      {11041, "not_adv_order", kRefused},  // Advanced order properties can't be set if the order is not advanced.
      {11042, "permission_denied", kFatal},  // Permission for the operation has been denied.
      {11043, "bad_argument", kRefused},  // Bad argument has been passed.
      {11044, "not_open_order", kGone},  // Attempt to do open order operations with the not open order.
      {11045, "invalid_event", kRefused},  // Event name has not been recognized.
      {11046, "outdated_instrument", kRefused},  // At several minutes to instrument expiration, corresponding advanced im
      {11047, "unsupported_arg_combination", kRefused},  // The specified combination of arguments is not supported.
      {11048, "wrong_max_show_for_option", kRefused},  // Wrong Max Show for options.
      {11049, "bad_arguments", kRefused},  // Several bad arguments have been passed.
      {11050, "bad_request", kRefused},  // Request has not been parsed properly.
      {11051, "system_maintenance", kRefused},  // System is under maintenance.
      {11052, "subscribe_error_unsubscribed", kRefused},  // Subscription error. However, subscription may fail without this error,
      {11053, "transfer_not_found", kRefused},  // Specified transfer is not found.
      {11054, "post_only_reject", kRefused},  // post order would be filled immediately
      {11090, "invalid_addr", kRefused},  // Invalid address.
      {11091, "invalid_transfer_address", kRefused},  // Invalid addres for the transfer.
      {11092, "address_already_exist", kRefused},  // The address already exists.
      {11093, "max_addr_count_exceeded", kRefused},  // Limit of allowed addresses has been reached.
      {11094, "internal_server_error", kUnknown},  // Some unhandled error on server. Please report to admin. The details of
      {11095, "disabled_deposit_address_creation", kRefused},  // Deposit address creation has been disabled by admin.
      {11096, "address_belongs_to_user", kRefused},  // Withdrawal instead of transfer.
      {12000, "bad_tfa", kRefused},  // Wrong TFA code
      {12001, "too_many_subaccounts", kRefused},  // Limit of subbacounts is reached.
      {12002, "wrong_subaccount_name", kRefused},  // The input is not allowed as name of subaccount.
      {12003, "login_over_limit", kRefused},  // The number of failed login attempts is limited.
      {12004, "registration_over_limit", kRefused},  // The number of registration requests is limited.
      {12005, "country_is_banned", kFatal},  // The country is banned (possibly via IP check).
      {12100, "transfer_not_allowed", kRefused},  // Transfer is not allowed. Possible wrong direction or other mistake.
      {12998, "tfa_over_limit", kRefused},  // The number of failed TFA attempts is limited.
      {12999, "tfa_used", kRefused},  // TFA code is correct but it is already used. Please, use next code.
      {13000, "invalid_login", kRefused},  // Login name is invalid (not allowed or it contains wrong characters).
      {13001, "account_not_activated", kFatal},  // Account must be activated.
      {13002, "account_blocked", kFatal},  // Account is blocked by admin.
      {13003, "tfa_required", kRefused},  // This action requires TFA authentication.
      {13004, "invalid_credentials", kFatal},  // Invalid credentials has been used.
      {13005, "pwd_match_error", kRefused},  // Password confirmation error.
      {13006, "security_error", kRefused},  // Invalid Security Code.
      {13007, "user_not_found", kRefused},  // User's security code has been changed or wrong.
      {13008, "request_failed", kUnknown},  // Request failed because of invalid input or internal failure.
      {13009, "unauthorized", kRelogin},  // Wrong or expired authorization token or bad signature. For example, pl
      {13010, "value_required", kRefused},  // Invalid input, missing value.
      {13011, "value_too_short", kRefused},  // Input is too short.
      {13012, "unavailable_in_subaccount", kRefused},  // Subaccount restrictions.
      {13013, "invalid_phone_number", kRefused},  // Unsupported or invalid phone number.
      {13014, "cannot_send_sms", kRefused},  // SMS sending failed -- phone number is wrong.
      {13015, "invalid_sms_code", kRefused},  // Invalid SMS code.
      {13016, "invalid_input", kRefused},  // Invalid input.
      {13017, "subscription_failed", kRefused},  // Subscription hailed, invalid subscription parameters.
      {13018, "invalid_content_type", kRefused},  // Invalid content type of the request.
      {13019, "orderbook_closed", kRefused},  // Closed, expired order book.
      {13020, "not_found", kRefused},  // Instrument is not found, invalid instrument name.
      {13021, "forbidden", kFatal},  // Not enough permissions to execute the request, forbidden.
      {13025, "method_switched_off_by_admin", kFatal},  // API method temporarily switched off by administrator.
      // Listed on the page after ccxt's copy was taken.
      {13028, "temporarily_unavailable", kUnknown},
      {13403, "scope_exceeded", kFatal},
      {13888, "timed_out", kUnknown},
      // Codes the page does not list: a write so answered may have been done.
      {10999, "an_undocumented_answer", kUnknown},
      {14999, "an_undocumented_answer", kUnknown},
  };
  for (const Row& row : rows) {
    for (const char kind : {'n', 'r', 'c'}) {
      SCOPED_TRACE(std::to_string(row.code) + " " + row.message + " " + kind);
      make();
      r.side().all_channels_subscribed = 0;
      OrderShadow old = shadow(kOld, 10 * kE8);
      old.edit_pending = kind == 'r' ? 1 : 0;
      insert(old);
      insert(shadow(kNew, 10 * kE8, kind == 'r' ? kOld : 0, kind == 'r' ? kOld : 0));
      (void)r.events();
      rig_log();
      r.wire.frames.clear();
      const uint64_t rounds = r.venue->reconcile_driver().round();
      const uint64_t limited = r.venue->rate_limited();
      r.feed(reply(order_id_text(kind, kNew), R"("error":{"code":)" + std::to_string(row.code) +
                                                  R"(,"message":")" + row.message + R"("})"));
      std::vector<RigEvent> events = r.events();
      std::erase_if(events, [](const RigEvent& e) { return e.type() < 5 || e.type() > 10; });
      const std::string log = rig_log();
      EXPECT_NE(find(kOld), nullptr);
      if (row.outcome == kUnknown) {
        EXPECT_TRUE(events.empty());
        EXPECT_NE(find(kNew), nullptr);
        EXPECT_EQ(count_of(log, "outcome unknown"), 1u) << log;
        EXPECT_TRUE(round_asked(rounds));
      } else {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type(), kind == 'c' ? 8 : 6);
        EXPECT_EQ(events[0].at<uint64_t>(64), kNew);
        EXPECT_EQ(events[0].at<int32_t>(76), row.code);
        EXPECT_EQ(reject_text(events[0]), row.message);
        EXPECT_EQ(count_of(log, "outcome unknown"), 0u) << log;
        // A refused order or edit loses its own entry; a refused cancel keeps it.
        EXPECT_EQ(find(kNew) != nullptr, kind == 'c');
        const bool gone = row.outcome == kGone;
        EXPECT_EQ(events[0].bytes[72] == static_cast<uint8_t>(RejectReason::VenueUnknownOrder), gone);
        if (kind == 'c') {
          EXPECT_EQ(events[0].bytes[73], gone ? kRejectOutcomeOpen : 0);
        }
        if (gone) {
          EXPECT_TRUE(round_asked(rounds));
        }
      }
      EXPECT_EQ(r.venue->rate_limited(), limited + (row.outcome == kRateLimited ? 1 : 0));
      EXPECT_EQ(r.venue->venue_fatal(), row.outcome == kFatal);
      if (row.outcome == kFatal) {
        EXPECT_EQ(count_of(log, "fatal venue error (" + std::to_string(row.code)), 1u) << log;
      }
      bool auth = false;
      for (const std::string& f : r.wire.frames) auth = auth || f.find("public/auth") != std::string::npos;
      EXPECT_EQ(auth, row.outcome == kRelogin);
    }
  }
}

}  // namespace
}  // namespace quovix::venues::deribit
