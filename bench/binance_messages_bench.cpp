// The Binance order path's messages: Signer::sign (HMAC midstates) beside OpenSSL's
// one-shot HMAC() with the same append; order request building over the WebSocket API
// (HMAC and Ed25519 signed) and for REST; the order reply reader; BoundedIdMap::put
// beside std::unordered_map with a FIFO. Allocations per iteration are counted through
// the replacement operator new.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/net/hmac.hpp"
#include "quovix/venues/binance_common/order_request.hpp"
#include "quovix/venues/binance_common/signed_query.hpp"
#include "quovix/venues/binance_common/ws_api_request.hpp"
#include "quovix/venues/tables/id_tables.hpp"
#include "venues/binance_common/ws_api_reply.hpp"

namespace {

using namespace quovix::venues::binance;
using quovix::venues::BoundedIdMap;
using quovix::venues::OrderCommandView;

const std::string kSecret = "NhqMdurVZNhDcYAxH3XZu3Mcz5G0HFvS2l1XCnSvHtJF41MWplbaD0D1H7pFTf7v";

// Returns order query text of exactly n characters. The fixed part has 162, so n = 150 cuts it
// inside the timestamp, while 300 and 600 are padded with x parameters and then cut. The last
// parameter may be incomplete, which doesn't matter to an HMAC over the bytes.
std::string query(std::size_t n) {
  std::string q =
      "newClientOrderId=qv00000000a1b2&newOrderRespType=ACK&price=65000.12&quantity=0.001&"
      "recvWindow=5000&side=BUY&symbol=BTCUSDT&timeInForce=GTC&timestamp=1700000000123";
  while (q.size() < n) q += "&x=" + std::to_string(q.size());
  q.resize(n);
  return q;
}

// Call it after the timing loop, when iterations() is final, with before read after all setup so
// that only the loop's allocations are averaged.
void allocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] = static_cast<double>(quovix::bench::allocations() - before) /
                             static_cast<double>(state.iterations());
}

// Generates a new key on each call and returns it as unencrypted PEM. BIO_get_mem_data yields a
// pointer into the BIO's own memory, so the text is copied into out before BIO_free.
std::string ed25519_pem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

void BM_SignerSign(benchmark::State& state) {
  // The signer is built once, outside the loop, so its key preparation is not part of the time per
  // signature.
  const Signer signer(Credentials{"key", kSecret, "", false});
  const std::string q = query(static_cast<std::size_t>(state.range(0)));
  QueryBuffer b;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    // Signing appends to the buffer, so each iteration restores the unsigned query first;
    // otherwise the text would grow and every signature would cover the previous ones. The
    // baseline makes the same copy, which keeps the two times comparable.
    b.reset();
    std::memcpy(b.text, q.data(), q.size());
    b.len = q.size();
    benchmark::DoNotOptimize(signer.sign(b));
    benchmark::DoNotOptimize(b.len);
  }
  allocs(state, a0);
}
BENCHMARK(BM_SignerSign)->Arg(150)->Arg(300)->Arg(600);

// Baseline: one-shot HMAC() (key schedule per call), the same hex and the same append.
void BM_OneShotHmacSign(benchmark::State& state) {
  const std::string q = query(static_cast<std::size_t>(state.range(0)));
  QueryBuffer b;
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    b.reset();
    std::memcpy(b.text, q.data(), q.size());
    b.len = q.size();
    uint8_t md[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const uint8_t*>(b.text), b.len, md, &len);
    // 32 digest bytes give 64 hex characters with no terminator, hence the explicit lengths. The
    // append follows the HMAC so that the signature covers the query only.
    char hex[64];
    quovix::net::hex_lower(md, 32, hex);
    b.append("signature", 9, hex, 64);
    benchmark::DoNotOptimize(b.len);
  }
  allocs(state, a0);
}
BENCHMARK(BM_OneShotHmacSign)->Arg(150)->Arg(300)->Arg(600);

// Price and quantity are scaled by 10^8: 65000.12 becomes 6500012000000 and 0.001 becomes 100000.
OrderCommandView limit_buy() {
  OrderCommandView c;
  c.kind = 0;
  c.instrument = 3;
  c.client_order_id = 0xa1b2;
  c.price = 6500012000000;
  c.qty = 100000;
  return c;
}

