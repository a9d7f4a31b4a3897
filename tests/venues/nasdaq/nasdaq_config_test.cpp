// A [venues.<name>] table of kind nasdaq_itch read into the venue's settings: every default,
// every value read, each refusal with its exact text and the first of several winning, the
// line and endpoint values at their edges, the dry run, ${NAME} logins, and the key table
// against the registry's built-in row.

#include "quovix/venues/nasdaq/nasdaq_config.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/net/endpoint.hpp"
#include "support/scoped_env.hpp"

namespace quovix::venues::nasdaq::config_test {
namespace {

using ::quovix::test::ScopedEnv;

constexpr const char* kNcfRemovedTransport =
    "' is not supported; valid: kernel (the user-space TCP transport was removed; see "
    "docs/how-to/operations/low-latency-tcp.md)";
constexpr const char* kNcfLineText = "expected \"<IPv4 multicast group or local address>:<port>\"";

// The smallest table that builds: one line.
VenueConfig ncf_table(const ConfigTextMap& extra = {}) {
  VenueConfig t;
  t.name = "itch";
  t.kind = "nasdaq_itch";
  t.extra["line_a"] = "239.1.1.1:26400";
  for (const auto& [k, v] : extra) t.extra[k] = v;
  return t;
}

VenueFactoryContext ncf_context(bool dry_run, bool busy) {
  VenueFactoryContext c;
  c.orders_off = dry_run ? 1 : 0;
  c.busy_spin = busy ? 1 : 0;
  return c;
}

std::string ncf_error_of(const VenueConfig& table, const VenueFactoryContext& context = {}) {
  try {
    (void)parse_nasdaq_itch_config(table, context);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(NasdaqConfigTest, ATableWithOneLineGetsEveryDefault) {
  const NasdaqItchVenueConfig c = parse_nasdaq_itch_config(ncf_table(), {});
  EXPECT_EQ(c.name, "itch");
  EXPECT_EQ(c.rx_backend, RxBackend::Kernel);
  EXPECT_EQ(c.lines[0].group, "239.1.1.1");
  EXPECT_EQ(c.lines[0].port, 26400);
  EXPECT_EQ(c.lines[0].interface, "");
  EXPECT_EQ(c.lines[0].source, "");
  EXPECT_FALSE(c.has_line_b);
  EXPECT_EQ(c.line_count(), 1u);
  EXPECT_EQ(c.lines[1].group, "");
  EXPECT_EQ(c.lines[1].port, 0);
  EXPECT_TRUE(c.queues.empty());
  EXPECT_EQ(c.xdp_mode, XdpMode::Auto);
  EXPECT_EQ(c.rcvbuf, 0);
  EXPECT_EQ(c.batch, 32u);
  EXPECT_EQ(c.dpdk_eal_args, "");
  EXPECT_EQ(c.dpdk_port, "");
  EXPECT_EQ(c.dpdk_exception_port, "");
  EXPECT_EQ(c.dpdk_exception_ip, "");
  EXPECT_EQ(c.dpdk_exception_interval_ns, 20'000);
  EXPECT_FALSE(c.busy_poll);
  EXPECT_EQ(c.rerequest, "");
  EXPECT_EQ(c.glimpse_url, "");
  EXPECT_EQ(c.glimpse_username, "nnbclk");
  EXPECT_EQ(c.glimpse_password, "vortmab");
  EXPECT_EQ(c.reorder_packets, 256u);
  EXPECT_EQ(c.gap_timeout_ns, 2'000'000);
  EXPECT_EQ(c.max_request_attempts, 4u);
  EXPECT_EQ(c.request_timeout_ns, 250'000'000);
  EXPECT_EQ(c.recovery_buffer_packets, 65'536u);
  EXPECT_EQ(c.depth, 20u);
  EXPECT_EQ(c.price_window_ticks, 65'536u);
  EXPECT_EQ(c.max_orders, 262'144u);
  EXPECT_FALSE(c.hw_timestamps);
  EXPECT_FALSE(c.hw_clock_phc);
  EXPECT_FALSE(c.order_entry_ouch);
  EXPECT_EQ(c.ouch_url, "");
  EXPECT_EQ(c.ouch_username, "qvouch");
  EXPECT_EQ(c.ouch_password, "keld");
}

// Empty texts are absent keys: every default again.
TEST(NasdaqConfigTest, EmptyValuesAreDefaults) {
  ConfigTextMap extra;
  for (const VenueKeySpec& k : nasdaq_itch_keys()) extra[std::string(k.name)] = "";
  extra.erase("line_a");
  const NasdaqItchVenueConfig c = parse_nasdaq_itch_config(ncf_table(extra), {});
  const NasdaqItchVenueConfig d = parse_nasdaq_itch_config(ncf_table(), {});
  EXPECT_FALSE(c.has_line_b);
  EXPECT_EQ(c.rx_backend, d.rx_backend);
  EXPECT_EQ(c.xdp_mode, d.xdp_mode);
  EXPECT_EQ(c.batch, d.batch);
  EXPECT_EQ(c.depth, d.depth);
  EXPECT_EQ(c.dpdk_exception_interval_ns, d.dpdk_exception_interval_ns);
  EXPECT_EQ(c.price_window_ticks, d.price_window_ticks);
  EXPECT_EQ(c.glimpse_username, "nnbclk");
  EXPECT_EQ(c.glimpse_password, "vortmab");
  EXPECT_EQ(c.ouch_username, "qvouch");
  EXPECT_EQ(c.ouch_password, "keld");
  EXPECT_FALSE(c.hw_timestamps);
  EXPECT_FALSE(c.order_entry_ouch);
}

TEST(NasdaqConfigTest, EveryKeyIsReadIntoItsField) {
  const VenueConfig table = ncf_table({{"rx_backend", "dpdk"},
                                       {"interface", "eth3"},
                                       {"line_a", "233.54.12.111:26477"},
                                       {"line_b", "233.49.196.111:26477"},
                                       {"line_a_interface", "eth4"},
                                       {"line_a_source", "206.200.127.1"},
                                       {"line_b_source", "206.200.127.2"},
                                       {"depth", "256"},
                                       {"queues", "3, 1"},
                                       {"dpdk_eal_args", "--no-huge --in-memory"},
                                       {"dpdk_port", "net_af_packet0"},
                                       {"dpdk_exception_port", "net_tap0"},
                                       {"dpdk_exception_ip", "10.0.0.2/24"},
                                       {"dpdk_exception_interval_us", "1000000"},
                                       {"xdp_mode", "native_copy"},
                                       {"rcvbuf", "1073741824"},
                                       {"batch", "1024"},
                                       {"rerequest", "10.1.1.1:9001"},
                                       {"glimpse_url", "10.1.1.2:9002"},
                                       {"glimpse_username", "abcdef"},
                                       {"glimpse_password", "0123456789"},
                                       {"reorder_packets", "0"},
                                       {"gap_timeout_ns", "10000000000"},
                                       {"max_request_attempts", "0"},
                                       {"request_timeout_ns", "60000000000"},
                                       {"recovery_buffer_packets", "16"},
                                       {"price_window_ticks", "16777216"},
                                       {"max_orders", "67108864"},
                                       {"hw_timestamps", "true"},
                                       {"hw_clock", "phc_synced"},
                                       {"order_entry", "sim_ouch"},
                                       {"ouch_url", "127.0.0.1:15000"},
                                       {"order_transport", "kernel"},
                                       {"ouch_username", "u"},
                                       {"ouch_password", "p"}});
  const NasdaqItchVenueConfig c = parse_nasdaq_itch_config(table, ncf_context(false, true));
  EXPECT_EQ(c.rx_backend, RxBackend::Dpdk);
  EXPECT_TRUE(c.busy_poll);
  ASSERT_TRUE(c.has_line_b);
  EXPECT_EQ(c.line_count(), 2u);
  EXPECT_EQ(c.lines[0].group, "233.54.12.111");
  EXPECT_EQ(c.lines[0].port, 26477);
  EXPECT_EQ(c.lines[0].interface, "eth4");  // its own key over interface
  EXPECT_EQ(c.lines[0].source, "206.200.127.1");
  EXPECT_EQ(c.lines[1].group, "233.49.196.111");
  EXPECT_EQ(c.lines[1].port, 26477);
  EXPECT_EQ(c.lines[1].interface, "eth3");  // falls back to interface
  EXPECT_EQ(c.lines[1].source, "206.200.127.2");
  EXPECT_EQ(c.depth, 256u);
  EXPECT_EQ(c.queues, (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(c.dpdk_eal_args, "--no-huge --in-memory");
  EXPECT_EQ(c.dpdk_port, "net_af_packet0");
  EXPECT_EQ(c.dpdk_exception_port, "net_tap0");
  EXPECT_EQ(c.dpdk_exception_ip, "10.0.0.2/24");
  EXPECT_EQ(c.dpdk_exception_interval_ns, 1'000'000'000);
  EXPECT_EQ(c.xdp_mode, XdpMode::NativeCopy);
  EXPECT_EQ(c.rcvbuf, 1'073'741'824);
  EXPECT_EQ(c.batch, 1024u);
  EXPECT_EQ(c.rerequest, "10.1.1.1:9001");
  EXPECT_EQ(c.glimpse_url, "10.1.1.2:9002");
  EXPECT_EQ(c.glimpse_username, "abcdef");
  EXPECT_EQ(c.glimpse_password, "0123456789");
  EXPECT_EQ(c.reorder_packets, 0u);
  EXPECT_EQ(c.gap_timeout_ns, 10'000'000'000);
  EXPECT_EQ(c.max_request_attempts, 0u);
  EXPECT_EQ(c.request_timeout_ns, 60'000'000'000);
  EXPECT_EQ(c.recovery_buffer_packets, 16u);
  EXPECT_EQ(c.price_window_ticks, 16'777'216u);
  EXPECT_EQ(c.max_orders, 67'108'864u);
  EXPECT_TRUE(c.hw_timestamps);
  EXPECT_TRUE(c.hw_clock_phc);
  EXPECT_TRUE(c.order_entry_ouch);
  EXPECT_EQ(c.ouch_url, "127.0.0.1:15000");
  EXPECT_EQ(c.ouch_username, "u");
  EXPECT_EQ(c.ouch_password, "p");
}

TEST(NasdaqConfigTest, WordKeysTakeEachOfTheirValues) {
  struct Case {
    const char* key;
    const char* value;
    int expected;  // the field as a number
  };
  const Case cases[] = {
      {"rx_backend", "kernel", 0},   {"rx_backend", "af_xdp", 1},    {"xdp_mode", "auto", 0},
      {"xdp_mode", "zerocopy", 1},   {"xdp_mode", "native_copy", 2}, {"xdp_mode", "generic", 3},
      {"hw_timestamps", "false", 0}, {"hw_timestamps", "true", 1},   {"hw_clock", "none", 0},
      {"hw_clock", "phc_synced", 1}, {"order_entry", "none", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.key) + " = " + k.value);
    // af_xdp wants an interface for the line.
    const NasdaqItchVenueConfig c =
        parse_nasdaq_itch_config(ncf_table({{k.key, k.value}, {"interface", "eth0"}}), {});
    const std::string key = k.key;
    int got = -1;
    if (key == "rx_backend") got = static_cast<int>(c.rx_backend);
    if (key == "xdp_mode") got = static_cast<int>(c.xdp_mode);
    if (key == "hw_timestamps") got = c.hw_timestamps ? 1 : 0;
    if (key == "hw_clock") got = c.hw_clock_phc ? 1 : 0;
    if (key == "order_entry") got = c.order_entry_ouch ? 1 : 0;
    EXPECT_EQ(got, k.expected);
  }
}

TEST(NasdaqConfigTest, LineValuesAtTheirEdges) {
  struct Case {
    const char* value;
    const char* group;  // null: refused
    uint16_t port;
  };
  const Case cases[] = {
      {"239.1.1.1:65535", "239.1.1.1", 65535},
      {"239.1.1.1:1", "239.1.1.1", 1},
      {"127.0.0.2:26400", "127.0.0.2", 26400},
      {"255.255.255.255:00080", "255.255.255.255", 80},
      {"239.1.1.1:0", nullptr, 0},
      {"239.1.1.1:65536", nullptr, 0},
      {"239.1.1.1:99999999999999999999999", nullptr, 0},
      {":26400", nullptr, 0},
      {"239.1.1.1:", nullptr, 0},
      {"239.1.1.1:264a", nullptr, 0},
      {"239.1.1.1:+80", nullptr, 0},
      {"239.1.1.1: 80", nullptr, 0},
      {"0.0.0.0:26400", nullptr, 0},
      {"239.1.1.1", nullptr, 0},
      {"239.1.1:26400", nullptr, 0},
      {"239.1.1.256:26400", nullptr, 0},
      {"feeds.example:26400", nullptr, 0},
      {"::1:26400", nullptr, 0},
      {"[::1]:26400", nullptr, 0},
      {" 239.1.1.1:26400", nullptr, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    for (const char* key : {"line_a", "line_b"}) {
      const VenueConfig table = ncf_table({{key, k.value}});
      if (k.group == nullptr) {
        EXPECT_EQ(ncf_error_of(table), std::string("venues.itch.") + key + ": " + kNcfLineText);
        continue;
      }
      const NasdaqItchVenueConfig c = parse_nasdaq_itch_config(table, {});
      const NasdaqItchLine& line = c.lines[std::string(key) == "line_a" ? 0 : 1];
      EXPECT_EQ(line.group, k.group);
      EXPECT_EQ(line.port, k.port);
    }
  }
}

TEST(NasdaqConfigTest, WithoutLineBItsInterfaceAndSourceAreIgnored) {
  const NasdaqItchVenueConfig c = parse_nasdaq_itch_config(
      ncf_table({{"line_b_interface", "eth9"}, {"line_b_source", "not an address"}}), {});
  EXPECT_FALSE(c.has_line_b);
  EXPECT_EQ(c.lines[1].interface, "");
  EXPECT_EQ(c.lines[1].source, "");
  // Not even checked: af_xdp refuses a line without an interface, but B is no line.
  const NasdaqItchVenueConfig x = parse_nasdaq_itch_config(
      ncf_table({{"rx_backend", "af_xdp"}, {"line_a_interface", "eth1"}}), {});
  EXPECT_FALSE(x.has_line_b);
  EXPECT_EQ(x.lines[0].interface, "eth1");
}

TEST(NasdaqConfigTest, QueueLists) {
  struct Case {
    const char* value;
    std::optional<std::vector<uint32_t>> queues;  // nullopt: refused
  };
  const Case cases[] = {
      {"0,1,", std::vector<uint32_t>{0, 1}},
      {"[0, 1]", std::vector<uint32_t>{0, 1}},
      {"0,1", std::vector<uint32_t>{0, 1}},
      {"[4095]", std::vector<uint32_t>{4095}},
      {" 7 , 2 ", std::vector<uint32_t>{7, 2}},
      {"[]", std::vector<uint32_t>{}},
      {"0,,1", std::nullopt},
      {",0", std::nullopt},
      {",", std::nullopt},
      {"0,1,,", std::nullopt},
      {"4096", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"1;2", std::nullopt},
      {"[\"1\"]", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    const VenueConfig table = ncf_table({{"queues", k.value}});
    if (!k.queues) {
      EXPECT_EQ(ncf_error_of(table),
                "venues.itch.queues: expected a comma-separated list of RX queue numbers");
      continue;
    }
    EXPECT_EQ(parse_nasdaq_itch_config(table, {}).queues, *k.queues);
  }
}

TEST(NasdaqConfigTest, RefusalsNameTheKeyAndSayWhy) {
  struct Case {
    ConfigTextMap extra;
    bool dry_run;
    bool busy;
    std::string error;
  };
  const std::string ouch_ok = "127.0.0.1:15000";
  const Case cases[] = {
      {{{"depth", "-1"}}, false, false, "venues.itch.depth: expected an integer from 1 to 256"},
      {{{"depth", " 20"}}, false, false, "venues.itch.depth: expected an integer from 1 to 256"},
      {{{"depth", "+20"}}, false, false, "venues.itch.depth: expected an integer from 1 to 256"},
      {{{"depth", "0"}}, false, false, "venues.itch.depth: expected an integer from 1 to 256"},
      {{{"depth", "257"}}, false, false, "venues.itch.depth: expected an integer from 1 to 256"},
      {{{"depth", "18446744073709551616"}},
       false,
       false,
       "venues.itch.depth: expected an integer from 1 to 256"},
      {{{"price_window_ticks", "100"}},
       false,
       false,
       "venues.itch.price_window_ticks: must be a multiple of 64"},
      {{{"price_window_ticks", "32"}},
       false,
       false,
       "venues.itch.price_window_ticks: expected an integer from 64 to 16777216"},
      {{{"price_window_ticks", "16777280"}},
       false,
       false,
       "venues.itch.price_window_ticks: expected an integer from 64 to 16777216"},
      {{{"order_transport", "dpdk"}},
       false,
       false,
       std::string("venues.itch.order_transport: 'dpdk") + kNcfRemovedTransport},
      {{{"order_transport", "Kernel"}},
       false,
       false,
       std::string("venues.itch.order_transport: 'Kernel") + kNcfRemovedTransport},
      {{{"rx_backend", "dpdk"}},
       false,
       false,
       "venues.itch.rx_backend: dpdk has no descriptor to wait on: needs [engine] spin_mode = "
       "\"busy\""},
      {{{"rx_backend", "Kernel"}},
       false,
       false,
       "venues.itch.rx_backend: expected kernel, af_xdp or dpdk"},
      {{{"line_a", ""}}, false, false, "venues.itch.line_a: required (\"group:port\")"},
      {{{"rx_backend", "af_xdp"}},
       false,
       false,
       "venues.itch.line_a_interface: af_xdp needs an interface name (or interface)"},
      {{{"rx_backend", "af_xdp"}, {"line_a_interface", "eth1"}, {"line_b", "239.1.1.2:1"}},
       false,
       false,
       "venues.itch.line_b_interface: af_xdp needs an interface name (or interface)"},
      {{{"dpdk_exception_interval_us", "1000001"}},
       false,
       false,
       "venues.itch.dpdk_exception_interval_us: expected an integer from 0 to 1000000"},
      {{{"xdp_mode", "copy"}},
       false,
       false,
       "venues.itch.xdp_mode: expected auto, zerocopy, native_copy or generic"},
      {{{"rcvbuf", "1073741825"}},
       false,
       false,
       "venues.itch.rcvbuf: expected an integer from 0 to 1073741824"},
      {{{"batch", "0"}}, false, false, "venues.itch.batch: expected an integer from 1 to 1024"},
      {{{"batch", "1025"}}, false, false, "venues.itch.batch: expected an integer from 1 to 1024"},
      {{{"rerequest", "rr.example:9001"}},
       false,
       false,
       "venues.itch.rerequest: expected \"<IPv4 address>:<port>\""},
      {{{"glimpse_url", "10.0.0.1"}},
       false,
       false,
       "venues.itch.glimpse_url: expected \"<IPv4 address>:<port>\""},
      {{{"glimpse_username", "sevench"}},
       false,
       false,
       "venues.itch.glimpse_username: at most 6 characters"},
      {{{"glimpse_password", "elevenchars"}},
       false,
       false,
       "venues.itch.glimpse_password: at most 10 characters"},
      {{{"reorder_packets", "1048577"}},
       false,
       false,
       "venues.itch.reorder_packets: expected an integer from 0 to 1048576"},
      {{{"gap_timeout_ns", "10000000001"}},
       false,
       false,
       "venues.itch.gap_timeout_ns: expected an integer from 0 to 10000000000"},
      {{{"max_request_attempts", "1000001"}},
       false,
       false,
       "venues.itch.max_request_attempts: expected an integer from 0 to 1000000"},
      {{{"request_timeout_ns", "999999"}},
       false,
       false,
       "venues.itch.request_timeout_ns: expected an integer from 1000000 to 60000000000"},
      {{{"recovery_buffer_packets", "15"}},
       false,
       false,
       "venues.itch.recovery_buffer_packets: expected an integer from 16 to 4194304"},
      {{{"max_orders", "67108865"}},
       false,
       false,
       "venues.itch.max_orders: expected an integer from 16 to 67108864"},
      {{{"hw_timestamps", "TRUE"}},
       false,
       false,
       "venues.itch.hw_timestamps: expected true or false"},
      {{{"hw_timestamps", "1"}}, false, false, "venues.itch.hw_timestamps: expected true or false"},
      {{{"hw_clock", "phc"}}, false, false, "venues.itch.hw_clock: expected none or phc_synced"},
      {{{"order_entry", "ouch"}},
       false,
       false,
       "venues.itch.order_entry: expected none or sim_ouch"},
      {{{"order_entry", "sim_ouch"}},
       false,
       false,
       "venues.itch.ouch_url: sim_ouch needs \"<IPv4 address>:<port>\""},
      {{{"order_entry", "sim_ouch"}},
       true,
       false,
       "venues.itch.ouch_url: sim_ouch needs \"<IPv4 address>:<port>\""},
      {{{"order_entry", "sim_ouch"}, {"ouch_url", "[::1]:15000"}},
       true,
       false,
       "venues.itch.ouch_url: sim_ouch needs \"<IPv4 address>:<port>\""},
      {{{"order_entry", "sim_ouch"}, {"ouch_url", ouch_ok}, {"ouch_username", "qvouch7"}},
       false,
       false,
       "venues.itch.ouch_username: at most 6 characters"},
      {{{"ouch_password", "0123456789a"}},
       false,
       false,
       "venues.itch.ouch_password: at most 10 characters"},
      // The first bad key in reading order is the one reported.
      {{{"depth", "0"}, {"rx_backend", "x"}},
       false,
       false,
       "venues.itch.rx_backend: expected kernel, af_xdp or dpdk"},
      {{{"line_a", "bad"}, {"queues", ",0"}},
       false,
       false,
       std::string("venues.itch.line_a: ") + kNcfLineText},
      {{{"line_b", "bad"}, {"line_a", "0.0.0.0:1"}},
       false,
       false,
       std::string("venues.itch.line_a: ") + kNcfLineText},
      {{{"price_window_ticks", "100"}, {"depth", "0"}},
       false,
       false,
       "venues.itch.depth: expected an integer from 1 to 256"},
      {{{"order_transport", "dpdk"}, {"hw_clock", "x"}},
       false,
       false,
       "venues.itch.hw_clock: expected none or phc_synced"},
      {{{"glimpse_password", "elevenchars"}, {"glimpse_username", "sevench"}},
       false,
       false,
       "venues.itch.glimpse_username: at most 6 characters"},
  };
  for (const Case& k : cases) {
    std::string trace;
    for (const auto& [key, value] : k.extra) trace += key + "=" + value + " ";
    SCOPED_TRACE(trace + (k.dry_run ? "(dry run)" : ""));
    EXPECT_EQ(ncf_error_of(ncf_table(k.extra), ncf_context(k.dry_run, k.busy)), k.error);
  }
}

TEST(NasdaqConfigTest, TheTransportKeyAcceptsOnlyKernel) {
  EXPECT_EQ(ncf_error_of(ncf_table({{"order_transport", "kernel"}})), "(no error)");
  EXPECT_EQ(ncf_error_of(ncf_table()), "(no error)");
}

TEST(NasdaqConfigTest, ADryRunChecksOrderEntryThenSwitchesItOff) {
  const VenueConfig table =
      ncf_table({{"order_entry", "sim_ouch"}, {"ouch_url", "127.0.0.1:15000"}});
  EXPECT_TRUE(parse_nasdaq_itch_config(table, ncf_context(false, false)).order_entry_ouch);
  const NasdaqItchVenueConfig dry = parse_nasdaq_itch_config(table, ncf_context(true, false));
  EXPECT_FALSE(dry.order_entry_ouch);
  EXPECT_EQ(dry.ouch_url, "127.0.0.1:15000");
  // Off, ouch_url is kept as text and not checked.
  EXPECT_EQ(parse_nasdaq_itch_config(ncf_table({{"ouch_url", "nonsense"}}), {}).ouch_url,
            "nonsense");
}

TEST(NasdaqConfigTest, LoginsFromTheEnvironmentAreExpandedAndNeverShown) {
  const ScopedEnv gp("QVX_NCF_GLIMPSE_PW", "gl1mpsePW");
  const ScopedEnv op("QVX_NCF_OUCH_PW", "0uchPW");
  const ScopedEnv ou("QVX_NCF_OUCH_USER", "trader");
  const ScopedEnv unset("QVX_NCF_UNSET", std::nullopt);
  const ScopedEnv longer("QVX_NCF_LONG_PW", "s3cret-longer");
  const NasdaqItchVenueConfig c =
      parse_nasdaq_itch_config(ncf_table({{"glimpse_password", "${QVX_NCF_GLIMPSE_PW}"},
                                          {"ouch_username", "${QVX_NCF_OUCH_USER}"},
                                          {"ouch_password", "${QVX_NCF_OUCH_PW}"}}),
                               {});
  EXPECT_EQ(c.glimpse_password, "gl1mpsePW");
  EXPECT_EQ(c.ouch_username, "trader");
  EXPECT_EQ(c.ouch_password, "0uchPW");
  EXPECT_EQ(c.glimpse_username, "nnbclk");

  EXPECT_EQ(ncf_error_of(ncf_table({{"ouch_password", "${QVX_NCF_UNSET}"}})),
            "venues.itch.ouch_password: environment variable QVX_NCF_UNSET is not set");
  EXPECT_EQ(ncf_error_of(ncf_table({{"glimpse_password", "ab${QVX_NCF_GLIMPSE_PW"}})),
            "venues.itch.glimpse_password: unterminated ${ reference");
  // The length applies to what is sent; the value stays out of the message.
  const std::string e = ncf_error_of(ncf_table({{"glimpse_password", "${QVX_NCF_LONG_PW}"}}));
  EXPECT_EQ(e, "venues.itch.glimpse_password: at most 10 characters");
  EXPECT_EQ(e.find("s3cret"), std::string::npos);
}

TEST(NasdaqConfigTest, Ipv4Endpoints) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:15000", true, 15000},
      {"10.1.2.3:1", true, 1},
      {"10.1.2.3:65535", true, 65535},
      {"0.0.0.0:80", true, 80},
      {"10.1.2.3:0", false, 0},
      {"10.1.2.3:65536", false, 0},
      {"10.1.2.3:", false, 0},
      {":80", false, 0},
      {"10.1.2.3", false, 0},
      {"localhost:80", false, 0},
      {"::1:80", false, 0},
      {"[::1]:80", false, 0},
      {"10.1.2.3:8o", false, 0},
      {"10.1.2.3:-1", false, 0},
      {"10.1.2:80", false, 0},
      {"", false, 0},
      {"10.1.2.3:18446744073709551617", false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    net::Endpoint ep;
    ep.len = 77;  // a failure leaves it as it was
    ASSERT_EQ(parse_ipv4_endpoint(k.text, ep), k.ok);
    if (!k.ok) {
      EXPECT_EQ(ep.len, 77u);
      continue;
    }
    EXPECT_EQ(ep.family(), AF_INET);
    EXPECT_EQ(ep.port(), k.port);
    const std::string text = k.text;
    EXPECT_EQ(net::address_text(ep), text.substr(0, text.rfind(':')));
  }
}

TEST(NasdaqConfigTest, IntegerKeyReader) {
  const VenueConfig table = ncf_table({{"n", "18446744073709551615"}, {"m", "007"}, {"e", ""}});
  EXPECT_EQ(read_int_key(table, "n", 1, 0, UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(read_int_key(table, "m", 1, 7, 7), 7u);
  EXPECT_EQ(read_int_key(table, "e", 5, 0, 1), 5u);       // empty: the default, unchecked
  EXPECT_EQ(read_int_key(table, "absent", 9, 0, 1), 9u);  // likewise
  EXPECT_THROW((void)read_int_key(table, "m", 1, 8, 9), std::invalid_argument);
  const std::invalid_argument e = key_error(table, "some_key", "some text");
  EXPECT_STREQ(e.what(), "venues.itch.some_key: some text");
}

TEST(NasdaqConfigTest, KeyTableRowsInOrder) {
  using T = VenueKeyType;
  struct Row {
    const char* name;
    T type;
  };
  const Row rows[] = {
      {"rx_backend", T::String},
      {"interface", T::String},
      {"line_a", T::String},
      {"line_b", T::String},
      {"line_a_interface", T::String},
      {"line_b_interface", T::String},
      {"line_a_source", T::String},
      {"line_b_source", T::String},
      {"depth", T::Integer},
      {"queues", T::Any},
      {"dpdk_eal_args", T::String},
      {"dpdk_port", T::String},
      {"dpdk_exception_port", T::String},
      {"dpdk_exception_ip", T::String},
      {"dpdk_exception_interval_us", T::Integer},
      {"xdp_mode", T::String},
      {"rcvbuf", T::Integer},
      {"batch", T::Integer},
      {"rerequest", T::String},
      {"glimpse_url", T::String},
      {"glimpse_username", T::String},
      {"glimpse_password", T::String},
      {"reorder_packets", T::Integer},
      {"gap_timeout_ns", T::Integer},
      {"max_request_attempts", T::Integer},
      {"request_timeout_ns", T::Integer},
      {"recovery_buffer_packets", T::Integer},
      {"price_window_ticks", T::Integer},
      {"max_orders", T::Integer},
      {"hw_timestamps", T::Boolean},
      {"hw_clock", T::String},
      {"order_entry", T::String},
      {"ouch_url", T::String},
      {"order_transport", T::String},
      {"ouch_username", T::String},
      {"ouch_password", T::String},
      {"ntf", T::Boolean},
  };
  const auto keys = nasdaq_itch_keys();
  ASSERT_EQ(keys.size(), std::size(rows));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(keys[i].name, rows[i].name);
    EXPECT_EQ(keys[i].type, rows[i].type);
    // line_a is refused by the factory with its own words, not by the session's check.
    EXPECT_EQ(keys[i].required, 0);
    EXPECT_FALSE(keys[i].help.empty());
  }
  EXPECT_EQ(keys[0].help,
            "multicast receive, kernel (UDP sockets) | af_xdp (needs CAP_NET_ADMIN, CAP_NET_RAW, "
            "CAP_BPF, CAP_IPC_LOCK) | dpdk (a -DQUOVIX_WITH_DPDK=ON build, spin_mode = \"busy\") "
            "(default kernel)");
  EXPECT_EQ(keys[9].help,
            "af_xdp: RX queues to bind on every line interface, [0, 1] or \"0,1\" (default: every "
            "RX queue the interface has)");
  EXPECT_EQ(keys[35].help, "sim_ouch: password, at most 10 characters (default keld)");
  // The session's type check of the value texts it would pass on.
  EXPECT_TRUE(venue_key_value_ok(keys[9].type, "[0, 1]"));
  EXPECT_TRUE(venue_key_value_ok(keys[9].type, "0,1,"));
  EXPECT_FALSE(venue_key_value_ok(keys[29].type, "TRUE"));
  // Every key of the table is one the parser reads: a table holding all of them builds.
  ConfigTextMap all;
  for (const VenueKeySpec& k : keys) all[std::string(k.name)] = "";
  all["line_a"] = "239.1.1.1:1";
  EXPECT_EQ(ncf_error_of(ncf_table(all)), "(no error)");
}

TEST(NasdaqConfigTest, TheRegistryRowAgrees) {
  std::vector<VenueKind> registry;
  register_venue_kinds(registry);
  const VenueKind* row = find_venue_kind(registry, kKind);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->kind, "nasdaq_itch");
  EXPECT_EQ(row->description,
            "Nasdaq TotalView-ITCH market data, with OUCH order entry to quovix-sim-itch");
  // No API keys, a paper venue that amends in a dry run, no source-address binding.
  EXPECT_EQ(row->capabilities, (std::array<uint8_t, 8>{0, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(row->needs_api_keys());
}

}  // namespace
}  // namespace quovix::venues::nasdaq::config_test
