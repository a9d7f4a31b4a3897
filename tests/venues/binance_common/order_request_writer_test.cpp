/*
 * Holds OrderRequestWriter to the output of build_order_request, byte for byte. Both get the same
 * context, command, time and capacity, and the resulting texts are compared, with the builder as
 * the reference. A writer is kept across many calls on purpose, because text it stored for an
 * earlier order must not show up in a later one. The tests go from a fixed table and random orders
 * to changes under the stored text, tight capacities, a different signer and the other request
 * kinds.
 */
#include "quovix/venues/binance_common/order_request_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "binance_test_keys.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/binance_common/order_request.hpp"

namespace quovix::venues::binance {
namespace {

// The request the writer gives and the one build_order_request gives, for the same input.
struct Pair {
  // Empty when the call returned 0 bytes, so two refusals compare equal.
  std::string writer;
  std::string builder;
};
// Takes the writer by reference so that what it has stored carries over to the next call.
Pair both(OrderRequestWriter& w, const WsApiContext& ctx, const OrderCommandView& c,
          const OrderShadow* shadow, int64_t now_ms, std::size_t capacity = 1536,
          bool amend = false) {
  // One byte more than the capacity passed on, filled with a marker that shows a write past the
  // end. It also keeps the buffer non-empty at capacity 0.
  std::vector<char> a(capacity + 1, '#'), b(capacity + 1, '#');
  const std::size_t n = w.write(ctx, c, shadow, now_ms, a.data(), capacity, amend);
  const std::size_t m = build_order_request(ctx, c, shadow, now_ms, b.data(), capacity, amend);
  EXPECT_EQ(a[capacity], '#') << "wrote past capacity";
  return {std::string(a.data(), n), std::string(b.data(), m)};
}

OrderCommandView new_order(uint32_t instrument, uint64_t id, uint8_t side, uint8_t type,
                           uint8_t tif, int64_t price, int64_t qty) {
  OrderCommandView c;
  c.kind = 0;
  c.instrument = instrument;
  c.client_order_id = id;
  c.side = side;
  c.order_type = type;
  c.time_in_force = tif;
  c.price = price;
  c.qty = qty;
  return c;
}

// Instruments 4 and 256 are left out on purpose: the table uses them, and writer and builder must
// agree there too.
struct Symbols {
  InstrumentIndex index;
  Symbols() {
    index.insert(0, 3, "BTCUSDT");
    index.insert(0, 7, "1000SATS-USD_X.Y~z");  // every kind of byte the query keeps
    index.insert(0, 9, "BTC/USDT");           // percent-encoded in the query
    index.insert(0, 11, "AB\"C\\D");           // escaped in the JSON
    index.insert(0, 255, "ETHUSDT");
  }
};

// Runs 7 signings, 4 windows, 8 instruments, 3 sides, 4 types and 4 times in force, 10,752 orders
// in all. Values outside the usual range are included, as the two must agree on odd input as well.
TEST(OrderRequestWriterTest, NewOrdersEqualTheBuilderOverATable) {
  const Symbols s;
  const Signer hmac(Credentials{"key1", "secret", "", false});
  const auto ed_key = test::make_ed25519();
  const Signer ed(Credentials{"key1", "", test::private_pem(ed_key.get()), true});
  const Signer keyless(Credentials{"", "", "", false});
  const Signer odd_key(Credentials{"k y+/\"\\\x01\xc3\xa9", "secret", "", false});
  const Signer long_key(Credentials{std::string(300, 'k'), "secret", "", false});
  // Holds a reference, so the signers above must outlive the table of signings.
  struct Signing {
    const char* name;
    const Signer& signer;
    bool logged_on;
  };
  const Signing signings[] = {
      {"hmac signed", hmac, false},    {"hmac logged on", hmac, true},
      {"ed25519 signed", ed, false},   {"ed25519 logged on", ed, true},
      {"keyless", keyless, false},     {"key needing escapes", odd_key, false},
      {"key past the fixed buffers", long_key, false},
  };
  // In units of 1/100,000,000: 6'500'001'000'000 is 65000.01 and 99'999'999 is 0.99999999, with
  // eight decimals. INT64_MIN matters because its magnitude does not fit in an int64_t.
  const int64_t prices[] = {0, 1, 50000000, 6'500'001'000'000, 99'999'999, -250'000'000,
                            INT64_MAX, INT64_MIN};
  const int64_t qtys[] = {1, 100'000, 200000000, 123'456'789'012, 0};
  // 0xffffffffffff just fills twelve hex digits; UINT64_MAX needs sixteen.
  const uint64_t ids[] = {1, 0x1a2b, 0xffff'ffff'ffffull, UINT64_MAX};
  const uint32_t instruments[] = {3, 7, 9, 11, 255, 4, 256, UINT32_MAX};
  const int64_t times[] = {1'700'000'000'000, 0, -1, INT64_MAX};
  const int32_t windows[] = {5000, 0, 60000, INT32_MIN};

  std::size_t compared = 0;
  for (const Signing& g : signings) {
    // One writer serves all windows and instruments of a signing, so text stored for one
    // combination is put to the test by the next.
    OrderRequestWriter w(g.signer);
    for (const int32_t window : windows) {
      const WsApiContext ctx{g.signer, s.index, window, g.logged_on};
      for (const uint32_t instrument : instruments) {
        for (uint8_t side = 0; side < 3; ++side) {
          for (uint8_t type = 0; type < 4; ++type) {
            for (uint8_t tif = 0; tif < 4; ++tif) {
              // Picks the remaining values without more loops. For k = 13 the type is 3 and tif 1,
              // with id 0x1a2b, price -250'000'000, quantity 123'456'789'012 and the first time.
              // The inner loop has four steps, so k % 4 equals tif and the id moves with it;
              // changing a table's length changes these pairings.
              const std::size_t k = compared++;
              const OrderCommandView c =
                  new_order(instrument, ids[k % 4], side, type, tif, prices[k % 8], qtys[k % 5]);
              const int64_t now = times[(k / 3) % 4];
              SCOPED_TRACE(std::string(g.name) + " window " + std::to_string(window) +
                           " instrument " + std::to_string(instrument) + " side " +
                           std::to_string(side) + " type " + std::to_string(type) + " tif " +
                           std::to_string(tif) + " case " + std::to_string(k));
              const Pair p = both(w, ctx, c, nullptr, now);
              // ASSERT ends the test at the first mismatch, so one fault does not print thousands
              // of frames.
              ASSERT_EQ(p.writer, p.builder);
            }
          }
        }
      }
    }
  }
  // Fails if the tables or loops shrink so far that little is compared.
  EXPECT_GT(compared, 5000u);
}

// A seeded stream of orders over the common case, every one checked; the seed is printed.
TEST(OrderRequestWriterTest, RandomOrdersEqualTheBuilder) {
  const Symbols s;
  const Signer hmac(Credentials{"vmPLEP7gr2FT1KVMc9BdGHoEl7iYO1ncxt0AvVooNUSi1anPtm13s5Jv54oqMd1P",
                                "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j",
                                "", false});
  OrderRequestWriter w(hmac);
  // To replay a failure, put the printed seed in place of the random_device call. Adding or
  // removing an rng() call shifts the values drawn after it.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 2000; ++i) {
    // About one order in four is sent logged on; the window runs from 0 to 60000.
    const WsApiContext ctx{hmac, s.index, static_cast<int32_t>(rng() % 60001), rng() % 4 == 0};
    // Sides, types and times in force stay within the known values and both instruments have
    // symbols, so a frame is required for each order. Prices stay below 100000 and quantities
    // below 1000 after scaling; the id may use all 64 bits.
    const OrderCommandView c = new_order(
        rng() % 2 == 0 ? 3 : 255, rng(), static_cast<uint8_t>(rng() % 2),
        static_cast<uint8_t>(rng() % 3), static_cast<uint8_t>(rng() % 3),
        static_cast<int64_t>(rng() % 10'000'000'000'000ull), static_cast<int64_t>(rng() % 100'000'000'000ull));
    // Stays below 1'800'000'000'000, so the timestamp keeps its 13 digits.
    const int64_t now = 1'700'000'000'000 + static_cast<int64_t>(rng() % 100'000'000'000ull);
    const Pair p = both(w, ctx, c, nullptr, now);
    ASSERT_EQ(p.writer, p.builder) << "order " << i;
    ASSERT_FALSE(p.writer.empty());
  }
}

// The writer keeps each instrument's text and the last timestamp's: every step below changes
// one thing under it (the index object, the symbol behind the same instrument, the window,
// the signing, the millisecond) and the frame must follow, as the builder's does.
TEST(OrderRequestWriterTest, CachedPiecesFollowTheSymbolTheWindowAndTheTime) {
  const Signer hmac(Credentials{"key1", "secret", "", false});
  OrderRequestWriter w(hmac);
  InstrumentIndex a;
  InstrumentIndex b;
  a.insert(0, 3, "BTCUSDT");
  // Same instrument number as in a but another symbol, so the number alone cannot identify stored
  // text.
  b.insert(0, 3, "ETHBTC");
  struct Step {
    const char* what;
    const InstrumentIndex* index;
    const char* refill;  // a.clear() and this symbol for instrument 3 first; "" none, null keep
    int32_t window;
    bool logged_on;
    int64_t now_ms;
    uint8_t side;
    const char* expect;  // in the frame; null: the frame is empty
  };
  // The order of the steps matters, as each starts from what the one before left in the writer.
  // "an earlier ms" goes from 13 digits to 3. "same length" swaps BTCUSDT for SOLUSDT in the same
  // index object, so neither the object's address nor the text's length gives the change away.
  // "logged on" looks for "type" followed by the closing braces, which a signature would separate.
  const Step steps[] = {
      {"first", &a, nullptr, 5000, false, 1'700'000'000'000, 0, "\"symbol\":\"BTCUSDT\""},
      {"again", &a, nullptr, 5000, false, 1'700'000'000'000, 0, "\"timestamp\":1700000000000,"},
      {"next ms", &a, nullptr, 5000, false, 1'700'000'000'001, 0, "\"timestamp\":1700000000001,"},
      {"an earlier ms", &a, nullptr, 5000, false, 999, 0, "\"timestamp\":999,"},
      {"other index", &b, nullptr, 5000, false, 1'700'000'000'001, 0, "\"symbol\":\"ETHBTC\""},
      {"back", &a, nullptr, 5000, false, 1'700'000'000'001, 0, "\"symbol\":\"BTCUSDT\""},
      {"other side", &a, nullptr, 5000, false, 1'700'000'000'001, 1, "\"side\":\"SELL\""},
      {"same length", &a, "SOLUSDT", 5000, false, 1'700'000'000'001, 0, "\"symbol\":\"SOLUSDT\""},
      {"window", &a, nullptr, 6000, false, 1'700'000'000'001, 0, "\"recvWindow\":6000,"},
      {"logged on", &a, nullptr, 6000, true, 1'700'000'000'001, 0, "\"type\":\"LIMIT\"}}"},
      {"signed again", &a, nullptr, 6000, false, 1'700'000'000'001, 0, "\"signature\":\""},
      {"gone", &a, "", 6000, false, 1'700'000'000'001, 0, nullptr},
      {"encoded", &a, "BTC/USDT", 6000, false, 1'700'000'000'001, 0, "\"symbol\":\"BTC/USDT\""},
      {"plain again", &a, "BTCUSDT", 6000, false, 1'700'000'000'001, 0, "\"symbol\":\"BTCUSDT\""},
  };
  uint64_t id = 0x100;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.refill != nullptr) {
      a.clear();
      if (st.refill[0] != '\0') {
        // A refill that failed would leave the instrument without a symbol, and the step would
        // then test something else.
        ASSERT_EQ(a.insert(0, 3, st.refill), InstrumentIndex::InsertResult::Ok);
      }
    }
    const WsApiContext ctx{hmac, *st.index, st.window, st.logged_on};
    // The id rises with each step, so even "again" is a new order that differs from the one
    // before.
    const OrderCommandView c = new_order(3, ++id, st.side, 0, 0, 6'500'001'000'000, 100'000);
    const Pair p = both(w, ctx, c, nullptr, st.now_ms);
    ASSERT_EQ(p.writer, p.builder);
    if (st.expect == nullptr) {
      // Equality with the builder would also hold if both gave the wrong text, hence the separate
      // check of what the step should show.
      EXPECT_TRUE(p.writer.empty());
    } else {
      EXPECT_NE(p.writer.find(st.expect), std::string::npos) << p.writer;
    }
  }
}

TEST(OrderRequestWriterTest, CapacityOtherRequestsAndAnotherSignerAsTheBuilder) {
  const Symbols s;
  const Signer hmac(Credentials{"key1", "secret", "", false});
  const Signer other(Credentials{"key2", "secret2", "", false});
  OrderRequestWriter w(hmac);
  const WsApiContext ctx{hmac, s.index, 5000, false};
  const OrderCommandView c = new_order(3, 0x1a2b, 1, 0, 1, 50000000, 200000000);

  // Every capacity around the request's length: the whole text fits exactly or none is given.
  const std::string full = both(w, ctx, c, nullptr, 1'700'000'000'000).builder;
  ASSERT_FALSE(full.empty());
  // Starts at 0 and goes 600 bytes past the full length, so extra room must not change the text
  // either.
  for (std::size_t cap = 0; cap <= full.size() + 600; ++cap) {
    SCOPED_TRACE("capacity " + std::to_string(cap));
    const Pair p = both(w, ctx, c, nullptr, 1'700'000'000'000, cap);
    ASSERT_EQ(p.writer, p.builder);
    ASSERT_EQ(p.writer.empty(), cap < full.size());
  }

  // A context over another signer than the writer's signs with that one, as the builder.
  const WsApiContext other_ctx{other, s.index, 5000, false};
  // The writer was made for hmac, but the context decides. Comparing with full shows that neither
  // key nor signature of the first signer was used.
  const Pair o = both(w, other_ctx, c, nullptr, 1'700'000'000'000);
  EXPECT_EQ(o.writer, o.builder);
  EXPECT_NE(o.writer, full);

  // Cancels, replaces and amends.
  OrderShadow shadow{};
  shadow.side = 1;
  shadow.time_in_force = 2;
  shadow.price = 100000000;
  shadow.qty = 300000000;
  OrderCommandView cancel;
  cancel.kind = 1;
  cancel.instrument = 3;
  cancel.client_order_id = 0x1a2b;
  // Copied while cancel has no venue id; the loop below then sets the same one on both.
  OrderCommandView replace = cancel;
  replace.kind = 2;
  replace.client_order_id = 0x2c;
  replace.orig_client_order_id = 0x1a2b;
  // Same price as the shadow and quantity 2 against its 3, so this one command is valid both as an
  // amend and as a cancelReplace.
  replace.price = 100000000;
  replace.qty = 200000000;
  // The empty id makes the requests name the order by client id, the other by its venue number.
  for (const std::string_view venue_id : {std::string_view(), std::string_view("4099352377")}) {
    cancel.venue_order_id = replace.venue_order_id = venue_id;
    for (const bool logged_on : {false, true}) {
      const WsApiContext x{hmac, s.index, 5000, logged_on};
      const Pair a = both(w, x, cancel, nullptr, 1'700'000'000'000);
      EXPECT_EQ(a.writer, a.builder);
      EXPECT_FALSE(a.writer.empty());
      for (const bool amend : {false, true}) {
        const Pair r = both(w, x, replace, &shadow, 1'700'000'000'000, 1536, amend);
        EXPECT_EQ(r.writer, r.builder);
        EXPECT_FALSE(r.writer.empty());
      }
      // Without a shadow a replace has no side or type to send, so both must give nothing.
      const Pair none = both(w, x, replace, nullptr, 1'700'000'000'000);
      EXPECT_EQ(none.writer, "");
      EXPECT_EQ(none.builder, "");
    }
  }
}

}  // namespace
}  // namespace quovix::venues::binance
