// Start-up requests of the Binance Spot venue: the instruments' rules from exchangeInfo
// (with the venue clock offset and the published rate limits) and the account's fees.

#include <simdjson.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "venues/binance_common/small_replies.hpp"

namespace quovix::venues::binance {
namespace {

// This bounds the percent-encoded list, where each quote, comma and bracket takes three
// characters. One seven-letter symbol costs 19, and n of them cost 16n + 3, so 127 fit (2035) and
// 128 do not (2051).
constexpr std::size_t kMaxSymbolList = 2048;

// Milliseconds on the system clock, the unit in which serverTime is compared. The division drops
// the rest: 1 s and 999,999 ns give 1000.
int64_t wall_ms() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec) / 1'000'000;
}

// Monotonic time does not jump when the system clock is set, so the rate windows and the age of a
// clock reading are measured with it, not with wall_ms.
int64_t mono_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Tells which bytes may stand in a URL query as they are. Bytes of 0x80 and above match no range
// and so get encoded.
bool unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// Appends to out without clearing it; load_symbol_rules relies on that to encode straight behind
// the request path.
void percent_encode(std::string_view in, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : in) {
    // Where char is signed, a byte such as 0xE2 would shift to a negative index into kHex. As
    // unsigned it gives 14 and 2, so "%E2".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// Folds ASCII letters only, whatever the locale: 'b' (98) less 32 is 'B' (66). Other bytes must
// match exactly.
bool iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// An empty result means success, and callers test just that. A transport error comes first, since
// a status means nothing without a reply; otherwise a status outside 200 to 299 is reported with
// at most 200 bytes of the body.
std::string http_error(const HttpReply& reply) {
  if (!reply.error.empty()) return reply.error;
  if (reply.status < 200 || reply.status > 299) {
    return "HTTP " + std::to_string(reply.status) + " " + reply.body.substr(0, 200);
  }
  return {};
}

// -1121 (invalid symbol) answers the whole request without saying which symbol it means:
// name the configured ones that were asked for.
std::string unlisted_symbols(const HttpReply& reply, const std::vector<Instrument*>& asked) {
  constexpr int32_t kInvalidSymbol = -1121;
  int32_t code = 0;
  std::string msg;
  // The order of the tests matters: the body is parsed only when the transport reported no error.
  // Any other failure yields an empty text, which adds nothing to the caller's message.
  if (!reply.error.empty() || !parse_error_reply(reply.body, code, msg) || code != kInvalidSymbol) {
    return {};
  }
  // The text starts with "; " because load_symbol_rules appends it to the message from http_error.
  std::string text = asked.size() == 1 ? "; the venue does not list the configured symbol "
                                       : "; the venue does not list one or more of the "
                                         "configured symbols ";
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (i != 0) text += ", ";
    text += asked[i]->symbol_view();
  }
  return text;
}

// A decimal member of obj; false when absent, not text or not a decimal.
bool decimal_field(simdjson::dom::object obj, std::string_view key, int64_t& out) {
  std::string_view text;
  // simdjson carries a missing key or a wrong type through the chain as an error code, so one test
  // covers both and nothing is thrown.
  if (obj[key].get_string().get(text) != simdjson::SUCCESS) return false;
  const DecimalResult r = parse_decimal(text);
  if (!r) return false;
  // out is written only on success. The optional maxNotional and the optional commission members
  // depend on it to keep their earlier value.
  out = r.value();
  return true;
}

// The view points into the parser's memory and dies with the parser, so whatever outlives the
// parse must be copied into a std::string.
std::string_view string_or_empty(simdjson::dom::object obj, std::string_view key) {
  std::string_view text;
  if (obj[key].get_string().get(text) != simdjson::SUCCESS) return {};
  return text;
}

}  // namespace

// Any interval other than MINUTE, HOUR or DAY, "SECOND" included, counts in seconds: intervalNum
// 10 then gives 10,000,000,000 ns.
int64_t RateLimitRule::window_ns() const noexcept {
  int64_t unit = 1'000'000'000;
  if (interval == "MINUTE") {
    unit = 60'000'000'000;
  } else if (interval == "HOUR") {
    unit = 3'600'000'000'000;
  } else if (interval == "DAY") {
    unit = 86'400'000'000'000;
  }
  int64_t ns = 0;
  // Zero stands for an unusable window and both callers test for it. With DAY, 106,751 is the
  // largest count that fits in 64-bit nanoseconds; 106,752 overflows and gives 0.
  if (interval_num <= 0 || __builtin_mul_overflow(int64_t{interval_num}, unit, &ns)) return 0;
  return ns;
}

