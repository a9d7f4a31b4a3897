// The loopback Lighter exchange checked with the test's own clients: a blocking WebSocket
// client and a loop client for REST (plain and TLS), never the adapter. Transactions are
// signed with the library's signer and digests, their tx_info written here. Each REST route
// must answer the published shape; a signed transaction must be taken once and its nonce
// never again; a bad signature, a changed field, an unknown slot and a bad token must be
// refused; the book's snapshot and updates must chain by their nonces into the book a fresh
// snapshot shows; scripted refusals, gaps and drops must land where they say.

#include <simdjson.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/net/reactor.hpp"
#include "quovix/venues/lighter/lighter_signer.hpp"
#include "support/eventually.hpp"
#include "support/fake_exchange.hpp"
#include "support/lighter_fake.hpp"
#include "support/loop_client.hpp"
#include "support/ws_test_client.hpp"
#include "venues/lighter/lighter_tx.hpp"

namespace {

namespace lt = quovix::venues::lighter;
using quovix::test::LighterFake;
using quovix::test::LighterFakeOptions;
using quovix::test::port_of;
using quovix::test::WsTestClient;

// The rig's signer is built from this key, and the public key registered with the fake is derived
// from that signer, so changing the text here needs no matching edit elsewhere.
constexpr const char* kLftKey =
    "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff00123456789abcdef";
// The tests also write this account and the slot below as plain digits in REST targets and channel
// names, such as "account_index=5&api_key_index=3" and "account_all_orders/5". Changing either
// constant means changing those strings too.
constexpr int64_t kLftAccount = 5;
constexpr int kLftSlot = 3;

// The returned element points into the parser's own memory. The parser copies what it needs, so a
// temporary reply body may be passed in, but the next parse with the same parser overwrites
// everything read from the last one. Take what you need from one reply, as a number or a
// std::string, before parsing the next.
simdjson::dom::element lft_parse(simdjson::dom::parser& p, const std::string& text) {
  simdjson::dom::element e;
  EXPECT_EQ(p.parse(text).get(e), simdjson::SUCCESS) << text;
  return e;
}

// Records a failure and returns -999 when the key is missing or its value is not a JSON integer. A
// number sent as text therefore fails here, which makes each use a check of the field's type as
// well as its value.
int64_t lft_int(const simdjson::dom::element& e, const char* key) {
  int64_t v = -999;
  EXPECT_EQ(e[key].get_int64().get(v), simdjson::SUCCESS) << key << " in " << e;
  return v;
}

std::string lft_str(const simdjson::dom::element& e, const char* key) {
  std::string_view s;
  return e[key].get_string().get(s) == simdjson::SUCCESS ? std::string(s) : "<none>";
}

// A signed transaction's tx_info, written here from the published member order.
struct LftTx {
  // Picks the one body below that lft_sign hashes and writes; the other three are ignored whatever
  // they hold. A type that is not create, cancel or cancel-all is taken as a modify.
  uint8_t type = lt::kTxCreateOrder;
  lt::TxHeader header;
  lt::CreateOrderTx create;
  lt::CancelOrderTx cancel;
  lt::CancelAllOrdersTx cancel_all;
  lt::ModifyOrderTx modify;
};

// Hashes the transaction as given, signs that digest, and writes the JSON beside it from the same
// fields. The last three parameters make the two disagree on purpose: another chain changes only
// the digest, spoil_sig only the signature bytes, and price_after_signing only the written Price.
// A negative price_after_signing means the signed price is written.
std::string lft_sign(lt::LighterSigner& signer, const LftTx& tx, uint32_t chain = 304,
                     bool spoil_sig = false, int64_t price_after_signing = -1) {
  const lt::TxHeader& h = tx.header;
  lt::Poseidon2Digest d;
  std::string body = "{\"AccountIndex\":" + std::to_string(h.account_index) +
                     ",\"ApiKeyIndex\":" + std::to_string(h.api_key_index);
  // Appends a member with a leading comma, so the body must already hold its first member. Values
  // are written as bare integers, without quotes.
  const auto add = [&](const char* name, int64_t v) {
    body += std::string(",\"") + name + "\":" + std::to_string(v);
  };
  switch (tx.type) {
    case lt::kTxCreateOrder: {
      const lt::CreateOrderTx& t = tx.create;
      d = lt::tx_digest(chain, h, t);
      add("MarketIndex", t.market_index);
      add("ClientOrderIndex", t.client_order_index);
      add("BaseAmount", t.base_amount);
      // The digest above was taken from t.price, so a replaced price reaches the server unsigned.
      // The parameter is 64 bits wide so that a test can write a value which the 32-bit price
      // field could not hold.
      add("Price", price_after_signing >= 0 ? price_after_signing : t.price);
      add("IsAsk", t.is_ask);
      add("Type", t.type);
      add("TimeInForce", t.time_in_force);
      add("ReduceOnly", t.reduce_only);
      add("TriggerPrice", t.trigger_price);
      add("OrderExpiry", t.order_expiry);
      break;
    }
    case lt::kTxCancelOrder:
      d = lt::tx_digest(chain, h, tx.cancel);
      add("MarketIndex", tx.cancel.market_index);
      add("Index", tx.cancel.index);
      break;
    case lt::kTxCancelAllOrders:
      d = lt::tx_digest(chain, h, tx.cancel_all);
      add("TimeInForce", tx.cancel_all.time_in_force);
      add("Time", tx.cancel_all.time);
      break;
    default:
      d = lt::tx_digest(chain, h, tx.modify);
      add("MarketIndex", tx.modify.market_index);
      add("Index", tx.modify.index);
      add("BaseAmount", tx.modify.base_amount);
      add("Price", tx.modify.price);
      add("TriggerPrice", tx.modify.trigger_price);
      break;
  }
  lt::LighterSignature sig;
  EXPECT_TRUE(signer.schnorr_sign(lt::tx_message(d, h), sig));
  std::array<uint8_t, 80> bytes = sig.to_bytes();
  // Flips one bit after encoding. The length stays at 80 bytes and the Base64 stays well formed,
  // so the transaction is refused for its signature and not because it cannot be read.
  if (spoil_sig) bytes[3] ^= 0x01;
  add("ExpiredAt", h.expired_at);
  add("Nonce", h.nonce);
  body += ",\"Sig\":\"" +
          quovix::test::fake_base64(
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) +
          "\",\"L2TxAttributes\":";
  // Without attributes the member is written as null, not as an empty object. Otherwise each
  // counted attribute becomes a member whose name is the key's number in quotes, so the skip-nonce
  // flag is written as its key with the value 1.
  if (h.attribute_count == 0) {
    body += "null";
  } else {
    body += "{";
    for (uint8_t i = 0; i < h.attribute_count; ++i) {
      body += (i == 0 ? "\"" : ",\"") + std::to_string(h.attributes[i].key) +
              "\":" + std::to_string(h.attributes[i].value);
    }
    body += "}";
  }
  return body + "}";
}

// Unix time in milliseconds. It must come from the system clock, since expiries and deadlines sent
// to the server are calendar times; a steady clock counts from an arbitrary start.
int64_t lft_wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds a header that expires 599 seconds from the call. That margin is larger than the 311
// seconds by which the fills test moves the fake's clock forward.
lt::TxHeader lft_header(int64_t nonce, bool skip_nonce = false, int64_t account = kLftAccount,
                        uint8_t slot = kLftSlot) {
  lt::TxHeader h;
  h.account_index = account;
  h.api_key_index = slot;
  h.nonce = nonce;
  h.expired_at = lft_wall_ms() + 599'000;
  if (skip_nonce) {
    // The count has to be raised together with the entry: lft_sign writes only the first
    // attribute_count attributes, so an entry without the count would be left out of the JSON.
    h.attribute_count = 1;
    h.attributes[0] = lt::TxAttribute{lt::kAttrSkipNonce, 1};
  }
  return h;
}

// A good-till-time limit order on ETH (market 0): price in cents, size in 1e-4 ETH.
LftTx lft_create(int64_t nonce, int64_t client, uint32_t price, int64_t base, bool ask,
                 uint8_t tif = 1, bool skip_nonce = false) {
  // For example, lft_create(0, 41, 290000, 100, false) is a bid with nonce 0 and client index 41
  // for 0.0100 ETH at 2900.00.
  LftTx tx;
  tx.type = lt::kTxCreateOrder;
  tx.header = lft_header(nonce, skip_nonce);
  tx.create.market_index = 0;
  tx.create.client_order_index = client;
  tx.create.base_amount = base;
  tx.create.price = price;
  tx.create.is_ask = ask ? 1 : 0;
  tx.create.time_in_force = tif;
  // Only time in force 1 gets an expiry, one hour ahead. The immediate-or-cancel order in the
  // fills test passes 0 and so carries an expiry of 0.
  tx.create.order_expiry = tif == 1 ? lft_wall_ms() + 3'600'000 : 0;
  return tx;
}

// The tx_info goes in as a nested JSON object, not as quoted text, so lft_sign's output needs no
// escaping here. The id is sent as a string and comes back in the reply's data.
std::string lft_ws_sendtx(const std::string& id, int type, const std::string& info) {
  return "{\"type\":\"jsonapi/sendtx\",\"data\":{\"id\":\"" + id +
         "\",\"tx_type\":" + std::to_string(type) + ",\"tx_info\":" + info + "}}";
}

// Builds the form body for POST sendTx by percent-encoding the JSON. An info of "{}" becomes
// "%7B%7D", the same bytes the REST fault test writes by hand.
std::string lft_form(int type, const std::string& info) {
  std::string out = "tx_type=" + std::to_string(type) + "&tx_info=";
  static const char* kHex = "0123456789ABCDEF";
  for (const char ch : info) {
    // The cast matters twice: std::isalnum is undefined for negative values other than EOF, and a
    // negative char shifted right would index before the start of kHex.
    const auto u = static_cast<unsigned char>(ch);
    // Only the unreserved URL characters pass as they are. Base64 can contain '+', which form
    // decoding reads as a space, and '=', so leaving those bare could corrupt the signature on its
    // way.
    if (std::isalnum(u) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(ch);
    } else {
      out += {'%', kHex[u >> 4], kHex[u & 15]};
    }
  }
  return out;
}

// One fake exchange with one registered key, the signer that owns that key, and a loop for REST
// calls. Each test builds its own rig, so nonces, orders and scripted faults do not carry over
// from one test to the next.
struct LftRig {
  explicit LftRig(bool tls_on, const std::function<void(LighterFakeOptions&)>& set = {})
      : signer(kLftKey),
        fake([&] {
          LighterFakeOptions o;
          // Uses the constructor's argument and not the member tls, which is declared after fake
          // and has no value yet while this runs.
          o.tls = tls_on;
          o.keys.push_back({kLftAccount, kLftSlot, "0x" + signer.public_key_text()});
          // Runs after the defaults are filled in, so a test can override any of them. The default
          // argument is an empty std::function, which tests as false and is skipped.
          if (set) set(o);
          return o;
        }()),
        tls(tls_on) {}

