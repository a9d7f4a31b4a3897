// The account's half of the loopback Lighter exchange: API key slots and their nonces,
// signed transactions on both roads, the orders they move, fills, the account channels and
// the account's queries. Each transaction's digest is computed here from the tx_info
// received, in the venue's word order, and its signature checked with the independent
// verifier against the key the slot registered.

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <span>
#include <string_view>
#include <utility>

#include "quovix/venues/lighter/poseidon2.hpp"
#include "support/lighter_fake.hpp"
#include "support/lighter_fake_internal.hpp"
#include "support/lighter_reference.hpp"
#include "support/ws_peer.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {

namespace {

using simdjson::dom::element;

constexpr int kLtSkipNonceKey = 4;

// The key text as the verifier takes it: no "0x", lower case.
std::string lt_key_text(std::string_view key) {
  if (key.starts_with("0x") || key.starts_with("0X")) key.remove_prefix(2);
  std::string out(key);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool lt_verify(const std::string& key, const venues::lighter::Poseidon2Digest& message,
               const std::array<uint8_t, 80>& sig) {
  return lighter::ref_verify(lt_key_text(key), message, std::span<const uint8_t, 80>(sig));
}

int lt_b64(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

// Standard padded base64 of exactly 80 bytes: 108 characters ending in one "=".
bool lt_sig_base64(std::string_view text, std::array<uint8_t, 80>& out) {
  if (text.size() != 108 || text[107] != '=') return false;
  std::array<uint8_t, 81> bytes{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < 108; i += 4) {
    uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char ch = text[i + j];
      const int d = ch == '=' && i + j == 107 ? 0 : lt_b64(ch);
      if (d < 0) return false;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    bytes[n++] = static_cast<uint8_t>(v >> 16);
    bytes[n++] = static_cast<uint8_t>(v >> 8);
    bytes[n++] = static_cast<uint8_t>(v);
  }
  if (bytes[80] != 0) return false;  // the pad's bits must be zero
  std::memcpy(out.data(), bytes.data(), 80);
  return true;
}

bool lt_hex_bytes(std::string_view hex, uint8_t* out, std::size_t n) {
  if (hex.size() != 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    int v[2];
    for (int j = 0; j < 2; ++j) {
      const char ch = hex[2 * i + static_cast<std::size_t>(j)];
      v[j] = ch >= '0' && ch <= '9'   ? ch - '0'
             : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
             : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                      : -1;
      if (v[j] < 0) return false;
    }
    out[i] = static_cast<uint8_t>(v[0] * 16 + v[1]);
  }
  return true;
}

bool lt_decimal(std::string_view s, int64_t& out) {
  const bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  out = negative ? -v : v;
  return true;
}

std::string lt_hash_of(uint64_t seq) {
  std::string out;
  uint64_t x = seq * 0x9E3779B97F4A7C15ull + 0x1234567ull;
  while (out.size() < 80) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += fake_hex(std::string(1, static_cast<char>(x & 0xff)));
  }
  return out;
}

const char* lt_tif_name(int tif) {
  return tif == 0 ? "immediate-or-cancel" : tif == 2 ? "post-only" : "good-till-time";
}

}  // namespace

namespace {

// The fields of one transaction as tx_info carried them.
struct LtTx {
  int type = 0;
  int64_t account = 0, key = 0, nonce = 0, expired_at = 0;
  std::string sig;
  std::vector<std::pair<int64_t, int64_t>> attributes;  // sorted by key
  // The type's fields by name.
  std::map<std::string, int64_t> fields;
  int64_t at(const char* name) const {
    const auto it = fields.find(name);
    return it == fields.end() ? 0 : it->second;
  }
};

struct LtWidth {
  const char* name;
  int64_t min;
  int64_t max;
};

constexpr int64_t kLtU32 = 4'294'967'295;
constexpr int64_t kLtI64Min = INT64_MIN;
constexpr int64_t kLtI64Max = INT64_MAX;

// The type's hashed fields after the header, in the venue's order, with their widths.
std::vector<LtWidth> lt_fields(int type) {
  const LtWidth market{"MarketIndex", -32768, 32767};
  const LtWidth index{"Index", kLtI64Min, kLtI64Max};
  const LtWidth base{"BaseAmount", 1, kLtI64Max};
  const LtWidth price{"Price", 1, kLtU32};
  const LtWidth trigger{"TriggerPrice", 0, kLtU32};
  switch (type) {
    case 14:
      return {market,
              {"ClientOrderIndex", kLtI64Min, kLtI64Max},
              base,
              price,
              {"IsAsk", 0, 255},
              {"Type", 0, 255},
              {"TimeInForce", 0, 255},
              {"ReduceOnly", 0, 255},
              trigger,
              {"OrderExpiry", kLtI64Min, kLtI64Max}};
    case 15:
      return {market, index};
    case 16:
      return {{"TimeInForce", 0, 255}, {"Time", kLtI64Min, kLtI64Max}};
    case 17:
      return {market, index, base, price, trigger};
    default:
      return {};
  }
}

// Reads tx_info; the empty text, or what is wrong with it.
std::string lt_read_tx(std::string_view text, int type, LtTx& tx) {
  if (type != 14 && type != 15 && type != 16 && type != 17) return "tx_type";
  tx.type = type;
  simdjson::dom::parser parser;
  element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS || !root.is_object()) return "tx_info";
  const auto member = [&](const char* name, int64_t min, int64_t max, int64_t& out) {
    element v;
    return root[name].get(v) == simdjson::SUCCESS && v.get_int64().get(out) == simdjson::SUCCESS &&
           out >= min && out <= max;
  };
  if (!member("AccountIndex", 0, kLtI64Max, tx.account)) return "AccountIndex";
  if (!member("ApiKeyIndex", 0, 255, tx.key)) return "ApiKeyIndex";
  if (!member("Nonce", kLtI64Min, kLtI64Max, tx.nonce)) return "Nonce";
  if (!member("ExpiredAt", kLtI64Min, kLtI64Max, tx.expired_at)) return "ExpiredAt";
  for (const LtWidth& w : lt_fields(type)) {
    int64_t v = 0;
    if (!member(w.name, w.min, w.max, v)) return w.name;
    tx.fields[w.name] = v;
  }
  std::string_view sig;
  if (root["Sig"].get_string().get(sig) != simdjson::SUCCESS) return "Sig";
  tx.sig = std::string(sig);
  element attrs;
  if (root["L2TxAttributes"].get(attrs) == simdjson::SUCCESS && !attrs.is_null()) {
    simdjson::dom::object o;
    if (attrs.get_object().get(o) != simdjson::SUCCESS) return "L2TxAttributes";
    for (const simdjson::dom::key_value_pair kv : o) {
      int64_t key = 0, value = 0;
      if (!lt_decimal(kv.key, key) || key < 0 || key > 255 ||
          kv.value.get_int64().get(value) != simdjson::SUCCESS) {
        return "L2TxAttributes";
      }
      tx.attributes.emplace_back(key, value);
    }
    if (tx.attributes.size() > 4) return "L2TxAttributes";
    std::stable_sort(tx.attributes.begin(), tx.attributes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return {};
}

// The message the venue checks the signature over: the digest of the words, combined with
// the attributes' digest when there are any.
venues::lighter::Poseidon2Digest lt_message(uint32_t chain_id, const LtTx& tx) {
  using venues::lighter::poseidon2_hash;
  std::vector<uint64_t> words = {chain_id,
                                 static_cast<uint64_t>(tx.type),
                                 static_cast<uint64_t>(tx.nonce),
                                 static_cast<uint64_t>(tx.expired_at),
                                 static_cast<uint64_t>(tx.account),
                                 static_cast<uint64_t>(tx.key)};
  for (const LtWidth& w : lt_fields(tx.type)) {
    // In range already: signed fields as two's complement, unsigned zero-extended.
    words.push_back(static_cast<uint64_t>(tx.at(w.name)));
  }
  const venues::lighter::Poseidon2Digest d = poseidon2_hash(words.data(), words.size());
  if (tx.attributes.empty()) return d;
  std::array<uint64_t, 8> a{};
  for (std::size_t i = 0; i < tx.attributes.size(); ++i) {
    a[2 * i] = static_cast<uint64_t>(tx.attributes[i].first);
    a[2 * i + 1] = tx.attributes[i].first == 0 ? 0 : static_cast<uint64_t>(tx.attributes[i].second);
  }
  const venues::lighter::Poseidon2Digest ad = poseidon2_hash(a.data(), a.size());
  std::array<uint64_t, 10> both{};
  for (std::size_t i = 0; i < 5; ++i) {
    both[i] = d.d[i];
    both[5 + i] = ad.d[i];
  }
  return poseidon2_hash(both.data(), both.size());
}

bool lt_skip_nonce(const LtTx& tx) {
  return std::any_of(tx.attributes.begin(), tx.attributes.end(),
                     [](const auto& a) { return a.first == kLtSkipNonceKey && a.second == 1; });
}

}  // namespace

// The account's moves, with the fake's lock held.
struct LighterFake::Trading::Book {
  static bool known_account(const LighterFake& f, int64_t account) {
    if (account == f.options_.account_index) return true;
    for (const auto& [slot, s] : f.state_->slots) {
      if (slot.first == account && s.registered) return true;
    }
    return false;
  }

