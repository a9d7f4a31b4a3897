#pragma once
// The Hyperliquid /info queries: their request bodies, the account-address reader, the dex
// of a coin, and the readers of the replies the start-up and the budget refresh use
// (perpDexs, metaAndAssetCtxs, userRateLimit). Each reply body is parsed whole with the
// document parser over a padded copy (the parser reads 64 bytes past its input); a member
// is looked up by exact name and the first occurrence wins. Every reader returns its
// failure as text ("<reply>: <what>"), empty on success, and never throws or logs.
// Start-up and refresh paths: these allocate.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/decimal.hpp"

namespace simdjson::dom {
class element;
}

namespace quovix::venues::hyperliquid {

// {"type":"<type>","user":"<user>","dex":"<dex>"} without blanks, each value escaped; an
// empty user or dex is left out.
std::string info_body(std::string_view type, std::string_view user, std::string_view dex);

// "0x" or "0X" and 40 hexadecimal digits of either case, or the 40 digits alone: true, and
// out holds the 20 bytes in text order. Anything else is refused and out is left alone.
bool parse_address(std::string_view text, std::span<uint8_t, 20> out) noexcept;

// The text before the first colon of a coin ("xyz" of "xyz:NVDA"); empty for a coin of the
// main dex (no colon, or a colon first).
std::string_view dex_prefix(std::string_view coin) noexcept;

// A string's text; empty for any other value.
std::string json_text(const simdjson::dom::element& e);

// A string through the rounded 1e-8 reader (a ninth decimal rounds half away from zero);
// an integer exactly; another number at 8 decimals. Anything else is Malformed.
DecimalResult json_decimal(const simdjson::dom::element& e) noexcept;

// The account's request budget. The caller zeroes it; the reader overwrites what it reads.
struct UserRateLimit {
  double cum_vlm = 0.0;  // cumulative traded volume, for the log line
  int64_t n_requests_used = 0;
  int64_t n_requests_cap = 0;
  int64_t n_requests_surplus = 0;
};

// "userRateLimit: unparseable JSON", "userRateLimit: no nRequestsUsed / nRequestsCap".
// cumVlm is read only from a string; nRequestsSurplus is 0 unless it is an integer.
std::string parse_user_rate_limit(std::string_view body, UserRateLimit& out);

// One asset of a dex's universe, in universe order (its position is part of the asset id).
struct AssetMeta {
  std::string name;  // as listed; a builder dex's coins carry their "dex:" prefix
  int32_t sz_decimals = 0;
  int32_t max_leverage = 0;  // 0 when absent
  bool isolated_only = false;
  bool delisted = false;
  int64_t mark = 0;  // 1e-8; 0 when absent or unreadable
};

// A metaAndAssetCtxs reply ([meta, contexts]) or a bare meta object: out becomes the
// universe, with each asset's mark from the context at its position (a string markPx;
// anything else leaves 0). Failures leave out empty: "meta: unparseable JSON",
// "metaAndAssetCtxs: expected [meta, contexts]", "metaAndAssetCtxs: a context without
// markPx", "meta: no universe" and those of parse_universe.
std::string parse_meta_and_asset_ctxs(std::string_view body, std::vector<AssetMeta>& out);

// Appends one AssetMeta per element of a universe array, or nothing on failure: "meta: no
// universe" (not an array), "meta: an asset without name or szDecimals" (no non-empty
// string name, or szDecimals not an integer within 32 bits).
std::string parse_universe(const simdjson::dom::element& universe, std::vector<AssetMeta>& out);

// The perp dexes in reply order, position 0 the main dex (the reply's null) as an empty
// name. Failures leave out empty: "perpDexs: unparseable JSON", "perpDexs: not an array",
// "perpDexs: an entry without name".
std::string parse_perp_dexs(std::string_view body, std::vector<std::string>& out);

}  // namespace quovix::venues::hyperliquid
