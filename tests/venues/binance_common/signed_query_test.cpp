#include "quovix/venues/binance_common/signed_query.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "binance_test_keys.hpp"

namespace quovix::venues::binance {
namespace {

Signer hmac_signer(std::string key = "k", std::string secret = "s3cret") {
  return Signer(Credentials{std::move(key), std::move(secret), "", false});
}

std::string sig_of(std::string_view text) {
  const auto at = text.rfind("&signature=");
  if (at != std::string_view::npos) return std::string(text.substr(at + 11));
  if (text.substr(0, 10) == "signature=") return std::string(text.substr(10));
  return {};
}

TEST(QueryBufferTest, PercentEncodesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    std::string value;
    const char* encoded;
  };
  const Case cases[] = {
      {"a b", "a%20b"},
      {"1+1", "1%2B1"},
      {"a/b", "a%2Fb"},
      {"x=y", "x%3Dy"},
      {"p&q", "p%26q"},
      {"\xC3\xA9", "%C3%A9"},
      {"-._~AZaz09", "-._~AZaz09"},
      {"\x01\x7F\xFF", "%01%7F%FF"},
      {"", ""},
      {std::string("\0", 1), "%00"},
      {"%", "%25"},
      {"\"<>", "%22%3C%3E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    QueryBuffer b;
    b.append("v", c.value);
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.view(), std::string("v=") + c.encoded);
  }
  QueryBuffer b;
  b.append("a", "1");
  b.append("b", "2");
  EXPECT_EQ(b.view(), "a=1&b=2");
}

TEST(QueryBufferTest, APairEndingAtTheCapacityFitsOneMoreByteIsRemovedWhole) {
  for (const std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    QueryBuffer b;
    b.append("a", std::string(1000, 'x'));
    // "&b=" is 3 bytes; the value takes the rest, plus extra.
    const std::size_t rest = QueryBuffer::kCapacity - 1002 - 3 + extra;
    b.append("b", std::string(rest, 'y'));
    if (extra == 0) {
      EXPECT_TRUE(b.ok);
      EXPECT_EQ(b.len, QueryBuffer::kCapacity);
    } else {
      EXPECT_FALSE(b.ok);
      EXPECT_EQ(b.len, 1002u);  // the "&" went with the pair
      b.append("c", "1");       // nothing more once failed
      EXPECT_EQ(b.len, 1002u);
    }
  }
  // An escape that would straddle the end is not split.
  QueryBuffer b;
  b.append("a", std::string(QueryBuffer::kCapacity - 4, 'x'));
  b.append("", "");
  ASSERT_TRUE(b.ok);
  QueryBuffer c;
  c.append("a", std::string(QueryBuffer::kCapacity - 4, 'x'));
  c.append("", " ");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.len, QueryBuffer::kCapacity - 2);
}

TEST(QueryParamsTest, CountAndArenaOverflowsClearOkForGood) {
  QueryParams p;
  p.reset();
  static const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k",
                                "l", "m", "n", "o", "p", "q", "r", "s", "t", "u"};
  for (int i = 0; i < 20; ++i) p.add(names[i], "1");
  EXPECT_TRUE(p.ok);
  const Signer s = hmac_signer();
  QueryBuffer out;
  ASSERT_TRUE(p.encode_signed(s, out));
  p.add_int(names[20], 5);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.count, 20u);
  out.append("zz", "keep");
  const std::string before(out.view());
  EXPECT_FALSE(p.encode_signed(s, out));
  EXPECT_EQ(out.view(), before);

  QueryParams q;
  q.reset();
  q.add("a", std::string(500, 'x'));
  q.add("b", std::string(12, 'y'));  // exactly the rest of the arena
  EXPECT_TRUE(q.ok);
  q.add("c", "z");
  EXPECT_FALSE(q.ok);
  EXPECT_EQ(q.count, 3u);
  EXPECT_EQ(q.entries[2].value.len, 0u);
  EXPECT_EQ(q.entries[2].value.ptr, nullptr);
}

TEST(QueryParamsTest, EncodeSignedChecksNameOrderAndSigns) {
  const Signer s = hmac_signer("k", "secret");
  struct Case {
    std::vector<std::string> names;
    bool ok;
  };
  const Case cases[] = {
      {{"recvWindow", "symbol", "timeInForce", "timestamp", "type"}, true},
      {{"symbol", "side"}, false},
      {{"side", "side"}, false},
      {{"time", "timeInForce"}, true},
      {{"timeInForce", "time"}, false},
      {{"apiKey"}, true},
      {{}, true},
  };
  for (const auto& c : cases) {
    QueryParams p;
    p.reset();
    for (const auto& n : c.names) p.add(n, "v");
    QueryBuffer out;
    out.append("x", "untouched");
    EXPECT_EQ(p.encode_signed(s, out), c.ok) << c.names.size();
    if (!c.ok) {
      EXPECT_EQ(out.view(), "x=untouched");
    }
  }
  // The empty list signs the empty text.
  QueryParams p;
  p.reset();
  QueryBuffer out;
  ASSERT_TRUE(p.encode_signed(s, out));
  EXPECT_EQ(out.view(), "signature=" + test::hmac_hex("secret", ""));

  // The signature covers the encoded pairs before "&signature=".
  p.add("symbol", "BTC USDT");
  p.add_int("timestamp", -5);
  ASSERT_TRUE(p.encode_signed(s, out));
  const std::string body = "symbol=BTC%20USDT&timestamp=-5";
  EXPECT_EQ(out.view(), body + "&signature=" + test::hmac_hex("secret", body));
  EXPECT_TRUE(p.entries[1].numeric);
  EXPECT_FALSE(p.entries[0].numeric);
}