  // Opens a new connection for the one request and waits for one reply. When none comes it records
  // a failure and returns a default reply, so the test carries on. Extra headers are pasted in
  // just before the blank line that ends the head, so each must bring its own "\r\n".
  quovix::test::ParsedReply http(const std::string& method, const std::string& target,
                                 const std::string& body = {}, const std::string& headers = {}) {
    quovix::test::LoopClient client(reactor, port_of(fake.rest_url()), tls);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    // The content headers are sent only with a body. Content-Length counts the bytes of the
    // already encoded form, so encode before calling.
    if (!body.empty()) {
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    EXPECT_TRUE(client.send(req));
    std::vector<quovix::test::ParsedReply> r = client.wait_replies(1, 8000);
    if (r.empty()) {
      ADD_FAILURE() << "no reply to " << target;
      return {};
    }
    return r.front();
  }
  quovix::test::ParsedReply get(const std::string& target, const std::string& headers = {}) {
    return http("GET", target, {}, headers);
  }

  // The declaration order is the construction order: fake's options read the signer's public key,
  // so signer has to stay above fake. The initializer list cannot change that.
  lt::LighterSigner signer;
  quovix::net::Reactor reactor{quovix::net::ReactorBackend::epoll};
  LighterFake fake;
  bool tls;
};

// One stream connection, past its "connected" greeting.
struct LftStream {
  // Takes the greeting off the connection, so that the next frame read answers the first request.
  // The checks are EXPECT because GoogleTest's fatal assertions return from the function and
  // cannot be used in a constructor.
  explicit LftStream(const LftRig& rig) : client(port_of(rig.fake.ws_url()), rig.tls, "/stream") {
    EXPECT_TRUE(client.upgraded()) << client.status_line();
    const std::optional<std::string> hello = client.next();
    EXPECT_TRUE(hello && hello->find("\"type\":\"connected\"") != std::string::npos)
        << hello.value_or("<none>");
  }
  // On a missing frame this records the failure and hands back an empty object. The caller can
  // still parse it, and its field checks then fail instead of the parse.
  std::string must_next() {
    const std::optional<std::string> f = client.next();
    if (!f) ADD_FAILURE() << "no frame";
    return f.value_or("{}");
  }
  // Returns whichever frame comes next, not one matched to the request. It is right only while
  // nothing else is waiting on the connection; after steps on a subscribed stream, call drain()
  // first.
  std::string ask(const std::string& text) {
    EXPECT_TRUE(client.send_text(text));
    return must_next();
  }
  // Every frame up to the pong of a ping sent now.
  std::vector<std::string> drain() {
    // The ping works as a fence: frames on one connection arrive in order, so all that was sent
    // before the pong is collected ahead of it. The pong itself is left out of the result.
    std::vector<std::string> out;
    EXPECT_TRUE(client.send_text("{\"type\":\"ping\"}"));
    // The bound keeps an endless stream of frames from hanging the test. Running out of turns and
    // running out of frames both end in the "no pong" failure, with the frames collected so far
    // still returned.
    for (int i = 0; i < 1000; ++i) {
      const std::optional<std::string> f = client.next();
      if (!f) break;
      if (*f == "{\"type\":\"pong\"}") return out;
      out.push_back(*f);
    }
    ADD_FAILURE() << "no pong";
    return out;
  }
  WsTestClient client;
};

// Holds no state; the parameter only says whether TLS is on, and each test passes it to its own
// rig.
class LighterFakeBoth : public ::testing::TestWithParam<bool> {};

// The last argument names the two runs, so a test shows up as, for instance,
// PlainAndTls/LighterFakeBoth.DropsEndTheRightConnections/Tls. GoogleTest needs these names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, LighterFakeBoth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(LighterFakeBoth, RestRoutesAnswerThePublishedShapes) {
  LftRig rig(GetParam());
  simdjson::dom::parser p;

