// The loopback Gate USDT futures exchange as a program, for the roads that run a whole
// session in another process: it prints its URLs ("rest <url>", the origin of /api/v4/...,
// and "ws <url>", the futures stream), pumps market data and takes faults and questions on
// stdin, one a line, each answered by a line "ok <command> ...":
//   drop | reset          every WebSocket connection closed / reset
//   gap CONTRACT          the contract's next book update skips an update id
//   fail PATH N STATUS [LABEL]   the next N requests of PATH (e.g.
//                         /api/v4/futures/usdt/contracts/BTC_USDT) answer STATUS: Gate's
//                         error object with LABEL (by default CONTRACT_NOT_FOUND for 404,
//                         INVALID_KEY for 401, TOO_MANY_REQUESTS for 429, SERVER_ERROR
//                         otherwise), or a gateway's HTML page for a 5xx without LABEL
//   delay PATH N MS       the next N requests of PATH answer after MS milliseconds
//   fail-sub CHANNEL CODE [N]    the next N (1) subscribe requests of CHANNEL (e.g.
//                         futures.obu) are refused with that error code
//   dual on|off           the futures account in dual position mode, or not
//   stats                 "stats snapshots=<n> updates=<n> gaps=<n> book_tickers=<n>
//                          trades=<n> tickers=<n> pongs=<n> refusals=<n> subscribe=<n>
//                          unsubscribe=<n> private=<n> contracts=<n> order_book=<n>
//                          accounts=<n>": frames sent, stream requests by event (private:
//                          requests of any other channel), REST requests by endpoint
//   links                 "links ws=<n> channels=<n> seen=<n> decimal=<n>": open
//                          connections, the (channel, payload) pairs they hold, connections
//                          ever upgraded, and those that asked for decimal sizes
//   dump                  into --log FILE: the call log, "call METHOD PATH STATUS PARAMS"
//   quit
// It ends at end of input, on "quit", on SIGINT or SIGTERM, or after --seconds.
// --clock-offset-ms N moves the server clock; --api-key and --api-secret set the account's
// credentials.

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "support/fake_main.hpp"
#include "support/gate_fake.hpp"

namespace {

std::string gt_main_label(long status) {
  switch (status) {
    case 401:
      return "INVALID_KEY";
    case 404:
      return "CONTRACT_NOT_FOUND";
    case 429:
      return "TOO_MANY_REQUESTS";
    default:
      return "SERVER_ERROR";
  }
}

}  // namespace

int main(int argc, char** argv) {
  quovix::test::GateFakeOptions options;
  quovix::test::FakeMain run("quovix-gate-fake",
                             "[--tls --ca-out FILE] [--pump-ms N] [--seconds N] [--log FILE]\n"
                             "       [--clock-offset-ms N] [--api-key KEY] [--api-secret SECRET]");
  const int bad = run.parse(argc, argv, [&](const std::string& a, int& i, int n, char** v) {
    return run.ranged(a, i, n, v, "--clock-offset-ms", -86400000, 86400000,
                      options.clock_offset_ms) ||
           run.text(a, i, n, v, "--api-key", options.api_key) ||
           run.text(a, i, n, v, "--api-secret", options.api_secret);
  });
  if (bad != 0) return bad;
  options.tls = run.tls;

  quovix::test::GateFake fake(options);
  return run.run(
      fake,
      {"links", [&] { return fake.open_links(); }, "updates", [&] { return fake.updates_sent(); }},
      [&](const std::vector<std::string>& w) {
        const std::string& cmd = w[0];
        long n = 0, value = 0;
        if (cmd == "gap" && w.size() == 2) {
          if (!fake.update_gap(w[1])) {
            run.error("gap: unknown contract " + w[1]);
            return quovix::test::FakeCommand::Refused;
          }
        } else if (cmd == "fail" && (w.size() == 4 || w.size() == 5)) {
          if (!run.number(w[2].c_str(), 1, 1000000, n) ||
              !run.number(w[3].c_str(), 400, 599, value)) {
            run.error("fail needs PATH N STATUS [LABEL] with N above 0 and STATUS 400 to 599");
            return quovix::test::FakeCommand::Refused;
          }
          const bool html = w.size() == 4 && value >= 500;
          fake.fail_next(
              "", w[1], static_cast<int>(n),
              html ? quovix::test::GateFake::html_reply(static_cast<int>(value))
                   : quovix::test::GateFake::error_reply(
                         static_cast<int>(value), w.size() == 5 ? w[4] : gt_main_label(value),
                         "scripted failure"));
        } else if (cmd == "delay" && w.size() == 4) {
          return run.delay(fake, w);
        } else if (cmd == "fail-sub" && (w.size() == 3 || w.size() == 4)) {
          n = 1;
          if (!run.number(w[2].c_str(), 1, 1000000, value) ||
              (w.size() == 4 && !run.number(w[3].c_str(), 1, 1000000, n))) {
            run.error("fail-sub needs CHANNEL CODE [N] with CODE and N above 0");
            return quovix::test::FakeCommand::Refused;
          }
          fake.fail_subscribe(w[1], static_cast<int>(value), static_cast<int>(n));
        } else if (cmd == "dual" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
          fake.set_dual_mode(w[1] == "on");
        } else if (cmd == "stats") {
          static const std::set<std::string> kPublic = {"futures.obu", "futures.book_ticker",
                                                        "futures.trades", "futures.tickers",
                                                        "futures.ping"};
          std::size_t subscribe = 0, unsubscribe = 0, private_calls = 0, contracts = 0;
          const std::string prefix = "/api/v4/futures/usdt/";
          for (const quovix::test::FakeCall& c : fake.calls()) {
            if (c.method == "WS") {
              private_calls += kPublic.count(c.path) == 0 ? 1 : 0;
              subscribe += c.params.starts_with("event=subscribe&") ? 1 : 0;
              unsubscribe += c.params.starts_with("event=unsubscribe&") ? 1 : 0;
            } else if (c.path.starts_with(prefix + "contracts")) {
              ++contracts;
            }
          }
          std::printf(
              "stats snapshots=%llu updates=%llu gaps=%llu book_tickers=%llu trades=%llu "
              "tickers=%llu pongs=%llu refusals=%llu subscribe=%zu unsubscribe=%zu "
              "private=%zu contracts=%zu order_book=%zu accounts=%zu\n",
              static_cast<unsigned long long>(fake.snapshots_sent()),
              static_cast<unsigned long long>(fake.updates_sent()),
              static_cast<unsigned long long>(fake.gaps_sent()),
              static_cast<unsigned long long>(fake.book_tickers_sent()),
              static_cast<unsigned long long>(fake.trades_sent()),
              static_cast<unsigned long long>(fake.tickers_sent()),
              static_cast<unsigned long long>(fake.pongs_sent()),
              static_cast<unsigned long long>(fake.refusals_sent()), subscribe, unsubscribe,
              private_calls, contracts, fake.count_calls("GET", prefix + "order_book"),
              fake.count_calls("GET", prefix + "accounts"));
        } else if (cmd == "links") {
          std::size_t decimal = 0;
          for (const quovix::test::GateStreamConn& c : fake.stream_connections()) {
            decimal += c.size_decimal ? 1 : 0;
          }
          std::printf("links ws=%zu channels=%zu seen=%zu decimal=%zu\n", fake.open_links(),
                      fake.open_channels(), fake.links_seen(), decimal);
        } else {
          return quovix::test::FakeCommand::Unknown;
        }
        return quovix::test::FakeCommand::Done;
      });
}
