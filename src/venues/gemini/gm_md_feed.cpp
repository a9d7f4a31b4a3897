// The md connection's frame step: one decode, then depth through its book (the full book
// after a resubscription, nothing while the unsubscribe is unanswered) and every other
// event straight onto the engine's ring; the acknowledged unsubscribes; and the
// subscription texts the channel sends.

#include "venues/gemini/gm_md_feed.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "quovix/core/book_event.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/events/feed_events.hpp"

namespace quovix::venues::gemini {
namespace {

constexpr std::string_view kGfDepthStreams[] = {"@depth@100ms", "@bookTicker", "@trade"};
constexpr std::string_view kGfPerpStreams[] = {"@markPrice", "@fundingAmount"};

// {"id":"<id>","method":"subscribe","params":["<s><stream>",...]} over the books chosen.
template <class Pick, std::size_t N>
std::string gf_subscription(std::string_view id, const std::vector<GmBook*>& books, Pick pick,
                            const std::string_view (&streams)[N]) {
  std::string text = fmt::format(R"({{"id":"{}","method":"subscribe","params":[)", id);
  bool first = true;
  for (const GmBook* b : books) {
    if (!pick(*b)) continue;
    for (const std::string_view stream : streams) {
      if (!first) text += ',';
      first = false;
      text += '"';
      text += b->channel;
      text += stream;
      text += '"';
    }
  }
  text += "]}";
  return text;
}

}  // namespace

std::string append_query(std::string_view base, std::string_view query) {
  std::string url(base);
  if (query.empty()) return url;
  url += base.find('?') != std::string_view::npos ? '&' : '?';
  url += query;
  return url;
}

MdFeed::MdFeed(const InstrumentIndex* symbols, uint8_t venue, std::string label, RingWriter* ring,
               GmBookSync::ResubscribeFn resubscribe, void* context, std::size_t json_bytes)
    : symbols_(symbols),
      venue_(venue),
      ring_(ring),
      books_(venue, ring, resubscribe, context, kGmResubscribeIntervalNs, std::move(label)) {
  if (ring == nullptr || symbols == nullptr) {
    throw std::invalid_argument("MdFeed " + books_.venue_name() +
                                ": no market-data ring writer or symbol index");
  }
  decoder_ = std::make_unique<MdDecoder>(json_bytes);
}

MdFeed::~MdFeed() = default;

GmBook* MdFeed::book_at(uint64_t n) noexcept {
  return n < order_.size() ? order_[static_cast<std::size_t>(n)] : nullptr;
}

GmBook* MdFeed::add_book(uint32_t instrument, std::string_view stream_symbol, bool perpetual) {
  if (GmBook* have = books_.find(instrument)) return have;
  // The log lines name the instrument as the session spells it; the streams as the venue does.
  GmBook* b = books_.add(instrument, symbols_->upper(instrument));
  if (b == nullptr) return nullptr;
  b->channel = std::string(stream_symbol);
  b->index = static_cast<uint32_t>(order_.size());
  b->perpetual = perpetual;
  order_.push_back(b);
  build_requests();
  return b;
}

void MdFeed::build_requests() {
  requests_.clear();
  requests_.push_back(gf_subscription(
      "md", order_, [](const GmBook&) { return true; }, kGfDepthStreams));
  bool perps = false;
  for (const GmBook* b : order_) perps = perps || b->perpetual;
  if (perps) {
    requests_.push_back(gf_subscription(
        "perp", order_, [](const GmBook& b) { return b.perpetual; }, kGfPerpStreams));
  }
}

void MdFeed::open_all(int64_t now) noexcept {
  books_.start_all(now);
  for (GmBook* b : order_) {
    b->awaiting_snapshot = true;
    b->resubscribing = false;
  }
}

std::size_t MdFeed::write_book_request(bool subscribe, uint32_t instrument,
                                       char (&out)[kGmBookRequestBytes]) const noexcept {
  const GmBook* b = books_.find(instrument);
  if (b == nullptr) return 0;
  const auto r = fmt::format_to_n(
      out, kGmBookRequestBytes, R"({{"id":"{}-{}","method":"{}","params":["{}@depth@100ms"]}})",
      subscribe ? "resub" : "unsub", b->index, subscribe ? "subscribe" : "unsubscribe", b->channel);
  return r.size <= kGmBookRequestBytes ? r.size : 0;
}

const MdFrameResult& MdFeed::on_text(std::size_t length, const char* text,
                                     int64_t receive_ns) noexcept {
  const uint64_t tsc = TscClock::tsc_source();
  const int64_t wall = wall_ns_ != nullptr ? wall_ns_() : wall_clock_ns();
  const MdFrameResult& r = decoder_->decode(length, text, wall, tsc, *symbols_, venue_);
  if (r.status < std::size(counters_.by_status)) ++counters_.by_status[r.status];
  if (r.status == kMdEventBuilt) {
    hand_on(r, tsc, receive_ns);
  } else if (r.status == kMdNoEvent && r.has_id) {
    take_reply(r);
  }
  return r;
}

void MdFeed::hand_on(const MdFrameResult& r, uint64_t tsc, int64_t receive_ns) noexcept {
  const auto ticks = static_cast<uint32_t>(TscClock::tsc_source() - tsc);
  publish_feed_events(
      decoder_->event(), 1, r.event_length, ticks, *ring_, counters_.handed_on, counters_.ring_full,
      [&](const EventHeader& h, uint8_t* p) noexcept {
        GmBook* b = books_.find(h.instrument);
        if (b == nullptr) return false;
        if (b->resubscribing) {
          ++counters_.resubscribing_drops;
          return false;
        }
        if (b->awaiting_snapshot) {
          // After a (re)subscription the venue's first depth message is its whole book.
          b->awaiting_snapshot = false;
          ++counters_.snapshots;
          auto* e = reinterpret_cast<BookEvent*>(p);
          e->header.type = EventType::BookSnapshot;
          e->header.flags = static_cast<uint8_t>((e->header.flags | kBookFlagSnapshot) &
                                                 ~(kBookFlagBidsCut | kBookFlagAsksCut));
        }
        if (b->sync.active()) {
          b->sync.on_book_message(*reinterpret_cast<const BookEvent*>(p), receive_ns);
        }
        ++counters_.handed_on;
        return true;
      });
}

void MdFeed::take_reply(const MdFrameResult& r) noexcept {
  uint64_t n = 0;
  if (!unsub_index(r, n)) return;
  // The depth stream is gone: what the venue sends next for it is the full book.
  if (GmBook* b = book_at(n)) {
    b->awaiting_snapshot = true;
    b->resubscribing = false;
  }
}

}  // namespace quovix::venues::gemini
