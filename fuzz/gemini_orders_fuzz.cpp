// Gemini order-socket frames (read_order_frame) on arbitrary text. Any frame is read or
// refused without a crash; the frame is counted; nothing is written past the event the
// result names, and nothing at all without one; the balance list holds at most 32
// entries; a frame whose last byte closes its object gives no event once that byte is
// cut.
//
// Where a simdjson DOM reading is plain (an object, no backslash anywhere, no key twice in
// the objects read, no "-0"), the result follows from it: the kind, the event's type,
// instrument, client order id, venue time and fields, the balance count and the reply's
// id, status and error. Decimal members given as fractional numbers read as no decimal;
// text members given as such numbers are not compared (the DOM keeps no number text).

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/gemini/errors.hpp"
#include "venues/gemini/order_frames.hpp"

using namespace quovix;
using namespace quovix::venues::gemini;

namespace {

namespace dom = simdjson::dom;
using fuzz::unique_keys;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 4;
constexpr int64_t kWallNs = 1'700'000'000'000'000'009;
constexpr uint64_t kTsc = 99;
constexpr uint8_t kPoison = 0xA5;

struct State {
  State() {
    (void)index.insert(kVenue, 0, "BTCUSD");
    (void)index.insert(kVenue, 3, "ETHGUSDPERP");
    decoder = std::make_unique<OrderDecoder>(&index, kVenue);
  }
  InstrumentIndex index;
  std::unique_ptr<OrderDecoder> decoder;
  dom::parser reference;
  uint8_t* events = static_cast<uint8_t*>(::operator new (kOrderWorkBytes, std::align_val_t{64}));
};

// A member of the DOM reading: absent, a text the reader's rule gives, or a value whose
// text the DOM cannot tell (a fractional number).
struct RefText {
  std::string text;
  bool unknown = false;
};

// The reader's text rule: a string as it is, an integer's digits, anything else empty.
RefText ref_text(const dom::element& e) {
  RefText t;
  std::string_view s;
  int64_t i = 0;
  uint64_t u = 0;
  if (e.get_string().get(s) == SUCCESS) {
    t.text = std::string(s);
  } else if (e.get_int64().get(i) == SUCCESS) {
    t.text = std::to_string(i);
  } else if (e.get_uint64().get(u) == SUCCESS) {
    t.text = std::to_string(u);
  } else if (e.is_double()) {
    t.unknown = true;
  }
  return t;
}

RefText ref_member_text(const dom::object& o, const char* key) {
  dom::element e;
  return o[key].get(e) == SUCCESS ? ref_text(e) : RefText{};
}

// A decimal's text by the reader's rule: a string's text or an integer's digits;
// fractional numbers give none. (The DOM's is_double() holds for integers as well.)
std::string ref_decimal(const dom::object& o, const char* key) {
  const RefText t = ref_member_text(o, key);
  return t.unknown ? std::string{} : t.text;
}

int64_t ref_int(const dom::object& o, const char* key) {
  dom::element e;
  int64_t v = 0;
  if (o[key].get(e) != SUCCESS || !e.is_int64() || e.get_int64().get(v) != SUCCESS) return 0;
  return v;
}

int32_t ref_int32(const dom::object& o, const char* key) {
  const int64_t v = ref_int(o, key);
  return v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<int32_t>(v);
}

bool ref_objects_plain(const dom::object& root) {
  if (!unique_keys(root)) return false;
  for (const char* key : {"result", "error"}) {
    dom::object o;
    if (root[key].get(o) == SUCCESS && !unique_keys(o)) return false;
  }
  dom::array list;
  if (root["B"].get(list) == SUCCESS) {
    for (const dom::element e : list) {
      dom::object o;
      if (e.get_object().get(o) == SUCCESS && !unique_keys(o)) return false;
    }
  }
  return true;
}

// The balance list as the reader keeps it: count and incomplete flag.
void ref_balances(const dom::array& list, uint32_t& count, bool& incomplete) {
  count = 0;
  incomplete = false;
  for (const dom::element e : list) {
    dom::object o;
    if (e.get_object().get(o) != SUCCESS) {
      incomplete = true;
      continue;
    }
    const RefText a = ref_member_text(o, "a");
    bool ok = !a.unknown && !a.text.empty();
    for (const char* key : {"f", "c"}) {
      dom::element v;
      std::string text;
      std::string_view s;
      if (o[key].get(v) != SUCCESS) {
        ok = false;
        continue;
      }
      if (v.get_string().get(s) == SUCCESS) {
        ok = ok && static_cast<bool>(parse_decimal_rounded(s));
      } else if (v.is_number()) {
        // A number is read from its own text, which the DOM does not keep: integers only.
        const RefText t = ref_text(v);
        if (t.unknown) return void(count = UINT32_MAX);
        ok = ok && static_cast<bool>(parse_decimal_rounded(t.text));
      } else {
        ok = false;
      }
    }
    if (a.unknown) return void(count = UINT32_MAX);
    if (ok && count < kMaxBalanceEntries) {
      ++count;
    } else {
      incomplete = true;
    }
  }
}

void check_against_dom(State& st, std::string_view frame, const OrderFrameResult& r) {
  if (frame.find('\\') != std::string_view::npos || frame.find("-0") != std::string_view::npos) {
    return;
  }
  dom::element root_e;
  dom::object root;
  if (st.reference.parse(frame.data(), frame.size()).get(root_e) != SUCCESS ||
      root_e.get_object().get(root) != SUCCESS || !ref_objects_plain(root)) {
    return;
  }
  const RefText e = ref_member_text(root, "e");
  if (e.unknown) return;
  if (e.text == "orderUpdate") {
    dom::element x_e;
    if (root["X"].get(x_e) != SUCCESS) {
      QUOVIX_FUZZ_CHECK(r.kind == OrderFrameKind::Malformed);
      return;
    }
    const RefText x = ref_text(x_e);
    const RefText c = ref_member_text(root, "c");
    const RefText s = ref_member_text(root, "s");
    const RefText i = ref_member_text(root, "i");
    const RefText rr = ref_member_text(root, "r");
    const RefText t = ref_member_text(root, "t");
    const RefText side = ref_member_text(root, "S");
    if (x.unknown || c.unknown || s.unknown || i.unknown || rr.unknown || t.unknown || side.unknown) {
      return;
    }
    uint8_t type = 0;
    if (x.text == "NEW" || x.text == "OPEN") {
      type = 5;
    } else if (x.text == "PARTIALLY_FILLED" || x.text == "FILLED") {
      const bool ok = Qty::parse_or_zero(ref_decimal(root, "Z")) > 0 &&
                      static_cast<bool>(parse_decimal(ref_decimal(root, "L"))) && !t.text.empty();
      if (!ok) {
        QUOVIX_FUZZ_CHECK(r.kind == OrderFrameKind::Malformed);
        return;
      }
      type = 9;
    } else if (x.text == "CANCELED") {
      type = 7;
      for (const char* reason : {"MakerOrCancelWouldTake", "FillOrKillWouldNotFill",
                                 "ImmediateOrCancelWouldPost", "SelfCrossPrevented",
                                 "ExceedsPriceLimits", "AuctionCancelled"}) {
        if (rr.text == reason) type = 10;
      }
    } else if (x.text == "REJECTED") {
      type = 6;
    } else {
      QUOVIX_FUZZ_CHECK(r.kind == OrderFrameKind::Ignored);
      return;
    }
    QUOVIX_FUZZ_CHECK(r.kind == OrderFrameKind::Event && r.event_present == 1);
    const uint8_t* ev = st.events;
    QUOVIX_FUZZ_CHECK(ev[4] == type);
    QUOVIX_FUZZ_CHECK(fuzz::load_at<uint32_t>(ev, 0) == (type == 9 ? 256u : 128u));
    const int32_t instrument = s.text.empty() ? -1 : st.index.find(kVenue, s.text);
    QUOVIX_FUZZ_CHECK(fuzz::load_at<uint32_t>(ev, 8) == static_cast<uint32_t>(instrument));
    const ParsedClientOrderId id = parse_client_order_id(c.text);
    QUOVIX_FUZZ_CHECK(fuzz::load_at<uint64_t>(ev, 64) == (id.ok ? id.id.get() : 0));
    const int64_t tt = ref_int(root, "T");
    QUOVIX_FUZZ_CHECK(fuzz::load_at<int64_t>(ev, 32) == (tt != 0 ? tt : ref_int(root, "E")));
    const std::string cut_i = i.text.substr(0, 40);
    if (type == 6) {
      QUOVIX_FUZZ_CHECK(ev[72] == static_cast<uint8_t>(packed_reason(classify_reason(rr.text))));
      QUOVIX_FUZZ_CHECK(ev[120] == std::min<std::size_t>(rr.text.size(), 40));
      QUOVIX_FUZZ_CHECK(std::memcmp(ev + 80, rr.text.data(), ev[120]) == 0);
      return;
    }
    QUOVIX_FUZZ_CHECK(ev[112] == cut_i.size() && std::memcmp(ev + 72, cut_i.data(), cut_i.size()) == 0);
    if (type == 7 || type == 10) {
      QUOVIX_FUZZ_CHECK(fuzz::load_at<int64_t>(ev, 120) == Qty::parse_or_zero(ref_decimal(root, "Z")));
    } else if (type == 9) {
      const std::string cut_t = t.text.substr(0, 40);
      QUOVIX_FUZZ_CHECK(ev[153] == cut_t.size() && std::memcmp(ev + 113, cut_t.data(), cut_t.size()) == 0);
      QUOVIX_FUZZ_CHECK(fuzz::load_at<int64_t>(ev, 160) == parse_decimal(ref_decimal(root, "L")).value());
      QUOVIX_FUZZ_CHECK(fuzz::load_at<int64_t>(ev, 168) == Qty::parse_or_zero(ref_decimal(root, "Z")));
      const int64_t q = Qty::parse_or_zero(ref_decimal(root, "q"));
      const int64_t z = Qty::parse_or_zero(ref_decimal(root, "z"));
      int64_t cum = 0;
      if (q > 0 && __builtin_sub_overflow(q, z, &cum)) cum = 0;
      QUOVIX_FUZZ_CHECK(fuzz::load_at<int64_t>(ev, 176) == cum);
      QUOVIX_FUZZ_CHECK(fuzz::load_at<int64_t>(ev, 184) == z);
      const DecimalResult fee = parse_decimal(ref_decimal(root, "n"));
      QUOVIX_FUZZ_CHECK(fuzz::load_at<int64_t>(ev, 192) == (fee ? fee.value() : 0));
      QUOVIX_FUZZ_CHECK(ev[200] == (side.text == "SELL" ? 1 : 0));
      bool maker = false;
      dom::element m;
      if (root["m"].get(m) == SUCCESS && m.get_bool().get(maker) != SUCCESS) maker = false;
      QUOVIX_FUZZ_CHECK(ev[201] == (maker ? 1 : 2));
    }
    return;
  }
  if (e.text == "balanceUpdate") {
    dom::array list;
    if (root["B"].get(list) != SUCCESS) {
      QUOVIX_FUZZ_CHECK(r.kind == OrderFrameKind::Malformed);
      return;
    }
    uint32_t count = 0;
    bool incomplete = false;
    ref_balances(list, count, incomplete);
    if (count == UINT32_MAX) return;
    QUOVIX_FUZZ_CHECK(r.kind == OrderFrameKind::Event && r.balance_list_seen);
    QUOVIX_FUZZ_CHECK(r.balance_count == count && r.balance_list_incomplete == incomplete);
    const int64_t u = ref_int(root, "u");
    QUOVIX_FUZZ_CHECK(r.balance_time == (u != 0 ? u : ref_int(root, "E")));
    return;
  }
  dom::element id;
  if (root["id"].get(id) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.kind == OrderFrameKind::Ignored && !r.has_id);
    return;
  }
  const int32_t status = ref_int32(root, "status");
  QUOVIX_FUZZ_CHECK(r.has_id && r.status == status);
  QUOVIX_FUZZ_CHECK(r.kind == (status == 200 ? OrderFrameKind::Ignored : OrderFrameKind::ErrorReply));
  const RefText id_text = ref_text(id);
  if (!id_text.unknown) QUOVIX_FUZZ_CHECK(r.id_text == id_text.text);
  int64_t n = -1;
  if (!id.is_int64() || id.get_int64().get(n) != SUCCESS) n = -1;
  QUOVIX_FUZZ_CHECK(r.id_number == n);
  dom::object err;
  if (root["error"].get(err) == SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.error_code == ref_int32(err, "code"));
    const RefText msg = ref_member_text(err, "msg");
    if (!msg.unknown) QUOVIX_FUZZ_CHECK(r.error_message == msg.text);
  }
  dom::object res;
  if (root["result"].get(res) == SUCCESS) {
    // The later of the two spellings stands.
    RefText order_id;
    for (const dom::key_value_pair kv : res) {
      if (kv.key == "orderId" || kv.key == "order_id") order_id = ref_text(kv.value);
    }
    if (!order_id.unknown) QUOVIX_FUZZ_CHECK(r.result_order_id == order_id.text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State st;
  const fuzz::Padded frame(data, size);
  OrderDecoder& d = *st.decoder;

  std::memset(st.events, kPoison, kOrderWorkBytes);
  const uint64_t frames = d.stats.frames;
  OrderFrameResult r;
  read_order_frame(r, d, frame.size(), frame.data(), kWallNs, kTsc, st.events);
  QUOVIX_FUZZ_CHECK(d.stats.frames == frames + 1);
  QUOVIX_FUZZ_CHECK(r.kind == OrderFrameKind::Event || r.kind == OrderFrameKind::Ignored ||
                    r.kind == OrderFrameKind::Malformed || r.kind == OrderFrameKind::ErrorReply);
  if (r.event_present != 0) {
    QUOVIX_FUZZ_CHECK(r.kind == OrderFrameKind::Event && !r.balance_list_seen);
    QUOVIX_FUZZ_CHECK(r.event_size == 128 || r.event_size == 256);
    QUOVIX_FUZZ_CHECK(fuzz::load_at<uint32_t>(st.events, 0) == r.event_size);
    QUOVIX_FUZZ_CHECK(st.events[5] == 1 && st.events[6] == kVenue && st.events[7] == 0);
    QUOVIX_FUZZ_CHECK(fuzz::load_at<int64_t>(st.events, 40) == kWallNs && fuzz::load_at<uint64_t>(st.events, 48) == kTsc);
    QUOVIX_FUZZ_CHECK(fuzz::untouched(st.events, r.event_size, kOrderWorkBytes, kPoison));
  } else {
    QUOVIX_FUZZ_CHECK(r.event_size == 0 && fuzz::untouched(st.events, 0, kOrderWorkBytes, kPoison));
  }
  QUOVIX_FUZZ_CHECK(r.balance_count <= kMaxBalanceEntries);
  if (r.balance_list_seen) {
    for (uint32_t i = 0; i < r.balance_count; ++i) QUOVIX_FUZZ_CHECK(!d.balances[i].asset.empty());
  }

  check_against_dom(st, frame.view(), r);

  if (r.kind == OrderFrameKind::Event && size > 1 && data[size - 1] == '}') {
    const fuzz::Padded cut(data, size - 1);
    OrderFrameResult c;
    read_order_frame(c, d, cut.size(), cut.data(), kWallNs, kTsc, st.events);
    QUOVIX_FUZZ_CHECK(c.kind == OrderFrameKind::Malformed);
  }
  return 0;
}
