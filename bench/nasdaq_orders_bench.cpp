// The Nasdaq venue's order path beside its baseline, in one run:
// - drain_commands of 1 and of 64 new orders (limit, good till cancelled, each at its own
//   price): checked, each Enter Order encoded behind its SoupBinTCP header into the OUCH link
//   held for the batch, and the batch written with one flush to a loopback TCP peer that
//   accepted the login and reads and discards what follows;
// - the same Enter Orders built field by field with std::string appends into one buffer and
//   written with one write() to a TCP socket logged in to the same kind of peer.
// The baseline's bytes are checked once against what the peer read from a fresh venue: the
// same packets. Each iteration times only the call (manual time); outside the clock the
// order ring is filled, the peer is waited for until it has read every order written so
// far, and the venue reads what came back (the peer's heartbeats). A venue refuses new orders
// once 57,343 hold UserRefNums and the discarding peer never answers, so the venue is made
// again, logged in and warmed up, untimed, before it gets near that. The benchmark thread is
// pinned to its first allowed CPU and the peer's thread to another one. Two more rows take
// the write away: the venue's encoder alone on the same 64 commands, and the baseline's
// strings built and not written.
// ns/order is the time per order; allocs/order counts operator new calls in the timed calls
// after a warm-up (the venue's path must show 0).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "alloc_counter.hpp"
#include "order_session.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/nasdaq/nasdaq_config.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "quovix/venues/orders/order_command_view.hpp"
#include "venues/nasdaq/nasdaq_venue.hpp"
#include "venues/nasdaq/ouch_messages.hpp"

namespace {

namespace qn = quovix::venues::nasdaq;
namespace qv = quovix::venues;

using quovix::bench::report_per_item;
using quovix::bench::time_each;
using quovix::bench::TimedCounts;

constexpr int kBatch = 64;
constexpr std::string_view kSymbol = "AAPL";
constexpr int64_t kBasePrice = 10'000'000'000;  // 100.00
constexpr int64_t kPriceStep = 1'000'000;       // 0.01
constexpr int64_t kShares = 100;
// Well below the venue's limit of 57,343: the venue is made again before a batch would
// take more UserRefNums than this.
constexpr uint64_t kRefsBeforeRemake = 49'152;
constexpr auto kWait = std::chrono::seconds(5);
constexpr std::string_view kSession = "BENCH00001";

using Clock = std::chrono::steady_clock;

// ---- CPUs ----

std::array<int, 2> pick_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::array<int, 2> out{-1, -1};
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (out[0] < 0) out[0] = c;
    out[1] = c;  // the last allowed one: the farthest from the first on most machines
  }
  if (out[1] == out[0]) out[1] = -1;
  return out;
}