  quovix::test::ParsedReply r = rig.get("/api/v1/orderBookDetails");
  ASSERT_EQ(r.status, 200);
  simdjson::dom::element root = lft_parse(p, r.body);
  EXPECT_EQ(lft_int(root, "code"), 200);
  simdjson::dom::array markets;
  ASSERT_EQ(root["order_book_details"].get_array().get(markets), simdjson::SUCCESS);
  // Fatal, because the at() calls below convert straight to an element, and simdjson throws when
  // the index is out of range.
  ASSERT_EQ(markets.size(), 3u);
  const simdjson::dom::element eth = markets.at(0);
  EXPECT_EQ(lft_str(eth, "symbol"), "ETH");
  EXPECT_EQ(lft_int(eth, "market_id"), 0);
  EXPECT_EQ(lft_str(eth, "market_type"), "perp");
  EXPECT_EQ(lft_str(eth, "status"), "active");
  EXPECT_EQ(lft_int(eth, "supported_size_decimals"), 4);
  EXPECT_EQ(lft_int(eth, "supported_price_decimals"), 2);
  // Amounts are text with the market's full number of decimals: ETH has four for sizes, so the
  // trailing zero belongs to the expected value.
  EXPECT_EQ(lft_str(eth, "min_base_amount"), "0.0050");
  EXPECT_EQ(lft_int(markets.at(1), "supported_price_decimals"), 1);

  r = rig.get("/api/v1/orderBookDetails?market_id=2");
  root = lft_parse(p, r.body);
  ASSERT_EQ(root["order_book_details"].get_array().get(markets), simdjson::SUCCESS);
  ASSERT_EQ(markets.size(), 1u);
  EXPECT_EQ(lft_str(markets.at(0), "symbol"), "SOL");

  r = rig.get("/api/v1/apikeys?account_index=5&api_key_index=3");
  root = lft_parse(p, r.body);
  EXPECT_EQ(lft_int(root, "code"), 200);
  simdjson::dom::array keys;
  ASSERT_EQ(root["api_keys"].get_array().get(keys), simdjson::SUCCESS);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(lft_int(keys.at(0), "api_key_index"), 3);
  EXPECT_EQ(lft_str(keys.at(0), "public_key"), "0x" + rig.signer.public_key_text());
  // Another slot of the account holds nothing.
  root = lft_parse(p, rig.get("/api/v1/apikeys?account_index=5&api_key_index=4").body);
  ASSERT_EQ(root["api_keys"].get_array().get(keys), simdjson::SUCCESS);
  EXPECT_EQ(keys.size(), 0u);

  root = lft_parse(p, rig.get("/api/v1/nextNonce?account_index=5&api_key_index=3").body);
  EXPECT_EQ(lft_int(root, "code"), 200);
  // No transaction has been sent yet, and a slot's nonces start at 0.
  EXPECT_EQ(lft_int(root, "nonce"), 0);

  root = lft_parse(p, rig.get("/api/v1/account?by=index&value=5").body);
  simdjson::dom::array accounts;
  ASSERT_EQ(root["accounts"].get_array().get(accounts), simdjson::SUCCESS);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(lft_int(accounts.at(0), "index"), 5);
  EXPECT_EQ(lft_str(accounts.at(0), "collateral"), "10000.000000");

  // Refusals: their codes, whatever the status.
  r = rig.get("/api/v1/account?by=index&value=77");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(lft_int(lft_parse(p, r.body), "code"), LighterFake::kAccountNotFound);
  r = rig.get("/api/v1/nextNonce?account_index=5");
  EXPECT_EQ(lft_int(lft_parse(p, r.body), "code"), LighterFake::kInvalidParam);
  EXPECT_EQ(rig.get("/api/v1/nope").status, 404);
  EXPECT_EQ(rig.http("POST", "/api/v1/orderBookDetails", "x=1").status, 405);

