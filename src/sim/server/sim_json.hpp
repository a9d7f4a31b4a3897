#pragma once
// The simulator's JSON answers, written field by field into a growing string. Decimals
// are 1e-8 integers written with exactly 8 fraction digits; no spaces anywhere.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quovix::sim::server {

// One object being written: the separating "," goes before every key but the first.
struct JsonObject {
  std::string& out;
  bool first = true;

  explicit JsonObject(std::string& o) : out(o) { out.push_back('{'); }
  JsonObject& key(std::string_view name);
  JsonObject& field(std::string_view name, int64_t v);
  JsonObject& field_u(std::string_view name, uint64_t v);
  JsonObject& field_str(std::string_view name, std::string_view v);
  JsonObject& field_dec(std::string_view name, int64_t units);  // quoted 8-place decimal
  JsonObject& field_bool(std::string_view name, bool v);
  void close() { out.push_back('}'); }
};

void json_int(std::string& out, int64_t v);
void json_uint(std::string& out, uint64_t v);
// Unquoted: optional "-", integer digits, ".", 8 digits.
void json_decimal8(std::string& out, int64_t units);
void json_string(std::string& out, std::string_view text);
std::string json_error_body(int64_t code, std::string_view msg);
std::string_view order_status_name(int code) noexcept;
std::string_view time_in_force_name(int code) noexcept;
std::string_view order_type_name(int code) noexcept;
std::string_view side_name(int code) noexcept;
// [["price","qty"],...]
void json_price_levels(std::string& out, std::span<const std::pair<int64_t, int64_t>> levels);

struct OrderView {
  std::string_view symbol;
  int64_t order_id = 0;
  std::string_view client_order_id;
  int side = 0;
  int type = 0;  // 0 LIMIT, 1 LIMIT_MAKER, 2 MARKET
  int time_in_force = 0;
  int64_t price = 0;
  int64_t orig_qty = 0;
  int64_t executed_qty = 0;
  int64_t cumulative_quote_qty = 0;
  int status = 0;
  int64_t time = 0;
  int64_t update_time = 0;
};

struct FillView {
  int64_t price = 0;
  int64_t qty = 0;
  int64_t commission = 0;
  std::string_view commission_asset;
  uint64_t trade_id = 0;
};

struct RateLimitView {
  std::string_view type;
  std::string_view interval;
  int32_t interval_num = 0;
  int64_t limit = 0;
  int64_t count = -1;  // negative: no "count" member
};

void json_order_query(std::string& out, const OrderView& o);
// fills null: the RESULT form; otherwise FULL with its "fills" array.
void json_order_placement(std::string& out, const OrderView& o, int64_t transact_time,
                          const std::span<const FillView>* fills);
void json_rate_limits(std::string& out, std::span<const RateLimitView> rows);

}  // namespace quovix::sim::server
