/*
 * Turns single JSON rows of Gate's private order, fill, position and balance data into fixed-size
 * binary events appended to the context's output batch, and reads an order reply into a plain
 * struct. Each row reader gathers the fields in whatever order they come, checks the required
 * ones, raises its counter, looks up the contract, makes sure of room and only then writes and
 * commits. ctx.used and ctx.count move together in orr_commit, so a row that ends early adds
 * nothing to the batch. The return value tells a malformed row, a consumed one (which may have
 * produced no event) and a full batch apart.
 */
#include "venues/gate/order_rows.hpp"

#include <cstring>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "venues/gate/row_values.hpp"

namespace quovix::venues::gate {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

constexpr std::size_t kOrrTextSlot = 40;
constexpr std::string_view kOrrTextPrefix = "t-qv";
// Four characters of prefix and twelve hex digits.
constexpr std::size_t kOrrTextLen = 16;
// The reference text of a funding event is cut here before it is cut to its slot.
constexpr std::size_t kOrrFundingRefMax = 63;

// ms x 1e6; 0 when the product leaves 64 bits.
int64_t orr_ns(int64_t ms) noexcept {
  int64_t ns = 0;
  // The largest time that fits is 9,223,372,036,854 ms.
  return __builtin_mul_overflow(ms, int64_t{1'000'000}, &ns) ? 0 : ns;
}

// The common head of a 128- or 256-byte event: header, venue time, receive stamps.
uint8_t* orr_start(GateDecodeContext& ctx, uint32_t length, EventType type, int32_t instrument,
                   int64_t time_ms) noexcept {
  // Writes at the batch's end without moving it: orr_room must have passed for the same length,
  // and the event counts only after orr_commit. Clearing the bytes first makes fields that a
  // reader leaves out read as 0.
  uint8_t* e = ctx.out + ctx.used;
  std::memset(e, 0, length);
  const EventHeader h{length, type, kEventVersion, ctx.venue, 0,
                      static_cast<uint32_t>(instrument)};
  std::memcpy(e, &h, sizeof h);
  event_store<int64_t>(e, kVenueTimeAt, orr_ns(time_ms));
  event_store<int64_t>(e, 40, ctx.recv_wall_ns);
  event_store<int64_t>(e, 48, ctx.recv_tsc);
  return e;
}

void orr_commit(GateDecodeContext& ctx, uint32_t length) noexcept {
  ctx.used += length;
  ctx.count += 1;
}

bool orr_room(GateDecodeContext& ctx, std::size_t length) noexcept {
  // used is compared with capacity first so that the subtraction cannot go below zero. A null
  // output buffer is counted as an overflow too.
  if (ctx.out != nullptr && ctx.used <= ctx.capacity && ctx.capacity - ctx.used >= length) {
    return true;
  }
  ++ctx.stats->overflow;
  return false;
}

// A text into a zero-padded slot, cut to it, with its length byte.
void orr_text(uint8_t* e, std::size_t at, std::size_t len_at, std::string_view text,
              std::size_t slot) noexcept {
  // The length goes into one byte, so a slot may not exceed 255. The rest of the slot is not
  // written here; its zeros come from orr_start. An empty view may hold a null pointer, hence the
  // test before memcpy.
  const std::size_t n = text.size() < slot ? text.size() : slot;
  if (n != 0) std::memcpy(e + at, text.data(), n);
  e[len_at] = static_cast<uint8_t>(n);
}

// The view points into the simdjson parser's string buffer and holds only until that parser starts
// on another document.
bool orr_string(od::value value, std::string_view& out) noexcept {
  return value.get_string().get(out) == SUCCESS;
}

// The client order id of a row's text; counted when the text carries none.
uint64_t orr_client_id(GateDecodeContext& ctx, std::string_view text) noexcept {
  // A foreign or missing text gives id 0, and the row goes on to be published with that id.
  const OrderText t = decode_order_text(text);
  if (!t.ok) ++ctx.stats->not_ours;
  return t.client_order_id;
}

// Without an instrument index, contracts come back as -1, which the row readers count as unknown.
int32_t orr_find(const GateDecodeContext& ctx, std::string_view contract) noexcept {
  return ctx.instruments == nullptr ? -1 : ctx.instruments->find(ctx.venue, contract);
}

// Finished this way, the venue ended the order itself; any other way it was cancelled.
bool orr_ended_by_venue(std::string_view finish_as) noexcept {
  constexpr std::string_view kByVenue[] = {"ioc",           "stp",        "reduce_only",
                                           "position_closed", "reduce_out", "liquidated",
                                           "auto_deleveraged"};
  // The match is exact, so an empty or unfamiliar word counts as a cancel.
  for (std::string_view w : kByVenue) {
    if (finish_as == w) return true;
  }
  return false;
}

}  // namespace

