// Binance market-data frames in JSON through dispatch_md_frame: any frame is read or
// refused; a book event written fits the output, and its level counts fit its length.
// The same frame behind a blank, which only the parser's pass reads, gives the same
// result, counters and event: what is read straight from the text must read the same.

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "binance_instruments.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/venues/binance_common/md_frames.hpp"

using namespace quovix;
using namespace quovix::venues::binance;

namespace {

struct State {
  fuzz::BinanceInstruments inst;
  MdParser parser{*inst.index, fuzz::kBinanceVenue, 1 << 16};
  uint8_t* out = static_cast<uint8_t*>(::operator new(kMdOutputBytes, std::align_val_t{64}));
  MdParser general{*inst.index, fuzz::kBinanceVenue, 1 << 16};
  uint8_t* general_out =
      static_cast<uint8_t*>(::operator new(kMdOutputBytes, std::align_val_t{64}));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State* state = new State;
  const fuzz::Padded frame(data, size);
  std::memset(state->out, 0xAB, kMdOutputBytes);
  const MdParseResult r = dispatch_md_frame(state->parser, frame.size(), frame.data(), 1, 2,
                                            state->out, kMdOutputBytes);
  QUOVIX_FUZZ_CHECK(r.status <= kMdTooManyLevels);

  std::vector<uint8_t> blank(size + 1, ' ');
  if (size != 0) std::memcpy(blank.data() + 1, data, size);
  const fuzz::Padded behind(blank.data(), blank.size());
  std::memset(state->general_out, 0xAB, kMdOutputBytes);
  const MdParseResult g = dispatch_md_frame(state->general, behind.size(), behind.data(), 1, 2,
                                            state->general_out, kMdOutputBytes);
  QUOVIX_FUZZ_CHECK(r.status == g.status && r.event_type == g.event_type && r.length == g.length);
  QUOVIX_FUZZ_CHECK(std::memcmp(&state->parser.stats, &state->general.stats,
                                sizeof state->parser.stats) == 0);
  // A refused depth update may leave levels behind the head, either way.
  const std::size_t same = r.status == kMdOk ? r.length : kBookEventHeadBytes;
  QUOVIX_FUZZ_CHECK(std::memcmp(state->out, state->general_out, same) == 0);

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
