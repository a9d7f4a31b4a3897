// The loopback Bybit v5 exchange as a program, for the roads that run a whole session in
// another process: it prints its URLs ("rest <url>", "ws <url>", the base of
// /v5/public/linear and /v5/public/spot), pumps market data and takes commands and faults
// on stdin, one a line, each answered by a line "ok <command> ...":
//   drop | reset                the stream connections closed / reset
//   restart [SYMBOL]            the next depth messages carry u = 1
//   fail PATH N RETCODE         the next N requests of PATH answer that retCode
//   stats                       "stats snapshots=<n> deltas=<n> signed=<n> subscribe=<n>
//                                unsubscribe=<n> ping=<n>"
//   links                       "links md=<n> topics=<n>": open stream links, their topics
//   quit
// It ends at end of input, on "quit", on SIGINT or SIGTERM, or after --seconds.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/bybit_fake.hpp"
#include "support/fake_main.hpp"

int main(int argc, char** argv) {
  quovix::test::BybitFakeOptions options;
  quovix::test::FakeMain run("quovix-bybit-fake",
                             "[--tls --ca-out FILE] [--pump-ms N] [--seconds N] [--hedge]\n"
                             "       [--isolated]");
  const int bad = run.parse(argc, argv, [&](const std::string& a, int&, int, char**) {
    if (a == "--hedge") {
      options.account.hedge_mode = true;
    } else if (a == "--isolated") {
      options.account.margin_mode = "ISOLATED_MARGIN";
    } else {
      return false;
    }
    return true;
  });
  if (bad != 0) return bad;
  options.tls = run.tls;

  quovix::test::BybitFake fake(options);
  if (const int failed = run.write_ca(quovix::test::BybitFake::ca_pem()); failed != 0) {
    return failed;
  }
  fake.start_pump(static_cast<int>(run.pump_ms));
  std::printf("rest %s\nws %s\n", fake.rest_url().c_str(), fake.ws_url().c_str());
  std::fflush(stdout);

  run.serve(
      [&](const std::vector<std::string>& w) {
        const std::string& cmd = w[0];
        if (cmd == "drop" || cmd == "reset") {
          fake.drop_streams(cmd == "reset");
        } else if (cmd == "restart") {
          fake.reset_update_ids(w.size() > 1 ? w[1] : std::string());
        } else if (cmd == "fail" && w.size() == 4) {
          fake.fail_next("", w[1], std::atoi(w[2].c_str()),
                         quovix::test::BybitFake::error_reply(std::atoi(w[3].c_str()),
                                                              "scripted failure"));
        } else if (cmd == "stats") {
          std::printf("stats snapshots=%llu deltas=%llu signed=%zu subscribe=%zu unsubscribe=%zu "
                      "ping=%zu\n",
                      static_cast<unsigned long long>(fake.snapshots_sent()),
                      static_cast<unsigned long long>(fake.deltas_sent()), fake.signed_requests(),
                      fake.count_ops("subscribe"), fake.count_ops("unsubscribe"),
                      fake.count_ops("ping"));
        } else if (cmd == "links") {
          std::size_t md = 0, topics = 0;
          for (const quovix::test::BybitStreamConn& c : fake.stream_connections()) {
            if (!c.open) continue;
            ++md;
            topics += c.topics.size();
          }
          std::printf("links md=%zu topics=%zu\n", md, topics);
        } else {
          return quovix::test::FakeCommand::Unknown;
        }
        return quovix::test::FakeCommand::Done;
      },
      [&] {
        return " streams=" + std::to_string(fake.open_stream_connections()) +
               " deltas=" + std::to_string(fake.deltas_sent());
      });
  fake.stop_pump();
  std::printf("stopped deltas=%llu requests=%zu\n",
              static_cast<unsigned long long>(fake.deltas_sent()), fake.requests().size());
  return 0;
}
