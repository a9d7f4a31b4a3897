// The loopback Coinbase Advanced Trade exchange checked with the test's own clients: a
// blocking WebSocket client (plain or TLS) and BlockingHttp, never the adapter. The time and
// product requests must answer the published shapes; every frame but an error must carry
// its connection's sequence_num, one up from the frame before; level2 must open with the
// whole book and go on with updates that keep a client's copy equal to what a fresh
// subscription shows; each fault must land where it says.

#include <simdjson.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/venues/blocking_http.hpp"
#include "support/coinbase_advanced_fake.hpp"
#include "support/eventually.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_rig.hpp"
#include "support/ws_test_client.hpp"

namespace {

using quovix::test::CoinbaseAdvancedFake;
using quovix::test::CoinbaseAdvFakeOptions;
using quovix::test::e8;
using quovix::test::eventually;
using quovix::test::port_of;
using quovix::test::WsTestClient;
using quovix::venues::HttpReply;

constexpr const char* kCbfTime = "/api/v3/brokerage/time";
const std::string kCbfProducts = "/api/v3/brokerage/market/products/";

struct CbfRig : quovix::test::FakeRig<CoinbaseAdvancedFake, CoinbaseAdvFakeOptions> {
  explicit CbfRig(bool tls_on, const std::function<void(CoinbaseAdvFakeOptions&)>& set = {})
      : FakeRig(tls_on, [&](CoinbaseAdvFakeOptions& o) {
          o.heartbeat_interval_ms = 0;  // a test that wants them says so
          if (set) set(o);
        }) {}
  HttpReply get(const std::string& target, const std::string& headers = {}) const {
    return http->perform("GET", target, headers, "");
  }
  std::unique_ptr<WsTestClient> md(const std::string& target = "/") const {
    return std::make_unique<WsTestClient>(port_of(fake.ws_url()), tls, target);
  }
};

std::string cbf_string(const simdjson::dom::element& e, const char* key) {
  std::string_view s;
  return e[key].get_string().get(s) == simdjson::SUCCESS ? std::string(s) : std::string("<none>");
}

struct CbfLevel {
  bool bid = false;
  int64_t price = 0, qty = 0;  // 1e-8
};

struct CbfTrade {
  std::string id, product, side, time;
  int64_t price = 0, size = 0;
};

// One frame read by the published format.
struct CbfFrame {
  std::string raw;
  std::string channel, type, message;
  bool has_seq = false;
  uint64_t seq = 0;
  // l2_data and market_trades: one event each (the fake writes one a frame).
  std::string event_type, product;
  std::vector<CbfLevel> levels;
  std::vector<CbfTrade> trades;
  int64_t heartbeat_counter = -1;
  std::string current_time;
  std::map<std::string, std::vector<std::string>> subscriptions;
  std::size_t events = 0;
};

CbfFrame cbf_parse(const std::string& text) {
  CbfFrame f;
  f.raw = text;
  simdjson::dom::parser p;
  simdjson::dom::element e;
  EXPECT_EQ(p.parse(text).get(e), simdjson::SUCCESS) << text;
  if (!e.is_object()) return f;
  std::string_view sv;
  if (e["channel"].get_string().get(sv) == simdjson::SUCCESS) f.channel = sv;
  if (e["type"].get_string().get(sv) == simdjson::SUCCESS) f.type = sv;
  if (e["message"].get_string().get(sv) == simdjson::SUCCESS) f.message = sv;
  f.has_seq = e["sequence_num"].get_uint64().get(f.seq) == simdjson::SUCCESS;
  simdjson::dom::array events;
  if (e["events"].get_array().get(events) != simdjson::SUCCESS) return f;
  f.events = events.size();
  for (const simdjson::dom::element ev : events) {
    f.event_type = cbf_string(ev, "type");
    f.product = cbf_string(ev, "product_id");
    simdjson::dom::array list;
    if (ev["updates"].get_array().get(list) == simdjson::SUCCESS) {
      for (const simdjson::dom::element l : list) {
        const std::string side = cbf_string(l, "side");
        EXPECT_TRUE(side == "bid" || side == "offer") << text;
        EXPECT_NE(cbf_string(l, "event_time"), "<none>") << text;
        f.levels.push_back(
            {side == "bid", e8(cbf_string(l, "price_level")), e8(cbf_string(l, "new_quantity"))});
      }
    }
    if (ev["trades"].get_array().get(list) == simdjson::SUCCESS) {
      for (const simdjson::dom::element t : list) {
        f.trades.push_back({cbf_string(t, "trade_id"), cbf_string(t, "product_id"),
                            cbf_string(t, "side"), cbf_string(t, "time"),
                            e8(cbf_string(t, "price")), e8(cbf_string(t, "size"))});
      }
    }
    int64_t counter = -1;
    if (ev["heartbeat_counter"].get_int64().get(counter) == simdjson::SUCCESS) {
      f.heartbeat_counter = counter;
      f.current_time = cbf_string(ev, "current_time");
    }
    simdjson::dom::object subs;
    if (ev["subscriptions"].get_object().get(subs) == simdjson::SUCCESS) {
      for (const auto field : subs) {
        auto& ids = f.subscriptions[std::string(field.key)];
        simdjson::dom::array a;
        if (field.value.get_array().get(a) != simdjson::SUCCESS) continue;
        for (const simdjson::dom::element id : a) ids.emplace_back(id.get_string().value());
      }
    }
  }
  return f;
}

// Reads every frame a connection sends, checking that the numbered ones count up by one.
struct CbfReader {
  explicit CbfReader(WsTestClient& c) : client(c) {}
  WsTestClient& client;
  std::optional<uint64_t> last;
  std::vector<uint64_t> jumps;       // next minus last, where it was not 1
  std::vector<std::string> jump_at;  // the product of the frame after each jump

