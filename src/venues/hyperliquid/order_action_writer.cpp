#include "venues/hyperliquid/order_action_writer.hpp"

#include <bit>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "quovix/core/ids.hpp"
#include "quovix/venues/orders/order_text.hpp"

namespace quovix::venues::hyperliquid {
namespace {

// The fraction's trailing zeros are found in the word of its digits, read little-endian.
static_assert(std::endian::native == std::endian::little);

// A fixed piece kept with room behind it, so that it copies as whole 32-byte blocks.
struct Piece {
  char text[64] = {};
  uint8_t length = 0;
};

constexpr Piece join(std::initializer_list<std::string_view> parts) noexcept {
  Piece p;
  for (const std::string_view s : parts) {
    for (const char c : s) p.text[p.length++] = c;
  }
  return p;
}

constexpr std::string_view kTifs[3] = {"Gtc", "Ioc", "Alo"};
constexpr std::string_view kCloidHead = "0x7176000000000000";

// After the size: "r", "t" and the cloid's fixed prefix; the cloid is the order's last
// member, so its hex digits end the order.
constexpr Piece mp_tail(bool reduce_only, std::string_view tif) noexcept {
  return join({"\xa1r", reduce_only ? "\xc3" : "\xc2", "\xa1t\x81\xa5limit\x81\xa3tif\xa3", tif,
               "\xa1" "c\xd9\x22", kCloidHead});
}
constexpr Piece js_tail(bool reduce_only, std::string_view tif) noexcept {
  return join({R"(","r":)", reduce_only ? "true" : "false", R"(,"t":{"limit":{"tif":")", tif,
               R"("}},"c":")", kCloidHead});
}

// By reduce-only flag, then time in force.
constexpr Piece kMpTails[2][3] = {
    {mp_tail(false, kTifs[0]), mp_tail(false, kTifs[1]), mp_tail(false, kTifs[2])},
    {mp_tail(true, kTifs[0]), mp_tail(true, kTifs[1]), mp_tail(true, kTifs[2])}};
constexpr Piece kJsTails[2][3] = {
    {js_tail(false, kTifs[0]), js_tail(false, kTifs[1]), js_tail(false, kTifs[2])},
    {js_tail(true, kTifs[0]), js_tail(true, kTifs[1]), js_tail(true, kTifs[2])}};

constexpr std::string_view kMpActionHead = "\x83\xa4type\xa5order\xa6orders";
constexpr std::string_view kMpActionTail = "\xa8grouping\xa2na";
constexpr std::string_view kJsActionHead = R"({"type":"order","orders":[)";
constexpr std::string_view kJsActionTail = R"(],"grouping":"na"})";

// The most one order adds to each form: its longest asset (5 MessagePack bytes, 10
// digits) and figures (11 integer digits below 2^63 / 1e8, the point and 8 decimals).
constexpr std::size_t kFigureChars = 20;
constexpr std::size_t kMpOrderBound = 13 + (1 + kFigureChars) + (3 + kFigureChars) + 43 + 16;
constexpr std::size_t kJsOrderBound = 1 + 31 + kFigureChars + 7 + kFigureChars + 63 + 16 + 2;
// What a block copy may write past the text's end.
constexpr std::size_t kOverrun = 64;
static_assert(kMpActionHead.size() + 3 + kMaxWrittenOrders * kMpOrderBound +
                  kMpActionTail.size() + kOverrun <=
              ActionBuffer::kMsgpackCapacity);
static_assert(kJsActionHead.size() + kMaxWrittenOrders * kJsOrderBound + kJsActionTail.size() +
                  kOverrun <=
              ActionBuffer::kJsonCapacity);
static_assert(kMpTails[0][0].length == 43 && kMpTails[1][2].length == 43);
static_assert(kJsTails[0][0].length == 63 && kJsTails[1][0].length == 62);

// An order's opening up to its price, per side (index is_buy), for one asset.
struct Heads {
  uint32_t asset = 0;
  Piece mp[2];
  Piece js[2];

