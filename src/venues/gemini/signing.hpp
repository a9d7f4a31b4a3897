#pragma once
// Gemini request signing. A private REST call is a POST whose parameters travel as a
// base64 JSON payload in a header, signed with HMAC-SHA384 of that base64 text; the order
// WebSocket's upgrade signs the base64 of its nonce the same way. Nonces are the venue's
// clock in whole seconds, strictly increasing across every thread that signs for one key,
// and never further ahead of the venue clock than the venue's window allows.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "quovix/net/hmac.hpp"
#include "quovix/venues/keys/key_floor.hpp"

namespace quovix::venues::gemini {

// The key and the keyed HMAC state. The secret text is not kept: it is wiped once the key
// schedule is done. Not copyable (the state signs as well as the secret does). Immutable
// after construction, so several threads may sign with one at once.
class ApiCredentials {
 public:
  // No key and no secret: has_key() false, hmac() null.
  ApiCredentials() noexcept;
  // Wipes secret (the caller's text: its bytes zeroed, then cleared) after keying.
  ApiCredentials(std::string api_key, std::string& secret) noexcept;
  ApiCredentials(const ApiCredentials&) = delete;
  ApiCredentials& operator=(const ApiCredentials&) = delete;

  bool has_key() const noexcept;  // a non-empty key and a usable secret
  std::string_view api_key() const noexcept { return api_key_; }
  const net::HmacSha384* hmac() const noexcept;  // null without a secret

 private:
  std::string api_key_;
  net::HmacSha384 mac_;
  bool has_secret_ = false;
};

struct RestRequest {
  std::string request;  // the endpoint path, as in the payload's "request"
  std::string target;   // the POST target; the same path
  std::string payload;  // the JSON payload text
};

// {"request":"<path>","nonce":<nonce>} without blanks; the path goes in as it stands.
RestRequest make_rest_request(std::string_view path, int64_t nonce);
// The same payload without its closing brace, for callers that append members.
std::string payload_prefix(std::string_view path, int64_t nonce);

// The nonce a venue-thread payload is built with: rest_post stamps the real one when the
// request is written, so each request takes one nonce of the window, not two.
inline constexpr int64_t kNonceStampedWhenWritten = 0;

// The payload with its nonce replaced by nonce: for a request signed when it is written,
// so that nonces reach the venue in the order they were taken. Empty unless payload starts
// as payload_prefix writes it.
std::string restamp_payload(std::string_view payload, int64_t nonce);

// The header block of a signed REST request (each line ends in CRLF): Content-Type,
// Cache-Control, X-GEMINI-APIKEY, X-GEMINI-PAYLOAD, X-GEMINI-SIGNATURE. No nonce line.
// Empty when the credentials hold no secret or the digest fails.
std::string sign_headers(const ApiCredentials& creds, std::string_view payload);
// The same block appended to out; out's earlier text is kept. No allocation once out has
// the capacity. False, with out as it was, where sign_headers gives the empty text.
bool append_sign_headers(const ApiCredentials& creds, std::string_view payload, std::string& out);

// The order WebSocket upgrade's header block for one nonce: X-GEMINI-APIKEY,
// X-GEMINI-NONCE, X-GEMINI-PAYLOAD, X-GEMINI-SIGNATURE. Empty as sign_headers is.
std::string ws_auth_headers(const ApiCredentials& creds, int64_t nonce);
bool append_ws_auth_headers(const ApiCredentials& creds, int64_t nonce, std::string& out);

// The venue clock and the nonce source of one venue, shared by the session thread (start-up
// checks, the kill switch) and the venue thread. The order socket takes only keys with a
// time-based nonce, which the venue refuses more than 30 s off its clock; a burst within one
// second takes last + 1, so nonces run ahead of the clock, and they stop at a bound instead
// of crossing the venue's window.
class NonceClock {
 public:
  NonceClock() noexcept = default;
  NonceClock(const NonceClock&) = delete;
  NonceClock& operator=(const NonceClock&) = delete;

  // The venue's own window: a time-based nonce more than this far off its clock is refused.
  static constexpr int64_t kWindowS = 30;
  // The furthest a nonce runs ahead of the venue clock, in seconds (the kill switch's bound).
  static constexpr int64_t kAheadS = 25;
  // The venue thread stops one second short: the kill switch then always finds a nonce by
  // the next second, however busy the venue thread is.
  static constexpr int64_t kVenueAheadS = kAheadS - 1;
  // No nonce is taken from a last nonce at or above it (the key floor's ceiling): last + 1
  // never overflows, and a cut floor page yields nothing.
  static constexpr int64_t kLastCeiling = key_floor_layout::kCeiling;