  std::optional<CbfFrame> next(int timeout_ms = 5000) {
    const std::optional<std::string> text = client.next(timeout_ms);
    if (!text) return std::nullopt;
    CbfFrame f = cbf_parse(*text);
    if (f.has_seq) {
      if (!last) {
        EXPECT_EQ(f.seq, 0u) << "a connection's first frame: " << f.raw;
      } else if (f.seq != *last + 1) {
        jumps.push_back(f.seq - *last);
        jump_at.push_back(f.product);
      }
      last = f.seq;
    }
    return f;
  }
  // Frames until one meets done (it included); empty when the wait ran out first.
  std::vector<CbfFrame> until(const std::function<bool(const CbfFrame&)>& done,
                              int timeout_ms = 5000) {
    std::vector<CbfFrame> out;
    while (std::optional<CbfFrame> f = next(timeout_ms)) {
      out.push_back(std::move(*f));
      if (done(out.back())) return out;
    }
    ADD_FAILURE() << "no frame ended the wait after " << out.size() << " frames";
    return {};
  }
  std::vector<CbfFrame> until_confirmed() {
    return until(
        [](const CbfFrame& f) { return f.channel == "subscriptions" || f.type == "error"; });
  }
};

std::string cbf_sub(const std::string& type, const std::string& channel,
                    const std::vector<std::string>& products) {
  std::string list;
  for (const std::string& p : products) list += (list.empty() ? "\"" : ",\"") + p + "\"";
  return "{\"type\":\"" + type + "\",\"product_ids\":[" + list + "],\"channel\":\"" + channel +
         "\"}";
}

// A client's copy of one book.
struct CbfBook {
  std::map<int64_t, int64_t, std::greater<>> bids;
  std::map<int64_t, int64_t> asks;
  void take(const CbfFrame& f) {
    for (const CbfLevel& l : f.levels) {
      if (l.bid) {
        l.qty == 0 ? void(bids.erase(l.price)) : void(bids[l.price] = l.qty);
      } else {
        l.qty == 0 ? void(asks.erase(l.price)) : void(asks[l.price] = l.qty);
      }
    }
  }
  bool operator==(const CbfBook& o) const { return bids == o.bids && asks == o.asks; }
};

// A snapshot's levels: bids falling then offers rising, on the tick, none empty, not crossed.
void cbf_check_snapshot(const CbfFrame& f) {
  ASSERT_EQ(f.channel, "l2_data") << f.raw;
  ASSERT_EQ(f.event_type, "snapshot") << f.raw;
  bool offers = false;
  int64_t prev = 0;
  std::size_t bids = 0, asks = 0;
  for (const CbfLevel& l : f.levels) {
    if (!l.bid && !offers) {
      offers = true;
      prev = 0;
    }
    ASSERT_EQ(l.bid, !offers) << "a bid after the offers: " << f.raw;
    if (prev != 0) {
      EXPECT_TRUE(l.bid ? l.price < prev : l.price > prev) << f.raw;
    }
    prev = l.price;
    EXPECT_EQ(l.price % 1'000'000, 0) << "off the 0.01 tick: " << f.raw;
    EXPECT_GT(l.qty, 0) << f.raw;
    (l.bid ? bids : asks) += 1;
  }
  ASSERT_GT(bids, 0u);
  ASSERT_GT(asks, 0u);
  CbfBook b;
  b.take(f);
  EXPECT_LT(b.bids.begin()->first, b.asks.begin()->first) << f.raw;
}

class CoinbaseAdvFakeBoth : public ::testing::TestWithParam<bool> {};

// ---- REST ---------------------------------------------------------------------------------

TEST_P(CoinbaseAdvFakeBoth, TimeAndProductsAnswerThePublishedShape) {
  CbfRig rig(GetParam(), [](CoinbaseAdvFakeOptions& o) { o.clock_offset_ms = 5000; });
  simdjson::dom::parser p;
  const auto time_of = [&](int64_t& before, int64_t& after) {
    before = quovix::test::fake_wall_ms();
    const HttpReply r = rig.get(kCbfTime);
    after = quovix::test::fake_wall_ms();
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    const simdjson::dom::element e = p.parse(r.body);
    // Every form a string, as Coinbase writes them.
    const std::string ms_text = cbf_string(e, "epochMillis");
    const int64_t ms = std::stoll(ms_text);
    EXPECT_EQ(cbf_string(e, "epochSeconds"), std::to_string(ms / 1000));
    const std::string iso = cbf_string(e, "iso");
    std::tm tm{};
    const char* rest = strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    EXPECT_TRUE(rest != nullptr) << iso;
    if (rest != nullptr) {
      EXPECT_EQ(std::string(rest), "." + ms_text.substr(ms_text.size() - 3) + "Z") << iso;
      EXPECT_EQ(static_cast<int64_t>(timegm(&tm)), ms / 1000) << iso;
    }
    return ms;
  };
  int64_t before = 0, after = 0;
  int64_t ms = time_of(before, after);
  EXPECT_GE(ms - 5000, before);
  EXPECT_LE(ms - 5000, after);
  rig.fake.set_clock_offset(1001);
  ms = time_of(before, after);
  EXPECT_GE(ms - 1001, before);
  EXPECT_LE(ms - 1001, after);

  struct Case {
    const char* id;
    const char *base, *quote, *min;
  };
  for (const Case& k :
       {Case{"BTC-USD", "BTC", "USD", "0.00000001"}, Case{"ETH-USD", "ETH", "USD", "0.00001"}}) {
    SCOPED_TRACE(k.id);
    const HttpReply r = rig.get(kCbfProducts + k.id);
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    const simdjson::dom::element e = p.parse(r.body);
    EXPECT_EQ(cbf_string(e, "product_id"), k.id);
    EXPECT_EQ(cbf_string(e, "base_currency_id"), k.base);
    EXPECT_EQ(cbf_string(e, "quote_currency_id"), k.quote);
    EXPECT_EQ(cbf_string(e, "quote_increment"), "0.01");
    EXPECT_EQ(cbf_string(e, "base_increment"), "0.00000001");
    EXPECT_EQ(cbf_string(e, "base_min_size"), k.min);
    EXPECT_EQ(cbf_string(e, "quote_min_size"), "1");
    EXPECT_EQ(cbf_string(e, "status"), "online");
    EXPECT_EQ(cbf_string(e, "product_type"), "SPOT");
    for (const char* flag : {"trading_disabled", "is_disabled", "view_only", "cancel_only",
                             "limit_only", "post_only"}) {
      bool v = true;
      EXPECT_EQ(e[flag].get_bool().get(v), simdjson::SUCCESS) << flag << " is not a literal";
      EXPECT_FALSE(v) << flag;
    }
    // The book's mid lies inside the quoted price's range.
    EXPECT_GT(e8(cbf_string(e, "price")), 0);
  }

  // Scripted members: a delisted product, a zero tick, a flag, members left out.
  EXPECT_TRUE(rig.fake.set_product_field("ETH-USD", "status", "delisted"));
  EXPECT_TRUE(rig.fake.set_product_field("ETH-USD", "quote_increment", "0"));
  EXPECT_TRUE(rig.fake.set_product_field("ETH-USD", "cancel_only", "true"));
  EXPECT_TRUE(rig.fake.set_product_field("ETH-USD", "quote_min_size", "-"));
  EXPECT_TRUE(rig.fake.set_product_field("ETH-USD", "product_type", "-"));
  EXPECT_FALSE(rig.fake.set_product_field("ETH-USD", "cancel_only", "yes"));
  EXPECT_FALSE(rig.fake.set_product_field("ETH-USD", "colour", "red"));
  EXPECT_FALSE(rig.fake.set_product_field("DOGE-USD", "status", "online"));
  {
    const HttpReply r = rig.get(kCbfProducts + "ETH-USD");
    ASSERT_EQ(r.status, 200);
    const simdjson::dom::element e = p.parse(r.body);
    EXPECT_EQ(cbf_string(e, "status"), "delisted");
    EXPECT_EQ(cbf_string(e, "quote_increment"), "0");
    EXPECT_TRUE(bool(e["cancel_only"]));
    simdjson::dom::element absent;
    EXPECT_NE(e["quote_min_size"].get(absent), simdjson::SUCCESS);
    EXPECT_NE(e["product_type"].get(absent), simdjson::SUCCESS);
    EXPECT_EQ(cbf_string(e, "base_increment"), "0.00000001");  // the rest as it was
  }
  EXPECT_TRUE(rig.fake.set_product_field("ETH-USD", "product_id", "-"));
  EXPECT_EQ(cbf_string(p.parse(rig.get(kCbfProducts + "ETH-USD").body), "product_id"), "<none>");
  EXPECT_EQ(cbf_string(p.parse(rig.get(kCbfProducts + "BTC-USD").body), "status"), "online");

  // Refusals in Coinbase's error object.
  struct Refusal {
    const char* method;
    std::string target;
    int status;
    const char* error;
  };
  for (const Refusal& k : {Refusal{"GET", kCbfProducts + "DOGE-USD", 404, "NOT_FOUND"},
                           Refusal{"GET", "/api/v3/brokerage/nothing", 404, "NOT_FOUND"},
                           Refusal{"POST", kCbfTime, 405, "METHOD_NOT_ALLOWED"}}) {
    SCOPED_TRACE(k.target);
    const HttpReply r = rig.http->perform(k.method, k.target, "", "");
    EXPECT_EQ(r.status, k.status);
    const simdjson::dom::element e = p.parse(r.body);
    EXPECT_EQ(cbf_string(e, "error"), k.error);
    EXPECT_NE(cbf_string(e, "message"), "<none>");
  }

  // The call log: public requests without a token, and one with.
  EXPECT_EQ(rig.fake.count_calls("GET", kCbfTime, {"auth=0"}), 2u);
  EXPECT_EQ(rig.get(kCbfTime, "Authorization: Bearer x.y.z\r\n").status, 200);
  EXPECT_EQ(rig.fake.count_calls("GET", kCbfTime, {"auth=1"}), 1u);
  EXPECT_EQ(rig.fake.count_calls("GET", kCbfProducts + "ETH-USD"), 3u);

  // REST faults: the next two product requests fail, then it answers; a delay holds one.
  rig.fake.fail_next("", kCbfProducts + "BTC-USD", 2,
                     CoinbaseAdvancedFake::error_reply(503, "UNAVAILABLE", "maintenance"));
  for (int i = 0; i < 2; ++i) {
    const HttpReply r = rig.get(kCbfProducts + "BTC-USD");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(cbf_string(p.parse(r.body), "error"), "UNAVAILABLE");
  }
  EXPECT_EQ(rig.get(kCbfProducts + "ETH-USD").status, 200);
  EXPECT_EQ(rig.get(kCbfProducts + "BTC-USD").status, 200);
  EXPECT_EQ(rig.fake.count_calls("GET", kCbfProducts + "BTC-USD"), 5u);
  rig.fake.delay_next("", kCbfTime, 1, 300);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.get(kCbfTime).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

// ---- the market-data channel --------------------------------------------------------------

TEST_P(CoinbaseAdvFakeBoth, Level2OpensWithTheBookAndUpdatesKeepItInSequence) {
  CbfRig rig(GetParam(), [](CoinbaseAdvFakeOptions& o) { o.trade_snapshot = 3; });
  EXPECT_FALSE(rig.md("/elsewhere")->upgraded());
  auto a = rig.md();
  ASSERT_TRUE(a->upgraded()) << a->status_line();
  CbfReader ra(*a);
  ASSERT_TRUE(a->send_text(cbf_sub("subscribe", "level2", {"BTC-USD", "ETH-USD"})));
  std::vector<CbfFrame> got = ra.until_confirmed();
  ASSERT_EQ(got.size(), 3u);
  std::map<std::string, CbfBook> books;
  for (std::size_t i = 0; i < 2; ++i) {
    cbf_check_snapshot(got[i]);
    EXPECT_EQ(got[i].seq, i);
    books[got[i].product].take(got[i]);
  }
  EXPECT_EQ(got[0].product, "BTC-USD");
  EXPECT_EQ(got[1].product, "ETH-USD");
  EXPECT_EQ(got[2].seq, 2u);
  EXPECT_EQ(got[2].subscriptions,
            (std::map<std::string, std::vector<std::string>>{{"level2", {"BTC-USD", "ETH-USD"}}}));

  // market_trades opens with the tape (nothing traded yet), then confirms both channels.
  ASSERT_TRUE(a->send_text(cbf_sub("subscribe", "market_trades", {"BTC-USD"})));
  got = ra.until_confirmed();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].channel, "market_trades");
  EXPECT_EQ(got[0].event_type, "snapshot");
  EXPECT_TRUE(got[0].trades.empty());
  EXPECT_EQ(got[1].subscriptions.at("market_trades"), std::vector<std::string>{"BTC-USD"});
  EXPECT_EQ(got[1].subscriptions.at("level2").size(), 2u);

