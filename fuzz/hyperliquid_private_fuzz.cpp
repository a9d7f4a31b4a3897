// Hyperliquid private frames through read_private_frame, as the private handler calls it:
// any frame is read or refused without a crash; nothing is written past the capacity; the
// staged events lie back to back, each 128 bytes (256 for a fill), their lengths adding up
// to the bytes used and their number to the count the outcome gives; every field holds a
// value its event may carry and every byte without a field is 0; only a data channel stages
// anything; the counters move as the outcome says. A frame that stages is malformed once cut
// short behind an inner '}', and what the cut frame staged is the start of what it staged.
//
// The first input byte picks the staging area (see capacity_of); the rest is the frame.

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "fuzz_support.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "venues/hyperliquid/private_messages.hpp"

using namespace quovix;
using namespace quovix::venues::hyperliquid;

namespace {

constexpr uint8_t kVenue = 6;
constexpr int64_t kWallNs = 1'700'000'000'000'000'007;
constexpr uint64_t kTsc = 77;
constexpr std::size_t kArena = kEventBufferBytes + 512;
constexpr uint8_t kPoison = 0xA5;

struct State {
  State() {
    (void)index.insert(kVenue, 0, "BTC");
    (void)index.insert(kVenue, 1, "ETH");
    (void)index.insert(kVenue, 2, "GOLD");
    decoder = std::make_unique<PrivateDecoder>(&index, kVenue, "xyz", std::size_t{1} << 20);
  }
  InstrumentIndex index;
  std::unique_ptr<PrivateDecoder> decoder;
  uint8_t* events = static_cast<uint8_t*>(::operator new (kArena, std::align_val_t{64}));
  uint8_t* whole = static_cast<uint8_t*>(::operator new (kArena, std::align_val_t{64}));
  uint8_t* poison = [] {
    auto* p = static_cast<uint8_t*>(::operator new (kArena, std::align_val_t{64}));
    std::memset(p, kPoison, kArena);
    return p;
  }();
};

template <class T>
T at(const uint8_t* p, std::size_t offset) {
  return venues::event_load<T>(p, offset);
}

// The whole area below 0xF0, else a short one of (byte & 15) x 96 bytes.
uint32_t capacity_of(uint8_t b) {
  return b < 0xF0 ? static_cast<uint32_t>(kEventBufferBytes) : uint32_t{b & 15u} * 96;
}

bool zero(const uint8_t* e, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (e[i] != 0) return false;
  }
  return true;
}

// A text of its length at `at`, zeros behind it up to 40 bytes.
void check_text(const uint8_t* e, std::size_t at, std::size_t len_at) {
  const uint8_t n = e[len_at];
  QUOVIX_FUZZ_CHECK(n <= 40 && zero(e, at + n, at + 40));
}

void check_digits(const uint8_t* e, std::size_t at, std::size_t len_at, bool may_be_empty) {
  const uint8_t n = e[len_at];
  QUOVIX_FUZZ_CHECK(n <= 20 && (may_be_empty || n != 0));
  for (uint8_t i = 0; i < n; ++i) QUOVIX_FUZZ_CHECK(e[at + i] >= '0' && e[at + i] <= '9');
  check_text(e, at, len_at);
}

void check_event(const uint8_t* e) {
  const uint32_t length = at<uint32_t>(e, 0);
  const uint8_t type = e[4];
  QUOVIX_FUZZ_CHECK(length == (type == 9 ? 256u : 128u));
  QUOVIX_FUZZ_CHECK(e[5] == kEventVersion && e[6] == kVenue && e[7] == 0);
  QUOVIX_FUZZ_CHECK(at<uint32_t>(e, 8) <= 2 && zero(e, 12, 24));
  QUOVIX_FUZZ_CHECK(at<int64_t>(e, 32) % 1'000'000 == 0);
  QUOVIX_FUZZ_CHECK(at<int64_t>(e, 40) == kWallNs && at<uint64_t>(e, 48) == kTsc);
  QUOVIX_FUZZ_CHECK(zero(e, 56, 64));
  if (type != 9) QUOVIX_FUZZ_CHECK(zero(e, 24, 32));
  switch (type) {
    case 5:
      check_digits(e, 72, 112, false);
      QUOVIX_FUZZ_CHECK(zero(e, 113, 128));
      break;
    case 6:
      QUOVIX_FUZZ_CHECK(e[72] == 4 || e[72] == 6 || e[72] == 8 || (e[72] >= 64 && e[72] <= 66));
      QUOVIX_FUZZ_CHECK(zero(e, 73, 80) && e[120] >= 8 && zero(e, 121, 128));
      check_text(e, 80, 120);
      break;
    case 7:
    case 10:
      check_digits(e, 72, 112, false);
      QUOVIX_FUZZ_CHECK(zero(e, 113, 120) && at<int64_t>(e, 120) >= 0);
      break;
    case 9:
      QUOVIX_FUZZ_CHECK(at<uint64_t>(e, 24) != 0);
      check_digits(e, 72, 112, true);
      check_digits(e, 113, 153, false);
      QUOVIX_FUZZ_CHECK(zero(e, 154, 160) && at<int64_t>(e, 176) == 0 && at<int64_t>(e, 184) == 0);
      QUOVIX_FUZZ_CHECK(e[200] <= 1 && (e[201] == 1 || e[201] == 2));
      QUOVIX_FUZZ_CHECK((e[202] == 0 || e[202] == 2) && zero(e, 203, 256));
      break;
    case 27:
      QUOVIX_FUZZ_CHECK(at<int64_t>(e, 32) > 0 && e[112] != 0);
      check_text(e, 72, 112);
      QUOVIX_FUZZ_CHECK(std::memcmp(e + 113, "USDC\0\0\0\0", 8) == 0 && e[121] == 4);
      QUOVIX_FUZZ_CHECK(zero(e, 122, 128));
      break;
    default:
      QUOVIX_FUZZ_CHECK(!"an event of another type");
  }
}