  static std::string order_json(LighterFake& f, const LighterFakeOrder& o) {
    const LighterFake::Market* m = f.market_of(o.market_id);
    const int sd = m == nullptr ? 0 : m->spec.size_decimals;
    const int pd = m == nullptr ? 0 : m->spec.price_decimals;
    return "{\"order_index\":" + std::to_string(o.order_index) +
           ",\"client_order_index\":" + std::to_string(o.client_order_index) +
           ",\"order_id\":" + lf_q(std::to_string(o.order_index)) +
           ",\"client_order_id\":" + lf_q(std::to_string(o.client_order_index)) +
           ",\"market_index\":" + std::to_string(o.market_id) +
           ",\"owner_account_index\":" + std::to_string(o.account_index) +
           ",\"initial_base_amount\":" + lf_q(lf_units(o.initial, sd)) +
           ",\"price\":" + lf_q(lf_units(o.price, pd)) + ",\"nonce\":" + std::to_string(o.nonce) +
           ",\"remaining_base_amount\":" + lf_q(lf_units(o.remaining, sd)) +
           ",\"is_ask\":" + (o.is_ask ? "true" : "false") +
           ",\"base_size\":" + std::to_string(o.initial) +
           ",\"base_price\":" + std::to_string(o.price) +
           ",\"filled_base_amount\":" + lf_q(lf_units(o.filled, sd)) +
           ",\"filled_quote_amount\":" + lf_q(fake_text(o.filled_quote_e8, 6)) +
           ",\"side\":" + (o.is_ask ? "\"sell\"" : "\"buy\"") +
           ",\"type\":\"limit\",\"time_in_force\":" + lf_q(lt_tif_name(o.time_in_force)) +
           ",\"reduce_only\":" + (o.reduce_only ? "true" : "false") +
           ",\"trigger_price\":\"0\",\"order_expiry\":" + std::to_string(o.order_expiry) +
           ",\"status\":" + lf_q(o.status) +
           ",\"trigger_status\":\"na\",\"trigger_time\":0,\"parent_order_index\":0,"
           "\"parent_order_id\":\"0\",\"created_at\":" +
           std::to_string(o.created_ms / 1000) +
           ",\"updated_at\":" + std::to_string(o.updated_us / 1'000'000) +
           ",\"transaction_time\":" + std::to_string(o.updated_us) + "}";
  }

