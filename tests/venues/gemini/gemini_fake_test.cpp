// The loopback Gemini exchange checked with the test's own clients: a blocking WebSocket
// client (plain or TLS) and BlockingHttp, never the adapter; signatures are made here with
// OpenSSL directly. symbols/details must answer the published shape, every signed POST must
// pass only with the right key, signature, endpoint and a rising nonce; a depth stream must
// open with the whole book and go on with diffs whose "U" follows the last "u", so that a
// client applying them holds the book a fresh subscription shows; the order socket must
// refuse a badly signed upgrade, place, fill and cancel as published and cancel a dropped
// connection's orders; each fault must land where it says.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/venues/rest/blocking_http.hpp"
#include "support/eventually.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_rig.hpp"
#include "support/gemini_fake.hpp"
#include "support/ws_test_client.hpp"

namespace {

using quovix::test::e8;
using quovix::test::eventually;
using quovix::test::GeminiFake;
using quovix::test::GeminiFakeOptions;
using quovix::test::port_of;
using quovix::test::WsTestClient;
using quovix::venues::HttpReply;

// The helpers below sign with this pair unless a case passes another, and no rig here configures
// different credentials, so both values must equal what the fake accepts by default.
constexpr const char* kGftKey = "account-gmfaketestkey";
constexpr const char* kGftSecret = "gmfaketestsecret";

std::string gft_base64(const std::string& bytes) {
  // Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes a
  // terminating NUL, which needs the extra byte. The 35-byte payload of the golden test gives 4 *
  // 12 + 1 = 49 here.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this trims 49 to 48. Without it the NUL would end
  // up in the header line and in the signed text.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The key argument is the API secret and the data is base64 text. SHA-384 gives 48 bytes, so the
// result has 96 lower-case hex digits.
std::string gft_hmac384_hex(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha384(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits go first: a byte 0xd8 becomes 'd' and then '8'.
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return hex;
}

// A signed POST's header lines for a payload.
std::string gft_signed(const std::string& payload, const std::string& key = kGftKey,
                       const std::string& secret = kGftSecret) {
  // The signature covers this base64 text, not the raw JSON, so the same string must go into the
  // payload header and into the HMAC.
  const std::string b64 = gft_base64(payload);
  return "X-GEMINI-APIKEY: " + key + "\r\nX-GEMINI-PAYLOAD: " + b64 +
         "\r\nX-GEMINI-SIGNATURE: " + gft_hmac384_hex(secret, b64) + "\r\n";
}

// The order socket's upgrade headers for a nonce.
std::string gft_ws_auth(int64_t nonce, const std::string& key = kGftKey,
                        const std::string& secret = kGftSecret) {
  const std::string n = std::to_string(nonce);
  // The signed payload is the base64 of the nonce's decimal digits, while the nonce also travels
  // in plain form in its own header. The two must agree: the upgrade test shows a validly signed
  // payload of a different nonce refused with InvalidPayload.
  const std::string b64 = gft_base64(n);
  return "X-GEMINI-APIKEY: " + key + "\r\nX-GEMINI-NONCE: " + n + "\r\nX-GEMINI-PAYLOAD: " + b64 +
         "\r\nX-GEMINI-SIGNATURE: " + gft_hmac384_hex(secret, b64) + "\r\n";
}

std::string gft_string(const simdjson::dom::element& e, const char* key) {
  std::string_view s;
  return e[key].get_string().get(s) == simdjson::SUCCESS ? std::string(s) : std::string("<none>");
}

// A missing field, or a number sent as a string, reads as -1. The callers rely on this to tell an
// absent status, "U" or "u" from a real one, none of which is negative here.
int64_t gft_int(const simdjson::dom::element& e, const char* key) {
  int64_t v = -1;
  if (e[key].get_int64().get(v) != simdjson::SUCCESS) return -1;
  return v;
}

// Joins the base rig's fake, HTTP client and TLS choice with one nonce counter. Signed POSTs and
// order-socket upgrades draw from the same counter because the fake keeps a single rising nonce
// for the key across both.
struct GftRig : quovix::test::FakeRig<GeminiFake, GeminiFakeOptions> {
  using FakeRig::FakeRig;
  // Each signed call adds one, whatever time has passed. Ten calls within one second therefore
  // leave the nonce about 10 s ahead of the clock, and a test that made more than 30 quickly would
  // run into the fake's 30 s window.
  int64_t nonce = quovix::test::fake_wall_ms() / 1000;  // the key's nonce is time-based

  HttpReply get(const std::string& target) const { return http->perform("GET", target, "", ""); }
  // A signed POST of target whose payload carries request (the path), the next nonce and
  // members (",\"k\":v..." or empty).
  HttpReply post(const std::string& target, const std::string& members = {}) {
    // The signed "request" names the path without its query:
    // "/v1/perpetuals/fundingPayment?since=5" signs "/v1/perpetuals/fundingPayment". With no '?',
    // find gives npos and substr keeps the whole target.
    const std::string path = target.substr(0, target.find('?'));
    // The counter moves before it is used, so the first nonce sent is one above the starting
    // value. members follows the nonce directly and has to bring its own leading comma.
    return post_payload(target, "{\"request\":\"" + path +
                                    "\",\"nonce\":" + std::to_string(++nonce) + members + "}");
  }
  // Signs the payload exactly as given and leaves the rig's counter alone, for cases that choose
  // their own nonce. The HTTP body stays empty since the payload travels in a header.
  HttpReply post_payload(const std::string& target, const std::string& payload,
                         const std::string& key = kGftKey, const std::string& secret = kGftSecret) {
    return http->perform("POST", target, gft_signed(payload, key, secret), "");
  }
  std::unique_ptr<WsTestClient> md(const std::string& query = "?snapshot=-1") const {
    return std::make_unique<WsTestClient>(port_of(fake.ws_url()), tls, "/" + query);
  }
  // Each call takes a new nonce, so a rig can open several order sockets one after another.
  // Passing "" leaves out cancelOnDisconnect, and the orders then outlive the connection.
  std::unique_ptr<WsTestClient> order(const std::string& query = "?cancelOnDisconnect=true") {
    return std::make_unique<WsTestClient>(port_of(fake.ws_url()), tls, "/" + query,
                                          gft_ws_auth(++nonce));
  }
};

// One frame read by the published format.
struct GftFrame {
  std::string raw;
  std::string e;        // event name, empty for a reply or a book ticker
  std::string id;       // a reply's id (string or number as text)
  // Stays -1 for frames that are not replies; gft_reply depends on that to skip them.
  int64_t status = -1;  // a reply's status
  int64_t code = 0;     // a reply's error code
  std::string s;
  int64_t first = -1, last = -1;  // "U", "u"
  // Price and quantity pairs as integers in units of 1e-8, so 0.01 is 1'000'000. In a diff a
  // quantity of 0 means the level is gone.
  std::vector<std::pair<int64_t, int64_t>> bids, asks;
  bool ticker = false;
};

// Everything is copied out of the local parser, so the frame stays valid after the return. Text
// that is JSON but not an object yields a frame with only raw set.
GftFrame gft_parse(const std::string& text) {
  GftFrame f;
  f.raw = text;
  simdjson::dom::parser p;
  simdjson::dom::element e;
  EXPECT_EQ(p.parse(text).get(e), simdjson::SUCCESS) << text;
  if (!e.is_object()) return f;
  std::string_view sv;
  if (e["e"].get_string().get(sv) == simdjson::SUCCESS) f.e = sv;
  if (e["s"].get_string().get(sv) == simdjson::SUCCESS) f.s = sv;
  simdjson::dom::element id;
  if (e["id"].get(id) == simdjson::SUCCESS) {
    // A numeric id is kept as its JSON text, so a request sent with "id":7 is found by looking for
    // "7".
    f.id = id.is_string() ? std::string(id.get_string().value()) : simdjson::minify(id);
    f.status = gft_int(e, "status");
    simdjson::dom::element err;
    if (e["error"].get(err) == simdjson::SUCCESS) f.code = gft_int(err, "code");
  }
  f.first = gft_int(e, "U");
  f.last = gft_int(e, "u");
  // A key that is missing or holds no array adds nothing. That matters for a book ticker, whose
  // "b" and "a" are plain strings: they are skipped here and read in the ticker branch below.
  const auto levels = [&](const char* key, auto& out) {
    simdjson::dom::array list;
    if (e[key].get_array().get(list) != simdjson::SUCCESS) return;
    for (const simdjson::dom::element l : list) {
      out.emplace_back(e8(std::string(l.at(0).get_string().value())),
                       e8(std::string(l.at(1).get_string().value())));
    }
  };
  levels("b", f.bids);
  levels("a", f.asks);
  simdjson::dom::element bq;
  // A book ticker carries no event name, so it is recognised by having no "e" and a "B" field. Its
  // touch is stored as one level on each side, which lets tests compare it with a book's best
  // prices directly.
  f.ticker = f.e.empty() && e["B"].get(bq) == simdjson::SUCCESS;
  if (f.ticker) {
    f.bids.emplace_back(e8(gft_string(e, "b")), e8(gft_string(e, "B")));
    f.asks.emplace_back(e8(gft_string(e, "a")), e8(gft_string(e, "A")));
  }
  return f;
}

// Frames until one meets done (it included); empty when the wait ran out first.
std::vector<GftFrame> gft_until(WsTestClient& c, const std::function<bool(const GftFrame&)>& done,
                                int timeout_ms = 5000) {
  std::vector<GftFrame> out;
  // The timeout applies to each frame, not to the whole wait: every arriving frame starts it
  // again. On a busy stream a condition that never holds therefore does not end after timeout_ms.
  while (const std::optional<std::string> text = c.next(timeout_ms)) {
    out.push_back(gft_parse(*text));
    if (done(out.back())) return out;
  }
  ADD_FAILURE() << "no frame ended the wait after " << out.size() << " frames";
  // The frames read so far are dropped on purpose, so a caller that checks for an empty result
  // does not take an unrelated last frame for the one it wanted.
  return {};
}

// The reply is the last element, and the frames before it are whatever arrived while waiting.
// Tests use the first part to read a reply and the second to show that nothing unwanted came
// before it.
std::vector<GftFrame> gft_reply(WsTestClient& c, const std::string& id) {
  return gft_until(c, [&](const GftFrame& f) { return f.id == id && f.status >= 0; });
}

std::string gft_sub(const std::string& id, const std::string& method,
                    const std::vector<std::string>& streams) {
  std::string list;
  // Only the first name goes without a leading comma: two streams a and b give "a","b". Nothing is
  // escaped, so ids and stream names must not hold quotes or backslashes.
  for (const std::string& s : streams) list += (list.empty() ? "\"" : ",\"") + s + "\"";
  return "{\"id\":\"" + id + "\",\"method\":\"" + method + "\",\"params\":[" + list + "]}";
}

// A client's copy of one book, kept by the frames it reads.
struct GftBook {
  // The descending order makes begin() the best bid, just as the ascending order of asks makes
  // begin() the best ask.
  std::map<int64_t, int64_t, std::greater<>> bids;
  std::map<int64_t, int64_t> asks;
  int64_t u = 0;
  // A quantity replaces the level's old one and is not added to it; 0 erases the level, and
  // erasing a price that is not held does nothing. The casts to void give both arms of the
  // conditional one type. Continuity is not checked here: callers compare first with u + 1 before
  // they apply a diff.
  void take(const GftFrame& f) {
    for (const auto& [p, q] : f.bids) q == 0 ? void(bids.erase(p)) : void(bids[p] = q);
    for (const auto& [p, q] : f.asks) q == 0 ? void(asks.erase(p)) : void(asks[p] = q);
    u = f.last;
  }
  // A snapshot is applied as a diff on an empty book, after which u holds its last id and the next
  // diff must start at u + 1.
  static GftBook of(const GftFrame& snapshot) {
    GftBook b;
    b.take(snapshot);
    return b;
  }
  // Compares the levels alone and leaves out u, which the tests check separately against the
  // fake's own update id.
  bool operator==(const GftBook& o) const { return bids == o.bids && asks == o.asks; }
};

// The parameter is whether the rig runs over TLS. Each TEST_P below runs once plain and once with
// TLS through the instantiation at the end.
class GeminiFakeBoth : public ::testing::TestWithParam<bool> {};

// ---- symbol details and signed requests ---------------------------------------------------

TEST_P(GeminiFakeBoth, SymbolDetailsAnswerThePublishedShape) {
  GftRig rig(GetParam());
  struct Case {
    const char* path;
    const char* symbol;
    const char *product, *contract, *base, *quote, *min;
    double tick, quote_increment;
  };
  const Case cases[] = {
      {"/v1/symbols/details/btcusd", "BTCUSD", "spot", "vanilla", "BTC", "USD", "0.00001", 1e-8,
       0.01},
      {"/v1/symbols/details/BTCGUSDPERP", "BTCGUSDPERP", "swap", "linear", "BTC", "GUSD", "0.0001",
       0.0001, 0.5},
  };
  // One path is in lower case and the other in upper case, and both answers must name the symbol
  // in upper case, so the lookup may not depend on the letter case of the path.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    const HttpReply r = rig.get(k.path);
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_EQ(r.status, 200) << r.body;
    simdjson::dom::parser p;
    const simdjson::dom::element e = p.parse(r.body);
    EXPECT_EQ(gft_string(e, "symbol"), k.symbol);
    EXPECT_EQ(gft_string(e, "product_type"), k.product);
    EXPECT_EQ(gft_string(e, "contract_type"), k.contract);
    EXPECT_EQ(gft_string(e, "base_currency"), k.base);
    EXPECT_EQ(gft_string(e, "quote_currency"), k.quote);
    EXPECT_EQ(gft_string(e, "contract_price_currency"), k.quote);
    EXPECT_EQ(gft_string(e, "min_order_size"), k.min);
    EXPECT_EQ(gft_string(e, "status"), "open");
    // Gemini writes both increments as JSON numbers.
    EXPECT_DOUBLE_EQ(double(e["tick_size"]), k.tick);
    EXPECT_DOUBLE_EQ(double(e["quote_increment"]), k.quote_increment);
  }
  const HttpReply unknown = rig.get("/v1/symbols/details/dogeusd");
  // An unknown symbol on a known path is a 400 with a reason, an unknown path is a 404 and a wrong
  // method is a 405; the three must stay distinct.
  EXPECT_EQ(unknown.status, 400);
  simdjson::dom::parser p;
  EXPECT_EQ(gft_string(p.parse(unknown.body), "reason"), "InvalidSymbol");
  EXPECT_EQ(gft_string(p.parse(unknown.body), "result"), "error");
  EXPECT_EQ(rig.http->perform("POST", "/v1/symbols/details/btcusd", "", "").status, 405);
  EXPECT_EQ(rig.get("/v1/nothing").status, 404);
  // The count is by method, so the POST that got a 405 on the same path is not part of it.
  EXPECT_EQ(rig.fake.count_calls("GET", "/v1/symbols/details/btcusd"), 1u);
}

// The other tests judge the fake by these helpers, so the helpers are first held to fixed values
// computed elsewhere. Changing kGftSecret or this payload means computing the expected texts
// again.
TEST(GeminiFake, TheTestsSignerMatchesAnIndependentHmac) {
  // Golden from /usr/bin/python3: base64.b64encode(payload) and
  // hmac.new(b"gmfaketestsecret", b64, hashlib.sha384).hexdigest().
  const std::string b64 = gft_base64("{\"request\":\"/v1/orders\",\"nonce\":17}");
  EXPECT_EQ(b64, "eyJyZXF1ZXN0IjoiL3YxL29yZGVycyIsIm5vbmNlIjoxN30=");
  EXPECT_EQ(gft_hmac384_hex(kGftSecret, b64),
            "d8bbfcfcb2d000458fe492a8170929caeca340afffb5132f8333a1ddc4917b4a2c17ea0b71bba27b803739"
            "a451c35d2c");
}

// The key's nonce is time-based, as the order socket needs: Unix seconds within 30 s of
// the server clock. A client that sent milliseconds met the venue's refusal, quoted in
// https://developer.gemini.com/authentication/api-key's sense ("the nonce, which must be in
// seconds, has to be within +/- 30 seconds of Unix Epoch timestamp"):
// Nonce '1669661118488' is not within 30 seconds of server time '1669661120'
TEST_P(GeminiFakeBoth, ANonceOutsideThirtySecondsOfTheClockInSecondsIsRefused) {
  GftRig rig(GetParam());
  const auto payload = [](int64_t nonce) {
    return "{\"request\":\"/v1/orders\",\"nonce\":" + std::to_string(nonce) + "}";
  };
  struct Case {
    const char* name;
    int64_t offset_s;  // from the server's seconds read just before the request
    bool millis;       // the nonce in milliseconds
    bool counter;      // a small counter instead of a time
    bool accepted;
  };
  // Two seconds wide of the edges: the clock may turn a second before the request lands.
  // Each case reads the clock afresh, since a loaded machine takes seconds over the set.
  const Case cases[] = {
      {"a counter", 0, false, true, false},
      {"milliseconds", 0, true, false, false},
      {"32 s behind", -32, false, false, false},
      {"28 s behind", -28, false, false, true},
      {"the clock", 0, false, false, true},
      {"28 s ahead", 28, false, false, true},
      {"32 s ahead", 32, false, false, false},
  };
  // The order of the cases matters. The accepted nonces rise from 28 s behind to the clock to 28 s
  // ahead; in another order the rising-nonce rule would refuse a case that the time window lets
  // through.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t server_s = rig.fake.server_time_ms() / 1000;
    // A counter takes precedence over the other columns, then milliseconds. At server second
    // 1669661120 the millisecond case sends 1669661120000, which read as seconds lies far in the
    // future.
    const int64_t nonce =
        k.counter ? 17 : k.millis ? server_s * 1000 : server_s + k.offset_s;
    const HttpReply r = rig.post_payload("/v1/orders", payload(nonce));
    ASSERT_TRUE(r.error.empty()) << r.error;
    if (k.accepted) {
      EXPECT_EQ(r.status, 200) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400);
    simdjson::dom::parser p;
    const simdjson::dom::element e = p.parse(r.body);
    EXPECT_EQ(gft_string(e, "reason"), "InvalidNonce");
    const std::string head = "Nonce '" + std::to_string(nonce) +
                             "' is not within 30 seconds of server time '";
    const std::string message(gft_string(e, "message"));
    // rfind with position 0 is a starts-with test. It is an ASSERT because the next line cuts the
    // message at head.size(), which means something only when the prefix matched.
    ASSERT_EQ(message.rfind(head, 0), 0u) << message;
    // The server's own seconds, as it read its clock for this request.
    const int64_t quoted = std::stoll(message.substr(head.size()));
    EXPECT_GE(quoted, server_s);
    // The request may land up to two seconds after server_s was read; the lower bound holds
    // because server_s was read first.
    EXPECT_LE(quoted, server_s + 2);
    EXPECT_EQ(message.substr(message.size() - 1), "'");
  }
  // The four are the counter, the milliseconds, 32 s behind and 32 s ahead.
  EXPECT_EQ(rig.fake.nonces_refused(), 4u);
}

TEST_P(GeminiFakeBoth, SignedPostsNeedKeySignatureEndpointAndARisingNonce) {
  GftRig rig(GetParam());
  // The nonces of this test are fixed offsets from base and do not come from the rig's counter, so
  // that each case can stand at, below or above the last accepted one.
  const int64_t base = quovix::test::fake_wall_ms() / 1000;
  const auto payload = [](const std::string& request, int64_t nonce) {
    return "{\"request\":\"" + request + "\",\"nonce\":" + std::to_string(nonce) + "}";
  };
  const std::string good = payload("/v1/orders", base);
  const std::string b64 = gft_base64(good);
  const std::string sig = gft_hmac384_hex(kGftSecret, b64);
  struct Case {
    const char* name;
    std::string headers;
    int status;
    const char* reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"signed", gft_signed(good), 200, ""},
      {"the same nonce again", gft_signed(good), 400, "InvalidNonce"},
      {"a lower nonce", gft_signed(payload("/v1/orders", base - 5)), 400, "InvalidNonce"},
      {"the nonce as a digit string",
       gft_signed("{\"request\":\"/v1/orders\",\"nonce\":\"" + std::to_string(base + 1) + "\"}"),
       200, ""},
      {"another secret", gft_signed(payload("/v1/orders", base + 2), kGftKey, "other"), 400,
       "InvalidSignature"},
      {"another key", gft_signed(payload("/v1/orders", base + 3), "account-other"), 400,
       "InvalidApiKey"},
      {"the payload of another path", gft_signed(payload("/v1/balances", base + 4)), 400,
       "EndpointMismatch"},
      {"no signature",
       "X-GEMINI-APIKEY: " + std::string(kGftKey) +
           "\r\nX-GEMINI-PAYLOAD: " + gft_base64(payload("/v1/orders", base + 5)) + "\r\n",
       400, "MissingSignatureHeader"},
      {"no key", "X-GEMINI-PAYLOAD: " + b64 + "\r\nX-GEMINI-SIGNATURE: " + sig + "\r\n", 400,
       "MissingApikeyHeader"},
      {"a payload that is not JSON", gft_signed("not json"), 400, "InvalidJson"},
      {"no nonce", gft_signed("{\"request\":\"/v1/orders\"}"), 400, "InvalidNonce"},
      {"a nonce 60 s ahead of the clock", gft_signed(payload("/v1/orders", base + 60)), 400,
       "InvalidNonce"},
      // A refused nonce was not taken: the next one above the last accepted passes.
      {"the next nonce after the refusals", gft_signed(payload("/v1/orders", base + 6)), 200, ""},
  };
  // The cases share the fake's nonce state and must run in this order. base is taken first, base +
  // 1 second, and base + 2 to base + 5 fail for reasons other than the nonce. The last case then
  // passes at base + 6, which is still well inside the 30 s window.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case posts to the same path, so a payload naming /v1/balances is correctly signed and
    // still refused, since it was made for another endpoint.
    const HttpReply r = rig.http->perform("POST", "/v1/orders", k.headers, "");
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.status, k.status) << r.body;
    simdjson::dom::parser p;
    const simdjson::dom::element e = p.parse(r.body);
    if (k.reason[0] == '\0') {
      EXPECT_TRUE(e.is_array()) << r.body;
      continue;
    }
    EXPECT_EQ(gft_string(e, "result"), "error");
    EXPECT_EQ(gft_string(e, "reason"), k.reason);
  }
  // These are the repeated nonce, the lower one, the payload without a nonce and the one 60 s
  // ahead. The cases refused for key, signature or endpoint are not counted here.
  EXPECT_EQ(rig.fake.nonces_refused(), 4u);
  EXPECT_EQ(rig.fake.signatures_refused(), 2u);
  EXPECT_EQ(rig.fake.last_nonce(), base + 6);
  // These headers carry a nonce already used, yet the answer is 405 and not 400: the method is
  // judged before the nonce.
  EXPECT_EQ(rig.http->perform("GET", "/v1/orders", gft_signed(good), "").status, 405);
  // Every request is in the log with its status; the nonce never is.
  EXPECT_EQ(rig.fake.count_calls("POST", "/v1/orders"), cases.size());
  EXPECT_EQ(rig.fake.count_calls("POST", "/v1/orders", {"request=/v1/orders"}),
            cases.size() - 2);  // but the payload that is not JSON and the other path's
  std::size_t accepted = 0;
  for (const quovix::test::FakeCall& c : rig.fake.calls()) {
    EXPECT_EQ(c.params.find("nonce"), std::string::npos) << c.params;
    // The conditional binds last, so this adds 1 only when both comparisons hold. The three
    // accepted are base, base + 1 sent as a string, and base + 6.
    accepted += c.path == "/v1/orders" && c.status == 200 ? 1 : 0;
  }
  EXPECT_EQ(accepted, 3u);
}

