/*
 * Decodes ITCH 5.0 messages, keeps an order-by-order book for each subscribed stock, and writes
 * trades, book snapshots and link states to an event ring. add_instrument records which stocks are
 * wanted; a stock directory message then ties the feed's locate number to that instrument and its
 * book, and only after that do order messages for it count. apply_message decodes into the single
 * scratch_ record, and the apply_ methods read it from there to change the book. publish_all sends
 * the first snapshot of each book, and until then its trades are held back. reset_books starts
 * that cycle again.
 */
#include "quovix/codecs/itch/itch_l2_bridge.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "quovix/core/assert.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/msg_ring.hpp"

namespace quovix::itch {
namespace {

// One entry for each value a two-byte locate can take, so a decoded locate indexes the arrays
// without a range test.
constexpr std::size_t kLocates = 65'536;

// The ITCH 5.0 length of each message type; 0 for a byte that is no type.
constexpr std::array<uint8_t, 256> make_itch_lengths() {
  std::array<uint8_t, 256> t{};
  t['S'] = 12;
  t['R'] = 39;
  t['H'] = 25;
  t['Y'] = 20;
  t['L'] = 26;
  t['V'] = 35;
  t['W'] = 12;
  t['K'] = 28;
  t['J'] = 35;
  t['h'] = 21;
  t['A'] = 36;
  t['F'] = 40;
  t['E'] = 31;
  t['C'] = 36;
  t['X'] = 23;
  t['D'] = 19;
  t['U'] = 35;
  t['P'] = 44;
  t['Q'] = 40;
  t['B'] = 19;
  t['I'] = 50;
  t['N'] = 20;
  t['O'] = 48;
  return t;
}
constexpr std::array<uint8_t, 256> kItchLength = make_itch_lengths();

// The fields lie unaligned in the message, so they are copied out with memcpy rather than read
// through a cast pointer. The swap turns network order into the order of a little-endian host.
inline uint16_t be16(const uint8_t* p) noexcept {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap16(v);
}
inline uint32_t be32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}
inline uint64_t be64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}
// The high two bytes are shifted above the low four: 00 01 00 00 00 02 gives (1 << 32) | 2 =
// 4294967298.
inline uint64_t be48(const uint8_t* p) noexcept {
  return (uint64_t{be16(p)} << 32) | be32(p + 2);
}

// Widened to 64 bits before the multiplication, which would otherwise be done on the narrower
// type.
inline int64_t itch_price(uint32_t p) noexcept {
  return static_cast<int64_t>(p) * ItchL2Bridge::kPriceScale;
}
inline int64_t itch_shares(uint64_t s) noexcept {
  return static_cast<int64_t>(s) * ItchL2Bridge::kShareScale;
}

// Kinds for the scratch record only. push_trade writes EventType::Trade over them in its ring
// copy, so they are not what a trade in the ring carries.
constexpr uint8_t kRecordAdd = 20;
constexpr uint8_t kRecordExecute = 21;
constexpr uint8_t kRecordCancel = 22;
constexpr uint8_t kRecordReplace = 23;
constexpr uint8_t kRecordTrade = 4;

}  // namespace

// The venue's configuration has refused any other depth before the bridge is built.
const ItchBridgeConfig& ItchL2Bridge::checked(const ItchBridgeConfig& cfg) noexcept {
  // The depth sizes the level buffers and bounds the snapshots, so it is asserted while the
  // members are being initialised.
  QUOVIX_ASSERT(cfg.depth >= 1 && cfg.depth <= kMaxDepth);
  return cfg;
}

L3BookConfig ItchL2Bridge::book_config(const ItchBridgeConfig& cfg) noexcept {
  L3BookConfig b;
  b.tick = kTick;
  b.price_window_ticks = cfg.price_window_ticks;
  b.max_orders = cfg.max_orders;
  b.overflow_capacity = cfg.overflow_capacity;
  return b;
}

