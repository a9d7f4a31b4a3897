// The loopback Coinbase Advanced Trade exchange checked with the test's own clients: a
// blocking WebSocket client (plain or TLS), BlockingHttp and tokens signed here with
// OpenSSL, never the adapter. The time and product requests must answer the published
// shapes; every frame but an error must carry a sequence_num one up from the frame before of
// its product (or, naming none, of those naming none); level2 must open with the whole book and go on with updates that keep a
// client's copy equal to what a fresh subscription shows; signed requests must pass only
// with a good token; orders must match, rest, list and cancel as Coinbase's do, fills page
// without loss and move the balances; the user channel must report states and cumulative
// quantities and lose what happens while it is down; each fault must land where it says.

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

#include "quovix/venues/rest/blocking_http.hpp"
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
// Each product's frames count on their own, those naming none on one number of their own.
struct CbfReader {
  explicit CbfReader(WsTestClient& c) : client(c) {}
  WsTestClient& client;
  std::optional<uint64_t> last;  // of the frames naming no product
  std::map<std::string, uint64_t> product_last;
  std::vector<uint64_t> jumps;       // next minus last, where it was not 1
  std::vector<std::string> jump_at;  // the product of the frame after each jump

  std::optional<CbfFrame> next(int timeout_ms = 5000) {
    const std::optional<std::string> text = client.next(timeout_ms);
    if (!text) return std::nullopt;
    CbfFrame f = cbf_parse(*text);
    if (f.has_seq) {
      std::string product = f.channel == "l2_data" ? f.product : std::string();
      if (f.channel == "market_trades" && !f.trades.empty()) product = f.trades.front().product;
      std::optional<uint64_t> had;
      if (product.empty()) {
        had = last;
        last = f.seq;
      } else {
        if (const auto it = product_last.find(product); it != product_last.end()) had = it->second;
        product_last[product] = f.seq;
      }
      if (!had) {
        EXPECT_EQ(f.seq, 0u) << "the first frame of " << (product.empty() ? "none" : product)
                             << ": " << f.raw;
      } else if (f.seq != *had + 1) {
        jumps.push_back(f.seq - *had);
        jump_at.push_back(product);
      }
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
    EXPECT_EQ(got[i].seq, 0u);  // each product's first
    books[got[i].product].take(got[i]);
  }
  EXPECT_EQ(got[0].product, "BTC-USD");
  EXPECT_EQ(got[1].product, "ETH-USD");
  EXPECT_EQ(got[2].seq, 0u);  // the first frame naming no product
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
  EXPECT_EQ(got[0].seq, 1u);  // BTC-USD's, after its book snapshot
  EXPECT_EQ(got[1].seq, 1u);  // the second confirmation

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
  // Frames of a product take its numbers, not the heartbeats'.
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
  // The next one passes: the refusal used no number, the snapshot is BTC-USD's first and
  // its confirmation follows the heartbeats' one.
  ASSERT_TRUE(c->send_text(cbf_sub("subscribe", "level2", {"BTC-USD"})));
  got = r.until_confirmed();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 0u);
  EXPECT_EQ(got[1].seq, 1u);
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
  // Of the frames naming no product, the confirmation went unsent.
  const uint64_t unsent = rig.fake.stream_connections().at(0).next_sequence - *r.last - 1;
  EXPECT_EQ(unsent, 1u);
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

// ---- the account --------------------------------------------------------------------------

// Signed requests as Coinbase's SDKs make them, a fresh token each, with the fake's test key.
struct CbfAccount {
  explicit CbfAccount(CbfRig& r) : rig(r) {}
  CbfRig& rig;

