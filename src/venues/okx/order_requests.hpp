#pragma once
// OKX v5 trading requests: the WebSocket login frame and the argument object of one order,
// cancel or amend (the single element of an op frame's "args" and, alone, the body of
// POST /api/v5/trade/order, cancel-order and amend-order). Pure formatting into the
// caller's buffer: no allocation, no state, no log line; 0 means nothing usable was
// written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/net/hmac.hpp"
#include "quovix/venues/orders/order_command_view.hpp"

namespace quovix {
class InstrumentIndex;
}

namespace quovix::venues::okx {

inline constexpr std::size_t kLoginFrameBytes = 1024;
inline constexpr std::size_t kOrderArgsBytes = 512;
inline constexpr std::size_t kOrderArgInstruments = 256;

// The account's key material, built once from the venue table. Only the HMAC key schedule
// of the secret is kept (its text is not); the passphrase is wiped when this goes away.
// Never copied: the three connections and the REST signer share one.
class OkxCredentials {
 public:
  OkxCredentials(std::string_view api_key, std::string_view api_secret,
                 std::string_view api_passphrase);
  ~OkxCredentials();
  OkxCredentials(const OkxCredentials&) = delete;
  OkxCredentials& operator=(const OkxCredentials&) = delete;

  const std::string& api_key() const noexcept { return api_key_; }
  const std::string& api_passphrase() const noexcept { return api_passphrase_; }
  const net::HmacSha256& mac() const noexcept { return mac_; }
  bool secret_empty() const noexcept { return secret_empty_; }
  // Key, secret and passphrase all given: the login and the signed requests can be made.
  bool complete() const noexcept {
    return !api_key_.empty() && !secret_empty_ && !api_passphrase_.empty();
  }

 private:
  std::string api_key_;
  std::string api_passphrase_;
  net::HmacSha256 mac_;
  bool secret_empty_;
};
using ApiCredentials = OkxCredentials;

// What write_order_args looks up per instrument index, filled at start-up from the
// instruments reply and the venue table.
struct OrderArgTables {
  OrderArgTables() noexcept {
    for (int64_t& code : inst_id_code) code = -1;
  }

  const InstrumentIndex* symbols = nullptr;    // instId texts (the REST form)
  uint8_t td_mode = 0;                         // 1 isolated, any other value cross
  int64_t inst_id_code[kOrderArgInstruments];  // instIdCode; negative = unknown
  uint8_t spot[kOrderArgInstruments] = {};     // non-zero: a spot instrument
};

// The adapter's mirror of one live order, one per slot of its 8,192-slot order table.
struct OrderShadow {
  uint32_t instrument = 0;
  uint8_t side = 0;
  uint8_t order_type = 0;
  uint8_t time_in_force = 0;
  // The clOrdId the venue knows the order by: its own id for a new order, the amended
  // order's origin for an amend (OKX keeps the first clOrdId across amends). 0 unknown.
  uint64_t origin_client_order_id = 0;
  uint64_t replaced_client_order_id = 0;  // amend: the id it replaces; else 0
  uint64_t mark_sequence = 0;             // OrderMarks entry made for the request
  uint8_t used = 0;
};

// {"op":"login","args":[{"apiKey":..,"passphrase":..,"timestamp":..,"sign":..}]} into out
// (at most min(capacity, 1024) bytes), sign = base64 of HMAC-SHA256 over the timestamp's
// decimal text and "GET/users/self/verify". Its length, or 0, with nothing of it left in
// out, when key, secret or passphrase is empty or the frame does not fit.
std::size_t write_login(const OkxCredentials& credentials, int64_t timestamp_s, char* out,
                        std::size_t capacity) noexcept;

// The argument object of cmd (kind 0 new, 1 cancel, 2 amend) into out (at most
// min(capacity, 512) bytes): "instIdCode" as a number with use_code (the WebSocket form),
// else "instId". Its length, or 0 for an instrument index above 255, an unknown code
// (use_code) or symbol (REST form), an amend without shadow, another kind, or no room.
std::size_t write_order_args(const OrderArgTables& tables, const OrderCommandView& cmd,
                             const OrderShadow* shadow, bool use_code, char* out,
                             std::size_t capacity) noexcept;

}  // namespace quovix::venues::okx