ItchL2Bridge::ItchL2Bridge(RingWriter* events, const ItchBridgeConfig& cfg, TickSource ticks)
    : events_(events),
      venue_(checked(cfg).venue),
      depth_(cfg.depth),
      ticks_(ticks != nullptr ? ticks : &TscClock::tsc_source),
      locate_instrument_(std::make_unique<int32_t[]>(kLocates)),
      locate_book_(std::make_unique<uint16_t[]>(kLocates)),
      stocks_(std::make_unique<StockSlot[]>(kStockSlots)),
      books_(events, cfg.venue, cfg.depth, book_config(cfg), ticks_),
      levels_(std::make_unique<BookLevel[]>(std::size_t{2} * cfg.depth)) {
  // make_unique leaves zeros, and 0 is a valid instrument and a valid book position; the tables
  // must therefore be filled with explicit "none" values.
  std::fill_n(locate_instrument_.get(), kLocates, -1);
  std::fill_n(locate_book_.get(), kLocates, kNoBook);
  std::fill_n(stocks_.get(), kStockSlots, StockSlot{0, -1, kNoBook, 0});
  // What no message changes; a pushed trade stamps its own tsc and ticks in the ring.
  scratch_.header.length = kEventBytes;
  scratch_.header.version = kEventVersion;
  scratch_.header.venue = venue_;
  scratch_.header.flags = 0;
  scratch_.tsc = 0;
  scratch_.ticks = 0;
}

ItchL2Bridge::~ItchL2Bridge() = default;

const ItchL2Bridge::StockSlot* ItchL2Bridge::find_stock(uint64_t key) const noexcept {
  // Open addressing with linear probing. The mask wraps the index, which needs a power-of-two
  // table, and the loop ends only at the key or an unused slot, so one slot must stay unused.
  for (uint32_t i = stock_home(key);; i = (i + 1) & (kStockSlots - 1)) {
    const StockSlot& s = stocks_[i];
    if (s.used == 0) return nullptr;
    if (s.key == key) return &s;
  }
}

// Gives an instrument its book and, if it has a symbol, its place in the stock table. All the
// refusals come before add_book, so a false return has changed nothing. With an empty symbol the
// book exists but no directory message can map a locate to it.
bool ItchL2Bridge::add_instrument(uint32_t instrument, std::string_view symbol) {
  if (book_of_instrument_.count(instrument) != 0) return false;
  if (books_.size() >= kMaxBooks) return false;
  if (symbol.size() > 8) return false;
  uint64_t key = 0;
  StockSlot* slot = nullptr;
  if (!symbol.empty()) {
    char padded[8];
    // The feed pads stock names on the right with spaces, so "ABC" must become "ABC" and five
    // spaces before it is read as a key; otherwise it would never equal the eight bytes of a
    // directory message.
    std::memset(padded, ' ', sizeof padded);
    std::memcpy(padded, symbol.data(), symbol.size());
    key = be64(reinterpret_cast<const uint8_t*>(padded));
    uint32_t i = stock_home(key);
    for (; stocks_[i].used != 0 && stocks_[i].key != key; i = (i + 1) & (kStockSlots - 1)) {
    }
    slot = &stocks_[i];
    // The limit applies to new keys only. A symbol already present reuses its slot, which then
    // points to the newer instrument, and the count does not grow.
    if (slot->used == 0 && stock_count_ >= kMaxStocks) return false;
  }
  const uint16_t position = books_.add_book(instrument);
  book_of_instrument_.emplace(instrument, position);
  if (slot != nullptr) {
    if (slot->used == 0) ++stock_count_;
    *slot = {key, static_cast<int32_t>(instrument), position, 1};
  }
  // The new book counts as unpublished until publish_all has sent its snapshot.
  ++to_publish_;
  return true;
}

