// WebSocket frame handling and the keep-alive HTTP client beside their baselines:
// - parsing a stream of 256 unmasked text frames of 200-500 bytes as a client receives them
//   (header checks and UTF-8 validation of every message) against a minimal decode with the
//   same checks and simdjson's validator (the baseline), and against Boost.Beast's client
//   websocket::stream reading the same bytes from its in-memory test stream (weaker: it
//   copies each message out and dispatches through asio);
// - the session's frame reader (fragment bookkeeping as well) over the same stream;
// - building a masked 300-byte text frame into the send buffer against Beast's client
//   write of the same payload into its test stream;
// - one keep-alive GET request to response round trip on loopback TCP through HttpClient
//   and the reactor, against a blocking send/recv client on the same kind of socket (the
//   floor), both talking to the same small blocking server.
// allocs/iter counts operator new calls: our frame paths must show 0.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <simdjson.h>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "paired_bench.hpp"
#include "quovix/net/byte_buffer.hpp"
#include "quovix/net/endpoint.hpp"
#include "quovix/net/http_client.hpp"
#include "quovix/net/http_request.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/socket.hpp"
#include "quovix/net/ws_client.hpp"
#include "quovix/net/ws_codec.hpp"


namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace qn = quovix::net;

constexpr int kFrames = 256;

// JSON-like trade messages of 200 to 500 bytes, fixed seed.
std::vector<std::string> messages() {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> len(200, 500);
  std::vector<std::string> out;
  for (int i = 0; i < kFrames; ++i) {
    std::string m = "{\"e\":\"trade\",\"s\":\"BTCUSDT\",\"t\":" + std::to_string(1000000 + i) + ",\"p\":\"65000.01\",\"q\":\"";
    const std::size_t n = static_cast<std::size_t>(len(rng));
    while (m.size() + 2 < n) m.push_back(static_cast<char>('0' + rng() % 10));
    m += "\"}";
    out.push_back(std::move(m));
  }
  return out;
}

// The messages as one stream of unmasked server frames.
const std::string& server_stream() {
  static const std::string bytes = [] {
    std::string s;
    for (const std::string& m : messages()) {
      s.push_back(static_cast<char>(0x81));
      if (m.size() <= 125) {
        s.push_back(static_cast<char>(m.size()));
      } else {
        s.push_back(static_cast<char>(126));
        s.push_back(static_cast<char>(m.size() >> 8));
        s.push_back(static_cast<char>(m.size() & 0xFF));
      }
      s += m;
    }
    return s;
  }();
  return bytes;
}

// One receive buffer for every parser of the stream: the copy into it then costs the same
// for each, whatever the source and destination addresses.
qn::ByteBuffer& receive_buffer() {
  static qn::ByteBuffer rx = [] {
    qn::ByteBuffer b;
    b.init_padded(server_stream().size());
    return b;
  }();
  return rx;
}

void set_rates(benchmark::State& state, uint64_t allocs) {
  const auto frames = static_cast<int64_t>(state.iterations()) * kFrames;
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(server_stream().size()));
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

// ---- Frame parsing ----------------------------------------------------------------------

// What the session does per received read: the bytes land in the receive buffer, then each
// frame's header is checked and each text message validated where it lies. One call is
// the whole stream; false when a frame stops it early.
struct QuovixParseStep {
  const std::string* bytes = &server_stream();
  qn::ByteBuffer* rx = &receive_buffer();
  bool operator()() const {
    std::memcpy(rx->data, bytes->data(), bytes->size());
    rx->read = 0;
    rx->write = bytes->size();
    int delivered = 0;
    uint64_t sum = 0;
    while (rx->unread() != 0) {
      const qn::WsFrameHeader h = qn::parse_ws_frame_header(rx->read_ptr(), rx->unread(), false, 1 << 20);
      if (h.status != qn::WsFrameHeader::Complete || h.frame_size() > rx->unread()) break;
      const char* payload = rx->read_ptr() + h.header_size;
      if (h.opcode == qn::kWsText && !qn::valid_utf8(payload, h.payload_len)) break;
      sum += h.payload_len;
      ++delivered;
      rx->read += h.frame_size();
    }
    benchmark::DoNotOptimize(sum);
    return delivered == kFrames;
  }
};

