/*
 * Turns order commands into ready-to-send OUCH packets and keeps the two lookups that needs:
 * symbol by instrument, and UserRefNum by client order id. OuchEncoder::encode picks a writer by
 * command kind; the writer runs its checks, gets its numbers from the UserRefNumMap and fills the
 * caller's buffer behind the packet header. A refusal returns length 0 and raises one counter. The
 * number map carries state between calls: new orders and replaces add entries, later replaces and
 * cancels look them up, and they stay until remove_ref. An instrument's symbol must be bound
 * before a new order for it can be encoded.
 */
#include "venues/nasdaq/ouch_messages.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "quovix/core/buffer.hpp"
#include "quovix/venues/tables/hash_slots.hpp"

namespace quovix::venues::nasdaq {

using ouch_wire::put_be16;
using ouch_wire::put_be32;
using ouch_wire::put_be64;

namespace {

using SymbolHash = HashSlots<13>;
using RefOverflowHash = HashSlots<12>;
// The hash helper's slot count comes from its template argument (2^13 = 8192, 2^12 = 4096) and the
// arrays are sized in the header, so the two must change together or probing would not match the
// array bounds.
static_assert(SymbolHash::kSlots == kSymbolSlots);
static_assert(RefOverflowHash::kSlots == UserRefNumMap::kOverflowSlots);

// Packs the 8 characters into one integer so that symbols compare in one step: "AAPL" plus four
// blanks becomes 0x4141504C20202020. The blanks are part of the key, so an unpadded symbol would
// not match.
uint64_t symbol_key(const char* padded) noexcept {
  return ouch_wire::be64(reinterpret_cast<const uint8_t*>(padded));
}

constexpr char kHexDigits[] = "0123456789abcdef";

// The 3-byte SoupBinTCP Unsequenced Data header of a message of n bytes.
void put_packet_header(uint8_t* out, std::size_t n) noexcept {
  // The length counts the 'U' type byte but not itself: a 47-byte message is announced as 48 and
  // takes 50 bytes in the packet.
  put_be16(out, static_cast<uint16_t>(n + 1));
  out[2] = 'U';
}

}  // namespace

// ---- Symbols ------------------------------------------------------------------------

SymbolMap::SymbolMap() noexcept : symbols{}, bound{}, count(0), table{}, reserved(0) {
  // Instrument 0 is a valid id, so the zeroed slots need -1 to read as free.
  for (SymbolSlot& s : table) s.instrument = -1;
}

bool SymbolMap::bind(const char* symbol, std::size_t length, uint32_t instrument) noexcept {
  if (length < 1 || length > kSymbolBytes || instrument >= kSymbolIds) return false;
  char padded[kSymbolBytes];
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, symbol, length);
  const uint64_t key = symbol_key(padded);
  const std::size_t i = SymbolHash::place(table, key);
  if (i == SymbolHash::kSlots) return false;
  // The entry limit applies to new symbols alone; one already in the table can be bound again even
  // when the table is at its limit.
  if (table[i].used == 0) {
    if (count >= kSymbolMaxEntries) return false;
    table[i].key = key;
    table[i].used = 1;
    ++count;
  }
  table[i].instrument = static_cast<int32_t>(instrument);
  std::memcpy(symbols[instrument], padded, sizeof padded);
  bound[instrument] = 1;
  return true;
}

int32_t SymbolMap::lookup(const char* symbol8) const noexcept {
  const std::size_t i = SymbolHash::find(table, symbol_key(symbol8));
  return i == SymbolHash::kSlots ? -1 : table[i].instrument;
}

const char* SymbolMap::symbol_of(uint32_t instrument) const noexcept {
  return instrument < kSymbolIds && bound[instrument] != 0 ? symbols[instrument] : nullptr;
}

int32_t instrument_for_symbol(const SymbolMap& map, const char* symbol8) noexcept {
  return map.lookup(symbol8);
}

// Digits come out lowest first and are copied back in reverse. The do-while makes 0 yield the
// single digit "0", and 20 places are enough for the largest 64-bit value.
uint8_t decimal_text(uint8_t* dest, uint64_t value) noexcept {
  char digits[20];
  uint8_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::memset(dest, 0, 40);
  for (uint8_t i = 0; i < n; ++i) dest[i] = static_cast<uint8_t>(digits[n - 1 - i]);
  dest[40] = n;
  return n;
}

// ---- UserRefNums --------------------------------------------------------------------

