#pragma once
// The Lighter transactions as they leave: the `tx_info` object of each type (its own members
// in the venue's order, then the tail of lighter_tx.hpp), the trade WebSocket's
// "jsonapi/sendtx" frame, the form body of POST /api/v1/sendTx, and the engine's 1e-8 prices
// and quantities as a market's integers.
//
// The tx_info and frame writers fill the caller's buffer and allocate nothing (the order
// path); a text that does not fit gives an empty view, never bytes past the buffer. Only the
// REST form body, the fallback path, allocates.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quovix/venues/lighter/lighter_signer.hpp"
#include "venues/lighter/lighter_tx.hpp"

namespace quovix::venues::lighter {

// The venue's buffers: the largest tx_info fits the first with room to spare, and a frame
// of the second's size still goes over the WebSocket.
inline constexpr std::size_t kTxInfoCapacity = 768;
inline constexpr std::size_t kTradeFrameCapacity = 4096;

inline constexpr std::string_view kSendTxTarget = "/api/v1/sendTx";
inline constexpr std::string_view kFormContentType =
    "Content-Type: application/x-www-form-urlencoded\r\n";

// {"AccountIndex","ApiKeyIndex", the type's members, "ExpiredAt","Nonce","Sig",
// "L2TxAttributes"}, every value a JSON integer but Sig; without blanks.
//   create (14): MarketIndex, ClientOrderIndex, BaseAmount, Price, IsAsk, Type, TimeInForce,
//                ReduceOnly, TriggerPrice, OrderExpiry
//   cancel (15): MarketIndex, Index
//   cancel all (16): TimeInForce, Time
//   modify (17): MarketIndex, Index, BaseAmount, Price, TriggerPrice
std::string_view write_tx_info(std::span<char> out, const TxHeader& h, const CreateOrderTx& t,
                               const LighterSignature& sig) noexcept;
std::string_view write_tx_info(std::span<char> out, const TxHeader& h, const CancelOrderTx& t,
                               const LighterSignature& sig) noexcept;
std::string_view write_tx_info(std::span<char> out, const TxHeader& h, const CancelAllOrdersTx& t,
                               const LighterSignature& sig) noexcept;
std::string_view write_tx_info(std::span<char> out, const TxHeader& h, const ModifyOrderTx& t,
                               const LighterSignature& sig) noexcept;

// {"type":"jsonapi/sendtx","data":{"id":"<request id>","tx_type":<type>,"tx_info":<tx_info>}}
// with tx_info inserted as it is (an object, not a string).
std::string_view write_sendtx_frame(std::span<char> out, uint64_t request_id, uint8_t tx_type,
                                    std::string_view tx_info) noexcept;

// "tx_type=<type>&tx_info=" then tx_info percent-encoded: A-Z a-z 0-9 - . _ ~ kept, every
// other byte as "%" and two upper-case hex digits.
std::string sendtx_form_body(uint8_t tx_type, std::string_view tx_info);

// 10^(8 - decimals) in 1e-8 units, decimals clamped to 0..8: the market's size or price step.
int64_t market_step(int32_t decimals) noexcept;

// quantity / size step, truncated; 0 for a quantity that is not positive.
int64_t to_base_amount(int64_t quantity, int32_t size_decimals) noexcept;

// price / price step, a remainder rounded to the passive side: down for a bid, up for an ask.
// 0 for a price that is not positive.
int64_t to_venue_price(int64_t price, int32_t price_decimals, bool is_ask) noexcept;

// An order's amounts as the market takes them.
struct MarketAmounts {
  int64_t base_amount = 0;
  uint32_t price = 0;
  int64_t quantity = 0;  // base_amount x size step: what was sent, in 1e-8 units
};

// Both conversions; false ("no price or size for the venue") when the price is not
// positive, the venue price falls outside 1..4,294,967,295 or the base amount below 1.
bool to_market_amounts(int64_t price, int64_t quantity, bool is_ask, int32_t size_decimals,
                       int32_t price_decimals, MarketAmounts& out) noexcept;

}  // namespace quovix::venues::lighter
