// The OKX book's text levels (ChecksumBook::apply) under arbitrary pushes, checked after
// each one against a plain std::map reference: the same best 512 levels a side with the
// same texts, the same refusal of texts longer than 30 characters, and the checksum equal
// to the CRC-32 of the check string built as a string. Inputs whose first byte has its
// top bit set are frames instead (split at '\n') for OkxMdFeed::on_text on an armed book:
// nothing crashes, the kept sides stay ordered and at most 512 long, and a checked push
// that raised no mismatch left the venue's checksum in the book.
//
// A push: one byte (0 mod 16 empties the book), the entry count, the bid count, then per
// entry a 16-bit price (0..699 ticks of 0.01 above 100; bit 15 makes the size text 31
// characters) and a style byte (low 6 bits the size, 0 removes; 0x40 a 30-character
// size, 0x80 a 30-character price, 0xC0 a 31-character price).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/core/crc32.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/okx/okx_md_feed.hpp"

using namespace quovix;
using namespace quovix::venues::okx;

namespace {

constexpr uint8_t kVenue = 2;
constexpr uint32_t kSwap = 4;
constexpr uint32_t kPriceTicks = 700;  // more than the 512 kept

struct RefLevel {
  std::string px;
  std::string sz;
};

// The reference: plain maps, best first, trimmed to 512 after every insertion.
struct Reference {
  std::map<int64_t, RefLevel, std::greater<>> bids;
  std::map<int64_t, RefLevel> asks;

