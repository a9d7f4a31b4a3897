#pragma once
// An HTTP/1.1 server for client tests: a listener on 127.0.0.1 (ephemeral port), plain or
// TLS, one thread per accepted keep-alive connection, blocking BSD sockets and blocking
// OpenSSL (never the client under test). Replies are scripted per method and path; every
// request is recorded and accepts are counted. Every wait is bounded, and destruction
// shuts every connection down and joins the threads.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quovix::test {

struct FakeReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;  // body as two chunks instead of a Content-Length
  int delay_ms = 0;      // wait before answering
  bool hang = false;     // never answer; the connection stays open
  bool close = false;    // close the connection after the reply
  long cut_after = -1;   // >= 0: send only this many bytes of the reply, then close
};

struct FakeRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string head;    // request line and headers as received
  std::string body;
  int connection = 0;  // 1 for the first accepted connection
};

class FakeHttpServer {
 public:
  static constexpr int kWaitMs = 10000;

  struct Options {
    bool tls = false;
    std::string cert_pem;  // server identity for TLS
    std::string key_pem;
    int handshake_delay_ms = 0;  // wait before answering the client's hello
  };

  FakeHttpServer();
  explicit FakeHttpServer(Options options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Replies for method and path (the target before '?'), used in turn; the last repeats.
  void on(const std::string& method, const std::string& path, std::vector<FakeReply> replies);
  void on(const std::string& method, const std::string& path, FakeReply reply) {
    on(method, path, std::vector<FakeReply>{std::move(reply)});
  }
  // For requests that match no route (default: 404).
  void set_default(FakeReply reply);
  // A reply computed from the request, for method and path or (empty method and path) for
  // every request without a scripted route. Called on the connection's thread, with no
  // lock of the server's held.
  using Handler = std::function<FakeReply(const FakeRequest&)>;
  void on_request(const std::string& method, const std::string& path, Handler handler);

  uint16_t port() const noexcept { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>" or https
  std::size_t accepts() const noexcept { return accepts_.load(); }
  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  // True once n requests (accepts) were seen, false after timeout_ms.
  bool wait_requests(std::size_t n, int timeout_ms = kWaitMs) const;
  bool wait_accepts(std::size_t n, int timeout_ms = kWaitMs) const;

 private:
  struct Route {
    std::vector<FakeReply> replies;
    std::size_t next = 0;
    Handler handler;
  };
  struct Conn;

  void accept_loop();
  void serve(int fd, int number);
  FakeReply pick(const FakeRequest& request);
  bool stopping() const noexcept { return stop_.load(); }

  Options options_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepts_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  FakeReply default_reply_;
  Handler default_handler_;
  std::vector<FakeRequest> requests_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
  std::thread acceptor_;
};

}  // namespace quovix::test
