// What the md connection receives: the instruments subscribe takes and the book each gets,
// the subscription requests sent on every open, and the resubscription of one book's
// depth channel for a fresh snapshot.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "okx_links.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/okx/okx_md_feed.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues::okx {
namespace {

// {"channel":"<channel>","instId":"<inst_id>"}, after a comma unless it is the first.
void subs_arg(std::string& out, bool& first, std::string_view channel, std::string_view inst_id) {
  if (!first) out += ',';
  first = false;
  out += R"({"channel":")";
  out += channel;
  out += R"(","instId":")";
  out += inst_id;
  out += R"("})";
}

std::string_view subs_index_name(std::string_view inst_id) noexcept {
  return inst_id.substr(0, inst_id.size() - 5);
}

}  // namespace

void OkxVenue::make_md_feed() {
  md_.reset();
  subscribed_.clear();
  md_requests_.clear();
  if (symbols_ == nullptr || md_writer_ == nullptr) return;
  md_.reset(new OkxMdFeed(*symbols_, venue_id_.get(), config_.name, md_writer_,
                          &OkxVenue::resubscribe_thunk, this));
}

void OkxVenue::build_md_requests() {
  md_requests_.clear();
  if (md_ == nullptr) return;
  const std::string_view depth = depth_channel_name(config_.depth_channel);
  std::string md = R"({"id":"md","op":"subscribe","args":[)";
  bool first = true;
  for (const uint32_t id : md_->books().instruments()) {
    const std::string_view sym = symbols_->upper(id);
    subs_arg(md, first, depth, sym);
    subs_arg(md, first, "bbo-tbt", sym);
    subs_arg(md, first, "trades", sym);
  }
  md += "]}";
  md_requests_.push_back(std::move(md));
  std::string perp = R"({"id":"perp","op":"subscribe","args":[)";
  first = true;
  std::vector<std::string_view> indexes;
  for (const uint32_t id : md_->books().instruments()) {
    const std::string_view sym = symbols_->upper(id);
    if (!okx_is_swap(sym)) continue;
    subs_arg(perp, first, "mark-price", sym);
    subs_arg(perp, first, "funding-rate", sym);
    subs_arg(perp, first, "open-interest", sym);
    const std::string_view index = subs_index_name(sym);
    if (std::find(indexes.begin(), indexes.end(), index) == indexes.end()) {
      indexes.push_back(index);
      subs_arg(perp, first, "index-tickers", index);
    }
  }
  perp += "]}";
  if (!first) md_requests_.push_back(std::move(perp));
}

void OkxVenue::subscribe(const uint32_t* instruments, std::size_t count) {
  const uint8_t own = venue_id_.get();
  for (std::size_t i = 0; symbols_ != nullptr && i < count; ++i) {
    const uint32_t id = instruments[i];
    const std::string_view sym =
        id < InstrumentIndex::kMaxInstruments ? symbols_->upper(id) : std::string_view();
    // A valid entry is one the index finds again under this venue's index.
    if (sym.empty() || symbols_->find(own, sym) != static_cast<int32_t>(id)) continue;
    if (std::find(subscribed_.begin(), subscribed_.end(), id) != subscribed_.end()) continue;
    subscribed_.push_back(id);
    if (md_ == nullptr || id >= kOkxInstruments || md_->book(id) != nullptr) continue;
    md_->add_book(id, sym);
    if (okx_is_swap(sym)) {
      std::vector<IndexInstrument>& list = md_->parser_state().index_list;
      const bool listed = std::any_of(list.begin(), list.end(),
                                      [&](const IndexInstrument& e) { return e.instrument == id; });
      if (!listed) list.push_back(IndexInstrument{std::string(subs_index_name(sym)), id});
    }
    build_md_requests();
  }
  const std::size_t n = subscribed_.size();
  status_.books_subscribed = static_cast<uint32_t>(md_ != nullptr ? md_->books().size() : 0);
  if (rest_) rest_->set_max_queue(RestChannel::venue_queue(n));
  // A connected venue opens md again, so that the next open subscribes the whole set.
  if (connected_ != 0) {
    close_md_connection();
    open_md_connection();
  }
}

void OkxVenue::on_md_open() noexcept {
  if (md_ == nullptr) return;
  for (const std::string& req : md_requests_) {
    if (!send_md_text(req.data(), req.size())) {
      QUOVIX_LOG_ERROR("{}: could not send a subscription", config_.name);
    }
  }
  // A rotation's session opens while the link is up: the books keep their state, and the
  // new session's updates continue them (a gap resyncs as ever).
  if (md_link_ == kLinkLive || md_link_ == kLinkStale) return;
  md_->arm_all(monotonic_ns());
}

void OkxVenue::resubscribe_thunk(void* venue, uint32_t instrument) noexcept {
  static_cast<OkxVenue*>(venue)->resubscribe_book(instrument);
}

void OkxVenue::resubscribe_book(uint32_t instrument) noexcept {
  if (!links_ || !links_->md.up()) return;
  const std::string_view sym = symbols_ != nullptr && instrument < kOkxInstruments
                                   ? symbols_->upper(instrument)
                                   : std::string_view();
  const std::string_view depth = depth_channel_name(config_.depth_channel);
  // Written into the frame buffer: the callback runs on the frame path.
  const auto write = [&](std::string_view id, std::string_view op) -> std::size_t {
    const auto r = fmt::format_to_n(
        frame_, sizeof frame_,
        R"({{"id":"{}","op":"{}","args":[{{"channel":"{}","instId":"{}"}}]}})", id, op, depth, sym);
    return r.size <= sizeof frame_ ? r.size : 0;
  };
  std::size_t len = write("unsub", "unsubscribe");
  if (len != 0) (void)send_md_text(frame_, len);
  len = write("resub", "subscribe");
  if (len != 0) (void)send_md_text(frame_, len);
  QUOVIX_LOG_INFO("{}: resubscribing {} for a fresh snapshot", config_.name, sym);
}

std::vector<std::string> OkxVenue::md_requests() const { return md_requests_; }

}  // namespace quovix::venues::okx