void ItchL2Bridge::stock_directory(const uint8_t* msg, uint16_t locate) noexcept {
  ++counters_.stock_directories;
  // The stock name is the eight bytes at offset 11, read the same way as the key in
  // add_instrument.
  const StockSlot* s = find_stock(be64(msg + 11));
  if (s == nullptr) {
    // The locate now names a stock no instrument subscribed to.
    locate_instrument_[locate] = -1;
    // Both arrays change together; a stale book position would let messages of another stock into
    // this book.
    locate_book_[locate] = kNoBook;
    return;
  }
  locate_instrument_[locate] = s->instrument;
  locate_book_[locate] = s->book;
  ++counters_.locates_mapped;
}

void ItchL2Bridge::prefetch_message(const uint8_t* msg, std::size_t len) const noexcept {
  // The order reference occupies bytes 11 to 18, so 19 bytes are needed to read it. A replace has
  // a second one in bytes 19 to 26, hence the 27 below.
  if (len < 19) return;
  const uint8_t type = msg[0];
  // For these types no order is looked up by the bytes at offset 11; in a cross trade, for
  // example, they are the share count.
  if (type == 'R' || type == 'S' || type == 'P' || type == 'Q') return;
  const uint16_t position = locate_book_[be16(msg + 1)];
  if (position == kNoBook) return;
  const L3Book& book = books_.entry(position).book;
  book.prefetch(be64(msg + 11));
  if (type == 'U' && len >= 27) book.prefetch(be64(msg + 19));
}

