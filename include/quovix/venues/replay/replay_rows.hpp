#pragma once
// The typed half of the replay: a ReplayScheduler keeps the rows of the page being
// processed per stream and the rows held for an order lookup, and reaches the adapter
// through two hooks: the row hook books one row (true when booked), the order-reference
// hook names the venue order a row still has to be looked up for (empty: nothing to look
// up; with no hook no row is ever held). Every operation checks its stream, index or key
// and does nothing on a bad one.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quovix/venues/replay_scheduler.hpp"

namespace quovix::venues {

// One page of an adapter's reader as take_page takes it: each row with its time, numeric
// id (0 none) and identity key, a more flag and the cursor of the next page.
template <class Row>
struct ReplayPage {
  struct Entry {
    int64_t time = 0;
    int64_t id = 0;
    std::string key;
    Row row;
  };
  std::vector<Entry> rows;
  bool more = false;
  std::string cursor;
};

template <class Row>
class ReplayScheduler final : public ReplaySchedulerBase {
 public:
  struct HeldRow {
    uint64_t stream = 0;
    Row row;
  };

  explicit ReplayScheduler(MonoClock clock = monotonic_ns)
      : ReplaySchedulerBase(std::move(clock)) {}

  std::function<bool(uint64_t stream, const Row& row)> row_hook;
  std::function<std::string(uint64_t stream, const Row& row)> order_ref_hook;
  std::vector<std::vector<Row>> pages;
  std::unordered_map<uint64_t, HeldRow> held;

  // The page intake of every adapter whose reader gives rows of {time, id, key, row}, a
  // more flag and a cursor, for query. A page for a query its stream has moved past
  // changes nothing. The page's rows are moved out.
  template <class Page>
  void take_page(const ReplayQuery& query, Page& page) {
    if (!is_current(query)) return;
    pages.resize(stream_count());
    std::vector<Row>& typed = pages[query.stream];
    intake_.clear();
    intake_.reserve(page.rows.size());
    for (auto& r : page.rows) {
      intake_.push_back(ReplayRow{r.time, r.id, std::move(r.key), typed.size()});
      typed.push_back(std::move(r.row));
    }
    if (is_current(query)) store_page(query.stream, intake_, page.more, page.cursor);
    intake_.clear();
  }

  // The base's seven operations.
  bool apply_row(uint64_t stream, uint64_t index) override {
    const Row* r = page_row(stream, index);
    return r != nullptr && row_hook && row_hook(stream, *r);
  }
  void clear_stream(uint64_t stream) override {
    if (stream < pages.size()) pages[stream].clear();
  }
  std::string row_order_ref(uint64_t stream, uint64_t index) override {
    const Row* r = page_row(stream, index);
    if (r == nullptr || !order_ref_hook) return {};
    return order_ref_hook(stream, *r);
  }
  void hold_row(uint64_t stream, uint64_t index, uint64_t key) override {
    const Row* r = page_row(stream, index);
    if (r == nullptr) return;
    held.try_emplace(key, HeldRow{stream, *r});
  }
  std::string held_order_ref(uint64_t key) override {
    auto it = held.find(key);
    if (it == held.end() || !order_ref_hook) return {};
    return order_ref_hook(it->second.stream, it->second.row);
  }
  bool apply_held(uint64_t key) override {
    auto it = held.find(key);
    if (it == held.end() || !row_hook) return false;
    return row_hook(it->second.stream, it->second.row);
  }
  void drop_held(uint64_t key) override { held.erase(key); }

 private:
  const Row* page_row(uint64_t stream, uint64_t index) const noexcept {
    if (stream >= pages.size() || index >= pages[stream].size()) return nullptr;
    return &pages[stream][index];
  }

  std::vector<ReplayRow> intake_;
};

}  // namespace quovix::venues
