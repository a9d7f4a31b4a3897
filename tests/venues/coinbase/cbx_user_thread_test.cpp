// The Coinbase Exchange user channel over a real reactor against a loopback WebSocket peer:
// each session sends the subscription signed with the key (checked here with OpenSSL's
// own HMAC), goes Live on the venue's "subscriptions" word and then subscribes the balance
// channel; a received, match and done sequence reaches the engine as an acknowledgement,
// a fill with its fee and a cancel; a dropped channel is told to the engine, cancels every
// product's orders over REST and comes back Live on a new session.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/venue_rig.hpp"
#include "support/ws_peer.hpp"
#include "venues/coinbase/coinbase_venue.hpp"

namespace quovix::venues::coinbase {
namespace {

using quovix::test::count_of;
using quovix::test::drain_log;
using quovix::test::RigEvent;

// Drives one venue object through a whole session in a single thread, with loopback HTTP and
// WebSocket servers in place of the exchange. The fixture wires the servers, the reactor and the
// event ring to the venue, and its pump is what moves everything: it sorts ring events into two
// lists, tests a condition, then polls the reactor. The test alternates between sending a frame
// from the peer and pumping until its effect shows. Its phases share the fixture's lists and the
// log, so each one builds on what the phase before left there.
constexpr uint64_t kCuttOrder = 42;
// The venue's own id for the order. The test pairs it with key 42 through the client_oid of the
// received message, whose last digits, 2a, are 42 in hex.
constexpr std::string_view kCuttOrderId = "5f0b1e2c-7d3a-4c8e-b1f2-00000000002a";
// Stops just after the opening quote of the signature value, so that cutt_check_signed can read
// the signature from the end of the head. The match is byte for byte, so member order and spacing
// count.
constexpr std::string_view kCuttSubscriptionHead =
    R"({"type":"subscribe","product_ids":["BTC-USD","ETH-USD"],)"
    R"("channels":["user","heartbeat"],"signature":")";
constexpr std::string_view kCuttBalanceHead =
    R"({"type":"subscribe","channels":[{"name":"balance","account_ids":["acc-1"]}],)"
    R"("signature":")";
constexpr std::string_view kCuttSubscribed =
    R"({"type":"subscriptions","channels":[{"name":"user","product_ids":["BTC-USD","ETH-USD"]},)"
    R"({"name":"heartbeat","product_ids":["BTC-USD","ETH-USD"]}]})";

// Computed apart from the venue's signer, so a mistake there cannot cancel itself out here. The
// key is the raw bytes, not their base64 form.
std::string cutt_hmac_base64(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &mac_len);
  // Base64 turns every 3 bytes into 4 characters and EVP_EncodeBlock adds a NUL. A SHA-256 digest
  // of 32 bytes gives 44 characters, and the returned length leaves the NUL out.
  unsigned char out[4 * EVP_MAX_MD_SIZE];
  const int n = EVP_EncodeBlock(out, mac, static_cast<int>(mac_len));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// A signed subscription as the documentation describes it: head, then the signature over
// timestamp + "GET/users/self/verify", the key, the passphrase and the timestamp in whole
// seconds. Empty when it checks; otherwise what is wrong.
std::string cutt_check_signed(const std::string& text, std::string_view head) {
  if (text.compare(0, head.size(), head) != 0) return "head: " + text;
  // Base64 holds no quote, so the first one after the head closes the signature. The expected tail
  // starts with that same quote.
  const std::size_t sig_end = text.find('"', head.size());
  const std::string tail_head = R"(","key":"key-1","passphrase":"pass-1","timestamp":")";
  if (sig_end == std::string::npos || text.compare(sig_end, tail_head.size(), tail_head) != 0) {
    return "members: " + text;
  }
  const std::string sig = text.substr(head.size(), sig_end - head.size());
  const std::size_t ts_at = sig_end + tail_head.size();
  // The size test comes first so that the closing two characters cannot overlap the tail head;
  // without it the length computed for the timestamp could wrap below zero.
  if (text.size() < ts_at + 2 || text.substr(text.size() - 2) != "\"}") return "end: " + text;
  const std::string ts = text.substr(ts_at, text.size() - 2 - ts_at);
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // Text that is no number parses as 0, which is far more than 60 seconds from now, so it is
  // refused here too.
  if (ts.empty() || std::llabs(std::strtoll(ts.c_str(), nullptr, 10) - now_s) > 60) {
    return "timestamp " + ts;
  }
  // Signs the timestamp exactly as it was sent, not the parsed number, because the signature
  // covers the characters.
  const std::string want = cutt_hmac_base64("secret-bytes", ts + "GET/users/self/verify");
  return sig == want ? std::string() : "signature " + sig + ", expected " + want;
}