bool pin_self(int cpu) {
  if (cpu < 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

// Pins the calling thread for one benchmark run; restores its mask afterwards.
struct PinFor {
  cpu_set_t old{};
  bool saved = false;
  explicit PinFor(int cpu) {
    saved = pthread_getaffinity_np(pthread_self(), sizeof old, &old) == 0;
    (void)pin_self(cpu);
  }
  ~PinFor() {
    if (saved) pthread_setaffinity_np(pthread_self(), sizeof old, &old);
  }
  PinFor(const PinFor&) = delete;
  PinFor& operator=(const PinFor&) = delete;
};

uint16_t free_udp_port() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  (void)::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  (void)::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(s);
  return ntohs(sa.sin_port);
}

// ---- the peer ----

// A SoupBinTCP server on 127.0.0.1 serving one connection after another on its own thread:
// answers the Login Request with a Login Accepted, sends a Server Heartbeat every second,
// and counts the Unsequenced Data packets it reads, keeping the first kBatch of its life
// for the byte check. Nothing it does after construction allocates: the allocation counter
// is the whole process's.
class DiscardPeer {
 public:
  static constexpr std::size_t kKeptBytes = 96;

  explicit DiscardPeer(int cpu) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    (void)::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, cpu] {
      (void)pin_self(cpu);
      run();
    });
  }
  ~DiscardPeer() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  DiscardPeer(const DiscardPeer&) = delete;
  DiscardPeer& operator=(const DiscardPeer&) = delete;

  uint16_t port() const noexcept { return port_; }
  uint64_t orders() const noexcept { return orders_.load(std::memory_order_acquire); }
  uint64_t logins() const noexcept { return logins_.load(std::memory_order_acquire); }
  // The first kBatch packets read, each whole (header included); valid once orders() has
  // reached kBatch.
  std::string kept() const {
    std::string out;
    for (int i = 0; i < kBatch; ++i) out.append(kept_[i].data(), kept_len_[i]);
    return out;
  }

 private:
  void run() {
    while (!stop_.load(std::memory_order_acquire)) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    std::size_t have = 0;
    auto last_beat = Clock::now();
    while (!stop_.load(std::memory_order_acquire)) {
      if (Clock::now() - last_beat >= std::chrono::seconds(1)) {
        static constexpr char kBeat[3] = {0, 1, 'H'};
        if (::send(fd, kBeat, sizeof kBeat, MSG_NOSIGNAL) != 3) return;
        last_beat = Clock::now();
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf_.data() + have, buf_.size() - have, 0);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      std::size_t at = 0;
      while (have - at >= 3) {
        const std::size_t len = (std::size_t{buf_[at]} << 8 | buf_[at + 1]) + 2;
        if (have - at < len) break;
        if (!take(fd, buf_.data() + at, len)) return;
        at += len;
      }
      std::memmove(buf_.data(), buf_.data() + at, have - at);
      have -= at;
      if (have == buf_.size()) return;  // a packet longer than any SoupBinTCP one
    }
  }

  bool take(int fd, const uint8_t* packet, std::size_t len) {
    switch (packet[2]) {
      case 'L': {
        // Login Accepted: session (10), next sequence (20, blank-padded).
        char reply[33];
        reply[0] = 0;
        reply[1] = 31;
        reply[2] = 'A';
        std::memcpy(reply + 3, kSession.data(), 10);
        std::memset(reply + 13, ' ', 20);
        reply[32] = '1';
        if (::send(fd, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) {
          return false;
        }
        logins_.fetch_add(1, std::memory_order_release);
        return true;
      }
      case 'U': {
        const uint64_t i = orders_.load(std::memory_order_relaxed);
        if (i < static_cast<uint64_t>(kBatch) && len <= kKeptBytes) {
          std::memcpy(kept_[i].data(), packet, len);
          kept_len_[i] = len;
        }
        orders_.store(i + 1, std::memory_order_release);
        return true;
      }
      case 'O':
        return false;  // logout: the connection ends
      default:
        return true;  // client heartbeats
    }
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> orders_{0};
  std::atomic<uint64_t> logins_{0};
  std::array<uint8_t, 1 << 16> buf_{};
  std::array<std::array<char, kKeptBytes>, kBatch> kept_{};
  std::array<std::size_t, kBatch> kept_len_{};
  std::thread thread_;
};

// Polls step() until done() or the deadline.
template <class Done, class Step>
bool wait_for(Done&& done, Step&& step) {
  const auto end = Clock::now() + kWait;
  while (!done()) {
    if (Clock::now() > end) return false;
    step();
  }
  return true;
}

// ---- the orders ----

// New order id: limit, good till cancelled, buy, 100 shares, its price stepped by the id.
qv::NewOrderCommand new_order(uint64_t id) {
  qv::NewOrderCommand c{};
  c.head.length = qv::kNewOrderBytes;
  c.head.type = qv::kTypeNewOrder;
  c.head.version = qv::kCommandVersion;
  c.head.instrument = 0;
  c.head.origin_stamp = 1;
  c.client_id = id;
  c.price = kBasePrice + static_cast<int64_t>(id % kBatch) * kPriceStep;
  c.qty = kShares * qn::kShareUnits;
  c.side = 0;
  c.order_type = 0;
  c.tif = 0;
  return c;
}

// ---- the venue ----

// The venue with order entry to the peer, logged in: AAPL as instrument 0 (tick 0.01, whole
// shares), its event, market-data and order rings, and a reactor the link runs on. The
// receive side joins a local unicast port nobody sends to.
struct VenueRig {
  std::unique_ptr<quovix::InstrumentTable> table = std::make_unique<quovix::InstrumentTable>();
  quovix::InstrumentIndex symbols;
  std::unique_ptr<quovix::MsgRing> events = quovix::make_msg_ring(std::size_t{1} << 16);
  std::unique_ptr<quovix::MsgRing> md = quovix::make_msg_ring(std::size_t{1} << 16);
  std::unique_ptr<quovix::MsgRing> orders = quovix::make_msg_ring(std::size_t{1} << 16);
  quovix::RingWriter ev_w;
  quovix::RingWriter md_w;
  quovix::net::Reactor reactor{quovix::net::ReactorBackend::epoll};
  std::unique_ptr<qn::NasdaqItchVenue> venue;
  DiscardPeer& peer;
  uint64_t next_id = 1;
  uint64_t written = 0;  // orders the peer must have read
  uint64_t news = 0;     // of the venues made before the current one
  uint64_t refused = 0;  // order rejects seen on the event ring
  uint64_t remakes = 0;
  uint64_t warm_orders = 0;  // written outside the timed calls

  explicit VenueRig(DiscardPeer& p) : peer(p) {
    ev_w.ring = events.get();
    md_w.ring = md.get();
    quovix::Instrument& in =
        quovix::bench::bench_perpetual(*table, symbols, kSymbol, kPriceStep, qn::kShareUnits);
    in.asset_class = quovix::AssetClass::Equity;
  }
  ~VenueRig() { close(); }
  VenueRig(const VenueRig&) = delete;
  VenueRig& operator=(const VenueRig&) = delete;

  bool open() {
    qn::NasdaqItchVenueConfig c;
    c.name = "nq";
    c.lines[0].group = "127.0.0.1";
    c.lines[0].port = free_udp_port();
    c.recovery_buffer_packets = 1024;
    c.max_orders = 65'536;
    c.order_entry_ouch = true;
    c.ouch_url = "127.0.0.1:" + std::to_string(peer.port());
    venue = std::make_unique<qn::NasdaqItchVenue>(quovix::VenueId{0}, std::move(c), false);
    if (!venue->load_reference_data(*table).ok) return false;
    venue->attach(&symbols, table.get(), &md_w, &ev_w, orders.get());
    const uint32_t ids[] = {0};
    venue->subscribe(ids, 1);
    venue->connect(reactor);
    return wait_for([&] { return venue->order_session_up(); }, [&] { pump(); });
  }
  void close() {
    if (venue == nullptr) return;
    news += venue->ouch_counters().news;
    venue->disconnect();
    venue.reset();
  }
  // A venue like new, logged in and past its first batch, before the current one would
  // take too many UserRefNums.
  bool remake_if_full(int n) {
    if (venue->ouch_encoder()->refs().size() + static_cast<uint64_t>(n) <= kRefsBeforeRemake) {
      return true;
    }
    close();
    ++remakes;
    return open() && warm(n);
  }
  bool warm(int n) {
    warm_orders += static_cast<uint64_t>(n);
    push(n);
    venue->drain_commands();
    return settle();
  }

  void push(int n) {
    for (int i = 0; i < n; ++i) {
      const qv::NewOrderCommand c = new_order(next_id++);
      (void)orders->try_push(&c);
    }
    written += static_cast<uint64_t>(n);
  }
  // The link's reactor, the venue's timers, and the rings emptied (rejects counted).
  void pump() {
    (void)reactor.poll(0);
    venue->poll();
    while (const uint8_t* e = events->front()) {
      if (e[4] == static_cast<uint8_t>(quovix::EventType::OrderReject)) ++refused;
      events->pop();
    }
    while (md->front() != nullptr) md->pop();
  }
  // Until the peer has read every order written so far.
  bool settle() {
    return wait_for([&] { return peer.orders() >= written; }, [&] { pump(); });
  }
  uint64_t all_news() const { return news + (venue ? venue->ouch_counters().news : 0); }
};

void BM_NasdaqDrain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::array<int, 2> cpus = pick_cpus();
  PinFor pin(cpus[0]);
  DiscardPeer peer(cpus[1]);
  VenueRig rig(peer);
  if (peer.port() == 0 || !rig.open()) {
    state.SkipWithError("the venue did not log in to the peer");
    return;
  }
  if (!rig.warm(n)) {
    state.SkipWithError("the peer did not read the warm-up batch");
    return;
  }
  const uint64_t news0 = rig.all_news();
  const uint64_t written0 = rig.written;
  const uint64_t warm0 = rig.warm_orders;
  bool ok = true;
  const TimedCounts timed = time_each(
      state, nullptr,
      [&] {
        ok = ok && rig.remake_if_full(n);
        if (ok) rig.push(n);
      },
      [&] {
        if (ok) rig.venue->drain_commands();
      },
      [&] { ok = ok && rig.settle(); });
  if (!ok) {
    state.SkipWithError("the venue could not be made again, or the peer fell behind");
    return;
  }
  const uint64_t sent = static_cast<uint64_t>(state.iterations()) * static_cast<uint64_t>(n);
  const uint64_t warmed = rig.warm_orders - warm0;
  if (rig.refused != 0 || rig.all_news() - news0 != sent + warmed ||
      rig.written - written0 != sent + warmed) {
    state.SkipWithError("an order was refused or not written");
    return;
  }
  if (timed.allocs != 0) state.SkipWithError("the venue's order path allocated");
  state.counters["remakes"] = static_cast<double>(rig.remakes);
  report_per_item(state, n, timed.allocs, ~uint64_t{0}, "order");
}
BENCHMARK(BM_NasdaqDrain)->Arg(1)->Arg(kBatch)->UseManualTime();