// Takes one message through filter, length check, decoding and book update. Each message is
// counted either as unsubscribed or as decoded, and a decoded one that yields no record is also
// counted under its reason.
void ItchL2Bridge::apply_message(uint64_t sequence, const uint8_t* msg, std::size_t len,
                                 ItchStamp stamp) noexcept {
  ++counters_.messages;
  const uint8_t type = len != 0 ? msg[0] : 0;
  uint16_t position = kNoBook;
  // A directory message must pass the filter because it is what maps the locate in the first
  // place, and a system event belongs to no stock.
  if (type != 'R' && type != 'S' && len >= 3) {
    position = locate_book_[be16(msg + 1)];
    // Dropped before its type and length are examined, so a damaged message on such a locate
    // counts as unsubscribed, not as malformed.
    if (position == kNoBook) {
      ++counters_.unsubscribed;
      return;
    }
    // Taken for every type that long, an add's probe starts at the same slot: one test
    // on the type here would be mispredicted as often as the types change.
    if (len >= 19) books_.book(position).prefetch(be64(msg + 11));
  }

  decoded_ = 0;
  set_current(stamp);
  ++counters_.decoded;
  if (len == 0) {
    ++counters_.malformed;
    return;
  }
  const uint8_t need = kItchLength[type];
  if (need == 0) {
    ++counters_.unknown_types;
    return;
  }
  // Longer messages pass and their extra bytes are ignored. From here the fixed offsets below are
  // within the message, and position is a real book for all types but R and S.
  if (len < need) {
    ++counters_.malformed;
    return;
  }
  const uint16_t locate = be16(msg + 1);
  // One dispatch on the type takes a message from its bytes to its book: a feed's types
  // come in no order a predictor could follow, so each further branch on them would cost.
  switch (type) {
    case 'R':
      stock_directory(msg, locate);
      return;
    case 'S':
      system_event_ = msg[11];
      return;
    case 'A':
    case 'F': {
      if (!begin_record(msg, locate, sequence, stamp)) return;
      const uint8_t indicator = msg[19];
      // Refused before built(), so a bad side is counted as malformed and never as an event.
      if (indicator != 'B' && indicator != 'S') {
        ++counters_.malformed;
        return;
      }
      ItchRecord& r = scratch_;
      r.header.type = static_cast<EventType>(kRecordAdd);
      r.reference = be64(msg + 11);
      r.side = indicator == 'B' ? L3Book::kBid : L3Book::kAsk;
      r.qty = itch_shares(be32(msg + 20));
      r.price = itch_price(be32(msg + 32));
      built();
      apply_add(position);
      return;
    }
    case 'E':
    case 'C': {
      if (!begin_record(msg, locate, sequence, stamp)) return;
      ItchRecord& r = scratch_;
      r.header.type = static_cast<EventType>(kRecordExecute);
      r.reference = be64(msg + 11);
      r.qty = itch_shares(be32(msg + 19));
      r.match = be64(msg + 23);
      // Only this type carries its own price and print flag. For a plain execution the price stays
      // 0 from begin_record, which tells apply_execute to use the resting order's price.
      if (type == 'C') {
        r.non_printable = msg[31] != 'Y' ? 1 : 0;
        r.price = itch_price(be32(msg + 32));
      }
      built();
      apply_execute(position);
      return;
    }
    // A cancel and a delete each have their case: the dispatch tells them apart, where a
    // test after it would be mispredicted as often as they alternate.
    case 'X': {
      if (!begin_record(msg, locate, sequence, stamp)) return;
      const uint32_t shares = be32(msg + 19);
      // Must not go on: apply_cancel reads a quantity of 0 as a delete, so a cancel of no shares
      // would remove the whole order.
      if (shares == 0) {
        ++counters_.no_effect;
        return;
      }
      ItchRecord& r = scratch_;
      r.header.type = static_cast<EventType>(kRecordCancel);
      r.reference = be64(msg + 11);
      r.qty = itch_shares(shares);
      built();
      apply_cancel(position);
      return;
    }
    case 'D': {
      if (!begin_record(msg, locate, sequence, stamp)) return;
      // The quantity keeps the 0 from begin_record, which makes apply_cancel take all that
      // remains.
      ItchRecord& r = scratch_;
      r.header.type = static_cast<EventType>(kRecordCancel);
      r.reference = be64(msg + 11);
      built();
      apply_cancel(position);
      return;
    }
    case 'U': {
      if (!begin_record(msg, locate, sequence, stamp)) return;
      ItchRecord& r = scratch_;
      r.header.type = static_cast<EventType>(kRecordReplace);
      r.reference = be64(msg + 11);
      // The new reference at 19 and the old one at 11 are both needed; the message has no side, so
      // apply_replace takes it from the old order.
      r.new_reference = be64(msg + 19);
      r.qty = itch_shares(be32(msg + 27));
      r.price = itch_price(be32(msg + 31));
      built();
      apply_replace(position);
      return;
    }
    case 'P': {
      if (!begin_record(msg, locate, sequence, stamp)) return;
      const uint8_t indicator = msg[19];
      if (indicator != 'B' && indicator != 'S') {
        ++counters_.malformed;
        return;
      }
      ItchRecord& r = scratch_;
      r.header.type = static_cast<EventType>(kRecordTrade);
      // The indicator names the resting (non-displayed) order's side; the flag says, as for
      // an execution, whether that order was a buy.
      r.side = indicator == 'B' ? 1 : 0;
      r.qty = itch_shares(be32(msg + 20));
      r.price = itch_price(be32(msg + 32));
      r.match = be64(msg + 36);
      built();
      apply_trade(position);
      return;
    }
    case 'Q': {
      if (!begin_record(msg, locate, sequence, stamp)) return;
      const uint64_t shares = be64(msg + 11);
      // This count is eight bytes wide where the others have four, so it is bounded before
      // itch_shares converts it to a signed value and multiplies.
      if (shares > kMaxShares) {
        ++counters_.malformed;
        return;
      }
      if (shares == 0) {
        ++counters_.no_effect;
        return;
      }
      ItchRecord& r = scratch_;
      r.header.type = static_cast<EventType>(kRecordTrade);
      r.qty = itch_shares(shares);
      r.price = itch_price(be32(msg + 27));
      r.match = be64(msg + 31);
      built();
      apply_trade(position);
      return;
    }
    default:
      ++counters_.no_effect;
      return;
  }
}

