#pragma once
// An order session's corked wire for the venues' order tests: the frames it took, the
// outcome of the next uncork scripted, and a send refused once refuse_after frames were
// taken.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quovix/venues/links/order_wire.hpp"

namespace quovix::venues::test {

struct ScriptedOrderWire final : OrderWire {
  void cork() noexcept override {
    ++corks;
    corked = true;
  }
  uint8_t uncork() noexcept override {
    corked = false;
    const uint8_t r = next_outcome;
    if (r == kBatchWritten) {
      for (std::string& f : buffered) written.push_back(std::move(f));
      batch_sizes.push_back(buffered.size());
    }
    buffered.clear();
    next_outcome = kBatchWritten;
    return r;
  }
  bool send_text(const char* text, std::size_t len) noexcept override {
    if (taken >= refuse_after) return false;
    ++taken;
    (corked ? buffered : written).emplace_back(text, len);
    return true;
  }
  int corks = 0;
  bool corked = false;
  std::size_t taken = 0;
  std::size_t refuse_after = ~std::size_t{0};
  uint8_t next_outcome = kBatchWritten;
  std::vector<std::string> buffered;
  std::vector<std::string> written;
  std::vector<std::size_t> batch_sizes;
};

}  // namespace quovix::venues::test
