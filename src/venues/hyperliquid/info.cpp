/*
 * Builds request bodies for the venue's /info queries and turns the JSON replies into plain
 * structs, lists and fixed-point decimals. Parsers that return a string report failure through it,
 * and an empty string means success. Each of them owns its simdjson parser for the length of the
 * call, so what the caller keeps is copied out before returning. Lists are published whole or left
 * without new entries, because an entry's position carries meaning to the caller. The small
 * helpers in the unnamed namespace fold a missing member and one of the wrong type into the same
 * failure.
 */
#include "venues/hyperliquid/info.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <simdjson.h>

#include "quovix/core/json_writer.hpp"

namespace quovix::venues::hyperliquid {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// The parser keeps its own padded copy of the body.
bool info_parse(dom::parser& parser, std::string_view body, dom::element& root) {
  // root points into the parser's own storage, so the parser must outlive it and must not parse
  // again while it is in use.
  return parser.parse(body.data(), body.size(), true).get(root) == SUCCESS;
}

// The first member named key of an object; false when absent or e is no object.
bool info_member(const dom::element& e, std::string_view key, dom::element& out) {
  dom::object object;
  return e.get_object().get(object) == SUCCESS && object.at_key(key).get(out) == SUCCESS;
}

// A JSON integer within [lo, hi]. The parser types an integer past 2^63 as unsigned, so an
// int64 read covers "signed, or unsigned up to the signed range".
bool info_int(const dom::element& e, int64_t lo, int64_t hi, int64_t& out) {
  int64_t v = 0;
  // A number written with a fraction or exponent is refused too, and out keeps its old value on
  // every refusal.
  if (!e.is_int64() || e.get_int64().get(v) != SUCCESS || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool info_member_int(const dom::element& object, std::string_view key, int64_t lo, int64_t hi,
                     int64_t& out) {
  dom::element e;
  return info_member(object, key, e) && info_int(e, lo, hi, out);
}

constexpr int64_t kInfoInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInfoInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInfoInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInfoInt32Max = std::numeric_limits<int32_t>::max();

// Absent, null or non-boolean reads as false, so optional flags need no separate check.
bool info_member_bool(const dom::element& object, std::string_view key) {
  dom::element e;
  bool b = false;
  return info_member(object, key, e) && e.get_bool().get(b) == SUCCESS && b;
}

// The view points into the parser's storage; copy it to keep it. A missing member, a non-string
// and an empty string all come back empty.
std::string_view info_member_text(const dom::element& object, std::string_view key) {
  dom::element e;
  std::string_view s;
  if (!info_member(object, key, e) || e.get_string().get(s) != SUCCESS) return {};
  return s;
}

int info_hex_nibble(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kInfoBadAsset = "meta: an asset without name or szDecimals";

}  // namespace

std::string info_body(std::string_view type, std::string_view user, std::string_view dex) {
  // Room for every value escaped at its longest (\u00XX, six bytes per byte) and the keys.
  std::string body(32 + 6 * (type.size() + user.size() + dex.size()), '\0');
  // With all three members the braces, keys, quotes, colons and commas take 30 bytes, which the
  // fixed 32 covers.
  JsonWriter w(body.data(), body.size());
  w.begin_object().key("type").string_value(type);
  // An empty user or dex leaves its member out instead of sending an empty string.
  if (!user.empty()) w.key("user").string_value(user);
  if (!dex.empty()) w.key("dex").string_value(dex);
  w.end_object();
  // Cuts the unused zero bytes: for type "meta" alone the buffer has 56 bytes and the text
  // {"type":"meta"} keeps 15.
  body.resize(w.size());
  return body;
}

// Takes 40 hex digits of either case, with or without the 0x prefix. Digits pair up high nibble
// first, so "1f" becomes 1 * 16 + 15 = 31.
bool parse_address(std::string_view text, std::span<uint8_t, 20> out) noexcept {
  if (text.size() < 2) return false;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.size() != 40) return false;
  uint8_t bytes[20];
  for (std::size_t i = 0; i < 20; ++i) {
    const int hi = info_hex_nibble(text[2 * i]);
    const int lo = info_hex_nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  // Copied only once all 20 bytes have decoded, so a refused text leaves out untouched.
  for (std::size_t i = 0; i < 20; ++i) out[i] = bytes[i];
  return true;
}

// "abc:XYZ" gives "abc"; a coin without a colon gives an empty view, which stands for the main
// dex. The result points into coin.
std::string_view dex_prefix(std::string_view coin) noexcept {
  const std::size_t colon = coin.find(':');
  return colon == std::string_view::npos ? std::string_view{} : coin.substr(0, colon);
}

// Returns a copy that outlives the parser; anything but a string becomes empty.
std::string json_text(const dom::element& e) {
  std::string_view s;
  return e.get_string().get(s) == SUCCESS ? std::string(s) : std::string{};
}

// The conversions below throw on a type mismatch, which would terminate a noexcept function; the
// switch on type() ensures each one meets its own type.
DecimalResult json_decimal(const dom::element& e) noexcept {
  switch (e.type()) {
    case dom::element_type::STRING:
      return parse_decimal_rounded(std::string_view(e));
    case dom::element_type::INT64: {
      int64_t v = 0;
      if (__builtin_mul_overflow(int64_t(e), kFixedScale, &v)) {
        return DecimalResult::fail(DecimalError::OutOfRange);
      }
      return DecimalResult::of(v);
    }
    case dom::element_type::UINT64:
      // Typed unsigned only past 2^63: far outside the 1e-8 range.
      return DecimalResult::fail(DecimalError::OutOfRange);
    case dom::element_type::DOUBLE: {
      // Going through text with eight decimals gives a double the same rounding parser as a quoted
      // number: 0.1 prints as "0.10000000".
      const double d = double(e);
      // A finite double needs at most 309 integer digits; anything past 1e12 is out of
      // range anyway, so a short buffer and a range check suffice.
      if (!(std::fabs(d) < 1e12)) return DecimalResult::fail(DecimalError::OutOfRange);
      char buf[48];
      const int n = std::snprintf(buf, sizeof buf, "%.8f", d);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
        return DecimalResult::fail(DecimalError::OutOfRange);
      }
      return parse_decimal_rounded(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    default:
      return DecimalResult::fail(DecimalError::Malformed);
  }
}

// Used and cap are required, volume and surplus optional. On an error out may already be partly
// written, so use it only when the returned text is empty.
std::string parse_user_rate_limit(std::string_view body, UserRateLimit& out) {
  dom::parser parser;
  dom::element root;
  if (!info_parse(parser, body, root)) return "userRateLimit: unparseable JSON";
  dom::element vlm;
  std::string_view s;
  if (info_member(root, "cumVlm", vlm) && vlm.get_string().get(s) == SUCCESS) {
    // Locale-free; a text that does not start with a number reads as 0, as strtod's would.
    double v = 0.0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    out.cum_vlm = r.ec == std::errc{} ? v : 0.0;
  }
  if (!info_member_int(root, "nRequestsUsed", kInfoInt64Min, kInfoInt64Max, out.n_requests_used) ||
      !info_member_int(root, "nRequestsCap", kInfoInt64Min, kInfoInt64Max, out.n_requests_cap)) {
    return "userRateLimit: no nRequestsUsed / nRequestsCap";
  }
  int64_t surplus = 0;
  out.n_requests_surplus =
      info_member_int(root, "nRequestsSurplus", kInfoInt64Min, kInfoInt64Max, surplus) ? surplus : 0;
  return {};
}

// Appends to out without clearing it; on an error out is left as it was.
std::string parse_universe(const dom::element& universe, std::vector<AssetMeta>& out) {
  dom::array list;
  if (universe.get_array().get(list) != SUCCESS) return "meta: no universe";
  // All or nothing: an asset's position in the universe is part of its asset id.
  std::vector<AssetMeta> assets;
  assets.reserve(list.size());
  for (const dom::element element : list) {
    AssetMeta a;
    int64_t sz = 0;
    a.name = std::string(info_member_text(element, "name"));
    // A size step past 32 bits is no venue's; refused rather than cut.
    if (a.name.empty() || !info_member_int(element, "szDecimals", kInfoInt32Min, kInfoInt32Max, sz)) {
      return std::string(kInfoBadAsset);
    }
    a.sz_decimals = static_cast<int32_t>(sz);
    int64_t leverage = 0;
    if (info_member_int(element, "maxLeverage", kInfoInt32Min, kInfoInt32Max, leverage)) {
      a.max_leverage = static_cast<int32_t>(leverage);
    }
    a.isolated_only = info_member_bool(element, "onlyIsolated");
    // Either form marks the asset isolated-only; marginMode matters only when onlyIsolated is not
    // true.
    if (!a.isolated_only) {
      const std::string_view mode = info_member_text(element, "marginMode");
      a.isolated_only = mode == "noCross" || mode == "strictIsolated";
    }
    // A delisted asset stays in the list: dropping the one at position 3 would move the asset at 4
    // to 3 and change its id.
    a.delisted = info_member_bool(element, "isDelisted");
    assets.push_back(std::move(a));
  }
  for (AssetMeta& a : assets) out.push_back(std::move(a));
  return {};
}

// Accepts two shapes: a bare object with a universe, which yields no marks, or the pair [meta,
// contexts].
std::string parse_meta_and_asset_ctxs(std::string_view body, std::vector<AssetMeta>& out) {
  out.clear();
  dom::parser parser;
  dom::element root;
  if (!info_parse(parser, body, root)) return "meta: unparseable JSON";
  dom::array pair;
  if (root.get_array().get(pair) != SUCCESS) {
    dom::element universe;
    if (!info_member(root, "universe", universe) || !universe.is_array()) {
      return "meta: no universe";
    }
    return parse_universe(universe, out);
  }
  dom::element meta;
  dom::element universe;
  dom::array contexts;
  if (pair.at(0).get(meta) != SUCCESS || !info_member(meta, "universe", universe) ||
      !universe.is_array() || pair.at(1).get_array().get(contexts) != SUCCESS) {
    return "metaAndAssetCtxs: expected [meta, contexts]";
  }
  std::string error = parse_universe(universe, out);
  if (!error.empty()) return error;
  std::size_t i = 0;
  for (const dom::element context : contexts) {
    // Contexts match assets by position, which holds because out was cleared first. Surplus
    // contexts are ignored; with too few, the remaining assets keep their default mark.
    if (i == out.size()) break;
    dom::element mark;
    if (!info_member(context, "markPx", mark)) {
      // Drops the assets already parsed, so a failed call never hands back a partly priced list.
      out.clear();
      return "metaAndAssetCtxs: a context without markPx";
    }
    // Only a quoted mark is read: the venue quotes prices to keep them exact.
    std::string_view text;
    if (mark.get_string().get(text) == SUCCESS) {
      const DecimalResult r = parse_decimal(text);
      // A mark that does not parse leaves the default in place and does not fail the reply.
      if (r) out[i].mark = r.value();
    }
    ++i;
  }
  return {};
}

std::string parse_perp_dexs(std::string_view body, std::vector<std::string>& out) {
  out.clear();
  dom::parser parser;
  dom::element root;
  if (!info_parse(parser, body, root)) return "perpDexs: unparseable JSON";
  dom::array list;
  if (root.get_array().get(list) != SUCCESS) return "perpDexs: not an array";
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const dom::element element : list) {
    if (element.is_null()) {
      // A null entry is kept as an empty name so later dexes hold their positions: [null,
      // {"name":"abc"}] gives "" and "abc".
      names.emplace_back();
      continue;
    }
    dom::element name;
    if (!info_member(element, "name", name)) return "perpDexs: an entry without name";
    names.push_back(json_text(name));
  }
  out = std::move(names);
  return {};
}

}  // namespace quovix::venues::hyperliquid
