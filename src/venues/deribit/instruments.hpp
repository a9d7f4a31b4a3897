#pragma once
// The body of a Deribit public/get_instruments reply: one record per listed instrument,
// unfiltered and unchecked (the venue's start-up judges them). Start-up path: allocates.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quovix::venues::deribit {

struct TickSizeStep {
  int64_t above_price = 0;  // 1e-8
  int64_t tick_size = 0;    // 1e-8
};

struct InstrumentRecord {
  std::string instrument_name;
  std::string kind;
  std::string option_type;
  std::string instrument_type;
  std::string settlement_period;
  std::string base_currency;
  std::string quote_currency;
  std::string counter_currency;
  std::string settlement_currency;
  std::string state;
  bool is_active = false;
  int64_t tick_size = 0;  // 1e-8
  std::vector<TickSizeStep> tick_size_steps;  // as listed
  int64_t contract_size = 0;     // 1e-8
  int64_t min_trade_amount = 0;  // 1e-8
  int64_t strike = 0;            // 1e-8
  int64_t expiration_timestamp = 0;  // ms
  double maker_commission = 0.0;
  double taker_commission = 0.0;
};

// Appends the reply's records to out: empty on success, else the reason ("get_instruments:
// invalid JSON", "... error <code> <message>", "... missing result", "... entry is not an
// object", "... entry without instrument_name", "... bad tick_size for <name>", and the
// same for contract_size, min_trade_amount and tick_size_steps). Records of entries before
// a failing one stay appended.
std::string parse_instruments(const char* body, std::size_t length,
                              std::vector<InstrumentRecord>& out);

}  // namespace quovix::venues::deribit
