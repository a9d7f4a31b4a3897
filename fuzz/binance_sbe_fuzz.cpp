// Binance SBE market-data frames through decode_sbe_frame: every event handed to the sink
// fits the output buffer, and a book event's level counts fit its length.

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "binance_instruments.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/venues/binance_common/md_frames.hpp"
#include "quovix/venues/binance_common/sbe_decoder.hpp"

using namespace quovix;
using namespace quovix::venues::binance;

namespace {

struct State {
  fuzz::BinanceInstruments inst;
  SmallVector scratch;
  uint8_t* out = static_cast<uint8_t*>(::operator new(kMdOutputBytes, std::align_val_t{64}));
};

bool check_event(void* context, uint8_t* event, uint8_t kind) noexcept {
  auto* refuse = static_cast<bool*>(context);
  EventHeader head;
  std::memcpy(&head, event, sizeof head);
  QUOVIX_FUZZ_CHECK(head.length != 0 && head.length <= kMdOutputBytes && head.length % 64 == 0);
  QUOVIX_FUZZ_CHECK(head.venue == fuzz::kBinanceVenue);
  if (kind == kSbeKindDiff || kind == kSbeKindSnapshot) {
    BookEvent ev;
    std::memcpy(&ev, event, sizeof ev);
    QUOVIX_FUZZ_CHECK(ev.bid_count <= kMaxLevelsPerSide && ev.ask_count <= kMaxLevelsPerSide);
    QUOVIX_FUZZ_CHECK(book_event_length(ev.bid_count + ev.ask_count) == head.length);
  } else {
    QUOVIX_FUZZ_CHECK(kind == kSbeKindTicker || kind == kSbeKindTrade);
  }
  volatile uint8_t last = event[head.length - 1];
  (void)last;
  return !*refuse;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State* state = new State;
  if (size == 0) return 0;
  bool refuse = (data[0] & 0x80) != 0;
  // The frame in an allocation of its own length, so a read past it is caught.
  std::vector<uint8_t> frame(data + 1, data + size);
  SbeFrameContext ctx;
  ctx.symbols = state->inst.index.get();
  ctx.venue = fuzz::kBinanceVenue;
  ctx.out = state->out;
  ctx.scratch = &state->scratch;
  ctx.sink = check_event;
  ctx.sink_context = &refuse;
  SbeCounters counters;
  const uint8_t r = decode_sbe_frame(ctx, frame.data(), frame.size(), counters);
  QUOVIX_FUZZ_CHECK(r <= kMdTooManyLevels);
  return 0;
}
