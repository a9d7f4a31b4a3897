#include "advanced_md_common.hpp"
#include "quovix/venues/coinbase/advanced_md_frames.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "quovix/venues/text/json_cursor.hpp"
#include "venues/coinbase/advanced_user_frames.hpp"

namespace quovix::venues::coinbase {
// Named, so that the library's unity build keeps these apart from the other readers'.
namespace adv_md {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// A string value; false (broken set when the parser failed) for anything else.
[[gnu::always_inline]] inline bool text_of(Frame& f, od::value v, std::string_view& out) noexcept {
  od::json_type t;
  if (v.type().get(t) != SUCCESS) {
    f.broken = true;
    return false;
  }
  if (t != od::json_type::string) return false;
  if (v.get_string().get(out) != SUCCESS) {
    f.broken = true;
    return false;
  }
  return true;
}

// "sequence_num", by the rule both stream readers share.
bool sequence_of(Frame& f, od::value v, uint64_t& out) noexcept {
  bool broken = false;
  const bool ok = read_adv_sequence_num(v, out, broken);
  f.broken = f.broken || broken;
  return ok;
}

// An object's members in order: each(key, value) for every one. Fail when the parser
// fails (broken set) or each does.
template <class Each>
[[gnu::always_inline]] inline Walk each_member(Frame& f, od::object o, Each&& each) noexcept {
  for (auto m : o) {
    od::field field;
    std::string_view key;
    if (std::move(m).get(field) != SUCCESS || field.unescaped_key().get(key) != SUCCESS) {
      f.broken = true;
      return Walk::Fail;
    }
    const Walk w = each(key, field.value());
    if (w != Walk::Next) return w;
  }
  return Walk::Next;
}

// The elements of an array value, each an object: each(object) for every one. Fail for a
// value that is not an array of objects (broken set when the parser failed) or when each
// fails.
template <class Each>
[[gnu::always_inline]] inline Walk each_object(Frame& f, od::value v, Each&& each) noexcept {
  od::array a;
  if (v.get_array().get(a) != SUCCESS) {
    od::json_type t;
    if (v.type().get(t) != SUCCESS) f.broken = true;
    return Walk::Fail;
  }
  for (auto element : a) {
    od::value x;
    od::object o;
    if (std::move(element).get(x) != SUCCESS) {
      f.broken = true;
      return Walk::Fail;
    }
    if (x.get_object().get(o) != SUCCESS) {
      od::json_type t;
      if (x.type().get(t) != SUCCESS) f.broken = true;
      return Walk::Fail;
    }
    const Walk w = each(o);
    if (w != Walk::Next) return w;
  }
  return Walk::Next;
}

// A string member into out: Next, or Fail for any other value.
[[gnu::always_inline]] inline Walk text_member(Frame& f, od::value v,
                                               std::string_view& out) noexcept {
  return text_of(f, v, out) ? Walk::Next : Walk::Fail;
}

// One level of "updates".
Walk read_level(Frame& f, L2Event& e, od::object level) noexcept {
  std::string_view side, price, qty, time;
  bool has_side = false;
  const Walk w = each_member(f, level, [&](std::string_view key, od::value v) {
    if (json_text::key_is(key, "side")) {
      has_side = true;
      return text_member(f, v, side);
    }
    if (json_text::key_is(key, "price_level")) return text_member(f, v, price);
    if (json_text::key_is(key, "new_quantity")) return text_member(f, v, qty);
    if (json_text::key_is(key, "event_time")) return text_member(f, v, time);
    return Walk::Next;
  });
  if (w != Walk::Next || !has_side) return Walk::Fail;
  const bool bid = side == "bid";
  if (!bid && side != "offer") return Walk::Fail;
  Side& s = bid ? e.bids : e.asks;
  if (e.levels == BookType::Snapshot)
    return snapshot_level(s, bid, price, qty) ? Walk::Next : Walk::Fail;
  if (!update_level(s, price, qty)) return Walk::Fail;
  if (!time.empty()) e.exchange_ns = time_or_zero(time);
  return Walk::Next;
}

// The levels of "updates", into a fresh staging area.
bool read_levels(Frame& f, L2Event& e, od::value v) noexcept {
  start_levels(f, e);
  return each_object(f, v, [&](od::object level) { return read_level(f, e, level); }) == Walk::Next;
}

// One "l2_data" event object.
L2 read_adv_l2_event(Frame& f, od::object o, std::string_view& product) noexcept {
  L2Event e;
  const Walk w = each_member(f, o, [&](std::string_view key, od::value v) {
    if (json_text::key_is(key, "type")) {
      std::string_view t;
      if (!text_of(f, v, t)) return Walk::Fail;
      e.type_seen = true;
      e.type = t == "snapshot" ? BookType::Snapshot
               : t == "update" ? BookType::Update
                               : BookType::Other;
    } else if (json_text::key_is(key, "product_id")) {
      if (!text_of(f, v, e.product)) return Walk::Fail;
      found_product(f, e);
    } else if (json_text::key_is(key, "updates")) {
      if (!e.type_seen || (e.type != BookType::Snapshot && e.type != BookType::Update)) {
        return Walk::Fail;
      }
      e.updates_seen = true;
      e.levels = e.type;
      if (!read_levels(f, e, v)) return Walk::Fail;
    }
    return Walk::Next;
  });
  if (w != Walk::Next) return L2::Malformed;
  product = e.product;
  return end_l2_event(f, e);
}

// The events of an "l2_data" frame: Fail makes the frame malformed.
Walk read_l2_events(Frame& f, od::value v) noexcept {
  return each_object(f, v, [&](od::object o) {
    const uint32_t before = f.r.instrument;
    f.r.instrument = kAdvNoInstrument;
    std::string_view product;
    const L2 result = read_adv_l2_event(f, o, product);
    return take_l2_result(f, result, product, before);
  });
}

// One trade: Stop when the batch is full.
Walk read_trade(Frame& f, od::object o) noexcept {
  Trade t;
  const Walk w = each_member(f, o, [&](std::string_view key, od::value v) {
    if (json_text::key_is(key, "trade_id")) return text_member(f, v, t.id);
    if (json_text::key_is(key, "product_id")) return text_member(f, v, t.product);
    if (json_text::key_is(key, "price")) return text_member(f, v, t.price);
    if (json_text::key_is(key, "size")) return text_member(f, v, t.size);
    if (json_text::key_is(key, "side")) return text_member(f, v, t.side);
    if (json_text::key_is(key, "time")) return text_member(f, v, t.time);
    return Walk::Next;
  });
  if (w != Walk::Next) return Walk::Fail;
  return write_trade(f, t);
}

// The events of a "market_trades" frame: Fail makes the frame malformed.
Walk read_trade_events(Frame& f, od::value v) noexcept {
  return each_object(f, v, [&](od::object o) {
    bool snapshot = false;
    return each_member(f, o, [&](std::string_view key, od::value m) {
      if (json_text::key_is(key, "type")) {
        std::string_view t;
        if (!text_of(f, m, t)) return Walk::Fail;
        snapshot = t == "snapshot";
      } else if (json_text::key_is(key, "trades")) {
        // The trades that were already done when the subscription began: not published,
        // only their products noted (the frame takes a number of each).
        if (snapshot) {
          f.skipped_trade_snapshot = true;
          return each_object(f, m, [&](od::object trade) {
            return each_member(f, trade, [&](std::string_view k, od::value x) {
              std::string_view product;
              if (!json_text::key_is(k, "product_id") || !text_of(f, x, product)) {
                return Walk::Next;
              }
              const int32_t id = f.feed.index->find(f.feed.venue, product);
              if (id >= 0) f.r.trade_snapshot_products.add(static_cast<uint32_t>(id));
              return Walk::Next;
            });
          });
        }
        return each_object(f, m, [&](od::object trade) { return read_trade(f, trade); });
      }
      return Walk::Next;
    });
  });
}

// The root object's members, in order. A member of the wrong form makes the frame
// malformed; the root is still read on for its sequence number, not for its events.
void read_root(Frame& f, od::object root) noexcept {
  AdvMdFrame& r = f.r;
  (void)each_member(f, root, [&](std::string_view key, od::value v) {
    if (json_text::key_is(key, "channel")) {
      std::string_view c;
      if (text_of(f, v, c)) {
        f.channel = channel_of(c);
      } else {
        f.malformed = true;
      }
    } else if (json_text::key_is(key, "message")) {
      od::json_type t;
      if (v.type().get(t) != SUCCESS) {
        f.broken = true;
        return Walk::Fail;
      }
      r.message = {};
      if (t == od::json_type::string && v.get_string().get(r.message) != SUCCESS) {
        f.broken = true;
        return Walk::Fail;
      }
    } else if (json_text::key_is(key, "sequence_num")) {
      uint64_t s = 0;
      if (sequence_of(f, v, s)) {
        r.has_sequence = true;
        r.sequence = s;
      } else {
        f.malformed = true;
      }
    } else if (json_text::key_is(key, "type")) {
      std::string_view t;
      if (!text_of(f, v, t)) {
        f.malformed = true;
      } else if (t == "error") {
        r.control = kAdvControlError;
      }
    } else if (json_text::key_is(key, "events") && !f.malformed && !f.stop_events) {
      if (f.channel == Channel::Book) {
        if (read_l2_events(f, v) == Walk::Fail) f.malformed = true;
      } else if (f.channel == Channel::Trades) {
        if (read_trade_events(f, v) == Walk::Fail) f.malformed = true;
      }
    }
    return f.broken ? Walk::Fail : Walk::Next;
  });
}

}  // namespace

Channel channel_of(std::string_view c) noexcept {
  if (c == "l2_data") return Channel::Book;
  if (c == "market_trades") return Channel::Trades;
  if (c == "heartbeats") return Channel::Heartbeats;
  if (c == "subscriptions") return Channel::Subscriptions;
  return Channel::Other;
}

int64_t time_or_zero(std::string_view t) noexcept {
  const int64_t ns = parse_utc_timestamp_ns(t);
  return ns < 0 ? 0 : ns;
}

void start_levels(Frame& f, L2Event& e) noexcept {
  uint8_t* const head = f.feed.staging;
  e.bids = Side{reinterpret_cast<BookLevel*>(head + kBookEventHeadBytes),
                &f.feed.bid_overflow,
                0,
                0,
                false,
                false,
                false};
  e.asks = Side{reinterpret_cast<BookLevel*>(head + kBookEventHeadBytes + kAdvSideLevels * 16),
                &f.feed.ask_overflow,
                0,
                0,
                false,
                false,
                false};
  e.exchange_ns = 0;
}

void found_product(Frame& f, L2Event& e) noexcept {
  e.instrument = f.feed.index->find(f.feed.venue, e.product);
  if (e.instrument >= 0) f.r.instrument = static_cast<uint32_t>(e.instrument);
}

// The assembled event into the batch, when it fits.
namespace {

L2 finish_l2_event(Frame& f, L2Event& e) noexcept {
  AdvMdFeed& feed = f.feed;
  const auto instrument = static_cast<uint32_t>(e.instrument);
  if (e.bids.out_of_order || e.asks.out_of_order) return L2::OutOfOrder;
  if (e.bids.overflowed || e.asks.overflowed || f.r.resync.has(instrument)) return L2::Dropped;
  const bool snapshot = e.levels == BookType::Snapshot;
  uint8_t flags = 0;
  if (snapshot) {
    flags = kBookFlagSnapshot;
    if (e.bids.cut || e.asks.cut) ++feed.counters.cut_snapshots;
  } else {
    if (e.bids.n > kAdvSideLevels) {
      e.bids.n = static_cast<uint32_t>(
          e.bids.overflow->copy_out(e.bids.n, kLevelSideBids, e.bids.staged, kAdvSideLevels));
      flags |= kBookFlagBidsCut;
    }
    if (e.asks.n > kAdvSideLevels) {
      e.asks.n = static_cast<uint32_t>(
          e.asks.overflow->copy_out(e.asks.n, kLevelSideAsks, e.asks.staged, kAdvSideLevels));
      flags |= kBookFlagAsksCut;
    }
    if (flags != 0) ++feed.counters.cut_updates;
  }
  const uint32_t nb = e.bids.n;
  const uint32_t na = e.asks.n;
  const uint32_t length = book_event_length(nb + na);
  if (f.capacity - f.offset < length) return L2::Dropped;
  if (na != 0 && nb != kAdvSideLevels) std::memmove(e.bids.staged + nb, e.asks.staged, na * 16u);
  write_book_head(feed.staging, snapshot ? EventType::BookSnapshot : EventType::BookUpdate, flags,
                  f.receipt, instrument, snapshot ? 0 : e.exchange_ns, nb, na, 0, 0, 0);
  std::memcpy(f.batch + f.offset, feed.staging, length);
  f.offset += length;
  ++f.events;
  f.written.add(instrument);
  ++(snapshot ? feed.counters.snapshots : feed.counters.updates);
  return L2::Written;
}

}  // namespace

L2 end_l2_event(Frame& f, L2Event& e) noexcept {
  if (!e.updates_seen || e.product.empty()) return L2::Malformed;
  if (e.instrument < 0) return L2::Unknown;
  return finish_l2_event(f, e);
}

Walk take_l2_result(Frame& f, L2 result, std::string_view product, uint32_t before) noexcept {
  const uint32_t found = f.r.instrument;
  if (found == kAdvNoInstrument) f.r.instrument = before;
  switch (result) {
    case L2::Written:
      break;
    case L2::Unknown:
      ++f.feed.counters.unknown_products;
      ++f.r.unknown_products;
      f.r.unknown_product = product;
      break;
    case L2::Dropped:
      ++f.feed.counters.dropped_books;
      f.dropped_book = true;
      f.r.resync.add(found);
      break;
    case L2::Malformed:
    case L2::OutOfOrder:
      // The event's own product (when it was read before the fault) misses this update.
      if (found != kAdvNoInstrument) f.r.resync.add(found);
      return Walk::Fail;
  }
  return Walk::Next;
}

namespace {

// A trade's "time" as time_or_zero reads it. The whole seconds are read once per second
// met (through the same reader); the fraction behind them as that reader takes it.
int64_t trade_time(Frame& f, std::string_view t) noexcept {
  constexpr std::size_t kSecond = 19;  // "YYYY-MM-DDTHH:MM:SS"
  if (t.size() <= kSecond) return 0;
  if (!f.second_cached || t.substr(0, kSecond) != f.second_text) {
    char whole[kSecond + 1];
    std::memcpy(whole, t.data(), kSecond);
    whole[kSecond] = 'Z';
    const int64_t ns = parse_utc_timestamp_ns(std::string_view(whole, sizeof whole));
    if (ns < 0) return 0;
    f.second_cached = true;
    f.second_text = t.substr(0, kSecond);
    f.second_ns = ns;
  }
  std::size_t pos = kSecond;
  int64_t fraction = 0;
  if (t[pos] == '.') {
    int64_t place = 100'000'000;
    for (++pos; pos < t.size() && json_text::digit(t[pos]); ++pos) {
      fraction += (t[pos] - '0') * place;  // digits past the ninth add 0
      place /= 10;
    }
    if (pos == t.size()) return 0;
  }
  if (t[pos] != 'Z' || f.second_ns > std::numeric_limits<int64_t>::max() - fraction) return 0;
  return f.second_ns + fraction;
}

}  // namespace

Walk write_trade(Frame& f, const Trade& t) noexcept {
  AdvMdFeed& feed = f.feed;
  if (!f.trade_cached || t.product != f.trade_product) {
    f.trade_cached = true;
    f.trade_product = t.product;
    f.trade_instrument = feed.index->find(feed.venue, t.product);
  }
  const int32_t instrument = f.trade_instrument;
  if (instrument < 0) {
    ++feed.counters.unknown_products;
    return Walk::Next;
  }
  int64_t price = t.price_value;
  int64_t size = t.size_value;
  if ((!t.price_read && !price_of(t.price, price)) || (!t.size_read && !qty_of(t.size, size))) {
    return Walk::Fail;
  }
  int64_t id = t.id_value;
  if (!t.id_read) {
    const DecimalResult parsed = parse_int(t.id);
    if (!parsed.has_value) return Walk::Fail;
    id = parsed.value();
  }
  const bool buy = t.side == "BUY";
  if (!buy && t.side != "SELL") return Walk::Fail;
  if (f.capacity - f.offset < sizeof(TradeEvent)) {
    f.stop_events = true;
    return Walk::Stop;
  }
  uint8_t* out = f.batch + f.offset;
  write_md_head(out, sizeof(TradeEvent), EventType::Trade, 0, f.receipt,
                static_cast<uint32_t>(instrument), static_cast<uint64_t>(id),
                trade_time(f, t.time));
  event_store<int64_t>(out, offsetof(TradeEvent, price), price);
  event_store<int64_t>(out, offsetof(TradeEvent, qty), size);
  event_store<int64_t>(out, offsetof(TradeEvent, trade_id), id);
  std::memset(out + offsetof(TradeEvent, side), 0, sizeof(TradeEvent) - offsetof(TradeEvent, side));
  out[offsetof(TradeEvent, side)] = buy ? 1 : 0;
  f.offset += sizeof(TradeEvent);
  ++f.events;
  ++feed.counters.trades;
  return Walk::Next;
}

void finish_frame(Frame& f) noexcept {
  AdvMdFeed& feed = f.feed;
  AdvMdFrame& r = f.r;
  if (f.broken) f.malformed = true;

  const auto publish_nothing = [&](uint8_t outcome) {
    r.outcome = outcome;
    // Book events written for the frame go nowhere: their products miss an update.
    r.resync.add(f.written);
  };
  if (r.control == kAdvControlError && !f.broken) {
    ++feed.counters.errors;
    publish_nothing(kAdvMdRefused);
    return;
  }
  if (f.malformed) {
    ++feed.counters.malformed;
    publish_nothing(kAdvMdMalformed);
    return;
  }
  if (f.events != 0) {
    r.outcome = kAdvMdPublish;
    r.event_kind = f.channel == Channel::Book ? kAdvMdKindBook : kAdvMdKindTrade;
    r.bytes = static_cast<uint32_t>(f.offset);
    r.events = f.events;
    return;
  }
  if (f.dropped_book) {
    r.outcome = kAdvMdDropped;
    return;
  }
  if (r.unknown_products != 0) {
    r.outcome = kAdvMdNothing;
    return;
  }
  r.outcome = kAdvMdNothing;
  if (f.channel == Channel::Heartbeats) {
    ++feed.counters.heartbeats;
    r.control = kAdvControlHeartbeat;
  } else if (f.channel == Channel::Subscriptions) {
    ++feed.counters.subscriptions;
    r.control = kAdvControlSubscriptions;
  } else if (!f.skipped_trade_snapshot) {
    ++feed.counters.ignored;
    if (f.channel == Channel::None && !r.has_sequence) {
      ++feed.counters.malformed;
      r.outcome = kAdvMdMalformed;
    }
  }
}

}  // namespace adv_md

