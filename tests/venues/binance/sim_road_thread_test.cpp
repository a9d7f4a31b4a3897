// The venue's road from start-up to a fill against the simulated exchange over loopback:
// reference data and fees from its REST, market data in the md ring, a crossing order
// acknowledged and filled, a resting order cancelled, a clean disconnect. The exchange
// runs in process on its own thread; the venue runs on the test thread's reactor.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "sim/server/sim_exchange_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_certs.hpp"
#include "venues/binance/venue_test_support.hpp"

namespace quovix::venues::binance {
namespace {

namespace sim = ::quovix::sim::server;

constexpr int64_t kRoadE8 = 100'000'000;
constexpr int64_t kRoadTick = 1'000'000;  // 0.01
constexpr int64_t kRoadLot = 1'000;       // 0.00001

// A mkdtemp directory with the exchange's certificate pair and the client's trust anchor.
class RoadDir {
 public:
  RoadDir() {
    std::string tmpl = ::testing::TempDir() + "qv_bn_road_XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
    const quovix::test::TestCerts& c = quovix::test::test_certs();
    write("cert.pem", c.leaf.cert);
    write("key.pem", c.leaf.key);
    write("ca.pem", c.ca);
  }
  ~RoadDir() {
    for (const char* f : {"cert.pem", "key.pem", "ca.pem"}) std::remove(file(f).c_str());
    ::rmdir(path_.c_str());
  }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  void write(const char* name, const std::string& text) {
    std::ofstream(file(name), std::ios::binary) << text;
  }
  std::string path_;
};

sim::SimConfig road_sim_config(const RoadDir& dir, bool tls) {
  sim::SimConfig s;
  s.port = tls ? -1 : 0;
  s.tls_port = tls ? 0 : -1;
  s.tls_cert = dir.file("cert.pem");
  s.tls_key = dir.file("key.pem");
  s.seed = 11;
  for (const char* sym : {"BTCUSDT", "ETHUSDT"}) {
    sim::SimInstrument in;
    in.symbol = sym;
    in.base = std::string(sym, 3);
    in.quote = "USDT";
    in.tick = kRoadTick;
    in.lot = kRoadLot;
    in.min_qty = kRoadLot;
    in.start_mid = sym[0] == 'B' ? 60'000 * kRoadE8 : 3'000 * kRoadE8;
    s.instruments.push_back(in);
  }
  s.balances = {{"USDT", 1'000'000 * kRoadE8}, {"BTC", 10 * kRoadE8}, {"ETH", 100 * kRoadE8}};
  s.generator.base_spread_ticks = 20;
  s.depth_update_ms = 100;
  return s;
}

// The generated market orders sweep a side at times, down to any resting price: a road
// that needs an order nothing but its own cancel can close runs without them, and its
// trades on the stream are its own.
sim::SimConfig quiet_road_sim_config(const RoadDir& dir, bool tls) {
  sim::SimConfig s = road_sim_config(dir, tls);
  s.generator.market_rate_per_s = 0;
  return s;
}

// The exchange on a thread of its own, polling its reactor until stopped. Its figures
// belong to the loop's thread: stats() reads them between two polls, under the same lock.
class SimThread {
 public:
  explicit SimThread(sim::SimConfig config) : server_(std::move(config)) {
    ok_ = server_.listen();
    if (ok_) thread_ = std::thread([this] {
        while (!stop_.load(std::memory_order_acquire)) {
          {
            std::lock_guard<std::mutex> hold(loop_);
            server_.reactor().poll(5);
          }
          std::this_thread::yield();  // let a waiting stats() in
        }
      });
  }
  ~SimThread() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return server_.last_error(); }
  uint16_t port() const { return server_.bound_port(); }
  uint16_t tls_port() const { return server_.bound_tls_port(); }
  sim::SimServerStats stats() {
    std::lock_guard<std::mutex> hold(loop_);
    return server_.stats();
  }

 private:
  sim::SimExchangeServer server_;
  std::mutex loop_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  std::thread thread_;
};

// A loopback TCP relay in front of one of the exchange's ports: cut() closes every
// connection through it and turns new ones away for a while, as a network outage would.
class CutRelay {
 public:
  explicit CutRelay(uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~CutRelay() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    for (const Pair& p : pairs_) close_pair(p);
    if (listener_ >= 0) ::close(listener_);
  }
  uint16_t port() const { return port_; }
  // Drops what is open now; connections within the next refuse_ms are closed on accept.
  void cut(int refuse_ms) { cut_ms_.store(refuse_ms < 1 ? 1 : refuse_ms, std::memory_order_release); }
  // Ends a cut early: new connections go through again.
  void release() { release_.store(true, std::memory_order_release); }
  int cuts() const { return cuts_.load(std::memory_order_acquire); }

