#include "sim/sim_cli.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>

#include "quovix/config/config.hpp"
#include "quovix/core/build_version.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "sim/server/sim_exchange_server.hpp"
#include "sim/sim_settings.hpp"

namespace quovix::cli {

namespace {
constexpr const char* kDurationExamples = " (examples: 60s, 5m, 1500ms)";
}  // namespace

HelpFormatter::HelpFormatter() { column_width(30); }

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
  std::string text = CLI::Formatter::make_usage(app, std::move(name));
  const std::size_t first = text.find_first_not_of('\n');
  if (first == std::string::npos) return text;
  const std::size_t last = text.find_last_not_of('\n');
  text = text.substr(first, last - first + 1);
  // The library's own label; ours is lower case.
  constexpr std::string_view kLabel = "Usage: ";
  if (text.compare(0, kLabel.size(), kLabel) == 0) text.erase(0, kLabel.size());
  return "usage: " + text + "\n";
}

CLI::Option* add_duration(CLI::App& app, const std::string& name, int64_t& target_ns,
                          const std::string& description, bool allow_zero) {
  CLI::Option* opt = app.add_option(name, target_ns, description);
  opt->type_name("<t>");
  auto units = std::make_shared<CLI::AsNumberWithUnit>(
      std::map<std::string, int64_t>{{"ms", 1'000'000LL},
                                     {"s", 1'000'000'000LL},
                                     {"m", 60'000'000'000LL},
                                     {"h", 3'600'000'000'000LL}},
      CLI::AsNumberWithUnit::CASE_SENSITIVE, "TIME");
  opt->transform(CLI::Validator(
      [units, allow_zero](std::string& input) -> std::string {
        if (!input.empty() && std::isdigit(static_cast<unsigned char>(input.back())) != 0) input += "s";
        // Malformed numbers, unknown units and overflow raise the library's own error.
        std::string error = (*units)(input);
        if (!error.empty()) return error + kDurationExamples;
        if (!input.empty() && input.front() == '-') {
          return std::string(allow_zero ? "must not be negative" : "must be positive") + kDurationExamples;
        }
        if (!allow_zero && input == "0") return std::string("must be positive") + kDurationExamples;
        return {};
      },
      "", "duration"));
  return opt;
}

}  // namespace quovix::cli

namespace quovix::sim {

volatile std::sig_atomic_t stop_signal = 0;

void on_stop_signal(int signo) noexcept { stop_signal = signo; }

namespace {

constexpr const char* kFooter =
    "Endpoints: REST /api/v3/*, market data /stream?streams=... and /ws/<stream>,\n"
    "WebSocket API /ws-api/v3. The API key/secret come from [sim.account] or\n"
    "QUOVIX_SIM_API_KEY / QUOVIX_SIM_API_SECRET. See docs/reference/sim-exchange.md.";

struct CliValues {
  std::string config_path;
  std::string bind;
  int32_t port = 0;
  int32_t tls_port = 0;
  bool no_tls = false;
  std::string tls_cert;
  std::string tls_key;
  uint64_t seed = 0;
  int64_t duration_ns = 0;
  int64_t stats_interval_ns = 5'000'000'000LL;
  CLI::Option* bind_opt = nullptr;
  CLI::Option* port_opt = nullptr;
  CLI::Option* tls_port_opt = nullptr;
  CLI::Option* cert_opt = nullptr;
  CLI::Option* key_opt = nullptr;
  CLI::Option* seed_opt = nullptr;
};

void build_app(CLI::App& app, CliValues& v) {
  app.formatter(std::make_shared<cli::HelpFormatter>());
  app.set_help_flag("-h,--help", "print this help and exit");
  app.set_version_flag("--version", std::string(kAppName) + " " + std::string(kBuildDescription),
                       "print the version and exit");
  app.footer(kFooter);
  app.add_option("--config", v.config_path, "[[instruments]] + [sim] configuration (default: built-in BTCUSDT)")
      ->type_name("<file>");
  v.bind_opt = app.add_option("--bind", v.bind, "listen address (default 127.0.0.1; 0.0.0.0 for containers)")
                   ->type_name("<ip>");
  v.port_opt = app.add_option("--port", v.port, "plain HTTP/WebSocket port (default 9080, 0 = ephemeral)")
                   ->type_name("<n>")
                   ->check(CLI::Range(0, 65535));
  v.tls_port_opt = app.add_option("--tls-port", v.tls_port, "TLS port (default 9443, 0 = ephemeral)")
                       ->type_name("<n>")
                       ->check(CLI::Range(0, 65535));
  app.add_flag("--no-tls", v.no_tls, "do not open the TLS listener");
  v.cert_opt = app.add_option("--tls-cert", v.tls_cert, "certificate chain (default tests/fixtures/tls/cert.pem)")
                   ->type_name("<pem>");
  v.key_opt = app.add_option("--tls-key", v.tls_key, "private key (default tests/fixtures/tls/key.pem)")
                  ->type_name("<pem>");
  // Decimal digits only: the library's own reading takes "-1" and values past 2^64 - 1 as
  // 2^64 - 1, and "010" as octal.
  v.seed_opt = app.add_option("--seed", v.seed, "generator seed (overrides [sim] seed)")
                   ->type_name("<n>")
                   ->transform(CLI::Validator(
                       [](std::string& input) -> std::string {
                         uint64_t n = 0;
                         const char* end = input.data() + input.size();
                         const auto [at, ec] = std::from_chars(input.data(), end, n);
                         if (input.empty() || ec != std::errc() || at != end) {
                           return "must be a whole number from 0 to 18446744073709551615";
                         }
                         input = std::to_string(n);
                         return {};
                       },
                       "", "seed"));
  cli::add_duration(app, "--duration", v.duration_ns,
                    "stop after t (e.g. 60s, 5m, 1500ms; default: until SIGINT/SIGTERM)", false);
  cli::add_duration(app, "--stats-interval", v.stats_interval_ns,
                    "print statistics every t (default 5s, 0 = only at exit)", true);
}

server::SimConfig settings_from(const std::string& path) {
  if (path.empty()) {
    server::SimConfig s = default_instruments();
    apply_api_env(s);
    fit_open_files(s);
    return s;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError("cannot open config file '" + path + "'", 0, 0);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ConfigError("cannot read config file '" + path + "'", 0, 0);
  const Config config = parse_config(text, {}, path);
  return load_sim_config(config);
}

void apply_command_line(const CliValues& v, server::SimConfig& s) {
  if (v.bind_opt->count() > 0) s.bind = v.bind;
  if (v.port_opt->count() > 0) s.port = v.port;
  if (v.tls_port_opt->count() > 0) s.tls_port = v.tls_port;
  if (v.no_tls) s.tls_port = -1;
  if (v.cert_opt->count() > 0) s.tls_cert = v.tls_cert;
  if (v.key_opt->count() > 0) s.tls_key = v.tls_key;
  if (v.seed_opt->count() > 0) s.seed = v.seed;
}

void print_banner(const server::SimExchangeServer& server) {
  std::printf("%s %.*s: seed=%llu symbols=%zu\n", kAppName, static_cast<int>(kBuildDescription.size()),
              kBuildDescription.data(), static_cast<unsigned long long>(server.seed()), server.symbol_count());
  const char* host = server.bind_address().c_str();
  if (const unsigned port = server.bound_port(); port != 0) {
    std::printf("  REST      http://%s:%u/api/v3\n", host, port);
    std::printf("  streams   ws://%s:%u/stream?streams=<sym>@depth@100ms/<sym>@bookTicker/<sym>@trade\n", host, port);
    std::printf("  WS API    ws://%s:%u/ws-api/v3\n", host, port);
  }
  if (const unsigned port = server.bound_tls_port(); port != 0) {
    std::printf("  TLS       https://%s:%u  wss://%s:%u/stream  wss://%s:%u/ws-api/v3\n", host, port, host, port,
                host, port);
  }
  std::fflush(stdout);
}

// SIGINT and SIGTERM read from a signalfd in the server's reactor. Every thread has them
// blocked, so none is lost and no handler has to run: under ThreadSanitizer a handler is
// held back until its thread next enters an intercepted call, which a loop waiting in
// io_uring may not do for as long as it stays idle.
class StopSignals final : public net::IoHandler {
 public:
  explicit StopSignals(const sigset_t& set) : fd_(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC)) {}
  ~StopSignals() override {
    if (fd_ >= 0) ::close(fd_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  int fd() const noexcept { return fd_; }
  void on_readable() override {
    signalfd_siginfo info{};
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      on_stop_signal(static_cast<int>(info.ssi_signo));
    }
  }
  void on_writable() override {}
  void on_error(int) override {}

 private:
  int fd_;
};

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = [](int signo) { on_stop_signal(signo); };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the reactor's wait returns at once
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

int64_t mono_now() noexcept { return net::Reactor::monotonic_ns(); }

// Until a signal or the duration; statistics on a fixed cadence from the start.
void run_loop(server::SimExchangeServer& server, int64_t duration_ns, int64_t stats_interval_ns) {
  const int64_t start = mono_now();
  int64_t next_stats = start + stats_interval_ns;
  while (stop_signal == 0) {
    server.reactor().poll(50);
    const int64_t now = mono_now();
    if (duration_ns > 0 && now - start >= duration_ns) break;
    if (stats_interval_ns >= 1 && now >= next_stats) {
      next_stats += stats_interval_ns;
      print_stats("stats", server.stats());
    }
  }
}

// OpenSSL's text for a missing file names neither the options nor the way out, and the
// default path exists only where someone has put a certificate. Other failures (no
// permission, a bad file) are left to OpenSSL's own text.
std::string missing_certificate(const server::SimConfig& s) {
  if (s.tls_port < 0) return {};
  std::error_code ec;
  if (std::filesystem::exists(s.tls_cert, ec) || ec) return {};
  return "TLS certificate file '" + s.tls_cert +
         "' does not exist; give a certificate and its key with --tls-cert/--tls-key, or run without TLS "
         "with --no-tls";
}

std::string strip_app_prefix(std::string text) {
  const std::string prefix = std::string(kAppName) + ": ";
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  return text;
}

void append_decimal(std::string& out, int64_t v) {
  char buf[kDecimal8MaxChars];
  out.append(buf, format_decimal8(v, buf));
}

}  // namespace

std::string format_stats(std::string_view tag, const server::SimServerStats& s) {
  std::string line;
  line.reserve(512);
  line.append("[sim] ").append(tag).append(" uptime=").append(std::to_string(s.uptime_ms / 1000)).append("s");
  const std::pair<const char*, uint64_t> counts[] = {
      {"http", s.http},
      {"md_ws", s.md_ws},
      {"api_ws", s.api_ws},
      {"user_subs", s.user_subs},
      {"orders", s.orders},
      {"rejects", s.rejects},
      {"cancels", s.cancels},
      {"replaces", s.replaces},
      {"fills", s.fills},
      {"open", s.open},
      {"trades", s.trades},
      {"depth_diffs", s.depth_diffs},
      {"tickers", s.tickers},
      {"snapshots", s.snapshots},
      {"rest", s.rest},
      {"ws_api", s.ws_api},
      {"rate_limited", s.rate_limited},
      {"auth_errors", s.bad_signatures + s.timestamp_refusals},
      {"ws_queued", s.ws_queued},
  };
  for (const auto& [name, value] : counts) line.append(" ").append(name).append("=").append(std::to_string(value));
  // Positions in different base assets do not add up, so with several instruments each is
  // shown under its symbol; fees and pnl are in quote units and summed.
  line.append(" position=");
  if (s.positions.size() > 1 && s.symbols.size() == s.positions.size()) {
    for (std::size_t i = 0; i < s.positions.size(); ++i) {
      if (i > 0) line.append(",");
      line.append(s.symbols[i]).append(":");
      append_decimal(line, s.positions[i]);
    }
  } else {
    append_decimal(line, s.position);
  }
  const std::pair<const char*, int64_t> amounts[] = {
      {" fees=", s.fees}, {" pnl=", s.pnl}, {" bid=", s.bid}, {" ask=", s.ask}};
  for (const auto& [label, value] : amounts) {
    line.append(label);
    append_decimal(line, value);
  }
  line.append("\n");
  return line;
}

void print_stats(std::string_view tag, const server::SimServerStats& stats) {
  const std::string line = format_stats(tag, stats);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int run_cli(int argc, char** argv) {
  CLI::App app{"A Binance Spot-compatible simulated exchange.", kAppName};
  CliValues v;
  build_app(app, v);
  try {
    if (argc < 1) {
      app.parse(std::vector<std::string>{});
    } else {
      app.parse(argc, argv);
    }
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", kAppName,
                 strip_app_prefix(e.what()).c_str());
    return 2;
  }

  server::SimConfig settings;
  try {
    settings = settings_from(v.config_path);
    apply_command_line(v, settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kAppName, e.what());
    return 3;
  }

  if (!raise_open_file_limit(settings)) {
    std::fprintf(stderr, "%s: cannot raise RLIMIT_NOFILE to %llu for max_connections %u\n", kAppName,
                 static_cast<unsigned long long>(open_files_needed(settings.max_connections)),
                 settings.max_connections);
    return 3;
  }

  // Send buffers of clients that stopped reading grow to megabytes and are freed when their
  // sessions end. A fixed mmap threshold keeps every such buffer in its own mapping, which
  // goes back to the system when freed; glibc's sliding threshold would move them into the
  // heap after the first free, where the memory stays with the process.
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);

  // Blocked before any thread starts, so every thread inherits the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  log_threshold.store(LogLevel::INFO, std::memory_order_relaxed);
  Logger::instance().start(nullptr, LogLevel::WARN);

  if (const std::string missing = missing_certificate(settings); !missing.empty()) {
    std::fprintf(stderr, "%s: %s\n", kAppName, missing.c_str());
    Logger::instance().stop();
    return 4;
  }

  std::unique_ptr<server::SimExchangeServer> server;
  try {
    if (settings.api_secret == server::kBuiltinApiSecret) {
      QUOVIX_LOG_WARN("sim-exchange: the built-in API secret is in effect; set QUOVIX_SIM_API_SECRET or "
                      "[sim.account] api_secret unless this is a private lab");
    }
    server = std::make_unique<server::SimExchangeServer>(std::move(settings));
    if (!server->listen()) {
      std::fprintf(stderr, "%s: %s\n", kAppName, server->last_error().c_str());
      Logger::instance().stop();
      server.reset();
      return 4;
    }
    StopSignals stop_reader(stops);
    const bool read_signals = stop_reader.fd() >= 0 &&
                              server->reactor().add(stop_reader.fd(), &stop_reader, net::Interest::read);
    if (!read_signals) {  // no signalfd: handlers, on the main thread alone
      install_stop_handlers();
      ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    }
    print_banner(*server);
    run_loop(*server, v.duration_ns, v.stats_interval_ns);
    if (read_signals) server->reactor().remove(stop_reader.fd());
    std::printf("%s: shutting down (%s)\n", kAppName, stop_signal != 0 ? "signal" : "duration elapsed");
    print_stats("final", server->stats());
    server.reset();
    Logger::instance().stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kAppName, e.what());
    server.reset();
    Logger::instance().stop();
    return 3;
  }
}

}  // namespace quovix::sim
