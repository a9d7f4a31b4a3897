#pragma once
// The Deribit market-data feed of one venue: the parse state, one book entry per
// subscribed instrument kept along the venue's change_id / prev_change_id chain by the
// shared book synchroniser, the public/subscribe requests, and the frame step that parses
// one md frame and hands its events to the engine's ring. A gap or a full ring resyncs the
// book: the engine hears Resyncing and the venue unsubscribes and subscribes that book
// again (at most once per 2 s) for a fresh snapshot; changes before it are dropped.
//
// Venue thread only. Once built, on_text never allocates, locks or throws.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/venues/book_sync.hpp"
#include "quovix/venues/book_sync_table.hpp"
#include "quovix/venues/deribit/md_frames.hpp"

namespace quovix {
class InstrumentIndex;
struct InstrumentTable;
struct RingWriter;
}  // namespace quovix

namespace quovix::venues::deribit {

using DeribitBookSync = BookSync<ContinuityRule::previous_id_or_stale>;

inline constexpr uint32_t kMdFeedInstruments = 256;
inline constexpr int64_t kMdResubscribeIntervalNs = 2'000'000'000;
// Instruments per public/subscribe request (three channels each).
inline constexpr uint32_t kSubscribeBatch = 32;

// One subscribed instrument's book continuity; its channel is the book.<symbol>.<interval>
// stream.
using DeribitBookEntry = BookSyncEntry<ContinuityRule::previous_id_or_stale>;
using DeribitBooks = BookSyncTable<DeribitBookEntry, kMdFeedInstruments>;

// The frame step's counters.
struct DeribitMdCounters {
  uint64_t frames = 0;
  uint64_t events_handled = 0;
  uint64_t events_dropped = 0;
  uint64_t malformed = 0;
  uint64_t control = 0;  // understood frames with nothing to publish
  uint64_t unknown_instrument = 0;
  uint64_t incomplete_subscriptions = 0;  // a subscribe refused or short of channels
  uint64_t test_requests = 0;
  uint64_t error_replies = 0;
};

// What one frame did, for the venue's answer and log lines.
struct MdFrameOutcome {
  const MdFrameResult* result = nullptr;
  bool subscription_incomplete = false;  // this frame moved incomplete_subscriptions
};

class DeribitMdFeed {
 public:
  struct Intervals {
    std::string book = "100ms";
    std::string ticker = "100ms";
    std::string trades = "100ms";
  };
  // parser_bytes: the largest frame the parser takes (tests pass a small one).
  DeribitMdFeed(const InstrumentIndex* symbols, const InstrumentTable* instruments, uint8_t venue,
                std::string venue_name, RingWriter* ring,
                DeribitBookSync::ResubscribeFn resubscribe, void* context, Intervals intervals,
                std::size_t parser_bytes = kMdParserMaxBytes);
  ~DeribitMdFeed();
  DeribitMdFeed(const DeribitMdFeed&) = delete;
  DeribitMdFeed& operator=(const DeribitMdFeed&) = delete;

  const std::string& name() const noexcept { return books_.venue_name(); }
  void set_name(std::string name) { books_.set_venue_name(std::move(name)); }

  // The entries: their lookup, and the steps over all of them (start, stop, resync, the
  // tick, the synced count).
  DeribitBooks& books() noexcept { return books_; }
  const DeribitBooks& books() const noexcept { return books_; }
  // The instrument's entry, null without one.
  DeribitBookEntry* entry(uint32_t instrument) noexcept { return books_.find(instrument); }
  const DeribitBookEntry* entry(uint32_t instrument) const noexcept {
    return books_.find(instrument);
  }
  // Creates the instrument's entry (id below 256 and none yet; else returns the one it
  // has, or null for an id of 256 or more) and rebuilds the subscribe requests.
  DeribitBookEntry* add_entry(uint32_t instrument, std::string_view symbol);

  // "book.<symbol>.<interval>" and the ticker and trades channels likewise.
  std::string book_channel(uint32_t instrument) const;
  std::string ticker_channel(uint32_t instrument) const;
  std::string trades_channel(uint32_t instrument) const;
  // One request per kSubscribeBatch entries, ids kIdSubscribeFirst + batch, with each
  // instrument's book, ticker and trades channels; and the channels each one names.
  void build_subscribe_requests();
  const std::vector<std::string>& requests() const noexcept { return requests_; }
  const std::vector<uint32_t>& request_channels() const noexcept { return request_channels_; }
  // The single-book unsubscribe (id 20) or subscribe (id 21) of a resubscription, written
  // into out without allocating (it runs on the frame path): its length, 0 when it does not
  // fit or the instrument has no entry or no symbol.
  std::size_t write_book_request(bool subscribe, uint32_t instrument, char* out,
                                 std::size_t capacity) const noexcept;

  // One md text frame (kMdFramePadding readable bytes behind it); receive_ns is the
  // monotonic time of arrival. Book events go through their entry, other events straight
  // to the ring; counters move and the level cap is logged at a limited rate.
  MdFrameOutcome on_text(std::size_t length, const char* text, int64_t receive_ns) noexcept;

  const DeribitMdCounters& counters() const noexcept { return counters_; }
  const MdFrameResult& last_result() const noexcept { return last_; }
  MdParseState& parser_state() noexcept { return *state_; }
  const MdParseState& parser_state() const noexcept { return *state_; }
  // Tests: the wall clock (ns) events are stamped with; null keeps the system's.
  void set_wall_clock_for_test(int64_t (*wall_ns)()) noexcept { wall_ns_ = wall_ns; }

 private:
  std::string channel(std::string_view prefix, uint32_t instrument,
                      const std::string& interval) const;
  std::string_view symbol(uint32_t instrument) const noexcept;
  void handle_events(uint64_t parse_tsc, int64_t receive_ns) noexcept;
  bool is_subscribe_request(int64_t id) const noexcept;

  const InstrumentIndex* symbols_;
  RingWriter* ring_;
  Intervals intervals_;
  std::unique_ptr<MdParseState> state_;
  DeribitBooks books_;
  std::vector<std::string> requests_;
  std::vector<uint32_t> request_channels_;
  DeribitMdCounters counters_;
  MdFrameResult last_;
  uint64_t level_caps_logged_ = 0;
  int64_t (*wall_ns_)() = nullptr;
  alignas(64) uint8_t events_[kMdEventBufferBytes];
};

}  // namespace quovix::venues::deribit
