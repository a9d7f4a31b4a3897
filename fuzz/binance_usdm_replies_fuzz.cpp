// Binance USD-M account replies and reject classes on arbitrary text: positionRisk,
// balance and account bodies are read or refused with their texts, never a crash; the
// class of -2010 agrees with a plain case-folded search of its message.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/venues/binance_usdm/account_readers.hpp"
#include "quovix/venues/binance_usdm/reject_class.hpp"

using namespace quovix;
using namespace quovix::venues::binance_usdm;

namespace {

bool folded_contains(std::string_view text, std::string_view needle) {
  std::string t(text);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t.find(needle) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0];
  const fuzz::Padded text(data + 1, size - 1);

  switch (which % 4) {
    case 0: {
      std::vector<PositionRiskRow> rows;
      const std::string err = parse_position_risk(text.data(), text.size(), rows);
      QUOVIX_FUZZ_CHECK(err.empty() || err == "positionRisk: expected an array" ||
                        err == "positionRisk: entry without symbol or positionAmt");
      if (err == "positionRisk: expected an array") QUOVIX_FUZZ_CHECK(rows.empty());
      for (const PositionRiskRow& row : rows) QUOVIX_FUZZ_CHECK(!row.symbol.empty());
      break;
    }
    case 1: {
      std::vector<BalanceRow> rows;
      const std::string err = parse_balances(text.data(), text.size(), rows);
      QUOVIX_FUZZ_CHECK(err.empty() || (err == "balance: expected an array" && rows.empty()));
      break;
    }
    case 2: {
      simdjson::dom::parser parser;
      simdjson::dom::element root;
      if (parser.parse(text.data(), text.size(), false).get(root) != simdjson::SUCCESS) break;
      int64_t figures[6] = {};
      (void)parse_account_totals(root, (which & 4) != 0, figures);
      (void)string_field(root, "asset");
      break;
    }
    default: {
      int32_t code = 0;
      const std::size_t n = text.size() < sizeof code ? text.size() : sizeof code;
      std::memcpy(&code, text.data(), n);
      if ((which & 4) != 0) code = -2010;
      const std::string_view message = text.view().substr(n);
      const uint32_t packed = classify_reject(code, message);
      QUOVIX_FUZZ_CHECK((packed >> 17) == 0 && reject_class_of(packed) <= 7);
      if (code == -2010) {
        const bool cross = folded_contains(message, "immediately match") ||
                           folded_contains(message, "executed as maker");
        QUOVIX_FUZZ_CHECK(packed == (cross ? 0x10041u : 0x10040u));
      } else if (!reject_known(packed)) {
        QUOVIX_FUZZ_CHECK(packed == 0x40u);
      }
      break;
    }
  }
  return 0;
}
