#include "venues/okx/md_books.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"

#include "md_text.hpp"

namespace quovix::venues::okx {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

inline bool books_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

JsonInt json_int_string(od::value& value, int64_t& out) noexcept {
  std::string_view text;
  const simdjson::error_code e = value.get_string().get(text);
  if (e == simdjson::INCORRECT_TYPE) return JsonInt::NotInteger;
  if (e != SUCCESS) return JsonInt::Broken;
  const DecimalResult r = parse_int(text);
  if (!r.has_value) return JsonInt::NotInteger;
  out = r.value();
  return JsonInt::Yes;
}

namespace {

// The n best levels of a side read into the overflow area go back into pairs (and
// texts), in wire order. A selection over the prices, not a sort; levels at the cut
// price get only the room the better ones leave, so an equal price early in the array
// never pushes a better one out.
uint32_t books_keep_best(const LevelOverflowArea& area, uint32_t n, bool asks, BookLevel* pairs,
                         LevelText* texts, uint32_t capacity) noexcept {
  int64_t* prices = area.prices.get();
  for (uint32_t i = 0; i < n; ++i) prices[i] = area.pairs[i].price;
  int64_t* nth = prices + (capacity - 1);
  if (asks) {
    std::nth_element(prices, nth, prices + n);
  } else {
    std::nth_element(prices, nth, prices + n, std::greater<int64_t>());
  }
  const int64_t cut = *nth;
  auto better = [asks, cut](int64_t p) noexcept { return asks ? p < cut : p > cut; };
  uint32_t better_count = 0;
  for (uint32_t i = 0; i < n; ++i) better_count += better(area.pairs[i].price) ? 1u : 0u;
  uint32_t tie_room = capacity - better_count;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n && kept < capacity; ++i) {
    const int64_t p = area.pairs[i].price;
    if (better(p)) {
      // fall through to the copy
    } else if (p == cut && tie_room != 0) {
      --tie_room;
    } else {
      continue;
    }
    pairs[kept] = area.pairs[i];
    if (texts != nullptr) texts[kept] = area.texts[i];
    ++kept;
  }
  return kept;
}

}  // namespace

int64_t json_int_member(od::value& value) noexcept {
  int64_t v = 0;
  return json_int_string(value, v) == JsonInt::Yes ? v : 0;
}

JsonInt json_int_number(od::value& value, int64_t& out) noexcept {
  od::json_type type;
  if (value.type().get(type) != SUCCESS) return JsonInt::Broken;
  if (type != od::json_type::number) return JsonInt::NotInteger;
  std::string_view t = value.raw_json_token();
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  std::size_t i = 0;
  const bool neg = !t.empty() && t[0] == '-';
  if (neg) ++i;
  const std::size_t first = i;
  while (i < t.size() && books_digit(t[i])) ++i;
  const std::size_t digits = i - first;
  if (digits == 0 || (digits > 1 && t[first] == '0')) return JsonInt::Broken;
  if (i != t.size()) {
    // A fraction or an exponent makes a number, not an integer; anything else is no JSON.
    if (t[i] != '.' && t[i] != 'e' && t[i] != 'E') return JsonInt::Broken;
    return JsonInt::NotInteger;
  }
  if (digits > 19) return JsonInt::NotInteger;
  uint64_t mag = 0;
  for (std::size_t k = first; k < i; ++k) mag = mag * 10 + static_cast<uint64_t>(t[k] - '0');
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return JsonInt::NotInteger;
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return JsonInt::Yes;
}

int32_t parse_book_side(od::value& side, BookLevel* pairs, LevelText* texts, uint32_t capacity,
                        const BookSideOverflow* overflow) noexcept {
  od::array arr;
  if (side.get_array().get(arr) != SUCCESS) return -1;
  BookLevel* to_pairs = pairs;
  LevelText* to_texts = texts;
  uint32_t room = capacity;
  bool spilled = false;
  uint32_t n = 0;
  for (auto element : arr) {
    od::array level;
    if (element.get_array().get(level) != SUCCESS) return -1;
    std::string_view px, sz;
    uint32_t k = 0;
    for (auto item : level) {
      od::value v;
      if (item.get(v) != SUCCESS) return -1;
      // Elements past the size are skipped unread by the array walk.
      if (k < 2 && v.get_string().get(k == 0 ? px : sz) != SUCCESS) return -1;
      ++k;
    }
    if (k < 2) return -1;
    const ParsedValue price = parse_fixed8(px);
    const ParsedValue size = parse_fixed8(sz);
    if (!price.ok || !size.ok) return -1;
    if (n == room) {
      if (spilled || overflow == nullptr || overflow->area == nullptr) return -2;
      LevelOverflowArea& area = *overflow->area;
      std::copy_n(pairs, n, area.pairs.get());
      if (texts != nullptr) std::copy_n(texts, n, area.texts.get());
      to_pairs = area.pairs.get();
      to_texts = texts != nullptr ? area.texts.get() : nullptr;
      room = kOverflowLevels;
      spilled = true;
    }
    to_pairs[n] = BookLevel{price.value, size.value};
    if (to_texts != nullptr) {
      to_texts[n] = LevelText{price.value, px, sz, static_cast<uint8_t>(size.value == 0)};
    }
    ++n;
  }
  if (!spilled) return static_cast<int32_t>(n);
  if (overflow->cut != nullptr) *overflow->cut = true;
  return static_cast<int32_t>(
      books_keep_best(*overflow->area, n, overflow->asks, pairs, texts, capacity));
}

