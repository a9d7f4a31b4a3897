#pragma once
// What the private connection keeps between frames: its parser, the reader's counters, the
// venue's assets as the account channel names them, and the buffer one frame's events are
// written into before they are completed and posted. Venue thread only; private to
// okx_private.cpp.

#include <cstdint>
#include <vector>

#include <simdjson.h>

#include "quovix/venues/okx/md_frames.hpp"
#include "quovix/venues/text/nocase_match.hpp"
#include "venues/okx/account_pages.hpp"
#include "venues/okx/okx_venue.hpp"
#include "venues/okx/order_replies.hpp"
#include "venues/okx/private_data.hpp"

namespace quovix::venues::okx {

struct OkxVenue::PrivateSide {
  // Private pushes are small; the parser grows past this only for a larger frame.
  static constexpr std::size_t kInitialParserBytes = std::size_t{64} << 10;

  // A failed reservation leaves the parser to grow on the first frame.
  PrivateSide() {
    const simdjson::error_code reserved = parser.allocate(kInitialParserBytes);
    (void)reserved;
  }

  simdjson::ondemand::parser parser{kMdParserMaxBytes};
  PrivateFeedStats stats;
  // The reconcile driver's asset codes in the reader's form; empty turns "account" off.
  std::vector<AssetEntry> assets;
  alignas(64) uint8_t events[kPrivateBufferBytes];
};

}  // namespace quovix::venues::okx
