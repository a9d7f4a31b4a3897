#pragma once
// TotalView-ITCH 5.0 messages into the level-3 books of the subscribed instruments, and
// the engine events they lead to: trades, whole-book snapshots when the books go live,
// and the link state of the books. Level-2 deltas of the changed books are the book
// set's (publish_changed, once per datagram).
//
// Stock Directory messages map a stock locate to the instrument whose symbol the venue
// bound at subscription; every other message finds its book with one table lookup on
// its locate, so messages of unsubscribed stocks cost that lookup and nothing more.
// Messages that do not fit their book (an unknown order, a refused add) are counted as
// inconsistencies: the feed compares that count after every datagram and rebuilds.
//
// Venue thread only. Nothing allocates, locks or throws per message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "quovix/codecs/itch/exchange_day_base.hpp"
#include "quovix/core/book/l3_book.hpp"
#include "quovix/core/book/l3_book_set.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"

namespace quovix {
struct RingWriter;
}

namespace quovix::itch {

// Receive time-stamp counter and wall clock of the datagram a message came in.
struct ItchStamp {
  uint64_t tsc = 0;
  int64_t recv_ts = 0;
};

struct ItchBridgeConfig {
  uint8_t venue = 0;
  uint32_t depth = 10;                   // levels per side, 1 to 256
  uint64_t price_window_ticks = 65'536;  // of each book: at least 64, a multiple of 64
  uint64_t max_orders = 262'144;         // of each book
  uint32_t overflow_capacity = 1'024;    // levels per side outside the window
};

// What became of the messages, for the venue's status and the rebuild decision.
struct ItchBridgeCounters {
  uint64_t messages = 0;           // every apply_message
  uint64_t unsubscribed = 0;       // their locate has no book: dropped at once
  uint64_t inconsistencies = 0;    // did not fit the book
  uint64_t decoded = 0;            // passed the locate check
  uint64_t events_built = 0;       // decoded into a record
  uint64_t no_effect = 0;          // understood, nothing to do to a book
  uint64_t stock_directories = 0;  // 'R'
  uint64_t locates_mapped = 0;     // 'R' of a bound symbol
  uint64_t unmapped = 0;           // a book but no instrument for the locate
  uint64_t unknown_types = 0;
  uint64_t malformed = 0;  // shorter than the type's length, or a field out of range
  uint64_t snapshots = 0;  // book snapshots published
  uint64_t trades = 0;     // trade events published
  uint64_t events_lost = 0;  // no room in the ring
};

// The decoded message, event-shaped so that a trade is pushed as it stands:
//   0  12  EventHeader: length 128, type (20 add, 21 execute, 22 cancel or delete,
//          23 replace, 4 trade), version 1, venue, flags 0, instrument
//  12  12  zero
//  24   8  sequence of the message (0 in a snapshot)
//  32   8  exchange time, ns since the epoch
//  40   8  receive wall clock
//  48   8  receive time-stamp counter (a trade, when pushed)
//  56   4  ticks from receipt to publication (a trade, when pushed)
//  64   8  price, 1e-8 (execute: the execution price, 0 = the order's)
//  72   8  quantity, 1e-8 (delete: 0)
//  80   8  match number
//  88   1  side: 0 buy, 1 sell (a trade: the side flag of the trade event)
//  89   1  1 for a non-printable execution
//  96   8  order reference (replace: the original)
// 104   8  the replacement's reference
struct ItchRecord {
  EventHeader header;
  uint8_t reserved0[12];
  uint64_t sequence;
  int64_t exchange_ns;
  int64_t recv_ts;
  uint64_t tsc;
  uint32_t ticks;
  uint32_t reserved1;
  int64_t price;
  int64_t qty;
  uint64_t match;
  uint8_t side;
  uint8_t non_printable;
  uint8_t reserved2[6];
  uint64_t reference;
  uint64_t new_reference;
  uint8_t reserved3[16];
};
static_assert(sizeof(ItchRecord) == kEventBytes);
static_assert(offsetof(ItchRecord, sequence) == 24 && offsetof(ItchRecord, exchange_ns) == 32);
static_assert(offsetof(ItchRecord, recv_ts) == 40 && offsetof(ItchRecord, tsc) == 48);
static_assert(offsetof(ItchRecord, ticks) == 56 && offsetof(ItchRecord, price) == 64);
static_assert(offsetof(ItchRecord, qty) == 72 && offsetof(ItchRecord, match) == 80);
static_assert(offsetof(ItchRecord, side) == 88 && offsetof(ItchRecord, non_printable) == 89);
static_assert(offsetof(ItchRecord, reference) == 96);
static_assert(offsetof(ItchRecord, new_reference) == 104);

class ItchL2Bridge {
 public:
  static constexpr uint32_t kMaxDepth = 256;
  static constexpr std::size_t kMaxBooks = 65'535;  // 0xFFFF marks a locate without a book
  static constexpr uint16_t kNoBook = 0xFFFF;
  static constexpr uint32_t kStockSlots = 16'384;
  static constexpr uint32_t kMaxStocks = 14'336;  // the stock table stays 7/8 full at most
  static constexpr int64_t kTick = 10'000;        // ITCH prices have 4 decimals
  static constexpr int64_t kPriceScale = 10'000;  // ITCH price -> 1e-8
  static constexpr int64_t kShareScale = 100'000'000;
  // Largest share count whose 1e-8 quantity fits 63 bits.
  static constexpr uint64_t kMaxShares = 92'233'720'368;

