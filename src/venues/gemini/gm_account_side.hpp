#pragma once
// What the reconcile rounds, the REST cancels and the account replay keep between calls
// (gm_reconcile.cpp, gm_cancels.cpp, gm_replay.cpp): the no-derivatives latch and the
// counters of replies that failed and rows booked. A round's request and a replay page
// carry their own context (round, balance time, query) in their reply callbacks, so a
// reply of a round or run gone by changes nothing. Venue thread only; private to the
// venue's files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/reasons.hpp"
#include "quovix/net/http_response.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/replay_pages.hpp"
#include "venues/gemini/signing.hpp"

namespace quovix::venues::gemini {

struct GeminiVenue::AccountSide {
  struct Counters {
    uint64_t snapshot_failures = 0;  // order rounds failed by a reply
    uint64_t balance_failures = 0;   // balance rounds failed by a reply
    uint64_t stale_replies = 0;      // replies of a round gone by
    uint64_t cancels_sent = 0;
    uint64_t cancels_refused = 0;  // never sent: an id the venue cannot name
    uint64_t cancel_failures = 0;  // refused by the venue or not queued
    uint64_t session_cancel_failures = 0;
    uint64_t events_pushed = 0;
    uint64_t replayed_trades = 0;
    uint64_t replayed_funding = 0;
    uint64_t trade_replay_failures = 0;
    uint64_t funding_replay_failures = 0;
    uint64_t broken_trades = 0;  // "break":"full", never booked
    uint64_t rows_unpublished = 0;  // refused by the ring, read again by the retry
  };

  Counters counters;
  bool no_derivatives = false;  // /v1/margin said the account has none; never cleared

  // The signed POST: the test sender when one is set, else the venue's rest_post.
  static bool post(GeminiVenue& v, const RestRequest& request, RestReply reply);
  static bool http_ok(const net::HttpResponse& r) noexcept;

  // gm_reconcile.cpp
  static bool round_current(GeminiVenue& v, uint64_t round) noexcept;
  static bool balance_round_current(GeminiVenue& v, uint64_t round) noexcept;
  static void snapshot_failed(GeminiVenue& v, uint64_t round, std::string_view what,
                              std::string_view error) noexcept;
  static void balances_failed(GeminiVenue& v, uint64_t round, std::string_view what,
                              std::string_view error) noexcept;
  // One step of an order round: its reply read by read and its rows handed to use; false
  // (the round told, when it was the driver's) for a stale, failed or unreadable reply.
  template <class Row>
  using RowReader = std::string (*)(std::string_view, std::vector<Row>&);
  template <class Row, class Use>
  static bool snapshot_step(GeminiVenue& v, uint64_t round, const net::HttpResponse& r,
                            RowReader<Row> read, std::string_view what, Use&& use) noexcept;
  static void orders_reply(GeminiVenue& v, uint64_t round, const net::HttpResponse& r) noexcept;
  static bool request_positions(GeminiVenue& v, uint64_t round) noexcept;
  static void positions_reply(GeminiVenue& v, uint64_t round,
                              const net::HttpResponse& r) noexcept;
  static void balances_reply(GeminiVenue& v, uint64_t round, const net::HttpResponse& r) noexcept;
  static bool request_margin(GeminiVenue& v, uint64_t round, int64_t balance_ms) noexcept;
  static void margin_reply(GeminiVenue& v, uint64_t round, int64_t balance_ms,
                           const net::HttpResponse& r) noexcept;

  // gm_cancels.cpp
  static void cancel_reply(GeminiVenue& v, uint32_t instrument, uint64_t client_order_id,
                           std::string_view venue_order_id, const net::HttpResponse& r) noexcept;
  static void cancel_refused(GeminiVenue& v, uint32_t instrument, uint64_t client_order_id,
                             RejectReason reason, int32_t code, std::string_view text,
                             uint8_t flags = 0) noexcept;
  static void session_cancel_reply(GeminiVenue& v, const net::HttpResponse& r) noexcept;

  // gm_replay.cpp: the schedulers' hooks.
  static bool trades_ready(const GeminiVenue& v) noexcept;
  static bool funding_ready(const GeminiVenue& v) noexcept;
  static bool query_trades(GeminiVenue& v, const ReplayQuery& query) noexcept;
  static bool query_funding(GeminiVenue& v, const ReplayQuery& query) noexcept;
  // A page reply for its scheduler: true when taken, or stale and ignored; false with
  // error set when it failed or did not read.
  template <class Page>
  using PageReader = std::string (*)(std::string_view, Page&);
  template <class Page, class Replay>
  static bool take_page_reply(GeminiVenue& v, Replay& replay, const ReplayQuery& query,
                              const net::HttpResponse& r, PageReader<Page> read,
                              std::string& error) noexcept;
  // A failed page: counted (or classed by the error policy) and its query asked again.
  template <class Replay>
  static void page_failed(GeminiVenue& v, Replay& replay, const ReplayQuery& query,
                          const net::HttpResponse& r, std::string_view what) noexcept;
  static void trades_page(GeminiVenue& v, const ReplayQuery& query,
                          const net::HttpResponse& r) noexcept;
  static void funding_page(GeminiVenue& v, const ReplayQuery& query,
                           const net::HttpResponse& r) noexcept;
  static bool apply_trade_row(GeminiVenue& v, uint64_t stream, const TradeRow& row) noexcept;
  static bool apply_funding_row(GeminiVenue& v, const FundingRow& row) noexcept;
};

}  // namespace quovix::venues::gemini
