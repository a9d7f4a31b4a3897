// The market-data feed: frames to events, best bid/ask and trades into the ring, depth
// to the books' synchronisers; and the venue's side of it: subscribe, the frame entries
// of the market-data handler and the status counts of each frame.

#include "quovix/venues/binance/md_feed.hpp"

#include <algorithm>
#include <cstring>

#include "quovix/core/book_event.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/binance/binance_connections.hpp"
#include "quovix/venues/binance/binance_venue.hpp"

namespace quovix::venues::binance {
namespace {

inline uint64_t md_tsc() noexcept { return TscClock::tsc_serialising_source(); }

inline void md_set_cycles(uint8_t* event, uint64_t since) noexcept {
  const auto cycles = static_cast<uint32_t>(md_tsc() - since);
  std::memcpy(event + 56, &cycles, sizeof cycles);
}

// Shown of a text frame on an SBE stream.
constexpr std::size_t kMdShownChars = 200;

}  // namespace

struct MdFeedBase::SbeApply {
  MdFeedBase* feed;
  int64_t receive_ns;
  uint64_t receive_tsc;
  bool publish_failed;
};

MdFeedBase::MdFeedBase(std::string_view name, uint8_t venue, const InstrumentIndex& symbols,
                       RingWriter* ring, bool sbe)
    : json(symbols, venue), name_(name), symbols_(&symbols), ring_(ring), venue_(venue), sbe_(sbe) {
  std::fill(std::begin(slot), std::end(slot), int16_t{-1});
  std::memset(event_, 0, sizeof event_);
  entries.reserve(kSlots);
  ids.reserve(kSlots);
}

MdFeedBase::~MdFeedBase() {
  if (ops.destroy == nullptr) return;
  for (Entry* e : entries) ops.destroy(e);
}

bool MdFeedBase::add_entry(uint32_t instrument, std::string_view symbol) {
  if (instrument >= kSlots || slot[instrument] >= 0 || ops.make == nullptr) return false;
  EntrySetup s;
  s.instrument = instrument;
  s.venue = venue_;
  s.ring = ring_;
  s.snapshot = snapshot;
  s.snapshot_context = snapshot_context;
  s.min_interval_ns = min_interval_ns;
  s.name = name_;
  s.symbol = symbol;
  Entry* e = ops.make(s);
  if (e == nullptr) return false;
  slot[instrument] = static_cast<int16_t>(entries.size());
  entries.push_back(e);
  ids.push_back(instrument);
  return true;
}

void MdFeedBase::note_level_cap(uint64_t count) noexcept {
  if (count == cut_logged_) return;
  cut_logged_ = count;
  if (count <= 5 || count % 100 == 0) {
    QUOVIX_LOG_WARN("{}: depth update with more than {} levels on a side; kept the {} nearest "
                    "the touch ({} so far)",
                    name_, kMaxLevelsPerSide, kMaxLevelsPerSide, count);
  }
}

bool MdFeedBase::publish(const uint8_t* event) noexcept {
  if (ring_ != nullptr && ring_->push(event)) {
    ++counters.published;
    return true;
  }
  ++counters.dropped;
  return false;
}

// The event to the instrument's book; false when it has none.
static bool md_to_book(MdFeedBase& feed, uint8_t* event, int64_t receive_ns) noexcept {
  uint32_t instrument;
  std::memcpy(&instrument, event + 8, sizeof instrument);
  MdFeedBase::Entry* e = feed.entry_of(instrument);
  if (e == nullptr || feed.ops.intake == nullptr) return false;
  feed.ops.intake(*e, event, receive_ns);
  ++feed.counters.published;
  return true;
}

uint8_t MdFeedBase::on_text(const char* text, std::size_t len, int64_t receive_ns) noexcept {
  ++counters.frames;
  const uint64_t tsc = md_tsc();
  const int64_t wall = wall_clock_ns();
  const MdParseResult r = dispatch_md_frame(json, len, text, wall, tsc, event_, kMdOutputBytes);
  switch (r.status) {
    case kMdOk:
      break;
    case kMdUnknownSymbol:
      ++counters.unknown_symbols;
      return kMdUnknownSymbol;
    case kMdTooManyLevels:
      ++counters.dropped;
      return kMdTooManyLevels;
    case kMdMalformed:
      ++counters.malformed;
      return kMdMalformed;
    default:
      ++counters.ignored;
      return r.status;
  }
  md_set_cycles(event_, tsc);
  if (r.event_type == static_cast<uint8_t>(EventType::BookUpdate)) {
    note_level_cap(json.stats.capped_updates);
    return md_to_book(*this, event_, receive_ns) ? kMdOk : kMdUnknownSymbol;
  }
  return publish(event_) ? kMdOk : kMdTooManyLevels;
}

bool MdFeedBase::apply_sbe(void* context, uint8_t* event, uint8_t kind) noexcept {
  auto* a = static_cast<SbeApply*>(context);
  if (!a->feed->apply_depth(a->receive_ns, a->receive_tsc, event, kind)) a->publish_failed = true;
  return !a->publish_failed;
}

bool MdFeedBase::apply_depth(int64_t receive_ns, uint64_t receive_tsc, uint8_t* event,
                             uint8_t kind) noexcept {
  md_set_cycles(event, receive_tsc);
  if (kind == kSbeKindSnapshot) return true;  // the books take their snapshots from REST
  if (kind == kSbeKindDiff) {
    note_level_cap(counters.sbe.levels_cut);
    (void)md_to_book(*this, event, receive_ns);
    return true;
  }
  uint32_t length;
  std::memcpy(&length, event, sizeof length);
  uint8_t* at = ring_ != nullptr ? ring_->reserve(length) : nullptr;
  if (at == nullptr) {
    ++counters.dropped;
    return false;
  }
  std::memcpy(at, event, length);
  ring_->commit();
  ++counters.published;
  return true;
}

uint8_t MdFeedBase::on_binary(const uint8_t* data, std::size_t len, int64_t receive_ns) noexcept {
  ++counters.frames;
  ++counters.binary_frames;
  SbeApply apply{this, receive_ns, md_tsc(), false};
  SbeFrameContext ctx;
  ctx.symbols = symbols_;
  ctx.venue = venue_;
  ctx.out = event_;
  ctx.scratch = &scratch_;
  ctx.wall_ns = wall_clock_ns();
  ctx.receive_tsc = apply.receive_tsc;
  ctx.sink = &MdFeedBase::apply_sbe;
  ctx.sink_context = &apply;
  const uint64_t too_large = counters.sbe.too_large;
  const uint8_t result = decode_sbe_frame(ctx, data, len, counters.sbe);
  if (result == kMdMalformed) {
    ++counters.malformed;
  } else if (result == kMdUnknownSymbol) {
    ++counters.unknown_symbols;
  } else if (result == kMdIgnored) {
    ++counters.ignored;
  } else if (counters.sbe.too_large != too_large) {
    ++counters.dropped;
  }
  return result;
}

// ---- the venue's side ----

void BinanceVenue::make_md_feed() {
  if (symbols_ == nullptr || md_feed_) return;
  md_feed_ = std::make_unique<MdFeedBase>(config_.name, instrument_venue_, *symbols_, md_writer_,
                                          config_.md_format == kMdSbe);
  if (depth_ops_.make == nullptr) depth_ops_ = depth_entry_ops();
  md_feed_->ops = depth_ops_;
  md_feed_->snapshot = &BinanceVenue::request_snapshot_thunk;
  md_feed_->snapshot_context = this;
  md_feed_->min_interval_ns = config_.snapshot_min_interval_ns;
}

void BinanceVenue::set_depth_entry_ops(const MdFeedBase::EntryOps& ops) noexcept {
  depth_ops_ = ops;
  // Entries already made stay with the operations that made them.
  if (md_feed_ && md_feed_->entries.empty()) md_feed_->ops = ops;
}

std::string BinanceVenue::md_url() const {
  if (symbols_ == nullptr) return {};
  return md_stream_url(config_, *symbols_, subscribed_);
}

void BinanceVenue::subscribe(const uint32_t* instruments, std::size_t count) {
  if (symbols_ == nullptr) return;
  const uint8_t owner = instrument_venue_;
  const bool member = config_.pool_primary != kNoPoolPrimary;
  const auto symbol_of = [this](uint32_t id) -> std::string_view {
    if (instruments_ != nullptr && id < kMaxInstruments) {
      const std::string_view s = instruments_->instruments[id].symbol_view();
      if (!s.empty()) return s;
    }
    return symbols_->upper(id);
  };
  const std::size_t had = subscribed_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const uint32_t id = instruments[i];
    const std::string_view upper = symbols_->upper(id);
    // A valid record is one the index finds again under the owner's venue index.
    const bool valid = !upper.empty() && symbols_->find(owner, upper) == static_cast<int32_t>(id);
    if (!valid && owner != 255) continue;
    if (std::find(subscribed_.begin(), subscribed_.end(), id) != subscribed_.end()) continue;
    subscribed_.push_back(id);
    if (md_feed_ && !member && valid) (void)md_feed_->add_entry(id, symbol_of(id));
  }

