// The Deribit get_instruments reader on arbitrary bodies: never a crash; the caller's
// earlier records untouched; records appended only on success or for the entries before
// the failing one, each with its instrument name; a failure is one of the reader's texts.
// When the body is a JSON document a simdjson DOM takes and no object the reader reads
// repeats a key, the answer agrees with a plain DOM reading of the same members: the same
// text and the same records (numbers the DOM holds as doubles within rounding).
//
// The whole input is the body.

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "venues/deribit/instruments.hpp"

using namespace quovix;
using namespace quovix::venues::deribit;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

constexpr std::string_view kDiPrefix = "get_instruments: ";

// ---- invariants ----

bool di_known_text(const std::string& err, const std::vector<InstrumentRecord>& appended) {
  if (err.rfind(kDiPrefix, 0) != 0) return false;
  const std::string_view rest = std::string_view(err).substr(kDiPrefix.size());
  if (rest == "invalid JSON" || rest == "missing result" || rest.rfind("error ", 0) == 0) {
    return appended.empty();
  }
  if (rest == "entry is not an object" || rest == "entry without instrument_name") return true;
  for (const std::string_view what :
       {"tick_size for ", "contract_size for ", "min_trade_amount for ", "tick_size_steps for "}) {
    if (rest.rfind(std::string("bad ").append(what), 0) == 0) {
      return rest.size() > 4 + what.size();  // a name follows
    }
  }
  return false;
}

// ---- the plain reading ----

// Whether a key of the (valid) JSON text holds an escape: the on-demand reader matches keys
// as written, the DOM unescaped, so such a body has no plain answer to compare with.
bool di_escaped_key(std::string_view body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '"') continue;
    bool escaped = false;
    std::size_t j = i + 1;
    for (; j < body.size() && body[j] != '"'; ++j) {
      if (body[j] == '\\') {
        escaped = true;
        ++j;
      }
    }
    std::size_t k = j + 1;
    while (k < body.size() &&
           (body[k] == ' ' || body[k] == '\t' || body[k] == '\n' || body[k] == '\r')) {
      ++k;
    }
    if (escaped && k < body.size() && body[k] == ':') return true;
    i = j;
  }
  return false;
}

// A number member as 1e-8 units: whether it reads, and the value. A DOM double gives only
// an approximate value and, near the 64-bit edge, no verdict (exact false).
struct DiNumber {
  bool readable = false;
  bool exact = true;
  int64_t value = 0;
  double approx = 0.0;
};

DiNumber di_number(const dom::object& o, const char* key) {
  DiNumber n;
  dom::element e;
  if (o[key].get(e) != SUCCESS) return n;
  constexpr int64_t kWholeMax = INT64_MAX / 100'000'000;
  switch (e.type()) {
    case dom::element_type::INT64: {
      const int64_t v = e.get_int64().value();
      n.readable = v >= -kWholeMax && v <= kWholeMax;
      n.value = n.readable ? v * 100'000'000 : 0;
      break;
    }
    case dom::element_type::UINT64:
      break;  // above INT64_MAX: too big in 1e-8 units
    case dom::element_type::DOUBLE: {
      const double x = e.get_double().value() * 1e8;
      n.exact = false;
      n.approx = x;
      if (std::fabs(x) < 9.2e18) {
        n.readable = true;
      } else if (std::fabs(x) <= 9.23e18) {
        n.readable = false;  // no verdict; compared as inexact
        n.approx = NAN;
      }
      break;
    }
    default:
      break;
  }
  return n;
}

bool di_same_number(const DiNumber& want, int64_t got) {
  if (want.exact) return got == want.value;
  if (std::isnan(want.approx)) return true;
  const double tolerance = 1.0 + std::fabs(want.approx) * 1e-15;
  return std::fabs(static_cast<double>(got) - want.approx) <= tolerance;
}

struct DiEntry {
  InstrumentRecord rec;
  DiNumber tick, contract, min_trade, strike;
  std::vector<DiNumber> step_above, step_tick;
};

