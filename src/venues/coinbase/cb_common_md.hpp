#pragma once
// The md connection both Coinbase venues open. Private to their md files.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/connection.hpp"
#include "quovix/net/reactor.hpp"

namespace quovix::venues::coinbase {

inline constexpr std::string_view kCoinbaseUserAgent = "User-Agent: quovix\r\n";

// A fresh md connection of links over options, with the venue's User-Agent; a level2
// snapshot of a deep book arrives as one frame, which recv_buffer_bytes must hold. Bad
// options throw and leave the slot empty.
template <class Links>
void start_coinbase_md(Links& links, net::Reactor& reactor, net::ConnectionOptions options,
                       uint64_t recv_buffer_bytes) {
  options.recv_buffer_bytes = recv_buffer_bytes;
  options.extra_headers = std::string(kCoinbaseUserAgent);
  links.start_md(reactor, std::move(options));
}

// A fresh snapshot of one product's book: the feed's resubscription texts for it go out by
// send(text), with an INFO naming the product. Off the air the book waits: the next open
// subscribes everything afresh.
template <class Feed, class LinksPtr, class Send>
void resubscribe_for_snapshot(Feed* feed, const LinksPtr& links, uint32_t instrument,
                              std::string_view venue, const InstrumentIndex* symbols,
                              Send&& send) noexcept {
  if (feed == nullptr || !links || !links->md.up()) return;
  const std::array<std::string, 2>* texts = feed->resubscription(instrument);
  if (texts == nullptr) return;
  for (const std::string& t : *texts) (void)send(t);
  QUOVIX_LOG_INFO("{}: resubscribing {} for a fresh snapshot", venue,
                  symbols != nullptr ? symbols->upper(instrument) : std::string_view());
}

}  // namespace quovix::venues::coinbase
