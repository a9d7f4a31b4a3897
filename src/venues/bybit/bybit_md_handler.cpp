// The md connection's frames: each is parsed once in place, recognised by its topic,
// read by its reader, merged into the top-of-book and ticker caches where it is one of
// those, and published: book events through the instrument's book-sync record, every
// other event straight onto the market-data ring.

#include <cmath>
#include <cstring>
#include <new>
#include <string_view>

#include "bybit_links.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/object_bytes.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/feed_events.hpp"
#include "venues/bybit/replies.hpp"

namespace quovix::venues::bybit {
namespace {

namespace od = simdjson::ondemand;

enum class MdTopic : uint8_t { Unknown, Depth, Top, Trades, Ticker };

// What one frame came to, for the venue's counters and lines. Unread: the frame's text
// left the compact form, so nothing was counted or published yet.
enum class MdOutcome : uint8_t { Done, Malformed, Unread };

constexpr int64_t kMdhNsPerMs = 1'000'000;

// A venue time in ms as ns; 0 (no time) when it is not above 0 or does not fit.
int64_t mdh_ms_to_ns(int64_t ms) noexcept {
  int64_t ns = 0;
  if (ms <= 0 || __builtin_mul_overflow(ms, kMdhNsPerMs, &ns)) return 0;
  return ns;
}
constexpr std::size_t kMdhRejectedTextBytes = 200;

// "orderbook.<x>.<symbol>" (x "1": the top of book), "publicTrade.<symbol>",
// "tickers.<symbol>". False for an orderbook topic without its second dot.
bool mdh_split_topic(std::string_view topic, MdTopic& kind, std::string_view& symbol) noexcept {
  constexpr std::string_view kBook = "orderbook.";
  constexpr std::string_view kTrades = "publicTrade.";
  constexpr std::string_view kTickers = "tickers.";
  kind = MdTopic::Unknown;
  if (topic.starts_with(kBook)) {
    const std::string_view rest = topic.substr(kBook.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    kind = rest.substr(0, dot) == "1" ? MdTopic::Top : MdTopic::Depth;
    symbol = rest.substr(dot + 1);
  } else if (topic.starts_with(kTrades)) {
    kind = MdTopic::Trades;
    symbol = topic.substr(kTrades.size());
  } else if (topic.starts_with(kTickers)) {
    kind = MdTopic::Ticker;
    symbol = topic.substr(kTickers.size());
  }
  return true;
}

// An event of kEventBytes built in place and cleared without a rep stos.
template <class Event>
Event& mdh_cleared(uint8_t* p) noexcept {
  static_assert(sizeof(Event) == kEventBytes);
  zero_bytes<kEventBytes>(p);
  return *std::launder(reinterpret_cast<Event*>(p));
}

void mdh_head(MarketDataHead& h, EventType type, uint8_t venue, uint32_t instrument,
              int64_t wall_ns, uint64_t tsc) noexcept {
  h.header.length = kEventBytes;
  h.header.type = type;
  h.header.version = kEventVersion;
  h.header.venue = venue;
  h.header.flags = 0;
  h.header.instrument = instrument;
  h.receive_ns = wall_ns;
  h.receive_tsc = tsc;
}

// The cached best bid and offer after one orderbook.1 message.
void mdh_merge_top(BybitVenue::MdState::TopOfBook& top, const TopOfBookRecord& rec,
                   bool snapshot) noexcept {
  if (snapshot) top = {};
  if (rec.bid_count > 0) {
    top.bid_qty = rec.bids[0].qty;
    top.bid_px = rec.bids[0].qty != 0 ? rec.bids[0].price : 0;
  }
  if (rec.ask_count > 0) {
    top.ask_qty = rec.asks[0].qty;
    top.ask_px = rec.asks[0].qty != 0 ? rec.asks[0].price : 0;
  }
}

void mdh_merge_ticker(BybitVenue::MdState::Ticker& t, const TickerFields& f,
                      bool snapshot) noexcept {
  if (snapshot) t = {};
  t.valid = 1;
  if ((f.present & kTickerMarkPrice) != 0) t.mark = f.mark_price;
  if ((f.present & kTickerIndexPrice) != 0) t.index = f.index_price;
  if ((f.present & kTickerFundingRate) != 0) t.funding_rate = f.funding_rate;
  if ((f.present & kTickerNextFunding) != 0) t.next_funding_ms = f.next_funding_ms;
  if ((f.present & kTickerFundingInterval) != 0) t.funding_interval_ns = f.funding_interval_ns;
  if ((f.present & kTickerSingleOpenInterest) != 0) t.single_open_interest = f.single_open_interest;
  if ((f.present & kTickerOpenInterest) != 0) t.open_interest = f.open_interest;
  t.mask = static_cast<uint8_t>((t.mask | f.present) & ~f.emptied);
}

// The mark-price event of an instrument's ticker cache.
void mdh_mark_event(MarkPriceEvent& ev, const BybitVenue::MdState::Ticker& t,
                    int64_t default_interval_ns) noexcept {
  if ((t.mask & kTickerMarkPrice) != 0 && t.mark > 0) {
    ev.mark = t.mark;
    ev.mask |= kMarkHasMark;
  }
  if ((t.mask & kTickerIndexPrice) != 0 && t.index > 0) {
    ev.index = t.index;
    ev.mask |= kMarkHasIndex;
  }
  if ((t.mask & kTickerFundingRate) != 0 && std::isfinite(t.funding_rate)) {
    ev.funding_rate = t.funding_rate;
    ev.funding_interval_ns =
        (t.mask & kTickerFundingInterval) != 0 ? t.funding_interval_ns : default_interval_ns;
    ev.next_funding_ns = (t.mask & kTickerNextFunding) != 0 ? mdh_ms_to_ns(t.next_funding_ms) : 0;
    ev.mask |= kMarkHasFunding;
  }
  if ((t.mask & kTickerSingleOpenInterest) != 0) {
    ev.open_interest = t.single_open_interest;
    ev.mask |= kMarkHasOpenInterest;
  } else if ((t.mask & kTickerOpenInterest) != 0) {
    // Bybit counts both sides; the engine's figure is one side's.
    ev.open_interest = t.open_interest / 2;
    ev.mask |= kMarkHasOpenInterest;
  }
}

// The events of one frame onto the ring: every event carries the frame's parse ticks, a
// book event passes its book-sync record first.
void mdh_publish(BybitVenue::MdState& md, const MdParseResult& r, uint64_t arrival_tsc,
                 int64_t recv_ns) noexcept {
  const auto ticks = static_cast<uint32_t>(TscClock::tsc_source() - arrival_tsc);
  publish_feed_events(md.events, r.count, r.bytes, ticks, *md.ring, md.stats.published,
                      md.stats.lost, [&](const EventHeader& h, uint8_t* p) noexcept {
                        BybitBookSync* book = md.book(h.instrument);
                        if (book == nullptr) {
                          ++md.stats.dropped;
                          return false;
                        }
                        book->on_book_message(*reinterpret_cast<const BookEvent*>(p), recv_ns);
                        if (book->push_failed()) {
                          ++md.stats.lost;
                        } else {
                          ++md.stats.published;
                        }
                        return true;
                      });
}

// One event of kEventBytes that build(p) writes straight into the ring's room for it,
// stamped with the frame's parse ticks and committed: no staging buffer, no copy, no walk
// over a buffer of one. Counted as publish_feed_events counts a push.
template <class Build>
MdOutcome mdh_publish_one(BybitVenue::MdState& md, uint64_t arrival_tsc, Build&& build) noexcept {
  uint8_t* const p = md.ring->reserve(kEventBytes);
  if (p == nullptr) {
    ++md.stats.lost;
    return MdOutcome::Done;
  }
  build(p);
  const auto ticks = static_cast<uint32_t>(TscClock::tsc_source() - arrival_tsc);
  std::memcpy(p + offsetof(MarketDataHead, decode_ticks), &ticks, sizeof ticks);
  md.ring->commit();
  ++md.stats.published;
  return MdOutcome::Done;
}

// What a reader's status means for the frame; Events go on to publication.
MdOutcome mdh_settle(BybitVenue::MdState& md, const MdParseResult& r, uint64_t arrival_tsc,
                     int64_t recv_ns) noexcept {
  switch (r.status) {
    case MdParseStatus::Events:
      mdh_publish(md, r, arrival_tsc, recv_ns);
      return MdOutcome::Done;
    case MdParseStatus::Malformed:
      return MdOutcome::Malformed;
    case MdParseStatus::Unsubscribed:
      ++md.stats.dropped;
      return MdOutcome::Done;
    case MdParseStatus::Refused:
      return MdOutcome::Done;
    case MdParseStatus::Nothing:
    case MdParseStatus::Overflow:
      break;
  }
  ++md.stats.ignored;
  return MdOutcome::Done;
}

MdOutcome mdh_op_reply(BybitVenue::MdState& md, od::object& root) noexcept {
  const MdParseResult r = parse_md_op_reply(md.counters, root, MdParseResult{});
  if (r.status == MdParseStatus::Nothing) {
    ++md.stats.ignored;
    if (r.op == static_cast<uint8_t>(OpKind::Ping)) ++md.stats.ping_replies;
    return MdOutcome::Done;
  }
  if (r.status == MdParseStatus::Refused) {
    if (r.op == static_cast<uint8_t>(OpKind::Subscribe)) ++md.stats.subscriptions_rejected;
    return MdOutcome::Done;
  }
  return mdh_settle(md, r, 0, 0);
}

// The instrument of a topic's symbol, or -1. A feed names a few symbols over and over:
// the one last found in the symbol's slot is taken when the index holds exactly that
// text for it (the index does not change while the venue runs), else the index is
// searched, case ignored, and a find remembered.
int32_t mdh_find(BybitVenue::MdState& md, uint8_t venue, std::string_view symbol) noexcept {
  if (symbol.size() < 2) return md.symbols->find(venue, symbol);
  const std::size_t slot = (symbol.size() * 7 + static_cast<uint8_t>(symbol[0]) * 3 +
                            static_cast<uint8_t>(symbol[1])) %
                           md.found_symbols.size();
  const int16_t last = md.found_symbols[slot];
  if (last >= 0) {
    // Byte by byte: symbols are short, and a library compare costs a call.
    const std::string_view known = md.symbols->upper(static_cast<uint32_t>(last));
    bool same = known.size() == symbol.size();
    for (std::size_t i = 0; same && i < known.size(); ++i) same = known[i] == symbol[i];
    if (same) return last;
  }
  const int32_t id = md.symbols->find(venue, symbol);
  if (id >= 0) md.found_symbols[slot] = static_cast<int16_t>(id);
  return id;
}

struct MdhFrame {
  uint8_t venue;
  uint64_t arrival_tsc;
  int64_t arrival_wall_ns;
  int64_t recv_ns;
  // Set once the frame is known to be a depth frame of one of the venue's instruments.
  uint32_t depth_instrument = kNoInstrumentIndex;
  bool depth_overflow = false;
};

// With root null, the frame is read from its compact text alone (Unread when it is not
// in that form); else through the parser.
MdOutcome mdh_topic_frame(BybitVenue::MdState& md, std::string_view frame, od::object* root,
                          MdTopic kind, uint32_t id, MdhFrame& f) noexcept {
  // The reader reads "type" and "ts" in its own pass; a frame without them is dropped
  // before anything of its data counts.
  MdFrameHead head;
  MdFrameContext ctx;
  ctx.counters = &md.counters;
  ctx.instrument = id;
  ctx.venue = f.venue;
  ctx.recv_wall_ns = f.arrival_wall_ns;
  ctx.recv_tsc = static_cast<int64_t>(f.arrival_tsc);
  ctx.frame = frame;
  ctx.events = md.events;
  ctx.capacity = kMdEventBufferBytes;
  switch (kind) {
    case MdTopic::Depth: {
      MdParseResult r;
      if (root == nullptr) {
        if (!parse_orderbook_text(ctx, head, MdParseResult{}, r)) return MdOutcome::Unread;
      } else {
        r = parse_orderbook(ctx, head, MdParseResult{});
      }
      f.depth_instrument = id;
      if (!head.ok) return MdOutcome::Malformed;
      f.depth_overflow = r.status == MdParseStatus::Overflow;
      return mdh_settle(md, r, f.arrival_tsc, f.recv_ns);
    }
    case MdTopic::Trades: {
      MdParseResult r;
      if (root == nullptr) {
        if (!parse_public_trades_text(ctx, head, MdParseResult{}, r)) return MdOutcome::Unread;
      } else {
        r = parse_public_trades(ctx, *root, head, MdParseResult{});
      }
      if (!head.ok) return MdOutcome::Malformed;
      return mdh_settle(md, r, f.arrival_tsc, f.recv_ns);
    }
    case MdTopic::Top: {
      if (root == nullptr) return MdOutcome::Unread;
      TopOfBookRecord rec{};
      const bool read = parse_top_of_book(frame, head, rec);
      if (!head.ok) return MdOutcome::Malformed;
      if (id >= kBybitInstruments || !read) {
        ++md.stats.parse_failures;
        return MdOutcome::Malformed;
      }
      BybitVenue::MdState::TopOfBook& top = md.top[id];
      mdh_merge_top(top, rec, head.snapshot);
      // Built where it goes: no copy of a stack event.
      BboEvent& ev = mdh_cleared<BboEvent>(md.events);
      mdh_head(ev.head, EventType::TopOfBook, f.venue, id, f.arrival_wall_ns, f.arrival_tsc);
      ev.head.sequence = rec.u;
      ev.head.exchange_ns = mdh_ms_to_ns(rec.time_ms);
      ev.bid_px = top.bid_px;
      ev.bid_qty = top.bid_qty;
      ev.ask_px = top.ask_px;
      ev.ask_qty = top.ask_qty;
      ++md.stats.top_of_book;
      ++md.counters.top_of_book;
      MdParseResult r;
      r.status = MdParseStatus::Events;
      r.kind = kMdKindTopOfBook;
      r.bytes = kEventBytes;
      r.count = 1;
      return mdh_settle(md, r, f.arrival_tsc, f.recv_ns);
    }
    case MdTopic::Ticker: {
      // A delta means nothing before its snapshot: its data is not read.
      const bool unusable = id >= kBybitInstruments || md.tickers[id].valid == 0;
      TickerFields fields;
      zero_object(fields);
      bool read = true;
      if (root == nullptr) {
        if (unusable || !parse_ticker_text(frame, head, fields)) return MdOutcome::Unread;
      } else {
        read = parse_ticker(frame, *root, unusable, head, fields);
      }
      if (!head.ok || id >= kBybitInstruments) return MdOutcome::Malformed;
      BybitVenue::MdState::Ticker& t = md.tickers[id];
      if (!head.snapshot && t.valid == 0) {
        ++md.stats.unusable_topics;
        ++md.stats.ignored;
        return MdOutcome::Done;
      }
      if (!read) {
        ++md.stats.parse_failures;
        return MdOutcome::Malformed;
      }
      mdh_merge_ticker(t, fields, head.snapshot);
      ++md.stats.tickers;
      ++md.counters.tickers;
      return mdh_publish_one(md, f.arrival_tsc, [&](uint8_t* p) noexcept {
        MarkPriceEvent& ev = mdh_cleared<MarkPriceEvent>(p);
        mdh_head(ev.head, EventType::MarkPrice, f.venue, id, f.arrival_wall_ns, f.arrival_tsc);
        ev.head.exchange_ns = mdh_ms_to_ns(head.ts_ms);
        mdh_mark_event(ev, t, md.default_funding_ns[id]);
      });
    }
    case MdTopic::Unknown:
      break;
  }
  return MdOutcome::Done;
}

// A frame in the venue's compact form, read from its text: the parser's indexing pass
// costs as much as the reading. Unread for any other, which the parser then takes.
MdOutcome mdh_text_frame(BybitVenue::MdState& md, std::string_view frame, MdhFrame& f) noexcept {
  // The parser refuses a frame past its capacity.
  if (frame.size() > kMdMaxFrameBytes) return MdOutcome::Unread;
  const std::string_view topic = md_text_topic(frame);
  MdTopic kind = MdTopic::Unknown;
  std::string_view symbol;
  if (topic.empty() || !mdh_split_topic(topic, kind, symbol) || kind == MdTopic::Unknown) {
    return MdOutcome::Unread;
  }
  const int32_t id = mdh_find(md, f.venue, symbol);
  if (id < 0) return MdOutcome::Unread;
  return mdh_topic_frame(md, frame, nullptr, kind, static_cast<uint32_t>(id), f);
}

MdOutcome mdh_frame(BybitVenue::MdState& md, std::string_view frame, MdhFrame& f) noexcept {
  if (const MdOutcome text = mdh_text_frame(md, frame, f); text != MdOutcome::Unread) {
    return text;
  }
  od::document doc;
  od::object root;
  // The connection keeps 64 readable bytes after every frame.
  const simdjson::padded_string_view padded(frame.data(), frame.size(),
                                            frame.size() + simdjson::SIMDJSON_PADDING);
  if (md.parser.iterate(padded).get(doc) != simdjson::SUCCESS ||
      doc.get_object().get(root) != simdjson::SUCCESS) {
    ++md.stats.parse_failures;
    return MdOutcome::Malformed;
  }
  od::value v;
  std::string_view topic;
  const simdjson::error_code found = root.find_field_unordered("topic").get(v);
  if (found != simdjson::SUCCESS && found != simdjson::NO_SUCH_FIELD) {
    ++md.stats.parse_failures;
    return MdOutcome::Malformed;
  }
  if (found != simdjson::SUCCESS || v.get_string().get(topic) != simdjson::SUCCESS) {
    return mdh_op_reply(md, root);
  }
  MdTopic kind = MdTopic::Unknown;
  std::string_view symbol;
  if (!mdh_split_topic(topic, kind, symbol)) return MdOutcome::Malformed;
  if (kind == MdTopic::Unknown) {
    ++md.stats.unusable_topics;
    ++md.stats.ignored;
    return MdOutcome::Done;
  }
  const int32_t id = mdh_find(md, f.venue, symbol);
  if (id < 0) {
    ++md.stats.unknown_symbols;
    ++md.stats.dropped;
    ++md.counters.unmatched_symbol;
    return MdOutcome::Done;
  }
  return mdh_topic_frame(md, frame, &root, kind, static_cast<uint32_t>(id), f);
}

// A frame too broken to read its topic, whose text names a depth topic, was a book's
// delta or snapshot: the book it names, or every book when the name cannot be read, may
// have lost an update. Returns the instrument, -1 for none, -2 for every book.
int32_t mdh_lost_depth_instrument(const BybitVenue::MdState& md, std::string_view frame,
                                  uint8_t venue) noexcept {
  constexpr std::string_view kMark = "\"orderbook.";
  const std::size_t at = frame.find(kMark);
  if (at == std::string_view::npos) return -1;
  const std::string_view rest = frame.substr(at + 1);
  const std::size_t end = rest.find('"');
  MdTopic kind = MdTopic::Unknown;
  std::string_view symbol;
  if (end == std::string_view::npos || !mdh_split_topic(rest.substr(0, end), kind, symbol)) {
    return -2;
  }
  if (kind == MdTopic::Top) return -1;
  const int32_t id = md.symbols->find(venue, symbol);
  return id >= 0 ? id : -2;
}

}  // namespace

void BybitVenue::on_md_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->recorders[kSlotMd].is_open()) {
    links_->recorders[kSlotMd].write(recv_ns, frame);
  }
  if (md_ == nullptr) return;
  MdState& md = *md_;
  ++md.stats.frames_received;
  ++md.counters.frames;
  const uint64_t rejected = md.stats.subscriptions_rejected;
  if (md.wall_of != clock()) {
    md.wall = TscClock(clock());
    md.wall_of = clock();
  }
  // One counter read for both stamps: a clock_gettime a frame costs as much as the
  // handler's own steps.
  const uint64_t arrival = TscClock::tsc_source();
  MdhFrame f{venue_id_.get(), arrival, md.wall.wall_at(arrival), recv_ns};
  ++md.stats.frames_parsed;
  const MdOutcome outcome = mdh_frame(md, frame, f);
  ++md.md_frames;
  if (md.stats.subscriptions_rejected != rejected) {
    QUOVIX_LOG_ERROR("{}: market-data subscribe rejected: {}", config_.name,
                     frame.substr(0, kMdhRejectedTextBytes));
  }
  md.last_md_ns = recv_ns;
  if (outcome == MdOutcome::Malformed) {
    ++md.stats.malformed;
    ++md.malformed_frames;
    if (md.malformed_frames <= 5 || md.malformed_frames % 1000 == 0) {
      QUOVIX_LOG_WARN("{}: malformed market-data frame ({} so far)", config_.name,
                      md.malformed_frames);
    }
  }
  // A depth frame that never reached its book leaves a hole the later deltas would
  // apply over: a synced book starts again from a snapshot.
  const auto resync = [&](BybitBookSync* book) {
    if (book != nullptr && book->active() && book->synced()) {
      ++md.stats.book_resyncs;
      book->force_resync(ResyncReason::SequenceGap, recv_ns);
    }
  };
  if (f.depth_instrument != kNoInstrumentIndex &&
      (outcome == MdOutcome::Malformed || f.depth_overflow)) {
    resync(md.book(f.depth_instrument));
  } else if (f.depth_instrument == kNoInstrumentIndex && outcome == MdOutcome::Malformed) {
    const int32_t lost = mdh_lost_depth_instrument(md, frame, f.venue);
    if (lost >= 0) resync(md.book(static_cast<uint32_t>(lost)));
    if (lost == -2) {
      for (const std::unique_ptr<BybitBookSync>& book : md.books) resync(book.get());
    }
  }
  status_.md_msgs = static_cast<int64_t>(md.md_frames);
  status_.malformed = static_cast<int64_t>(md.malformed_frames);
  status_.last_md_ns = recv_ns;
}

}  // namespace quovix::venues::bybit
