/*
 * Turns one WebSocket frame into a control result or into market-data events in the caller's
 * buffer. parse_md_frame answers a bare pong, offers the frame to md_text::read_frame, and walks
 * it with simdjson when that declines. The walk gathers members until "event", which ends in
 * fr_event_result, or "data", which fr_route hands to the channel's reader on the spot; "arg" and
 * "action" therefore count only when they come before "data". Counters, level counts and the
 * parser live in MdFeedState, so one state handles one frame at a time.
 */
#include "quovix/venues/okx/md_frames.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "venues/okx/md_books.hpp"
#include "venues/okx/md_channels.hpp"

#include "md_text.hpp"

namespace quovix::venues::okx {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// The four bytes JSON allows as white space between tokens.
inline bool fr_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first and last bytes other than blanks are '{' and '}': a cheap first test, before
// the parser indexes the frame; the walk's end check catches what this lets through.
bool fr_braced(const char* p, std::size_t n) noexcept {
  // Trimming " {} " gives i = 1 and n = 3, so two bytes remain and pass. For empty or all-blank
  // input i equals n, and the length test fails before p[i] or p[n - 1] is read.
  std::size_t i = 0;
  while (i < n && fr_blank(p[i])) ++i;
  while (n > i && fr_blank(p[n - 1])) --n;
  return n - i >= 2 && p[i] == '{' && p[n - 1] == '}';
}

// An event code: a decimal integer within 32 bits, else -1 (unusable).
int32_t fr_event_code(std::string_view text) noexcept {
  const DecimalResult r = parse_int(text);
  // The range is tested before the cast, which could wrap: "4294967296" would become 0, the code
  // fr_event_result takes for a successful login. value() is read only once has_value is known.
  if (!r.has_value || r.value() < std::numeric_limits<int32_t>::min() ||
      r.value() > std::numeric_limits<int32_t>::max()) {
    return -1;
  }
  return static_cast<int32_t>(r.value());
}

// The three order book channels share one value, since one reader serves them; None marks a
// channel without a reader.
enum class FrChannel : uint8_t {
  None,
  Books,
  Bbo,
  Trades,
  MarkPrice,
  Funding,
  OpenInterest,
  IndexTickers,
};

// By length first, then one comparison.
FrChannel fr_channel_of(std::string_view c) noexcept {
  // Names match exactly, case included. Lengths 12 and 13 hold two names each and need a second
  // comparison; an empty channel falls to None.
  switch (c.size()) {
    case 5:
      return c == "books" ? FrChannel::Books : FrChannel::None;
    case 6:
      return c == "trades" ? FrChannel::Trades : FrChannel::None;
    case 7:
      return c == "bbo-tbt" ? FrChannel::Bbo : FrChannel::None;
    case 10:
      return c == "mark-price" ? FrChannel::MarkPrice : FrChannel::None;
    case 12:
      if (c == "books-l2-tbt") return FrChannel::Books;
      return c == "funding-rate" ? FrChannel::Funding : FrChannel::None;
    case 13:
      if (c == "open-interest") return FrChannel::OpenInterest;
      return c == "index-tickers" ? FrChannel::IndexTickers : FrChannel::None;
    case 14:
      return c == "books50-l2-tbt" ? FrChannel::Books : FrChannel::None;
    default:
      return FrChannel::None;
  }
}

// "arg": an object with a string "channel"; "instId" when it is a string. False when
// malformed.
bool fr_read_arg(od::value& value, std::string_view& channel, std::string_view& inst_id) noexcept {
  od::object arg;
  if (value.get_object().get(arg) != SUCCESS) return false;
  bool got_channel = false;
  bool got_inst = false;
  // Both outputs are cleared first, so a repeated "arg" without "instId" does not inherit the
  // instrument of the earlier one.
  channel = {};
  inst_id = {};
  for (auto member : arg) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return false;
    const od::raw_json_string key = f.key();
    // The comparison is on the raw key bytes, so a key spelled with escapes does not match. Values
    // left unread are skipped when the iterator moves on.
    if (!got_channel && key.unsafe_is_equal("channel")) {
      if (f.value().get_string().get(channel) != SUCCESS) return false;
      got_channel = true;
    } else if (!got_inst && key.unsafe_is_equal("instId")) {
      got_inst = true;
      const simdjson::error_code e = f.value().get_string().get(inst_id);
      // A wrong type, such as null, leaves the document usable, so the name stays empty and the
      // walk goes on. Other errors end it.
      if (e == simdjson::INCORRECT_TYPE) {
        inst_id = {};
      } else if (e != SUCCESS) {
        return false;
      }
    }
  }
  // A missing "instId" is no failure here; the lookup in fr_route decides what an empty name
  // means.
  return got_channel;
}

