// The Hyperliquid /info readers and the venue error classifier on arbitrary input. The
// first byte picks the reader (metaAndAssetCtxs, a universe, perpDexs, userRateLimit, the
// address reader, the dex prefix, the request body, the error classifier, the JSON member
// readers); the rest is its input. Nothing may crash or throw; a failure is a text naming
// its reply and leaves nothing behind. Each reader's outcome is compared with a plain
// reading: a DOM walk for the replies (a repeated key: its first member), a character check
// for the address, a lower-cased copy searched with std::string::find for the classifier,
// and a parse of the body written back for the request bodies.

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "venues/hyperliquid/errors.hpp"
#include "venues/hyperliquid/info.hpp"

using namespace quovix;
using namespace quovix::venues::hyperliquid;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// compare clamps the count to what s holds, so a text shorter than the prefix compares unequal
// instead of throwing.
bool starts(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The element's value when it is an integer within [lo, hi].
bool ref_int(dom::element e, int64_t lo, int64_t hi, int64_t& out) {
  // The DOM types 3.0 as a double and 9223372036854775808 as unsigned, so both fail here. out is
  // written before the range test: after a false return it may hold an out-of-range value and must
  // not be used.
  if (e.type() != dom::element_type::INT64) return false;
  out = int64_t(e);
  return out >= lo && out <= hi;
}

// A missing key, a value of another type (the string "true", the number 1) and false all read as
// false; none of them is an error.
bool ref_true(dom::object o, const char* key) {
  dom::element e;
  return o[key].get(e) == SUCCESS && e.type() == dom::element_type::BOOL && bool(e);
}

// One text for an entry that is no object, a missing or empty name, and an szDecimals that is
// missing, no integer or outside 32 bits.
constexpr const char* kBadAsset = "meta: an asset without name or szDecimals";

// The universe as the reply format describes it, or its failure.
const char* ref_universe(dom::element u, std::vector<AssetMeta>& out) {
  // Appends to out without clearing it, which check_universe relies on. After a failure the assets
  // read before the bad one stay in out; expect_outcome does not look at them then.
  dom::array list;
  if (u.get_array().get(list) != SUCCESS) return "meta: no universe";
  for (const dom::element x : list) {
    dom::object o;
    if (x.get_object().get(o) != SUCCESS) return kBadAsset;
    AssetMeta a;
    a.name = std::string(fuzz::text_or_empty(o, "name"));
    dom::element e;
    int64_t v = 0;
    if (a.name.empty() || o["szDecimals"].get(e) != SUCCESS ||
        !ref_int(e, INT32_MIN, INT32_MAX, v)) {
      return kBadAsset;
    }
    // Stored before maxLeverage is read, since that read reuses v.
    a.sz_decimals = static_cast<int32_t>(v);
    // Optional, unlike szDecimals: absent, no integer or out of range, it leaves the value
    // AssetMeta starts with and the asset is kept.
    if (o["maxLeverage"].get(e) == SUCCESS && ref_int(e, INT32_MIN, INT32_MAX, v)) {
      a.max_leverage = static_cast<int32_t>(v);
    }
    const std::string_view mode = fuzz::text_or_empty(o, "marginMode");
    a.isolated_only = ref_true(o, "onlyIsolated") || mode == "noCross" || mode == "strictIsolated";
    a.delisted = ref_true(o, "isDelisted");
    out.push_back(a);
  }
  return nullptr;
}

// Accepts two shapes: a bare object with a universe, which carries no marks, or the pair [meta,
// contexts]. The root's type decides which fault texts are possible.
const char* ref_meta(dom::element root, std::vector<AssetMeta>& out) {
  dom::array pair;
  if (root.get_array().get(pair) != SUCCESS) {
    dom::object o;
    dom::element u;
    if (root.get_object().get(o) != SUCCESS || o["universe"].get(u) != SUCCESS) {
      return "meta: no universe";
    }
    return ref_universe(u, out);
  }
  std::vector<dom::element> parts;
  for (const dom::element x : pair) parts.push_back(x);
  dom::object meta;
  dom::element u;
  dom::array contexts;
  // In the pair a universe that is no array is a fault of the pair. In the bare object the same
  // universe gives "meta: no universe", through ref_universe.
  if (parts.size() < 2 || parts[0].get_object().get(meta) != SUCCESS ||
      meta["universe"].get(u) != SUCCESS || !u.is_array() ||
      parts[1].get_array().get(contexts) != SUCCESS) {
    return "metaAndAssetCtxs: expected [meta, contexts]";
  }
  // The universe is read to its end before the first context, so with a bad asset and a context
  // without markPx the asset's fault is the one reported.
  if (const char* e = ref_universe(u, out)) return e;
  std::size_t i = 0;
  for (const dom::element c : contexts) {
    // Contexts belong to assets by position. With 2 assets and 3 contexts the third is not looked
    // at, even if it is broken; with fewer contexts than assets the remaining assets keep their
    // initial mark.
    if (i == out.size()) break;
    dom::object o;
    dom::element m;
    if (c.get_object().get(o) != SUCCESS || o["markPx"].get(m) != SUCCESS) {
      return "metaAndAssetCtxs: a context without markPx";
    }
    // The key has to be there, but its value may be of any type: null or a number leaves the
    // initial mark, while a string that does not parse as a decimal sets it to 0.
    if (m.is_string()) {
      const DecimalResult r = parse_decimal(std::string_view(m));
      out[i].mark = r ? r.value() : 0;
    }
    ++i;
  }
  return nullptr;
}

// Order counts, and marks are compared exactly. A field added to AssetMeta has to be added here
// too, or a difference in it goes unnoticed.
bool same_assets(const std::vector<AssetMeta>& a, const std::vector<AssetMeta>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].sz_decimals != b[i].sz_decimals ||
        a[i].max_leverage != b[i].max_leverage || a[i].isolated_only != b[i].isolated_only ||
        a[i].delisted != b[i].delisted || a[i].mark != b[i].mark) {
      return false;
    }
  }
  return true;
}

