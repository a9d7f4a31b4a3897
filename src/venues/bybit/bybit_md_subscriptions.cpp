// What the md connection receives: the instruments subscribe takes and the book-sync
// record each gets, the subscription requests sent on every open, and the resubscription
// of one depth book for a fresh snapshot.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bybit_links.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues::bybit {
namespace {

// Two seconds in nanoseconds, handed to each book-sync record when subscribe builds it.
constexpr int64_t kSubsResubscribeIntervalNs = 2'000'000'000;
// A longer topic list is cut into several requests: 25 topics go out as 10, 10 and 5.
constexpr std::size_t kSubsTopicsPerRequest = 10;

// {"req_id":"<id>","op":"<op>","args":["<topic>",...]}
void subs_append_request(std::string& out, std::string_view req_id, std::string_view op,
                         const std::string* topics, std::size_t n) {
  // The pieces are appended as they are, without JSON escaping, so ids, ops and topics must hold
  // no quotes or backslashes.
  out += R"({"req_id":")";
  out += req_id;
  out += R"(","op":")";
  out += op;
  out += R"(","args":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    out += '"';
    out += topics[i];
    out += '"';
  }
  out += "]}";
}

}  // namespace

// Defined where MdState is a complete type, which delete needs in order to run its destructor.
void BybitVenue::MdStateDelete::operator()(MdState* p) const noexcept { delete p; }

// Depth 50 and BTCUSDT give "orderbook.50.BTCUSDT". On the way back mdh_split_topic tells the
// kinds apart by this number alone: 1 is the top of book, any other number a depth book.
std::string depth_topic(int32_t depth, std::string_view symbol) {
  std::string t = "orderbook.";
  t += std::to_string(depth);
  t += '.';
  t += symbol;
  return t;
}

// Rebuilds the whole request list from book_ids and tickers_wanted and sends nothing; on_md_open
// sends the stored texts each time the connection opens.
void build_md_requests(BybitVenue::MdState& md, int32_t depth) {
  std::vector<std::string> topics;
  topics.reserve(md.book_ids.size() * 4);
  for (const uint32_t id : md.book_ids) {
    const std::string_view sym = md.symbols->upper(id);
    topics.push_back(depth_topic(depth, sym));
    topics.push_back("orderbook.1." + std::string(sym));
    topics.push_back("publicTrade." + std::string(sym));
    if (md.tickers_wanted[id] != 0) topics.push_back("tickers." + std::string(sym));
  }
  md.requests.clear();
  // Three instruments with tickers make 12 topics: "md0" carries ten and "md1" the last two, so
  // one instrument's topics may be split between requests.
  for (std::size_t i = 0; i < topics.size(); i += kSubsTopicsPerRequest) {
    std::string req;
    subs_append_request(req, "md" + std::to_string(i / kSubsTopicsPerRequest), "subscribe",
                        topics.data() + i, std::min(kSubsTopicsPerRequest, topics.size() - i));
    md.requests.push_back(std::move(req));
  }
}

void BybitVenue::make_md_state() {
  // A repeat with the same tables keeps the records subscribe made.
  if (md_ && md_->symbols == symbols_ && md_->ring == md_writer_) return;
  // The two lists describe the state being dropped. Ids left in subscribed_ would make subscribe
  // skip them as repeats, and the new state would never get their books.
  md_.reset();
  subscribed_.clear();
  settle_coins_.clear();
  if (symbols_ == nullptr || md_writer_ == nullptr) return;
  md_.reset(new MdState(symbols_, md_writer_));
}

void BybitVenue::subscribe(const uint32_t* instruments, std::size_t count) {
  const uint8_t own = venue_id_.get();
  const bool linear = config_.category == BybitCategory::Linear;
  bool added = false;
  for (std::size_t i = 0; md_ != nullptr && i < count; ++i) {
    const uint32_t id = instruments[i];
    const std::string_view upper =
        id < InstrumentIndex::kMaxInstruments ? symbols_->upper(id) : std::string_view();
    // A valid entry is one the index finds again under this venue's index.
    const bool valid = !upper.empty() && symbols_->find(own, upper) == static_cast<int32_t>(id);
    // A venue that has an index skips an invalid id altogether. Without an index the id is still
    // recorded as subscribed, but gets a book only if it is valid.
    if (!valid && own != kNoVenueIndex) continue;
    if (std::find(subscribed_.begin(), subscribed_.end(), id) != subscribed_.end()) continue;
    subscribed_.push_back(id);
    added = true;
    // Per-instrument tables end here: a higher id counts towards the queue size below but gets no
    // book and no topics.
    if (id >= kBybitInstruments) continue;
    if (valid && md_->book_of[id] < 0) {
      auto b = std::make_unique<BybitBookSync>(id, own, md_writer_, &BybitVenue::resubscribe_thunk,
                                               this, kSubsResubscribeIntervalNs);
      b->set_venue_name(config_.name);
      b->set_symbol(upper);
      // Taken before the push, so it is the position the new record is about to have.
      md_->book_of[id] = static_cast<int16_t>(md_->books.size());
      md_->books.push_back(std::move(b));
      md_->book_ids.push_back(id);
      md_->tickers_wanted[id] = linear ? 1 : 0;
      // Must follow the two updates above, since the builder reads both.
      build_md_requests(*md_, config_.depth);
    }
    // mdh_mark_event falls back to this interval when the ticker cache holds none.
    md_->default_funding_ns[id] = funding_interval_ns(id);
    // Gathers each distinct quote coin once, for linear instruments only.
    if (linear && instruments_ != nullptr && id < instruments_->count) {
      const std::string_view coin = instruments_->instruments[id].quote_view();
      if (!coin.empty() &&
          std::find(settle_coins_.begin(), settle_coins_.end(), coin) == settle_coins_.end()) {
        settle_coins_.emplace_back(coin);
      }
    }
  }
  const std::size_t n = subscribed_.size();
  status_.books_subscribed = static_cast<uint32_t>(md_ != nullptr ? md_->books.size() : 0);
  if (rest_) rest_->set_max_queue(RestChannel::venue_queue(n));
  // A connected venue re-opens md so that the next open subscribes the new topics; a
  // repeat changes no topic and leaves the books alone.
  if (connected_ != 0 && added && links_ && links_->md.exists()) {
    close_md_connection();
    open_md_connection();
  }
}