AdvMdFeed::AdvMdFeed(const InstrumentIndex& instruments, uint8_t venue_index,
                     std::size_t parser_bytes)
    : parser(kAdvParserMaxBytes), index(&instruments), venue(venue_index) {
  if (parser.allocate(parser_bytes, kAdvParserDepth) != simdjson::SUCCESS) throw std::bad_alloc();
}

AdvMdFrame read_adv_md_frame(AdvMdFeed& feed, std::size_t length, const char* text, int64_t wall_ns,
                             uint64_t tsc, uint8_t* batch, std::size_t capacity) noexcept {
  using namespace adv_md;
  AdvMdFrame r;
  ++feed.counters.frames;
  const MdReceipt receipt{feed.venue, wall_ns, tsc};
  // A byte-order mark is not JSON; skipped.
  if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    length -= 3;
  }
  if (feed.text_path) {
    const AdvMdCounters before = feed.counters;
    Frame t(feed, r, batch, capacity, receipt);
    if (scan_frame(t, length, text)) {
      finish_frame(t);
      return r;
    }
    // Read afresh by the parser, as if the text pass had not been.
    feed.counters = before;
    r = AdvMdFrame{};
  }
  Frame f(feed, r, batch, capacity, receipt);
  od::document doc;
  od::object root;
  if (feed.parser.iterate(text, length, length + kAdvFramePadding).get(doc) != SUCCESS ||
      doc.get_object().get(root) != SUCCESS) {
    f.broken = true;
  } else {
    read_root(f, root);
    // The root object must end the text: a frame cut short or followed by more is broken.
    const char* rest = nullptr;
    if (!f.broken && doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) f.broken = true;
  }
  finish_frame(f);
  return r;
}

