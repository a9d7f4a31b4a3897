#pragma once
// The simulator's matching engine: one price-time-priority book per instrument, a fixed pool
// of 65,536 live orders shared by all instruments, an id table from (owner, client key) to
// pool slot, and a self-trade setting per (instrument, owner). Single-threaded; allocates
// nothing after construction; reports every event synchronously to one MatchingSink.
//
// Each side keeps its levels sorted with the best level last (bids ascending, asks
// descending), so taking or emptying the top of the book never moves memory.

#include <cstddef>
#include <cstdint>

#include "quovix/core/reasons.hpp"

namespace quovix::sim {

inline constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
inline constexpr uint32_t kOrderPoolSize = 65'536;
inline constexpr uint32_t kMaxBookLevels = 2'048;
inline constexpr uint32_t kIdTableSlots = 131'072;
inline constexpr uint32_t kIdTableMaxEntries = 114'688;  // seven eighths of the slots
inline constexpr uint32_t kStpOwners = 16;

struct PriceLevel {
  int64_t price = 0;
  int64_t total = 0;  // remaining quantity of the level's orders
  uint32_t head = kNoSlot;
  uint32_t tail = kNoSlot;
  int32_t count = 0;
};

struct BookSide {
  uint32_t count = 0;
  PriceLevel levels[kMaxBookLevels];
};

struct InstrumentBook {
  BookSide bids;
  BookSide asks;
  uint64_t update_id = 0;  // incremented before every level report
};

struct BookOrder {
  uint64_t order_id;
  uint64_t client_key;
  int64_t price;  // 0 for a market order
  int64_t quantity;
  int64_t filled;
  uint64_t time;
  uint32_t instrument;
  uint32_t next;
  uint32_t prev;
  uint16_t owner;
  uint8_t side;           // 0 buy, 1 sell
  uint8_t type;           // 0 limit, 1 market, 2 limit maker
  uint8_t time_in_force;  // 0 GTC, 1 IOC, 2 FOK

  int64_t remaining() const noexcept { return quantity - filled; }
};
static_assert(sizeof(BookOrder) == 72);

inline constexpr uint8_t kOrderLimit = 0;
inline constexpr uint8_t kOrderMarket = 1;
inline constexpr uint8_t kOrderLimitMaker = 2;
inline constexpr uint8_t kTifGtc = 0;
inline constexpr uint8_t kTifIoc = 1;
inline constexpr uint8_t kTifFok = 2;

struct OrderRequest {
  uint16_t owner = 0;
  uint64_t client_key = 0;
  uint32_t instrument = 0;
  uint8_t side = 0;
  uint8_t type = 0;
  uint8_t time_in_force = 0;
  int64_t price = 0;
  int64_t quantity = 0;
};

struct SubmitResult {
  uint64_t order_id = 0;  // 0 when no order was created
  uint8_t status = 0;     // 0 accepted, else a RejectReason code
  int64_t filled = 0;
  int64_t resting = 0;
};

enum class StpMode : uint8_t { None = 0, ExpireMaker = 2 };

enum class CancelReason : uint8_t {
  Requested = 0,
  Amended = 1,
  IocRemainder = 2,
  FokUnfillable = 3,
  MarketRemainder = 4,
  SelfTrade = 5,
};

class MatchingSink {
 public:
  virtual ~MatchingSink() = default;
  virtual void on_new(const BookOrder& order, uint64_t time) = 0;
  virtual void on_reject(const OrderRequest& request, RejectReason code, uint64_t time) = 0;
  virtual void on_cancel(const BookOrder& order, CancelReason reason, uint64_t time) = 0;
  virtual void on_cancel_miss(uint16_t owner, uint64_t client_key, int32_t code, uint64_t time) {
    (void)owner, (void)client_key, (void)code, (void)time;
  }
  virtual void on_fill(const BookOrder& maker, const BookOrder& taker, int64_t price, int64_t quantity,
                       uint64_t time) = 0;
  virtual void on_level(uint32_t instrument, uint8_t side, int64_t price, int64_t total,
                        uint64_t update_id) = 0;
  virtual void on_trade(uint32_t instrument, int64_t price, int64_t quantity, uint8_t taker_side,
                        uint64_t trade_id, uint64_t time) = 0;
};

// The sink that ignores everything; one instance lives for the whole run.
MatchingSink& null_matching_sink() noexcept;

struct IdSlot {
  uint64_t key;
  uint32_t pool_slot;  // kNoSlot when empty
  uint8_t used;
};
static_assert(sizeof(IdSlot) == 16);

class OrderBook {
 public:
  // instruments is raised to at least 1. Throws std::bad_alloc when memory cannot be had.
  OrderBook(std::size_t instruments, MatchingSink* sink);
  ~OrderBook();
  OrderBook(const OrderBook&) = delete;
  OrderBook& operator=(const OrderBook&) = delete;

