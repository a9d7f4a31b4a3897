/*
 * Builds a complete OKX order-entry frame for a new order by copying cached JSON text around the
 * few values that change per order. covered() finds or rebuilds the cached text for the order's
 * shape, and write() adds the client order id, price and size. Both return nothing for an order
 * they can't handle.
 */
#include "venues/okx/order_frame_writer.hpp"

#include <string_view>

namespace quovix::venues::okx {
namespace {

// Each text starts by closing the side value, which covered() leaves without its end quote.
std::string_view frame_ord_type(const OrderCommandView& cmd) noexcept {
  if (cmd.order_type == 1) return R"(","ordType":"market")";
  if (cmd.order_type == 2) return R"(","ordType":"post_only")";
  return cmd.time_in_force == 1   ? R"(","ordType":"ioc")"
         : cmd.time_in_force == 2 ? R"(","ordType":"fok")"
                                  : R"(","ordType":"limit")";
}

}  // namespace

// The pieces of write_order_args's new order inside the op frame.
const OrderFrameWriter::Template* OrderFrameWriter::covered(const OrderArgTables& tables,
                                                            const OrderCommandView& cmd) noexcept {
  if (cmd.kind != 0 || cmd.instrument >= kOrderArgInstruments) return nullptr;
  const int64_t code = tables.inst_id_code[cmd.instrument];
  if (code < 0) return nullptr;
  const uint8_t spot = tables.spot[cmd.instrument] != 0 ? 1 : 0;
  // Adding 1 keeps the key nonzero even for instrument 0. Instrument 4, side 1, time_in_force 1
  // gives 5 | 1<<32 | 1<<48.
  const uint64_t key = (uint64_t{cmd.instrument} + 1) | uint64_t{cmd.side} << 32 |
                       uint64_t{cmd.order_type} << 40 | uint64_t{cmd.time_in_force} << 48 |
                       uint64_t{cmd.reduce_only != 0} << 56;
  static_assert(kTemplates == 16);
  // The top four bits of the product pick one of 16 slots, hence the assert; a colliding shape
  // overwrites the slot.
  Template& t = templates_[(key * 0x9E3779B97F4A7C15ull) >> 60];
  // Code, mode and spot come from the tables, not the command, so a table change forces a rebuild.
  if (t.key == key && t.code == code && t.td_mode == tables.td_mode && t.spot == spot) return &t;

  t.key = key;
  t.code = code;
  t.td_mode = tables.td_mode;
  t.spot = spot;
  const bool market = cmd.order_type == 1;
  t.priced = !market;

  OrderTextCursor h{t.head};
  h.lit(R"(","op":"order","args":[{"instIdCode":)");
  h.uint(static_cast<uint64_t>(code));
  h.put(spot != 0              ? std::string_view(R"(,"tdMode":"cash")")
        : tables.td_mode == 1 ? std::string_view(R"(,"tdMode":"isolated")")
                              : std::string_view(R"(,"tdMode":"cross")"));
  h.lit(R"(,"clOrdId":")");
  // The head stops inside the open clOrdId string; after_id begins with its closing quote.
  t.head_len = static_cast<uint8_t>(h.p - t.head);

  OrderTextCursor a{t.after_id};
  a.put(cmd.side != 0 ? std::string_view(R"(","side":"sell)") : std::string_view(R"(","side":"buy)"));
  a.put(frame_ord_type(cmd));
  a.lit(market ? R"(,"sz":")" : R"(,"px":")");
  t.after_id_len = static_cast<uint8_t>(a.p - t.after_id);

  OrderTextCursor e{t.tail};
  e.lit("\"");
  if (spot != 0) {
    // A spot market order's size would otherwise count in the quote currency on a buy.
    if (market) e.lit(R"(,"tgtCcy":"base_ccy")");
  } else if (cmd.reduce_only != 0) {
    e.lit(R"(,"reduceOnly":true)");
  }
  e.lit("}]}");
  t.tail_len = static_cast<uint8_t>(e.p - t.tail);
  return &t;
}

std::size_t OrderFrameWriter::write(const OrderArgTables& tables, const OrderCommandView& cmd,
                                    char* out, std::size_t capacity) noexcept {
  // Checked once up front, as the cursor is given no capacity.
  if (out == nullptr || capacity < kFrameBound) return 0;
  const Template* t = covered(tables, cmd);
  if (t == nullptr) return 0;
  OrderTextCursor c{out};
  c.lit(R"({"id":"n)");
  c.order_id(cmd.client_order_id);
  c.block(t->head, t->head_len);
  c.order_id(cmd.client_order_id);
  c.block(t->after_id, t->after_id_len);
  // A market order's after_id already ends at the sz quote, so size follows directly.
  if (t->priced) {
    c.decimal8(cmd.price);
    c.lit(R"(","sz":")");
  }
  c.decimal8(cmd.qty);
  c.block(t->tail, t->tail_len);
  return static_cast<std::size_t>(c.p - out);
}

}  // namespace quovix::venues::okx
