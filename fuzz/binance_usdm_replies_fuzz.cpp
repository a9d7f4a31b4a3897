// Binance USD-M account and reference replies and reject classes on arbitrary text:
// positionRisk, balance, account, exchangeInfo and fundingInfo bodies are read or refused
// with their texts, never a crash; the rows kept agree with a plain count over the parsed
// document; the class of -2010 agrees with a plain case-folded search of its message.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "venues/binance_usdm/account_readers.hpp"
#include "venues/binance_usdm/reject_class.hpp"

using namespace quovix;
using namespace quovix::venues::binance_usdm;

namespace {

// Only the ASCII letters A to Z change; any other byte passes as it is, so the length stays the
// same: "BtcUSDT" becomes "btcusdt".
std::string folded(std::string_view text) {
  std::string t(text);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t;
}

// Only the text is folded, so the needle has to be given in lower case; an upper-case letter in it
// could never match.
bool folded_contains(std::string_view text, std::string_view needle) {
  return folded(text).find(needle) != std::string::npos;
}

// The symbols the readers look for, one in lower case: matching folds ASCII case.
constexpr std::string_view kNames[] = {"BTCUSDT", "ethusdt"};

// Both sides are folded, because kNames itself mixes cases. The whole symbol must match, so
// "EthUsdt" is named and "ETHUSDT_X" is not.
bool named(std::string_view symbol) {
  const std::string f = folded(symbol);
  for (const std::string_view n : kNames) {
    if (f == folded(n)) return true;
  }
  return false;
}

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::string_view(s).substr(0, prefix.size()) == prefix;
}

// The size test comes first: without it the subtraction would wrap for a text shorter than the
// suffix.
bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         std::string_view(s).substr(s.size() - suffix.size()) == suffix;
}

// A parsed copy of the text for the plain counts; false when it is no JSON document.
bool parse_plain(const fuzz::Padded& text, simdjson::dom::parser& parser,
                 simdjson::dom::element& root) {
  // With true, simdjson copies the text into a padded buffer of its own. Elements and strings
  // point into the parser, so the caller's parser has to outlive root.
  return parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS;
}

// The reader runs first and the plain parse then decides what its error text and rows should have
// been. The checks follow the order in which the reader may fail: document, rate limits, symbols,
// single entries.
void check_exchange_info(const fuzz::Padded& text) {
  std::vector<RateLimitRule> rules;
  std::vector<ExchangeSymbol> rows;
  const std::string err = parse_exchange_info(text.data(), text.size(), kNames, rules, rows);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const bool plain = parse_plain(text, parser, root);
  // Together with the check after this branch it works both ways: this text appears exactly when
  // the plain parse fails, and then nothing has been written.
  if (err == "exchangeInfo: invalid JSON") {
    QUOVIX_FUZZ_CHECK(!plain && rules.empty() && rows.empty());
    return;
  }
  QUOVIX_FUZZ_CHECK(plain);
  simdjson::dom::array limits;
  // A missing rateLimits, or one that is no array, is no error and means zero rules. The rules are
  // compared before the symbols, so they must be complete even when a symbol fails later.
  const std::size_t want_rules =
      root["rateLimits"].get_array().get(limits) == simdjson::SUCCESS ? limits.size() : 0;
  QUOVIX_FUZZ_CHECK(rules.size() == want_rules);
  for (const ExchangeSymbol& row : rows) QUOVIX_FUZZ_CHECK(named(row.symbol));
  simdjson::dom::array symbols;
  if (root["symbols"].get_array().get(symbols) != simdjson::SUCCESS) {
    QUOVIX_FUZZ_CHECK(err == "exchangeInfo: missing symbols[]" && rows.empty());
    return;
  }
  // Entries are taken in order until the first failure: every named one before it is a row.
  std::size_t named_before = 0;
  // Set when the walk ends at an entry the reader had to refuse; if it stays false, the error text
  // must be empty.
  bool stopped = false;
  for (const simdjson::dom::element e : symbols) {
    std::string_view name;
    // An entry that is no object fails here too. A nameless entry is an error even if the wanted
    // symbols were read before it.
    if (e["symbol"].get_string().get(name) != simdjson::SUCCESS) {
      QUOVIX_FUZZ_CHECK(err == "exchangeInfo: symbol without name");
      stopped = true;
      break;
    }
    // Entries that are not looked for are passed over before their filters matter, so a bad filter
    // there is no error.
    if (!named(name)) continue;
    // With BTCUSDT good, XRPUSDT, then ETHUSDT bad there is one row: ETHUSDT arrives with
    // named_before at 1, equal to rows.size(), so it must be the entry that failed.
    if (named_before == rows.size()) {
      // This one failed: the text names it.
      QUOVIX_FUZZ_CHECK(!err.empty() && starts_with(err, "exchangeInfo: ") &&
                        err.find(std::string(name)) != std::string::npos);
      QUOVIX_FUZZ_CHECK(ends_with(err, " without filters") ||
                        ends_with(err, " lacks PRICE_FILTER/LOT_SIZE") ||
                        starts_with(err, "exchangeInfo: bad PRICE_FILTER for ") ||
                        starts_with(err, "exchangeInfo: bad LOT_SIZE for ") ||
                        starts_with(err, "exchangeInfo: bad MIN_NOTIONAL for "));
      stopped = true;
      break;
    }
    // Rows keep the document's order and its spelling of the symbol, not the spelling in kNames.
    QUOVIX_FUZZ_CHECK(rows[named_before].symbol == name);
    ++named_before;
  }
  // Holds after a stop as well: no row may come from behind the failing entry.
  QUOVIX_FUZZ_CHECK(named_before == rows.size());
  if (!stopped) QUOVIX_FUZZ_CHECK(err.empty());
}