  // An order's change goes out on its account's orders channel.
  static void push_order(LighterFake& f, const LighterFakeOrder& o) {
    f.state_->pushes.emplace_back(
        "account_all_orders", o.account_index,
        ws_text("{\"channel\":\"account_all_orders:" + std::to_string(o.account_index) +
                "\",\"orders\":{\"" + std::to_string(o.market_id) + "\":[" + order_json(f, o) +
                "]},\"type\":\"update/account_all_orders\"}"));
  }

  static void touch(LighterFake& f, LighterFakeOrder& o) {
    o.updated_us = std::max(f.now_ms() * 1000, o.updated_us + 1);
  }

  // One fill of order o: size at price, the account the maker or the taker, against the
  // counterparty. The trade goes out (account channel, then the market's trade channel)
  // before the order's change, which the caller pushes.
  static LighterFakeFill book_fill(LighterFake& f, LighterFakeOrder& o, int64_t price, int64_t size,
                                   bool maker, bool push) {
    LighterFake::State& s = *f.state_;
    const LighterFakeOptions& opt = f.options_;
    const LighterFake::Market* m = f.market_of(o.market_id);
    const LighterFakeMarket spec = m == nullptr ? LighterFakeMarket{} : m->spec;
    LighterFakeFill fill;
    fill.trade_id = s.next_trade_id++;
    fill.market_id = o.market_id;
    fill.account_index = o.account_index;
    fill.order_index = o.order_index;
    fill.client_order_index = o.client_order_index;
    fill.is_ask = o.is_ask;
    fill.maker = maker;
    fill.price = price;
    fill.size = size;
    fill.timestamp_ms = f.now_ms();
    fill.pushed = push;
    const int64_t price_e8 = lf_e8(price, spec.price_decimals);
    const int64_t size_e8 = lf_e8(size, spec.size_decimals);
    const int64_t usd_e8 = fake_mul(price_e8, size_e8);
    fill.fee_e8 = static_cast<int64_t>(static_cast<__int128>(usd_e8) *
                                       (maker ? opt.maker_fee : opt.taker_fee) / 1'000'000);
    LighterFakePosition& pos = s.positions[{o.account_index, o.market_id}];
    const int64_t realised =
        fake_position_fill(pos.position_e8, pos.entry_e8, o.is_ask ? -size_e8 : size_e8, price_e8);
    pos.realised_e8 += realised - fill.fee_e8;
    s.collateral_e8[o.account_index] += realised - fill.fee_e8;
    o.filled += size;
    o.remaining -= size;
    o.filled_quote_e8 += usd_e8;
    touch(f, o);
    s.fills.push_back(fill);

    LfTrade t;
    t.trade_id = fill.trade_id;
    t.price = price;
    t.size = size;
    t.is_maker_ask = o.is_ask == maker;
    const int64_t other_id = s.next_order_index++;
    (o.is_ask ? t.ask_account : t.bid_account) = o.account_index;
    (o.is_ask ? t.bid_account : t.ask_account) = opt.counterparty;
    (o.is_ask ? t.ask_id : t.bid_id) = o.order_index;
    (o.is_ask ? t.bid_id : t.ask_id) = other_id;
    (o.is_ask ? t.ask_client : t.bid_client) = o.client_order_index;
    t.block_height = ++s.block_height;
    t.timestamp_ms = fill.timestamp_ms;
    t.taker_fee = opt.taker_fee;
    t.maker_fee = opt.maker_fee;
    const std::string json = lf_trade_json(spec, t);
    auto& recent = s.recent_account_trades[o.account_index];
    recent.emplace_back(o.market_id, json);
    if (recent.size() > kLfAccountRecentTrades) recent.erase(recent.begin());
    if (m != nullptr) {
      LighterFake::Market& mm = *f.market_of(o.market_id);
      mm.last_trade_price = price;
      mm.recent_trades.push_back(json);
      if (mm.recent_trades.size() > 10) mm.recent_trades.erase(mm.recent_trades.begin());
      s.pushes.emplace_back(
          "trade", o.market_id,
          ws_text("{\"channel\":\"trade:" + std::to_string(o.market_id) + "\",\"trades\":[" + json +
                  "],\"liquidation_trades\":[],\"type\":\"update/trade\"}"));
    }
    if (push) {
      s.pushes.emplace_back(
          "account_all_trades", o.account_index,
          ws_text("{\"channel\":\"account_all_trades:" + std::to_string(o.account_index) +
                  "\",\"trades\":{\"" + std::to_string(o.market_id) + "\":[" + json +
                  "]},\"type\":\"update/account_all_trades\"}"));
    }
    return fill;
  }

