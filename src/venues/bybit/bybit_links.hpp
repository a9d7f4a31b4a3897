#pragma once
// The venue's connection slots with their handlers and wire recorders, and its market-data
// state: one book-sync record per subscribed instrument, the prepared subscription
// requests, the top-of-book and ticker caches, the JSON parser and the event area of one
// frame. Private to the venue's connection, market-data and tick files.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "quovix/core/clock.hpp"
#include "quovix/net/connection.hpp"
#include "quovix/venues/book_sync.hpp"
#include "quovix/venues/links/link_role.hpp"
#include "quovix/venues/links/wire_recorder.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "venues/bybit/bybit_venue.hpp"
#include "venues/bybit/md_frames.hpp"

namespace quovix {
class InstrumentIndex;
struct RingWriter;
}  // namespace quovix

namespace quovix::venues::bybit {

using BybitBookSync = BookSync<ContinuityRule::increasing>;

// Connection slots, as channel() numbers them, and the wire recorders' roles.
inline constexpr uint8_t kSlotMd = 0;
inline constexpr uint8_t kSlotPrivate = 1;
inline constexpr uint8_t kSlotTrade = 2;

struct BybitVenue::Links {
  explicit Links(BybitVenue& venue) noexcept
      : md_handler(venue), trade_handler(venue), private_handler(venue) {}

  MdHandler md_handler;
  WsLink<MdHandler> md;
  TradeHandler trade_handler;
  LinkRole<TradeHandler> trade;
  PrivateHandler private_handler;
  WsLink<PrivateHandler> priv;
  // A capture directory holds the same three files whatever the venue trades.
  uint64_t send_failures[3] = {};
  WireRecorder recorders[3];  // md, private, trade
};

// The largest frame the parser grows for; the connection's receive buffer is 4 MiB.
inline constexpr std::size_t kMdMaxFrameBytes = 8u << 20;

struct BybitVenue::MdState {
  struct TopOfBook {
    int64_t bid_px = 0;
    int64_t bid_qty = 0;
    int64_t ask_px = 0;
    int64_t ask_qty = 0;
  };
  struct Ticker {
    int64_t mark = 0;
    int64_t index = 0;
    double funding_rate = 0;
    int64_t next_funding_ms = 0;
    int64_t funding_interval_ns = 0;
    int64_t single_open_interest = 0;
    int64_t open_interest = 0;
    uint8_t mask = 0;   // the kTicker* bits held
    uint8_t valid = 0;  // a snapshot was seen since the last open
  };

  MdState(const InstrumentIndex* s, RingWriter* r) : symbols(s), ring(r) {
    book_of.fill(-1);
    found_symbols.fill(-1);
  }

  // The record of an instrument, null without one.
  BybitBookSync* book(uint32_t instrument) noexcept {
    if (instrument >= kBybitInstruments || book_of[instrument] < 0) return nullptr;
    return books[static_cast<std::size_t>(book_of[instrument])].get();
  }
  const BybitBookSync* book(uint32_t instrument) const noexcept {
    return const_cast<MdState*>(this)->book(instrument);
  }

  const InstrumentIndex* symbols;
  RingWriter* ring;
  // Records in the order they were made; book_ids holds their instruments.
  std::vector<std::unique_ptr<BybitBookSync>> books;
  std::vector<uint32_t> book_ids;
  std::array<int16_t, kBybitInstruments> book_of{};
  // Instruments the index found for topic symbols, by a slot of the symbol's first bytes
  // (-1 none): checked against the index's own text before it is searched again.
  std::array<int16_t, 64> found_symbols{};
  std::array<uint8_t, kBybitInstruments> tickers_wanted{};
  std::array<int64_t, kBybitInstruments> default_funding_ns{};
  std::vector<std::string> requests;
  std::array<TopOfBook, kBybitInstruments> top{};
  std::array<Ticker, kBybitInstruments> tickers{};
  simdjson::ondemand::parser parser{kMdMaxFrameBytes};
  MdFrameCounters counters;
  MdStats stats;
  uint64_t md_frames = 0;
  uint64_t malformed_frames = 0;
  int64_t last_md_ns = 0;
  // A frame's wall time from its arrival ticks through the session's published mapping
  // (the engine clock's), the wall clock read only while there is none; wall_of is the
  // publication it was made for.
  TscClock wall;
  const TscCalibration* wall_of = nullptr;
  alignas(64) uint8_t events[kMdEventBufferBytes];
};

// The subscription requests of the record list: {"req_id":"md<k>","op":"subscribe",
// "args":[...]} per group of ten topics (depth book, top of book, trades, and tickers
// where wanted, per instrument).
void build_md_requests(BybitVenue::MdState& md, int32_t depth);

// The depth-book topic of a symbol: "orderbook.<depth>.<symbol>".
std::string depth_topic(int32_t depth, std::string_view symbol);

}  // namespace quovix::venues::bybit
