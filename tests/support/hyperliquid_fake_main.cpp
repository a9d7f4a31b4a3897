// The loopback Hyperliquid exchange as a program, for the roads that run a whole session in
// another process: it prints its URLs ("rest <url>", the origin of /info, and "ws <url>",
// the stream), pumps market data and takes faults and questions on stdin, one a line, each
// answered by a line "ok <command> ...":
//   drop | reset          every WebSocket connection closed with a close frame / reset
//   md-drop | md-reset    the market-data connections (for now every connection) the same
//   silent [MS]           the streams send nothing for MS milliseconds (none: until speak),
//                         every connection held
//   speak                 the streams send again
//   fail TYPE N STATUS [BODY]   the next N /info requests of TYPE (e.g. metaAndAssetCtxs)
//                         answer STATUS with BODY (by default null)
//   delay TYPE N MS       the next N /info requests of TYPE answer after MS milliseconds
//   fail-sub N [TYPE]     the next N subscribe requests (of TYPE, e.g. l2Book) answer an
//                         error frame
//   agents [ADDRESS...]   what extraAgents lists for the account from now on (none: nothing)
//   stats                 "stats books=<n> bbos=<n> trades=<n> pongs=<n> errors=<n>
//                         subscribe=<n> unsubscribe=<n> perpDexs=<n> metaAndAssetCtxs=<n>
//                         extraAgents=<n> userRateLimit=<n>": frames sent, stream requests by
//                         method, /info requests by type
//   links                 "links ws=<n> channels=<n> seen=<n> silent=<0|1>": open
//                         connections, the subscriptions they hold, connections ever
//                         upgraded, and whether the streams are silent
//   dump                  into --log FILE: the call log ("call METHOD PATH STATUS PARAMS")
//   quit
// It ends at end of input, on "quit", on SIGINT or SIGTERM, or after --seconds.
// --account ADDRESS sets the account, each --agent ADDRESS one agent extraAgents lists (the
// first replaces the default one), --levels N the levels a side of each l2Book frame,
// --trade-every N the steps between trades.

#include <cstdio>
#include <string>
#include <vector>

#include "support/fake_main.hpp"
#include "support/hyperliquid_fake.hpp"

namespace {

using quovix::test::FakeCommand;
using quovix::test::HyperliquidFake;

std::string hlf_main_stats(const HyperliquidFake& fake) {
  std::size_t subscribe = 0, unsubscribe = 0;
  for (const quovix::test::FakeCall& c : fake.calls()) {
    if (c.method != "WS") continue;
    subscribe += c.path == "subscribe" ? 1 : 0;
    unsubscribe += c.path == "unsubscribe" ? 1 : 0;
  }
  std::string line = "stats books=" + std::to_string(fake.books_sent()) +
                     " bbos=" + std::to_string(fake.bbos_sent()) +
                     " trades=" + std::to_string(fake.trades_sent()) +
                     " pongs=" + std::to_string(fake.pongs_sent()) +
                     " errors=" + std::to_string(fake.errors_sent()) +
                     " subscribe=" + std::to_string(subscribe) +
                     " unsubscribe=" + std::to_string(unsubscribe);
  for (const char* type : {"perpDexs", "metaAndAssetCtxs", "extraAgents", "userRateLimit"}) {
    line += std::string(" ") + type + "=" + std::to_string(fake.info_calls(type));
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  quovix::test::HyperliquidFakeOptions options;
  quovix::test::FakeMain run("quovix-hyperliquid-fake",
                             "[--tls --ca-out FILE] [--pump-ms N] [--seconds N] [--log FILE]\n"
                             "       [--account ADDRESS] [--agent ADDRESS]... [--levels N]"
                             " [--trade-every N]");
  std::vector<quovix::test::HyperliquidFakeAgent> agents;
  std::string agent;
  const int bad = run.parse(argc, argv, [&](const std::string& a, int& i, int n, char** v) {
    if (run.text(a, i, n, v, "--agent", agent)) {
      agents.push_back({agent, "agent " + std::to_string(agents.size() + 1), 1893456000000});
      return true;
    }
    return run.text(a, i, n, v, "--account", options.account) ||
           run.ranged(a, i, n, v, "--levels", 1, 100, options.levels) ||
           run.ranged(a, i, n, v, "--trade-every", 1, 100000, options.trade_every);
  });
  if (bad != 0) return bad;
  options.tls = run.tls;
  if (!agents.empty()) options.agents = agents;

  HyperliquidFake fake(options);
  return run.run(
      fake,
      {"links", [&] { return fake.open_links(); }, "books", [&] { return fake.books_sent(); }},
      [&](const std::vector<std::string>& w) {
        const std::string& cmd = w[0];
        long n = 0, value = 0;
        if ((cmd == "md-drop" || cmd == "md-reset") && w.size() == 1) {
          fake.drop_streams(cmd == "md-reset");
        } else if (cmd == "silent" && w.size() <= 2) {
          if (w.size() == 2 && !run.number(w[1].c_str(), 1, 3600000, value)) {
            run.error("silent needs [MS] from 1 to 3600000");
            return FakeCommand::Refused;
          }
          fake.go_silent(static_cast<int>(value));
        } else if (cmd == "speak" && w.size() == 1) {
          fake.speak();
        } else if (cmd == "fail" && (w.size() == 4 || w.size() == 5)) {
          if (!run.number(w[2].c_str(), 1, 1000000, n) ||
              !run.number(w[3].c_str(), 200, 599, value)) {
            run.error("fail needs TYPE N STATUS [BODY] with N above 0 and STATUS 200 to 599");
            return FakeCommand::Refused;
          }
          fake.fail_info(
              w[1], static_cast<int>(n),
              HyperliquidFake::text_reply(static_cast<int>(value), w.size() == 5 ? w[4] : "null"));
        } else if (cmd == "delay" && w.size() == 4) {
          if (!run.number(w[2].c_str(), 1, 1000000, n) ||
              !run.number(w[3].c_str(), 1, 600000, value)) {
            run.error("delay needs TYPE N MS with N and MS above 0");
            return FakeCommand::Refused;
          }
          fake.delay_info(w[1], static_cast<int>(n), static_cast<int>(value));
        } else if (cmd == "fail-sub" && (w.size() == 2 || w.size() == 3)) {
          if (!run.number(w[1].c_str(), 1, 1000000, n)) {
            run.error("fail-sub needs N [TYPE] with N above 0");
            return FakeCommand::Refused;
          }
          fake.fail_subscribe(static_cast<int>(n), "Cannot subscribe to more than 1000 channels.",
                              w.size() == 3 ? w[2] : std::string());
        } else if (cmd == "agents") {
          std::vector<quovix::test::HyperliquidFakeAgent> list;
          for (std::size_t i = 1; i < w.size(); ++i) {
            list.push_back({w[i], "agent " + std::to_string(i), 1893456000000});
          }
          fake.set_agents(std::move(list));
        } else if (cmd == "stats") {
          std::printf("%s\n", hlf_main_stats(fake).c_str());
        } else if (cmd == "links") {
          std::printf("links ws=%zu channels=%zu seen=%zu silent=%d\n", fake.open_links(),
                      fake.open_channels(), fake.links_seen(), fake.silent() ? 1 : 0);
        } else {
          return FakeCommand::Unknown;
        }
        return FakeCommand::Done;
      });
}
