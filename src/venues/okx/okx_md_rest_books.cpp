// The REST snapshot of a book whose channel sent none: asked by the tick for every book
// that has waited its wait, joined to the book's buffered updates when it comes back.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "okx_links.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/okx/okx_md_feed.hpp"
#include "venues/okx/books_reply.hpp"
#include "venues/okx/okx_signing.hpp"

namespace quovix::venues::okx {
namespace {

// The depth the channel keeps: the REST snapshot asks for as many levels.
std::string_view rest_books_depth(std::string_view channel) noexcept {
  return channel == "books50-l2-tbt" ? "50" : "400";
}

}  // namespace

void OkxVenue::request_book_snapshots(int64_t now) noexcept {
  if (md_ == nullptr || symbols_ == nullptr || !has_rest_road() || rest_hard_stop_ != 0) return;
  if (md_link_ != kLinkLive && md_link_ != kLinkStale) return;
  md_->ask_rest_snapshots(now, [this](OkxBookState& book) noexcept {
    const uint32_t instrument = book.instrument;
    bool queued = false;
    try {
      const std::string target =
          "/api/v5/market/books?instId=" + std::string(symbols_->upper(instrument)) +
          "&sz=" + std::string(rest_books_depth(depth_channel_name(config_.depth_channel)));
      queued = send_rest_request(
          "GET", target, config_.testnet ? kDemoHeader : "", {},
          [this, alive = std::weak_ptr<int>(alive_), generation = rest_generation_, instrument,
           token = book.rest_token](const net::HttpResponse& r) {
            if (alive.expired()) return;
            on_book_snapshot(generation, instrument, token, r);
          });
    } catch (const std::exception&) {
      queued = false;  // no memory for the request: the tick asks again
    }
    if (!queued) book.rest_in_flight = false;
  });
}

void OkxVenue::on_book_snapshot(uint64_t generation, uint32_t instrument, uint64_t token,
                                const net::HttpResponse& response) noexcept {
  if (generation != rest_generation_ || md_ == nullptr) return;
  ++status_.rest_replies;
  OkxBookState* book = md_->book(instrument);
  // A reply to a request from before the book's last start, or one it no longer waits for.
  if (book == nullptr || token != book->rest_token) return;
  book->rest_in_flight = false;
  if (response.error != net::NetError::none || response.status < 200 || response.status > 299) {
    ++status_.rest_errors;
    QUOVIX_LOG_WARN("{}: GET /api/v5/market/books for {} failed: status={} err={}", config_.name,
                    book->symbol, response.status, static_cast<int>(response.error));
    return;
  }
  std::string err;
  std::vector<uint64_t> event(kMaxBookEventBytes / sizeof(uint64_t));
  try {
    BooksReplyInfo info;
    err = parse_books_reply(response.body, venue_id_.get(), instrument, kBookSideCap, event.data(),
                            event.size() * sizeof(uint64_t), info);
  } catch (const std::exception& e) {
    err = std::string("books: ") + e.what();
  }
  if (!err.empty()) {
    ++status_.rest_errors;
    QUOVIX_LOG_WARN("{}: GET /api/v5/market/books for {}: {}", config_.name, book->symbol, err);
    return;
  }
  auto& snapshot = *reinterpret_cast<BookEvent*>(event.data());
  snapshot.receive_ns = wall_ms() * 1'000'000;
  (void)md_->join_rest_snapshot(*book, snapshot, monotonic_ns());
}

}  // namespace quovix::venues::okx
