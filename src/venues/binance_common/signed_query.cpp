/*
 * Builds percent-encoded query strings and signs them with Ed25519 or HMAC-SHA256.
 * BasicQueryParams gathers the parameters, encode_signed writes them into a QueryBuffer, and
 * Signer appends a signature over the bytes written so far. Failures travel in the ok flags, so a
 * run of adds or appends can be checked once at the end. restamp_target instead starts from a
 * signed text, swaps its timestamp and signs it again without encoding the parameters anew.
 */
#include "quovix/venues/binance_common/signed_query.hpp"

#include <cstring>
#include <utility>

#include "quovix/core/decimal.hpp"

namespace quovix::venues::binance {
namespace {

// RFC 3986 unreserved bytes, as two 64-bit masks over 0..63 and 64..127.
constexpr uint64_t unreserved_mask(unsigned lo) noexcept {
  uint64_t m = 0;
  for (unsigned c = lo; c < lo + 64; ++c) {
    // Bit c - lo stands for byte c: '-' is 45 and sets bit 45 of the low mask, 'A' is 65 and sets
    // bit 1 of the high one.
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) m |= uint64_t{1} << (c - lo);
  }
  return m;
}
constexpr uint64_t kUnreservedLow = unreserved_mask(0);
constexpr uint64_t kUnreservedHigh = unreserved_mask(64);
constexpr char kHexUpper[] = "0123456789ABCDEF";

inline bool unreserved(unsigned char c) noexcept {
  if (c < 64) return ((kUnreservedLow >> c) & 1) != 0;
  if (c < 128) return ((kUnreservedHigh >> (c - 64)) & 1) != 0;
  return false;
}

bool name_less(const QueryText& a, const QueryText& b) noexcept {
  const std::size_t n = a.len < b.len ? a.len : b.len;
  const int c = n == 0 ? 0 : std::memcmp(a.ptr, b.ptr, n);
  // The common prefix decides first; if it is equal the shorter name sorts first, so "price" comes
  // before "priceMatch".
  if (c != 0) return c < 0;
  return a.len < b.len;
}

}  // namespace

// Copies the value as it stands, with no percent-encoding. The whole size is checked before the
// first write, so a pair that does not fit leaves text and len unchanged and only clears ok.
void QueryBuffer::append_raw(std::string_view name, std::string_view value) noexcept {
  if (!ok) return;
  const std::size_t sep = len != 0 ? 1 : 0;
  if (sep + name.size() + 1 + value.size() > kCapacity - len) {
    ok = false;
    return;
  }
  if (sep != 0) text[len++] = '&';
  if (!name.empty()) std::memcpy(text + len, name.data(), name.size());
  len += name.size();
  text[len++] = '=';
  if (!value.empty()) std::memcpy(text + len, value.data(), value.size());
  len += value.size();
}

void QueryBuffer::append(const char* name, std::size_t name_len, const char* value,
                         std::size_t value_len) noexcept {
  if (!ok) return;
  // Writing moves at, and len is set only once the whole pair is in, so a pair that runs out of
  // room midway is never visible through len. The name is copied unencoded.
  const std::size_t start = len;
  std::size_t at = len;
  auto fail = [&]() noexcept {
    len = start;
    ok = false;
  };
  if (at != 0) {
    if (at >= kCapacity) return fail();
    text[at++] = '&';
  }
  if (name_len + 1 > kCapacity - at) return fail();
  if (name_len != 0) std::memcpy(text + at, name, name_len);
  at += name_len;
  text[at++] = '=';
  for (std::size_t i = 0; i < value_len; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (unreserved(c)) {
      if (at >= kCapacity) return fail();
      text[at++] = static_cast<char>(c);
    } else {
      // An escaped byte takes three characters: '/' is 0x2F and becomes %2F.
      if (kCapacity - at < 3) return fail();
      text[at] = '%';
      text[at + 1] = kHexUpper[c >> 4];
      text[at + 2] = kHexUpper[c & 15];
      at += 3;
    }
  }
  len = at;
}

template <std::size_t N>
void BasicQueryParams<N>::reset() noexcept {
  for (auto& e : entries) e = Entry{};
  count = 0;
  arena_used = 0;
  ok = true;
}

template <std::size_t N>
void BasicQueryParams<N>::add(const char* name, std::size_t name_len, const char* value,
                              std::size_t value_len) noexcept {
  if (count >= kMaxEntries) {
    ok = false;
    return;
  }
  Entry& e = entries[count];
  e = Entry{};
  // The name is kept by pointer and must outlive the encoding; the value is copied into the arena,
  // so the caller's buffer may go, as digits in add_int does.
  e.name = Text{name, name_len};
  if (value_len > kArenaBytes - arena_used) {
    ok = false;
  } else {
    if (value_len != 0) std::memcpy(arena + arena_used, value, value_len);
    e.value = Text{arena + arena_used, value_len};
    arena_used += value_len;
  }
  ++count;
}

template <std::size_t N>
void BasicQueryParams<N>::add_int(const char* name, std::size_t name_len, int64_t value) noexcept {
  char digits[kIntMaxChars];
  const std::size_t n = format_int(value, digits);
  const std::size_t at = count;
  add(name, name_len, digits, n);
  // A full table leaves count where it was, and then entries[at] is not an entry to mark.
  if (at < count) entries[at].numeric = true;
}

template <std::size_t N>
void BasicQueryParams<N>::add_numeric(std::string_view name, std::string_view value) noexcept {
  const std::size_t at = count;
  add(name, value);
  if (at < count) entries[at].numeric = true;
}