// ---- market data --------------------------------------------------------------------------

TEST_P(GeminiFakeBoth, DepthOpensWithTheWholeBookAndDiffsFollowTheLastId) {
  GftRig rig(GetParam());
  auto a = rig.md();
  ASSERT_TRUE(a->upgraded()) << a->status_line();
  ASSERT_TRUE(a->send_text(
      gft_sub("md", "subscribe", {"btcusd@depth@100ms", "btcusd@bookTicker", "btcusd@trade"})));
  // Ticker or trade frames may come before the snapshot, so the wait goes by event and the
  // snapshot is read from the back. The reply has to be the very first frame, ahead of data from
  // any of the three streams.
  std::vector<GftFrame> got = gft_until(*a, [](const GftFrame& f) { return f.e == "depthUpdate"; });
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front().id, "md");
  EXPECT_EQ(got.front().status, 200);
  const GftFrame& snap = got.back();
  EXPECT_EQ(snap.s, "BTCUSD");
  // A snapshot spans a single id, the book's current one. If both are 40, the first diff must have
  // "U" equal to 41.
  EXPECT_EQ(snap.first, snap.last);
  EXPECT_EQ(static_cast<uint64_t>(snap.last), rig.fake.update_id("btcusd"));
  ASSERT_FALSE(snap.bids.empty());
  ASSERT_FALSE(snap.asks.empty());
  GftBook book = GftBook::of(snap);
  // The map merges equal prices, so a price listed twice would make it smaller than the list it
  // was built from.
  EXPECT_EQ(book.bids.size(), snap.bids.size()) << "a price twice in the snapshot";
  EXPECT_LT(book.bids.begin()->first, book.asks.begin()->first);
  // Every level on the tick (0.01) and the lot (1e-8).
  for (const auto& side : {snap.bids, snap.asks}) {
    for (const auto& [p, q] : side) {
      // In units of 1e-8 the tick is 1'000'000. A price of 64000.01 is 6'400'001'000'000 and
      // leaves no remainder.
      EXPECT_EQ(p % 1'000'000, 0) << p;
      EXPECT_GT(q, 0);
    }
  }

  std::size_t diffs = 0;
  // step returns how many depth diffs it sent, which may be 0. The sum is what the loop below has
  // to read, so all steps are made first and the frames are taken from the socket afterwards.
  for (int i = 0; i < 30; ++i) diffs += rig.fake.step();
  ASSERT_GT(diffs, 10u);
  std::size_t seen = 0;
  GftFrame last_ticker;
  while (seen < diffs) {
    const std::optional<std::string> text = a->next();
    ASSERT_TRUE(text) << "after " << seen << " of " << diffs << " diffs";
    const GftFrame f = gft_parse(*text);
    if (f.ticker) last_ticker = f;
    if (f.e != "depthUpdate") continue;
    ++seen;
    // With book.u at 40, a diff covering 41 to 43 passes and moves u to 43. This stops the test at
    // once, because after a missed diff each later comparison of the book would fail as a mere
    // consequence.
    ASSERT_EQ(f.first, book.u + 1) << f.raw;
    ASSERT_GE(f.last, f.first);
    book.take(f);
    ASSERT_FALSE(book.bids.empty());
    ASSERT_FALSE(book.asks.empty());
    ASSERT_LT(book.bids.begin()->first, book.asks.begin()->first) << "crossed after " << f.raw;
  }
  // The last step's ticker may follow its diff: read up to a ping's reply.
  ASSERT_TRUE(a->send_text("{\"id\":\"p0\",\"method\":\"ping\"}"));
  // Frames keep their order on the socket, so once the ping's reply is read, whatever was sent
  // before it has been read too. No diff may be among them, since all the counted ones were
  // already taken.
  for (const GftFrame& f : gft_reply(*a, "p0")) {
    EXPECT_NE(f.e, "depthUpdate") << f.raw;
    if (f.ticker) last_ticker = f;
  }
  EXPECT_EQ(static_cast<uint64_t>(book.u), rig.fake.update_id("btcusd"));
  EXPECT_EQ(rig.fake.updates_sent(), diffs);
  // The book ticker follows the touch the diffs give.
  ASSERT_TRUE(last_ticker.ticker);
  // Both price and quantity must match, so a ticker that follows the best price but keeps an old
  // size fails.
  EXPECT_EQ(last_ticker.bids[0],
            std::make_pair(book.bids.begin()->first, book.bids.begin()->second));
  EXPECT_EQ(last_ticker.asks[0],
            std::make_pair(book.asks.begin()->first, book.asks.begin()->second));

  // A later subscription's snapshot is the book the diffs built.
  auto b = rig.md();
  ASSERT_TRUE(b->send_text(gft_sub("1", "subscribe", {"btcusd@depth@100ms"})));
  std::vector<GftFrame> b_got =
      gft_until(*b, [](const GftFrame& f) { return f.e == "depthUpdate"; });
  ASSERT_FALSE(b_got.empty());
  GftBook b_book = GftBook::of(b_got.back());
  // One book was built from an old snapshot plus diffs and the other from a new snapshot alone;
  // equal levels show that no diff was lost or misapplied.
  EXPECT_TRUE(b_book == book);

  // Unsubscribed, a stream sends nothing; subscribed again it opens with a fresh snapshot.
  ASSERT_TRUE(a->send_text(gft_sub("unsub-0", "unsubscribe", {"btcusd@depth@100ms"})));
  ASSERT_EQ(gft_reply(*a, "unsub-0").back().status, 200);
  // Only b still holds the depth stream, so these diffs are all for b. The ping on a then shows
  // that none of them reached it.
  std::size_t b_diffs = 0;
  for (int i = 0; i < 10; ++i) b_diffs += rig.fake.step();
  ASSERT_GT(b_diffs, 0u);
  ASSERT_TRUE(a->send_text("{\"id\":\"p\",\"method\":\"ping\"}"));
  for (const GftFrame& f : gft_reply(*a, "p")) EXPECT_NE(f.e, "depthUpdate") << f.raw;
  // n rises only on depth frames, so the loop ends after exactly as many diffs as the steps
  // reported.
  for (std::size_t n = 0; n < b_diffs;) {
    const std::optional<std::string> text = b->next();
    ASSERT_TRUE(text);
    const GftFrame f = gft_parse(*text);
    if (f.e != "depthUpdate") continue;
    ++n;
    ASSERT_EQ(f.first, b_book.u + 1);
    b_book.take(f);
  }
  ASSERT_TRUE(a->send_text(gft_sub("resub-0", "subscribe", {"btcusd@depth@100ms"})));
  got = gft_until(*a, [](const GftFrame& f) { return f.e == "depthUpdate"; });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().first, got.back().last);
  EXPECT_EQ(static_cast<uint64_t>(got.back().last), rig.fake.update_id("btcusd"));
  EXPECT_TRUE(GftBook::of(got.back()) == b_book);
  // Two for a, which subscribed twice, and one for b.
  EXPECT_EQ(rig.fake.snapshots_sent(), 3u);
  EXPECT_EQ(rig.fake.count_calls("WS", "subscribe"), 3u);
  EXPECT_EQ(rig.fake.count_calls("WS", "unsubscribe", {"id=unsub-0"}), 1u);
}

