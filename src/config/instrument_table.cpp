// The session's instrument table and initial-margin table, built from [[instruments]].

#include "quovix/config/instrument_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "config_decimal.hpp"
#include "quovix/config/config.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/utc_time.hpp"

namespace quovix {
namespace {

[[noreturn]] void fail(const std::string& message) { throw ConfigError(message, 0, 0); }

// Index order: venue, then the symbol's bytes over the shorter length, then length.
bool key_less(const InstrumentTable::SymbolKey& a, uint8_t venue,
              std::string_view symbol) noexcept {
  if (a.venue != venue) return a.venue < venue;
  const std::size_t n = std::min<std::size_t>(a.symbol_len, symbol.size());
  const int c = std::memcmp(a.symbol, symbol.data(), n);
  if (c != 0) return c < 0;
  return a.symbol_len < symbol.size();
}

const InstrumentTable::SymbolKey* lower_bound_key(const InstrumentTable& table, uint8_t venue,
                                                  std::string_view symbol) noexcept {
  const InstrumentTable::SymbolKey* first = table.keys;
  std::size_t len = table.key_count;
  while (len > 0) {
    const std::size_t half = len / 2;
    if (key_less(first[half], venue, symbol)) {
      first += half + 1;
      len -= half + 1;
    } else {
      len = half;
    }
  }
  return first;
}

uint8_t copy_cut(char* dst, std::size_t cap, std::string_view src) noexcept {
  const std::size_t n = std::min(cap, src.size());
  std::memcpy(dst, src.data(), n);
  return static_cast<uint8_t>(n);
}

bool asset_class_of(std::string_view text, AssetClass& out) noexcept {
  if (text == "spot") {
    out = AssetClass::Spot;
  } else if (text == "perp" || text == "perpetual") {
    out = AssetClass::Perpetual;
  } else if (text == "future" || text == "futures") {
    out = AssetClass::Future;
  } else if (text == "option") {
    out = AssetClass::Option;
  } else if (text == "fx") {
    out = AssetClass::Fx;
  } else if (text == "equity") {
    out = AssetClass::Equity;
  } else {
    return false;
  }
  return true;
}

// "Y-M-D" with an optional "THH:MM:SS" (missing time fields are 0), then nothing, "Z" or a
// fraction of a second, which is dropped; read digit by digit with range checks. -1 when
// malformed or out of range: "2025-03-28 08:00" must not quietly mean midnight.
int64_t expiry_ns(std::string_view text) {
  static constexpr char kSeparators[5] = {'-', '-', 'T', ':', ':'};
  int64_t fields[6] = {0, 0, 0, 0, 0, 0};
  int count = 0;
  std::size_t i = 0;
  while (count < 6) {
    const std::size_t before = i;
    if (count > 0) {
      if (i >= text.size() || text[i] != kSeparators[count - 1]) break;
      ++i;
    }
    const std::size_t start = i;
    int64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (i - start >= 9) return -1;  // no field needs more digits; keeps v far from overflow
      v = v * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start) {
      i = before;  // a separator without a number is left for the check below
      break;
    }
    fields[count++] = v;
  }
  if (count < 3) return -1;
  std::string_view rest = text.substr(i);
  if (!rest.empty() && rest.front() == '.' && count == 6) {
    std::size_t k = 1;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k;
    if (k == 1) return -1;
    rest.remove_prefix(k);
  }
  if (!rest.empty() && rest != "Z") return -1;
  const int64_t year = fields[0], month = fields[1], day = fields[2];
  const int64_t hour = fields[3], minute = fields[4], second = fields[5];
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return -1;
  }
  // The calendar arithmetic and the 64-bit nanosecond limit are the UTC reader's.
  const std::string canonical =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, hour, minute, second);
  return parse_utc_timestamp_ns(canonical);
}

int64_t read_fixed(std::string_view text, const InstrumentConfig& instrument, std::string_view key,
                   int64_t fallback) {
  if (text.empty()) return fallback;
  const ParsedValue p = parse_config_decimal(text);
  if (!p.ok) {
    fail(
        fmt::format("instrument {}: {} '{}' is not a valid decimal", instrument.symbol, key, text));
  }
  return p.value;
}

}  // namespace

InstrumentId InstrumentTable::find(uint8_t venue, std::string_view symbol) const noexcept {
  const SymbolKey* k = lower_bound_key(*this, venue, symbol);
  if (k == keys + key_count) return InstrumentId::none();
  if (k->venue != venue || k->symbol_view() != symbol) return InstrumentId::none();
  return InstrumentId(k->instrument);
}

int64_t read_instrument_qty(std::string_view text, const InstrumentConfig& instrument,
                            std::string_view key, int64_t fallback) {
  return read_fixed(text, instrument, key, fallback);
}

int64_t read_instrument_price(std::string_view text, const InstrumentConfig& instrument,
                              std::string_view key, int64_t fallback) {
  return read_fixed(text, instrument, key, fallback);
}