MdParseResult fr_nothing(uint64_t& counter, MdParseResult dflt) noexcept {
  ++counter;
  dflt.status = kMdNothing;
  return dflt;
}

MdParseResult fr_unknown_instrument(MdFeedStats& stats, MdParseResult dflt) noexcept {
  ++stats.unknown_instrument;
  dflt.status = kMdUnknownInstrument;
  return dflt;
}

}  // namespace

// Three parallel arrays of kOverflowLevels entries, zeroed and owned by this object. They are
// allocated once at construction, not per frame.
LevelOverflowArea::LevelOverflowArea()
    : pairs(std::make_unique<BookLevel[]>(kOverflowLevels)),
      prices(std::make_unique<int64_t[]>(kOverflowLevels)),
      texts(std::make_unique<LevelText[]>(kOverflowLevels)) {}

// The constructor argument of json is the largest document it accepts. The reservation is capped
// to the same limit because simdjson refuses a larger one.
MdParserHolder::MdParserHolder(std::size_t initial_bytes) : json(kMdParserMaxBytes) {
  // A failed reservation is not fatal: the parser grows with the first large frame.
  const simdjson::error_code reserved = json.allocate(std::min(initial_bytes, kMdParserMaxBytes));
  (void)reserved;
}

// Only the address of the index is kept, so the index must outlive this state.
MdFeedState::MdFeedState(const InstrumentIndex& index, uint8_t venue_index,
                         std::size_t parser_bytes)
    : parser(parser_bytes), instruments(&index), venue(venue_index) {}

// Clears what announces events or a checksum, so a partly filled result passed in cannot make the
// caller read the buffer. Fields such as channel and code stay as given.
MdParseResult md_malformed(MdFeedStats& stats, MdParseResult dflt) noexcept {
  ++stats.malformed;
  dflt.status = kMdMalformed;
  dflt.kind = 0;
  dflt.bytes = 0;
  dflt.events = 0;
  dflt.has_checksum = 0;
  dflt.checksum = 0;
  return dflt;
}

// The word need not be null-terminated; length alone bounds it. Both connection-count words give
// one kind, so fr_event_result does not treat the "-error" one as refused.
WsEventKind event_kind(std::size_t length, const char* word) noexcept {
  const std::string_view w(word, length);
  switch (length) {
    case 5:
      if (w == "login") return WsEventKind::Login;
      return w == "error" ? WsEventKind::Error : WsEventKind::Other;
    case 6:
      return w == "notice" ? WsEventKind::Notice : WsEventKind::Other;
    case 9:
      return w == "subscribe" ? WsEventKind::Subscribe : WsEventKind::Other;
    case 11:
      return w == "unsubscribe" ? WsEventKind::Unsubscribe : WsEventKind::Other;
    case 18:
      return w == "channel-conn-count" ? WsEventKind::ChannelConnCount : WsEventKind::Other;
    case 24:
      return w == "channel-conn-count-error" ? WsEventKind::ChannelConnCount : WsEventKind::Other;
    default:
      return WsEventKind::Other;
  }
}

namespace {

// Bits of the seen mask. parse_md_frame and fr_event_member share one mask, so a member met before
// "event" also wins over a repeat behind it.
constexpr uint8_t kSeenArg = 1;
constexpr uint8_t kSeenCode = 2;
constexpr uint8_t kSeenMsg = 4;

// One member of an event frame, the first of each name counting (seen: those met
// before). False on a JSON error: the walk ends there and what was not read keeps its
// default.
bool fr_event_member(const od::raw_json_string& key, od::value value, MdParseResult& r,
                     uint8_t& seen) noexcept {
  simdjson::error_code e = SUCCESS;
  if ((seen & kSeenArg) == 0 && key.unsafe_is_equal("arg")) {
    // Marked before the value is read: a first "arg" of the wrong type still counts, and a later
    // one is not used.
    seen |= kSeenArg;
    od::object arg;
    e = value.get_object().get(arg);
    if (e == SUCCESS) {
      for (auto inner : arg) {
        od::field a;
        e = std::move(inner).get(a);
        if (e != SUCCESS) break;
        // Only the channel is wanted; after it the loop stops and simdjson skips the rest of the
        // object.
        if (!a.key().unsafe_is_equal("channel")) continue;
        std::string_view channel;
        e = a.value().get_string().get(channel);
        if (e == SUCCESS) r.channel = channel;
        break;
      }
    }
  } else if ((seen & kSeenCode) == 0 && key.unsafe_is_equal("code")) {
    seen |= kSeenCode;
    std::string_view code;
    e = value.get_string().get(code);
    if (e == SUCCESS) r.code = fr_event_code(code);
  } else if ((seen & kSeenMsg) == 0 && key.unsafe_is_equal("msg")) {
    seen |= kSeenMsg;
    std::string_view msg;
    e = value.get_string().get(msg);
    if (e == SUCCESS) r.msg = msg;
  }
  // A wrong type, such as a numeric "code", keeps the default and lets the walk continue.
  return e == SUCCESS || e == simdjson::INCORRECT_TYPE;
}

MdParseResult fr_event_result(MdFeedStats& stats, std::size_t word_length, const char* word,
                              MdParseResult r) noexcept {
  ++stats.control;
  r.event = event_kind(word_length, word);
  // A login with code "0" is accepted; one with code "x" reads as -1 and is refused. For the other
  // kinds the code does not affect the status.
  const bool refused =
      r.event == WsEventKind::Error || (r.event == WsEventKind::Login && r.code != 0);
  r.status = refused ? kMdRefused : kMdNothing;
  r.accepted = refused ? 0 : 1;
  return r;
}

}  // namespace

