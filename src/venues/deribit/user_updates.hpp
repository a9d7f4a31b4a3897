#pragma once
// What follows the reading of a user.orders. or user.trades. entry's members: the
// instrument and label resolved, the event staged and counted. The parser's readers and
// the text reader (private_text.cpp) both end here, so they stage the same bytes.

#include <cstdint>
#include <string_view>

#include "quovix/core/ids.hpp"
#include "venues/deribit/private_notifications.hpp"

namespace quovix::venues::deribit {

// A trade's members as read_trade_update finds them; absent soft members stay empty or 0.
struct UserTradeMembers {
  std::string_view trade_id;
  std::string_view direction;
  std::string_view liquidity;
  std::string_view fee_currency;
  int64_t price = 0;
  int64_t amount = 0;
  int64_t fee = 0;
  int64_t timestamp = 0;
  bool has_timestamp = false;
};

struct OrderUpdateMembers {
  std::string_view state;
  int64_t filled = 0;      // 1e-8; 0 when absent or unreadable
  int64_t updated_ms = 0;  // 0 when absent or unreadable
};

// The session instrument of an entry's name, or -1.
int32_t find_user_instrument(const PrivateParseContext& ctx, std::string_view name) noexcept;
// The key's instrument from find_user_instrument's answer; false, counted as an unknown
// instrument, outside the session.
bool resolve_user_instrument(PrivateParseContext& ctx, int32_t found, UserUpdateKey& key) noexcept;
// The key's client order id from its label's parse; a label not ours counts as foreign
// (as does an entry without one, which skips this).
void resolve_user_label(PrivateParseContext& ctx, const ParsedClientOrderId& id,
                        UserUpdateKey& key) noexcept;

// At most one event each, counted; a full buffer drops it.
void stage_trade(PrivateParseContext& ctx, const UserUpdateKey& key,
                 const UserTradeMembers& t) noexcept;
void stage_order_update(PrivateParseContext& ctx, const UserUpdateKey& key,
                        const OrderUpdateMembers& m) noexcept;

}  // namespace quovix::venues::deribit