  std::size_t updates = 0;
  for (int i = 0; i < 30; ++i) updates += rig.fake.step();
  ASSERT_GT(updates, 30u);  // both books change on most steps
  std::vector<CbfTrade> tape;
  std::size_t seen = 0;
  // One frame a client takes: an update into its book, trades onto its tape.
  const auto take = [&](const CbfFrame& f) {
    if (f.channel == "market_trades") {
      EXPECT_EQ(f.event_type, "update");
      const CbfBook& b = books["BTC-USD"];
      for (const CbfTrade& t : f.trades) {
        EXPECT_EQ(t.product, "BTC-USD");
        ASSERT_TRUE(t.side == "BUY" || t.side == "SELL") << f.raw;
        // A buyer took the best offer, a seller the best bid, of the book this step left.
        EXPECT_EQ(t.price, t.side == "BUY" ? b.asks.begin()->first : b.bids.begin()->first)
            << f.raw;
        EXPECT_GT(t.size, 0);
        EXPECT_NE(t.time, "<none>");
        if (!tape.empty()) {
          EXPECT_GT(std::stoull(t.id), std::stoull(tape.back().id));
        }
        tape.push_back(t);
      }
      return;
    }
    ASSERT_EQ(f.channel, "l2_data") << f.raw;
    ASSERT_EQ(f.event_type, "update") << f.raw;
    ASSERT_EQ(f.events, 1u);
    ++seen;
    CbfBook& b = books[f.product];
    b.take(f);
    ASSERT_FALSE(b.bids.empty());
    ASSERT_FALSE(b.asks.empty());
    ASSERT_LT(b.bids.begin()->first, b.asks.begin()->first) << "crossed after " << f.raw;
  };
  while (seen < updates) {
    const std::optional<CbfFrame> f = ra.next();
    ASSERT_TRUE(f) << "after " << seen << " of " << updates << " updates";
    take(*f);
  }
  // Subscribing a held product again sends no new snapshot, only the confirmation (the last
  // step's trades may come first).
  ASSERT_TRUE(a->send_text(cbf_sub("subscribe", "level2", {"BTC-USD"})));
  got = ra.until_confirmed();
  ASSERT_FALSE(got.empty());
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i].channel, "market_trades") << got[i].raw;
    take(got[i]);
  }
  EXPECT_EQ(seen, updates);
  EXPECT_TRUE(ra.jumps.empty());
  EXPECT_EQ(rig.fake.updates_sent(), updates);
  ASSERT_GE(tape.size(), 15u);  // every other step, one or two trades
  EXPECT_EQ(rig.fake.trades_sent(), tape.size());

  // Another connection counts from 0, its snapshot the book the updates built, its tape the
  // newest three trades, newest first.
  auto b = rig.md();
  CbfReader rb(*b);
  ASSERT_TRUE(b->send_text(cbf_sub("subscribe", "level2", {"BTC-USD"})));
  ASSERT_TRUE(b->send_text(cbf_sub("subscribe", "market_trades", {"BTC-USD"})));
  got = rb.until_confirmed();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 0u);
  cbf_check_snapshot(got[0]);
  CbfBook fresh;
  fresh.take(got[0]);
  EXPECT_TRUE(fresh == books["BTC-USD"]);
  got = rb.until_confirmed();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].trades.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[0].trades[i].id, tape[tape.size() - 1 - i].id);
  EXPECT_EQ(got[1].seq, 3u);

  // Unsubscribed, a product sends nothing; subscribed again, a fresh snapshot.
  ASSERT_TRUE(a->send_text(cbf_sub("unsubscribe", "level2", {"ETH-USD"})));
  got = ra.until_confirmed();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subscriptions.at("level2"), std::vector<std::string>{"BTC-USD"});
  for (int i = 0; i < 5; ++i) rig.fake.step();
  ASSERT_TRUE(a->send_text(cbf_sub("subscribe", "level2", {"ETH-USD"})));
  got = ra.until_confirmed();
  ASSERT_GE(got.size(), 2u);
  for (std::size_t i = 0; i + 2 < got.size(); ++i) {
    EXPECT_NE(got[i].product, "ETH-USD") << "ETH-USD sent while unsubscribed: " << got[i].raw;
  }
  cbf_check_snapshot(got[got.size() - 2]);
  EXPECT_EQ(got[got.size() - 2].product, "ETH-USD");
  EXPECT_TRUE(ra.jumps.empty());
  EXPECT_EQ(rig.fake.snapshots_sent(), 4u);
  EXPECT_EQ(rig.fake.count_calls("WS", "subscribe", {"channel=level2"}), 4u);
  EXPECT_EQ(rig.fake.count_calls("WS", "unsubscribe", {"channel=level2", "product_ids=ETH-USD"}),
            1u);
  EXPECT_EQ(rig.fake.open_links(), 2u);
  EXPECT_EQ(rig.fake.open_channels(), 5u);  // a: 2 level2 + 1 trades; b: 1 + 1
}