// Works like the exchangeInfo check, but here invalid JSON and a document that is no array share
// one error text.
void check_funding_info(const fuzz::Padded& text) {
  std::vector<FundingInfoRow> rows;
  const std::string err = parse_funding_info(text.data(), text.size(), kNames, rows);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::array entries;
  if (!parse_plain(text, parser, root) || root.get_array().get(entries) != simdjson::SUCCESS) {
    QUOVIX_FUZZ_CHECK(err == "fundingInfo: expected an array" && rows.empty());
    return;
  }
  std::size_t kept = 0;
  bool stopped = false;
  for (const simdjson::dom::element e : entries) {
    std::string_view name;
    if (e["symbol"].get_string().get(name) != simdjson::SUCCESS) {
      QUOVIX_FUZZ_CHECK(err == "fundingInfo: a row without a symbol");
      stopped = true;
      break;
    }
    if (!named(name)) continue;
    int64_t hours = 0;
    // Missing, not an integer, zero and negative all give the same error. The failure is judged
    // from the value itself, not from the rows running out.
    if (e["fundingIntervalHours"].get_int64().get(hours) != simdjson::SUCCESS || hours <= 0) {
      QUOVIX_FUZZ_CHECK(err ==
                        "fundingInfo: " + std::string(name) + " without a fundingIntervalHours");
      stopped = true;
      break;
    }
    // The bound is tested first, so a reader that kept too few rows fails the check instead of
    // being indexed past its end.
    QUOVIX_FUZZ_CHECK(kept < rows.size() && rows[kept].symbol == name &&
                      rows[kept].interval_hours == hours);
    ++kept;
  }
  QUOVIX_FUZZ_CHECK(kept == rows.size());
  if (!stopped) QUOVIX_FUZZ_CHECK(err.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader and its setting, the rest is the text; an input of one byte
  // gives an empty text.
  const uint8_t which = data[0];
  const fuzz::Padded text(data + 1, size - 1);

  // The reference readers under bit 4, so the older seeds keep their meaning.
  if ((which & 0x10) != 0) {
    if ((which & 1) == 0) {
      check_exchange_info(text);
    } else {
      check_funding_info(text);
    }
    return 0;
  }
  // Bits 0 and 1 pick the reader; bit 2 is left as a setting for cases 2 and 3.
  switch (which % 4) {
    case 0: {
      std::vector<PositionRiskRow> rows;
      const std::string err = parse_position_risk(text.data(), text.size(), rows);
      QUOVIX_FUZZ_CHECK(err.empty() || err == "positionRisk: expected an array" ||
                        err == "positionRisk: entry without symbol or positionAmt");
      // Only this error demands empty rows. After a bad entry, the rows read before it may remain.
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
      // These two readers work on an element already parsed, so the text goes through the DOM
      // first. Their results are dropped: nothing is compared here.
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
      // Up to four bytes become the code and the rest the message. With fewer than four, the
      // remaining bytes of code stay zero and the message is empty.
      const std::size_t n = text.size() < sizeof code ? text.size() : sizeof code;
      std::memcpy(&code, text.data(), n);
      // Four arbitrary bytes seldom spell -2010, so bit 2 forces it and the message search below
      // gets exercised.
      if ((which & 4) != 0) code = -2010;
      const std::string_view message = text.view().substr(n);
      const uint32_t packed = classify_reject(code, message);
      // The packed value uses the low 17 bits at most, whatever the code and message.
      QUOVIX_FUZZ_CHECK((packed >> 17) == 0 && reject_class_of(packed) <= venues::binance::kRejectClassUnknown);
      // For -2010 the message decides the lowest bit: "Order would IMMEDIATELY match" gives
      // 0x10041, a message with neither phrase 0x10040.
      if (code == -2010) {
        const bool cross = folded_contains(message, "immediately match") ||
                           folded_contains(message, "executed as maker");
        QUOVIX_FUZZ_CHECK(packed == (cross ? 0x10041u : 0x10040u));
      } else if (!reject_known(packed)) {
        // An unknown code has a single form, so nothing of the code or message may leak into the
        // packed value.
        QUOVIX_FUZZ_CHECK(packed == 0x40u);
      }
      break;
    }
  }
  return 0;
}
