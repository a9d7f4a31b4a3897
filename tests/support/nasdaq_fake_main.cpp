// The loopback Nasdaq exchange as a program, for the road that runs a whole session in
// another process. It prints one line
//   ready session=<mold session> line_a=<addr>:<port> line_b=<addr>:<port>
//         source=127.0.0.1 rerequest=127.0.0.1:<port> glimpse=127.0.0.1:<port>
//         ouch=127.0.0.1:<port> symbols=<STOCK>:<locate>,...
// (source: the address the lines are sent from, for a source-specific join)
// then publishes the books' changes every --pump-ms and takes commands on stdin, one a
// line, each answered by a line "ok <command> published=<n> orders=<n>":
//   fill <userrefnum|newest> [shares]   executes a live OUCH order (all of it without
//                       shares): "filled user_ref=<n> reference=<n> symbol=<s> side=<B|S>
//                       price=<n> shares=<n> remaining=<n> match=<n>", or "filled none"
//   drop-a N | drop-b N | drop-both N   the next N packets are not sent on that line
//   hole N              the next N messages (whole packets) lost on both lines and the
//                       re-requests unanswered until a GLIMPSE snapshot has gone out:
//                       "hole messages=<n> packets=<n>"
//   ouch-cut [userrefnum|newest] [shares]  the OUCH connection closed, then an execution
//                       queued behind the close (half of the newest order by default), so
//                       only a re-login gets it: "filled ..." as for fill
//   orders              "orders open=<n> accepted=<n> canceled=<n> executed=<n>" and
//                       " <userrefnum>:<stock>:<side>:<shares>@<price>" per live order
//   status              "status seq=<next> published=<n> packets=<n> a=<n> b=<n>
//                       book=<n> orders=<n> ouch_logins=<n> ouch_connected=<0|1>
//                       ouch_messages=<n> ouch_replies=<n> ouch_bad_logins=<n>
//                       glimpse_logins=<n> snapshots=<n> glimpse_bad_logins=<n>
//                       rerequests=<n> rerequest_replies=<n> hole=<0|1> rejected=<n>"
//   quit
// The last line is "stopped published=<n> requests=<re-requests>". It ends at end of input,
// on "quit", on SIGINT or SIGTERM, or after --seconds.
//
// Options: --line-a ADDR / --line-b ADDR (127.0.0.1 / 127.0.0.2; multicast groups send on
// --multicast-if, lo), --line-source ADDR (the lines' sending address, 127.0.0.1),
// --lines-netns NAME (the lines sent from that network namespace), --line-port P (0: a
// free one), --session NAME (the MoldUDP64
// session), --per-packet N (messages a packet), --symbols STOCK[:MID],... (locates 1, 2,
// ...; MID in 0.0001 units), --seed N, --levels N (background levels a side), --steps N
// (background changes each pump), --glimpse-user, --glimpse-password, --ouch-user,
// --ouch-password (nnbclk / vortmab, qvouch / keld).

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_main.hpp"
#include "support/nasdaq_fake.hpp"

