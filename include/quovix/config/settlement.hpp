#pragma once
// Tables the session derives at start from the configuration and its instrument table:
// the settlement currencies with their conversion sources, and the net limits per
// underlying. The builders never throw; a failure is one message for the caller.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"

namespace quovix {

inline constexpr uint8_t kMaxSettlementCurrencies = 8;
inline constexpr uint8_t kMaxUnderlyings = 8;

struct AssetCode {
  char code[8] = {};
  uint8_t len = 0;

  std::string_view view() const noexcept { return {code, len}; }
};
static_assert(sizeof(AssetCode) == 9);

struct FxSource {
  int32_t instrument = -1;  // -1: none
  bool inverted = false;    // quoted as reporting currency per settlement currency
};

struct FxPlan {
  uint8_t count = 0;                               // 0: no conversion
  AssetCode currencies[kMaxSettlementCurrencies];  // slot 0: the reporting currency
  FxSource sources[kMaxSettlementCurrencies];
  uint8_t currency_of[kMaxInstruments] = {};  // instrument -> slot of its currency
  uint8_t source_of[kMaxInstruments] = {};    // instrument -> k + 1 when it sources slot k
  int64_t stale_fx_ns = 0;
};

struct UnderlyingLimits {
  uint8_t count = 0;
  AssetCode names[kMaxUnderlyings];
  int64_t max_net[kMaxUnderlyings] = {};     // base units, 1e-8; 0: no limit
  uint8_t slot_of[kMaxInstruments] = {};     // instrument -> k + 1 when it counts for k
  int32_t instruments[kMaxInstruments];      // grouped by underlying; -1 beyond the used part
  uint16_t first[kMaxUnderlyings + 1] = {};  // underlying k owns [first[k], first[k + 1])

  UnderlyingLimits() noexcept;
};

struct FxPlanResult {
  FxPlan plan;
  std::string error;  // empty on success

  bool ok() const noexcept { return error.empty(); }
};

struct UnderlyingLimitsResult {
  UnderlyingLimits limits;
  std::string error;

  bool ok() const noexcept { return error.empty(); }
};

// venue_names: the session's venues by venue index. every_instrument: all instruments
// must be convertible, not only the enabled ones.
FxPlanResult resolve_fx_sources(const InstrumentTable& table, const AccountingConfig& accounting,
                                std::span<const std::string> venue_names, bool every_instrument);

UnderlyingLimitsResult resolve_underlying_limits(const InstrumentTable& table,
                                                 const UnderlyingLimitMap& underlying,
                                                 std::string_view section);

}  // namespace quovix
