#pragma once
// WebSocket sessions of the simulated exchange: their kinds, records and subscriptions,
// and the stream names they may name.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/server/sim_config.hpp"
#include "sim/server/sim_params.hpp"

namespace quovix::net {
class WsSession;
}

namespace quovix::sim::server {

enum class SessionKind : uint8_t { MarketData = 0, Api = 1, UserStream = 2 };
enum class StreamKind : uint8_t { Depth = 0, BookTicker = 1, Trade = 2 };

struct StreamSubscription {
  uint32_t instrument = 0;
  StreamKind kind = StreamKind::Depth;
  std::string name;  // as the client wrote it
};

struct UserDataSubscription {
  int64_t id = 0;
  uint16_t account = 1;
};

struct SessionRecord {
  net::WsSession* session = nullptr;
  SessionKind kind = SessionKind::MarketData;
  uint64_t id = 0;  // never reused: tells a new session at an old handle apart
  bool combined = false;
  std::vector<StreamSubscription> streams;
  std::vector<UserDataSubscription> user_subscriptions;
  int64_t next_subscription_id = 0;
  std::string listen_key;
  uint16_t account = 1;
  const SimAccountAuth* logon = nullptr;
  int64_t authorized_since = 0;
  int64_t connected_since = 0;  // server ms
  int64_t last_activity_ns = 0;  // monotonic
};

// "<symbol>@depth", "@depth@100ms", "@depth@1000ms", "@trade" or "@bookTicker" after a
// configured symbol in any letter case; the last matching instrument wins.
bool parse_stream_name(const std::vector<SimInstrument>& instruments, std::string_view text,
                       StreamSubscription& out);

// The "streams" value of a /stream query: the first pair named exactly "streams".
std::string_view streams_query_value(std::string_view query) noexcept;

}  // namespace quovix::sim::server