  // The touch an order on this side would meet; 0 when that side is empty.
  static int64_t opposite_touch(const LighterFake::Market& m, bool is_ask) {
    if (is_ask) return m.book.bids.empty() ? 0 : m.book.bids.begin()->first;
    return m.book.asks.empty() ? 0 : m.book.asks.begin()->first;
  }

  static bool crosses(const LighterFake::Market& m, const LighterFakeOrder& o) {
    const int64_t touch = opposite_touch(m, o.is_ask);
    return touch > 0 && (o.is_ask ? o.price <= touch : o.price >= touch);
  }

  // What an order that just arrived or changed does against the book: fills its rest at
  // the touch, ends, or rests.
  static std::string meet(LighterFake& f, LighterFakeOrder& o) {
    const LighterFake::Market* m = f.market_of(o.market_id);
    const bool cross = m != nullptr && crosses(*m, o);
    if (cross && o.time_in_force == 2) {
      o.status = "canceled-post-only";
    } else if (cross) {
      book_fill(f, o, opposite_touch(*m, o.is_ask), o.remaining, false, true);
      o.status = "filled";
    } else if (o.time_in_force == 0) {
      o.status = "canceled";
    } else {
      o.status = "open";
    }
    touch(f, o);
    push_order(f, o);
    return o.status + " " + std::to_string(o.order_index);
  }

  static LighterFakeOrder* find_open(LighterFake& f, int64_t account, int64_t market,
                                     int64_t index) {
    LighterFakeOrder* by_client = nullptr;
    for (auto& [oi, o] : f.state_->orders) {
      if (!o.open() || o.account_index != account || (market >= 0 && o.market_id != market)) {
        continue;
      }
      if (o.order_index == index) return &o;
      if (o.client_order_index == index && by_client == nullptr) by_client = &o;
    }
    return by_client;
  }

  static void end(LighterFake& f, LighterFakeOrder& o, const char* status) {
    o.status = status;
    touch(f, o);
    push_order(f, o);
  }

  static std::size_t cancel_all(LighterFake& f, int64_t account) {
    std::size_t n = 0;
    for (auto& [oi, o] : f.state_->orders) {
      if (o.open() && o.account_index == account) {
        end(f, o, "canceled");
        ++n;
      }
    }
    return n;
  }

  // What an accepted transaction does.
  static std::string apply(LighterFake& f, const LtTx& tx) {
    LighterFake::State& s = *f.state_;
    const int64_t market = tx.at("MarketIndex");
    if (tx.type == 14) {
      LighterFakeOrder o;
      o.order_index = s.next_order_index++;
      o.client_order_index = tx.at("ClientOrderIndex");
      o.account_index = tx.account;
      o.market_id = market;
      o.is_ask = tx.at("IsAsk") != 0;
      o.price = tx.at("Price");
      o.initial = o.remaining = tx.at("BaseAmount");
      o.time_in_force = tx.at("Type") == 1 ? 0 : static_cast<int>(tx.at("TimeInForce"));
      o.order_expiry = tx.at("OrderExpiry");
      o.reduce_only = tx.at("ReduceOnly") != 0;
      o.nonce = tx.nonce;
      o.created_ms = f.now_ms();
      LighterFakeOrder& held = s.orders[o.order_index] = o;
      if (f.market_of(market) == nullptr) {
        end(f, held, "canceled-invalid-market");
        return "canceled-invalid-market " + std::to_string(held.order_index);
      }
      return meet(f, held);
    }
    if (tx.type == 15) {
      LighterFakeOrder* o = find_open(f, tx.account, market, tx.at("Index"));
      if (o == nullptr) return "no order";
      end(f, *o, "canceled");
      return "canceled " + std::to_string(o->order_index);
    }
    if (tx.type == 17) {
      LighterFakeOrder* o = find_open(f, tx.account, market, tx.at("Index"));
      if (o == nullptr) return "no order";
      o->price = tx.at("Price");
      o->initial = tx.at("BaseAmount");
      o->remaining = o->initial - o->filled;
      o->nonce = tx.nonce;
      if (o->remaining <= 0) {
        o->remaining = 0;
        end(f, *o, "filled");
        return "filled " + std::to_string(o->order_index);
      }
      const std::string what = meet(f, *o);
      return "modified " + what;
    }
    LighterFakeSchedule& sched = s.schedules[tx.account];
    const int64_t tif = tx.at("TimeInForce");
    if (tif == 0) return "canceled " + std::to_string(cancel_all(f, tx.account)) + " order(s)";
    if (tif == 1) {
      sched.time_ms = tx.at("Time");
      ++sched.requests;
      return "scheduled " + std::to_string(sched.time_ms);
    }
    sched.time_ms = 0;
    ++sched.aborts;
    return "aborted";
  }