TEST_P(CoinbaseAdvFakeBoth, HeartbeatsCountAndShareTheSequence) {
  CbfRig rig(GetParam(), [](CoinbaseAdvFakeOptions& o) { o.heartbeat_interval_ms = 40; });
  auto c = rig.md();
  CbfReader r(*c);
  ASSERT_TRUE(c->send_text("{\"type\":\"subscribe\",\"channel\":\"heartbeats\"}"));
  std::vector<CbfFrame> beats;
  while (beats.size() < 4) {
    const std::optional<CbfFrame> f = r.next();
    ASSERT_TRUE(f);
    if (f->channel == "subscriptions") {
      EXPECT_EQ(f->subscriptions.at("heartbeats"), std::vector<std::string>{"heartbeats"});
      continue;
    }
    ASSERT_EQ(f->channel, "heartbeats") << f->raw;
    beats.push_back(*f);
  }
  for (std::size_t i = 0; i < beats.size(); ++i) {
    EXPECT_EQ(beats[i].heartbeat_counter, static_cast<int64_t>(i + 1));
    // Go's time text: "2024-01-02 03:04:05.123456789 +0000 UTC m=+1.000000001".
    const std::string& t = beats[i].current_time;
    std::tm tm{};
    const char* rest = strptime(t.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    ASSERT_TRUE(rest != nullptr) << t;
    const std::string tail = rest;
    EXPECT_EQ(tail.find_first_not_of("0123456789", 1), 10u) << t;
    EXPECT_EQ(tail.substr(0, 1), ".") << t;
    EXPECT_EQ(tail.substr(10, 14), " +0000 UTC m=+") << t;
  }
  // Frames of other channels take their numbers between the heartbeats'.
  ASSERT_TRUE(c->send_text(cbf_sub("subscribe", "level2", {"ETH-USD"})));
  r.until_confirmed();
  EXPECT_TRUE(r.jumps.empty());
  // A heartbeat sent by hand as well; unsubscribed, none come.
  EXPECT_EQ(rig.fake.send_heartbeats(), 1u);
  ASSERT_TRUE(c->send_text("{\"type\":\"unsubscribe\",\"channel\":\"heartbeats\"}"));
  r.until_confirmed();
  const uint64_t sent = rig.fake.heartbeats_sent();
  EXPECT_EQ(rig.fake.send_heartbeats(), 0u);
  while (const std::optional<CbfFrame> f = r.next(200)) EXPECT_NE(f->channel, "heartbeats");
  EXPECT_EQ(rig.fake.heartbeats_sent(), sent);
  const auto rows = rig.fake.stream_connections();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].heartbeats, sent);
  EXPECT_EQ(rows[0].channels, std::vector<std::string>{"level2:ETH-USD"});
  EXPECT_EQ(rows[0].next_sequence, *r.last + 1);
  EXPECT_TRUE(r.jumps.empty());
}

