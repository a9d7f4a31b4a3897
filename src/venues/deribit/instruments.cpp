#include "venues/deribit/instruments.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "md_text.hpp"
#include "venues/deribit/numbers.hpp"

namespace quovix::venues::deribit {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// The on-demand parser reads lazily: a broken structure shows only when a look-up runs into
// it, and after that the document is dead and must not be touched again. Every look-up
// below is followed by a check; a body that breaks inside "result" fails as an entry that
// is not an object would, one that breaks elsewhere as invalid JSON.
constexpr std::string_view kInInvalid = "get_instruments: invalid JSON";
constexpr std::string_view kInNotObject = "get_instruments: entry is not an object";

std::string in_failed(std::string_view what, const std::string& name) {
  std::string s = "get_instruments: bad ";
  s.append(what);
  s.append(" for ");
  s.append(name);
  return s;
}

struct InText {
  std::string_view key;
  std::string InstrumentRecord::*field;
};
constexpr InText kInTexts[] = {
    {"kind", &InstrumentRecord::kind},
    {"option_type", &InstrumentRecord::option_type},
    {"instrument_type", &InstrumentRecord::instrument_type},
    {"settlement_period", &InstrumentRecord::settlement_period},
    {"base_currency", &InstrumentRecord::base_currency},
    {"quote_currency", &InstrumentRecord::quote_currency},
    {"counter_currency", &InstrumentRecord::counter_currency},
    {"settlement_currency", &InstrumentRecord::settlement_currency},
    {"state", &InstrumentRecord::state},
};

struct InAmount {
  std::string_view key;
  int64_t InstrumentRecord::*field;
};
// Without these the instrument cannot be traded: the entry fails.
constexpr InAmount kInRequired[] = {
    {"tick_size", &InstrumentRecord::tick_size},
    {"contract_size", &InstrumentRecord::contract_size},
    {"min_trade_amount", &InstrumentRecord::min_trade_amount},
};

// "get_instruments: error <code> <message>"; a code that is not a JSON integer reads 0.
std::string in_error_text(od::document& doc, od::object& error) {
  int64_t code = 0;
  if (error.find_field_unordered("code").get_int64().get(code) != SUCCESS) code = 0;
  if (!doc.is_alive()) return std::string(kInInvalid);
  std::string message;
  get_string_member(error, "message", message);
  if (!doc.is_alive()) return std::string(kInInvalid);
  std::string s = "get_instruments: error ";
  s.append(std::to_string(code));
  s.push_back(' ');
  s.append(message);
  return s;
}

// Steps as listed; the start-up sorts them. None unless the member is a non-empty array.
std::string in_steps(od::document& doc, od::object& entry, InstrumentRecord& rec) {
  od::array list;
  const bool listed =
      entry.find_field_unordered("tick_size_steps").get_array().get(list) == SUCCESS;
  if (!doc.is_alive()) return std::string(kInNotObject);
  if (!listed) return {};
  for (auto element : list) {
    od::object step_object;
    TickSizeStep step;
    bool ok = element.get_object().get(step_object) == SUCCESS;
    ok = ok && get_fixed8_member(step_object, "above_price", step.above_price) && doc.is_alive();
    ok = ok && get_fixed8_member(step_object, "tick_size", step.tick_size);
    if (!doc.is_alive()) return std::string(kInNotObject);
    if (!ok) return in_failed("tick_size_steps", rec.instrument_name);
    rec.tick_size_steps.push_back(step);
  }
  return {};
}

// One entry of "result" into rec; empty on success, else the reply's failure text.
std::string in_entry(od::document& doc, od::object& entry, InstrumentRecord& rec) {
  const bool named = get_string_member(entry, "instrument_name", rec.instrument_name);
  if (!doc.is_alive()) return std::string(kInNotObject);
  if (!named || rec.instrument_name.empty()) {
    return "get_instruments: entry without instrument_name";
  }
  for (const InText& t : kInTexts) {
    get_string_member(entry, t.key, rec.*t.field);
    if (!doc.is_alive()) return std::string(kInNotObject);
  }
  bool active = false;
  if (entry.find_field_unordered("is_active").get_bool().get(active) == SUCCESS) {
    rec.is_active = active;
  }
  if (!doc.is_alive()) return std::string(kInNotObject);
  for (const InAmount& a : kInRequired) {
    const bool read = get_fixed8_member(entry, a.key, rec.*a.field);
    if (!doc.is_alive()) return std::string(kInNotObject);
    if (!read) return in_failed(a.key, rec.instrument_name);
  }
  // Futures list no strike (or null); the start-up judges options without one.
  get_fixed8_member(entry, "strike", rec.strike);
  if (!doc.is_alive()) return std::string(kInNotObject);
  int64_t expiry = 0;
  if (entry.find_field_unordered("expiration_timestamp").get_int64().get(expiry) == SUCCESS) {
    rec.expiration_timestamp = expiry;
  }
  if (!doc.is_alive()) return std::string(kInNotObject);
  // Fees are read from their text: simdjson's On-Demand double reader misreads long numbers.
  od::value fee;
  double rate = 0.0;
  if (entry.find_field_unordered("taker_commission").get(fee) == SUCCESS &&
      md_text::token_double(fee.raw_json_token(), rate)) {
    rec.taker_commission = rate;
  }
  if (!doc.is_alive()) return std::string(kInNotObject);
  if (entry.find_field_unordered("maker_commission").get(fee) == SUCCESS &&
      md_text::token_double(fee.raw_json_token(), rate)) {
    rec.maker_commission = rate;
  }
  if (!doc.is_alive()) return std::string(kInNotObject);
  return in_steps(doc, entry, rec);
}

}  // namespace

std::string parse_instruments(const char* body, std::size_t length,
                              std::vector<InstrumentRecord>& out) {
  // The parser reads up to 64 bytes past its input: a padded copy. One that cannot be
  // allocated has no data and fails as an empty body would.
  const simdjson::padded_string copy(body == nullptr ? "" : body, body == nullptr ? 0 : length);
  od::parser parser;
  od::document doc;
  od::object root;
  if (copy.data() == nullptr || parser.iterate(copy).get(doc) != SUCCESS ||
      doc.get_object().get(root) != SUCCESS) {
    return std::string(kInInvalid);
  }
  od::object error;
  const bool has_error = root.find_field_unordered("error").get_object().get(error) == SUCCESS;
  if (!doc.is_alive()) return std::string(kInInvalid);
  if (has_error) return in_error_text(doc, error);
  od::array result;
  const bool listed = root.find_field_unordered("result").get_array().get(result) == SUCCESS;
  if (!doc.is_alive()) return std::string(kInInvalid);
  if (!listed) return "get_instruments: missing result";
  for (auto element : result) {
    od::object entry;
    if (element.get_object().get(entry) != SUCCESS) return std::string(kInNotObject);
    InstrumentRecord rec;
    std::string failure = in_entry(doc, entry, rec);
    if (!failure.empty()) return failure;
    out.push_back(std::move(rec));
  }
  return {};
}

}  // namespace quovix::venues::deribit
