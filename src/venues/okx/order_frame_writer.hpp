#pragma once
// The trade connection's "order" op written in one pass: per instrument, side, type, time
// in force and reduce-only flag (under one instIdCode, margin mode and spot flag) the text
// around the figures is kept, and the request id, the clOrdId, the price and the size are
// written into it. The bytes are always those of the op frame around write_order_args
// with the instIdCode; a command the pieces do not cover (not a new order, no instIdCode)
// gets 0 and goes the general way. Nothing allocates; one thread writes.

#include <cstddef>
#include <cstdint>

#include "quovix/venues/orders/order_command_view.hpp"
#include "quovix/venues/orders/order_text.hpp"
#include "venues/okx/order_requests.hpp"

namespace quovix::venues::okx {

class OrderFrameWriter {
 public:
  // Room the writer needs in out: the longest frame it writes and a block copy's overrun.
  static constexpr std::size_t kFrameBound = 384;
  static constexpr std::size_t kTemplates = 16;

  // {"id":"n<clOrdId>","op":"order","args":[<write_order_args(tables, cmd, nullptr, true)>]}
  // byte for byte; 0 when not covered.
  std::size_t write(const OrderArgTables& tables, const OrderCommandView& cmd, char* out,
                    std::size_t capacity) noexcept;

 private:
  struct Template {
    static constexpr std::size_t kPieceBytes = 96;
    uint64_t key = 0;  // instrument, side, type, time in force, reduce-only; 0: unused
    int64_t code = -1;
    uint8_t td_mode = 0;
    uint8_t spot = 0;
    bool priced = false;
    uint8_t head_len = 0;
    uint8_t after_id_len = 0;
    uint8_t tail_len = 0;
    // ","op":"order","args":[{"instIdCode":<code>,"tdMode":"cross","clOrdId":"
    char head[kPieceBytes + 32] = {};
    // ","side":"buy","ordType":"limit","px":"  or, unpriced, up to the size's text
    char after_id[kPieceBytes + 32] = {};
    // "}]}  and its longer forms
    char tail[kPieceBytes + 32] = {};
  };

  const Template* covered(const OrderArgTables& tables, const OrderCommandView& cmd) noexcept;

  Template templates_[kTemplates];
};

}  // namespace quovix::venues::okx
