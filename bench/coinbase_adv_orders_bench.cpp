// The Coinbase Advanced venue's order path, beside its baselines in one run:
// - send_command of one new order: checked, mirrored in a shadow, its POST orders body
//   written, a fresh ES256 token signed for its header block, and queued with its reply
//   callback (on a capturing sender in place of the REST channel: no network). The header
//   block goes into a kept buffer, the body is handed on as written and the reply callback
//   is held in place: nothing allocates;
// - the same request built the usual way: the body by std::string appends or by a
//   std::ostringstream, the token's texts by std::string, base64url through EVP_EncodeBlock,
//   OpenSSL's one-shot EVP_DigestSign and the DER signature decoded to r || s;
// - EcP256Key::sign_es256 alone on a token's signing input: the floor every request pays;
// - drain_commands of 64 new orders off the order ring (one batch: marks, shadows, the
//   latency bookkeeping, 64 signed requests), beside a plain loop that only reads the 64
//   ring records, and paired with 64 ES256 signatures alone on a token's signing input.
// Before timing, the venue's request is checked against the baselines: the same body, and
// with the venue token's nonce the same header block up to the signature, which verifies.
// The venue's calls are timed alone (manual time; the shadows and the captured replies go
// between iterations, untimed). allocs/order counts operator new calls, openssl_allocs
// OpenSSL's own mallocs (through its memory hooks), per order.

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "coinbase_adv_bench_rig.hpp"
#include "order_session.hpp"
#include "paired_bench.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/net/http_response.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace {

namespace cb = quovix::venues::coinbase;
namespace qv = quovix::venues;
using quovix::bench::push_new_orders;
using quovix::bench::time_each;

std::atomic<uint64_t> g_cbo_ossl_allocs{0};