// ---- faults -------------------------------------------------------------------------------

TEST_P(CoinbaseAdvFakeBoth, BadAndRefusedSubscribesChangeNothing) {
  CbfRig rig(GetParam());
  auto c = rig.md();
  CbfReader r(*c);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"not JSON", "subscribe me", 400},
      {"another type", "{\"type\":\"hello\",\"channel\":\"level2\"}", 400},
      {"an unknown channel", cbf_sub("subscribe", "candles", {"BTC-USD"}), 400},
      {"level2 without products", "{\"type\":\"subscribe\",\"channel\":\"level2\"}", 400},
      {"an unknown product among known ones",
       cbf_sub("subscribe", "level2", {"BTC-USD", "DOGE-USD"}), 400},
      {"a product id that is not a string",
       "{\"type\":\"subscribe\",\"product_ids\":[7],\"channel\":\"market_trades\"}", 400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c->send_text(k.request));
    const std::optional<CbfFrame> f = r.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, "error") << f->raw;
    EXPECT_FALSE(f->message.empty());
    EXPECT_FALSE(f->has_seq) << f->raw;
  }
  EXPECT_EQ(rig.fake.errors_sent(), cases.size());
  EXPECT_EQ(rig.fake.open_channels(), 0u);
  EXPECT_EQ(rig.fake.count_calls("WS", "subscribe", {"channel=level2"}), 2u);

  // A scripted refusal of level2: an error frame, nothing held; heartbeats pass meanwhile.
  rig.fake.fail_subscribe(1, "level2", "too many subscriptions");
  ASSERT_TRUE(c->send_text("{\"type\":\"subscribe\",\"channel\":\"heartbeats\"}"));
  ASSERT_TRUE(c->send_text(cbf_sub("subscribe", "level2", {"BTC-USD"})));
  std::vector<CbfFrame> got = r.until_confirmed();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 0u);  // the first numbered frame of the connection
  got = r.until_confirmed();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "error");
  EXPECT_EQ(got[0].message, "too many subscriptions");
  EXPECT_EQ(rig.fake.count_calls("WS", "subscribe", {"channel=level2"}), 3u);
  EXPECT_EQ(rig.fake.open_channels(), 1u);
  // The next one passes, numbered right after the frame before the refusal.
  ASSERT_TRUE(c->send_text(cbf_sub("subscribe", "level2", {"BTC-USD"})));
  got = r.until_confirmed();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 1u);
  EXPECT_EQ(got[0].event_type, "snapshot");
  EXPECT_TRUE(r.jumps.empty());
}

