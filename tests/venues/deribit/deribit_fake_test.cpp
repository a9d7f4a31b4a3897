// The loopback Deribit exchange checked with the test's own clients: a blocking WebSocket
// client (plain or TLS) and BlockingHttp, never the adapter. A book kept from a snapshot and
// its changes (new only for an absent level, change and delete only for a present one) must
// equal the snapshot a later subscription gets, with every change's prev_change_id the
// change_id before it; the gap fault must break that chain once; heartbeats must ask for
// public/test and end a connection that leaves one unanswered; the REST rows, the JSON-RPC
// replies and refusals must have the published forms; each fault must land where it says.
// The account: tokens that refresh and expire, orders whose replies and user-channel
// notifications agree with the book's touch, cancels by id, label, instrument and by a
// dropped connection, the reconcile queries and the trade history's window, count and sort.

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/venues/rest/blocking_http.hpp"
#include "support/deribit_fake.hpp"
#include "support/eventually.hpp"
#include "support/fake_exchange.hpp"
#include "support/tls_test_util.hpp"
#include "support/ws_test_client.hpp"

namespace {

using quovix::test::DeribitFake;
using quovix::test::DeribitFakeOptions;
using quovix::test::port_of;
using quovix::test::WsTestClient;
using quovix::venues::BlockingHttp;
using quovix::venues::BlockingHttpOptions;
using quovix::venues::HttpReply;

constexpr const char* kDfkPerp = "BTC-PERPETUAL";
constexpr const char* kDfkDated = "BTC-27DEC30";
constexpr const char* kDfkCall = "BTC-27DEC30-100000-C";
constexpr const char* kDfkEth = "ETH-PERPETUAL";

// A JSON number in 1e-8 units; every number the fake writes has at most 8 decimals.
int64_t dfk_e8(const simdjson::dom::element& e) {
  double d = 0;
  EXPECT_EQ(e.get_double().get(d), simdjson::SUCCESS) << "not a number: " << e;
  return std::llround(d * 1e8);
}

std::string dfk_string(const simdjson::dom::element& e, const char* key) {
  std::string_view s;
  return e[key].get_string().get(s) == simdjson::SUCCESS ? std::string(s) : std::string("<none>");
}

struct DfkLevel {
  std::string action;
  int64_t price = 0, amount = 0;
};

// One frame, read by the published format.
struct DfkMsg {
  std::string raw;
  std::string method;  // "subscription", "heartbeat"; empty for a response
  std::string id;      // the id's JSON text; empty without one
  bool has_result = false;
  std::vector<std::string> result_list;  // a result array's strings
  std::string result_text;               // a string result
  int64_t error_code = 0;
  std::string error_message, error_reason, error_param;
  std::string channel, heartbeat_type;
  // Book data.
  std::string type, instrument;
  bool has_prev = false;
  uint64_t change = 0, prev = 0;
  int64_t timestamp = 0;
  std::vector<DfkLevel> bids, asks;
  bool is_book() const { return method == "subscription" && channel.starts_with("book."); }
  bool is_response() const { return method.empty(); }
};

std::vector<DfkLevel> dfk_levels(const simdjson::dom::element& data, const char* side) {
  std::vector<DfkLevel> out;
  simdjson::dom::array levels;
  if (data[side].get_array().get(levels) != simdjson::SUCCESS) {
    ADD_FAILURE() << "no " << side;
    return out;
  }
  for (const simdjson::dom::element l : levels) {
    simdjson::dom::array a;
    EXPECT_EQ(l.get_array().get(a), simdjson::SUCCESS);
    EXPECT_EQ(a.size(), 3u);
    std::string_view action;
    EXPECT_EQ(a.at(0).get_string().get(action), simdjson::SUCCESS);
    out.push_back({std::string(action), dfk_e8(a.at(1)), dfk_e8(a.at(2))});
  }
  return out;
}

DfkMsg dfk_parse(const std::string& frame) {
  DfkMsg m;
  m.raw = frame;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(frame).get(root) != simdjson::SUCCESS) {
    ADD_FAILURE() << "not JSON: " << frame;
    return m;
  }
  EXPECT_EQ(dfk_string(root, "jsonrpc"), "2.0") << frame;
  std::string_view method;
  if (root["method"].get_string().get(method) == simdjson::SUCCESS) m.method = method;
  simdjson::dom::element v;
  if (root["id"].get(v) == simdjson::SUCCESS) m.id = simdjson::to_string(v);
  if (m.is_response()) {
    // Every response carries the server's times.
    EXPECT_TRUE(root["usIn"].is_int64()) << frame;
    EXPECT_TRUE(root["usOut"].is_int64()) << frame;
    EXPECT_EQ(root["testnet"].get_bool().value_unsafe(), true) << frame;
  }
  if (root["result"].get(v) == simdjson::SUCCESS) {
    m.has_result = true;
    simdjson::dom::array a;
    if (v.get_array().get(a) == simdjson::SUCCESS) {
      for (const simdjson::dom::element x : a) m.result_list.emplace_back(std::string_view(x));
    }
    std::string_view s;
    if (v.get_string().get(s) == simdjson::SUCCESS) m.result_text = s;
  }
  simdjson::dom::element error;
  if (root["error"].get(error) == simdjson::SUCCESS) {
    EXPECT_EQ(error["code"].get_int64().get(m.error_code), simdjson::SUCCESS) << frame;
    m.error_message = dfk_string(error, "message");
    simdjson::dom::element data;
    if (error["data"].get(data) == simdjson::SUCCESS) {
      m.error_reason = dfk_string(data, "reason");
      m.error_param = dfk_string(data, "param");
    }
  }
  simdjson::dom::element params;
  if (root["params"].get(params) != simdjson::SUCCESS) return m;
  if (m.method == "heartbeat") m.heartbeat_type = dfk_string(params, "type");
  if (m.method != "subscription") return m;
  m.channel = dfk_string(params, "channel");
  simdjson::dom::element data;
  EXPECT_EQ(params["data"].get(data), simdjson::SUCCESS) << frame;
  if (!m.channel.starts_with("book.")) return m;
  m.type = dfk_string(data, "type");
  m.instrument = dfk_string(data, "instrument_name");
  EXPECT_EQ(data["change_id"].get_uint64().get(m.change), simdjson::SUCCESS) << frame;
  EXPECT_EQ(data["timestamp"].get_int64().get(m.timestamp), simdjson::SUCCESS) << frame;
  m.has_prev = data["prev_change_id"].get_uint64().get(m.prev) == simdjson::SUCCESS;
  m.bids = dfk_levels(data, "bids");
  m.asks = dfk_levels(data, "asks");
  return m;
}

// The first data item's members as JSON text (strings unquoted) with the greeks flattened
// as "greeks.delta"; the notification's data for tickers, its first trade for trades.
std::map<std::string, std::string> dfk_data_fields(const std::string& frame) {
  simdjson::dom::parser parser;
  const simdjson::dom::element root = parser.parse(frame);
  simdjson::dom::element data = root["params"]["data"];
  simdjson::dom::array trades;
  if (data.get_array().get(trades) == simdjson::SUCCESS) data = trades.at(0);
  std::map<std::string, std::string> out;
  const std::function<void(const std::string&, simdjson::dom::object)> walk =
      [&](const std::string& prefix, simdjson::dom::object o) {
        for (const auto [k, v] : o) {
          simdjson::dom::object inner;
          std::string_view s;
          if (v.get_object().get(inner) == simdjson::SUCCESS) {
            walk(prefix + std::string(k) + ".", inner);
          } else if (v.get_string().get(s) == simdjson::SUCCESS) {
            out[prefix + std::string(k)] = std::string(s);
          } else {
            out[prefix + std::string(k)] = simdjson::to_string(v);
          }
        }
      };
  walk("", simdjson::dom::object(data));
  return out;
}

int64_t dfk_field_e8(const std::map<std::string, std::string>& f, const std::string& key) {
  const auto it = f.find(key);
  if (it == f.end()) {
    ADD_FAILURE() << "no " << key;
    return 0;
  }
  simdjson::dom::parser parser;
  return dfk_e8(parser.parse(it->second));
}

std::string dfk_request(const std::string& id, const std::string& method,
                        const std::string& params = "{}") {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"" + method +
         "\",\"params\":" + params + "}";
}

std::string dfk_channels(const std::vector<std::string>& channels) {
  std::string s = "{\"channels\":[";
  for (std::size_t i = 0; i < channels.size(); ++i) {
    s += (i ? ",\"" : "\"") + channels[i] + "\"";
  }
  return s + "]}";
}

DfkMsg dfk_next(WsTestClient& c) {
  const std::optional<std::string> f = c.next();
  EXPECT_TRUE(f) << "no frame";
  return f ? dfk_parse(*f) : DfkMsg{};
}

// Every frame up to the answer of a public/test sent now: the service answers in arrival
// order, after whatever was queued before it.
std::vector<DfkMsg> dfk_until_answer(WsTestClient& c) {
  static int barrier = 9000;
  const std::string id = std::to_string(++barrier);
  std::vector<DfkMsg> out;
  EXPECT_TRUE(c.send_text(dfk_request(id, "public/test")));
  for (int i = 0; i < 1000; ++i) {
    DfkMsg m = dfk_next(c);
    if (m.is_response() && m.id == id) return out;
    if (m.raw.empty()) return out;
    out.push_back(std::move(m));
  }
  ADD_FAILURE() << "no answer to " << id;
  return out;
}

// A book kept by the published rules: a snapshot replaces it with its "new" levels; in a
// change, "new" adds an absent level, "change" and "delete" (amount 0) touch a present one.
struct DfkBook {
  std::map<int64_t, int64_t, std::greater<>> bids;
  std::map<int64_t, int64_t> asks;
  uint64_t change = 0;
  void apply(const DfkMsg& m) {
    ASSERT_TRUE(m.type == "snapshot" || m.type == "change") << m.raw;
    if (m.type == "snapshot") {
      bids.clear();
      asks.clear();
    }
    side(bids, m.bids, m.type == "snapshot", m.raw);
    side(asks, m.asks, m.type == "snapshot", m.raw);
    change = m.change;
  }
  template <class Side>
  static void side(Side& book, const std::vector<DfkLevel>& levels, bool snapshot,
                   const std::string& raw) {
    for (const DfkLevel& l : levels) {
      const bool present = book.count(l.price) != 0;
      if (snapshot || l.action == "new") {
        EXPECT_EQ(l.action, "new") << raw;
        EXPECT_FALSE(present) << l.price << " " << raw;
        EXPECT_GT(l.amount, 0) << raw;
        book[l.price] = l.amount;
      } else if (l.action == "change") {
        EXPECT_TRUE(present) << l.price << " " << raw;
        EXPECT_GT(l.amount, 0) << raw;
        book[l.price] = l.amount;
      } else {
        EXPECT_EQ(l.action, "delete") << raw;
        EXPECT_TRUE(present) << l.price << " " << raw;
        EXPECT_EQ(l.amount, 0) << raw;
        book.erase(l.price);
      }
    }
  }
};

