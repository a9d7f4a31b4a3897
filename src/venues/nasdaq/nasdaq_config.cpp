// The kind's key table and the settings of one nasdaq_itch table. Keys are read in a fixed
// order and the first bad one is reported, so a table with several faults always gives the
// same message; nothing is opened here.

#include "quovix/venues/nasdaq/nasdaq_config.hpp"

#include <netinet/in.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/config/config.hpp"
#include "quovix/config/venue_secrets.hpp"
#include "quovix/net/endpoint.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::venues::nasdaq {
namespace {

using NcKeyType = VenueKeyType;

const VenueKeySpec kNasdaqItchKeys[] = {
    {"rx_backend", NcKeyType::String, 0,
     "multicast receive, kernel (UDP sockets) | af_xdp (needs CAP_NET_ADMIN, CAP_NET_RAW, CAP_BPF, "
     "CAP_IPC_LOCK) | dpdk (a -DQUOVIX_WITH_DPDK=ON build, spin_mode = \"busy\") (default kernel)"},
    {"interface", NcKeyType::String, 0,
     "interface of both lines, name or IPv4 address; af_xdp needs a name (default: routing table)"},
    {"line_a", NcKeyType::String, 0,
     "line A, \"<multicast group or local unicast address>:<port>\" (required)"},
    {"line_b", NcKeyType::String, 0,
     "line B, \"<multicast group or local unicast address>:<port>\"; absent = one line"},
    {"line_a_interface", NcKeyType::String, 0, "interface of line A, overrides interface"},
    {"line_b_interface", NcKeyType::String, 0, "interface of line B, overrides interface"},
    {"line_a_source", NcKeyType::String, 0,
     "source address of line A: a source-specific join (default any source)"},
    {"line_b_source", NcKeyType::String, 0, "source address of line B"},
    {"depth", NcKeyType::Integer, 0,
     "price levels per side sent to the engine, 1 to 256 (default 20)"},
    {"queues", NcKeyType::Any, 0,
     "af_xdp: RX queues to bind on every line interface, [0, 1] or \"0,1\" (default: every RX "
     "queue the interface has)"},
    {"dpdk_eal_args", NcKeyType::String, 0,
     "dpdk: rte_eal_init arguments, space-separated (e.g. \"--no-huge --no-pci --in-memory "
     "--vdev=net_af_packet0,iface=eth1\")"},
    {"dpdk_port", NcKeyType::String, 0,
     "dpdk: ethdev name, e.g. net_af_packet0 or a PCI address (default: the first port)"},
    {"dpdk_exception_port", NcKeyType::String, 0,
     "dpdk: ethdev name of a net_tap vdev that carries the kernel's traffic on the port (ARP, "
     "GLIMPSE, re-requests, IGMP, kernel TCP); default none"},
    {"dpdk_exception_ip", NcKeyType::String, 0,
     "dpdk: \"a.b.c.d/len\" given to the exception port's interface"},
    {"dpdk_exception_interval_us", NcKeyType::Integer, 0,
     "dpdk: how often the exception port is read, microseconds; 0 = every poll (default 20)"},
    {"xdp_mode", NcKeyType::String, 0,
     "af_xdp: auto | zerocopy | native_copy | generic (default auto: the first that works in that "
     "order)"},
    {"rcvbuf", NcKeyType::Integer, 0, "kernel: SO_RCVBUF, bytes; 0 = system default (default 0)"},
    {"batch", NcKeyType::Integer, 0,
     "datagrams per recvmmsg (kernel) or RX descriptors per poll (af_xdp), 1 to 1024 (default 32)"},
    {"rerequest", NcKeyType::String, 0,
     "MoldUDP64 re-request server, \"<IPv4 address>:<port>\"; absent = gaps are unrecoverable"},
    {"glimpse_url", NcKeyType::String, 0,
     "GLIMPSE 5.0 server, \"<IPv4 address>:<port>\"; absent = start at sequence 1 (before the "
     "directory spin)"},
    {"glimpse_username", NcKeyType::String, 0,
     "GLIMPSE login, at most 6 characters (default nnbclk, the simulator's)"},
    {"glimpse_password", NcKeyType::String, 0,
     "GLIMPSE password, at most 10 characters (default vortmab)"},
    {"reorder_packets", NcKeyType::Integer, 0, "packets held ahead of a gap (default 256)"},
    {"gap_timeout_ns", NcKeyType::Integer, 0,
     "a missing sequence awaited this long on every line is a gap, ns; size it from the A/B skew "
     "in the status (default 2000000)"},
    {"max_request_attempts", NcKeyType::Integer, 0,
     "re-requests of one gap before it is unrecoverable; 0 = no limit (default 4)"},
    {"request_timeout_ns", NcKeyType::Integer, 0,
     "re-send an unanswered re-request after this long, ns (default 250000000)"},
    {"recovery_buffer_packets", NcKeyType::Integer, 0,
     "datagrams buffered while a GLIMPSE snapshot is taken, allocated at start (default 65536)"},
    {"price_window_ticks", NcKeyType::Integer, 0,
     "L3 book price window per side, in 0.0001 steps, a multiple of 64; orders outside go to an "
     "overflow store (default 65536)"},
    {"max_orders", NcKeyType::Integer, 0,
     "resting orders per instrument the L3 book holds (default 262144)"},
    {"hw_timestamps", NcKeyType::Boolean, 0,
     "kernel: enable NIC receive timestamps on the line interfaces (SIOCSHWTSTAMP, CAP_NET_ADMIN) "
     "(default false)"},
    {"hw_clock", NcKeyType::String, 0,
     "none | phc_synced: use the NIC timestamp as recv_ts (only when the PHC is synchronised to "
     "CLOCK_REALTIME) (default none)"},
    {"order_entry", NcKeyType::String, 0,
     "none (every order is rejected) | sim_ouch (OUCH 5.0 to quovix-sim-itch) (default none)"},
    {"ouch_url", NcKeyType::String, 0, "sim_ouch: OUCH 5.0 server, \"<IPv4 address>:<port>\""},
    {"order_transport", NcKeyType::String, 0,
     "sim_ouch: kernel (TCP socket, TCP_NODELAY; the only value) (default kernel)"},
    {"ouch_username", NcKeyType::String, 0,
     "sim_ouch: login, at most 6 characters (default qvouch, the simulator's)"},
    {"ouch_password", NcKeyType::String, 0,
     "sim_ouch: password, at most 10 characters (default keld)"},
};
static_assert(std::size(kNasdaqItchKeys) == kKeyCount);

constexpr std::string_view kNcLineText =
    "expected \"<IPv4 multicast group or local address>:<port>\"";
constexpr std::string_view kNcEndpointText = "expected \"<IPv4 address>:<port>\"";
constexpr std::size_t kNcIpv4LiteralMax = 15;
constexpr uint64_t kNcQueueMax = 4095;
constexpr uint64_t kNcNsPerUs = 1000;

// Digits only, no sign or blank, without overflow.
bool nc_digits_u64(std::string_view text, uint64_t& out) noexcept {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// "<address>:<port>" split at the last ':' with the port read; the address is left to the
// caller's own rule.
bool nc_split_port(std::string_view text, std::string_view& address, uint16_t& port) noexcept {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  uint64_t p = 0;
  if (!nc_digits_u64(text.substr(colon + 1), p) || p < 1 || p > 65535) return false;
  address = text.substr(0, colon);
  port = static_cast<uint16_t>(p);
  return !address.empty();
}

std::optional<net::Endpoint> nc_ipv4(std::string_view address, uint16_t port) noexcept {
  std::optional<net::Endpoint> ep = net::parse_address(address, port);
  if (!ep || ep->family() != AF_INET) return std::nullopt;
  return ep;
}

// A line value: a dotted IPv4 literal other than 0.0.0.0 (nothing can be joined or bound
// there), then the port.
bool nc_line_value(std::string_view text, std::string& group, uint16_t& port) {
  std::string_view address;
  if (!nc_split_port(text, address, port)) return false;
  if (address.size() > kNcIpv4LiteralMax || !nc_ipv4(address, port)) return false;
  if (address == "0.0.0.0") return false;
  group = std::string(address);
  return true;
}

// '[', ']' and blanks dropped, so the TOML array [0, 1] and the text "0,1" read alike; one
// trailing comma is allowed, an empty piece anywhere else is not.
bool nc_queue_list(std::string_view text, std::vector<uint32_t>& out) {
  std::string kept;
  for (const char c : text) {
    if (c != '[' && c != ']' && c != ' ' && c != '\t') kept += c;
  }
  out.clear();
  if (kept.empty()) return true;
  std::string_view rest = kept;
  if (rest.back() == ',') rest.remove_suffix(1);
  while (true) {
    const std::size_t comma = rest.find(',');
    uint64_t q = 0;
    if (!nc_digits_u64(rest.substr(0, comma), q) || q > kNcQueueMax) return false;
    out.push_back(static_cast<uint32_t>(q));
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

// A login key: ${NAME} references are expanded here too, so a table built without the
// session's secret resolution still holds the value to send. The value itself never goes
// into the error text.
std::string nc_login(const VenueConfig& table, std::string_view key, std::string_view fallback) {
  std::string value = extra_string(&table.extra, key);
  if (value.find("${") != std::string::npos) {
    if (has_unterminated_reference(value)) throw key_error(table, key, "unterminated ${ reference");
    EnvExpansion e = expand_env(value);
    if (!e.ok) {
      throw key_error(table, key, "environment variable " + e.text + " is not set");
    }
    value = std::move(e.text);
  }
  return value.empty() ? std::string(fallback) : value;
}

void nc_check_login(const VenueConfig& table, std::string_view user_key, const std::string& user,
                    std::string_view password_key, const std::string& password) {
  if (user.size() > kUsernameMax) throw key_error(table, user_key, "at most 6 characters");
  if (password.size() > kPasswordMax) throw key_error(table, password_key, "at most 10 characters");
}

void nc_endpoint_key(const VenueConfig& table, std::string_view key, std::string& field) {
  field = extra_string(&table.extra, key);
  net::Endpoint ep;
  if (!field.empty() && !parse_ipv4_endpoint(field, ep))
    throw key_error(table, key, kNcEndpointText);
}

void nc_line(const VenueConfig& table, const NasdaqItchVenueConfig& c, char which,
             NasdaqItchLine& line) {
  const std::string prefix = std::string("line_") + which;
  const std::string value = extra_string(&table.extra, prefix);
  if (!nc_line_value(value, line.group, line.port)) throw key_error(table, prefix, kNcLineText);
  const std::string interface_key = prefix + "_interface";
  line.interface = extra_string(&table.extra, interface_key);
  if (line.interface.empty()) line.interface = extra_string(&table.extra, "interface");
  line.source = extra_string(&table.extra, prefix + "_source");
  if (c.rx_backend == RxBackend::AfXdp && line.interface.empty()) {
    throw key_error(table, interface_key, "af_xdp needs an interface name (or interface)");
  }
}

// Steps that take one of a fixed set of words; index into words, or refuse with text.
template <std::size_t N>
uint8_t nc_choice(const VenueConfig& table, std::string_view key,
                  const std::string_view (&words)[N], std::string_view text) {
  const std::string value = extra_string(&table.extra, key);
  if (value.empty()) return 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (value == words[i]) return static_cast<uint8_t>(i);
  }
  throw key_error(table, key, text);
}

}  // namespace

std::span<const VenueKeySpec> nasdaq_itch_keys() noexcept { return kNasdaqItchKeys; }

std::invalid_argument key_error(const VenueConfig& table, std::string_view key,
                                std::string_view text) {
  return std::invalid_argument("venues." + table.name + "." + std::string(key) + ": " +
                               std::string(text));
}

uint64_t read_int_key(const VenueConfig& table, std::string_view key, uint64_t fallback,
                      uint64_t min, uint64_t max) {
  const std::string text = extra_string(&table.extra, key);
  if (text.empty()) return fallback;
  uint64_t v = 0;
  if (!nc_digits_u64(text, v) || v < min || v > max) {
    throw key_error(
        table, key,
        "expected an integer from " + std::to_string(min) + " to " + std::to_string(max));
  }
  return v;
}

bool parse_ipv4_endpoint(std::string_view text, net::Endpoint& out) {
  std::string_view address;
  uint16_t port = 0;
  if (!nc_split_port(text, address, port)) return false;
  std::optional<net::Endpoint> ep = nc_ipv4(address, port);
  if (!ep) return false;
  out = *ep;
  return true;
}

NasdaqItchVenueConfig parse_nasdaq_itch_config(const VenueConfig& table,
                                               const VenueFactoryContext& options) {
  NasdaqItchVenueConfig c;
  const ConfigTextMap* keys = &table.extra;
  c.name = table.name;
  c.busy_poll = options.busy_spin != 0;

  const std::string backend = extra_string(keys, "rx_backend");
  if (backend.empty() || backend == "kernel") {
    c.rx_backend = RxBackend::Kernel;
  } else if (backend == "af_xdp") {
    c.rx_backend = RxBackend::AfXdp;
  } else if (backend == "dpdk") {
    // Its receive loop has no descriptor to sleep on, so an adaptive engine would starve it.
    if (options.busy_spin == 0) {
      throw key_error(table, "rx_backend",
                      "dpdk has no descriptor to wait on: needs [engine] spin_mode = \"busy\"");
    }
    c.rx_backend = RxBackend::Dpdk;
  } else {
    throw key_error(table, "rx_backend", "expected kernel, af_xdp or dpdk");
  }

  c.dpdk_eal_args = extra_string(keys, "dpdk_eal_args");
  c.dpdk_port = extra_string(keys, "dpdk_port");
  c.dpdk_exception_port = extra_string(keys, "dpdk_exception_port");
  c.dpdk_exception_ip = extra_string(keys, "dpdk_exception_ip");
  c.dpdk_exception_interval_ns = static_cast<int64_t>(
      read_int_key(table, "dpdk_exception_interval_us", 20, 0, 1'000'000) * kNcNsPerUs);

  if (extra_string(keys, "line_a").empty()) {
    throw key_error(table, "line_a", "required (\"group:port\")");
  }
  nc_line(table, c, 'a', c.lines[0]);
  c.has_line_b = !extra_string(keys, "line_b").empty();
  if (c.has_line_b) nc_line(table, c, 'b', c.lines[1]);

  if (!nc_queue_list(extra_string(keys, "queues"), c.queues)) {
    throw key_error(table, "queues", "expected a comma-separated list of RX queue numbers");
  }

  static constexpr std::string_view kNcXdpModes[] = {"auto", "zerocopy", "native_copy", "generic"};
  c.xdp_mode = static_cast<XdpMode>(
      nc_choice(table, "xdp_mode", kNcXdpModes, "expected auto, zerocopy, native_copy or generic"));

  c.rcvbuf = static_cast<int32_t>(read_int_key(table, "rcvbuf", 0, 0, 1'073'741'824));
  c.batch = static_cast<uint32_t>(read_int_key(table, "batch", 32, 1, 1024));

  nc_endpoint_key(table, "rerequest", c.rerequest);
  nc_endpoint_key(table, "glimpse_url", c.glimpse_url);

  c.glimpse_username = nc_login(table, "glimpse_username", kDefaultGlimpseUsername);
  c.glimpse_password = nc_login(table, "glimpse_password", kDefaultGlimpsePassword);
  nc_check_login(table, "glimpse_username", c.glimpse_username, "glimpse_password",
                 c.glimpse_password);

  c.reorder_packets =
      static_cast<uint32_t>(read_int_key(table, "reorder_packets", 256, 0, 1'048'576));
  c.gap_timeout_ns =
      static_cast<int64_t>(read_int_key(table, "gap_timeout_ns", 2'000'000, 0, 10'000'000'000));
  c.max_request_attempts =
      static_cast<uint32_t>(read_int_key(table, "max_request_attempts", 4, 0, 1'000'000));
  c.request_timeout_ns = static_cast<int64_t>(
      read_int_key(table, "request_timeout_ns", 250'000'000, 1'000'000, 60'000'000'000));
  c.recovery_buffer_packets =
      static_cast<uint32_t>(read_int_key(table, "recovery_buffer_packets", 65'536, 16, 4'194'304));
  c.depth = static_cast<uint32_t>(read_int_key(table, "depth", 20, 1, 256));
  // The book's per-tick bitmap is kept in 64-bit words.
  c.price_window_ticks = read_int_key(table, "price_window_ticks", 65'536, 64, 16'777'216);
  if (c.price_window_ticks % 64 != 0) {
    throw key_error(table, "price_window_ticks", "must be a multiple of 64");
  }
  c.max_orders = read_int_key(table, "max_orders", 262'144, 16, 67'108'864);

  static constexpr std::string_view kNcFalseTrue[] = {"false", "true"};
  c.hw_timestamps = nc_choice(table, "hw_timestamps", kNcFalseTrue, "expected true or false") == 1;
  static constexpr std::string_view kNcHwClocks[] = {"none", "phc_synced"};
  c.hw_clock_phc = nc_choice(table, "hw_clock", kNcHwClocks, "expected none or phc_synced") == 1;
  static constexpr std::string_view kNcOrderEntry[] = {"none", "sim_ouch"};
  c.order_entry_ouch =
      nc_choice(table, "order_entry", kNcOrderEntry, "expected none or sim_ouch") == 1;

  c.ouch_url = extra_string(keys, "ouch_url");
  net::Endpoint ouch;
  if (c.order_entry_ouch && !parse_ipv4_endpoint(c.ouch_url, ouch)) {
    throw key_error(table, "ouch_url", "sim_ouch needs \"<IPv4 address>:<port>\"");
  }

  c.ouch_username = nc_login(table, "ouch_username", kDefaultOuchUsername);
  c.ouch_password = nc_login(table, "ouch_password", kDefaultOuchPassword);
  nc_check_login(table, "ouch_username", c.ouch_username, "ouch_password", c.ouch_password);

  const std::string transport = extra_string(keys, "order_transport");
  if (!transport.empty() && transport != "kernel") {
    throw key_error(table, "order_transport",
                    "'" + transport +
                        "' is not supported; valid: kernel (the user-space TCP transport was "
                        "removed; see docs/how-to/operations/low-latency-tcp.md)");
  }

  // Last, so a dry run still reports a bad order-entry table.
  if (options.orders_off != 0) c.order_entry_ouch = false;
  return c;
}

}  // namespace quovix::venues::nasdaq
