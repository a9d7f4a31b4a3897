#pragma once
// A Lighter venue for the order-entry and reply tests: a trading account (account 5, API key
// 4, the signer tests' key, mainnet) with ETH (id 0, market 0, 4 size and 4 price decimals)
// and BTC (id 1, market 1, 5 size and 1 price decimals), attached to an event ring and an
// order ring; a scripted corked wire in place of the trade connection, Live; REST requests
// captured instead of sent; a fixed wall clock of 1,700,000,000,000 ms and monotonic clock;
// the next nonce 7; every signature with the signer tests' fixed k.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/venues/lighter/scalar.hpp"
#include "scripted_random.hpp"
#include "support/order_rig.hpp"
#include "venues/lighter/lighter_venue.hpp"

namespace quovix::venues::lighter::test {

inline constexpr int64_t kLtWallMs = 1'700'000'000'000;
inline constexpr int64_t kLtE8 = ::quovix::test::kRigE8;
inline constexpr uint32_t kLtEth = 0;
inline constexpr uint32_t kLtBtc = 1;
inline constexpr int64_t kLtFirstNonce = 7;
inline constexpr std::string_view kLtKey =
    "4980df1a5a76cba9fef4d80446e951108e16a5b21f497976475c950bd2588c5a58771d5b06498d28";
// The signer tests' fixed k.
inline const Scalar kLtK{{5245666847777449560ull, 15178169970799106939ull, 4403065012435293749ull,
                          15306540389399388999ull, 8935555081913173844ull}};

using LtEvent = ::quovix::test::RigOrderEvent;
using ::quovix::test::rig_http;

inline LighterVenueConfig lt_trading_config() {
  LighterVenueConfig c;
  c.name = "lt";
  c.chain_id = kChainIdMainnet;
  c.account_index = 5;
  c.api_key_index = 4;
  c.private_key = std::string(kLtKey);
  c.ws_url = "ws://127.0.0.1:1/stream";
  c.rest_url = "http://127.0.0.1:1";
  c.supports_replace = true;
  // No local windows unless a test sets them: batches of many commands pass.
  c.orders_per_second = 0;
  c.tx_per_minute = 0;
  return c;
}

// One tx_info read back.
struct LtTx {
  bool ok = false;
  int64_t nonce = -1;
  int64_t expired_at = 0;
  std::string sig;
  std::string text;  // as sent
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  int64_t get(const char* key) const {
    int64_t v = -1;
    if (doc[key].get(v) != simdjson::SUCCESS) return -1;
    return v;
  }
  bool has(const char* key) const {
    simdjson::dom::element e;
    return doc[key].get(e) == simdjson::SUCCESS;
  }
};

class LtTradingRig : public ::quovix::test::OrderRig<LighterVenue> {
 public:
  LtTradingRig() { wall_ms = kLtWallMs; }
  void SetUp() override { make(lt_trading_config()); }

  // A fresh venue of config, trade link Live.
  void make(LighterVenueConfig config, bool live = true) {
    reset_rig();
    add("ETH");
    add("BTC");
    random.draws = {::quovix::test::lighter::limb_bytes(kLtK)};
    random.after = 1;  // the same k for every signature
    random.next = 0;
    random.offset = 0;
    venue = std::make_unique<LighterVenue>(VenueId{0}, std::move(config), random.source());
    venue->set_market_for_test(kLtEth, MarketSlot{0, 4, 4, 1}, "ETH");
    venue->set_market_for_test(kLtBtc, MarketSlot{1, 5, 1, 1}, "BTC");
    wire_up({kLtEth, kLtBtc});
    venue->set_rest_sender_for_test(rest_capture());
    venue->set_next_nonce_for_test(kLtFirstNonce);
    venue->set_connected_for_test(true);
    if (live) venue->set_trade_link_for_test(2);
    settle_rig();
  }

  uint32_t add(const char* symbol) {
    return OrderRig::add(symbol, AssetClass::Perpetual, kLtE8 / 10000, kLtE8 / 10000);
  }