// The reader's text is the reference's fault, or empty with the same assets.
void expect_outcome(const std::string& e, const char* fault, const std::vector<AssetMeta>& got,
                    const std::vector<AssetMeta>& want) {
  // A null fault means the reference succeeded. The comparison is by text, not by pointer, and on
  // failure want is ignored because it may be half filled.
  if (fault != nullptr) {
    QUOVIX_FUZZ_CHECK(e == fault);
  } else {
    QUOVIX_FUZZ_CHECK(e.empty() && same_assets(got, want));
  }
}

void check_meta(dom::parser& ref, std::string_view body) {
  // Starts with one nameless stale asset: the reader has to drop it on failure, and on success the
  // name check below would catch it if it were still there.
  std::vector<AssetMeta> got(1);
  const std::string e = parse_meta_and_asset_ctxs(body, got);
  QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "meta: ") || starts(e, "metaAndAssetCtxs: "));
  if (!e.empty()) QUOVIX_FUZZ_CHECK(got.empty());
  for (const AssetMeta& a : got) QUOVIX_FUZZ_CHECK(!a.name.empty());
  dom::element root;
  // The last argument lets simdjson copy the body into a buffer with the padding it needs, as the
  // fuzz input has none behind it.
  if (ref.parse(body.data(), body.size(), true).get(root) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(e == "meta: unparseable JSON");
    return;
  }
  std::vector<AssetMeta> want;
  expect_outcome(e, ref_meta(root, want), got, want);
}

// parse_universe takes a parsed element and appends, so what the caller already had must survive.
// If two good assets precede a bad one, got must be back at size 1, although want has grown to 3.
void check_universe(dom::parser& ref, std::string_view body) {
  dom::element root;
  if (ref.parse(body.data(), body.size(), true).get(root) != SUCCESS) return;
  std::vector<AssetMeta> got(1);
  got[0].name = "kept";
  const std::string e = parse_universe(root, got);
  QUOVIX_FUZZ_CHECK(got.size() >= 1 && got[0].name == "kept");
  if (!e.empty()) QUOVIX_FUZZ_CHECK(got.size() == 1);
  // Seeded like got, so that same_assets compares the two lists from the same first entry.
  std::vector<AssetMeta> want(1);
  want[0].name = "kept";
  expect_outcome(e, ref_universe(root, want), got, want);
}

void check_perp_dexs(dom::parser& ref, std::string_view body) {
  // A leftover entry shows whether the reader replaces the list: it must be gone after a failure
  // as well as after a success.
  std::vector<std::string> got = {"stale"};
  const std::string e = parse_perp_dexs(body, got);
  QUOVIX_FUZZ_CHECK(e.empty() || starts(e, "perpDexs: "));
  if (!e.empty()) QUOVIX_FUZZ_CHECK(got.empty());
  dom::element root;
  if (ref.parse(body.data(), body.size(), true).get(root) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(e == "perpDexs: unparseable JSON");
    return;
  }
  dom::array list;
  if (root.get_array().get(list) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(e == "perpDexs: not an array");
    return;
  }
  std::vector<std::string> want;
  for (const dom::element x : list) {
    dom::object o;
    dom::element name;
    // A null entry keeps its place as an empty name, so [null, {"name":"xyz"}] gives "" and "xyz".
    // A name that is no string also counts as empty; an object without the key is a fault.
    if (x.is_null()) {
      want.emplace_back();
    } else if (x.get_object().get(o) == SUCCESS && o["name"].get(name) == SUCCESS) {
      want.emplace_back(name.is_string() ? std::string_view(name) : std::string_view{});
    } else {
      QUOVIX_FUZZ_CHECK(e == "perpDexs: an entry without name");
      return;
    }
  }
  QUOVIX_FUZZ_CHECK(e.empty() && got == want);
}

