#pragma once
// Gate WebSocket request texts: the subscribe request of one public channel, with its
// send-time placeholder; the signed futures.login request and the signed subscription of
// a private channel; the envelope of an order request and its "req_param" object (place,
// cancel or amend) with the order reference a cancel or amend names its order by. The order writers are
// pure formatting into the sender's stack buffers: no allocation, no state, no log line;
// 0 means nothing usable was written. Subscribe requests are built off the hot path and
// allocate.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/venues/orders/order_command.hpp"
#include "quovix/venues/orders/order_command_view.hpp"

namespace quovix::venues::gate {
class GateCredentials;
}

namespace quovix::venues::gate {

inline constexpr std::size_t kNamedInstruments = 256;
inline constexpr std::size_t kContractNameMax = 20;
inline constexpr std::size_t kOrderRefBytes = 48;
inline constexpr std::size_t kOrderParamsBytes = 512;
// A size's text, sign included.
inline constexpr std::size_t kSizeTextMax = 32;
// "time": and its ten-digit placeholder start every subscribe request.
inline constexpr std::size_t kSubscribeTimeOffset = 8;
inline constexpr std::size_t kSubscribeTimeDigits = 10;

// The venue contract name of each instrument index the venue trades.
struct ContractNames {
  struct Entry {
    char text[kContractNameMax] = {};
    uint8_t len = 0;
    uint8_t present = 0;
  };
  Entry entries[kNamedInstruments];
  // Contracts the venue lists with "enable_decimal": their sizes may carry a fraction.
  bool size_decimal[kNamedInstruments] = {};

  // False for an index above 255 or a name that is empty or too long.
  bool set(uint32_t instrument, std::string_view name) noexcept;
  // Empty when the index has no name.
  std::string_view name(uint32_t instrument) const noexcept;
  void set_size_decimal(uint32_t instrument, bool on) noexcept {
    if (instrument < kNamedInstruments) size_decimal[instrument] = on;
  }
  bool decimal(uint32_t instrument) const noexcept {
    return instrument < kNamedInstruments && size_decimal[instrument];
  }
};

// What the writers read of the adapter's mirror of one live order.
struct OrderShadow {
  uint8_t side = 0;  // 1 sell
  uint64_t client_order_id = 0;
  char venue_order_id[kVenueOrderIdBytes] = {};
  uint8_t venue_order_id_len = 0;
};

// {"time":0000000000,"channel":"<channel>","event":"subscribe","payload":["<name>",...]}
// over instruments in order (a missing name is ""), appended to requests; returns the
// stored text.
const std::string& append_subscribe_request(const std::vector<uint32_t>& instruments,
                                            const ContractNames& names, std::string_view channel,
                                            std::vector<std::string>& requests);

// Overwrites the ten digits after the first "time": in text with venue_seconds, just
// before sending; false (text unchanged) when there is no placeholder or the time is not
// a ten-digit value.
bool stamp_request_time(std::string& text, int64_t venue_seconds) noexcept;

// The text a cancel or amend names its order by: the command's venue id, else the
// shadow's, else "t-" and the client order id text (the shadow's when non-zero, else the
// replaced order's for a replace, the command's for a cancel). out holds kOrderRefBytes;
// 0 when the chosen text is longer.
std::size_t write_order_ref(const OrderCommandView& cmd, const OrderShadow* shadow,
                            char* out) noexcept;

// The "req_param" object of cmd, compact, into out (capacity at most kOrderParamsBytes is
// used): new {"contract","size","price","tif","text"[,"reduce_only"]}, cancel
// {"order_id"}, replace {"order_id","size","price"} (a replace needs the shadow, for the
// side). The size is a JSON string on a contract of decimal sizes, else a JSON number of
// whole contracts. Returns the length, 0 when it cannot be written (a fractional size on a
// whole-contract market among them).
std::size_t write_order_params(const ContractNames& names, const OrderCommandView& cmd,
                               const OrderShadow* shadow, char* out, std::size_t capacity) noexcept;

// The message capacity the login, subscription and order requests are written into.
inline constexpr std::size_t kApiRequestBytes = 1024;
// "login-t" (trade connection) and "login-p" (private).
inline constexpr std::string_view kTradeLoginId = "login-t";
inline constexpr std::string_view kPrivateLoginId = "login-p";

// {"time":<s>,"channel":"futures.login","event":"api","payload":{"api_key":..,
// "signature":..,"timestamp":"<s>","req_id":"login-t"|"login-p"}}, the signature the HMAC
// of "api\nfutures.login\n\n<s>". 0 without both key and secret, or when it does not fit.
std::size_t write_login_request(const GateCredentials& credentials, int64_t time_s, bool trade,
                                char* out, std::size_t capacity) noexcept;

// {"time":<s>,"channel":<channel>,"event":"subscribe","payload":[<user>(,"!all")],
// "auth":{"method":"api_key","KEY":..,"SIGN":..}}, signed over
// "channel=<channel>&event=subscribe&time=<s>"; "!all" for every channel but
// futures.balances. 0 without credentials or user, or when it does not fit.
std::size_t write_private_subscribe(const GateCredentials& credentials, std::string_view user,
                                    std::string_view channel, int64_t time_s, char* out,
                                    std::size_t capacity) noexcept;

// {"time":<s>,"channel":<channel>,"event":"api","payload":{"req_id":<req_id>,
// "req_param":<params>}}, params inserted as written (a JSON object). 0 when it does not
// fit.
std::size_t write_api_request(std::string_view channel, std::string_view req_id,
                              std::string_view params, int64_t time_s, char* out,
                              std::size_t capacity) noexcept;

}  // namespace quovix::venues::gate
