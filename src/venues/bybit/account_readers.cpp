/*
 * Turns Bybit position items, wallet items and the wallet-balance reply into amounts in units of
 * 1e-8. The topic readers reserve room in the batch held by the context, write an event there and
 * then commit it, which is what makes it count. Wallet items and the reply page share
 * wallet_coin_values and wallet_account_values, so the same texts give the same balances on both
 * paths. The wallet reader commits events while it is still parsing, so it saves the batch
 * position first and returns to it when the item is refused.
 */
#include "venues/bybit/account_readers.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "private_item_fields.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "quovix/venues/events/user_event_layout.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "quovix/venues/text/json_read.hpp"
#include "quovix/venues/text/nocase_match.hpp"
#include "venues/bybit/replies.hpp"

namespace quovix::venues::bybit {
namespace {

namespace od = simdjson::ondemand;
namespace dom = simdjson::dom;
using json::Got;
using simdjson::SUCCESS;

// An empty text is 0; anything else must read (rounded to 1e-8).
bool acct_amount(std::string_view text, int64_t& out) noexcept {
  if (text.empty()) {
    out = 0;
    return true;
  }
  const DecimalResult r = parse_decimal_rounded(text);
  if (!r) return false;
  out = r.value();
  return true;
}

// A coin's events: spot position events for the instruments it is the base of, then its
// balance event when the venue trades it.
ItemStatus acct_coin_events(PrivateFrameContext& ctx, const WalletCoinFields& f) noexcept {
  // Only a spot venue derives positions from the wallet; in other categories they come from
  // read_position_update.
  if (ctx.category == BybitCategory::Spot) {
    const DecimalResult wallet = parse_decimal(f.wallet_balance);
    const DecimalResult borrow = parse_decimal(f.spot_borrow.empty() ? "0" : f.spot_borrow);
    int64_t size = 0;
    // Borrowed coins count against the holding, so the size can be negative: walletBalance "1.5"
    // with spotBorrow "2" gives 150000000 - 200000000 = -50000000, a position of -0.5.
    if (!wallet || !borrow || __builtin_sub_overflow(wallet.value(), borrow.value(), &size)) {
      return ItemStatus::Malformed;
    }
    const uint32_t n =
        ctx.instruments.count < kMaxInstruments ? ctx.instruments.count : kMaxInstruments;
    // The loop does not stop at the first match, since one coin can be the base of several
    // instruments and each needs its own event. The index i is also the instrument number written
    // into the stamp.
    for (uint32_t i = 0; i < n; ++i) {
      const Instrument& ins = ctx.instruments.instruments[i];
      // The stored length is capped at the array's size, so the view cannot run past base.
      if (ins.venue != ctx.venue ||
          !iequals({ins.base, ins.base_len < sizeof ins.base ? ins.base_len : sizeof ins.base},
                   f.coin)) {
        continue;
      }
      uint8_t* out = item_detail::item_reserve(ctx, kEventBytes);
      // Events of earlier instruments are already committed at this point; read_wallet_update
      // takes them back.
      if (out == nullptr) return ItemStatus::BatchFull;
      const StreamStamp at{ctx.venue, i, item_detail::item_ms_to_ns(ctx.creation_ms),
                                    ctx.receive_ns, ctx.receive_tsc};
      write_position_event(out, at, size, 0);
      item_detail::item_commit(ctx, kEventBytes);
    }
  }
  // Without an asset list, or for a coin not on it, the position events above stand and no balance
  // event follows.
  if (ctx.assets == nullptr) return ItemStatus::Consumed;
  const AssetEntry* asset = find_asset(ctx.assets, ctx.asset_count, f.coin);
  if (asset == nullptr) return ItemStatus::Consumed;
  BalanceValues values;
  if (!wallet_coin_values(f, values)) return ItemStatus::Malformed;
  // The event carries the list's spelling of the asset, not the text the venue sent.
  const std::string_view code(asset->code,
                              asset->len < sizeof asset->code ? asset->len : sizeof asset->code);
  return push_balance_event(ctx, code, values, 0) == 0 ? ItemStatus::Consumed
                                                       : ItemStatus::BatchFull;
}

// A string member; absent or of another type is the empty text.
std::string_view acct_dom_text(const dom::object& o, const char* key) noexcept {
  std::string_view s;
  return o.at_key(key).get_string().get(s) == SUCCESS ? s : std::string_view{};
}

}  // namespace

ItemStatus read_position_update(PrivateFrameContext& ctx, od::object& item) noexcept {
  std::string_view category;
  if (json::text(item, "category", category) != Got::Yes) return ItemStatus::Malformed;
  // The category is judged before the other members are read, so an item of another category is
  // counted and skipped even if the rest of it would not read.
  if (category != category_text(ctx.category)) {
    ++ctx.counters.ignored;
    return ItemStatus::Consumed;
  }
  std::string_view symbol, side, size_text, entry_text;
  if (json::text(item, "symbol", symbol) != Got::Yes) return ItemStatus::Malformed;
  if (!item_detail::item_optional_text(item, "side", side)) return ItemStatus::Malformed;
  if (json::text(item, "size", size_text) != Got::Yes) return ItemStatus::Malformed;
  // A quoted "0" is no index: a one-way position is told by the number alone.
  int64_t position_idx = 0;
  if (json::int64(item, "positionIdx", position_idx) != Got::Yes) return ItemStatus::Malformed;
  if (!item_detail::item_optional_text(item, "entryPrice", entry_text)) {
    return ItemStatus::Malformed;
  }
  int64_t venue_ms = 0;
  if (!item_detail::item_venue_ms(ctx, item, "updatedTime", venue_ms)) {
    return ItemStatus::Malformed;
  }
  // Counted once the members have been read, so hedge-mode and unknown-symbol items are included,
  // but items of another category are not.
  ++ctx.counters.position_updates;
  if (position_idx != 0) {
    ++ctx.counters.hedge_positions;
    return ItemStatus::Consumed;
  }
  const int32_t found = ctx.symbols.find(ctx.venue, symbol);
  if (found < 0) {
    ++ctx.counters.unknown_symbol;
    return ItemStatus::Consumed;
  }
  // The size is parsed only for a known symbol; an unreadable size on an unknown one is still
  // Consumed.
  const DecimalResult size = parse_decimal(size_text);
  if (!size) return ItemStatus::Malformed;
  uint8_t* out = item_detail::item_reserve(ctx, kEventBytes);
  if (out == nullptr) return ItemStatus::BatchFull;
  // The entry price is secondary: a text that does not read gives 0 instead of refusing the item,
  // unlike the size.
  const ParsedValue entry = parse_fixed8(entry_text);
  const StreamStamp at{ctx.venue, static_cast<uint32_t>(found),
                                item_detail::item_ms_to_ns(venue_ms), ctx.receive_ns,
                                ctx.receive_tsc};
  // The venue sends the size unsigned and the direction in side. "Sell" with "0.25" gives
  // -25000000; any other side, the empty one included, keeps the size as it reads.
  write_position_event(out, at, side == "Sell" ? -size.value() : size.value(),
                                entry.ok ? entry.value : 0);
  item_detail::item_commit(ctx, kEventBytes);
  return ItemStatus::Consumed;
}

// Walks the members once in the order they arrive and stores each known one through a pointer
// table; unknown keys are passed over. out is cleared first, so a key that is absent stays an
// empty text.
bool read_wallet_coin(od::value& element, WalletCoinFields& out) noexcept {
  out = WalletCoinFields{};
  od::object o;
  if (element.get_object().get(o) != SUCCESS) return false;
  std::string_view* const slots[] = {&out.coin,        &out.wallet_balance, &out.locked,
                                     &out.equity,      &out.order_im,       &out.position_im,
                                     &out.position_mm, &out.bonus,          &out.spot_borrow};
  // kKeys[k] names the text that slots[k] receives, so both tables must keep the same order and
  // length. A new key also needs a free bit in seen, which has 16 bits for the nine keys here.
  constexpr std::string_view kKeys[] = {
      "coin",         "walletBalance",   "locked",          "equity",
      "totalOrderIM", "totalPositionIM", "totalPositionMM", "bonus",
      "spotBorrow"};
  uint16_t seen = 0;
  for (auto member : o) {
    od::field field;
    std::string_view key;
    if (std::move(member).get(field) != SUCCESS || field.unescaped_key().get(key) != SUCCESS) {
      return false;
    }
    for (std::size_t k = 0; k < sizeof kKeys / sizeof kKeys[0]; ++k) {
      if (key != kKeys[k]) continue;
      // A key given twice has no one meaning.
      if ((seen & (1u << k)) != 0) return false;
      seen = static_cast<uint16_t>(seen | (1u << k));
      // A JSON null is no string either, so it refuses the element, whereas leaving the key out is
      // accepted.
      if (field.value().get_string().get(*slots[k]) != SUCCESS) return false;
      break;
    }
  }
  return true;
}

// Parses all texts into locals and assigns out only at the end, so a failed call leaves the
// caller's values untouched.
bool wallet_coin_values(const WalletCoinFields& f, BalanceValues& out) noexcept {
  int64_t wallet = 0, locked = 0, order_im = 0, position_im = 0, bonus = 0;
  BalanceValues v;
  if (!acct_amount(f.wallet_balance, wallet) || !acct_amount(f.locked, locked) ||
      !acct_amount(f.order_im, order_im) || !acct_amount(f.position_im, position_im) ||
      !acct_amount(f.bonus, bonus) || !acct_amount(f.equity, v.equity) ||
      !acct_amount(f.position_mm, v.maintenance)) {
    return false;
  }
  // locked must be summed in full before free is derived from it. With wallet 10, locked 1, order
  // margin 2, position margin 3 and bonus 0.5, locked becomes 6 and free 3.5. free is not held at
  // zero: wallet 1 with position margin 2 gives -1.
  if (__builtin_add_overflow(locked, order_im, &v.locked) ||
      __builtin_add_overflow(v.locked, position_im, &v.locked) ||
      __builtin_sub_overflow(wallet, v.locked, &v.free) ||
      __builtin_sub_overflow(v.free, bonus, &v.free)) {
    return false;
  }
  v.total = wallet;
  out = v;
  return true;
}

// Here free and locked are the venue's own account figures, taken as sent; nothing is derived or
// checked against the total.
bool wallet_account_values(const WalletAccountTexts& t, BalanceValues& out) noexcept {
  BalanceValues v;
  if (!acct_amount(t.available, v.free) || !acct_amount(t.initial_margin, v.locked) ||
      !acct_amount(t.wallet_balance, v.total) || !acct_amount(t.equity, v.equity) ||
      !acct_amount(t.maintenance, v.maintenance)) {
    return false;
  }
  out = v;
  return true;
}

uint8_t push_balance_event(PrivateFrameContext& ctx, std::string_view asset,
                           const BalanceValues& values, uint8_t flags) noexcept {
  // Room is reserved before the record is built, so a full batch returns with nothing written.
  uint8_t* out = item_detail::item_reserve(ctx, kEventBytes);
  if (out == nullptr) return 1;
  BalanceRecord ev;
  make_venue_event(ev, VenueId{ctx.venue}, asset, values, ctx.creation_ms, flags);
  // The frame's receipt, not the time the row was made.
  stamp_receipt(&ev, ctx.receive_ns, ctx.receive_tsc);
  std::memcpy(out, &ev, sizeof ev);
  item_detail::item_commit(ctx, kEventBytes);
  ++ctx.counters.balance_events;
  return 0;
}

ItemStatus read_wallet_update(PrivateFrameContext& ctx, od::object& item) noexcept {
  ++ctx.counters.wallet_updates;
  // A refused entry takes back what it wrote: the handler must not publish half an entry.
  const uint32_t used0 = ctx.used, count0 = ctx.count;
  const uint64_t balances0 = ctx.counters.balance_events;
  // Restoring used and count drops all events this item committed, and balance_events goes back
  // with them. wallet_updates is not restored, so refused items stay counted there.
  auto refuse = [&](ItemStatus s) noexcept {
    ctx.used = used0;
    ctx.count = count0;
    ctx.counters.balance_events = balances0;
    return s;
  };
  WalletAccountTexts account;
  std::string_view* const slots[] = {&account.equity, &account.wallet_balance,
                                     &account.initial_margin, &account.available,
                                     &account.maintenance};
  constexpr std::string_view kKeys[] = {"totalEquity", "totalWalletBalance", "totalInitialMargin",
                                        "totalAvailableBalance", "totalMaintenanceMargin"};
  uint8_t seen = 0;
  bool coins_read = false;
  // JSON members may come in any order, so the account texts are only collected here and the
  // account row is written after the loop, behind the coin rows.
  for (auto member : item) {
    od::field field;
    std::string_view key;
    if (std::move(member).get(field) != SUCCESS || field.unescaped_key().get(key) != SUCCESS) {
      return refuse(ItemStatus::Malformed);
    }
    if (key == "coin") {
      od::array coins;
      // A second "coin" array is refused, as it would report the coins twice.
      if (coins_read || field.value().get_array().get(coins) != SUCCESS) {
        return refuse(ItemStatus::Malformed);
      }
      for (auto element : coins) {
        od::value v;
        WalletCoinFields f;
        // The tests run left to right: f is looked at only after read_wallet_coin has filled it.
        // An empty walletBalance is refused here, although wallet_coin_values would take it as 0.
        if (std::move(element).get(v) != SUCCESS || !read_wallet_coin(v, f) || f.coin.empty() ||
            f.wallet_balance.empty()) {
          return refuse(ItemStatus::Malformed);
        }
        const ItemStatus s = acct_coin_events(ctx, f);
        if (s != ItemStatus::Consumed) return refuse(s);
      }
      coins_read = true;
      continue;
    }
    for (std::size_t k = 0; k < sizeof kKeys / sizeof kKeys[0]; ++k) {
      if (key != kKeys[k]) continue;
      if ((seen & (1u << k)) != 0 || field.value().get_string().get(*slots[k]) != SUCCESS) {
        return refuse(ItemStatus::Malformed);
      }
      seen = static_cast<uint8_t>(seen | (1u << k));
      break;
    }
  }
  // An empty "coin" array passes, because the flag records that the array was present, not that it
  // held anything.
  if (!coins_read) return refuse(ItemStatus::Malformed);
  // The account amounts are parsed only when the row is wanted; otherwise a total that does not
  // read goes unnoticed. Absent totals become 0.
  if (ctx.assets != nullptr && ctx.cross_margin != 0) {
    BalanceValues values;
    if (!wallet_account_values(account, values)) return refuse(ItemStatus::Malformed);
    if (push_balance_event(ctx, "USD", values, kBalanceRowAccount) != 0) {
      return refuse(ItemStatus::BatchFull);
    }
  }
  return ItemStatus::Consumed;
}

// Stops at the first error and returns its text; rows read before it stay in page. The parser is
// local and the texts are views into its document, so whatever outlives the call has to be copied
// into page.
std::string parse_wallet_balance(std::string_view body, WalletBalancePage& page) {
  page = WalletBalancePage{};
  dom::parser parser;
  dom::element root, result;
  std::string err = parse_reply_envelope(parser, body, "wallet-balance", root, result);
  // A missing result is held back so that it is reported below with the same text as a missing
  // list.
  const bool no_result = err == "wallet-balance: missing result";
  if (!err.empty() && !no_result) return err;
  int64_t time_ms = 0;
  // The time is optional and read before the list, so a reply without a list can still report it.
  if (root["time"].get_int64().get(time_ms) == SUCCESS) page.time_ms = time_ms;
  dom::array list;
  if (no_result || result["list"].get_array().get(list) != SUCCESS) {
    return "wallet-balance: missing result.list";
  }
  // A reply without accounts is an error, so it cannot be mistaken for an account with zero
  // balances.
  if (list.size() == 0) return "wallet-balance: empty list";
  dom::object account;
  if (list.at(0).get_object().get(account) != SUCCESS) {
    return "wallet-balance: missing coin";
  }
  // The initialisers follow the declaration order of WalletAccountTexts: available, initial
  // margin, wallet balance, equity, maintenance. All five are string views, so a swap would
  // compile unnoticed.
  const WalletAccountTexts texts{
      acct_dom_text(account, "totalAvailableBalance"), acct_dom_text(account, "totalInitialMargin"),
      acct_dom_text(account, "totalWalletBalance"), acct_dom_text(account, "totalEquity"),
      acct_dom_text(account, "totalMaintenanceMargin")};
  if (!wallet_account_values(texts, page.account)) {
    return "wallet-balance: bad account-level amount";
  }
  dom::array coins;
  if (account["coin"].get_array().get(coins) != SUCCESS) return "wallet-balance: missing coin";
  for (const dom::element e : coins) {
    dom::object c;
    std::string_view coin;
    if (e.get_object().get(c) != SUCCESS || c["coin"].get_string().get(coin) != SUCCESS ||
        coin.empty()) {
      return "wallet-balance: entry without coin";
    }
    WalletCoinFields f;
    f.coin = coin;
    // An absent amount becomes an empty text and then 0, so unlike the wallet topic a coin without
    // walletBalance is accepted here. spot_borrow stays empty because wallet_coin_values does not
    // use it.
    f.wallet_balance = acct_dom_text(c, "walletBalance");
    f.locked = acct_dom_text(c, "locked");
    f.equity = acct_dom_text(c, "equity");
    f.order_im = acct_dom_text(c, "totalOrderIM");
    f.position_im = acct_dom_text(c, "totalPositionIM");
    f.position_mm = acct_dom_text(c, "totalPositionMM");
    f.bonus = acct_dom_text(c, "bonus");
    WalletCoinRow row;
    if (!wallet_coin_values(f, row.values)) {
      return "wallet-balance: bad amount for " + std::string(coin);
    }
    row.coin.assign(coin);
    page.coins.push_back(std::move(row));
  }
  return {};
}

}  // namespace quovix::venues::bybit
