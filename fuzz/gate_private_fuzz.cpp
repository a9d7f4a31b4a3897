// Gate trade-channel replies (parse_trade_reply) and private-connection frames
// (parse_private_frame) on arbitrary text. Any frame is read or refused without a crash.
//
// Private frames: the frame is counted; nothing is written past the capacity handed over;
// the events lie back to back, each of its reader's type and length, with lengths adding
// up to the result's bytes and types that fit the result's private kind; a result without
// events has no bytes, and a malformed one asks for a reconcile; a frame that gives events
// gives none once cut short. Where a simdjson DOM reading shows an object with plain keys,
// a "request_id" member makes it an API reply.
//
// Trade replies: the result is 0, 1 or 2; without a string "request_id" the caller's rate
// presets stand; a frame that decodes does not once cut short. Where a DOM reading is
// plain (no key twice in the members read, no escapes, header integers that the DOM holds
// as 64-bit integers), the result follows from it, and a decoded reply has the DOM's
// request_id, ack, status, rate members (the later reset spelling standing), ok and label.
//
// The first input byte: bit 0 picks the decoder (0 private frame, 1 trade reply), bits 1-3
// the event buffer's capacity. The rest is the frame.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/gate/private_frames.hpp"

using namespace quovix;
using namespace quovix::venues::gate;

