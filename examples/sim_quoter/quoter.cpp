// An example hot strategy: one level a side around the mid, `spread_ticks` away from it,
// `size_lots` lots each, refreshed on every book change. Built as a shared library; the
// host (run_quoter.py) hands the hook addresses to the session. It uses only the hook
// context and the book view.

#include <cstdint>
#include <cstring>

#include "quovix/core/hot_context.hpp"

namespace {

// The head of the state record is the parameter block the host declares.
struct QuoterParams {
  int64_t spread_ticks;
  int64_t size_lots;
};

constexpr uint32_t kQuoterActionQuote = 1;  // any action but leave/cancel: the levels given

}  // namespace

extern "C" {

int32_t quoter_on_book(void* state, quovix::HotContext* ctx, quovix::BookView* view) {
  QuoterParams p;
  std::memcpy(&p, state, sizeof p);
  if (!ctx->quoting_allowed || !view->valid || view->best_bid_fixed <= 0 ||
      view->best_ask_fixed <= 0 || ctx->tick_fixed <= 0) {
    return 0;  // leave whatever is working
  }
  const int64_t tick = ctx->tick_fixed;
  const int64_t spread = (p.spread_ticks > 0 ? p.spread_ticks : 1) * tick;
  const int64_t mid = view->mid_fixed;
  const int64_t bid = (mid - spread) / tick * tick;
  const int64_t ask = (mid + spread + tick - 1) / tick * tick;
  int64_t qty = (p.size_lots > 0 ? p.size_lots : 1) * ctx->lot_fixed;
  if (qty < ctx->min_qty_fixed) qty = ctx->min_qty_fixed;
  ctx->quote_action = kQuoterActionQuote;
  ctx->bid_levels = 1;
  ctx->ask_levels = 1;
  ctx->selector[0] = 1;  // bid level 0 from the 1e-8 slots
  ctx->selector[8] = 1;  // ask level 0
  ctx->slots[32] = static_cast<uint64_t>(bid);
  ctx->slots[40] = static_cast<uint64_t>(qty);
  ctx->slots[48] = static_cast<uint64_t>(ask);
  ctx->slots[56] = static_cast<uint64_t>(qty);
  return 0;
}

// The link dropped or came back: nothing to keep; the next book change quotes again.
int32_t quoter_on_connection(void*, quovix::HotContext*, quovix::BookView*) { return 0; }

}  // extern "C"
