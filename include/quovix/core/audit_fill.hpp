#pragma once
// One execution as the fill audit compares it: read from a venue's trade history or from
// the store's booked fills. A default-constructed row has empty texts, zero numbers and
// false flags.

#include <cstdint>
#include <string>

namespace quovix {

struct AuditFill {
  std::string venue;           // the [venues.<name>] table name
  std::string symbol;          // as the venue writes it
  std::string exec_id;         // empty: the row takes no part in the comparison
  std::string venue_order_id;  // empty when absent
  std::string cl_ord_id;       // empty when absent
  bool sell = false;
  int64_t price = 0;  // 1e-8
  int64_t qty = 0;    // 1e-8
  int64_t fee = 0;    // 1e-8, in fee_asset
  bool fee_known = false;
  std::string fee_asset;
  int64_t exch_ms = 0;     // venue execution time, Unix ms
  int64_t session_id = 0;  // the store session that booked it; 0 from a venue
};

}  // namespace quovix