// Returns an empty string on success, otherwise the reason. out is filled as the parse goes, so
// after an error it may hold the rules and symbols read so far and must not be used. serverTime
// and rateLimits are optional; symbols is not.
std::string parse_exchange_info(std::string_view body, ExchangeInfo& out) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // With its default arguments simdjson copies the input into a padded buffer of its own when it
  // needs to, so body needs no spare bytes behind it.
  if (parser.parse(body.data(), body.size()).get(root) != simdjson::SUCCESS) {
    return "exchangeInfo: invalid JSON";
  }
  simdjson::dom::object top;
  if (root.get_object().get(top) != simdjson::SUCCESS) return "exchangeInfo: missing symbols[]";
  int64_t server_time = 0;
  // Without a readable serverTime the flag is left alone, and load_symbol_rules then skips the
  // clock offset.
  if (top["serverTime"].get_int64().get(server_time) == simdjson::SUCCESS) {
    out.has_server_time = true;
    out.server_time = server_time;
  }
  simdjson::dom::array limits;
  if (top["rateLimits"].get_array().get(limits) == simdjson::SUCCESS) {
    for (simdjson::dom::element e : limits) {
      simdjson::dom::object o;
      RateLimitRule rule;
      if (e.get_object().get(o) == simdjson::SUCCESS) {
        rule.type = std::string(string_or_empty(o, "rateLimitType"));
        rule.interval = std::string(string_or_empty(o, "interval"));
        int64_t limit = 0;
        if (o["limit"].get_int64().get(limit) == simdjson::SUCCESS) rule.limit = limit;
        simdjson::dom::element num;
        if (o["intervalNum"].get(num) == simdjson::SUCCESS) {
          // A window the limiter cannot roll would hold its count for the whole session.
          int64_t n = 0;
          const bool whole = num.get_int64().get(n) == simdjson::SUCCESS;
          const char* fault = nullptr;
          // The range is checked before the cast to 32 bits: 2,147,483,648 is refused here instead
          // of turning negative. A fraction or a text already fails as not whole.
          if (!whole || n <= 0 || n > INT32_MAX) {
            fault = "intervalNum is not a positive 32-bit integer";
          } else {
            // interval_num has to be set first, because window_ns() reads it together with the
            // interval stored above.
            rule.interval_num = static_cast<int32_t>(n);
            if (rule.window_ns() <= 0) fault = "the window overflows 64-bit nanoseconds";
          }
          // One bad window fails the whole parse. The message quotes intervalNum as the venue sent
          // it, since it may not be a number at all.
          if (fault != nullptr) {
            return "exchangeInfo: bad rate limit (rateLimitType " + rule.type + ", interval " +
                   rule.interval + ", intervalNum " + simdjson::minify(num) + ", limit " +
                   std::to_string(rule.limit) + "): " + fault;
          }
        }
      }
      out.rules.push_back(std::move(rule));
    }
  }
  simdjson::dom::array symbols;
  if (top["symbols"].get_array().get(symbols) != simdjson::SUCCESS) {
    return "exchangeInfo: missing symbols[]";
  }
  for (simdjson::dom::element e : symbols) {
    simdjson::dom::object o;
    std::string_view name;
    if (e.get_object().get(o) != simdjson::SUCCESS ||
        o["symbol"].get_string().get(name) != simdjson::SUCCESS) {
      return "exchangeInfo: symbol without name";
    }
    ExchangeSymbol s;
    s.symbol = std::string(name);
    s.status = std::string(string_or_empty(o, "status"));
    simdjson::dom::array types;
    if (o["orderTypes"].get_array().get(types) == simdjson::SUCCESS) {
      // A present orderTypes list decides alone: false until LIMIT_MAKER is found in it. Without
      // the list the initial value of ExchangeSymbol stands.
      s.limit_maker = false;
      for (simdjson::dom::element t : types) {
        std::string_view tv;
        if (t.get_string().get(tv) == simdjson::SUCCESS && tv == "LIMIT_MAKER") s.limit_maker = true;
      }
    }
    simdjson::dom::array filters;
    if (o["filters"].get_array().get(filters) != simdjson::SUCCESS) {
      return "exchangeInfo: " + s.symbol + " without filters";
    }
    bool price = false;
    bool lot = false;
    for (simdjson::dom::element f : filters) {
      simdjson::dom::object fo;
      // An entry that is not an object is passed over; the check after the loop still catches a
      // price or lot filter lost that way.
      if (f.get_object().get(fo) != simdjson::SUCCESS) continue;
      const std::string_view type = string_or_empty(fo, "filterType");
      if (type == "PRICE_FILTER") {
        if (!decimal_field(fo, "tickSize", s.tick)) return "exchangeInfo: bad PRICE_FILTER for " + s.symbol;
        price = true;
      } else if (type == "LOT_SIZE") {
        if (!decimal_field(fo, "stepSize", s.step) || !decimal_field(fo, "minQty", s.min_qty) ||
            !decimal_field(fo, "maxQty", s.max_qty)) {
          return "exchangeInfo: bad LOT_SIZE for " + s.symbol;
        }
        lot = true;
      } else if (type == "NOTIONAL") {
        if (!decimal_field(fo, "minNotional", s.min_notional)) {
          return "exchangeInfo: bad NOTIONAL for " + s.symbol;
        }
        // maxNotional is optional, so it is read into a local and a missing or unreadable one is
        // no error.
        int64_t max = 0;
        if (decimal_field(fo, "maxNotional", max)) s.max_notional = max;
      } else if (type == "MIN_NOTIONAL" && s.min_notional == 0) {
        // Reached only while min_notional is still 0, so a value from NOTIONAL wins in either
        // order: if it came first this branch is skipped, and if it comes later it overwrites this
        // one.
        if (!decimal_field(fo, "minNotional", s.min_notional)) {
          return "exchangeInfo: bad MIN_NOTIONAL for " + s.symbol;
        }
      }
    }
    // Price step and lot step are the filters no symbol may lack; the notional ones may be absent.
    if (!price || !lot) return "exchangeInfo: " + s.symbol + " lacks PRICE_FILTER/LOT_SIZE";
    out.symbols.push_back(std::move(s));
  }
  return {};
}

