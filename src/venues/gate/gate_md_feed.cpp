// The md connection's frame step: one in-place decode, then book events through their
// book's synchroniser along the venue's update-id chain and every other event straight
// onto the engine's ring; and the subscription texts the channel sends.

#include "venues/gate/gate_md_feed.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "quovix/core/book_event.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/events/feed_events.hpp"

namespace quovix::venues::gate {
namespace {

constexpr std::string_view kGmfObu = "futures.obu";
constexpr std::string_view kGmfSideChannels[] = {"futures.book_ticker", "futures.trades",
                                                 "futures.tickers"};

}  // namespace

GateMdFeed::GateMdFeed(const InstrumentIndex* symbols, uint8_t venue, std::string venue_name,
                       RingWriter* ring, GateBookSync::ResubscribeFn resubscribe, void* context,
                       uint32_t book_level, std::size_t max_frame_bytes)
    : symbols_(symbols),
      ring_(ring),
      level_(std::to_string(book_level)),
      books_(venue, ring, resubscribe, context, kMdResubscribeIntervalNs, std::move(venue_name)) {
  if (ring == nullptr) {
    throw std::invalid_argument("GateMdFeed " + books_.venue_name() +
                                ": no market-data ring writer");
  }
  decoder_ = std::make_unique<MdFrameDecoder>(symbols, venue, max_frame_bytes);
  funding_ = std::make_unique<FundingTables>();
  names_ = std::make_unique<ContractNames>();
}

GateMdFeed::~GateMdFeed() = default;

std::string_view GateMdFeed::contract(uint32_t instrument) const noexcept {
  if (symbols_ == nullptr || instrument >= InstrumentIndex::kMaxInstruments) return {};
  return symbols_->upper(instrument);
}

BookState* GateMdFeed::add_book(uint32_t instrument) {
  if (BookState* have = books_.find(instrument)) return have;
  const std::string_view sym = contract(instrument);
  if (instrument >= kMdBooks || sym.empty() || !names_->set(instrument, sym)) return nullptr;
  BookState* b = books_.add(instrument, sym);
  b->channel = obu_channel(instrument);
  build_requests();
  return b;
}

std::string GateMdFeed::obu_channel(uint32_t instrument) const {
  std::string out = "ob.";
  out += contract(instrument);
  out += '.';
  out += level_;
  return out;
}

void GateMdFeed::build_requests() {
  requests_.clear();
  // The book stream names carry the depth, so the obu text is built here; the other
  // three take the plain contract names.
  std::string obu = R"({"time":0000000000,"channel":")";
  obu += kGmfObu;
  obu += R"(","event":"subscribe","payload":[)";
  bool lead = true;
  for (const auto& b : books_) {
    if (!lead) obu += ',';
    lead = false;
    obu += '"';
    obu += b->channel;
    obu += '"';
  }
  obu += "]}";
  requests_.push_back(std::move(obu));
  for (const std::string_view channel : kGmfSideChannels) {
    (void)append_subscribe_request(books_.instruments(), *names_, channel, requests_);
  }
}

std::size_t GateMdFeed::write_book_request(bool subscribe, uint32_t instrument, char* out,
                                           std::size_t capacity) const noexcept {
  const BookState* b = books_.find(instrument);
  if (b == nullptr) return 0;
  JsonWriter w(out, capacity);
  w.begin_object();
  // The zeros are the send time's placeholder, stamped just before the text goes.
  w.key("time").raw_value("0000000000");
  w.key("channel").string_value(kGmfObu);
  w.key("event").string_value(subscribe ? "subscribe" : "unsubscribe");
  w.key("payload").begin_array().string_value(b->channel).end_array();
  w.end_object();
  return w.ok() ? w.size() : 0;
}

GateMdOutcome GateMdFeed::on_text(std::size_t length, const char* text,
                                  int64_t receive_ns) noexcept {
  ++counters_.frames;
  const uint64_t tsc = TscClock::tsc_source();
  const int64_t wall = wall_ns_ != nullptr ? wall_ns_() : wall_clock_ns();
  GateMdOutcome out;
  out.result = parse_md_frame(*decoder_, *funding_, length, text, wall,
                              static_cast<int64_t>(tsc), events_, kEventBufferBytes);
  const GateDecodeResult& r = out.result;
  switch (r.status) {
    case kDecodeEvents: {
      const auto ticks = static_cast<uint32_t>(TscClock::tsc_source() - tsc);
      publish_to_books(events_, r.count, r.bytes, ticks, *ring_, counters_.events_handled,
                       counters_.ring_full, books_, receive_ns);
      break;
    }
    case kDecodeMalformed:
      ++counters_.malformed;
      break;
    case kDecodeUnknownContract:
      ++counters_.unknown_contract;
      break;
    case kDecodeVenueError:
      if (r.envelope == EnvelopeKind::Subscribed) {
        ++counters_.subscribe_rejections;
        out.subscribe_rejected = true;
      }
      break;
    default:  // nothing to post, or over a decoder limit
      ++counters_.control;
      if (r.envelope == EnvelopeKind::Pong) ++counters_.pongs;
      break;
  }
  return out;
}

}  // namespace quovix::venues::gate
