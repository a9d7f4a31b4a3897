/*
 * Builds the JSON texts sent to the venue over its WebSocket connections. A public subscribe
 * request is made early by append_subscribe_request with ten zeros for its time, which
 * stamp_request_time fills in just before sending. An order takes two steps: write_order_params
 * formats the inner object, and write_api_request wraps that text in the envelope. The login and
 * private subscribe writers sign first and then write the same seconds value they signed. Apart
 * from the subscribe builder, the writers fill a caller's buffer and return a length, where 0
 * means the buffer must not be sent.
 */
#include "venues/gate/ws_requests.hpp"

#include <cstring>

#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/json_writer.hpp"
#include "venues/gate/signing.hpp"

namespace quovix::venues::gate {
namespace {

// The zeros hold the width of a ten-digit time, so stamping never moves the rest of the text. A
// JSON number may not start with extra zeros, so the request is not valid JSON until it is
// stamped. The static_assert below ties this text to the offsets in the header.
constexpr std::string_view kSubscribeHead = "{\"time\":0000000000,\"channel\":\"";
constexpr std::string_view kSubscribeMid = "\",\"event\":\"subscribe\",\"payload\":[";
constexpr std::string_view kTimeKey = "\"time\":";
static_assert(kSubscribeHead.substr(kSubscribeTimeOffset, kSubscribeTimeDigits) == "0000000000");

// Our own orders carry "t-" and the client order id text at the venue.
constexpr std::size_t kOrderTextLen = 2 + kClientOrderIdTextLen;

// out needs room for kOrderTextLen characters. No terminating zero is written, so callers must use
// the returned length.
std::size_t rq_order_text(uint64_t client_order_id, char* out) noexcept {
  const ClientOrderIdText id = format_client_order_id(ClientOrderId{client_order_id});
  out[0] = 't';
  out[1] = '-';
  std::memcpy(out + 2, id.data, id.len);
  return 2u + id.len;
}

// One whole contract in the 1e-8 units that format_decimal8 prints.
constexpr int64_t kRqContract = 100'000'000;

// The sign from the side, then the shortest decimal of a non-negative quantity; a fraction
// only where the contract takes decimal sizes.
std::size_t rq_size_text(int64_t qty, bool sell, bool decimal, char* out) noexcept {
  // A negative quantity is refused because the sign comes from the side alone. On a whole-contract
  // market 150'000'000 leaves a remainder of 50'000'000 and gives 0, while a decimal market gets
  // "1.5"; a sell of 300'000'000 gives "-3" on either.
  if (qty < 0 || (!decimal && qty % kRqContract != 0)) return 0;
  std::size_t n = 0;
  if (sell) out[n++] = '-';
  n += format_decimal8(qty, out + n);
  // The length is checked only after formatting, so out must hold more than kSizeTextMax
  // characters.
  return n <= kSizeTextMax ? n : 0;
}

// Decimal sizes go as strings, as the venue writes them back under X-Gate-Size-Decimal.
void rq_size(JsonWriter& w, std::string_view text, bool decimal) noexcept {
  if (decimal) {
    w.key("size").string_value(text);
  } else {
    w.key("size").raw_value(text);
  }
}

void rq_decimal_string(JsonWriter& w, std::string_view key, int64_t v) noexcept {
  char text[kDecimal8MaxChars];
  w.key(key).string_value(std::string_view(text, format_decimal8(v, text)));
}

// The order type is looked at before time_in_force: type 2 is "poc" and type 1 is "ioc" whatever
// time_in_force says. For other types 1 gives "ioc", 2 gives "fok" and the rest "gtc".
std::string_view rq_tif(const OrderCommandView& cmd) noexcept {
  if (cmd.order_type == 2) return "poc";
  if (cmd.order_type == 1) return "ioc";
  if (cmd.time_in_force == 1) return "ioc";
  return cmd.time_in_force == 2 ? "fok" : "gtc";
}

}  // namespace

// A second call for the same index replaces the name. Bytes of a longer earlier name may stay
// behind the new one, so text is meaningful only up to len. The decimal flag is separate and is
// not touched here.
bool ContractNames::set(uint32_t instrument, std::string_view name) noexcept {
  if (instrument >= kNamedInstruments || name.empty() || name.size() > kContractNameMax) {
    return false;
  }
  Entry& e = entries[instrument];
  std::memcpy(e.text, name.data(), name.size());
  e.len = static_cast<uint8_t>(name.size());
  e.present = 1;
  return true;
}

// The view points into entries, so it must not outlive this table or be held across a set of the
// same index.
std::string_view ContractNames::name(uint32_t instrument) const noexcept {
  if (instrument >= kNamedInstruments || entries[instrument].present == 0) return {};
  return {entries[instrument].text, entries[instrument].len};
}

// The returned reference points into requests and becomes invalid when a later append makes that
// vector reallocate.
const std::string& append_subscribe_request(const std::vector<uint32_t>& instruments,
                                            const ContractNames& names, std::string_view channel,
                                            std::vector<std::string>& requests) {
  std::string text;
  // Room for the closing "]}" and, for each name, its two quotes and a comma, so the text is built
  // in one allocation.
  text.reserve(kSubscribeHead.size() + channel.size() + kSubscribeMid.size() + 2 +
               instruments.size() * (kContractNameMax + 3));
  text.append(kSubscribeHead).append(channel).append(kSubscribeMid);
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    if (i != 0) text.push_back(',');
    text.push_back('"');
    text.append(names.name(instruments[i]));
    text.push_back('"');
  }
  text.append("]}");
  requests.push_back(std::move(text));
  return requests.back();
}