TEST_P(GeminiFakeBoth, TimePingPerpetualStreamsAndRefusals) {
  // The fake's clock runs 5 s ahead of the test's, so the time reply can be told apart from the
  // local clock.
  GftRig rig(GetParam(), [](GeminiFakeOptions& o) { o.clock_offset_ms = 5000; });
  auto c = rig.md();
  ASSERT_TRUE(c->upgraded());
  ASSERT_TRUE(c->send_text("{\"id\":\"time\",\"method\":\"time\"}"));
  const std::vector<GftFrame> t = gft_reply(*c, "time");
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back().status, 200);
  simdjson::dom::parser p;
  const int64_t server = gft_int(p.parse(t.back().raw)["result"], "serverTime");
  // About 5000 ms is expected; the margin of a second either way covers the time the exchange
  // itself takes.
  const int64_t ahead = server - quovix::test::fake_wall_ms();
  EXPECT_GT(ahead, 4000);
  EXPECT_LT(ahead, 6000);
  ASSERT_TRUE(c->send_text("{\"id\":7,\"method\":\"ping\"}"));
  EXPECT_EQ(gft_reply(*c, "7").back().status, 200);

  struct Case {
    const char* name;
    std::string request;
    const char* id;
    int status;
    int code;
  };
  const std::vector<Case> cases = {
      {"unknown symbol", gft_sub("r1", "subscribe", {"dogeusd@trade"}), "r1", 400, -1121},
      {"unknown stream", gft_sub("r2", "subscribe", {"btcusd@candles"}), "r2", 400, -1121},
      {"markPrice of a spot pair", gft_sub("r3", "subscribe", {"btcusd@markPrice"}), "r3", 400,
       -1121},
      {"an account stream unauthenticated", gft_sub("r4", "subscribe", {"orders@account"}), "r4",
       401, -1002},
      {"an unknown method", "{\"id\":\"r5\",\"method\":\"dance\"}", "r5", 400, -1100},
      {"no params", "{\"id\":\"r6\",\"method\":\"subscribe\"}", "r6", 400, -1102},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c->send_text(k.request));
    const std::vector<GftFrame> r = gft_reply(*c, k.id);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().status, k.status) << r.back().raw;
    EXPECT_EQ(r.back().code, k.code) << r.back().raw;
  }
  // One bad stream refuses the whole request: nothing of it is held.
  ASSERT_TRUE(c->send_text(gft_sub("r7", "subscribe", {"btcusd@trade", "btcusd@markPrice"})));
  EXPECT_EQ(gft_reply(*c, "r7").back().status, 400);
  // btcusd@trade is valid by itself and would have left one channel open. Zero also shows that
  // none of the refused cases above left anything behind.
  EXPECT_EQ(rig.fake.open_channels(), 0u);

  ASSERT_TRUE(c->send_text(
      gft_sub("perp", "subscribe", {"btcgusdperp@markPrice", "btcgusdperp@fundingAmount"})));
  EXPECT_EQ(gft_reply(*c, "perp").back().status, 200);
  // The exact totals checked at the end, five mark prices and two funding frames, belong to these
  // ten steps. Changing this count, or how often the fake sends either, means changing them as
  // well.
  for (int i = 0; i < 10; ++i) rig.fake.step();
  bool mark = false, funding = false;
  // The two events can come in either order and several times, so frames are read until each has
  // been seen once.
  while (!(mark && funding)) {
    const std::optional<std::string> text = c->next();
    ASSERT_TRUE(text) << "mark " << mark << " funding " << funding;
    const simdjson::dom::element e = p.parse(*text);
    const std::string event = gft_string(e, "e");
    if (event != "markPrice" && event != "fundingAmount") continue;
    EXPECT_EQ(gft_string(e, "s"), "BTCGUSDPERP");
    EXPECT_GT(e8(gft_string(e, "p")), 0);
    // "E" is in nanoseconds and server in milliseconds, hence the factor of 1'000'000. The bound
    // allows 10 s below the time reply, enough to catch a stamp in a wrong unit or from a distant
    // time.
    EXPECT_GT(gft_int(e, "E"), server * 1'000'000 - 10'000'000'000);
    if (event == "markPrice") mark = true;
    if (event != "fundingAmount") continue;
    funding = true;
    EXPECT_EQ(gft_string(e, "f"), "0.25");
    EXPECT_EQ(gft_int(e, "i"), 60);
    EXPECT_EQ(gft_int(e, "T") % 3'600'000'000'000, 0);  // due at a whole hour, in ns
  }
  EXPECT_EQ(rig.fake.marks_sent(), 5u);
  EXPECT_EQ(rig.fake.fundings_sent(), 2u);
}