  SubmitResult submit(const OrderRequest& request, uint64_t time) noexcept;
  bool cancel(uint16_t owner, uint64_t client_key, uint64_t time) noexcept;
  // Takes a resting order off its book and reports it; slot and order name the same record.
  void remove(uint32_t slot, BookOrder& order, CancelReason reason, uint64_t time) noexcept;
  // Forgets the key and frees the record without a report.
  void release(uint32_t slot, uint64_t client_key, uint16_t owner) noexcept;
  // Lowers a resting order's quantity in place under a new key, keeping its queue place.
  // 0, or 68 when no live order has the key. Arguments outside the caller's contract
  // (another price, a remaining quantity not in (0, current], a taken new key) change
  // nothing and answer 34.
  uint8_t amend(uint16_t owner, uint64_t client_key, uint64_t new_client_key, int64_t price,
                int64_t new_remaining, uint64_t time) noexcept;

  std::size_t instrument_count() const noexcept { return instruments_; }
  const InstrumentBook& book(uint32_t instrument) const noexcept { return books_[instrument]; }
  const BookOrder& order(uint32_t slot) const noexcept { return pool_[slot]; }
  bool is_live(uint32_t slot) const noexcept { return (live_[slot >> 6] >> (slot & 63)) & 1u; }
  uint64_t live_count() const noexcept { return live_count_; }
  uint64_t id_entries() const noexcept { return id_entries_; }
  // Pool slot of a live key, or kNoSlot.
  uint32_t find(uint16_t owner, uint64_t client_key) const noexcept;
  StpMode stp_mode(uint32_t instrument, uint16_t owner) const noexcept;
  const void* id_table_memory() const noexcept { return ids_; }
  std::size_t id_table_mapped_bytes() const noexcept { return ids_mapped_; }

  static uint64_t id_key(uint16_t owner, uint64_t client_key) noexcept {
    return (uint64_t{owner} << 48) | (client_key & 0xFFFF'FFFF'FFFFull);
  }
  static uint32_t home_slot(uint64_t key) noexcept {
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 47);
  }

 private:
  SubmitResult reject(const OrderRequest& request, RejectReason code, uint64_t time) noexcept;
  uint32_t id_lookup(uint64_t key) const noexcept;
  void id_insert(uint64_t key, uint32_t slot) noexcept;
  void id_erase(uint64_t key) noexcept;
  void free_record(uint32_t slot) noexcept;
  int64_t fok_liquidity(const BookOrder& order) const noexcept;
  void match(uint32_t slot, BookOrder& order, uint64_t time) noexcept;
  void unlink(PriceLevel& level, BookOrder& order) noexcept;
  // Index of the first level at or beyond price on the side (the resting binary search).
  static uint32_t level_index(const BookSide& side, bool bid, int64_t price) noexcept;
  static void erase_level(BookSide& side, uint32_t index) noexcept;
  BookSide& side_of(InstrumentBook& book, uint8_t side) noexcept { return side == 0 ? book.bids : book.asks; }

  std::size_t instruments_ = 0;
  MatchingSink* sink_ = nullptr;
  InstrumentBook* books_ = nullptr;
  std::size_t books_mapped_ = 0;
  BookOrder* pool_ = nullptr;
  std::size_t pool_mapped_ = 0;
  uint64_t live_[kOrderPoolSize / 64] = {};
  uint32_t free_head_ = 0;
  uint64_t live_count_ = 0;
  IdSlot* ids_ = nullptr;
  std::size_t ids_mapped_ = 0;
  uint64_t id_entries_ = 0;
  uint8_t* stp_ = nullptr;
  std::size_t stp_mapped_ = 0;
  uint64_t next_order_id_ = 1;
  uint64_t next_trade_id_ = 1;
};

}  // namespace quovix::sim
