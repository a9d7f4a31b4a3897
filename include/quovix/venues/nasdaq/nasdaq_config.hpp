#pragma once
// The settings of one nasdaq_itch venue as its [venues.<name>] table and the session's
// factory settings give them: the two MoldUDP64 lines, the receive back end, gap recovery,
// GLIMPSE and OUCH logins, book sizes. Every key is checked here, in a fixed order, so a bad
// table stops the session's set-up before anything is opened; the first bad key is the one
// reported. Read once per venue on the session thread.

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/venue_kinds.hpp"

namespace quovix {
struct VenueConfig;
}

namespace quovix::net {
struct Endpoint;
}

namespace quovix::venues::nasdaq {

inline constexpr std::string_view kKind = kind_rows::kNasdaqItch.kind;

inline constexpr std::size_t kKeyCount = 37;

enum class RxBackend : uint8_t { Kernel = 0, AfXdp = 1, Dpdk = 2 };
enum class XdpMode : uint8_t { Auto = 0, Zerocopy = 1, NativeCopy = 2, Generic = 3 };

// The simulator's logins, used when the table names none.
inline constexpr std::string_view kDefaultGlimpseUsername = "nnbclk";
inline constexpr std::string_view kDefaultGlimpsePassword = "vortmab";
inline constexpr std::string_view kDefaultOuchUsername = "qvouch";
inline constexpr std::string_view kDefaultOuchPassword = "keld";
// SoupBinTCP login fields are this wide.
inline constexpr std::size_t kUsernameMax = 6;
inline constexpr std::size_t kPasswordMax = 10;

// One MoldUDP64 line: where it is received and what is joined.
struct NasdaqItchLine {
  std::string interface;  // name or IPv4 address; empty: the routing table decides
  std::string group;      // IPv4 multicast group or local unicast address
  uint16_t port = 0;
  std::string source;  // source-specific join; empty: any source
};

// The passwords are held as given (after ${NAME} expansion) and must never reach a log line
// or an error text.
struct NasdaqItchVenueConfig {
  std::string name;
  RxBackend rx_backend = RxBackend::Kernel;
  std::array<NasdaqItchLine, 2> lines{};  // A, then B
  bool has_line_b = false;
  std::vector<uint32_t> queues;  // AF_XDP RX queues; empty: every queue of the interface
  XdpMode xdp_mode = XdpMode::Auto;
  int32_t rcvbuf = 0;  // 0: system default
  uint32_t batch = 32;
  std::string dpdk_eal_args;
  std::string dpdk_port;
  std::string dpdk_exception_port;
  std::string dpdk_exception_ip;
  int64_t dpdk_exception_interval_ns = 20'000;
  bool busy_poll = false;   // the engine spins busily; not a key
  // Where the OUCH port's last UserRefNum of the day lives (the session epoch file's
  // directory); empty: the numbers start at 1 in every process. Not a key.
  std::string state_dir;
  std::string rerequest;    // "<IPv4>:<port>" or empty
  std::string glimpse_url;  // "<IPv4>:<port>" or empty
  std::string glimpse_username = std::string(kDefaultGlimpseUsername);
  std::string glimpse_password = std::string(kDefaultGlimpsePassword);
  uint32_t reorder_packets = 256;
  int64_t gap_timeout_ns = 2'000'000;
  uint32_t max_request_attempts = 4;  // 0: no limit
  int64_t request_timeout_ns = 250'000'000;
  uint32_t recovery_buffer_packets = 65'536;
  uint32_t depth = 20;
  uint64_t price_window_ticks = 65'536;
  uint64_t max_orders = 262'144;
  bool hw_timestamps = false;
  bool hw_clock_phc = false;
  bool order_entry_ouch = false;
  std::string ouch_url;  // "<IPv4>:<port>" or empty
  bool testnet = true;   // OUCH only to loopback or, with ntf, to the NTF while true
  bool ntf = false;      // the OUCH and GLIMPSE addresses are the Nasdaq Testing Facility's
  std::string ouch_username = std::string(kDefaultOuchUsername);
  std::string ouch_password = std::string(kDefaultOuchPassword);

  std::size_t line_count() const noexcept { return has_line_b ? 2 : 1; }
};

// The kind's key table, 37 rows in the order the factory reads them.
std::span<const VenueKeySpec> nasdaq_itch_keys() noexcept;

// std::invalid_argument "venues.<name>.<key>: <text>".
[[nodiscard]] std::invalid_argument key_error(const VenueConfig& table, std::string_view key,
                                              std::string_view text);

// An int key: absent or empty gives fallback; otherwise decimal digits only (no sign, no
// blank) within [min, max], else key_error "expected an integer from <min> to <max>".
uint64_t read_int_key(const VenueConfig& table, std::string_view key, uint64_t fallback,
                      uint64_t min, uint64_t max);

// "<IPv4 literal>:<port 1..65535>" into an IPv4 endpoint; false (out untouched) otherwise.
// Host names and IPv6 literals are refused.
bool parse_ipv4_endpoint(std::string_view text, net::Endpoint& out);

// Reads and checks every key; throws key_error for the first bad one. options.orders_off
// (dry run) switches order entry off after all checks; options.busy_spin allows dpdk and
// becomes busy_poll. ${NAME} in the login keys is expanded from the environment.
NasdaqItchVenueConfig parse_nasdaq_itch_config(const VenueConfig& table,
                                               const VenueFactoryContext& options);

}  // namespace quovix::venues::nasdaq