  // max(last + 1, venue clock in s), claimed with a compare-and-swap: unique and rising
  // across threads, and never falling when the offset shrinks. 0, with nothing taken, when
  // the nonce would run more than kVenueAheadS ahead of the venue clock.
  int64_t next_nonce() noexcept;
  // The same step at a given wall-clock time (CLOCK_REALTIME ms) within ahead_s.
  int64_t next_nonce_at(int64_t wall_ms, int64_t ahead_s = kVenueAheadS) noexcept;
  // How many nonces could be taken at wall_ms within ahead_s.
  int64_t room_at(int64_t wall_ms, int64_t ahead_s = kVenueAheadS) const noexcept;
  // The ms from wall_ms until a nonce is free within ahead_s; 0 when one is.
  int64_t wait_ms_at(int64_t wall_ms, int64_t ahead_s = kVenueAheadS) const noexcept;
  struct Now {
    int64_t venue_ms;
    int64_t wall_ms;
  };
  // The wall clock plus the offset, and the wall clock, in ms.
  Now venue_now_ms() const noexcept;
  // Returns the previous offset.
  int64_t set_clock_offset_ms(int64_t offset_ms) noexcept;
  int64_t clock_offset_ms() const noexcept;
  int64_t last_nonce() const noexcept { return last_word().load(std::memory_order_relaxed); }

  // The venue orders nonces by arrival, and the venue thread and a blocking caller reach it
  // on different connections: a nonce is taken only while no signed request of the other
  // side is unanswered. The venue thread opens each signed request with begin_venue_sign
  // (false while a blocking caller holds the key: the request waits) and closes it with
  // end_venue_sign once answered; a blocking caller holds the key, then waits for the open
  // ones. Sequentially consistent, so the two sides never both go ahead.
  bool begin_venue_sign() noexcept;
  void end_venue_sign() noexcept;
  void hold_for_blocking() noexcept;
  void release_blocking() noexcept;
  bool blocking_held() const noexcept { return blocking_.load(std::memory_order_seq_cst) != 0; }
  int32_t venue_signs_open() const noexcept { return venue_open_.load(std::memory_order_seq_cst); }
  // Takes nonces from word from now on: the key's floor shared with every venue and process
  // that signs with the key (8-byte aligned, outliving this clock). Set-up only, before any
  // nonce is taken; a nonce already taken here raises the word.
  void share_last_nonce(int64_t* word) noexcept;
  static int64_t wall_ms() noexcept;  // CLOCK_REALTIME in whole ms
  // The wall clock this clock reads: CLOCK_REALTIME, moved on by tests that wait.
  int64_t wall_now_ms() const noexcept {
    return wall_ms() + wall_shift_ms_.load(std::memory_order_relaxed);
  }
  void shift_wall_for_test(int64_t ms) noexcept {
    wall_shift_ms_.fetch_add(ms, std::memory_order_relaxed);
  }

 private:
  std::atomic_ref<int64_t> last_word() const noexcept { return std::atomic_ref<int64_t>(*last_); }

  alignas(8) int64_t own_last_ = 0;
  int64_t* last_ = &own_last_;
  std::atomic<int64_t> wall_shift_ms_{0};
  std::atomic<int64_t> clock_offset_ms_{0};
  std::atomic<int32_t> venue_open_{0};
  std::atomic<int32_t> blocking_{0};
};

// A nonce for a blocking caller (the session thread: start-up checks, the kill switch),
// which may wait where the venue thread may not: it sleeps until a nonce within ahead_s is
// free, at most max_wait_ms, and then takes the next one whatever the bound. sleep is called
// with the ms to wait; an empty one sleeps the thread.
int64_t next_nonce_waiting(NonceClock& clock, int64_t ahead_s, int64_t max_wait_ms,
                           const std::function<void(int64_t ms)>& sleep);

// For a blocking caller holding the key: waits, at most max_wait_ms in steps of sleep,
// until the venue thread's signed requests are answered. False when some still are not.
bool wait_venue_signs_answered(const NonceClock& clock, int64_t max_wait_ms,
                               const std::function<void(int64_t ms)>& sleep);

}  // namespace quovix::venues::gemini
