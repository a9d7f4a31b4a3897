// Slots are plain atomics so the handler reads them without a lock; the handler itself only
// makes async-signal-safe calls (mmap, sigaction) and writes the new page byte by byte.

#include "floor_page_guard.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "quovix/venues/keys/key_floor.hpp"

namespace quovix::venues {
namespace {

namespace L = key_floor_layout;

constexpr int kFgSlots = 256;

struct FgSlot {
  std::atomic<uintptr_t> page{0};
  std::atomic<uint32_t> cut{0};
};

FgSlot g_fg_slots[kFgSlots];
struct sigaction g_fg_previous {};
uintptr_t g_fg_page_bytes = 4096;
std::once_flag g_fg_installed;

void fg_fill(unsigned char* page) noexcept {
  for (std::size_t i = 0; i < L::kMagic.size(); ++i) {
    page[L::kMagicOffset + i] = static_cast<unsigned char>(L::kMagic[i]);
  }
  auto v = static_cast<uint64_t>(L::kCeiling);
  for (std::size_t i = 0; i < sizeof v; ++i, v >>= 8) {
    // Host byte order, as the word is read: little-endian on x86-64.
    page[L::kFloorOffset + i] = static_cast<unsigned char>(v & 0xFF);
  }
}

void fg_on_sigbus(int sig, siginfo_t* info, void* context) {
  const uintptr_t page = reinterpret_cast<uintptr_t>(info->si_addr) & ~(g_fg_page_bytes - 1);
  for (FgSlot& s : g_fg_slots) {
    if (page == 0 || s.page.load(std::memory_order_acquire) != page) continue;
    void* fresh = ::mmap(reinterpret_cast<void*>(page), g_fg_page_bytes, PROT_READ | PROT_WRITE,
                         MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh == MAP_FAILED) break;
    fg_fill(static_cast<unsigned char*>(fresh));
    s.cut.store(1, std::memory_order_release);
    return;
  }
  if ((g_fg_previous.sa_flags & SA_SIGINFO) != 0 && g_fg_previous.sa_sigaction != nullptr) {
    g_fg_previous.sa_sigaction(sig, info, context);
    return;
  }
  if ((g_fg_previous.sa_flags & SA_SIGINFO) == 0 && g_fg_previous.sa_handler != SIG_DFL &&
      g_fg_previous.sa_handler != SIG_IGN) {
    g_fg_previous.sa_handler(sig);
    return;
  }
  // The fault repeats on return and meets the default action: the process ends as before.
  (void)::sigaction(SIGBUS, &g_fg_previous, nullptr);
}

void fg_install() noexcept {
  const long bytes = ::sysconf(_SC_PAGESIZE);
  if (bytes > 0) g_fg_page_bytes = static_cast<uintptr_t>(bytes);
  struct sigaction sa {};
  sa.sa_sigaction = fg_on_sigbus;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(SIGBUS, &sa, &g_fg_previous);
}

}  // namespace

int floor_guard_watch(void* page) noexcept {
  std::call_once(g_fg_installed, fg_install);
  const auto at = reinterpret_cast<uintptr_t>(page);
  for (int i = 0; i < kFgSlots; ++i) {
    uintptr_t free_page = 0;
    if (g_fg_slots[i].page.compare_exchange_strong(free_page, at, std::memory_order_acq_rel)) {
      g_fg_slots[i].cut.store(0, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void floor_guard_release(int slot) noexcept {
  if (slot < 0 || slot >= kFgSlots) return;
  g_fg_slots[slot].page.store(0, std::memory_order_release);
}

bool floor_guard_cut(int slot) noexcept {
  return slot >= 0 && slot < kFgSlots && g_fg_slots[slot].cut.load(std::memory_order_acquire) != 0;
}

}  // namespace quovix::venues
