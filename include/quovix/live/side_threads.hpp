#pragma once
// The callbacks through which the treasury and fill-audit threads reach the venues: every
// venue call is posted to the venue's own network thread.

#include <cstdint>
#include <functional>

#include "quovix/live/venue_slot.hpp"

namespace quovix::live {

// The venue of slot index, null beyond the slots.
venues::Venue* treasury_venue(const SlotList& slots, uint32_t index) noexcept;
// Posts the venue's refresh_balances to its reactor; nothing beyond the slots.
void treasury_refresh_balances(const SlotList& slots, uint32_t index);
// The auditor's hook of slot index: runs task on that venue's thread. Nothing beyond the
// slots (the task is dropped).
void post_to_venue(const SlotList& slots, uint32_t index, std::function<void()> task);

// post_to_venue bound to slot index: the post hook of the fill auditor's venue entry. The
// slot list must outlive the hook.
std::function<void(std::function<void()>)> venue_post_hook(const SlotList& slots, uint32_t index);

}  // namespace quovix::live