// Accepts exactly "t-qv" and twelve lowercase hex digits: "t-qv00000000002a" gives 42, while an
// uppercase "2A" at the end is refused. Twelve digits make 48 bits, so the shifts lose nothing.
OrderText decode_order_text(std::string_view text) noexcept {
  if (text.size() != kOrrTextLen || text.substr(0, kOrrTextPrefix.size()) != kOrrTextPrefix) {
    return {};
  }
  uint64_t v = 0;
  for (std::size_t i = kOrrTextPrefix.size(); i < kOrrTextLen; ++i) {
    const char c = text[i];
    uint64_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return {};
    }
    v = (v << 4) | d;
  }
  // Id 0 stands for "no id" in the default result, so a text of twelve zeros is refused as well.
  if (v == 0) return {};
  return {v, true};
}

// Fields that do not appear leave the reply as the caller set it, and a false return may leave it
// partly filled. scratch must hold the text of any 64-bit integer and live as long as the reply,
// since order_id may point into it; the other texts point into the parser's buffer.
bool read_order(od::object& order, GateTradeReply& reply, char* scratch) noexcept {
  for (auto field : order) {
    std::string_view key;
    od::value value;
    if (field.unescaped_key().get(key) != SUCCESS || field.value().get(value) != SUCCESS) {
      return false;
    }
    std::string_view s;
    if (key == "id") {
      int64_t id = 0;
      od::json_type type;
      // The id may be a string or an integer. An integer is written out into scratch; any other
      // kind, or a number outside int64, leaves order_id as it was.
      if (orr_string(value, s)) {
        reply.order_id = s;
      } else if (value.type().get(type) == SUCCESS && type == od::json_type::number &&
                 value.get_int64().get(id) == SUCCESS) {
        reply.order_id = {scratch, format_int(id, scratch)};
      }
    } else if (key == "id_string") {
      // Shares order_id with "id": when both are present, the one later in the text stays.
      if (orr_string(value, s)) reply.order_id = s;
    } else if (key == "text") {
      if (orr_string(value, s)) reply.text = s;
    } else if (key == "status") {
      // A status of another kind fails the whole reply, whereas a reply with no status at all
      // passes.
      if (!orr_string(value, s)) return false;
      reply.order_status = s;
    } else if (key == "finish_as") {
      if (orr_string(value, s)) reply.finish_as = s;
    } else if (key == "size") {
      if (!value_quantity(value, reply.size, reply.size_positive)) return false;
    } else if (key == "left") {
      // The side is taken from size alone, so the sign of left is dropped.
      bool positive = true;
      if (!value_quantity(value, reply.left, positive)) return false;
    } else if (key == "price") {
      // A price is always a string; a number here is not the reply this reader knows.
      if (!orr_string(value, s)) return false;
      const DecimalResult r = parse_decimal(s);
      if (r) reply.price = r.value();
    } else if (key == "create_time_ms") {
      int64_t ms = 0;
      if (value.get_int64().get(ms) == SUCCESS) reply.create_time_ms = ms;
    } else if (key == "create_time") {
      double seconds = 0.0;
      if (value.get_double().get(seconds) == SUCCESS) {
        const double ms = seconds * 1000.0;
        // Converting a double outside the int64 range is undefined behaviour, so the bounds come
        // before the cast; a NaN fails both comparisons. 1.5 seconds becomes 1500 ms. This field
        // and create_time_ms fill the same member, the later one in the text winning.
        if (ms > -9.2e18 && ms < 9.2e18) reply.create_time_ms = static_cast<int64_t>(ms);
      }
    }
  }
  return true;
}

