#pragma once
// One keep-alive HTTP/1.1 connection to one host: requests wait in order and exactly one is
// in flight at a time. Runs on the thread of its reactor; every request's callback is called
// exactly once (unless enqueue refused it), with a response or a failure.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quovix/core/inline_function.hpp"
#include "quovix/net/byte_buffer.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/socket.hpp"
#include "quovix/net/tls_stream.hpp"

namespace quovix::net {

// Stream is PlainStream, or TlsStream<PlainStream> built on such a socket.
template <class Stream>
class HttpClient final : public IoHandler {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, PlainStream>;
  // The receive buffer is compacted only when less than this is free behind the data.
  static constexpr uint64_t kCompactBelow = 65536;

  enum class State : uint8_t {
    Idle = 0,
    Connecting = 1,
    Connected = 2,
    Failed = 3,  // final: socket closed, queue empty, enqueue refuses
  };

  // Held in place: room for a caller's 64-byte callable wrapped with a few words beside it,
  // so a request's callback costs no allocation.
  using Callback = core::InlineFunction<void(const HttpResponse&), 96>;
  // Called once when the request goes out; an empty text withdraws the request.
  using TargetProducer = std::function<std::string()>;

  struct PendingRequest {
    std::string wire;  // the whole request text, once built
    Callback callback;
    TargetProducer target;
    TargetProducer header_source;  // optional: the header lines, made with the target
    std::string method;   // kept only until wire is built
    std::string headers;  // ready-made lines, each ending in "\r\n"
    std::string body;
    bool head = false;  // method exactly "HEAD": the response has no body
  };

  // stream: a socket whose non-blocking connect may still be in progress. Allocates both
  // buffers (std::bad_alloc); timeout_ms is the connect time-out and each request's.
  // prefault: touch every page of the buffers now (a client that stays); a one-shot client
  // passes false and pays only for the pages its exchange uses.
  HttpClient(Reactor& reactor, Stream stream, std::string host, uint16_t port,
             uint64_t recv_buffer_size, uint64_t send_buffer_size, uint32_t timeout_ms,
             uint64_t max_pending, bool prefault = true);
  // Completes every queued request with canceled "closed". Never call it from inside one
  // of this client's callbacks: post the destruction to the reactor instead.
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Registers the socket and starts connecting. False, with nothing changed, when not Idle
  // or the reactor refuses the socket; true otherwise, even when the connect failed at once
  // (state() is then Failed).
  bool start();

  // False, dropping the callback uncalled, when Failed, when max_pending requests are
  // queued, when the callback is empty, or when method, target, host or header text would
  // break the request head (CR or LF, or headers that are not whole "\r\n" lines).
  bool enqueue(std::string_view method, std::string_view target, std::string_view headers,
               std::string_view body, Callback callback);
  // The target comes from producer when the request is sent.
  bool enqueue(std::string_view method, TargetProducer producer, std::string_view headers,
               std::string_view body, Callback callback);
  // The target and the header lines both come when the request is sent (a request signed
  // at that moment); an empty header text withdraws the request, lines that would break
  // the head refuse it.
  bool enqueue(std::string_view method, TargetProducer producer, TargetProducer headers,
               std::string_view body, Callback callback);

  // The request text for this client's host (see write_http_request); false when refused.
  bool write_request(std::string& dst, std::string_view method, std::string_view target,
                     std::string_view headers, std::string_view body) const;

  // Starts the front request when Connected and nothing is in flight.
  void send_pending();
  // Ends the client: every queued request completes with (kind, message).
  void fail(NetError kind, std::string_view message);

  void on_readable() override;
  void on_writable() override;
  void on_error(int err) override;

  State state() const noexcept { return state_; }
  bool in_flight() const noexcept { return in_flight_; }
  std::size_t pending() const noexcept { return count_; }
  uint64_t requests_queued() const noexcept { return queued_; }
  uint64_t responses_completed() const noexcept { return completed_; }
  uint64_t timeouts() const noexcept { return timeouts_; }
  uint64_t requests_failed() const noexcept { return failed_; }
  Stream& stream() noexcept { return stream_; }

 private:
  int fd() const noexcept;
  void progress_connect();
  void on_connected();
  void on_connect_timeout();
  void on_request_timeout();
  bool arm_timer(bool connect_timer);
  void cancel_timer() noexcept;
  void write_out();
  void read_loop();
  bool read_responses();
  void deliver(HttpResponse& response, uint64_t consumed);
  void on_peer_closed();
  void complete_front_alone(NetError kind, std::string_view message);
  void shut_down() noexcept;
  // The slot past the queue's back, to fill and then queue with push (nothing is queued
  // until then).
  PendingRequest& next_slot();
  bool push();
  // The front request's callback; its slot is emptied for reuse, its texts keeping their
  // room.
  Callback pop_front() noexcept;

  Reactor* reactor_;
  Stream stream_;
  std::string host_;
  uint16_t port_;
  bool tls_ = kTls;
  uint64_t recv_size_;
  uint64_t send_size_;
  uint32_t timeout_ms_;
  uint64_t max_pending_;
  ByteBuffer rx_;
  ByteBuffer tx_;
  ResponseReader reader_;
  // The queue, a ring over kept slots: a slot's strings keep their room when it empties,
  // so once the ring and its texts have grown to the traffic a request costs no allocation.
  std::vector<PendingRequest> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  uint64_t queued_ = 0;
  uint64_t completed_ = 0;
  uint64_t timeouts_ = 0;
  uint64_t failed_ = 0;
  State state_ = State::Idle;
  TimerId timer_ = kNoTimer;
  bool registered_ = false;
  bool in_flight_ = false;
  // The response being delivered asked to close: nothing more may go out on this socket.
  bool closing_ = false;
  bool sending_ = false;  // inside send_pending
};

extern template class HttpClient<PlainStream>;
extern template class HttpClient<TlsStream<PlainStream>>;

using PlainHttpClient = HttpClient<PlainStream>;
using TlsHttpClient = HttpClient<TlsStream<PlainStream>>;

}  // namespace quovix::net
