// The Bybit account readers. The first input byte picks the reader and its setting, the
// rest is the text:
//   bits 0-1: 0 position-topic items, 1 wallet-topic items, 2 and 3 a wallet-balance page
//   bit 2:    linear venue (else spot)
//   bit 3:    isolated margin (else cross)
//   bit 4:    no asset list
//   bits 5-6: how full the event batch already is (0, 256 or 128 bytes left, none)
// Items ("data" arrays) go one element at a time until a non-zero status, as the frame
// handler calls them; each item's status, counters and exact event bytes are compared with
// a plain reading over the DOM parser written from the documented layouts. A refused item
// must leave the batch as it was. The page's figures are recomputed from a DOM reading.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "binance_instruments.hpp"
#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/bybit/account_readers.hpp"

using namespace quovix;
using namespace quovix::venues::bybit;
using VenueAsset = quovix::venues::AssetEntry;
using quovix::venues::BalanceValues;

namespace {

namespace dom = simdjson::dom;
namespace od = simdjson::ondemand;

constexpr uint8_t kVenue = fuzz::kBinanceVenue;
constexpr int64_t kRecvNs = 1'700'000'000'000'000'321;
constexpr uint64_t kRecvTsc = 1234;
// The time an event gets when its item has no usable time of its own; wallet events carry this one
// in all cases.
constexpr int64_t kCreationMs = 1'700'000'000'444;

// BTCUSDT 0, ETHUSDT 1, ETHBTC 2 of the venue, and BTCEUR 3 of another one.
struct State {
  // Has to stay before table and index, which point into it and are initialised from it.
  fuzz::BinanceInstruments inst;
  InstrumentTable* table = inst.table.get();
  InstrumentIndex* index = inst.index.get();
  // Coins match an entry without regard to case, but the event carries the entry's spelling: a
  // coin "BTC" is written as "btc".
  VenueAsset assets[3] = {{{'U', 'S', 'D', 'T'}, 4}, {{'b', 't', 'c'}, 3}, {{'E', 'T', 'H'}, 3}};
  od::parser parser;
  dom::parser reference;
  uint8_t* batch = static_cast<uint8_t*>(::operator new (kPrivateBatchBytes, std::align_val_t{64}));
  // Holds the batch as it was before an item, to show that earlier events were not touched.
  uint8_t* copy = static_cast<uint8_t*>(::operator new (kPrivateBatchBytes, std::align_val_t{64}));