// Publishes at most one event per row: an acknowledgement for an untouched open order, or an end
// for an order that finished unfilled or partly filled. Fills come from read_usertrades_row, so
// rows that only tell of a fill are counted as ignored.
int read_orders_row(GateDecodeContext& ctx, od::object& row) noexcept {
  std::string_view contract, order_id, text, status, finish_as, size_text, left_text;
  bool has_status = false;
  int64_t create_ms = 0, finish_ms = 0, update_time = 0;
  // These buffers are handed to value_text, and the views it returns are read after the loop, so
  // they are declared outside it.
  char id_buf[kIdTextBytes];
  char size_buf[kNumberTextBytes];
  char left_buf[kNumberTextBytes];
  for (auto field : row) {
    std::string_view key;
    od::value value;
    if (field.unescaped_key().get(key) != SUCCESS || field.value().get(value) != SUCCESS) {
      return kRowMalformed;
    }
    std::string_view s;
    if (key == "contract") {
      if (orr_string(value, s)) contract = s;
    } else if (key == "id") {
      order_id = value_text(value, id_buf, sizeof id_buf);
    } else if (key == "id_string") {
      if (orr_string(value, s)) order_id = s;
    } else if (key == "text") {
      if (orr_string(value, s)) text = s;
    } else if (key == "status") {
      // has_status keeps a missing status, which makes the row malformed, apart from an unknown
      // word, which is only ignored.
      has_status = orr_string(value, s);
      status = has_status ? s : std::string_view{};
    } else if (key == "finish_as") {
      if (orr_string(value, s)) finish_as = s;
    } else if (key == "size") {
      size_text = value_text(value, size_buf, sizeof size_buf);
    } else if (key == "left") {
      left_text = value_text(value, left_buf, sizeof left_buf);
    } else if (key == "create_time_ms") {
      create_ms = value_int(value, 0);
    } else if (key == "finish_time_ms") {
      finish_ms = value_int(value, 0);
    } else if (key == "update_time") {
      update_time = value_int(value, 0);
    }
  }
  int64_t size = 0, left = 0;
  bool size_positive = true, left_positive = true;
  if (contract.empty() || order_id.empty() || !has_status ||
      !signed_decimal(size_text, size, size_positive) ||
      !signed_decimal(left_text, left, left_positive)) {
    return kRowMalformed;
  }
  ++ctx.stats->orders;
  const int32_t instrument = orr_find(ctx, contract);
  if (instrument < 0) {
    ++ctx.stats->unknown_contract;
    return kRowConsumed;
  }
  const uint64_t client_id = orr_client_id(ctx, text);
  // Zero means the field was absent: the update time is preferred, then the finish time, then the
  // frame's own time.
  const int64_t event_ms = update_time != 0 ? update_time : finish_ms != 0 ? finish_ms : ctx.time_ms;

  EventType type;
  int64_t time_ms = event_ms;
  // left equal to size means nothing has filled. With size 5, left 5 is acknowledged at its
  // creation time, while left 3 falls through to the ignored branch.
  if (status == "open" && finish_as.empty() && left == size) {
    type = EventType::OrderAck;
    if (create_ms != 0) time_ms = create_ms;
  } else if (status == "finished" && (finish_as == "filled" || left == 0)) {
    // The fill rows carry it.
    ++ctx.stats->ignored;
    return kRowConsumed;
  } else if (status == "finished") {
    // "ioc" or "reduce_only" gives OrderStatus, "cancelled" gives OrderCanceled.
    type = orr_ended_by_venue(finish_as) ? EventType::OrderStatus : EventType::OrderCanceled;
  } else {
    // A partly filled open order, or a status this reader does not know.
    ++ctx.stats->ignored;
    return kRowConsumed;
  }
  if (!orr_room(ctx, kEventBytes)) return kRowBatchFull;
  uint8_t* e = orr_start(ctx, kEventBytes, type, instrument, time_ms);
  event_store<uint64_t>(e, kAckClientIdAt, client_id);
  orr_text(e, kAckVenueIdAt, kAckVenueIdLenAt, order_id, kOrrTextSlot);
  if (type != EventType::OrderAck) {
    // The quantity filled before the end: size 10 with left 4 stores 6. A left above size stores
    // 0, not a negative quantity.
    event_store<int64_t>(e, kCanceledLateQtyAt, size > left ? size - left : 0);
  }
  orr_commit(ctx, kEventBytes);
  return kRowConsumed;
}