MdParseResult parse_books(const MdParseContext& ctx, std::string_view action, od::value& data,
                          MdParseResult dflt) noexcept {
  MdFeedStats& stats = *ctx.stats;
  bool snapshot = false;
  if (action == "snapshot") {
    snapshot = true;
  } else if (action != "update") {
    return md_malformed(stats, dflt);
  }
  // Both sides are read into fixed halves of the event before the asks move down: the
  // buffer must hold the largest event.
  if (ctx.capacity < kMaxBookEventBytes || ctx.levels == nullptr ||
      ctx.level_capacity < kLevelTextEntries) {
    ++stats.overflows;
    dflt.status = kMdTooManyLevels;
    return dflt;
  }
  od::array arr;
  od::object book;
  bool got = false;
  if (data.get_array().get(arr) != SUCCESS) return md_malformed(stats, dflt);
  for (auto element : arr) {
    if (element.get_object().get(book) != SUCCESS) return md_malformed(stats, dflt);
    got = true;
    break;
  }
  if (!got) return md_malformed(stats, dflt);

  auto* bids = reinterpret_cast<BookLevel*>(ctx.events + kBookEventHeadBytes);
  BookLevel* asks = bids + kBookSideCap;
  LevelText* bid_texts = ctx.levels;
  LevelText* ask_texts = ctx.levels + kBookSideCap;
  bool bids_cut = false;
  bool asks_cut = false;
  const BookSideOverflow ask_side{ctx.overflow, &asks_cut, true};
  const BookSideOverflow bid_side{ctx.overflow, &bids_cut, false};
  int32_t na = -1;
  int32_t nb = -1;
  bool seen_ts = false;
  bool seen_checksum = false;
  bool seen_prev = false;
  bool seen_seq = false;
  int64_t ts = 0;
  int64_t checksum = 0;
  int64_t prev = 0;
  int64_t seq = 0;
  for (auto member : book) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return md_malformed(stats, dflt);
    const od::raw_json_string key = f.key();
    int32_t* side_count = nullptr;
    if (key.unsafe_is_equal("asks")) {
      if (na >= 0) return md_malformed(stats, dflt);  // a side sent twice
      na = parse_book_side(f.value(), asks, ask_texts, kBookSideCap, &ask_side);
      side_count = &na;
    } else if (key.unsafe_is_equal("bids")) {
      if (nb >= 0) return md_malformed(stats, dflt);
      nb = parse_book_side(f.value(), bids, bid_texts, kBookSideCap, &bid_side);
      side_count = &nb;
    } else if (key.unsafe_is_equal("ts")) {
      if (seen_ts) continue;
      seen_ts = true;
      int64_t v = 0;
      const JsonInt g = json_int_string(f.value(), v);
      if (g == JsonInt::Broken) return md_malformed(stats, dflt);
      ts = g == JsonInt::Yes ? v : 0;
    } else if (key.unsafe_is_equal("checksum")) {
      if (seen_checksum) continue;
      seen_checksum = true;
      const JsonInt g = json_int_number(f.value(), checksum);
      if (g == JsonInt::Broken) return md_malformed(stats, dflt);
      if (g != JsonInt::Yes) checksum = 0;
    } else if (key.unsafe_is_equal("prevSeqId")) {
      if (seen_prev) continue;
      seen_prev = true;
      if (json_int_number(f.value(), prev) != JsonInt::Yes) return md_malformed(stats, dflt);
    } else if (key.unsafe_is_equal("seqId")) {
      if (seen_seq) continue;
      seen_seq = true;
      if (json_int_number(f.value(), seq) != JsonInt::Yes) return md_malformed(stats, dflt);
    }
    if (side_count != nullptr && *side_count < 0) {
      if (*side_count == -2) {
        ++stats.overflows;
        dflt.status = kMdTooManyLevels;
        return dflt;
      }
      return md_malformed(stats, dflt);
    }
  }
  if (na < 0 || nb < 0 || !seen_prev || !seen_seq) return md_malformed(stats, dflt);

  BooksFigures b;
  b.bids = static_cast<uint32_t>(nb);
  b.asks = static_cast<uint32_t>(na);
  b.bids_cut = bids_cut;
  b.asks_cut = asks_cut;
  b.ts = ts;
  b.checksum = checksum;
  b.prev = prev;
  b.seq = seq;
  books_event(ctx, snapshot, b, dflt);
  return dflt;
}

}  // namespace quovix::venues::okx