void BybitVenue::on_md_open() noexcept {
  if (md_ == nullptr) return;
  for (const std::string& req : md_->requests) {
    // A failed send is logged and the remaining requests are still tried.
    if (!send_md_frame(req.data(), req.size())) {
      QUOVIX_LOG_ERROR("{}: could not send a subscription", config_.name);
    }
  }
  // Values from the previous connection must not mix with new deltas. A cleared ticker has valid
  // 0, so its deltas are passed over until a snapshot arrives.
  md_->top.fill({});
  md_->tickers.fill({});
  const int64_t now = monotonic_ns();
  for (auto& b : md_->books) b->start(now);
}

// A plain function with the venue as its first argument, because the book-sync record is given a
// function pointer and `this` separately.
void BybitVenue::resubscribe_thunk(void* venue, uint32_t instrument) noexcept {
  static_cast<BybitVenue*>(venue)->resubscribe_book(instrument);
}

void BybitVenue::resubscribe_book(uint32_t instrument) noexcept {
  // Nothing is lost while the link is down: the next open sends every subscription again.
  if (!links_ || !links_->md.up()) return;
  const std::string_view sym =
      symbols_ != nullptr && instrument < kBybitInstruments ? symbols_->upper(instrument)
                                                            : std::string_view();
  // Written into the frame buffer: the callback runs on the frame path.
  const auto write = [&](std::string_view req_id, std::string_view op) -> std::size_t {
    // format_to_n reports the full length even when it had to cut the text, so a size above the
    // buffer means a truncated request; 0 makes the caller skip it.
    const auto r = fmt::format_to_n(frame_, sizeof frame_,
                                    R"({{"req_id":"{}","op":"{}","args":["orderbook.{}.{}"]}})",
                                    req_id, op, config_.depth, sym);
    return r.size <= sizeof frame_ ? r.size : 0;
  };
  // Both requests share frame_, so the unsubscribe is sent before the subscribe is written over
  // it.
  std::size_t len = write("unsub", "unsubscribe");
  if (len != 0) (void)send_md_frame(frame_, len);
  len = write("resub", "subscribe");
  if (len != 0) (void)send_md_frame(frame_, len);
  QUOVIX_LOG_INFO("{}: resubscribing {} for a fresh snapshot", config_.name, sym);
}

std::vector<std::string> BybitVenue::md_requests() const {
  return md_ != nullptr ? md_->requests : std::vector<std::string>();
}

BybitVenue::BookView BybitVenue::book(uint32_t instrument) const noexcept {
  BookView v;
  const BybitBookSync* b = md_ != nullptr ? md_->book(instrument) : nullptr;
  // An instrument without a record gets the default view, with exists left unset.
  if (b == nullptr) return v;
  v.exists = true;
  v.active = b->active();
  v.synced = b->synced();
  v.resubscribe_pending = b->resubscribe_pending();
  // Resyncing is only ever seen inside a resync; outside it the book awaits a snapshot.
  v.phase = b->state() == BookSyncState::Resyncing ? 1 : static_cast<uint8_t>(b->state());
  v.update_id = b->update_id();
  v.resubscriptions = b->resubscriptions();
  v.resyncs = b->resyncs();
  v.out_of_sync_since = b->out_of_sync_since();
  v.last_resubscribe = b->last_resubscribe();
  return v;
}

BybitVenue::MdStats BybitVenue::md_stats() const noexcept {
  return md_ != nullptr ? md_->stats : MdStats{};
}

BybitVenue::BookFigures BybitVenue::book_figures() const noexcept {
  BookFigures f;
  if (md_ == nullptr) return f;
  for (const auto& b : md_->books) {
    // A record keeps its phase while md is down; only an active one is in sync.
    f.synced += b->active() && b->synced() ? 1 : 0;
    f.resyncs += b->resyncs();
  }
  // Adds events discarded before publication, such as those for unknown symbols, to those the ring
  // had no room for.
  f.dropped = md_->stats.dropped + md_->stats.lost;
  return f;
}

}  // namespace quovix::venues::bybit