  std::string token(const std::string& uri,
                    const std::function<void(quovix::test::CoinbaseAdvJwtClaims&)>& change = {}) {
    quovix::test::CoinbaseAdvJwtClaims c =
        quovix::test::coinbase_adv_jwt_claims(rig.fake.server_time_ms() / 1000, uri);
    if (change) change(c);
    std::string t =
        quovix::test::coinbase_adv_fake_jwt(quovix::test::coinbase_adv_fake_private_pem(), c);
    EXPECT_FALSE(t.empty());
    return t;
  }
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                 const std::function<void(quovix::test::CoinbaseAdvJwtClaims&)>& change = {}) {
    const std::string uri = method + " 127.0.0.1" + target.substr(0, target.find('?'));
    return rig.http->perform(
        method, target,
        "Authorization: Bearer " + token(uri, change) + "\r\nContent-Type: application/json\r\n",
        body);
  }
  HttpReply place(const std::string& client_id, const std::string& product, const char* side,
                  const std::string& config) {
    return call("POST", CoinbaseAdvancedFake::kOrdersPath,
                "{\"client_order_id\":\"" + client_id + "\",\"product_id\":\"" + product +
                    "\",\"side\":\"" + side + "\",\"order_configuration\":{" + config + "}}");
  }
  HttpReply cancel(const std::vector<std::string>& ids) {
    std::string list;
    for (const std::string& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
    return call("POST", CoinbaseAdvancedFake::kBatchCancelPath, "{\"order_ids\":[" + list + "]}");
  }
  // The order id of a taken order; empty (and a failure) otherwise.
  std::string taken(const HttpReply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    simdjson::dom::element e;
    if (parser.parse(r.body).get(e) != simdjson::SUCCESS) return {};
    bool ok = false;
    EXPECT_EQ(e["success"].get_bool().get(ok), simdjson::SUCCESS) << r.body;
    EXPECT_TRUE(ok) << r.body;
    return ok ? cbf_string(e["success_response"], "order_id") : std::string();
  }
  simdjson::dom::element json(const HttpReply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    simdjson::dom::element e;
    EXPECT_EQ(parser.parse(r.body).get(e), simdjson::SUCCESS) << r.body;
    return e;
  }
  simdjson::dom::parser parser;
};

std::string cbf_config(const char* kind, int64_t size, int64_t price = 0, bool post_only = false) {
  const std::string k(kind);
  std::string out = "\"" + k + "\":{\"base_size\":\"" + quovix::test::fake_dec(size) + "\"";
  if (k != "market_market_ioc") out += ",\"limit_price\":\"" + quovix::test::fake_dec(price) + "\"";
  if (k == "limit_limit_gtc") out += post_only ? ",\"post_only\":true" : ",\"post_only\":false";
  return out + "}";
}

// One row of a fills page.
struct CbfFillRow {
  std::string trade_id, order_id, time, liquidity, side, product;
  int64_t price = 0, size = 0, commission = 0;
};

std::vector<CbfFillRow> cbf_fill_rows(const simdjson::dom::element& page) {
  std::vector<CbfFillRow> out;
  for (const simdjson::dom::element f : page["fills"].get_array()) {
    EXPECT_EQ(cbf_string(f, "trade_type"), "FILL");
    EXPECT_EQ(cbf_string(f, "trade_time"), cbf_string(f, "sequence_timestamp"));
    bool in_quote = true;
    EXPECT_EQ(f["size_in_quote"].get_bool().get(in_quote), simdjson::SUCCESS);
    EXPECT_FALSE(in_quote);
    EXPECT_NE(cbf_string(f, "entry_id"), "<none>");
    EXPECT_NE(cbf_string(f, "user_id"), "<none>");
    out.push_back({cbf_string(f, "trade_id"), cbf_string(f, "order_id"),
                   cbf_string(f, "trade_time"), cbf_string(f, "liquidity_indicator"),
                   cbf_string(f, "side"), cbf_string(f, "product_id"), e8(cbf_string(f, "price")),
                   e8(cbf_string(f, "size")), e8(cbf_string(f, "commission"))});
  }
  return out;
}

class CoinbaseAdvFakeAccount : public ::testing::TestWithParam<bool> {};

TEST_P(CoinbaseAdvFakeAccount, OrdersAreTakenRefusedListedAndCancelled) {
  CbfRig rig(GetParam(), [](CoinbaseAdvFakeOptions& o) {
    o.products = quovix::test::coinbase_adv_fake_products();
    o.products[1].base_increment = "0.0001";  // ETH-USD: a coarse lot and a minimum above it
    o.products[1].base_min_size = "0.001";
  });
  CbfAccount acct(rig);
  const int64_t bid = rig.fake.touch("BTC-USD", true);
  const int64_t ask = rig.fake.touch("BTC-USD", false);
  ASSERT_GT(bid, 0);
  const int64_t size = 1'000'000;  // 0.01 BTC
  const int64_t price = bid - 100 * 100'000'000LL;

  const HttpReply first =
      acct.place("qv000000000001", "BTC-USD", "BUY", cbf_config("limit_limit_gtc", size, price));
  const std::string id = acct.taken(first);
  ASSERT_EQ(id.size(), 36u) << first.body;
  {
    const simdjson::dom::element e = acct.json(first);
    EXPECT_EQ(cbf_string(e["success_response"], "product_id"), "BTC-USD");
    EXPECT_EQ(cbf_string(e["success_response"], "side"), "BUY");
    EXPECT_EQ(cbf_string(e["success_response"], "client_order_id"), "qv000000000001");
    EXPECT_EQ(e8(cbf_string(e["order_configuration"]["limit_limit_gtc"], "limit_price")), price);
  }
  const auto order_of = [&](const std::string& order_id) {
    return acct.json(acct.call("GET", CoinbaseAdvancedFake::kOrderPrefix + order_id))["order"];
  };
  {
    const simdjson::dom::element o = order_of(id);
    EXPECT_EQ(cbf_string(o, "status"), "OPEN");
    EXPECT_EQ(cbf_string(o, "client_order_id"), "qv000000000001");
    EXPECT_EQ(cbf_string(o, "side"), "BUY");
    EXPECT_EQ(cbf_string(o, "time_in_force"), "GOOD_UNTIL_CANCELLED");
    EXPECT_EQ(cbf_string(o, "order_type"), "LIMIT");
    EXPECT_EQ(e8(cbf_string(o, "filled_size")), 0);
    const simdjson::dom::element c = o["order_configuration"]["limit_limit_gtc"];
    EXPECT_EQ(e8(cbf_string(c, "base_size")), size);
    EXPECT_EQ(e8(cbf_string(c, "limit_price")), price);
    EXPECT_FALSE(bool(c["post_only"]));
  }

  // A post-only that would take is refused; one below the touch rests.
  {
    const HttpReply r = acct.place("qv000000000002", "BTC-USD", "BUY",
                                   cbf_config("limit_limit_gtc", size, ask, true));
    const simdjson::dom::element e = acct.json(r);
    EXPECT_FALSE(bool(e["success"]));
    EXPECT_EQ(cbf_string(e["error_response"], "error"), "INVALID_LIMIT_PRICE_POST_ONLY");
    EXPECT_EQ(cbf_string(e["error_response"], "preview_failure_reason"),
              "PREVIEW_INVALID_LIMIT_PRICE_POST_ONLY");
    EXPECT_NE(cbf_string(e["error_response"], "message"), "<none>");
  }
  const std::string resting =
      acct.taken(acct.place("qv000000000003", "BTC-USD", "SELL",
                            cbf_config("limit_limit_gtc", size, ask + 100'000'000, true)));
  ASSERT_FALSE(resting.empty());

  // Each refusal names its reason in the member Coinbase uses; nothing is taken.
  struct Refusal {
    const char* name;
    std::string client, product, side, config;
    const char* member;
    const char* reason;
  };
  const std::string gtc = cbf_config("limit_limit_gtc", size, price);
  const std::vector<Refusal> refusals = {
      {"a client_order_id used before", "qv000000000001", "BTC-USD", "BUY", gtc,
       "new_order_failure_reason", "DUPLICATE_CLIENT_ORDER_ID"},
      {"an unknown product", "qv000000000010", "DOGE-USD", "BUY", gtc, "new_order_failure_reason",
       "INVALID_PRODUCT_ID"},
      {"another side", "qv000000000011", "BTC-USD", "HOLD", gtc, "new_order_failure_reason",
       "INVALID_SIDE"},
      {"another configuration", "qv000000000012", "BTC-USD", "BUY",
       "\"limit_limit_gtd\":{\"base_size\":\"0.01\",\"limit_price\":\"100\"}",
       "new_order_failure_reason", "UNSUPPORTED_ORDER_CONFIGURATION"},
      {"a size off the lot", "qv000000000013", "ETH-USD", "BUY",
       cbf_config("limit_limit_gtc", 155'000, 100'000'000'000), "new_order_failure_reason",
       "INVALID_SIZE_PRECISION"},
      {"a size below the minimum", "qv000000000014", "ETH-USD", "BUY",
       cbf_config("limit_limit_gtc", 50'000, 100'000'000'000), "preview_failure_reason",
       "PREVIEW_INVALID_BASE_SIZE_TOO_SMALL"},
      {"a price off the tick", "qv000000000015", "BTC-USD", "BUY",
       cbf_config("limit_limit_gtc", size, price + 500'000), "new_order_failure_reason",
       "INVALID_PRICE_PRECISION"},
      {"a notional below the minimum", "qv000000000016", "BTC-USD", "BUY",
       cbf_config("limit_limit_gtc", 1'000, 10'000'000'000), "preview_failure_reason",
       "PREVIEW_INVALID_QUOTE_SIZE_TOO_SMALL"},
      {"more USD than the account holds", "qv000000000017", "BTC-USD", "BUY",
       cbf_config("limit_limit_gtc", 200'000'000, price), "preview_failure_reason",
       "PREVIEW_INSUFFICIENT_FUND"},
      {"more BTC than the account holds", "qv000000000018", "BTC-USD", "SELL",
       cbf_config("limit_limit_gtc", 300'000'000, ask * 2), "preview_failure_reason",
       "PREVIEW_INSUFFICIENT_FUND"},
  };
  for (const Refusal& k : refusals) {
    SCOPED_TRACE(k.name);
    const HttpReply r =
        acct.call("POST", CoinbaseAdvancedFake::kOrdersPath,
                  "{\"client_order_id\":\"" + k.client + "\",\"product_id\":\"" + k.product +
                      "\",\"side\":\"" + k.side + "\",\"order_configuration\":{" + k.config + "}}");
    const simdjson::dom::element e = acct.json(r);
    EXPECT_FALSE(bool(e["success"])) << r.body;
    EXPECT_EQ(cbf_string(e["error_response"], k.member), k.reason) << r.body;
    EXPECT_NE(cbf_string(e["error_response"], "message"), "<none>");
  }
  EXPECT_EQ(rig.fake.orders().size(), 2u);
  // A scripted refusal, then the same order is taken; a body that is not an order is 400.
  rig.fake.refuse_orders(1, "ORDER_ENTRY_DISABLED");
  const std::string eth = cbf_config("limit_limit_gtc", 1'000'000, 100'000'000'000);
  EXPECT_EQ(
      cbf_string(acct.json(acct.place("qv000000000020", "ETH-USD", "BUY", eth))["error_response"],
                 "new_order_failure_reason"),
      "ORDER_ENTRY_DISABLED");
  const std::string third = acct.taken(acct.place("qv000000000020", "ETH-USD", "BUY", eth));
  EXPECT_EQ(acct.call("POST", CoinbaseAdvancedFake::kOrdersPath, "{\"client_order_id\":").status,
            400);
  EXPECT_EQ(acct.call("GET", CoinbaseAdvancedFake::kOrdersPath).status, 405);

  // The open buys hold their notional and the taker fee.
  const auto hold_of = [](int64_t qty, int64_t px) {
    const int64_t notional = quovix::test::fake_mul(qty, px);
    return notional + quovix::test::fake_mul(notional, 600'000);
  };
  EXPECT_EQ(rig.fake.balance("USD").hold,
            hold_of(size, price) + hold_of(1'000'000, 100'000'000'000));
  EXPECT_EQ(rig.fake.balance("BTC").hold, size);

  // Open orders, newest first, paged by a cursor.
  const std::string open_target = std::string(CoinbaseAdvancedFake::kHistoricalBatchPath) +
                                  "?order_status=OPEN&product_ids=BTC-USD&product_ids=ETH-USD";
  simdjson::dom::element page = acct.json(acct.call("GET", open_target + "&limit=2"));
  std::vector<std::string> listed;
  for (const simdjson::dom::element o : page["orders"].get_array())
    listed.push_back(cbf_string(o, "order_id"));
  EXPECT_EQ(listed, (std::vector<std::string>{third, resting}));
  EXPECT_TRUE(bool(page["has_next"]));
  EXPECT_EQ(cbf_string(page, "sequence"), "0");
  page = acct.json(acct.call("GET", open_target + "&limit=2&cursor=" + cbf_string(page, "cursor")));
  ASSERT_EQ(page["orders"].get_array().size(), 1u);
  EXPECT_EQ(cbf_string(page["orders"].at(0), "order_id"), id);
  EXPECT_FALSE(bool(page["has_next"]));
  EXPECT_EQ(cbf_string(page, "cursor"), "");
  EXPECT_EQ(acct.call("GET", open_target + "&cursor=nonsense").status, 400);

  // batch_cancel: one cancelled, an unknown id, a filled order; the cancelled one again.
  ASSERT_EQ(rig.fake.fill(third).size, 1'000'000);
  simdjson::dom::element results = acct.json(acct.cancel({id, "no-such-order", third}))["results"];
  ASSERT_EQ(results.get_array().size(), 3u);
  struct Result {
    bool success;
    const char* reason;
    std::string id;
  };
  const Result expected[] = {{true, "UNKNOWN_CANCEL_FAILURE_REASON", id},
                             {false, "UNKNOWN_CANCEL_ORDER", "no-such-order"},
                             {false, "ORDER_IS_FULLY_FILLED", third}};
  for (std::size_t i = 0; i < 3; ++i) {
    const simdjson::dom::element r = results.at(i);
    EXPECT_EQ(bool(r["success"]), expected[i].success) << i;
    EXPECT_EQ(cbf_string(r, "failure_reason"), expected[i].reason) << i;
    EXPECT_EQ(cbf_string(r, "order_id"), expected[i].id) << i;
  }
  EXPECT_EQ(cbf_string(acct.json(acct.cancel({id}))["results"].at(0), "failure_reason"),
            "UNKNOWN_CANCEL_ORDER");
  EXPECT_EQ(acct.call("POST", CoinbaseAdvancedFake::kBatchCancelPath, "{\"order_ids\":[]}").status,
            400);
  EXPECT_EQ(cbf_string(order_of(id), "status"), "CANCELLED");
  EXPECT_EQ(cbf_string(order_of(third), "status"), "FILLED");
  EXPECT_EQ(rig.fake.open_orders().size(), 1u);
  EXPECT_EQ(rig.fake.balance("USD").hold, 0);
  const HttpReply missing =
      acct.call("GET", CoinbaseAdvancedFake::kOrderPrefix + std::string("nope"));
  EXPECT_EQ(missing.status, 404);
  simdjson::dom::parser mp;
  EXPECT_EQ(cbf_string(mp.parse(missing.body), "error"), "NOT_FOUND");

  // The call log: the signed requests with their body's members.
  EXPECT_EQ(rig.fake.count_calls("POST", CoinbaseAdvancedFake::kOrdersPath,
                                 {"client_order_id=qv000000000001", "auth=1"}),
            2u);
  EXPECT_EQ(rig.fake.count_calls("POST", CoinbaseAdvancedFake::kBatchCancelPath), 3u);
}

TEST_P(CoinbaseAdvFakeAccount, TakersMatchTheBookFillsPageAndBalancesFollow) {
  CbfRig rig(GetParam());
  CbfAccount acct(rig);
  const int64_t bid = rig.fake.touch("BTC-USD", true);
  const int64_t ask = rig.fake.touch("BTC-USD", false);
  const auto status_of = [&](const std::string& order_id) {
    return cbf_string(
        acct.json(acct.call("GET", CoinbaseAdvancedFake::kOrderPrefix + order_id))["order"],
        "status");
  };
  const auto fills_of = [&](const std::string& query) {
    return cbf_fill_rows(
        acct.json(acct.call("GET", std::string(CoinbaseAdvancedFake::kFillsPath) + "?" + query)));
  };

  // An IOC at the touch takes what the best offer holds and cancels the rest.
  const std::string ioc = acct.taken(acct.place("qv0000000000a1", "BTC-USD", "BUY",
                                                cbf_config("sor_limit_ioc", 100'000'000, ask)));
  std::vector<CbfFillRow> rows = fills_of("order_ids=" + ioc);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].price, ask);
  EXPECT_EQ(rows[0].liquidity, "TAKER");
  EXPECT_EQ(rows[0].side, "BUY");
  EXPECT_GT(rows[0].size, 0);
  EXPECT_LT(rows[0].size, 100'000'000);
  EXPECT_EQ(rows[0].commission,
            quovix::test::fake_mul(quovix::test::fake_mul(rows[0].size, ask), 600'000));
  EXPECT_EQ(status_of(ioc), "CANCELLED");
  // A FOK the book cannot fill whole is cancelled untouched; a market sell walks the bids.
  const std::string fok =
      acct.taken(acct.place("qv0000000000a2", "BTC-USD", "BUY",
                            cbf_config("limit_limit_fok", 50'000'000, ask + 100'000'000'000)));
  EXPECT_TRUE(fills_of("order_ids=" + fok).empty());
  EXPECT_EQ(status_of(fok), "CANCELLED");
  const std::string market = acct.taken(
      acct.place("qv0000000000a3", "BTC-USD", "SELL", cbf_config("market_market_ioc", 3'000'000)));
  rows = fills_of("order_ids=" + market);
  ASSERT_FALSE(rows.empty());
  int64_t sold = 0;
  for (const CbfFillRow& r : rows) {
    EXPECT_LE(r.price, bid);
    EXPECT_EQ(r.side, "SELL");
    sold += r.size;
  }
  EXPECT_EQ(sold, 3'000'000);
  EXPECT_EQ(status_of(market), "FILLED");

  // A resting order filled three times, the clock moving between: maker fills, one trade id
  // each, listed newest first.
  const std::string rest =
      acct.taken(acct.place("qv0000000000a4", "BTC-USD", "BUY",
                            cbf_config("limit_limit_gtc", 5'000'000, bid - 100'000'000)));
  std::vector<std::string> trades;
  for (const int64_t part : {1'000'000, 1'000'000, 0}) {
    const quovix::test::CoinbaseAdvFakeFill f = rig.fake.fill("qv0000000000a4", part);
    ASSERT_NE(f.seq, 0u);
    trades.push_back(f.trade_id);
    rig.fake.shift_clock(2000);
  }
  EXPECT_EQ(rig.fake.fill("qv0000000000a4").seq, 0u);  // nothing of it is open now
  rows = fills_of("order_ids=" + rest);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].trade_id, trades[2]);
  EXPECT_EQ(rows[2].trade_id, trades[0]);
  EXPECT_EQ(rows[0].size, 3'000'000);
  for (const CbfFillRow& r : rows) {
    EXPECT_EQ(r.liquidity, "MAKER");
    EXPECT_EQ(r.price, bid - 100'000'000);
    EXPECT_EQ(r.commission,
              quovix::test::fake_mul(quovix::test::fake_mul(r.size, r.price), 400'000));
  }
  EXPECT_EQ(status_of(rest), "FILLED");

  // By product, two a page: every fill once, newest first, the last page's cursor empty.
  std::vector<CbfFillRow> paged;
  std::string cursor;
  int pages = 0;
  do {
    const simdjson::dom::element page = acct.json(acct.call(
        "GET", std::string(CoinbaseAdvancedFake::kFillsPath) + "?product_ids=BTC-USD&limit=2" +
                   (cursor.empty() ? "" : "&cursor=" + cursor)));
    for (const CbfFillRow& r : cbf_fill_rows(page)) paged.push_back(r);
    cursor = cbf_string(page, "cursor");
    ASSERT_LT(++pages, 10);
  } while (!cursor.empty());
  const std::vector<quovix::test::CoinbaseAdvFakeFill> all = rig.fake.fills();
  ASSERT_EQ(paged.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(paged[i].trade_id, all[all.size() - 1 - i].trade_id) << i;
  }
  EXPECT_EQ(pages, static_cast<int>((all.size() + 1) / 2));
  // A window from the second maker fill to the third holds only the second.
  const auto encoded = [](std::string t) {
    for (std::size_t at = t.find(':'); at != std::string::npos; at = t.find(':', at)) {
      t.replace(at, 1, "%3A");
    }
    return t;
  };
  rows = fills_of("product_ids=BTC-USD&start_sequence_timestamp=" + encoded(paged[1].time) +
                  "&end_sequence_timestamp=" + encoded(paged[0].time));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].trade_id, trades[1]);
  EXPECT_TRUE(fills_of("product_ids=ETH-USD").empty());
  EXPECT_EQ(acct.call("GET", std::string(CoinbaseAdvancedFake::kFillsPath) +
                                 "?start_sequence_timestamp=yesterday")
                .status,
            400);

  // The balances are the start plus every fill, the commission charged in USD.
  int64_t usd = 100'000 * 100'000'000LL, btc = 2 * 100'000'000LL;
  for (const quovix::test::CoinbaseAdvFakeFill& f : all) {
    const int64_t notional = quovix::test::fake_mul(f.size, f.price);
    usd += (f.buy ? -notional : notional) - f.commission;
    btc += f.buy ? f.size : -f.size;
  }
  EXPECT_EQ(rig.fake.balance("USD").amount, usd);
  EXPECT_EQ(rig.fake.balance("BTC").amount, btc);

  // Accounts, two a page: USD and BTC, then ETH.
  simdjson::dom::element page =
      acct.json(acct.call("GET", std::string(CoinbaseAdvancedFake::kAccountsPath) + "?limit=2"));
  std::vector<std::string> currencies;
  const auto take_accounts = [&](const simdjson::dom::element& pg) {
    for (const simdjson::dom::element a : pg["accounts"].get_array()) {
      const std::string c = cbf_string(a, "currency");
      currencies.push_back(c);
      EXPECT_EQ(cbf_string(a["available_balance"], "currency"), c);
      EXPECT_EQ(cbf_string(a, "type"), c == "USD" ? "ACCOUNT_TYPE_FIAT" : "ACCOUNT_TYPE_CRYPTO");
      EXPECT_EQ(cbf_string(a, "platform"), "ACCOUNT_PLATFORM_CONSUMER");
      EXPECT_EQ(cbf_string(a, "uuid").size(), 36u);
      EXPECT_TRUE(bool(a["active"]));
      const quovix::test::CoinbaseAdvFakeBalance b = rig.fake.balance(c);
      EXPECT_EQ(e8(cbf_string(a["available_balance"], "value")), b.available()) << c;
      EXPECT_EQ(e8(cbf_string(a["hold"], "value")), b.hold) << c;
    }
  };
  take_accounts(page);
  EXPECT_TRUE(bool(page["has_next"]));
  EXPECT_EQ(int64_t(page["size"]), 2);
  page = acct.json(acct.call("GET", std::string(CoinbaseAdvancedFake::kAccountsPath) +
                                        "?limit=2&cursor=" + cbf_string(page, "cursor")));
  take_accounts(page);
  EXPECT_FALSE(bool(page["has_next"]));
  EXPECT_EQ(cbf_string(page, "cursor"), "");
  EXPECT_EQ(currencies, (std::vector<std::string>{"USD", "BTC", "ETH"}));
  EXPECT_EQ(acct.call("GET", std::string(CoinbaseAdvancedFake::kAccountsPath) + "?limit=0").status,
            400);
}

TEST_P(CoinbaseAdvFakeAccount, TokensAreCheckedAgainstTheKeysPublicHalf) {
  CbfRig rig(GetParam());
  CbfAccount acct(rig);
  const std::string target = CoinbaseAdvancedFake::kAccountsPath;
  using Claims = quovix::test::CoinbaseAdvJwtClaims;
  struct Case {
    const char* name;
    std::function<void(Claims&)> change;
  };
  const std::vector<Case> cases = {
      {"another kid", [](Claims& c) { c.kid = "organizations/x/apiKeys/y"; }},
      {"another sub", [](Claims& c) { c.sub = "organizations/x/apiKeys/y"; }},
      {"another iss", [](Claims& c) { c.iss = "coinbase-cloud"; }},
      {"another alg", [](Claims& c) { c.alg = "HS256"; }},
      {"a lifetime of 60 s", [](Claims& c) { c.exp = c.nbf + 60; }},
      {"expired", [](Claims& c) { c.nbf -= 300, c.exp -= 300; }},
      {"not valid yet", [](Claims& c) { c.nbf += 60, c.exp += 60; }},
      {"another method in uri",
       [](Claims& c) {
         c.uri = "POST 127.0.0.1" + std::string(CoinbaseAdvancedFake::kAccountsPath);
       }},
      {"another path in uri", [](Claims& c) { c.uri = "GET 127.0.0.1/api/v3/brokerage/orders"; }},
      {"the port in uri",
       [&](Claims& c) {
         c.uri = "GET 127.0.0.1:" + std::to_string(port_of(rig.fake.rest_url())) + target;
       }},
      {"no uri", [](Claims& c) { c.uri.clear(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const HttpReply r = acct.call("GET", target, {}, k.change);
    EXPECT_EQ(r.status, 401) << r.body;
    simdjson::dom::parser p;
    const simdjson::dom::element e = p.parse(r.body);
    EXPECT_EQ(cbf_string(e, "error"), "UNAUTHENTICATED");
    EXPECT_NE(cbf_string(e, "message"), "<none>");
  }
  // Tokens that do not read: none, not a bearer, a flipped signature, padded base64.
  const std::string good = acct.token("GET 127.0.0.1" + target);
  std::string flipped = good;
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
  for (const std::string& header :
       std::vector<std::string>{std::string(), "Authorization: Basic abc\r\n",
                                "Authorization: Bearer " + flipped + "\r\n",
                                "Authorization: Bearer " + good + "=\r\n"}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(rig.http->perform("GET", target, header, "").status, 401);
  }
  // The same token twice is taken and counted; a scripted refusal lands on the next one.
  EXPECT_EQ(rig.http->perform("GET", target, "Authorization: Bearer " + good + "\r\n", "").status,
            200);
  EXPECT_EQ(rig.http->perform("GET", target, "Authorization: Bearer " + good + "\r\n", "").status,
            200);
  rig.fake.refuse_tokens(1);
  EXPECT_EQ(acct.call("GET", target).status, 401);
  EXPECT_EQ(acct.call("GET", target).status, 200);
  const quovix::test::CoinbaseAdvFakeTokens t = rig.fake.tokens();
  EXPECT_EQ(t.verified, 3u);
  EXPECT_EQ(t.reused, 1u);
  EXPECT_EQ(t.refused, cases.size() + 5);
  EXPECT_EQ(rig.fake.count_calls("GET", target, {"auth=1"}), cases.size() + 7);
  EXPECT_EQ(rig.fake.count_calls("GET", target, {"auth=0"}), 1u);
  // A public request needs no token.
  EXPECT_EQ(rig.get(kCbfTime).status, 200);
}

// ---- the user channel ---------------------------------------------------------------------

// One order of a user frame's events.
struct CbfUserOrder {
  std::string event, order_id, client_id, status, product, tif, reject_reason;
  int64_t cumulative = 0, leaves = 0, avg = 0, fees = 0;
  bool has_fill_members = false;  // a trade's own members, which the channel never carries
};

std::vector<CbfUserOrder> cbf_user_orders(const CbfFrame& f) {
  std::vector<CbfUserOrder> out;
  simdjson::dom::parser p;
  const simdjson::dom::element e = p.parse(f.raw);
  simdjson::dom::array events;
  if (e["events"].get_array().get(events) != simdjson::SUCCESS) return out;
  for (const simdjson::dom::element ev : events) {
    simdjson::dom::array orders;
    EXPECT_EQ(ev["orders"].get_array().get(orders), simdjson::SUCCESS) << f.raw;
    for (const simdjson::dom::element o : orders) {
      CbfUserOrder u{cbf_string(ev, "type"),           cbf_string(o, "order_id"),
                     cbf_string(o, "client_order_id"), cbf_string(o, "status"),
                     cbf_string(o, "product_id"),      cbf_string(o, "time_in_force"),
                     cbf_string(o, "reject_reason")};
      u.cumulative = e8(cbf_string(o, "cumulative_quantity"));
      u.leaves = e8(cbf_string(o, "leaves_quantity"));
      u.avg = e8(cbf_string(o, "avg_price"));
      u.fees = e8(cbf_string(o, "total_fees"));
      simdjson::dom::element x;
      u.has_fill_members =
          o["trade_id"].get(x) == simdjson::SUCCESS || o["size"].get(x) == simdjson::SUCCESS;
      EXPECT_NE(cbf_string(o, "creation_time"), "<none>");
      EXPECT_TRUE(cbf_string(o, "order_side") == "BUY" || cbf_string(o, "order_side") == "SELL");
      out.push_back(u);
    }
  }
  return out;
}

struct CbfUser {
  CbfUser(CbfRig& rig, CbfAccount& acct)
      : client(port_of(rig.fake.ws_user_url()), rig.tls, "/user"), reader(client), acct(acct) {}
  WsTestClient client;
  CbfReader reader;
  CbfAccount& acct;

  bool subscribe(const std::vector<std::string>& products, const std::string& token) {
    std::string list;
    for (const std::string& p : products) list += (list.empty() ? "\"" : ",\"") + p + "\"";
    return client.send_text("{\"type\":\"subscribe\",\"product_ids\":[" + list +
                            "],\"channel\":\"user\",\"jwt\":\"" + token + "\"}");
  }
  // The next user frame's orders.
  std::vector<CbfUserOrder> next_orders() {
    const std::vector<CbfFrame> got =
        reader.until([](const CbfFrame& f) { return f.channel == "user"; });
    return got.empty() ? std::vector<CbfUserOrder>{} : cbf_user_orders(got.back());
  }
};

TEST_P(CoinbaseAdvFakeAccount, UserChannelReportsStatesAndCumulativeRisesOnly) {
  CbfRig rig(GetParam());
  CbfAccount acct(rig);
  const int64_t bid = rig.fake.touch("BTC-USD", true);
  const int64_t price = bid - 100'000'000;
  // One order rests before the subscription: the snapshot has it.
  const std::string early = acct.taken(acct.place("qv0000000000b1", "BTC-USD", "BUY",
                                                  cbf_config("limit_limit_gtc", 4'000'000, price)));

  // The user channel is only served on its own path.
  auto md = rig.md();
  CbfReader mr(*md);
  ASSERT_TRUE(
      md->send_text("{\"type\":\"subscribe\",\"product_ids\":[\"BTC-USD\"],"
                    "\"channel\":\"user\",\"jwt\":\"" +
                    acct.token({}) + "\"}"));
  ASSERT_TRUE(mr.next());
  EXPECT_EQ(rig.fake.open_channels(), 0u);

  CbfUser u(rig, acct);
  ASSERT_TRUE(u.client.upgraded()) << u.client.status_line();
  // A bad token: refused, nothing held; a REST token (with a uri) is refused too.
  ASSERT_TRUE(u.subscribe({"BTC-USD"}, "not.a.token"));
  std::optional<CbfFrame> f = u.reader.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, "error");
  EXPECT_EQ(f->message, "authentication failure");
  ASSERT_TRUE(u.subscribe({"BTC-USD"}, acct.token("GET 127.0.0.1/api/v3/brokerage/accounts")));
  f = u.reader.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, "error");
  EXPECT_EQ(rig.fake.count_calls("WS", "subscribe", {"channel=user", "jwt=1"}), 2u);
  EXPECT_EQ(rig.fake.count_calls("WS", "subscribe", {"channel=user"}), 3u);  // with the md one

  ASSERT_TRUE(u.subscribe({"BTC-USD"}, acct.token({})));
  ASSERT_TRUE(u.client.send_text("{\"type\":\"subscribe\",\"channel\":\"heartbeats\"}"));
  std::vector<CbfFrame> got = u.reader.until_confirmed();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 0u);
  std::vector<CbfUserOrder> orders = cbf_user_orders(got[0]);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].event, "snapshot");
  EXPECT_EQ(orders[0].order_id, early);
  EXPECT_EQ(orders[0].status, "OPEN");
  EXPECT_EQ(orders[0].leaves, 4'000'000);
  EXPECT_EQ(got[1].subscriptions.at("user"), std::vector<std::string>{"BTC-USD"});
  got = u.reader.until_confirmed();
  EXPECT_EQ(got.back().subscriptions.count("heartbeats"), 1u);

  // A fill shows as the order's new cumulative quantity, never as the trade.
  const quovix::test::CoinbaseAdvFakeFill part = rig.fake.fill(early, 1'500'000);
  EXPECT_TRUE(part.reported);
  orders = u.next_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].event, "update");
  EXPECT_EQ(orders[0].status, "OPEN");
  EXPECT_EQ(orders[0].cumulative, 1'500'000);
  EXPECT_EQ(orders[0].leaves, 2'500'000);
  EXPECT_EQ(orders[0].avg, price);
  EXPECT_EQ(orders[0].fees, part.commission);
  EXPECT_FALSE(orders[0].has_fill_members);
  rig.fake.fill(early);
  orders = u.next_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].status, "FILLED");
  EXPECT_EQ(orders[0].cumulative, 4'000'000);
  EXPECT_EQ(orders[0].leaves, 0);

  // Placed, then cancelled; an IOC that takes some; expired; failed after it was taken.
  const std::string later = acct.taken(acct.place(
      "qv0000000000b2", "BTC-USD", "SELL", cbf_config("limit_limit_gtc", 1'000'000, bid * 2)));
  orders = u.next_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].client_id, "qv0000000000b2");
  EXPECT_EQ(orders[0].status, "OPEN");
  EXPECT_EQ(orders[0].cumulative, 0);
  EXPECT_EQ(orders[0].tif, "GOOD_UNTIL_CANCELLED");
  acct.cancel({later});
  orders = u.next_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].status, "CANCELLED");
  const int64_t ask = rig.fake.touch("BTC-USD", false);
  acct.taken(acct.place("qv0000000000b3", "BTC-USD", "BUY",
                        cbf_config("sor_limit_ioc", 100'000'000, ask)));
  std::vector<CbfUserOrder> ioc;
  while (ioc.empty() || ioc.back().status == "OPEN") {
    orders = u.next_orders();
    ASSERT_EQ(orders.size(), 1u);
    ioc.push_back(orders[0]);
  }
  ASSERT_EQ(ioc.size(), 3u);  // taken, its fill, its end
  EXPECT_EQ(ioc[0].cumulative, 0);
  EXPECT_GT(ioc[1].cumulative, 0);
  EXPECT_EQ(ioc[2].status, "CANCELLED");
  EXPECT_EQ(ioc[2].cumulative, ioc[1].cumulative);
  EXPECT_EQ(ioc[2].tif, "IMMEDIATE_OR_CANCEL");
  acct.taken(acct.place("qv0000000000b4", "BTC-USD", "BUY",
                        cbf_config("limit_limit_gtc", 1'000'000, price)));
  ASSERT_EQ(u.next_orders().at(0).status, "OPEN");
  ASSERT_TRUE(rig.fake.expire("qv0000000000b4"));
  EXPECT_EQ(u.next_orders().at(0).status, "EXPIRED");
  rig.fake.fail_orders(1, "INSUFFICIENT_FUNDS");
  acct.taken(acct.place("qv0000000000b5", "BTC-USD", "BUY",
                        cbf_config("limit_limit_gtc", 1'000'000, price)));
  orders = u.next_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].status, "FAILED");
  EXPECT_EQ(orders[0].reject_reason, "INSUFFICIENT_FUNDS");

  // Another product's orders are not this subscription's.
  acct.taken(acct.place("qv0000000000b6", "ETH-USD", "BUY",
                        cbf_config("limit_limit_gtc", 1'000'000, 100'000'000'000)));
  rig.fake.fill("qv0000000000b6");
  EXPECT_FALSE(u.reader.next(300));
  EXPECT_TRUE(u.reader.jumps.empty());
  EXPECT_EQ(rig.fake.user_snapshots_sent(), 1u);
  const auto rows = rig.fake.stream_connections();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].role, quovix::test::CoinbaseAdvRole::User);
  EXPECT_EQ(rows[1].channels, (std::vector<std::string>{"user:BTC-USD", "heartbeats"}));
  EXPECT_EQ(rows[1].next_sequence, *u.reader.last + 1);
}