struct DiText {
  const char* key;
  std::string InstrumentRecord::*field;
};
const DiText kDiTexts[] = {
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

// The text the reader should return ("" on success) with the entries it should append;
// false when the DOM reading cannot tell (a repeated key, a number at the edge).
bool di_plain(const dom::element& root, std::string& err, std::vector<DiEntry>& entries) {
  dom::object top;
  if (root.get_object().get(top) != SUCCESS) {
    err = "get_instruments: invalid JSON";
    return true;
  }
  if (!fuzz::unique_keys(top)) return false;
  dom::object error;
  if (top["error"].get_object().get(error) == SUCCESS) {
    if (!fuzz::unique_keys(error)) return false;
    int64_t code = 0;
    if (error["code"].get_int64().get(code) != SUCCESS) code = 0;
    err = "get_instruments: error " + std::to_string(code) + " " +
          std::string(fuzz::text_or_empty(error, "message"));
    return true;
  }
  dom::array result;
  if (top["result"].get_array().get(result) != SUCCESS) {
    err = "get_instruments: missing result";
    return true;
  }
  for (const dom::element el : result) {
    dom::object o;
    if (el.get_object().get(o) != SUCCESS) {
      err = "get_instruments: entry is not an object";
      return true;
    }
    if (!fuzz::unique_keys(o)) return false;
    DiEntry d;
    d.rec.instrument_name = fuzz::text_or_empty(o, "instrument_name");
    const std::string& name = d.rec.instrument_name;
    if (name.empty()) {
      err = "get_instruments: entry without instrument_name";
      return true;
    }
    for (const DiText& t : kDiTexts) d.rec.*t.field = fuzz::text_or_empty(o, t.key);
    bool active = false;
    d.rec.is_active = o["is_active"].get_bool().get(active) == SUCCESS && active;
    d.tick = di_number(o, "tick_size");
    d.contract = di_number(o, "contract_size");
    d.min_trade = di_number(o, "min_trade_amount");
    for (const DiNumber* n : {&d.tick, &d.contract, &d.min_trade}) {
      if (std::isnan(n->approx)) return false;
    }
    if (!d.tick.readable) {
      err = "get_instruments: bad tick_size for " + name;
      return true;
    }
    if (!d.contract.readable) {
      err = "get_instruments: bad contract_size for " + name;
      return true;
    }
    if (!d.min_trade.readable) {
      err = "get_instruments: bad min_trade_amount for " + name;
      return true;
    }
    d.strike = di_number(o, "strike");
    if (std::isnan(d.strike.approx)) return false;
    if (!d.strike.readable) d.strike = DiNumber{true, true, 0, 0.0};
    int64_t expiry = 0;
    if (o["expiration_timestamp"].get_int64().get(expiry) == SUCCESS) {
      d.rec.expiration_timestamp = expiry;
    }
    double fee = 0.0;
    if (o["taker_commission"].get_double().get(fee) == SUCCESS) d.rec.taker_commission = fee;
    fee = 0.0;
    if (o["maker_commission"].get_double().get(fee) == SUCCESS) d.rec.maker_commission = fee;
    dom::array steps;
    if (o["tick_size_steps"].get_array().get(steps) == SUCCESS) {
      for (const dom::element s : steps) {
        dom::object so;
        if (s.get_object().get(so) != SUCCESS) {
          err = "get_instruments: bad tick_size_steps for " + name;
          return true;
        }
        if (!fuzz::unique_keys(so)) return false;
        const DiNumber above = di_number(so, "above_price");
        const DiNumber tick = di_number(so, "tick_size");
        if (std::isnan(above.approx) || std::isnan(tick.approx)) return false;
        if (!above.readable || !tick.readable) {
          err = "get_instruments: bad tick_size_steps for " + name;
          return true;
        }
        d.step_above.push_back(above);
        d.step_tick.push_back(tick);
      }
    }
    entries.push_back(std::move(d));
  }
  err.clear();
  return true;
}

bool di_same_double(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void di_compare(const InstrumentRecord& got, const DiEntry& want) {
  const InstrumentRecord& w = want.rec;
  QUOVIX_FUZZ_CHECK(got.instrument_name == w.instrument_name);
  for (const DiText& t : kDiTexts) QUOVIX_FUZZ_CHECK(got.*t.field == w.*t.field);
  QUOVIX_FUZZ_CHECK(got.is_active == w.is_active);
  QUOVIX_FUZZ_CHECK(got.expiration_timestamp == w.expiration_timestamp);
  QUOVIX_FUZZ_CHECK(di_same_double(got.maker_commission, w.maker_commission));
  QUOVIX_FUZZ_CHECK(di_same_double(got.taker_commission, w.taker_commission));
  QUOVIX_FUZZ_CHECK(di_same_number(want.tick, got.tick_size));
  QUOVIX_FUZZ_CHECK(di_same_number(want.contract, got.contract_size));
  QUOVIX_FUZZ_CHECK(di_same_number(want.min_trade, got.min_trade_amount));
  QUOVIX_FUZZ_CHECK(di_same_number(want.strike, got.strike));
  QUOVIX_FUZZ_CHECK(got.tick_size_steps.size() == want.step_above.size());
  for (std::size_t i = 0; i < got.tick_size_steps.size(); ++i) {
    QUOVIX_FUZZ_CHECK(di_same_number(want.step_above[i], got.tick_size_steps[i].above_price));
    QUOVIX_FUZZ_CHECK(di_same_number(want.step_tick[i], got.tick_size_steps[i].tick_size));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const char* body = reinterpret_cast<const char*>(data);
  std::vector<InstrumentRecord> out(1);
  out[0].instrument_name = "EARLIER";
  out[0].tick_size = 7;
  const std::string err = parse_instruments(body, size, out);

  QUOVIX_FUZZ_CHECK(!out.empty() && out[0].instrument_name == "EARLIER" && out[0].tick_size == 7);
  const std::vector<InstrumentRecord> appended(out.begin() + 1, out.end());
  for (const InstrumentRecord& r : appended) QUOVIX_FUZZ_CHECK(!r.instrument_name.empty());
  if (!err.empty()) QUOVIX_FUZZ_CHECK(di_known_text(err, appended));

  const fuzz::Padded copy(data, size);
  dom::parser parser;
  dom::element root;
  if (parser.parse(copy.data(), copy.size(), false).get(root) != SUCCESS) return 0;
  if (di_escaped_key(copy.view())) return 0;
  std::string want_err;
  std::vector<DiEntry> want;
  if (!di_plain(root, want_err, want)) return 0;
  QUOVIX_FUZZ_CHECK(err == want_err);
  QUOVIX_FUZZ_CHECK(appended.size() == want.size());
  for (std::size_t i = 0; i < appended.size(); ++i) di_compare(appended[i], want[i]);
  return 0;
}
