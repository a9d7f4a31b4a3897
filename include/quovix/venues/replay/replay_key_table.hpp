#pragma once
// Row keys with their venue times: the replay's record of rows handled since a stream's
// start. Open addressing over one slot array and one key arena; pruning by time rebuilds
// into a second pair of the same size and swaps, so once the table has reached its
// working size neither inserts nor pruning allocate.

#include <cstdint>
#include <string_view>
#include <vector>

namespace quovix::venues {

class ReplayKeyTable {
 public:
  bool contains(std::string_view key) const noexcept;
  // Adds key unless present (the first time stays).
  void insert(std::string_view key, int64_t time);
  // Drops every key whose time is below start.
  void erase_older(int64_t start);
  void clear() noexcept;
  std::size_t size() const noexcept { return count_; }

 private:
  struct Slot {
    uint64_t hash;
    int64_t time;
    uint32_t at;  // offset in the arena; kEmpty: free slot
    uint32_t len;
  };
  static constexpr uint32_t kEmpty = 0xffffffffu;

  const Slot* find(std::string_view key, uint64_t hash) const noexcept;
  static void place(std::vector<Slot>& slots, const Slot& s) noexcept;
  void rebuild(std::size_t capacity, int64_t keep_from);

  std::vector<Slot> slots_;
  std::vector<char> keys_;
  std::vector<Slot> spare_slots_;
  std::vector<char> spare_keys_;
  std::size_t count_ = 0;
};

}  // namespace quovix::venues
