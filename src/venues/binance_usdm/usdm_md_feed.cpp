// The USD-M feed's instantiation and its books.

#include "venues/binance_usdm/md_feed.hpp"

#include "venues/binance_common/md_feed_impl.hpp"

namespace quovix::venues::binance {

template class MdFeedBase<binance_usdm::MdParser>;

}  // namespace quovix::venues::binance

namespace quovix::venues::binance_usdm {
namespace {

constexpr UsdmMdFeed::EntryOps kDepthOps{&binance::depth_entry_make<MdParser>,
                                         &binance::depth_entry_destroy<MdParser>,
                                         &binance::depth_entry_intake<MdParser>};

}  // namespace

const UsdmMdFeed::EntryOps& depth_entry_ops() noexcept { return kDepthOps; }

UsdmDepthEntry* depth_entry(UsdmMdFeed& feed, uint32_t instrument) noexcept {
  // Entries made by other operations are not books of this file.
  if (feed.ops.make != kDepthOps.make) return nullptr;
  return feed.entry_of(instrument);
}

}  // namespace quovix::venues::binance_usdm
