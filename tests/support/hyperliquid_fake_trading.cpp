// The account's half of the loopback Hyperliquid exchange: signed actions on POST /exchange
// and as stream posts, the account's /info types and the user channels. The signer is
// recovered from the signature over this file's own MessagePack of the action as received,
// so an action whose two forms differ comes from "another wallet", as at the venue.

#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>
#include <utility>

#include "quovix/net/keccak.hpp"
#include "support/hyperliquid_fake.hpp"
#include "support/hyperliquid_fake_internal.hpp"
#include "support/ws_test_frames.hpp"

namespace quovix::test {

namespace {

using simdjson::dom::element;
using Digest = net::Keccak256Digest;

// Prices, sizes and money in this half are int64 counts of 1e-8, so 10 USDC is 1,000,000,000. A
// product of two such values has to be scaled back by this factor, which is why fake_mul is used
// rather than a bare multiplication.
constexpr int64_t kHltE8 = 100'000'000;
constexpr std::size_t kHltNonceSet = 100;   // the highest nonces a signer keeps
constexpr std::size_t kHltFillsPage = 2000;  // userFillsByTime's most a reply
// Checked in refusal against price times size. A reduce-only order skips the check, so a small
// remainder of a position can still be closed.
constexpr int64_t kHltMinNotional = 10 * kHltE8;

// A missing key, a value that is not a string and an e that is not an object all end here as an
// empty string, because simdjson carries the first error through the chain. A caller that must
// tell these from a genuine empty string passes found.
std::string hlt_str(const element& e, const char* key, bool* found = nullptr) {
  std::string_view s;
  const bool ok = e[key].get_string().get(s) == simdjson::SUCCESS;
  if (found != nullptr) *found = ok;
  return ok ? std::string(s) : std::string();
}

// Takes a JSON integer of zero or more. A negative number, a fraction, a quoted number or a
// missing key gives false; 5 is taken, while 5.0 is a double to simdjson and is not.
bool hlt_uint(const element& e, const char* key, uint64_t& out) {
  element v;
  if (e[key].get(v) != simdjson::SUCCESS) return false;
  int64_t i = 0;
  if (v.get_uint64().get(out) == simdjson::SUCCESS) return true;
  if (v.get_int64().get(i) == simdjson::SUCCESS && i >= 0) {
    out = static_cast<uint64_t>(i);
    return true;
  }
  return false;
}

// ---- MessagePack of what was received -----------------------------------------------------

void hlt_head(std::string& out, uint8_t lead, uint64_t v, int bytes) {
  out.push_back(static_cast<char>(lead));
  // The value goes out most significant byte first, as MessagePack wants it: v = 300 with bytes =
  // 2 appends 01 2c after the lead byte. Higher bytes of v are dropped without a check, so the
  // caller picks a width that fits.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The shortest form matters because the result is hashed: one byte more and another address is
// recovered. 127 packs as 7f, 128 as cc 80 and 65536 as ce 00 01 00 00.
void hlt_pack_uint(std::string& out, uint64_t v) {
  if (v <= 0x7f) {
    out.push_back(static_cast<char>(v));
  } else if (v <= 0xff) {
    hlt_head(out, 0xcc, v, 1);
  } else if (v <= 0xffff) {
    hlt_head(out, 0xcd, v, 2);
  } else if (v <= 0xffffffffu) {
    hlt_head(out, 0xce, v, 4);
  } else {
    hlt_head(out, 0xcf, v, 8);
  }
}

void hlt_pack_int(std::string& out, int64_t v) {
  if (v >= 0) return hlt_pack_uint(out, static_cast<uint64_t>(v));
  // The unsigned copy holds the two's complement bits, so hlt_head can shift out the low bytes of
  // a negative number. For example -33 is one past the single-byte range and packs as d0 df.
  const auto u = static_cast<uint64_t>(v);
  if (v >= -32) {
    // From -32 to -1 the low byte is itself the MessagePack form: -32 becomes e0 and -1 becomes
    // ff.
    out.push_back(static_cast<char>(v));
  } else if (v >= -128) {
    hlt_head(out, 0xd0, u, 1);
  } else if (v >= -32768) {
    hlt_head(out, 0xd1, u, 2);
  } else if (v >= INT32_MIN) {
    hlt_head(out, 0xd2, u, 4);
  } else {
    hlt_head(out, 0xd3, u, 8);
  }
}

void hlt_pack_str(std::string& out, std::string_view s) {
  // Lengths are in bytes, not characters. 31 bytes still fit in the lead byte (bf), while a
  // 34-character cloid takes the next form and starts with d9 22.
  if (s.size() < 32) {
    out.push_back(static_cast<char>(0xa0 | s.size()));
  } else if (s.size() <= 0xff) {
    hlt_head(out, 0xd9, s.size(), 1);
  } else if (s.size() <= 0xffff) {
    hlt_head(out, 0xda, s.size(), 2);
  } else {
    hlt_head(out, 0xdb, s.size(), 4);
  }
  out.append(s);
}

// Maps and arrays differ just in their three lead bytes, which the caller hands in. For a map n
// counts key and value pairs, not single items: 15 pairs give 8f, 16 give de 00 10.
void hlt_pack_count(std::string& out, std::size_t n, uint8_t fix, uint8_t wide16, uint8_t wide32) {
  if (n <= 15) {
    out.push_back(static_cast<char>(fix | n));
  } else if (n <= 0xffff) {
    hlt_head(out, wide16, n, 2);
  } else {
    hlt_head(out, wide32, n, 4);
  }
}

// Members in the order received, integers in their shortest forms, other numbers as
// float64.
void hlt_pack(const element& e, std::string& out) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT: {
      const simdjson::dom::object o = e;
      hlt_pack_count(out, o.size(), 0x80, 0xde, 0xdf);
      // The walk follows the order of the text, and that order is part of what was signed. Sorting
      // the keys here, or skipping one that is not understood, would change the hash and so the
      // recovered signer.
      for (const simdjson::dom::key_value_pair kv : o) {
        hlt_pack_str(out, kv.key);
        hlt_pack(kv.value, out);
      }
      return;
    }
    case simdjson::dom::element_type::ARRAY: {
      const simdjson::dom::array a = e;
      hlt_pack_count(out, a.size(), 0x90, 0xdc, 0xdd);
      for (const element v : a) hlt_pack(v, out);
      return;
    }
    case simdjson::dom::element_type::STRING:
      return hlt_pack_str(out, std::string_view(e));
    case simdjson::dom::element_type::INT64:
      return hlt_pack_int(out, int64_t(e));
    case simdjson::dom::element_type::UINT64:
      return hlt_pack_uint(out, uint64_t(e));
    case simdjson::dom::element_type::DOUBLE: {
      const double d = e;
      uint64_t bits = 0;
      // The bit pattern is copied, not converted, so that hlt_head can write the IEEE 754 bytes in
      // big-endian order. A number sent as 1.0 becomes cb 3f f0 and six zero bytes, where a plain
      // 1 is the single byte 01.
      std::memcpy(&bits, &d, sizeof bits);
      return hlt_head(out, 0xcb, bits, 8);
    }
    case simdjson::dom::element_type::BOOL:
      out.push_back(static_cast<char>(bool(e) ? 0xc3 : 0xc2));
      return;
    case simdjson::dom::element_type::NULL_VALUE:
      out.push_back(static_cast<char>(0xc0));
      return;
  }
}

// ---- the signer ---------------------------------------------------------------------------

Digest hlt_keccak(std::string_view bytes) { return net::keccak256(bytes.data(), bytes.size()); }

// Hex digits ("0x" optional) as n big-endian bytes, left-padded; false past n bytes or for
// a non-hex digit.
bool hlt_hex_bytes(std::string_view hex, uint8_t* out, std::size_t n) {
  if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
  if (hex.empty() || hex.size() > 2 * n) return false;
  std::memset(out, 0, n);
  // Starts part way in when digits are short, so the number is right-aligned: "0x1" with n = 32
  // starts at nibble 63 and sets the last byte to 01. A signature whose r or s was written without
  // its leading zeros therefore still reads correctly.
  std::size_t nibble = 2 * n - hex.size();
  for (const char ch : hex) {
    int v = -1;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    if (v < 0) return false;
    // An even nibble is the high half of its byte, an odd one the low half. The OR needs the
    // zeroed buffer from above. After a bad digit the buffer is left partly filled, so callers
    // must not use it when the result is false.
    out[nibble / 2] |= static_cast<uint8_t>(nibble % 2 == 0 ? v << 4 : v);
    ++nibble;
  }
  return true;
}

std::string hlt_address(const uint8_t* bytes20) {
  return "0x" + fake_hex(std::string_view(reinterpret_cast<const char*>(bytes20), 20));
}

// The EIP-712 digest of an Agent {source, connectionId} in the "Exchange" domain (chain id
// 1337, zero verifying contract).
Digest hlt_agent_digest(bool mainnet, const Digest& connection) {
  std::string domain;
  const Digest domain_type = hlt_keccak(
      "EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)");
  const Digest name = hlt_keccak("Exchange");
  const Digest version = hlt_keccak("1");
  // The domain is five words of 32 bytes: the type's hash, the hashes of name and version, the
  // chain id and the contract address. Strings enter an EIP-712 record as their hashes, numbers
  // and addresses as padded words.
  domain.append(reinterpret_cast<const char*>(domain_type.data()), 32);
  domain.append(reinterpret_cast<const char*>(name.data()), 32);
  domain.append(reinterpret_cast<const char*>(version.data()), 32);
  std::string chain(32, '\0');
  // 1337 is 0x0539, so as a 32-byte big-endian word it has 05 at index 30 and 39 at index 31, with
  // zeros before them.
  chain[30] = static_cast<char>(1337 >> 8);
  chain[31] = static_cast<char>(1337 & 0xff);
  domain += chain;
  domain.append(32, '\0');
  const Digest separator = hlt_keccak(domain);

  const Digest agent_type = hlt_keccak("Agent(string source,bytes32 connectionId)");
  // The network is part of the signed record. An action signed for the other network thus recovers
  // to a different address and is refused as an unknown wallet, not with a message about the
  // network.
  const Digest source = hlt_keccak(mainnet ? "a" : "b");
  std::string record;
  record.append(reinterpret_cast<const char*>(agent_type.data()), 32);
  record.append(reinterpret_cast<const char*>(source.data()), 32);
  // connection is the hash that act makes of the packed action, the nonce, the vault mark and the
  // expiry. It is the one part of the record that varies from action to action.
  record.append(reinterpret_cast<const char*>(connection.data()), 32);
  const Digest record_hash = hlt_keccak(record);

  // The two prefix bytes and the two hashes make the 66 bytes whose hash is signed.
  std::string message = "\x19\x01";
  message.append(reinterpret_cast<const char*>(separator.data()), 32);
  message.append(reinterpret_cast<const char*>(record_hash.data()), 32);
  return hlt_keccak(message);
}

// The address that signed digest; empty when the signature recovers no key.
std::string hlt_recover(const Digest& digest, const uint8_t rs[64], int recovery_id) {
  // Recovery only reads the context; one serves every thread for the process's life.
  static secp256k1_context* const context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_ecdsa_recoverable_signature sig;
  secp256k1_pubkey key;
  // The id's range is tested first because libsecp256k1 treats an id outside 0 to 3 as an illegal
  // argument, which by default aborts the process, rather than as a bad signature. The order of
  // the other two calls matters as well: recovery reads the sig that parsing fills.
  if (recovery_id < 0 || recovery_id > 3 ||
      secp256k1_ecdsa_recoverable_signature_parse_compact(context, &sig, rs, recovery_id) != 1 ||
      secp256k1_ecdsa_recover(context, &key, &sig, digest.data()) != 1) {
    return {};
  }
  uint8_t point[65];
  std::size_t length = sizeof point;
  secp256k1_ec_pubkey_serialize(context, point, &length, &key, SECP256K1_EC_UNCOMPRESSED);
  // The uncompressed key is a marker byte and the 64 bytes of X and Y. The marker is left out of
  // the hash, and the address is the last 20 of the hash's 32 bytes, hence the offset of 12.
  const Digest h = net::keccak256(point + 1, 64);
  return hlt_address(h.data() + 12);
}

// ---- numbers ------------------------------------------------------------------------------

// Decimals a 1e-8 value carries, without trailing zeros.
int hlt_decimals(int64_t v) {
  // Starts from the eight decimals of the unit and takes one off for each trailing zero: 1.5 is
  // 150,000,000, loses seven zeros and gives 1. Zero and whole numbers give 0, since the loop
  // stops at d = 0.
  int d = 8;
  while (d > 0 && v % 10 == 0) {
    v /= 10;
    --d;
  }
  return d;
}

// Counts digits once trailing zeros are gone: 123.45 is 12,345,000,000 and has 5 figures, 1200 has
// 2. The place of the decimal point does not matter, so the 1e-8 scale needs no undoing.
int hlt_figures(int64_t v) {
  while (v != 0 && v % 10 == 0) v /= 10;
  int n = 0;
  for (; v != 0; v /= 10) ++n;
  return n;
}

// Hyperliquid's price rule for perpetuals: at most 6 - szDecimals decimals and five
// significant figures, any whole price allowed.
bool hlt_price_ok(int64_t px, int sz_decimals) {
  if (px <= 0) return false;
  const int decimals = hlt_decimals(px);
  // A coin with 5 size decimals leaves one price decimal: 1234.5 passes and 1234.56 does not. The
  // floor of 0 keeps the limit from going negative for a coin with more than 6 size decimals.
  if (decimals > std::max(0, 6 - sz_decimals)) return false;
  // With one decimal allowed, 1234.5 has five figures and is taken, 12345.5 has six and is
  // refused. The whole price 123456 also has six but passes through the first half of the test.
  return decimals == 0 || hlt_figures(px) <= 5;
}

// A made-up transaction hash that depends on the number alone. The same fill therefore shows the
// same hash in its push, in a snapshot and in userFillsByTime, with nothing stored for it. The
// loop yields 32 bytes, one a round.
std::string hlt_hash_of(uint64_t v) {
  std::string bytes;
  uint64_t x = v * 0xD1B54A32D192ED03ull + 0x8CB92BA72F3D8DD7ull;
  while (bytes.size() < 32) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes.push_back(static_cast<char>(x & 0xff));
  }
  return "0x" + fake_hex(bytes);
}

