#pragma once
// The command-line side of a loopback exchange run as a program (the roads run a whole
// session in another process): the shared options, the trust anchor file and a loop that
// takes commands on stdin, one a line, each answered by "ok <command>...".

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace quovix::test {

// What a command line came to: done ("ok" follows), refused (the command said why on
// stderr) or unknown (reported as such).
enum class FakeCommand : uint8_t { Done, Refused, Unknown };

class FakeMain {
 public:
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
  void serve(const std::function<FakeCommand(const std::vector<std::string>&)>& command,
             const std::function<std::string()>& status);
  void error(const std::string& what) const;

  bool tls = false;
  std::string ca_out;
  long pump_ms = 100;
  long seconds = 600;
  std::string log_path;

 private:
  std::string program_;
  std::string usage_;
};

}  // namespace quovix::test