  // One transaction through every check; the fake's lock held.
  static LfTxReply take(LighterFake& f, const std::string& via, const std::string& id, int type,
                        const std::string& tx_info) {
    LighterFake::State& s = *f.state_;
    LighterFakeTx rec;
    rec.seq = ++s.tx_seq;
    rec.via = via;
    rec.id = id;
    rec.tx_type = type;
    rec.tx_info = tx_info;
    LfTxReply reply;
    reply.quota = s.quota;
    const auto refuse = [&](int64_t code, const std::string& message, int status = 400) {
      rec.code = reply.code = code;
      rec.message = reply.message = message;
      reply.http_status = status;
      s.txs.push_back(rec);
      return reply;
    };
    LtTx tx;
    const std::string bad = lt_read_tx(tx_info, type, tx);
    rec.account_index = tx.account;
    rec.api_key_index = static_cast<int>(tx.key);
    rec.nonce = tx.nonce;
    rec.expired_at = tx.expired_at;
    rec.skip_nonce = lt_skip_nonce(tx);
    if (!bad.empty()) return refuse(LighterFake::kInvalidParam, "invalid param: " + bad);
    if (!known_account(f, tx.account)) {
      return refuse(LighterFake::kAccountNotFound, "account not found");
    }
    const auto slot_it = s.slots.find({tx.account, static_cast<int>(tx.key)});
    if (slot_it == s.slots.end() || !slot_it->second.registered) {
      return refuse(LighterFake::kApiKeyNotFound, "api key not found");
    }
    LfSlot& slot = slot_it->second;
    std::array<uint8_t, 80> sig{};
    rec.verified = lt_sig_base64(tx.sig, sig) &&
                   lt_verify(slot.public_key, lt_message(f.options_.chain_id, tx), sig);
    if (!rec.verified) return refuse(LighterFake::kInvalidSignature, "invalid signature");
    for (LfRefusal& r : s.refusals) {
      if (r.remaining <= 0 || (r.tx_type != 0 && r.tx_type != type)) continue;
      --r.remaining;
      return refuse(r.code,
                    r.message.empty() ? std::string(LighterFake::page_error_text(r.code))
                                      : r.message,
                    r.http_status);
    }
    const bool skip = rec.skip_nonce;
    if (slot.used.count(tx.nonce) != 0 || tx.nonce < 0 || (!skip && tx.nonce != slot.next_nonce)) {
      return refuse(LighterFake::kInvalidNonce, "invalid nonce");
    }
    const int64_t now = f.now_ms();
    if (tx.expired_at < now) return refuse(LighterFake::kExpired, "invalid tx info");
    if (type == 16) {
      const int64_t tif = tx.at("TimeInForce");
      const int64_t ahead = tx.at("Time") - now;
      const bool ok =
          tif == 0 || tif == 2 ||
          (tif == 1 && ahead >= f.options_.schedule_min_ms && ahead <= f.options_.schedule_max_ms);
      if (!ok) {
        ++s.schedules[tx.account].refused;
        return refuse(LighterFake::kInvalidCancelAllTime, "invalid cancel all time");
      }
    }
    const bool volume = type == 14 || type == 17;
    if (volume && s.quota <= 0) {
      return refuse(LighterFake::kQuotaExceeded, "Too Many Requests!", 429);
    }
    slot.used.insert(tx.nonce);
    slot.next_nonce = std::max(slot.next_nonce, tx.nonce + 1);
    if (volume) --s.quota;
    rec.accepted = true;
    rec.code = 200;
    rec.tx_hash = reply.tx_hash = lt_hash_of(rec.seq);
    reply.quota = s.quota;
    rec.effect = apply(f, tx);
    s.txs.push_back(rec);
    return reply;
  }

