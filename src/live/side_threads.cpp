// Venue access for the side threads: lookups answer directly, calls go through the
// venue's reactor so that they run on its thread (the post wakes a waiting poll).

#include "quovix/live/side_threads.hpp"

#include <utility>

#include "quovix/net/reactor.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live {

venues::Venue* treasury_venue(const SlotList& slots, uint32_t index) noexcept {
  return index < slots.size() ? slots[index]->venue.get() : nullptr;
}

void treasury_refresh_balances(const SlotList& slots, uint32_t index) {
  if (index >= slots.size()) return;
  venues::Venue* venue = slots[index]->venue.get();
  slots[index]->reactor->post([venue] { venue->refresh_balances(); });
}

void post_to_venue(const SlotList& slots, uint32_t index, std::function<void()> task) {
  if (index >= slots.size() || !task) return;
  slots[index]->reactor->post(std::move(task));
}

std::function<void(std::function<void()>)> venue_post_hook(const SlotList& slots, uint32_t index) {
  return
      [&slots, index](std::function<void()> task) { post_to_venue(slots, index, std::move(task)); };
}

}  // namespace quovix::live