UserRefNumMap::UserRefNumMap() {
  constexpr std::size_t kDirectBytes = kDirectSlots * sizeof(DirectSlot);
  constexpr std::size_t kOverflowBytes = kOverflowSlots * sizeof(OverflowSlot);
  // Layout: forward direct, reverse direct, forward overflow, reverse overflow. Nothing here
  // writes the slots, and key 0 marks a free one, so the block has to arrive zero-filled.
  block_ = alloc_huge_buffer(2 * (kDirectBytes + kOverflowBytes), block_len_);
  auto* p = static_cast<uint8_t*>(block_);
  forward_.direct = reinterpret_cast<DirectSlot*>(p);
  reverse_.direct = reinterpret_cast<DirectSlot*>(p + kDirectBytes);
  forward_.overflow = reinterpret_cast<OverflowSlot*>(p + 2 * kDirectBytes);
  reverse_.overflow = reinterpret_cast<OverflowSlot*>(p + 2 * kDirectBytes + kOverflowBytes);
}

UserRefNumMap::~UserRefNumMap() { free_buffer(block_, block_len_); }

// Doesn't look for an existing entry, so the caller must know the key is absent; assign makes sure
// with a find first. Keys 5 and 131,077 (5 + 2^17) both map to direct slot 5, so the second goes
// to the overflow table.
bool UserRefNumMap::insert(Direction& d, uint64_t key, uint64_t value) noexcept {
  DirectSlot& slot = d.direct[key & (kDirectSlots - 1)];
  if (slot.key == 0) {
    slot = DirectSlot{key, value};
    ++d.count;
    return true;
  }
  if (d.overflow_count >= kOverflowMax) return false;
  const std::size_t i = RefOverflowHash::place(d.overflow, key);
  if (i == RefOverflowHash::kSlots) return false;
  d.overflow[i] = OverflowSlot{key, value, 1, {}};
  ++d.count;
  ++d.overflow_count;
  return true;
}

uint64_t UserRefNumMap::find(const Direction& d, uint64_t key) noexcept {
  if (key == 0) return 0;
  const DirectSlot& slot = d.direct[key & (kDirectSlots - 1)];
  if (slot.key == key) return slot.value;
  // An overflow key stays there even after its direct slot is freed, so a direct miss, on an empty
  // slot too, is final only when the overflow table is empty.
  if (d.overflow_count == 0) return 0;
  const std::size_t i = RefOverflowHash::find(d.overflow, key);
  return i == RefOverflowHash::kSlots ? 0 : d.overflow[i].value;
}

void UserRefNumMap::erase(Direction& d, uint64_t key) noexcept {
  // Key 0 would match a free direct slot and the count would drop for an entry that never existed.
  if (key == 0) return;
  DirectSlot& slot = d.direct[key & (kDirectSlots - 1)];
  if (slot.key == key) {
    slot = DirectSlot{};
    --d.count;
    return;
  }
  if (d.overflow_count != 0 && RefOverflowHash::erase(d.overflow, key)) {
    --d.count;
    --d.overflow_count;
  }
}

// An id that already has a number gets the same one back and uses up nothing. For a new id, both
// directions are filled before next_ moves on, so a failed attempt leaves the number for the next
// call.
uint32_t UserRefNumMap::assign(uint64_t client_order_id) noexcept {
  const auto held = static_cast<uint32_t>(find(forward_, client_order_id));
  if (held != 0) return held;
  if (client_order_id == 0 || next_ == 0) return 0;
  const uint32_t ref = next_;
  if (!insert(forward_, client_order_id, ref)) return 0;
  if (!insert(reverse_, ref, client_order_id)) {
    // Undoes the forward entry so that the two directions keep holding the same pairs.
    erase(forward_, client_order_id);
    return 0;
  }
  ++next_;  // wraps to 0 after the last number: no more assignments
  if (kept_ != nullptr) {
    // Day and number share one 64-bit word, so a reader sees them change together: day 3 with
    // number 7 is stored as 3 * 2^32 + 7.
    std::atomic_ref<int64_t>(*kept_).store(static_cast<int64_t>(kept_day_ << 32 | ref),
                                           std::memory_order_relaxed);
  }
  return ref;
}

uint32_t UserRefNumMap::user_ref_of(uint64_t client_order_id) const noexcept {
  return static_cast<uint32_t>(find(forward_, client_order_id));
}

uint64_t UserRefNumMap::client_id_of(uint32_t user_ref) const noexcept {
  return find(reverse_, user_ref);
}

void UserRefNumMap::remove_ref(uint32_t user_ref) noexcept {
  // The id has to be read before the reverse entry goes, as that entry is what leads to the
  // forward one.
  const uint64_t id = find(reverse_, user_ref);
  if (id == 0) return;
  erase(forward_, id);
  erase(reverse_, user_ref);
}