 private:
  struct Pair {
    int a = -1;
    int b = -1;
  };
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static void close_pair(const Pair& p) {
    ::close(p.a);
    ::close(p.b);
  }
  static bool pump(int from, int to) {
    char buf[65536];
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::send(to, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }
  void run() {
    auto refuse_until = std::chrono::steady_clock::time_point{};
    while (!stop_.load(std::memory_order_acquire)) {
      if (const int ms = cut_ms_.exchange(0, std::memory_order_acq_rel); ms > 0) {
        for (const Pair& p : pairs_) close_pair(p);
        pairs_.clear();
        refuse_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        cuts_.fetch_add(1, std::memory_order_acq_rel);
      }
      if (release_.exchange(false, std::memory_order_acq_rel)) refuse_until = {};
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Pair& p : pairs_) {
        fds.push_back({p.a, POLLIN, 0});
        fds.push_back({p.b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
      const std::size_t polled = pairs_.size();
      std::vector<Pair> kept;
      for (std::size_t i = 0; i < polled; ++i) {
        const pollfd& a = fds[1 + 2 * i];
        const pollfd& b = fds[2 + 2 * i];
        const bool ok = (a.revents == 0 || pump(a.fd, b.fd)) && (b.revents == 0 || pump(b.fd, a.fd));
        if (ok) {
          kept.push_back(pairs_[i]);
        } else {
          close_pair(pairs_[i]);
        }
      }
      pairs_ = std::move(kept);
      if (fds[0].revents != 0) {
        const int c = ::accept(listener_, nullptr, nullptr);
        if (c >= 0 && std::chrono::steady_clock::now() < refuse_until) {
          ::close(c);
        } else if (c >= 0) {
          const int up = ::socket(AF_INET, SOCK_STREAM, 0);
          const sockaddr_in t = loopback(target_);
          if (up >= 0 && ::connect(up, reinterpret_cast<const sockaddr*>(&t), sizeof t) == 0) {
            pairs_.push_back({c, up});
          } else {
            ::close(c);
            if (up >= 0) ::close(up);
          }
        }
      }
    }
  }

  uint16_t target_ = 0;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<Pair> pairs_;  // the relay thread's own
  std::atomic<int> cut_ms_{0};
  std::atomic<int> cuts_{0};
  std::atomic<bool> release_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct RoadEvent {
  uint8_t type = 0;
  uint32_t instrument = 0;
  uint64_t client = 0;
  int64_t price = 0;
  int64_t qty = 0;
  std::string venue_id;
  std::string execution_id;  // of a fill
};

int64_t road_i64(const uint8_t* p, std::size_t at) {
  int64_t v = 0;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

class SimRoadTest : public ::testing::TestWithParam<bool> {
 protected:
  SimRoadTest() : reactor(net::ReactorBackend::epoll) {
    md_ring = make_msg_ring(1 << 20);
    ev_ring = make_msg_ring(1 << 18);
    orders = make_msg_ring(1 << 16);
    md_w.ring = md_ring.get();
    ev_w.ring = ev_ring.get();
    table = std::make_unique<InstrumentTable>();
    const char* syms[] = {"BTCUSDT", "ETHUSDT"};
    for (uint32_t i = 0; i < 2; ++i) {
      EXPECT_EQ(symbols.insert(0, i, syms[i]), InstrumentIndex::InsertResult::Ok);
      Instrument& in = table->instruments[i];
      in.id = i;
      in.venue = 0;
      in.flags = kInstrumentEnabled;
      in.tick = 1;
      in.lot = 1;
      in.symbol_len = 7;
      std::memcpy(in.symbol, syms[i], 7);
    }
    table->count = 2;
  }
  ~SimRoadTest() override {
    venue.reset();
    (void)quovix::test::drain_log();
  }

  VenueConfig venue_config(SimThread& s, const RoadDir& dir, bool tls,
                           ConfigTextMap extra = {}) {
    extra["fetch_fees"] = "true";
    VenueConfig t = test::venue_table(std::move(extra));
    t.api_key = sim::kBuiltinApiKey;
    t.api_secret = sim::kBuiltinApiSecret;
    const std::string host =
        "127.0.0.1:" + std::to_string(tls ? s.tls_port() : s.port());
    // No path: the combined streams under /stream, as the exchange serves them.
    t.ws_url = (tls ? "wss://" : "ws://") + host;
    t.ws_api_url = (tls ? "wss://" : "ws://") + host + "/ws-api/v3";
    t.rest_url = (tls ? "https://" : "http://") + host;
    if (tls) t.ca_file = dir.file("ca.pem");
    return t;
  }

  // The venue takes the rings and both instruments, and connects.
  void attach_and_connect() {
    venue->attach(&symbols, table.get(), &md_w, &ev_w, orders.get());
    const uint32_t ids[] = {0, 1};
    venue->subscribe(ids, 2);
    venue->connect(reactor);
  }

  // The generated flow empties a side now and then (often on a slow, instrumented build):
  // prices are taken from a book with both.
  bool two_sided(SimThread& exchange, sim::SimServerStats& out) {
    return run_until(
        [&] {
          out = exchange.stats();
          return out.bid > 0 && out.ask > 0;
        },
        4000);
  }

  // One turn of the venue thread.
  void turn() {
    reactor.poll(1);
    venue->poll();
    venue->drain_commands();
    read_rings();
  }

  template <class F>
  bool run_until(F done, int64_t limit_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      turn();
    }
    return true;
  }

  void read_rings() {
    while (const uint8_t* e = md_ring->front()) {
      const uint8_t type = e[4];
      if (type != 0) ++md_counts[type];
      if (type == static_cast<uint8_t>(EventType::TopOfBook)) {  // bookTicker
        uint32_t inst = 0;
        std::memcpy(&inst, e + 8, 4);
        if (inst == 0) btc_ticker_seen = true;
      }
      md_ring->pop();
    }
    while (const uint8_t* e = ev_ring->front()) {
      RoadEvent r;
      r.type = e[4];
      std::memcpy(&r.instrument, e + 8, 4);
      std::memcpy(&r.client, e + 64, 8);
      if (r.type == static_cast<uint8_t>(EventType::OrderAck)) {
        r.venue_id.assign(reinterpret_cast<const char*>(e + kAckVenueIdAt), e[kAckVenueIdLenAt]);
      } else if (r.type == static_cast<uint8_t>(EventType::Fill)) {
        r.price = road_i64(e, 160);
        r.qty = road_i64(e, 168);
        const auto& fill = *reinterpret_cast<const FillEvent*>(e);
        r.execution_id.assign(fill.execution_id, fill.execution_id_len);
      }
      if (r.type != 0) events.push_back(r);
      ev_ring->pop();
    }
  }

  const RoadEvent* find(uint8_t type, uint64_t client) const {
    for (const RoadEvent& r : events) {
      if (r.type == type && r.client == client) return &r;
    }
    return nullptr;
  }

  // For a failure's message: what the venue published of one order, and the exchange's
  // own count of it.
  std::string event_types(uint64_t client) const {
    std::string out = "events of the order:";
    for (const RoadEvent& r : events) {
      if (r.client == client) out += " " + std::to_string(r.type);
    }
    return out;
  }
  static std::string exchange_figures(SimThread& exchange) {
    const sim::SimServerStats st = exchange.stats();
    return "; exchange: orders " + std::to_string(st.orders) + ", cancels " +
           std::to_string(st.cancels) + ", rejects " + std::to_string(st.rejects) + ", open " +
           std::to_string(st.open) + ", fills " + std::to_string(st.fills);
  }

  // Orders over REST, the user data stream behind a relay that is cut for cut_ms while
  // the given number of buys fill; then every execution reaches the engine once.
  void user_stream_outage(bool tls, int cut_ms, int orders);

  void send_new(uint64_t client, Side side, int64_t price, int64_t qty, TimeInForce tif) {
    alignas(8) uint8_t buf[kNewOrderBytes] = {};
    auto* c = reinterpret_cast<NewOrderCommand*>(buf);
    c->head.length = kNewOrderBytes;
    c->head.type = kTypeNewOrder;
    c->head.version = kCommandVersion;
    c->head.venue = 0;
    c->head.instrument = 0;
    c->head.time_ns = 1;
    c->client_id = client;
    c->price = price;
    c->qty = qty;
    c->side = static_cast<uint8_t>(side);
    c->order_type = static_cast<uint8_t>(OrderType::Limit);
    c->tif = static_cast<uint8_t>(tif);
    ASSERT_TRUE(orders->try_push(buf));
  }

  void send_cancel(uint64_t client, const std::string& venue_id) {
    alignas(8) uint8_t buf[kCancelBytes] = {};
    auto* c = reinterpret_cast<CancelCommand*>(buf);
    c->head.length = kCancelBytes;
    c->head.type = kTypeCancelOrder;
    c->head.version = kCommandVersion;
    c->head.venue = 0;
    c->head.instrument = 0;
    c->head.time_ns = 1;
    c->client_id = client;
    std::memcpy(c->venue_order_id, venue_id.data(), venue_id.size());
    c->venue_order_id_len = static_cast<uint8_t>(venue_id.size());
    ASSERT_TRUE(orders->try_push(buf));
  }

  net::Reactor reactor;
  std::unique_ptr<MsgRing> md_ring;
  std::unique_ptr<MsgRing> ev_ring;
  std::unique_ptr<MsgRing> orders;
  RingWriter md_w;
  RingWriter ev_w;
  InstrumentIndex symbols;
  std::unique_ptr<InstrumentTable> table;
  std::unique_ptr<BinanceVenue> venue;
  uint64_t md_counts[256] = {};
  bool btc_ticker_seen = false;
  std::vector<RoadEvent> events;
};

TEST_P(SimRoadTest, StartUpToAFillAndACancel) {
  const bool tls = GetParam();
  RoadDir dir;
  SimThread exchange(quiet_road_sim_config(dir, tls));
  ASSERT_TRUE(exchange.ok()) << exchange.error();
  (void)quovix::test::drain_log();

  std::unique_ptr<Venue> v =
      make_binance_spot_venue(VenueId{0}, venue_config(exchange, dir, tls), VenueFactoryContext{});
  venue.reset(static_cast<BinanceVenue*>(v.release()));

  // Start-up against the exchange's REST: symbol rules and the account's rates.
  const VenueOutcome<Nothing> ref = venue->load_reference_data(*table);
  ASSERT_TRUE(ref) << ref.error << "\n" << quovix::test::drain_log();
  EXPECT_EQ(table->instruments[0].tick, kRoadTick);
  EXPECT_EQ(table->instruments[0].lot, kRoadLot);
  EXPECT_EQ(table->instruments[1].tick, kRoadTick);
  const VenueOutcome<std::vector<FeeRow>> fees = venue->fetch_fees(*table);
  ASSERT_TRUE(fees) << fees.error << "\n" << quovix::test::drain_log();
  EXPECT_EQ(fees.value.size(), 2u);

  attach_and_connect();

  // Market data: books and best bid/ask of the generated flow.
  const bool md = run_until(
      [&] {
        return md_counts[static_cast<uint8_t>(EventType::BookSnapshot)] +
                       md_counts[static_cast<uint8_t>(EventType::BookUpdate)] >= 4 &&
               btc_ticker_seen;
      },
      8000);
  ASSERT_TRUE(md) << "book " << md_counts[1] << "+" << md_counts[2] << " top " << md_counts[3]
                  << "\n"
                  << quovix::test::drain_log();
  // The status block: all three links live and both books in sync.
  ASSERT_TRUE(run_until(
      [&] {
        const VenueStatus st = venue->read_status();
        return st.md_state == 2 && st.user_state == 2 && st.order_state == 2 &&
               st.books_synced == 2 && st.books_subscribed == 2;
      },
      4000))
      << quovix::test::drain_log();

  sim::SimServerStats before;
  ASSERT_TRUE(two_sided(exchange, before));
  // A buy crossing the exchange's best ask: acknowledged, then filled.
  const uint64_t taker = 0x0000'0100'0000'0001ull;
  send_new(taker, Side::Buy, before.ask + 50 * kRoadTick, 2 * kRoadLot, TimeInForce::IOC);
  ASSERT_TRUE(run_until([&] { return find(static_cast<uint8_t>(EventType::Fill), taker); }, 4000))
      << quovix::test::drain_log();
  const RoadEvent* ack = find(static_cast<uint8_t>(EventType::OrderAck), taker);
  ASSERT_NE(ack, nullptr);
  EXPECT_FALSE(ack->venue_id.empty());
  const RoadEvent* fill = find(static_cast<uint8_t>(EventType::Fill), taker);
  EXPECT_GT(fill->qty, 0);
  EXPECT_LE(fill->qty, 2 * kRoadLot);
  EXPECT_LE(fill->price, before.ask + 50 * kRoadTick);
  EXPECT_EQ(fill->instrument, 0u);
  // The taker's own trade on the trade stream.
  ASSERT_TRUE(run_until([&] { return md_counts[static_cast<uint8_t>(EventType::Trade)] >= 1; },
                        4000))
      << quovix::test::drain_log();

  // A resting buy far under the bid: acknowledged, then cancelled.
  sim::SimServerStats now;
  ASSERT_TRUE(two_sided(exchange, now));
  const uint64_t maker = 0x0000'0100'0000'0002ull;
  send_new(maker, Side::Buy, now.bid - 500 * kRoadTick, kRoadLot, TimeInForce::GTC);
  ASSERT_TRUE(run_until([&] { return find(static_cast<uint8_t>(EventType::OrderAck), maker); },
                        4000))
      << quovix::test::drain_log();
  send_cancel(maker, find(static_cast<uint8_t>(EventType::OrderAck), maker)->venue_id);
  ASSERT_TRUE(run_until(
      [&] { return find(static_cast<uint8_t>(EventType::OrderCanceled), maker); }, 8000))
      << event_types(maker) << exchange_figures(exchange) << "\n"
      << quovix::test::drain_log();
  EXPECT_EQ(find(static_cast<uint8_t>(EventType::Fill), maker), nullptr);
  EXPECT_EQ(exchange.stats().open, 0u);

  venue->disconnect();
  for (int i = 0; i < 20; ++i) turn();
  const std::string log = quovix::test::drain_log();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_EQ(exchange.stats().bad_signatures + exchange.stats().timestamp_refusals, 0u);
}

// Orders over REST have no order channel: the start-up sweep, which lets the engine send
// orders, comes once the user data stream is live.
TEST_P(SimRoadTest, WithOrdersOverRestTheStartUpSweepFollowsTheUserStream) {
  const bool tls = GetParam();
  RoadDir dir;
  SimThread exchange(road_sim_config(dir, tls));
  ASSERT_TRUE(exchange.ok()) << exchange.error();
  std::unique_ptr<Venue> v = make_binance_spot_venue(
      VenueId{0}, venue_config(exchange, dir, tls, {{"order_api", "rest"}}),
      VenueFactoryContext{});
  venue.reset(static_cast<BinanceVenue*>(v.release()));
  ASSERT_TRUE(venue->load_reference_data(*table)) << quovix::test::drain_log();
  (void)quovix::test::drain_log();
  attach_and_connect();
  std::string log;
  ASSERT_TRUE(run_until(
      [&] {
        log += quovix::test::drain_log();
        return log.find("(start-up sweep)") != std::string::npos;
      },
      8000))
      << log;
  const std::size_t waits = log.find("the start-up sweep waits for the user data stream");
  const std::size_t live = log.find("user channel -> Live");
  ASSERT_NE(waits, std::string::npos) << log;
  ASSERT_NE(live, std::string::npos) << log;
  EXPECT_LT(waits, live);
  EXPECT_LT(live, log.find("(start-up sweep)"));
  EXPECT_EQ(venue->link_reconcile_requests(1), 1u);
}

// The user data stream lost in the middle of a session: the fills of the orders sent while
// it was down reach the engine once it is back (the executions are replayed), so the
// venue's fills, each execution counted once as the engine books it, sum to the
// exchange's position.
void SimRoadTest::user_stream_outage(bool tls, int cut_ms, int orders) {
  RoadDir dir;
  SimThread exchange(road_sim_config(dir, tls));
  ASSERT_TRUE(exchange.ok()) << exchange.error();
  CutRelay relay(tls ? exchange.tls_port() : exchange.port());
  ASSERT_NE(relay.port(), 0);
  // Orders over REST: the only WebSocket API connection is the user data stream's.
  VenueConfig config = venue_config(exchange, dir, tls, {{"order_api", "rest"}});
  config.ws_api_url = std::string(tls ? "wss://" : "ws://") + "127.0.0.1:" +
                      std::to_string(relay.port()) + "/ws-api/v3";
  std::unique_ptr<Venue> v = make_binance_spot_venue(VenueId{0}, config, VenueFactoryContext{});
  venue.reset(static_cast<BinanceVenue*>(v.release()));
  ASSERT_TRUE(venue->load_reference_data(*table)) << quovix::test::drain_log();
  (void)quovix::test::drain_log();
  attach_and_connect();
  std::string log;
  auto drained = [&] {
    log += quovix::test::drain_log();
    return log;
  };
  ASSERT_TRUE(run_until([&] { return drained().find("(start-up sweep)") != std::string::npos; },
                        8000))
      << log;
  ASSERT_TRUE(run_until([&] { return venue->read_status().user_state == 2; }, 4000)) << drained();

  auto fills_sum = [&] {
    int64_t sum = 0;
    std::set<std::string> seen;
    for (const RoadEvent& r : events) {
      if (r.type != static_cast<uint8_t>(EventType::Fill) || r.instrument != 0) continue;
      if (r.execution_id.empty() || seen.insert(r.execution_id).second) sum += r.qty;
    }
    return sum;
  };
  const int64_t start_position = exchange.stats().position;
  uint64_t client = 0x0000'0100'0000'0100ull;
  auto buy_across = [&] {
    sim::SimServerStats now;
    ASSERT_TRUE(two_sided(exchange, now));
    send_new(++client, Side::Buy, now.ask + 50 * kRoadTick, 2 * kRoadLot, TimeInForce::IOC);
    ASSERT_TRUE(run_until(
        [&] { return find(static_cast<uint8_t>(EventType::OrderAck), client) != nullptr; }, 4000))
        << event_types(client) << exchange_figures(exchange) << "\n"
        << drained();
  };
  // One fill seen live, to know the stream carries them.
  buy_across();
  ASSERT_TRUE(run_until([&] { return fills_sum() == exchange.stats().position - start_position; },
                        4000))
      << drained();
  ASSERT_GT(fills_sum(), 0);

  // The stream goes down; the buys fill on the exchange meanwhile.
  const uint64_t trades_before = exchange.stats().fills;
  // The outage lasts until every buy has filled and at least cut_ms have passed, however
  // slow the build.
  const auto cut_at = std::chrono::steady_clock::now();
  relay.cut(600'000);
  ASSERT_TRUE(run_until([&] { return relay.cuts() == 1; }, 1000));
  // An IOC buy meets an empty ask now and then: buys go on until that many have filled.
  for (int sent = 0; exchange.stats().fills - trades_before < static_cast<uint64_t>(orders);
       ++sent) {
    ASSERT_LT(sent, 2 * orders) << "too many buys did not fill";
    buy_across();
    if (HasFatalFailure()) return;
  }
  (void)run_until(
      [&] { return std::chrono::steady_clock::now() >= cut_at + std::chrono::milliseconds(cut_ms); },
      cut_ms);
  relay.release();
  const int64_t bought = exchange.stats().position - start_position;
  ASSERT_GT(bought, 2 * kRoadLot);

  // Back up: every fill the engine was not shown arrives, none twice.
  // The reconnect's back-off has doubled through the outage: up to 30 s after it ends.
  ASSERT_TRUE(run_until([&] { return fills_sum() >= bought; }, 45000))
      << "fills " << fills_sum() << " of " << bought << "\n"
      << drained();
  for (int i = 0; i < 200; ++i) turn();
  EXPECT_EQ(fills_sum(), bought) << drained();
  std::set<std::string> executions;
  for (const RoadEvent& r : events) {
    if (r.type == static_cast<uint8_t>(EventType::Fill) && r.instrument == 0) {
      executions.insert(r.execution_id);
    }
  }
  EXPECT_EQ(executions.size(), exchange.stats().fills) << "each of the account's trades once";
  EXPECT_EQ(exchange.stats().position - start_position, bought);
  EXPECT_GE(venue->link_reconcile_requests(2), 1u) << drained();
  venue->disconnect();
  for (int i = 0; i < 20; ++i) turn();
}


TEST_P(SimRoadTest, FillsMissedWhileTheUserStreamWasDownAreReplayed) {
  user_stream_outage(GetParam(), 1500, 5);
}

// A long outage with many fills: the replay after it books every execution the stream
// did not show, across as many pages as it takes.
class SimOutageRoadTest : public SimRoadTest {};

TEST_P(SimOutageRoadTest, HundredFillsMissedInATenSecondOutageAreEachBookedOnce) {
  user_stream_outage(GetParam(), 10000, 100);
}

INSTANTIATE_TEST_SUITE_P(Links, SimRoadTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("Tls") : std::string("Plain");
                         });
INSTANTIATE_TEST_SUITE_P(Links, SimOutageRoadTest, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("Plain"); });

}  // namespace
}  // namespace quovix::venues::binance
