#pragma once
// What the venue's reconcile rounds and executions replay keep between calls: the reply
// parser, the rows of the page being read and where the open-order and position chain of
// a snapshot stands. Venue thread only; private to the venue's account files.

#include <cstdint>
#include <string>
#include <vector>

#include <simdjson.h>

#include "venues/bybit/bybit_venue.hpp"
#include "venues/bybit/replies.hpp"

namespace quovix::venues::bybit {

// The largest private frame the parser grows for.
inline constexpr std::size_t kPrivateMaxFrameBytes = 8u << 20;

struct BybitVenue::AccountState {
  simdjson::dom::parser parser;
  simdjson::ondemand::parser stream_parser{kPrivateMaxFrameBytes};
  alignas(64) uint8_t batch[kPrivateBatchBytes];
  // The private frame handler's: an execution frame read from its text.
  ExecutionFrame execution_frame;
  // The venue's assets as the wallet topic names them (the driver's list).
  std::vector<AssetEntry> assets;
  ExecPage exec_page;
  std::vector<OpenOrderRecord> order_rows;
  std::vector<PositionListRow> position_rows;
  std::string cursor;
  uint64_t settle_index = 0;  // the settle coin a linear snapshot is paging
  uint64_t pages = 0;         // follow-up pages of the current settle coin (spot: in all)
};

}  // namespace quovix::venues::bybit
