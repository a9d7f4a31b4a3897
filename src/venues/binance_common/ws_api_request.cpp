/*
 * Writes Binance WebSocket API request frames into a buffer the caller supplies and returns their
 * length, or 0 on failure. build_ws_api_request() is the common path: it checks the parameters,
 * signs them when needed and writes the JSON; the logon and the signed subscribe pass their
 * parameters through it. After a 0 the buffer may hold part of a frame, so callers have to go by
 * the returned length alone.
 */
#include "quovix/venues/binance_common/ws_api_request.hpp"

#include <charconv>

#include "quovix/core/json_writer.hpp"

namespace quovix::venues::binance {
namespace {

// A numeric value goes into the JSON bare, so it must be a canonical integer or true or
// false; anything else would let the value's text shape the frame.
bool write_numeric(JsonWriter& w, std::string_view text) noexcept {
  if (text == "true") {
    w.bool_value(true);
    return true;
  }
  if (text == "false") {
    w.bool_value(false);
    return true;
  }
  const std::size_t digits_at = !text.empty() && text[0] == '-' ? 1 : 0;
  const std::size_t digits = text.size() - digits_at;
  // The length test comes first so that text[digits_at] exists below. It admits 19 digits, as many
  // as INT64_MAX has; 9999999999999999999 gets this far and from_chars then refuses it as out of
  // range.
  if (digits == 0 || digits > 19) return false;
  // The signature covers the text while the frame carries the parsed number, so 007 would be
  // signed one way and sent another.
  if (text[digits_at] == '0' && digits > 1) return false;
  if (digits_at == 1 && text == "-0") return false;
  int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return false;
  w.int_value(v);
  return true;
}

}  // namespace

template <std::size_t N>
std::size_t build_ws_api_request(const BasicQueryParams<N>& params, const Signer& signer,
                                 bool logged_on, std::string_view method, std::string_view id,
                                 char* out, std::size_t capacity) noexcept {
  if (!params.ok) return 0;
  // Sorted names are the caller's duty: the pairs are signed and written in stored order, and
  // nothing here reorders them.
  if (params.count >= 2 && !params.names_ascending()) return 0;

  // After a logon the session vouches for the request; a signer without a key also gives an
  // unsigned frame instead of a failure.
  const bool signed_request = !logged_on && signer.holds_key();
  char sig[Signer::kMaxSignatureChars];
  std::size_t sig_len = 0;
  if (signed_request) {
    // The venue signs the sorted name=value pairs as the frame carries them, unencoded
    // (a REST query is signed as sent, percent-encoded).
    QueryBuffer payload;
    for (std::size_t i = 0; i < params.count; ++i) {
      const auto& e = params.entries[i];
      payload.append_raw(e.name.view(), e.value.view());
    }
    if (!payload.ok) return 0;
    sig_len = signer.signature(payload.view(), sig);
    if (sig_len == 0) return 0;
  }

  JsonWriter w(out, capacity);
  w.begin_object();
  w.key("id").string_value(id);
  w.key("method").string_value(method);
  w.key("params").begin_object();
  for (std::size_t i = 0; i < params.count; ++i) {
    const auto& e = params.entries[i];
    w.key(e.name.view());
    if (e.numeric) {
      if (!write_numeric(w, e.value.view())) return 0;
    } else {
      w.string_value(e.value.view());
    }
  }
  if (signed_request) w.key("signature").string_value(std::string_view(sig, sig_len));
  w.end_object();
  w.end_object();
  return w.ok() ? w.size() : 0;
}

// The template's body is in this .cpp, so a parameter set of another size needs its own
// instantiation here or fails to link.
template std::size_t build_ws_api_request(const BasicQueryParams<20>&, const Signer&, bool,
                                          std::string_view, std::string_view, char*,
                                          std::size_t) noexcept;
template std::size_t build_ws_api_request(const BasicQueryParams<16>&, const Signer&, bool,
                                          std::string_view, std::string_view, char*,
                                          std::size_t) noexcept;

namespace {

void logon_params(const WsApiContext& ctx, int64_t now_ms, QueryParams& p) noexcept {
  p.reset();
  // These names must stay in ascending order, or build_ws_api_request() returns 0.
  p.add("apiKey", ctx.signer.api_key());
  p.add_int("recvWindow", ctx.recv_window);
  p.add_int("timestamp", now_ms);
}

}  // namespace

std::size_t build_ws_api_logon(const WsApiContext& ctx, std::string_view id, int64_t now_ms,
                               char* out, std::size_t capacity) noexcept {
  QueryParams p;
  logon_params(ctx, now_ms, p);
  return build_ws_api_request(p, ctx.signer, false, "session.logon", id, out, capacity);
}

std::size_t build_user_stream_subscribe(const WsApiContext& ctx, std::string_view id,
                                        int64_t now_ms, bool signed_form, char* out,
                                        std::size_t capacity) noexcept {
  if (signed_form) {
    QueryParams p;
    logon_params(ctx, now_ms, p);
    return build_ws_api_request(p, ctx.signer, false, "userDataStream.subscribe.signature", id, out,
                                capacity);
  }
  // The plain form carries no parameters and no signature, so it depends on a session logged on
  // beforehand; ctx and now_ms go unused.
  JsonWriter w(out, capacity);
  w.begin_object();
  w.key("id").string_value(id);
  w.key("method").string_value("userDataStream.subscribe");
  w.end_object();
  return w.ok() ? w.size() : 0;
}

}  // namespace quovix::venues::binance
