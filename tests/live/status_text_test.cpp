// The `status` reply over a snapshot and the plane's limits, and the `params` reply over
// the engine's block and the parameter publisher.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/engine_runner.hpp"
#include "quovix/core/param_table.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/live/control_params.hpp"
#include "quovix/live/control_plane.hpp"
#include "quovix/live/status_text.hpp"
#include "status_test_support.hpp"

namespace quovix::live {
namespace {

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kStart = 1'700'000'000 * kSec;

std::string latency_block() {
  std::string s =
      "latency           count        p50        p99      p99.9        max\n"
      "decode                0          -          -          -          -\n"
      "book_apply            0          -          -          -          -\n"
      "strategy              0          -          -          -          -\n"
      "serialize             0          -          -          -          -\n"
      "send                  2     1.5 us     2.0 us     2.0 us     2.0 us\n"
      "tick_to_trade          0          -          -          -          -\n"
      "wire_to_book          0          -          -          -          -\n";
  return s;
}

const char* kVenueHeader =
    "\nvenue          md         user       order        books   md_msgs resyncs   orders"
    "  cancels    events reconn rest_er  clock_ms wire_t2t50   t2t99_1m   t2t99_1h kill\n";

TEST(RenderStatus, DryRunStaleRecordGolden) {
  auto s = test::fresh_snapshot();
  s->pid = 1234;
  s->session = 42;
  test::put_text(s->engine, 32, "mm1");
  test::put_text(s->strategy, 32, "grid");
  s->dry_run = 1;
  s->state = 1;
  s->started = kStart;
  s->updated = kStart + 61 * kSec;
  s->events = 10;
  s->book_updates = 9;
  s->orders = 8;
  s->cancels = 7;
  s->replaces = 6;
  s->fills = 5;
  s->kills = 1;
  s->venue_kills = 1;
  s->kill_flags = 4;  // venue 1 killed, the account not
  s->risk_rejects = 5;
  s->risk_reasons[0] = {2, static_cast<uint8_t>(RejectReason::RateLimit), {}};
  s->risk_reasons[1] = {1, static_cast<uint8_t>(RejectReason::MaxPosition), {}};
  s->balance_withheld = 3;
  s->realized = 150'000'000;
  s->unrealized = -50'000'000;
  s->fees = 10'000'000;
  s->carried = 200'000'000;
  s->params_applied = 4;
  s->last_seq = 4;
  s->last_update = s->updated + kSec + kSec / 10;  // 2.0 s before now
  s->origin = 1;
  test::put_text(s->source, 40, "ops");
  s->control_published = 3;
  s->control_applied = 2;
  s->treasury = {1, 2, 0, 8, 3, 4, 5, 6, 7, 9};
  s->latency[4] = {2, 1'500, 2'000, 2'000, 2'000};

  ControlPlane plane;
  plane.limits.max_order_qty = 100'000'000;
  plane.limits.stale_md_ns = 1'500'000'000;
  plane.limits.price_collar_bps = 50;
  plane.limits.orders_per_sec = 10;
  plane.underlyings.push_back({"BTC", 250'000'000});

  const std::string got = render_status(*s, plane, s->updated + 3 * kSec + kSec / 10);
  const std::string want =
      "quovix-top  engine=mm1 strategy=grid session=42 pid=1234  [dry-run]\n"
      "state      STALE  VENUE KILLED  uptime=1m01s  updated 3.1s ago\n\n"
      "engine     events=10 book_updates=9 paper orders=8 cancels=7 replaces=6 fills=5 kills=1 "
      "venue_kills=1 kill_flags=0x4\n"
      "rejects    risk_rejects=5 (RateLimit 2, MaxPosition 1, other 2) venue_rejects=0 "
      "balance_withheld=3\n"
      "pnl        realized=1.5 unrealized=-0.5 fees=0.1 carried=2 budget_used=2.9\n\n"
      "params     applied=4 last_seq=4 origin=control source=ops 2.0s ago  control published=3 "
      "applied=2  PENDING\n\n"
      "treasury   pools=1 in_flight=2 sent=3 done=4 failed=5 timed_out=6 limited=7 "
      "dry_run_plans=8 errors=9\n\n" +
      latency_block() + kVenueHeader +
      "limits     max_order_qty=1 max_order_notional=0 max_position=0 max_open_orders=0 "
      "price_collar_bps=50 fat_finger_bps=0 stale_md_ms=1500 max_loss=0 orders_per_sec=10 "
      "burst=0 stp=true\n"
      "limits     underlying.BTC.max_net=2.5\n";
  EXPECT_EQ(got, want);
}

TEST(RenderStatus, StateLineFlagsAndBucket) {
  auto s = test::fresh_snapshot();
  s->state = 1;
  s->updated = kStart;
  s->started = kStart - 3'661 * kSec;
  s->kill_flags = 1 | 4;
  s->kill_reason = static_cast<uint8_t>(KillReason::MaxLoss);
  s->latched = 1;
  s->flatten_state = 1;
  s->flatten_left = 3;
  s->flatten_orders = 12;
  s->bucket_tokens = 0;
  s->next_token_ns = 2'500'000;
  s->orders_per_sec = 10;
  ControlPlane plane;
  const std::string got = render_status(*s, plane, kStart + 2 * kSec);  // not yet stale
  EXPECT_NE(got.find("\nstate      running  KILLED (MaxLoss)  LATCHED  FLATTENING (3 left)  "
                     "uptime=1h01m01s  updated 2.0s ago\n\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("\nflatten    state=Working instruments_left=3 orders=12\n"),
            std::string::npos);
  EXPECT_NE(got.find("\nrisk bucket tokens=0 of burst=10 at 10/s  EMPTY, next in 2.5 ms\n\n"),
            std::string::npos)
      << got;

  s->flatten_state = 3;
  s->bucket_tokens = 4;
  s->burst = 20;
  const std::string later = render_status(*s, plane, kStart - kSec);  // clock behind: age 0
  EXPECT_NE(later.find("  FLATTEN TIMED OUT (3 left)  uptime=1h01m01s  updated 0.0s ago"),
            std::string::npos)
      << later;
  EXPECT_NE(later.find("\nrisk bucket tokens=4 of burst=20 at 10/s\n\n"), std::string::npos);
  EXPECT_NE(later.find("state=TimedOut"), std::string::npos);
}

TEST(RenderStatus, FreshRecordSkipsWhatIsAbsent) {
  auto s = test::fresh_snapshot();  // tokens -1: no bucket
  ControlPlane plane;
  const std::string got = render_status(*s, plane, kStart);
  EXPECT_NE(got.find("\nstate      starting  uptime=0s"), std::string::npos) << got;
  EXPECT_EQ(got.find("risk bucket"), std::string::npos);
  EXPECT_EQ(got.find("\nparams "), std::string::npos);
  EXPECT_EQ(got.find("\ntreasury "), std::string::npos);
  EXPECT_EQ(got.find("\nflatten "), std::string::npos);
  EXPECT_NE(got.find("rejects    risk_rejects=0 venue_rejects=0 balance_withheld=0\n"),
            std::string::npos);
  EXPECT_EQ(got.find("paper "), std::string::npos);
  EXPECT_EQ(got.find('\x1b'), std::string::npos);

  // Other state bytes, and a gateway's record, which shows its title and state only.
  s->state = 7;
  EXPECT_NE(render_status(*s, plane, kStart).find("state      ?  "), std::string::npos);
  s->state = 3;
  s->record_kind = 1;
  test::put_text(s->engine, 32, "gw");
  s->pid = 9;
  EXPECT_EQ(render_status(*s, plane, s->updated),
            "quovix-top  gateway=gw pid=9\nstate      stopped  uptime=0s  updated 0.0s ago\n\n");
}

TEST(RenderStatus, SectionsInOrder) {
  auto s = test::fresh_snapshot();
  s->venues = 1;
  test::put_text(s->venue_blocks[0].name, 24, "bn");
  test::put_text(s->underlyings[0].name, 16, "BTC");
  s->balance_count = 1;
  s->balances[0].valid = 1;
  test::put_text(s->balances[0].asset, 12, "USDT");
  s->perp_count = 1;
  test::put_text(s->perps[0].symbol, 24, "BTCUSDT");
  s->instrument_count = 1;
  s->instruments[0].row.bid.asked_qty = 1;
  ControlPlane plane;
  const std::string got = render_status(*s, plane, kStart);
  const std::size_t order[] = {got.find("\npnl "),
                               got.find("\nunderlying BTC"),
                               got.find("\nbalance    bn USDT"),
                               got.find("\nperp       bn BTCUSDT"),
                               got.find("\nlatency "),
                               got.find("\nbn   "),
                               got.find("\nquotes "),
                               got.find("\nlimits ")};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    ASSERT_NE(order[i], std::string::npos) << i << "\n" << got;
    if (i > 0) {
      EXPECT_LT(order[i - 1], order[i]) << i;
    }
  }
}

TEST(RenderStatus, ThePlanesStatusReplyIsTheTextUnchanged) {
  auto s = test::fresh_snapshot();
  s->state = 3;
  ControlPlane plane;
  plane.limits.max_loss = 1'000'000'000;
  plane.control_status = [&] { return render_status(*s, plane, s->updated); };
  const std::string reply = plane.handle("status");
  EXPECT_EQ(reply, render_status(*s, plane, s->updated));
  EXPECT_EQ(reply.rfind("quovix-top  engine= strategy= session=0 pid=0\nstate      stopped", 0),
            0u);
  EXPECT_NE(reply.find(" max_loss=10 "), std::string::npos);
}

// A parameter block: "alpha" double at 0, "max levels" int at 8, "on" bool at 16.
struct Params {
  std::unique_ptr<ParamTable> table;
  std::vector<std::vector<uint8_t>> blocks;
  ParamPublisher publisher;