std::string cutt_epoch_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char b[64];
  // The milliseconds are padded to three digits: 1700000000007 ms must read 1700000000.007, and
  // without the padding it would read 1700000000.7.
  std::snprintf(b, sizeof b, R"({"iso":"x","epoch":%lld.%03lld})",
                static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return b;
}

struct CuttLoopback {
  CuttLoopback() {
    const quovix::test::FakeReply empty{200, "OK", {}, "[]"};
    // A request with no route of its own gets 200 and an empty list, which includes the DELETE
    // requests that cancel orders after a loss.
    server.set_default(empty);
    // Answered by a function rather than a fixed reply, so each request gets the time at which it
    // is served.
    server.on_request("GET", "/time", [](const quovix::test::FakeRequest&) {
      return quovix::test::FakeReply{200, "OK", {}, cutt_epoch_now()};
    });
    server.on("GET", "/accounts",
              quovix::test::FakeReply{
                  200, "OK", {},
                  R"([{"id":"acc-1","currency":"BTC","balance":"1","available":"1",)"
                  R"("hold":"0","profile_id":"p-1","trading_enabled":true}])"});
    for (const char* s : {"BTC-USD", "ETH-USD"}) {
      const uint32_t id = rings.add(s);
      Instrument& in = rings.table->instruments[id];
      // Copying three characters works because both base currencies, BTC and ETH, are three
      // letters long; a longer one would need its own length here and in base_len.
      std::memcpy(in.base, s, 3);
      in.base_len = 3;
      std::memcpy(in.quote, "USD", 3);
      in.quote_len = 3;
    }
    CoinbaseVenueConfig c;
    c.name = "g";
    c.api_key = "key-1";
    c.api_secret = "c2QomdN4YPJ5tQBu";  // "secret-bytes"
    c.api_passphrase = "pass-1";
    c.rest_url = server.url();
    c.ws_url = md_peer.url("/md");
    c.ws_private_url = user_peer.url("/user");
    c.stale_ms = 5000;
    // Short pauses keep the reconnect after the dropped session well inside the 10 seconds that
    // pump allows.
    c.backoff_start_ms = 50;
    c.backoff_max_ms = 100;
    venue = std::make_unique<CoinbaseExchangeVenue>(VenueId{0}, std::move(c));
    rings.attach(*venue);
    const uint32_t ids[] = {0, 1};
    venue->subscribe(ids, 2);
    // This is the id that kCuttBalanceHead expects in the balance subscription.
    venue->set_account_ids_for_test({"acc-1"});
    (void)drain_log();
  }
  ~CuttLoopback() {
    // The venue is disconnected and destroyed while the reactor, rings and servers still exist,
    // and one poll that does not wait then lets the reactor run once more without it.
    venue->disconnect();
    venue.reset();
    reactor.poll(0);
    (void)drain_log();
  }
  template <class F>
  bool pump(F done) {
    // Events are taken before the condition is tested, so when a poll changes the venue, the
    // events it caused are already in the lists once the condition holds. The reactor is not
    // polled after success, so the venue stands still between two pumps.
    return quovix::test::eventually(
        [&] {
          take_events();
          if (done()) return true;
          reactor.poll(1);
          return false;
        },
        std::chrono::milliseconds(10000));
  }
  void take_events() {
    // Link states and order events go to separate lists, each in ring order; other event types are
    // dropped, so a test cannot look for them afterwards.
    for (auto& e : quovix::test::rig_drain(*rings.ev_ring)) {
      if (e.type() == static_cast<uint8_t>(EventType::LinkState)) {
        links.push_back(static_cast<int>(e.at<LinkState>(offsetof(LinkStateEvent, state))));
      } else if (e.type() == static_cast<uint8_t>(EventType::OrderAck) ||
                 e.type() == static_cast<uint8_t>(EventType::Fill) ||
                 e.type() == static_cast<uint8_t>(EventType::OrderCanceled)) {
        orders.push_back(std::move(e));
      }
    }
  }
  // The texts the venue sent on the user peer's connection conn.
  std::vector<std::string> texts(std::size_t conn) const {
    std::vector<std::string> out;
    for (const auto& f : user_peer.frames(conn)) {
      // Opcode 1 is a text frame; control frames such as ping and pong would otherwise shift the
      // indexes the test uses.
      if (f.opcode == 1) out.push_back(f.payload);
    }
    return out;
  }
  std::vector<std::string> cancels() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.method == "DELETE") out.push_back(r.target);
    }
    // Sorted so that the comparison does not depend on the order of the requests. Duplicates stay,
    // and the list covers the server's whole life.
    std::sort(out.begin(), out.end());
    return out;
  }
  void send(std::size_t conn, std::string_view text) {
    user_peer.send(conn, quovix::test::ws_text(text));
  }

  quovix::test::FakeHttpServer server;
  quovix::test::WsPeer md_peer;
  quovix::test::WsPeer user_peer;
  net::Reactor reactor{net::ReactorBackend::epoll};
  quovix::test::VenueRig rings;
  std::unique_ptr<CoinbaseExchangeVenue> venue;
  std::vector<int> links;
  std::vector<RigEvent> orders;
};