// The fields every record has; false (counted) when the locate has no instrument. Every
// field a record uses is written here or by its type; the header's constant fields and the
// reserved bytes keep what construction wrote (a memset of the whole record costs more
// than the decoding).
inline bool ItchL2Bridge::begin_record(const uint8_t* msg, uint16_t locate, uint64_t sequence,
                                       ItchStamp stamp) noexcept {
  const int32_t instrument = locate_instrument_[locate];
  if (instrument < 0) {
    ++counters_.unmapped;
    return false;
  }
  ItchRecord& r = scratch_;
  r.header.instrument = static_cast<uint32_t>(instrument);
  r.sequence = sequence;
  const uint64_t since = be48(msg + 5);
  // The message holds only nanoseconds since midnight, so 34200000000000 is 09:30. A known source
  // day is added to it; with source_day_ at 0 the date is worked out from the receipt time. The
  // sum is unsigned, where overflow is defined.
  r.exchange_ns = source_day_ == 0
                      ? ExchangeDayBase::date(receipt_, since)
                      : static_cast<int64_t>(static_cast<uint64_t>(source_day_) + since);
  r.recv_ts = stamp.recv_ts;
  // Cleared for each message because the record is reused: a delete relies on qty being 0 and an
  // execution on price being 0, and values left from the previous message would be taken as real.
  r.price = 0;
  r.qty = 0;
  r.match = 0;
  r.side = 0;
  r.non_printable = 0;
  r.reference = 0;
  r.new_reference = 0;
  return true;
}

inline void ItchL2Bridge::built() noexcept {
  ++counters_.events_built;
  decoded_ = 1;
}

inline void ItchL2Bridge::apply_add(uint16_t position) noexcept {
  const ItchRecord& r = scratch_;
  // A refused add returns before mark_changed, so its level is not reported as changed.
  if (books_.book(position).add_order(r.reference, r.side, r.price, r.qty) !=
      L3AddResult::Added) {
    ++counters_.inconsistencies;
    return;
  }
  books_.mark_changed(position, r.side, r.price, r.sequence, r.exchange_ns);
}

inline void ItchL2Bridge::apply_trade(uint16_t position) noexcept {
  const ItchRecord& r = scratch_;
  // These trades touch no order in the book, so nothing is marked. Before the book's snapshot is
  // out the trade is dropped without being counted.
  if (books_.entry(position).publishing != 0) push_trade(r.price, r.qty, r.match, r.side);
}

inline void ItchL2Bridge::apply_execute(uint16_t position) noexcept {
  const ItchRecord& r = scratch_;
  L3BookEntry& e = books_.entry(position);
  L3Book& book = e.book;
  const uint32_t at = book.find(r.reference);
  if (at == kNullHandle) {
    ++counters_.inconsistencies;
    return;
  }
  const L3Order& o = book.order(at);
  // Side and price are copied out before reduce_order, so that nothing later reads an order which
  // may no longer be there.
  const uint8_t side = o.side();
  const int64_t price = o.price;
  // Capped at what the order holds: executing 500 against a remaining 300 takes 300. The trade
  // printed below still carries the message's quantity.
  book.reduce_order(at, std::min(r.qty, o.remaining()));
  books_.mark_changed(position, side, price, r.sequence, r.exchange_ns);
  // An execution of no shares is nothing the engine could print.
  if (e.publishing != 0 && r.non_printable == 0 && r.qty != 0) {
    // The message's own price wins if it has one; an execution at 10.01 against an order resting
    // at 10.00 prints 10.01. The last argument is 1 when the resting order was a buy.
    push_trade(r.price != 0 ? r.price : price, r.qty, r.match, side == L3Book::kBid ? 1 : 0);
  }
}

