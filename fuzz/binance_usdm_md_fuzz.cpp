// Binance USD-M market-data frames through dispatch_md_frame: any frame is read or
// refused; an event written fits the output and its own length, a mark price carries
// only the fields its mask names, and the funding table keeps whole-hour intervals of at
// most a day.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "binance_instruments.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/binance_usdm/md_frames.hpp"

using namespace quovix;
using namespace quovix::venues::binance_usdm;

namespace {

constexpr int64_t kHourNs = 3'600'000'000'000;

struct State {
  fuzz::BinanceInstruments inst;
  MdParser parser{*inst.index, fuzz::kBinanceVenue, 1 << 16};
  uint8_t* out = static_cast<uint8_t*>(::operator new (kMdOutputBytes, std::align_val_t{64}));
};

void check_mark_price(const uint8_t* out) {
  MarkPriceEvent ev;
  std::memcpy(&ev, out, sizeof ev);
  QUOVIX_FUZZ_CHECK(ev.head.header.type == EventType::MarkPrice);
  QUOVIX_FUZZ_CHECK(ev.mask != 0 && (ev.mask & ~7u) == 0);
  QUOVIX_FUZZ_CHECK(((ev.mask & kMarkHasMark) != 0) == (ev.mark > 0));
  QUOVIX_FUZZ_CHECK(((ev.mask & kMarkHasIndex) != 0) == (ev.index > 0));
  if ((ev.mask & kMarkHasFunding) != 0) {
    QUOVIX_FUZZ_CHECK(std::isfinite(ev.funding_rate));
    QUOVIX_FUZZ_CHECK(ev.funding_interval_ns > 0 && ev.next_funding_ns >= 0);
  } else {
    QUOVIX_FUZZ_CHECK(ev.funding_rate == 0.0 && ev.funding_interval_ns == 0 &&
                      ev.next_funding_ns == 0);
  }
  QUOVIX_FUZZ_CHECK(ev.head.sequence == 0 && ev.open_interest == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State* state = new State;
  const fuzz::Padded frame(data, size);
  const MdParseStats before = state->parser.stats;
  const MdParseResult r = dispatch_md_frame(state->parser, frame.size(), frame.data(), 1, 2,
                                            state->out, kMdOutputBytes);
  QUOVIX_FUZZ_CHECK(r.status <= kMdTooManyLevels);
  QUOVIX_FUZZ_CHECK(state->parser.stats.frames == before.frames + 1);
  for (const FundingSlot& s : state->parser.funding) {
    QUOVIX_FUZZ_CHECK(s.interval_ns > 0 && s.interval_ns <= 24 * kHourNs &&
                      s.interval_ns % kHourNs == 0);
  }
  if (r.status != kMdOk) {
    QUOVIX_FUZZ_CHECK(r.length == 0 && r.event_type == 0);
    return 0;
  }
  QUOVIX_FUZZ_CHECK(r.length != 0 && r.length <= kMdOutputBytes && r.length % 64 == 0);
  EventHeader head;
  std::memcpy(&head, state->out, sizeof head);
  QUOVIX_FUZZ_CHECK(head.length == r.length);
  QUOVIX_FUZZ_CHECK(head.venue == fuzz::kBinanceVenue);
  QUOVIX_FUZZ_CHECK(head.instrument < state->inst.table->count);
  switch (r.event_type) {
    case kMdKindDepth: {
      BookEvent ev;
      std::memcpy(&ev, state->out, sizeof ev);
      QUOVIX_FUZZ_CHECK(ev.bid_count <= venues::binance::kMaxLevelsPerSide &&
                        ev.ask_count <= venues::binance::kMaxLevelsPerSide);
      QUOVIX_FUZZ_CHECK(book_event_length(ev.bid_count + ev.ask_count) == ev.header.length);
      QUOVIX_FUZZ_CHECK(ev.sequence == ev.last_update_id);
      break;
    }
    case kMdKindBookTicker:
    case kMdKindTrade:
      QUOVIX_FUZZ_CHECK(r.length == kEventBytes);
      break;
    case kMdKindMarkPrice:
      QUOVIX_FUZZ_CHECK(r.length == kEventBytes);
      check_mark_price(state->out);
      break;
    default:
      QUOVIX_FUZZ_CHECK(false);
  }
  return 0;
}