// Shared loop of the three WebSocket request benchmarks. The caller's signer chooses the key type,
// and logged_on = true gives requests without a signature. Symbols, context and output buffer are
// set up before the count starts.
void build_bench(benchmark::State& state, const Signer& signer, bool logged_on) {
  quovix::InstrumentIndex symbols;
  symbols.insert(0, 3, "BTCUSDT");
  const WsApiContext ctx{signer, symbols, 5000, logged_on};
  const OrderCommandView cmd = limit_buy();
  char out[1536];
  const uint64_t a0 = quovix::bench::allocations();
  int64_t ts = 1700000000000;
  for (auto _ : state) {
    // The timestamp advances on every pass, so no two iterations build the same request.
    benchmark::DoNotOptimize(build_order_request(ctx, cmd, nullptr, ++ts, out, sizeof out, false));
    benchmark::ClobberMemory();
  }
  allocs(state, a0);
}

void BM_BuildOrderRequestLoggedOn(benchmark::State& state) {
  const Signer signer(Credentials{"key", kSecret, "", false});
  build_bench(state, signer, true);
}
BENCHMARK(BM_BuildOrderRequestLoggedOn);

void BM_BuildOrderRequestHmac(benchmark::State& state) {
  const Signer signer(Credentials{"key", kSecret, "", false});
  build_bench(state, signer, false);
}
BENCHMARK(BM_BuildOrderRequestHmac);

// Allocates inside OpenSSL: a signing context per signature.
void BM_BuildOrderRequestEd25519(benchmark::State& state) {
  // The key pair is generated and its PEM text passed to the signer here, before build_bench reads
  // the allocation counter, so key generation is neither timed nor counted.
  const Signer signer(Credentials{"key", "", ed25519_pem(), true});
  build_bench(state, signer, false);
}
BENCHMARK(BM_BuildOrderRequestEd25519);

// Times the REST form: order_params fills the parameter list and encode_signed writes it out with
// its signature. The symbol is passed as text, so unlike build_bench no InstrumentIndex is
// involved.
void BM_OrderParamsEncodeSigned(benchmark::State& state) {
  const Signer signer(Credentials{"key", kSecret, "", false});
  const OrderCommandView cmd = limit_buy();
  QueryParams params;
  QueryBuffer out;
  const uint64_t a0 = quovix::bench::allocations();
  int64_t ts = 1700000000000;
  for (auto _ : state) {
    // The same list is refilled every time; without the reset, parameters of earlier iterations
    // would stay in it.
    params.reset();
    order_params(params, cmd, nullptr, "BTCUSDT", ++ts, 5000, signer, true, false);
    benchmark::DoNotOptimize(params.encode_signed(signer, out));
    benchmark::ClobberMemory();
  }
  allocs(state, a0);
}
BENCHMARK(BM_OrderParamsEncodeSigned);

void reply_bench(benchmark::State& state, const std::string& text) {
  auto reader = make_ws_api_reader();
  // The padding lies behind the text for the reader's use, yet the length passed to the parser is
  // text.size(), so the zeros are not part of the message.
  std::string buf = text + std::string(kWsApiReplyPadding, '\0');
  WsApiReply r;
  // One parse before the counter is read checks that the sample is accepted and lets the reader do
  // its first-use work outside the measured loop.
  if (parse_ws_api_reply(*reader, buf.data(), text.size(), r) != 0) state.SkipWithError("parse");
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_ws_api_reply(*reader, buf.data(), text.size(), r));
    benchmark::DoNotOptimize(r.order_id);
  }
  allocs(state, a0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseOrderPlaceAck(benchmark::State& state) {
  reply_bench(
      state,
      R"({"id":"nqv00000000a1b2","status":200,"result":{"symbol":"BTCUSDT","orderId":28457,"orderListId":-1,"clientOrderId":"qv00000000a1b2","transactTime":1700000000456},"rateLimits":[{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":6000,"count":3},{"rateLimitType":"ORDERS","interval":"SECOND","intervalNum":10,"limit":100,"count":1},{"rateLimitType":"ORDERS","interval":"DAY","intervalNum":1,"limit":200000,"count":17}]})");
}
BENCHMARK(BM_ParseOrderPlaceAck);