  // Every request is in the server's record and the call log.
  EXPECT_EQ(rig.fake.count_requests("GET", "/api/v1/orderBookDetails"), 2u);
  // The filter matches text in the query, so of the two apikeys requests only the one for slot 4
  // counts. The count above ignores the query but not the method: it takes the plain request and
  // the one with market_id, and leaves out the POST answered with 405.
  EXPECT_EQ(rig.fake.count_calls("GET", "/api/v1/apikeys", {"api_key_index=4"}), 1u);
}

TEST_P(LighterFakeBoth, SignedTxIsTakenOnceAndItsNonceNeverAgain) {
  LftRig rig(GetParam());
  simdjson::dom::parser p;
  LftStream trade(rig);
  const std::string info = lft_sign(rig.signer, lft_create(0, 41, 290000, 100, false));

  // The 14 must name the body that was signed: 14 goes with a create, and further down 15 goes
  // with a cancel and 16 with a cancel-all.
  simdjson::dom::element reply = lft_parse(p, trade.ask(lft_ws_sendtx("1", 14, info)));
  EXPECT_EQ(lft_str(reply, "type"), "jsonapi/sendtx");
  simdjson::dom::element data = reply["data"];
  EXPECT_EQ(lft_str(data, "id"), "1");
  EXPECT_EQ(lft_int(data, "code"), 200);
  EXPECT_EQ(lft_str(data, "tx_hash").size(), 80u);
  EXPECT_EQ(lft_int(data, "volume_quota_remaining"), 999);

  // The same transaction again: its nonce is spent.
  reply = lft_parse(p, trade.ask(lft_ws_sendtx("2", 14, info)));
  data = reply["data"];
  EXPECT_EQ(lft_str(data, "id"), "2");
  EXPECT_EQ(lft_int(data, "code"), LighterFake::kInvalidNonce);
  EXPECT_EQ(lft_str(data, "message"), "invalid nonce");
  // A refusal carries its code twice, directly in data and again in the nested error object.
  EXPECT_EQ(lft_int(data["error"], "code"), LighterFake::kInvalidNonce);

  // A nonce ahead of the next one is refused without SkipNonce too.
  const std::string ahead = lft_sign(rig.signer, lft_create(5, 42, 290000, 100, false));
  EXPECT_EQ(lft_int(lft_parse(p, trade.ask(lft_ws_sendtx("3", 14, ahead)))["data"], "code"),
            LighterFake::kInvalidNonce);

  // Three were sent and one was taken, so the next nonce moved just once, from 0 to 1. The fake's
  // own counter and the REST route must agree on it.
  EXPECT_EQ(rig.fake.next_nonce(kLftAccount, kLftSlot), 1);
  const simdjson::dom::element nn =
      lft_parse(p, rig.get("/api/v1/nextNonce?account_index=5&api_key_index=3").body);
  EXPECT_EQ(lft_int(nn, "nonce"), 1);

  const std::vector<quovix::test::LighterFakeTx> all = rig.fake.txs();
  ASSERT_EQ(all.size(), 3u);
  // txs() keeps refused submissions too. "verified" speaks of the signature alone, so the repeated
  // transaction is verified yet not accepted: it is genuine, but its nonce is spent.
  EXPECT_TRUE(all[0].accepted && all[0].verified);
  EXPECT_EQ(all[0].nonce, 0);
  EXPECT_EQ(all[0].via, "ws");
  EXPECT_EQ(all[0].id, "1");
  EXPECT_FALSE(all[1].accepted);
  EXPECT_TRUE(all[1].verified);
  ASSERT_EQ(rig.fake.accepted_txs().size(), 1u);

  // What it did: one resting bid on ETH with its client index.
  const std::vector<quovix::test::LighterFakeOrder> open = rig.fake.open_orders(0);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].client_order_index, 41);
  EXPECT_EQ(open[0].price, 290000);
  EXPECT_EQ(open[0].remaining, 100);

  // The REST road takes the next nonce once as well.
  LftTx cancel;
  cancel.type = lt::kTxCancelOrder;
  cancel.header = lft_header(1);
  cancel.cancel.market_index = 0;
  // The cancel names the order by its client index, 41, and not by the index the exchange gave it.
  cancel.cancel.index = 41;
  const std::string form = lft_form(15, lft_sign(rig.signer, cancel));
  quovix::test::ParsedReply r = rig.http("POST", "/api/v1/sendTx", form);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(lft_int(lft_parse(p, r.body), "code"), 200) << r.body;
  // The same bytes again. By now the order is gone as well as the nonce, and the refusal must name
  // the nonce.
  r = rig.http("POST", "/api/v1/sendTx", form);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(lft_int(lft_parse(p, r.body), "code"), LighterFake::kInvalidNonce);
  EXPECT_TRUE(rig.fake.open_orders().empty());
  // Comparing rfind(text, 0) with 0 asks whether the effect starts with that text.
  EXPECT_EQ(rig.fake.accepted_txs().back().effect.rfind("canceled ", 0), 0u);
}

TEST(LighterFake, SkipNonceTakesGapsButNoNonceTwice) {
  LftRig rig(false);
  simdjson::dom::parser p;
  LftStream trade(rig);
  const auto send = [&](int64_t nonce, bool skip, int64_t client) {
    const std::string info =
        lft_sign(rig.signer, lft_create(nonce, client, 290000, 100, false, 1, skip));
    return lft_int(lft_parse(p, trade.ask(lft_ws_sendtx(std::to_string(client), 14, info)))["data"],
                   "code");
  };
  // Traced through: 5 with the flag is taken and makes 6 the next nonce. 3 is lower but unused, so
  // it is taken and the next stays 6. 5 again is refused even with the flag. 7 without the flag is
  // refused because 6 is due. 6 is then taken and the next becomes 7.
  EXPECT_EQ(send(5, true, 1), 200);
  EXPECT_EQ(send(3, true, 2), 200);
  EXPECT_EQ(send(5, true, 3), LighterFake::kInvalidNonce);
  EXPECT_EQ(send(7, false, 4), LighterFake::kInvalidNonce);  // the next one is 6
  EXPECT_EQ(send(6, false, 5), 200);
  EXPECT_EQ(rig.fake.next_nonce(kLftAccount, kLftSlot), 7);
  const std::vector<quovix::test::LighterFakeTx> all = rig.fake.txs();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_TRUE(all[0].skip_nonce);
  EXPECT_FALSE(all[4].skip_nonce);
}