void check_rate_limit(dom::parser& ref, std::string_view body) {
  UserRateLimit got;
  const std::string e = parse_user_rate_limit(body, got);
  dom::element root;
  if (ref.parse(body.data(), body.size(), true).get(root) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(e == "userRateLimit: unparseable JSON");
    return;
  }
  QUOVIX_FUZZ_CHECK(e.empty() || e == "userRateLimit: no nRequestsUsed / nRequestsCap");
  dom::object o;
  dom::element used, cap, surplus, vlm;
  int64_t u = 0, c = 0, s = 0;
  const bool object = root.get_object().get(o) == SUCCESS;
  // Both counts must be integers for the reply to count as read. The chain stops at the first
  // miss, so u and c are compared only once both are set.
  const bool has = object && o["nRequestsUsed"].get(used) == SUCCESS &&
                   ref_int(used, INT64_MIN, INT64_MAX, u) &&
                   o["nRequestsCap"].get(cap) == SUCCESS && ref_int(cap, INT64_MIN, INT64_MAX, c);
  QUOVIX_FUZZ_CHECK(e.empty() == has);
  if (!has) return;
  QUOVIX_FUZZ_CHECK(got.n_requests_used == u && got.n_requests_cap == c);
  // The surplus is optional: if it is missing or a double such as 5.0, the reader must give 0 and
  // still succeed.
  if (!(o["nRequestsSurplus"].get(surplus) == SUCCESS && ref_int(surplus, INT64_MIN, INT64_MAX, s))) {
    s = 0;
  }
  QUOVIX_FUZZ_CHECK(got.n_requests_surplus == s);
  // The volume is expected as a string; a JSON number such as 12.5 is treated like a missing key
  // and gives 0.
  if (o["cumVlm"].get(vlm) != SUCCESS || !vlm.is_string()) {
    QUOVIX_FUZZ_CHECK(got.cum_vlm == 0.0);
    return;
  }
  // strtod reads a leading blank, a '+' and hexadecimal where the reader does not; only a
  // plain decimal is compared.
  const std::string text{std::string_view(vlm)};
  bool plain = !text.empty() && text.size() < 40;
  for (char ch : text) plain = plain && (std::isdigit(static_cast<unsigned char>(ch)) || ch == '.');
  // Leaves out "." (no digit) and "1.2.3", of which strtod would read just the 1.2.
  if (plain && text.find_first_of("0123456789") != std::string::npos &&
      std::count(text.begin(), text.end(), '.') <= 1) {
    QUOVIX_FUZZ_CHECK(got.cum_vlm == std::strtod(text.c_str(), nullptr));
  }
}

void check_address(std::string_view text) {
  uint8_t out[20];
  // A fill pattern in place of zeros shows a partial write: a refused address must leave all 20
  // bytes as they were.
  std::fill(out, out + 20, 0xA5);
  const bool ok = parse_address(text, out);
  std::string_view digits = text;
  // The prefix is optional. 40 bare hex digits pass, as do 42 characters with 0x; 40 characters
  // that begin with 0x leave 38 digits and are refused.
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  bool want = text.size() >= 2 && digits.size() == 40;
  for (char ch : digits) want = want && std::isxdigit(static_cast<unsigned char>(ch));
  QUOVIX_FUZZ_CHECK(ok == want);
  for (std::size_t i = 0; i < 20; ++i) {
    if (!ok) {
      QUOVIX_FUZZ_CHECK(out[i] == 0xA5);
      continue;
    }
    // Byte i comes from digits 2i and 2i+1, high half first: "1f" gives 31. The copy supplies the
    // terminating zero strtoul needs.
    const std::string pair(digits.substr(2 * i, 2));
    QUOVIX_FUZZ_CHECK(out[i] == std::strtoul(pair.c_str(), nullptr, 16));
  }
}

