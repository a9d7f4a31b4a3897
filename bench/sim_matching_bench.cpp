// The simulator's matching engine against a std::map reference book on the same order
// stream (add / cancel / execute on about 60,000 orders over 2,048 levels a side), a level
// insert far from the top, and request authentication against OpenSSL's one-shot HMAC().

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/net/base64.hpp"
#include "quovix/net/hmac.hpp"
#include "sim/server/matching_engine.hpp"
#include "sim/server/sim_params.hpp"

namespace {

using quovix::sim::OrderBook;
using quovix::sim::OrderRequest;

constexpr int64_t kMid = 100'000;
constexpr int kLevels = 2'048;
constexpr int kPerLevel = 15;  // 2 x 2,048 x 15 = 61,440 orders

struct Op {
  uint8_t kind;  // 0 add, 1 cancel, 2 execute
  uint8_t side;
  int64_t price;
  int64_t qty;
  uint64_t key;
};

struct Stream {
  std::vector<OrderRequest> seed;
  std::vector<Op> ops;
};

// Adds rest inside the 2,048-tick band of their side; executions are small IOC orders that
// take from the top; cancels name an earlier order (some of them are already filled).
const Stream& stream() {
  static const Stream s = [] {
    Stream st;
    uint64_t key = 1;
    for (int side = 0; side < 2; ++side) {
      for (int l = 1; l <= kLevels; ++l) {
        for (int i = 0; i < kPerLevel; ++i) {
          OrderRequest r;
          r.client_key = key++;
          r.side = static_cast<uint8_t>(side);
          r.price = side == 0 ? kMid - l : kMid + l;
          r.quantity = 10;
          st.seed.push_back(r);
        }
      }
    }
    std::mt19937_64 rng(42);
    std::vector<uint64_t> keys;
    for (const auto& r : st.seed) keys.push_back(r.client_key);
    for (int n = 0; n < 400'000; ++n) {
      const unsigned roll = static_cast<unsigned>(rng() % 100);
      Op op{};
      if (roll < 45) {
        op.kind = 0;
        op.side = static_cast<uint8_t>(rng() % 2);
        const int64_t depth = 1 + static_cast<int64_t>(rng() % kLevels);
        op.price = op.side == 0 ? kMid - depth : kMid + depth;
        op.qty = 10;
        op.key = key++;
        keys.push_back(op.key);
      } else if (roll < 90) {
        op.kind = 1;
        const std::size_t i = rng() % keys.size();
        op.key = keys[i];
        keys[i] = keys.back();
        keys.pop_back();
      } else {
        op.kind = 2;
        op.side = static_cast<uint8_t>(rng() % 2);
        op.price = op.side == 0 ? kMid + kLevels : kMid - kLevels;
        op.qty = 5 + static_cast<int64_t>(rng() % 20);
        op.key = key++;
      }
      st.ops.push_back(op);
    }
    return st;
  }();
  return s;
}

// The reference: price levels in std::map, queues in std::deque, keys in unordered_map.
class MapBook {
 public:
  struct Order {
    uint64_t key;
    int64_t remaining;
  };
  void add(uint8_t side, int64_t price, int64_t qty, uint64_t key, bool ioc) {
    auto& opp = side == 0 ? asks_ : bids_;
    while (qty > 0 && !opp.empty()) {
      auto it = side == 0 ? opp.begin() : std::prev(opp.end());
      if (side == 0 ? price < it->first : price > it->first) break;
      auto& q = it->second;
      while (qty > 0 && !q.empty()) {
        Order& m = q.front();
        const int64_t x = std::min(qty, m.remaining);
        m.remaining -= x;
        qty -= x;
        if (m.remaining == 0) {
          where_.erase(m.key);
          q.pop_front();
        }
      }
      if (q.empty()) opp.erase(it);
    }
    if (qty == 0 || ioc) return;
    auto& own = side == 0 ? bids_ : asks_;
    own[price].push_back({key, qty});
    where_[key] = {side, price};
  }
  bool cancel(uint64_t key) {
    auto it = where_.find(key);
    if (it == where_.end()) return false;
    auto& side = it->second.first == 0 ? bids_ : asks_;
    auto level = side.find(it->second.second);
    auto& q = level->second;
    for (auto m = q.begin(); m != q.end(); ++m) {
      if (m->key == key) {
        q.erase(m);
        break;
      }
    }
    if (q.empty()) side.erase(level);
    where_.erase(it);
    return true;
  }