namespace {

using quovix::test::FakeCommand;
using quovix::test::FakeMain;
using quovix::test::NasdaqFake;
using quovix::test::NasdaqFill;

bool nfm_symbols(const std::string& text, std::vector<quovix::test::NasdaqSymbol>& out) {
  out.clear();
  std::size_t at = 0;
  uint16_t locate = 1;
  while (at <= text.size()) {
    const std::size_t comma = text.find(',', at);
    const std::string item = text.substr(at, comma == std::string::npos ? comma : comma - at);
    const std::size_t colon = item.find(':');
    quovix::test::NasdaqSymbol s;
    s.stock = item.substr(0, colon);
    s.locate = locate++;
    s.mid = 1'000'000 + 500'000 * static_cast<uint32_t>(out.size());
    if (colon != std::string::npos) {
      long mid = 0;
      if (!FakeMain::number(item.c_str() + colon + 1, 1, 2'000'000'000, mid)) return false;
      s.mid = static_cast<uint32_t>(mid);
    }
    if (s.stock.empty() || s.stock.size() > 8) return false;
    out.push_back(s);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out.size() >= 1;
}

// "newest" or a UserRefNum, then optional shares.
bool nfm_target(const std::vector<std::string>& w, std::size_t from, uint32_t& user_ref,
                uint32_t& shares) {
  user_ref = 0;
  shares = 0;
  long v = 0;
  if (w.size() > from && w[from] != "newest") {
    if (!FakeMain::number(w[from].c_str(), 1, 0xFFFFFFFFL, v)) return false;
    user_ref = static_cast<uint32_t>(v);
  }
  if (w.size() > from + 1) {
    if (!FakeMain::number(w[from + 1].c_str(), 1, 0xFFFFFFFFL, v)) return false;
    shares = static_cast<uint32_t>(v);
  }
  return w.size() <= from + 2;
}

void nfm_print_fill(const NasdaqFill& f) {
  if (!f.done) {
    std::printf("filled none\n");
    return;
  }
  std::printf(
      "filled user_ref=%u reference=%llu symbol=%s side=%c price=%u shares=%u remaining=%u "
      "match=%llu\n",
      f.user_ref, static_cast<unsigned long long>(f.reference), f.stock.c_str(), f.side, f.price,
      f.shares, f.remaining, static_cast<unsigned long long>(f.match));
}

}  // namespace

int main(int argc, char** argv) {
  quovix::test::NasdaqFakeOptions options;
  FakeMain run("quovix-nasdaq-fake",
               "[--pump-ms N] [--seconds N] [--log FILE] [--line-a ADDR] [--line-b ADDR]\n"
               "       [--line-port P] [--multicast-if NAME] [--line-source ADDR]\n"
               "       [--lines-netns NAME] [--session NAME] [--per-packet N]"
               " [--symbols STOCK[:MID],...]\n"
               "       [--seed N] [--levels N] [--steps N] [--glimpse-user U]"
               " [--glimpse-password P] [--ouch-user U] [--ouch-password P]");
  std::string symbols;
  const int bad = run.parse(argc, argv, [&](const std::string& a, int& i, int n, char** v) {
    return run.text(a, i, n, v, "--line-a", options.line_a) ||
           run.text(a, i, n, v, "--line-b", options.line_b) ||
           run.text(a, i, n, v, "--multicast-if", options.multicast_interface) ||
           run.text(a, i, n, v, "--line-source", options.line_source) ||
           run.text(a, i, n, v, "--lines-netns", options.lines_netns) ||
           run.text(a, i, n, v, "--session", options.mold_session) ||
           run.text(a, i, n, v, "--symbols", symbols) ||
           run.text(a, i, n, v, "--glimpse-user", options.glimpse_username) ||
           run.text(a, i, n, v, "--glimpse-password", options.glimpse_password) ||
           run.text(a, i, n, v, "--ouch-user", options.ouch_username) ||
           run.text(a, i, n, v, "--ouch-password", options.ouch_password) ||
           run.ranged(a, i, n, v, "--line-port", 0, 65535, options.line_port) ||
           run.ranged(a, i, n, v, "--per-packet", 1, 1000, options.messages_per_packet) ||
           run.ranged(a, i, n, v, "--seed", 0, 2'000'000'000, options.model.seed) ||
           run.ranged(a, i, n, v, "--levels", 1, 50, options.model.levels) ||
           run.ranged(a, i, n, v, "--steps", 0, 1000, options.steps_per_pump);
  });
  if (bad != 0) return bad;
  if (run.tls) return run.usage("--tls: the Nasdaq sessions here are plain TCP");
  if (!symbols.empty() && !nfm_symbols(symbols, options.model.symbols)) {
    return run.usage("--symbols needs STOCK[:MID],... with stocks of 1 to 8 characters");
  }
  if (options.mold_session.empty() || options.mold_session.size() > 10) {
    return run.usage("--session needs 1 to 10 characters");
  }
  options.lifetime = std::chrono::seconds(run.seconds + 30);

  std::unique_ptr<NasdaqFake> built;
  try {
    built = std::make_unique<NasdaqFake>(options);
  } catch (const std::exception& e) {
    run.error(e.what());
    return 3;
  }
  NasdaqFake& fake = *built;
  std::string listed;
  for (const auto& s : options.model.symbols) {
    listed += (listed.empty() ? "" : ",") + s.stock + ":" + std::to_string(s.locate);
  }
  const unsigned port = fake.line_port();
  std::printf(
      "ready session=%s line_a=%s:%u line_b=%s:%u source=%s rerequest=127.0.0.1:%u "
      "glimpse=127.0.0.1:%u ouch=127.0.0.1:%u symbols=%s\n",
      options.mold_session.c_str(), options.line_a.c_str(), port, options.line_b.c_str(), port,
      options.line_source.empty() ? "127.0.0.1" : options.line_source.c_str(),
      static_cast<unsigned>(fake.rerequest_port()), static_cast<unsigned>(fake.glimpse_port()),
      static_cast<unsigned>(fake.ouch_port()), listed.c_str());
  std::fflush(stdout);
  fake.start_pump(static_cast<int>(run.pump_ms));

  run.serve(
      [&](const std::vector<std::string>& w) {
        const std::string& cmd = w[0];
        uint32_t user_ref = 0, shares = 0;
        long n = 0;
        if (cmd == "fill" && w.size() >= 2) {
          if (!nfm_target(w, 1, user_ref, shares)) {
            run.error("fill needs <userrefnum|newest> [shares] as whole numbers");
            return FakeCommand::Refused;
          }
          nfm_print_fill(fake.fill(user_ref, shares));
        } else if (cmd == "ouch-cut") {
          if (!nfm_target(w, 1, user_ref, shares)) {
            run.error("ouch-cut needs [userrefnum|newest] [shares] as whole numbers");
            return FakeCommand::Refused;
          }
          nfm_print_fill(fake.ouch_cut(user_ref, shares));
        } else if (cmd == "drop-a" || cmd == "drop-b" || cmd == "drop-both" || cmd == "hole") {
          if (w.size() != 2 || !FakeMain::number(w[1].c_str(), 1, 100000, n)) {
            run.error(cmd + " needs N from 1 to 100000");
            return FakeCommand::Refused;
          }
          if (cmd == "hole") {
            const uint64_t packets = fake.hole(static_cast<uint64_t>(n));
            std::printf("hole messages=%ld packets=%llu\n", n,
                        static_cast<unsigned long long>(packets));
          } else {
            fake.drop_packets(cmd != "drop-b", cmd != "drop-a", static_cast<uint64_t>(n));
          }
        } else if (cmd == "orders" && w.size() == 1) {
          const auto live = fake.session_orders();
          const auto s = fake.status();
          std::string line = "orders open=" + std::to_string(live.size()) +
                             " accepted=" + std::to_string(s.counters.accepted) +
                             " canceled=" + std::to_string(s.counters.canceled) +
                             " executed=" + std::to_string(s.counters.executions);
          for (const auto& o : live) {
            std::string stock;
            for (const auto& sym : options.model.symbols) {
              if (sym.locate == o.locate) stock = sym.stock;
            }
            line += " " + std::to_string(o.user_ref) + ":" + stock + ":" + o.side + ":" +
                    std::to_string(o.shares) + "@" + std::to_string(o.price);
          }
          std::printf("%s\n", line.c_str());
        } else if (cmd == "status" && w.size() == 1) {
          const auto s = fake.status();
          std::printf(
              "status seq=%llu published=%llu packets=%llu a=%llu b=%llu book=%zu orders=%zu "
              "ouch_logins=%zu ouch_connected=%d ouch_messages=%zu ouch_replies=%zu "
              "ouch_bad_logins=%zu glimpse_logins=%zu snapshots=%zu glimpse_bad_logins=%zu "
              "rerequests=%llu rerequest_replies=%llu hole=%d rejected=%llu\n",
              static_cast<unsigned long long>(s.next_sequence),
              static_cast<unsigned long long>(s.published),
              static_cast<unsigned long long>(s.packets),
              static_cast<unsigned long long>(s.datagrams_a),
              static_cast<unsigned long long>(s.datagrams_b), s.book_orders, s.session_orders,
              s.ouch_logins, s.ouch_logged_in ? 1 : 0, s.ouch_messages, s.ouch_replies,
              s.ouch_bad_credentials, s.glimpse_logins, s.glimpse_snapshots,
              s.glimpse_bad_credentials, static_cast<unsigned long long>(s.rerequests),
              static_cast<unsigned long long>(s.rerequest_replies), s.hole_open ? 1 : 0,
              static_cast<unsigned long long>(s.counters.rejected));
        } else {
          return FakeCommand::Unknown;
        }
        return FakeCommand::Done;
      },
      [&] {
        const auto s = fake.status();
        return " published=" + std::to_string(s.published) +
               " orders=" + std::to_string(s.session_orders);
      });
  fake.stop_pump();
  std::printf("stopped published=%llu requests=%llu\n",
              static_cast<unsigned long long>(fake.status().published),
              static_cast<unsigned long long>(fake.status().rerequests));
  return 0;
}