  explicit Params(std::size_t sets) {
    std::vector<ParamDescriptor> d(3);
    d[0].name = "alpha";
    d[0].kind = 1;
    d[0].offset = 0;
    d[1].name = "max levels";
    d[1].kind = 0;
    d[1].offset = 8;
    d[2].name = "on";
    d[2].kind = 2;
    d[2].offset = 16;
    table = std::make_unique<ParamTable>(std::move(d), 24);
    publisher.table = table.get();
    for (std::size_t i = 0; i < sets; ++i) {
      std::vector<uint8_t> b(24, 0);
      const double alpha = 0.25 * static_cast<double>(i + 1);
      const int64_t levels = 3 + static_cast<int64_t>(i);
      std::memcpy(b.data(), &alpha, 8);
      std::memcpy(b.data() + 8, &levels, 8);
      b[16] = 1;
      blocks.push_back(std::move(b));
    }
    for (auto& b : blocks) publisher.sets.push_back({nullptr, b.data()});
  }
};

EngineStatus engine_with(uint64_t applied, uint64_t updates, uint8_t origin, const char* source) {
  EngineStatus e;
  preset_status_defaults(e);
  e.control_param_seq = applied;
  e.param_updates = updates;
  e.param_seq = updates;
  e.param_origin = origin;
  std::strncpy(e.param_source, source, sizeof e.param_source - 1);
  return e;
}

TEST(RenderParams, WithoutAPublisher) {
  const auto e = std::make_unique<EngineStatus>(engine_with(0, 2, 0, ""));
  EXPECT_EQ(render_params_status(*e, nullptr, 4294967295u),
            "published=0 applied=0 pending=0 engine_updates=2 last_seq=2 last_origin=strategy "
            "last_source=-\n(this strategy's publisher does not report its values)");
}

TEST(RenderParams, ValuesSplitAtSpaces) {
  Params p(1);
  p.publisher.seq = 3;
  const auto e = std::make_unique<EngineStatus>(engine_with(2, 5, 1, "ops"));
  EXPECT_EQ(render_params_status(*e, &p.publisher, 4294967295u),
            "published=3 applied=2 pending=1 engine_updates=5 last_seq=5 last_origin=control "
            "last_source=ops\nvalues=published (not yet applied)\nalpha=0.25\nmax\nlevels=3\n"
            "on=true");
  p.publisher.seq = 2;
  const std::string applied = render_params_status(*e, &p.publisher, 4294967295u);
  EXPECT_NE(applied.find(" pending=0 "), std::string::npos);
  EXPECT_NE(applied.find("\nvalues=applied\nalpha=0.25\n"), std::string::npos) << applied;
}

TEST(RenderParams, PerInstrumentSets) {
  Params p(2);
  p.publisher.per_instrument = true;
  const auto e = std::make_unique<EngineStatus>(engine_with(0, 0, 0, ""));
  EXPECT_NE(render_params_status(*e, &p.publisher, 1).find("\nalpha=0.5\nmax\nlevels=4\n"),
            std::string::npos);
  EXPECT_NE(render_params_status(*e, &p.publisher, 7).find("\nalpha=0.25\n"), std::string::npos);
  p.publisher.per_instrument = false;
  EXPECT_NE(render_params_status(*e, &p.publisher, 1).find("\nalpha=0.25\n"), std::string::npos);
}

class BlockRunner final : public IEngineRunner {
 public:
  explicit BlockRunner(const EngineStatus& s) : status_(std::make_unique<EngineStatus>(s)) {}
  void run() override {}
  void request_stop() override {}
  uint64_t poll() override { return 0; }
  bool run_inline(InlinePollFn, void*) override { return false; }
  uint64_t drain() override { return 0; }
  EngineCounters counters() const override { return status_->counters; }
  EngineStatus read_status() const override { return *status_; }
  std::string_view name() const override { return "block"; }
  bool save_state(std::string&) override { return false; }
  void restore_state(std::string&&) override {}

 private:
  std::unique_ptr<EngineStatus> status_;
};

TEST(RenderParams, ThroughThePlane) {
  const auto e = std::make_unique<EngineStatus>(engine_with(0, 1, 1, "cron"));
  BlockRunner runner(*e);
  ControlPlane plane;
  plane.params_text = [&](uint32_t instrument) {
    return render_params_status(runner, nullptr, instrument);
  };
  const std::string reply = plane.handle("params");
  EXPECT_EQ(reply.rfind("ok published=0 applied=0 pending=0 engine_updates=1 last_seq=1 "
                        "last_origin=control last_source=cron\n",
                        0),
            0u)
      << reply;
  EXPECT_EQ(reply.back(), '\n');
}

}  // namespace
}  // namespace quovix::live
