// Gemini market-data frames through MdDecoder::decode, as the md handler calls it: any
// frame is read or refused without a crash; the text pass's answer (result, event bytes,
// counters) is the parser's alone; an event lies within the area and its length is the
// documented one. Where a simdjson DOM reading of the same frame is plain (it parses, no
// "-0", no key twice), the status, the kind, the reply fields and the event's fields
// (symbol, update ids, level counts and values with the cut, best bid and offer, trade)
// are the DOM's.

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "venues/gemini/md_messages.hpp"

using namespace quovix;
using namespace quovix::venues::gemini;
using quovix::venues::event_load;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 2;

struct State {
  State() {
    (void)index.insert(kVenue, 0, "BTCUSD");
    (void)index.insert(kVenue, 1, "ETHUSDPERP");
    text_pass = std::make_unique<MdDecoder>(std::size_t{1} << 16, 64);
    parser_only = std::make_unique<MdDecoder>(std::size_t{1} << 16, 64);
    parser_only->text_path = false;
  }
  InstrumentIndex index;
  std::unique_ptr<MdDecoder> text_pass;
  std::unique_ptr<MdDecoder> parser_only;
  dom::parser reference;
};

bool same_counters(const MdDecodeCounters& a, const MdDecodeCounters& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_result(const MdFrameResult& a, const MdFrameResult& b) {
  return a.status == b.status && a.kind == b.kind && a.event_length == b.event_length &&
         a.has_id == b.has_id && a.id() == b.id() && a.id_cut == b.id_cut &&
         a.id_number == b.id_number && a.reply_status == b.reply_status &&
         a.error_code == b.error_code && a.message() == b.message() &&
         a.server_time == b.server_time;
}

// ---- the plain reference ----

bool ref_uint(dom::element e, uint64_t& v) {
  if (e.type() == dom::element_type::UINT64) return e.get_uint64().get(v) == SUCCESS;
  int64_t s = 0;
  if (e.type() != dom::element_type::INT64 || e.get_int64().get(s) != SUCCESS || s < 0) {
    return false;
  }
  v = static_cast<uint64_t>(s);
  return true;
}

bool ref_int(dom::element e, int64_t& v) {
  return e.type() == dom::element_type::INT64 && e.get_int64().get(v) == SUCCESS;
}

struct RefSide {
  bool levels = false;
  bool malformed = false;
  std::vector<BookLevel> kept;
  bool cut = false;
  bool too_many = false;
};

// A side's levels: each an array whose first two entries are strings.
RefSide ref_side(dom::array levels, bool bids) {
  RefSide s;
  s.levels = true;
  std::vector<BookLevel> all;
  for (dom::element level : levels) {
    dom::array entries;
    std::string_view texts[2];
    if (level.get_array().get(entries) != SUCCESS || entries.size() < 2 ||
        entries.at(0).get_string().get(texts[0]) != SUCCESS ||
        entries.at(1).get_string().get(texts[1]) != SUCCESS) {
      s.malformed = true;
      continue;
    }
    const DecimalResult px = parse_decimal(texts[0]);
    if (!px.has_value) {
      if (px.error() != DecimalError::OutOfRange) s.malformed = true;
      continue;
    }
    const DecimalResult qty = parse_decimal(texts[1]);
    if (!qty.has_value) {
      s.malformed = true;
      continue;
    }
    all.push_back(BookLevel{px.value(), qty.value()});
  }
  if (all.size() > kMdMaxSideLevels) {
    s.too_many = true;
    return s;
  }
  if (all.size() <= kMdSideLevels) {
    s.kept = all;
    return s;
  }
  // The best 512 by price, the earlier of equal prices first, back in arrival order.
  std::vector<std::size_t> order(all.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return bids ? all[a].price > all[b].price : all[a].price < all[b].price;
  });
  order.resize(kMdSideLevels);
  std::sort(order.begin(), order.end());
  for (const std::size_t i : order) s.kept.push_back(all[i]);
  s.cut = true;
  return s;
}