// start is the signed position before the fill. From -2, buying 5 ends at 3 and is "Short > Long",
// while buying 2 ends at 0 and is "Close Short". A position of exactly zero counts as opening on
// either side.
std::string hlt_dir(int64_t start, bool buy, int64_t sz) {
  const int64_t end = start + (buy ? sz : -sz);
  if (buy) {
    if (start >= 0) return "Open Long";
    return end > 0 ? "Short > Long" : "Close Short";
  }
  if (start <= 0) return "Open Short";
  return end < 0 ? "Long > Short" : "Close Long";
}

// One order of an order action or a modify, as read.
struct HltWire {
  int64_t asset = -1;
  bool buy = false;
  int64_t px = 0;
  int64_t sz = 0;
  // A price or size that is present but does not parse is recorded here instead of failing the
  // read. refusal then turns it into an error for this one order, while the other orders of the
  // action still go ahead.
  bool px_ok = false;  // the text parsed
  bool sz_ok = false;
  bool reduce_only = false;
  std::string tif;
  std::string cloid;
};

// False with why for an order the venue could not deserialize.
bool hlt_read_wire(const element& o, HltWire& w, std::string& why) {
  uint64_t a = 0;
  bool has_p = false, has_s = false;
  const std::string p = hlt_str(o, "p", &has_p);
  const std::string s = hlt_str(o, "s", &has_s);
  element t, limit;
  // These fields are required, and a wrong type counts as missing. A false from this function
  // rejects the whole action, unlike a false px_ok or sz_ok.
  if (!o.is_object() || !hlt_uint(o, "a", a) || o["b"].get_bool().get(w.buy) != simdjson::SUCCESS ||
      !has_p || !has_s || o["r"].get_bool().get(w.reduce_only) != simdjson::SUCCESS ||
      o["t"].get(t) != simdjson::SUCCESS) {
    why = "an order needs a, b, p, s, r and t";
    return false;
  }
  if (t["limit"].get(limit) != simdjson::SUCCESS) {
    why = t["trigger"].error() == simdjson::SUCCESS ? "trigger orders are not served here"
                                                    : "t: unknown variant";
    return false;
  }
  bool has_tif = false;
  w.tif = hlt_str(limit, "tif", &has_tif);
  if (!has_tif || (w.tif != "Gtc" && w.tif != "Ioc" && w.tif != "Alo")) {
    why = "tif: unknown variant `" + w.tif + "`";
    return false;
  }
  element c;
  // The cloid is optional, and an explicit null means the same as leaving it out; w.cloid then
  // stays empty, which the rest of the code reads as "no cloid".
  if (o["c"].get(c) == simdjson::SUCCESS && !c.is_null()) {
    std::string_view text;
    uint8_t bytes[16];
    // The length is tested here because hlt_hex_bytes also accepts short numbers and a missing
    // prefix. Together they leave just the prefix with 32 digits: 34 bare digits would be 17 bytes
    // and fail to fit in 16.
    if (c.get_string().get(text) != simdjson::SUCCESS || text.size() != 34 ||
        !hlt_hex_bytes(text, bytes, 16)) {
      why = "c: a cloid is 0x and 32 hex digits";
      return false;
    }
    w.cloid = std::string(text);
  }
  // An asset that does not exist is not an error at this point. refusal looks it up and answers
  // for that order alone.
  w.asset = static_cast<int64_t>(a);
  w.px_ok = fake_e8(p, w.px);
  w.sz_ok = fake_e8(s, w.sz);
  return true;
}

}  // namespace