void* cbo_malloc(size_t n, const char*, int) {
  g_cbo_ossl_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* cbo_realloc(void* p, size_t n, const char*, int) {
  g_cbo_ossl_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void cbo_free(void* p, const char*, int) { std::free(p); }

// Must run before OpenSSL allocates anything.
const bool g_cbo_hooked = CRYPTO_set_mem_functions(cbo_malloc, cbo_realloc, cbo_free) == 1;

constexpr int64_t kCboPrice = 6'500'012'000'000;  // "65000.12"
constexpr int64_t kCboQty = 1'234'500;            // "0.012345"
constexpr int64_t kCboWallMs = 1'700'000'000'000;
constexpr int64_t kCboMonoNs = 1'000'000'000'000;
constexpr int kCboBurst = 64;
constexpr std::string_view kCboKeyName =
    "organizations/1f3c9e2a-5b7d-4c8e-9a0b-2d4f6e8a0c1e/apiKeys/"
    "7a9b1c3d-5e7f-4a1b-8c2d-3e4f5a6b7c8d";
constexpr std::string_view kCboLine = "POST api.coinbase.com/api/v3/brokerage/orders";

// A fresh P-256 key and its PEM, made once.
struct CboKey {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  std::string pem;
  CboKey() {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
  }
  ~CboKey() { EVP_PKEY_free(pkey); }
  CboKey(const CboKey&) = delete;
  CboKey& operator=(const CboKey&) = delete;
};

CboKey& cbo_key() {
  static CboKey* k = new CboKey;
  return *k;
}

// What the venue handed its sender: the last request's texts (capacity made beforehand)
// and every reply callback, kept so that none is destroyed inside the clock.
struct CboSink {
  std::string headers;
  std::string body;
  std::string target;
  std::vector<cb::CoinbaseAdvancedVenue::RestReply> replies;
  uint64_t requests = 0;
  CboSink() {
    headers.reserve(4096);
    body.reserve(4096);
    target.reserve(256);
    replies.reserve(2 * kCboBurst);
  }
};

// A trading venue with BTC-USD (instrument 0) on its rings, fixed clocks, requests caught.
struct CboRig : quovix::bench::AdvBenchRings {
  CboSink sink;
  std::unique_ptr<cb::CoinbaseAdvancedVenue> venue;
  uint64_t next_id = 0x7000;

  CboRig() {
    add_spot(0, "BTC-USD");
    cb::AdvancedVenueConfig c;
    c.name = "cb";
    c.api_key = std::string(kCboKeyName);
    c.api_secret = cbo_key().pem;
    c.dry_run = false;
    c.ws_url = "wss://advanced-trade-ws.coinbase.com";
    c.ws_private_url = "wss://advanced-trade-ws-user.coinbase.com";
    c.rest_url = "https://api.coinbase.com";
    c.orders_per_second = 0;  // no client-side window: every order goes
    venue = std::make_unique<cb::CoinbaseAdvancedVenue>(quovix::VenueId{0}, std::move(c));
    attach(*venue, kCboWallMs, kCboMonoNs);
    venue->set_rest_sender_for_test([s = &sink](std::string_view, std::string_view target,
                                                std::string_view headers, std::string_view body,
                                                cb::CoinbaseAdvancedVenue::RestReply reply) {
      s->target.assign(target);
      s->headers.assign(headers);
      s->body.assign(body);
      s->replies.push_back(std::move(reply));
      ++s->requests;
      return true;
    });
  }

  qv::OrderCommandView order(uint64_t id) const {
    qv::OrderCommandView c;
    c.kind = 0;
    c.instrument = 0;
    c.client_order_id = id;
    c.side = 0;
    c.price = kCboPrice;
    c.qty = kCboQty;
    return c;
  }
  // As the venue's answers would: the shadows and the callbacks go again.
  void forget(uint64_t first, uint64_t end) {
    for (uint64_t id = first; id < end; ++id) (void)venue->shadows().erase(id);
    sink.replies.clear();
  }
};

// ---- the baselines ----

std::string cbo_decimal(int64_t v) {
  char b[quovix::kDecimal8MaxChars];
  return std::string(b, quovix::format_decimal8(v, b));
}

std::string cbo_body_string(const qv::OrderCommandView& c) {
  std::string s;
  s += R"({"client_order_id":")";
  s += quovix::format_client_order_id(quovix::ClientOrderId{c.client_order_id}).view();
  s += R"(","product_id":"BTC-USD","side":")";
  s += c.side == 0 ? "BUY" : "SELL";
  s += R"(","order_configuration":{"limit_limit_gtc":{"base_size":")";
  s += cbo_decimal(c.qty);
  s += R"(","limit_price":")";
  s += cbo_decimal(c.price);
  s += R"("}}})";
  return s;
}

std::string cbo_body_stream(const qv::OrderCommandView& c) {
  std::ostringstream s;
  s << R"({"client_order_id":")"
    << quovix::format_client_order_id(quovix::ClientOrderId{c.client_order_id}).view()
    << R"(","product_id":"BTC-USD","side":")" << (c.side == 0 ? "BUY" : "SELL")
    << R"(","order_configuration":{"limit_limit_gtc":{"base_size":")" << cbo_decimal(c.qty)
    << R"(","limit_price":")" << cbo_decimal(c.price) << R"("}}})";
  return s.str();
}

std::string cbo_b64url(const void* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                static_cast<const unsigned char*>(data), static_cast<int>(n));
  out.resize(static_cast<std::size_t>(w));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string cbo_unb64url(std::string_view text) {
  std::string in(text);
  for (char& c : in) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  std::size_t pads = 0;
  while (in.size() % 4 != 0) {
    in += '=';
    ++pads;
  }
  std::string out(in.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pads) return {};
  out.resize(static_cast<std::size_t>(n) - pads);  // the padding decodes as zeros
  return out;
}

