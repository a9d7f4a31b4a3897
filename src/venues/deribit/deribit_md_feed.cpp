// The md connection's frame step: one in-place parse, then book events through their
// entry's synchroniser along the change_id / prev_change_id chain and every other event
// straight onto the engine's ring; and the public/subscribe requests the channel sends.

#include "quovix/venues/deribit/deribit_md_feed.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/feed_events.hpp"
#include "venues/deribit/requests.hpp"

namespace quovix::venues::deribit {
namespace {

// Cut books are logged for the first few, then every 100th.
constexpr uint64_t kDmfCapLogFirst = 5;
constexpr uint64_t kDmfCapLogEvery = 100;

constexpr std::string_view kDmfBook = "book.";
constexpr std::string_view kDmfTicker = "ticker.";
constexpr std::string_view kDmfTrades = "trades.";

}  // namespace

DeribitMdFeed::DeribitMdFeed(const InstrumentIndex* symbols, const InstrumentTable* instruments,
                             uint8_t venue, std::string venue_name, RingWriter* ring,
                             DeribitBookSync::ResubscribeFn resubscribe, void* context,
                             Intervals intervals, std::size_t parser_bytes)
    : symbols_(symbols),
      ring_(ring),
      intervals_(std::move(intervals)),
      books_(venue, ring, resubscribe, context, kMdResubscribeIntervalNs, std::move(venue_name)) {
  if (ring == nullptr) {
    throw std::invalid_argument("DeribitMdFeed " + books_.venue_name() +
                                ": no market-data ring writer");
  }
  state_ = std::make_unique<MdParseState>(symbols, instruments, venue, parser_bytes);
}

DeribitMdFeed::~DeribitMdFeed() = default;

DeribitBookEntry* DeribitMdFeed::add_entry(uint32_t instrument, std::string_view symbol) {
  if (DeribitBookEntry* have = books_.find(instrument)) return have;
  DeribitBookEntry* e = books_.add(instrument, symbol);
  if (e == nullptr) return nullptr;
  // Without a symbol the book has no stream to resubscribe.
  if (!this->symbol(instrument).empty()) e->channel = book_channel(instrument);
  build_subscribe_requests();
  return e;
}

std::string_view DeribitMdFeed::symbol(uint32_t instrument) const noexcept {
  if (symbols_ == nullptr || instrument >= InstrumentIndex::kMaxInstruments) return {};
  return symbols_->upper(instrument);
}

std::string DeribitMdFeed::channel(std::string_view prefix, uint32_t instrument,
                                   const std::string& interval) const {
  std::string out(prefix);
  out += symbol(instrument);
  out += '.';
  out += interval;
  return out;
}

std::string DeribitMdFeed::book_channel(uint32_t instrument) const {
  return channel(kDmfBook, instrument, intervals_.book);
}

std::string DeribitMdFeed::ticker_channel(uint32_t instrument) const {
  return channel(kDmfTicker, instrument, intervals_.ticker);
}

std::string DeribitMdFeed::trades_channel(uint32_t instrument) const {
  return channel(kDmfTrades, instrument, intervals_.trades);
}

void DeribitMdFeed::build_subscribe_requests() {
  requests_.clear();
  request_channels_.clear();
  const std::vector<uint32_t>& instruments = books_.instruments();
  for (std::size_t first = 0; first < instruments.size(); first += kSubscribeBatch) {
    const std::size_t end = std::min(instruments.size(), first + kSubscribeBatch);
    std::string req = R"({"jsonrpc":"2.0","id":)";
    req += std::to_string(kIdSubscribeFirst + static_cast<int64_t>(first / kSubscribeBatch));
    req += R"(,"method":"public/subscribe","params":{"channels":[)";
    bool lead = true;
    for (std::size_t i = first; i < end; ++i) {
      const uint32_t id = instruments[i];
      for (const std::string& ch : {book_channel(id), ticker_channel(id), trades_channel(id)}) {
        if (!lead) req += ',';
        lead = false;
        req += '"';
        req += ch;
        req += '"';
      }
    }
    req += "]}}";
    requests_.push_back(std::move(req));
    request_channels_.push_back(static_cast<uint32_t>(3 * (end - first)));
  }
}

std::size_t DeribitMdFeed::write_book_request(bool subscribe, uint32_t instrument, char* out,
                                              std::size_t capacity) const noexcept {
  const DeribitBookEntry* e = books_.find(instrument);
  if (e == nullptr || e->channel.empty()) return 0;
  JsonWriter w(out, capacity);
  begin_request(w, subscribe ? kIdSubscribeBook : kIdUnsubscribeBook,
                subscribe ? "public/subscribe" : "public/unsubscribe");
  w.key("channels").begin_array().string_value(e->channel).end_array();
  return write_access_token(w, {});
}

bool DeribitMdFeed::is_subscribe_request(int64_t id) const noexcept {
  return id >= kIdSubscribeFirst &&
         id < kIdSubscribeFirst + static_cast<int64_t>(request_channels_.size());
}

MdFrameOutcome DeribitMdFeed::on_text(std::size_t length, const char* text,
                                      int64_t receive_ns) noexcept {
  ++counters_.frames;
  const uint64_t incomplete = counters_.incomplete_subscriptions;
  const uint64_t tsc = TscClock::tsc_source();
  const int64_t wall = wall_ns_ != nullptr ? wall_ns_() : wall_clock_ns();
  last_ = parse_md_frame(*state_, length, text, wall, tsc, events_, kMdEventBufferBytes);
  switch (last_.kind) {
    case MdFrameKind::Events:
      handle_events(tsc, receive_ns);
      break;
    case MdFrameKind::Malformed:
      ++counters_.malformed;
      break;
    case MdFrameKind::UnknownInstrument:
      ++counters_.unknown_instrument;
      break;
    case MdFrameKind::Overflow:
      ++counters_.events_dropped;
      break;
    case MdFrameKind::ErrorReply:
      ++counters_.error_replies;
      if (is_subscribe_request(last_.id)) ++counters_.incomplete_subscriptions;
      break;
    default:  // Handled, and anything newer
      if (last_.message_class == MdMessageClass::TestRequest) {
        ++counters_.test_requests;
      } else if (last_.message_class == MdMessageClass::Reply && is_subscribe_request(last_.id) &&
                 last_.result_count <
                     request_channels_[static_cast<std::size_t>(last_.id - kIdSubscribeFirst)]) {
        ++counters_.incomplete_subscriptions;
      }
      ++counters_.control;
      break;
  }
  return MdFrameOutcome{&last_, counters_.incomplete_subscriptions != incomplete};
}

void DeribitMdFeed::handle_events(uint64_t parse_tsc, int64_t receive_ns) noexcept {
  const auto ticks = static_cast<uint32_t>(TscClock::tsc_source() - parse_tsc);
  publish_feed_events(
      events_, last_.events, last_.bytes, ticks, *ring_, counters_.events_handled,
      counters_.events_dropped, [&](const EventHeader& h, uint8_t* p) noexcept {
        DeribitBookEntry* e = books_.find(h.instrument);
        if (e == nullptr) return false;
        const uint64_t caps = state_->counters.level_caps();
        if (caps != level_caps_logged_) {
          level_caps_logged_ = caps;
          if (caps <= kDmfCapLogFirst || caps % kDmfCapLogEvery == 0) {
            QUOVIX_LOG_WARN(
                "{}: book change with more than {} levels on a side; kept the {} nearest the "
                "touch ({} so far)",
                books_.venue_name(), kMdSideCap, kMdSideCap, caps);
          }
        }
        // A refused push resyncs the book there (buffer overflow); the engine hears of it.
        e->sync.on_book_message(*reinterpret_cast<const BookEvent*>(p), receive_ns);
        ++counters_.events_handled;
        return true;
      });
}

}  // namespace quovix::venues::deribit
