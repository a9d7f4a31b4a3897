// The loopback OKX v5 exchange as a program, for the roads that run a whole session in
// another process: it prints its URLs ("rest <url>", "ws <url>", the base of /ws/v5/public
// and /ws/v5/private), pumps market data and takes faults and questions on stdin, one a
// line, each answered by a line "ok <command> ...":
//   drop | reset          the public stream connections closed / reset
//   checksum SYMBOL       the symbol's next book update carries a wrong checksum
//   gap SYMBOL            the symbol's next book update skips a seqId
//   fail PATH N CODE      the next N requests of PATH answer that code
//   stats                 "stats snapshots=<n> updates=<n> bad_checksums=<n> gaps=<n>
//                          signed=<n> subscribe=<n> unsubscribe=<n> login=<n> ping=<n>"
//   links                 "links md=<n> channels=<n>": open public links, their channels
//   sessions              "sessions private=<n> logins=<n>": private links ever upgraded,
//                          logins accepted
//   instruments           "instruments <instType>:<instId>=<n>...": the instruments requests
//                          by query (instId "*" when the request named none)
//   quit
// It ends at end of input, on "quit", on SIGINT or SIGTERM, or after --seconds.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/fake_main.hpp"
#include "support/okx_fake.hpp"

namespace {

// The HTTP status OKX answers a code with: throttling 429, an unavailable service 503.
int okx_status_of(int code) {
  if (code == 50011) return 429;
  if (code == 50001) return 503;
  if (code >= 50100 && code <= 50113) return 401;
  return 200;
}

}  // namespace

int main(int argc, char** argv) {
  quovix::test::OkxFakeOptions options;
  quovix::test::FakeMain run("quovix-okx-fake",
                             "[--tls --ca-out FILE] [--pump-ms N] [--seconds N] [--log FILE]");
  if (const int bad = run.parse(argc, argv, {}); bad != 0) return bad;
  options.tls = run.tls;

  quovix::test::OkxFake fake(options);
  if (const int failed = run.write_ca(quovix::test::OkxFake::ca_pem()); failed != 0) {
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
        } else if ((cmd == "checksum" || cmd == "gap") && w.size() == 2) {
          const bool known = cmd == "checksum" ? fake.bad_checksum(w[1]) : fake.seq_gap(w[1]);
          if (!known) {
            run.error(cmd + ": unknown instrument " + w[1]);
            return quovix::test::FakeCommand::Refused;
          }
        } else if (cmd == "fail" && w.size() == 4) {
          const int n = std::atoi(w[2].c_str());
          const int code = std::atoi(w[3].c_str());
          if (n <= 0 || code <= 0) {
            run.error("fail needs PATH N CODE with N and CODE above 0");
            return quovix::test::FakeCommand::Refused;
          }
          fake.fail_next(
              "", w[1], n,
              quovix::test::OkxFake::error_reply(code, "scripted failure", okx_status_of(code)));
        } else if (cmd == "stats") {
          std::printf(
              "stats snapshots=%llu updates=%llu bad_checksums=%llu gaps=%llu signed=%zu "
              "subscribe=%zu unsubscribe=%zu login=%zu ping=%zu\n",
              static_cast<unsigned long long>(fake.snapshots_sent()),
              static_cast<unsigned long long>(fake.updates_sent()),
              static_cast<unsigned long long>(fake.bad_checksums_sent()),
              static_cast<unsigned long long>(fake.gaps_sent()), fake.signed_requests(),
              fake.count_ops("subscribe"), fake.count_ops("unsubscribe"), fake.count_ops("login"),
              fake.count_ops("ping"));
        } else if (cmd == "links") {
          std::printf("links md=%zu channels=%zu\n", fake.open_public_links(),
                      fake.public_channels());
        } else if (cmd == "sessions") {
          std::printf("sessions private=%zu logins=%zu\n", fake.private_links_seen(),
                      fake.logins_accepted());
        } else if (cmd == "instruments") {
          std::map<std::string, int> asked;
          for (const quovix::test::FakeRequest& r : fake.requests()) {
            const std::size_t q = r.target.find('?');
            if (r.target.substr(0, q) != "/api/v5/public/instruments") continue;
            const std::string query = q == std::string::npos ? "" : r.target.substr(q + 1);
            const std::string id = quovix::test::query_param(query, "instId");
            ++asked[quovix::test::query_param(query, "instType") + ":" + (id.empty() ? "*" : id)];
          }
          std::string line = "instruments";
          for (const auto& [k, n] : asked) line += " " + k + "=" + std::to_string(n);
          std::printf("%s\n", line.c_str());
        } else {
          return quovix::test::FakeCommand::Unknown;
        }
        return quovix::test::FakeCommand::Done;
      },
      [&] {
        return " streams=" + std::to_string(fake.open_stream_connections()) +
               " updates=" + std::to_string(fake.updates_sent());
      });
  fake.stop_pump();
  std::printf("stopped updates=%llu requests=%zu\n",
              static_cast<unsigned long long>(fake.updates_sent()), fake.requests().size());
  return 0;
}