// The header block of the request: User-Agent, the bearer token signed the one-shot way
// with the nonce given in hex, the content type.
std::string cbo_headers(EVP_PKEY* key, int64_t now, std::string_view nonce_hex) {
  const std::string name(kCboKeyName);
  const std::string header = R"({"alg":"ES256","kid":")" + name + R"(","nonce":")" +
                             std::string(nonce_hex) + R"(","typ":"JWT"})";
  const std::string claims = R"({"sub":")" + name + R"(","iss":"cdp","nbf":)" +
                             std::to_string(now) + R"(,"exp":)" + std::to_string(now + 120) +
                             R"(,"uri":")" + std::string(kCboLine) + "\"}";
  const std::string input = cbo_b64url(header.data(), header.size()) + "." +
                            cbo_b64url(claims.data(), claims.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char der[80];
  std::size_t der_len = sizeof der;
  const bool ok =
      EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, der, &der_len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  unsigned char rs[64];
  const bool fit = sig != nullptr && BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32) == 32 &&
                   BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!fit) return {};
  return "User-Agent: quovix\r\nAuthorization: Bearer " + input + "." + cbo_b64url(rs, sizeof rs) +
         "\r\nContent-Type: application/json\r\n";
}

std::string cbo_random_nonce() {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint8_t nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  std::string hex;
  for (uint8_t b : nonce) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// The token of a header block, empty without one.
std::string_view cbo_token(std::string_view headers) {
  constexpr std::string_view kBearer = "Authorization: Bearer ";
  const std::size_t at = headers.find(kBearer);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + kBearer.size();
  const std::size_t end = headers.find("\r\n", from);
  return end == std::string_view::npos ? std::string_view{} : headers.substr(from, end - from);
}

bool cbo_verifies(EVP_PKEY* key, std::string_view token) {
  const std::size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string rs = cbo_unb64url(token.substr(dot + 1));
  if (rs.size() != 64) return false;
  unsigned char raw[64];
  std::memcpy(raw, rs.data(), rs.size());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = der_len > 0 &&
                  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_len),
                                   reinterpret_cast<const unsigned char*>(token.data()), dot) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// The venue's last request against the baselines built with its token's nonce: the same
// body, the same header block up to the signature, and a signature that verifies.
bool cbo_same_as_baseline(const CboRig& rig, const qv::OrderCommandView& cmd) {
  const std::string& got = rig.sink.headers;
  const std::string_view token = cbo_token(got);
  const std::string head = cbo_unb64url(token.substr(0, token.find('.')));
  constexpr std::string_view kNonce = R"("nonce":")";
  const std::size_t at = head.find(kNonce);
  if (token.empty() || at == std::string::npos || rig.sink.target != "/api/v3/brokerage/orders") {
    return false;
  }
  const std::string nonce = head.substr(at + kNonce.size(), 32);
  const std::string want = cbo_headers(cbo_key().pkey, kCboWallMs / 1000, nonce);
  const std::size_t got_sig = got.rfind('.');
  const std::size_t want_sig = want.rfind('.');
  const std::string_view tail = "\r\nContent-Type: application/json\r\n";
  return rig.sink.body == cbo_body_string(cmd) && rig.sink.body == cbo_body_stream(cmd) &&
         got.substr(0, got_sig) == want.substr(0, want_sig) && got.ends_with(tail) &&
         cbo_verifies(cbo_key().pkey, token);
}

void cbo_report(benchmark::State& state, int per_iter, uint64_t allocs, uint64_t ossl) {
  quovix::bench::report_per_item(state, per_iter, allocs, ~uint64_t{0}, "order");
  const double items = static_cast<double>(state.iterations()) * per_iter;
  state.counters["openssl_allocs/order"] = static_cast<double>(ossl) / items;
  state.counters["openssl_hooked"] = g_cbo_hooked ? 1 : 0;
}

// ---- one new order ----