// The account's logic as static functions over the exchange, nested so that they can reach its
// private state. They take no lock themselves: exchange_route, account_tick, fill and pay_funding
// hold mu_ around their calls, and a new caller has to do the same.
struct HyperliquidFake::Trading {
  using Fake = HyperliquidFake;

  static bool ours(const Fake& f, std::string_view user) {
    // Addresses are hex text whose letter case may vary from client to client, so they are
    // compared without regard to case.
    return same_nocase(user, f.options_.account);
  }

  // ---- pushes -----------------------------------------------------------------------------

  // data to every open connection holding type for the account.
  static void push(Fake& f, const char* type, const std::string& data) {
    const std::string frame = hlf_frame(type, data);
    // The channel's subscription decides who gets the frame, not which connection sent the order.
    // subscribe_user refuses a second subscription of the same type and address, so a connection
    // gets one copy of an event.
    for (auto& [index, c] : f.conns_) {
      for (const HlfUserSub& s : c->user_subs) {
        if (s.type == type && ours(f, s.user)) f.send_open(index, frame);
      }
    }
  }

  static std::string order_entry(const HyperliquidFakeOrder& o) {
    // sz is what is still open and origSz what was asked for, so an order of 5 with 2 filled shows
    // 3 and 5. The cloid is left out altogether when the order has none.
    std::string s = "{\"order\":{\"coin\":" + hlf_q(o.coin) + ",\"side\":" +
                    (o.buy ? "\"B\"" : "\"A\"") + ",\"limitPx\":" + hlf_q(fake_dec(o.limit_px)) +
                    ",\"sz\":" + hlf_q(fake_dec(o.sz)) + ",\"oid\":" + std::to_string(o.oid) +
                    ",\"timestamp\":" + std::to_string(o.timestamp) +
                    ",\"origSz\":" + hlf_q(fake_dec(o.orig_sz));
    if (!o.cloid.empty()) s += ",\"cloid\":" + hlf_q(o.cloid);
    return s + "},\"status\":" + hlf_q(o.status) +
           ",\"statusTimestamp\":" + std::to_string(o.status_time) + "}";
  }

  static std::string fill_entry(const HyperliquidFakeFill& x) {
    // Pushes, the userFills snapshot and userFillsByTime share this text, so a client can match
    // one fill across them by tid. closedPnl is before the fee, which has its own field.
    std::string s = "{\"coin\":" + hlf_q(x.coin) + ",\"px\":" + hlf_q(fake_dec(x.px)) +
                    ",\"sz\":" + hlf_q(fake_dec(x.sz)) + ",\"side\":" + (x.buy ? "\"B\"" : "\"A\"") +
                    ",\"time\":" + std::to_string(x.time) +
                    ",\"startPosition\":" + hlf_q(fake_dec(x.start_position)) +
                    ",\"dir\":" + hlf_q(hlt_dir(x.start_position, x.buy, x.sz)) +
                    ",\"closedPnl\":" + hlf_q(fake_dec(x.closed_pnl)) +
                    ",\"hash\":" + hlf_q(hlt_hash_of(x.tid)) + ",\"oid\":" + std::to_string(x.oid) +
                    ",\"crossed\":" + (x.crossed ? "true" : "false") +
                    ",\"fee\":" + hlf_q(fake_dec(x.fee)) + ",\"tid\":" + std::to_string(x.tid) +
                    ",\"feeToken\":\"USDC\"";
    if (!x.cloid.empty()) s += ",\"cloid\":" + hlf_q(x.cloid);
    return s + "}";
  }

  static void end_order(Fake& f, HyperliquidFakeOrder& o, const char* status, int64_t now,
                        bool send) {
    // The status and its time are set before the push, because order_entry reads them from the
    // order. What was left in sz stays there, so a cancelled order still shows its unfilled size.
    // Without send the change is kept but no client is told.
    o.status = status;
    o.status_time = now;
    if (send) push(f, "orderUpdates", "[" + order_entry(o) + "]");
  }

  // qty of o at px: the position, the account's money and the fill.
  static void book_fill(Fake& f, HyperliquidFakeOrder& o, int64_t qty, int64_t px, bool crossed,
                        int64_t now, bool send) {
    Account& a = *f.account_;
    // The first fill of a coin creates its position here, flat. The entry stays after the position
    // closes and keeps the realised profit that account_usdc adds up.
    HyperliquidFakePosition& pos = a.positions[o.coin];
    HyperliquidFakeFill x;
    x.tid = f.next_tid_++;
    x.oid = o.oid;
    x.coin = o.coin;
    x.cloid = o.cloid;
    x.buy = o.buy;
    x.px = px;
    x.sz = qty;
    // Taken before the next call, which works the fill into the position's size and entry price.
    // Swapping the two would report the position after the fill and give a wrong dir.
    x.start_position = pos.szi;
    x.closed_pnl = fake_position_fill(pos.szi, pos.entry_px, o.buy ? qty : -qty, px);
    const int64_t rate = e8(crossed ? f.options_.taker_fee : f.options_.maker_fee);
    // Dividing and multiplying by 100 cuts the fee to whole millionths of a USDC: 12,345,678
    // (0.12345678) becomes 12,345,600 (0.123456). The cut goes toward zero.
    x.fee = fake_mul(fake_mul(px, qty), rate) / 100 * 100;  // USDC has 6 decimals
    // Realised money is net of the fee, while the fill keeps the two apart. Opening a position
    // therefore lowers the balance by its fee at once, although its closed profit is zero.
    pos.realised += x.closed_pnl - x.fee;
    x.time = now;
    x.crossed = crossed;
    x.pushed = send;
    // Only the open size is lowered here. When it reaches zero the caller has to end the order
    // itself, as place and fill do; otherwise its status would not change.
    o.sz -= qty;
    x.left = o.sz;
    a.fills.push_back(x);
    if (send) push(f, "userFills", "{\"user\":" + hlf_q(f.options_.account) + ",\"fills\":[" +
                                       fill_entry(x) + "]}");
  }

  // ---- orders -----------------------------------------------------------------------------

  static std::string error_status(const std::string& text) {
    return "{\"error\":" + hlf_q(text) + "}";
  }

  // Why the venue would refuse w now; empty when it takes it.
  static std::string refusal(const Fake& f, const HltWire& w) {
    // The first rule that fails gives the text, so the order of the checks decides which error a
    // client sees for an order with several problems. Nothing is changed here: modify_action
    // relies on that to test a new order while the old one still rests.
    const auto at = f.account_->assets.find(w.asset);
    if (at == f.account_->assets.end()) return "Invalid asset " + std::to_string(w.asset);
    const Book& b = *at->second;
    const std::string tag = ". asset=" + std::to_string(w.asset);
    if (!w.px_ok || !hlt_price_ok(w.px, b.coin.sz_decimals)) return "Order has invalid price.";
    // With 3 size decimals, 0.001 is taken and 0.0015, which needs four, is refused. A size is not
    // rounded to fit.
    if (!w.sz_ok || w.sz <= 0 || hlt_decimals(w.sz) > b.coin.sz_decimals) {
      return "Order has invalid size.";
    }
    if (w.reduce_only) {
      const auto p = f.account_->positions.find(b.coin.name);
      const int64_t szi = p == f.account_->positions.end() ? 0 : p->second.szi;
      // Without a position there is nothing to reduce. Otherwise the order has to be on the other
      // side: buying while long, or selling while short, makes the two comparisons equal and is
      // refused.
      if (szi == 0 || (szi > 0) == w.buy) return "Reduce only order would increase position" + tag;
    } else if (fake_mul(w.px, w.sz) < kHltMinNotional) {
      return "Order must have minimum value of $10" + tag;
    }
    // The first entry of either side is its best price, in ticks. Both sides must hold at least
    // one level, since the entries are read without a test for an empty book.
    const int64_t bid = b.book.bids.begin()->first * fake_unit_e8(b.book.tick);
    const int64_t ask = b.book.asks.begin()->first * fake_unit_e8(b.book.tick);
    // Touching the other side's best price already counts as crossing: with an ask of 100, a buy
    // at 100 crosses and one at 99 does not. The same test refuses an Alo order that crosses and
    // an Ioc order that does not.
    const bool crosses = w.buy ? w.px >= ask : w.px <= bid;
    if (w.tif == "Alo" && crosses) {
      return "Post only order would have immediately matched, bbo was " + b.px(b.book.bids.begin()->first) +
             "@" + b.px(b.book.asks.begin()->first) + tag;
    }
    if (w.tif == "Ioc" && !crosses) {
      return "Order could not immediately match against any resting orders" + tag;
    }
    return {};
  }

