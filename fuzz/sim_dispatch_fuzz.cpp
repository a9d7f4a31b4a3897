// The simulated exchange's request handling end to end, in process: HTTP request streams
// cut into requests as its connections cut them (the connection itself needs a socket,
// so the harness frames with the same head parser and hands each request to the route's
// dispatch), WebSocket byte streams through the server's frame reader into the session
// handler, and REST and WebSocket API requests the harness may sign with the account's
// secret. Every answer is one of the exchange's answers: valid JSON, a success or a 4xx
// with {"code","msg"}; a signed endpoint never succeeds unsigned; a request the harness
// signed is never refused for its signature. Streams give the same requests and frames
// whether they arrive whole or cut at arbitrary points.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "fuzz_support.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/byte_buffer.hpp"
#include "quovix/net/hmac.hpp"
#include "sim/server/sim_exchange_impl.hpp"
#include "sim/server/ws_frame_reader.hpp"
#include "sim/server/ws_server.hpp"

using namespace quovix;
using namespace quovix::sim::server;

namespace {

constexpr std::string_view kKey = "fuzzkey";
constexpr std::string_view kSecret = "fuzzsecret";
// Inputs served by one exchange before a fresh one: its order pool is costly to make,
// and orders and trades pile up.
constexpr int kInputsPerExchange = 512;

SimConfig dispatch_config() {
  SimConfig c;
  c.port = -1;
  c.tls_port = -1;
  c.api_key = std::string(kKey);
  c.api_secret = std::string(kSecret);
  c.instruments.push_back({"BTCUSDT", "BTC", "USDT", 1'000'000, 1'000, 0, 0, 0, 0, 6'000'000'000'000});
  c.instruments.push_back({"ETHUSDT", "ETH", "USDT", 1'000'000, 100'000, 0, 0, 0, 0, 300'000'000'000});
  c.balances = {{"BTC", 10'000'000'000}, {"ETH", 10'000'000'000}, {"USDT", 10'000'000'000'000}};
  c.generator.enabled = false;
  c.start_time_ms = 1'700'000'000'000;
  return c;
}

std::unique_ptr<SimExchangeServer::Impl>& exchange_slot() {
  static std::unique_ptr<SimExchangeServer::Impl> slot;
  return slot;
}

SimExchangeServer::Impl& exchange() {
  static int served = 0;
  auto& slot = exchange_slot();
  if (!slot || ++served >= kInputsPerExchange) {
    slot.reset();
    slot = std::make_unique<SimExchangeServer::Impl>(dispatch_config());
    served = 0;
  }
  // Each input starts with a fresh weight minute, so the early refusals stay rare.
  slot->weight_window_start = -1;
  slot->weight_used = 0;
  return *slot;
}

simdjson::dom::parser& json() {
  static simdjson::dom::parser p;
  return p;
}

// {"code":<negative>,"msg":"..."} with nothing else but an optional "data".
void check_error_object(simdjson::dom::element e) {
  simdjson::dom::object o;
  QUOVIX_FUZZ_CHECK(e.get_object().get(o) == simdjson::SUCCESS);
  int64_t code = 0;
  QUOVIX_FUZZ_CHECK(o["code"].get_int64().get(code) == simdjson::SUCCESS);
  QUOVIX_FUZZ_CHECK(code < 0);
  std::string_view msg;
  QUOVIX_FUZZ_CHECK(o["msg"].get_string().get(msg) == simdjson::SUCCESS);
  QUOVIX_FUZZ_CHECK(!msg.empty());
  for (auto field : o) {
    QUOVIX_FUZZ_CHECK(field.key == "code" || field.key == "msg" || field.key == "data");
  }
}

bool signed_endpoint(RestEndpoint ep) {
  const int n = static_cast<int>(ep);
  return n >= 5 && n <= 15;
}

// One REST answer. Returns the error code (0 on success).
int64_t check_rest(const net::HttpServerResponse& r, RestEndpoint ep, bool routed) {
  QUOVIX_FUZZ_CHECK(r.status == 200 || (r.status >= 400 && r.status <= 499));
  QUOVIX_FUZZ_CHECK(r.content_type == "application/json");
  simdjson::dom::element doc;
  QUOVIX_FUZZ_CHECK(json().parse(r.body).get(doc) == simdjson::SUCCESS);
  if (!routed) return 0;
  bool weight = false, retry = false;
  for (const auto& [k, v] : r.headers) {
    if (k == "X-MBX-USED-WEIGHT-1M") weight = true;
    if (k == "Retry-After") retry = true;
  }
  QUOVIX_FUZZ_CHECK(weight);
  if (r.status == 429) QUOVIX_FUZZ_CHECK(retry);
  if (r.status == 200) {
    QUOVIX_FUZZ_CHECK(doc.is_object() || doc.is_array());
    return 0;
  }
  check_error_object(doc);
  int64_t code = 0;
  (void)doc["code"].get_int64().get(code);
  (void)ep;
  return code;
}

net::HttpServerResponse route(SimExchangeServer::Impl& s, const net::HttpRequest& req, RestEndpoint& ep,
                              bool& routed) {
  for (const RestRoute& r : kRestRoutes) {
    if (req.method == r.method && req.path == r.path) {
      ep = r.endpoint;
      routed = true;
      return s.dispatch_rest(r.endpoint, req);
    }
  }
  routed = false;
  return unknown_endpoint_answer();
}

// ---- cut points ----

// Up to 15 cut offsets drawn from the front of the input; the stream is the rest.
std::vector<std::size_t> draw_cuts(fuzz::Draw& draw) {
  std::vector<std::size_t> cuts;
  const uint8_t n = draw.byte() % 16;
  for (uint8_t i = 0; i < n; ++i) cuts.push_back(draw.take<uint16_t>());
  return cuts;
}

// The stream as chunks: cut at the drawn offsets (modulo its length), in order.
std::vector<std::string_view> chunks_of(std::string_view stream, std::vector<std::size_t> cuts) {
  std::vector<std::string_view> out;
  if (stream.empty()) return out;
  for (std::size_t& c : cuts) c %= stream.size();
  std::sort(cuts.begin(), cuts.end());
  std::size_t from = 0;
  for (const std::size_t c : cuts) {
    if (c <= from) continue;
    out.push_back(stream.substr(from, c - from));
    from = c;
  }
  out.push_back(stream.substr(from));
  return out;
}

// ---- HTTP streams ----

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Content-Length as the connection reads it: up to 18 digits, blanks around, at most max.
int64_t content_length(std::string_view v, uint64_t max) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() > 18) return -1;
  uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n > max ? -1 : static_cast<int64_t>(n);
}

constexpr uint64_t kMaxBody = 65'536;

// Frames the stream chunk by chunk; every whole request goes to dispatch when it is
// given. Returns what was seen, one line per request and how it ended.
std::vector<std::string> run_http(const std::vector<std::string_view>& chunks, SimExchangeServer::Impl* s) {
  std::vector<std::string> seen;
  std::string rx;
  std::size_t read = 0;
  for (const std::string_view chunk : chunks) {
    rx.append(chunk);
    for (;;) {
      // The unread bytes in an allocation of their own, so the parser's reads are checked.
      const std::size_t n = rx.size() - read;
      std::unique_ptr<char[]> bytes(new char[n == 0 ? 1 : n]);
      std::memcpy(bytes.get(), rx.data() + read, n);
      net::HttpRequestHead head;
      const int parsed = net::parse_request_head(bytes.get(), n, head);
      if (parsed == net::kRequestIncomplete) break;
      if (parsed != net::kRequestComplete) {
        seen.push_back("malformed " + std::to_string(parsed));
        return seen;
      }
      QUOVIX_FUZZ_CHECK(head.head_bytes <= n && head.header_count <= net::kMaxHttpHeaders);
      int64_t body = 0;
      for (uint64_t i = 0; i < head.header_count; ++i) {
        if (equals_ignoring_case(head.headers[i].name, "content-length")) {
          body = content_length(head.headers[i].value, kMaxBody);
          break;
        }
      }
      if (body < 0) {
        seen.push_back("body too large");
        return seen;
      }
      const uint64_t total = head.head_bytes + static_cast<uint64_t>(body);
      if (n < total) break;
      std::string line(head.method);
      line += ' ';
      line += head.target;
      for (uint64_t i = 0; i < head.header_count; ++i) {
        line += '\n';
        line += head.headers[i].name;
        line += ':';
        line += head.headers[i].value;
      }
      line += "\n\n";
      line.append(bytes.get() + head.head_bytes, static_cast<std::size_t>(body));
      seen.push_back(std::move(line));
      if (s != nullptr) {
        const net::HttpRequest req{head.method, head.target, head.path, head.query,
                                   std::span<const net::HttpHeader>(head.headers, head.header_count),
                                   std::string_view(bytes.get() + head.head_bytes, static_cast<std::size_t>(body))};
        RestEndpoint ep{};
        bool routed = false;
        const net::HttpServerResponse r = route(*s, req, ep, routed);
        const int64_t code = check_rest(r, ep, routed);
        // No request off the wire carries a valid signature.
        if (routed && signed_endpoint(ep)) QUOVIX_FUZZ_CHECK(code != 0);
      }
      read += total;
    }
  }
  seen.push_back("end");
  return seen;
}

// ---- WebSocket sessions ----

class FuzzSession final : public net::WsSession {
 public:
  explicit FuzzSession(std::string target) : target_(std::move(target)) {}
  bool send_text(std::string_view text) override {
    if (!open) return false;
    texts.emplace_back(text);
    return true;
  }
  bool send_binary(const void*, std::size_t) override { return open; }
  bool send_ping(const void*, std::size_t) override { return open; }
  bool close(uint16_t, std::string_view) override { return open; }
  bool send_frame(uint8_t, bool, const void*, std::size_t) override { return open; }
  void abort() override { open = false; }
  uint64_t id() const override { return 1; }
  std::string_view path() const override {
    const std::string_view t(target_);
    return t.substr(0, t.find('?'));
  }
  std::string_view query() const override {
    const std::size_t q = target_.find('?');
    return q == std::string::npos ? std::string_view() : std::string_view(target_).substr(q + 1);
  }
  bool is_open() const override { return open; }
  const net::WsSessionCounters& counters() const override { return counters_; }