void BM_AdvSendCommand_NewOrder(benchmark::State& state) {
  CboRig rig;
  uint64_t id = rig.next_id;
  rig.venue->send_command(rig.order(id), 1);
  if (rig.sink.requests != 1 || !rig.no_events() || !cbo_same_as_baseline(rig, rig.order(id))) {
    state.SkipWithError("the venue's request differs from the baseline's or does not verify");
    return;
  }
  rig.forget(id, id + 1);
  ++id;
  const uint64_t o0 = g_cbo_ossl_allocs.load();
  const auto none = [] {};
  const auto send = [&] { rig.venue->send_command(rig.order(id), 1); };
  const auto forget = [&] {
    rig.forget(id, id + 1);
    ++id;
  };
  const uint64_t allocs = time_each(state, nullptr, none, send, forget).allocs;
  const uint64_t ossl = g_cbo_ossl_allocs.load() - o0;
  if (!rig.no_events() || rig.sink.requests != 1 + static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("an order was refused");
  }
  cbo_report(state, 1, allocs, ossl);
}
BENCHMARK(BM_AdvSendCommand_NewOrder)->UseManualTime();

template <class Body>
void cbo_baseline(benchmark::State& state, Body body) {
  CboRig rig;  // only its command view: the same order
  EVP_PKEY* key = cbo_key().pkey;
  uint64_t id = rig.next_id;
  const uint64_t a0 = quovix::bench::allocations();
  const uint64_t o0 = g_cbo_ossl_allocs.load();
  for (auto _ : state) {
    const qv::OrderCommandView cmd = rig.order(id++);
    std::string b = body(cmd);
    std::string h = cbo_headers(key, kCboWallMs / 1000, cbo_random_nonce());
    benchmark::DoNotOptimize(b.data());
    benchmark::DoNotOptimize(h.data());
  }
  cbo_report(state, 1, quovix::bench::allocations() - a0, g_cbo_ossl_allocs.load() - o0);
}

void BM_AdvNewOrder_StringOneShotBaseline(benchmark::State& s) {
  cbo_baseline(s, cbo_body_string);
}
void BM_AdvNewOrder_OstringstreamOneShotBaseline(benchmark::State& s) {
  cbo_baseline(s, cbo_body_stream);
}
BENCHMARK(BM_AdvNewOrder_StringOneShotBaseline);
BENCHMARK(BM_AdvNewOrder_OstringstreamOneShotBaseline);

// The signature alone, on the signing input of a real token.
void BM_AdvNewOrder_SignEs256Floor(benchmark::State& state) {
  CboRig rig;
  rig.venue->send_command(rig.order(rig.next_id), 1);
  const std::string_view token = cbo_token(rig.sink.headers);
  const std::string input(token.substr(0, token.rfind('.')));
  const quovix::net::EcP256Key& key = rig.venue->signer().key();
  std::array<uint8_t, quovix::net::kEs256SignatureBytes> sig;
  if (input.empty() || key.sign_es256(input, sig) != sig.size()) {
    state.SkipWithError("sign_es256 failed");
    return;
  }
  const uint64_t a0 = quovix::bench::allocations();
  const uint64_t o0 = g_cbo_ossl_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(key.sign_es256(input, sig));
    benchmark::DoNotOptimize(sig.data());
  }
  cbo_report(state, 1, quovix::bench::allocations() - a0, g_cbo_ossl_allocs.load() - o0);
}
BENCHMARK(BM_AdvNewOrder_SignEs256Floor);

// ---- a burst of 64 off the ring ----

void BM_AdvDrain64_NewOrders(benchmark::State& state) {
  CboRig rig;
  const uint64_t batches0 = rig.venue->order_counters().batches;
  uint64_t first = rig.next_id;
  push_new_orders(*rig.orders, rig.next_id, kCboBurst, kCboPrice, kCboQty);
  rig.venue->drain_commands();
  if (rig.sink.requests != kCboBurst || !rig.no_events() ||
      rig.venue->order_counters().batches != batches0 + 1 ||
      !cbo_same_as_baseline(rig, rig.order(rig.next_id - 1))) {
    state.SkipWithError("the venue did not post the burst as the baseline would");
    return;
  }
  rig.forget(first, rig.next_id);
  const uint64_t o0 = g_cbo_ossl_allocs.load();
  const auto push = [&] {
    first = rig.next_id;
    push_new_orders(*rig.orders, rig.next_id, kCboBurst, kCboPrice, kCboQty);
  };
  const auto drain = [&] { rig.venue->drain_commands(); };
  const auto forget = [&] { rig.forget(first, rig.next_id); };
  const uint64_t allocs = time_each(state, nullptr, push, drain, forget).allocs;
  const uint64_t ossl = g_cbo_ossl_allocs.load() - o0;
  const auto iters = static_cast<uint64_t>(state.iterations());
  if (!rig.no_events() || rig.sink.requests != kCboBurst * (1 + iters) ||
      rig.venue->order_counters().batches != batches0 + 1 + iters) {
    state.SkipWithError("a burst was not sent as one batch of 64 requests");
  }
  cbo_report(state, kCboBurst, allocs, ossl);
}
BENCHMARK(BM_AdvDrain64_NewOrders)->UseManualTime();