  // A new order from w, which refusal took: what crosses fills against the book's levels up
  // to the limit, the rest rests (Gtc, Alo) or ends (Ioc). Its status in the reply.
  static std::string place(Fake& f, const HltWire& w, int64_t now) {
    Account& a = *f.account_;
    const Book& b = *a.assets.at(w.asset);
    // The order is created in the map and worked on in place. A std::map keeps references valid
    // when other entries are added, so o stays good through the fills. The oid is raised just
    // after its use as the key, so oids rise in the order of placing.
    HyperliquidFakeOrder& o = a.orders[a.next_oid];
    o.oid = a.next_oid++;
    o.coin = b.coin.name;
    o.asset = w.asset;
    o.buy = w.buy;
    o.limit_px = w.px;
    o.orig_sz = o.sz = w.sz;
    o.tif = w.tif;
    o.reduce_only = w.reduce_only;
    o.cloid = w.cloid;
    o.timestamp = o.status_time = now;
    o.status = "open";
    const int64_t tick = fake_unit_e8(b.book.tick);
    const int64_t step = fake_unit_e8(b.book.step);
    int64_t filled = 0;
    // Sums products of two 1e-8 values, which soon outgrow 64 bits: a price of 100,000 times a
    // size of 1 is 1e21, and int64 ends near 9.2e18.
    __int128 notional = 0;
    // Fills against one level and says whether to go on. It stops when the order is used up or the
    // level is worse than the limit, which works because the levels come best first. The book
    // itself is left as it is, so the next order finds the same sizes.
    const auto take = [&](int64_t ticks, int64_t steps) {
      const int64_t px = ticks * tick;
      if (o.sz == 0 || (w.buy ? px > w.px : px < w.px)) return false;
      const int64_t q = std::min(o.sz, steps * step);
      book_fill(f, o, q, px, true, now, true);
      filled += q;
      notional += static_cast<__int128>(q) * px;
      return true;
    };
    // An Alo order goes straight to resting; refusal has already turned away one that would cross.
    if (w.tif != "Alo") {
      if (w.buy) {
        for (const auto& [p, q] : b.book.asks) {
          if (!take(p, q)) break;
        }
      } else {
        for (const auto& [p, q] : b.book.bids) {
          if (!take(p, q)) break;
        }
      }
    }
    const std::string cloid = o.cloid.empty() ? "" : ",\"cloid\":" + hlf_q(o.cloid);
    // Covers an order filled to the end and an Ioc order with something left, which ends as
    // "canceled". That one is still answered as "filled", with the part that did trade in totalSz.
    if (o.sz == 0 || w.tif == "Ioc") {
      end_order(f, o, o.sz == 0 ? "filled" : "canceled", now, true);
      // The average is weighted by size: 1 at 100 and 3 at 104 give 412 / 4 = 103. The test for
      // zero avoids a division by zero when nothing traded.
      const int64_t avg = filled == 0 ? 0 : static_cast<int64_t>(notional / filled);
      return "{\"filled\":{\"totalSz\":" + hlf_q(fake_dec(filled)) + ",\"avgPx\":" +
             hlf_q(fake_dec(avg)) + ",\"oid\":" + std::to_string(o.oid) + cloid + "}}";
    }
    // A Gtc order that filled in part also ends here. The reply then says "resting" without the
    // filled size, which the client learns from the userFills pushes sent before this one.
    push(f, "orderUpdates", "[" + order_entry(o) + "]");
    return "{\"resting\":{\"oid\":" + std::to_string(o.oid) + cloid + "}}";
  }

  static HyperliquidFakeOrder* open_order(Fake& f, const std::function<bool(const HyperliquidFakeOrder&)>& is) {
    // The map is sorted by oid and oids rise with time, so the first match is the oldest open
    // order. fill without a reference depends on this. The pointer stays valid while further
    // orders are added.
    for (auto& [oid, o] : f.account_->orders) {
      if (o.open() && is(o)) return &o;
    }
    return nullptr;
  }

  static std::string ok_reply(const char* type, const std::string& statuses) {
    return "{\"status\":\"ok\",\"response\":{\"type\":\"" + std::string(type) +
           "\",\"data\":{\"statuses\":[" + statuses + "]}}}";
  }

  static bool array_of(const element& action, const char* key, simdjson::dom::array& out,
                       std::string& why) {
    if (action[key].get_array().get(out) != simdjson::SUCCESS) {
      // An entry that is missing and one that is not an array are answered alike.
      why = "missing field `" + std::string(key) + "`";
      return false;
    }
    return true;
  }

  static std::string order_action(Fake& f, const element& action, int64_t now, std::string& why) {
    simdjson::dom::array orders;
    if (!array_of(action, "orders", orders, why)) return {};
    // The orders are all read before the first is placed. One that cannot be read thus rejects the
    // action with nothing done, instead of leaving the earlier ones on the book without a reply
    // that lists them.
    std::vector<HltWire> wires;
    for (const element o : orders) {
      HltWire w;
      if (!hlt_read_wire(o, w, why)) return {};
      wires.push_back(std::move(w));
    }
    std::string statuses;
    for (const HltWire& w : wires) {
      if (!statuses.empty()) statuses.push_back(',');
      // Each order is tested just before it is placed, not in a round beforehand, so it sees the
      // position that earlier orders of the same action left. A refused order adds an error at its
      // place in the list and the rest carry on.
      const std::string no = refusal(f, w);
      statuses += no.empty() ? place(f, w, now) : error_status(no);
    }
    return ok_reply("order", statuses);
  }

  static std::string dex_of(const Fake& f, int64_t asset) {
    const auto at = f.account_->assets.find(asset);
    // An unknown asset is counted under "?", because the empty name already stands for the main
    // dex.
    return at == f.account_->assets.end() ? std::string("?") : at->second->dex;
  }

  static std::string cancel_action(Fake& f, const element& action, bool by_cloid, int64_t now,
                                   std::string& why) {
    simdjson::dom::array cancels;
    if (!array_of(action, "cancels", cancels, why)) return {};
    struct Ask {
      int64_t asset;
      uint64_t oid;
      std::string cloid;
    };
    std::vector<Ask> asks;
    for (const element c : cancels) {
      Ask ask{};
      uint64_t asset = 0;
      bool has_cloid = false;
      ask.cloid = hlt_str(c, "cloid", &has_cloid);
      // The two actions name their fields differently: cancel sends a and o, cancelByCloid sends
      // asset and cloid. As with orders, the entries are all read before one is acted on.
      if (by_cloid ? !hlt_uint(c, "asset", asset) || !has_cloid
                   : !hlt_uint(c, "a", asset) || !hlt_uint(c, "o", ask.oid)) {
        why = by_cloid ? "a cancel needs asset and cloid" : "a cancel needs a and o";
        return {};
      }
      ask.asset = static_cast<int64_t>(asset);
      asks.push_back(std::move(ask));
    }
    std::string statuses;
    for (const Ask& ask : asks) {
      // Counted before the search, so the tally is of cancels asked for, including those that find
      // no open order.
      ++f.account_->cancels[dex_of(f, ask.asset)];
      HyperliquidFakeOrder* o = open_order(f, [&](const HyperliquidFakeOrder& x) {
        // Asset and id both have to match. A right oid sent with another coin's asset number gets
        // the same error as an order that never existed.
        return x.asset == ask.asset && (by_cloid ? same_nocase(x.cloid, ask.cloid) : x.oid == ask.oid);
      });
      if (!statuses.empty()) statuses.push_back(',');
      if (o == nullptr) {
        statuses += error_status("Order was never placed, already canceled, or filled. asset=" +
                                 std::to_string(ask.asset));
        continue;
      }
      end_order(f, *o, "canceled", now, true);
      statuses += "\"success\"";
    }
    return ok_reply("cancel", statuses);
  }

