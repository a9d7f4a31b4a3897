// The Coinbase Advanced Trade REST readers on arbitrary bodies. The first input byte picks
// the reader (batch cancel, orders page, time, product, the venue's message texts, the
// amount rule over every member, the order key and the failure names, the request
// builders, the fills page, the accounts page, the one-order reply, the order creation's
// reply); the rest is the body. Any body is read or refused without a crash and with one
// of the reader's texts. The outcome is compared with a plain simdjson DOM reading of the
// same body: which element stops an appending reader, the rows it appended, the texts and
// flags it copied, and the outputs a failed reader must leave alone.

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/utc_time.hpp"
#include "venues/coinbase/advanced_rest.hpp"
#include "venues/coinbase/reply_helpers.hpp"

using namespace quovix;
using namespace quovix::venues::coinbase;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// A text shorter than the prefix compares as unequal, so no length test is needed first.
bool starts(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// False when e is not an object or lacks the key, and out is then left unwritten. With a repeated
// key the DOM lookup gives the first one.
bool ref_member(dom::element e, const char* key, dom::element& out) {
  dom::object o;
  return e.get_object().get(o) == SUCCESS && o[key].get(out) == SUCCESS;
}

// False both for a missing member and for one that is not a string; an empty string still counts
// as found. The view points into the parser that made e and ends with that parser's next parse.
bool ref_string(dom::element e, const char* key, std::string_view& out) {
  dom::element v;
  return ref_member(e, key, v) && v.get_string().get(out) == SUCCESS;
}

// Folds a missing member, a member of another type and "" into one empty view, for the fields
// where the readers are held to the same result in all three cases.
std::string_view ref_text(dom::element e, const char* key) {
  std::string_view s;
  return ref_string(e, key, s) ? s : std::string_view{};
}

// Only the JSON literal true counts; "true" in quotes, 1 or a missing member give false.
bool ref_true(dom::element e, const char* key) {
  dom::element v;
  bool b = false;
  return ref_member(e, key, v) && v.get_bool().get(b) == SUCCESS && b;
}

// A quoted decimal member as the readers take it.
bool ref_decimal(dom::element e, const char* key, int64_t& out) {
  std::string_view s;
  if (!ref_string(e, key, s) || s.empty()) return false;
  const ParsedValue p = Price::parse(s);
  // out keeps its old value on failure. Callers lean on this: they load out with a default or a
  // marker and compare it afterwards, whether or not the text was readable.
  if (p.ok) out = p.value;
  return p.ok;
}

// What the reply texts say for an element that lacks the wanted member.
std::string ref_error_text(dom::element e, std::string_view what) {
  // With what = "time", {"message":"no"} gives "time: no" and [] gives "time: unexpected reply".
  // An empty message still counts as present and gives "time: ".
  std::string_view message;
  return std::string(what) + (ref_string(e, "message", message)
                                  ? ": " + std::string(message)
                                  : std::string(": unexpected reply"));
}

// The start of a page reader's reference: false, with the reader's text checked, when the
// body is not JSON or holds no array under key.
bool ref_rows(bool json, dom::element root, const char* key, const char* what, const std::string& e,
              dom::array& rows) {
  // root holds no parsed value when json is false, so this test has to come before any use of it.
  if (!json) {
    QUOVIX_FUZZ_CHECK(e == std::string(what) + ": invalid JSON");
    return false;
  }
  dom::element rows_e;
  // A missing key, a root that is not an object and a member that is not an array all give the
  // same text, built from the root's own message if it has one.
  if (!ref_member(root, key, rows_e) || rows_e.get_array().get(rows) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(e == ref_error_text(root, what));
    return false;
  }
  return true;
}

// The amount rule written out plainly: a whole text, or one cut after the eighth fractional
// digit when all that follows is digits.
bool ref_amount(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  // "1.1234567890" has its point at 1 and 12 characters, more than 10, so the characters from
  // index 10 on ('9' and '0') must be digits and the text becomes "1.12345678". The cut drops
  // digits and never rounds. "1.12345678x" is refused at index 10, before Price::parse sees a text
  // that would look fine once cut.
  const std::size_t point = text.find('.');
  if (point != std::string_view::npos && text.size() > point + 9) {
    for (std::size_t i = point + 9; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    text = text.substr(0, point + 9);
  }
  const ParsedValue p = Price::parse(text);
  if (p.ok) out = p.value;
  return p.ok;
}

// row as the order reader leaves it over before: texts replaced, amounts written only when
// readable.
void check_order_row(dom::element order, const AdvOrderRow& row, const AdvOrderRow& before = {}) {
  // Callers stop at an order without an id before they come here, so an empty order_id in a row is
  // an error as well as a wrong one.
  QUOVIX_FUZZ_CHECK(row.order_id == ref_text(order, "order_id") && !row.order_id.empty());
  QUOVIX_FUZZ_CHECK(row.client_order_id == ref_text(order, "client_order_id"));
  QUOVIX_FUZZ_CHECK(row.product_id == ref_text(order, "product_id"));
  QUOVIX_FUZZ_CHECK(row.side == ref_text(order, "side"));
  QUOVIX_FUZZ_CHECK(row.status == ref_text(order, "status"));
  // Starts from the earlier value, so a missing or unreadable amount is expected to leave the
  // field as it was. For a row just appended that is the value of a default-built row.
  int64_t filled = before.filled_size;
  ref_decimal(order, "filled_size", filled);
  QUOVIX_FUZZ_CHECK(row.filled_size == filled);
  int64_t price = before.limit_price;
  int64_t size = before.base_size;
  dom::element config_e;
  dom::object config;
  if (ref_member(order, "order_configuration", config_e) &&
      config_e.get_object().get(config) == SUCCESS) {
    // Only the first member that is an object is read. Members of other types are passed over, but
    // the break comes after the first object even if it holds neither amount, so a later object
    // must not fill the row.
    for (const dom::key_value_pair m : config) {
      if (m.value.type() != dom::element_type::OBJECT) continue;
      ref_decimal(m.value, "limit_price", price);
      ref_decimal(m.value, "base_size", size);
      break;
    }
  }
  QUOVIX_FUZZ_CHECK(row.limit_price == price && row.base_size == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Kept between inputs to reuse its buffers. Each parse ends the elements and views of the one
  // before, so nothing taken from root may outlive this call.
  static dom::parser reference;
  // The picking byte is required, but the body may be empty: one byte of input runs a reader on an
  // empty text.
  if (size < 1) return 0;
  const uint8_t pick = data[0] % 12;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  dom::element root;
  // The last argument lets simdjson copy the body into a padded buffer. Its parser reads some
  // bytes past the end of the text, and the fuzzer's input has no such room.
  const bool json = reference.parse(body.data(), body.size(), true).get(root) == SUCCESS;
  // type() is reached only after a successful parse, since root has no value otherwise.
  const bool object = json && root.type() == dom::element_type::OBJECT;

  switch (pick) {
    case 0: {
      // One row is there beforehand, so that a reader which clears or overwrites the vector
      // instead of appending is caught. Appended rows therefore start at index 1.
      std::vector<AdvCancelResult> out(1);
      out[0].order_id = "held";
      const std::string e = parse_batch_cancel_reply(body, out);
      QUOVIX_FUZZ_CHECK(out[0].order_id == "held");
      dom::array results;
      if (!ref_rows(json, root, "results", "batch_cancel", e, results)) {
        QUOVIX_FUZZ_CHECK(out.size() == 1);
        break;
      }
      std::size_t i = 1;
      bool stopped = false;
      for (const dom::element r : results) {
        dom::element s;
        bool success = false;
        // A result whose success is missing or not a boolean ends the reading; success = false is
        // an ordinary row.
        if (!ref_member(r, "success", s) || s.get_bool().get(success) != SUCCESS) {
          stopped = true;
          break;
        }
        // The size is tested before the index is used, so a reader that appended too few rows
        // fails here and not in a read past the end.
        QUOVIX_FUZZ_CHECK(i < out.size());
        QUOVIX_FUZZ_CHECK(out[i].success == success);
        QUOVIX_FUZZ_CHECK(out[i].order_id == ref_text(r, "order_id"));
        QUOVIX_FUZZ_CHECK(out[i].failure_reason == ref_text(r, "failure_reason"));
        ++i;
      }
      // Rows read before the stop stay in out. For [{"success":true},{}] under results, i ends at
      // 2: the held row and one appended row, together with the error text.
      QUOVIX_FUZZ_CHECK(out.size() == i);
      QUOVIX_FUZZ_CHECK(e == (stopped ? "batch_cancel: result without success" : ""));
      break;
    }
    case 1: {
      std::vector<AdvOrderRow> out(1);
      out[0].order_id = "held";
      std::string cursor = "kept";
      // The top bit of the picking byte varies the starting flag without changing the reader: 1
      // and 133 both give 1 modulo 12, the first with has_next false and the second with it true.
      // A failed reader has to keep either value.
      bool has_next = (data[0] & 0x80) != 0;
      const bool has_next_before = has_next;
      const std::string e = parse_adv_orders_page(body, out, cursor, has_next);
      QUOVIX_FUZZ_CHECK(out[0].order_id == "held");
      if (!e.empty()) QUOVIX_FUZZ_CHECK(cursor == "kept" && has_next == has_next_before);
      dom::array orders;
      if (!ref_rows(json, root, "orders", "orders", e, orders)) {
        QUOVIX_FUZZ_CHECK(out.size() == 1);
        break;
      }
      std::size_t i = 1;
      bool stopped = false;
      for (const dom::element order : orders) {
        // An order that is not an object, has no order_id or has an empty one stops the page; the
        // orders before it stay appended.
        if (ref_text(order, "order_id").empty()) {
          stopped = true;
          break;
        }
        QUOVIX_FUZZ_CHECK(i < out.size());
        check_order_row(order, out[i]);
        ++i;
      }
      QUOVIX_FUZZ_CHECK(out.size() == i);
      if (stopped) {
        QUOVIX_FUZZ_CHECK(e == "orders: order without order_id");
      } else {
        // A complete page always sets both outputs: without a cursor member "kept" must become
        // empty, and without has_next the flag must become false.
        QUOVIX_FUZZ_CHECK(e.empty() && cursor == ref_text(root, "cursor"));
        QUOVIX_FUZZ_CHECK(has_next == ref_true(root, "has_next"));
      }
      break;
    }
    case 2: {
      // A marker value; it must still be there after each refusal.
      int64_t ms = -77;
      const std::string e = parse_adv_time_reply(body, ms);
      if (!json) {
        QUOVIX_FUZZ_CHECK(e == "time: invalid JSON" && ms == -77);
        break;
      }
      // std::from_chars takes an optional '-' and digits only, and refuses overflow.
      std::string_view text;
      int64_t want = 0;
      // The time must be a quoted string; a bare JSON number under epochMillis counts as
      // unreadable.
      bool readable = ref_string(root, "epochMillis", text) && !text.empty();
      if (readable) {
        const auto r = std::from_chars(text.data(), text.data() + text.size(), want);
        // from_chars stops quietly at the first character it cannot use, so "12x" would pass as 12
        // without the test that the whole text was consumed.
        readable = r.ec == std::errc() && r.ptr == text.data() + text.size();
        // The reader's integer range is symmetric: the lowest int64 is out of it.
        if (want == INT64_MIN) readable = false;
      }
      if (readable) {
        QUOVIX_FUZZ_CHECK(e.empty() && ms == want);
      } else {
        // An unreadable time gets the same text as a missing one, so the message member, if any,
        // is what shows.
        QUOVIX_FUZZ_CHECK(e == ref_error_text(root, "time") && ms == -77);
      }
      break;
    }
    case 3: {
      AdvProduct p;
      p.record.product_id = "held";
      p.base_increment = -3;
      const std::string e = parse_adv_product_reply(body, p);
      QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "products: "));
      // Stands before the branches so that it covers every refusal: the product is written as a
      // whole or not at all.
      if (!e.empty()) QUOVIX_FUZZ_CHECK(p.record.product_id == "held" && p.base_increment == -3);
      if (!json) {
        QUOVIX_FUZZ_CHECK(e == "products: invalid JSON");
        break;
      }
      const std::string_view id = ref_text(root, "product_id");
      if (id.empty()) {
        QUOVIX_FUZZ_CHECK(e == ref_error_text(root, "products"));
        break;
      }
      int64_t tick = 0;
      int64_t lot = 0;
      const std::string_view type = ref_text(root, "product_type");
      // The order of these tests fixes which text is expected when several members are bad:
      // quote_increment, then base_increment, then the type. A quote_increment of "0" parses but
      // is refused here, since an increment has to be above zero.
      if (!ref_decimal(root, "quote_increment", tick) || tick <= 0) {
        QUOVIX_FUZZ_CHECK(e == "products: bad quote_increment for " + std::string(id));
      } else if (!ref_decimal(root, "base_increment", lot) || lot <= 0) {
        QUOVIX_FUZZ_CHECK(e == "products: bad base_increment for " + std::string(id));
      } else if (!type.empty() && type != "SPOT") {
        QUOVIX_FUZZ_CHECK(e == "products: " + std::string(id) + " is a " + std::string(type) +
                                   " product; only SPOT is supported");
      } else {
        QUOVIX_FUZZ_CHECK(e.empty());
        QUOVIX_FUZZ_CHECK(p.record.product_id == id && p.quote_increment == tick &&
                          p.base_increment == lot);
        QUOVIX_FUZZ_CHECK(p.record.base_currency == ref_text(root, "base_currency_id"));
        QUOVIX_FUZZ_CHECK(p.record.quote_currency == ref_text(root, "quote_currency_id"));
        QUOVIX_FUZZ_CHECK(p.record.status == ref_text(root, "status"));
        // The minimum sizes are optional. A missing or unreadable one must come out as 0 and does
        // not fail the product.
        int64_t min_size = 0;
        int64_t min_value = 0;
        ref_decimal(root, "base_min_size", min_size);
        ref_decimal(root, "quote_min_size", min_value);
        QUOVIX_FUZZ_CHECK(p.base_min_size == min_size && p.quote_min_size == min_value);
        QUOVIX_FUZZ_CHECK(p.disabled ==
                          (ref_true(root, "trading_disabled") || ref_true(root, "is_disabled") ||
                           ref_true(root, "view_only")));
        QUOVIX_FUZZ_CHECK(p.cancel_only == ref_true(root, "cancel_only"));
        QUOVIX_FUZZ_CHECK(p.post_only == ref_true(root, "post_only"));
        QUOVIX_FUZZ_CHECK(p.limit_only == ref_true(root, "limit_only"));
      }
      break;
    }
    case 4: {
      const std::string m = reply_message_text(body);
      std::string_view want;
      if (object) {
        // The error member is used when message is missing, not a string or empty. A body that is
        // valid JSON but not an object gives an empty text.
        want = ref_text(root, "message");
        if (want.empty()) want = ref_text(root, "error");
      }
      QUOVIX_FUZZ_CHECK(m == want);
      if (json) {
        // Takes the parsed root, so it runs only for valid JSON, of whatever type. It treats an
        // empty message differently from the function above: {"message":"","error":"x"} gives "x"
        // there and "ids: " here.
        const std::string t = reply_error_text(root, "ids");
        QUOVIX_FUZZ_CHECK(t == ref_error_text(root, "ids"));
      }
      break;
    }
    case 5: {
      if (!object) break;
      dom::object o;
      QUOVIX_FUZZ_CHECK(root.get_object().get(o) == SUCCESS);
      for (const dom::key_value_pair m : o) {
        const std::string key(m.key);
        // The functions under test take the key as a C string. A key with a zero byte inside would
        // be cut short there and name another member.
        if (std::memchr(key.data(), '\0', key.size()) != nullptr) continue;
        dom::element first;
        // The lookup is repeated by name because a key may occur twice: m.value may be the second
        // one, while a lookup by name gives the first.
        QUOVIX_FUZZ_CHECK(o[key].get(first) == SUCCESS);
        int64_t got = -11;
        int64_t want = -11;
        std::string_view value;
        // An amount is an object with the number as text under "value"; a plain string or number
        // in its place is refused.
        const bool want_ok = ref_string(first, "value", value) && ref_amount(value, want);
        QUOVIX_FUZZ_CHECK(json_amount_field(root, key.c_str(), got) == want_ok);
        // Also holds on refusal: both sides then still have -11, so a reader that writes its
        // output before it fails is caught.
        QUOVIX_FUZZ_CHECK(got == want);
        bool flag = false;
        QUOVIX_FUZZ_CHECK(json_field_is_true(root, key.c_str()) ==
                          (first.get_bool().get(flag) == SUCCESS && flag));
        int64_t dec = -11;
        int64_t dec_want = -11;
        ref_decimal(root, key.c_str(), dec_want);
        // The result is compared through the output alone; for an unreadable member both values
        // stay at -11.
        json_decimal_field(root, key.c_str(), dec);
        QUOVIX_FUZZ_CHECK(dec == dec_want);
      }
      break;
    }
    case 6: {
      const uint64_t key = uuid_key(body);
      // A zero result is accepted without further checks; any other one has to match the key
      // rebuilt here from the text.
      if (key != 0) {
        QUOVIX_FUZZ_CHECK(body.size() == 36 && body[8] == '-' && body[13] == '-' &&
                          body[18] == '-' && body[23] == '-');
        // The key is the last 16 hex digits: four from offset 19 and twelve from offset 24, past
        // the dash. An id that is all zeros but for a final 2a gives 42. Sixteen hex digits fill
        // 64 bits exactly, so the conversion cannot overflow.
        std::string hex(body.substr(19, 4));
        hex += body.substr(24, 12);
        uint64_t want = 0;
        const auto r = std::from_chars(hex.data(), hex.data() + hex.size(), want, 16);
        QUOVIX_FUZZ_CHECK(r.ec == std::errc() && r.ptr == hex.data() + hex.size() && want == key);
      }
      const FailureVerdict c = map_failure_reason(body);
      // Only the venue's own names are known: never an empty text, a catch-all UNKNOWN_*
      // name, or a text no venue enum could spell.
      const bool enum_like = !body.empty() && std::all_of(body.begin(), body.end(), [](char ch) {
        return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
      });
      if (!enum_like || body == "UNKNOWN_FAILURE_REASON" ||
          body == "UNKNOWN_CANCEL_FAILURE_REASON" || body == "UNKNOWN_PREVIEW_FAILURE_REASON") {
        QUOVIX_FUZZ_CHECK(c.known == 0);
      }
      // Whatever the text, the policy has to be one of these five; a new policy for a failure
      // reason must be added here too.
      QUOVIX_FUZZ_CHECK(c.policy == RestPolicy::None || c.policy == RestPolicy::RateLimited ||
                        c.policy == RestPolicy::Precision || c.policy == RestPolicy::Fatal ||
                        c.policy == RestPolicy::Reconcile);
      // For this reader data[0] is 6, 18, 30 and so on up to 246, so the status runs from 18 to
      // 738 in steps of 36. The ones in the 200 to 299 range are 234 and 270, from bytes 78 and
      // 90.
      const int32_t status = static_cast<int32_t>(data[0]) * 3;
      const FailureVerdict s = classify_reply_error(status, body);
      if (status >= 200 && status <= 299) QUOVIX_FUZZ_CHECK(s.reason == RejectReason::None);
      break;
    }
    case 7: {
      // The body split at blanks: ids of a batch cancel, and the cursor of a page target.
      std::vector<std::string> ids;
      std::size_t from = 0;
      // i runs one past the last character so that the final piece is added as well. "a b" gives
      // two ids, two blanks in a row give an empty id between them, and an empty body gives one
      // empty id, so the list is never empty.
      for (std::size_t i = 0; i <= body.size(); ++i) {
        if (i == body.size() || body[i] == ' ') {
          ids.emplace_back(body.substr(from, i - from));
          from = i + 1;
        }
      }
      const std::string cancel = batch_cancel_body(ids.data(), ids.size());
      // Ids come out of parsed replies, so they are valid UTF-8; others give no JSON text.
      if (simdjson::validate_utf8(body.data(), body.size())) {
        dom::parser parser;
        dom::element back;
        dom::array list;
        QUOVIX_FUZZ_CHECK(parser.parse(cancel).get(back) == SUCCESS);
        QUOVIX_FUZZ_CHECK(back["order_ids"].get_array().get(list) == SUCCESS);
        QUOVIX_FUZZ_CHECK(list.size() == ids.size());
        std::size_t i = 0;
        for (const dom::element id : list) {
          std::string_view text;
          // Equality after parsing shows that quotes, backslashes and control characters in an id
          // were escaped and come back unchanged, in the order given.
          QUOVIX_FUZZ_CHECK(id.get_string().get(text) == SUCCESS && text == ids[i]);
          ++i;
        }
      }
      // The count is 0, so no id is read from the pointer and only the cursor may follow the fixed
      // head.
      const std::string target = adv_open_orders_target(ids.data(), 0, body);
      constexpr std::string_view kHead =
          "/api/v3/brokerage/orders/historical/batch?order_status=OPEN&limit=250";
      QUOVIX_FUZZ_CHECK(starts(target, kHead));
      if (!body.empty()) {
        const std::string tail = target.substr(kHead.size());
        QUOVIX_FUZZ_CHECK(starts(tail, "&cursor="));
        // Skips the eight characters of "&cursor=". A bare '&', '=' or blank from the cursor would
        // change the query, so "a&b" must not bring its '&' through unescaped.
        for (const char c : tail.substr(8)) {
          const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                             (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' ||
                             c == '~' || c == '%';
          QUOVIX_FUZZ_CHECK(plain);
        }
      }
      break;
    }
    case 8: {
      std::vector<AdvFillRow> out(1);
      out[0].trade_id = "held";
      std::string cursor = "kept";
      const std::string e = parse_adv_fills_page(body, out, cursor);
      QUOVIX_FUZZ_CHECK(out[0].trade_id == "held");
      if (!e.empty()) QUOVIX_FUZZ_CHECK(cursor == "kept");
      dom::array fills;
      if (!ref_rows(json, root, "fills", "fills", e, fills)) {
        QUOVIX_FUZZ_CHECK(out.size() == 1);
        break;
      }
      std::size_t i = 1;
      std::string stop;
      for (const dom::element f : fills) {
        const std::string id(ref_text(f, "trade_id"));
        int64_t price = 0;
        int64_t qty = 0;
        int64_t fee = 0;
        std::string_view time;
        // The first failing test decides the text, so the order is id, then price and size, then
        // commission. The later texts name the trade, which is why the id comes first.
        if (id.empty()) {
          stop = "fills: row without trade_id";
        } else if (!ref_decimal(f, "price", price) || !ref_decimal(f, "size", qty) || price <= 0 ||
                   qty <= 0) {
          stop = "fills: bad price or size in trade " + id;
        } else if (!ref_decimal(f, "commission", fee)) {
          stop = "fills: bad commission in trade " + id;
        }
        if (!stop.empty()) break;
        QUOVIX_FUZZ_CHECK(i < out.size());
        const AdvFillRow& row = out[i];
        QUOVIX_FUZZ_CHECK(row.trade_id == id && row.order_id == ref_text(f, "order_id"));
        QUOVIX_FUZZ_CHECK(row.product_id == ref_text(f, "product_id"));
        QUOVIX_FUZZ_CHECK(row.side == ref_text(f, "side"));
        QUOVIX_FUZZ_CHECK(row.liquidity_indicator == ref_text(f, "liquidity_indicator"));
        QUOVIX_FUZZ_CHECK(row.price == price && row.size == qty && row.commission == fee);
        // The time is optional: a missing or unreadable one gives 0 and keeps the row. Nanoseconds
        // are cut to whole milliseconds, so 1999999 ns becomes 1.
        const int64_t ns = ref_string(f, "trade_time", time) ? parse_utc_timestamp_ns(time) : 0;
        QUOVIX_FUZZ_CHECK(row.trade_time_ms == (ns > 0 ? ns / 1'000'000 : 0));
        ++i;
      }
      // stop is empty when all rows were read, so this one comparison covers both success and the
      // exact refusal text.
      QUOVIX_FUZZ_CHECK(out.size() == i && e == stop);
      if (stop.empty()) QUOVIX_FUZZ_CHECK(cursor == ref_text(root, "cursor"));
      break;
    }
    case 9: {
      std::vector<AdvAccountRow> out(1);
      out[0].currency = "held";
      std::string cursor = "kept";
      bool has_next = (data[0] & 0x80) != 0;
      const bool has_next_before = has_next;
      const std::string e = parse_adv_accounts_page(body, out, cursor, has_next);
      QUOVIX_FUZZ_CHECK(out[0].currency == "held");
      if (!e.empty()) QUOVIX_FUZZ_CHECK(cursor == "kept" && has_next == has_next_before);
      dom::array accounts;
      if (!ref_rows(json, root, "accounts", "accounts", e, accounts)) {
        QUOVIX_FUZZ_CHECK(out.size() == 1);
        break;
      }
      std::size_t i = 1;
      std::string stop;
      for (const dom::element a : accounts) {
        std::string_view platform;
        std::string_view type;
        // Skipped accounts are passed over before their other members are looked at, so one
        // without a currency or with a bad balance neither stops the page nor adds a row. A
        // missing platform or type does not cause a skip.
        if (ref_string(a, "platform", platform) &&
            (platform == "ACCOUNT_PLATFORM_INTX" || platform == "ACCOUNT_PLATFORM_CFM_CONSUMER")) {
          continue;
        }
        if (ref_string(a, "type", type) &&
            (type == "ACCOUNT_TYPE_VAULT" || type == "ACCOUNT_TYPE_PERP_FUTURES")) {
          continue;
        }
        const std::string currency(ref_text(a, "currency"));
        if (currency.empty()) {
          stop = "accounts: account without currency";
          break;
        }
        std::string_view text;
        dom::element amount;
        int64_t available = 0;
        const bool available_ok = ref_member(a, "available_balance", amount) &&
                                  ref_string(amount, "value", text) && ref_amount(text, available);
        int64_t hold = 0;
        // hold may be absent and then counts as 0, but once present it must be readable: "hold":
        // null refuses the account. The has_hold test also keeps amount, which still refers to
        // available_balance, from being read as the hold.
        const bool has_hold = ref_member(a, "hold", amount);
        const bool hold_ok =
            !has_hold || (ref_string(amount, "value", text) && ref_amount(text, hold));
        if (!available_ok || !hold_ok) {
          stop = "accounts: bad available_balance or hold for " + currency;
          break;
        }
        QUOVIX_FUZZ_CHECK(i < out.size());
        QUOVIX_FUZZ_CHECK(out[i].currency == currency && out[i].available == available &&
                          out[i].hold == hold);
        ++i;
      }
      QUOVIX_FUZZ_CHECK(out.size() == i && e == stop);
      if (stop.empty()) {
        QUOVIX_FUZZ_CHECK(cursor == ref_text(root, "cursor"));
        QUOVIX_FUZZ_CHECK(has_next == ref_true(root, "has_next"));
      }
      break;
    }
    case 10: {
      // Each field gets its own value, so that one written by mistake or swapped with another
      // shows up.
      AdvOrderRow before;
      before.order_id = "held";
      before.client_order_id = "held-client";
      before.product_id = "held-product";
      before.side = "held-side";
      before.status = "held-status";
      before.limit_price = -1;
      before.base_size = -2;
      before.filled_size = -3;
      AdvOrderRow row = before;
      const std::string e = parse_adv_order_reply(body, row);
      // Captures by reference and compares all fields but order_id, which has its own rule in each
      // branch below.
      const auto untouched_but_id = [&] {
        return row.client_order_id == before.client_order_id &&
               row.product_id == before.product_id && row.side == before.side &&
               row.status == before.status && row.limit_price == before.limit_price &&
               row.base_size == before.base_size && row.filled_size == before.filled_size;
      };
      dom::element order;
      if (!json) {
        QUOVIX_FUZZ_CHECK(e == "order: invalid JSON" && row.order_id == "held" &&
                          untouched_but_id());
      } else if (!ref_member(root, "order", order)) {
        QUOVIX_FUZZ_CHECK(e == ref_error_text(root, "order") && row.order_id == "held" &&
                          untouched_but_id());
      } else if (ref_text(order, "order_id").empty()) {
        // Here order_id is expected to be emptied while the other fields stay. An order member
        // that is not an object, such as 5, ends here too, since no order_id can be read from it.
        QUOVIX_FUZZ_CHECK(e == "order: order without order_id" && row.order_id.empty() &&
                          untouched_but_id());
      } else {
        QUOVIX_FUZZ_CHECK(e.empty());
        // before is passed on because amounts the order lacks must survive: without a filled_size
        // the row keeps -3.
        check_order_row(order, row, before);
      }
      break;
    }
    case 11: {
      // Filled with old values because this reader, unlike the others, must clear its output even
      // when it refuses the body.
      AdvCreateOrderReply out{true, "stale", "STALE_REASON", "stale message"};
      const std::string e = parse_adv_create_order_reply(body, out);
      const bool cleared =
          !out.success && out.order_id.empty() && out.failure_reason.empty() && out.message.empty();
      if (!json) {
        QUOVIX_FUZZ_CHECK(e == "orders: invalid JSON" && cleared);
        break;
      }
      dom::element success_e;
      bool success = false;
      if (!object || !ref_member(root, "success", success_e) ||
          success_e.get_bool().get(success) != SUCCESS) {
        QUOVIX_FUZZ_CHECK(e == ref_error_text(root, "orders") && cleared);
        break;
      }
      QUOVIX_FUZZ_CHECK(out.success == success);
      // The first of the three names that is more than its "unknown" one; else the order
      // failure's name as it came.
      std::string_view reason;
      std::string_view message;
      dom::element refusal;
      // Read whatever success says, so a reply that reports success and also carries an
      // error_response still has its reason and message copied.
      if (ref_member(root, "error_response", refusal) &&
          refusal.type() == dom::element_type::OBJECT) {
        const std::string_view order_failure = ref_text(refusal, "new_order_failure_reason");
        const std::string_view error = ref_text(refusal, "error");
        const std::string_view preview = ref_text(refusal, "preview_failure_reason");
        const auto said = [](std::string_view name, std::string_view unknown) {
          return !name.empty() && name != unknown;
        };
        // With "UNKNOWN_FAILURE_REASON" as the order failure and a real name under error, error
        // wins. If none of the three says anything, the order failure is kept, be it the unknown
        // name or empty.
        reason = said(order_failure, "UNKNOWN_FAILURE_REASON")     ? order_failure
                 : said(error, "UNKNOWN_FAILURE_REASON")           ? error
                 : said(preview, "UNKNOWN_PREVIEW_FAILURE_REASON") ? preview
                                                                   : order_failure;
        message = ref_text(refusal, "error_details");
        if (message.empty()) message = ref_text(refusal, "message");
      }
      QUOVIX_FUZZ_CHECK(out.failure_reason == reason && out.message == message);
      dom::element accepted;
      if (!success) {
        // A refused order is still a reply that was read in full: no error text, and the refusal
        // is told by success and failure_reason.
        QUOVIX_FUZZ_CHECK(e.empty() && out.order_id.empty());
      } else if (!ref_member(root, "success_response", accepted) ||
                 accepted.type() != dom::element_type::OBJECT) {
        // In this and the next case the reader reports an error although out.success is true, as
        // checked above, so the error text has to be looked at before success.
        QUOVIX_FUZZ_CHECK(e == "orders: success without success_response" && out.order_id.empty());
      } else if (const std::string_view id = ref_text(accepted, "order_id"); id.empty()) {
        QUOVIX_FUZZ_CHECK(e == "orders: success without order_id" && out.order_id.empty());
      } else {
        QUOVIX_FUZZ_CHECK(e.empty() && out.order_id == id);
      }
      break;
    }
    // The remainder is 0 to 11 and each value has its case, so this is reached only if the divisor
    // is raised without adding one.
    default:
      break;
  }
  return 0;
}