  template <class Map>
  static void put(Map& side, int64_t price, const RefLevel& l, bool removed) {
    const auto it = side.find(price);
    if (removed) {
      if (it != side.end()) side.erase(it);
      return;
    }
    if (it != side.end()) {
      it->second.sz = l.sz;
      return;
    }
    side.emplace(price, l);
    if (side.size() > kChecksumSideLevels) side.erase(std::prev(side.end()));
  }
  uint32_t crc() const {
    std::string s;
    auto b = bids.begin();
    auto a = asks.begin();
    for (uint32_t i = 0; i < kChecksumDepth; ++i) {
      if (b != bids.end()) {
        s += (s.empty() ? "" : ":") + b->second.px + ":" + b->second.sz;
        ++b;
      }
      if (a != asks.end()) {
        s += (s.empty() ? "" : ":") + a->second.px + ":" + a->second.sz;
        ++a;
      }
    }
    return crc32_update(s.data(), s.size(), 0);
  }
};

template <class Map>
void check_side(const ChecksumLevel* side, uint32_t n, const Map& ref) {
  QUOVIX_FUZZ_CHECK(n == ref.size());
  uint32_t i = 0;
  for (const auto& [price, l] : ref) {
    QUOVIX_FUZZ_CHECK(side[i].price == price);
    QUOVIX_FUZZ_CHECK(std::string_view(side[i].price_text, side[i].price_len) == l.px);
    QUOVIX_FUZZ_CHECK(std::string_view(side[i].size_text, side[i].size_len) == l.sz);
    ++i;
  }
}

std::string price_text(uint32_t ticks, std::size_t width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%02u", 100 + ticks / 100, ticks % 100);
  std::string s(buf);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

std::string size_text(uint32_t value, std::size_t width) {
  std::string s = std::to_string(value);
  if (width > s.size() + 1) s += "." + std::string(width - s.size() - 1, '0');
  return s;
}

void run_pushes(fuzz::Draw& draw) {
  static ChecksumBook* const book = new ChecksumBook;
  book->clear();
  Reference ref;
  std::vector<std::string> texts;
  std::vector<LevelText> entries;
  while (!draw.empty()) {
    const uint8_t op = draw.byte();
    if (op % 16 == 0) {
      book->clear();
      ref = Reference{};
      continue;
    }
    const uint32_t n = 1u + draw.byte() % 64u;
    const uint32_t nb = draw.byte() % (n + 1);
    texts.clear();
    texts.reserve(2 * n);  // the views below point into these strings
    entries.clear();
    bool fits = true;
    for (uint32_t i = 0; i < n; ++i) {
      const auto raw = draw.take<uint16_t>();
      const uint8_t style = draw.byte();
      const uint32_t ticks = (raw & 0x7fffu) % kPriceTicks;
      const uint32_t value = style & 0x3fu;
      const uint8_t kind = style & 0xc0u;
      const std::size_t px_width = kind == 0x80 ? 30 : kind == 0xc0 ? 31 : 0;
      const std::size_t sz_width = (raw & 0x8000u) != 0 ? 31 : kind == 0x40 ? 30 : 0;
      texts.push_back(price_text(ticks, px_width));
      const std::string& px = texts.back();
      texts.push_back(size_text(value, sz_width));
      const std::string& sz = texts.back();
      const int64_t price = int64_t{10'000 + ticks} * 1'000'000;
      entries.push_back(LevelText{price, px, sz, static_cast<uint8_t>(value == 0)});
      if (px.size() > kChecksumTextMax || sz.size() > kChecksumTextMax) {
        fits = false;
        continue;
      }
      if (i < nb) {
        Reference::put(ref.bids, price, RefLevel{px, sz}, value == 0);
      } else {
        Reference::put(ref.asks, price, RefLevel{px, sz}, value == 0);
      }
    }
    QUOVIX_FUZZ_CHECK(book->apply(entries.data(), n, nb) == fits);
    check_side(book->bids, book->bid_count, ref.bids);
    check_side(book->asks, book->ask_count, ref.asks);
    QUOVIX_FUZZ_CHECK(book->checksum() == ref.crc());
  }
}

struct FeedState {
  FeedState() : ring(make_msg_ring(std::size_t{1} << 16)) {
    writer.ring = ring.get();
    (void)index.insert(kVenue, kSwap, "BTC-USDT-SWAP");
    feed = std::make_unique<OkxMdFeed>(index, kVenue, "okx-fuzz", &writer, nullptr, nullptr,
                                       std::size_t{1} << 16);
    feed->add_book(kSwap, "BTC-USDT-SWAP");
  }
  InstrumentIndex index;
  std::unique_ptr<MsgRing> ring;
  RingWriter writer;
  std::unique_ptr<OkxMdFeed> feed;
};

template <class Less>
void check_order(const ChecksumLevel* side, uint32_t n, Less less) {
  QUOVIX_FUZZ_CHECK(n <= kChecksumSideLevels);
  for (uint32_t i = 1; i < n; ++i) QUOVIX_FUZZ_CHECK(less(side[i - 1].price, side[i].price));
  for (uint32_t i = 0; i < n; ++i) {
    QUOVIX_FUZZ_CHECK(side[i].price_len <= kChecksumTextMax);
    QUOVIX_FUZZ_CHECK(side[i].size_len <= kChecksumTextMax);
  }
}

void run_frames(std::string_view input) {
  static FeedState* const s = new FeedState;
  int64_t now = 1'000'000'000;
  s->feed->arm_all(now);
  OkxBookState& book = *s->feed->book(kSwap);
  std::vector<char> frame;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view text = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    frame.assign(text.begin(), text.end());
    frame.resize(text.size() + kMdFramePadding, '\0');
    const uint64_t mismatches = s->feed->counters().checksum_mismatches;
    const uint64_t checked = s->feed->counters().books_checked;
    const MdParseResult& r = s->feed->on_text(text.size(), frame.data(), now += 1'000'000);
    check_order(book.levels.bids, book.levels.bid_count, std::greater<>());
    check_order(book.levels.asks, book.levels.ask_count, std::less<>());
    if (s->feed->counters().books_checked != checked && r.has_checksum != 0 &&
        s->feed->counters().checksum_mismatches == mismatches) {
      QUOVIX_FUZZ_CHECK(book.checksum_valid);
      QUOVIX_FUZZ_CHECK(book.levels.checksum() == static_cast<uint32_t>(r.checksum));
    }
    while (s->ring->front() != nullptr) s->ring->pop();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size != 0 && (data[0] & 0x80) != 0) {
    const fuzz::Padded input(data + 1, size - 1);
    run_frames(input.view());
    return 0;
  }
  fuzz::Draw draw(data, size);
  (void)draw.byte();
  run_pushes(draw);
  return 0;
}
