/*
 * Matches incoming orders against resting ones and keeps the books, the order pool and the id
 * table in step. A submitted order takes a pool slot and an id entry, trades against the opposite
 * side, and then either rests on a level or gives both back. Levels link their orders by pool
 * slot, so leaving a book means fixing the level's total, unlinking, reporting, and only then
 * releasing the record. Cancels and amends find their order through the id table. Sink calls
 * happen in the middle of these steps and receive references to engine records, so their order is
 * part of the behaviour.
 */
#include "sim/server/matching_engine.hpp"

#include <cstring>
#include <new>

#include "quovix/core/buffer.hpp"

namespace quovix::sim {
namespace {

// Stands in when no sink is given, so the engine can call sink_ without a null check. The
// cancel-miss event needs no override because the base class already ignores it.
class NullSink final : public MatchingSink {
 public:
  void on_new(const BookOrder&, uint64_t) override {}
  void on_reject(const OrderRequest&, RejectReason, uint64_t) override {}
  void on_cancel(const BookOrder&, CancelReason, uint64_t) override {}
  void on_fill(const BookOrder&, const BookOrder&, int64_t, int64_t, uint64_t) override {}
  void on_level(uint32_t, uint8_t, int64_t, int64_t, uint64_t) override {}
  void on_trade(uint32_t, int64_t, int64_t, uint8_t, uint64_t, uint64_t) override {}
};

// Does the level at price cross an order of this side and limit? Market orders cross all.
bool crosses(const BookOrder& order, int64_t level_price) noexcept {
  if (order.type == kOrderMarket) return true;
  return order.side == 0 ? order.price >= level_price : order.price <= level_price;
}

}  // namespace

MatchingSink& null_matching_sink() noexcept {
  static NullSink sink;
  return sink;
}

OrderBook::OrderBook(std::size_t instruments, MatchingSink* sink)
    : instruments_(instruments == 0 ? 1 : instruments), sink_(sink != nullptr ? sink : &null_matching_sink()) {
  try {
    books_ = static_cast<InstrumentBook*>(alloc_buffer(sizeof(InstrumentBook) * instruments_, books_mapped_));
    pool_ = static_cast<BookOrder*>(alloc_buffer(sizeof(BookOrder) * kOrderPoolSize, pool_mapped_));
    ids_ = static_cast<IdSlot*>(alloc_huge_buffer(sizeof(IdSlot) * kIdTableSlots, ids_mapped_));
    stp_ = static_cast<uint8_t*>(alloc_buffer(kStpOwners * instruments_, stp_mapped_));
  } catch (...) {
    // The destructor does not run when a constructor throws, so the buffers are given back here.
    // stp_ is absent because it is the last allocation: if that one fails, there is nothing of it
    // to free.
    free_buffer(books_, books_mapped_);
    free_buffer(pool_, pool_mapped_);
    free_buffer(ids_, ids_mapped_);
    throw;
  }
  // Zeroed memory is the empty state of every book; the pool is one free list 0, 1, ....
  for (uint32_t i = 0; i < kOrderPoolSize; ++i) {
    // A free record holds the slot of the next free one in its first four bytes; the last record
    // holds kNoSlot, which marks the pool as used up.
    const uint32_t next = i + 1 < kOrderPoolSize ? i + 1 : kNoSlot;
    std::memcpy(&pool_[i], &next, sizeof next);
  }
  for (uint32_t i = 0; i < kIdTableSlots; ++i) ids_[i].pool_slot = kNoSlot;
  // Owner 1 starts with maker expiry on every instrument, for example at index 2 * 16 + 1 = 33 for
  // instrument 2. The other owners keep the zero that means None.
  for (std::size_t i = 0; i < instruments_; ++i) stp_[i * kStpOwners + 1] = static_cast<uint8_t>(StpMode::ExpireMaker);
}

OrderBook::~OrderBook() {
  free_buffer(books_, books_mapped_);
  free_buffer(pool_, pool_mapped_);
  free_buffer(ids_, ids_mapped_);
  free_buffer(stp_, stp_mapped_);
}

// Owners from 16 up have no entry in the table and therefore never get self-trade prevention.
StpMode OrderBook::stp_mode(uint32_t instrument, uint16_t owner) const noexcept {
  if (instrument >= instruments_ || owner >= kStpOwners) return StpMode::None;
  return static_cast<StpMode>(stp_[instrument * kStpOwners + owner]);
}

// ---- id table: linear probing, deletion by backward shift (no tombstones) ----

uint32_t OrderBook::id_lookup(uint64_t key) const noexcept {
  // Probing ends at the first unused slot. One always exists, because inserts stop at 114,688
  // entries out of 131,072 slots; the slot count is a power of two, so the mask wraps the index.
  uint32_t i = home_slot(key);
  while (ids_[i].used) {
    if (ids_[i].key == key) return i;
    i = (i + 1) & (kIdTableSlots - 1);
  }
  return kNoSlot;
}

uint32_t OrderBook::find(uint16_t owner, uint64_t client_key) const noexcept {
  const uint32_t i = id_lookup(id_key(owner, client_key));
  return i == kNoSlot ? kNoSlot : ids_[i].pool_slot;
}

// The key must not be in the table yet; submit and amend check that first. The entry limit is out
// of reach in normal running, since each live order has one entry and the pool holds only 65,536.
void OrderBook::id_insert(uint64_t key, uint32_t slot) noexcept {
  if (id_entries_ >= kIdTableMaxEntries) return;
  uint32_t i = home_slot(key);
  while (ids_[i].used) i = (i + 1) & (kIdTableSlots - 1);
  ids_[i] = IdSlot{key, slot, 1};
  ++id_entries_;
}

// Closes the gap so that later lookups do not stop early at it. Say slot 10 is erased, 11 holds a
// key with home 10, 12 one with home 12, and 13 is unused. At 11 the distances are 1 and 1, so the
// entry moves to 10 and the hole becomes 11; at 12 they are 0 and 1, so it stays. Slot 11 is then
// cleared.
void OrderBook::id_erase(uint64_t key) noexcept {
  uint32_t hole = id_lookup(key);
  if (hole == kNoSlot) return;
  constexpr uint32_t mask = kIdTableSlots - 1;
  for (uint32_t j = (hole + 1) & mask; ids_[j].used; j = (j + 1) & mask) {
    const uint32_t home = home_slot(ids_[j].key);
    // An entry stays when its home lies cyclically after the hole and at or before j.
    const bool stays = ((j - home) & mask) < ((j - hole) & mask);
    if (stays) continue;
    // The used flag needs no copy: the hole stays marked as used until the final one is cleared
    // after the loop.
    ids_[hole].key = ids_[j].key;
    ids_[hole].pool_slot = ids_[j].pool_slot;
    hole = j;
  }
  ids_[hole] = IdSlot{0, kNoSlot, 0};
  --id_entries_;
}

// Puts the slot at the front of the free list, so it is the next one handed out. This overwrites
// the first bytes of the record, where order_id lies, so anything needed from the order must be
// read before.
void OrderBook::free_record(uint32_t slot) noexcept {
  live_[slot >> 6] &= ~(uint64_t{1} << (slot & 63));
  std::memcpy(&pool_[slot], &free_head_, sizeof free_head_);
  free_head_ = slot;
  --live_count_;
}

void OrderBook::release(uint32_t slot, uint64_t client_key, uint16_t owner) noexcept {
  id_erase(id_key(owner, client_key));
  free_record(slot);
}

// ---- levels ----

uint32_t OrderBook::level_index(const BookSide& side, bool bid, int64_t price) noexcept {
  // The result is either the level with this price or the place to insert it, so callers must
  // compare the price themselves. With asks 105, 103, 101, price 103 gives 1 (found) and price 102
  // gives 2 (between 103 and 101).
  const uint32_t n = side.count;
  // Fast path: beyond the best level the new level goes at the end.
  if (n == 0 || (bid ? price > side.levels[n - 1].price : price < side.levels[n - 1].price)) return n;
  uint32_t lo = 0;
  uint32_t hi = n;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const int64_t p = side.levels[mid].price;
    const bool before = bid ? p < price : p > price;
    if (before) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The index must be below count, or the unsigned subtraction wraps. Regions overlap, hence
// memmove; for the best level nothing is moved.
void OrderBook::erase_level(BookSide& side, uint32_t index) noexcept {
  const uint32_t after = side.count - index - 1;
  if (after != 0) std::memmove(&side.levels[index], &side.levels[index + 1], after * sizeof(PriceLevel));
  --side.count;
}

// Leaves level.total alone, so callers subtract the quantity themselves, and it does not remove a
// level that has become empty.
void OrderBook::unlink(PriceLevel& level, BookOrder& order) noexcept {
  if (order.prev == kNoSlot) level.head = order.next;
  else pool_[order.prev].next = order.next;
  if (order.next == kNoSlot) level.tail = order.prev;
  else pool_[order.next].prev = order.prev;
  --level.count;
  order.next = kNoSlot;
  order.prev = kNoSlot;
}

// ---- submit ----

SubmitResult OrderBook::reject(const OrderRequest& request, RejectReason code, uint64_t time) noexcept {
  sink_->on_reject(request, code, time);
  SubmitResult r;
  r.status = static_cast<uint8_t>(code);
  return r;
}

// A dry run of match() that changes nothing. The sum stops growing once it covers the order, so it
// is only good for comparing with the quantity. A buy of 10 that meets 8 on a level, 3 of them its
// own under ExpireMaker, counts 5 there and needs 5 more from further crossing levels.
int64_t OrderBook::fok_liquidity(const BookOrder& order) const noexcept {
  const BookSide& opp = order.side == 0 ? books_[order.instrument].asks : books_[order.instrument].bids;
  // Orders that self-trade prevention would expire do not count, so an FOK never trades in part.
  const bool skip_own = stp_mode(order.instrument, order.owner) == StpMode::ExpireMaker;
  int64_t sum = 0;
  for (uint32_t i = opp.count; i-- > 0;) {
    const PriceLevel& level = opp.levels[i];
    if (!crosses(order, level.price)) break;
    if (!skip_own) {
      sum += level.total;
    } else {
      for (uint32_t s = level.head; s != kNoSlot; s = pool_[s].next) {
        if (pool_[s].owner != order.owner) sum += pool_[s].remaining();
      }
    }
    if (sum >= order.quantity) break;
  }
  return sum;
}

void OrderBook::match(uint32_t slot, BookOrder& order, uint64_t time) noexcept {
  InstrumentBook& book = books_[order.instrument];
  const uint8_t opp_side = order.side == 0 ? 1 : 0;
  BookSide& opp = side_of(book, opp_side);
  const bool stp = stp_mode(order.instrument, order.owner) == StpMode::ExpireMaker;
  while (order.remaining() > 0 && opp.count > 0) {
    PriceLevel& level = opp.levels[opp.count - 1];
    if (!crosses(order, level.price)) break;
    uint32_t m = level.head;
    while (m != kNoSlot && order.remaining() > 0) {
      BookOrder& maker = pool_[m];
      // Must be read now: unlink resets the maker's links, and release hands the record back to
      // the pool.
      const uint32_t next = maker.next;
      // The resting order is expired and the incoming one goes on to the next maker with its
      // quantity untouched.
      if (stp && maker.owner == order.owner) {
        level.total -= maker.remaining();
        unlink(level, maker);
        sink_->on_cancel(maker, CancelReason::SelfTrade, time);
        release(m, maker.client_key, maker.owner);
        m = next;
        continue;
      }
      const int64_t q = order.remaining() < maker.remaining() ? order.remaining() : maker.remaining();
      maker.filled += q;
      order.filled += q;
      level.total -= q;
      // Trades happen at the resting level's price: a buy limited at 105 that meets a level at 101
      // pays 101. The sink is called before a filled maker is released, while its record is still
      // intact.
      sink_->on_fill(maker, order, level.price, q, time);
      sink_->on_trade(order.instrument, level.price, q, order.side, next_trade_id_++, time);
      if (maker.filled == maker.quantity) {
        unlink(level, maker);
        release(m, maker.client_key, maker.owner);
      }
      m = next;
    }
    // One update id and one level report cover all fills at a price. An order for 10 against
    // makers of 4, 4 and 4 fills 4, 4 and 2, then reports the level once with total 2.
    ++book.update_id;
    if (level.count > 0) {
      sink_->on_level(order.instrument, opp_side, level.price, level.total, book.update_id);
    } else {
      sink_->on_level(order.instrument, opp_side, level.price, 0, book.update_id);
      --opp.count;  // the best level is the last one
    }
  }
  (void)slot;
}

// All checks up to the pool test leave the engine's state untouched, so a refusal there has
// nothing to undo. The instrument comes first because it indexes books_. A key counts as duplicate
// only while its order is live.
SubmitResult OrderBook::submit(const OrderRequest& req, uint64_t time) noexcept {
  if (req.instrument >= instruments_) return reject(req, RejectReason::InstrumentDisabled, time);
  if (req.quantity < 1) return reject(req, RejectReason::InvalidLot, time);
  if (req.type != kOrderMarket && req.price < 1) return reject(req, RejectReason::InvalidTick, time);
  if (id_lookup(id_key(req.owner, req.client_key)) != kNoSlot) return reject(req, RejectReason::DuplicateId, time);
  InstrumentBook& book = books_[req.instrument];
  if (req.type == kOrderLimitMaker) {
    const BookSide& opp = req.side == 0 ? book.asks : book.bids;
    if (opp.count > 0) {
      const int64_t best = opp.levels[opp.count - 1].price;
      // Equality counts as crossing: with the best ask at 101, a post-only buy at 101 is refused
      // and one at 100 goes on.
      if (req.side == 0 ? req.price >= best : req.price <= best) {
        return reject(req, RejectReason::PostOnlyWouldCross, time);
      }
    }
  }
  if (free_head_ == kNoSlot) return reject(req, RejectReason::PoolExhausted, time);

  const uint32_t slot = free_head_;
  BookOrder& order = pool_[slot];
  // The next free slot has to be read before the fields are filled in, because order_id occupies
  // the same bytes.
  std::memcpy(&free_head_, &order, sizeof free_head_);
  live_[slot >> 6] |= uint64_t{1} << (slot & 63);
  ++live_count_;
  order.order_id = next_order_id_++;
  order.client_key = req.client_key;
  order.price = req.type == kOrderMarket ? 0 : req.price;
  order.quantity = req.quantity;
  order.filled = 0;
  order.time = time;
  order.instrument = req.instrument;
  order.next = kNoSlot;
  order.prev = kNoSlot;
  order.owner = req.owner;
  order.side = req.side;
  order.type = req.type;
  // Market orders become IOC whatever was asked for, so the fill-or-kill check below does not
  // apply to them.
  order.time_in_force = req.type == kOrderMarket ? kTifIoc : req.time_in_force;
  id_insert(id_key(order.owner, order.client_key), slot);
  sink_->on_new(order, time);

  SubmitResult result;
  // Copied early because releasing the record overwrites the id in it.
  result.order_id = order.order_id;
  if (order.time_in_force == kTifFok && fok_liquidity(order) < order.quantity) {
    sink_->on_cancel(order, CancelReason::FokUnfillable, time);
    release(slot, order.client_key, order.owner);
    return result;
  }
  // A limit maker was already found not to cross the best opposite price, so it goes straight on
  // without matching.
  if (order.type != kOrderLimitMaker) match(slot, order, time);
  result.filled = order.filled;
  if (order.remaining() == 0) {
    release(slot, order.client_key, order.owner);
    return result;
  }
  if (order.type == kOrderMarket || order.time_in_force != kTifGtc) {
    sink_->on_cancel(order, order.type == kOrderMarket ? CancelReason::MarketRemainder : CancelReason::IocRemainder,
                     time);
    release(slot, order.client_key, order.owner);
    return result;
  }

  // GTC limit or post-only: rest at the tail of its level.
  BookSide& own = side_of(book, order.side);
  const bool bid = order.side == 0;
  const uint32_t at = level_index(own, bid, order.price);
  if (at == own.count || own.levels[at].price != order.price) {
    // Only a price that needs a new level can fail here; joining an existing level still works on
    // a full side. The order was already announced and may have traded, so its id and filled
    // quantity stay in the result beside the reject status.
    if (own.count == kMaxBookLevels) {
      OrderRequest rebuilt{order.owner,         order.client_key, order.instrument, order.side,
                           order.type,          order.time_in_force, order.price,   order.quantity};
      sink_->on_reject(rebuilt, RejectReason::VenueReject, time);
      release(slot, order.client_key, order.owner);
      result.status = static_cast<uint8_t>(RejectReason::VenueReject);
      result.resting = 0;
      return result;
    }
    const uint32_t after = own.count - at;
    // Makes room by shifting the better-priced levels up one place; a new best price goes at the
    // end and shifts nothing.
    if (after != 0) std::memmove(&own.levels[at + 1], &own.levels[at], after * sizeof(PriceLevel));
    own.levels[at] = PriceLevel{order.price, 0, kNoSlot, kNoSlot, 0};
    ++own.count;
  }
  PriceLevel& level = own.levels[at];
  // Joining at the tail gives time priority, since match() takes makers from the head.
  order.prev = level.tail;
  order.next = kNoSlot;
  if (level.tail == kNoSlot) level.head = slot;
  else pool_[level.tail].next = slot;
  level.tail = slot;
  ++level.count;
  level.total += order.remaining();
  ++book.update_id;
  sink_->on_level(order.instrument, order.side, order.price, level.total, book.update_id);
  result.resting = order.remaining();
  return result;
}

// ---- cancel, remove, amend ----

bool OrderBook::cancel(uint16_t owner, uint64_t client_key, uint64_t time) noexcept {
  const uint32_t slot = find(owner, client_key);
  if (slot == kNoSlot) {
    sink_->on_cancel_miss(owner, client_key, -1, time);
    return false;
  }
  remove(slot, pool_[slot], CancelReason::Requested, time);
  return true;
}

// If no level matches the price, the book is left alone, but the cancel is still reported and the
// record released.
void OrderBook::remove(uint32_t slot, BookOrder& order, CancelReason reason, uint64_t time) noexcept {
  InstrumentBook& book = books_[order.instrument];
  BookSide& side = side_of(book, order.side);
  const uint32_t at = level_index(side, order.side == 0, order.price);
  if (at < side.count && side.levels[at].price == order.price) {
    PriceLevel& level = side.levels[at];
    level.total -= order.remaining();
    unlink(level, order);
    ++book.update_id;
    if (level.count > 0) {
      sink_->on_level(order.instrument, order.side, level.price, level.total, book.update_id);
    } else {
      // Reported before erasing, because erase_level may slide another level into this place and
      // level.price would then be that one's.
      sink_->on_level(order.instrument, order.side, level.price, 0, book.update_id);
      erase_level(side, at);
    }
  }
  sink_->on_cancel(order, reason, time);
  release(slot, order.client_key, order.owner);
}

uint8_t OrderBook::amend(uint16_t owner, uint64_t client_key, uint64_t new_client_key, int64_t price,
                         int64_t new_remaining, uint64_t time) noexcept {
  const uint32_t slot = find(owner, client_key);
  if (slot == kNoSlot) {
    sink_->on_cancel_miss(owner, client_key, -1, time);
    OrderRequest req;
    req.owner = owner;
    req.client_key = new_client_key;
    // No order was found, so there is no instrument to name.
    req.instrument = kNoSlot;
    req.price = price;
    req.quantity = new_remaining;
    sink_->on_reject(req, RejectReason::VenueUnknownOrder, time);
    return static_cast<uint8_t>(RejectReason::VenueUnknownOrder);
  }
  BookOrder& order = pool_[slot];
  const int64_t old_remaining = order.remaining();
  InstrumentBook& book = books_[order.instrument];
  BookSide& side = side_of(book, order.side);
  const uint32_t at = level_index(side, order.side == 0, order.price);
  const bool on_level = at < side.count && side.levels[at].price == order.price;
  // Everything is checked before the first change, and a refusal here sends no event to the sink.
  // Keeping the same key is allowed; only a different key that is already live is refused.
  if (order.price != price || new_remaining < 1 || new_remaining > old_remaining || !on_level ||
      (new_client_key != client_key && find(owner, new_client_key) != kNoSlot)) {
    return static_cast<uint8_t>(RejectReason::InvalidState);
  }
  const BookOrder before = order;
  sink_->on_cancel(before, CancelReason::Amended, time);
  id_erase(id_key(owner, client_key));
  PriceLevel& level = side.levels[at];
  // The change is zero or negative. An order of 10 with 4 filled has 6 left; amended to 5, it
  // lowers the total by 1 and becomes quantity 5 with 0 filled. Its links are not touched, which
  // is what keeps its place in the queue.
  level.total += new_remaining - old_remaining;
  order.order_id = next_order_id_++;
  order.client_key = new_client_key;
  order.quantity = new_remaining;
  order.filled = 0;
  order.time = time;
  id_insert(id_key(owner, new_client_key), slot);
  // Changing only the key or order id leaves the level as it was, so no update id is spent on it.
  if (new_remaining != old_remaining) {
    ++book.update_id;
    sink_->on_level(order.instrument, order.side, price, level.total, book.update_id);
  }
  sink_->on_new(order, time);
  return 0;
}

}  // namespace quovix::sim
