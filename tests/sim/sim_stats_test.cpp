// The statistics snapshot of a listening exchange, driven over loopback: REST requests and
// WebSocket sessions written here from the venue's documented messages, counters read back
// through SimExchangeServer::stats.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/server/sim_exchange_server.hpp"
#include "support/loop_client.hpp"
#include "support/ed25519_test_key.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::sim::server {
namespace {

using test::LoopClient;
using test::ParsedReply;

SimInstrument instrument(const char* symbol, const char* base, int64_t lot, int64_t mid) {
  SimInstrument in;
  in.symbol = symbol;
  in.base = base;
  in.quote = "USDT";
  in.tick = 1'000'000;  // 0.01
  in.lot = lot;
  in.start_mid = mid;
  return in;
}

// BTCUSDT (lot 0.00001) and ETHUSDT (lot 0.001), an empty book and no order flow.
SimConfig stats_config() {
  SimConfig c;
  c.port = 0;
  c.tls_port = -1;
  c.api_key = "k";
  c.api_secret = "s";
  c.instruments.push_back(instrument("BTCUSDT", "BTC", 1'000, 6'000'000'000'000));
  c.instruments.push_back(instrument("ETHUSDT", "ETH", 100'000, 300'000'000'000));
  c.generator.enabled = false;
  return c;
}

// Seed levels on both sides of both books, and no later generated event.
SimConfig seeded_config() {
  SimConfig c = stats_config();
  c.generator.enabled = true;
  c.generator.seed_levels = 5;
  c.generator.limit_rate_per_s = 0;
  c.generator.cancel_rate_per_order_s = 0;
  c.generator.market_rate_per_s = 0;
  c.generator.mid_step_rate_per_s = 0;
  c.generator.regimes = false;
  return c;
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hmac_hex(const std::string& text) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), "s", 1, reinterpret_cast<const unsigned char*>(text.data()), text.size(), md,
       &len);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

enum class Auth : uint8_t { None, Signed, UnknownKey, BadSignature };

struct Request {
  const char* method;
  const char* path;
  std::string query;
  Auth auth = Auth::Signed;
  int status = 200;
};

// One keep-alive connection; every call waits for its own reply.
class RestClient {
 public:
  explicit RestClient(SimExchangeServer& s) : io_(s.reactor(), s.bound_port(), false) {}

  ParsedReply call(const Request& r) {
    std::string q = r.query;
    std::string key = "k";
    if (r.auth != Auth::None) {
      q += (q.empty() ? "timestamp=" : "&timestamp=") + std::to_string(wall_ms());
      q += "&signature=" + (r.auth == Auth::BadSignature ? std::string(64, '0') : hmac_hex(q));
      if (r.auth == Auth::UnknownKey) key = "nobody";
    }
    std::string target = r.path;
    if (!q.empty()) target += "?" + q;
    if (!io_.send(std::string(r.method) + " " + target +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-MBX-APIKEY: " + key + "\r\n\r\n")) {
      return {};
    }
    const std::vector<ParsedReply> replies = io_.wait_replies(++answered_);
    return replies.size() == answered_ ? replies.back() : ParsedReply{};
  }

 private:
  LoopClient io_;
  std::size_t answered_ = 0;
};

// Polls the server's reactor until done() or five seconds passed.
template <class Done>
bool poll_until(SimExchangeServer& s, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    s.reactor().poll(5);
  }
  return true;
}

// Runs the requests, each expected to get its status.
void run(RestClient& client, const std::vector<Request>& requests) {
  for (const Request& r : requests) {
    const ParsedReply reply = client.call(r);
    EXPECT_EQ(reply.status, r.status)
        << r.method << " " << r.path << "?" << r.query << ": " << reply.body;
  }
}

Request resting_buy(const std::string& qty, const std::string& client_id = "") {
  std::string q = "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=50000&quantity=" + qty;
  if (!client_id.empty()) q += "&newClientOrderId=" + client_id;
  return {"POST", "/api/v3/order", q};
}

Request market(const char* symbol, const char* side, const char* qty) {
  return {"POST", "/api/v3/order",
          std::string("symbol=") + symbol + "&side=" + side + "&type=MARKET&quantity=" + qty};
}

TEST(SimStats, RequestCountersOverRest) {
  using Field = uint64_t SimServerStats::*;
  struct Expect {
    const char* name;
    Field field;
    uint64_t value;
  };
  struct Case {
    const char* name;
    std::vector<Request> requests;
    std::vector<Expect> expect;
  };
  const Request cancel_a = {"DELETE", "/api/v3/order", "symbol=BTCUSDT&origClientOrderId=a"};
  const Case cases[] = {
      {"cancel of an unknown order, of a cancelled one, and a cancel that finds its order",
       {{"DELETE", "/api/v3/order", "symbol=BTCUSDT&orderId=12345", Auth::Signed, 400},
        resting_buy("0.3", "a"),
        cancel_a,
        {cancel_a.method, cancel_a.path, cancel_a.query, Auth::Signed, 400}},
       {{"cancel_misses", &SimServerStats::cancel_misses, 2},
        {"cancels", &SimServerStats::cancels, 1}}},
      {"a client order id used again after its order went, and a fresh one",
       {resting_buy("0.3", "dup"),
        {"DELETE", "/api/v3/order", "symbol=BTCUSDT&origClientOrderId=dup"},
        resting_buy("0.3", "dup"),
        resting_buy("0.3", "other")},
       {{"client_id_repeats", &SimServerStats::client_id_repeats, 1},
        {"orders", &SimServerStats::orders, 3}}},
      {"open-order queries of every symbol and of one",
       {{"GET", "/api/v3/openOrders", ""}, {"GET", "/api/v3/openOrders", "symbol=ETHUSDT"}},
       {{"open_order_queries", &SimServerStats::open_order_queries, 2}}},
      {"cancel-all with an open order and with none left",
       {resting_buy("0.3"),
        {"DELETE", "/api/v3/openOrders", "symbol=BTCUSDT"},
        {"DELETE", "/api/v3/openOrders", "symbol=BTCUSDT", Auth::Signed, 400}},
       // The cancels of a cancel-all count as single-order cancels.
       {{"cancel_all_requests", &SimServerStats::cancel_all_requests, 2},
        {"cancels", &SimServerStats::cancels, 1}}},
      {"a keep-priority amendment is not a replace",
       {resting_buy("0.3", "a"),
        {"PUT", "/api/v3/order/amend/keepPriority",
         "symbol=BTCUSDT&origClientOrderId=a&newQty=0.1"}},
       {{"amendments", &SimServerStats::amendments, 1},
        {"replaces", &SimServerStats::replaces, 0}}},
      {"server time answers",
       {{"GET", "/api/v3/time", "", Auth::None}, {"GET", "/api/v3/time", "", Auth::None}},
       {{"time_requests", &SimServerStats::time_requests, 2}, {"rest", &SimServerStats::rest, 2}}},
      {"an API key no account has",
       {{"GET", "/api/v3/account", "", Auth::UnknownKey, 401}},
       {{"unknown_api_keys", &SimServerStats::unknown_api_keys, 1},
        {"bad_signatures", &SimServerStats::bad_signatures, 0}}},
      {"a signature that does not verify",
       {{"GET", "/api/v3/account", "", Auth::BadSignature, 400}, {"GET", "/api/v3/account", ""}},
       {{"bad_signatures", &SimServerStats::bad_signatures, 1},
        {"unknown_api_keys", &SimServerStats::unknown_api_keys, 0}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SimExchangeServer s(stats_config());
    ASSERT_TRUE(s.listen()) << s.last_error();
    RestClient client(s);
    run(client, k.requests);
    const SimServerStats st = s.stats();
    for (const Expect& e : k.expect) EXPECT_EQ(st.*e.field, e.value) << e.name;
  }
}

TEST(SimStats, AccountFiguresFollowTheOrders) {
  SimExchangeServer s(seeded_config());
  ASSERT_TRUE(s.listen()) << s.last_error();
  RestClient client(s);

  run(client, {resting_buy("0.3"), resting_buy("0.7", "big"), resting_buy("0.2")});
  SimServerStats st = s.stats();
  EXPECT_EQ(st.largest_order_qty, 70'000'000);
  EXPECT_EQ(st.open, 3u);
  EXPECT_EQ(st.most_open, 3u);
  EXPECT_EQ(st.fewest_open, 0u);  // the account started with none
  run(client, {{"DELETE", "/api/v3/order", "symbol=BTCUSDT&origClientOrderId=big"}});
  st = s.stats();
  EXPECT_EQ(st.open, 2u);
  EXPECT_EQ(st.most_open, 3u);
  EXPECT_EQ(st.fewest_open, 0u);
  EXPECT_EQ(st.largest_order_qty, 70'000'000);

  // One-lot market orders, so each takes from one seed level: one fill each.
  run(client, {market("ETHUSDT", "BUY", "0.001"), market("ETHUSDT", "SELL", "0.001"),
               market("ETHUSDT", "SELL", "0.001")});
  st = s.stats();
  EXPECT_EQ(st.positions, (std::vector<int64_t>{0, -100'000}));
  EXPECT_EQ(st.fills_by_instrument, (std::vector<uint64_t>{0, 3}));
  EXPECT_EQ(st.fills, 3u);
  EXPECT_EQ(st.position, 0);
  EXPECT_EQ(st.cash, 0);
  EXPECT_EQ(st.largest_position, 0);
  EXPECT_GT(st.fees, 0);

  run(client, {market("BTCUSDT", "BUY", "0.00001"), market("BTCUSDT", "BUY", "0.00001"),
               market("BTCUSDT", "SELL", "0.00001")});
  st = s.stats();
  EXPECT_EQ(st.position, 1'000);
  EXPECT_EQ(st.largest_position, 2'000);
  EXPECT_EQ(st.positions, (std::vector<int64_t>{1'000, -100'000}));
  EXPECT_EQ(st.fills_by_instrument, (std::vector<uint64_t>{3, 3}));
  EXPECT_EQ(st.fills, 6u);
  EXPECT_LT(st.cash, 0);  // bought at the ask, sold at the bid, fees on top
  EXPECT_EQ(st.largest_order_qty, 70'000'000);
  EXPECT_EQ(st.open, 2u);
}

// "lastUpdateId" and the first bid and ask of a depth answer.
struct DepthTop {
  uint64_t update_id = 0;
  std::string bid, bid_qty, ask, ask_qty;
};

DepthTop depth_top(const std::string& body) {
  DepthTop t;
  const std::size_t id = body.find("\"lastUpdateId\":");
  if (id != std::string::npos) t.update_id = std::stoull(body.substr(id + 15));
  const auto pair_after = [&body](const char* side, std::string& price, std::string& qty) {
    const std::size_t at = body.find(std::string("\"") + side + "\":[[\"");
    if (at == std::string::npos) return;
    const std::size_t p = at + std::char_traits<char>::length(side) + 6;
    const std::size_t p_end = body.find('"', p);
    const std::size_t q = body.find('"', p_end + 1) + 1;
    price = body.substr(p, p_end - p);
    qty = body.substr(q, body.find('"', q) - q);
  };
  pair_after("bids", t.bid, t.bid_qty);
  pair_after("asks", t.ask, t.ask_qty);
  return t;
}

TEST(SimStats, TopOfBookOfTheFirstInstrument) {
  SimExchangeServer s(stats_config());
  ASSERT_TRUE(s.listen()) << s.last_error();
  RestClient client(s);
  const uint64_t before = s.stats().book_update_id;
  // Two orders on the best level, one under it, and a bid in the second instrument above all.
  run(client, {{"POST", "/api/v3/order",
                "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=59990&quantity=0.00123"},
               {"POST", "/api/v3/order",
                "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=59990&quantity=0.00002"},
               {"POST", "/api/v3/order",
                "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=59980&quantity=0.1"},
               {"POST", "/api/v3/order",
                "symbol=ETHUSDT&side=BUY&type=LIMIT&timeInForce=GTC&price=70000&quantity=0.001"}});
  SimServerStats st = s.stats();
  EXPECT_EQ(st.bid, 5'999'000'000'000);
  EXPECT_EQ(st.bid_qty, 125'000);
  EXPECT_EQ(st.ask, 0);
  EXPECT_EQ(st.ask_qty, 0);
  EXPECT_EQ(st.pnl, 0);
  EXPECT_EQ(st.book_update_id, before + 3);  // one per level change of this book only

  run(client,
      {{"POST", "/api/v3/order",
        "symbol=BTCUSDT&side=SELL&type=LIMIT&timeInForce=GTC&price=60000&quantity=0.0005"}});
  st = s.stats();
  EXPECT_EQ(st.ask, 6'000'000'000'000);
  EXPECT_EQ(st.ask_qty, 50'000);
  const ParsedReply depth =
      client.call({"GET", "/api/v3/depth", "symbol=BTCUSDT&limit=5", Auth::None});
  const DepthTop top = depth_top(depth.body);
  EXPECT_EQ(top.update_id, st.book_update_id) << depth.body;
  EXPECT_EQ(top.bid, "59990.00000000") << depth.body;
  EXPECT_EQ(top.bid_qty, "0.00125000");
  EXPECT_EQ(top.ask, "60000.00000000");
  EXPECT_EQ(top.ask_qty, "0.00050000");
}

TEST(SimStats, TheSkipFaultSuppressesOneDepthUpdate) {
  SimConfig c = stats_config();
  c.depth_update_ms = 5;
  c.faults.skip_depth_update_after_ms = 1;
  SimExchangeServer s(std::move(c));
  ASSERT_TRUE(s.listen()) << s.last_error();
  ASSERT_TRUE(poll_until(s, [&s] { return s.stats().uptime_ms >= 20; }));  // the fault has fired
  RestClient client(s);
  for (const char* price : {"59990", "59980", "59970"}) {
    SCOPED_TRACE(price);
    const SimServerStats before = s.stats();
    run(client,
        {{"POST", "/api/v3/order",
          std::string("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.001&price=") +
              price}});
    ASSERT_TRUE(poll_until(s, [&] {
      const SimServerStats now = s.stats();
      return now.depth_diffs + now.skipped_depth_updates >
             before.depth_diffs + before.skipped_depth_updates;
    }));
  }
  const SimServerStats st = s.stats();
  EXPECT_EQ(st.skipped_depth_updates, 1u);
  EXPECT_EQ(st.depth_diffs, 2u);
}

// A WebSocket client over LoopClient: the upgrade, masked frames out, frames in.
class WsClient {
 public:
  WsClient(SimExchangeServer& s, const std::string& target)
      : io_(s.reactor(), s.bound_port(), false) {
    upgraded_ =
        io_.send(
            "GET " + target +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n") &&
        io_.wait_for(
            [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }) &&
        io_.received().starts_with("HTTP/1.1 101");
    if (upgraded_) read_ = io_.received().find("\r\n\r\n") + 4;
  }
  bool upgraded() const noexcept { return upgraded_; }

  void send(uint8_t opcode, const std::string& payload) {
    test::WsTestFrame f;
    f.opcode = opcode;
    f.payload = payload;
    f.mask = std::array<uint8_t, 4>{1, 2, 3, 4};
    io_.send(test::encode_ws_frame(f));
  }
  // The next frame from the server; opcode 0 when none came.
  test::WsDecodedFrame next() {
    test::WsDecodedFrame f;
    io_.wait_for([&](const std::string& r) {
      f = test::decode_ws_frame(std::string_view(r).substr(read_));
      return f.ok;
    });
    if (f.ok) read_ += f.frame_size;
    return f;
  }
  std::string ask(const std::string& text) {
    send(1, text);
    return next().payload;
  }

 private:
  LoopClient io_;
  bool upgraded_ = false;
  std::size_t read_ = 0;
};

using quovix::test::Ed25519Key;

TEST(SimStats, SessionsSubscriptionsAndLogons) {
  Ed25519Key key;
  SimConfig c = stats_config();
  c.api_secret.clear();
  c.ed25519_public_key = key.public_pem();
  SimExchangeServer s(std::move(c));
  EXPECT_EQ(s.stats().uptime_ms, 0);
  ASSERT_TRUE(s.listen()) << s.last_error();

  WsClient md(s, "/ws/btcusdt@trade");
  ASSERT_TRUE(md.upgraded());
  EXPECT_EQ(md.ask(R"({"method":"LIST_SUBSCRIPTIONS","id":1})"),
            R"({"result":["btcusdt@trade"],"id":1})");

  WsClient api(s, "/ws-api/v3");
  ASSERT_TRUE(api.upgraded());
  const std::string ts = std::to_string(wall_ms());
  const std::string sig = key.sign_base64("apiKey=k&timestamp=" + ts);
  const std::string logon =
      api.ask(R"({"id":"L","method":"session.logon","params":{"apiKey":"k","timestamp":)" + ts +
              R"(,"signature":")" + sig + R"("}})");
  EXPECT_NE(logon.find(R"("status":200)"), std::string::npos) << logon;
  // A refused logon is not counted.
  const std::string refused =
      api.ask(R"({"id":"B","method":"session.logon","params":{"apiKey":"k","timestamp":)" + ts +
              R"(,"signature":")" + key.sign_base64("other") + R"("}})");
  EXPECT_NE(refused.find(R"("code":-1022)"), std::string::npos) << refused;
  for (const char* id : {"1", "2"}) {
    const std::string r =
        api.ask(std::string(R"({"id":)") + id + R"(,"method":"userDataStream.subscribe"})");
    EXPECT_NE(r.find(R"("status":200)"), std::string::npos) << r;
  }

  RestClient rest(s);
  const ParsedReply created = rest.call({"POST", "/api/v3/userDataStream", "", Auth::None});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::size_t at = created.body.find("\"listenKey\":\"") + 13;
  WsClient user(s, "/ws/" + created.body.substr(at, created.body.find('"', at) - at));
  ASSERT_TRUE(user.upgraded());
  user.send(9, "p");
  EXPECT_EQ(user.next().opcode, 10);  // the pong: the session is registered

  // The upgraded connections leave the HTTP table at its next reap; the REST one stays.
  poll_until(s, [&s] { return s.stats().http == 1; });
  const SimServerStats st = s.stats();
  EXPECT_EQ(st.http, 1u);
  EXPECT_EQ(st.md_ws, 1u);
  EXPECT_EQ(st.api_ws, 1u);
  EXPECT_EQ(st.user_subs, 3u);
  EXPECT_EQ(st.md_sessions_opened, 1u);
  EXPECT_EQ(st.api_sessions_opened, 1u);
  EXPECT_EQ(st.logons, 1u);
  EXPECT_EQ(st.bad_signatures, 1u);
  EXPECT_EQ(st.ws_api, 4u);
}

}  // namespace
}  // namespace quovix::sim::server