// Works once per text: after stamping, the zeros are gone and a second call returns false. To send
// again with a new time, stamp a fresh copy of the unstamped request.
bool stamp_request_time(std::string& text, int64_t venue_seconds) noexcept {
  if (venue_seconds < 1'000'000'000 || venue_seconds > 9'999'999'999) return false;
  const std::size_t at = text.find(kTimeKey);
  if (at == std::string::npos) return false;
  const std::size_t digits = at + kTimeKey.size();
  if (text.size() < digits + kSubscribeTimeDigits ||
      text.compare(digits, kSubscribeTimeDigits, "0000000000") != 0) {
    return false;
  }
  // Fills from the last digit backwards: for 1'700'000'123 the 3 goes to position 9, then 2 to
  // position 8. The range check above guarantees exactly ten digits.
  for (std::size_t i = kSubscribeTimeDigits; i-- > 0;) {
    text[digits + i] = static_cast<char>('0' + venue_seconds % 10);
    venue_seconds /= 10;
  }
  return true;
}

std::size_t write_order_ref(const OrderCommandView& cmd, const OrderShadow* shadow,
                            char* out) noexcept {
  if (out == nullptr) return 0;
  if (!cmd.venue_order_id.empty()) {
    const std::size_t n = cmd.venue_order_id.size();
    // An id that is too long ends the search here; the shadow and the client order id are not
    // tried instead.
    if (n > kOrderRefBytes) return 0;
    std::memcpy(out, cmd.venue_order_id.data(), n);
    return n;
  }
  if (shadow != nullptr && shadow->venue_order_id_len != 0) {
    const std::size_t n = shadow->venue_order_id_len;
    // Keeps a wrong length from reading past the shadow's array.
    if (n > sizeof shadow->venue_order_id) return 0;
    std::memcpy(out, shadow->venue_order_id, n);
    return n;
  }
  uint64_t id = cmd.kind == 2 ? cmd.orig_client_order_id : cmd.client_order_id;
  if (shadow != nullptr && shadow->client_order_id != 0) id = shadow->client_order_id;
  static_assert(kOrderTextLen <= kOrderRefBytes);
  return rq_order_text(id, out);
}

// Each kind checks its inputs before the object is begun. A cancel needs neither a contract name
// nor a shadow. When the text outgrows the buffer, the writer's ok() turns false and the result is
// 0, though out may already hold part of the object.
std::size_t write_order_params(const ContractNames& names, const OrderCommandView& cmd,
                               const OrderShadow* shadow, char* out,
                               std::size_t capacity) noexcept {
  if (out == nullptr) return 0;
  JsonWriter w(out, capacity < kOrderParamsBytes ? capacity : kOrderParamsBytes);
  // Larger than kSizeTextMax because rq_size_text writes the sign and the full decimal before it
  // checks the length.
  char size[kSizeTextMax + kDecimal8MaxChars];
  char ref[kOrderRefBytes];
  switch (cmd.kind) {
    case 0: {
      const std::string_view contract = names.name(cmd.instrument);
      if (contract.empty()) return 0;
      const bool decimal = names.decimal(cmd.instrument);
      const std::size_t n = rq_size_text(cmd.qty, cmd.side == 1, decimal, size);
      if (n == 0) return 0;
      char text[kOrderTextLen];
      const std::size_t text_len = rq_order_text(cmd.client_order_id, text);
      w.begin_object();
      w.key("contract").string_value(contract);
      rq_size(w, std::string_view(size, n), decimal);
      // Type 1 carries the price "0" and its "ioc" from rq_tif; cmd.price is ignored.
      if (cmd.order_type == 1) {
        w.key("price").string_value("0");
      } else {
        rq_decimal_string(w, "price", cmd.price);
      }
      w.key("tif").string_value(rq_tif(cmd));
      w.key("text").string_value(std::string_view(text, text_len));
      if (cmd.reduce_only != 0) w.key("reduce_only").bool_value(true);
      break;
    }
    case 1: {
      const std::size_t n = write_order_ref(cmd, shadow, ref);
      if (n == 0) return 0;
      w.begin_object();
      w.key("order_id").string_value(std::string_view(ref, n));
      break;
    }
    case 2: {
      if (shadow == nullptr) return 0;
      const std::size_t r = write_order_ref(cmd, shadow, ref);
      if (r == 0) return 0;
      const bool decimal = names.decimal(cmd.instrument);
      // The sign comes from the side of the live order in the shadow, not from cmd.side.
      const std::size_t n = rq_size_text(cmd.qty, shadow->side == 1, decimal, size);
      if (n == 0) return 0;
      w.begin_object();
      w.key("order_id").string_value(std::string_view(ref, r));
      rq_size(w, std::string_view(size, n), decimal);
      rq_decimal_string(w, "price", cmd.price);
      break;
    }
    default:
      return 0;
  }
  w.end_object();
  return w.ok() ? w.size() : 0;
}

