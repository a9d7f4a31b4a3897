#pragma once
// The order path's request writer: a new order's "order.place" frame written in one pass
// from pieces fixed once per signer (the API key in both its query and its JSON form, the
// head up to the first value with the client order id patched in) and pieces fixed once
// per instrument, side, type and time in force (the text from recvWindow to timestamp, and
// the type), its signed query beside it, then the signature; every other request, and any
// new order the pieces do not cover, through build_order_request. The bytes are always
// those of build_order_request for the same arguments. USD-M's plain new orders (limit or
// market, not reduce-only) have the same parameters in the same order, so its venue writes
// them here too. Nothing allocates after construction; one thread writes (the templates
// and the last timestamp's text are cached).

#include <cstddef>
#include <cstdint>
#include <string>

#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/binance_common/order_request.hpp"
#include "quovix/venues/binance_common/signed_query.hpp"
#include "quovix/venues/binance_common/ws_api_request.hpp"
#include "quovix/venues/orders/order_command_view.hpp"

namespace quovix::venues::binance {

class OrderRequestWriter {
 public:
  // The key's pieces for requests signed by signer; signer must outlive the writer.
  explicit OrderRequestWriter(const Signer& signer);

  // build_order_request(ctx, cmd, shadow, now_ms, out, capacity, amend), byte for byte.
  std::size_t write(const WsApiContext& ctx, const OrderCommandView& cmd,
                    const OrderShadow* shadow, int64_t now_ms, char* out, std::size_t capacity,
                    bool amend) noexcept;

  // A plain new order (limit or market, not reduce-only): the frame build_ws_api_request
  // writes for its parameters in ascending order (newClientOrderId, newOrderRespType ACK,
  // price, quantity, recvWindow, side, symbol, timeInForce, timestamp, type, with apiKey
  // first when signed) under the method "order.place" and the id "n" + the client order
  // id; 0, nothing written, for any order the pieces do not cover.
  std::size_t write_plain_new(const WsApiContext& ctx, const OrderCommandView& cmd, int64_t now_ms,
                              char* out, std::size_t capacity) noexcept;

  // Room copies may take past a piece's end (whole 32-byte blocks): each piece is stored with
  // this much after it, and the bound on the output covers it.
  static constexpr std::size_t kBlock = 32;
  static constexpr std::size_t kTemplates = 16;

 private:
  // The text from "recvWindow" to "timestamp" and the type, for one instrument, side, type
  // and time in force under one receive window and symbol.
  struct Template {
    static constexpr std::size_t kMidBytes = 128;
    static constexpr std::size_t kTailBytes = 32;
    uint64_t key = 0;  // instrument, side, type, time in force; 0: unused
    int32_t recv_window = 0;
    const InstrumentIndex* symbols = nullptr;
    uint8_t symbol_len = 0;
    uint8_t json_mid_len = 0;
    uint8_t query_mid_len = 0;
    uint8_t json_tail_len = 0;
    uint8_t query_tail_len = 0;
    char symbol[24] = {};
    // ","recvWindow":...,"timestamp":  and  &recvWindow=...&timestamp=
    char json_mid[kMidBytes + kBlock] = {};
    char query_mid[kMidBytes + kBlock] = {};
    // ,"type":"LIMIT"  and  &type=LIMIT
    char json_tail[kTailBytes + kBlock] = {};
    char query_tail[kTailBytes + kBlock] = {};
  };

  // The template of a new order the pieces cover (built into its slot on a miss), or null.
  const Template* covered(const WsApiContext& ctx, const OrderCommandView& cmd,
                          std::size_t capacity) noexcept;
  std::size_t write_new(const WsApiContext& ctx, const OrderCommandView& cmd,
                        const Template& t, int64_t now_ms, char* out) noexcept;

  const Signer* signer_;
  bool usable_ = false;  // the key is short enough for the fixed buffers
  // {"id":"n<id>","method":"order.place","params":{["apiKey":...,]"newClientOrderId":"<id>",
  // "newOrderRespType":"ACK",  signed [0] and unsigned [1], each followed by kBlock bytes
  // of padding; the second id at json_id_at_.
  std::string json_head_[2];
  std::size_t json_head_len_[2] = {};
  std::size_t json_id_at_[2] = {};
  // apiKey=...&newClientOrderId=<id>&newOrderRespType=ACK of the signed query, padded.
  std::string query_head_;
  std::size_t query_head_len_ = 0;
  std::size_t query_id_at_ = 0;
  Template templates_[kTemplates];
  // The last timestamp's text: a batch's orders mostly share their millisecond.
  int64_t last_ms_ = 0;
  bool has_last_ms_ = false;
  uint8_t last_ms_len_ = 0;
  char last_ms_text_[24] = {};
};

}  // namespace quovix::venues::binance