  static std::string modify_action(Fake& f, const element& action, int64_t now, std::string& why) {
    simdjson::dom::array modifies;
    if (!array_of(action, "modifies", modifies, why)) return {};
    struct Ask {
      uint64_t oid = 0;
      std::string cloid;
      HltWire wire;
    };
    std::vector<Ask> asks;
    for (const element m : modifies) {
      Ask ask;
      element order;
      // oid may be a number, the exchange's own id, or a string, the client's cloid. The number is
      // tried first, and the empty cloid it leaves tells the second loop which of the two to
      // search by.
      bool named = hlt_uint(m, "oid", ask.oid);
      if (!named) ask.cloid = hlt_str(m, "oid", &named);
      if (!named || m["order"].get(order) != simdjson::SUCCESS) {
        why = "a modify needs oid and order";
        return {};
      }
      if (!hlt_read_wire(order, ask.wire, why)) return {};
      asks.push_back(std::move(ask));
    }
    std::string statuses;
    for (const Ask& ask : asks) {
      if (!statuses.empty()) statuses.push_back(',');
      HyperliquidFakeOrder* old = open_order(f, [&](const HyperliquidFakeOrder& x) {
        return ask.cloid.empty() ? x.oid == ask.oid : same_nocase(x.cloid, ask.cloid);
      });
      if (old == nullptr) {
        statuses += error_status("Cannot modify canceled or filled order");
        continue;
      }
      // The new order is tested before the old one is touched, so a refused modify leaves the old
      // order resting as it was.
      const std::string no = refusal(f, ask.wire);
      if (!no.empty()) {
        statuses += error_status(no);
        continue;
      }
      // A modify is a cancel and a new order: subscribers see the old oid end as "canceled" first,
      // then the new one under its own oid. The new order may fill at once, as one from an order
      // action would.
      end_order(f, *old, "canceled", now, true);
      statuses += place(f, ask.wire, now);
    }
    return ok_reply("order", statuses);
  }

  static std::string schedule_action(Fake& f, const element& action, int64_t now,
                                     std::string& why) {
    HyperliquidFakeSchedule& s = f.account_->schedule;
    element t;
    uint64_t time = 0;
    // Leaving time out or sending null disarms the schedule; any other value has to be a whole
    // number of milliseconds. A malformed time returns before it is counted as a request.
    const bool timed = action["time"].get(t) == simdjson::SUCCESS && !t.is_null();
    if (timed && !hlt_uint(action, "time", time)) {
      why = "time: invalid type: expected u64";
      return {};
    }
    ++s.requests;
    // A time exactly schedule_min_ms ahead is still taken. With 5000, now + 4999 is refused and
    // now + 5000 is not. A refused request leaves an earlier schedule armed, because time_ms is
    // set further down.
    if (timed && static_cast<int64_t>(time) < now + f.options_.schedule_min_ms) {
      ++s.refused;
      return "{\"status\":\"err\",\"response\":\"Scheduled cancel time too early, must be at least " +
             std::to_string(f.options_.schedule_min_ms / 1000) + " seconds after current time\"}";
    }
    // Zero means disarmed, which account_tick tests before it compares times.
    s.time_ms = timed ? static_cast<int64_t>(time) : 0;
    return "{\"status\":\"ok\",\"response\":{\"type\":\"default\"}}";
  }

  // ---- the envelope -----------------------------------------------------------------------

  static std::string err(const std::string& text) {
    return "{\"status\":\"err\",\"response\":" + hlf_q(text) + "}";
  }

  // Why a nonce is refused for signer now; empty when it is taken (and then kept).
  static std::string take_nonce(Fake& f, const std::string& signer, uint64_t nonce, int64_t now) {
    // The clamp keeps a nonce above the int64 range from turning negative in the cast. It then
    // counts as far in the future and fails the window test below. The window takes in both of its
    // ends.
    const auto n = static_cast<int64_t>(std::min<uint64_t>(nonce, INT64_MAX));
    if (n < now - f.options_.nonce_past_ms || n > now + f.options_.nonce_ahead_ms) {
      return "Invalid nonce: " + std::to_string(nonce) + " is outside the allowed time window";
    }
    std::set<uint64_t>& kept = f.account_->nonce_sets[signer];
    if (kept.count(nonce) != 0) return "Invalid nonce: duplicate nonce " + std::to_string(nonce);
    // Once the set is full, a nonce below its lowest cannot be told from one already used and
    // dropped, so it is refused. If 1 to 100 are held and 101 arrives, 1 is dropped; a second 1 is
    // caught here, not by the duplicate test.
    if (kept.size() >= kHltNonceSet && nonce < *kept.begin()) {
      return "Invalid nonce: " + std::to_string(nonce) + " is lower than the lowest kept";
    }
    kept.insert(nonce);
    if (kept.size() > kHltNonceSet) kept.erase(kept.begin());
    // The set forgets old nonces and sorts them; this log keeps the accepted ones in order of
    // arrival, which is what a test of rising nonces needs.
    f.account_->nonce_log[signer].push_back(nonce);
    return {};
  }

  static bool agent(const Fake& f, const std::string& signer, int64_t now) {
    // The account may sign for itself and has no expiry. An agent has to be on the list and still
    // valid: one whose time equals now is already out.
    if (same_nocase(signer, f.options_.account)) return true;
    return std::any_of(f.options_.agents.begin(), f.options_.agents.end(),
                       [&](const HyperliquidFakeAgent& a) {
                         return same_nocase(a.address, signer) && a.valid_until_ms > now;
                       });
  }

  // One signed body: the reply, or with why set the reason the venue could not read it.
  // kind: the action's type, for the call log.
  static std::string act(Fake& f, const element& body, std::string& kind, std::string& why) {
    element action, sig, vault, expires;
    uint64_t nonce = 0;
    bool has_type = false;
    if (!body.is_object() || body["action"].get(action) != simdjson::SUCCESS ||
        !action.is_object()) {
      why = "missing field `action`";
      return {};
    }
    // Written to the caller's string before the remaining checks, so the call log names the action
    // even when it is rejected further down.
    kind = hlt_str(action, "type", &has_type);
    if (!has_type) {
      why = "action: missing field `type`";
      return {};
    }
    static const std::set<std::string> kKinds = {"order", "cancel", "cancelByCloid", "batchModify",
                                                 "scheduleCancel"};
    if (kKinds.count(kind) == 0) {
      why = "action: unknown variant `" + kind + "`";
      return {};
    }
    if (!hlt_uint(body, "nonce", nonce)) {
      why = "missing field `nonce`";
      return {};
    }
    uint8_t rs[64];
    uint64_t v = 0;
    bool has_r = false, has_s = false;
    // r fills the first half of rs and s the second, the compact form that hlt_recover expects.
    // The size of v is not judged here; a bad one fails at recovery.
    if (body["signature"].get(sig) != simdjson::SUCCESS ||
        !hlt_hex_bytes(hlt_str(sig, "r", &has_r), rs, 32) ||
        !hlt_hex_bytes(hlt_str(sig, "s", &has_s), rs + 32, 32) || !hlt_uint(sig, "v", v)) {
      why = "signature: needs r, s and v";
      return {};
    }
    std::string packed;
    hlt_pack(action, packed);
    // The signed bytes are the packed action, the nonce as eight big-endian bytes, a vault mark
    // and, when present, an expiry. Order and widths are fixed by the signing scheme; a change to
    // either makes every signer look like a stranger.
    for (int i = 7; i >= 0; --i) packed.push_back(static_cast<char>((nonce >> (8 * i)) & 0xff));
    if (body["vaultAddress"].get(vault) == simdjson::SUCCESS && !vault.is_null()) {
      uint8_t address[20];
      std::string_view text;
      if (vault.get_string().get(text) != simdjson::SUCCESS || text.size() != 42 ||
          !hlt_hex_bytes(text, address, 20)) {
        why = "vaultAddress: not an address";
        return {};
      }
      // A vault adds 01 and its 20 address bytes, no vault a single 00. The mark is there in both
      // cases, so leaving the field out hashes the same as sending null.
      packed.push_back('\x01');
      packed.append(reinterpret_cast<const char*>(address), 20);
    } else {
      packed.push_back('\x00');
    }
    if (body["expiresAfter"].get(expires) == simdjson::SUCCESS && !expires.is_null()) {
      uint64_t after = 0;
      if (!hlt_uint(body, "expiresAfter", after)) {
        why = "expiresAfter: invalid type: expected u64";
        return {};
      }
      // Unlike the vault, a missing expiry adds nothing at all. When there is one, a 00 goes
      // before its eight bytes.
      packed.push_back('\x00');
      for (int i = 7; i >= 0; --i) packed.push_back(static_cast<char>((after >> (8 * i)) & 0xff));
    }
    const Digest digest = hlt_agent_digest(f.options_.mainnet, hlt_keccak(packed));
    // v may come in the Ethereum form, 27 or 28, or as the bare recovery id: 28 and 1 both give 1.
    // Anything that ends outside 0 to 3 makes hlt_recover return an empty address.
    const int recovery = v >= 27 ? static_cast<int>(v - 27) : static_cast<int>(v);
    const std::string signer = hlt_recover(digest, rs, recovery);
    const int64_t now = f.server_time_ms();
    Account& a = *f.account_;
    if (signer.empty()) {
      ++a.refused;
      return err("Invalid signature: no key recovers from it");
    }
    // A signature over other bytes usually still recovers a key, just not the right one. A
    // difference in packing therefore shows up here, as an unknown wallet with an address nobody
    // knows, and not as an invalid signature.
    if (!agent(f, signer, now)) {
      ++a.refused;
      return err("User or API Wallet " + signer + " does not exist.");
    }
    // The nonce is looked at after the signer is known, because each signer has its own set. From
    // here on it is used up, even if the action's orders are then refused or cannot be read, so
    // another try needs a new one.
    if (const std::string no = take_nonce(f, signer, nonce, now); !no.empty()) {
      ++a.refused;
      return err(no);
    }
    ++f.options_.n_requests_used;
    // The planned failure comes after the signature and nonce checks, so it hits well-signed
    // actions and uses up their nonces. It counts as a request used and as refused, and nothing in
    // the action is carried out.
    if (a.fail_n > 0) {
      --a.fail_n;
      ++a.refused;
      return err(a.fail_text);
    }
    if (kind == "order") return order_action(f, action, now, why);
    if (kind == "cancel" || kind == "cancelByCloid") {
      return cancel_action(f, action, kind == "cancelByCloid", now, why);
    }
    if (kind == "batchModify") return modify_action(f, action, now, why);
    // What is left is scheduleCancel, by way of the kKinds test above. A kind added to that set
    // needs its own branch before this line, or it would run as a schedule.
    return schedule_action(f, action, now, why);
  }

