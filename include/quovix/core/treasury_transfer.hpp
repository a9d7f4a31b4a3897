#pragma once
// One internal transfer between the accounts of a treasury pool, and what a venue answers
// about it.

#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/core/ids.hpp"

namespace quovix {

struct TransferRequest {
  std::string id;  // the client transfer id, no blanks; "dry-run" for a dry-run plan
  VenueId from;
  VenueId to;
  std::string from_account;  // the venues' own account names: filled only in the copy
  std::string to_account;    // handed to the venue
  std::string asset;
  int64_t amount = 0;  // 1e-8, > 0
  int64_t requested_ms = 0;
};

enum class TransferState : uint8_t {
  pending = 0,
  done = 1,
  failed = 2,
  not_found = 3,
  unknown = 4,
};

// "pending", "done", "failed", "not_found", "unknown"; "?" for any other value.
constexpr std::string_view to_string(TransferState s) noexcept {
  switch (s) {
    case TransferState::pending:
      return "pending";
    case TransferState::done:
      return "done";
    case TransferState::failed:
      return "failed";
    case TransferState::not_found:
      return "not_found";
    case TransferState::unknown:
      return "unknown";
  }
  return "?";
}

struct TransferResult {
  TransferState state = TransferState::unknown;
  std::string venue_id;  // the venue's own id of the transfer, when it gave one
  std::string detail;
};

}  // namespace quovix