  std::vector<std::string> texts;
  bool open = true;

 private:
  std::string target_;
  net::WsSessionCounters counters_;
};

constexpr const char* kWsTargets[] = {"/ws-api/v3", "/ws", "/stream?streams=btcusdt@depth/ethusdt@trade",
                                      "/ws/btcusdt@bookTicker"};

// An answer of the WebSocket API: {"id","status","result"|"error","rateLimits"}.
int64_t check_api_answer(std::string_view text) {
  simdjson::dom::element doc;
  QUOVIX_FUZZ_CHECK(json().parse(text.data(), text.size()).get(doc) == simdjson::SUCCESS);
  simdjson::dom::object o;
  QUOVIX_FUZZ_CHECK(doc.get_object().get(o) == simdjson::SUCCESS);
  QUOVIX_FUZZ_CHECK(o["id"].error() == simdjson::SUCCESS);
  int64_t status = 0;
  QUOVIX_FUZZ_CHECK(o["status"].get_int64().get(status) == simdjson::SUCCESS);
  QUOVIX_FUZZ_CHECK(o["rateLimits"].is_array());
  if (status == 200) {
    QUOVIX_FUZZ_CHECK(o["result"].error() == simdjson::SUCCESS);
    QUOVIX_FUZZ_CHECK(o["error"].error() != simdjson::SUCCESS);
    return 0;
  }
  QUOVIX_FUZZ_CHECK(status >= 400 && status <= 499);
  QUOVIX_FUZZ_CHECK(o["result"].error() != simdjson::SUCCESS);
  check_error_object(o["error"].value_unsafe());
  int64_t code = 0;
  (void)o["error"]["code"].get_int64().get(code);
  return code;
}

// An answer to a market-data control message: {"result":..,"id":..} or {"error":{..},"id":..}.
void check_control_answer(std::string_view text) {
  simdjson::dom::element doc;
  QUOVIX_FUZZ_CHECK(json().parse(text.data(), text.size()).get(doc) == simdjson::SUCCESS);
  simdjson::dom::object o;
  QUOVIX_FUZZ_CHECK(doc.get_object().get(o) == simdjson::SUCCESS);
  QUOVIX_FUZZ_CHECK(o["id"].error() == simdjson::SUCCESS);
  const bool result = o["result"].error() == simdjson::SUCCESS;
  const bool error = o["error"].error() == simdjson::SUCCESS;
  QUOVIX_FUZZ_CHECK(result != error);
  if (error) {
    int64_t code = 0;
    QUOVIX_FUZZ_CHECK(o["error"]["code"].get_int64().get(code) == simdjson::SUCCESS);
    QUOVIX_FUZZ_CHECK(o["error"]["msg"].is_string());
  }
}

bool api_target(std::string_view target) { return target == "/ws-api/v3"; }

// Checks what the session was sent since `from`; every text request gets one answer.
void check_session_texts(const FuzzSession& session, std::size_t from, bool api) {
  for (std::size_t i = from; i < session.texts.size(); ++i) {
    if (api) {
      (void)check_api_answer(session.texts[i]);
    } else {
      check_control_answer(session.texts[i]);
    }
  }
}

// Delivers frames to the exchange (when given) and records them.
class FuzzSink final : public net::WsFrameSink {
 public:
  FuzzSink(SimExchangeServer::Impl* s, FuzzSession* session, bool api) : s_(s), session_(session), api_(api) {}
  bool frame_sink_open() const noexcept override { return open; }
  void frame_text(const char* d, uint64_t n) override {
    events.push_back("text " + std::string(d, n));
    if (s_ == nullptr) return;
    const std::size_t before = session_->texts.size();
    s_->on_text(*session_, std::string_view(d, n));
    QUOVIX_FUZZ_CHECK(session_->texts.size() == before + 1);
    check_session_texts(*session_, before, api_);
  }
  void frame_binary(const char* d, uint64_t n) override {
    events.push_back("binary " + std::string(d, n));
    if (s_ != nullptr) s_->on_binary(*session_, d, n);
  }
  void frame_ping(const char* d, uint64_t n) override {
    events.push_back("ping " + std::string(d, n));
    if (s_ != nullptr) s_->on_ping(*session_, d, n);
  }
  void frame_pong(const char* d, uint64_t n) override {
    events.push_back("pong " + std::string(d, n));
    if (s_ != nullptr) s_->on_pong(*session_, d, n);
  }
  void frame_close(uint16_t code, std::string_view reason) override {
    events.push_back("close " + std::to_string(code) + " " + std::string(reason));
    if (s_ != nullptr) s_->on_close(*session_, code, reason);
    open = false;
  }
  bool open = true;
  std::vector<std::string> events;