// The burst's drain as a batch: pushed before, the shadows and replies dropped after.
struct AdvDrainBatch {
  CboRig& rig;
  uint64_t first = 0;
  void before() {
    first = rig.next_id;
    push_new_orders(*rig.orders, rig.next_id, kCboBurst, kCboPrice, kCboQty);
  }
  void run() { rig.venue->drain_commands(); }
  void after() { rig.forget(first, rig.next_id); }
  bool ok() const { return rig.no_events(); }
};

// The 64 tokens' ES256 signatures alone, on a real token's signing input.
struct Es256Batch {
  const quovix::net::EcP256Key& key;
  std::string input;
  bool operator()() {
    std::array<uint8_t, quovix::net::kEs256SignatureBytes> sig;
    bool ok = !input.empty();
    for (int i = 0; i < kCboBurst; ++i) {
      ok = key.sign_es256(input, sig) == sig.size() && ok;
      benchmark::DoNotOptimize(sig.data());
    }
    return ok;
  }
};

// The burst's drain against as many signatures alone.
void BM_PairedAdvDrain64VsSignature(benchmark::State& state) {
  CboRig rig;
  rig.venue->send_command(rig.order(rig.next_id), 1);
  const std::string_view token = cbo_token(rig.sink.headers);
  Es256Batch base{rig.venue->signer().key(), std::string(token.substr(0, token.rfind('.')))};
  rig.forget(rig.next_id, rig.next_id + 1);
  ++rig.next_id;
  const uint64_t requests0 = rig.sink.requests;
  AdvDrainBatch ours{rig};
  quovix::bench::run_paired_batches(state, ours, base);
  if (!ours.ok() || rig.sink.requests == requests0 ||
      (rig.sink.requests - requests0) % kCboBurst != 0) {
    state.SkipWithError("a burst was not sent as 64 requests");
  }
  quovix::bench::per_item_counters(state, kCboBurst);
}
BENCHMARK(BM_PairedAdvDrain64VsSignature);

// The floor of the drain: the 64 records read off the ring and nothing done with them.
void BM_AdvDrain64_RingReadBaseline(benchmark::State& state) {
  CboRig rig;
  const auto push = [&] { push_new_orders(*rig.orders, rig.next_id, kCboBurst, kCboPrice, kCboQty); };
  uint64_t sum = 0;
  int read = 0;
  const auto drain = [&] {
    while (const uint8_t* p = rig.orders->front()) {
      qv::NewOrderCommand c;
      std::memcpy(&c, p, sizeof c);
      sum += c.client_id + static_cast<uint64_t>(c.qty);
      ++read;
      rig.orders->pop();
    }
  };
  const auto none = [] {};
  const uint64_t allocs = time_each(state, nullptr, push, drain, none).allocs;
  benchmark::DoNotOptimize(sum);
  if (read != kCboBurst * static_cast<int>(state.iterations())) {
    state.SkipWithError("the ring did not hold the burst");
  }
  cbo_report(state, kCboBurst, allocs, 0);
}
BENCHMARK(BM_AdvDrain64_RingReadBaseline)->UseManualTime();

}  // namespace
