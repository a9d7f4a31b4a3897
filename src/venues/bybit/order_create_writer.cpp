#include "venues/bybit/order_create_writer.hpp"

#include <cstring>
#include <string_view>

#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/bybit/bybit_config.hpp"

namespace quovix::venues::bybit {
namespace {

static_assert(InstrumentIndex::kMaxSymbolLen <= 24);

std::string_view create_tif(const OrderCommandView& cmd) noexcept {
  if (cmd.order_type == 2) return "PostOnly";
  return cmd.time_in_force == 1 ? "IOC" : cmd.time_in_force == 2 ? "FOK" : "GTC";
}

}  // namespace

// The pieces of encode_order_args's new-order body inside write_trade_frame's frame.
const OrderCreateWriter::Template* OrderCreateWriter::covered(const RequestContext& ctx,
                                                              const OrderCommandView& cmd,
                                                              int32_t recv_window_ms) noexcept {
  if (cmd.kind != 0 || ctx.symbols == nullptr || recv_window_ms < 0 ||
      cmd.instrument >= InstrumentIndex::kMaxInstruments) {
    return nullptr;
  }
  const std::string_view symbol = ctx.symbols->upper(cmd.instrument);
  const uint64_t key = (uint64_t{cmd.instrument} + 1) | uint64_t{cmd.side} << 32 |
                       uint64_t{cmd.order_type} << 40 | uint64_t{cmd.time_in_force} << 48 |
                       uint64_t{cmd.reduce_only != 0} << 56;
  static_assert(kTemplates == 16);
  Template& t = templates_[(key * 0x9E3779B97F4A7C15ull) >> 60];
  const auto category = static_cast<uint8_t>(ctx.category);
  // The symbol is compared too: the index may be refilled between two sessions.
  if (t.key == key && t.recv_window == recv_window_ms && t.category == category &&
      t.symbols == ctx.symbols && t.symbol_len == symbol.size() &&
      std::memcmp(t.symbol, symbol.data(), symbol.size()) == 0) {
    return &t;
  }
  if (symbol.empty() || !plain_order_text(symbol)) return nullptr;

  t.key = key;
  t.recv_window = recv_window_ms;
  t.category = category;
  t.symbols = ctx.symbols;
  t.symbol_len = static_cast<uint8_t>(symbol.size());
  std::memcpy(t.symbol, symbol.data(), symbol.size());
  const bool linear = ctx.category == BybitCategory::Linear;
  const bool market = cmd.order_type == 1;
  t.priced = !market;

  OrderTextCursor m{t.mid};
  m.lit("\",\"X-BAPI-RECV-WINDOW\":\"");
  m.uint(static_cast<uint64_t>(recv_window_ms));
  m.lit("\"},\"op\":\"order.create\",\"args\":[{\"category\":\"");
  m.put(category_text(ctx.category));
  m.lit("\",\"symbol\":\"");
  m.put(symbol);
  m.put(cmd.side != 0 ? std::string_view("\",\"side\":\"Sell") : std::string_view("\",\"side\":\"Buy"));
  m.put(market ? std::string_view("\",\"orderType\":\"Market") : std::string_view("\",\"orderType\":\"Limit"));
  m.lit("\",\"qty\":\"");
  t.mid_len = static_cast<uint8_t>(m.p - t.mid);

  OrderTextCursor q{t.after_qty};
  if (market) {
    // A spot market order's quantity counts the base asset.
    if (!linear) q.lit("\",\"marketUnit\":\"baseCoin");
    q.lit("\",\"orderLinkId\":\"");
  } else {
    q.lit("\",\"price\":\"");
  }
  t.after_qty_len = static_cast<uint8_t>(q.p - t.after_qty);

  OrderTextCursor p{t.after_price};
  p.lit("\",\"timeInForce\":\"");
  p.put(create_tif(cmd));
  p.lit("\",\"orderLinkId\":\"");
  t.after_price_len = static_cast<uint8_t>(p.p - t.after_price);

  OrderTextCursor e{t.tail};
  e.lit("\"");
  if (linear) {
    e.lit(",\"positionIdx\":0");
    if (cmd.reduce_only != 0) e.lit(",\"reduceOnly\":true");
  }
  e.lit("}]}");
  t.tail_len = static_cast<uint8_t>(e.p - t.tail);
  return &t;
}

std::size_t OrderCreateWriter::write(const RequestContext& ctx, const OrderCommandView& cmd,
                                     uint64_t attempt, int64_t now_ms, int32_t recv_window_ms,
                                     char* out, std::size_t capacity) noexcept {
  if (now_ms < 0 || out == nullptr || capacity < kFrameBound) return 0;
  const Template* t = covered(ctx, cmd, recv_window_ms);
  if (t == nullptr) return 0;
  ms_.set(now_ms);
  OrderTextCursor c{out};
  c.lit("{\"reqId\":\"n");
  c.order_id(cmd.client_order_id);
  c.lit("-");
  c.uint(attempt);
  c.lit("\",\"header\":{\"X-BAPI-TIMESTAMP\":\"");
  c.put24(ms_.text, ms_.len);
  c.block(t->mid, t->mid_len);
  c.decimal8(cmd.qty);
  c.block(t->after_qty, t->after_qty_len);
  if (t->priced) {
    c.decimal8(cmd.price);
    c.block(t->after_price, t->after_price_len);
  }
  c.order_id(cmd.client_order_id);
  c.block(t->tail, t->tail_len);
  return static_cast<std::size_t>(c.p - out);
}

}  // namespace quovix::venues::bybit