 private:
  SimExchangeServer::Impl* s_;
  FuzzSession* session_;
  bool api_;
};

constexpr uint64_t kCompactAtOrBelow = 65'535;

// The connection's read loop over the chunks: compaction, a full buffer, one reader pass
// per read, and the first violation before the client's close ending it.
constexpr uint64_t kServerBuffer = 262'144;

// The server's own receive size is costly to zero for every input: one buffer per pass,
// made once and zeroed again where it was written.
struct BufferLease {
  BufferLease(uint64_t capacity, int pass) {
    static net::ByteBuffer big[2];
    if (capacity == kServerBuffer) {
      if (big[pass].data == nullptr) big[pass].init_padded(kServerBuffer);
      rx = &big[pass];
      rx->read = rx->write = 0;
    } else {
      own.init_padded(capacity);
      rx = &own;
    }
  }
  ~BufferLease() {
    if (rx != &own) std::memset(rx->data, 0, high);
  }
  net::ByteBuffer own;
  net::ByteBuffer* rx = nullptr;
  uint64_t high = 0;
};

std::vector<std::string> run_ws(const std::vector<std::string_view>& chunks, uint64_t capacity,
                                SimExchangeServer::Impl* s, FuzzSession* session, bool api) {
  BufferLease lease(capacity, s == nullptr ? 0 : 1);
  net::ByteBuffer& rx = *lease.rx;
  net::WsFrameReader reader;
  reader.buffer = &rx;
  reader.max_message = capacity - 14;
  FuzzSink sink(s, session, api);
  std::string end = "end";
  for (std::string_view chunk : chunks) {
    while (!chunk.empty() && sink.open) {
      if (rx.read == rx.write) {
        rx.read = rx.write = 0;
      } else if (rx.space() <= kCompactAtOrBelow && rx.read != 0) {
        const uint64_t n = rx.unread();
        std::memmove(rx.data, rx.read_ptr(), n);
        rx.read = 0;
        rx.write = n;
      }
      if (rx.space() == 0) {
        sink.events.push_back("overflow");
        return sink.events;
      }
      const std::size_t n = chunk.size() < rx.space() ? chunk.size() : rx.space();
      std::memcpy(rx.write_ptr(), chunk.data(), n);
      rx.write += n;
      if (rx.write > lease.high) lease.high = rx.write;
      chunk.remove_prefix(n);
      QUOVIX_FUZZ_CHECK(reader.scan_offset <= rx.unread());
      const net::CloseCheck verdict = reader.read_frames(sink);
      if (verdict.code != net::kWsCloseNormal) {
        QUOVIX_FUZZ_CHECK(!verdict.reason.empty());
        // Bytes behind the client's close are still checked when they came in the same
        // read, but the connection has ended: it sends and tells nothing of a violation
        // there, and a later read never happens.
        if (!sink.open) break;
        sink.events.push_back("violation " + std::to_string(verdict.code) + " " + std::string(verdict.reason));
        return sink.events;
      }
      QUOVIX_FUZZ_CHECK(rx.read <= rx.write && rx.write <= rx.capacity);
    }
    if (!sink.open) break;
  }
  sink.events.push_back(end);
  return sink.events;
}

// ---- requests the harness builds ----

// Splits at the first 0xFF byte; the rest stays in text.
std::string_view take_part(std::string_view& text) {
  const std::size_t at = text.find('\xFF');
  const std::string_view part = text.substr(0, at);
  text = at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
  return part;
}

std::string hmac(std::string_view text) {
  const net::Sha256Hex hex = net::HmacSha256(kSecret).hex(text);
  return std::string(hex.data(), 64);
}

void run_rest(fuzz::Draw& draw, SimExchangeServer::Impl& s) {
  const uint8_t flags = draw.byte();
  const auto ep = static_cast<RestEndpoint>(draw.byte() % kRestEndpoints);
  std::string_view text = draw.rest();
  std::string query(take_part(text));
  const std::string body(take_part(text));
  const bool sign = (flags & 1) != 0;
  if (sign) {
    query += query.empty() ? "timestamp=" : "&timestamp=";
    query += std::to_string(s.now_ms());
    const SignedText st = build_signed_text(query, body);
    const std::string sig = hmac(st.text);
    query += "&signature=" + sig;
  }
  const SignedText sent = build_signed_text(query, body);
  // Signed as the exchange reads it: the text it checks and the signature it finds.
  const bool signed_right = sign && sent.signature.size() == 64 && sent.signature == hmac(sent.text);
  net::HttpHeader headers[1] = {{"X-MBX-APIKEY", (flags & 2) != 0 ? kKey : std::string_view("other")}};
  net::HttpRequest req;
  req.method = kRestRoutes[static_cast<int>(ep)].method;
  req.path = kRestRoutes[static_cast<int>(ep)].path;
  req.target = req.path;
  req.query = query;
  req.body = body;
  req.headers = std::span<const net::HttpHeader>(headers, (flags & 4) != 0 ? 0 : 1);
  const net::HttpServerResponse r = s.dispatch_rest(ep, req);
  const int64_t code = check_rest(r, ep, true);
  if (signed_endpoint(ep)) {
    if (!signed_right) QUOVIX_FUZZ_CHECK(code != 0);
    if (signed_right) QUOVIX_FUZZ_CHECK(code != -1022);
  }
}

constexpr const char* kMethods[] = {
    "ping", "time", "exchangeInfo", "depth", "ticker.book", "session.status", "session.logout", "session.logon",
    "userDataStream.subscribe", "userDataStream.unsubscribe", "userDataStream.subscribe.signature",
    "order.place", "order.test", "order.cancel", "order.cancelReplace", "order.amend.keepPriority",
    "order.status", "openOrders.status", "openOrders.cancelAll", "account.status"};
constexpr int kAccountMethodsFrom = 10;  // the rest need a signature (nothing logs on)

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// A request envelope from drawn parts: method from the table, params as name=value pairs
// of form text; optionally signed. Raw text otherwise.
void run_api(fuzz::Draw& draw, SimExchangeServer::Impl& s) {
  const uint8_t flags = draw.byte();
  const uint8_t which = draw.byte();
  FuzzSession session(kWsTargets[flags & 1 ? 0 : 1 + (which % 3)]);
  const bool api = api_target(session.path()) || (flags & 1) != 0;
  s.on_open(session);
  std::string_view text = draw.rest();
  std::string request;
  bool signed_right = false;
  bool account_method = false;
  if ((flags & 2) != 0 || !api) {
    request.assign(text);
  } else {
    const int m = which % (sizeof kMethods / sizeof kMethods[0]);
    account_method = m >= kAccountMethodsFrom;
    RequestParams params;
    append_form_params(params, take_part(text));
    if ((flags & 4) != 0) {
      params.emplace_back("apiKey", (flags & 8) != 0 ? std::string(kKey) : "other");
      params.emplace_back("timestamp", std::to_string(s.now_ms()));
      const std::string sig = hmac(signature_payload(params));
      params.emplace_back("signature", sig);
      signed_right = (flags & 8) != 0;
    }
    request = "{\"id\":";
    append_json_string(request, take_part(text));
    request += ",\"method\":";
    append_json_string(request, kMethods[m]);
    request += ",\"params\":{";
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (i != 0) request.push_back(',');
      append_json_string(request, params[i].first);
      request.push_back(':');
      append_json_string(request, params[i].second);
    }
    request += "}}";
    // The claim holds for the signature the exchange finds over the text it checks: a
    // drawn "signature" param before the harness's own is the one it reads.
    ApiEnvelope read;
    if (!parse_api_envelope(request, read)) {
      signed_right = false;
    } else if (signed_right) {
      const auto found = find_param(read.params, "signature");
      signed_right = found && *found == hmac(signature_payload(read.params));
    }
  }
  s.on_text(session, request);
  QUOVIX_FUZZ_CHECK(session.texts.size() == 1);
  if (api) {
    const int64_t code = check_api_answer(session.texts[0]);
    if (account_method && (flags & 4) == 0) QUOVIX_FUZZ_CHECK(code != 0);
    if (signed_right) QUOVIX_FUZZ_CHECK(code != -1022);
  } else {
    check_control_answer(session.texts[0]);
  }
  s.forget_session(session);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_threshold.store(LogLevel::ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Draw draw(data, size);
  const uint8_t mode = draw.byte();
  SimExchangeServer::Impl& s = exchange();
  switch (mode % 4) {
    case 0: {
      const std::vector<std::size_t> cuts = draw_cuts(draw);
      const std::string_view stream = draw.rest();
      const std::vector<std::string> whole = run_http({stream}, nullptr);
      const std::vector<std::string> cut = run_http(chunks_of(stream, cuts), &s);
      QUOVIX_FUZZ_CHECK(whole == cut);
      break;
    }
    case 1: {
      const uint8_t how = draw.byte();
      const uint64_t capacity = (how & 1) != 0 ? kServerBuffer : 512 + (how >> 1) * 64;
      const std::vector<std::size_t> cuts = draw_cuts(draw);
      const std::string_view stream = draw.rest();
      FuzzSession session(kWsTargets[(how >> 1) % 4]);
      const bool api = api_target(session.path());
      QUOVIX_FUZZ_CHECK(s.accepts(session.path()));
      s.on_open(session);
      const std::vector<std::string> whole = run_ws({stream}, capacity, nullptr, nullptr, api);
      const std::vector<std::string> cut = run_ws(chunks_of(stream, cuts), capacity, &s, &session, api);
      QUOVIX_FUZZ_CHECK(whole == cut);
      s.forget_session(session);
      break;
    }
    case 2:
      run_rest(draw, s);
      break;
    default:
      run_api(draw, s);
      break;
  }
  return 0;
}
