// The md connection's frame step: one in-place decode, then book events through their
// book's synchroniser along the venue's update-id chain and every other event straight
// onto the engine's ring; and the subscription texts the channel sends.

#include "quovix/venues/gate/gate_md_feed.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "quovix/core/book_event.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/feed_events.hpp"

namespace quovix::venues::gate {
namespace {

constexpr std::string_view kGmfObu = "futures.obu";
constexpr std::string_view kGmfSideChannels[] = {"futures.book_ticker", "futures.trades",
                                                 "futures.tickers"};

// Appends texts into a fixed buffer; ok stays false once one did not fit.
struct GmfAppender {
  char* out;
  std::size_t capacity;
  std::size_t length = 0;
  bool ok = true;

  void add(std::string_view text) noexcept {
    if (!ok || text.size() > capacity - length) {
      ok = false;
      return;
    }
    std::memcpy(out + length, text.data(), text.size());
    length += text.size();
  }
};

}  // namespace

BookState::BookState(uint32_t instrument_id, uint8_t venue, RingWriter* ring,
                     GateBookSync::ResubscribeFn resubscribe, void* context,
                     std::string_view venue_name, std::string_view symbol)
    : instrument(instrument_id),
      sync(instrument_id, venue, ring, resubscribe, context, kMdResubscribeIntervalNs) {
  sync.set_venue_name(venue_name);
  sync.set_symbol(symbol);
}

GateMdFeed::GateMdFeed(const InstrumentIndex* symbols, uint8_t venue, std::string venue_name,
                       RingWriter* ring, GateBookSync::ResubscribeFn resubscribe, void* context,
                       uint32_t book_level, std::size_t max_frame_bytes)
    : symbols_(symbols),
      venue_(venue),
      name_(std::move(venue_name)),
      ring_(ring),
      resubscribe_(resubscribe),
      context_(context),
      level_(std::to_string(book_level)) {
  if (ring == nullptr) {
    throw std::invalid_argument("GateMdFeed " + name_ + ": no market-data ring writer");
  }
  decoder_ = std::make_unique<MdFrameDecoder>(symbols, venue, max_frame_bytes);
  funding_ = std::make_unique<FundingTables>();
  names_ = std::make_unique<ContractNames>();
  for (int16_t& s : book_slot_) s = -1;
}

GateMdFeed::~GateMdFeed() = default;

BookState* GateMdFeed::book(uint32_t instrument) noexcept {
  if (instrument >= kMdBooks || book_slot_[instrument] < 0) return nullptr;
  return books_[static_cast<std::size_t>(book_slot_[instrument])].get();
}

const BookState* GateMdFeed::book(uint32_t instrument) const noexcept {
  if (instrument >= kMdBooks || book_slot_[instrument] < 0) return nullptr;
  return books_[static_cast<std::size_t>(book_slot_[instrument])].get();
}

std::string_view GateMdFeed::contract(uint32_t instrument) const noexcept {
  if (symbols_ == nullptr || instrument >= InstrumentIndex::kMaxInstruments) return {};
  return symbols_->upper(instrument);
}

BookState* GateMdFeed::add_book(uint32_t instrument) {
  if (BookState* have = book(instrument)) return have;
  const std::string_view sym = contract(instrument);
  if (instrument >= kMdBooks || sym.empty() || !names_->set(instrument, sym)) return nullptr;
  books_.push_back(std::make_unique<BookState>(instrument, venue_, ring_, resubscribe_, context_,
                                               name_, sym));
  book_ids_.push_back(instrument);
  book_slot_[instrument] = static_cast<int16_t>(books_.size() - 1);
  build_requests();
  return books_.back().get();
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
  for (std::size_t i = 0; i < book_ids_.size(); ++i) {
    if (i != 0) obu += ',';
    obu += '"';
    obu += obu_channel(book_ids_[i]);
    obu += '"';
  }
  obu += "]}";
  requests_.push_back(std::move(obu));
  for (const std::string_view channel : kGmfSideChannels) {
    (void)append_subscribe_request(book_ids_, *names_, channel, requests_);
  }
}

std::size_t GateMdFeed::write_book_request(bool subscribe, uint32_t instrument, char* out,
                                           std::size_t capacity) const noexcept {
  GmfAppender a{out, capacity};
  a.add(R"({"time":0000000000,"channel":")");
  a.add(kGmfObu);
  a.add(subscribe ? R"(","event":"subscribe","payload":["ob.)"
                  : R"(","event":"unsubscribe","payload":["ob.)");
  a.add(contract(instrument));
  a.add(".");
  a.add(level_);
  a.add(R"("]})");
  return a.ok ? a.length : 0;
}

void GateMdFeed::start_all(int64_t now) noexcept {
  for (auto& b : books_) b->sync.start(now);
}

void GateMdFeed::stop_all() noexcept {
  for (auto& b : books_) b->sync.stop();
}

void GateMdFeed::resync_all(int64_t now) noexcept {
  for (auto& b : books_) {
    if (b->sync.active()) b->sync.force_resync(ResyncReason::Explicit, now);
  }
}

void GateMdFeed::tick(int64_t now) noexcept {
  for (auto& b : books_) b->sync.tick(now);
}

uint32_t GateMdFeed::books_synced() const noexcept {
  uint32_t n = 0;
  for (const auto& b : books_) n += b->sync.synced() ? 1u : 0u;
  return n;
}

int64_t GateMdFeed::resyncs() const noexcept {
  int64_t n = 0;
  for (const auto& b : books_) n += b->sync.resyncs();
  return n;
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
      publish_feed_events(events_, r.count, r.bytes, ticks, *ring_, counters_.events_handled,
                          counters_.ring_full, [&](const EventHeader& h, uint8_t* p) noexcept {
                            BookState* b = book(h.instrument);
                            if (b == nullptr) return false;
                            // A refused push resyncs the book there (buffer overflow).
                            b->sync.on_book_message(*reinterpret_cast<const BookEvent*>(p),
                                                    receive_ns);
                            ++counters_.events_handled;
                            return true;
                          });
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
