/*
 * Turns a user-stream frame into engine events written back to back in the caller's buffer.
 * dispatch_user_event unwraps the frame, reads its kind and hands the inner object to the mapper
 * for that kind; other kinds are counted as ignored. The balance mapper writes as it reads, so a
 * frame that proves bad half way may leave bytes in the buffer, and the zero count of the result
 * is what keeps them from being published. collect_assets builds the asset list that a parser
 * copies when it is constructed.
 */
#include "venues/binance/user_events.hpp"

#include <cstring>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/text.hpp"
#include "quovix/venues/events/user_event_layout.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"
#include "quovix/venues/text/json_read.hpp"

namespace quovix::venues::binance {
namespace {

using json::Got;
namespace od = simdjson::ondemand;

constexpr int64_t kEventNsPerMs = 1'000'000;
using simdjson::SUCCESS;

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Takes explicit lengths, so the frame needs no terminating zero.
bool has_bytes(const char* text, std::size_t len, std::string_view what) noexcept {
  return ::memmem(text, len, what.data(), what.size()) != nullptr;
}

}  // namespace

void collect_assets(AssetList& list, const InstrumentTable& table, uint8_t venue) {
  list.clear();
  auto add = [&list](std::string_view code) {
    if (code.empty() || code.size() > sizeof(AssetEntry::code)) return;
    // An asset shared by several instruments is listed once: BTCUSDT and ETHUSDT give BTC, USDT,
    // ETH.
    if (find_asset(list.data(), list.size(), code) != nullptr) return;
    AssetEntry e{};
    std::memcpy(e.code, code.data(), code.size());
    e.len = static_cast<uint8_t>(code.size());
    list.push_back(e);
  };
  // The count is capped so that the loop cannot run past the instrument array.
  const uint32_t n = table.count < kMaxInstruments ? table.count : kMaxInstruments;
  for (uint32_t i = 0; i < n; ++i) {
    const Instrument& ins = table.instruments[i];
    if (ins.venue != venue) continue;
    add(ins.base_view());
    add(ins.quote_view());
  }
}

UserEventParser::UserEventParser(od::parser& json, const InstrumentIndex& symbols,
                                 const InstrumentTable& table, uint8_t venue, uint8_t lookup_venue,
                                 const AssetList* assets, std::string venue_name)
    : json_(&json),
      symbols_(&symbols),
      table_(&table),
      venue_(venue),
      lookup_venue_(lookup_venue),
      has_assets_(assets != nullptr),
      venue_name_(std::move(venue_name)) {
  // The list is copied, so later changes to the caller's list are not seen here. The JSON parser,
  // symbol index and table are kept by pointer and must outlive this object. has_assets_ records
  // whether a list was given, even an empty one.
  if (assets != nullptr) assets_ = *assets;
}

UserEventResult UserEventParser::count_malformed(UserEventResult result) noexcept {
  ++stats_.malformed;
  result.status = UserEventStatus::Malformed;
  result.count = 0;
  return result;
}

UserEventResult UserEventParser::count_ignored(UserEventResult result) noexcept {
  ++stats_.ignored;
  result.status = UserEventStatus::NotHandled;
  result.count = 0;
  return result;
}

UserEventResult UserEventParser::dispatch_user_event(const char* text, std::size_t len,
                                                     int64_t receive_ns, uint64_t receive_tsc,
                                                     uint8_t* buffer) noexcept {
  ++stats_.frames;
  // Skips a UTF-8 byte order mark. The end of the text stays where it was, so the padding behind
  // it is still valid: 103 bytes become the last 100.
  if (len >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    len -= 3;
  }
  std::size_t i = 0;
  while (i < len && is_blank(text[i])) ++i;
  // The index only detects a frame of nothing but blanks; the text itself is not advanced past
  // leading ones.
  if (i == len || !json::braced(text, len)) return count_malformed({});
  od::document doc;
  // Parses in place without a copy, on the caller's promise of readable bytes behind the frame.
  if (json_->iterate(simdjson::padded_string_view(text, len, len + json::kPadding)).get(doc) !=
      SUCCESS) {
    return count_malformed({});
  }
  od::object root;
  if (doc.get_object().get(root) != SUCCESS) return count_malformed({});

  // The WebSocket API subscription wraps the event in "event", the combined stream in
  // "data"; the listen-key stream sends it bare.
  od::object* event = &root;
  // Declared outside the branch because event may point to it until the mapper returns.
  od::object inner;
  od::value wrapped;
  // Keys are matched on their raw bytes: a text without them has no such member, and the
  // bare event need not be walked twice to learn it.
  Got g = has_bytes(text, len, "\"event\"") ? json::find(root, "event", wrapped) : Got::Missing;
  if (g == Got::Missing && has_bytes(text, len, "\"data\"")) g = json::find(root, "data", wrapped);
  if (g == Got::Broken) return count_malformed({});
  if (g == Got::Yes) {
    if (wrapped.get_object().get(inner) != SUCCESS) return count_malformed({});
    event = &inner;
  }

  std::string_view kind;
  g = json::text(*event, "e", kind);
  if (g == Got::Broken) return count_malformed({});
  // A readable object without a usable kind is ignored rather than counted as malformed.
  if (g != Got::Yes) return count_ignored({});
  if (kind == "executionReport")
    return map_execution_report(*event, receive_ns, receive_tsc, buffer);
  if (kind == "outboundAccountPosition") {
    return map_account_position(*event, receive_ns, receive_tsc, buffer);
  }
  return count_ignored({});
}

UserEventResult UserEventParser::map_account_position(od::object& event, int64_t receive_ns,
                                                      uint64_t receive_tsc,
                                                      uint8_t* buffer) noexcept {
  int64_t event_ms = 0;
  if (json::int64(event, "E", event_ms) != Got::Yes) return count_malformed({});
  int64_t event_ns = 0;
  // Guards the scaling to nanoseconds: the largest time that fits is 9223372036854 ms.
  if (__builtin_mul_overflow(event_ms, kEventNsPerMs, &event_ns)) return count_malformed({});
  int64_t update_ms = event_ms;
  const Got u = json::int64(event, "u", update_ms);
  if (u == Got::Broken) return count_malformed({});
  // The update time is optional; without it the event time stands in, whatever the failed lookup
  // left in the variable.
  if (u != Got::Yes) update_ms = event_ms;
  int64_t update_ns = 0;
  if (__builtin_mul_overflow(update_ms, kEventNsPerMs, &update_ns)) return count_malformed({});
  (void)update_ns;

  od::value list;
  od::array balances;
  if (json::find(event, "B", list) != Got::Yes || list.get_array().get(balances) != SUCCESS) {
    return count_malformed({});
  }
  std::size_t used = 0;
  uint32_t count = 0;
  uint32_t positions = 0;
  uint32_t balance_rows = 0;
  const uint32_t instruments = table_->count < kMaxInstruments ? table_->count : kMaxInstruments;
  for (auto element : balances) {
    od::value v;
    od::object b;
    // One bad row rejects the whole frame, rows already written included, so the engine never gets
    // half an account update.
    if (element.get(v) != SUCCESS || v.get_object().get(b) != SUCCESS) return count_malformed({});
    std::string_view asset, free_text, locked_text;
    if (json::text(b, "a", asset) != Got::Yes || json::text(b, "f", free_text) != Got::Yes ||
        json::text(b, "l", locked_text) != Got::Yes) {
      return count_malformed({});
    }
    const ParsedValue free = parse_fixed8(free_text);
    const ParsedValue locked = parse_fixed8(locked_text);
    int64_t total = 0;
    // Free and locked can each fit while their sum does not, so the addition is checked too.
    if (!free.ok || !locked.ok || __builtin_add_overflow(free.value, locked.value, &total)) {
      return count_malformed({});
    }
    if (has_assets_) {
      if (const AssetEntry* code = find_asset(assets_.data(), assets_.size(), asset)) {
        // The buffer holds every row a frame of distinct assets can give; only a frame
        // that repeats assets can pass it, and none of it is published then.
        if (used + kEventBytes > kUserEventBufferBytes) return count_malformed({});
        BalanceRecord row;
        make_venue_event(row, VenueId{venue_}, std::string_view(code->code, code->len),
                         BalanceValues{free.value, locked.value, total, total, 0, 0, false},
                         update_ms, 0);
        stamp_receipt(&row, receive_ns, receive_tsc);
        std::memcpy(buffer + used, &row, sizeof row);
        used += kEventBytes;
        ++count;
        ++balance_rows;
      }
    }
    // Each instrument with this asset as its base gets its own event with the full total. With 1.5
    // free and 0.5 locked BTC, BTCUSDT and BTCUSDC both report 2.0; an asset that is only a quote
    // gives no position.
    for (uint32_t i = 0; i < instruments; ++i) {
      const Instrument& ins = table_->instruments[i];
      if (ins.venue != venue_ || !iequals(ins.base_view(), asset)) continue;
      if (used + kEventBytes > kUserEventBufferBytes) return count_malformed({});
      const StreamStamp at{venue_, ins.id, event_ns, receive_ns, receive_tsc};
      write_position_event(buffer + used, at, total, 0);
      used += kEventBytes;
      ++count;
      ++positions;
    }
  }
  // Counters move only after the whole list has been read, so a rejected frame adds nothing to
  // them.
  stats_.asset_balances += balance_rows;
  if (positions != 0) ++stats_.position_updates;
  // A valid frame may hold no asset of interest, for instance an empty balance list; that is not
  // an error.
  if (count == 0) return UserEventResult{UserEventStatus::NotHandled, 0};
  return UserEventResult{UserEventStatus::Events, count};
}

}  // namespace quovix::venues::binance
