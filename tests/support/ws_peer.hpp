#pragma once
// A WebSocket server for tests: one thread with a loopback listener that accepts any
// number of connections (plain, or TLS with the test leaf certificate), answers each
// upgrade as told, decodes the client's frames and sends whatever bytes a test asks for,
// well-formed or not. Its framing (ws_test_frames) is written from RFC 6455, independently
// of the client under test. Connections are numbered in accept order from 0.
//
// Commands return at once; the peer's thread carries them out. Tests poll their reactor
// until a recorded fact appears, so nothing waits for a fixed time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/ws_test_frames.hpp"

namespace quovix::test {

// The value of the first header of that name (ASCII case ignored) in an HTTP request or
// response head; empty when none.
std::string http_header_value(const std::string& head, std::string_view name);

// The code of a close frame from the client: -1 for another opcode, 0 without a code.
int close_code_of(const WsDecodedFrame& frame);

enum class WsUpgrade : uint8_t {
  Accept,  // a correct 101
  Silent,  // read the request, never answer
  Close,   // close the connection after the request
  Custom,  // WsPeerOptions::custom_response
};

struct WsPeerOptions {
  bool tls = false;
  // How connection i's upgrade is answered; Accept beyond the end.
  std::vector<WsUpgrade> upgrades;
  // For Custom: the whole response, given the request and the right accept value.
  std::function<std::string(const std::string& request, const std::string& accept)> custom_response;
  // Bytes sent in the same write as each accepted 101 (frames that arrive with it).
  std::string after_upgrade;
  bool auto_pong = true;     // answer pings with the same payload
  bool answer_close = true;  // answer a close frame with the same code, then close
  int split_pause_ms = 5;    // between the chunks of a split send
};

class WsPeer {
 public:
  // Listens on 127.0.0.1; throws std::runtime_error when it cannot.
  explicit WsPeer(WsPeerOptions options = {});
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  uint16_t port() const noexcept { return port_; }
  // "ws://127.0.0.1:<port><path>", or wss for a TLS peer.
  std::string url(std::string_view path = "/ws") const;

  // Bytes for connection conn, written in chunks cut at the given offsets (ascending),
  // split_pause_ms apart, so that the client reads them separately.
  void send(std::size_t conn, std::string bytes, std::vector<std::size_t> splits = {});
  // These three act once the bytes queued before them have been written.
  void shutdown_write(std::size_t conn);  // the client reads end of stream
  void close(std::size_t conn);           // orderly close without a close frame
  void reset(std::size_t conn);           // close with a TCP reset
  // A silent connection sends nothing: no pongs, no close answers, no feed.
  void set_silent(std::size_t conn, bool silent);
  // Every interval_ms a text frame {"c":<conn>,"s":<seq>} to every upgraded, open and
  // non-silent connection; seq counts from 1 over the whole peer, one value per tick.
  void start_feed(int interval_ms);
  void stop_feed();

  std::size_t connections() const;
  bool upgraded(std::size_t conn) const;
  std::string request(std::size_t conn) const;
  // The request-target of conn's upgrade request ("/path?query"); empty before it arrived.
  std::string target(std::size_t conn) const;
  // conn is still open on the peer's side.
  bool open(std::size_t conn) const;
  std::vector<WsDecodedFrame> frames(std::size_t conn) const;
  // Frames with this opcode received on conn.
  std::size_t count(std::size_t conn, uint8_t opcode) const;
  // The first close frame's code on conn: -1 none yet, 0 a close without a code.
  int close_code(std::size_t conn) const;
  // The client ended the TCP connection (end of stream or reset).
  bool client_closed(std::size_t conn) const;
  // Connections that are still open on the peer's side.
  std::size_t open_connections() const;
  uint64_t feed_seq() const;
  // Whatever the peer found wrong (an unmasked client frame, a failed TLS handshake...).
  std::string error() const;

 private:
  struct Conn;
  void run();
  void wake();
  void service(std::size_t index, int64_t now_ns);
  void accept_all();
  void handle_request(std::size_t index);
  void parse_frames(Conn& c);
  void queue(Conn& c, std::string bytes, int64_t not_before_ns = 0);
  void flush(Conn& c, int64_t now_ns);
  void drop(Conn& c, bool with_reset);
  int next_timeout_ms(int64_t now_ns) const;
  void feed_tick(int64_t now_ns);

  WsPeerOptions options_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX of a TLS peer
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::function<void()>> commands_;
  std::vector<std::unique_ptr<Conn>> conns_;
  int feed_interval_ms_ = 0;
  int64_t next_tick_ns_ = 0;
  uint64_t feed_seq_ = 0;
  std::string error_;
  std::thread thread_;
};

}  // namespace quovix::test
