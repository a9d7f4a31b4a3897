#pragma once
// The per-instrument reference prices the order checks read (PriceRecord: the last mid
// with its collar, the last trade with its fat-finger band) live beside the level-2 book.
#include "quovix/core/l2_book.hpp"

namespace quovix {

inline constexpr uint32_t kPriceRecords = 256;

// Records a trade price: the fat-finger band is cleared and, with bps > 0 and price > 0,
// set to price -/+ price x bps / 10,000 (128-bit product; left at 0 when the upper end
// overflows).
void update_trade_price(PriceRecord& record, int64_t price, int64_t bps) noexcept;

}  // namespace quovix