// ---- faults -------------------------------------------------------------------------------

TEST_P(GeminiFakeBoth, FaultsLandWhereTheySay) {
  GftRig rig(GetParam());
  // REST: the next two /v1/orders answer 503, then the path answers again; a delay holds one.
  rig.fake.fail_next("", "/v1/orders", 2, GeminiFake::error_reply(503, "System", "maintenance"));
  for (int i = 0; i < 2; ++i) {
    const HttpReply r = rig.post("/v1/orders");
    EXPECT_EQ(r.status, 503);
    simdjson::dom::parser p;
    EXPECT_EQ(gft_string(p.parse(r.body), "reason"), "System");
  }
  EXPECT_EQ(rig.post("/v1/orders").status, 200);
  EXPECT_EQ(rig.post("/v1/balances").status, 200);
  rig.fake.delay_next("", "/v1/balances", 1, 300);
  // The time is taken before the request is sent, and only a lower bound is checked, so a slow
  // machine cannot fail this.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.post("/v1/balances").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

  // The next depth subscription is refused whole; the one after it passes.
  rig.fake.fail_subscribe(1, "depth");
  auto c = rig.md();
  ASSERT_TRUE(c->send_text(gft_sub("t", "subscribe", {"btcusd@trade"})));
  EXPECT_EQ(gft_reply(*c, "t").back().status, 200);
  ASSERT_TRUE(c->send_text(gft_sub("d1", "subscribe", {"btcusd@depth@100ms"})));
  const GftFrame refused = gft_reply(*c, "d1").back();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.code, -1003);
  ASSERT_TRUE(c->send_text(gft_sub("d2", "subscribe", {"btcusd@depth@100ms"})));
  std::vector<GftFrame> got = gft_until(*c, [](const GftFrame& f) { return f.e == "depthUpdate"; });
  ASSERT_FALSE(got.empty());
  int64_t last = got.back().last;

  // A gap: one update's "U" skips an id, the next one follows again.
  ASSERT_TRUE(rig.fake.update_gap("btcusd"));
  EXPECT_FALSE(rig.fake.update_gap("dogeusd"));
  std::vector<int64_t> skips;
  while (skips.size() < 3) {
    // A step without a diff sends nothing to wait for; going on to gft_until would run into its
    // timeout.
    if (rig.fake.step() == 0) continue;
    got = gft_until(*c, [](const GftFrame& f) { return f.e == "depthUpdate"; });
    ASSERT_FALSE(got.empty());
    // Without a gap the difference is 1. With the last id at 50, the faulty diff starts at 52 and
    // gives 2, and because last is then taken from that diff, the next one gives 1 again.
    skips.push_back(got.back().first - last);
    last = got.back().last;
  }
  EXPECT_EQ(skips, (std::vector<int64_t>{2, 1, 1}));
  EXPECT_EQ(rig.fake.gaps_sent(), 1u);

  // Silence: nothing is sent, not even a reply, until speak.
  rig.fake.go_silent();
  ASSERT_TRUE(c->send_text("{\"id\":\"q\",\"method\":\"ping\"}"));
  EXPECT_FALSE(c->next(300));
  rig.fake.speak();
  // A new id is used so that the check holds whether or not the reply to "q" turns up after speak:
  // frames with another id are passed over.
  ASSERT_TRUE(c->send_text("{\"id\":\"q2\",\"method\":\"ping\"}"));
  EXPECT_FALSE(gft_reply(*c, "q2").empty());

  // Drops: a close frame, then a reset without one.
  rig.fake.drop_streams();
  EXPECT_TRUE(c->wait_end());
  EXPECT_TRUE(c->saw_close_frame());
  auto d = rig.md();
  ASSERT_TRUE(d->upgraded());
  ASSERT_TRUE(rig.fake.wait_stream_connections(2));
  // Waits until the fake has let go of c and holds d alone, so that the reset below surely acts on
  // d and the count of open links speaks of nothing else.
  ASSERT_TRUE(eventually([&] { return rig.fake.open_links() == 1; }));
  rig.fake.drop_streams(true);
  EXPECT_TRUE(d->wait_end());
  // The true passed above asks for an abrupt end. The client must still notice it, but without
  // having received a close frame.
  EXPECT_FALSE(d->saw_close_frame());
  EXPECT_TRUE(eventually([&] { return rig.fake.open_stream_connections() == 0; }));
}