void UserRefNumMap::keep_last_in(int64_t* word, uint32_t day) noexcept {
  kept_ = word;
  kept_day_ = day;
  const auto kept = static_cast<uint64_t>(std::atomic_ref<int64_t>(*word).load());
  if (kept >> 32 != day) return;  // another day's: the port numbers afresh
  const auto last = static_cast<uint32_t>(kept);
  // Adding 1 here would wrap to 0, which raise_next ignores, so the used-up state is set directly.
  if (last == UINT32_MAX) {
    next_ = 0;
  } else {
    raise_next(last + 1);
  }
}

void UserRefNumMap::raise_next(uint32_t next) noexcept {
  // Once the numbers ran out (next_ 0) nothing raises them again.
  if (next_ != 0 && next > next_) next_ = next;
}

// ---- Order entry --------------------------------------------------------------------

void write_clordid(uint8_t* out, uint64_t client_order_id, uint64_t trigger_sequence) noexcept {
  // Trigger 42 gives "T0000000000042". With trigger 0, or one above 13 digits, the id is used
  // instead: 255 gives "qv0000000000ff". Ids that differ only above bit 47 get the same text.
  if (trigger_sequence >= 1 && trigger_sequence <= kMaxTriggerSequence) {
    out[0] = 'T';
    for (int i = 13; i >= 1; --i, trigger_sequence /= 10) {
      out[i] = static_cast<uint8_t>('0' + trigger_sequence % 10);
    }
    return;
  }
  out[0] = 'q';
  out[1] = 'v';
  uint64_t v = client_order_id & 0xFFFF'FFFF'FFFFull;
  for (int i = 13; i >= 2; --i, v >>= 4) out[i] = static_cast<uint8_t>(kHexDigits[v & 15]);
}

OuchEncoder::OuchEncoder() = default;

void OuchEncoder::set_firm(std::string_view firm) noexcept {
  // Fills only the first four bytes, cutting a longer firm; the order attributes in bytes 4 to 7
  // stay as they are.
  for (std::size_t i = 0; i < 4; ++i) block_[i] = i < firm.size() ? firm[i] : ' ';
}

OuchEncoded OuchEncoder::encode(const OrderCommandView& cmd, uint64_t trigger_sequence,
                                uint8_t* out) noexcept {
  switch (cmd.kind) {
    case 0:
      return encode_new(cmd, trigger_sequence, out);
    case 1:
      return encode_cancel(cmd, out);
    default:
      return encode_replace(cmd, trigger_sequence, out);
  }
}

bool OuchEncoder::price_qty_ok(int64_t price, int64_t qty) noexcept {
  // The wire carries whole shares and steps of 0.0001, so anything finer is refused rather than
  // rounded: 150,000,000 (1.5 shares) fails, and so does a price of 1,234,500 (0.012345). The
  // share limit also keeps the later cast to 32 bits exact.
  const bool ok = qty > 0 && qty % kShareUnits == 0 && qty / kShareUnits <= kMaxShares &&
                  price > 0 && price % kPriceStep == 0 && price <= kMaxPrice;
  if (!ok) ++counters_.bad_price_or_qty;
  return ok;
}

