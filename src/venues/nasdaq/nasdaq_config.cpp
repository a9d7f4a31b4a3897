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
#include "quovix/venues/keys/venue_keys.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/venue_registry.hpp"

namespace quovix::venues::nasdaq {
namespace {

const VenueKeySpec kNasdaqItchKeys[] = {
    text_key("rx_backend",
             "multicast receive, kernel (UDP sockets) | af_xdp (needs CAP_NET_ADMIN, CAP_NET_RAW, "
             "CAP_BPF, CAP_IPC_LOCK) | dpdk (a -DQUOVIX_WITH_DPDK=ON build, spin_mode = \"busy\") "
             "(default kernel)"),
    text_key("interface",
             "interface of both lines, name or IPv4 address; af_xdp needs a name (default: "
             "routing table)"),
    text_key("line_a", "line A, \"<multicast group or local unicast address>:<port>\" (required)"),
    text_key("line_b",
             "line B, \"<multicast group or local unicast address>:<port>\"; absent = one line"),
    text_key("line_a_interface", "interface of line A, overrides interface"),
    text_key("line_b_interface", "interface of line B, overrides interface"),
    text_key("line_a_source",
             "source address of line A: a source-specific join (default any source)"),
    text_key("line_b_source", "source address of line B"),
    int_key("depth", 20, refused_outside(1, 256),
            "price levels per side sent to the engine, 1 to 256 (default 20)"),
    any_key("queues",
            "af_xdp: RX queues to bind on every line interface, [0, 1] or \"0,1\" (default: every "
            "RX queue the interface has)"),
    text_key("dpdk_eal_args",
             "dpdk: rte_eal_init arguments, space-separated (e.g. \"--no-huge --no-pci "
             "--in-memory --vdev=net_af_packet0,iface=eth1\")"),
    text_key("dpdk_port",
             "dpdk: ethdev name, e.g. net_af_packet0 or a PCI address (default: the first port)"),
    text_key("dpdk_exception_port",
             "dpdk: ethdev name of a net_tap vdev that carries the kernel's traffic on the port "
             "(ARP, GLIMPSE, re-requests, IGMP, kernel TCP); default none"),
    text_key("dpdk_exception_ip", "dpdk: \"a.b.c.d/len\" given to the exception port's interface"),
    int_key("dpdk_exception_interval_us", 20, refused_outside(0, 1'000'000),
            "dpdk: how often the exception port is read, microseconds; 0 = every poll (default "
            "20)"),
    text_key("xdp_mode",
             "af_xdp: auto | zerocopy | native_copy | generic (default auto: the first that works "
             "in that order)"),
    int_key("rcvbuf", 0, refused_outside(0, 1'073'741'824),
            "kernel: SO_RCVBUF, bytes; 0 = system default (default 0)"),
    int_key("batch", 32, refused_outside(1, 1024),
            "datagrams per recvmmsg (kernel) or RX descriptors per poll (af_xdp), 1 to 1024 "
            "(default 32)"),
    text_key("rerequest",
             "MoldUDP64 re-request server, \"<IPv4 address>:<port>\"; absent = gaps are "
             "unrecoverable"),
    text_key("glimpse_url",
             "GLIMPSE 5.0 server, \"<IPv4 address>:<port>\"; absent = start at sequence 1 (before "
             "the directory spin)"),
    text_key("glimpse_username",
             "GLIMPSE login, at most 6 characters (default nnbclk, the simulator's)"),
    text_key("glimpse_password", "GLIMPSE password, at most 10 characters (default vortmab)"),
    int_key("reorder_packets", 256, refused_outside(0, 1'048'576),
            "packets held ahead of a gap (default 256)"),
    int_key("gap_timeout_ns", 2'000'000, refused_outside(0, 10'000'000'000),
            "a missing sequence awaited this long on every line is a gap, ns; size it from the "
            "A/B skew in the status (default 2000000)"),
    int_key("max_request_attempts", 4, refused_outside(0, 1'000'000),
            "re-requests of one gap before it is unrecoverable; 0 = no limit (default 4)"),
    int_key("request_timeout_ns", 250'000'000, refused_outside(1'000'000, 60'000'000'000),
            "re-send an unanswered re-request after this long, ns (default 250000000)"),
    int_key("recovery_buffer_packets", 65'536, refused_outside(16, 4'194'304),
            "datagrams buffered while a GLIMPSE snapshot is taken, allocated at start (default "
            "65536)"),
    int_key("price_window_ticks", 65'536, refused_outside(64, 16'777'216),
            "L3 book price window per side, in 0.0001 steps, a multiple of 64; orders outside go "
            "to an overflow store (default 65536)"),
    int_key("max_orders", 262'144, refused_outside(16, 67'108'864),
            "resting orders per instrument the L3 book holds (default 262144)"),
    flag_key("hw_timestamps", false,
             "kernel: enable NIC receive timestamps on the line interfaces (SIOCSHWTSTAMP, "
             "CAP_NET_ADMIN) (default false)"),
    text_key("hw_clock",
             "none | phc_synced: use the NIC timestamp as recv_ts (only when the PHC is "
             "synchronised to CLOCK_REALTIME) (default none)"),
    text_key("order_entry",
             "none (every order is rejected) | sim_ouch (OUCH 5.0 to quovix-sim-itch) (default "
             "none)"),
    required_when(text_key("ouch_url", "sim_ouch: OUCH 5.0 server, \"<IPv4 address>:<port>\""),
                  "with `order_entry = \"sim_ouch\"`"),
    text_key("order_transport",
             "sim_ouch: kernel (TCP socket, TCP_NODELAY; the only value) (default kernel)"),
    text_key("ouch_username",
             "sim_ouch: login, at most 6 characters (default qvouch, the simulator's)"),
    text_key("ouch_password", "sim_ouch: password, at most 10 characters (default keld)"),
    flag_key("ntf", false,
             "the OUCH and GLIMPSE addresses are the Nasdaq Testing Facility's (NTF, reached "
             "over the firm's NTF line), so orders may go to them while testnet is true; with "
             "testnet = false it is refused (default false)"),
};
static_assert(std::size(kNasdaqItchKeys) == kKeyCount);

constexpr std::string_view kNcLineText =
    "expected \"<IPv4 multicast group or local address>:<port>\"";
constexpr std::string_view kNcEndpointText = "expected \"<IPv4 address>:<port>\"";
constexpr std::size_t kNcIpv4LiteralMax = 15;
constexpr uint64_t kNcQueueMax = 4095;
constexpr uint64_t kNcNsPerUs = 1000;

// The network rule of every kind, said of Nasdaq's ports: ntf names the test network.
void nc_check_network(const NasdaqItchVenueConfig& c, bool orders_off) {
  const std::string head = "venues." + c.name + ".testnet: ";
  if (!c.testnet && c.ntf) {
    throw std::invalid_argument(head +
                                "false with ntf = true (the Nasdaq Testing Facility's ports): "
                                "set testnet = true (the default) for the NTF, or ntf = false "
                                "for production");
  }
  if (!c.testnet || c.ntf || orders_off || !c.order_entry_ouch) return;
  const std::string_view url = c.ouch_url;
  const std::string_view host = url.substr(0, url.rfind(':'));
  if (local_host(host, false)) return;
  throw std::invalid_argument(head + "true (the default) with ouch_url " + std::string(host) +
                              ", which is not local: set ntf = true if it is a Nasdaq Testing "
                              "Facility (NTF) port, or testnet = false to trade the real "
                              "account, or public_only = true or a dry run for market data "
                              "only");
}

// "<address>:<port>" split at the last ':' with the port read; the address is left to the
// caller's own rule.
bool nc_split_port(std::string_view text, std::string_view& address, uint16_t& port) noexcept {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  uint64_t p = 0;
  if (!parse_decimal_u64(text.substr(colon + 1), p) || p < 1 || p > 65535) return false;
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
    if (!parse_decimal_u64(rest.substr(0, comma), q) || q > kNcQueueMax) return false;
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
uint8_t nc_choice(const VenueConfig& table, const VenueKeyReader& keys, std::string_view key,
                  const std::string_view (&words)[N], std::string_view text) {
  const std::size_t i = keys.choice(key, words);
  if (i == N) throw key_error(table, key, text);
  return static_cast<uint8_t>(i);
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
  return read_bounded_key(table.name, &table.extra, key, fallback, min, max);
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
  c.name = table.name;
  const VenueKeyReader keys(c.name, kNasdaqItchKeys, &table.extra);
  c.busy_poll = options.busy_spin != 0;
  c.state_dir = options.state_dir;

  const std::string backend = keys.text("rx_backend");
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

  c.dpdk_eal_args = keys.text("dpdk_eal_args");
  c.dpdk_port = keys.text("dpdk_port");
  c.dpdk_exception_port = keys.text("dpdk_exception_port");
  c.dpdk_exception_ip = keys.text("dpdk_exception_ip");
  c.dpdk_exception_interval_ns =
      keys.integer("dpdk_exception_interval_us") * static_cast<int64_t>(kNcNsPerUs);

  if (keys.text("line_a").empty()) {
    throw key_error(table, "line_a", "required (\"group:port\")");
  }
  nc_line(table, c, 'a', c.lines[0]);
  c.has_line_b = !keys.text("line_b").empty();
  if (c.has_line_b) nc_line(table, c, 'b', c.lines[1]);

  if (!nc_queue_list(keys.text("queues"), c.queues)) {
    throw key_error(table, "queues", "expected a comma-separated list of RX queue numbers");
  }

  static constexpr std::string_view kNcXdpModes[] = {"auto", "zerocopy", "native_copy", "generic"};
  c.xdp_mode = static_cast<XdpMode>(nc_choice(table, keys, "xdp_mode", kNcXdpModes,
                                              "expected auto, zerocopy, native_copy or generic"));

  c.rcvbuf = static_cast<int32_t>(keys.integer("rcvbuf"));
  c.batch = static_cast<uint32_t>(keys.integer("batch"));

  nc_endpoint_key(table, "rerequest", c.rerequest);
  nc_endpoint_key(table, "glimpse_url", c.glimpse_url);

  c.glimpse_username = nc_login(table, "glimpse_username", kDefaultGlimpseUsername);
  c.glimpse_password = nc_login(table, "glimpse_password", kDefaultGlimpsePassword);
  nc_check_login(table, "glimpse_username", c.glimpse_username, "glimpse_password",
                 c.glimpse_password);

  c.reorder_packets = static_cast<uint32_t>(keys.integer("reorder_packets"));
  c.gap_timeout_ns = keys.integer("gap_timeout_ns");
  c.max_request_attempts = static_cast<uint32_t>(keys.integer("max_request_attempts"));
  c.request_timeout_ns = keys.integer("request_timeout_ns");
  c.recovery_buffer_packets = static_cast<uint32_t>(keys.integer("recovery_buffer_packets"));
  c.depth = static_cast<uint32_t>(keys.integer("depth"));
  // The book's per-tick bitmap is kept in 64-bit words.
  c.price_window_ticks = static_cast<uint64_t>(keys.integer("price_window_ticks"));
  if (c.price_window_ticks % 64 != 0) {
    throw key_error(table, "price_window_ticks", "must be a multiple of 64");
  }
  c.max_orders = static_cast<uint64_t>(keys.integer("max_orders"));

  static constexpr std::string_view kNcFalseTrue[] = {"false", "true"};
  c.hw_timestamps =
      nc_choice(table, keys, "hw_timestamps", kNcFalseTrue, "expected true or false") == 1;
  static constexpr std::string_view kNcHwClocks[] = {"none", "phc_synced"};
  c.hw_clock_phc =
      nc_choice(table, keys, "hw_clock", kNcHwClocks, "expected none or phc_synced") == 1;
  static constexpr std::string_view kNcOrderEntry[] = {"none", "sim_ouch"};
  c.order_entry_ouch =
      nc_choice(table, keys, "order_entry", kNcOrderEntry, "expected none or sim_ouch") == 1;

  c.ouch_url = keys.text("ouch_url");
  net::Endpoint ouch;
  if (c.order_entry_ouch && !parse_ipv4_endpoint(c.ouch_url, ouch)) {
    throw key_error(table, "ouch_url", "sim_ouch needs \"<IPv4 address>:<port>\"");
  }

  c.ouch_username = nc_login(table, "ouch_username", kDefaultOuchUsername);
  c.ouch_password = nc_login(table, "ouch_password", kDefaultOuchPassword);
  nc_check_login(table, "ouch_username", c.ouch_username, "ouch_password", c.ouch_password);

  const std::string transport = keys.text("order_transport");
  if (!transport.empty() && transport != "kernel") {
    throw key_error(table, "order_transport",
                    "'" + transport +
                        "' is not supported; valid: kernel (the user-space TCP transport was "
                        "removed; see docs/how-to/operations/low-latency-tcp.md)");
  }

  // Nasdaq's test network is the NTF, reached over private lines like production's ports, so
  // no address tells the two apart: the operator's ntf does. Without it, testnet = true (the
  // default) sends orders to loopback only.
  c.testnet = table.testnet;
  c.ntf = keys.flag("ntf");
  nc_check_network(c, options.orders_off != 0);

  // Last, so a dry run still reports a bad order-entry table.
  if (options.orders_off != 0) c.order_entry_ouch = false;
  return c;
}

}  // namespace quovix::venues::nasdaq
