#include "venues/deribit/requests.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "quovix/config/instrument_table.hpp"

namespace quovix::venues::deribit {
namespace {

constexpr int64_t kRqtE8 = 100'000'000;

// A request buffer with guard bytes behind the writer's capacity.
struct RqtBuffer {
  static constexpr std::size_t kGuard = 64;
  static constexpr char kFill = '\x5A';
  std::array<char, kRequestBufferBytes + kGuard> bytes;

  RqtBuffer() { bytes.fill(kFill); }
  JsonWriter writer(std::size_t capacity = kRequestBufferBytes) {
    return JsonWriter(bytes.data(), capacity);
  }
  bool guard_intact(std::size_t capacity) const {
    for (std::size_t i = capacity; i < bytes.size(); ++i) {
      if (bytes[i] != kFill) return false;
    }
    return true;
  }
  std::string text(std::size_t n) const { return std::string(bytes.data(), n); }
};

TEST(DeribitRequestsTest, EnvelopeMembersAndToken) {
  struct Case {
    const char* name;
    int64_t id;
    const char* order_id;  // non-null: begin_order_request
    const char* method;
    const char* token;
    bool with_members;
    const char* want;
  };
  const Case cases[] = {
      {"no members, no token", 6, nullptr, "private/subscribe", "", false,
       R"({"jsonrpc":"2.0","id":6,"method":"private/subscribe","params":{}})"},
      {"token as the only member", 8, nullptr, "private/get_account_summaries", "tok", false,
       R"({"jsonrpc":"2.0","id":8,"method":"private/get_account_summaries",)"
       R"("params":{"access_token":"tok"}})"},
      {"token after the members", 1000, nullptr, "private/get_user_trades_by_currency_and_time",
       "1582628593469.1MbQ-J_4.CBP-OqOwm_FBdMYj4cRK2dMXyHPfBtXGpzLxhWg", true,
       R"({"jsonrpc":"2.0","id":1000,"method":"private/get_user_trades_by_currency_and_time",)"
       R"("params":{"instrument_name":"BTC-PERPETUAL","amount":1.5,"price":-0.00000001,)"
       R"("access_token":"1582628593469.1MbQ-J_4.CBP-OqOwm_FBdMYj4cRK2dMXyHPfBtXGpzLxhWg"}})"},
      {"order request: the id is a string", 0, "nqv00000000002a", "private/buy", "t", true,
       R"({"jsonrpc":"2.0","id":"nqv00000000002a","method":"private/buy",)"
       R"("params":{"instrument_name":"BTC-PERPETUAL","amount":1.5,"price":-0.00000001,)"
       R"("access_token":"t"}})"},
      {"texts are escaped", -7, nullptr, "a\"b\\c", "x\ny", false,
       R"({"jsonrpc":"2.0","id":-7,"method":"a\"b\\c","params":{"access_token":"x\ny"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RqtBuffer buf;
    JsonWriter w = buf.writer();
    if (c.order_id != nullptr) {
      begin_order_request(w, c.order_id, c.method);
    } else {
      begin_request(w, c.id, c.method);
    }
    if (c.with_members) {
      w.key("instrument_name").string_value("BTC-PERPETUAL");
      write_fixed8_field(w, "amount", 150'000'000);
      write_fixed8_member(w, 5, "price", -1);
    }
    const std::size_t n = write_access_token(w, c.token);
    EXPECT_EQ(n, std::strlen(c.want));
    EXPECT_EQ(buf.text(n), c.want);
    EXPECT_EQ(w.depth(), 0);
  }
}

// The venue writes every request over one buffer: a new one starts at its first byte and
// is whole again after one that did not fit.
TEST(DeribitRequestsTest, BeginDiscardsWhatTheWriterHeld) {
  RqtBuffer buf;
  JsonWriter w = buf.writer(128);
  w.key("leftover").int_value(1);
  begin_request(w, 5, std::string(200, 'm'));
  EXPECT_EQ(write_access_token(w, ""), 0u);

  begin_request(w, 3, "x");
  EXPECT_EQ(buf.text(write_access_token(w, "")),
            R"({"jsonrpc":"2.0","id":3,"method":"x","params":{}})");
  begin_order_request(w, "cqv000000000001", "private/cancel");
  EXPECT_EQ(buf.text(write_access_token(w, "")),
            R"({"jsonrpc":"2.0","id":"cqv000000000001","method":"private/cancel","params":{}})");
  EXPECT_TRUE(buf.guard_intact(128));

  JsonWriter none = buf.writer(0);
  begin_request(none, 1, "public/auth");
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(write_access_token(none, ""), 0u);
}

TEST(DeribitRequestsTest, Fixed8Text) {
  struct Case {
    int64_t value;
    const char* text;
  };
  // The texts are python3 Decimal(value).scaleb(-8) in positional form.
  const Case cases[] = {
      {0, "0"},
      {150'000'000, "1.5"},
      {-1, "-0.00000001"},
      {100'000'000'000, "1000"},
      {123'456'789, "1.23456789"},
      {-250'000'000, "-2.5"},
      {1'000'000, "0.01"},
      {INT64_MIN, "-92233720368.54775808"},
      {INT64_MAX, "92233720368.54775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RqtBuffer buf;
    JsonWriter w = buf.writer();
    begin_request(w, 9, "m");
    write_fixed8_field(w, "v", c.value);
    write_fixed8_member(w, 1, "w", c.value);
    const std::size_t n = write_access_token(w, "");
    const std::string want = std::string(R"({"jsonrpc":"2.0","id":9,"method":"m","params":{"v":)") +
                             c.text + R"(,"w":)" + c.text + "}}";
    EXPECT_EQ(buf.text(n), want);
  }
}

// Every capacity short of the whole request gives 0 and writes nothing past it; the whole
// request fits exactly its own length.
TEST(DeribitRequestsTest, OverflowAnywhereGivesZero) {
  const std::string want =
      R"({"jsonrpc":"2.0","id":"nqv00000000002a","method":"private/buy","params":)"
      R"({"instrument_name":"BTC-PERPETUAL","amount":92233720368.54775807,"label":"nqv00000000002a",)"
      R"("access_token":"tok"}})";
  for (std::size_t cap = 0; cap <= want.size(); ++cap) {
    SCOPED_TRACE(cap);
    RqtBuffer buf;
    JsonWriter w = buf.writer(cap);
    begin_order_request(w, "nqv00000000002a", "private/buy");
    w.key("instrument_name").string_value("BTC-PERPETUAL");
    write_fixed8_field(w, "amount", INT64_MAX);
    w.key("label").string_value("nqv00000000002a");
    const std::size_t n = write_access_token(w, "tok");
    EXPECT_TRUE(buf.guard_intact(cap));
    if (cap == want.size()) {
      EXPECT_EQ(buf.text(n), want);
    } else {
      EXPECT_EQ(n, 0u);
    }
  }
}

// A number that does not fit is not cut: nothing of it lands in the buffer.
TEST(DeribitRequestsTest, NumberIsAllOrNothing) {
  const std::string head = R"({"jsonrpc":"2.0","id":9,"method":"m","params":{"v":)";
  RqtBuffer buf;
  JsonWriter w = buf.writer(head.size() + 3);  // room for "1.2" of "1.25"
  begin_request(w, 9, "m");
  write_fixed8_field(w, "v", 125'000'000);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.size(), head.size());
  EXPECT_EQ(buf.bytes[head.size()], RqtBuffer::kFill);
}

TEST(DeribitRequestsTest, SetHeartbeatIntervals) {
  struct Case {
    int64_t interval;
    const char* written;
  };
  const Case cases[] = {
      {0, "10"},
      {5, "10"},
      {-3, "10"},
      {10, "10"},
      {30, "30"},
      {INT64_MIN, "10"},
      {INT64_MAX, "9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    RqtBuffer buf;
    const std::size_t n = write_set_heartbeat(c.interval, buf.bytes.data());
    const std::string want =
        std::string(
            R"({"jsonrpc":"2.0","id":3,"method":"public/set_heartbeat","params":{"interval":)") +
        c.written + "}}";
    EXPECT_EQ(buf.text(n), want);
    EXPECT_TRUE(buf.guard_intact(n));
  }
}

TEST(DeribitRequestsTest, PublicTest) {
  RqtBuffer buf;
  buf.bytes.fill('#');  // whatever the buffer held before
  const std::size_t n = write_public_test(buf.bytes.data());
  EXPECT_EQ(buf.text(n), R"({"jsonrpc":"2.0","id":4,"method":"public/test","params":{}})");
}

// ---- round_to_tick ----

struct RqtTicks {
  std::array<TickSteps, 4> steps{};
  std::unique_ptr<InstrumentTable> table = std::make_unique<InstrumentTable>();

  RqtTicks() {
    // 0: base 1 with a band of 3 from 1000; 1: no schedule, configured tick 0.5;
    // 2: base 1, bands listed with one of tick 0 (no band) and one past its count.
    steps[0].base_tick = kRqtE8;
    steps[0].count = 1;
    steps[0].bands[0] = {1000 * kRqtE8, 3 * kRqtE8};
    steps[2].base_tick = kRqtE8;
    steps[2].count = 2;
    steps[2].bands[0] = {10 * kRqtE8, 5 * kRqtE8};
    steps[2].bands[1] = {20 * kRqtE8, 0};
    steps[2].bands[2] = {30 * kRqtE8, 7 * kRqtE8};
    steps[3].base_tick = 5;
    steps[3].count = 0;
    table->count = 3;
    table->instruments[0].tick = kRqtE8 / 100;
    table->instruments[1].tick = kRqtE8 / 2;
    table->instruments[2].tick = kRqtE8 / 100;
  }
  int64_t round(uint32_t instrument, int64_t price, bool up, std::size_t step_count = 4) const {
    return round_to_tick(steps.data(), step_count, table.get(), instrument, price, up);
  }
};

TEST(DeribitRequestsTest, RoundToTick) {
  struct Case {
    const char* name;
    uint32_t instrument;
    int64_t price;
    bool up;
    int64_t want;
  };
  constexpr int64_t e = kRqtE8;
  const Case cases[] = {
      {"999.5 up crosses into the band of 3", 0, 9995 * e / 10, true, 1002 * e},
      {"999.5 down", 0, 9995 * e / 10, false, 999 * e},
      {"1001 down lands below the band", 0, 1001 * e, false, 999 * e},
      {"1001 up", 0, 1001 * e, true, 1002 * e},
      {"on the band's grid", 0, 1002 * e, true, 1002 * e},
      {"on the base grid", 0, 998 * e, false, 998 * e},
      {"the band edge itself", 0, 1000 * e, false, 999 * e},
      {"-2.5 down", 0, -25 * e / 10, false, -3 * e},
      {"-2.5 up", 0, -25 * e / 10, true, -2 * e},
      {"-2 on the grid", 0, -2 * e, true, -2 * e},
      {"configured tick without a schedule, down", 1, 13 * e / 10, false, e},
      {"configured tick without a schedule, up", 1, 13 * e / 10, true, 15 * e / 10},
      {"a band of tick 0 is no band", 2, 23 * e, true, 25 * e},
      {"a band past the count is ignored", 2, 33 * e, false, 30 * e},
      {"a base tick of 5 units", 3, 12, true, 15},
      {"in neither table: unchanged", 7, 12345, true, 12345},
      {"near INT64_MAX up stays inside", 0, INT64_MAX, true, INT64_MAX - INT64_MAX % (3 * e)},
      {"near INT64_MIN down stays inside", 0, INT64_MIN, false, INT64_MIN - INT64_MIN % e},
  };
  const RqtTicks t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.round(c.instrument, c.price, c.up), c.want);
  }
}

// Past the schedule's count the instrument's configured tick rounds; with no tables the
// price is kept.
TEST(DeribitRequestsTest, RoundToTickTableBounds) {
  const RqtTicks t;
  EXPECT_EQ(t.round(0, 9995 * kRqtE8 / 10, true, /*step_count=*/0), 9995 * kRqtE8 / 10);
  EXPECT_EQ(t.round(0, 123'456, false, 0), 0);  // tick 0.01 of instrument 0
  EXPECT_EQ(round_to_tick(nullptr, 0, nullptr, 0, 777, true), 777);
}

// ---- REST helpers ----

TEST(DeribitRequestsTest, CancelAllTarget) {
  struct Case {
    std::string name;
    const char* encoded;
  };
  // The encodings are python3 urllib.parse.quote(name, safe="-._~").
  const Case cases[] = {
      {"BTC-PERPETUAL", "BTC-PERPETUAL"},
      {"ETH_USDC-PERPETUAL", "ETH_USDC-PERPETUAL"},
      {"A B/C", "A%20B%2FC"},
      {"a~b.c_d-e", "a~b.c_d-e"},
      {std::string("\x00\x7f\x80\xff", 4), "%00%7F%80%FF"},
      {"%+&=?#", "%25%2B%26%3D%3F%23"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(cancel_all_by_instrument_target(c.name),
              std::string("/private/cancel_all_by_instrument?instrument_name=") + c.encoded);
  }
}

// The venue's client signature (https://docs.deribit.com/articles/authentication, and
// https://docs.deribit.com/api-reference/authentication/public-auth for the grant):
//   StringToSign = Timestamp + "\n" + Nonce + "\n" + Data;
//   Signature = HEX_STRING( HMAC-SHA256( ClientSecret, StringToSign ) );
// The last case takes the page's example client_id and client_secret ("fo7WAPRm4P",
// "W0H6FJW4IRPZ1MOQ8FP6KMC5RZDUUKXS") as nonce and secret. Goldens from python3:
//   hmac.new(secret, f"{ts}\n{nonce}\n{data}".encode(), hashlib.sha256).hexdigest()
// the first two also from printf '<ts>\n<nonce>\n<data>' | openssl dgst -sha256 -hmac <secret>
TEST(DeribitRequestsTest, ClientSignature) {
  struct Case {
    const char* secret;
    int64_t ts;
    const char* nonce;
    const char* data;
    const char* signature;
  };
  const Case cases[] = {
      {"client-secret", 1700000000123, "abcd1234ef567890", "",
       "1ffb4619037633e109a86dd9bc4270bdec740ed5ec613c4fb7501b92f5e3a3eb"},
      {"client-secret", 1700000000123, "abcd1234ef567890",
       "GET\n/api/v2/private/cancel_all_by_instrument?instrument_name=BTC-PERPETUAL\n\n",
       "e1338134150ba9ca92b2669924f0ae78060af547646768f18636bd4dfe0156bf"},
      {"W0H6FJW4IRPZ1MOQ8FP6KMC5RZDUUKXS", 1582628593469, "fo7WAPRm4P", "user data",
       "b0febbb79fd20c78ca39363619a350aaf29739ec69492c29dbb0deaae6b6564b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(client_signature(c.secret, c.ts, c.nonce, c.data), c.signature);
  }
}

// An HTTP request signed as the authentication article gives it:
//   RequestData = UPPERCASE(HTTP_METHOD()) + "\n" + URI() + "\n" + RequestBody + "\n";
//   Authorization: deri-hmac-sha256 id=ClientId,ts=Timestamp,sig=Signature,nonce=Nonce
// (https://docs.deribit.com/articles/authentication). Golden from python3 and openssl as
// above (the second case of ClientSignature); no secret in the header.
TEST(DeribitRequestsTest, HmacAuthHeader) {
  const std::string h = hmac_auth_header(
      "client-id", "client-secret", 1700000000123, "abcd1234ef567890", "GET",
      "/api/v2/private/cancel_all_by_instrument?instrument_name=BTC-PERPETUAL", "");
  EXPECT_EQ(h,
            "Authorization: deri-hmac-sha256 id=client-id,ts=1700000000123,"
            "sig=e1338134150ba9ca92b2669924f0ae78060af547646768f18636bd4dfe0156bf,"
            "nonce=abcd1234ef567890\r\n");
  EXPECT_EQ(h.find("client-secret"), std::string::npos);
}

TEST(DeribitRequestsTest, SignatureNoncesAreFreshHex) {
  const std::string a = signature_nonce();
  const std::string b = signature_nonce();
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quovix::venues::deribit
