#pragma once
// The program quovix-sim-exchange: command line, settings, listeners, run loop, exit codes
// 0 normal end, 1 unexpected exception (from main), 2 command line, 3 configuration or
// run-time error, 4 listeners cannot be opened.

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

#include <CLI/App.hpp>
#include <CLI/Formatter.hpp>

#include "sim/server/sim_exchange_server.hpp"

namespace quovix::cli {

// The library's usage text as "usage: <name> [OPTIONS]\n".
class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter();
  std::string make_usage(const CLI::App* app, std::string name) const override;
};

// A duration option in nanoseconds: "<n>[ms|s|m|h]", a bare number being seconds and a
// bare unit one of it. Refuses negative values, and zero unless allow_zero.
CLI::Option* add_duration(CLI::App& app, const std::string& name, int64_t& target_ns,
                          const std::string& description, bool allow_zero);

}  // namespace quovix::cli

namespace quovix::sim {

inline constexpr const char* kAppName = "quovix-sim-exchange";

// The number of the stop signal received; 0 while running.
extern volatile std::sig_atomic_t stop_signal;
void on_stop_signal(int signo) noexcept;

int run_cli(int argc, char** argv);

// One line "[sim] <tag> uptime=...s http=... ... ask=...\n", written and flushed at once.
std::string format_stats(std::string_view tag, const server::SimServerStats& stats);
void print_stats(std::string_view tag, const server::SimServerStats& stats);

}  // namespace quovix::sim
