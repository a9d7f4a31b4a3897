#include "quovix/venues/replay/replay_key_table.hpp"

#include <cstring>
#include <limits>

#include "quovix/core/fnv1a.hpp"

namespace quovix::venues {

namespace {

// FNV-1a, with its high bits folded down: the slot index takes the low bits.
uint64_t key_hash(std::string_view key) noexcept {
  const uint64_t h = fnv1a64(key);
  return h ^ (h >> 29);
}

}  // namespace

const ReplayKeyTable::Slot* ReplayKeyTable::find(std::string_view key,
                                                 uint64_t hash) const noexcept {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.at == kEmpty) return nullptr;
    if (s.hash == hash && s.len == key.size() &&
        (key.empty() || std::memcmp(keys_.data() + s.at, key.data(), key.size()) == 0)) {
      return &s;
    }
  }
}

bool ReplayKeyTable::contains(std::string_view key) const noexcept {
  return find(key, key_hash(key)) != nullptr;
}

void ReplayKeyTable::place(std::vector<Slot>& slots, const Slot& s) noexcept {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = s.hash & mask;
  while (slots[i].at != kEmpty) i = (i + 1) & mask;
  slots[i] = s;
}

// Copies the keys at or after keep_from into the spare pair, then swaps the pairs.
void ReplayKeyTable::rebuild(std::size_t capacity, int64_t keep_from) {
  spare_slots_.assign(capacity, Slot{0, 0, kEmpty, 0});
  spare_keys_.clear();
  std::size_t kept = 0;
  for (const Slot& s : slots_) {
    if (s.at == kEmpty || s.time < keep_from) continue;
    Slot copy = s;
    copy.at = static_cast<uint32_t>(spare_keys_.size());
    spare_keys_.insert(spare_keys_.end(), keys_.begin() + s.at, keys_.begin() + s.at + s.len);
    place(spare_slots_, copy);
    ++kept;
  }
  slots_.swap(spare_slots_);
  keys_.swap(spare_keys_);
  count_ = kept;
}

void ReplayKeyTable::insert(std::string_view key, int64_t time) {
  const uint64_t hash = key_hash(key);
  if (find(key, hash) != nullptr) return;
  // Half full at most, so probes stay short.
  if ((count_ + 1) * 2 > slots_.size()) {
    rebuild(slots_.empty() ? 64 : slots_.size() * 2, std::numeric_limits<int64_t>::min());
  }
  Slot s{hash, time, static_cast<uint32_t>(keys_.size()), static_cast<uint32_t>(key.size())};
  keys_.insert(keys_.end(), key.begin(), key.end());
  place(slots_, s);
  ++count_;
}

void ReplayKeyTable::erase_older(int64_t start) {
  if (count_ == 0) return;
  bool any = false;
  for (const Slot& s : slots_) {
    if (s.at != kEmpty && s.time < start) {
      any = true;
      break;
    }
  }
  if (any) rebuild(slots_.size(), start);
}

void ReplayKeyTable::clear() noexcept {
  for (Slot& s : slots_) s.at = kEmpty;
  keys_.clear();
  count_ = 0;
}

}  // namespace quovix::venues