TEST(CbxUserLoopback, ASignedSessionGoesLiveCarriesTheOrderEventsAndComesBackAfterALoss) {
  CuttLoopback lb;
  CoinbaseExchangeVenue& v = *lb.venue;
  v.connect(lb.reactor);
  // Opens the user connection only if connect has not done so, which avoids a second session
  // beside the first.
  if (!v.user_connection_exists()) v.open_user_connection();

  // The subscription goes on the open session; Live waits for the venue's word.
  ASSERT_TRUE(lb.pump([&] {
    const std::size_t n = lb.user_peer.connections();
    return n != 0 && !lb.texts(n - 1).empty();
  }));
  std::size_t conn = lb.user_peer.connections() - 1;
  EXPECT_EQ(lb.user_peer.target(conn), "/user");
  EXPECT_EQ(quovix::test::http_header_value(lb.user_peer.request(conn), "User-Agent"), "quovix");
  EXPECT_EQ(cutt_check_signed(lb.texts(conn)[0], kCuttSubscriptionHead), "");
  // The peer has not confirmed anything yet, so a venue that went Live on merely sending the
  // subscription would fail here.
  EXPECT_NE(v.user_link(), kLinkLive);
  EXPECT_TRUE(lb.links.empty());
  lb.send(conn, kCuttSubscribed);
  ASSERT_TRUE(lb.pump([&] { return v.user_link() == kLinkLive; }));
  EXPECT_EQ(lb.links, std::vector<int>{2});
  // Draining also empties the log, so the counts at the end of the test cover only what is logged
  // after this point.
  EXPECT_EQ(count_of(drain_log(), "g: user channel -> Live"), 1u);
  // Then the balance channel of the account, signed as well.
  ASSERT_TRUE(lb.pump([&] { return lb.texts(conn).size() >= 2; }));
  EXPECT_EQ(cutt_check_signed(lb.texts(conn)[1], kCuttBalanceHead), "");
  EXPECT_EQ(v.user_send_failures(), 0u);

  // An order of the venue's: acknowledged, filled in part, then canceled.
  ExShadow s;
  s.key = kCuttOrder;
  s.quantity = 100'000'000;
  // The order must be on record before the peer speaks of it. Quantities carry eight decimals:
  // 100,000,000 is the size 1 of the received message.
  ASSERT_NE(v.shadows().put(s), nullptr);
  const std::string oid = "71760000-0000-4000-8000-00000000002a";
  const std::string order_id(kCuttOrderId);
  lb.send(conn, R"({"type":"received","time":"2024-03-01T12:00:00.1Z","product_id":"BTC-USD",)"
                R"("sequence":5,"order_id":")" +
                    order_id + R"(","size":"1","price":"60000","side":"buy",)"
                               R"("order_type":"limit","client_oid":")" +
                    oid + R"("})");
  // The order is the taker here, and the side of a match is the maker's, hence sell against a buy
  // order.
  lb.send(conn, R"({"type":"match","trade_id":77,"sequence":6,"maker_order_id":)"
                R"("aaaaaaaa-0000-4000-8000-000000000001","taker_order_id":")" +
                    order_id +
                    R"(","time":"2024-03-01T12:00:01.2Z","product_id":"BTC-USD",)"
                    R"("size":"0.4","price":"60000","side":"sell","taker_fee_rate":"0.006"})");
  lb.send(conn, R"({"type":"done","time":"2024-03-01T12:00:02Z","product_id":"BTC-USD",)"
                R"("sequence":7,"order_id":")" +
                    order_id + R"(","reason":"canceled","side":"buy","remaining_size":"0.6"})");
  ASSERT_TRUE(lb.pump([&] { return lb.orders.size() >= 3; }));
  ASSERT_EQ(lb.orders.size(), 3u);
  EXPECT_EQ(lb.orders[0].type(), static_cast<uint8_t>(EventType::OrderAck));
  // The id still leads to key 42 although the done message has already been handled; only the
  // shadow is gone, as checked below.
  EXPECT_EQ(v.venue_order_ids().find(kCuttOrderId), kCuttOrder);
  const RigEvent& fill = lb.orders[1];
  ASSERT_EQ(fill.type(), static_cast<uint8_t>(EventType::Fill));
  EXPECT_EQ(fill.at<uint64_t>(offsetof(FillEvent, client_order_id)), kCuttOrder);
  // Prices and money are scaled by 100,000,000 as well. The fill is 0.4 at 60000, worth 24000, and
  // the fee of 0.006 on that is 144.
  EXPECT_EQ(fill.at<int64_t>(offsetof(FillEvent, price)), 6'000'000'000'000);
  EXPECT_EQ(fill.at<int64_t>(offsetof(FillEvent, qty)), 40'000'000);
  EXPECT_EQ(fill.at<int64_t>(offsetof(FillEvent, remaining)), 60'000'000);
  EXPECT_EQ(fill.at<int64_t>(offsetof(FillEvent, fee)), 14'400'000'000);  // 144 at 0.6%
  EXPECT_EQ(fill.bytes[offsetof(FillEvent, liquidity)], 2);
  const RigEvent& cancel = lb.orders[2];
  ASSERT_EQ(cancel.type(), static_cast<uint8_t>(EventType::OrderCanceled));
  // Read at plain byte offsets, so a change to the layout of the cancel event has to be followed
  // here. The value at 120 is the 0.4 that was filled, not the 0.6 left over.
  EXPECT_EQ(cancel.at<uint64_t>(64), kCuttOrder);
  EXPECT_EQ(cancel.at<int64_t>(120), 40'000'000);
  EXPECT_EQ(v.shadows().find(kCuttOrder), nullptr);

  // The peer drops the session: the engine hears of it, every product's orders are
  // canceled, and a new session subscribes and goes Live again.
  lb.user_peer.close(conn);
  ASSERT_TRUE(lb.pump([&] { return lb.links.size() >= 2; }));
  EXPECT_EQ(lb.links, (std::vector<int>{2, 0}));
  ASSERT_TRUE(lb.pump([&] { return lb.cancels().size() >= 2; }));
  EXPECT_EQ(lb.cancels(), (std::vector<std::string>{"/orders?product_id=BTC-USD",
                                                    "/orders?product_id=ETH-USD"}));
  // The closed session still counts as a connection, so a new one exists only when the count
  // passes conn + 1; its first text must also have arrived.
  ASSERT_TRUE(lb.pump([&] {
    const std::size_t n = lb.user_peer.connections();
    return n > conn + 1 && !lb.texts(n - 1).empty();
  }));
  conn = lb.user_peer.connections() - 1;
  EXPECT_EQ(cutt_check_signed(lb.texts(conn)[0], kCuttSubscriptionHead), "");
  lb.send(conn, kCuttSubscribed);
  ASSERT_TRUE(lb.pump([&] { return lb.links.size() >= 3; }));
  // The full history is compared, so a repeated loss or an extra Live in between would show.
  EXPECT_EQ(lb.links, (std::vector<int>{2, 0, 2}));
  // The new session holds no balance subscription: it is made again.
  ASSERT_TRUE(lb.pump([&] { return lb.texts(conn).size() >= 2; }));
  EXPECT_EQ(cutt_check_signed(lb.texts(conn)[1], kCuttBalanceHead), "");
  const std::string log = drain_log();
  EXPECT_EQ(count_of(log, "g: user channel lost"), 1u) << log;
  EXPECT_EQ(count_of(log, "could not subscribe"), 0u) << log;
}

}  // namespace
}  // namespace quovix::venues::coinbase