InstrumentTable build_instrument_table(const Config& config) {
  InstrumentTable table;
  for (const InstrumentConfig& ic : config.instruments) {
    const int32_t venue = config.venue_index(ic.venue);
    if (venue < 0) fail(fmt::format("instrument {}: unknown venue '{}'", ic.symbol, ic.venue));

    Instrument inst;
    inst.venue = static_cast<uint8_t>(venue);
    if (ic.symbol.size() > sizeof inst.symbol) {
      fail(fmt::format("instrument symbol '{}' is too long", ic.symbol));
    }
    inst.symbol_len = copy_cut(inst.symbol, sizeof inst.symbol, ic.symbol);
    inst.base_len = copy_cut(inst.base, sizeof inst.base, ic.base);
    inst.quote_len = copy_cut(inst.quote, sizeof inst.quote, ic.quote);
    if (!asset_class_of(ic.asset_class, inst.asset_class)) {
      fail(fmt::format("instrument {}: unknown asset_class '{}'", ic.symbol, ic.asset_class));
    }
    inst.flags = ic.enabled ? kInstrumentEnabled : 0;
    if (ic.settle_only) inst.flags = static_cast<uint8_t>(inst.flags | kInstrumentSettleOnly);
    inst.price_decimals = static_cast<uint8_t>(ic.price_decimals);

    inst.tick = read_instrument_price(ic.tick, ic, "tick", 0);
    inst.lot = read_instrument_qty(ic.lot, ic, "lot", 0);
    inst.min_qty = read_instrument_qty(ic.min_qty, ic, "min_qty", inst.lot);
    inst.max_qty = read_instrument_qty(ic.max_qty, ic, "max_qty", 0);
    inst.min_notional = read_instrument_price(ic.min_notional, ic, "min_notional", 0);
    inst.contract_multiplier =
        read_instrument_qty(ic.contract_multiplier, ic, "contract_multiplier", kFixedScale);
    if (!ic.expiry.empty()) {
      inst.expiry_ns = expiry_ns(ic.expiry);
      if (inst.expiry_ns < 0)
        fail(fmt::format("instrument {}: bad expiry '{}'", ic.symbol, ic.expiry));
    }
    inst.strike = read_instrument_price(ic.strike, ic, "strike", 0);
    if (ic.option_type.empty()) {
      inst.option_type = OptionType::None;
    } else if (ic.option_type == "call") {
      inst.option_type = OptionType::Call;
    } else if (ic.option_type == "put") {
      inst.option_type = OptionType::Put;
    } else {
      fail(fmt::format("instrument {}: option_type must be call|put", ic.symbol));
    }

    if (inst.tick < 1) fail(fmt::format("instrument {}: tick must be > 0", ic.symbol));
    if (inst.lot < 1) fail(fmt::format("instrument {}: lot must be > 0", ic.symbol));
    if (inst.contract_multiplier < 1) {
      fail(fmt::format("instrument {}: contract_multiplier must be > 0", ic.symbol));
    }
    const auto refuse = [&](std::string_view reason) {
      fail(fmt::format("instrument {}@{}: {}", ic.symbol, ic.venue, reason));
    };
    if (ic.symbol.empty()) refuse("invalid instrument");
    if (table.count >= kMaxInstruments) refuse("too many instruments");

    const InstrumentTable::SymbolKey* at = lower_bound_key(table, inst.venue, ic.symbol);
    const std::size_t pos = static_cast<std::size_t>(at - table.keys);
    if (pos < table.key_count && at->venue == inst.venue && at->symbol_view() == ic.symbol) {
      refuse("duplicate symbol");
    }
    std::memmove(&table.keys[pos + 1], &table.keys[pos],
                 (table.key_count - pos) * sizeof(InstrumentTable::SymbolKey));
    InstrumentTable::SymbolKey key;
    key.venue = inst.venue;
    std::memcpy(key.symbol, inst.symbol, sizeof key.symbol);
    key.symbol_len = inst.symbol_len;
    key.instrument = table.count;
    table.keys[pos] = key;
    ++table.key_count;

    inst.id = table.count;
    table.instruments[table.count++] = inst;
  }
  return table;
}

MarginTable build_margin_table(const Config& config, const InstrumentTable* table,
                               std::span<const std::string> venue_names) {
  MarginTable margins;
  margins.check_balance = config.risk.check_balance;

  const auto store = [&](uint32_t index, const InstrumentConfig& ic, std::string_view venue) {
    if (ic.initial_margin.empty()) return;
    const ParsedValue p = parse_config_decimal(ic.initial_margin);
    if (!p.ok || p.value < 0 || p.value > kFixedScale) {
      fail(fmt::format("instrument {}@{}: initial_margin '{}' must be a decimal in [0, 1]",
                       ic.symbol, venue, ic.initial_margin));
    }
    margins.initial_margin[index] = p.value;
  };

  if (table == nullptr) {
    const std::size_t n = std::min<std::size_t>(config.instruments.size(), kMaxInstruments);
    for (std::size_t k = 0; k < n; ++k) {
      store(static_cast<uint32_t>(k), config.instruments[k], config.instruments[k].venue);
    }
    return margins;
  }

  for (uint32_t i = 0; i < table->count && i < kMaxInstruments; ++i) {
    const Instrument& inst = table->instruments[i];
    std::string_view venue;
    if (inst.venue < venue_names.size()) {
      venue = venue_names[inst.venue];
    } else if (inst.venue < config.venues.size()) {
      venue = config.venues[inst.venue].name;
    }
    for (const InstrumentConfig& ic : config.instruments) {
      if (ic.venue == venue && ic.symbol == inst.symbol_view()) {
        store(i, ic, venue);
        break;
      }
    }
  }
  return margins;
}

}  // namespace quovix