inline void ItchL2Bridge::apply_cancel(uint16_t position) noexcept {
  const ItchRecord& r = scratch_;
  L3Book& book = books_.book(position);
  const uint32_t at = book.find(r.reference);
  if (at == kNullHandle) {
    ++counters_.inconsistencies;
    return;
  }
  const L3Order& o = book.order(at);
  const uint8_t side = o.side();
  const int64_t price = o.price;
  const int64_t remaining = o.remaining();
  // With 300 remaining, a cancel of 100 leaves 200, one of 400 is cut to 300, and a delete, whose
  // quantity is 0, takes all 300.
  book.reduce_order(at, r.qty != 0 ? std::min(r.qty, remaining) : remaining);
  books_.mark_changed(position, side, price, r.sequence, r.exchange_ns);
}

inline void ItchL2Bridge::apply_replace(uint16_t position) noexcept {
  const ItchRecord& r = scratch_;
  L3Book& book = books_.book(position);
  const uint32_t at = book.find(r.reference);
  if (at == kNullHandle) {
    ++counters_.inconsistencies;
    return;
  }
  const L3Order& o = book.order(at);
  const uint8_t side = o.side();
  const int64_t price = o.price;
  // The old order goes first and its level is marked at once. If the new order is then refused,
  // the removal stands and is still reported.
  book.reduce_order(at, o.remaining());
  books_.mark_changed(position, side, price, r.sequence, r.exchange_ns);
  if (book.add_order(r.new_reference, side, r.price, r.qty) != L3AddResult::Added) {
    ++counters_.inconsistencies;
    return;
  }
  // Marked a second time because the new price may be another level than the old one.
  books_.mark_changed(position, side, r.price, r.sequence, r.exchange_ns);
}

// The decoded record is copied into the ring as it stands and the trade's fields written
// over it there: no second copy of the 128 bytes on the stack.
void ItchL2Bridge::push_trade(int64_t price, int64_t qty, uint64_t match, uint8_t side) noexcept {
  uint8_t* out = events_->reserve(kEventBytes);
  // A full ring loses this trade and counts it; the book has already been updated and stays
  // correct.
  if (out == nullptr) {
    ++counters_.events_lost;
    return;
  }
  std::memcpy(out, &scratch_, sizeof scratch_);
  const uint64_t tsc = current_.tsc;
  // Ticks from receipt to now. A tsc of 0 means there is no stamp to measure from, so the result
  // is 0.
  const uint32_t ticks = tsc != 0 ? static_cast<uint32_t>(read_ticks(ticks_) - tsc) : 0;
  const auto type = EventType::Trade;
  const uint8_t flags = 0;
  const uint8_t zero16[16] = {};
  std::memcpy(out + offsetof(EventHeader, type), &type, sizeof type);
  std::memcpy(out + offsetof(EventHeader, flags), &flags, sizeof flags);
  std::memcpy(out + offsetof(ItchRecord, tsc), &tsc, sizeof tsc);
  std::memcpy(out + offsetof(ItchRecord, ticks), &ticks, sizeof ticks);
  std::memcpy(out + offsetof(ItchRecord, price), &price, sizeof price);
  std::memcpy(out + offsetof(ItchRecord, qty), &qty, sizeof qty);
  std::memcpy(out + offsetof(ItchRecord, match), &match, sizeof match);
  out[offsetof(ItchRecord, side)] = side;
  out[offsetof(ItchRecord, non_printable)] = 0;
  // One 16-byte write clears two neighbouring 8-byte fields, so the two must stay adjacent and in
  // this order.
  std::memcpy(out + offsetof(ItchRecord, reference), zero16, sizeof zero16);  // and new_reference
  // Must come after the last write to out, since the commit hands the record to the reader.
  events_->commit();
  ++counters_.trades;
}

