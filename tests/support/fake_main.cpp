/*
 * Gives test server programs their command line and their control loop on stdin. parse fills the
 * option fields and installs the signal handling; after that serve reads lines, passes their words
 * to a callback and prints an "ok" line for those that were done. The signal handler and the
 * "quit" command both end the loop through one flag, g_fake_stop. The remaining methods are
 * ready-made commands and helpers for such callbacks.
 */
#include "support/fake_main.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

namespace quovix::test {
namespace {

// Of a type a signal handler may write. It belongs to the whole process and is not reset, so a
// serve call made after a stop returns without reading.
volatile sig_atomic_t g_fake_stop = 0;

void on_fake_signal(int) { g_fake_stop = 1; }

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

}  // namespace

// "12x" fails on the leftover character and "" because nothing was consumed. errno is cleared
// first since strtol sets it on overflow but does not clear it on success. out is written only on
// success.
bool FakeMain::number(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

FakeMain::FakeMain(std::string program, std::string usage)
    : program_(std::move(program)), usage_(std::move(usage)) {}

int FakeMain::usage(const std::string& why) const {
  std::fprintf(stderr, "%s: %s\nusage: %s %s\n", program_.c_str(), why.c_str(), program_.c_str(),
               usage_.c_str());
  return 2;
}

void FakeMain::error(const std::string& what) const {
  std::fprintf(stderr, "%s: %s\n", program_.c_str(), what.c_str());
}

// Advances i onto the value, so the loop in parse steps past it. A flag that comes last, with no
// value, is not taken.
bool FakeMain::text(const std::string& a, int& i, int argc, char** argv, const char* flag,
                    std::string& out) {
  if (a != flag || i + 1 >= argc) return false;
  out = argv[++i];
  return true;
}

int FakeMain::parse(int argc, char** argv,
                    const std::function<bool(const std::string&, int&, int, char**)>& own) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tls") {
      tls = true;
    } else if (a == "--ca-out" && i + 1 < argc) {
      ca_out = argv[++i];
    } else if (a == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (a == "--pump-ms" && i + 1 < argc) {
      if (!number(argv[++i], 1, 60000, pump_ms)) return usage("--pump-ms needs 1 to 60000");
    } else if (a == "--seconds" && i + 1 < argc) {
      if (!number(argv[++i], 1, 86400, seconds)) return usage("--seconds needs 1 to 86400");
    } else if (!own || !own(a, i, argc, argv)) {
      return usage("unknown argument " + a);
    }
  }
  // Checked after the loop because the two options may come in either order.
  if (tls && ca_out.empty()) return usage("--tls needs --ca-out for the client's trust anchor");
  // ranged has to return true to claim its argument, so it can only note a bad value; this is
  // where the note becomes a failure.
  if (!bad_value_.empty()) return usage(bad_value_);
  ::signal(SIGINT, on_fake_signal);
  ::signal(SIGTERM, on_fake_signal);
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

int FakeMain::write_ca(const std::string& pem) const {
  // Without --tls nothing is written, and that counts as success.
  if (!tls) return 0;
  std::ofstream ca(ca_out, std::ios::binary | std::ios::trunc);
  ca << pem;
  if (!ca.good()) {
    error("cannot write " + ca_out);
    return 3;
  }
  return 0;
}

void FakeMain::serve(const Command& command, const std::function<std::string()>& status) {
  // A steady clock keeps the limit right when the system time is changed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string line;
  while (g_fake_stop == 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // Short waits let the loop see the flag and the deadline while stdin is silent; a signal that
    // interrupts poll also comes back through the loop condition.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;  // the test went away
    // A read may end in the middle of a command, so the unfinished tail stays in line until its
    // newline arrives.
    line.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // One read may bring several commands. Those already buffered behind "quit" are still carried
    // out, because the flag is looked at only by the outer loop.
    while ((nl = line.find('\n')) != std::string::npos) {
      const std::string word = line.substr(0, nl);
      line.erase(0, nl + 1);
      const std::vector<std::string> w = words_of(word);
      if (!w.empty() && w[0] == "quit") {
        g_fake_stop = 1;
      } else if (!w.empty()) {
        const FakeCommand done = command(w);
        if (done == FakeCommand::Unknown) error("unknown command '" + word + "'");
        // Refused and unknown commands get no "ok" line; a blank line and "quit" do get one.
        if (done != FakeCommand::Done) continue;
      }
      std::printf("ok %s%s\n", word.c_str(), status().c_str());
      // stdout is fully buffered when it is a pipe, so without the flush the other process would
      // wait for an answer that was never sent.
      std::fflush(stdout);
    }
  }
}

FakeCommand FakeMain::delay(FakeExchange& fake, const std::vector<std::string>& w) const {
  long n = 0, ms = 0;
  // w[0] is the command itself, so "delay /x 3 200" has four words. The upper bounds also keep
  // both values within int for the casts below.
  if (w.size() != 4 || !number(w[2].c_str(), 1, 1000000, n) ||
      !number(w[3].c_str(), 1, 600000, ms)) {
    error("delay needs PATH N MS with N and MS above 0");
    return FakeCommand::Refused;
  }
  fake.delay_next("", w[1], static_cast<int>(n), static_cast<int>(ms));
  return FakeCommand::Done;
}

bool FakeMain::role_drop(const std::string& cmd, const std::vector<std::string>& roles,
                         std::string& role, FakeDrop& how) {
  // Splits at the first dash, so a role that contains a dash cannot match. With "a" among roles,
  // "a-cut" gives role "a" and FakeDrop::Cut. role and how stay untouched when the result is
  // false.
  const std::size_t dash = cmd.find('-');
  if (dash == std::string::npos) return false;
  const std::string r = cmd.substr(0, dash);
  const std::string h = cmd.substr(dash + 1);
  if (std::find(roles.begin(), roles.end(), r) == roles.end()) return false;
  if (h == "drop") {
    how = FakeDrop::Close;
  } else if (h == "cut") {
    how = FakeDrop::Cut;
  } else if (h == "reset") {
    how = FakeDrop::Reset;
  } else {
    return false;
  }
  role = r;
  return true;
}

FakeCommand FakeMain::dump(const FakeExchange& fake,
                           const std::function<void(std::ostream&)>& more) const {
  bool written = false;
  if (!log_path.empty()) {
    // Each dump replaces the file, which therefore holds the whole call log as of the latest one.
    std::ofstream out(log_path, std::ios::binary | std::ios::trunc);
    for (const FakeCall& c : fake.calls()) {
      out << "call " << c.method << ' ' << c.path << ' ' << c.status << ' ' << c.params << '\n';
    }
    if (more) more(out);
    written = out.good();
  }
  if (written) return FakeCommand::Done;
  error("dump needs a writable --log FILE");
  return FakeCommand::Refused;
}

std::string FakeMain::count_queries(const FakeExchange& fake, const std::string& path,
                                    const std::string& first, const std::string& second) {
  // The map sorts the keys, so the text does not depend on the order in which requests arrived.
  std::map<std::string, int> asked;
  for (const FakeRequest& r : fake.requests()) {
    std::string p, query;
    split_target(r.target, p, query);
    if (p != path) continue;
    const std::string s = query_param(query, second);
    // Two requests with values a and 5 and one with only a give " a:*=1 a:5=2"; an empty second
    // value is counted under "*" as well.
    ++asked[query_param(query, first) + ":" + (s.empty() ? "*" : s)];
  }
  std::string line;
  for (const auto& [k, n] : asked) line += " " + k + "=" + std::to_string(n);
  return line;
}

}  // namespace quovix::test