// What a strong engineer writes instead: the header decoded in one pass (FIN, RSV, opcode,
// the 7/16/64-bit length forms, the MASK bit) and each text payload handed to simdjson
// where it lies. It refuses what parse_ws_frame_header and the UTF-8 test refuse, no more:
// a reserved opcode, a length form that is not minimal or a 64-bit length from 2^63, an RSV
// bit, a masked frame (frames from a server are never masked), a control frame without FIN
// or above 125 bytes, a data frame above the message limit, a text payload not UTF-8.
// Fragment sequencing is left out on both sides. The bytes land in the same receive
// buffer first, as they do for ours.
struct MinimalDecodeStep {
  const std::string* bytes = &server_stream();
  qn::ByteBuffer* rx = &receive_buffer();
  bool operator()() const {
    constexpr uint64_t kMaxData = 1 << 20;
    std::memcpy(rx->data, bytes->data(), bytes->size());
    const auto* p = reinterpret_cast<const unsigned char*>(rx->data);
    const unsigned char* const end = p + bytes->size();
    int delivered = 0;
    uint64_t sum = 0;
    while (end - p >= 2) {
      const unsigned b0 = p[0];
      const unsigned b1 = p[1];
      const unsigned op = b0 & 0x0F;
      if ((b0 & 0x70) != 0 || (b1 & 0x80) != 0 || (op & 7) > 2) break;
      const auto avail = static_cast<uint64_t>(end - p);
      uint64_t len = b1 & 0x7F;
      uint64_t head = 2;
      if (len == 126) {
        if (avail < 4) break;
        len = (uint64_t{p[2]} << 8) | p[3];
        if (len < 126) break;
        head = 4;
      } else if (len == 127) {
        if (avail < 10) break;
        uint64_t be;
        std::memcpy(&be, p + 2, sizeof be);
        len = __builtin_bswap64(be);
        if (len < 65536 || (len >> 63) != 0) break;
        head = 10;
      }
      if ((op & 8) != 0 ? ((b0 & 0x80) == 0 || len > 125) : len > kMaxData) break;
      if (len > avail - head) break;
      const char* payload = reinterpret_cast<const char*>(p + head);
      if (op == 1 && !simdjson::validate_utf8(payload, len)) break;
      sum += len;
      ++delivered;
      p += head + len;
    }
    benchmark::DoNotOptimize(sum);
    return delivered == kFrames;
  }
};

// A parse step timed alone, its allocations counted per pass.
template <class Step>
void run_parse(benchmark::State& state, const char* stopped) {
  Step step;
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t a0 = quovix::bench::allocations();
    const bool ok = step();
    allocs += quovix::bench::allocations() - a0;
    if (!ok) state.SkipWithError(stopped);
  }
  set_rates(state, allocs);
}

void BM_ParseFrames_Quovix(benchmark::State& state) {
  run_parse<QuovixParseStep>(state, "parse stopped early");
}
BENCHMARK(BM_ParseFrames_Quovix);

void BM_ParseFrames_MinimalDecode(benchmark::State& state) {
  run_parse<MinimalDecodeStep>(state, "decode stopped early");
}
BENCHMARK(BM_ParseFrames_MinimalDecode);

// Ours and the minimal decode over the same receive buffer, one stream a call each.
void BM_PairedParseFrames(benchmark::State& state) {
  QuovixParseStep ours;
  MinimalDecodeStep base;
  quovix::bench::run_paired(state, ours, base);
}
BENCHMARK(BM_PairedParseFrames);

// The session's reader adds fragment bookkeeping on top of the codec.
void BM_ReadMessages_Session(benchmark::State& state) {
  const std::string& bytes = server_stream();
  qn::ByteBuffer rx;
  rx.init_padded(bytes.size());
  qn::WsReader reader;
  reader.max_message = 1 << 20;
  reader.check_utf8 = true;
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t a0 = quovix::bench::allocations();
    std::memcpy(rx.data, bytes.data(), bytes.size());  // what the socket read does
    rx.read = 0;
    rx.write = bytes.size();
    int delivered = 0;
    uint64_t sum = 0;
    for (;;) {
      const qn::WsReadEvent ev = reader.next(rx);
      if (ev.kind != qn::WsReadEvent::Message) break;
      sum += ev.len;
      ++delivered;
    }
    allocs += quovix::bench::allocations() - a0;
    if (delivered != kFrames) state.SkipWithError("reader stopped early");
    benchmark::DoNotOptimize(sum);
  }
  set_rates(state, allocs);
}
BENCHMARK(BM_ReadMessages_Session);

// A client-role Beast stream over its test stream, opened by a real handshake.
struct BeastClient {
  asio::io_context ioc;
  beast::test::stream remote{ioc};
  beast::websocket::stream<beast::test::stream> ws{ioc};
  bool open = false;

  BeastClient() {
    ws.next_layer().connect(remote);
    ws.secure_prng(false);
    ws.read_message_max(1 << 20);
    beast::error_code result = asio::error::would_block;
    ws.async_handshake("localhost", "/", [&](beast::error_code ec) { result = ec; });
    ioc.poll();
    // The request is in the remote's input: answer it with the matching accept value.
    const std::string request(remote.str());
    const std::size_t at = request.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return;
    char accept[qn::kWsAcceptLength];
    qn::ws_accept_key(std::span<const char, qn::kWsKeyLength>(request.data() + at + 19, qn::kWsKeyLength),
                      std::span<char, qn::kWsAcceptLength>(accept, qn::kWsAcceptLength));
    remote.clear();
    const std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + std::string(accept, sizeof accept) + "\r\n\r\n";
    asio::write(remote, asio::buffer(response));
    ioc.restart();
    ioc.poll();
    open = !result && ws.is_open();
  }
};

