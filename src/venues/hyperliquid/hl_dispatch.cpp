// PLACEHOLDER: replaced entirely by its owner.
#include "hl_order_side.hpp"

namespace quovix::venues::hyperliquid {

}  // namespace quovix::venues::hyperliquid