struct Read {
  PrivateFrameOutcome r;
  EventBatch batch;
  PrivateDecoderCounters before;
  PrivateDecoderCounters after;
};

Read read(State& s, const fuzz::Padded& frame, std::size_t length, uint32_t capacity) {
  std::memset(s.events, kPoison, kArena);
  Read out;
  out.before = s.decoder->counters;
  out.batch = s.decoder->batch(kWallNs, kTsc, s.events, capacity);
  out.r = read_private_frame(s.decoder->parser, length, frame.data(), out.batch);
  out.after = s.decoder->counters;
  return out;
}

void check(const State& s, const Read& x, uint32_t capacity) {
  const PrivateFrameOutcome& r = x.r;
  const EventBatch& b = x.batch;
  // A snapshot may have staged fills (and overflowed) before its flag came, and so may a
  // frame that turned out broken behind that flag: both hand back an empty batch.
  const bool emptied = r.kind == PrivateFrameKind::Snapshot ||
                       (r.kind == PrivateFrameKind::Malformed && b.count == 0);
  QUOVIX_FUZZ_CHECK(r.bytes == b.used && r.count == b.count && r.overflow == b.overflow);
  QUOVIX_FUZZ_CHECK(b.used <= capacity);
  const std::size_t untouched = emptied ? capacity : b.used;
  QUOVIX_FUZZ_CHECK(std::memcmp(s.events + untouched, s.poison, kArena - untouched) == 0);
  std::size_t off = 0;
  for (uint32_t i = 0; i < b.count; ++i) {
    QUOVIX_FUZZ_CHECK(off + 128 <= b.used);
    check_event(s.events + off);
    off += at<uint32_t>(s.events, off);
  }
  QUOVIX_FUZZ_CHECK(off == b.used);

  const PrivateDecoderCounters& c0 = x.before;
  const PrivateDecoderCounters& c1 = x.after;
  QUOVIX_FUZZ_CHECK(c1.frames == c0.frames + 1);
  QUOVIX_FUZZ_CHECK(c1.malformed == c0.malformed + (r.kind == PrivateFrameKind::Malformed));
  QUOVIX_FUZZ_CHECK(c1.snapshots == c0.snapshots + (r.kind == PrivateFrameKind::Snapshot));
  const bool control =
      r.kind == PrivateFrameKind::Pong || r.kind == PrivateFrameKind::SubscriptionResponse ||
      r.kind == PrivateFrameKind::VenueError || r.kind == PrivateFrameKind::OtherChannel;
  QUOVIX_FUZZ_CHECK(c1.control == c0.control + control);
  QUOVIX_FUZZ_CHECK(c1.unknown_channels ==
                    c0.unknown_channels + (r.kind == PrivateFrameKind::OtherChannel));
  const uint64_t entries =
      (c1.order_updates - c0.order_updates) + (c1.fills - c0.fills) + (c1.fundings - c0.fundings);
  QUOVIX_FUZZ_CHECK(c1.unknown_coins - c0.unknown_coins <= entries);
  QUOVIX_FUZZ_CHECK(c1.overflow - c0.overflow <= 1);
  QUOVIX_FUZZ_CHECK((c1.overflow != c0.overflow) == b.overflow || emptied);
  if (r.kind == PrivateFrameKind::Entries || r.kind == PrivateFrameKind::Malformed) {
    QUOVIX_FUZZ_CHECK(b.count + (b.overflow ? 1 : 0) <= entries);
  } else {
    QUOVIX_FUZZ_CHECK(b.count == 0 && b.used == 0 && !b.overflow);
    QUOVIX_FUZZ_CHECK(entries == 0 || r.kind == PrivateFrameKind::Snapshot);
  }
  if (r.kind != PrivateFrameKind::VenueError) QUOVIX_FUZZ_CHECK(r.error.empty());
}

// The length of the frame cut just behind its last '}' before limit, or 0.
std::size_t cut_behind_brace(const fuzz::Padded& frame, std::size_t limit) {
  for (std::size_t i = limit; i-- > 0;) {
    if (frame.data()[i] == '}') return i + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State* s = new State;
  if (size == 0) return 0;
  const uint32_t capacity = capacity_of(data[0]);
  const fuzz::Padded frame(data + 1, size - 1);
  const Read whole = read(*s, frame, frame.size(), capacity);
  check(*s, whole, capacity);
  if (whole.r.kind != PrivateFrameKind::Entries) return 0;
  // Cut short behind an inner '}' (so the root is not seen open at once): malformed, and
  // what it staged is the first of what the whole frame staged.
  const uint32_t used = whole.batch.used;
  std::memcpy(s->whole, s->events, used);
  const std::size_t last = cut_behind_brace(frame, frame.size());
  for (const std::size_t limit : {last == 0 ? 0 : last - 1, frame.size() / 2}) {
    // Behind the last '}' only blanks follow: that is the whole frame, not a cut.
    const std::size_t length = cut_behind_brace(frame, limit);
    if (length == 0 || length >= last) continue;
    const Read cut = read(*s, frame, length, capacity);
    check(*s, cut, capacity);
    QUOVIX_FUZZ_CHECK(cut.r.kind == PrivateFrameKind::Malformed);
    QUOVIX_FUZZ_CHECK(cut.batch.used <= used);
    QUOVIX_FUZZ_CHECK(std::memcmp(s->events, s->whole, cut.batch.used) == 0);
  }
  return 0;
}