MdParseResult parse_md_event(MdFeedStats& stats, od::object& frame, std::size_t word_length,
                             const char* word, MdParseResult dflt) noexcept {
  // The frame must already be opened as an object. A JSON error ends the walk without making the
  // frame malformed: the event word is known, so the result is built from what was read.
  uint8_t seen = 0;
  for (auto member : frame) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS || !fr_event_member(f.key(), f.value(), dflt, seen)) {
      break;
    }
  }
  return fr_event_result(stats, word_length, word, dflt);
}

namespace {

// One push's "data" to its channel's reader.
MdParseResult fr_route(MdFeedState& state, std::string_view channel, std::string_view inst_id,
                       std::string_view action, od::value& data, int64_t recv_ns, int64_t recv_tsc,
                       uint8_t* events, std::size_t capacity) noexcept {
  MdFeedStats& stats = state.stats;
  const MdParseResult dflt{};
  const FrChannel route = fr_channel_of(channel);
  if (route == FrChannel::None) return fr_nothing(stats.ignored, dflt);
  MdParseContext ctx;
  ctx.stats = &stats;
  ctx.overflow = &state.parser.overflow;
  ctx.venue = state.venue;
  ctx.recv_ns = recv_ns;
  ctx.recv_tsc = recv_tsc;
  ctx.events = events;
  // Without a buffer the capacity is zero, so a reader finds no room for events.
  ctx.capacity = events != nullptr ? capacity : 0;
  ctx.levels = state.levels;
  ctx.level_capacity = kLevelTextEntries;
  ctx.level_count = &state.level_count;
  ctx.bid_count = &state.bid_count;
  if (route == FrChannel::IndexTickers) {
    // Here "instId" names an index, not an instrument, and several list entries may share it. One
    // match is enough to call the reader, which makes an event per match; hence no single
    // instrument in the context.
    const bool known = std::any_of(
        state.index_list.begin(), state.index_list.end(),
        [inst_id](const IndexInstrument& e) noexcept { return iequals(e.name, inst_id); });
    if (!known) return fr_unknown_instrument(stats, dflt);
    ctx.instrument = -1;
    return parse_index_tickers(ctx, inst_id, state.index_list, data, dflt);
  }
  ctx.instrument = state.instruments->find(state.venue, inst_id);
  // The data value stays unread in this case. parse_md_frame still steps over it and checks the
  // frame's end.
  if (ctx.instrument < 0) return fr_unknown_instrument(stats, dflt);
  switch (route) {
    case FrChannel::Books:
      return parse_books(ctx, action, data, dflt);
    case FrChannel::Bbo:
      return parse_bbo(ctx, data, dflt);
    case FrChannel::Trades:
      return parse_trades(ctx, data, dflt);
    case FrChannel::MarkPrice:
      return parse_mark_funding_oi(ctx, kModeMarkPrice, data, dflt);
    case FrChannel::Funding:
      return parse_mark_funding_oi(ctx, kModeFunding, data, dflt);
    case FrChannel::OpenInterest:
      return parse_mark_funding_oi(ctx, kModeOpenInterest, data, dflt);
    default:
      return fr_nothing(stats.ignored, dflt);
  }
}

}  // namespace