  // Commands as the engine writes them (venue 0; ETH by default).
  static OrderCommand new_order(uint64_t id, uint32_t instrument = kLtEth, int64_t price = kLtE8,
                                int64_t qty = kLtE8 / 10, uint8_t side = 0, uint8_t type = 0,
                                uint8_t tif = 0) {
    return OrderRig::new_order(id, instrument, price, qty, side, type, tif);
  }
  static OrderCommand replace(uint64_t new_id, uint64_t old_id, uint32_t instrument = kLtEth,
                              int64_t price = 2 * kLtE8, int64_t qty = kLtE8 / 5) {
    return OrderRig::amend(new_id, old_id, instrument, price, qty);
  }
  static OrderCommand cancel_with_text(uint64_t id, uint32_t instrument, std::string_view text) {
    OrderCommand c = OrderRig::cancel(id, instrument);
    auto* cc = reinterpret_cast<CancelCommand*>(&c);
    std::memcpy(cc->venue_order_id, text.data(), text.size());
    cc->venue_order_id_len = static_cast<uint8_t>(text.size());
    return c;
  }

  bool has_shadow(uint64_t id) const { return venue->shadows().find(id) != nullptr; }

  // A frame's request id, tx_type and tx_info text ("" when it is not a sendtx frame).
  struct Frame {
    std::string id;
    int64_t tx_type = -1;
    std::string tx_info;
  };
  static Frame read_frame(const std::string& frame) {
    Frame f;
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    std::string_view type, id;
    simdjson::dom::element info;
    if (parser.parse(frame).get(doc) != simdjson::SUCCESS ||
        doc["type"].get(type) != simdjson::SUCCESS || type != "jsonapi/sendtx" ||
        doc["data"]["id"].get(id) != simdjson::SUCCESS ||
        doc["data"]["tx_type"].get(f.tx_type) != simdjson::SUCCESS ||
        doc["data"]["tx_info"].get(info) != simdjson::SUCCESS) {
      return f;
    }
    f.id = std::string(id);
    f.tx_info = simdjson::minify(info);
    return f;
  }
  static void read_tx(const std::string& text, LtTx& out) {
    out.text = text;
    if (out.parser.parse(out.text).get(out.doc) != simdjson::SUCCESS) return;
    std::string_view sig;
    if (out.doc["Sig"].get(sig) != simdjson::SUCCESS) return;
    out.sig = std::string(sig);
    out.nonce = out.get("Nonce");
    out.expired_at = out.get("ExpiredAt");
    out.ok = true;
  }
  // The percent-encoded form body of a REST sendTx, decoded: its tx_type and tx_info.
  static std::pair<int, std::string> read_form(const std::string& body) {
    const std::string head = "tx_type=";
    const std::size_t amp = body.find("&tx_info=");
    if (body.compare(0, head.size(), head) != 0 || amp == std::string::npos) return {-1, ""};
    const int type = std::stoi(body.substr(head.size(), amp - head.size()));
    std::string out;
    for (std::size_t i = amp + 9; i < body.size(); ++i) {
      if (body[i] == '%' && i + 2 < body.size()) {
        out.push_back(static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(body[i]);
      }
    }
    return {type, out};
  }

  // A sendtx reply on the trade connection for request id.
  void ws_reply(std::string_view id, int64_t code, std::string_view message = "",
                int64_t quota = -1) {
    std::string f = R"({"type":"jsonapi/sendtx","data":{"id":")" + std::string(id) +
                    R"(","code":)" + std::to_string(code);
    if (!message.empty()) f += R"(,"message":")" + std::string(message) + "\"";
    if (quota >= 0) f += R"(,"volume_quota_remaining":)" + std::to_string(quota);
    if (code == 200) f += R"(,"tx_hash":"0xab")";
    if (code != 200) {
      f += R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           std::string(message) + "\"}";
    }
    f += "}}";
    trade_frame(f);
  }

  ::quovix::test::lighter::ScriptedRandom random;
};

}  // namespace quovix::venues::lighter::test