TEST_P(LighterFakeBoth, BadSignaturesAndUnknownSlotsAreRefused) {
  LftRig rig(GetParam());
  // Slot 4 registers another key (of a second signer).
  lt::LighterSigner other(
      "1111111111111111111111111111111111111111111111111111111111111111111111111111111f");
  // The key is given here without the "0x" that the rig's options put in front; the fake has to
  // accept both spellings, since slot 4 is used successfully below.
  rig.fake.register_key(kLftAccount, 4, other.public_key_text());
  simdjson::dom::parser p;
  LftStream trade(rig);
  const auto code_of = [&](const std::string& info) {
    return lft_int(lft_parse(p, trade.ask(lft_ws_sendtx("9", 14, info)))["data"], "code");
  };
  // The attempts on slot 3 reuse nonce 0. That works because each of them is refused and a refusal
  // spends nothing, which the next_nonce check at the end confirms.
  const LftTx tx = lft_create(0, 7, 290000, 100, false);
  // One bit of the signature, a field changed after signing, another chain's digest.
  EXPECT_EQ(code_of(lft_sign(rig.signer, tx, 304, true)), LighterFake::kInvalidSignature);
  // The digest was taken over a price of 290000 while the JSON says 290001, so the digest the fake
  // computes from the JSON does not fit the signature.
  EXPECT_EQ(code_of(lft_sign(rig.signer, tx, 304, false, 290001)), LighterFake::kInvalidSignature);
  // The JSON has no member for the chain, so a transaction hashed for chain 300 looks the same as
  // one for 304. Only the signature check can tell them apart.
  EXPECT_EQ(code_of(lft_sign(rig.signer, tx, 300)), LighterFake::kInvalidSignature);
  // Signed by our key for a slot holding another.
  LftTx slot4 = tx;
  slot4.header = lft_header(0, false, kLftAccount, 4);
  EXPECT_EQ(code_of(lft_sign(rig.signer, slot4)), LighterFake::kInvalidSignature);
  // The right key of slot 4 is taken.
  EXPECT_EQ(code_of(lft_sign(other, slot4)), 200);
  // An empty slot and an unknown account.
  LftTx slot9 = tx;
  slot9.header = lft_header(0, false, kLftAccount, 9);
  EXPECT_EQ(code_of(lft_sign(rig.signer, slot9)), LighterFake::kApiKeyNotFound);
  LftTx stranger = tx;
  stranger.header = lft_header(0, false, 1234, kLftSlot);
  EXPECT_EQ(code_of(lft_sign(rig.signer, stranger)), LighterFake::kAccountNotFound);
  // An expired one, well signed.
  LftTx old = tx;
  old.header.expired_at = lft_wall_ms() - 1000;
  EXPECT_EQ(code_of(lft_sign(rig.signer, old)), LighterFake::kExpired);
  // A Price beyond its 32 bits cannot be hashed.
  EXPECT_EQ(code_of(lft_sign(rig.signer, tx, 304, false, int64_t{1} << 32)),
            LighterFake::kInvalidParam);

  // Of the nine submissions above, two carry a signature that fits the registered key. The expired
  // one counts because "verified" does not depend on the expiry; the oversized Price does not,
  // since no digest could be made from it.
  std::size_t verified = 0;
  for (const auto& t : rig.fake.txs()) verified += t.verified ? 1 : 0;
  EXPECT_EQ(verified, 2u);  // slot 4's own and the expired one
  EXPECT_EQ(rig.fake.next_nonce(kLftAccount, kLftSlot), 0);
  EXPECT_EQ(rig.fake.next_nonce(kLftAccount, 4), 1);
}