void check_against_dom(State& s, const uint8_t* data, std::size_t size, const MdFrameResult& r,
                       const uint8_t* event) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  if (frame.find("-0") != std::string_view::npos) return;  // the DOM reads it as 0
  dom::element root;
  if (s.reference.parse(data, size).get(root) != SUCCESS) return;
  dom::object o;
  if (root.get_object().get(o) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.status == kMdMalformed);
    return;
  }
  if (!quovix::fuzz::unique_keys(o)) return;
  bool bad = false;
  const auto text = [&](const char* key, std::string_view& out) {
    const quovix::fuzz::Has h = quovix::fuzz::text(o, key, out);
    if (h == quovix::fuzz::Has::Other) bad = true;
    return h == quovix::fuzz::Has::Text;
  };
  std::string_view e, sym, p, q, f, bq, aq, bt, at;
  text("e", e);
  text("s", sym);
  text("p", p);
  text("q", q);
  text("f", f);
  const bool has_bq = text("B", bq);
  const bool has_aq = text("A", aq);
  uint64_t nums[5] = {};
  bool got[5] = {};
  const char* keys[5] = {"E", "T", "U", "u", "t"};
  for (int i = 0; i < 5; ++i) {
    dom::element x;
    if (o[keys[i]].get(x) != SUCCESS) continue;
    got[i] = true;
    if (!ref_uint(x, nums[i])) bad = true;
  }
  bool m = false;
  bool rr = false;
  dom::element x;
  const bool has_m = o["m"].get(x) == SUCCESS;
  if (has_m && x.get_bool().get(m) != SUCCESS) bad = true;
  if (o["R"].get(x) == SUCCESS && x.get_bool().get(rr) != SUCCESS) bad = true;
  int64_t interval = 0;
  if (o["i"].get(x) == SUCCESS && x.is_number() && !ref_int(x, interval)) bad = true;
  RefSide sides[2];
  for (int k = 0; k < 2; ++k) {
    if (o[k == 0 ? "b" : "a"].get(x) != SUCCESS) continue;
    dom::array levels;
    if (x.get_array().get(levels) == SUCCESS) {
      sides[k] = ref_side(levels, k == 0);
      bad = bad || sides[k].malformed;
    } else if (x.get_string().get(k == 0 ? bt : at) != SUCCESS) {
      bad = true;
    }
  }
  const bool has_id = o["id"].get(x) == SUCCESS;
  int64_t id_number = -1;
  std::string_view id_text;
  if (has_id && !ref_int(x, id_number)) id_number = -1;
  if (has_id) (void)x.get_string().get(id_text);
  int64_t status = 0;
  if (o["status"].get(x) == SUCCESS && !ref_int(x, status)) bad = true;
  if (o["error"].get(x) == SUCCESS && !x.is_object()) bad = true;

  if (bad) {
    QUOVIX_FUZZ_CHECK(r.status == kMdMalformed);
    return;
  }
  QUOVIX_FUZZ_CHECK(r.has_id == has_id);
  if (has_id) {
    QUOVIX_FUZZ_CHECK(r.status == (status == 200 ? kMdNoEvent : kMdRefusedReply));
    QUOVIX_FUZZ_CHECK(r.id_number == id_number);
    if (id_text.size() <= MdFrameResult::kIdBytes) QUOVIX_FUZZ_CHECK(r.id() == id_text);
    return;
  }
  if (sides[0].too_many || sides[1].too_many) {
    QUOVIX_FUZZ_CHECK(r.status == kMdTooManyLevels);
    return;
  }
  const bool funding = e == "fundingAmount";
  const bool depth = e == "depthUpdate";
  const bool mark = e == "markPrice";
  const bool bbo = has_bq && has_aq;
  const bool trade = has_m && got[4];
  if (funding && rr) {
    QUOVIX_FUZZ_CHECK(r.status == kMdNoEvent);
    return;
  }
  if (!depth && !bbo && !trade && !mark && !funding) {
    QUOVIX_FUZZ_CHECK(r.status == kMdNoEvent);
    return;
  }
  const int32_t instrument = s.index.find(kVenue, sym);
  if (instrument < 0) {
    QUOVIX_FUZZ_CHECK(r.status == kMdUnknownInstrument);
    return;
  }
  if (mark || funding) {
    if (r.status == kMdEventBuilt) {
      QUOVIX_FUZZ_CHECK(r.kind == kMdKindMark);
      QUOVIX_FUZZ_CHECK(event[112] == (mark ? 1 : 4));
    }
    return;
  }
  if (depth) {
    const bool ok = got[2] && got[3] && sides[0].levels && sides[1].levels;
    QUOVIX_FUZZ_CHECK(r.status == (ok ? kMdEventBuilt : kMdMalformed));
    if (!ok) return;
    QUOVIX_FUZZ_CHECK(r.kind == kMdKindDepth);
    QUOVIX_FUZZ_CHECK(event_load<uint32_t>(event, 8) == static_cast<uint32_t>(instrument));
    QUOVIX_FUZZ_CHECK(event_load<uint64_t>(event, 72) == nums[2]);
    QUOVIX_FUZZ_CHECK(event_load<uint64_t>(event, 80) == nums[3]);
    QUOVIX_FUZZ_CHECK(event[7] == ((sides[0].cut ? 64 : 0) | (sides[1].cut ? 128 : 0)));
    const auto nb = event_load<uint32_t>(event, 64);
    const auto na = event_load<uint32_t>(event, 68);
    QUOVIX_FUZZ_CHECK(nb == sides[0].kept.size() && na == sides[1].kept.size());
    for (std::size_t i = 0; i < std::size_t{nb} + na; ++i) {
      const BookLevel& want = i < nb ? sides[0].kept[i] : sides[1].kept[i - nb];
      QUOVIX_FUZZ_CHECK(event_load<int64_t>(event, 96 + 16 * i) == want.price);
      QUOVIX_FUZZ_CHECK(event_load<int64_t>(event, 104 + 16 * i) == want.qty);
    }
    return;
  }
  if (bbo) {
    const DecimalResult b = parse_decimal(bt);
    const DecimalResult a = parse_decimal(at);
    const DecimalResult bqv = parse_decimal(bq);
    const DecimalResult aqv = parse_decimal(aq);
    const bool ok = !sides[0].levels && !sides[1].levels && b.has_value && a.has_value &&
                    bqv.has_value && aqv.has_value;
    QUOVIX_FUZZ_CHECK(r.status == (ok ? kMdEventBuilt : kMdMalformed));
    if (!ok) return;
    QUOVIX_FUZZ_CHECK(r.kind == kMdKindBbo);
    QUOVIX_FUZZ_CHECK(event_load<int64_t>(event, 64) == (bqv.value() == 0 ? 0 : b.value()));
    QUOVIX_FUZZ_CHECK(event_load<int64_t>(event, 72) == bqv.value());
    QUOVIX_FUZZ_CHECK(event_load<int64_t>(event, 80) == (aqv.value() == 0 ? 0 : a.value()));
    QUOVIX_FUZZ_CHECK(event_load<int64_t>(event, 88) == aqv.value());
    return;
  }
  const DecimalResult pv = parse_decimal(p);
  const DecimalResult qv = parse_decimal(q);
  const bool ok = pv.has_value && qv.has_value;
  QUOVIX_FUZZ_CHECK(r.status == (ok ? kMdEventBuilt : kMdMalformed));
  if (!ok) return;
  QUOVIX_FUZZ_CHECK(r.kind == kMdKindTrade);
  QUOVIX_FUZZ_CHECK(event_load<uint64_t>(event, 24) == nums[4]);
  QUOVIX_FUZZ_CHECK(event_load<int64_t>(event, 64) == pv.value());
  QUOVIX_FUZZ_CHECK(event_load<int64_t>(event, 72) == qv.value());
  QUOVIX_FUZZ_CHECK(event[88] == (m ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State s;
  if (size > (std::size_t{1} << 20)) return 0;
  std::vector<char> text(size + kMdFramePadding, '\0');
  if (size != 0) std::memcpy(text.data(), data, size);
  const MdFrameResult a = s.text_pass->decode(size, text.data(), 11, 22, s.index, kVenue);
  const MdFrameResult b = s.parser_only->decode(size, text.data(), 11, 22, s.index, kVenue);
  QUOVIX_FUZZ_CHECK(same_result(a, b));
  QUOVIX_FUZZ_CHECK(same_counters(s.text_pass->counters, s.parser_only->counters));
  if (a.status == kMdEventBuilt) {
    QUOVIX_FUZZ_CHECK(a.event_length >= 128 && a.event_length <= kMdEventAreaBytes);
    QUOVIX_FUZZ_CHECK(a.event_length % 64 == 0);
    QUOVIX_FUZZ_CHECK(event_load<uint32_t>(s.text_pass->event(), 0) == a.event_length);
    QUOVIX_FUZZ_CHECK(std::memcmp(s.text_pass->event(), s.parser_only->event(), a.event_length) ==
                      0);
    if (a.kind == kMdKindDepth) {
      const auto n = event_load<uint32_t>(s.text_pass->event(), 64) +
                     event_load<uint32_t>(s.text_pass->event(), 68);
      QUOVIX_FUZZ_CHECK(a.event_length == book_event_length(n));
    }
  } else {
    QUOVIX_FUZZ_CHECK(a.event_length == 0 && a.kind == kMdKindNone);
  }
  check_against_dom(s, data, size, a, s.text_pass->event());
  return 0;
}