  // events: the venue's event ring; ticks: the counter read for the receipt-to-
  // publication ticks (the TSC by default). The depth is asserted: the venue's
  // configuration has checked it.
  ItchL2Bridge(RingWriter* events, const ItchBridgeConfig& cfg, TickSource ticks = nullptr);
  ~ItchL2Bridge();
  ItchL2Bridge(const ItchL2Bridge&) = delete;
  ItchL2Bridge& operator=(const ItchL2Bridge&) = delete;

  // Set-up: a book for the instrument, and its symbol (up to 8 characters; an empty one
  // binds nothing) bound in the stock table. False, changing nothing, when the
  // instrument has a book already, the bridge holds kMaxBooks books, the symbol is
  // longer than 8 characters, or the symbol is new and the stock table holds
  // kMaxStocks symbols. A symbol bound before is bound to this instrument.
  bool add_instrument(uint32_t instrument, std::string_view symbol);

  // 00:00 New York time of the trading day (wall-clock ns): ITCH times count from it.
  void set_day_start(int64_t ns) noexcept { set_day(ExchangeDayBase::fixed(ns)); }
  // The day with the dates around it, so a message is dated by its own day.
  void set_day(const ExchangeDayBase& day) noexcept {
    day_ = day;
    receipt_ = day_.receipt(current_.recv_ts);
  }
  const ExchangeDayBase& day() const noexcept { return day_; }
  // Messages applied from now on are dated from midnight_ns whatever their receipt (a
  // GLIMPSE snapshot's messages, all of its own day); 0 dates them by their receipt again.
  void set_source_day(int64_t midnight_ns) noexcept { source_day_ = midnight_ns; }
  int64_t source_day() const noexcept { return source_day_; }

  // One ITCH message (sequence 0 for a snapshot's messages) received at stamp.
  void apply_message(uint64_t sequence, const uint8_t* msg, std::size_t len,
                     ItchStamp stamp) noexcept;

  // Starts loading the order-index slots the message will look up (its reference, and a
  // replacement's new one). A feed that calls this for every message of a datagram before
  // applying them overlaps those cache misses instead of taking them one after another.
  void prefetch_message(const uint8_t* msg, std::size_t len) const noexcept;