  // Appends a copy of instrument 0 with a new id and another venue. Its base is the same as that
  // of instrument 0, so only the venue test keeps a BTC wallet row from giving it a position.
  State() {
    const uint32_t id = table->count++;
    Instrument& ins = table->instruments[id];
    ins = table->instruments[0];
    ins.id = id;
    ins.venue = kVenue + 1;
  }
};

struct Setting {
  bool linear;
  bool cross;
  bool with_assets;
};

// ---- the plain reading ----

using fuzz::unique_keys;

using fuzz::Has;
using fuzz::text;
using fuzz::text_or_empty;

// What one item alone should do: its status, the amounts it adds to the counters and the exact
// bytes it appends. The events stay empty unless the item is consumed and has something to write.
struct Outcome {
  ItemStatus status = ItemStatus::Consumed;
  PrivateStreamCounters counters;
  std::vector<uint8_t> events;
};

// The caller must keep at + 8 within the vector, as nothing is checked here.
void put64(std::vector<uint8_t>& e, std::size_t at, int64_t v) { std::memcpy(&e[at], &v, 8); }

// The 128 bytes of a position or balance event, by the layouts.
std::vector<uint8_t> event(uint8_t type, uint32_t instrument, int64_t venue_ms) {
  // Starts from zeros, so bytes no field covers are expected to be zero in the batch too.
  std::vector<uint8_t> e(128, 0);
  const uint32_t len = 128;
  std::memcpy(&e[0], &len, 4);
  e[4] = type;
  e[5] = 1;
  e[6] = kVenue;
  std::memcpy(&e[8], &instrument, 4);
  // Multiplied in 128 bits, since a large venue time would overflow 64; a result out of range is
  // written as 0.
  const __int128 ns = static_cast<__int128>(venue_ms) * 1'000'000;
  put64(e, 32, ns > INT64_MAX || ns < INT64_MIN ? 0 : static_cast<int64_t>(ns));
  put64(e, 40, kRecvNs);
  std::memcpy(&e[48], &kRecvTsc, 8);
  return e;
}

// The order of the tests is part of the expected result: each exit leaves its own status and
// counters, so an item with two faults must be judged by the first.
Outcome ref_position(const State& s, const Setting& st, const dom::object& o, uint64_t room) {
  Outcome r;
  r.status = ItemStatus::Malformed;
  std::string_view category, symbol, side, size_text, entry, updated;
  if (text(o, "category", category) != Has::Text) return r;
  r.status = ItemStatus::Consumed;
  // An item of another category is consumed before its other members are looked at, so it may lack
  // a symbol and still not be malformed.
  if (category != (st.linear ? "linear" : "spot")) {
    ++r.counters.ignored;
    return r;
  }
  r.status = ItemStatus::Malformed;
  if (text(o, "symbol", symbol) != Has::Text || text(o, "size", size_text) != Has::Text) return r;
  int64_t idx = 0;
  if (o["positionIdx"].get_int64().get(idx) != simdjson::SUCCESS) return r;
  side = text_or_empty(o, "side");
  entry = text_or_empty(o, "entryPrice");
  updated = text_or_empty(o, "updatedTime");
  // Counted from here on, so an item refused later for its size or for lack of room still adds one
  // update.
  ++r.counters.position_updates;
  r.status = ItemStatus::Consumed;
  if (idx != 0) {
    ++r.counters.hedge_positions;
    return r;
  }
  // An unknown symbol is consumed before the size is parsed: an unreadable size matters only for a
  // known one.
  const int32_t found = s.index->find(kVenue, symbol);
  if (found < 0) {
    ++r.counters.unknown_symbol;
    return r;
  }
  const DecimalResult size = parse_decimal(size_text);
  if (!size) {
    r.status = ItemStatus::Malformed;
    return r;
  }
  // Room is tested last, so a full batch refuses only items that would really write an event.
  if (room < 128) {
    ++r.counters.batch_full;
    r.status = ItemStatus::BatchFull;
    return r;
  }
  int64_t ms = kCreationMs;
  // An empty or unreadable time, or one too large for nanoseconds, is no error; the frame's
  // creation time stays.
  const DecimalResult t =
      updated.empty() ? DecimalResult::fail(DecimalError::Empty) : parse_int(updated);
  if (t && static_cast<__int128>(t.value()) * 1'000'000 <= INT64_MAX &&
      static_cast<__int128>(t.value()) * 1'000'000 >= INT64_MIN) {
    ms = t.value();
  }
  r.events = event(11, static_cast<uint32_t>(found), ms);
  // The size comes without a sign and the side gives it: "2" with "Sell" is stored as -2. Any
  // other side, an empty one included, leaves it positive.
  put64(r.events, 64, side == "Sell" ? -size.value() : size.value());
  // Unlike the size, an entry price that does not read is written as 0 and does not refuse the
  // item.
  const ParsedValue p = parse_fixed8(entry);
  put64(r.events, 72, p.ok ? p.value : 0);
  return r;
}

// An empty text 0, else rounded to 1e-8; false when it does not read.
bool amount(std::string_view t, __int128& out) {
  if (t.empty()) {
    out = 0;
    return true;
  }
  const DecimalResult r = parse_decimal_rounded(t);
  out = r ? r.value() : 0;
  return static_cast<bool>(r);
}
// Tells whether a 128-bit figure can be narrowed to the 64 bits of an event field.
bool fits(__int128 v) { return v <= INT64_MAX && v >= INT64_MIN; }

// Coin figures by the formulas; false for an unreadable amount or one past 64 bits.
bool coin_values(const dom::object& c, BalanceValues& v) {
  // Held in 128 bits, so the sums below cannot overflow before they are tested.
  __int128 wb, locked, oim, pim, bonus, eq, mm;
  if (!amount(text_or_empty(c, "walletBalance"), wb) ||
      !amount(text_or_empty(c, "locked"), locked) ||
      !amount(text_or_empty(c, "totalOrderIM"), oim) ||
      !amount(text_or_empty(c, "totalPositionIM"), pim) ||
      !amount(text_or_empty(c, "bonus"), bonus) || !amount(text_or_empty(c, "equity"), eq) ||
      !amount(text_or_empty(c, "totalPositionMM"), mm)) {
    return false;
  }
  // With a wallet balance of 100, locked 10, order margin 20, position margin 30 and bonus 5,
  // in_use is 60 and free is 35.
  const __int128 in_use = locked + oim + pim;
  const __int128 partial = locked + oim;
  const __int128 free1 = wb - in_use;
  const __int128 free = free1 - bonus;
  // The steps are tested as well as the results: a negative position margin could bring in_use
  // back into range after locked + oim had already left it.
  if (!fits(partial) || !fits(in_use) || !fits(free1) || !fits(free)) return false;
  v = BalanceValues{static_cast<int64_t>(free),
                    static_cast<int64_t>(in_use),
                    static_cast<int64_t>(wb),
                    static_cast<int64_t>(eq),
                    static_cast<int64_t>(mm),
                    0,
                    false};
  return true;
}

// The order follows the first five fields of BalanceValues: free, locked, total, equity,
// maintenance. The figures are filled by position, so the two must stay in step.
const char* const kAccountKeys[] = {"totalAvailableBalance", "totalInitialMargin",
                                    "totalWalletBalance", "totalEquity", "totalMaintenanceMargin"};

// The asset text starts at 104 and its length byte is at 112, so an asset may have at most eight
// bytes. A balance belongs to an asset rather than an instrument, and the instrument field is
// filled with 4294967295.
std::vector<uint8_t> balance(const BalanceValues& v, std::string_view asset, uint8_t flags) {
  std::vector<uint8_t> e = event(28, 4294967295u, kCreationMs);
  put64(e, 64, v.free);
  put64(e, 72, v.locked);
  put64(e, 80, v.total);
  put64(e, 88, v.equity);
  put64(e, 96, v.maintenance);
  std::memcpy(&e[104], asset.data(), asset.size());
  e[112] = static_cast<uint8_t>(asset.size());
  e[113] = flags;
  return e;
}

// Folds ASCII letters only; the sizes are compared first, so both texts can be walked with one
// index.
bool nocase_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// False when the object is outside what the comparison covers (a key given twice).
bool ref_wallet(const State& s, const Setting& st, const dom::object& o, uint64_t room,
                Outcome& r) {
  // The return value says whether the item can be compared, not whether it was accepted; that is
  // in r.status. With a key given twice the two parsers may take different values.
  if (!unique_keys(o)) return false;
  r.counters.wallet_updates = 1;
  // Stays so until the end, so each plain return of true below means a refused item, still counted
  // as one wallet update.
  r.status = ItemStatus::Malformed;
  for (const char* k : kAccountKeys) {
    std::string_view t;
    // A figure that is present but no text refuses the item in any setting, even where the figure
    // is not used.
    if (text(o, k, t) == Has::Other) return true;
  }
  dom::array coins;
  if (o["coin"].get_array().get(coins) != simdjson::SUCCESS) return true;
  // Collected apart and handed over only on success, as a refused item must leave nothing in the
  // batch, not even the coins before the bad one.
  std::vector<uint8_t> out;
  uint64_t balances = 0;
  for (const dom::element e : coins) {
    dom::object c;
    if (e.get_object().get(c) != simdjson::SUCCESS) return true;
    if (!unique_keys(c)) return false;
    for (const char* k : {"coin", "walletBalance", "locked", "equity", "totalOrderIM",
                          "totalPositionIM", "totalPositionMM", "bonus", "spotBorrow"}) {
      std::string_view t;
      // The types are checked for each coin, also for those outside the asset list and for
      // spotBorrow on the linear venue.
      if (text(c, k, t) == Has::Other) return true;
    }
    const std::string_view coin = text_or_empty(c, "coin");
    const std::string_view wb = text_or_empty(c, "walletBalance");
    if (coin.empty() || wb.empty()) return true;
    // On the spot venue a coin held is a position: balance "3" with "1" borrowed gives 2, and no
    // borrow text counts as 0.
    if (!st.linear) {
      const DecimalResult w = parse_decimal(wb);
      const std::string_view borrow = text_or_empty(c, "spotBorrow");
      const DecimalResult b = parse_decimal(borrow.empty() ? "0" : borrow);
      if (!w || !b || !fits(static_cast<__int128>(w.value()) - b.value())) return true;
      // One event for each instrument of the venue with this coin as base, in table order: ETH
      // gives two, for ETHUSDT and ETHBTC.
      for (uint32_t i = 0; i < s.table->count; ++i) {
        const Instrument& ins = s.table->instruments[i];
        if (ins.venue != kVenue || !nocase_eq({ins.base, ins.base_len}, coin)) continue;
        // Room is what was free before the item, so the bytes collected so far count too. With 128
        // left, the second ETH event does not fit and the whole item is refused.
        if (room < out.size() + 128) {
          r.counters.batch_full = 1;
          r.status = ItemStatus::BatchFull;
          return true;
        }
        std::vector<uint8_t> p = event(11, i, kCreationMs);
        put64(p, 64, w.value() - b.value());
        out.insert(out.end(), p.begin(), p.end());
      }
    }
    // Without an asset list only the positions are written, and the coin's other figures are not
    // parsed.
    if (!st.with_assets) continue;
    const VenueAsset* a = nullptr;
    for (const VenueAsset& x : s.assets) {
      if (nocase_eq({x.code, x.len}, coin)) {
        a = &x;
        break;
      }
    }
    // A coin not in the list gives no balance, and its unreadable margin figures are no reason to
    // refuse.
    if (a == nullptr) continue;
    BalanceValues v;
    if (!coin_values(c, v)) return true;
    if (room < out.size() + 128) {
      r.counters.batch_full = 1;
      r.status = ItemStatus::BatchFull;
      return true;
    }
    const std::vector<uint8_t> b = balance(v, {a->code, a->len}, 0);
    out.insert(out.end(), b.begin(), b.end());
    ++balances;
  }
  // The account's own row comes after all coins, and only with cross margin and an asset list.
  // Elsewhere the totals may be unreadable without harm to the item.
  if (st.with_assets && st.cross) {
    __int128 f[5];
    for (int i = 0; i < 5; ++i) {
      if (!amount(text_or_empty(o, kAccountKeys[i]), f[i])) return true;
    }
    if (room < out.size() + 128) {
      r.counters.batch_full = 1;
      r.status = ItemStatus::BatchFull;
      return true;
    }
    const std::vector<uint8_t> b =
        balance(BalanceValues{static_cast<int64_t>(f[0]), static_cast<int64_t>(f[1]),
                              static_cast<int64_t>(f[2]), static_cast<int64_t>(f[3]),
                              static_cast<int64_t>(f[4]), 0, false},
                "USD", 4);
    out.insert(out.end(), b.begin(), b.end());
    ++balances;
  }
  r.status = ItemStatus::Consumed;
  r.counters.balance_events = balances;
  r.events = std::move(out);
  return true;
}

// Compares raw bytes, which holds as long as the struct is nothing but 64-bit counters without
// gaps; minus relies on the same.
bool same_counters(const PrivateStreamCounters& a, const PrivateStreamCounters& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The reader adds to running counters, so an item's own share is the difference from the copy
// taken before it.
PrivateStreamCounters minus(const PrivateStreamCounters& a, const PrivateStreamCounters& b) {
  PrivateStreamCounters d;
  const auto* pa = reinterpret_cast<const uint64_t*>(&a);
  const auto* pb = reinterpret_cast<const uint64_t*>(&b);
  auto* pd = reinterpret_cast<uint64_t*>(&d);
  for (std::size_t i = 0; i < sizeof d / 8; ++i) pd[i] = pa[i] - pb[i];
  return d;
}

void fuzz_items(State& s, uint8_t control, std::string_view body) {
  const bool wallet = (control & 3) == 1;
  const Setting st{(control & 4) != 0, (control & 8) == 0, (control & 16) == 0};
  const uint32_t fill_left[] = {static_cast<uint32_t>(kPrivateBatchBytes), 256, 128, 0};
  // A control byte of 0x24 means a linear venue with cross margin and an asset list, with 256
  // bytes left: used0 is the batch size less 256.
  const uint32_t used0 = static_cast<uint32_t>(kPrivateBatchBytes) - fill_left[(control >> 5) & 3];
  const fuzz::Padded frame(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  // Gives the part counted as used a known content, so that a write into it shows.
  std::memset(s.batch, 0xEE, kPrivateBatchBytes);

  // The DOM reading first: the on-demand parser reuses its buffers.
  dom::element root;
  dom::array ref_items;
  // Without a usable DOM array the items are still read, but only the rules of the batch are
  // checked, not the contents.
  const bool compare =
      body.find('\\') == std::string_view::npos &&
      s.reference.parse(frame.data(), frame.size(), false).get(root) == simdjson::SUCCESS &&
      root.get_array().get(ref_items) == simdjson::SUCCESS;

  PrivateStreamCounters counters;
  PrivateFrameContext ctx{counters,
                          *s.index,
                          *s.table,
                          kVenue,
                          st.linear ? BybitCategory::Linear : BybitCategory::Spot,
                          kRecvNs,
                          kRecvTsc,
                          kCreationMs,
                          s.batch,
                          kPrivateBatchBytes,
                          used0,
                          used0 / 128};
  ctx.assets = st.with_assets ? s.assets : nullptr;
  ctx.asset_count = 3;
  ctx.cross_margin = st.cross ? 1 : 0;
  od::document doc;
  od::array items;
  if (s.parser.iterate(simdjson::padded_string_view(frame.data(), frame.size(),
                                                    frame.size() + fuzz::kPadding))
              .get(doc) != simdjson::SUCCESS ||
      doc.get_array().get(items) != simdjson::SUCCESS) {
    return;
  }
  // Steps along with the on-demand items, one for one, so both readings stay on the same element.
  auto ref_it = compare ? ref_items.begin() : dom::array::iterator{};
  for (auto element : items) {
    od::object item;
    if (element.get_object().get(item) != simdjson::SUCCESS) return;
    // The values before the item, needed for its share of the counters, for the room it had and
    // for the place where its events start.
    const uint32_t before_used = ctx.used, before_count = ctx.count;
    const PrivateStreamCounters before = counters;
    std::memcpy(s.copy, s.batch, kPrivateBatchBytes);
    const ItemStatus status =
        wallet ? read_wallet_update(ctx, item) : read_position_update(ctx, item);
    QUOVIX_FUZZ_CHECK(ctx.used <= kPrivateBatchBytes && ctx.used % 128 == 0);
    // Bytes and count must move together, by 128 for each event.
    QUOVIX_FUZZ_CHECK((ctx.used - before_used) == 128 * (ctx.count - before_count));
    // Events already in the batch stay as they were; a refused item takes its own back
    // (what it wrote past the used bytes is free space).
    QUOVIX_FUZZ_CHECK(std::memcmp(s.copy, s.batch, before_used) == 0);
    if (status != ItemStatus::Consumed) QUOVIX_FUZZ_CHECK(ctx.used == before_used);
    if (compare) {
      if (ref_it == ref_items.end()) return;
      dom::object o;
      // The on-demand reading has just seen an object here, so the DOM must see one too.
      QUOVIX_FUZZ_CHECK((*ref_it).get_object().get(o) == simdjson::SUCCESS);
      ++ref_it;
      Outcome want;
      bool covered = unique_keys(o);
      if (covered) {
        if (wallet) {
          // A wallet item may turn out not to be comparable only inside, when one of its coins
          // repeats a key. The room is taken from before_used, since ctx.used has already moved.
          covered = ref_wallet(s, st, o, kPrivateBatchBytes - before_used, want);
        } else {
          want = ref_position(s, st, o, kPrivateBatchBytes - before_used);
        }
      }
      if (covered) {
        QUOVIX_FUZZ_CHECK(status == want.status);
        QUOVIX_FUZZ_CHECK(same_counters(minus(counters, before), want.counters));
        QUOVIX_FUZZ_CHECK(ctx.used - before_used == want.events.size());
        QUOVIX_FUZZ_CHECK(
            want.events.empty() ||
            std::memcmp(s.batch + before_used, want.events.data(), want.events.size()) == 0);
      }
    }
    if (status != ItemStatus::Consumed) return;
  }
}

// A refused page needs only the common prefix in its text. An accepted one is read again and must
// agree in each figure, so the reader may not accept what this reading cannot follow.
void fuzz_page(State& s, std::string_view body) {
  WalletBalancePage page;
  const std::string err = parse_wallet_balance(body, page);
  QUOVIX_FUZZ_CHECK(err.empty() || err.starts_with("wallet-balance: "));
  if (!err.empty()) return;
  // Success: the figures again from a DOM reading of the first account.
  dom::element root, list0;
  // Called without the third argument, simdjson copies the text where padding is needed, so body
  // can be passed as it came.
  QUOVIX_FUZZ_CHECK(s.reference.parse(body.data(), body.size()).get(root) == simdjson::SUCCESS);
  int64_t code = -1;
  QUOVIX_FUZZ_CHECK(root["retCode"].get_int64().get(code) == simdjson::SUCCESS && code == 0);
  QUOVIX_FUZZ_CHECK(root["result"]["list"].at(0).get(list0) == simdjson::SUCCESS);
  dom::object account;
  dom::array coins;
  QUOVIX_FUZZ_CHECK(list0.get_object().get(account) == simdjson::SUCCESS);
  QUOVIX_FUZZ_CHECK(account["coin"].get_array().get(coins) == simdjson::SUCCESS);
  // The page keeps all coins, with no asset list to filter them; this equality also bounds the
  // index into page.coins below.
  QUOVIX_FUZZ_CHECK(coins.size() == page.coins.size());
  __int128 f[5];
  for (int i = 0; i < 5; ++i)
    QUOVIX_FUZZ_CHECK(amount(text_or_empty(account, kAccountKeys[i]), f[i]));
  QUOVIX_FUZZ_CHECK(page.account.free == f[0] && page.account.locked == f[1] &&
                    page.account.total == f[2] && page.account.equity == f[3] &&
                    page.account.maintenance == f[4]);
  std::size_t i = 0;
  for (const dom::element e : coins) {
    dom::object c;
    QUOVIX_FUZZ_CHECK(e.get_object().get(c) == simdjson::SUCCESS);
    BalanceValues v;
    // A coin with an unreadable figure, or with sums past 64 bits, must have refused the page, so
    // failing here is a disagreement.
    QUOVIX_FUZZ_CHECK(coin_values(c, v));
    // Rows stand in the order of the document, one for each coin.
    const WalletCoinRow& row = page.coins[i++];
    QUOVIX_FUZZ_CHECK(row.coin == text_or_empty(c, "coin") && !row.coin.empty());
    QUOVIX_FUZZ_CHECK(row.values.free == v.free && row.values.locked == v.locked &&
                      row.values.total == v.total && row.values.equity == v.equity &&
                      row.values.maintenance == v.maintenance && !row.values.has_extra);
  }
  int64_t t = 0;
  // A missing time, or one that is no integer, is read as 0 and does not refuse the page.
  QUOVIX_FUZZ_CHECK(page.time_ms == (root["time"].get_int64().get(t) == simdjson::SUCCESS ? t : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Kept for all inputs: the parsers and the batch are reused, and fuzz_items refills the batch
  // itself before each run.
  static State* state = new State;
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  // Bit 1 alone decides, so 2 and 3 both mean a page, for which the other bits have no effect.
  if ((control & 2) == 0) {
    fuzz_items(*state, control, body);
  } else {
    fuzz_page(*state, body);
  }
  return 0;
}
