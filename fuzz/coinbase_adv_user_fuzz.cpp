// Advanced Trade user-channel frames (read_adv_user_frame) on arbitrary text, with one
// feed whose progress table lives on across inputs. Any frame is read or refused without a
// crash; the frame is counted; the events are whole 128-byte order events of the feed's
// venue with the frame's stamps, and nothing is written past the bytes the result names
// (nor past a small capacity some inputs get); at most 64 fill checks, each a rise of one
// of our orders; a malformed frame reports no sequence number.
//
// Where a simdjson DOM reading is plain (it parses, no backslash, no "-0", no byte-order
// mark), the outcome, the message, the sequence number and the number of order updates
// read follow from walking the DOM's members in order, as long as the frame neither filled
// the batch nor met a full table.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/coinbase/advanced_user_frames.hpp"

using namespace quovix;
using namespace quovix::venues::coinbase;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 5;
constexpr int64_t kWallNs = 1'700'000'000'000'000'009;
constexpr uint64_t kTsc = 99;
constexpr uint8_t kPoison = 0xA5;
constexpr std::size_t kSmallCapacity = 3 * 128 + 17;

struct State {
  State() {
    (void)index.insert(kVenue, 0, "BTC-USD");
    (void)index.insert(kVenue, 4, "ETH-USD");
    feed = std::make_unique<AdvUserFeed>(&index, kVenue);
  }
  InstrumentIndex index;
  std::unique_ptr<AdvUserFeed> feed;
  AdvUserFrame result;
  dom::parser reference;
  uint8_t* events = static_cast<uint8_t*>(::operator new (kAdvBatchBytes, std::align_val_t{64}));
};

std::string_view dom_text(const dom::element& e) {
  std::string_view s;
  return e.get_string().get(s) == SUCCESS ? s : std::string_view{};
}

// What the reader should make of a plain frame.
struct Expected {
  bool malformed = false;
  bool error = false;
  bool has_channel = false;
  std::string_view channel;
  std::string_view message;
  bool has_sequence = false;
  uint64_t sequence = 0;
  uint64_t updates = 0;
};

// One order as the reader applies it; false when it makes the frame malformed.
bool ref_order(State& st, const dom::object& o, Expected& x) {
  ++x.updates;
  std::string_view cid, product, status, order_id, qty;
  for (const dom::key_value_pair kv : o) {
    if (kv.key == "client_order_id") cid = dom_text(kv.value);
    if (kv.key == "product_id") product = dom_text(kv.value);
    if (kv.key == "status") status = dom_text(kv.value);
    if (kv.key == "order_id") order_id = dom_text(kv.value);
    if (kv.key == "cumulative_quantity") qty = dom_text(kv.value);
  }
  if (!parse_client_order_id(cid).ok) return true;
  if (product.empty() || st.index.find(kVenue, product) < 0) return true;
  if (status.empty() || order_id.empty()) return false;
  return qty.empty() || static_cast<bool>(parse_decimal(qty));
}

bool ref_events(State& st, const dom::element& v, Expected& x) {
  dom::array events;
  if (v.get_array().get(events) != SUCCESS) return false;
  for (const dom::element e : events) {
    dom::object event;
    if (e.get_object().get(event) != SUCCESS) return false;
    for (const dom::key_value_pair kv : event) {
      if (kv.key != "orders") continue;
      dom::array orders;
      if (kv.value.get_array().get(orders) != SUCCESS) return false;
      for (const dom::element oe : orders) {
        dom::object o;
        if (oe.get_object().get(o) != SUCCESS || !ref_order(st, o, x)) return false;
      }
    }
  }
  return true;
}

void ref_root(State& st, const dom::object& root, Expected& x) {
  bool any = false;
  for (const dom::key_value_pair kv : root) {
    any = true;
    if (kv.key == "channel") {
      std::string_view c;
      if (kv.value.get_string().get(c) != SUCCESS) return void(x.malformed = true);
      x.channel = c;
      x.has_channel = true;
    } else if (kv.key == "message") {
      x.message = dom_text(kv.value);
    } else if (kv.key == "sequence_num") {
      uint64_t s = 0;
      if (!kv.value.is_uint64() || kv.value.get_uint64().get(s) != SUCCESS) {
        return void(x.malformed = true);
      }
      x.has_sequence = true;
      x.sequence = s;
    } else if (kv.key == "type") {
      if (dom_text(kv.value) == "error") x.error = true;
    } else if (kv.key == "events" && x.has_channel && x.channel == "user") {
      if (!ref_events(st, kv.value, x)) return void(x.malformed = true);
    }
  }
  if (!any) x.malformed = true;
}