void BM_ParseFrames_Beast(benchmark::State& state) {
  const std::string& bytes = server_stream();
  BeastClient c;
  if (!c.open) {
    state.SkipWithError("Beast handshake failed");
    return;
  }
  beast::flat_buffer buffer;
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t a0 = quovix::bench::allocations();
    c.ws.next_layer().append(beast::string_view(bytes.data(), bytes.size()));
    int delivered = 0;
    uint64_t sum = 0;
    beast::error_code ec;
    for (int i = 0; i < kFrames; ++i) {
      sum += c.ws.read(buffer, ec);
      if (ec) break;
      buffer.consume(buffer.size());
      ++delivered;
    }
    allocs += quovix::bench::allocations() - a0;
    if (delivered != kFrames) state.SkipWithError("Beast read stopped early");
    benchmark::DoNotOptimize(sum);
  }
  set_rates(state, allocs);
}
BENCHMARK(BM_ParseFrames_Beast);

// ---- Building a 300-byte frame ------------------------------------------------------------

const std::string& payload300() {
  static const std::string p = messages()[0].substr(0, 200) + std::string(100, 'x');
  return p;
}

void BM_Send300_Quovix(benchmark::State& state) {
  const std::string& p = payload300();
  qn::ByteBuffer tx;
  tx.init(64 * 1024);
  uint64_t mask_state = 0;
  qn::seed_mask_rng(mask_state);
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t a0 = quovix::bench::allocations();
    if (tx.space() < 400) tx.read = tx.write = 0;  // what a completed flush leaves
    const bool ok = qn::write_ws_frame(tx, qn::kWsText, p.data(), p.size(), qn::ws_mask_key(qn::next_ws_mask(mask_state)));
    allocs += quovix::bench::allocations() - a0;
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Send300_Quovix);

void BM_Send300_Beast(benchmark::State& state) {
  const std::string& p = payload300();
  BeastClient c;
  if (!c.open) {
    state.SkipWithError("Beast handshake failed");
    return;
  }
  c.ws.text(true);
  int n = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t a0 = quovix::bench::allocations();
    beast::error_code ec;
    c.ws.write(asio::buffer(p), ec);
    allocs += quovix::bench::allocations() - a0;
    if (ec) state.SkipWithError("Beast write failed");
    if (++n == 128) {  // the peer's input grows otherwise
      c.remote.clear();
      n = 0;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Send300_Beast);

// ---- Keep-alive HTTP round trip -------------------------------------------------------------

constexpr std::string_view kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 28\r\n\r\n"
    "{\"serverTime\":1718000000000}";

// Blocking server on 127.0.0.1: one connection at a time, a fixed response to every request.
class LoopbackServer {
 public:
  LoopbackServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackServer() {
    stop_.store(true);
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stop_.load()) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      serve(fd);
      ::close(fd);
    }
  }
  // Requests carry no body: each ends at its blank line.
  void serve(int fd) {
    char buf[4096];
    std::string pending;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 0) {
        if (stop_.load()) return;
        continue;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        pending.erase(0, end + 4);
        if (::send(fd, kResponse.data(), kResponse.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kResponse.size())) return;
      }
    }
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_HttpRoundTrip_Quovix(benchmark::State& state) {
  LoopbackServer server;
  const auto ep = qn::parse_address("127.0.0.1", server.port());
  if (server.port() == 0 || !ep) {
    state.SkipWithError("no loopback server");
    return;
  }
  qn::Reactor reactor(qn::ReactorBackend::epoll);
  qn::PlainStream s;
  if (s.connect(*ep, nullptr) == qn::PlainStream::kFailed) {
    state.SkipWithError("connect failed");
    return;
  }
  s.set_nodelay();
  qn::PlainHttpClient client(reactor, std::move(s), "127.0.0.1", server.port(), 1 << 20, 256 << 10, 5000, 8);
  client.start();
  uint64_t done = 0;
  for (auto _ : state) {
    const uint64_t want = done + 1;
    client.enqueue("GET", "/api/v3/time", "", "", [&](const qn::HttpResponse& r) {
      if (r.status == 200) ++done;
    });
    while (done < want && client.state() != qn::PlainHttpClient::State::Failed) reactor.poll(100);
    if (done < want) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(done));
}
BENCHMARK(BM_HttpRoundTrip_Quovix)->UseRealTime();

void BM_HttpRoundTrip_BlockingFloor(benchmark::State& state) {
  LoopbackServer server;
  const auto ep = qn::parse_address("127.0.0.1", server.port());
  if (server.port() == 0 || !ep) {
    state.SkipWithError("no loopback server");
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, ep->sockaddr_ptr(), ep->len) != 0) {
    ::close(fd);
    state.SkipWithError("connect failed");
    return;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string request;
  qn::write_http_request(request, "GET", "/api/v3/time", "", "", "127.0.0.1", server.port(), false);
  char buf[4096];
  for (auto _ : state) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("send failed");
      break;
    }
    std::size_t got = 0;
    while (got < kResponse.size()) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != kResponse.size()) {
      state.SkipWithError("short response");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HttpRoundTrip_BlockingFloor)->UseRealTime();

}  // namespace