// ---- the order socket and the account -------------------------------------------------------

TEST_P(GeminiFakeBoth, OrderSocketRefusesABadlySignedUpgrade) {
  GftRig rig(GetParam());
  const int port = port_of(rig.fake.ws_url());
  // All five cases use this same nonce. The three refused first must not take it, or the "signed"
  // case would fail; once that case has taken it, the last one is refused.
  const int64_t n = ++rig.nonce;
  // The base64 and its signature are valid for n + 1 while the nonce header says n, so the
  // mismatch is the only thing wrong with that case.
  const std::string b64 = gft_base64(std::to_string(n + 1));
  struct Case {
    const char* name;
    std::string headers;
    bool upgraded;
  };
  const std::vector<Case> cases = {
      {"another secret", gft_ws_auth(n, kGftKey, "other"), false},
      {"another key", gft_ws_auth(n, "account-other"), false},
      {"a payload that is not the nonce",
       "X-GEMINI-APIKEY: " + std::string(kGftKey) + "\r\nX-GEMINI-NONCE: " + std::to_string(n) +
           "\r\nX-GEMINI-PAYLOAD: " + b64 +
           "\r\nX-GEMINI-SIGNATURE: " + gft_hmac384_hex(kGftSecret, b64) + "\r\n",
       false},
      {"signed", gft_ws_auth(n), true},
      {"the same nonce again", gft_ws_auth(n), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The client lives for one turn of the loop, so its connection is closed before the next
    // upgrade is tried.
    WsTestClient c(static_cast<uint16_t>(port), rig.tls, "/?cancelOnDisconnect=true", k.headers);
    EXPECT_EQ(c.upgraded(), k.upgraded) << c.status_line();
    if (!k.upgraded) {
      EXPECT_NE(c.status_line().find(" 401 "), std::string::npos) << c.status_line();
    }
  }
  EXPECT_EQ(rig.fake.upgrades_refused(), 4u);
  EXPECT_EQ(rig.fake.last_nonce(), n);
  // The log is polled because a client can see the answer before the call is recorded. The
  // accepted upgrade is logged as well, which makes five in all, one more than were refused.
  ASSERT_TRUE(eventually([&] { return rig.fake.count_calls("GET", "/", {"auth=1"}) == 5; }));
  for (const char* why : {"InvalidSignature", "InvalidApiKey", "InvalidPayload", "InvalidNonce"}) {
    EXPECT_EQ(rig.fake.count_calls("GET", "/", {std::string("reason=") + why}), 1u) << why;
  }
  // The upgrade's nonce is the REST nonce's: REST must go above it.
  EXPECT_EQ(rig.post_payload("/v1/orders",
                             "{\"request\":\"/v1/orders\",\"nonce\":" + std::to_string(n) + "}")
                .status,
            400);
}

// The touch of btcusd as its book ticker shows it: bid, ask.
std::pair<std::pair<int64_t, int64_t>, std::pair<int64_t, int64_t>> gft_touch(WsTestClient& c) {
  // Reads the first ticker and then unsubscribes, so later waits on this connection see no ticker
  // frames. The touch holds only while the test does not step the book, and frames of other
  // streams that arrive meanwhile are read and dropped.
  EXPECT_TRUE(c.send_text(gft_sub("bt", "subscribe", {"btcusd@bookTicker"})));
  const std::vector<GftFrame> got = gft_until(c, [](const GftFrame& f) { return f.ticker; });
  // Zeros on both sides make the caller's check that the ask is above the bid fail as well.
  if (got.empty()) return {};
  EXPECT_TRUE(c.send_text(gft_sub("bt-off", "unsubscribe", {"btcusd@bookTicker"})));
  gft_reply(c, "bt-off");
  return {got.back().bids[0], got.back().asks[0]};
}

// Price and quantity come in units of 1e-8 and go out as decimal strings, so 100'000 is sent as
// 0.001. id pairs the request with its reply, whereas cloid names the order and comes back as "c"
// in its updates.
std::string gft_place(const std::string& id, const std::string& symbol, const std::string& side,
                      const std::string& type, const std::string& tif, int64_t price, int64_t qty,
                      const std::string& cloid) {
  std::string params = "{\"symbol\":\"" + symbol + "\",\"side\":\"" + side + "\",\"type\":\"" +
                       type + "\",\"timeInForce\":\"" + tif + "\"";
  // A price of 0 or less leaves the member out altogether.
  if (price > 0) params += ",\"price\":\"" + quovix::test::fake_dec(price) + "\"";
  params +=
      ",\"quantity\":\"" + quovix::test::fake_dec(qty) + "\",\"clientOrderId\":\"" + cloid + "\"}";
  return "{\"id\":\"" + id + "\",\"method\":\"order.place\",\"params\":" + params + "}";
}

TEST_P(GeminiFakeBoth, OrdersPlaceFillAndCancelOverTheSocket) {
  GftRig rig(GetParam());
  auto c = rig.order();
  ASSERT_TRUE(c->upgraded()) << c->status_line();
  ASSERT_TRUE(c->send_text(gft_sub("orders", "subscribe", {"orders@account"})));
  EXPECT_EQ(gft_reply(*c, "orders").back().status, 200);
  ASSERT_TRUE(c->send_text(gft_sub("balances", "subscribe", {"balances@account"})));
  EXPECT_EQ(gft_reply(*c, "balances").back().status, 200);
  const auto [bid, ask] = gft_touch(*c);
  ASSERT_GT(ask.first, bid.first);

  // A buy at the ask for more than the ask holds: the ask's size fills as taker, the rest rests.
  const int64_t qty = ask.second + 100'000;  // + 0.001
  ASSERT_TRUE(c->send_text(gft_place("nqv000000000001", "btcusd", "BUY", "LIMIT", "GTC", ask.first,
                                     qty, "qv000000000001")));
  // Each parse on p replaces the document behind the elements taken earlier. That is why order_id
  // and tid are copied into strings, and why fill must not be read after the next parse.
  simdjson::dom::parser p;
  // The wait gathers the whole sequence, whose order is part of the check: the reply first, then
  // the update to NEW, then the fill.
  std::vector<GftFrame> got = gft_until(
      *c, [](const GftFrame& f) { return f.raw.find("PARTIALLY_FILLED") != std::string::npos; });
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].id, "nqv000000000001");
  EXPECT_EQ(got[0].status, 200);
  const std::string order_id = gft_string(p.parse(got[0].raw)["result"], "orderId");
  EXPECT_EQ(gft_string(p.parse(got[1].raw), "X"), "NEW");
  const simdjson::dom::element fill = p.parse(got.back().raw);
  EXPECT_EQ(gft_string(fill, "i"), order_id);
  EXPECT_EQ(gft_string(fill, "c"), "qv000000000001");
  EXPECT_EQ(gft_string(fill, "s"), "BTCUSD");
  EXPECT_EQ(e8(gft_string(fill, "L")), ask.first);
  EXPECT_EQ(e8(gft_string(fill, "Z")), ask.second);
  EXPECT_EQ(e8(gft_string(fill, "z")), 100'000);
  EXPECT_EQ(e8(gft_string(fill, "q")), qty);
  // False because this order took the liquidity; the REST trade says the same with "aggressor"
  // true.
  EXPECT_FALSE(bool(fill["m"]));
  const std::string tid = gft_string(fill, "t");
  EXPECT_NE(tid, "<none>");
  got = gft_until(*c, [](const GftFrame& f) { return f.e == "balanceUpdate"; });
  ASSERT_FALSE(got.empty());

  // The REST side sees the same order and trade.
  HttpReply r = rig.post("/v1/orders");
  ASSERT_EQ(r.status, 200) << r.body;
  simdjson::dom::element open = p.parse(r.body);
  ASSERT_EQ(simdjson::dom::array(open).size(), 1u);
  EXPECT_EQ(gft_string(open.at(0), "order_id"), order_id);
  EXPECT_EQ(e8(gft_string(open.at(0), "executed_amount")), ask.second);
  EXPECT_EQ(e8(gft_string(open.at(0), "remaining_amount")), 100'000);
  r = rig.post("/v1/mytrades", ",\"symbol\":\"btcusd\",\"timestamp\":0,\"limit_trades\":500");
  ASSERT_EQ(r.status, 200) << r.body;
  const simdjson::dom::element trades = p.parse(r.body);
  ASSERT_EQ(simdjson::dom::array(trades).size(), 1u);
  // The stream gives the trade id as a string and REST gives it as a number, so the number is
  // turned into text before comparing.
  EXPECT_EQ(std::to_string(int64_t(trades.at(0)["tid"])), tid);
  EXPECT_EQ(gft_string(trades.at(0), "type"), "Buy");
  EXPECT_TRUE(bool(trades.at(0)["aggressor"]));
  EXPECT_EQ(e8(gft_string(trades.at(0), "amount")), ask.second);

  // A cancel ends it once; the second finds nothing.
  const std::string cancel =
      "{\"id\":\"cqv000000000001\",\"method\":\"order.cancel\",\"params\":{\"orderId\":\"" +
      order_id + "\"}}";
  ASSERT_TRUE(c->send_text(cancel));
  // Waiting for the update also reads past the first cancel's reply. This matters because the
  // second cancel repeats the same id, and gft_reply must find the second answer, not the first.
  got = gft_until(*c, [](const GftFrame& f) {
    return f.raw.find("CANCELED") != std::string::npos && f.e == "orderUpdate";
  });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(gft_string(p.parse(got.back().raw), "r"), "Requested");
  EXPECT_EQ(e8(gft_string(p.parse(got.back().raw), "Z")), ask.second);
  ASSERT_TRUE(c->send_text(cancel));
  const GftFrame again = gft_reply(*c, "cqv000000000001").back();
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.code, -2011);

  // Time in force: an IOC past the touch ends with its rest canceled, a MOC that would take
  // and a FOK the book cannot fill end at once, a malformed order is refused.
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* end;  // the last update's X and r
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"IOC", gft_place("n1", "btcusd", "BUY", "LIMIT", "IOC", ask.first, qty, "qv0000000000a1"),
       200, "CANCELED", "ImmediateOrCancelWouldPost"},
      {"MOC", gft_place("n2", "btcusd", "BUY", "LIMIT", "MOC", ask.first, qty, "qv0000000000a2"),
       200, "CANCELED", "MakerOrCancelWouldTake"},
      {"FOK",
       gft_place("n3", "btcusd", "SELL", "LIMIT", "FOK", bid.first, 100'000'000, "qv0000000000a3"),
       200, "CANCELED", "FillOrKillWouldNotFill"},
      {"off tick", gft_place("n4", "btcusd", "BUY", "LIMIT", "GTC", bid.first + 1, qty, "x"), 400,
       "", ""},
      {"unknown symbol", gft_place("n5", "dogeusd", "BUY", "LIMIT", "GTC", bid.first, qty, "x"),
       400, "", ""},
  };
  // Each request runs on the same socket and is read to its end before the next, so an update
  // matched by "CANCELED" belongs to the current case.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c->send_text(k.request));
    // The id is taken back out of the request itself, so the table does not have to repeat it.
    const GftFrame reply =
        gft_reply(*c, std::string(p.parse(k.request)["id"].get_string().value())).back();
    EXPECT_EQ(reply.status, k.status) << reply.raw;
    // A refused order gets no update, so waiting for one would only time out. This is the off-tick
    // price, 1e-8 above a valid one, and the unknown symbol.
    if (k.status != 200) continue;
    got = gft_until(*c, [&](const GftFrame& f) {
      return f.e == "orderUpdate" &&
             f.raw.find(std::string("\"X\":\"") + k.end) != std::string::npos;
    });
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(gft_string(p.parse(got.back().raw), "r"), k.reason);
  }
  EXPECT_TRUE(rig.fake.open_orders().empty());
  // The first order and the five cases, counting the two that were refused.
  EXPECT_EQ(rig.fake.count_calls("WS", "order.place"), 6u);
}

