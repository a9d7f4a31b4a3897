#include "quovix/live/control_args.hpp"

#include <cstdint>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/live/control_plane.hpp"

namespace quovix::live {

namespace {

std::string quoted(std::string_view text, std::string_view tail) {
  std::string s = "'";
  s.append(text).append("'").append(tail);
  return s;
}

std::string parse_instrument(const ControlPlane& plane, std::string_view value,
                             ControlArgs& args) {
  const InstrumentTable* table = plane.instruments;
  if (table == nullptr) return "this session has no instrument table";
  std::string_view symbol = value;
  bool venue_given = false;
  uint8_t venue = 255;
  if (const auto colon = value.find(':'); colon != std::string_view::npos) {
    const std::string_view venue_name = value.substr(0, colon);
    symbol = value.substr(colon + 1);
    if (!venue_name.empty()) {
      if (!plane.venue_by_name || !plane.venue_by_name(venue_name, venue)) {
        return "no venue named '" + std::string(venue_name) + "'";
      }
      venue_given = true;
    }
  }
  uint32_t found = 4294967295u;
  uint32_t matches = 0;
  const uint32_t count = table->count < kMaxInstruments ? table->count : kMaxInstruments;
  for (uint32_t i = 0; i < count; ++i) {
    const Instrument& ins = table->instruments[i];
    if (ins.symbol_view() != symbol || (venue_given && ins.venue != venue)) continue;
    if (matches++ == 0) found = ins.id;
  }
  if (matches == 0) return "no instrument named '" + std::string(value) + "'";
  if (matches > 1) {
    return quoted(value, " is on more than one venue; use --instrument <venue>:<symbol>");
  }
  args.instrument = found;
  return {};
}

}  // namespace

std::string parse_control_args(const ControlPlane& plane, std::span<const std::string_view> words,
                               ControlFlags flags, ControlArgs& args) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    const bool has_value = i + 1 < words.size();
    if (w == "--instrument" || w == "-i") {
      if (!has_value) return std::string(w) + " needs a symbol";
      if (std::string e = parse_instrument(plane, words[++i], args); !e.empty()) return e;
    } else if (w == "--venue") {
      if (!flags.venue) return "--venue is not a flag of this command";
      if (!has_value) return "--venue needs a name";
      const std::string_view name = words[++i];
      uint8_t venue = 255;
      if (!plane.venue_by_name || !plane.venue_by_name(name, venue)) {
        return "no venue named '" + std::string(name) + "'";
      }
      args.venue = venue;
    } else if (w == "--source") {
      if (!flags.source) return "--source is not a flag of this command";
      if (!has_value) return "--source needs a name, e.g. manual or scheduled:drain";
      const std::string_view source = words[++i];
      if (source.size() > kControlSourceMax) {
        return "--source is at most " + std::to_string(kControlSourceMax) + " bytes";
      }
      args.source.assign(source);
    } else if (w == "--max-slippage-bps") {
      if (!flags.slippage) return "--max-slippage-bps is not a flag of this command";
      if (!has_value) return "--max-slippage-bps needs a number";
      const DecimalResult r = parse_int(words[++i]);
      if (!r || r.value() <= 0) return "--max-slippage-bps needs whole basis points > 0";
      args.max_slippage_bps = r.value();
    } else if (flags.pairs && w.find('=') != std::string_view::npos) {
      const std::size_t eq = w.find('=');
      if (eq == 0 || eq + 1 == w.size()) return quoted(w, " is not name=value");
      args.pairs.emplace_back(std::string(w.substr(0, eq)), std::string(w.substr(eq + 1)));
    } else {
      return quoted(w, "").insert(0, "unexpected argument ");
    }
  }
  return {};
}

std::string scope_text(const InstrumentTable* table, uint32_t instrument, uint8_t venue) {
  if (table != nullptr && instrument != 4294967295u) {
    const std::string symbol =
        instrument < table->count && instrument < kMaxInstruments
            ? std::string(table->instruments[instrument].symbol_view())
            : std::to_string(instrument);
    return " (instrument " + symbol + ")";
  }
  if (venue == 255) return " (every instrument)";
  return " (venue " + std::to_string(venue) + ")";
}

std::string read_whole_number64(std::string_view text, int64_t& out) {
  const DecimalResult r = parse_int(text);
  if (!r || r.value() < 0) return quoted(text, " is not a whole number >= 0");
  out = r.value();
  return {};
}

std::string read_whole_number32(std::string_view text, int32_t& out) {
  int64_t v = 0;
  if (std::string e = read_whole_number64(text, v); !e.empty()) return e;
  // The engine reads these fields as signed 32-bit: a larger value would turn negative.
  if (v > INT32_MAX) return quoted(text, " is not a whole number from 0 to 2147483647");
  out = static_cast<int32_t>(v);
  return {};
}

}  // namespace quovix::live