// Levels in the notification's order: bids from the highest price down, asks from the lowest
// up, each on its instrument's price and amount grid.
void dfk_check_grid(const DfkMsg& m, int64_t tick_e8, int64_t step_e8) {
  for (const auto* side : {&m.bids, &m.asks}) {
    for (std::size_t i = 0; i < side->size(); ++i) {
      const DfkLevel& l = (*side)[i];
      EXPECT_EQ(l.price % tick_e8, 0) << l.price << " " << m.raw;
      EXPECT_EQ(l.amount % step_e8, 0) << l.amount << " " << m.raw;
      if (i > 0) {
        const int64_t before = (*side)[i - 1].price;
        EXPECT_TRUE(side == &m.bids ? l.price < before : l.price > before) << m.raw;
      }
    }
  }
}

struct DfkRig {
  explicit DfkRig(bool tls, const std::function<void(DeribitFakeOptions&)>& set = {})
      : fake([&] {
          DeribitFakeOptions o;
          o.tls = tls;
          if (set) set(o);
          return o;
        }()),
        tls_(tls) {
    BlockingHttpOptions o;
    if (tls) o.ca_file = dir.write("ca.pem", DeribitFake::ca_pem());
    http.emplace(fake.rest_url(), o);
  }
  WsTestClient stream(const std::string& path = "/ws/api/v2") const {
    return WsTestClient(port_of(fake.ws_url()), tls_, path);
  }
  HttpReply get(const std::string& target) const { return http->perform("GET", target, "", ""); }
  quovix::test::TempDir dir;
  DeribitFake fake;
  bool tls_;
  std::optional<BlockingHttp> http;
};

class DeribitFakeBooks : public ::testing::TestWithParam<bool> {};