  // ---- the account's info types -----------------------------------------------------------

  static bool dex_of_body(const Fake& f, const element& body, std::string& dex) {
    element v;
    // No dex, or null, leaves the name empty, which selects the main one. A name that is not in
    // the options gives false, which the callers answer with status 500 and null.
    if (body["dex"].get(v) == simdjson::SUCCESS && !v.is_null()) {
      std::string_view s;
      if (v.get_string().get(s) != simdjson::SUCCESS) return false;
      dex = s;
    }
    return std::any_of(f.options_.dexes.begin(), f.options_.dexes.end(),
                       [&](const HyperliquidFakeDex& d) { return d.name == dex; });
  }

  static FakeReply open_orders_info(const Fake& f, const element& body) {
    bool has_user = false;
    const std::string user = hlt_str(body, "user", &has_user);
    if (!has_user) return undeserializable("missing field `user`");
    std::string dex;
    if (!dex_of_body(f, body, dex)) return text_reply(500, "null");
    std::string out;
    if (ours(f, user)) {
      // Newest first, by walking the oids backwards. For an address other than the account's the
      // list is empty and the reply is still a success.
      for (auto it = f.account_->orders.rbegin(); it != f.account_->orders.rend(); ++it) {
        const HyperliquidFakeOrder& o = it->second;
        // The lookup cannot miss, because an order is created only for an asset that refusal found
        // in the same map.
        if (!o.open() || f.account_->assets.at(o.asset)->dex != dex) continue;
        if (!out.empty()) out.push_back(',');
        out += "{\"coin\":" + hlf_q(o.coin) + ",\"side\":" + (o.buy ? "\"B\"" : "\"A\"") +
               ",\"limitPx\":" + hlf_q(fake_dec(o.limit_px)) + ",\"sz\":" + hlf_q(fake_dec(o.sz)) +
               ",\"oid\":" + std::to_string(o.oid) + ",\"timestamp\":" + std::to_string(o.timestamp) +
               ",\"triggerCondition\":\"N/A\",\"isTrigger\":false,\"triggerPx\":\"0.0\","
               "\"children\":[],\"isPositionTpsl\":false,\"reduceOnly\":" +
               (o.reduce_only ? "true" : "false") + ",\"orderType\":\"Limit\",\"origSz\":" +
               hlf_q(fake_dec(o.orig_sz)) + ",\"tif\":" + hlf_q(o.tif) +
               ",\"cloid\":" + (o.cloid.empty() ? std::string("null") : hlf_q(o.cloid)) + "}";
      }
    }
    return fake_json_reply("[" + out + "]");
  }

  // The account's USDC: what it started with, what closed and what funding paid.
  static int64_t account_usdc(const Fake& f) {
    int64_t v = e8(f.options_.usdc);
    // The sum runs over the coins of all dexes and leaves out open profit. Starting from 1000 with
    // 24 realised and -0.5 of funding it gives 1023.5. Fees are already inside realised.
    for (const auto& [coin, p] : f.account_->positions) v += p.realised + p.funding;
    return v;
  }

  static FakeReply clearinghouse_info(const Fake& f, const element& body) {
    bool has_user = false;
    const std::string user = hlt_str(body, "user", &has_user);
    if (!has_user) return undeserializable("missing field `user`");
    std::string dex;
    if (!dex_of_body(f, body, dex)) return text_reply(500, "null");
    const bool mine = ours(f, user);
    std::string positions;
    int64_t ntl = 0, margin = 0, unrealised = 0;
    if (mine) {
      // Goes through the books rather than the positions, since the book knows the dex, the mid
      // price used as mark and the leverage. Coins without a position, or with a flat one, are
      // skipped.
      for (const auto& bp : f.books_) {
        const Book& b = *bp;
        const auto p = f.account_->positions.find(b.coin.name);
        if (b.dex != dex || p == f.account_->positions.end() || p->second.szi == 0) continue;
        const HyperliquidFakePosition& pos = p->second;
        const int64_t mark = b.book.mid * fake_unit_e8(b.book.tick);
        const int64_t value = fake_mul(std::abs(pos.szi), mark);
        // The signed size gives the sign of the profit: short 2 from 100 with a mark of 95 is -2
        // times -5, a gain of 10.
        const int64_t pnl = fake_mul(pos.szi, mark - pos.entry_px);
        // Margin is taken at the coin's highest leverage: a value of 1000 at 20 needs 50.
        const int64_t used = value / b.coin.max_leverage;
        ntl += value;
        margin += used;
        unrealised += pnl;
        if (!positions.empty()) positions.push_back(',');
        positions += "{\"type\":\"oneWay\",\"position\":{\"coin\":" + hlf_q(b.coin.name) +
                     ",\"szi\":" + hlf_q(fake_dec(pos.szi)) +
                     ",\"leverage\":{\"type\":\"cross\",\"value\":" +
                     std::to_string(b.coin.max_leverage) + "},\"entryPx\":" +
                     hlf_q(fake_dec(pos.entry_px)) + ",\"positionValue\":" + hlf_q(fake_dec(value)) +
                     ",\"unrealizedPnl\":" + hlf_q(fake_dec(pnl)) +
                     ",\"returnOnEquity\":\"0.0\",\"liquidationPx\":null,\"marginUsed\":" +
                     hlf_q(fake_dec(used)) + ",\"maxLeverage\":" + std::to_string(b.coin.max_leverage) +
                     ",\"cumFunding\":{\"allTime\":" + hlf_q(fake_dec(-pos.funding)) +
                     ",\"sinceOpen\":" + hlf_q(fake_dec(-pos.funding)) +
                     ",\"sinceChange\":" + hlf_q(fake_dec(-pos.funding)) + "}}}";
      }
    }
    // The balance is that of the whole account whichever dex was asked for, but the open profit is
    // from this dex's positions alone. Adding up the values of several dexes would count the
    // balance more than once.
    const int64_t value = mine ? account_usdc(f) + unrealised : 0;
    const std::string summary = "{\"accountValue\":" + hlf_q(fake_dec(value)) + ",\"totalNtlPos\":" +
                                hlf_q(fake_dec(ntl)) + ",\"totalRawUsd\":" +
                                hlf_q(fake_dec(value - ntl)) + ",\"totalMarginUsed\":" +
                                hlf_q(fake_dec(margin)) + "}";
    return fake_json_reply("{\"marginSummary\":" + summary + ",\"crossMarginSummary\":" + summary +
                           ",\"crossMaintenanceMarginUsed\":" + hlf_q(fake_dec(margin / 2)) +
                           ",\"withdrawable\":" + hlf_q(fake_dec(std::max<int64_t>(0, value - margin))) +
                           ",\"assetPositions\":[" + positions +
                           "],\"time\":" + std::to_string(f.server_time_ms()) + "}");
  }

