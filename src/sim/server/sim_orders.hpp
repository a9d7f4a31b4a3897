#pragma once
// The account orders of the simulated exchange: their records, the store with its id
// indexes, and the small records that order entry and execution reports pass around.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quovix::sim::server {

inline constexpr uint8_t kStatusNew = 0;
inline constexpr uint8_t kStatusPartiallyFilled = 1;
inline constexpr uint8_t kStatusFilled = 2;
inline constexpr uint8_t kStatusCanceled = 3;
inline constexpr uint8_t kStatusRejected = 4;
inline constexpr uint8_t kStatusExpired = 5;
inline constexpr uint8_t kStatusExpiredInMatch = 6;

inline constexpr uint32_t kAllInstruments = 0xFFFFFFFFu;

struct OrderRecord {
  int64_t order_id = 0;
  uint64_t engine_key = 0;
  uint32_t instrument = 0;
  uint16_t account = 0;
  std::string client_order_id;
  uint8_t side = 0;           // 0 BUY, 1 SELL
  uint8_t type = 0;           // 0 LIMIT, 1 LIMIT_MAKER, 2 MARKET
  uint8_t time_in_force = 0;  // 0 GTC, 1 IOC, 2 FOK
  int64_t price = 0;
  int64_t orig_qty = 0;
  int64_t executed_qty = 0;
  int64_t cumulative_quote_qty = 0;
  uint8_t status = kStatusNew;
  int64_t time = 0;
  int64_t update_time = 0;
  int64_t locked = 0;
  bool lock_in_quote = false;
  bool acknowledged = false;

  bool open() const noexcept { return status < kStatusFilled; }
};

// Live orders stay until the end of the request that made them final; the closed map
// keeps those that traded, for the order and trade queries.
class OrderStore {
 public:
  std::map<int64_t, OrderRecord> live;
  std::map<int64_t, OrderRecord> closed;
  std::unordered_map<uint64_t, int64_t> by_engine_key;
  std::unordered_map<std::string, int64_t> by_client_key;

  // "account|instrument|client order id"
  static std::string client_key(uint16_t account, uint32_t instrument, std::string_view client_order_id);

  OrderRecord* find(int64_t order_id) noexcept;
  OrderRecord* find_by_engine_key(uint64_t key) noexcept;
  OrderRecord* find_by_client_id(uint16_t account, uint32_t instrument, std::string_view client_order_id);
  // Open orders of the account in ascending order id; kAllInstruments for every instrument.
  std::vector<const OrderRecord*> open_orders(uint16_t account, uint32_t instrument) const;
  std::size_t open_count(uint16_t account, uint32_t instrument) const noexcept;
};

enum class ExecType : uint8_t {
  New = 0,
  Canceled = 1,
  Replaced = 2,
  Rejected = 3,
  Trade = 4,
  Expired = 5,
  TradePrevention = 6,
};
std::string_view exec_type_name(ExecType t) noexcept;

struct OrderFill {
  int64_t price = 0;
  int64_t qty = 0;
  int64_t commission = 0;
  int64_t trade_id = -1;
};

struct PendingUserEvent {
  uint16_t account = 0;
  std::string text;
};

// The single-order cancel's result, preset to the unknown-order failure.
struct CancelOutcome {
  bool ok = false;
  int32_t status = 400;
  int64_t code = -2011;
  std::string message = "Unknown order sent.";
  std::string body;
};

// The account's fills per instrument; the snapshot marks each at its own mid.
struct OrderStats {
  int64_t cash_flow0 = 0;
  int64_t position0 = 0;
  std::vector<int64_t> position;  // per instrument
  std::vector<int64_t> cash_flow;  // per instrument, in its quote asset
  std::vector<uint64_t> fill_count;
};

// price x qty / 1e8 in 128 bits, truncated toward zero.
inline int64_t notional_of(int64_t price, int64_t qty) noexcept {
  return static_cast<int64_t>(static_cast<__int128>(price) * qty / 100'000'000);
}
// amount x rate (millionths), truncated toward zero.
inline int64_t commission_of(int64_t amount, int64_t rate) noexcept {
  return static_cast<int64_t>(static_cast<__int128>(amount) * rate / 1'000'000);
}

}  // namespace quovix::sim::server