// The subscribe answer names exactly the channels taken; each book's snapshot comes next,
// then changes chained on prev_change_id; the book kept from them equals the snapshot a later
// subscription gets, and the ticker follows its touch.
TEST_P(DeribitFakeBooks, SnapshotThenChainedChangesKeepTheBook) {
  DfkRig rig(GetParam());
  WsTestClient c = rig.stream();
  ASSERT_TRUE(c.upgraded()) << c.status_line();
  const std::vector<std::string> taken = {"book.BTC-PERPETUAL.100ms", "ticker.BTC-PERPETUAL.100ms",
                                          "book.BTC-27DEC30-100000-C.agg2"};
  std::vector<std::string> asked = taken;
  for (const char* other : {"book.NOPE-PERPETUAL.100ms", "book.BTC-PERPETUAL",
                            "book.BTC-PERPETUAL.raw", "quote.BTC-PERPETUAL.100ms",
                            "book.BTC-PERPETUAL.none.10.100ms", "book.btc-perpetual.100ms"}) {
    asked.emplace_back(other);
  }
  ASSERT_TRUE(c.send_text(dfk_request("1000", "public/subscribe", dfk_channels(asked))));
  const DfkMsg reply = dfk_next(c);
  EXPECT_EQ(reply.id, "1000");
  EXPECT_EQ(reply.result_list, taken);

  std::map<std::string, DfkBook> books;
  const std::map<std::string, std::pair<int64_t, int64_t>> grid = {
      {kDfkPerp, {50'000'000, 1'000'000'000}},  // tick 0.5, amounts of 10 USD
      {kDfkCall, {50'000, 10'000'000}},         // tick 0.0005 above 0.005, amounts of 0.1
  };
  const DfkMsg perp = dfk_next(c);
  EXPECT_EQ(perp.channel, taken[0]);
  EXPECT_EQ(perp.type, "snapshot");
  EXPECT_FALSE(perp.has_prev);
  EXPECT_EQ(perp.instrument, kDfkPerp);
  EXPECT_EQ(perp.change, rig.fake.change_id(kDfkPerp));
  EXPECT_EQ(perp.bids.front().price, 4'999'950'000'000);  // 49,999.5 under the mid 50,000
  books[kDfkPerp].apply(perp);
  EXPECT_EQ(dfk_next(c).channel, taken[1]);
  const DfkMsg call = dfk_next(c);
  EXPECT_EQ(call.channel, taken[2]);
  EXPECT_EQ(call.type, "snapshot");
  EXPECT_EQ(call.instrument, kDfkCall);
  books[kDfkCall].apply(call);
  for (const DfkMsg* m : {&perp, &call}) {
    dfk_check_grid(*m, grid.at(m->instrument).first, grid.at(m->instrument).second);
  }

  std::size_t changes = 0, tickers = 0;
  for (int s = 0; s < 15; ++s) {
    rig.fake.step();
    for (const DfkMsg& m : dfk_until_answer(c)) {
      if (m.channel == taken[1]) {
        const auto f = dfk_data_fields(m.raw);
        const DfkBook& b = books[kDfkPerp];
        EXPECT_EQ(dfk_field_e8(f, "best_bid_price"), b.bids.begin()->first) << "step " << s;
        EXPECT_EQ(dfk_field_e8(f, "best_bid_amount"), b.bids.begin()->second);
        EXPECT_EQ(dfk_field_e8(f, "best_ask_price"), b.asks.begin()->first);
        EXPECT_EQ(dfk_field_e8(f, "best_ask_amount"), b.asks.begin()->second);
        ++tickers;
        continue;
      }
      ASSERT_TRUE(m.is_book()) << m.raw;
      EXPECT_EQ(m.type, "change");
      DfkBook& b = books[m.instrument];
      ASSERT_TRUE(m.has_prev) << m.raw;
      EXPECT_EQ(m.prev, b.change) << "step " << s;
      EXPECT_GT(m.change, m.prev + 1);  // a step moves it by two at least
      EXPECT_FALSE(m.bids.empty() && m.asks.empty());
      dfk_check_grid(m, grid.at(m.instrument).first, grid.at(m.instrument).second);
      b.apply(m);
      ++changes;
    }
    for (const auto& [name, b] : books) {
      ASSERT_FALSE(b.bids.empty()) << name;
      ASSERT_FALSE(b.asks.empty()) << name;
      EXPECT_LT(b.bids.begin()->first, b.asks.begin()->first) << name << " crossed";
    }
  }
  EXPECT_GE(changes, 25u);
  EXPECT_EQ(tickers, 15u);
  EXPECT_EQ(rig.fake.changes_sent(), changes);

  // A fresh subscription's snapshot is the book the changes built.
  WsTestClient later = rig.stream();
  for (const auto& [name, b] : books) {
    const std::string channel = "book." + name + ".100ms";
    ASSERT_TRUE(later.send_text(dfk_request("7", "public/subscribe", dfk_channels({channel}))));
    EXPECT_EQ(dfk_next(later).result_list, std::vector<std::string>{channel});
    const DfkMsg snap = dfk_next(later);
    DfkBook fresh;
    fresh.apply(snap);
    EXPECT_EQ(fresh.bids, b.bids) << name;
    EXPECT_EQ(fresh.asks, b.asks) << name;
    EXPECT_EQ(snap.change, b.change) << name;
    EXPECT_EQ(snap.change, rig.fake.change_id(name));
  }
  EXPECT_EQ(rig.fake.snapshots_sent(), 4u);
  EXPECT_EQ(rig.fake.gaps_sent(), 0u);
  EXPECT_EQ(rig.fake.count_calls("WS", "public/subscribe"), 3u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, DeribitFakeBooks, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "tls" : "plain"); });

// The gap lands on exactly one change of its instrument over every subscription of it: a
// prev_change_id one above the change_id sent before, the chain going on from that change.
TEST(DeribitFake, TheGapFaultBreaksTheChainOnce) {
  DfkRig rig(false);
  WsTestClient a = rig.stream();
  WsTestClient b = rig.stream();
  std::map<std::pair<int, std::string>, DfkBook> books;
  for (WsTestClient* c : {&a, &b}) {
    ASSERT_TRUE(c->send_text(
        dfk_request("1", "public/subscribe",
                    dfk_channels({"book.BTC-PERPETUAL.100ms", "book.ETH-PERPETUAL.100ms"}))));
    EXPECT_EQ(dfk_next(*c).result_list.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const DfkMsg snap = dfk_next(*c);
      books[{c == &a ? 0 : 1, snap.instrument}].apply(snap);
    }
  }
  EXPECT_FALSE(rig.fake.change_gap("XRP-PERPETUAL"));
  ASSERT_TRUE(rig.fake.change_gap(kDfkPerp));
  std::map<std::string, int> broken;
  for (int s = 0; s < 6; ++s) {
    rig.fake.step();
    for (WsTestClient* c : {&a, &b}) {
      for (const DfkMsg& m : dfk_until_answer(*c)) {
        DfkBook& book = books[{c == &a ? 0 : 1, m.instrument}];
        if (m.prev != book.change) {
          ++broken[m.instrument];
          EXPECT_EQ(m.prev, book.change + 1);
          EXPECT_GT(m.change, m.prev);
        }
        book.apply(m);
      }
    }
  }
  EXPECT_EQ(broken[kDfkPerp], 1);
  EXPECT_EQ(broken[kDfkEth], 0);
  EXPECT_EQ(rig.fake.gaps_sent(), 1u);
  for (const auto& [key, book] : books) {
    EXPECT_EQ(book.change, rig.fake.change_id(key.second)) << key.second;
  }
}

// Unsubscribing stops a book; subscribing it again starts from a fresh snapshot whose
// change_id the next change chains on; a channel already held is named again and nothing
// else happens.
TEST(DeribitFake, ResubscribingABookGivesAFreshSnapshot) {
  DfkRig rig(false);
  WsTestClient c = rig.stream();
  const std::string channel = "book.ETH-PERPETUAL.100ms";
  ASSERT_TRUE(c.send_text(dfk_request("21", "public/subscribe", dfk_channels({channel}))));
  EXPECT_EQ(dfk_next(c).result_list, std::vector<std::string>{channel});
  const DfkMsg first = dfk_next(c);
  ASSERT_TRUE(c.send_text(dfk_request("21", "public/subscribe", dfk_channels({channel}))));
  const DfkMsg again = dfk_next(c);
  EXPECT_EQ(again.result_list, std::vector<std::string>{channel});
  EXPECT_TRUE(dfk_until_answer(c).empty()) << "no second snapshot";

  ASSERT_TRUE(c.send_text(dfk_request("20", "public/unsubscribe", dfk_channels({channel}))));
  const DfkMsg gone = dfk_next(c);
  EXPECT_EQ(gone.id, "20");
  EXPECT_EQ(gone.result_list, std::vector<std::string>{channel});
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rig.fake.step(), 0u);
    EXPECT_TRUE(dfk_until_answer(c).empty());
  }
  ASSERT_TRUE(c.send_text(dfk_request("20", "public/unsubscribe", dfk_channels({channel}))));
  const DfkMsg none = dfk_next(c);
  EXPECT_TRUE(none.has_result);
  EXPECT_TRUE(none.result_list.empty());

  ASSERT_TRUE(c.send_text(dfk_request("21", "public/subscribe", dfk_channels({channel}))));
  EXPECT_EQ(dfk_next(c).id, "21");
  const DfkMsg snap = dfk_next(c);
  EXPECT_EQ(snap.type, "snapshot");
  EXPECT_FALSE(snap.has_prev);
  EXPECT_GT(snap.change, first.change);
  EXPECT_EQ(snap.change, rig.fake.change_id(kDfkEth));
  EXPECT_EQ(rig.fake.snapshots_sent(), 2u);
  std::size_t sent = 0;
  for (int i = 0; i < 5 && sent == 0; ++i) sent = rig.fake.step();
  ASSERT_EQ(sent, 1u);
  const DfkMsg next = dfk_next(c);
  EXPECT_EQ(next.type, "change");
  EXPECT_EQ(next.prev, snap.change);
  EXPECT_EQ(rig.fake.count_method("public/unsubscribe"), 2u);
}

// After public/set_heartbeat every period brings a test_request; one answered by public/test
// keeps the connection, one left unanswered at the next period ends it without a close frame;
// a connection that never set heartbeats gets none.
TEST(DeribitFake, HeartbeatsAskForPublicTestAndEndWhoLeavesOneUnanswered) {
  DfkRig rig(true, [](DeribitFakeOptions& o) { o.heartbeat_ms = 250; });
  WsTestClient answering = rig.stream();
  WsTestClient silent = rig.stream();
  WsTestClient quiet = rig.stream();
  ASSERT_TRUE(answering.send_text(dfk_request("33", "public/set_heartbeat", "{\"interval\":5}")));
  const DfkMsg refused = dfk_next(answering);
  EXPECT_EQ(refused.id, "33");
  EXPECT_EQ(refused.error_code, -32602);
  EXPECT_EQ(refused.error_message, "Invalid params");
  EXPECT_EQ(refused.error_param, "interval");
  ASSERT_TRUE(answering.send_text(dfk_request("3", "public/set_heartbeat", "{\"interval\":10}")));
  const DfkMsg ok = dfk_next(answering);
  EXPECT_EQ(ok.id, "3");
  EXPECT_EQ(ok.result_text, "ok");
  ASSERT_TRUE(silent.send_text(dfk_request("\"hb\"", "public/set_heartbeat", "{\"interval\":30}")));
  EXPECT_EQ(dfk_next(silent).id, "\"hb\"");

  for (int i = 0; i < 5; ++i) {
    const DfkMsg hb = dfk_next(answering);
    EXPECT_EQ(hb.method, "heartbeat") << hb.raw;
    EXPECT_EQ(hb.heartbeat_type, "test_request");
    EXPECT_EQ(hb.raw, R"({"jsonrpc":"2.0","method":"heartbeat","params":{"type":"test_request"}})");
    ASSERT_TRUE(
        answering.send_text(R"({"jsonrpc":"2.0","id":4,"method":"public/test","params":{}})"));
    const DfkMsg answer = dfk_next(answering);
    EXPECT_EQ(answer.id, "4");
    EXPECT_NE(answer.raw.find(R"("result":{"version":")"), std::string::npos) << answer.raw;
  }
  EXPECT_EQ(dfk_next(silent).heartbeat_type, "test_request");
  EXPECT_EQ(silent.next(), std::nullopt) << "another test_request instead of the end";
  EXPECT_TRUE(silent.ended());
  EXPECT_FALSE(silent.saw_close_frame());
  EXPECT_TRUE(dfk_until_answer(quiet).empty()) << "heartbeats never set";

  const std::vector<quovix::test::DeribitStreamConn> conns = rig.fake.stream_connections();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_TRUE(conns[0].open);
  EXPECT_EQ(conns[0].heartbeat_s, 10);
  EXPECT_GE(conns[0].test_requests, 5u);
  EXPECT_EQ(conns[0].tests, 5u);
  EXPECT_FALSE(conns[0].closed_unanswered);
  EXPECT_FALSE(conns[1].open);
  EXPECT_TRUE(conns[1].closed_unanswered);
  EXPECT_EQ(conns[1].test_requests, 1u);
  EXPECT_EQ(conns[2].heartbeat_s, 0);
  EXPECT_EQ(conns[2].test_requests, 0u);
  EXPECT_EQ(rig.fake.unanswered_closes(), 1u);
  EXPECT_EQ(rig.fake.count_method("public/test"), 6u);  // five answers and the barrier
  EXPECT_EQ(rig.fake.count_calls("WS", "public/set_heartbeat", {"interval=10"}), 1u);
}

class DeribitFakeDrop : public ::testing::TestWithParam<bool> {};

// A drop ends every connection without a close frame; a new connection subscribes afresh.
TEST_P(DeribitFakeDrop, DropEndsEveryConnectionWithoutACloseFrame) {
  DfkRig rig(false);
  WsTestClient a = rig.stream();
  WsTestClient b = rig.stream();
  ASSERT_TRUE(a.send_text(
      dfk_request("1", "public/subscribe", dfk_channels({"book.BTC-PERPETUAL.100ms"}))));
  EXPECT_EQ(dfk_next(a).result_list.size(), 1u);
  EXPECT_EQ(dfk_next(a).type, "snapshot");
  ASSERT_TRUE(rig.fake.wait_stream_connections(2));
  EXPECT_EQ(rig.fake.open_links(), 2u);
  EXPECT_EQ(rig.fake.open_channels(), 1u);
  rig.fake.drop_streams(GetParam());
  EXPECT_TRUE(a.wait_end());
  EXPECT_TRUE(b.wait_end());
  EXPECT_FALSE(a.saw_close_frame());
  EXPECT_FALSE(b.saw_close_frame());
  EXPECT_TRUE(quovix::test::eventually([&] { return rig.fake.open_links() == 0; }));
  WsTestClient again = rig.stream();
  ASSERT_TRUE(again.send_text(
      dfk_request("1", "public/subscribe", dfk_channels({"book.BTC-PERPETUAL.100ms"}))));
  EXPECT_EQ(dfk_next(again).id, "1");
  EXPECT_EQ(dfk_next(again).type, "snapshot");
  EXPECT_EQ(rig.fake.open_links(), 1u);
  EXPECT_EQ(rig.fake.open_channels(), 1u);
  EXPECT_EQ(rig.fake.links_seen(), 3u);
}

INSTANTIATE_TEST_SUITE_P(CloseAndReset, DeribitFakeDrop, ::testing::Bool());

// Replies and refusals by method, ids echoed as sent; the call log keeps no secret.
TEST(DeribitFake, RepliesAndRefusalsByMethod) {
  DfkRig rig(false);
  WsTestClient c = rig.stream();
  struct Case {
    const char* name;
    std::string request;
    std::string id;
    int64_t code;  // 0: a result
    std::string message, reason;
  } cases[] = {
      {"not JSON", "subscribe", "", -32700, "Parse error", ""},
      {"no method", R"({"jsonrpc":"2.0","id":7,"params":{}})", "7", -32600, "Invalid Request", ""},
      {"unknown method", dfk_request("8", "public/get_order_book"), "8", -32601, "Method not found",
       ""},
      {"channels not a list",
       dfk_request("9", "public/subscribe", R"({"channels":"book.BTC-PERPETUAL.100ms"})"), "9",
       -32602, "Invalid params", "must be a list"},
      {"no interval", dfk_request("10", "public/set_heartbeat"), "10", -32602, "Invalid params",
       "missing"},
      {"auth",
       dfk_request(
           "11", "public/auth",
           R"({"grant_type":"client_credentials","client_id":"id","client_secret":"hush"})"),
       "11", 13004, "invalid_credentials", ""},
      {"private",
       dfk_request("\"nqv0000000000a1\"", "private/buy", R"({"instrument_name":"BTC-PERPETUAL"})"),
       "\"nqv0000000000a1\"", 13009, "unauthorized", ""},
      {"string id", dfk_request("\"abc\"", "public/test"), "\"abc\"", 0, "", ""},
      {"unsubscribe all", dfk_request("12", "public/unsubscribe_all"), "12", 0, "", ""},
      {"disable heartbeats", dfk_request("13", "public/disable_heartbeat"), "13", 0, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c.send_text(k.request));
    const DfkMsg m = dfk_next(c);
    EXPECT_EQ(m.id, k.id);
    EXPECT_EQ(m.error_code, k.code) << m.raw;
    EXPECT_EQ(m.has_result, k.code == 0) << m.raw;
    if (k.code != 0) {
      EXPECT_EQ(m.error_message, k.message);
      if (!k.reason.empty()) {
        EXPECT_EQ(m.error_reason, k.reason);
      }
    }
  }
  const int64_t before = rig.fake.server_time_ms();
  ASSERT_TRUE(c.send_text(dfk_request("14", "public/get_time")));
  const DfkMsg t = dfk_next(c);
  simdjson::dom::parser p;
  const int64_t at = int64_t(p.parse(t.raw)["result"]);
  EXPECT_GE(at, before);
  EXPECT_LE(at, rig.fake.server_time_ms());

  EXPECT_EQ(rig.fake.count_calls("WS", "public/auth", {"grant_type=client_credentials"}), 1u);
  EXPECT_EQ(rig.fake.count_calls("WS", "private/buy", {"instrument_name=BTC-PERPETUAL"}), 1u);
  for (const quovix::test::FakeCall& call : rig.fake.calls()) {
    EXPECT_EQ(call.params.find("hush"), std::string::npos) << call.params;
    EXPECT_EQ(call.params.find("client_id"), std::string::npos) << call.params;
  }
  EXPECT_EQ(rig.fake.count_calls("WS", "?"), 2u);  // the two without a method
  // Each call carries its request's id, last.
  EXPECT_EQ(rig.fake.count_calls("WS", "public/get_time", {"id=14"}), 1u);
  EXPECT_EQ(rig.fake.count_calls("WS", "public/unsubscribe_all", {"id=12"}), 1u);
  const WsTestClient nowhere = rig.stream("/ws/api/v1");
  EXPECT_FALSE(nowhere.upgraded());
  EXPECT_EQ(nowhere.status_line(), "HTTP/1.1 404 Not Found");
}

simdjson::dom::element dfk_body(simdjson::dom::parser& parser, const HttpReply& r,
                                int status = 200) {
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, status) << r.body;
  return parser.parse(r.body);
}

std::vector<std::string> dfk_names(const simdjson::dom::element& body) {
  std::vector<std::string> out;
  simdjson::dom::array rows;
  if (body["result"].get_array().get(rows) != simdjson::SUCCESS) return out;
  for (const simdjson::dom::element r : rows) out.push_back(dfk_string(r, "instrument_name"));
  return out;
}

// The clock with the server's offset, the rows of each currency and kind as published, and
// the refusals of a malformed query.
TEST(DeribitFake, TimeAndInstrumentsOverTls) {
  DfkRig rig(true, [](DeribitFakeOptions& o) { o.clock_offset_ms = 5000; });
  simdjson::dom::parser p;
  const int64_t before = rig.fake.server_time_ms();
  const simdjson::dom::element t = dfk_body(p, rig.get("/public/get_time"));
  EXPECT_GE(int64_t(t["result"]), before);
  EXPECT_LE(int64_t(t["result"]), rig.fake.server_time_ms());
  EXPECT_GE(int64_t(t["result"]) - quovix::test::fake_wall_ms(), 4000);

  struct Query {
    const char* query;
    std::vector<std::string> names;
  } queries[] = {
      {"currency=BTC&kind=option&expired=false", {kDfkCall}},
      {"currency=BTC&kind=future&expired=false", {kDfkPerp, kDfkDated}},
      {"currency=ETH&kind=option&expired=false", {}},
      {"currency=ETH&kind=future&expired=false", {kDfkEth}},
      {"currency=BTC", {kDfkPerp, kDfkDated, kDfkCall}},
      {"currency=any&kind=future", {kDfkPerp, kDfkDated, kDfkEth}},
      {"currency=BTC&kind=spot", {}},
      {"currency=BTC&kind=future&expired=true", {}},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.query);
    simdjson::dom::parser pq;
    EXPECT_EQ(dfk_names(dfk_body(pq, rig.get(std::string("/public/get_instruments?") + q.query))),
              q.names);
  }

  // The rows' members as published; numbers as JSON numbers.
  struct Row {
    const char* name;
    std::map<std::string, std::string> text;
    std::map<std::string, int64_t> e8;  // numbers in 1e-8 units
    int64_t expiry_ms;
    std::vector<std::pair<int64_t, int64_t>> steps;
  } rows[] = {
      {kDfkPerp,
       {{"kind", "future"},
        {"settlement_period", "perpetual"},
        {"instrument_type", "reversed"},
        {"base_currency", "BTC"},
        {"quote_currency", "USD"},
        {"settlement_currency", "BTC"},
        {"state", "open"}},
       {{"tick_size", 50'000'000},
        {"contract_size", 1'000'000'000},
        {"min_trade_amount", 1'000'000'000}},
       32503708800000,
       {}},
      {kDfkDated,
       {{"kind", "future"}, {"settlement_period", "month"}, {"instrument_type", "reversed"}},
       {{"tick_size", 250'000'000}, {"contract_size", 1'000'000'000}},
       1924588800000,
       {}},
      {kDfkCall,
       {{"kind", "option"},
        {"option_type", "call"},
        {"settlement_period", "month"},
        {"instrument_type", "reversed"},
        {"base_currency", "BTC"},
        {"quote_currency", "BTC"},
        {"settlement_currency", "BTC"},
        {"state", "open"}},
       {{"tick_size", 10'000},
        {"contract_size", 100'000'000},
        {"min_trade_amount", 10'000'000},
        {"strike", 10'000'000'000'000}},
       1924588800000,
       {{500'000, 50'000}}},
      {kDfkEth,
       {{"kind", "future"}, {"base_currency", "ETH"}, {"settlement_currency", "ETH"}},
       {{"tick_size", 5'000'000},
        {"contract_size", 100'000'000},
        {"min_trade_amount", 100'000'000}},
       32503708800000,
       {}},
  };
  simdjson::dom::parser pa;
  const simdjson::dom::element all = dfk_body(pa, rig.get("/public/get_instruments?currency=any"));
  std::map<std::string, simdjson::dom::element> by_name;
  for (const simdjson::dom::element r : simdjson::dom::array(all["result"])) {
    by_name[dfk_string(r, "instrument_name")] = r;
  }
  ASSERT_EQ(by_name.size(), 4u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const simdjson::dom::element r = by_name.at(row.name);
    for (const auto& [k, v] : row.text) EXPECT_EQ(dfk_string(r, k.c_str()), v) << k;
    for (const auto& [k, v] : row.e8) EXPECT_EQ(dfk_e8(r[k]), v) << k;
    EXPECT_EQ(int64_t(r["expiration_timestamp"]), row.expiry_ms);
    EXPECT_TRUE(bool(r["is_active"]));
    EXPECT_GT(int64_t(r["instrument_id"]), 0);
    std::vector<std::pair<int64_t, int64_t>> steps;
    for (const simdjson::dom::element s : simdjson::dom::array(r["tick_size_steps"])) {
      steps.emplace_back(dfk_e8(s["above_price"]), dfk_e8(s["tick_size"]));
    }
    EXPECT_EQ(steps, row.steps);
    const bool option = dfk_string(r, "kind") == "option";
    EXPECT_EQ(r["strike"].error() == simdjson::SUCCESS, option);
    EXPECT_EQ(r["option_type"].error() == simdjson::SUCCESS, option);
  }

  struct Refusal {
    const char* target;
    int status;
    int64_t code;
    std::string param;
  } refusals[] = {
      {"/public/get_instruments", 400, -32602, "currency"},
      {"/public/get_instruments?currency=XRP", 400, -32602, "currency"},
      {"/public/get_instruments?currency=btc", 400, -32602, "currency"},
      {"/public/get_instruments?currency=BTC&kind=perpetual", 400, -32602, "kind"},
      {"/public/get_instruments?currency=BTC&expired=no", 400, -32602, "expired"},
      {"/public/get_order_book?instrument_name=BTC-PERPETUAL", 400, -32601, "<none>"},
      {"/private/get_positions?currency=BTC", 401, 13009, "<none>"},
  };
  for (const Refusal& k : refusals) {
    SCOPED_TRACE(k.target);
    simdjson::dom::parser pr;
    const simdjson::dom::element e = dfk_body(pr, rig.get(k.target), k.status)["error"];
    EXPECT_EQ(int64_t(e["code"]), k.code);
    simdjson::dom::element data;
    EXPECT_EQ(e["data"].get(data) == simdjson::SUCCESS ? dfk_string(data, "param") : "<none>",
              k.param);
  }
  BlockingHttpOptions o;
  o.ca_file = rig.dir.file("ca.pem");
  EXPECT_EQ(BlockingHttp(rig.fake.rest_url().substr(0, rig.fake.rest_url().find("/api/v2")), o)
                .perform("GET", "/elsewhere", "", "")
                .status,
            404);
  EXPECT_EQ(rig.fake.count_requests("GET", "/api/v2/public/get_instruments"), 14u);
}

// Scripted replies and delays land on the next requests of their path; the call log keeps
// each request with its query and status.
TEST(DeribitFake, ScriptedRestFaultsAndTheCallLog) {
  DfkRig rig(false);
  const std::string path = "/api/v2/public/get_instruments";
  rig.fake.fail_next("GET", path, 2, DeribitFake::error_reply(10028, "too_many_requests", 429));
  for (int i = 0; i < 2; ++i) {
    const HttpReply r = rig.get("/public/get_instruments?currency=BTC&kind=future&expired=false");
    EXPECT_EQ(r.status, 429);
    simdjson::dom::parser p;
    EXPECT_EQ(int64_t(p.parse(r.body)["error"]["code"]), 10028);
  }
  EXPECT_EQ(rig.get("/public/get_instruments?currency=BTC&kind=future&expired=false").status, 200);
  EXPECT_EQ(rig.get("/public/get_time").status, 200);

  rig.fake.delay_next("", "/api/v2/public/get_time", 1, 1000);
  BlockingHttpOptions hasty;
  hasty.timeout_ms = 100;
  hasty.slack_ms = 0;
  EXPECT_NE(
      BlockingHttp(rig.fake.rest_url(), hasty).perform("GET", "/public/get_time", "", "").error,
      "");
  EXPECT_EQ(rig.get("/public/get_time").error, "");

  EXPECT_EQ(rig.fake.count_calls("GET", path, {"currency=BTC", "kind=future", "expired=false"}),
            3u);
  std::vector<int> statuses;
  for (const quovix::test::FakeCall& c : rig.fake.calls()) {
    if (c.path == path) statuses.push_back(c.status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{429, 429, 200}));
  EXPECT_EQ(rig.fake.count_calls("GET", "/api/v2/public/get_time"), 3u);
}

// Tickers follow their book's touch and carry their kind's members; trades come every third
// step at the touch, one amount step each, with trade_seq counting per instrument.
TEST(DeribitFake, TickersAndTradesCarryTheirKindsMembers) {
  DfkRig rig(false);
  WsTestClient c = rig.stream();
  std::vector<std::string> channels;
  for (const char* name : {kDfkPerp, kDfkDated, kDfkCall}) {
    for (const char* kind : {"book", "ticker", "trades"}) {
      channels.push_back(std::string(kind) + "." + name + ".100ms");
    }
  }
  ASSERT_TRUE(c.send_text(dfk_request("1000", "public/subscribe", dfk_channels(channels))));
  EXPECT_EQ(dfk_next(c).result_list, channels);
  std::map<std::string, DfkBook> books;
  std::map<std::string, std::map<std::string, std::string>> last_ticker;
  std::map<std::string, std::vector<std::map<std::string, std::string>>> trades;
  const auto take = [&](const DfkMsg& m) {
    if (m.is_book()) {
      books[m.instrument].apply(m);
      return;
    }
    const auto f = dfk_data_fields(m.raw);
    const std::string name = f.at("instrument_name");
    const DfkBook& b = books[name];
    const int64_t bid = b.bids.begin()->first, ask = b.asks.begin()->first;
    if (m.channel.starts_with("ticker.")) {
      EXPECT_EQ(dfk_field_e8(f, "best_bid_price"), bid) << name;
      EXPECT_EQ(dfk_field_e8(f, "best_ask_price"), ask) << name;
      EXPECT_EQ(f.at("state"), "open");
      last_ticker[name] = f;
      return;
    }
    ASSERT_TRUE(m.channel.starts_with("trades.")) << m.raw;
    const int64_t price = dfk_field_e8(f, "price");
    EXPECT_EQ(price, f.at("direction") == "sell" ? bid : ask) << m.raw;
    EXPECT_TRUE(f.at("direction") == "sell" || f.at("direction") == "buy");
    trades[name].push_back(f);
  };
  for (int i = 0; i < 6; ++i) take(dfk_next(c));  // three snapshots, three first tickers
  for (int s = 0; s < 6; ++s) {
    rig.fake.step();
    for (const DfkMsg& m : dfk_until_answer(c)) take(m);
  }
  const std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>>
      members = {
          {kDfkPerp,
           {{"funding_8h", "current_funding", "mark_price", "index_price"},
            {"mark_iv", "greeks.delta", "underlying_price"}}},
          {kDfkDated,
           {{"mark_price", "index_price", "estimated_delivery_price"},
            {"funding_8h", "current_funding", "mark_iv"}}},
          {kDfkCall,
           {{"mark_iv", "bid_iv", "ask_iv", "greeks.delta", "greeks.vega", "underlying_price",
             "underlying_index"},
            {"funding_8h", "current_funding"}}},
      };
  for (const auto& [name, has] : members) {
    SCOPED_TRACE(name);
    const auto& f = last_ticker.at(name);
    for (const std::string& k : has.first) EXPECT_EQ(f.count(k), 1u) << k;
    for (const std::string& k : has.second) EXPECT_EQ(f.count(k), 0u) << k;
    ASSERT_EQ(trades[name].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& t = trades[name][i];
      EXPECT_EQ(t.at("trade_seq"), std::to_string(i + 1));
      EXPECT_FALSE(t.at("trade_id").empty());
      EXPECT_EQ(t.count("iv"), name == kDfkCall ? 1u : 0u);
    }
    EXPECT_NE(trades[name][0].at("trade_id"), trades[name][1].at("trade_id"));
  }
  // The option's underlying is the perpetual's mark.
  EXPECT_EQ(dfk_field_e8(last_ticker.at(kDfkCall), "underlying_price"),
            dfk_field_e8(last_ticker.at(kDfkPerp), "mark_price"));
  EXPECT_EQ(dfk_field_e8(trades[kDfkCall][0], "amount"), 10'000'000);  // one step of 0.1
  EXPECT_EQ(dfk_field_e8(trades[kDfkPerp][0], "amount"), 1'000'000'000);
  EXPECT_EQ(rig.fake.trades_sent(), 6u);
}

// ---- the account ------------------------------------------------------------------------

// One frame kept with its parser.
struct DfkDoc {
  explicit DfkDoc(std::string text)
      : raw(std::move(text)), parser(std::make_shared<simdjson::dom::parser>()) {
    if (parser->parse(raw).get(root) != simdjson::SUCCESS) ADD_FAILURE() << "not JSON: " << raw;
  }
  simdjson::dom::element result() const { return root["result"]; }
  int64_t error_code() const {
    int64_t c = 0;
    return root["error"]["code"].get_int64().get(c) == simdjson::SUCCESS ? c : 0;
  }
  std::string error_message() const { return dfk_string(root["error"], "message"); }
  std::string channel() const { return dfk_string(root["params"], "channel"); }
  simdjson::dom::element data() const { return root["params"]["data"]; }
  std::string raw;
  std::shared_ptr<simdjson::dom::parser> parser;
  simdjson::dom::element root;
};

constexpr const char* kDfkOrders = "user.orders.future.BTC.raw";
constexpr const char* kDfkTrades = "user.trades.future.BTC.raw";
constexpr const char* kDfkPortfolio = "user.portfolio.BTC";

// A private connection as a client of the account uses it: each request carries the access
// token; the notifications that arrive before a reply are kept for notifications().
class DfkPrivate {
 public:
  explicit DfkPrivate(const DfkRig& rig) : ws(rig.stream()) {}

  DfkDoc call(const std::string& method, const std::string& members = "", bool token = true,
              const std::string& id = {}) {
    const std::string rid = id.empty() ? std::to_string(++next_id_) : id;
    std::string params = "{" + members;
    if (token && !access.empty()) {
      params += std::string(members.empty() ? "" : ",") + "\"access_token\":\"" + access + "\"";
    }
    EXPECT_TRUE(ws.send_text(dfk_request(rid, method, params + "}")));
    for (int i = 0; i < 1000; ++i) {
      const std::optional<std::string> f = ws.next();
      if (!f) break;
      DfkDoc d(*f);
      simdjson::dom::element v;
      if (d.root["id"].get(v) == simdjson::SUCCESS && simdjson::to_string(v) == rid) return d;
      if (dfk_string(d.root, "method") == "subscription") pending_.push_back(std::move(d));
    }
    ADD_FAILURE() << "no reply to " << method;
    return DfkDoc("{}");
  }
  // public/auth by client_signature: the hex HMAC-SHA256 under secret of timestamp \n
  // nonce \n data (the test support's own HMAC); the error code, 0 when accepted.
  int64_t signed_auth(const std::string& secret, const std::string& client_id = "drb-test-id",
                      const std::string& data = "") {
    const int64_t ts = quovix::test::fake_wall_ms();
    const std::string nonce = "dfk" + std::to_string(ts);
    const std::string sig =
        quovix::test::hmac_sha256_hex(secret, std::to_string(ts) + "\n" + nonce + "\n" + data);
    const DfkDoc r = call("public/auth",
                          "\"grant_type\":\"client_signature\",\"client_id\":\"" + client_id +
                              "\",\"timestamp\":" + std::to_string(ts) + ",\"signature\":\"" +
                              sig + "\",\"nonce\":\"" + nonce + "\",\"data\":\"" + data + "\"",
                          false);
    if (r.error_code() == 0) access = dfk_string(r.result(), "access_token");
    return r.error_code();
  }
  bool auth(const std::string& secret = "drb-test-secret") {
    const DfkDoc r = call("public/auth",
                          "\"grant_type\":\"client_credentials\",\"client_id\":\"drb-test-id\","
                          "\"client_secret\":\"" +
                              secret + "\"",
                          false);
    if (r.error_code() != 0) return false;
    access = dfk_string(r.result(), "access_token");
    refresh = dfk_string(r.result(), "refresh_token");
    return true;
  }
  // The user-channel notifications so far: a public/test answered means every earlier one is
  // here.
  std::vector<DfkDoc> notifications() {
    call("public/test", "", false);
    std::vector<DfkDoc> out;
    out.swap(pending_);
    return out;
  }
  DfkDoc subscribe(const std::vector<std::string>& channels) {
    const std::string list = dfk_channels(channels);
    return call("private/subscribe", list.substr(1, list.size() - 2));
  }

  WsTestClient ws;
  std::string access, refresh;

 private:
  int next_id_ = 100;
  std::vector<DfkDoc> pending_;
};

// The best bid and ask of a book, from a snapshot on a connection of its own.
std::pair<int64_t, int64_t> dfk_touch(const DfkRig& rig, const std::string& name) {
  WsTestClient c = rig.stream();
  EXPECT_TRUE(
      c.send_text(dfk_request("1", "public/subscribe", dfk_channels({"book." + name + ".100ms"}))));
  dfk_next(c);
  const DfkMsg m = dfk_next(c);
  if (m.bids.empty() || m.asks.empty()) {
    ADD_FAILURE() << "no snapshot: " << m.raw;
    return {0, 0};
  }
  return {m.bids.front().price, m.asks.front().price};
}

std::string dfk_order(const std::string& name, const std::string& rest) {
  return "\"instrument_name\":\"" + name + "\"," + rest;
}

// Tokens: the client's credentials give an access and a refresh token, private methods take
// The client_signature grant of https://docs.deribit.com/api-reference/authentication/public-auth:
// client_id, timestamp and a signature of timestamp, nonce and data under the secret, which
// itself never travels; any other signer is refused with 13004 "invalid_credentials".
TEST(DeribitFakeAccount, ClientSignatureLoginIsChecked) {
  DfkRig rig(false);
  DfkPrivate s(rig);
  EXPECT_EQ(s.signed_auth("wrong"), 13004);
  EXPECT_EQ(s.signed_auth("drb-test-secret", "other-id"), 13004);
  EXPECT_EQ(rig.fake.signature_auths(), 0u);
  EXPECT_EQ(s.signed_auth("drb-test-secret"), 0);
  EXPECT_EQ(s.signed_auth("drb-test-secret", "drb-test-id", "some data"), 0);
  EXPECT_EQ(rig.fake.signature_auths(), 2u);
  EXPECT_EQ(rig.fake.auth_refusals(), 2u);
  // The signed login's token opens the private methods.
  EXPECT_EQ(s.call("private/get_positions", "\"currency\":\"BTC\"").error_code(), 0);
  EXPECT_EQ(rig.fake.count_calls("WS", "public/auth", {"grant_type=client_signature"}), 4u);
}

// only a live access token, a refresh token serves once, and both expire with the clock.
TEST(DeribitFakeAccount, AuthenticationRefreshAndExpiry) {
  DfkRig rig(false);
  DfkPrivate s(rig);
  EXPECT_EQ(s.call("private/get_positions", "\"currency\":\"BTC\"").error_code(), 13009);
  EXPECT_FALSE(s.auth("wrong"));
  EXPECT_EQ(s.call("public/auth", "\"grant_type\":\"password\"", false).error_code(), -32602);
  ASSERT_TRUE(s.auth());
  const DfkDoc first = s.call("public/auth",
                              "\"grant_type\":\"client_credentials\",\"client_id\":\"drb-test-id\","
                              "\"client_secret\":\"drb-test-secret\"",
                              false);
  EXPECT_EQ(int64_t(first.result()["expires_in"]), 10);
  EXPECT_EQ(dfk_string(first.result(), "token_type"), "bearer");
  EXPECT_NE(dfk_string(first.result(), "scope"), "<none>");
  EXPECT_NE(dfk_string(first.result(), "access_token"), s.access);

  const std::string refresh = s.refresh;
  EXPECT_EQ(s.call("private/get_positions", "\"currency\":\"BTC\"").error_code(), 0);
  const std::string stale = s.access;
  s.access = "made-up";
  EXPECT_EQ(s.call("private/get_positions", "\"currency\":\"BTC\"").error_code(), 13009);
  s.access = stale;

  const std::string refresh_params =
      "\"grant_type\":\"refresh_token\",\"refresh_token\":\"" + refresh + "\"";
  const DfkDoc renewed = s.call("public/auth", refresh_params, false);
  ASSERT_EQ(renewed.error_code(), 0) << renewed.raw;
  EXPECT_NE(dfk_string(renewed.result(), "access_token"), stale);
  EXPECT_EQ(s.call("public/auth", refresh_params, false).error_code(), 13004);  // used up

  // Ten seconds on: every token given so far is dead.
  rig.fake.advance_clock(10'001);
  EXPECT_EQ(s.call("private/get_positions", "\"currency\":\"BTC\"").error_code(), 13009);
  s.access = dfk_string(renewed.result(), "access_token");
  EXPECT_EQ(s.call("private/get_positions", "\"currency\":\"BTC\"").error_code(), 13009);

  rig.fake.refuse_auth(1);
  EXPECT_FALSE(s.auth());
  EXPECT_TRUE(s.auth());
  EXPECT_EQ(s.call("private/get_positions", "\"currency\":\"BTC\"").error_code(), 0);

  EXPECT_EQ(rig.fake.auths(), 3u);
  EXPECT_EQ(rig.fake.refreshes(), 1u);
  EXPECT_EQ(rig.fake.auth_refusals(), 3u);  // wrong secret, used refresh token, scripted
  EXPECT_EQ(rig.fake.private_links(), 1u);
  for (const quovix::test::FakeCall& c : rig.fake.calls()) {
    EXPECT_EQ(c.params.find("drb-test-secret"), std::string::npos) << c.params;
    EXPECT_EQ(c.params.find(s.access), std::string::npos) << c.params;
    EXPECT_EQ(c.params.find(refresh), std::string::npos) << c.params;
  }
  EXPECT_EQ(rig.fake.count_calls("WS", "private/get_positions", {"currency=BTC"}), 6u);
}

class DeribitFakeCrossing : public ::testing::TestWithParam<bool> {};

// A buy through the touch: the reply (its string id echoed) holds the filled order and its
// taker trade at the ask, then user.orders, user.trades and user.portfolio tell the same.
TEST_P(DeribitFakeCrossing, ReplyThenOrderTradeAndPortfolioNotifications) {
  DfkRig rig(GetParam());
  const int64_t ask = dfk_touch(rig, kDfkPerp).second;
  DfkPrivate s(rig);
  ASSERT_TRUE(s.auth());
  const std::vector<std::string> wanted = {kDfkOrders, "user.orders.perpetual.BTC.raw", kDfkTrades,
                                           kDfkPortfolio, "user.portfolio.XRP"};
  EXPECT_EQ(s.subscribe(wanted).result().get_array().size(), 3u);
  const std::vector<DfkDoc> at_once = s.notifications();
  ASSERT_EQ(at_once.size(), 1u);
  EXPECT_EQ(at_once[0].channel(), kDfkPortfolio);
  EXPECT_EQ(dfk_e8(at_once[0].data()["balance"]), 250'000'000);

  const int64_t price = ask + 10 * 50'000'000;  // ten ticks through
  const DfkDoc r = s.call(
      "private/buy",
      dfk_order(kDfkPerp, "\"contracts\":3,\"type\":\"limit\",\"price\":" +
                              quovix::test::fake_text(price, 1) + ",\"label\":\"qv0000000000a1\""),
      true, "\"nqv0000000000a1\"");
  ASSERT_EQ(r.error_code(), 0) << r.raw;
  EXPECT_EQ(simdjson::to_string(r.root["id"]), "\"nqv0000000000a1\"");
  const simdjson::dom::element order = r.result()["order"];
  EXPECT_EQ(dfk_string(order, "order_state"), "filled");
  EXPECT_EQ(dfk_string(order, "label"), "qv0000000000a1");
  EXPECT_EQ(dfk_string(order, "direction"), "buy");
  EXPECT_EQ(dfk_e8(order["amount"]), 3'000'000'000);  // three contracts of 10 USD
  EXPECT_EQ(dfk_e8(order["filled_amount"]), 3'000'000'000);
  EXPECT_EQ(dfk_e8(order["average_price"]), ask);
  const simdjson::dom::array trades = r.result()["trades"];
  ASSERT_EQ(trades.size(), 1u);
  const simdjson::dom::element t = trades.at(0);
  EXPECT_EQ(dfk_e8(t["price"]), ask);
  EXPECT_EQ(dfk_string(t, "liquidity"), "T");
  EXPECT_EQ(dfk_string(t, "order_id"), dfk_string(order, "order_id"));
  EXPECT_EQ(dfk_string(t, "fee_currency"), "BTC");
  // 30 USD x 0.0005 over the price, in BTC.
  const int64_t fee = static_cast<int64_t>(__int128(3'000'000'000) * 50'000 / ask);
  EXPECT_EQ(dfk_e8(t["fee"]), fee);
  for (const char* k : {"trade_id", "instrument_name", "direction", "amount", "timestamp",
                        "trade_seq", "state", "mark_price", "index_price"}) {
    EXPECT_EQ(t[k].error(), simdjson::SUCCESS) << k;
  }

  const std::vector<DfkDoc> after = s.notifications();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].channel(), kDfkOrders);
  EXPECT_EQ(dfk_string(after[0].data(), "order_state"), "filled");
  EXPECT_EQ(dfk_string(after[0].data(), "order_id"), dfk_string(order, "order_id"));
  EXPECT_GT(int64_t(after[0].data()["last_update_timestamp"]), 0);
  EXPECT_EQ(after[1].channel(), kDfkTrades);
  const simdjson::dom::array pushed = after[1].data();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(dfk_string(pushed.at(0), "trade_id"), dfk_string(t, "trade_id"));
  EXPECT_EQ(after[2].channel(), kDfkPortfolio);
  EXPECT_EQ(dfk_e8(after[2].data()["balance"]), 250'000'000 - fee);
  EXPECT_EQ(rig.fake.position(kDfkPerp), 3'000'000'000);
  EXPECT_EQ(rig.fake.trades().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, DeribitFakeCrossing, ::testing::Bool());

// Each order's outcome against the touch: what rests, what takes, what is refused.
TEST(DeribitFakeAccount, OrderOutcomesAgainstTheTouch) {
  DfkRig rig(false);
  const auto [bid, ask] = dfk_touch(rig, kDfkPerp);
  const int64_t tick = 50'000'000;
  const auto px = [](int64_t v) { return quovix::test::fake_text(v, 1); };
  DfkPrivate s(rig);
  ASSERT_TRUE(s.auth());
  struct Case {
    const char* name;
    std::string method, params;
    int64_t code;  // 0: a result
    std::string state;
    int64_t price;  // the order's price afterwards
    std::size_t trades;
  } cases[] = {
      {"resting limit", "private/buy", "\"amount\":10,\"price\":" + px(bid - tick), 0, "open",
       bid - tick, 0},
      {"post-only taking, refused", "private/buy",
       "\"amount\":10,\"price\":" + px(ask) + ",\"post_only\":true,\"reject_post_only\":true",
       11054, "", 0, 0},
      {"post-only taking, moved off the touch", "private/sell",
       "\"amount\":10,\"price\":" + px(bid) + ",\"post_only\":true", 0, "open", bid + tick, 0},
      {"ioc that does not cross", "private/buy",
       "\"amount\":10,\"price\":" + px(bid) + ",\"time_in_force\":\"immediate_or_cancel\"", 0,
       "cancelled", bid, 0},
      {"market sell", "private/sell", "\"amount\":20,\"type\":\"market\"", 0, "filled", bid, 1},
      {"limit at the ask", "private/buy", "\"amount\":20,\"price\":" + px(ask), 0, "filled", ask,
       1},
      {"amount and contracts differ", "private/buy",
       "\"amount\":10,\"contracts\":2,\"price\":" + px(bid), -32602, "", 0, 0},
      {"limit without a price", "private/buy", "\"amount\":10", -32602, "", 0, 0},
      {"long label", "private/buy",
       "\"amount\":10,\"price\":" + px(bid) + ",\"label\":\"" + std::string(65, 'x') + "\"", -32602,
       "", 0, 0},
      {"bad time in force", "private/buy",
       "\"amount\":10,\"price\":" + px(bid) + ",\"time_in_force\":\"forever\"", -32602, "", 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const DfkDoc r = s.call(k.method, dfk_order(kDfkPerp, k.params));
    EXPECT_EQ(r.error_code(), k.code) << r.raw;
    if (k.code != 0) continue;
    const simdjson::dom::element o = r.result()["order"];
    EXPECT_EQ(dfk_string(o, "order_state"), k.state);
    EXPECT_EQ(dfk_e8(o["price"]), k.price);
    EXPECT_EQ(simdjson::dom::array(r.result()["trades"]).size(), k.trades);
  }
  EXPECT_EQ(s.call("private/buy", dfk_order("BTC-NOPE", "\"amount\":10,\"price\":1")).error_code(),
            -32602);
  EXPECT_EQ(rig.fake.open_orders().size(), 2u);
  EXPECT_EQ(rig.fake.position(kDfkPerp), 0);  // sold 20, bought 20
}

// Edit keeps the order id and moves amount and price (through the touch it trades); cancel
// by id, label and instrument each end only what they name.
TEST(DeribitFakeAccount, EditAndTheCancels) {
  DfkRig rig(false);
  const auto [bid, ask] = dfk_touch(rig, kDfkPerp);
  const auto px = [](int64_t v) { return quovix::test::fake_text(v, 1); };
  DfkPrivate s(rig);
  ASSERT_TRUE(s.auth());
  ASSERT_EQ(s.subscribe({kDfkOrders}).error_code(), 0);
  std::vector<std::string> ids;
  for (const char* label : {"qvaaaa", "qvaaaa", "qvbbbb"}) {
    const DfkDoc r = s.call("private/buy",
                            dfk_order(kDfkPerp, "\"amount\":10,\"price\":" + px(bid - 100'000'000) +
                                                    ",\"label\":\"" + label + "\""));
    ids.push_back(dfk_string(r.result()["order"], "order_id"));
  }
  ids.push_back(dfk_string(
      s.call("private/sell", dfk_order(kDfkEth, "\"amount\":1,\"price\":9000,\"label\":\"qvaaaa\""))
          .result()["order"],
      "order_id"));
  s.notifications();

  const DfkDoc e = s.call("private/edit", "\"order_id\":\"" + ids[0] +
                                              "\",\"amount\":30,\"price\":" + px(bid - 50'000'000));
  ASSERT_EQ(e.error_code(), 0) << e.raw;
  EXPECT_EQ(dfk_string(e.result()["order"], "order_id"), ids[0]);
  EXPECT_EQ(dfk_e8(e.result()["order"]["amount"]), 3'000'000'000);
  EXPECT_EQ(dfk_e8(e.result()["order"]["price"]), bid - 50'000'000);
  EXPECT_TRUE(bool(e.result()["order"]["replaced"]));
  const DfkDoc through = s.call(
      "private/edit", "\"order_id\":\"" + ids[0] + "\",\"contracts\":3,\"price\":" + px(ask));
  EXPECT_EQ(dfk_string(through.result()["order"], "order_state"), "filled");
  EXPECT_EQ(simdjson::dom::array(through.result()["trades"]).size(), 1u);
  EXPECT_EQ(s.call("private/edit", "\"order_id\":\"" + ids[0] + "\",\"amount\":10").error_code(),
            11044);
  EXPECT_EQ(s.call("private/edit", "\"order_id\":\"404\",\"amount\":10").error_code(), 10004);
  const std::vector<DfkDoc> edits = s.notifications();
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(dfk_string(edits[1].data(), "order_state"), "filled");

  const DfkDoc c = s.call("private/cancel", "\"order_id\":\"" + ids[2] + "\"");
  EXPECT_EQ(dfk_string(c.result(), "order_state"), "cancelled");
  EXPECT_EQ(dfk_string(c.result(), "cancel_reason"), "user_request");
  EXPECT_EQ(s.call("private/cancel", "\"order_id\":\"" + ids[2] + "\"").error_code(), 11044);
  EXPECT_EQ(s.call("private/cancel", "\"order_id\":\"404\"").error_code(), 10004);

  // qvaaaa: one BTC order left open (the other filled) and the ETH one.
  EXPECT_EQ(
      int64_t(
          s.call("private/cancel_by_label", "\"label\":\"qvaaaa\",\"currency\":\"BTC\"").result()),
      1);
  EXPECT_EQ(int64_t(s.call("private/cancel_by_label", "\"label\":\"qvaaaa\"").result()), 1);
  EXPECT_EQ(int64_t(s.call("private/cancel_by_label", "\"label\":\"qvaaaa\"").result()), 0);
  const std::vector<DfkDoc> cancels = s.notifications();
  ASSERT_EQ(cancels.size(), 2u);  // the ETH cancel is not on the BTC futures channel
  for (const DfkDoc& d : cancels) EXPECT_EQ(dfk_string(d.data(), "order_state"), "cancelled");

  for (int i = 0; i < 2; ++i) {
    s.call("private/sell", dfk_order(kDfkPerp, "\"amount\":10,\"price\":" + px(ask + 50'000'000)));
  }
  EXPECT_EQ(int64_t(s.call("private/cancel_all_by_instrument",
                           "\"instrument_name\":\"" + std::string(kDfkPerp) + "\"")
                        .result()),
            2);
  EXPECT_TRUE(rig.fake.open_orders().empty());
}

class DeribitFakeCancelOnDisconnect : public ::testing::TestWithParam<int> {};

// A connection with cancel-on-disconnect ends (the client leaves, or the fake closes or resets
// it): its open orders alone are cancelled and announced on the others; one without it keeps
// its orders.
TEST_P(DeribitFakeCancelOnDisconnect, ADroppedConnectionCancelsItsOrders) {
  DfkRig rig(false);
  const int64_t bid = dfk_touch(rig, kDfkPerp).first;
  const std::string price = quovix::test::fake_text(bid - 200'000'000, 1);
  DfkPrivate watcher(rig);
  ASSERT_TRUE(watcher.auth());
  ASSERT_EQ(watcher.subscribe({"user.orders.any.any.raw"}).error_code(), 0);
  DfkPrivate keeper(rig);
  ASSERT_TRUE(keeper.auth());
  const std::string kept =
      dfk_string(keeper.call("private/buy", dfk_order(kDfkPerp, "\"amount\":10,\"price\":" + price))
                     .result()["order"],
                 "order_id");
  std::string gone;
  {
    auto leaver = std::make_unique<DfkPrivate>(rig);
    ASSERT_TRUE(leaver->auth());
    EXPECT_EQ(leaver->call("private/enable_cancel_on_disconnect", "\"scope\":\"connection\"")
                  .result()
                  .get_string()
                  .value_unsafe(),
              "ok");
    gone = dfk_string(
        leaver->call("private/buy", dfk_order(kDfkPerp, "\"amount\":20,\"price\":" + price))
            .result()["order"],
        "order_id");
    EXPECT_EQ(rig.fake.cancel_on_disconnect_links(), 1u);
    watcher.notifications();
    switch (GetParam()) {
      case 0:
        leaver.reset();
        break;
      case 1:
        rig.fake.drop_private(false);
        break;
      default:
        rig.fake.drop_private(true);
        break;
    }
  }
  if (GetParam() != 0) {
    // The fake's own drop ends every authenticated link, the watcher's too: ask on a new one.
    ASSERT_TRUE(quovix::test::eventually([&] { return rig.fake.disconnect_cancels() == 1; }));
    DfkPrivate again(rig);
    ASSERT_TRUE(again.auth());
    const DfkDoc open = again.call("private/get_open_orders_by_currency", "\"currency\":\"BTC\"");
    ASSERT_EQ(simdjson::dom::array(open.result()).size(), 1u);
    EXPECT_EQ(dfk_string(simdjson::dom::array(open.result()).at(0), "order_id"), kept);
    return;
  }
  ASSERT_TRUE(quovix::test::eventually([&] { return rig.fake.disconnect_cancels() == 1; }));
  const std::vector<DfkDoc> told = watcher.notifications();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(dfk_string(told[0].data(), "order_id"), gone);
  EXPECT_EQ(dfk_string(told[0].data(), "order_state"), "cancelled");
  EXPECT_EQ(dfk_string(told[0].data(), "cancel_reason"), "cancel_on_disconnect");
  const DfkDoc open = watcher.call("private/get_open_orders_by_currency", "\"currency\":\"BTC\"");
  ASSERT_EQ(simdjson::dom::array(open.result()).size(), 1u);
  EXPECT_EQ(dfk_string(simdjson::dom::array(open.result()).at(0), "order_id"), kept);
  EXPECT_EQ(rig.fake.private_links(), 2u);
}

INSTANTIATE_TEST_SUITE_P(ClientLeavesFakeClosesFakeResets, DeribitFakeCancelOnDisconnect,
                         ::testing::Values(0, 1, 2));

// Open orders, positions and summaries after trades on both currencies and an option.
TEST(DeribitFakeAccount, OpenOrdersPositionsAndSummaries) {
  DfkRig rig(false);
  const auto [bid, ask] = dfk_touch(rig, kDfkPerp);
  DfkPrivate s(rig);
  ASSERT_TRUE(s.auth());
  const auto px = [](int64_t v) { return quovix::test::fake_text(v, 1); };
  s.call("private/buy", dfk_order(kDfkPerp, "\"amount\":50,\"type\":\"market\""));
  s.call("private/sell", dfk_order(kDfkPerp, "\"amount\":20,\"type\":\"market\""));
  s.call("private/sell", dfk_order(kDfkDated, "\"amount\":10,\"type\":\"market\""));
  s.call("private/buy", dfk_order(kDfkCall, "\"amount\":0.5,\"type\":\"market\""));
  const std::string resting = dfk_string(
      s.call("private/buy", dfk_order(kDfkPerp, "\"amount\":10,\"price\":" + px(bid - 100'000'000) +
                                                    ",\"label\":\"qvcccc\""))
          .result()["order"],
      "order_id");
  s.call("private/sell", dfk_order(kDfkEth, "\"amount\":1,\"price\":9000"));

  const DfkDoc open = s.call("private/get_open_orders_by_currency", "\"currency\":\"BTC\"");
  const simdjson::dom::array orders = open.result();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(dfk_string(orders.at(0), "order_id"), resting);
  EXPECT_EQ(dfk_string(orders.at(0), "label"), "qvcccc");
  EXPECT_EQ(dfk_e8(orders.at(0)["filled_amount"]), 0);
  EXPECT_EQ(simdjson::dom::array(
                s.call("private/get_open_orders_by_currency", "\"currency\":\"ETH\"").result())
                .size(),
            1u);

  struct Want {
    std::string direction;
    int64_t size, average;
  };
  std::map<std::string, Want> want = {
      {kDfkPerp, {"buy", 3'000'000'000, ask}},
      {kDfkDated, {"sell", -1'000'000'000, 0}},
      {kDfkCall, {"buy", 50'000'000, 0}},
  };
  const DfkDoc pos = s.call("private/get_positions", "\"currency\":\"BTC\"");
  std::map<std::string, simdjson::dom::element> by_name;
  for (const simdjson::dom::element p : simdjson::dom::array(pos.result())) {
    by_name[dfk_string(p, "instrument_name")] = p;
  }
  ASSERT_EQ(by_name.size(), 3u);
  for (const auto& [name, w] : want) {
    SCOPED_TRACE(name);
    const simdjson::dom::element p = by_name.at(name);
    EXPECT_EQ(dfk_string(p, "direction"), w.direction);
    EXPECT_EQ(dfk_e8(p["size"]), w.size);
    EXPECT_EQ(rig.fake.position(name), w.size);
    if (w.average != 0) {
      EXPECT_EQ(dfk_e8(p["average_price"]), w.average);
    }
    EXPECT_GT(dfk_e8(p["average_price"]), 0);
    EXPECT_EQ(dfk_string(p, "kind"), name == kDfkCall ? "option" : "future");
  }
  EXPECT_EQ(
      simdjson::dom::array(
          s.call("private/get_positions", "\"currency\":\"BTC\",\"kind\":\"option\"").result())
          .size(),
      1u);
  EXPECT_TRUE(simdjson::dom::array(s.call("private/get_positions", "\"currency\":\"ETH\"").result())
                  .size() == 0u);

  const DfkDoc sums = s.call("private/get_account_summaries");
  const simdjson::dom::array rows = sums.result()["summaries"];
  ASSERT_EQ(rows.size(), 2u);
  for (const simdjson::dom::element r : rows) {
    const std::string currency = dfk_string(r, "currency");
    SCOPED_TRACE(currency);
    for (const char* k : {"balance", "equity", "available_funds", "initial_margin",
                          "maintenance_margin", "margin_balance"}) {
      EXPECT_TRUE(r[k].is_number()) << k;
    }
    EXPECT_EQ(dfk_e8(r["balance"]), rig.fake.balance(currency));
    EXPECT_EQ(dfk_e8(r["available_funds"]), dfk_e8(r["equity"]) - dfk_e8(r["initial_margin"]));
  }
  EXPECT_EQ(dfk_string(rows.at(0), "currency"), "BTC");
  EXPECT_GT(dfk_e8(rows.at(0)["initial_margin"]), 0);
  // Fees and the option's premium came off the BTC balance.
  EXPECT_LT(dfk_e8(rows.at(0)["balance"]), 250'000'000);
  EXPECT_EQ(dfk_e8(rows.at(1)["balance"]), 4'000'000'000);
}

// The history by window (both ends in), kind, count and sort; a missed fill is in it but
// on no connection, whose links it ends.
TEST(DeribitFakeAccount, TradeHistoryWindowCountAndSort) {
  DfkRig rig(false);
  const auto [bid, ask] = dfk_touch(rig, kDfkPerp);
  DfkPrivate s(rig);
  ASSERT_TRUE(s.auth());
  ASSERT_EQ(s.subscribe({kDfkTrades}).error_code(), 0);
  s.notifications();
  std::vector<int64_t> times;
  for (int i = 0; i < 4; ++i) {
    s.call("private/buy", dfk_order(kDfkPerp, "\"amount\":10,\"price\":" +
                                                  quovix::test::fake_text(bid - 50'000'000, 1)));
    const quovix::test::DeribitFakeTrade t = rig.fake.fill(kDfkPerp);
    ASSERT_FALSE(t.trade_id.empty());
    EXPECT_EQ(t.liquidity, "M");
    EXPECT_EQ(t.price, bid - 50'000'000);
    times.push_back(t.timestamp);
    rig.fake.advance_clock(1000);
  }
  EXPECT_EQ(s.notifications().size(), 4u);
  EXPECT_TRUE(rig.fake.fill(kDfkPerp).trade_id.empty());  // nothing rests
  // Nor does a missed fill make one: it closes no connection either.
  EXPECT_TRUE(rig.fake.missed_fill(kDfkPerp).trade_id.empty());
  EXPECT_EQ(rig.fake.private_links(), 1u);

  const auto page = [&](const std::string& extra, const std::string& kind = "any") {
    return s.call("private/get_user_trades_by_currency_and_time",
                  "\"currency\":\"BTC\",\"kind\":\"" + kind +
                      "\",\"start_timestamp\":" + std::to_string(times[1]) +
                      ",\"end_timestamp\":" + std::to_string(times[3]) + extra);
  };
  struct Query {
    const char* name;
    std::string extra;
    std::vector<int> which;  // indexes into times
    bool has_more;
  } queries[] = {
      {"asc", ",\"count\":10,\"sorting\":\"asc\",\"historical\":false", {1, 2, 3}, false},
      {"count 2", ",\"count\":2,\"sorting\":\"asc\"", {1, 2}, true},
      {"desc", ",\"count\":2,\"sorting\":\"desc\"", {3, 2}, true},
      {"count 3", ",\"count\":3", {1, 2, 3}, false},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.name);
    const DfkDoc r = page(q.extra);
    ASSERT_EQ(r.error_code(), 0) << r.raw;
    std::vector<int64_t> got, expected;
    for (const simdjson::dom::element t : simdjson::dom::array(r.result()["trades"])) {
      got.push_back(int64_t(t["timestamp"]));
    }
    for (const int i : q.which) expected.push_back(times[static_cast<std::size_t>(i)]);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(bool(r.result()["has_more"]), q.has_more);
  }
  EXPECT_EQ(page(",\"count\":1001").error_code(), -32602);
  EXPECT_EQ(simdjson::dom::array(page("", "option").result()["trades"]).size(), 0u);

  // A fill while nobody hears of it: only the history has it.
  s.call("private/sell", dfk_order(kDfkPerp, "\"amount\":10,\"price\":" +
                                                 quovix::test::fake_text(ask + 50'000'000, 1)));
  const quovix::test::DeribitFakeTrade missed = rig.fake.missed_fill(kDfkPerp);
  ASSERT_FALSE(missed.trade_id.empty());
  EXPECT_FALSE(missed.announced);
  ASSERT_TRUE(s.ws.wait_end());
  ASSERT_TRUE(quovix::test::eventually([&] { return rig.fake.private_links() == 0; }));
  DfkPrivate back(rig);
  ASSERT_TRUE(back.auth());
  const DfkDoc r = back.call(
      "private/get_user_trades_by_currency_and_time",
      "\"currency\":\"BTC\",\"start_timestamp\":" + std::to_string(missed.timestamp) +
          ",\"end_timestamp\":" + std::to_string(missed.timestamp) + ",\"sorting\":\"asc\"");
  const simdjson::dom::array trades = r.result()["trades"];
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(dfk_string(trades.at(0), "trade_id"), missed.trade_id);
  EXPECT_EQ(dfk_string(trades.at(0), "direction"), "sell");
}

// The REST cancel takes only the account's deri-hmac-sha256 signature
// (https://docs.deribit.com/articles/authentication: "Authorization: deri-hmac-sha256
// id=ClientId,ts=Timestamp,sig=Signature,nonce=Nonce", the signature over Timestamp \n
// Nonce \n RequestData, RequestData = UPPERCASE(HTTP_METHOD()) \n URI() \n RequestBody \n),
// signed here with the test support's own HMAC; Basic credentials are refused.
TEST(DeribitFakeAccount, RestCancelAllTakesTheSignatureOnly) {
  DfkRig rig(true);
  const int64_t bid = dfk_touch(rig, kDfkPerp).first;
  DfkPrivate s(rig);
  ASSERT_TRUE(s.auth());
  for (int i = 0; i < 3; ++i) {
    s.call("private/buy", dfk_order(kDfkPerp, "\"amount\":10,\"price\":" +
                                                  quovix::test::fake_text(bid - 50'000'000, 1)));
  }
  s.call("private/buy", dfk_order(kDfkDated, "\"amount\":10,\"price\":100"));
  const std::string target = "/private/cancel_all_by_instrument?instrument_name=BTC-PERPETUAL";
  const std::string uri = rig.http->prefix() + target;  // as it goes on the wire
  const auto signed_header = [](const std::string& id, const std::string& secret,
                                const std::string& signed_uri, const std::string& nonce) {
    const std::string ts = std::to_string(quovix::test::fake_wall_ms());
    const std::string sig = quovix::test::hmac_sha256_hex(
        secret, ts + "\n" + nonce + "\n" + "GET\n" + signed_uri + "\n\n");
    return "Authorization: deri-hmac-sha256 id=" + id + ",ts=" + ts + ",sig=" + sig +
           ",nonce=" + nonce + "\r\n";
  };
  struct Case {
    const char* name;
    std::string headers;
    int status;
    int64_t code;  // 0: a result
  } cases[] = {
      {"no credentials", "", 401, 13009},
      {"the account's Basic credentials",
       "Authorization: Basic ZHJiLXRlc3QtaWQ6ZHJiLXRlc3Qtc2VjcmV0\r\n", 401, 13004},
      {"bearer", "Authorization: Bearer " + s.access + "\r\n", 401, 13004},
      {"another secret", signed_header("drb-test-id", "wrong", uri, "n1"), 401, 13004},
      {"another client", signed_header("other-id", "drb-test-secret", uri, "n2"), 401, 13004},
      {"signed without the base path",
       signed_header("drb-test-id", "drb-test-secret", target, "n3"), 401, 13004},
      {"no nonce", signed_header("drb-test-id", "drb-test-secret", uri, ""), 401, 13004},
      {"the account's signature", signed_header("drb-test-id", "drb-test-secret", uri, "n4"),
       200, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const HttpReply r = rig.http->perform("GET", target, k.headers, "");
    EXPECT_EQ(r.status, k.status) << r.body;
    simdjson::dom::parser p;
    const simdjson::dom::element body = p.parse(r.body);
    if (k.code != 0) {
      EXPECT_EQ(int64_t(body["error"]["code"]), k.code);
    } else {
      EXPECT_EQ(int64_t(body["result"]), 3);
    }
  }
  EXPECT_EQ(rig.fake.open_orders(kDfkPerp).size(), 0u);
  EXPECT_EQ(rig.fake.open_orders(kDfkDated).size(), 1u);
  const std::string nope = "/private/cancel_all_by_instrument?instrument_name=BTC-NOPE";
  EXPECT_EQ(rig.http
                ->perform("GET", nope,
                          signed_header("drb-test-id", "drb-test-secret", rig.http->prefix() + nope,
                                        "n5"),
                          "")
                .status,
            400);
  for (const quovix::test::FakeCall& c : rig.fake.calls()) {
    EXPECT_EQ(c.params.find("Basic"), std::string::npos) << c.params;
    EXPECT_EQ(c.params.find("deri-hmac"), std::string::npos) << c.params;
  }
}

// A scripted failure answers the next request of its method only; set_heartbeat and the
// order methods alike.
TEST(DeribitFakeAccount, AScriptedMethodFailureLandsOnce) {
  DfkRig rig(false);
  DfkPrivate s(rig);
  ASSERT_TRUE(s.auth());
  rig.fake.fail_method("private/buy", 10028, 1, "too_many_requests");
  rig.fake.fail_method("public/set_heartbeat", 11050, 1);
  const std::string buy = dfk_order(kDfkPerp, "\"amount\":10,\"price\":100");
  const DfkDoc first = s.call("private/buy", buy);
  EXPECT_EQ(first.error_code(), 10028);
  EXPECT_EQ(first.error_message(), "too_many_requests");
  EXPECT_EQ(s.call("private/buy", buy).error_code(), 0);
  EXPECT_EQ(s.call("public/set_heartbeat", "\"interval\":10", false).error_code(), 11050);
  EXPECT_EQ(s.call("public/set_heartbeat", "\"interval\":10", false).error_code(), 0);
  EXPECT_EQ(rig.fake.count_calls("WS", "private/buy"), 2u);
  EXPECT_EQ(rig.fake.orders().size(), 1u);
}

}  // namespace