  explicit Heads(uint32_t a) noexcept : asset(a) {
    // The asset as MessagePack's shortest unsigned form, as MsgpackWriter::uint_value.
    uint8_t packed[5];
    std::size_t n = 0;
    if (a <= 0x7f) {
      packed[n++] = static_cast<uint8_t>(a);
    } else {
      const std::size_t bytes = a <= 0xff ? 1 : a <= 0xffff ? 2 : 4;
      packed[n++] = bytes == 1 ? 0xcc : bytes == 2 ? 0xcd : 0xce;
      for (std::size_t i = 0; i < bytes; ++i) {
        packed[n++] = static_cast<uint8_t>(a >> (8 * (bytes - 1 - i)));
      }
    }
    const std::string_view asset_bytes(reinterpret_cast<const char*>(packed), n);
    for (int buy = 0; buy < 2; ++buy) {
      mp[buy] = join({"\x87\xa1" "a", asset_bytes, "\xa1" "b", buy != 0 ? "\xc3" : "\xc2",
                      "\xa1p"});
      OrderTextCursor c{js[buy].text};
      c.lit(R"({"a":)");
      c.uint(a);
      c.put(buy != 0 ? std::string_view(R"(,"b":true,"p":")")
                     : std::string_view(R"(,"b":false,"p":")"));
      js[buy].length = static_cast<uint8_t>(c.p - js[buy].text);
    }
  }
};

constexpr uint64_t kDigitsAt[20] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull,
                                 10000000000000000000ull};

// Decimal digits of v: its bit width times log10(2) is the count or one short of it.
inline std::size_t digits_in(uint64_t v) noexcept {
  const unsigned guess = (static_cast<unsigned>(std::bit_width(v | 1)) * 1233u) >> 12;
  return guess + ((v >= kDigitsAt[guess] || guess == 0) ? 1 : 0);
}

inline char* put_uint(char* p, uint64_t v) noexcept {
  const std::size_t n = digits_in(v);
  order_text_detail::digits_back(v, p + n);
  return p + n;
}

// format_decimal8's text of a positive value: all eight decimals from the pair table,
// then the trailing zeros dropped by one count over their word (a '0' is 0x30).
inline char* put_decimal8(char* p, uint64_t v) noexcept {
  const uint64_t whole = v / 100'000'000;
  const auto frac = static_cast<uint32_t>(v - whole * 100'000'000);
  // A size's whole part is mostly one digit.
  if (whole < 10) {
    *p++ = static_cast<char>('0' + whole);
  } else {
    p = put_uint(p, whole);
  }
  if (frac == 0) return p;
  const uint32_t high = frac / 10000;
  const uint32_t low = frac % 10000;
  p[0] = '.';
  std::memcpy(p + 1, order_text_detail::kDigitPairs + (high / 100) * 2, 2);
  std::memcpy(p + 3, order_text_detail::kDigitPairs + (high % 100) * 2, 2);
  std::memcpy(p + 5, order_text_detail::kDigitPairs + (low / 100) * 2, 2);
  std::memcpy(p + 7, order_text_detail::kDigitPairs + (low % 100) * 2, 2);
  uint64_t word;
  std::memcpy(&word, p + 1, 8);
  const uint64_t nonzero = word ^ 0x3030303030303030ull;  // not 0: frac is not
  return p + 9 - static_cast<std::size_t>(std::countl_zero(nonzero) / 8);
}


template <std::size_t N>
inline void copy_blocks(char* to, const char* from) noexcept {
  std::memcpy(to, from, N);
}

}  // namespace

bool write_order_action(ActionBuffer& buffer, std::span<const OrderFigures> orders) noexcept {
  buffer.msgpack_length = 0;
  buffer.json_length = 0;
  buffer.kind = ActionKind::Order;
  const std::size_t n = orders.size();
  if (n > kMaxWrittenOrders) return false;

  char* const mp0 = reinterpret_cast<char*>(buffer.msgpack);
  char* m = mp0;
  char* j = buffer.json;
  std::memcpy(m, kMpActionHead.data(), kMpActionHead.size());
  m += kMpActionHead.size();
  if (n <= 15) {
    *m++ = static_cast<char>(0x90 | n);
  } else {
    m[0] = static_cast<char>(0xdc);
    m[1] = static_cast<char>(n >> 8);
    m[2] = static_cast<char>(n & 0xff);
    m += 3;
  }
  std::memcpy(j, kJsActionHead.data(), kJsActionHead.size());
  j += kJsActionHead.size();

  Heads heads(n != 0 ? orders[0].asset : 0);
  for (std::size_t i = 0; i < n; ++i) {
    const OrderFigures& o = orders[i];
    if (o.asset != heads.asset) heads = Heads(o.asset);
    const int buy = o.is_buy != 0 ? 1 : 0;
    const int reduce = o.reduce_only != 0 ? 1 : 0;
    const auto tif = static_cast<std::size_t>(o.tif) < 3 ? static_cast<std::size_t>(o.tif) : 0;
    if (i != 0) *j++ = ',';

    copy_blocks<16>(m, heads.mp[buy].text);
    m += heads.mp[buy].length;
    copy_blocks<32>(j, heads.js[buy].text);
    j += heads.js[buy].length;

    // The price's digits once, behind its length byte; the JSON copies them.
    char* digits = m + 1;
    char* end = put_decimal8(digits, static_cast<uint64_t>(o.price));
    std::size_t len = static_cast<std::size_t>(end - digits);
    *m = static_cast<char>(0xa0 | len);
    copy_blocks<32>(j, digits);
    j += len;
    m = end;

    m[0] = static_cast<char>(0xa1);
    m[1] = 's';
    digits = m + 3;
    end = put_decimal8(digits, static_cast<uint64_t>(o.size));
    len = static_cast<std::size_t>(end - digits);
    m[2] = static_cast<char>(0xa0 | len);
    copy_blocks<8>(j, R"(","s":"#)");
    j += 7;
    copy_blocks<32>(j, digits);
    j += len;
    m = end;

    const Piece& mp_tail = kMpTails[reduce][tif];
    const Piece& js_tail = kJsTails[reduce][tif];
    copy_blocks<64>(m, mp_tail.text);
    m += mp_tail.length;
    copy_blocks<64>(j, js_tail.text);
    j += js_tail.length;
    const uint64_t high = to_hex8(static_cast<uint32_t>(o.client_order_id >> 32));
    const uint64_t low = to_hex8(static_cast<uint32_t>(o.client_order_id));
    std::memcpy(m, &high, 8);
    std::memcpy(m + 8, &low, 8);
    m += 16;
    std::memcpy(j, &high, 8);
    std::memcpy(j + 8, &low, 8);
    j[16] = '"';
    j[17] = '}';
    j += 18;
  }

  std::memcpy(m, kMpActionTail.data(), kMpActionTail.size());
  m += kMpActionTail.size();
  std::memcpy(j, kJsActionTail.data(), kJsActionTail.size());
  j += kJsActionTail.size();
  buffer.msgpack_length = static_cast<uint64_t>(m - mp0);
  buffer.json_length = static_cast<uint64_t>(j - buffer.json);
  return true;
}

}  // namespace quovix::venues::hyperliquid