  static FakeReply spot_info(const Fake& f, const element& body) {
    bool has_user = false;
    const std::string user = hlt_str(body, "user", &has_user);
    if (!has_user) return undeserializable("missing field `user`");
    if (!ours(f, user)) return fake_json_reply("{\"balances\":[]}");
    // The same USDC as in clearinghouseState, but without the open profit.
    return fake_json_reply("{\"balances\":[{\"coin\":\"USDC\",\"token\":0,\"hold\":\"0.0\",\"total\":" +
                           hlf_q(fake_dec(account_usdc(f))) + ",\"entryNtl\":\"0.0\"}]}");
  }

  static FakeReply fills_by_time_info(const Fake& f, const element& body) {
    bool has_user = false;
    const std::string user = hlt_str(body, "user", &has_user);
    if (!has_user) return undeserializable("missing field `user`");
    // Without endTime the range is open at the top. Both bounds are inclusive, so a client that
    // pages by the last time it saw gets the fills of that millisecond again and has to drop them
    // by tid.
    int64_t start = 0, end = INT64_MAX;
    if (body["startTime"].get_int64().get(start) != simdjson::SUCCESS) {
      return undeserializable("missing field `startTime`");
    }
    element v;
    if (body["endTime"].get(v) == simdjson::SUCCESS && !v.is_null() &&
        v.get_int64().get(end) != simdjson::SUCCESS) {
      return undeserializable("endTime: invalid type: expected i64");
    }
    bool aggregate = false;
    if (body["aggregateByTime"].get(v) == simdjson::SUCCESS && !v.is_null() &&
        v.get_bool().get(aggregate) != simdjson::SUCCESS) {
      return undeserializable("aggregateByTime: invalid type: expected a boolean");
    }
    std::vector<HyperliquidFakeFill> rows;
    if (ours(f, user)) {
      for (const HyperliquidFakeFill& x : f.account_->fills) {
        if (x.time < start || x.time > end) continue;
        // Aggregated: one order's fills of one time as one, at their average price.
        HyperliquidFakeFill* last = rows.empty() ? nullptr : &rows.back();
        // Only neighbours are merged: a fill joins the last row when order, time and side of the
        // trade (crossed or not) agree. The row keeps the tid and start position of its first
        // fill.
        if (aggregate && last != nullptr && last->oid == x.oid && last->time == x.time &&
            last->crossed == x.crossed) {
          const __int128 notional = static_cast<__int128>(last->px) * last->sz +
                                    static_cast<__int128>(x.px) * x.sz;
          // The size is added before the division, because the average is over the joint size: 1
          // at 100 joined by 3 at 104 becomes 4 at 103. The notional above still needs the old
          // size, so the order of these lines is fixed.
          last->sz += x.sz;
          last->px = static_cast<int64_t>(notional / last->sz);
          last->fee += x.fee;
          last->closed_pnl += x.closed_pnl;
          continue;
        }
        // The page holds the oldest fills in the range, so a client goes on from the last one. The
        // test stands after the merge, which lets a fill join the last row of a full page, since
        // that adds no row.
        if (rows.size() == kHltFillsPage) break;
        rows.push_back(x);
      }
    }
    std::string out;
    for (const HyperliquidFakeFill& x : rows) {
      if (!out.empty()) out.push_back(',');
      out += fill_entry(x);
    }
    return fake_json_reply("[" + out + "]");
  }

  static std::string fill_list(const Fake& f) {
    std::string out;
    // Unlike userFillsByTime, the snapshot keeps the newest fills when there are too many: with
    // 2500 it starts at index 500. They are still listed oldest first.
    const std::size_t from =
        f.account_->fills.size() > kHltFillsPage ? f.account_->fills.size() - kHltFillsPage : 0;
    for (std::size_t i = from; i < f.account_->fills.size(); ++i) {
      if (!out.empty()) out.push_back(',');
      out += fill_entry(f.account_->fills[i]);
    }
    return out;
  }
};

void HyperliquidFake::add_account_info_types() {
  for (std::size_t d = 0; d < options_.dexes.size(); ++d) {
    const HyperliquidFakeDex& dex = options_.dexes[d];
    for (std::size_t i = 0; i < dex.coins.size(); ++i) {
      // The first dex numbers its coins from 0, later ones in blocks of 10,000 above 100,000: coin
      // 3 of dex 1 is 110003. The order of dexes and coins in the options therefore fixes the ids
      // that clients have to send.
      const auto asset = static_cast<int64_t>(d == 0 ? i : 100'000 + 10'000 * d + i);
      // The map keeps the pointer that book_of returns and later code uses it without a test, so
      // the books have to exist before this runs and must not move afterwards.
      account_->assets[asset] = book_of(dex.coins[i].name);
    }
  }
  info_types_["frontendOpenOrders"] = [this](const element& body) {
    return Trading::open_orders_info(*this, body);
  };
  info_types_["clearinghouseState"] = [this](const element& body) {
    return Trading::clearinghouse_info(*this, body);
  };
  info_types_["spotClearinghouseState"] = [this](const element& body) {
    return Trading::spot_info(*this, body);
  };
  info_types_["userFillsByTime"] = [this](const element& body) {
    return Trading::fills_by_time_info(*this, body);
  };
}

FakeReply HyperliquidFake::exchange_route(const FakeRequest& request) {
  if (request.method != "POST") return text_reply(405, "");
  // The parser owns the memory that body points into, so it has to live until act has returned.
  // Parsing needs no shared state and is done before the lock.
  simdjson::dom::parser parser;
  element body;
  if (parser.parse(request.body).get(body) != simdjson::SUCCESS) {
    return text_reply(400, "Failed to parse the request body as JSON: expected value at line 1");
  }
  std::lock_guard lock(mu_);
  std::string kind, why;
  const std::string reply = Trading::act(*this, body, kind, why);
  // why decides between two kinds of failure: set, the body could not be read and the reply text
  // is ignored; empty, reply stands, even if it holds an error status from the exchange itself.
  return why.empty() ? fake_json_reply(reply) : undeserializable(why);
}

std::string HyperliquidFake::answer_post(Conn& c, const std::string& text, FakeCall& call) {
  // Counted before the text is read, so a malformed post also makes the connection a trading one
  // in role_of. No lock is taken here although act changes the account, so the caller has to hold
  // mu_.
  ++c.posts;
  simdjson::dom::parser parser;
  element root, request, payload;
  uint64_t id = 0;
  bool has_type = false;
  std::string type;
  if (parser.parse(text).get(root) != simdjson::SUCCESS || !hlt_uint(root, "id", id) ||
      root["request"].get(request) != simdjson::SUCCESS ||
      (type = hlt_str(request, "type", &has_type), !has_type) ||
      request["payload"].get(payload) != simdjson::SUCCESS || !payload.is_object() ||
      (type != "action" && type != "info")) {
    call.status = 1;
    // Without a usable request there may be no id to answer under, so this goes out as a plain
    // error frame. Later failures are sent on the post channel with the request's id, where the
    // client can match them.
    return error_frame("Error parsing JSON into valid websocket request: " + text);
  }
  std::string response;
  if (type == "info") {
    bool has_info = false;
    const std::string info_type = hlt_str(payload, "type", &has_info);
    call.params = "type=info&info=" + info_type;
    const auto answer = info_types_.find(info_type);
    if (!has_info || answer == info_types_.end()) {
      response = "{\"type\":\"error\",\"payload\":" +
                 hlf_q("Failed to deserialize the JSON body into the target type: unknown variant `" +
                       info_type + "`") +
                 "}";
    } else {
      // Posts use the same table of handlers as the HTTP route. A status other than 200 has no
      // place in a stream frame, so its body is sent as the text of an error.
      const FakeReply r = answer->second(payload);
      response = r.status == 200 ? "{\"type\":\"info\",\"payload\":{\"type\":" + hlf_q(info_type) +
                                       ",\"data\":" + r.body + "}}"
                                 : "{\"type\":\"error\",\"payload\":" + hlf_q(r.body) + "}";
    }
  } else {
    std::string kind, why;
    // The same act as for POST /exchange, so both ways share one set of nonces, one refusal count
    // and the planned failures.
    const std::string reply = Trading::act(*this, payload, kind, why);
    call.params = "type=action&action=" + kind;
    response = why.empty()
                   ? "{\"type\":\"action\",\"payload\":" + reply + "}"
                   : "{\"type\":\"error\",\"payload\":" +
                         hlf_q("Failed to deserialize the JSON body into the target type: " + why) +
                         "}";
  }
  return hlf_frame("post", "{\"id\":" + std::to_string(id) + ",\"response\":" + response + "}");
}