void check_against_dom(State& st, std::string_view frame, const AdvUserFrame& r, uint64_t updates,
                       uint64_t table_full) {
  if (r.batch_full || st.feed->counters.table_full != table_full) return;
  if (frame.find('\\') != std::string_view::npos || frame.find("-0") != std::string_view::npos ||
      frame.substr(0, 3) == "\xEF\xBB\xBF") {
    return;
  }
  dom::element root_e;
  dom::object root;
  if (st.reference.parse(frame.data(), frame.size()).get(root_e) != SUCCESS ||
      root_e.get_object().get(root) != SUCCESS) {
    return;
  }
  Expected x;
  ref_root(st, root, x);
  QUOVIX_FUZZ_CHECK(st.feed->counters.order_updates - updates == x.updates);
  uint8_t outcome = kAdvUserNothing;
  if (x.malformed) {
    outcome = kAdvUserMalformed;
  } else if (x.error) {
    outcome = kAdvUserRefused;
  } else if (!x.has_channel) {
    outcome = kAdvUserMalformed;
  } else if (x.channel != "subscriptions" && x.channel != "heartbeats" && r.events != 0) {
    outcome = kAdvUserEvents;
  }
  QUOVIX_FUZZ_CHECK(r.outcome == outcome);
  if (outcome == kAdvUserMalformed) return;
  QUOVIX_FUZZ_CHECK(r.message == x.message);
  QUOVIX_FUZZ_CHECK(r.has_sequence == x.has_sequence && r.sequence == x.sequence);
  uint8_t control = x.error ? kAdvControlError : kAdvControlNone;
  if (!x.error && x.channel == "subscriptions") control = kAdvControlSubscriptions;
  if (!x.error && x.channel == "heartbeats") control = kAdvControlHeartbeat;
  QUOVIX_FUZZ_CHECK(r.control == control);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State st;
  const fuzz::Padded frame(data, size);
  AdvUserFeed& feed = *st.feed;
  AdvUserFrame& r = st.result;
  const std::size_t capacity = size % 5 == 0 ? kSmallCapacity : kAdvBatchBytes;

  std::memset(st.events, kPoison, kAdvBatchBytes);
  const uint64_t frames = feed.counters.frames;
  const uint64_t updates = feed.counters.order_updates;
  const uint64_t table_full = feed.counters.table_full;
  read_adv_user_frame(feed, frame.size(), frame.data(), kWallNs, kTsc, r, st.events, capacity);
  QUOVIX_FUZZ_CHECK(feed.counters.frames == frames + 1);
  QUOVIX_FUZZ_CHECK(r.outcome == kAdvUserEvents || r.outcome == kAdvUserNothing ||
                    r.outcome == kAdvUserMalformed || r.outcome == kAdvUserRefused);
  QUOVIX_FUZZ_CHECK(r.bytes == r.events * 128 && r.bytes <= capacity);
  QUOVIX_FUZZ_CHECK(fuzz::untouched(st.events, r.bytes, kAdvBatchBytes, kPoison));
  QUOVIX_FUZZ_CHECK(r.outcome != kAdvUserEvents || r.events != 0);
  QUOVIX_FUZZ_CHECK(r.outcome != kAdvUserMalformed || !r.has_sequence);
  QUOVIX_FUZZ_CHECK(feed.progress_count <= kAdvProgressLimit);
  for (uint32_t i = 0; i < r.events; ++i) {
    const uint8_t* ev = st.events + 128 * i;
    const uint8_t type = ev[4];
    QUOVIX_FUZZ_CHECK(type == 5 || type == 6 || type == 7 || type == 10);
    QUOVIX_FUZZ_CHECK(fuzz::load_at<uint32_t>(ev, 0) == 128 && ev[5] == 1 && ev[6] == kVenue && ev[7] == 0);
    const uint32_t instrument = fuzz::load_at<uint32_t>(ev, 8);
    QUOVIX_FUZZ_CHECK(instrument == 0 || instrument == 4);
    QUOVIX_FUZZ_CHECK(fuzz::load_at<int64_t>(ev, 40) == kWallNs && fuzz::load_at<uint64_t>(ev, 48) == kTsc);
    QUOVIX_FUZZ_CHECK(fuzz::load_at<uint64_t>(ev, 64) != 0);
    if (type == 6) {
      QUOVIX_FUZZ_CHECK(ev[120] <= 40);
    } else {
      QUOVIX_FUZZ_CHECK(ev[112] >= 1 && ev[112] <= 40);
    }
  }
  QUOVIX_FUZZ_CHECK(r.fill_check_count <= kAdvMaxFillChecks);
  QUOVIX_FUZZ_CHECK(!r.fill_checks_cut || r.fill_check_count == kAdvMaxFillChecks);
  for (uint32_t i = 0; i < r.fill_check_count; ++i) {
    const AdvFillCheck& c = r.fill_checks[i];
    QUOVIX_FUZZ_CHECK(c.client_order_id != 0 && c.cumulative > 0);
    QUOVIX_FUZZ_CHECK(c.instrument == 0 || c.instrument == 4);
    QUOVIX_FUZZ_CHECK(c.venue_order_id_len >= 1 && c.venue_order_id_len <= 40);
  }

  check_against_dom(st, frame.view(), r, updates, table_full);

  if (r.outcome == kAdvUserEvents && size > 1 && data[size - 1] == '}') {
    const fuzz::Padded cut(data, size - 1);
    read_adv_user_frame(feed, cut.size(), cut.data(), kWallNs, kTsc, r, st.events, kAdvBatchBytes);
    QUOVIX_FUZZ_CHECK(r.outcome == kAdvUserMalformed);
  }
  return 0;
}
