#pragma once
// One keep-alive HTTP/1.1 connection to one host: requests wait in order and exactly one is
// in flight at a time. Runs on the thread of its reactor; every request's callback is called
// exactly once (unless enqueue refused it), with a response or a failure.

#include <cstdint>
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

// A request as it goes out, for a header writer that signs it: views of the request's own
// texts, valid during the call.
struct OutgoingHttpRequest {
  std::string_view method;
  std::string_view target;
  std::string_view body;
};

// Writers run once, as their request goes out, over texts the client keeps from request to
// request (their room stays, so a writer that only appends allocates nothing once they have
// grown). A target writer finds the target as queued and may rewrite it (a query signed
// again); a header writer appends the header lines to an empty text. False, or an empty
// text, withdraws the request.
using HttpTargetWriter = core::InlineFunction<bool(std::string& target), 48>;
using HttpHeaderWriter =
    core::InlineFunction<bool(std::string& lines, const OutgoingHttpRequest& request), 48>;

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
  struct PendingRequest {
    std::string wire;  // the whole request text, once built
    Callback callback;
    HttpTargetWriter target_writer;  // a request written as it goes out: one writer or none
    HttpHeaderWriter header_writer;
    std::string method;  // these four kept only until wire is built
    std::string target;
    std::string headers;  // lines, each ending in "\r\n"
    std::string body;
    bool head = false;  // method exactly "HEAD": the response has no body
    bool sent = false;  // handed to the connection: its reply says written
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
  // The target as queued goes through writer when the request is sent; a withdrawn one
  // completes with canceled "request target withdrawn", one that would break the head with
  // protocol "request target holds CR or LF".
  bool enqueue(std::string_view method, std::string_view target, HttpTargetWriter writer,
               std::string_view headers, std::string_view body, Callback callback);
  // The header lines come from writer when the request is sent (a request signed at that
  // moment, so that nonces reach the server in the order they were taken); withdrawn the
  // same way, lines that would break the head complete it with protocol "request headers
  // are not whole lines".
  bool enqueue(std::string_view method, std::string_view target, HttpHeaderWriter writer,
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
  // The front request's writers run and its text is built; false when it was completed
  // instead, or the client ended under a writer.
  bool write_front();
  void shut_down() noexcept;
  // The slot past the queue's back, to fill and then queue with push (nothing is queued
  // until then).
  PendingRequest& next_slot();
  bool push();
  // The front request's callback, and whether it was sent; its slot is emptied for reuse,
  // its texts keeping their room.
  Callback pop_front(bool& sent) noexcept;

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
  // The front request's texts while its writers run: a writer may queue a request, which
  // may move the ring, so they are out of it meanwhile.
  std::string out_method_;
  std::string out_target_;
  std::string out_headers_;
  std::string out_body_;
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
