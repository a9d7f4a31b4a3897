// The loopback TCP relay as a program, for the roads: a test starts it between a session
// and one of its servers and breaks the link through its standard input.
//   quovix-tcp-relay --to 127.0.0.1:<port> [--port <listen port>]
// Prints "relay <port>" once listening. Commands, one a line, each answered by a line
// "ok <command> ..." (or "error <why>"):
//   cut <id|all> <ms>    close the connection(s) now and reset new ones for ms
//   hole <id|all> <ms>   black-hole the connection(s) (with all: new ones too) for ms
//   links                the open connections: id:held:to_target:to_client:queued ...
//   quit                 (or the end of standard input)
// Every event goes to standard error as a line stamped with the wall clock (UTC, the
// stamp format of the session's log).

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "support/tcp_relay.hpp"

namespace {

std::mutex g_err;

void stamped(const std::string& line) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  char head[40];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &utc);
  std::lock_guard lock(g_err);
  std::fprintf(stderr, "%s.%06ldZ relay: %s\n", head, ts.tv_nsec / 1000, line.c_str());
  std::fflush(stderr);
}

int usage(const char* why) {
  std::fprintf(stderr, "quovix-tcp-relay: %s\nusage: quovix-tcp-relay --to <ipv4>:<port> [--port <n>]\n",
               why);
  return 2;
}

bool parse_u32(const std::string& text, uint32_t& out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  out = static_cast<uint32_t>(std::stoul(text));
  return true;
}

// "all" or a connection id above 0.
bool parse_id(const std::string& text, uint32_t& out) {
  if (text == "all") {
    out = quovix::test::TcpRelay::kAll;
    return true;
  }
  return parse_u32(text, out) && out != 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string to;
  uint32_t listen_port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--to" && i + 1 < argc) {
      to = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      if (!parse_u32(argv[++i], listen_port) || listen_port > 65535) return usage("--port needs a port number");
    } else {
      return usage(("unknown argument '" + a + "'").c_str());
    }
  }
  const auto colon = to.rfind(':');
  uint32_t target_port = 0;
  if (colon == std::string::npos || !parse_u32(to.substr(colon + 1), target_port) ||
      target_port == 0 || target_port > 65535) {
    return usage("--to needs <ipv4>:<port>");
  }
  try {
    quovix::test::TcpRelay relay(to.substr(0, colon), static_cast<uint16_t>(target_port),
                                 static_cast<uint16_t>(listen_port));
    relay.on_event(stamped);
    std::printf("relay %u\n", static_cast<unsigned>(relay.port()));
    std::fflush(stdout);
    stamped("listening on 127.0.0.1:" + std::to_string(relay.port()) + " for " + to);
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string word;
      std::string who;
      std::string ms_text;
      in >> word >> who >> ms_text;
      std::string answer;
      uint32_t id = 0;
      uint32_t ms = 0;
      if (word == "quit") break;
      if (word == "cut" || word == "hole") {
        if (!parse_id(who, id) || !parse_u32(ms_text, ms)) {
          answer = "error " + word + " needs <id|all> <ms>, not '" + line + "'";
        } else {
          const std::size_t n = word == "cut" ? relay.cut(id, ms) : relay.black_hole(id, ms);
          stamped(word + " " + who + " for " + ms_text + " ms: " + std::to_string(n) +
                  " connection(s)");
          answer = "ok " + word + " n=" + std::to_string(n);
        }
      } else if (word == "links") {
        const auto c = relay.counts();
        answer = "ok links accepted=" + std::to_string(c.accepted) +
                 " refused=" + std::to_string(c.refused) + " cut=" + std::to_string(c.cut) +
                 " failed=" + std::to_string(c.failed);
        for (const auto& l : relay.links()) {
          answer += " " + std::to_string(l.id) + ":" + (l.held ? "held" : "open") + ":" +
                    std::to_string(l.to_target) + ":" + std::to_string(l.to_client) + ":" +
                    std::to_string(l.queued);
        }
      } else if (!word.empty()) {
        answer = "error unknown command '" + word + "' (cut, hole, links, quit)";
      }
      if (!answer.empty()) {
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
      }
    }
    stamped("stopping");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quovix-tcp-relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
