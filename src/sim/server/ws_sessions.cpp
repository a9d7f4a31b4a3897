// WebSocket sessions of the simulated exchange: which upgrade paths are served, the
// session table, the guarded sends, the keep-alive task and the listenKey expiry.

#include <string>
#include <utility>
#include <vector>

#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "sim/server/sim_exchange_impl.hpp"
#include "sim/server/sim_json.hpp"
#include "sim/server/ws_server.hpp"

namespace quovix::sim::server {
namespace {

char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_lowered(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

constexpr std::string_view kWsPrefix = "/ws/";

}  // namespace

bool parse_stream_name(const std::vector<SimInstrument>& instruments, std::string_view text,
                       StreamSubscription& out) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view symbol = text.substr(0, at);
  int64_t found = -1;
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    if (same_lowered(symbol, instruments[i].symbol)) found = static_cast<int64_t>(i);
  }
  if (found < 0) return false;
  const std::string_view rest = text.substr(at);
  StreamKind kind;
  if (rest == "@depth" || rest == "@depth@100ms" || rest == "@depth@1000ms") {
    kind = StreamKind::Depth;
  } else if (rest == "@trade") {
    kind = StreamKind::Trade;
  } else if (rest == "@bookTicker") {
    kind = StreamKind::BookTicker;
  } else {
    return false;
  }
  out.instrument = static_cast<uint32_t>(found);
  out.kind = kind;
  out.name = std::string(text);
  return true;
}

std::string_view streams_query_value(std::string_view query) noexcept {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (item.substr(0, eq) != "streams") continue;
    return eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
  }
  return {};
}

bool SimExchangeServer::Impl::accepts(std::string_view path) {
  if (path == "/ws-api/v3" || path == "/stream" || path == "/ws") return true;
  if (!path.starts_with(kWsPrefix)) return false;
  std::string_view rest = path.substr(4);
  if (listen_keys.find(std::string(rest)) != listen_keys.end()) return true;
  if (rest.empty()) return false;
  StreamSubscription sub;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    if (!parse_stream_name(instruments, rest.substr(0, slash), sub)) return false;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);  // a "/" after the last name ends the list
  }
  return true;
}

void SimExchangeServer::Impl::on_open(net::WsSession& session) {
  SessionRecord rec;
  rec.session = &session;
  rec.id = next_session_id++;
  rec.last_activity_ns = net::Reactor::monotonic_ns();
  rec.connected_since = now_ms();
  const std::string_view path = session.path();
  const bool under_ws = path.starts_with(kWsPrefix);
  const auto key = under_ws ? listen_keys.find(std::string(path.substr(4))) : listen_keys.end();
  std::string_view list;
  if (path == "/ws-api/v3") {
    rec.kind = SessionKind::Api;
    ++live.api_sessions_opened;
  } else if (key != listen_keys.end()) {
    rec.kind = SessionKind::UserStream;
    rec.listen_key = key->first;
    rec.account = key->second.account;
  } else {
    rec.kind = SessionKind::MarketData;
    rec.combined = path == "/stream";
    ++live.md_sessions_opened;
    if (rec.combined) list = streams_query_value(session.query());
    else if (under_ws) list = path.substr(4);
  }
  while (!list.empty()) {
    const std::size_t slash = list.find('/');
    StreamSubscription sub;
    if (parse_stream_name(instruments, list.substr(0, slash), sub)) rec.streams.push_back(std::move(sub));
    list = slash == std::string_view::npos ? std::string_view() : list.substr(slash + 1);
  }
  sessions.insert_or_assign(&session, std::move(rec));
}

void SimExchangeServer::Impl::on_text(net::WsSession& session, std::string_view text) {
  const auto it = sessions.find(&session);
  if (it == sessions.end()) return;
  it->second.last_activity_ns = net::Reactor::monotonic_ns();
  switch (it->second.kind) {
    case SessionKind::Api: handle_api_request(session, text); break;
    case SessionKind::MarketData: handle_md_control(session, text); break;
    case SessionKind::UserStream: break;  // the stream only sends
  }
}

