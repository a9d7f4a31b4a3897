#pragma once
// The USD-M market-data feed: Spot's feed over the USD-M frame parser, whose books are
// depth entries under the USD-M rules (a diff continues the book when its "pu" is the
// last applied "u"). Like Spot's, it runs on the venue's network thread only.

#include <cstdint>

#include "quovix/venues/binance_common/binance_depth_sync.hpp"
#include "quovix/venues/binance_common/md_feed.hpp"
#include "venues/binance_usdm/md_frames.hpp"

namespace quovix::venues::binance {

// The feed's entry is the synchroniser's book, reached inline by the frame path.
template <>
struct MdFeedBase<binance_usdm::MdParser>::Entry : DepthEntry<UsdmDepthRules> {};
template <>
inline constexpr bool kMdEntryIsDepthBook<binance_usdm::MdParser> = true;

extern template class MdFeedBase<binance_usdm::MdParser>;
}  // namespace quovix::venues::binance

namespace quovix::venues::binance_usdm {

using UsdmDepthEntry = binance::DepthEntry<binance::UsdmDepthRules>;
using UsdmMdFeed = binance::MdFeedBase<MdParser>;

// The operations that make a feed's entries USD-M books.
const UsdmMdFeed::EntryOps& depth_entry_ops() noexcept;

// The instrument's book of a feed whose entries depth_entry_ops made; null otherwise.
UsdmDepthEntry* depth_entry(UsdmMdFeed& feed, uint32_t instrument) noexcept;

}  // namespace quovix::venues::binance_usdm