void check_dex_prefix(std::string_view coin) {
  const std::string_view dex = dex_prefix(coin);
  const std::string s(coin);
  const std::size_t colon = s.find(':');
  // "xyz:GOLD" gives "xyz" and "a:b:c" gives "a"; no colon and a leading colon both give an empty
  // prefix.
  const std::string want = colon == std::string::npos ? std::string() : s.substr(0, colon);
  QUOVIX_FUZZ_CHECK(dex == want);
  // A non-empty prefix must be a view into coin itself, not into a temporary, so it stays valid as
  // long as the caller's text.
  QUOVIX_FUZZ_CHECK(dex.empty() || dex.data() == coin.data());
}

// Type, user and dex: two length bytes, then the three texts back to back.
void check_info_body(dom::parser& ref, const uint8_t* data, std::size_t size) {
  fuzz::Draw draw(data, size);
  // Lengths run from 0 to 47 (a byte of 50 gives 2), so empty texts come up often. The draws must
  // stay in this order, as dex takes whatever remains.
  const std::size_t type_len = draw.byte() % 48;
  const std::size_t user_len = draw.byte() % 48;
  const std::string_view type = draw.bytes(type_len);
  const std::string_view user = draw.bytes(user_len);
  const std::string_view dex = draw.rest();
  const std::string body = info_body(type, user, dex);
  if (!simdjson::validate_utf8(type.data(), type.size()) ||
      !simdjson::validate_utf8(user.data(), user.size()) ||
      !simdjson::validate_utf8(dex.data(), dex.size())) {
    return;  // the writer passes bytes through; such a body is not JSON for anyone
  }
  dom::element root;
  dom::object o;
  // The texts may hold quotes, backslashes and control bytes, so the parse succeeds only if the
  // writer escapes them.
  QUOVIX_FUZZ_CHECK(ref.parse(body).get(root) == SUCCESS && root.get_object().get(o) == SUCCESS);
  // type is written even when empty, user and dex only when they hold something, and in this
  // order.
  std::vector<std::pair<std::string_view, std::string_view>> want = {{"type", type}};
  if (!user.empty()) want.emplace_back("user", user);
  if (!dex.empty()) want.emplace_back("dex", dex);
  std::size_t i = 0;
  for (const dom::key_value_pair field : o) {
    // The DOM keeps repeated keys, so a doubled or extra field is caught here, before want is
    // indexed past its end; a missing one is caught by the count after the loop.
    QUOVIX_FUZZ_CHECK(i < want.size() && field.key == want[i].first &&
                      field.value.is_string() && std::string_view(field.value) == want[i].second);
    ++i;
  }
  QUOVIX_FUZZ_CHECK(i == want.size());
  // The writer adds no blanks of its own: a space in the body must come from one of the texts.
  QUOVIX_FUZZ_CHECK(body.find(' ') == std::string::npos ||
                    type.find(' ') != std::string_view::npos ||
                    user.find(' ') != std::string_view::npos ||
                    dex.find(' ') != std::string_view::npos);
}

// The classifier's rules read again from its table of phrases, over a lower-cased copy.
uint32_t ref_classify(std::string_view text) {
  // The first matching rule wins, so their order is part of the result: "invalid signature, nonce
  // 5" is class 7, not the nonce rule's class 1.
  std::string t(text);
  for (char& ch : t) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  auto has = [&](const char* p) { return t.find(p) != std::string::npos; };
  auto out = [](RejectReason r, uint32_t cls) {
    // The reason sits in the low bits, the class from bit 8, and bit 16 marks a recognised phrase:
    // class 2 gives 0x10200 plus the reason. Empty and unrecognised texts return the bare reason,
    // which sets them apart from a recognised VenueReject of class 0.
    return static_cast<uint32_t>(r) | (cls << 8) | (uint32_t{1} << 16);
  };
  using R = RejectReason;
  if (t.empty()) return static_cast<uint32_t>(R::VenueReject);
  if (has("api wallet") || has("must deposit") || has("not approved") ||
      has("invalid signature")) {
    return out(R::VenueReject, 7);
  }
  // Both words are required, so "too many open orders" passes on to the later rule that lists it.
  if ((has("too many") && has("request")) || has("rate limit")) return out(R::VenueRateLimit, 2);
  if (has("nonce")) return out(R::VenueReject, 1);
  if (has("post only")) return out(R::PostOnlyWouldCross, 0);
  if (has("could not immediately match")) return out(R::VenueReject, 0);
  if (has("minimum value")) return out(R::BelowMinNotional, 0);
  if (has("tick size") || has("invalid price")) return out(R::InvalidTick, 0);
  if (has("invalid size") || has("zero size")) return out(R::InvalidLot, 0);
  if (has("insufficient") || has("margin")) return out(R::InsufficientBalance, 0);
  if (has("away from the reference price") || has("oracle")) return out(R::PriceCollar, 0);
  if (has("never placed") || has("already canceled") || has("canceled or filled") ||
      has("unknown oid") || has("order does not exist")) {
    return out(R::VenueUnknownOrder, 0);
  }
  if (has("reduce only") || has("open interest") || has("max position") ||
      has("too many open orders") || has("max number of orders")) {
    return out(R::VenueReject, 0);
  }
  // Two common words, hence last: "Invalid price for asset 3" has already been taken as
  // InvalidTick.
  if (has("asset") && has("invalid")) return out(R::InstrumentDisabled, 5);
  return static_cast<uint32_t>(R::VenueReject);
}