// Publishes one fill per row. Contract, both ids, size and price are required; text, role and fee
// may be missing, and the fill then carries client id 0, Taker and fee 0.
int read_usertrades_row(GateDecodeContext& ctx, od::object& row) noexcept {
  std::string_view contract, order_id, trade_id, text, role, size_text, price_text, fee_text;
  int64_t create_ms = 0;
  char order_buf[kIdTextBytes];
  char trade_buf[kIdTextBytes];
  char size_buf[kNumberTextBytes];
  char fee_buf[kNumberTextBytes];
  for (auto field : row) {
    std::string_view key;
    od::value value;
    if (field.unescaped_key().get(key) != SUCCESS || field.value().get(value) != SUCCESS) {
      return kRowMalformed;
    }
    std::string_view s;
    if (key == "contract") {
      if (orr_string(value, s)) contract = s;
    } else if (key == "order_id") {
      order_id = value_text(value, order_buf, sizeof order_buf);
    } else if (key == "id") {
      trade_id = value_text(value, trade_buf, sizeof trade_buf);
    } else if (key == "create_time_ms") {
      create_ms = value_int(value, 0);
    } else if (key == "text") {
      if (orr_string(value, s)) text = s;
    } else if (key == "role") {
      if (orr_string(value, s)) role = s;
    } else if (key == "size") {
      size_text = value_text(value, size_buf, sizeof size_buf);
    } else if (key == "price") {
      if (orr_string(value, s)) price_text = s;
    } else if (key == "fee") {
      fee_text = value_text(value, fee_buf, sizeof fee_buf);
    }
  }
  int64_t qty = 0;
  bool buy = true;
  // signed_decimal splits the size into a quantity and a direction: "-3" gives qty 3 and buy
  // false, hence side 1 below.
  if (contract.empty() || order_id.empty() || trade_id.empty() || price_text.empty() ||
      !signed_decimal(size_text, qty, buy)) {
    return kRowMalformed;
  }
  ++ctx.stats->user_trades;
  const int32_t instrument = orr_find(ctx, contract);
  if (instrument < 0) {
    ++ctx.stats->unknown_contract;
    return kRowConsumed;
  }
  // Parsed only after the contract is known, so a bad price on an unknown contract is counted as
  // unknown and not as malformed.
  const DecimalResult price = parse_decimal(price_text);
  if (!price) return kRowMalformed;
  const uint64_t client_id = orr_client_id(ctx, text);
  if (!orr_room(ctx, kFillEventBytes)) return kRowBatchFull;
  int64_t fee = 0;
  if (!fee_text.empty()) {
    // A fee that cannot be read leaves 0 and does not hold back the fill, unlike the price, which
    // has to parse.
    const DecimalResult r = parse_decimal_rounded(fee_text);
    if (r) fee = r.value();
  }
  FillFields fill;
  fill.client_order_id = ClientOrderId{client_id};
  // Both ids may point into this function's buffers, so the fill must be written out before it
  // returns.
  fill.venue_order_id = order_id;
  fill.trade_id = trade_id;
  fill.side = buy ? 0 : 1;
  fill.price = price.value();
  fill.qty = qty;
  fill.fee = fee;
  fill.liquidity = role == "maker" ? FillLiquidity::Maker : FillLiquidity::Taker;
  const StreamStamp at{ctx.venue, static_cast<uint32_t>(instrument),
                       orr_ns(create_ms != 0 ? create_ms : ctx.time_ms), ctx.recv_wall_ns,
                       static_cast<uint64_t>(ctx.recv_tsc)};
  write_fill_event(ctx.out + ctx.used, at, fill);
  orr_commit(ctx, kFillEventBytes);
  return kRowConsumed;
}

// Publishes the row's position as an absolute report. A size of zero is not filtered out, so a
// closed position is reported as 0.
int read_positions_row(GateDecodeContext& ctx, od::object& row) noexcept {
  std::string_view contract, mode, size_text, entry_text;
  int64_t time_ms = 0;
  char size_buf[kNumberTextBytes];
  char entry_buf[kNumberTextBytes];
  for (auto field : row) {
    std::string_view key;
    od::value value;
    if (field.unescaped_key().get(key) != SUCCESS || field.value().get(value) != SUCCESS) {
      return kRowMalformed;
    }
    std::string_view s;
    if (key == "contract") {
      if (orr_string(value, s)) contract = s;
    } else if (key == "mode") {
      if (orr_string(value, s)) mode = s;
    } else if (key == "size") {
      size_text = value_text(value, size_buf, sizeof size_buf);
    } else if (key == "entry_price") {
      entry_text = value_text(value, entry_buf, sizeof entry_buf);
    } else if (key == "time_ms") {
      time_ms = value_int(value, 0);
    }
  }
  int64_t size = 0;
  bool positive = true;
  if (contract.empty() || !signed_decimal(size_text, size, positive)) return kRowMalformed;
  ++ctx.stats->positions;
  // Only single-mode positions are traded; the other mode's rows are not this account's book.
  if (!mode.empty() && mode != "single") {
    ++ctx.stats->dual_mode_positions;
    return kRowConsumed;
  }
  const int32_t instrument = orr_find(ctx, contract);
  if (instrument < 0) {
    ++ctx.stats->unknown_contract;
    return kRowConsumed;
  }
  if (!orr_room(ctx, kEventBytes)) return kRowBatchFull;
  // A missing or unreadable entry price does not stop the report; it is stored as 0.
  const DecimalResult entry = parse_decimal(entry_text);
  uint8_t* e = orr_start(ctx, kEventBytes, EventType::PositionReport, instrument,
                         time_ms != 0 ? time_ms : ctx.time_ms);
  // Long is positive and short negative: a size of "-3" is stored as minus 3.
  event_store<int64_t>(e, kPositionReportQtyAt, positive ? size : -size);
  event_store<int64_t>(e, kPositionReportPriceAt, entry ? entry.value() : 0);
  orr_commit(ctx, kEventBytes);
  return kRowConsumed;
}

