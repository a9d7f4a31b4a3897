#include "venues/gate/rest_orders.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/core/text.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/text/json_cursor.hpp"
#include "venues/gate/rest_replies.hpp"

namespace quovix::venues::gate {
namespace {

namespace od = simdjson::ondemand;
namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// A REST body may be larger than any frame, but not without bound (as the other readers).
constexpr std::size_t kRoMaxBodyBytes = std::size_t{16} << 20;
// The document parser's nesting limit (containers, the root's counted): deeper is not JSON
// to it.
constexpr int kRoMaxDepth = 1024;
// Where the readers meet values: the root's members or elements, and their members.
constexpr int kRoEntryDepth = 2;
constexpr int kRoMemberDepth = 3;
constexpr int64_t kRoContract = 100'000'000;  // one contract, 1e-8

std::string ro_path(std::string_view settle, std::string_view endpoint) {
  std::string path;
  path.reserve(kFuturesPathPrefix.size() + settle.size() + endpoint.size() + kOrderRefBytes);
  path.append(kFuturesPathPrefix).append(settle).append(endpoint);
  return path;
}

// The reference goes into the path as it is: a '/', '?', '%' or blank would change what
// the venue reads and what the signature covers.
bool ro_path_safe(std::string_view ref) noexcept {
  for (const char c : ref) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// The amend's {"size":..,"price":".."} into out (kAmendBodyBytes): the size signed by the
// order's side, as the order parameters write it (a string on a contract of decimal sizes).
// Returns the length, 0 when it cannot be written.
std::size_t ro_amend_body(const OrderCommandView& cmd, const OrderShadow& shadow, bool decimal,
                          char* out) noexcept {
  if (cmd.qty < 0 || (!decimal && cmd.qty % kRoContract != 0)) return 0;
  char size[1 + kDecimal8MaxChars];
  std::size_t n = 0;
  if (shadow.side == 1) size[n++] = '-';
  n += format_decimal8(cmd.qty, size + n);
  if (n > kSizeTextMax) return 0;
  char price[kDecimal8MaxChars];
  const std::size_t p = format_decimal8(cmd.price, price);
  JsonWriter w(out, kAmendBodyBytes);
  w.begin_object();
  if (decimal) {
    w.key("size").string_value(std::string_view(size, n));
  } else {
    w.key("size").raw_value(std::string_view(size, n));
  }
  w.key("price").string_value(std::string_view(price, p));
  w.end_object();
  return w.ok() ? w.view().size() : 0;
}

// ---- body walking ----

// How a member's value read.
enum class RoGot : uint8_t {
  Text,    // the text wanted
  Other,   // JSON, but not a value that gives it
  Broken,  // not JSON: the body fails
};

// A JSON number as the readers take it: an integer's value, another number's double.
struct RoNumber {
  od::number_type kind = od::number_type::signed_integer;
  int64_t integer = 0;  // signed_integer
  double real = 0.0;    // floating_point_number
};

// The number at value as the document parser reads it: an integer within 64 bits (signed, or
// unsigned from 2^63 on), any other form a double in range. False where that parser would
// refuse the body. The on-demand double reader misreads numbers of many digits and refuses
// exponents of twenty digits that the document parser takes, so a double comes from the
// text, and the rare one the text reader refuses (an underflow) from the document parser.
bool ro_number(od::value& value, RoNumber& n) {
  if (value.get_number_type().get(n.kind) != SUCCESS) return false;
  if (n.kind == od::number_type::signed_integer) return value.get_int64().get(n.integer) == SUCCESS;
  if (n.kind == od::number_type::unsigned_integer) {
    uint64_t u = 0;
    return value.get_uint64().get(u) == SUCCESS;
  }
  const std::string_view token = value.raw_json_token();
  if (json_text::token_double(token, n.real)) return true;
  const std::string text = "[" + std::string(token) + "]";
  dom::parser parser;
  dom::array root;
  dom::element only;
  return parser.parse(text).get_array().get(root) == SUCCESS && root.size() == 1 &&
         root.at(0).get(only) == SUCCESS && only.get_double().get(n.real) == SUCCESS;
}

// The value walked to its end and checked as JSON, nothing kept; depth is its own (the
// root's is 1). A string is unescaped here and must not be read again: the parser's string
// buffer holds each string once.
bool ro_valid(od::value value, int depth) {
  od::json_type type;
  if (value.type().get(type) != SUCCESS) return false;
  if ((type == od::json_type::object || type == od::json_type::array) && depth > kRoMaxDepth) {
    return false;
  }
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (value.get_object().get(object) != SUCCESS) return false;
      for (auto field : object) {
        std::string_view key;
        od::value v;
        if (field.unescaped_key().get(key) != SUCCESS || field.value().get(v) != SUCCESS ||
            !ro_valid(v, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case od::json_type::array: {
      od::array array;
      if (value.get_array().get(array) != SUCCESS) return false;
      for (auto element : array) {
        od::value v;
        if (element.get(v) != SUCCESS || !ro_valid(v, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      return value.get_string().get(s) == SUCCESS;
    }
    case od::json_type::number: {
      RoNumber n;
      return ro_number(value, n);
    }
    case od::json_type::boolean: {
      bool b = false;
      return value.get_bool().get(b) == SUCCESS;
    }
    case od::json_type::null: {
      bool null = false;
      return value.is_null().get(null) == SUCCESS && null;
    }
  }
  return false;
}

// Nothing but blanks behind the root value, once it has been read through.
bool ro_at_end(od::document& doc) noexcept {
  const char* at = nullptr;
  return doc.is_alive() && doc.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
}

// A member's value that gives nothing wanted, checked as JSON.
RoGot ro_other(od::value value) {
  return ro_valid(value, kRoMemberDepth) ? RoGot::Other : RoGot::Broken;
}

RoGot ro_string(od::value value, std::string_view& out) {
  od::json_type type;
  if (value.type().get(type) != SUCCESS) return RoGot::Broken;
  if (type != od::json_type::string) return ro_other(value);
  return value.get_string().get(out) == SUCCESS ? RoGot::Text : RoGot::Broken;
}

// A member as member_text writes it: a string as it is, an integer in decimal, another
// number at 8 decimals without trailing zeros. Other for an integer past 64 bits (signed)
// and a number whose text does not fit buf.
RoGot ro_text(od::value value, char* buf, std::size_t cap, std::string_view& out) {
  od::json_type type;
  if (value.type().get(type) != SUCCESS) return RoGot::Broken;
  if (type == od::json_type::string) {
    return value.get_string().get(out) == SUCCESS ? RoGot::Text : RoGot::Broken;
  }
  if (type != od::json_type::number) return ro_other(value);
  RoNumber n;
  if (!ro_number(value, n)) return RoGot::Broken;
  if (n.kind == od::number_type::signed_integer) {
    if (cap < kIntMaxChars) return RoGot::Other;
    out = std::string_view(buf, format_int(n.integer, buf));
    return RoGot::Text;
  }
  if (n.kind != od::number_type::floating_point_number) return RoGot::Other;
  const int len = std::snprintf(buf, cap, "%.8f", n.real);
  if (len <= 0 || static_cast<std::size_t>(len) >= cap) return RoGot::Other;
  std::string_view t(buf, static_cast<std::size_t>(len));
  while (t.back() == '0') t.remove_suffix(1);
  if (t.back() == '.') t.remove_suffix(1);
  out = t;
  return RoGot::Text;
}

// A signed amount: a string through signed_decimal, an integer scaled exactly
// (number_quantity), another number from its double at 8 decimals; an integer past 64 bits
// or a product past them does not read. Written only for Text.
RoGot ro_amount(od::value value, int64_t& out) {
  od::json_type type;
  if (value.type().get(type) != SUCCESS) return RoGot::Broken;
  int64_t magnitude = 0;
  bool non_negative = true;
  bool read = false;
  if (type == od::json_type::string) {
    std::string_view s;
    if (value.get_string().get(s) != SUCCESS) return RoGot::Broken;
    read = signed_decimal(s, magnitude, non_negative);
  } else if (type == od::json_type::number) {
    RoNumber n;
    if (!ro_number(value, n)) return RoGot::Broken;
    if (n.kind == od::number_type::signed_integer) {
      read = number_quantity(value.raw_json_token(), magnitude, non_negative);
    } else if (n.kind == od::number_type::floating_point_number) {
      // As number_quantity writes a double back: 8 decimals, the ninth rounding.
      char text[kNumberTextBytes];
      const auto r = std::to_chars(text, text + sizeof text, n.real, std::chars_format::fixed, 8);
      read = r.ec == std::errc{} &&
             signed_decimal(std::string_view(text, static_cast<std::size_t>(r.ptr - text)),
                            magnitude, non_negative);
      non_negative = !(n.real < 0.0);
    }
  } else {
    return ro_other(value);
  }
  if (!read) return RoGot::Other;
  out = non_negative ? magnitude : -magnitude;
  return RoGot::Text;
}

// The longest leading number of text (fixed or scientific), finite.
bool ro_leading_double(std::string_view text, double& out) noexcept {
  double d = 0.0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
  if (ec != std::errc{} || end == text.data() || !std::isfinite(d)) return false;
  out = d;
  return true;
}

// Seconds as ms, rounded half away from zero; false past 64 bits.
bool ro_seconds_ms(double seconds, int64_t& ms) noexcept {
  const double v = std::round(seconds * 1000.0);
  if (!(v > -9.2e18 && v < 9.2e18)) return false;
  ms = static_cast<int64_t>(v);
  return true;
}

// "create_time": a JSON integer x 1000 exactly, another number rounded to the ms, a string
// by its leading number as a floating one; 0 (Other) for anything else.
RoGot ro_create_time(od::value value, int64_t& ms) {
  od::json_type type;
  if (value.type().get(type) != SUCCESS) return RoGot::Broken;
  if (type == od::json_type::string) {
    std::string_view s;
    if (value.get_string().get(s) != SUCCESS) return RoGot::Broken;
    double seconds = 0.0;
    return ro_leading_double(s, seconds) && ro_seconds_ms(seconds, ms) ? RoGot::Text : RoGot::Other;
  }
  if (type != od::json_type::number) return ro_other(value);
  RoNumber n;
  if (!ro_number(value, n)) return RoGot::Broken;
  if (n.kind == od::number_type::signed_integer) {
    return __builtin_mul_overflow(n.integer, int64_t{1000}, &ms) ? RoGot::Other : RoGot::Text;
  }
  if (n.kind != od::number_type::floating_point_number) return RoGot::Other;  // past 64 bits
  return ro_seconds_ms(n.real, ms) ? RoGot::Text : RoGot::Other;
}

// The text of a body that did not read as the reply wanted, from a plain parse of it: not
// JSON, the venue's error object, or otherwise.
std::string ro_refusal(std::string_view body, std::string_view what, std::string_view otherwise) {
  std::string s(what);
  s.append(": ");
  dom::parser parser;
  dom::element root;
  if (body.size() > kRoMaxBodyBytes ||
      parser.parse(body.data(), body.size(), true).get(root) != SUCCESS) {
    return s.append("invalid JSON");
  }
  std::string label;
  std::string message;
  if (parse_error_object(body, label, message)) {
    return s.append(label).append(1, ' ').append(message);
  }
  return s.append(otherwise);
}

std::string ro_invalid(std::string_view what) { return std::string(what) + ": invalid JSON"; }

// ---- my_trades ----

enum RoTradeKey : uint8_t {
  kRtContract,
  kRtTradeId,
  kRtId,
  kRtOrderId,
  kRtText,
  kRtRole,
  kRtSize,
  kRtPrice,
  kRtFee,
  kRtCreateTime,
  kRtKeys,
};

int ro_trade_key(std::string_view key) noexcept {
  constexpr std::string_view kNames[kRtKeys] = {
      "contract", "trade_id", "id",  "order_id",   "text",
      "role",     "size",     "price", "fee", "create_time"};
  for (int i = 0; i < kRtKeys; ++i) {
    if (key == kNames[i]) return i;
  }
  return -1;
}

// One element of the page into row; false when it is not JSON, else fault names its first
// problem (null when it reads).
bool ro_trade(od::value element, const InstrumentIndex* index, uint8_t venue, GateTradeRow& row,
              const char*& fault) {
  od::json_type type;
  if (element.type().get(type) != SUCCESS) return false;
  if (type != od::json_type::object) {
    fault = "entry without contract";
    return ro_valid(element, kRoEntryDepth);
  }
  od::object object;
  if (element.get_object().get(object) != SUCCESS) return false;
  bool seen[kRtKeys] = {};
  std::string_view contract, trade_id, id, order_id, text, role, price_text;
  bool has_contract = false, has_size = false;
  int64_t size = 0, fee = 0, create_ms = 0;
  char trade_id_buf[kIdTextBytes];
  char id_buf[kIdTextBytes];
  char order_buf[kIdTextBytes];
  char price_buf[kNumberTextBytes];
  for (auto field : object) {
    std::string_view key;
    od::value v;
    if (field.unescaped_key().get(key) != SUCCESS || field.value().get(v) != SUCCESS) return false;
    const int k = ro_trade_key(key);
    RoGot got = RoGot::Other;
    if (k < 0 || seen[k]) {
      got = ro_other(v);
    } else {
      seen[k] = true;
      switch (k) {
        case kRtContract:
          got = ro_string(v, contract);
          has_contract = got == RoGot::Text;
          break;
        case kRtTradeId:
          got = ro_text(v, trade_id_buf, sizeof trade_id_buf, trade_id);
          break;
        case kRtId:
          got = ro_text(v, id_buf, sizeof id_buf, id);
          break;
        case kRtOrderId:
          got = ro_text(v, order_buf, sizeof order_buf, order_id);
          break;
        case kRtText:
          got = ro_string(v, text);
          break;
        case kRtRole:
          got = ro_string(v, role);
          break;
        case kRtSize:
          got = ro_amount(v, size);
          has_size = got == RoGot::Text;
          break;
        case kRtPrice:
          got = ro_text(v, price_buf, sizeof price_buf, price_text);
          break;
        case kRtFee:
          got = ro_amount(v, fee);
          if (got != RoGot::Text) fee = 0;
          break;
        default:
          got = ro_create_time(v, create_ms);
          if (got != RoGot::Text) create_ms = 0;
          break;
      }
    }
    if (got == RoGot::Broken) return false;
  }
  if (!has_contract) {
    fault = "entry without contract";
    return true;
  }
  // The venue names the fill "trade_id"; "id" is read only where a row has no trade_id.
  if (!trade_id.empty()) id = trade_id;
  if (id.empty() || order_id.empty()) {
    fault = "entry without id/order_id";
    return true;
  }
  if (!has_size) {
    fault = "bad size";
    return true;
  }
  const DecimalResult price = parse_decimal(price_text);
  if (price_text.empty() || !price) {
    fault = "bad price";
    return true;
  }
  const int32_t found = index == nullptr ? -1 : index->find(venue, contract);
  row.instrument = found < 0 ? kNoInstrumentIndex : static_cast<uint32_t>(found);
  row.trade_id.assign(id);
  row.order_id.assign(order_id);
  row.text.assign(text);
  row.size = size;
  row.price = price.value();
  row.fee = fee;
  row.maker = role == "maker";
  row.create_time_ms = create_ms;
  return true;
}

// ---- fee ----

struct RoContractFees {
  std::string name;
  int32_t maker = 0;
  int32_t taker = 0;
  bool both = false;
};

// A rate in millionths as the venue's figures are meant: rate x 10,000 x 100, half away from
// zero, truncated into 32 bits; false when it is not a number or does not fit.
bool ro_rate(std::string_view text, int32_t& out) noexcept {
  double rate = 0.0;
  if (!ro_leading_double(text, rate)) return false;
  const double bp = rate * 10000.0;
  const double v = bp * 100.0 + (bp < 0.0 ? -0.5 : 0.5);
  if (!(v > -2147483649.0 && v < 2147483648.0)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// One contract's object: "maker_fee" and "taker_fee", first occurrences; false when it is
// not JSON.
bool ro_contract_fees(od::value value, RoContractFees& c) {
  od::object object;
  if (value.get_object().get(object) != SUCCESS) return false;
  bool seen_maker = false, seen_taker = false, maker = false, taker = false;
  for (auto field : object) {
    std::string_view key;
    od::value v;
    if (field.unescaped_key().get(key) != SUCCESS || field.value().get(v) != SUCCESS) return false;
    RoGot got = RoGot::Other;
    char buf[kNumberTextBytes];
    std::string_view text;
    if (!seen_maker && key == "maker_fee") {
      seen_maker = true;
      got = ro_text(v, buf, sizeof buf, text);
      maker = got == RoGot::Text && ro_rate(text, c.maker);
    } else if (!seen_taker && key == "taker_fee") {
      seen_taker = true;
      got = ro_text(v, buf, sizeof buf, text);
      taker = got == RoGot::Text && ro_rate(text, c.taker);
    } else {
      got = ro_other(v);
    }
    if (got == RoGot::Broken) return false;
  }
  c.both = maker && taker;
  return true;
}

int64_t ro_reset_header(const net::HttpResponse& response) noexcept {
  constexpr std::string_view kName = "X-Gate-RateLimit-Reset-Timestamp";
  const int64_t v = response.header_int(kName);
  // -1 is also the lookup's "absent or not an integer"; a reset written as -1 is below 1.
  if (v == -1 && response.header(kName) != "-1") return -1;
  if (v < 1) return 0;
  return v <= 99'999'999'999 ? v * 1000 : v;
}

enum class RoBody : uint8_t { Error, Order, Unparseable };

// The body read into out: the error members found over the raw keys in one pass, then, for an
// object without "label", the order reader over the same object afresh. Only "message" is
// unescaped by the first pass, and the order reader does not read it: no string is
// unescaped twice into the parser's buffer.
RoBody ro_order_body(std::string_view body, RestReplyBuffer& buffer, GateTradeReply& out) {
  if (body.size() > kRoMaxBodyBytes) return RoBody::Unparseable;
  buffer.padded.assign(body);
  buffer.padded.append(simdjson::SIMDJSON_PADDING, '\0');
  od::document doc;
  od::object object;
  if (buffer.parser.iterate(buffer.padded.data(), body.size(), buffer.padded.size()).get(doc) !=
          SUCCESS ||
      doc.get_object().get(object) != SUCCESS) {
    return RoBody::Unparseable;
  }
  bool has_label = false, label_text = false, has_message = false;
  std::string_view label, message;
  for (auto field : object) {
    od::raw_json_string key;
    od::value v;
    if (field.key().get(key) != SUCCESS || field.value().get(v) != SUCCESS) {
      return RoBody::Unparseable;
    }
    if (!has_label && key == "label") {
      has_label = true;
      label_text = v.get_string().get(label) == SUCCESS;
    } else if (!has_message && key == "message") {
      has_message = true;
      if (v.get_string().get(message) != SUCCESS) message = {};
    }
  }
  if (!ro_at_end(doc)) return RoBody::Unparseable;
  if (has_label) {
    // A label we cannot read (not a string, or empty: no reject reason to give) is still an
    // error, never a success.
    if (!label_text || label.empty()) return RoBody::Unparseable;
    out.label = label;
    out.message = message;
    return RoBody::Error;
  }
  bool any = false;
  if (object.reset().get(any) != SUCCESS || !read_order(object, out, buffer.id_text)) {
    return RoBody::Unparseable;
  }
  return RoBody::Order;
}

}  // namespace

bool build_order_request(std::string_view settle, const ContractNames& names,
                         const OrderCommandView& cmd, const OrderShadow* shadow, RestRequest& out) {
  char params[kOrderParamsBytes];
  const std::size_t n = write_order_params(names, cmd, shadow, params, sizeof params);
  if (n == 0) return false;
  RestRequest r;
  if (cmd.kind == 0) {
    r.method = "POST";
    r.path = ro_path(settle, "/orders");
    r.body.assign(params, n);
  } else if (cmd.kind == 1 || cmd.kind == 2) {
    char ref[kOrderRefBytes];
    const std::size_t ref_len = write_order_ref(cmd, shadow, ref);
    const std::string_view ref_text(ref, ref_len);
    if (ref_len == 0 || !ro_path_safe(ref_text)) return false;
    r.path = ro_path(settle, "/orders/");
    r.path.append(ref_text);
    if (cmd.kind == 1) {
      r.method = "DELETE";
    } else {
      char body[kAmendBodyBytes];
      const std::size_t body_len =
          shadow == nullptr ? 0 : ro_amend_body(cmd, *shadow, names.decimal(cmd.instrument), body);
      if (body_len == 0) return false;
      r.body.assign(body, body_len);
      r.method = "PUT";
    }
  } else {
    return false;
  }
  out = std::move(r);
  return true;
}

bool write_ref_request(std::string_view orders_path, const ContractNames& names,
                       const OrderCommandView& cmd, const OrderShadow* shadow, char* out,
                       std::size_t capacity, RefRequest& req) noexcept {
  if (out == nullptr || (cmd.kind != 1 && cmd.kind != 2)) return false;
  // The general builder's refusals, the same commands refused.
  char params[kOrderParamsBytes];
  if (write_order_params(names, cmd, shadow, params, sizeof params) == 0) return false;
  char ref[kOrderRefBytes];
  const std::size_t ref_len = write_order_ref(cmd, shadow, ref);
  const std::string_view ref_text(ref, ref_len);
  if (ref_len == 0 || !ro_path_safe(ref_text)) return false;
  const std::size_t path_len = orders_path.size() + 1 + ref_len;
  if (path_len > capacity) return false;
  std::memcpy(out, orders_path.data(), orders_path.size());
  out[orders_path.size()] = '/';
  std::memcpy(out + orders_path.size() + 1, ref, ref_len);
  std::size_t body_len = 0;
  if (cmd.kind == 2) {
    char body[kAmendBodyBytes];
    body_len =
        shadow == nullptr ? 0 : ro_amend_body(cmd, *shadow, names.decimal(cmd.instrument), body);
    if (body_len == 0 || body_len > capacity - path_len) return false;
    std::memcpy(out + path_len, body, body_len);
  }
  req.method = cmd.kind == 1 ? std::string_view("DELETE") : std::string_view("PUT");
  req.path = std::string_view(out, path_len);
  req.body = std::string_view(out + path_len, body_len);
  return true;
}

bool cancel_all_request(std::string_view settle, std::string_view contract, RestRequest& out) {
  if (contract.empty()) return false;
  RestRequest r;
  r.method = "DELETE";
  r.path = ro_path(settle, "/orders");
  r.query.reserve(9 + contract.size());
  r.query.append("contract=").append(contract);
  out = std::move(r);
  return true;
}

bool countdown_request(std::string_view settle, int64_t timeout_s, RestRequest& out) {
  char buf[kCountdownBodyBytes];
  JsonWriter w(buf, sizeof buf);
  w.begin_object();
  w.key("timeout").int_value(timeout_s);
  w.end_object();
  if (!w.ok()) return false;
  RestRequest r;
  r.method = "POST";
  r.path = ro_path(settle, "/countdown_cancel_all");
  r.body.assign(w.view());
  out = std::move(r);
  return true;
}

RestRequest fee_request(std::string_view settle) {
  RestRequest r;
  r.method = "GET";
  r.path = ro_path(settle, "/fee");
  return r;
}

int64_t my_trades_offset(const ReplayQuery& query) noexcept {
  if (query.cursor.empty()) return 0;
  const DecimalResult r = parse_int(query.cursor);
  return r && r.value() > 0 ? r.value() : 0;
}

bool my_trades_request(std::string_view settle, const ReplayQuery& query, RestRequest& out) {
  if (query.window_start <= 0) return false;
  char digits[kIntMaxChars];
  RestRequest r;
  r.method = "GET";
  r.path = ro_path(settle, "/my_trades_timerange");
  r.query.append("from=").append(digits, format_int(query.window_start / 1000, digits));
  if (query.window_end > 0) {
    // Rounded up, so the window's last ms is inside; written so that it cannot overflow.
    const int64_t end_s = query.window_end / 1000 + (query.window_end % 1000 != 0 ? 1 : 0);
    r.query.append("&to=").append(digits, format_int(end_s, digits));
  }
  r.query.append("&limit=").append(digits, format_int(kMyTradesPageLimit, digits));
  const int64_t offset = my_trades_offset(query);
  if (offset > 0) r.query.append("&offset=").append(digits, format_int(offset, digits));
  out = std::move(r);
  return true;
}

RestReplyRead read_rest_order_reply(const net::HttpResponse& response, RestReplyBuffer& buffer,
                                    GateTradeReply& out) {
  out = GateTradeReply{};
  out.status = response.status;
  if (response.error != net::NetError::none) {
    out.label = kTransportLabel;
    out.message = net::net_error_name(response.error);
    return RestReplyRead::transport;
  }
  const RoBody body = ro_order_body(response.body, buffer, out);
  if (body == RoBody::Unparseable) {
    out = GateTradeReply{};
    out.status = response.status;
    out.label = kUnparseableLabel;
    out.message = kUnparseableMessage;
    return RestReplyRead::unparseable;
  }
  if (body == RoBody::Order) {
    out.ok = response.status >= 200 && response.status <= 299;
    if (!out.ok) out.label = kHttpLabel;
  }
  out.rate_limit = response.header_int("X-Gate-RateLimit-Limit");
  out.rate_remaining = response.header_int("X-Gate-RateLimit-Requests-Remain");
  out.rate_reset_ms = ro_reset_header(response);
  return RestReplyRead::read;
}

ErrorClass unparseable_reply_class(int32_t http_status) noexcept {
  if (http_status == 401 || http_status == 403) return ErrorClass::Fatal;
  if (http_status == 429) return ErrorClass::RateLimited;
  if (http_status >= 500) return ErrorClass::ServerError;
  return ErrorClass::Reject;
}

std::string parse_fee_rates(std::string_view body, const InstrumentTable& instruments,
                            uint8_t venue, std::vector<FeeRow>& out) {
  constexpr std::string_view kWhat = "fee";
  if (body.size() > kRoMaxBodyBytes) return ro_invalid(kWhat);
  const simdjson::padded_string padded(body);
  od::parser parser;
  od::document doc;
  od::object root;
  if (parser.iterate(padded).get(doc) != SUCCESS || doc.get_object().get(root) != SUCCESS) {
    return ro_refusal(body, kWhat, "not an object");
  }
  std::vector<RoContractFees> contracts;
  bool has_label = false;
  for (auto field : root) {
    std::string_view key;
    od::value v;
    od::json_type type;
    if (field.unescaped_key().get(key) != SUCCESS || field.value().get(v) != SUCCESS ||
        v.type().get(type) != SUCCESS) {
      return ro_invalid(kWhat);
    }
    if (key == "label") has_label = true;
    if (type != od::json_type::object) {
      if (!ro_valid(v, kRoEntryDepth)) return ro_invalid(kWhat);
      continue;
    }
    RoContractFees c;
    c.name.assign(key);
    if (!ro_contract_fees(v, c)) return ro_invalid(kWhat);
    contracts.push_back(std::move(c));
  }
  if (!ro_at_end(doc)) return ro_invalid(kWhat);
  if (has_label) {
    std::string label;
    std::string message;
    if (parse_error_object(body, label, message)) return "fee: " + label + " " + message;
  }
  const uint32_t count = instruments.count < kMaxInstruments ? instruments.count : kMaxInstruments;
  for (uint32_t i = 0; i < count; ++i) {
    const Instrument& ins = instruments.instruments[i];
    if (ins.venue != venue) continue;
    for (const RoContractFees& c : contracts) {
      if (!iequals(c.name, ins.symbol_view())) continue;
      if (c.both) out.push_back(FeeRow{ins.id, c.maker, c.taker});
      break;
    }
  }
  return {};
}

std::string parse_my_trades(std::string_view body, const InstrumentIndex* index, uint8_t venue,
                            int64_t offset, GateTradePage& page) {
  constexpr std::string_view kWhat = "my_trades";
  page.rows.clear();
  page.more = false;
  page.cursor.clear();
  if (body.size() > kRoMaxBodyBytes) return ro_invalid(kWhat);
  const simdjson::padded_string padded(body);
  od::parser parser;
  od::document doc;
  od::array list;
  if (parser.iterate(padded).get(doc) != SUCCESS || doc.get_array().get(list) != SUCCESS) {
    return ro_refusal(body, kWhat, "not an array");
  }
  // After a bad entry the rest is still walked: a body that is not JSON fails as such.
  const char* fault = nullptr;
  for (auto element : list) {
    od::value v;
    if (element.get(v) != SUCCESS) {
      page.rows.clear();
      return ro_invalid(kWhat);
    }
    bool json = true;
    if (fault == nullptr) {
      GateTradePage::Entry e;
      json = ro_trade(v, index, venue, e.row, fault);
      if (json && fault == nullptr) {
        e.time = e.row.create_time_ms;
        e.key = e.row.trade_id;
        page.rows.push_back(std::move(e));
      }
    } else {
      json = ro_valid(v, kRoEntryDepth);
    }
    if (!json) {
      page.rows.clear();
      return ro_invalid(kWhat);
    }
  }
  if (!ro_at_end(doc)) {
    page.rows.clear();
    return ro_invalid(kWhat);
  }
  if (fault != nullptr) {
    page.rows.clear();
    return std::string(kWhat) + ": " + fault;
  }
  int64_t next = 0;
  if (static_cast<int64_t>(page.rows.size()) >= kMyTradesPageLimit &&
      !__builtin_add_overflow(offset, kMyTradesPageLimit, &next)) {
    page.more = true;
    char digits[kIntMaxChars];
    page.cursor.assign(digits, format_int(next, digits));
  }
  return {};
}

}  // namespace quovix::venues::gate