OuchEncoded OuchEncoder::encode_new(const OrderCommandView& cmd, uint64_t trigger,
                                    uint8_t* out) noexcept {
  const OuchEncoded failed{0, 0, RejectReason::VenueReject, kEncodingFailed};
  if (cmd.order_type == 1) {
    ++counters_.market_refused;
    return failed;
  }
  const char* symbol = symbols_.symbol_of(cmd.instrument);
  if (symbol == nullptr) {
    ++counters_.no_symbol;
    return failed;
  }
  if (!price_qty_ok(cmd.price, cmd.qty)) return failed;
  if (order_table_full()) {
    ++counters_.table_full;
    return OuchEncoded{0, 0, RejectReason::OrderTableFull, kOrderTableFullText};
  }
  // Assigned after the other checks so that a refused order takes no number and leaves no entry in
  // the map. Nothing can fail from here on.
  const uint32_t ref = refs_.assign(cmd.client_order_id);
  if (ref == 0) {
    ++counters_.assign_failed;
    return failed;
  }

  const auto shares = static_cast<uint32_t>(cmd.qty / kShareUnits);
  uint8_t* m = out + kSoupPacketHeader;
  m[0] = 'O';
  put_be32(m + 1, ref);
  m[5] = cmd.side != 0 ? 'S' : 'B';
  put_be32(m + 6, shares);
  std::memcpy(m + 10, symbol, kSymbolBytes);
  // A price of 15.00 is 1,500,000,000 in the command and 150,000 on the wire.
  put_be64(m + 18, static_cast<uint64_t>(cmd.price / kPriceStep));
  m[26] = cmd.time_in_force == 1 || cmd.time_in_force == 2 ? '3' : '0';
  std::memcpy(m + 27, block_ + 4, 4);
  write_clordid(m + 31, cmd.client_order_id, trigger);
  std::size_t n = kEnterOrderBytes;
  if (std::memcmp(block_, "    ", 4) != 0) {
    // An element's length byte counts its tag and value but not itself: 5 here, though the element
    // takes 6 bytes.
    m[n] = 5;
    m[n + 1] = 0x02;
    std::memcpy(m + n + 2, block_, 4);
    n += 6;
  }
  if (cmd.time_in_force == 2) {  // fill-or-kill: IOC with the whole quantity as minimum
    m[n] = 5;
    m[n + 1] = 0x03;
    put_be32(m + n + 2, shares);
    n += 6;
  }
  if (cmd.order_type == 2) {
    m[n] = 2;
    m[n + 1] = 0x0c;
    m[n + 2] = 'P';
    n += 3;
  }
  // Known only once the optional elements are in. With a firm and fill-or-kill, n is 59, the
  // appendage length 12 and the packet 62 bytes.
  put_be16(m + 45, static_cast<uint16_t>(n - kEnterOrderBytes));
  put_packet_header(out, n);
  ++counters_.encoded;
  return OuchEncoded{static_cast<uint32_t>(kSoupPacketHeader + n), ref, RejectReason::None, {}};
}

OuchEncoded OuchEncoder::encode_replace(const OrderCommandView& cmd, uint64_t trigger,
                                        uint8_t* out) noexcept {
  const OuchEncoded failed{0, 0, RejectReason::UnknownOrder, kEncodingFailed};
  if (!price_qty_ok(cmd.price, cmd.qty)) return failed;
  // The original keeps its own entry beside the new one, so both count towards the order table
  // limit until remove_ref is called for them.
  const uint32_t original = refs_.user_ref_of(cmd.orig_client_order_id);
  if (original == 0) {
    ++counters_.unknown_user_ref;
    return failed;
  }
  if (order_table_full()) {
    ++counters_.table_full;
    return OuchEncoded{0, 0, RejectReason::OrderTableFull, kOrderTableFullText};
  }
  const uint32_t ref = refs_.assign(cmd.client_order_id);
  if (ref == 0) {
    ++counters_.assign_failed;
    return failed;
  }
  uint8_t* m = out + kSoupPacketHeader;
  m[0] = 'U';
  put_be32(m + 1, original);
  put_be32(m + 5, ref);
  put_be32(m + 9, static_cast<uint32_t>(cmd.qty / kShareUnits));
  put_be64(m + 13, static_cast<uint64_t>(cmd.price / kPriceStep));
  m[21] = static_cast<uint8_t>(replace_tif_);
  m[22] = static_cast<uint8_t>(block_[4]);  // display
  m[23] = static_cast<uint8_t>(block_[6]);  // intermarket sweep eligibility
  write_clordid(m + 24, cmd.client_order_id, trigger);
  put_be16(m + 38, 0);
  put_packet_header(out, kReplaceOrderBytes);
  ++counters_.encoded;
  return OuchEncoded{
      static_cast<uint32_t>(kSoupPacketHeader + kReplaceOrderBytes), ref, RejectReason::None, {}};
}

// Has no order table check, since a cancel adds no entry; orders can still be cancelled when the
// table is full.
OuchEncoded OuchEncoder::encode_cancel(const OrderCommandView& cmd, uint8_t* out) noexcept {
  const uint32_t ref = refs_.user_ref_of(cmd.client_order_id);
  if (ref == 0) {
    ++counters_.unknown_user_ref;
    return OuchEncoded{0, 0, RejectReason::UnknownOrder, kEncodingFailed};
  }
  uint8_t* m = out + kSoupPacketHeader;
  m[0] = 'X';
  put_be32(m + 1, ref);
  put_be32(m + 5, 0);
  put_be16(m + 9, 0);
  put_packet_header(out, kCancelOrderBytes);
  ++counters_.encoded;
  return OuchEncoded{
      static_cast<uint32_t>(kSoupPacketHeader + kCancelOrderBytes), ref, RejectReason::None, {}};
}

}  // namespace quovix::venues::nasdaq