// ---- the baseline ----

void append_be(std::string& s, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The Enter Order packets of the usual hand-written encoder: each message a std::string of
// appended fields, wrapped in its SoupBinTCP header and appended to the batch.
struct StringEncoder {
  uint32_t next_ref = 1;

  std::string clordid(uint64_t id) const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "qv";
    for (int shift = 44; shift >= 0; shift -= 4) out += kHex[(id >> shift) & 15];
    return out;
  }
  std::string enter_order(const qv::NewOrderCommand& c) {
    std::string symbol(kSymbol);
    symbol.resize(8, ' ');
    std::string m;
    m += 'O';
    append_be(m, next_ref++, 4);
    m += c.side != 0 ? 'S' : 'B';
    append_be(m, static_cast<uint64_t>(c.qty / qn::kShareUnits), 4);
    m += symbol;
    append_be(m, static_cast<uint64_t>(c.price / qn::kPriceStep), 8);
    m += c.tif == 1 || c.tif == 2 ? '3' : '0';
    m += "YPNN";  // display, capacity, intermarket sweep, cross type
    m += clordid(c.client_id);
    append_be(m, 0, 2);  // no appendage
    return m;
  }
  void add(std::string& batch, const qv::NewOrderCommand& c) {
    const std::string m = enter_order(c);
    std::string packet;
    append_be(packet, m.size() + 1, 2);
    packet += 'U';
    packet += m;
    batch += packet;
  }
};