  // A token for account: empty when good, else why not.
  static std::string check_token(LighterFake& f, const std::string& where, std::string_view token,
                                 int64_t account) {
    LighterFakeAuth check;
    check.where = where;
    check.token = std::string(token);
    const auto result = [&](std::string reason) {
      check.ok = reason.empty();
      check.reason = reason;
      f.state_->auths.push_back(check);
      return reason;
    };
    std::vector<std::string_view> parts;
    std::string_view rest = token;
    for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos;) {
      parts.push_back(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
    parts.push_back(rest);
    int64_t deadline = 0, acct = 0, key = 0;
    if (parts.size() != 4 || !lt_decimal(parts[0], deadline) || !lt_decimal(parts[1], acct) ||
        !lt_decimal(parts[2], key) || key < 0 || key > 255) {
      return result("malformed token");
    }
    std::array<uint8_t, 80> sig{};
    if (!lt_hex_bytes(parts[3], sig.data(), sig.size())) return result("malformed signature");
    if (acct != account) return result("token of another account");
    const int64_t now_s = f.now_ms() / 1000;
    if (deadline <= now_s) return result("token expired");
    if (deadline - now_s > f.options_.auth_max_ahead_s) return result("deadline too far ahead");
    const auto slot = f.state_->slots.find({acct, static_cast<int>(key)});
    if (slot == f.state_->slots.end() || !slot->second.registered) return result("no such key");
    const std::string_view text = token.substr(0, token.size() - parts[3].size() - 1);
    std::vector<uint64_t> words((text.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      words[i / 8] |= static_cast<uint64_t>(static_cast<uint8_t>(text[i])) << (8 * (i % 8));
    }
    const venues::lighter::Poseidon2Digest digest =
        venues::lighter::poseidon2_hash(words.data(), words.size());
    if (!lt_verify(slot->second.public_key, digest, sig)) return result("bad signature");
    return result({});
  }
};

// ---- set-up, keys and nonces --------------------------------------------------------------

void LighterFake::Trading::setup(LighterFake& f) {
  State& s = *f.state_;
  s.quota = f.options_.volume_quota;
  s.collateral_e8[f.options_.account_index] = e8(f.options_.collateral);
  for (const LighterFakeKey& k : f.options_.keys) {
    LfSlot& slot = s.slots[{k.account_index, k.api_key_index}];
    slot.public_key = k.public_key;
    slot.next_nonce = f.options_.first_nonce;
    slot.registered = true;
  }
}

void LighterFake::register_key(int64_t account_index, int api_key_index,
                               const std::string& public_key) {
  std::lock_guard lock(mu_);
  auto [it, added] = state_->slots.try_emplace({account_index, api_key_index});
  if (added) it->second.next_nonce = options_.first_nonce;
  it->second.public_key = public_key;
  it->second.registered = true;
}

int64_t LighterFake::next_nonce(int64_t account_index, int api_key_index) const {
  std::lock_guard lock(mu_);
  const auto it = state_->slots.find({account_index, api_key_index});
  return it == state_->slots.end() ? options_.first_nonce : it->second.next_nonce;
}

void LighterFake::set_next_nonce(int64_t account_index, int api_key_index, int64_t nonce) {
  std::lock_guard lock(mu_);
  auto [it, added] = state_->slots.try_emplace({account_index, api_key_index});
  it->second.next_nonce = nonce;
}

void LighterFake::refuse_txs(int n, int64_t code, const std::string& message, int tx_type,
                             int http_status) {
  std::lock_guard lock(mu_);
  state_->refusals.push_back(LfRefusal{n, code, message, tx_type, http_status});
}

// ---- both roads of a transaction ------------------------------------------------------------

std::string LighterFake::Trading::ws_sendtx(LighterFake& f, Conn&, const element& root,
                                            FakeCall& call) {
  element data;
  std::string id;
  int64_t type = 0;
  std::string info;
  bool ok = root["data"].get(data) == simdjson::SUCCESS && data.is_object();
  if (ok) {
    element idv;
    if (data["id"].get(idv) == simdjson::SUCCESS) {
      std::string_view sv;
      id = idv.get_string().get(sv) == simdjson::SUCCESS ? std::string(sv)
                                                         : std::string(simdjson::minify(idv));
    }
    element txv;
    std::string_view sv;
    ok = lf_int(data, "tx_type", type) && data["tx_info"].get(txv) == simdjson::SUCCESS;
    if (ok && txv.get_string().get(sv) == simdjson::SUCCESS) {
      info = std::string(sv);
    } else if (ok && txv.is_object()) {
      info = simdjson::minify(txv);
    } else {
      ok = false;
    }
  }
  LfTxReply r;
  if (ok) {
    r = Trading::Book::take(f, "ws", id, static_cast<int>(type), info);
  } else {
    r.code = kInvalidParam;
    r.message = "invalid param: data";
  }
  call.params = "id=" + id + "&tx_type=" + std::to_string(type);
  call.status = static_cast<int>(r.code);
  std::string body = "{\"id\":" + lf_q(id) + ",\"code\":" + std::to_string(r.code) +
                     ",\"message\":" + lf_q(r.code == 200 ? "ok" : r.message);
  if (r.code == 200) {
    body += ",\"tx_hash\":" + lf_q(r.tx_hash) +
            ",\"predicted_execution_time_ms\":" + std::to_string(f.now_ms() + 2) +
            ",\"volume_quota_remaining\":" + std::to_string(r.quota);
  } else {
    body +=
        ",\"error\":{\"code\":" + std::to_string(r.code) + ",\"message\":" + lf_q(r.message) + "}";
  }
  return ws_text("{\"type\":\"jsonapi/sendtx\",\"data\":" + body + "}}");
}

FakeReply LighterFake::Trading::rest_sendtx(LighterFake& f, const FakeRequest& req) {
  bool has_type = false, has_info = false;
  const std::string type_text = query_param(req.body, "tx_type", &has_type);
  const std::string info = percent_decode(query_param(req.body, "tx_info", &has_info));
  int64_t type = 0;
  if (!has_type || !has_info || !lt_decimal(type_text, type)) {
    return code_reply(400, kInvalidParam, "invalid param: tx_type, tx_info");
  }
  std::lock_guard lock(f.mu_);
  const LfTxReply r = Trading::Book::take(f, "rest", {}, static_cast<int>(type), info);
  f.flush_pushes();
  if (r.code != 200) return code_reply(r.http_status, r.code, r.message);
  return fake_json_reply("{\"code\":200,\"message\":\"ok\",\"tx_hash\":" + lf_q(r.tx_hash) +
                         ",\"predicted_execution_time_ms\":" + std::to_string(f.now_ms() + 2) +
                         ",\"volume_quota_remaining\":" + std::to_string(r.quota) + "}");
}

// ---- the account's queries ----------------------------------------------------------------

bool LighterFake::Trading::rest_query(LighterFake& f, const std::string& name,
                                      const std::string& query, const FakeRequest& req,
                                      FakeReply& out) {
  if (name != "apikeys" && name != "nextNonce" && name != "account" &&
      name != "accountActiveOrders") {
    return false;
  }
  const auto number = [&](const char* key, int64_t& v) {
    bool found = false;
    const std::string text = query_param(query, key, &found);
    return found && lt_decimal(text, v);
  };
  const auto invalid = [&](const std::string& what) {
    out = code_reply(400, kInvalidParam, "invalid param: " + what);
    return true;
  };
  std::lock_guard lock(f.mu_);
  State& s = *f.state_;
  int64_t account = -1;
  if (name == "account") {
    if (query_param(query, "by") != "index" || !number("value", account))
      return invalid("by, value");
  } else if (!number("account_index", account)) {
    return invalid("account_index");
  }
  if (!Book::known_account(f, account)) {
    out = code_reply(400, kAccountNotFound, "account not found");
    return true;
  }
  if (name == "apikeys" || name == "nextNonce") {
    int64_t key = 255;
    const bool has_key = number("api_key_index", key);
    if (name == "nextNonce") {
      if (!has_key) return invalid("api_key_index");
      const auto it = s.slots.find({account, static_cast<int>(key)});
      const int64_t n = it == s.slots.end() ? f.options_.first_nonce : it->second.next_nonce;
      out = fake_json_reply("{\"code\":200,\"nonce\":" + std::to_string(n) + "}");
      return true;
    }
    std::string list;
    for (const auto& [slot, v] : s.slots) {
      if (slot.first != account || !v.registered || (key != 255 && slot.second != key)) continue;
      list += std::string(list.empty() ? "" : ",") +
              "{\"account_index\":" + std::to_string(account) +
              ",\"api_key_index\":" + std::to_string(slot.second) +
              ",\"nonce\":" + std::to_string(v.next_nonce) +
              ",\"public_key\":" + lf_q(v.public_key) + "}";
    }
    out = fake_json_reply("{\"code\":200,\"api_keys\":[" + list + "]}");
    return true;
  }
  if (name == "accountActiveOrders") {
    std::string token = http_header_value(req.head, "Authorization");
    if (token.empty()) token = percent_decode(query_param(query, "auth"));
    const std::string why = Trading::Book::check_token(f, "rest", token, account);
    if (!why.empty()) {
      out = code_reply(400, kInvalidAuth, "invalid auth: " + why);
      return true;
    }
    int64_t market = -1;
    if (!query_param(query, "market_id").empty() && !number("market_id", market)) {
      return invalid("market_id");
    }
    std::string list;
    for (const auto& [oi, o] : s.orders) {
      if (!o.open() || o.account_index != account || (market >= 0 && o.market_id != market)) {
        continue;
      }
      list += (list.empty() ? "" : ",") + Trading::Book::order_json(f, o);
    }
    out = fake_json_reply("{\"code\":200,\"orders\":[" + list + "]}");
    return true;
  }
  // account: collateral, and a position row for every market the account traded.
  const int64_t collateral = s.collateral_e8[account];
  std::string positions;
  std::size_t open_total = 0;
  for (const auto& mp : f.markets_) {
    const LighterFakeMarket& spec = mp->spec;
    std::size_t open = 0;
    for (const auto& [oi, o] : s.orders) {
      open += o.open() && o.account_index == account && o.market_id == spec.market_id ? 1 : 0;
    }
    open_total += open;
    const auto it = s.positions.find({account, spec.market_id});
    if (it == s.positions.end()) continue;
    const LighterFakePosition& p = it->second;
    const int64_t size = p.position_e8 < 0 ? -p.position_e8 : p.position_e8;
    const int64_t mark = lf_e8(mp->last_trade_price, spec.price_decimals);
    const int64_t unrealised = fake_mul(mark - p.entry_e8, p.position_e8);
    positions +=
        std::string(positions.empty() ? "" : ",") +
        "{\"market_id\":" + std::to_string(spec.market_id) + ",\"symbol\":" + lf_q(spec.symbol) +
        ",\"initial_margin_fraction\":\"5.00\",\"open_order_count\":" + std::to_string(open) +
        ",\"pending_order_count\":0,\"position_tied_order_count\":0,\"sign\":" +
        (p.position_e8 < 0 ? "-1" : "1") +
        ",\"position\":" + lf_q(fake_text(size, spec.size_decimals)) +
        ",\"avg_entry_price\":" + lf_q(fake_text(p.entry_e8, spec.price_decimals)) +
        ",\"position_value\":" + lf_q(fake_text(fake_mul(mark, size), 6)) +
        ",\"unrealized_pnl\":" + lf_q(fake_text(unrealised, 6)) +
        ",\"realized_pnl\":" + lf_q(fake_text(p.realised_e8, 6)) +
        ",\"liquidation_price\":\"0\",\"margin_mode\":0,\"allocated_margin\":\"0.000000\"}";
  }
  const std::string money = lf_q(fake_text(collateral, 6));
  out = fake_json_reply(
      "{\"code\":200,\"total\":1,\"accounts\":[{\"code\":0,\"account_type\":0,\"index\":" +
      std::to_string(account) + ",\"l1_address\":\"0x" +
      fake_hex(std::string(reinterpret_cast<const char*>(&account), 8)) + std::string(24, '0') +
      "\",\"cancel_all_time\":" + std::to_string(s.schedules[account].time_ms) +
      ",\"total_order_count\":" + std::to_string(open_total) +
      ",\"pending_order_count\":0,\"available_balance\":" + money +
      ",\"status\":1,\"collateral\":" + money + ",\"account_index\":" + std::to_string(account) +
      ",\"name\":\"\",\"description\":\"\",\"positions\":[" + positions +
      "],\"total_asset_value\":" + money + ",\"cross_asset_value\":" + money + ",\"shares\":[]}]}");
  return true;
}

// ---- the account channels -----------------------------------------------------------------

std::string LighterFake::Trading::subscribe_account(LighterFake& f, Conn& c,
                                                    const std::string& name, int64_t account,
                                                    bool on, const std::string& auth,
                                                    FakeCall& call) {
  const std::string channel = name + ":" + std::to_string(account);
  const auto held = std::find_if(c.subs.begin(), c.subs.end(),
                                 [&](const Sub& s) { return s.name == name && s.id == account; });
  if (!on) {
    if (held == c.subs.end()) {
      call.status = 1;
      return f.error_frame(30006, "Not subscribed: " + name + "/" + std::to_string(account));
    }
    c.subs.erase(held);
    return ws_text("{\"channel\":" + lf_q(channel) + ",\"type\":\"unsubscribed/" + name + "\"}");
  }
  // The trades channel takes a connection that showed a token for the account already.
  if (!auth.empty() || name == "account_all_orders" || c.authed.count(account) == 0) {
    const std::string why = Trading::Book::check_token(f, "ws", auth, account);
    if (!why.empty()) {
      call.status = 1;
      return f.error_frame(kInvalidAuth, "invalid auth: " + why);
    }
    c.authed.insert(account);
  }
  if (held != c.subs.end()) {
    call.status = 1;
    return f.error_frame(30005, "Already subscribed: " + name + "/" + std::to_string(account));
  }
  c.subs.push_back(Sub{name, account, nullptr});
  c.had_private = true;
  std::map<int64_t, std::string> by_market;
  if (name == "account_all_orders") {
    for (const auto& [oi, o] : f.state_->orders) {
      if (!o.open() || o.account_index != account) continue;
      std::string& list = by_market[o.market_id];
      list += (list.empty() ? "" : ",") + Trading::Book::order_json(f, o);
    }
  } else {
    for (const auto& [market, json] : f.state_->recent_account_trades[account]) {
      std::string& list = by_market[market];
      list += (list.empty() ? "" : ",") + json;
    }
  }
  std::string groups;
  for (const auto& [market, list] : by_market) {
    groups += (groups.empty() ? "\"" : ",\"") + std::to_string(market) + "\":[" + list + "]";
  }
  const char* member = name == "account_all_orders" ? "orders" : "trades";
  return ws_text("{\"channel\":" + lf_q(channel) + ",\"" + member + "\":{" + groups +
                 "},\"type\":\"subscribed/" + name + "\"}");
}

// ---- the clock ----------------------------------------------------------------------------

void LighterFake::Trading::tick(LighterFake& f) {
  std::lock_guard lock(f.mu_);
  const int64_t now = f.now_ms();
  for (auto& [account, sched] : f.state_->schedules) {
    if (sched.time_ms == 0 || now < sched.time_ms) continue;
    sched.time_ms = 0;
    ++sched.lapsed;
    Trading::Book::cancel_all(f, account);
  }
  for (auto& [oi, o] : f.state_->orders) {
    if (o.open() && o.time_in_force == 1 && o.order_expiry > 0 && now >= o.order_expiry) {
      Trading::Book::end(f, o, "canceled-expired");
    }
  }
  f.flush_pushes();
}

// ---- the account's state, for the tests -------------------------------------------------------

LighterFakeFill LighterFake::fill(int64_t ref, int64_t size, bool push) {
  std::lock_guard lock(mu_);
  LighterFakeOrder* o = nullptr;
  for (auto& [oi, x] : state_->orders) {
    if (!x.open()) continue;
    if (ref == 0 || x.order_index == ref) {
      o = &x;
      break;
    }
    if (x.client_order_index == ref && o == nullptr) o = &x;
  }
  if (o == nullptr) return {};
  const int64_t q = size <= 0 || size > o->remaining ? o->remaining : size;
  const LighterFakeFill fill = Trading::Book::book_fill(*this, *o, o->price, q, true, push);
  if (o->remaining == 0) o->status = "filled";
  if (push) Trading::Book::push_order(*this, *o);
  flush_pushes();
  return fill;
}

std::vector<LighterFakeOrder> LighterFake::orders() const { return locked_all(state_->orders); }

std::vector<LighterFakeOrder> LighterFake::open_orders(int64_t market_id) const {
  return locked_values(state_->orders, [&](const LighterFakeOrder& o) {
    return o.open() && (market_id < 0 || o.market_id == market_id);
  });
}

std::vector<LighterFakeFill> LighterFake::fills() const { return locked(state_->fills); }

LighterFakePosition LighterFake::position(int64_t market_id) const {
  return locked_at(state_->positions, {options_.account_index, market_id});
}

int64_t LighterFake::collateral_e8() const {
  return locked_at(state_->collateral_e8, options_.account_index);
}

LighterFakeSchedule LighterFake::schedule() const {
  return locked_at(state_->schedules, options_.account_index);
}

std::vector<LighterFakeTx> LighterFake::txs() const { return locked(state_->txs); }

std::vector<LighterFakeTx> LighterFake::accepted_txs() const {
  return locked_values(state_->txs, [](const LighterFakeTx& t) { return t.accepted; });
}

std::vector<LighterFakeAuth> LighterFake::auth_checks() const { return locked(state_->auths); }

}  // namespace quovix::test