// Flags that balances changed for each well-formed row, and publishes an event only for funding
// payments on a known contract.
int read_balances_row(GateDecodeContext& ctx, od::object& row) noexcept {
  std::string_view type, text, currency, change;
  int64_t time_ms = 0;
  char change_buf[kNumberTextBytes];
  for (auto field : row) {
    std::string_view key;
    od::value value;
    if (field.unescaped_key().get(key) != SUCCESS || field.value().get(value) != SUCCESS) {
      return kRowMalformed;
    }
    std::string_view s;
    if (key == "type") {
      if (orr_string(value, s)) type = s;
    } else if (key == "text") {
      if (orr_string(value, s)) text = s;
    } else if (key == "currency") {
      if (orr_string(value, s)) currency = s;
    } else if (key == "change") {
      change = value_text(value, change_buf, sizeof change_buf);
    } else if (key == "time_ms") {
      time_ms = value_int(value, 0);
    }
  }
  ++ctx.stats->balances;
  // Set before the type test, so fees, transfers and other changes raise it as well.
  ctx.balances_changed = true;
  if (type != "fund" || change.empty()) return kRowConsumed;
  // The contract is the text before the first colon. Without a colon find returns npos, and substr
  // then takes the whole text.
  const std::size_t colon = text.find(':');
  const int32_t instrument = orr_find(ctx, text.substr(0, colon));
  if (instrument < 0) {
    ++ctx.stats->unknown_contract;
    return kRowConsumed;
  }
  const DecimalResult amount = parse_decimal(change);
  // A change that does not parse consumes the row with no event, and funding_payments is not
  // raised.
  if (!amount) return kRowConsumed;
  if (!orr_room(ctx, kEventBytes)) return kRowBatchFull;
  const int64_t ms = time_ms != 0 ? time_ms : ctx.time_ms;
  // The venue gives a funding payment no id: its time and text make one.
  char ref[kIntMaxChars + 1 + kOrrFundingRefMax];
  // Time 1700000000000 with text "BTC_USDT" makes "1700000000000:BTC_USDT". The same payment read
  // again gets the same id, and a later one on that contract gets another. When the row has no
  // time the frame's time goes in, so the id then depends on the frame.
  std::size_t n = format_int(ms, ref);
  ref[n++] = ':';
  // At least kOrrFundingRefMax characters remain here, so this cut cannot drop anything that the
  // final cut to 63 would have kept.
  const std::size_t room = sizeof ref - n;
  const std::size_t k = text.size() < room ? text.size() : room;
  std::memcpy(ref + n, text.data(), k);
  n += k;
  std::string_view asset = currency;
  // A row without a currency takes the instrument's settlement currency; the index is checked
  // against the table's bound before it is used.
  if (asset.empty() && ctx.instrument_table != nullptr &&
      static_cast<uint32_t>(instrument) < kMaxInstruments) {
    asset = ctx.instrument_table->instruments[instrument].settlement_currency();
  }
  FundingFields f;
  f.amount = amount.value();
  f.funding_id = std::string_view(ref, n < kOrrFundingRefMax ? n : kOrrFundingRefMax);
  f.asset = asset;
  f.time_ms = ms;
  // This event is built by write_funding_event and not by orr_start. The receive stamps are not
  // among its arguments, so they are stored afterwards, at the offsets orr_start uses.
  uint8_t* e = ctx.out + ctx.used;
  write_funding_event(e, VenueId{ctx.venue}, InstrumentId{static_cast<uint32_t>(instrument)}, f,
                      false);
  event_store<int64_t>(e, kVenueTimeAt, orr_ns(ms));
  event_store<int64_t>(e, 40, ctx.recv_wall_ns);
  event_store<int64_t>(e, 48, ctx.recv_tsc);
  ++ctx.stats->funding_payments;
  orr_commit(ctx, kEventBytes);
  return kRowConsumed;
}

}  // namespace quovix::venues::gate