namespace adv_md {
namespace {

// products null: a channel that is not per product.
std::string adv_channel_text(std::string_view type,
                             const std::span<const std::string_view>* products,
                             std::string_view channel) {
  std::size_t room = 64 + type.size() + channel.size();
  if (products != nullptr) {
    for (const std::string_view p : *products) room += 6 * p.size() + 3;
  }
  std::string out(room, '\0');
  JsonWriter w(out.data(), out.size());
  w.begin_object().key("type").string_value(type);
  if (products != nullptr) {
    w.key("product_ids").begin_array();
    for (const std::string_view p : *products) w.string_value(p);
    w.end_array();
  }
  w.key("channel").string_value(channel).end_object();
  out.resize(w.ok() ? w.size() : 0);
  return out;
}

}  // namespace
}  // namespace adv_md

std::vector<std::string> adv_md_subscriptions(std::span<const std::string_view> products) {
  std::vector<std::string> texts;
  texts.reserve(3);
  texts.push_back(adv_md::adv_channel_text("subscribe", &products, "level2"));
  texts.push_back(adv_md::adv_channel_text("subscribe", &products, "market_trades"));
  texts.push_back(adv_md::adv_channel_text("subscribe", nullptr, "heartbeats"));
  return texts;
}

std::array<std::string, 2> adv_level2_resubscription(std::string_view product) {
  const std::span<const std::string_view> one(&product, 1);
  return {adv_md::adv_channel_text("unsubscribe", &one, "level2"),
          adv_md::adv_channel_text("subscribe", &one, "level2")};
}

}  // namespace quovix::venues::coinbase