// Adds up the commission groups of one symbol and gives one maker and one taker rate. maker and
// taker are written only when the whole reply was read, so they are untouched on an error; split
// is true when some group has different buyer and seller rates.
std::string parse_commission(std::string_view body, int32_t& maker, int32_t& taker, bool& split) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::object top;
  if (parser.parse(body.data(), body.size()).get(root) != simdjson::SUCCESS ||
      root.get_object().get(top) != simdjson::SUCCESS) {
    return "account/commission: invalid JSON";
  }
  std::string_view symbol;
  if (top["symbol"].get_string().get(symbol) != simdjson::SUCCESS) {
    return "account/commission: missing symbol";
  }
  if (top["standardCommission"].error() != simdjson::SUCCESS) {
    return "account/commission: missing standardCommission";
  }
  int64_t makers = 0;
  int64_t takers = 0;
  int64_t sides = 0;
  split = false;
  for (const std::string_view group : {"standardCommission", "specialCommission", "taxCommission"}) {
    simdjson::dom::element g;
    // Only standardCommission is required, as checked above; the other groups may be absent, but
    // one that is present must hold maker and taker.
    if (top[group].get(g) != simdjson::SUCCESS) continue;
    simdjson::dom::object go;
    int64_t m = 0;
    int64_t t = 0;
    if (g.get_object().get(go) != simdjson::SUCCESS || !decimal_field(go, "maker", m) ||
        !decimal_field(go, "taker", t)) {
      return "account/commission: bad " + std::string(group);
    }
    int64_t buyer = 0;
    int64_t seller = 0;
    // buyer and seller may be missing and then count as 0, but a present one that is not a decimal
    // is an error and not a silent zero.
    if (go["buyer"].error() == simdjson::SUCCESS && !decimal_field(go, "buyer", buyer)) {
      return "account/commission: bad " + std::string(group);
    }
    if (go["seller"].error() == simdjson::SUCCESS && !decimal_field(go, "seller", seller)) {
      return "account/commission: bad " + std::string(group);
    }
    makers += m;
    takers += t;
    // The side of a trade is not known here, so the dearer side of each group is charged to both
    // maker and taker.
    sides += buyer > seller ? buyer : seller;
    if (buyer != seller) split = true;
  }
  // The scaled sum is rounded once, after all groups: maker 100,000 with sides 20,000 gives 1200.
  // Three groups of 50 give 150 and round to 2, where rounding each alone would give 3.
  maker = static_cast<int32_t>(std::llround(static_cast<double>(makers + sides) / 100.0));
  taker = static_cast<int32_t>(std::llround(static_cast<double>(takers + sides) / 100.0));
  return {};
}