std::string HyperliquidFake::subscribe_user(Conn& c, const element& sub, bool on,
                                            const std::string& text, FakeCall& call) {
  bool has_user = false;
  const std::string type = hlt_str(sub, "type");
  const std::string user = hlt_str(sub, "user", &has_user);
  call.params = "type=" + type + "&user=" + user;
  if (!has_user) {
    call.status = 1;
    return error_frame("Error parsing JSON into valid websocket request: " + text);
  }
  const std::string echo = "{\"type\":" + hlf_q(type) + ",\"user\":" + hlf_q(user) + "}";
  const auto held = std::find_if(c.user_subs.begin(), c.user_subs.end(), [&](const HlfUserSub& s) {
    return s.type == type && same_nocase(s.user, user);
  });
  // True for both mistakes at once: subscribing to what is held, and unsubscribing from what is
  // not. Past this line held is a real entry whenever on is false, which the erase below needs.
  if (on == (held != c.user_subs.end())) {
    call.status = 1;
    return error_frame((on ? "Already subscribed: " : "Already unsubscribed: ") + echo);
  }
  std::string refused;
  // A planned refusal applies to a subscribe alone and is looked at after the duplicate test, so a
  // duplicate does not use one up. Nothing has been stored yet, so a refused client can simply try
  // again.
  if (on && take_sub_refusal(type, call, refused)) return refused;
  const std::string reply = hlf_sub_response(on, echo);
  if (!on) {
    c.user_subs.erase(held);
    return reply;
  }
  c.user_subs.push_back(HlfUserSub{type, user, echo});
  // Stays set after an unsubscribe, because role_of sorts connections by what they have done, not
  // by what they hold now.
  c.had_user = true;
  const bool mine = Trading::ours(*this, user);
  if (type == "userFills") {
    // The snapshot follows the confirmation in the same string, so the client sees the
    // confirmation first. Fills booked with push off, as in a missed fill, are in this list too.
    // Another address gets an empty snapshot.
    return reply + hlf_frame("userFills", "{\"isSnapshot\":true,\"user\":" + hlf_q(user) +
                                              ",\"fills\":[" +
                                              (mine ? Trading::fill_list(*this) : "") + "]}");
  }
  if (type == "userFundings") {
    std::string list;
    for (const std::string& x : account_->fundings) list += (list.empty() ? "" : ",") + x;
    return reply + hlf_frame("userFundings", "{\"isSnapshot\":true,\"user\":" + hlf_q(user) +
                                                 ",\"fundings\":[" + (mine ? list : "") + "]}");
  }
  // orderUpdates has no snapshot; a client that reconnects has to ask frontendOpenOrders for the
  // present state.
  return reply;
}

// The scheduled cancel lapses once the server clock reaches it.
void HyperliquidFake::account_tick() {
  std::lock_guard lock(mu_);
  HyperliquidFakeSchedule& s = account_->schedule;
  const int64_t now = server_time_ms();
  if (s.time_ms == 0 || now < s.time_ms) return;
  // Disarmed first, so one schedule lapses once and the next tick finds nothing to do. It ends the
  // open orders of all coins and dexes, and subscribers get one update for each.
  s.time_ms = 0;
  ++s.lapsed;
  for (auto& [oid, o] : account_->orders) {
    if (o.open()) Trading::end_order(*this, o, "scheduledCancel", now, true);
  }
}

HyperliquidLinkRole HyperliquidFake::role_of(const Conn& c) {
  // The order settles mixed connections: one with a user channel counts as private even if it also
  // posted actions, and one that posted counts as trading even if it has market data.
  if (c.had_user) return HyperliquidLinkRole::Private;
  if (c.posts > 0) return HyperliquidLinkRole::Trade;
  return c.had_md ? HyperliquidLinkRole::Md : HyperliquidLinkRole::Idle;
}

void HyperliquidFake::drop_links(HyperliquidLinkRole role, HyperliquidDrop how) {
  // The indices are gathered under the lock and the links are closed after it is released. The
  // callback then reads just this local set and needs no lock of its own.
  std::set<std::size_t> picked;
  {
    std::lock_guard lock(mu_);
    for (const auto& [index, c] : conns_) {
      if (role_of(*c) == role) picked.insert(index);
    }
  }
  const auto which = [&](std::size_t i) { return picked.count(i) != 0; };
  if (how == HyperliquidDrop::Close) {
    close_links(1001, "going away", which);
  } else {
    end_links(how == HyperliquidDrop::Reset, which);
  }
}

HyperliquidFakeFill HyperliquidFake::fill(const std::string& ref, int64_t qty, bool push) {
  std::lock_guard lock(mu_);
  uint64_t oid = 0;
  // A reference of digits alone is taken as an oid, anything else as a cloid; the 0x prefix of a
  // cloid keeps the two apart. An empty one matches any order and so gives the oldest open one.
  const bool by_oid = !ref.empty() && std::all_of(ref.begin(), ref.end(), [](char ch) {
    return ch >= '0' && ch <= '9';
  });
  if (by_oid) oid = std::stoull(ref);
  HyperliquidFakeOrder* o = Trading::open_order(*this, [&](const HyperliquidFakeOrder& x) {
    return ref.empty() || (by_oid ? x.oid == oid : same_nocase(x.cloid, ref));
  });
  // The default fill keeps tid 0, which the program's fill command reads as "nothing filled".
  if (o == nullptr) return {};
  // Zero, a negative size or more than is left all mean the whole remainder: with 5 open, a qty of
  // 8 fills 5.
  const int64_t q = qty <= 0 || qty > o->sz ? o->sz : qty;
  const int64_t now = server_time_ms();
  // Booked at the order's own limit price and as a maker, since the trade came to the resting
  // order. push goes to both calls, so a missed fill hides the trade and the order's end alike.
  Trading::book_fill(*this, *o, q, o->limit_px, false, now, push);
  if (o->sz == 0) Trading::end_order(*this, *o, "filled", now, push);
  // The lock is still held, so the last entry is the one just booked.
  return account_->fills.back();
}

bool HyperliquidFake::pay_funding(const std::string& coin, int64_t usdc) {
  std::lock_guard lock(mu_);
  const Book* b = book_of(coin);
  // Tested before the position is looked up, because that lookup would create an entry for a coin
  // that does not exist.
  if (b == nullptr) return false;
  HyperliquidFakePosition& pos = account_->positions[coin];
  // Positive means received, negative paid. It is kept apart from realised, and account_usdc adds
  // both. A flat position is paid as well; the entry then shows a szi of zero.
  pos.funding += usdc;
  const std::string entry = "{\"time\":" + std::to_string(server_time_ms()) + ",\"coin\":" +
                            hlf_q(coin) + ",\"usdc\":" + hlf_q(fake_dec(usdc)) + ",\"szi\":" +
                            hlf_q(fake_dec(pos.szi)) + ",\"fundingRate\":" + hlf_q(b->coin.funding) +
                            "}";
  // Stored as finished text, so that a later userFundings snapshot repeats exactly what was
  // pushed, with the time and position of that moment.
  account_->fundings.push_back(entry);
  Trading::push(*this, "userFundings",
                "{\"user\":" + hlf_q(options_.account) + ",\"fundings\":[" + entry + "]}");
  return true;
}

void HyperliquidFake::fail_actions(int n, const std::string& text) {
  std::lock_guard lock(mu_);
  // Replaces what an earlier call left instead of adding to it, so 0 calls off the failures still
  // due.
  account_->fail_n = n;
  account_->fail_text = text;
}

std::vector<HyperliquidFakeOrder> HyperliquidFake::orders() const {
  return locked_all(account_->orders);
}

std::vector<HyperliquidFakeOrder> HyperliquidFake::open_orders(const std::string& coin) const {
  return locked_values(account_->orders, [&](const HyperliquidFakeOrder& o) {
    return o.open() && (coin.empty() || o.coin == coin);
  });
}

std::vector<HyperliquidFakeFill> HyperliquidFake::fills() const { return locked(account_->fills); }

HyperliquidFakePosition HyperliquidFake::position(const std::string& coin) const {
  return locked_at(account_->positions, coin);
}

std::map<std::string, std::size_t> HyperliquidFake::cancels_by_dex() const {
  return locked(account_->cancels);
}

std::map<std::string, std::vector<uint64_t>> HyperliquidFake::nonces() const {
  return locked(account_->nonce_log);
}

std::size_t HyperliquidFake::actions_refused() const { return locked(account_->refused); }

HyperliquidFakeSchedule HyperliquidFake::schedule() const { return locked(account_->schedule); }

int64_t HyperliquidFake::asset_of(const std::string& coin) const {
  std::lock_guard lock(mu_);
  // The reverse of the table that add_account_info_types fills, searched by name. The result for
  // an unknown coin, -1, cannot clash with a real id, since those start at 0.
  for (const auto& [asset, b] : account_->assets) {
    if (b->coin.name == coin) return asset;
  }
  return -1;
}

}  // namespace quovix::test