  const std::size_t n = subscribed_.size();
  replay_.resize_streams(n);
  audit_.scheduler.resize_streams(n);
  if (n != 0) {
    const uint32_t top = *std::max_element(subscribed_.begin(), subscribed_.end());
    if (top < kMaxInstruments && last_command_ns_.size() < std::size_t{top} + 1) {
      last_command_ns_.resize(std::size_t{top} + 1, 0);
    }
  }
  if (command_times_start_ns_ == 0) command_times_start_ns_ = mono_clock_ns();

  status_.books_subscribed = member ? 0 : static_cast<uint32_t>(n);
  depth_in_use_ = config_.depth_limit > 0 ? config_.depth_limit : n <= 10 ? 1000 : 100;
  if (RestChannel* rest = rest_channel()) rest->set_max_queue(4 * uint64_t{n} + 32);
  // A connected venue streams the new list at once; a repeat changes no stream, so the
  // feed is not interrupted for it.
  if (connected_ && !member && n != had) restart_md_connection();
}

void BinanceVenue::on_md_text(std::string_view frame, int64_t receive_ns) noexcept {
  if (!md_feed_) return;
  if (md_feed_->sbe()) {
    QUOVIX_LOG_WARN("{}: text frame on the SBE stream: {}", config_.name,
                    frame.substr(0, kMdShownChars));
    return;
  }
  note_md_result(md_feed_->on_text(frame.data(), frame.size(), receive_ns), receive_ns);
}

void BinanceVenue::on_md_binary(const uint8_t* data, std::size_t len, int64_t receive_ns) noexcept {
  if (!md_feed_) return;
  note_md_result(md_feed_->on_binary(data, len, receive_ns), receive_ns);
}

void BinanceVenue::note_md_result(uint8_t result, int64_t receive_ns) noexcept {
  status_.last_md_ns = receive_ns;
  ++status_.md_msgs;
  if (result == kMdMalformed) {
    const int64_t n = ++status_.malformed;
    if (n <= 5 || n % 1000 == 0) {
      QUOVIX_LOG_WARN("{}: malformed market-data frame ({} so far)", config_.name, n);
    }
  } else if (result == kMdTooManyLevels) {
    ++status_.dropped;
  }
}

}  // namespace quovix::venues::binance