TEST_P(CoinbaseAdvFakeAccount, UserDropLosesWhatHappensWhileDownButNotTheFills) {
  CbfRig rig(GetParam());
  CbfAccount acct(rig);
  const int64_t price = rig.fake.touch("BTC-USD", true) - 100'000'000;
  const std::string a = acct.taken(acct.place("qv0000000000c1", "BTC-USD", "BUY",
                                              cbf_config("limit_limit_gtc", 2'000'000, price)));
  const std::string b = acct.taken(acct.place("qv0000000000c2", "BTC-USD", "BUY",
                                              cbf_config("limit_limit_gtc", 1'000'000, price)));
  auto md = rig.md();
  ASSERT_TRUE(md->upgraded());
  auto first = std::make_unique<CbfUser>(rig, acct);
  ASSERT_TRUE(first->subscribe({}, acct.token({})));  // every product
  ASSERT_EQ(first->reader.until_confirmed().back().subscriptions.count("user"), 1u);

  // A fill kept off a live channel: nothing arrives, the listing has it.
  const quovix::test::CoinbaseAdvFakeFill quiet = rig.fake.fill(a, 500'000, false);
  EXPECT_FALSE(quiet.reported);
  EXPECT_FALSE(first->reader.next(300));

  // The user connection reset; the md one stays. Fills while it is down are made, not sent.
  rig.fake.drop_links(quovix::test::CoinbaseAdvRole::User, quovix::test::CoinbaseAdvDrop::Reset);
  EXPECT_TRUE(first->client.wait_end());
  EXPECT_FALSE(first->client.saw_close_frame());
  ASSERT_TRUE(eventually([&] { return rig.fake.open_links() == 1; }));
  EXPECT_TRUE(md->send_text(cbf_sub("subscribe", "level2", {"BTC-USD"})));
  CbfReader mr(*md);
  EXPECT_EQ(mr.until_confirmed().size(), 2u);
  const quovix::test::CoinbaseAdvFakeFill down = rig.fake.fill(a, 500'000);
  EXPECT_FALSE(down.reported);
  EXPECT_FALSE(rig.fake.fill(b).reported);

  // A new subscription's snapshot shows the open order's cumulative quantity, not the
  // order that filled while the channel was down; the fills listing has all three.
  CbfUser second(rig, acct);
  ASSERT_TRUE(second.subscribe({}, acct.token({})));
  const std::vector<CbfFrame> got = second.reader.until_confirmed();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 0u);
  const std::vector<CbfUserOrder> snap = cbf_user_orders(got[0]);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].order_id, a);
  EXPECT_EQ(snap[0].cumulative, 1'000'000);
  EXPECT_EQ(got[1].subscriptions.at("user"), std::vector<std::string>{});
  const std::vector<CbfFillRow> listed =
      cbf_fill_rows(acct.json(acct.call("GET", std::string(CoinbaseAdvancedFake::kFillsPath) +
                                                   "?order_ids=" + a + "&order_ids=" + b)));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].order_id, b);

  // Dropped with a close frame this time.
  rig.fake.drop_links(quovix::test::CoinbaseAdvRole::User, quovix::test::CoinbaseAdvDrop::Close);
  EXPECT_TRUE(second.client.wait_end());
  EXPECT_TRUE(second.client.saw_close_frame());
  EXPECT_FALSE(md->ended());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, CoinbaseAdvFakeAccount, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Tls" : "Plain";
                         });

INSTANTIATE_TEST_SUITE_P(PlainAndTls, CoinbaseAdvFakeBoth, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Tls" : "Plain";
                         });

}  // namespace