// A set http_ function takes the place of the network. Otherwise a client is built from the config
// for this one call and destroyed on return, so no connection is kept between requests. Both
// callers run it inside a try block.
HttpReply BinanceVenue::get(std::string_view path, std::string_view headers) const {
  if (http_) return http_(path, headers);
  BlockingHttpOptions options;
  options.ca_file = config_.ca_file;
  options.insecure_tls = config_.insecure_tls != 0;
  options.timeout_ms = config_.request_timeout_ms;
  options.source = net::SourceAddress{config_.source_ip, config_.source_interface};
  const BlockingHttp http(config_.rest_url, std::move(options));
  return http.perform("GET", path, headers, {});
}

// The one road of a venue clock reading, at start-up and from every server-time reply:
// window boundaries follow the venue's clock, a pool's shared weight windows included.
void BinanceVenue::set_clock_offset(int64_t offset_ms) noexcept {
  clock_offset_ms_.store(offset_ms, std::memory_order_release);
  clock_measured_ns_ = mono_ns();
  align_rate_windows();
}

void BinanceVenue::install_rate_limits(const std::vector<RateLimitRule>& rules) noexcept {
  for (const RateLimitRule& rule : rules) {
    if (rule.limit <= 0 || rule.window_ns() <= 0) continue;
    // The limiter takes 32 bits, so larger limits are capped: 5,000,000,000 becomes 4,294,967,295,
    // where a plain cast would wrap to 705,032,704.
    const auto limit = static_cast<uint32_t>(rule.limit > UINT32_MAX ? UINT32_MAX : rule.limit);
    if (rule.type == "REQUEST_WEIGHT") {
      // With a parent the request weight goes to the shared window; order limits below are
      // installed on this venue's own limiter either way. Rules of other types are ignored.
      if (rate_.parent) {
        rate_.install_shared_weight_window(limit, rule.window_ns());
      } else {
        rate_.install_weight_window(limit, rule.window_ns());
      }
    } else if (rule.type == "ORDERS") {
      rate_.install_order_window(limit, rule.window_ns());
    }
  }
}

// Sorts the venue's instruments into traded ones and settle-only ones, and loads the traded ones
// first. A failure there ends the start; a failure among the settle-only ones only flags the
// instrument.
VenueOutcome<Nothing> BinanceVenue::load_reference_data(InstrumentTable& instruments) {
  std::vector<Instrument*> own;
  std::vector<Instrument*> held;
  for (uint32_t i = 0; i < instruments.count; ++i) {
    Instrument& ins = instruments.instruments[i];
    if (ins.venue != instrument_venue_) continue;
    ((ins.flags & kInstrumentSettleOnly) != 0 ? held : own).push_back(&ins);
  }
  if (!own.empty()) {
    VenueOutcome<Nothing> loaded = load_symbol_rules(own, false);
    if (!loaded) return loaded;
  }
  // Instruments kept only to settle earlier sessions' orders are asked for together, and
  // when that fails each alone: one the venue no longer lists fails its own request, not the
  // start, and is dropped.
  if (held.empty() || (held.size() > 1 && load_symbol_rules(held, true))) return {};
  for (Instrument* ins : held) {
    // A lone settle-only instrument comes straight here, since a joint request for it would be the
    // same one. After a failed joint request, values it had already written are simply written
    // again.
    std::vector<Instrument*> one{ins};
    VenueOutcome<Nothing> loaded = load_symbol_rules(one, true);
    if (loaded) continue;
    std::string_view why = loaded.error;
    // load_symbol_rules puts the venue name before most of its errors and the log line below adds
    // it too, so it is cut off here. The check is needed because the "symbol list too long" error
    // comes without it.
    if (why.starts_with(config_.name + ": ")) why.remove_prefix(config_.name.size() + 2);
    QUOVIX_LOG_WARN("{}: {} is not listed now ({})", config_.name, ins->symbol_view(), why);
    ins->flags = static_cast<uint8_t>(ins->flags | kInstrumentUnlisted);
  }
  return {};
}