void check_classify(std::string_view text) {
  // The whole word is compared, so reason, class and the recognised bit must all agree.
  const uint32_t got = classify_venue_error(text.size(), text.data());
  QUOVIX_FUZZ_CHECK(got == ref_classify(text));
}

void check_members(dom::parser& ref, std::string_view body) {
  dom::element root;
  if (ref.parse(body.data(), body.size(), true).get(root) != SUCCESS) return;
  const std::string text = json_text(root);
  const DecimalResult r = json_decimal(root);
  switch (root.type()) {
    case dom::element_type::STRING: {
      QUOVIX_FUZZ_CHECK(text == std::string_view(root));
      // A string must give what the rounding parser gives, unlike markPx in ref_meta, which goes
      // through parse_decimal.
      const DecimalResult w = parse_decimal_rounded(text);
      QUOVIX_FUZZ_CHECK(bool(r) == bool(w) && r.word == w.word);
      break;
    }
    case dom::element_type::INT64: {
      QUOVIX_FUZZ_CHECK(text.empty());
      // Values are fixed point with 8 decimals, so 5 becomes 500000000. The product can exceed 64
      // bits, hence the wider type: 92233720368 still fits, 92233720369 must be refused.
      const __int128 want = static_cast<__int128>(int64_t(root)) * 100'000'000;
      const bool fits = want >= INT64_MIN && want <= INT64_MAX;
      QUOVIX_FUZZ_CHECK(bool(r) == fits);
      if (fits) QUOVIX_FUZZ_CHECK(r.value() == static_cast<int64_t>(want));
      break;
    }
    case dom::element_type::DOUBLE: {
      QUOVIX_FUZZ_CHECK(text.empty());
      const double want = double(root) * 1e8;
      // Well inside the range the value is the number at 8 decimals, within the rounding
      // of the product itself; far outside it the reader refuses.
      if (std::fabs(want) < 9e18) {
        QUOVIX_FUZZ_CHECK(bool(r));
        const double err = std::fabs(static_cast<double>(r.value()) - want);
        // One unit covers the rounding to an integer; the relative part covers the precision of a
        // double, about 9000 units near 9e18 and next to nothing for small values.
        QUOVIX_FUZZ_CHECK(err <= 1.0 + std::fabs(want) * 1e-15);
      } else if (std::fabs(want) > 9.3e18) {
        QUOVIX_FUZZ_CHECK(!r);
      }
      break;
    }
    // simdjson uses this type for integers above the signed 64-bit maximum, which cannot fit once
    // scaled by 1e8.
    case dom::element_type::UINT64:
      QUOVIX_FUZZ_CHECK(!r && text.empty());
      break;
    default:
      // Null, booleans, arrays and objects end here; this is the one case where the error code
      // itself is pinned.
      QUOVIX_FUZZ_CHECK(!r && r.error() == DecimalError::Malformed && text.empty());
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Kept across inputs to reuse its buffers. Each parse invalidates the elements of the one
  // before, so no check may hold on to an element after it returns.
  static dom::parser reference;
  // Without this, data[0] would be read out of bounds and size - 1 would wrap. A single byte is
  // fine: its reader gets an empty body.
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  // A first byte of 13 picks case 4, the address. The modulus must grow with every case added, and
  // changing it sends existing inputs to other readers.
  switch (data[0] % 9) {
    case 0:
      check_meta(reference, body);
      break;
    case 1:
      check_universe(reference, body);
      break;
    case 2:
      check_perp_dexs(reference, body);
      break;
    case 3:
      check_rate_limit(reference, body);
      break;
    case 4:
      check_address(body);
      break;
    case 5:
      check_dex_prefix(body);
      break;
    case 6:
      check_info_body(reference, data + 1, size - 1);
      break;
    case 7:
      check_classify(body);
      break;
    default:
      check_members(reference, body);
      break;
  }
  return 0;
}