 private:
  std::map<int64_t, std::deque<Order>> bids_, asks_;
  std::unordered_map<uint64_t, std::pair<uint8_t, int64_t>> where_;
};

void run_engine(OrderBook& book, const Op& op) {
  if (op.kind == 1) {
    book.cancel(0, op.key, 0);
    return;
  }
  OrderRequest r;
  r.client_key = op.key;
  r.side = op.side;
  r.price = op.price;
  r.quantity = op.qty;
  r.time_in_force = op.kind == 2 ? quovix::sim::kTifIoc : quovix::sim::kTifGtc;
  benchmark::DoNotOptimize(book.submit(r, 0));
}

void BM_Matching_Engine(benchmark::State& state) {
  const Stream& s = stream();
  auto fresh = [&] {
    auto b = std::make_unique<OrderBook>(1, nullptr);
    for (const auto& r : s.seed) b->submit(r, 0);
    return b;
  };
  std::unique_ptr<OrderBook> book = fresh();
  std::size_t i = 0;
  const uint64_t allocs_before = quovix::bench::allocations();
  uint64_t rebuild_allocs = 0;
  for (auto _ : state) {
    if (i == s.ops.size()) {
      state.PauseTiming();
      const uint64_t a = quovix::bench::allocations();
      book = fresh();
      rebuild_allocs += quovix::bench::allocations() - a;
      i = 0;
      state.ResumeTiming();
    }
    run_engine(*book, s.ops[i++]);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_op"] =
      static_cast<double>(quovix::bench::allocations() - allocs_before - rebuild_allocs) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_Matching_Engine);

void BM_Matching_MapReference(benchmark::State& state) {
  const Stream& s = stream();
  auto fresh = [&] {
    auto b = std::make_unique<MapBook>();
    for (const auto& r : s.seed) b->add(r.side, r.price, r.quantity, r.client_key, false);
    return b;
  };
  std::unique_ptr<MapBook> book = fresh();
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == s.ops.size()) {
      state.PauseTiming();
      book = fresh();
      i = 0;
      state.ResumeTiming();
    }
    const Op& op = s.ops[i++];
    if (op.kind == 1) benchmark::DoNotOptimize(book->cancel(op.key));
    else book->add(op.side, op.price, op.qty, op.key, op.kind == 2);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Matching_MapReference);

// A new level next to the far end of a full bid side, then its cancel: the two memmoves of
// the sorted level array at their longest.
void BM_FarLevelInsertCancel_Engine(benchmark::State& state) {
  auto book = std::make_unique<OrderBook>(1, nullptr);
  uint64_t key = 1;
  for (int l = 1; l < kLevels; ++l) {
    OrderRequest r;
    r.client_key = key++;
    r.price = 2 * l;
    r.quantity = 1;
    book->submit(r, 0);
  }
  OrderRequest far;
  far.client_key = 1'000'000;
  far.price = 3;
  far.quantity = 1;
  const uint64_t before = quovix::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(book->submit(far, 0));
    book->cancel(0, far.client_key, 0);
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(quovix::bench::allocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FarLevelInsertCancel_Engine);

void BM_FarLevelInsertCancel_MapReference(benchmark::State& state) {
  MapBook book;
  uint64_t key = 1;
  for (int l = 1; l < kLevels; ++l) book.add(0, 2 * l, 1, key++, false);
  for (auto _ : state) {
    book.add(0, 3, 1, 1'000'000, false);
    benchmark::DoNotOptimize(book.cancel(1'000'000));
  }
}
BENCHMARK(BM_FarLevelInsertCancel_MapReference);

// ---- authentication ----

const std::string kQuery =
    "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.00100000&price=60000.00000000"
    "&newClientOrderId=bench-000001&recvWindow=5000&timestamp=1700000000000";

std::string one_shot_hex(const std::string& key, const std::string& msg) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), md, &len);
  std::string hex(64, '0');
  quovix::net::hex_lower(md, 32, hex.data());
  return hex;
}

void BM_Auth_HmacAuthenticate(benchmark::State& state) {
  using namespace quovix::sim::server;
  std::vector<SimAccountAuth> accounts{SimAccountAuth{1, "key", "secret-of-the-account", nullptr}};
  AuthState auth;
  RequestParams params;
  append_form_params(params, kQuery);
  const std::string sig = one_shot_hex("secret-of-the-account", kQuery);
  for (auto _ : state) {
    const AuthResult r = authenticate(accounts, auth, "key", params, 1'700'000'000'000, kQuery, sig);
    benchmark::DoNotOptimize(r.account);
  }
  if (auth.bad_signatures != 0) state.SkipWithError("signature refused");
}
BENCHMARK(BM_Auth_HmacAuthenticate);

// The floor: OpenSSL's one-shot HMAC(), hex and a compare over the same text.
void BM_Auth_OneShotHmac(benchmark::State& state) {
  const std::string sig = one_shot_hex("secret-of-the-account", kQuery);
  const std::string key = "secret-of-the-account";
  for (auto _ : state) {
    benchmark::DoNotOptimize(one_shot_hex(key, kQuery) == sig);
  }
}
BENCHMARK(BM_Auth_OneShotHmac);

void BM_Auth_Ed25519Authenticate(benchmark::State& state) {
  using namespace quovix::sim::server;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  uint8_t raw[64];
  std::size_t len = sizeof raw;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, raw, &len, reinterpret_cast<const uint8_t*>(kQuery.data()), kQuery.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  std::string sig(88, '\0');
  quovix::net::base64_encode(raw, 64, sig.data(), sig.size());
  std::vector<SimAccountAuth> accounts{SimAccountAuth{1, "key", "", Ed25519PublicKey::from_pem(pem)}};
  AuthState auth;
  RequestParams params;
  append_form_params(params, kQuery);
  for (auto _ : state) {
    const AuthResult r = authenticate(accounts, auth, "key", params, 1'700'000'000'000, kQuery, sig);
    benchmark::DoNotOptimize(r.account);
  }
  if (auth.bad_signatures != 0) state.SkipWithError("signature refused");
}
BENCHMARK(BM_Auth_Ed25519Authenticate);

}  // namespace