MdParseResult parse_md_frame(MdFeedState& state, std::size_t length, const char* text,
                             int64_t recv_ns, int64_t recv_tsc, uint8_t* events,
                             std::size_t capacity) noexcept {
  MdFeedStats& stats = state.stats;
  ++stats.frames;
  // Reset ahead of every return, so a pong or a malformed frame does not leave the previous push's
  // levels looking current.
  state.level_count = 0;
  state.bid_count = 0;
  const MdParseResult dflt{};
  // Tested before the brace check, which would refuse this plain text as malformed.
  if (text != nullptr && length == 4 && std::memcmp(text, "pong", 4) == 0) {
    ++stats.control;
    MdParseResult r = dflt;
    r.status = kMdNothing;
    r.event = WsEventKind::Pong;
    r.accepted = 1;
    return r;
  }
  if (text == nullptr || length > kMdParserMaxBytes || !fr_braced(text, length)) {
    return md_malformed(stats, dflt);
  }
  MdParseResult text_read = dflt;
  // On false nothing has been counted, so the walk below can start afresh. Bytes may already have
  // been written to events or levels, but no count announces them.
  if (md_text::read_frame(state, length, text, recv_ns, recv_tsc, events, capacity, text_read)) {
    return text_read;
  }
  od::document doc;
  od::object root;
  // The caller must keep kMdFramePadding readable bytes behind the text, because simdjson reads
  // past the end in blocks.
  const simdjson::padded_string_view view(text, length, length + kMdFramePadding);
  // Strings read from the document, including channel and msg in the result, sit in the parser's
  // own buffer and last only until its next iterate.
  if (state.parser.json.iterate(view).get(doc) != SUCCESS ||
      doc.get_object().get(root) != SUCCESS) {
    return md_malformed(stats, dflt);
  }

  std::string_view channel;
  std::string_view inst_id;
  std::string_view action;
  MdParseResult pre = dflt;
  uint8_t seen = 0;
  bool routed = false;
  bool broken = false;
  MdParseResult r = dflt;
  MdFeedStats before{};
  // An explicit iterator, because the "event" branch carries on with it; an on-demand object is
  // walked forward once.
  for (auto it = root.begin(); it != root.end(); ++it) {
    od::field f;
    std::string_view key;
    if (std::move(*it).get(f) != SUCCESS || f.unescaped_key().get(key) != SUCCESS) {
      broken = true;
      break;
    }
    // After the push only the frame's end is checked.
    if (routed) continue;
    if (key == "event") {
      std::string_view word;
      if (f.value().get_string().get(word) != SUCCESS) return md_malformed(stats, dflt);
      // The rest of the frame in the same walk, as an event frame's members.
      for (++it; it != root.end(); ++it) {
        od::field g;
        if (std::move(*it).get(g) != SUCCESS || !fr_event_member(g.key(), g.value(), pre, seen)) {
          break;
        }
      }
      return fr_event_result(stats, word.size(), word.data(), pre);
    }
    if (key == "arg") {
      if (!fr_read_arg(f.value(), channel, inst_id)) return md_malformed(stats, dflt);
      // The result keeps the first channel, while channel and inst_id take the latest "arg" for
      // routing.
      if ((seen & kSeenArg) == 0) pre.channel = channel;
      seen |= kSeenArg;
      continue;
    }
    // What an event frame says before its "event" member.
    if ((key == "code" && (seen & kSeenCode) == 0) || (key == "msg" && (seen & kSeenMsg) == 0)) {
      const bool code = key == "code";
      // In {"code":"1","event":"error","code":"2"} the bit set here makes fr_event_member pass
      // over the second code, so the result holds 1.
      seen |= code ? kSeenCode : kSeenMsg;
      std::string_view v;
      const simdjson::error_code e = f.value().get_string().get(v);
      if (e != SUCCESS && e != simdjson::INCORRECT_TYPE) return md_malformed(stats, dflt);
      if (e == SUCCESS && code) pre.code = fr_event_code(v);
      if (e == SUCCESS && !code) pre.msg = v;
      continue;
    }
    if (key == "action") {
      if (f.value().get_string().get(action) != SUCCESS) return md_malformed(stats, dflt);
      continue;
    }
    if (key != "data") continue;
    // Copied after the frame was counted, so restoring it undoes the reader's counts but keeps
    // that one.
    before = stats;
    // With "data" ahead of "arg" the channel is still empty, and the push is counted as ignored.
    r = fr_route(state, channel, inst_id, action, f.value(), recv_ns, recv_tsc, events, capacity);
    // A reader that met a JSON error leaves the document unfit for any further step.
    if (r.status == kMdMalformed) return r;
    routed = true;
  }
  // The walk must end at the frame's last token: a frame cut short (or with a second
  // document behind it) may not pass for the push it began with. The reader's counts are
  // taken back then.
  const char* rest = nullptr;
  // simdjson reports OUT_OF_BOUNDS once every token is consumed. For {"data":[]}{} the brace test
  // passes, but the location is then the second '{', so the frame is malformed.
  if (broken || doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
    if (routed) stats = before;
    state.level_count = 0;
    state.bid_count = 0;
    return md_malformed(stats, dflt);
  }
  if (routed) return r;
  // No "event" and no "data" (an empty object too).
  return fr_nothing(stats.ignored, dflt);
}

}  // namespace quovix::venues::okx