  // Level-2 deltas of the books changed since the last call (published books only).
  void publish_changed() noexcept { books_.publish_changed(); }
  // A snapshot of every book not published since the last reset; Live once the last is
  // out. False when the ring had no room for one: that book and those after it stay
  // unpublished for the next call.
  bool publish_all() noexcept;
  // Every book emptied and unpublished, the changed list emptied; announces Resyncing.
  void reset_books() noexcept;
  // A link-state event of the books (role market data); false when the ring was full
  // (counted as a lost event).
  bool emit_book_link_state(uint8_t state) noexcept;
  // The stamp that publications carry (going live stamps the moment it did).
  void set_current(ItchStamp stamp) noexcept {
    // A datagram's messages share its receipt: its dating is worked out once.
    if (stamp.recv_ts != current_.recv_ts) receipt_ = day_.receipt(stamp.recv_ts);
    current_ = stamp;
    books_.set_packet(stamp.recv_ts, stamp.tsc);
  }

  const ItchBridgeCounters& counters() const noexcept { return counters_; }
  uint64_t inconsistencies() const noexcept { return counters_.inconsistencies; }
  // Books published since the last reset.
  std::size_t books_published() const noexcept { return books_.size() - to_publish_; }
  std::size_t book_count() const noexcept { return books_.size(); }
  uint8_t last_system_event() const noexcept { return system_event_; }
  // The record of the last message applied, or null when it built none.
  const ItchRecord* decoded() const noexcept { return decoded_ != 0 ? &scratch_ : nullptr; }
  // Instrument (-1 none) and book position (kNoBook none) of a stock locate.
  int32_t locate_instrument(uint16_t locate) const noexcept { return locate_instrument_[locate]; }
  uint16_t locate_book(uint16_t locate) const noexcept { return locate_book_[locate]; }
  ItchStamp current() const noexcept { return current_; }
  uint32_t depth() const noexcept { return depth_; }

  L3BookSet& books() noexcept { return books_; }
  const L3BookSet& books() const noexcept { return books_; }
  const L3Book& book(uint16_t position) const noexcept { return books_.entry(position).book; }

 private:
  struct StockSlot {
    uint64_t key;
    int32_t instrument;  // -1 free
    uint16_t book;
    uint8_t used;
  };

  static const ItchBridgeConfig& checked(const ItchBridgeConfig& cfg) noexcept;
  static L3BookConfig book_config(const ItchBridgeConfig& cfg) noexcept;
  static uint32_t stock_home(uint64_t key) noexcept {
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 50);
  }
  const StockSlot* find_stock(uint64_t key) const noexcept;

  void stock_directory(const uint8_t* msg, uint16_t locate) noexcept;
  bool begin_record(const uint8_t* msg, uint16_t locate, uint64_t sequence,
                    ItchStamp stamp) noexcept;
  void built() noexcept;
  // The decoded record applied to its book, one per kind.
  void apply_add(uint16_t position) noexcept;
  void apply_trade(uint16_t position) noexcept;
  void apply_execute(uint16_t position) noexcept;
  void apply_cancel(uint16_t position) noexcept;
  void apply_replace(uint16_t position) noexcept;
  void push_trade(int64_t price, int64_t qty, uint64_t match, uint8_t side) noexcept;

  RingWriter* events_;
  uint8_t venue_;
  uint32_t depth_;
  TickSource ticks_;
  ExchangeDayBase day_;
  ExchangeDayBase::Receipt receipt_ = day_.receipt(0);  // of current_.recv_ts
  int64_t source_day_ = 0;
  ItchStamp current_{};
  uint8_t system_event_ = 0;
  uint8_t decoded_ = 0;
  uint8_t resyncing_ = 0;
  alignas(64) ItchRecord scratch_{};
  ItchBridgeCounters counters_{};
  std::unique_ptr<int32_t[]> locate_instrument_;  // 65,536
  std::unique_ptr<uint16_t[]> locate_book_;       // 65,536
  std::unique_ptr<StockSlot[]> stocks_;           // kStockSlots
  uint32_t stock_count_ = 0;
  L3BookSet books_;
  std::unordered_map<uint32_t, uint16_t> book_of_instrument_;  // set-up only
  std::unique_ptr<BookLevel[]> levels_;                        // 2 x depth, for snapshots
  std::size_t to_publish_ = 0;
};

}  // namespace quovix::itch