// The nested case: the cancel succeeded and the new order failed, so both outcomes sit under
// error.data, each with its own response object, instead of in a flat result.
void BM_ParseCancelReplaceFailure(benchmark::State& state) {
  reply_bench(
      state,
      R"({"id":"rqv00000000a1b3","status":409,"error":{"code":-2022,"msg":"Order cancel-replace partially failed.","data":{"cancelResult":"SUCCESS","newOrderResult":"FAILURE","cancelResponse":{"symbol":"BTCUSDT","origClientOrderId":"qv00000000a1b2","orderId":28457,"orderListId":-1,"clientOrderId":"x7Ckq4pZ2","transactTime":1700000000789,"price":"65000.12000000","origQty":"0.00100000","executedQty":"0.00000000","cummulativeQuoteQty":"0.00000000","status":"CANCELED","timeInForce":"GTC","type":"LIMIT","side":"BUY","selfTradePreventionMode":"NONE"},"newOrderResponse":{"code":-2010,"msg":"Account has insufficient balance for requested action."}}},"rateLimits":[{"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":6000,"count":5},{"rateLimitType":"ORDERS","interval":"SECOND","intervalNum":10,"limit":100,"count":2},{"rateLimitType":"ORDERS","interval":"DAY","intervalNum":1,"limit":200000,"count":18}]})");
}
BENCHMARK(BM_ParseCancelReplaceFailure);

// Venue ids as Binance hands them out: increasing, with gaps.
uint64_t venue_id(uint64_t n) { return 4'000'000'000ull + n * 7 + (n & 3); }

void BM_BoundedIdMapPut(benchmark::State& state) {
  auto m = std::make_unique<BoundedIdMap>();
  uint64_t n = 0;
  // Filling the map to kKeep first means each timed put meets a full map. venue_id rises strictly
  // (offsets 0, 8, 16, 24, 28 for n = 0 to 4), so every key is new.
  for (; n < BoundedIdMap::kKeep; ++n) m->put(venue_id(n), n + 1);
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    m->put(venue_id(n), n + 1);
    ++n;
  }
  allocs(state, a0);
  state.counters["live"] = static_cast<double>(m->live());
}
BENCHMARK(BM_BoundedIdMapPut);

// Baseline: std::unordered_map and a FIFO ring of its keys, the same forgetting rule.
void BM_UnorderedMapFifoPut(benchmark::State& state) {
  std::unordered_map<uint64_t, uint64_t> m;
  // Room for twice the live entries keeps the table from rehashing in the loop.
  m.reserve(2 * BoundedIdMap::kKeep);
  std::vector<uint64_t> ring(BoundedIdMap::kKeep);
  uint64_t head = 0, tail = 0, n = 0;
  auto put = [&](uint64_t key, uint64_t value) {
    // try_emplace leaves an existing value alone, so a repeated key is updated by hand and keeps
    // its old place in the FIFO.
    auto [it, inserted] = m.try_emplace(key, value);
    if (!inserted) {
      it->second = value;
      return;
    }
    // head and tail only grow and are reduced modulo kKeep on use. When full, both name the same
    // slot: with head = 0 and tail = kKeep, ring[0] holds the oldest key. It must be erased from
    // the map before the next line overwrites it. The map briefly holds kKeep + 1 entries.
    if (tail - head == BoundedIdMap::kKeep) m.erase(ring[head++ % BoundedIdMap::kKeep]);
    ring[tail++ % BoundedIdMap::kKeep] = key;
  };
  for (; n < BoundedIdMap::kKeep; ++n) put(venue_id(n), n + 1);
  const uint64_t a0 = quovix::bench::allocations();
  for (auto _ : state) {
    // Each new key costs a map node from operator new, which the allocs counter shows beside
    // BoundedIdMap's figure.
    put(venue_id(n), n + 1);
    ++n;
  }
  allocs(state, a0);
  state.counters["live"] = static_cast<double>(m.size());
}
BENCHMARK(BM_UnorderedMapFifoPut);

}  // namespace