// A non-blocking TCP socket with TCP_NODELAY (as the venue's link opens it), logged in to
// the peer by a hand-written Login Request.
struct PlainClient {
  int fd = -1;
  explicit PlainClient(const DiscardPeer& peer) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(peer.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close_fd();
      return;
    }
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string login;
    append_be(login, 47, 2);
    login += 'L';
    login += "qvouch";
    login += "keld      ";
    login += std::string(10, ' ');
    login += std::string(19, ' ') + "1";
    if (::write(fd, login.data(), login.size()) != static_cast<ssize_t>(login.size())) {
      close_fd();
      return;
    }
    char reply[33];
    std::size_t got = 0;
    while (got < sizeof reply) {
      const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) {
        close_fd();
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    if (reply[2] != 'A') {
      close_fd();
      return;
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~PlainClient() { close_fd(); }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;
  void close_fd() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // The peer's heartbeats, read and dropped.
  void drain() const {
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
};

// What the peer read from a fresh venue's first batch of 64: its packets, whole.
std::string venue_batch_bytes() {
  DiscardPeer peer(-1);
  VenueRig rig(peer);
  if (peer.port() == 0 || !rig.open() || !rig.warm(kBatch)) return {};
  return peer.kept();
}

bool same_as_venue() {
  const std::string venue = venue_batch_bytes();
  StringEncoder enc;
  std::string ours;
  for (int i = 1; i <= kBatch; ++i) enc.add(ours, new_order(static_cast<uint64_t>(i)));
  return !venue.empty() && ours == venue;
}

void BM_NasdaqStrings(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!same_as_venue()) {
    state.SkipWithError("the baseline's packets differ from the venue's");
    return;
  }
  const std::array<int, 2> cpus = pick_cpus();
  PinFor pin(cpus[0]);
  DiscardPeer peer(cpus[1]);
  PlainClient client(peer);
  if (peer.port() == 0 || client.fd < 0) {
    state.SkipWithError("the baseline's socket did not log in to the peer");
    return;
  }
  StringEncoder enc;
  std::array<qv::NewOrderCommand, kBatch> commands{};
  uint64_t next_id = 1;
  uint64_t written = 0;
  bool ok = true;
  const auto fill = [&] {
    for (int i = 0; i < n; ++i) commands[static_cast<std::size_t>(i)] = new_order(next_id++);
  };
  const auto send = [&] {
    std::string batch;
    for (int i = 0; i < n; ++i) enc.add(batch, commands[static_cast<std::size_t>(i)]);
    ok = ::write(client.fd, batch.data(), batch.size()) == static_cast<ssize_t>(batch.size()) && ok;
  };
  const auto settle = [&] {
    written += static_cast<uint64_t>(n);
    ok = wait_for([&] { return peer.orders() >= written; }, [&] { client.drain(); }) && ok;
  };
  fill();  // warm-up
  send();
  settle();
  const TimedCounts timed = time_each(state, nullptr, fill, send, settle);
  if (!ok) {
    state.SkipWithError("a write was short, or the peer fell behind");
    return;
  }
  report_per_item(state, n, timed.allocs, ~uint64_t{0}, "order");
}
BENCHMARK(BM_NasdaqStrings)->Arg(1)->Arg(kBatch)->UseManualTime();

// ---- the encoding alone, without the write ----

// The venue's encoder on the same 64 commands, each packet written after the one before
// (as the held link queues them); the UserRefNums given back between iterations, untimed.
void BM_NasdaqEncodeOnly(benchmark::State& state) {
  qn::OuchEncoder enc;
  (void)enc.symbols().bind(kSymbol.data(), kSymbol.size(), 0);
  std::array<qv::OrderCommand, kBatch> commands{};
  std::array<qv::OrderCommandView, kBatch> views{};
  std::array<uint32_t, kBatch> refs{};
  auto out = std::make_unique<uint8_t[]>(kBatch * qn::kOuchMaxPacket);
  uint64_t next_id = 1;
  bool ok = true;
  const auto fill = [&] {
    for (std::size_t i = 0; i < kBatch; ++i) {
      const qv::NewOrderCommand c = new_order(next_id++);
      std::memcpy(&commands[i], &c, sizeof c);
      ok = qv::view_order_command(commands[i], views[i]) && ok;
    }
  };
  const auto encode = [&] {
    std::size_t at = 0;
    for (std::size_t i = 0; i < kBatch; ++i) {
      const qn::OuchEncoded e = enc.encode(views[i], 0, out.get() + at);
      refs[i] = e.user_ref_num;
      at += e.length;
      ok = e.ok() && ok;
    }
    benchmark::DoNotOptimize(out.get());
  };
  const auto give_back = [&] {
    for (const uint32_t r : refs) enc.refs().remove_ref(r);
  };
  fill();  // warm-up
  encode();
  give_back();
  const TimedCounts timed = time_each(state, nullptr, fill, encode, give_back);
  if (!ok) state.SkipWithError("a command was not encoded");
  report_per_item(state, kBatch, timed.allocs, ~uint64_t{0}, "order");
}
BENCHMARK(BM_NasdaqEncodeOnly)->UseManualTime();

// The baseline's batch of 64 built, not written.
void BM_NasdaqStringsBuildOnly(benchmark::State& state) {
  StringEncoder enc;
  std::array<qv::NewOrderCommand, kBatch> commands{};
  uint64_t next_id = 1;
  std::size_t bytes = 0;
  const auto fill = [&] {
    for (qv::NewOrderCommand& c : commands) c = new_order(next_id++);
  };
  const auto build = [&] {
    std::string batch;
    for (const qv::NewOrderCommand& c : commands) enc.add(batch, c);
    bytes += batch.size();
    benchmark::DoNotOptimize(batch.data());
  };
  fill();  // warm-up
  build();
  const TimedCounts timed = time_each(state, nullptr, fill, build, [] {});
  benchmark::DoNotOptimize(bytes);
  report_per_item(state, kBatch, timed.allocs, ~uint64_t{0}, "order");
}
BENCHMARK(BM_NasdaqStringsBuildOnly)->UseManualTime();

}  // namespace