TEST(QueryParamsTest, AddIntFormatsSignAndZero) {
  QueryParams p;
  p.reset();
  p.add_int("a", 0);
  p.add_int("b", -5);
  p.add_int("c", INT64_MIN);
  EXPECT_EQ(p.entries[0].value.view(), "0");
  EXPECT_EQ(p.entries[1].value.view(), "-5");
  EXPECT_EQ(p.entries[2].value.view(), "-9223372036854775808");
}

TEST(QueryParamsTest, SetApiKeyOnlyForASignerThatCanSign) {
  const auto pem = test::private_pem(test::make_ed25519().get());
  struct Case {
    Credentials creds;
    bool sets;
  };
  const Case cases[] = {
      {{"key", "sec", "", false}, true},       {{"", "sec", "", false}, false},
      {{"key", "", "", false}, false},         {{"key", "", pem, true}, true},
      {{"key", "", "not a pem", true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.creds.api_key + "/" + std::to_string(c.creds.use_ed25519));
    const Signer s(c.creds);
    QueryParams p;
    p.reset();
    p.set_api_key(s);
    ASSERT_EQ(p.count, c.sets ? 1u : 0u);
    if (c.sets) {
      EXPECT_EQ(p.entries[0].value.view(), "key");
    }
  }
  const Signer big(Credentials{std::string(513, 'k'), "s", "", false});
  QueryParams p;
  p.reset();
  p.set_api_key(big);
  EXPECT_FALSE(p.ok);
}

TEST(SignerTest, HmacMatchesTheOneShotDigestAndEmptyBufferHasNoAmpersand) {
  for (const std::string& secret : {std::string(), std::string("s"), std::string(100, 'q')}) {
    const Signer s = hmac_signer("k", secret);
    QueryBuffer b;
    ASSERT_TRUE(s.sign(b));
    EXPECT_EQ(b.view(), "signature=" + test::hmac_hex(secret, ""));
    b.reset();
    b.append("symbol", "BTCUSDT");
    ASSERT_TRUE(s.sign(b));
    EXPECT_EQ(b.view(), "symbol=BTCUSDT&signature=" + test::hmac_hex(secret, "symbol=BTCUSDT"));
  }
  QueryBuffer failed;
  failed.ok = false;
  EXPECT_FALSE(hmac_signer().sign(failed));
  // No room for the pair: false, and the text before it stays.
  QueryBuffer full;
  full.append("a", std::string(QueryBuffer::kCapacity - 2 - 40, 'x'));
  EXPECT_FALSE(hmac_signer().sign(full));
  EXPECT_EQ(full.len, QueryBuffer::kCapacity - 40);
}

TEST(SignerTest, Ed25519SignatureIsEscapedInTheQueryAndVerifies) {
  const auto key = test::make_ed25519();
  const Signer s(Credentials{"k", "", test::private_pem(key.get()), true});
  ASSERT_TRUE(s.can_sign());
  for (int i = 0; i < 8; ++i) {
    QueryBuffer b;
    b.append("timestamp", std::to_string(1700000000000 + i));
    const std::string body(b.view());
    ASSERT_TRUE(s.sign(b));
    const std::string enc = sig_of(b.view());
    ASSERT_GE(enc.size(), 6u);
    EXPECT_EQ(enc.substr(enc.size() - 6), "%3D%3D");
    const std::string raw = test::percent_decode(enc);
    ASSERT_EQ(raw.size(), 88u);
    std::size_t specials = 0;
    for (char c : raw) specials += (c == '+' || c == '/' || c == '=') ? 1 : 0;
    EXPECT_EQ(enc.size(), 88 + 2 * specials);
    EXPECT_TRUE(test::ed25519_verifies(key.get(), body, raw));
  }
  const Signer keyless(Credentials{"k", "", "", true});
  QueryBuffer b;
  b.append("a", "1");
  EXPECT_FALSE(keyless.sign(b));
  EXPECT_EQ(b.view(), "a=1");
}

TEST(RestampTargetTest, ReplacesOnlyTheTimestampAndSignsAgain) {
  const Signer s = hmac_signer("k", "secret");
  auto signed_text = [&](std::string body) {
    return body + "&signature=" + test::hmac_hex("secret", body);
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string body;  // expected signed part
  };
  const Case cases[] = {
      {"middle", signed_text("recvWindow=5000&symbol=X&timestamp=111&type=LIMIT"), true,
       "recvWindow=5000&symbol=X&timestamp=42&type=LIMIT"},
      {"last", signed_text("recvWindow=5000&symbol=X&timestamp=111"), true,
       "recvWindow=5000&symbol=X&timestamp=42"},
      {"first", signed_text("timestamp=111&z=1"), true, "timestamp=42&z=1"},
      {"no signature", "recvWindow=5000&timestamp=111", false, ""},
      {"no timestamp", signed_text("recvWindow=5000&symbol=X"), false, ""},
      {"lookalike name", signed_text("xtimestamp=5&y=1"), false, ""},
      {"short", "a=1&signature=abc", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryBuffer out;
    out.append("junk", "1");
    ASSERT_EQ(restamp_target(s, c.text, 42, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.view(), signed_text(c.body));
    } else {
      EXPECT_EQ(out.len, 0u);
      EXPECT_TRUE(out.ok);
    }
  }
  // A new timestamp that pushes the text past the capacity fails and leaves it empty.
  const std::string body =
      "a=" + std::string(QueryBuffer::kCapacity - 2 - 12 - 75, 'x') + "&timestamp=1";
  const std::string text = signed_text(body);
  ASSERT_LE(text.size(), QueryBuffer::kCapacity);
  QueryBuffer out;
  EXPECT_FALSE(restamp_target(s, text, INT64_MIN, out));
  EXPECT_EQ(out.len, 0u);
  EXPECT_TRUE(out.ok);
  // A negative time keeps its sign.
  ASSERT_TRUE(restamp_target(s, signed_text("timestamp=1"), -7, out));
  EXPECT_EQ(out.view(), signed_text("timestamp=-7"));
}

struct FakeVenue {
  int64_t offset = 0;
  int64_t clock_offset_ms() const noexcept { return offset; }
};

TEST(SignedRestTargetTest, StampsAtCallTimeAndFallsBackToTheFirstSignature) {
  const Signer s = hmac_signer("k", "secret");
  FakeVenue venue{-3'000'000'000'000};  // far in the past: recognisable
  auto req = std::make_unique<RestRequest>();
  req->path = "/api/v3/order";
  req->query.append("symbol", "X");
  req->query.append("timestamp", "1");
  ASSERT_TRUE(s.sign(req->query));
  const std::string first(req->query.view());
  auto target = signed_rest_target(&s, &venue, *req);
  req.reset();  // the producer keeps its own copies
  const std::string t = target();
  ASSERT_EQ(t.rfind("/api/v3/order?symbol=X&timestamp=", 0), 0u);
  const std::string query = t.substr(14);
  const auto ts_at = query.find("timestamp=") + 10;
  const int64_t ts = std::stoll(query.substr(ts_at, query.find('&', ts_at) - ts_at));
  EXPECT_LT(ts, 0);
  EXPECT_GT(ts, -3'000'000'000'000 + 1'700'000'000'000);
  const std::string body = query.substr(0, query.rfind("&signature="));
  EXPECT_EQ(sig_of(query), test::hmac_hex("secret", body));

  RestRequest unsigned_req;
  unsigned_req.path = "/p";
  unsigned_req.query.append("a", "1");
  EXPECT_EQ(signed_rest_target(&s, &venue, unsigned_req)(), "/p?a=1");
}

// The channel's writer rewrites the query of the target as queued, base path and all.
TEST(SignedRestTargetTest, TheWriterStampsTheQueuedTargetInPlace) {
  const Signer s = hmac_signer("k", "secret");
  FakeVenue venue{-3'000'000'000'000};
  RestRequest req;
  req.path = "/api/v3/order";
  req.query.append("symbol", "X");
  req.query.append("timestamp", "1");
  ASSERT_TRUE(s.sign(req.query));
  const RestTargetText text(req);
  ASSERT_EQ(text.view(), "/api/v3/order?" + std::string(req.query.view()));
  std::string target = "/base" + std::string(text.view());
  const auto writer = signed_target_writer(&s, &venue);
  ASSERT_TRUE(writer(target));
  ASSERT_EQ(target.rfind("/base/api/v3/order?symbol=X&timestamp=-", 0), 0u) << target;
  const std::string query = target.substr(target.find('?') + 1);
  EXPECT_EQ(sig_of(query), test::hmac_hex("secret", query.substr(0, query.rfind("&signature="))));

  std::string plain = "/p?a=1";
  ASSERT_TRUE(writer(plain));
  EXPECT_EQ(plain, "/p?a=1") << "an unsigned query stays as it was";
}

TEST(ApiKeyHeaderTest, IsOneCrlfLine) {
  EXPECT_EQ(api_key_header("abc"), "X-MBX-APIKEY: abc\r\n");
  EXPECT_EQ(api_key_header(""), "X-MBX-APIKEY: \r\n");
  std::string kept = "stale";
  write_api_key_header("abc", kept);
  EXPECT_EQ(kept, "X-MBX-APIKEY: abc\r\n");
}

}  // namespace
}  // namespace quovix::venues::binance
