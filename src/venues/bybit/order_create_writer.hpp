#pragma once
// The trade connection's order.create frame written in one pass: per instrument, side,
// type, time in force and reduce-only flag (under one category, receive window and
// symbol) the text around the figures is kept, and the attempt's id, the timestamp, the
// quantity, the price and the order link id are written into it. The bytes are always
// those of write_trade_frame over encode_order_args; a command the pieces do not cover
// (not a new order, a symbol that needs escaping) gets 0 and goes the general way.
// Nothing allocates; one thread writes (the templates and the last timestamp are cached).

#include <cstddef>
#include <cstdint>

#include "quovix/venues/orders/order_command_view.hpp"
#include "quovix/venues/orders/order_text.hpp"
#include "venues/bybit/signing.hpp"

namespace quovix::venues::bybit {

class OrderCreateWriter {
 public:
  // Room the writer needs in out: the longest frame it writes and a block copy's overrun.
  static constexpr std::size_t kFrameBound = 512;
  static constexpr std::size_t kTemplates = 16;

  // write_trade_frame(0, cmd.client_order_id, attempt, now_ms, recv_window_ms,
  // <encode_order_args(ctx, cmd)>, out, capacity), byte for byte; 0 when not covered.
  std::size_t write(const RequestContext& ctx, const OrderCommandView& cmd, uint64_t attempt,
                    int64_t now_ms, int32_t recv_window_ms, char* out,
                    std::size_t capacity) noexcept;

 private:
  struct Template {
    static constexpr std::size_t kMidBytes = 192;
    static constexpr std::size_t kPieceBytes = 64;
    uint64_t key = 0;  // instrument, side, type, time in force, reduce-only; 0: unused
    int32_t recv_window = 0;
    uint8_t category = 0;
    const InstrumentIndex* symbols = nullptr;
    uint8_t symbol_len = 0;
    uint8_t mid_len = 0;
    uint8_t after_qty_len = 0;
    uint8_t after_price_len = 0;
    uint8_t tail_len = 0;
    bool priced = false;
    char symbol[24] = {};
    // ","X-BAPI-RECV-WINDOW":"<w>"},"op":"order.create","args":[{...,"qty":"
    char mid[kMidBytes + 32] = {};
    // ","price":"  or, unpriced, up to the order link id's text
    char after_qty[kPieceBytes + 32] = {};
    // ","timeInForce":"GTC","orderLinkId":"
    char after_price[kPieceBytes + 32] = {};
    // ","positionIdx":0,"reduceOnly":true}]}  and its shorter forms
    char tail[kPieceBytes + 32] = {};
  };

  const Template* covered(const RequestContext& ctx, const OrderCommandView& cmd,
                          int32_t recv_window_ms) noexcept;

  Template templates_[kTemplates];
  OrderMsText ms_;
};

}  // namespace quovix::venues::bybit