// Asks for all given symbols in one request and copies the answers into the instruments. Callers
// pass a non-empty list. Nothing is written until the reply has parsed, but rows are then applied
// one by one, so a failure on the third symbol leaves the first two updated.
VenueOutcome<Nothing> BinanceVenue::load_symbol_rules(const std::vector<Instrument*>& own,
                                                      bool settle_only) {
  using Out = VenueOutcome<Nothing>;
  const std::string& name = config_.name;
  std::string list = "[";
  for (const Instrument* ins : own) {
    // The list starts as "[" with size 1, so the comma is left out before the first symbol only.
    if (list.size() > 1) list += ',';
    list += '"';
    list += ins->symbol_view();
    list += '"';
  }
  list += ']';
  std::string target = "/api/v3/exchangeInfo?symbols=";
  const std::size_t prefix = target.size();
  percent_encode(list, target);
  if (target.size() - prefix > kMaxSymbolList) return Out::failure("exchangeInfo: symbol list too long");

  HttpReply reply;
  std::string error;
  // A thrown exception becomes an error text, so it takes the same path as a failed reply, the
  // offline setting included.
  try {
    reply = get(target, {});
    error = http_error(reply);
    if (!error.empty()) error += unlisted_symbols(reply, own);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    // The offline setting forgives only a failed request for traded instruments, and leaves clock
    // offset and rate limits as they were. Settle-only failures must be returned, because
    // load_reference_data uses them to find which symbol to flag.
    if (config_.allow_offline_reference_data != 0 && !settle_only) {
      QUOVIX_LOG_WARN("{}: exchangeInfo failed ({}); keeping configured tick/lot", name, error);
      return {};
    }
    return Out::failure(name + ": exchangeInfo failed: " + error);
  }

  ExchangeInfo info;
  error = parse_exchange_info(reply.body, info);
  // A reply that arrived but cannot be read fails the load even when offline data is allowed.
  if (!error.empty()) return Out::failure(name + ": " + error);

  for (Instrument* ins : own) {
    const ExchangeSymbol* row = nullptr;
    for (const ExchangeSymbol& s : info.symbols) {
      // row points into info.symbols, which must not change while this loop runs.
      if (iequal(s.symbol, ins->symbol_view())) row = &s;
    }
    const std::string symbol(ins->symbol_view());
    if (row == nullptr) return Out::failure(name + ": symbol " + symbol + " not in exchangeInfo");
    // Checked before the first write to this instrument, so a zero step never replaces its
    // configured tick and lot.
    if (row->tick <= 0 || row->step <= 0) return Out::failure(name + ": " + symbol + " has invalid tick/step");
    if (!settle_only && (row->tick != ins->tick || row->step != ins->lot)) {
      QUOVIX_LOG_WARN("{}: {} tick/lot from exchangeInfo override config ({} / {} -> {} / {})", name,
                      symbol, decimal8_text(ins->tick), decimal8_text(ins->lot),
                      decimal8_text(row->tick), decimal8_text(row->step));
    }
    ins->tick = row->tick;
    ins->lot = row->step;
    // Without a usable minQty the smallest order is one step: minQty 0 with step 1000 gives 1000.
    ins->min_qty = row->min_qty > 0 ? row->min_qty : row->step;
    ins->max_qty = row->max_qty;
    ins->min_notional = row->min_notional;
    ins->max_notional = row->max_notional;
    if (settle_only) continue;  // not traded: its status and order types do not matter
    // A symbol that is listed but not trading is disabled and the load goes on, unlike a symbol
    // missing from the reply, which fails it.
    if (row->status != "TRADING") {
      QUOVIX_LOG_ERROR("{}: {} status is {} (not TRADING): disabled", name, symbol, row->status);
      ins->flags = static_cast<uint8_t>(ins->flags & ~kInstrumentEnabled);
    }
    if (!row->limit_maker) QUOVIX_LOG_WARN("{}: {} does not allow LIMIT_MAKER (post-only)", name, symbol);
  }
  // A settle-only load ends here and touches neither the clock offset nor the rate limits.
  if (settle_only) return {};

  if (info.has_server_time) {
    // Venue time minus local time, so a positive offset means the venue is ahead: 1,500 against
    // 1,000 gives 500. Exactly 1000 ms either way is still quiet; 1001 warns.
    const int64_t offset = info.server_time - wall_ms();
    set_clock_offset(offset);
    if (offset > 1000 || offset < -1000) QUOVIX_LOG_WARN("{}: clock offset to venue is {} ms", name, offset);
  }
  install_rate_limits(info.rules);
  // The windows just installed (a pool's shared ones among them) take the venue's clock.
  if (info.has_server_time) align_rate_windows();
  // The venue's own count of used weight is applied after the windows are installed, so there is a
  // window to put it in. Only the weight is read from this reply; -1 is passed in the place of the
  // order count.
  if (const std::string* used = reply.header("x-mbx-used-weight-1m")) {
    const DecimalResult v = parse_int(*used);
    if (v) rate_.apply_reported_usage(v.value(), -1, mono_ns());
  }
  QUOVIX_LOG_INFO("{}: reference data loaded for {} symbols ({} rate limit rules)", name, own.size(),
                  info.rules.size());
  return {};
}

