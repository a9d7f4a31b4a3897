#include "venues/gate/envelope.hpp"

#include <charconv>
#include <cmath>

#include "quovix/core/decimal.hpp"

namespace quovix::venues::gate {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

}  // namespace

EnvelopeKind envelope_kind(std::string_view channel, std::string_view event) noexcept {
  if (channel == "futures.pong") return EnvelopeKind::Pong;
  if (channel == "futures.system") return EnvelopeKind::System;
  if (event == "subscribe") return EnvelopeKind::Subscribed;
  if (event == "unsubscribe") return EnvelopeKind::Unsubscribed;
  if (event == "api") return EnvelopeKind::ApiReply;
  return EnvelopeKind::Other;
}

GateDecodeResult classify_envelope(GateFeedStats& stats, od::object& frame,
                                   std::string_view channel, std::string_view event,
                                   GateDecodeResult dflt) noexcept {
  ++stats.control;
  dflt.envelope = envelope_kind(channel, event);
  dflt.channel = channel;
  od::object error;
  if (frame.find_field_unordered("error").get_object().get(error) != SUCCESS) {
    dflt.status = kDecodeNothing;
    dflt.no_error = 1;
    return dflt;
  }
  dflt.status = kDecodeVenueError;
  dflt.no_error = 0;
  // Members read front to back once; a broken one ends the walk with what was read.
  for (auto member : error) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) break;
    const od::raw_json_string key = f.key();
    if (key.unsafe_is_equal("code")) {
      int64_t code = 0;
      if (f.value().get_int64().get(code) == SUCCESS) dflt.error_code = code;
    } else if (key.unsafe_is_equal("message")) {
      std::string_view message;
      if (f.value().get_string().get(message) == SUCCESS) dflt.error_message = message;
    }
  }
  return dflt;
}

int64_t read_int_member(const simdjson::dom::object& object, std::string_view key) noexcept {
  simdjson::dom::element e;
  if (object.at_key(key).get(e) != SUCCESS) return 0;
  int64_t i = 0;
  if (e.get_int64().get(i) == SUCCESS) return i;
  uint64_t u = 0;
  if (e.get_uint64().get(u) == SUCCESS) return 0;  // 2^63 or above
  double d = 0;
  if (e.get_double().get(d) == SUCCESS) {
    // Truncation toward zero, where the result is a 64-bit value.
    if (!(std::fabs(d) < 9.2233720368547758e18)) return 0;
    return static_cast<int64_t>(d);
  }
  std::string_view text;
  if (e.get_string().get(text) != SUCCESS) return 0;
  const DecimalResult r = parse_int(text);
  return r.has_value ? r.value() : 0;
}

double read_double_member(const simdjson::dom::object& object, std::string_view key) noexcept {
  simdjson::dom::element e;
  if (object.at_key(key).get(e) != SUCCESS) return 0.0;
  double d = 0;
  if (e.is_number() && e.get_double().get(d) == SUCCESS) return d;
  std::string_view text;
  if (e.get_string().get(text) != SUCCESS || text.empty()) return 0.0;
  double v = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  return ec == std::errc{} && end == text.data() + text.size() ? v : 0.0;
}

}  // namespace quovix::venues::gate