TEST_P(LighterFakeBoth, AuthTokenOpensTheAccountChannels) {
  LftRig rig(GetParam());
  simdjson::dom::parser p;
  // Token deadlines are in seconds, unlike the millisecond expiries of transactions, hence the
  // division before adding ten minutes.
  const int64_t deadline = lft_wall_ms() / 1000 + 600;
  const std::string token = lt::make_auth_token(rig.signer, deadline, kLftAccount, kLftSlot);
  ASSERT_FALSE(token.empty());
  // An empty auth leaves the member out altogether instead of sending an empty string.
  const auto sub = [](const std::string& channel, const std::string& auth) {
    return "{\"type\":\"subscribe\",\"channel\":\"" + channel + "\"" +
           (auth.empty() ? "" : ",\"auth\":\"" + auth + "\"") + "}";
  };

  // Without a token, or with a token whose signature was changed, or another account's.
  LftStream bare(rig);
  simdjson::dom::element e = lft_parse(p, bare.ask(sub("account_all_trades/5", "")));
  EXPECT_EQ(lft_int(e["error"], "code"), LighterFake::kInvalidAuth);
  std::string spoiled = token;
  // Swaps the last character for one that is sure to differ: '0' becomes '1', and anything else
  // becomes '0'. The token keeps its length.
  spoiled.back() = spoiled.back() == '0' ? '1' : '0';
  e = lft_parse(p, bare.ask(sub("account_all_orders/5", spoiled)));
  EXPECT_EQ(lft_int(e["error"], "code"), LighterFake::kInvalidAuth);
  // The token itself is good, but it was made for account 5 and the channel belongs to account 6.
  // This is the third refusal on the same connection, which has to stay open after each one.
  e = lft_parse(p, bare.ask(sub("account_all_orders/6", token)));
  EXPECT_EQ(lft_int(e["error"], "code"), LighterFake::kInvalidAuth);

  // The good token, then the trades channel on the same connection without one.
  LftStream priv(rig);
  e = lft_parse(p, priv.ask(sub("account_all_orders/5", token)));
  EXPECT_EQ(lft_str(e, "type"), "subscribed/account_all_orders");
  // Channels are requested with a slash and named with a colon in the answers.
  EXPECT_EQ(lft_str(e, "channel"), "account_all_orders:5");
  e = lft_parse(p, priv.ask(sub("account_all_trades/5", "")));
  EXPECT_EQ(lft_str(e, "type"), "subscribed/account_all_trades");

  // REST: the header or nothing.
  quovix::test::ParsedReply r =
      rig.get("/api/v1/accountActiveOrders?account_index=5", "Authorization: " + token + "\r\n");
  EXPECT_EQ(lft_int(lft_parse(p, r.body), "code"), 200) << r.body;
  r = rig.get("/api/v1/accountActiveOrders?account_index=5");
  EXPECT_EQ(lft_int(lft_parse(p, r.body), "code"), LighterFake::kInvalidAuth);

  // Once the clock passes the deadline the same token is refused.
  rig.fake.advance_clock(601'000);
  LftStream late(rig);
  e = lft_parse(p, late.ask(sub("account_all_orders/5", token)));
  EXPECT_EQ(lft_int(e["error"], "code"), LighterFake::kInvalidAuth);
  EXPECT_NE(lft_str(e["error"], "message").find("expired"), std::string::npos);

  // The seven checks are three on the bare connection, one on the private one, two over REST and
  // one on the late connection. The private connection's second subscription adds none: once a
  // token has been accepted there, later account channels need no new check.
  std::size_t ok = 0;
  for (const auto& a : rig.fake.auth_checks()) ok += a.ok ? 1 : 0;
  EXPECT_EQ(ok, 2u);  // the private connection's and the REST header's
  EXPECT_EQ(rig.fake.auth_checks().size(), 7u);
}

// A book as the frames build it: price text -> size text.
struct LftBook {
  std::map<std::string, std::string> bids, asks;
  // A snapshot replaces the whole book, while an update touches only the levels it lists. A listed
  // size is the level's new total, not a change to add, and a size of zero removes the level.
  void apply(const simdjson::dom::element& ob, bool replace) {
    if (replace) {
      bids.clear();
      asks.clear();
    }
    for (const auto& [side, name] : {std::pair{&bids, "bids"}, std::pair{&asks, "asks"}}) {
      for (const simdjson::dom::element l : simdjson::dom::array(ob[name])) {
        const std::string px = lft_str(l, "price"), sz = lft_str(l, "size");
        // Compares the parsed number and not the text, so a zero is recognised however many
        // decimals it is written with.
        if (quovix::test::e8(sz) == 0) {
          side->erase(px);
        } else {
          (*side)[px] = sz;
        }
      }
    }
  }
};

TEST_P(LighterFakeBoth, BookSnapshotThenUpdatesChainByNonce) {
  LftRig rig(GetParam());
  simdjson::dom::parser p;
  LftStream md(rig);
  simdjson::dom::element e =
      lft_parse(p, md.ask("{\"type\":\"subscribe\",\"channel\":\"order_book/0\"}"));
  EXPECT_EQ(lft_str(e, "type"), "subscribed/order_book");
  EXPECT_EQ(lft_str(e, "channel"), "order_book:0");
  LftBook book;
  book.apply(e["order_book"], true);
  uint64_t last = static_cast<uint64_t>(lft_int(e["order_book"], "nonce"));
  EXPECT_EQ(last, rig.fake.book_nonce(0));
  EXPECT_EQ(book.bids.size(), 10u);

  std::size_t updates = 0;
  // The steps all run before anything is read, so their frames wait on the connection until
  // drain() collects them.
  for (int i = 0; i < 30; ++i) rig.fake.step();
  for (const std::string& f : md.drain()) {
    e = lft_parse(p, f);
    ASSERT_EQ(lft_str(e, "type"), "update/order_book") << f;
    const simdjson::dom::element ob = e["order_book"];
    // Each update starts at the nonce where the previous frame ended. After a snapshot with nonce
    // 100, for example, an update from 100 to 103 must be followed by one that begins at 103. The
    // nonce may jump by more than one, so only growth is checked.
    EXPECT_EQ(static_cast<uint64_t>(lft_int(ob, "begin_nonce")), last) << f;
    const uint64_t nonce = static_cast<uint64_t>(lft_int(ob, "nonce"));
    EXPECT_GT(nonce, last);
    last = nonce;
    book.apply(ob, false);
    ++updates;
  }
  EXPECT_GT(updates, 10u);
  // The extra one is the snapshot. This has to be checked before the second connection subscribes,
  // as that sends another.
  EXPECT_EQ(rig.fake.books_sent(), updates + 1);

  // A second connection's snapshot is the book the updates built.
  LftStream fresh(rig);
  e = lft_parse(p, fresh.ask("{\"type\":\"subscribe\",\"channel\":\"order_book/0\"}"));
  LftBook again;
  again.apply(e["order_book"], true);
  // No step has run since the drain, so the fresh snapshot must end at the same nonce, and its
  // levels must match as text, decimals included.
  EXPECT_EQ(static_cast<uint64_t>(lft_int(e["order_book"], "nonce")), last);
  EXPECT_EQ(again.bids, book.bids);
  EXPECT_EQ(again.asks, book.asks);
  ASSERT_FALSE(book.bids.empty());
  ASSERT_FALSE(book.asks.empty());
  // The map sorts prices as text, so its last bid and first ask are the best ones only while the
  // prices have equally many digits: "999.00" would sort after "1000.00".
  EXPECT_LT(quovix::test::e8(book.bids.rbegin()->first),
            quovix::test::e8(book.asks.begin()->first));

  // A skipped update leaves a gap: the next one's begin_nonce is not the last seen.
  ASSERT_TRUE(rig.fake.skip_book_update(0));
  // Market 99 does not exist, so the call reports false and arms nothing; the count of skipped
  // updates at the end stays at one.
  EXPECT_FALSE(rig.fake.skip_book_update(99));
  for (int i = 0; i < 10; ++i) rig.fake.step();
  const std::vector<std::string> after = md.drain();
  ASSERT_FALSE(after.empty());
  e = lft_parse(p, after.front());
  // "last" still holds the final nonce seen before the skip, and the lost update began there. The
  // first frame to arrive therefore begins where the lost one ended.
  EXPECT_NE(static_cast<uint64_t>(lft_int(e["order_book"], "begin_nonce")), last);
  EXPECT_EQ(rig.fake.books_skipped(), 1u);
}

TEST(LighterFake, TickerTradesPingsAndErrors) {
  // With a trade due on every step, the single step() below is enough to produce the trade this
  // test waits for.
  LftRig rig(false, [](LighterFakeOptions& o) { o.trade_every = 1; });
  simdjson::dom::parser p;
  LftStream md(rig);
  simdjson::dom::element e =
      lft_parse(p, md.ask("{\"type\":\"subscribe\",\"channel\":\"ticker/1\"}"));
  EXPECT_EQ(lft_str(e, "type"), "subscribed/ticker");
  EXPECT_EQ(lft_str(e["ticker"], "s"), "BTC");
  EXPECT_LT(quovix::test::e8(lft_str(e["ticker"]["b"], "price")),
            quovix::test::e8(lft_str(e["ticker"]["a"], "price")));
  e = lft_parse(p, md.ask("{\"type\":\"subscribe\",\"channel\":\"trade/1\"}"));
  EXPECT_EQ(lft_str(e, "type"), "subscribed/trade");
  rig.fake.step();
  // Ticker updates may arrive among the trades and are passed over. Without this flag the test
  // would also succeed if no trade came at all.
  bool traded = false;
  for (const std::string& f : md.drain()) {
    e = lft_parse(p, f);
    if (lft_str(e, "type") != "update/trade") continue;
    traded = true;
    const simdjson::dom::element t = simdjson::dom::array(e["trades"]).at(0);
    EXPECT_EQ(lft_int(t, "market_id"), 1);
    EXPECT_GT(lft_int(t, "trade_id"), 0);
    EXPECT_GT(quovix::test::e8(lft_str(t, "size")), 0);
    bool maker_ask = false;
    EXPECT_EQ(t["is_maker_ask"].get_bool().get(maker_ask), simdjson::SUCCESS);
  }
  EXPECT_TRUE(traded);
  EXPECT_EQ(md.ask("{\"type\":\"ping\"}"), "{\"type\":\"pong\"}");
  // The codes separate the causes: a known channel on an unknown market gives 30004, an unknown
  // kind of channel on a known market gives 30003.
  EXPECT_EQ(
      lft_int(
          lft_parse(p, md.ask("{\"type\":\"subscribe\",\"channel\":\"order_book/42\"}"))["error"],
          "code"),
      30004);
  EXPECT_EQ(
      lft_int(lft_parse(p, md.ask("{\"type\":\"subscribe\",\"channel\":\"candles/1\"}"))["error"],
              "code"),
      30003);
  // ticker/1 has been subscribed on this connection since the start of the test, so asking again
  // is refused as a duplicate.
  EXPECT_EQ(
      lft_int(lft_parse(p, md.ask("{\"type\":\"subscribe\",\"channel\":\"ticker/1\"}"))["error"],
              "code"),
      30005);
  EXPECT_EQ(lft_int(lft_parse(p, md.ask("not json"))["error"], "code"), 30000);
  // The refusal is armed for one order_book subscription. The first request uses it up, and the
  // same request sent again succeeds.
  rig.fake.fail_subscribe(1, 30009, "subscription limit reached", "order_book");
  EXPECT_EQ(
      lft_int(
          lft_parse(p, md.ask("{\"type\":\"subscribe\",\"channel\":\"order_book/1\"}"))["error"],
          "code"),
      30009);
  e = lft_parse(p, md.ask("{\"type\":\"subscribe\",\"channel\":\"order_book/1\"}"));
  EXPECT_EQ(lft_str(e, "type"), "subscribed/order_book");
}

TEST_P(LighterFakeBoth, ScriptedRefusalsUseNoNonce) {
  LftRig rig(GetParam());
  simdjson::dom::parser p;
  LftStream trade(rig);
  // Scripted refusals are used in the order they were queued: this one meets the WebSocket
  // submission, the next one the REST submission. In the second call, 0 leaves the transaction
  // type open and the last 429 is the HTTP status.
  rig.fake.refuse_txs(1, LighterFake::kAccountNotFound, "account not found");
  rig.fake.refuse_txs(1, 429, "Too Many Requests", 0, 429);
  const std::string info = lft_sign(rig.signer, lft_create(0, 11, 290000, 100, false));
  simdjson::dom::element d = lft_parse(p, trade.ask(lft_ws_sendtx("1", 14, info)))["data"];
  EXPECT_EQ(lft_int(d, "code"), 21100);
  EXPECT_EQ(lft_str(d, "message"), "account not found");
  quovix::test::ParsedReply r = rig.http("POST", "/api/v1/sendTx", lft_form(14, info));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(lft_int(lft_parse(p, r.body), "code"), 429);
  // The same nonce is still good: neither refusal spent it.
  d = lft_parse(p, trade.ask(lft_ws_sendtx("3", 14, info)))["data"];
  EXPECT_EQ(lft_int(d, "code"), 200);
  // A refusal scripted for cancels leaves creates alone.
  rig.fake.refuse_txs(1, LighterFake::kInvalidNonce, "invalid nonce", 15);
  // This create passes while the refusal for type 15 stays armed, since no cancel is sent after
  // it.
  const std::string next = lft_sign(rig.signer, lft_create(1, 12, 290000, 100, false));
  EXPECT_EQ(lft_int(lft_parse(p, trade.ask(lft_ws_sendtx("4", 14, next)))["data"], "code"), 200);
  const auto all = rig.fake.txs();
  ASSERT_EQ(all.size(), 4u);
  // The signature is checked even when a scripted refusal decides the answer, so the entry is
  // verified without being accepted.
  EXPECT_TRUE(all[0].verified && !all[0].accepted);
  EXPECT_EQ(all[1].via, "rest");
}

TEST(LighterFake, FillsReachTheAccountChannelsAndQueries) {
  LftRig rig(false);
  simdjson::dom::parser p;
  const std::string token =
      lt::make_auth_token(rig.signer, lft_wall_ms() / 1000 + 600, kLftAccount, kLftSlot);
  LftStream priv(rig);
  EXPECT_EQ(lft_str(lft_parse(p, priv.ask("{\"type\":\"subscribe\",\"channel\":"
                                          "\"account_all_orders/5\",\"auth\":\"" +
                                          token + "\"}")),
                    "type"),
            "subscribed/account_all_orders");
  EXPECT_EQ(lft_str(lft_parse(p, priv.ask("{\"type\":\"subscribe\",\"channel\":"
                                          "\"account_all_trades/5\"}")),
                    "type"),
            "subscribed/account_all_trades");
  // Orders go out on their own connection. On the private one, an account update could arrive
  // ahead of the reply that ask() expects.
  LftStream trade(rig);
  // A bid well below the book rests; the test's fill hits it for 40 of 100.
  const std::string info = lft_sign(rig.signer, lft_create(0, 21, 250000, 100, false));
  ASSERT_EQ(lft_int(lft_parse(p, trade.ask(lft_ws_sendtx("1", 14, info)))["data"], "code"), 200);
  simdjson::dom::element e = lft_parse(p, priv.must_next());
  EXPECT_EQ(lft_str(e, "type"), "update/account_all_orders");
  // Orders and trades are grouped under the market's number written as text, so "0" is ETH.
  simdjson::dom::element o = simdjson::dom::array(e["orders"]["0"]).at(0);
  EXPECT_EQ(lft_str(o, "status"), "open");
  EXPECT_EQ(lft_int(o, "client_order_index"), 21);
  EXPECT_EQ(lft_str(o, "remaining_base_amount"), "0.0100");
  // Kept as a number because the next parse overwrites the element it came from.
  const int64_t order_index = lft_int(o, "order_index");

  // Addresses the order by its client index and fills 40 of its 100 units, which is 0.0040 of
  // 0.0100 ETH. It was resting, so it is the maker.
  const quovix::test::LighterFakeFill fill = rig.fake.fill(21, 40);
  EXPECT_EQ(fill.order_index, order_index);
  EXPECT_TRUE(fill.maker);
  // A fill sends two frames on this connection, the trade first and then the changed order. The
  // order frame is read further down, after the later subscription has been checked.
  e = lft_parse(p, priv.must_next());
  EXPECT_EQ(lft_str(e, "type"), "update/account_all_trades");
  const simdjson::dom::element t = simdjson::dom::array(e["trades"]["0"]).at(0);
  EXPECT_EQ(lft_int(t, "bid_account_id"), kLftAccount);
  EXPECT_EQ(lft_int(t, "bid_id"), order_index);
  EXPECT_EQ(lft_int(t, "bid_client_id"), 21);
  EXPECT_EQ(lft_str(t, "size"), "0.0040");
  EXPECT_EQ(lft_str(t, "price"), "2500.00");
  bool maker_ask = true;
  // Preset to true, the opposite of what is expected: the resting order was a bid, so the maker is
  // not the seller.
  ASSERT_EQ(t["is_maker_ask"].get_bool().get(maker_ask), simdjson::SUCCESS);
  EXPECT_FALSE(maker_ask);
  {
    // A later trades subscription carries the account's latest trades.
    LftStream later(rig);
    // Authorization belongs to a connection, so this new one has to bring the token again although
    // the private stream is already admitted.
    const simdjson::dom::element snap =
        lft_parse(p, later.ask("{\"type\":\"subscribe\",\"channel\":\"account_all_trades/5\","
                               "\"auth\":\"" +
                               token + "\"}"));
    EXPECT_EQ(lft_str(snap, "type"), "subscribed/account_all_trades");
    const simdjson::dom::element first = simdjson::dom::array(snap["trades"]["0"]).at(0);
    EXPECT_EQ(lft_int(first, "trade_id"), fill.trade_id);
    EXPECT_EQ(lft_int(first, "bid_client_id"), 21);
  }
  e = lft_parse(p, priv.must_next());
  o = simdjson::dom::array(e["orders"]["0"]).at(0);
  EXPECT_EQ(lft_str(o, "filled_base_amount"), "0.0040");
  // A partly filled order still counts as open; only the filled amount shows the change.
  EXPECT_EQ(lft_str(o, "status"), "open");

  // The account query shows the long and the order.
  e = lft_parse(p, rig.get("/api/v1/account?by=index&value=5").body);
  const simdjson::dom::element pos =
      simdjson::dom::array(simdjson::dom::array(e["accounts"]).at(0)["positions"]).at(0);
  EXPECT_EQ(lft_int(pos, "sign"), 1);
  EXPECT_EQ(lft_str(pos, "position"), "0.0040");
  EXPECT_EQ(lft_str(pos, "avg_entry_price"), "2500.00");
  // The same position as a whole number scaled by 1e8: 0.0040 times 100,000,000 is 400,000.
  EXPECT_EQ(rig.fake.position(0).position_e8, 400'000);
  e = lft_parse(
      p, rig.get("/api/v1/accountActiveOrders?account_index=5", "Authorization: " + token + "\r\n")
             .body);
  ASSERT_EQ(simdjson::dom::array(e["orders"]).size(), 1u);

  // A scheduled cancel-all lapses once on the fake's clock and ends the order.
  LftTx sched;
  sched.type = lt::kTxCancelAllOrders;
  sched.header = lft_header(1);
  sched.cancel_all.time_in_force = 1;
  // 310 seconds is just over the five-minute minimum, and the clock is later moved by 311 seconds,
  // just past this time.
  sched.cancel_all.time = lft_wall_ms() + 310'000;
  ASSERT_EQ(
      lft_int(lft_parse(p, trade.ask(lft_ws_sendtx("2", 16, lft_sign(rig.signer, sched))))["data"],
              "code"),
      200);
  EXPECT_EQ(rig.fake.schedule().requests, 1u);
  // One less than five minutes ahead is refused.
  sched.header = lft_header(2);
  sched.cancel_all.time = lft_wall_ms() + 200'000;
  EXPECT_EQ(
      lft_int(lft_parse(p, trade.ask(lft_ws_sendtx("3", 16, lft_sign(rig.signer, sched))))["data"],
              "code"),
      LighterFake::kInvalidCancelAllTime);
  rig.fake.advance_clock(311'000);
  e = lft_parse(p, priv.must_next());
  o = simdjson::dom::array(e["orders"]["0"]).at(0);
  EXPECT_EQ(lft_str(o, "status"), "canceled");
  EXPECT_EQ(rig.fake.schedule().lapsed, 1u);
  EXPECT_TRUE(rig.fake.open_orders().empty());

  // A crossing IOC fills at the touch as the taker.
  LftTx ioc = lft_create(2, 22, 400000, 10, false, 0);
  ASSERT_EQ(
      lft_int(lft_parse(p, trade.ask(lft_ws_sendtx("4", 14, lft_sign(rig.signer, ioc))))["data"],
              "code"),
      200);
  const std::vector<quovix::test::LighterFakeFill> fills = rig.fake.fills();
  // The first fill is the one the test made by hand on the resting bid; the second belongs to this
  // order.
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_FALSE(fills[1].maker);
  EXPECT_LT(fills[1].price, 400000);
  EXPECT_EQ(rig.fake.orders().back().status, "filled");
}

TEST_P(LighterFakeBoth, DropsEndTheRightConnections) {
  LftRig rig(GetParam());
  LftStream md(rig);
  md.ask("{\"type\":\"subscribe\",\"channel\":\"order_book/0\"}");
  LftStream trade(rig);
  trade.ask(lft_ws_sendtx("1", 14, lft_sign(rig.signer, lft_create(0, 1, 290000, 100, false))));
  // Both connections opened the same path, so what tells them apart is what they sent: one
  // subscribed to a book, the other submitted a transaction. The drop by role below relies on
  // that.
  ASSERT_EQ(rig.fake.open_links(), 2u);

  rig.fake.drop_links(quovix::test::LighterLinkRole::Md);
  EXPECT_TRUE(md.client.wait_end());
  EXPECT_TRUE(md.client.saw_close_frame());
  // The server's count can lag behind the client seeing the end, so it is polled instead of read
  // once.
  EXPECT_TRUE(quovix::test::eventually([&] { return rig.fake.open_links() == 1; }));
  EXPECT_EQ(trade.ask("{\"type\":\"ping\"}"), "{\"type\":\"pong\"}");

  // With true the connections are cut without a close frame, whereas the drop by role above sends
  // one first.
  rig.fake.drop_streams(true);
  EXPECT_TRUE(trade.client.wait_end());
  EXPECT_FALSE(trade.client.saw_close_frame());
  EXPECT_TRUE(quovix::test::eventually([&] { return rig.fake.open_links() == 0; }));
}

TEST_P(LighterFakeBoth, RestFaultsLandWhereTheySay) {
  LftRig rig(GetParam());
  // The fault is armed for one request, so the second call to the same route gets the normal
  // answer.
  rig.fake.fail_next("GET", "/api/v1/orderBookDetails", 1, LighterFake::html_reply(502));
  quovix::test::ParsedReply r = rig.get("/api/v1/orderBookDetails");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("<html>"), std::string::npos);
  EXPECT_EQ(rig.get("/api/v1/orderBookDetails").status, 200);

  rig.fake.delay_next("GET", "/api/v1/nextNonce", 1, 300);
  // Taken before the request goes out, so the measured time includes the whole delay. A steady
  // clock keeps changes of the system time out of the comparison.
  const auto start = std::chrono::steady_clock::now();
  r = rig.get("/api/v1/nextNonce?account_index=5&api_key_index=3");
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  rig.fake.fail_next("POST", "/api/v1/sendTx", 1,
                     LighterFake::code_reply(500, 29500, "internal server error"));
  r = rig.http("POST", "/api/v1/sendTx", "tx_type=14&tx_info=%7B%7D");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("29500"), std::string::npos);
  EXPECT_TRUE(rig.fake.txs().empty());  // the fault answered before the exchange looked
}

}  // namespace
