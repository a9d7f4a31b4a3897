// Binance market-data frames in JSON through dispatch_md_frame: any frame is read or
// refused; a book event written fits the output, and its level counts fit its length.

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "binance_instruments.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/venues/binance/md_frames.hpp"

using namespace quovix;
using namespace quovix::venues::binance;

namespace {

struct State {
  fuzz::BinanceInstruments inst;
  MdParser parser{*inst.index, fuzz::kBinanceVenue, 1 << 16};
  uint8_t* out = static_cast<uint8_t*>(::operator new(kMdOutputBytes, std::align_val_t{64}));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State* state = new State;
  const fuzz::Padded frame(data, size);
  std::memset(state->out, 0xAB, kMdOutputBytes);
  const MdParseResult r = dispatch_md_frame(state->parser, frame.size(), frame.data(), 1, 2,
                                            state->out, kMdOutputBytes);
  QUOVIX_FUZZ_CHECK(r.status <= kMdTooManyLevels);
  if (r.status != kMdOk) {
    QUOVIX_FUZZ_CHECK(r.length == 0);
    return 0;
  }
  QUOVIX_FUZZ_CHECK(r.length != 0 && r.length <= kMdOutputBytes && r.length % 64 == 0);
  EventHeader head;
  std::memcpy(&head, state->out, sizeof head);
  QUOVIX_FUZZ_CHECK(head.length == r.length);
  QUOVIX_FUZZ_CHECK(head.venue == fuzz::kBinanceVenue);
  QUOVIX_FUZZ_CHECK(head.instrument < state->inst.table->count);
  if (r.event_type == 1) {
    BookEvent ev;
    std::memcpy(&ev, state->out, sizeof ev);
    QUOVIX_FUZZ_CHECK(ev.bid_count <= kMaxLevelsPerSide && ev.ask_count <= kMaxLevelsPerSide);
    QUOVIX_FUZZ_CHECK(book_event_length(ev.bid_count + ev.ask_count) == ev.header.length);
  } else {
    QUOVIX_FUZZ_CHECK(r.event_type == 3 || r.event_type == 4);
  }
  return 0;
}