// The API speaks JSON text only: a binary message gets the malformed-request answer.
void SimExchangeServer::Impl::on_binary(net::WsSession& session, const char*, std::size_t) {
  const auto it = sessions.find(&session);
  if (it == sessions.end()) return;
  it->second.last_activity_ns = net::Reactor::monotonic_ns();
  if (it->second.kind == SessionKind::Api) handle_api_request(session, std::string_view());
}

void SimExchangeServer::Impl::on_pong(net::WsSession& session, const char*, std::size_t) {
  const auto it = sessions.find(&session);
  if (it != sessions.end()) it->second.last_activity_ns = net::Reactor::monotonic_ns();
}

bool SimExchangeServer::Impl::forget_session(net::WsSession& session) { return sessions.erase(&session) != 0; }

void SimExchangeServer::Impl::drop_session(net::WsSession& session) {
  if (!forget_session(session)) return;
  session.abort();
}

void SimExchangeServer::Impl::send_if_live(net::WsSession* session, uint64_t session_id, std::string_view text) {
  const auto it = sessions.find(session);
  if (it == sessions.end() || it->second.id != session_id || !session->is_open()) return;
  // Refused only when the session's send buffer is full, which ends the session (1008):
  // nothing more is published to it.
  if (!session->send_text(text)) forget_session(*session);
}

void SimExchangeServer::Impl::send_later(net::WsSession* session, uint64_t session_id, std::string text,
                                         uint32_t delay_ms) {
  if (delay_ms == 0) {
    send_if_live(session, session_id, text);
    return;
  }
  struct DelayedReply {
    Impl* server;
    net::WsSession* session;
    uint64_t id;
    std::string text;
    void operator()() { server->send_if_live(session, id, text); }
  };
  reactor.add_timer(net::Reactor::monotonic_ns() + int64_t{delay_ms} * 1'000'000,
                    DelayedReply{this, session, session_id, std::move(text)});
}

void SimExchangeServer::Impl::keep_alive() {
  reactor.schedule_after(int64_t{settings.ping_interval_ms} * 1'000'000, [this] { keep_alive(); });
  const int64_t now = net::Reactor::monotonic_ns();
  const int64_t limit_ns = int64_t{settings.pong_timeout_ms} * 1'000'000;
  struct Noted {
    net::WsSession* session;
    uint64_t id;
    bool timed_out;
  };
  std::vector<Noted> noted;
  noted.reserve(sessions.size());
  for (const auto& [session, rec] : sessions) {
    noted.push_back(Noted{session, rec.id, settings.pong_timeout_ms != 0 && now - rec.last_activity_ns > limit_ns});
  }
  for (const Noted& n : noted) {
    const auto it = sessions.find(n.session);
    if (it == sessions.end() || it->second.id != n.id) continue;
    if (n.timed_out) {
      QUOVIX_LOG_WARN("sim-exchange: closing WebSocket session without pong for {} ms", settings.pong_timeout_ms);
      drop_session(*n.session);
    } else {
      n.session->send_ping(nullptr, 0);
    }
  }
}

void SimExchangeServer::Impl::close_listen_key_sessions(const std::string& key, const std::string* event_text) {
  std::vector<std::pair<net::WsSession*, uint64_t>> bound;
  for (const auto& [session, rec] : sessions) {
    if (rec.kind == SessionKind::UserStream && rec.listen_key == key) bound.emplace_back(session, rec.id);
  }
  for (const auto& [session, id] : bound) {
    if (event_text != nullptr) send_if_live(session, id, *event_text);
    const auto it = sessions.find(session);
    if (it == sessions.end() || it->second.id != id) continue;
    drop_session(*session);
  }
}

void SimExchangeServer::Impl::expire_listen_keys() {
  reactor.schedule_after(1'000'000'000, [this] { expire_listen_keys(); });
  const int64_t now = now_ms();
  std::vector<std::string> expired;
  for (const auto& [key, entry] : listen_keys) {
    if (entry.expiry_ms <= now) expired.push_back(key);
  }
  for (const std::string& key : expired) {
    std::string text;
    JsonObject o(text);
    o.field_str("e", "listenKeyExpired").field("E", now).field_str("listenKey", key).close();
    close_listen_key_sessions(key, &text);
    listen_keys.erase(key);
  }
}

}  // namespace quovix::sim::server