// Asks for the commission of each traded instrument in turn, one signed request apiece. The first
// failure fails the whole call and drops the rows gathered before it.
VenueOutcome<std::vector<FeeRow>> BinanceVenue::fetch_fees(InstrumentTable& instruments) {
  using Out = VenueOutcome<std::vector<FeeRow>>;
  const std::string& name = config_.name;
  // When fees are not wanted this is a success with no rows, so a caller must not take an empty
  // list for an error.
  if (config_.fetch_fees == 0) return {};
  if (!signer_.holds_key()) {
    return Out::failure(name + ": fetch_fees needs api_key and a secret or Ed25519 key to sign the request");
  }
  try {
    Out out;
    const std::string header = binance::api_key_header(config_.api_key);
    for (uint32_t i = 0; i < instruments.count; ++i) {
      const Instrument& ins = instruments.instruments[i];
      // Not traded: its fills carry their own commission.
      if (ins.venue != venue_id_.get() || (ins.flags & kInstrumentSettleOnly) != 0) continue;
      const std::string symbol(ins.symbol_view());
      QueryParams params;
      params.add("symbol", symbol);
      params.add_int("timestamp", venue_time());
      QueryBuffer query;
      if (!params.encode_signed(signer_, query)) {
        return Out::failure(name + ": cannot sign account/commission for " + symbol);
      }
      int64_t now = mono_ns();
      // Asks the limiter for room for weight 20 and sleeps between tries. The time handed to it
      // moves on by 100 ms per try, so 650 tries cover 65 s, more than a one-minute window. After
      // that the request goes out even if still refused.
      for (int tries = 0; tries < 650 && rate_.admit(20, now, false, 0.5).status != 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(admission_sleep_ms_));
        now += 100'000'000;
      }
      const HttpReply reply =
          get("/api/v3/account/commission?" + std::string(query.view()), header);
      // The weight recorded must equal the one admitted above, or the limiter's count drifts from
      // what was asked. It is recorded before the reply is judged, so a failed request counts too.
      rate_.record(20, now, false);
      const std::string error = http_error(reply);
      if (!error.empty()) {
        return Out::failure(name + ": account/commission for " + symbol + " failed: " + error);
      }
      FeeRow row;
      row.instrument = ins.id;
      bool split = false;
      const std::string parse_error = parse_commission(reply.body, row.maker, row.taker, split);
      if (!parse_error.empty()) return Out::failure(name + ": " + symbol + ": " + parse_error);
      if (split && log_enabled(LogLevel::WARN)) {
        QUOVIX_LOG_WARN("{}: {} charges buyers and sellers differently; the larger rate is used",
                        name, symbol);
      }
      out.value.push_back(row);
    }
    return out;
  } catch (const std::exception& e) {
    return Out::failure(name + ": account/commission: " + e.what());
  }
}

}  // namespace quovix::venues::binance