namespace {

namespace dom = simdjson::dom;
using fuzz::unique_keys;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 9;
constexpr int64_t kWallNs = 1'700'000'000'000'000'009;
constexpr int64_t kTsc = 99;
constexpr std::size_t kArena = kEventBufferBytes + 256;
constexpr uint8_t kPoison = 0xA5;

struct State {
  State() {
    (void)index.insert(kVenue, 0, "BTC_USDT");
    (void)index.insert(kVenue, 1, "ETH_USDT");
    Instrument& ins = table->instruments[0];
    std::memcpy(ins.quote, "USDT", 4);
    ins.quote_len = 4;
    decoder = std::make_unique<PrivateFrameDecoder>(&index, table.get(), kVenue);
  }
  InstrumentIndex index;
  std::unique_ptr<InstrumentTable> table = std::make_unique<InstrumentTable>();
  std::unique_ptr<PrivateFrameDecoder> decoder;
  simdjson::ondemand::parser trade_parser{kPrivateFrameMaxBytes};
  dom::parser reference;
  uint8_t* events = static_cast<uint8_t*>(::operator new (kArena, std::align_val_t{64}));
};

template <class T>
T at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

std::size_t capacity_of(uint8_t b) {
  constexpr std::size_t kCapacities[8] = {kEventBufferBytes, kEventBufferBytes - 64, 128, 256,
                                          255, 0, 384 + 64, 127};
  return kCapacities[(b >> 1) & 7];
}

bool trailing_blank(std::string_view s) {
  const char c = s.empty() ? '\0' : s.back();
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

bool kind_fits(uint8_t kind, uint8_t type) {
  switch (kind) {
    case kPrivateOrdersOrBalances:
      return type == 5 || type == 7 || type == 10 || type == 27;
    case kPrivateUserTrades:
      return type == 9;
    case kPrivatePositions:
      return type == 11;
    default:
      return false;
  }
}

void check_events(const State& s, std::size_t capacity, const GateDecodeResult& r) {
  QUOVIX_FUZZ_CHECK(r.bytes != 0 && r.bytes <= capacity && r.count >= 1);
  std::size_t off = 0;
  for (uint32_t i = 0; i < r.count; ++i) {
    QUOVIX_FUZZ_CHECK(off + 128 <= r.bytes);
    const uint8_t* e = s.events + off;
    const uint32_t length = at<uint32_t>(e, 0);
    const uint8_t type = e[4];
    QUOVIX_FUZZ_CHECK(length == (type == 9 ? 256u : 128u));
    QUOVIX_FUZZ_CHECK(kind_fits(r.private_kind, type));
    QUOVIX_FUZZ_CHECK(e[5] == 1 && e[6] == kVenue && e[7] == 0);
    QUOVIX_FUZZ_CHECK(at<uint32_t>(e, 8) <= 1);
    QUOVIX_FUZZ_CHECK(at<int64_t>(e, 40) == kWallNs && at<int64_t>(e, 48) == kTsc);
    off += length;
  }
  QUOVIX_FUZZ_CHECK(off == r.bytes);
}

void check_untouched(const State& s, std::size_t from) {
  for (std::size_t i = from; i < kArena; ++i) QUOVIX_FUZZ_CHECK(s.events[i] == kPoison);
}

GateDecodeResult feed_private(State& s, const fuzz::Padded& frame, std::size_t capacity) {
  std::memset(s.events, kPoison, kArena);
  return parse_private_frame(*s.decoder, frame.size(), frame.data(), kWallNs, kTsc, s.events,
                             capacity);
}

void fuzz_private(State& s, const fuzz::Padded& frame, std::size_t capacity) {
  const GateFeedStats before = s.decoder->stats;
  const GateDecodeResult r = feed_private(s, frame, capacity);
  const GateFeedStats& after = s.decoder->stats;
  QUOVIX_FUZZ_CHECK(after.frames == before.frames + 1);
  QUOVIX_FUZZ_CHECK(r.status <= kDecodeVenueError && r.status != kDecodeUnknownContract);
  if (r.status == kDecodeMalformed) {
    QUOVIX_FUZZ_CHECK(after.malformed == before.malformed + 1 && r.reconcile_wanted);
  }
  if (r.status == kDecodeOverflow) QUOVIX_FUZZ_CHECK(r.reconcile_wanted);
  if (r.status != kDecodeEvents) {
    QUOVIX_FUZZ_CHECK(r.bytes == 0 && r.count == 0);
    check_untouched(s, capacity);
  } else {
    check_events(s, capacity, r);
    check_untouched(s, capacity);
    // A malformed row or a full buffer ends the walk and keeps what came before.
    QUOVIX_FUZZ_CHECK(r.reconcile_wanted == (after.malformed != before.malformed ||
                                             after.overflow != before.overflow));
    if (frame.size() > 1) {
      const fuzz::Padded cut(reinterpret_cast<const uint8_t*>(frame.data()), frame.size() - 1);
      const GateDecodeResult c = feed_private(s, cut, capacity);
      QUOVIX_FUZZ_CHECK(c.status != kDecodeEvents || trailing_blank(frame.view()));
    }
  }

  if (r.status == kDecodeMalformed || frame.view().find('\\') != std::string_view::npos) return;
  dom::element doc;
  dom::object root;
  if (s.reference.parse(frame.data(), frame.size(), false).get(doc) != SUCCESS ||
      doc.get_object().get(root) != SUCCESS || !unique_keys(root)) {
    return;
  }
  dom::element id;
  if (root["request_id"].get(id) == SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.status == kDecodeNothing && r.envelope == EnvelopeKind::ApiReply);
  } else {
    QUOVIX_FUZZ_CHECK(r.envelope != EnvelopeKind::ApiReply ||
                      fuzz::text_or_empty(root, "event") == "api");
  }
}

// A header integer the DOM way; false when the DOM holds a number the reference leaves
// alone (a double, or an integer past what the decoder reads, which makes it refuse the
// reply: past_range).
bool ref_header_int(dom::element e, int64_t& out, bool& past_range) {
  if (e.is_int64()) {
    out = int64_t(e);
    // The integer reader's range stops one short of it.
    if (out == std::numeric_limits<int64_t>::min()) past_range = true;
    return true;
  }
  if (e.is_uint64()) {
    past_range = true;
    return true;
  }
  if (e.is_number()) return false;
  out = -1;
  std::string_view t;
  if (e.get_string().get(t) == SUCCESS) {
    const DecimalResult r = parse_int(t);
    if (r) out = r.value();
  }
  return true;
}

// The header members in document order; false when the reference cannot say.
struct RefHeader {
  int64_t status = 0;
  int64_t limit = -1;
  int64_t remaining = -1;
  int64_t reset = -1;
  bool past_range = false;
};

bool ref_header(const dom::object& header, RefHeader& h) {
  if (!unique_keys(header)) return false;
  for (const dom::key_value_pair m : header) {
    int64_t* field = nullptr;
    int64_t ignored = 0;
    if (m.key == "status") {
      field = &h.status;
    } else if (m.key == "x_gate_ratelimit_limit") {
      field = &h.limit;
    } else if (m.key == "x_gate_ratelimit_requests_remain") {
      field = &h.remaining;
    } else if (m.key == "x_gat_ratelimit_reset_timestamp" ||
               m.key == "x_gate_ratelimit_reset_timestamp") {
      field = &h.reset;
    } else if (m.key == "response_time") {
      field = &ignored;
    } else {
      continue;
    }
    if (!ref_header_int(m.value, *field, h.past_range)) return false;
  }
  if (h.status < std::numeric_limits<int32_t>::min() || h.status > std::numeric_limits<int32_t>::max()) {
    h.status = -1;
  }
  return true;
}

void fuzz_trade(State& s, const fuzz::Padded& frame) {
  GateTradeChannelReply reply;
  const int result = parse_trade_reply(s.trade_parser, frame.size(), frame.data(), reply);
  QUOVIX_FUZZ_CHECK(result == kTradeReplyDecoded || result == kTradeReplyDropped ||
                    result == kTradeReplyMalformed);
  if (result == kTradeReplyDecoded) {
    QUOVIX_FUZZ_CHECK(!reply.ok || reply.label.empty());
    if (frame.size() > 1) {
      const fuzz::Padded cut(reinterpret_cast<const uint8_t*>(frame.data()), frame.size() - 1);
      GateTradeChannelReply again;
      const int c = parse_trade_reply(s.trade_parser, cut.size(), cut.data(), again);
      QUOVIX_FUZZ_CHECK(c != kTradeReplyDecoded || trailing_blank(frame.view()));
    }
    // The cut reading reused the parser: read the whole frame again for the views.
    QUOVIX_FUZZ_CHECK(parse_trade_reply(s.trade_parser, frame.size(), frame.data(), reply) ==
                      kTradeReplyDecoded);
  }

  if (frame.view().find('\\') != std::string_view::npos) return;
  dom::element doc;
  if (s.reference.parse(frame.data(), frame.size(), false).get(doc) != SUCCESS) return;
  dom::object root;
  if (doc.get_object().get(root) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(result == kTradeReplyMalformed);
    return;
  }
  if (!unique_keys(root)) return;
  std::string_view request_id;
  if (fuzz::text(root, "request_id", request_id) != fuzz::Has::Text) {
    QUOVIX_FUZZ_CHECK(result == kTradeReplyDropped);
    QUOVIX_FUZZ_CHECK(reply.rate_limit == -1 && reply.rate_remaining == -1 &&
                      reply.rate_reset_ms == -1);
    return;
  }
  bool ack = false;
  (void)root["ack"].get_bool().get(ack);

  RefHeader h;
  dom::object header;
  if (root["header"].get_object().get(header) == SUCCESS && !ref_header(header, h)) return;
  if (h.past_range) {
    QUOVIX_FUZZ_CHECK(result == kTradeReplyMalformed);
    return;
  }
  const int64_t status = h.status;

  dom::object data;
  const bool has_data = root["data"].get_object().get(data) == SUCCESS;
  bool errs = false;
  std::string_view label;
  bool order_read = false;
  if (has_data) {
    if (!unique_keys(data)) return;
    dom::element e;
    if (data["errs"].get(e) == SUCCESS && !e.is_null()) {
      errs = true;
      label = "UNKNOWN";
      dom::object eo;
      if (e.get_object().get(eo) == SUCCESS) {
        if (!unique_keys(eo)) return;
        std::string_view l;
        if (fuzz::text(eo, "label", l) == fuzz::Has::Text) label = l;
      }
    }
    dom::object order;
    order_read = !ack && data["result"].get_object().get(order) == SUCCESS;
  }
  // The order reader decides on the order object alone: whatever it says, the rest of the
  // reply is plain.
  if (result == kTradeReplyMalformed) {
    QUOVIX_FUZZ_CHECK(order_read);
    return;
  }
  QUOVIX_FUZZ_CHECK(result == kTradeReplyDecoded);
  QUOVIX_FUZZ_CHECK(reply.request_id == request_id);
  QUOVIX_FUZZ_CHECK(reply.ack == ack);
  QUOVIX_FUZZ_CHECK(reply.status == status);
  QUOVIX_FUZZ_CHECK(reply.rate_limit == h.limit && reply.rate_remaining == h.remaining &&
                    reply.rate_reset_ms == h.reset);
  QUOVIX_FUZZ_CHECK(reply.label == label);
  const bool ok = has_data ? !errs && (status == 0 || (status >= 200 && status <= 299)) : ack;
  QUOVIX_FUZZ_CHECK(reply.ok == ok);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State s;
  if (size == 0) return 0;
  const fuzz::Padded frame(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    fuzz_private(s, frame, capacity_of(data[0]));
  } else {
    fuzz_trade(s, frame);
  }
  return 0;
}
