#pragma once
// The command-line side of a loopback exchange run as a program (the roads run a whole
// session in another process): the shared options, the trust anchor file and a loop that
// takes commands on stdin, one a line, each answered by "ok <command>...".

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/fake_exchange.hpp"

namespace quovix::test {

// What a command line came to: done ("ok" follows), refused (the command said why on
// stderr) or unknown (reported as such).
enum class FakeCommand : uint8_t { Done, Refused, Unknown };

// What a fake's program reports: every "ok" line ends " <links_name>=<links()>
// <sent_name>=<sent()>", and the last line is "stopped <sent_name>=<sent()> requests=<n>".
struct FakeReport {
  const char* links_name = "";
  std::function<std::size_t()> links;
  const char* sent_name = "";
  std::function<uint64_t()> sent;
};

class FakeMain {
 public:
  using Command = std::function<FakeCommand(const std::vector<std::string>&)>;

  // program: the name in messages; usage: its option summary (after "usage: <program> ").
  FakeMain(std::string program, std::string usage);

  // --tls, --ca-out FILE, --pump-ms N (1..60000), --seconds N (1..86400), --log FILE; own
  // takes the program's other arguments (argument, index to advance past values) and
  // returns false for an unknown one. 0: go on; otherwise the exit code (usage printed).
  int parse(int argc, char** argv,
            const std::function<bool(const std::string&, int&, int, char**)>& own);
  int usage(const std::string& why) const;
  // A whole decimal number from min to max.
  static bool number(const char* text, long min, long max, long& out);
  // For own: true when argument a is flag with a value after it, the value taken into out.
  static bool text(const std::string& a, int& i, int argc, char** argv, const char* flag,
                   std::string& out);
  // The same for a whole number from min to max; a value out of range fails parse, once
  // every argument is read, with "FLAG needs MIN to MAX".
  template <class T>
  bool ranged(const std::string& a, int& i, int argc, char** argv, const char* flag, long min,
              long max, T& out) {
    if (a != flag || i + 1 >= argc) return false;
    long value = 0;
    if (!number(argv[++i], min, max, value)) {
      bad_value_ = a + " needs " + std::to_string(min) + " to " + std::to_string(max);
    }
    out = static_cast<T>(value);
    return true;
  }
  // Writes a TLS fake's trust anchor into --ca-out: 0, or 3 after a message.
  int write_ca(const std::string& pem) const;
  // Once the fake is built: its trust anchor written, its pump started at --pump-ms and its
  // URLs printed as "rest <url>" and "ws <url>". 0, or the exit code after a message.
  template <class Fake>
  int start(Fake& fake) const {
    if (const int failed = write_ca(Fake::ca_pem()); failed != 0) return failed;
    fake.start_pump(static_cast<int>(pump_ms));
    std::printf("rest %s\nws %s\n", fake.rest_url().c_str(), fake.ws_url().c_str());
    std::fflush(stdout);
    return 0;
  }
  // Stops at end of input, on "quit", on SIGINT or SIGTERM, or after --seconds. command gets
  // the words of each non-empty line; status is appended to every "ok <line>".
  void serve(const Command& command, const std::function<std::string()>& status);
  // A built fake's whole run: started, then served with the commands every fake takes ahead
  // of command: "drop" | "reset" (its drop_streams: closed / reset) and "dump" (see dump,
  // with more); reported as report says once its pump has stopped. 0, or the exit code of
  // a failed start.
  template <class Fake>
  int run(Fake& fake, const FakeReport& report, const Command& command,
          const std::function<void(std::ostream&)>& more = {}) {
    if (const int failed = start(fake); failed != 0) return failed;
    serve(
        [&](const std::vector<std::string>& w) {
          if (w[0] == "drop" || w[0] == "reset") {
            fake.drop_streams(w[0] == "reset");
            return FakeCommand::Done;
          }
          return w[0] == "dump" ? dump(fake, more) : command(w);
        },
        [&] {
          return " " + std::string(report.links_name) + "=" + std::to_string(report.links()) + " " +
                 report.sent_name + "=" + std::to_string(report.sent());
        });
    fake.stop_pump();
    std::printf("stopped %s=%llu requests=%zu\n", report.sent_name,
                static_cast<unsigned long long>(report.sent()), fake.requests().size());
    return 0;
  }
  void error(const std::string& what) const;

  // Commands several fakes take alike.
  // "delay PATH N MS": the next N requests of PATH answer after MS milliseconds.
  FakeCommand delay(FakeExchange& fake, const std::vector<std::string>& w) const;
  // "ROLE-drop" | "ROLE-cut" | "ROLE-reset" for one of roles: true with the role and how
  // (a close frame, ended without one, reset).
  static bool role_drop(const std::string& cmd, const std::vector<std::string>& roles,
                        std::string& role, FakeDrop& how);
  // "dump": into --log FILE the call log ("call METHOD PATH STATUS PARAMS"), then what more
  // writes; refused without a writable FILE.
  FakeCommand dump(const FakeExchange& fake,
                   const std::function<void(std::ostream&)>& more = {}) const;
  // The REST requests of path counted by two of their query parameters, as
  // " FIRST:SECOND=N..." in order ("*" for a SECOND the request did not name).
  static std::string count_queries(const FakeExchange& fake, const std::string& path,
                                   const std::string& first, const std::string& second);

  bool tls = false;
  std::string ca_out;
  long pump_ms = 100;
  long seconds = 600;
  std::string log_path;

 private:
  std::string program_;
  std::string usage_;
  std::string bad_value_;  // the last out-of-range value of a ranged option
};

}  // namespace quovix::test
