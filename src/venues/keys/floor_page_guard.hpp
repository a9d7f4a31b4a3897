#pragma once
// The process's SIGBUS handler for mapped key floors. A floor file cut shorter than its page
// while mapped turns the next touch of the word into SIGBUS; the handler swaps that page for
// a private one holding the magic and key_floor_layout::kCeiling (at which every owner takes
// nothing), marks it cut, and lets the instruction run again. A fault anywhere else goes to
// the handler that was there before, or to the default action.

#include <cstdint>

namespace quovix::venues {

// Watches the page at page (page-aligned, mapped by the caller) and answers its slot, or -1
// when every slot is taken. The handler is installed on the first call.
int floor_guard_watch(void* page) noexcept;
// Stops watching the slot (before the caller unmaps the page); -1 is ignored.
void floor_guard_release(int slot) noexcept;
// True once the handler has swapped the slot's page.
bool floor_guard_cut(int slot) noexcept;

}  // namespace quovix::venues