std::size_t write_login_request(const GateCredentials& credentials, int64_t time_s, bool trade,
                                char* out, std::size_t capacity) noexcept {
  if (out == nullptr || !credentials.complete()) return 0;
  char stamp[kIntMaxChars];
  const std::string_view ts(stamp, format_int(time_s, stamp));
  const std::string_view parts[] = {"api\nfutures.login\n\n", ts};
  // The parts are hashed as one joined text. ts views stamp, so that buffer must stay in scope
  // until the last use of ts below.
  const net::Sha512Hex sign = credentials.mac().hex(parts);
  // An empty first character marks a digest that could not be computed; nothing is written then.
  if (sign[0] == '\0') return 0;
  JsonWriter w(out, capacity);
  w.begin_object();
  w.key("time").int_value(time_s);
  w.key("channel").string_value("futures.login");
  w.key("event").string_value("api");
  w.key("payload").begin_object();
  w.key("api_key").string_value(credentials.api_key());
  // The array ends with a terminating zero, which size() - 1 leaves out.
  w.key("signature").string_value(std::string_view(sign.data(), sign.size() - 1));
  w.key("timestamp").string_value(ts);
  w.key("req_id").string_value(trade ? kTradeLoginId : kPrivateLoginId);
  w.end_object();
  w.end_object();
  return w.ok() ? w.size() : 0;
}

std::size_t write_private_subscribe(const GateCredentials& credentials, std::string_view user,
                                    std::string_view channel, int64_t time_s, char* out,
                                    std::size_t capacity) noexcept {
  if (out == nullptr || !credentials.complete() || user.empty()) return 0;
  char stamp[kIntMaxChars];
  const std::string_view ts(stamp, format_int(time_s, stamp));
  // The channel, event and time signed here must match the members written below; changing one
  // side alone makes the signature wrong.
  const std::string_view parts[] = {"channel=", channel, "&event=subscribe&time=", ts};
  const net::Sha512Hex sign = credentials.mac().hex(parts);
  if (sign[0] == '\0') return 0;
  JsonWriter w(out, capacity);
  w.begin_object();
  w.key("time").int_value(time_s);
  w.key("channel").string_value(channel);
  w.key("event").string_value("subscribe");
  w.key("payload").begin_array();
  w.string_value(user);
  if (channel != "futures.balances") w.string_value("!all");
  w.end_array();
  w.key("auth").begin_object();
  w.key("method").string_value("api_key");
  w.key("KEY").string_value(credentials.api_key());
  w.key("SIGN").string_value(std::string_view(sign.data(), sign.size() - 1));
  w.end_object();
  w.end_object();
  return w.ok() ? w.size() : 0;
}

std::size_t write_api_request(std::string_view channel, std::string_view req_id,
                              std::string_view params, int64_t time_s, char* out,
                              std::size_t capacity) noexcept {
  // A failed write_order_params returns length 0, so its empty text stops here instead of leaving
  // "req_param" without a value.
  if (out == nullptr || params.empty()) return 0;
  JsonWriter w(out, capacity);
  w.begin_object();
  w.key("time").int_value(time_s);
  w.key("channel").string_value(channel);
  w.key("event").string_value("api");
  w.key("payload").begin_object();
  w.key("req_id").string_value(req_id);
  // Copied in without quoting or escaping, so params must already be complete JSON. It must not
  // lie inside out, which has been partly overwritten by this point.
  w.key("req_param").raw_value(params);
  w.end_object();
  w.end_object();
  return w.ok() ? w.size() : 0;
}

}  // namespace quovix::venues::gate