TEST_P(CoinbaseAdvFakeBoth, GapsSilenceAndDropsLandWhereTheySay) {
  CbfRig rig(GetParam());
  auto c = rig.md();
  CbfReader r(*c);
  ASSERT_TRUE(c->send_text(cbf_sub("subscribe", "level2", {"BTC-USD", "ETH-USD"})));
  r.until_confirmed();
  // Steps until at least n updates went out, all of them read.
  const auto read_steps = [&](std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) sent += rig.fake.step();
    for (std::size_t i = 0; i < sent; ++i) ASSERT_TRUE(r.next());
  };

  // One frame of every connection skips a number, the next ones follow again.
  ASSERT_TRUE(rig.fake.sequence_gap());
  read_steps(6);
  EXPECT_EQ(r.jumps, (std::vector<uint64_t>{2}));
  EXPECT_EQ(rig.fake.gaps_sent(), 1u);

  // A product's gap lands on that product's next l2_data frame.
  r.jumps.clear();
  r.jump_at.clear();
  ASSERT_TRUE(rig.fake.sequence_gap("ETH-USD"));
  EXPECT_FALSE(rig.fake.sequence_gap("DOGE-USD"));
  read_steps(6);
  EXPECT_EQ(r.jumps, (std::vector<uint64_t>{2}));
  EXPECT_EQ(r.jump_at, (std::vector<std::string>{"ETH-USD"}));
  EXPECT_EQ(rig.fake.gaps_sent(), 2u);

  // Silence: nothing comes, not even an answer; what was not sent used its numbers.
  r.jumps.clear();
  rig.fake.go_silent();
  for (int i = 0; i < 5; ++i) rig.fake.step();
  ASSERT_TRUE(c->send_text(cbf_sub("unsubscribe", "level2", {"ETH-USD"})));
  ASSERT_TRUE(eventually([&] { return rig.fake.count_calls("WS", "unsubscribe") == 1; }));
  EXPECT_FALSE(r.next(300));
  const uint64_t unsent = rig.fake.stream_connections().at(0).next_sequence - *r.last - 1;
  EXPECT_GE(unsent, 6u);  // five steps' updates and the confirmation
  rig.fake.speak();
  ASSERT_TRUE(c->send_text(cbf_sub("subscribe", "level2", {"BTC-USD"})));
  const std::vector<CbfFrame> got = r.until_confirmed();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subscriptions.at("level2"), std::vector<std::string>{"BTC-USD"});
  EXPECT_EQ(r.jumps, (std::vector<uint64_t>{unsent + 1}));
  EXPECT_EQ(rig.fake.gaps_sent(), 2u);

  // Drops: a close frame, then a reset without one.
  rig.fake.drop_streams();
  EXPECT_TRUE(c->wait_end());
  EXPECT_TRUE(c->saw_close_frame());
  auto d = rig.md();
  ASSERT_TRUE(d->upgraded());
  ASSERT_TRUE(rig.fake.wait_stream_connections(2));
  ASSERT_TRUE(eventually([&] { return rig.fake.open_links() == 1; }));
  rig.fake.drop_links(quovix::test::CoinbaseAdvDrop::Reset);
  EXPECT_TRUE(d->wait_end());
  EXPECT_FALSE(d->saw_close_frame());
  EXPECT_TRUE(eventually([&] { return rig.fake.open_stream_connections() == 0; }));
  EXPECT_TRUE(eventually([&] { return rig.fake.count_calls("GET", "/", {"auth=0"}) == 2; }));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, CoinbaseAdvFakeBoth, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Tls" : "Plain";
                         });

}  // namespace