template <std::size_t N>
void BasicQueryParams<N>::set_api_key(const Signer& signer) noexcept {
  if (signer.api_key().empty() || !signer.can_sign()) return;
  // Drops every parameter added so far, so this call has to come before the others. A signer
  // without an API key or unable to sign leaves the set untouched.
  reset();
  add("apiKey", signer.api_key());
}

template <std::size_t N>
bool BasicQueryParams<N>::names_ascending() const noexcept {
  for (std::size_t i = 1; i < count; ++i) {
    // The comparison is strict, so a repeated name fails as well as one out of order.
    if (!name_less(entries[i - 1].name, entries[i].name)) return false;
  }
  return true;
}

template <std::size_t N>
bool BasicQueryParams<N>::encode_signed(const Signer& signer, QueryBuffer& out) const noexcept {
  // This return comes before the reset, so out keeps its earlier content; callers must go by the
  // result.
  if (!ok || !names_ascending()) return false;
  out.reset();
  for (std::size_t i = 0; i < count; ++i) {
    out.append(entries[i].name.ptr, entries[i].name.len, entries[i].value.ptr,
               entries[i].value.len);
    if (!out.ok) return false;
  }
  return signer.sign(out);
}

// The member templates are defined in this source file, so a further size needs its own
// instantiation here to link.
template struct BasicQueryParams<20>;
template struct BasicQueryParams<16>;

Signer::Signer(Credentials credentials)
    : api_key_(std::move(credentials.api_key)),
      api_secret_(std::move(credentials.api_secret)),
      private_key_pem_(std::move(credentials.private_key_pem)),
      use_ed25519_(credentials.use_ed25519 ? 1 : 0),
      hmac_state_(std::string_view{}) {
  if (use_ed25519_ != 0) {
    if (!private_key_pem_.empty()) {
      auto key = net::Ed25519Key::from_pem(private_key_pem_);
      // A key that does not load leaves the pointer null, and signature() then returns 0. Copies
      // of the signer share the one parsed key.
      if (key.loaded()) ed25519_key_ = std::make_shared<const net::Ed25519Key>(std::move(key));
    }
  } else {
    hmac_state_ = net::HmacSha256(api_secret_);
  }
}

// Returns the number of characters written, or 0 on failure: 64 hex digits for HMAC, base64 for
// Ed25519. The text is not terminated.
std::size_t Signer::signature(std::string_view message,
                              char (&out)[kMaxSignatureChars]) const noexcept {
  if (use_ed25519_ != 0) {
    if (ed25519_key_ == nullptr) return 0;
    const std::size_t n = ed25519_key_->sign_base64(
        message, std::span<char, net::kEd25519SignatureBase64>(out, kMaxSignatureChars));
    return n == net::kEd25519SignatureBase64 ? n : 0;
  }
  const net::Sha256Hex hex = hmac_state_.hex(message);
  if (hex[0] == '\0') return 0;
  std::memcpy(out, hex.data(), 64);
  return 64;
}

bool Signer::sign(QueryBuffer& buffer) const noexcept {
  if (!buffer.ok) return false;
  char sig[kMaxSignatureChars];
  const std::size_t n = signature(buffer.view(), sig);
  if (n == 0) return false;
  // The signature goes through the encoding append because base64 may hold '+', '/' and '=', which
  // must be escaped in a query. It must be the last parameter, since it covers only what precedes
  // it.
  buffer.append("signature", 9, sig, n);
  return buffer.ok;
}

bool restamp_target(const Signer& signer, std::string_view text, int64_t now_ms,
                    QueryBuffer& out) noexcept {
  // text must not view out's own buffer: the pieces are copied across with memcpy after this
  // reset.
  out.reset();
  constexpr std::string_view kSig = "&signature=";
  const std::size_t sig_at = text.rfind(kSig);
  if (sig_at == std::string_view::npos) return false;
  const std::string_view signed_part = text.substr(0, sig_at);
  constexpr std::string_view kFirst = "timestamp=";
  // The leading '&' keeps a longer name that merely ends in "timestamp" from matching.
  constexpr std::string_view kLater = "&timestamp=";
  if (signed_part.size() < kFirst.size()) return false;
  std::size_t value_at;
  if (signed_part.substr(0, kFirst.size()) == kFirst) {
    value_at = kFirst.size();
  } else {
    const std::size_t at = signed_part.find(kLater);
    if (at == std::string_view::npos) return false;
    value_at = at + kLater.size();
  }
  // In "a=1&timestamp=99&z=2" the value spans 14 to 16 and rest is 4; a new value of 100 gives 14
  // + 3 + 4 = 21 characters.
  std::size_t value_end = signed_part.find('&', value_at);
  if (value_end == std::string_view::npos) value_end = signed_part.size();

  char digits[kIntMaxChars];
  const std::size_t n = format_int(now_ms, digits);
  const std::size_t rest = signed_part.size() - value_end;
  if (value_at + n + rest > QueryBuffer::kCapacity) return false;
  std::memcpy(out.text, signed_part.data(), value_at);
  std::memcpy(out.text + value_at, digits, n);
  if (rest != 0) std::memcpy(out.text + value_at + n, signed_part.data() + value_end, rest);
  out.len = value_at + n + rest;
  if (signer.sign(out)) return true;
  // Clears the restamped but unsigned text, so a failed call leaves nothing to send.
  out.reset();
  return false;
}

std::string api_key_header(std::string_view api_key) {
  std::string line;
  write_api_key_header(api_key, line);
  return line;
}

void write_api_key_header(std::string_view api_key, std::string& out) {
  out.clear();
  // 16 is the fixed text: 14 characters of name, colon and space, plus the line end.
  out.reserve(16 + api_key.size());
  out.append("X-MBX-APIKEY: ").append(api_key).append("\r\n");
}

}  // namespace quovix::venues::binance