// Sends a snapshot of each book not yet publishing, and reports the link live once none is left.
// It returns false when the ring is full; to_publish_ then still counts the rest, and the next
// call skips the books already sent and goes on from there.
bool ItchL2Bridge::publish_all() noexcept {
  const uint32_t d = depth_;
  BookLevel* bids = levels_.get();
  // levels_ holds two halves: at depth 10 the bids use entries 0 to 9 and the asks 10 to 19.
  BookLevel* asks = levels_.get() + d;
  const bool was_pending = to_publish_ != 0;
  for (std::size_t i = 0; i < books_.size() && to_publish_ != 0; ++i) {
    const auto position = static_cast<uint16_t>(i);
    L3BookEntry& e = books_.entry(position);
    if (e.publishing != 0) continue;
    const uint32_t nb = e.book.best_levels(L3Book::kBid, bids, d);
    const uint32_t na = e.book.best_levels(L3Book::kAsk, asks, d);
    // Sized by the levels actually found, so a thin or empty book takes less room than the full
    // depth.
    uint8_t* out = events_->reserve(book_event_length(nb + na));
    if (out == nullptr) {
      ++counters_.events_lost;
      return false;
    }
    BookEvent head{};
    head.header.type = EventType::BookSnapshot;
    head.header.venue = venue_;
    head.header.flags = kBookFlagSnapshot;
    head.header.instrument = e.instrument;
    head.sequence = e.last_update_id;
    head.exchange_ns = e.exchange_ns;
    head.receive_ns = current_.recv_ts;
    head.receive_tsc = current_.tsc;
    head.decode_ticks =
        current_.tsc != 0 ? static_cast<uint32_t>(read_ticks(ticks_) - current_.tsc) : 0;
    // A snapshot covers no range of updates, so first and last are the same id and there is no
    // previous one.
    head.first_update_id = e.last_update_id;
    head.last_update_id = e.last_update_id;
    head.prev_update_id = 0;
    write_book_event(out, head, bids, nb, asks, na);
    events_->commit();
    ++counters_.snapshots;
    // Done only after the commit, with the very levels just sent, so the book's published state
    // matches what the reader has.
    books_.set_published(position, bids, nb, asks, na);
    --to_publish_;
  }
  // With no books at all nothing was pending, and resyncing_ alone makes the live state follow a
  // reset. When neither holds, repeated calls emit nothing.
  if (to_publish_ == 0 && (was_pending || resyncing_ != 0)) {
    resyncing_ = 0;
    emit_book_link_state(static_cast<uint8_t>(LinkState::Live));
  }
  return to_publish_ == 0;
}

// Empties the books and queues all of them for a new snapshot. The stock table and the locate maps
// are kept, so order messages still find their books. publish_all has to run afterwards to bring
// the link back to live.
void ItchL2Bridge::reset_books() noexcept {
  books_.reset();
  to_publish_ = books_.size();
  decoded_ = 0;
  resyncing_ = 1;
  emit_book_link_state(static_cast<uint8_t>(LinkState::Resyncing));
}

bool ItchL2Bridge::emit_book_link_state(uint8_t state) noexcept {
  uint8_t* out = events_->reserve(kEventBytes);
  if (out == nullptr) {
    ++counters_.events_lost;
    return false;
  }
  LinkStateEvent ev{};
  ev.header.length = kEventBytes;
  ev.header.type = EventType::LinkState;
  ev.header.version = kEventVersion;
  ev.header.venue = venue_;
  // The state concerns the venue's whole book feed, so the event names no single instrument.
  ev.header.instrument = kNoInstrumentIndex;
  ev.wall_ns = current_.recv_ts;
  ev.tsc = current_.tsc;
  const uint32_t ticks =
      current_.tsc != 0 ? static_cast<uint32_t>(read_ticks(ticks_) - current_.tsc) : 0;
  std::memcpy(ev.word, &ticks, sizeof ticks);
  ev.state = static_cast<LinkState>(state);
  ev.link_class = LinkClass::MarketData;
  std::memcpy(out, &ev, sizeof ev);
  events_->commit();
  return true;
}

}  // namespace quovix::itch