TEST_P(GeminiFakeBoth, ADroppedConnectionCancelsItsOrdersOnlyWhenAskedTo) {
  GftRig rig(GetParam());
  // The empty query is the one difference between the two connections; both use the same key and
  // place the same order, so what happens to each order on closing comes from the flag.
  auto keep = rig.order("");
  auto cod = rig.order();
  ASSERT_TRUE(keep->upgraded());
  ASSERT_TRUE(cod->upgraded());
  const auto [bid, ask] = gft_touch(*keep);
  const int64_t far = bid.first - 100'000'000;  // 1 USD under the bid
  ASSERT_TRUE(keep->send_text(
      gft_place("n1", "btcusd", "BUY", "LIMIT", "GTC", far, 100'000, "qv0000000000b1")));
  EXPECT_EQ(gft_reply(*keep, "n1").back().status, 200);
  ASSERT_TRUE(cod->send_text(
      gft_place("n2", "btcusd", "BUY", "LIMIT", "GTC", far, 100'000, "qv0000000000b2")));
  EXPECT_EQ(gft_reply(*cod, "n2").back().status, 200);
  ASSERT_EQ(rig.fake.open_orders("btcusd").size(), 2u);
  // Destroying the client ends its connection. The cancel follows on the fake's side in its own
  // time, hence the polling.
  cod.reset();
  ASSERT_TRUE(eventually([&] { return rig.fake.open_orders().size() == 1; }));
  keep.reset();
  // The one without cancelOnDisconnect rests on.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<quovix::test::GeminiFakeOrder> left = rig.fake.open_orders();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].client_order_id, "qv0000000000b1");
  for (const quovix::test::GeminiFakeOrder& o : rig.fake.orders()) {
    if (o.client_order_id == "qv0000000000b2") {
      EXPECT_EQ(o.reason, "CancelOnDisconnect");
    }
  }
  // The session cancel ends what is left.
  const HttpReply r = rig.post("/v1/order/cancel/session");
  ASSERT_EQ(r.status, 200) << r.body;
  simdjson::dom::parser p;
  const simdjson::dom::element e = p.parse(r.body);
  EXPECT_EQ(gft_string(e, "result"), "ok");
  EXPECT_EQ(simdjson::dom::array(e["details"]["cancelledOrders"]).size(), 1u);
  EXPECT_TRUE(rig.fake.open_orders().empty());
}

TEST_P(GeminiFakeBoth, UnreportedFillsFundingAndTheAccountsPages) {
  GftRig rig(GetParam());
  auto c = rig.order();
  ASSERT_TRUE(c->send_text(gft_sub("orders", "subscribe", {"orders@account"})));
  gft_reply(*c, "orders");
  // A perpetual order rests, then fills while fills are not reported.
  ASSERT_TRUE(c->send_text(gft_place("n1", "btcgusdperp", "BUY", "LIMIT", "GTC", 6'000'000'000'000,
                                     20'000'000, "qv0000000000c1")));
  EXPECT_EQ(gft_reply(*c, "n1").back().status, 200);
  // Reporting must be off before the fill. The trade then exists in the account while the order
  // stream stays quiet, and REST is the way to learn of it.
  rig.fake.report_fills(false);
  const quovix::test::GeminiFakeTrade t = rig.fake.fill("qv0000000000c1");
  ASSERT_NE(t.tid, 0u);
  EXPECT_FALSE(t.reported);
  EXPECT_EQ(t.amount, 20'000'000);
  ASSERT_TRUE(c->send_text("{\"id\":\"p\",\"method\":\"ping\"}"));
  // The text "FILLED" also matches "PARTIALLY_FILLED", so a partial report would be caught too.
  // The ping's reply marks the point up to which the stream has been read.
  for (const GftFrame& f : gft_reply(*c, "p")) EXPECT_EQ(f.raw.find("FILLED"), std::string::npos);
  simdjson::dom::parser p;
  HttpReply r = rig.post("/v1/mytrades", ",\"symbol\":\"btcgusdperp\",\"timestamp\":0");
  ASSERT_EQ(r.status, 200) << r.body;
  simdjson::dom::element e = p.parse(r.body);
  ASSERT_EQ(simdjson::dom::array(e).size(), 1u);
  EXPECT_EQ(uint64_t(e.at(0)["tid"]), t.tid);
  EXPECT_FALSE(bool(e.at(0)["aggressor"]));
  EXPECT_EQ(gft_string(e.at(0), "symbol"), "BTCGUSDPERP");
  r = rig.post("/v1/positions");
  e = p.parse(r.body);
  ASSERT_EQ(simdjson::dom::array(e).size(), 1u);
  EXPECT_EQ(e8(gft_string(e.at(0), "quantity")), 20'000'000);
  EXPECT_EQ(e8(gft_string(e.at(0), "average_cost")), 6'000'000'000'000);
  r = rig.post("/v1/margin", ",\"symbol\":\"btcgusdperp\"");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_GT(e8(gft_string(p.parse(r.body), "initial_margin")), 0);

  // mytrades pages by time and size: three more fills, then pages of two from a timestamp.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->send_text(gft_place("m" + std::to_string(i), "btcgusdperp", "SELL", "LIMIT",
                                       "GTC", 7'000'000'000'000, 10'000'000,
                                       "qv0000000000d" + std::to_string(i))));
    gft_reply(*c, "m" + std::to_string(i));
    // One second between fills gives each trade its own time, which a page starting from a
    // timestamp needs. It also moves the nonce window, but only by 3 s in all.
    rig.fake.advance_clock(1000);
    ASSERT_NE(rig.fake.fill().tid, 0u);
  }
  const std::vector<quovix::test::GeminiFakeTrade> all = rig.fake.trades();
  ASSERT_EQ(all.size(), 4u);
  // trades() runs from oldest to newest, with the buy at index 0. From the time of all[1], a page
  // of two must hold all[1] and all[2]: the limit keeps the oldest of the range and leaves all[3]
  // for the next page, though the page itself is listed newest first.
  r = rig.post("/v1/mytrades",
               ",\"timestamp\":" + std::to_string(all[1].time_ms) + ",\"limit_trades\":2");
  e = p.parse(r.body);
  ASSERT_EQ(simdjson::dom::array(e).size(), 2u);
  EXPECT_EQ(uint64_t(e.at(0)["tid"]), all[2].tid);  // newest first
  EXPECT_EQ(uint64_t(e.at(1)["tid"]), all[1].tid);
  EXPECT_EQ(rig.post("/v1/mytrades", ",\"symbol\":\"dogeusd\"").status, 400);

  // A funding payment made while the order socket is down is on the funding path.
  c.reset();
  const int64_t before = rig.fake.server_time_ms();
  ASSERT_TRUE(rig.fake.pay_funding("btcgusdperp", -150'000'000));
  EXPECT_FALSE(rig.fake.pay_funding("btcusd", 1));
  // since starts 10 ms before the payment so that it is surely inside. The later query ends 5 ms
  // before it and must come back empty.
  r = rig.post("/v1/perpetuals/fundingPayment?since=" + std::to_string(before - 10));
  ASSERT_EQ(r.status, 200) << r.body;
  e = p.parse(r.body);
  ASSERT_EQ(simdjson::dom::array(e).size(), 1u);
  const simdjson::dom::element h = e.at(0)["hourlyFundingTransfer"];
  EXPECT_EQ(gft_string(h, "action"), "Debit");
  EXPECT_EQ(gft_string(h, "instrumentSymbol"), "BTCGUSDPERP");
  EXPECT_EQ(gft_string(h, "assetCode"), "GUSD");
  // The amount carries no sign: the -150'000'000 paid appears as 1.5 and the direction is given by
  // "Debit".
  EXPECT_EQ(gft_string(h["quantity"], "value"), "1.5");
  EXPECT_GE(int64_t(h["timestamp"]), before);
  r = rig.post("/v1/perpetuals/fundingPayment?since=" + std::to_string(before - 10) +
               "&to=" + std::to_string(before - 5));
  EXPECT_EQ(simdjson::dom::array(p.parse(r.body)).size(), 0u);

  // Balances list every currency; a spot-only account's margin is refused.
  r = rig.post("/v1/balances");
  e = p.parse(r.body);
  std::map<std::string, int64_t> amounts;
  for (const simdjson::dom::element b : simdjson::dom::array(e)) {
    amounts[gft_string(b, "currency")] = e8(gft_string(b, "amount"));
  }
  // The size is checked before the lookups below, because operator[] adds a missing currency and
  // would hide its absence.
  EXPECT_EQ(amounts.size(), 3u);
  EXPECT_EQ(amounts["USD"], 100'000LL * 100'000'000);
  // 50000, less the maker fees (0.001 of 12000 and of 3 x 7000), plus the two sells that
  // closed 0.1 each 10000 above the cost, less the 1.5 paid.
  EXPECT_EQ(amounts["GUSD"], 5'196'550'000'000);
  EXPECT_EQ(rig.fake.position("btcgusdperp").quantity, -10'000'000);
  GftRig spot(GetParam(), [](GeminiFakeOptions& o) { o.derivatives = false; });
  r = spot.post("/v1/margin", ",\"symbol\":\"btcgusdperp\"");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(gft_string(p.parse(r.body), "reason"), "AccountNotOfTypeRequired");
}

TEST(GeminiFake, AStartingPositionIsReportedAndMargined) {
  // The position is given as symbol, signed quantity and average cost in decimal text, so this one
  // is short 0.5 at 63000.
  GftRig rig(false, [](GeminiFakeOptions& o) { o.positions = {{"btcgusdperp", "-0.5", "63000"}}; });
  simdjson::dom::parser p;
  HttpReply r = rig.post("/v1/positions");
  ASSERT_EQ(r.status, 200) << r.body;
  const simdjson::dom::element e = p.parse(r.body);
  ASSERT_EQ(simdjson::dom::array(e).size(), 1u);
  const simdjson::dom::element row = e.at(0);
  EXPECT_EQ(gft_string(row, "symbol"), "btcgusdperp");
  EXPECT_EQ(gft_string(row, "instrument_type"), "perp");
  EXPECT_EQ(e8(gft_string(row, "quantity")), -50'000'000);
  EXPECT_EQ(e8(gft_string(row, "average_cost")), 6'300'000'000'000);
  const int64_t mark = e8(gft_string(row, "mark_price"));
  EXPECT_GT(mark, 6'300'000'000'000);  // the book starts near 64000
  // Short 0.5 below the mark: a loss of half the difference.
  EXPECT_EQ(e8(gft_string(row, "unrealised_pnl")), -(mark - 6'300'000'000'000) / 2);
  r = rig.post("/v1/margin", ",\"symbol\":\"btcgusdperp\"");
  ASSERT_EQ(r.status, 200) << r.body;
  const simdjson::dom::element m = p.parse(r.body);
  // Notional 0.5 x mark at leverage 10.
  EXPECT_EQ(e8(gft_string(m, "initial_margin")), mark / 2 / 10);
  // The starting 50000 with the open loss taken off: at a mark of 64000 that leaves 49500.
  EXPECT_EQ(e8(gft_string(m, "margin_assets_value")),
            50'000LL * 100'000'000 - (mark - 6'300'000'000'000) / 2);
  EXPECT_EQ(rig.post("/v1/margin", ",\"symbol\":\"btcusd\"").status, 400);
}

TEST(GeminiFake, HeartbeatLapseCancelsTheKeysOrders) {
  GftRig rig(false, [](GeminiFakeOptions& o) { o.heartbeat_required = true; });
  // Opened without cancelOnDisconnect and kept open to the end, so the only thing that can cancel
  // the order here is the heartbeat.
  auto c = rig.order("");
  ASSERT_TRUE(c->send_text(
      gft_place("n1", "btcusd", "BUY", "LIMIT", "GTC", 100'000'000, 100'000, "qv0000000000e1")));
  EXPECT_EQ(gft_reply(*c, "n1").back().status, 200);
  const HttpReply hb = rig.post("/v1/heartbeat");
  ASSERT_EQ(hb.status, 200);
  EXPECT_NE(hb.body.find("\"ok\""), std::string::npos);
  EXPECT_TRUE(rig.fake.heartbeat().armed);
  // Refreshed within 30 s, the orders stay.
  rig.fake.advance_clock(20'000);
  EXPECT_EQ(rig.post("/v1/heartbeat").status, 200);
  rig.fake.advance_clock(20'000);
  // By now 40 s have passed since the first heartbeat and 20 s since the second. The pause gives
  // the fake time to cancel wrongly, which it would do if it measured from the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(rig.fake.open_orders().size(), 1u);
  EXPECT_EQ(rig.fake.heartbeat().lapsed, 0u);
  // Past 30 s without one, every order of the key is canceled, once.
  rig.fake.advance_clock(11'000);
  // The clock moved past the nonce window: nonces follow it.
  rig.nonce = rig.fake.server_time_ms() / 1000;
  ASSERT_TRUE(eventually([&] { return rig.fake.open_orders().empty(); }));
  EXPECT_EQ(rig.fake.heartbeat().lapsed, 1u);
  EXPECT_EQ(rig.fake.heartbeat().heartbeats, 2u);
  EXPECT_EQ(rig.fake.orders()[0].reason, "HeartbeatExpired");
  EXPECT_EQ(rig.post("/v1/orders").status, 200);
}

TEST(GeminiFake, PumpRunsAndDestructionStopsEverything) {
  // Declared outside the block because the address is needed after the fake that had it is gone.
  std::string rest;
  {
    GeminiFakeOptions options;
    // With a pump interval the fake advances by itself. The test never calls step, so the three
    // updates awaited below can only come from the pump.
    options.pump_interval_ms = 5;
    GeminiFake fake(options);
    rest = fake.rest_url();
    // Declared after the fake and therefore destroyed before it: the client closes first, while
    // the pump is still running.
    WsTestClient c(port_of(fake.ws_url()), false, "/?snapshot=-1");
    ASSERT_TRUE(c.send_text(gft_sub("md", "subscribe", {"btcgusdperp@depth@100ms"})));
    ASSERT_TRUE(eventually([&] { return fake.updates_sent() >= 3; }));
  }
  quovix::venues::BlockingHttpOptions o;
  // Keeps the test short if the connection attempt hangs instead of being turned away. Either
  // outcome counts, since only a transport error is asked for.
  o.timeout_ms = 500;
  EXPECT_FALSE(quovix::venues::BlockingHttp(rest, o)
                   .perform("GET", "/v1/symbols/details/btcusd", "", "")
                   .error.empty());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, GeminiFakeBoth, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           // Puts a readable word at the end of each test's name in place of the
                           // parameter's index.
                           return i.param ? "Tls" : "Plain";
                         });

}  // namespace
